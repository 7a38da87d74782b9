// Text forms of floating-point numbers.
//
// All forms use the shortest digits that read back to the same value of the
// float's own width (a 32-bit float reads back as that 32-bit float).
//   debug:   "1.0", "0.5", "-0.0", "1e-5", "1.5e16", "inf", "NaN"
//            (exponent form below 1e-4, non-zero, and from 1e16 up)
//   display: "1", "0.5", "-0", "100000000000000000000", "inf", "NaN"
//            (never an exponent)
//   json:    "1.0", "0.5", "1e20", "1e-7" (always a fraction or an exponent;
//            the caller writes non-finite values as null)
//   exponent: "1e0", "5e-1", "1.5e2", "0e0", "-0e0", "inf", "-inf", "NaN"
//            (always the shortest significand and an exponent, without a
//            plus sign or leading zeros)
#pragma once

#include <string>

namespace npu::base {

void append_debug_float(std::string& out, double value);
void append_debug_float(std::string& out, float value);
void append_display_float(std::string& out, double value);
void append_display_float(std::string& out, float value);
// Precondition: the value is finite.
void append_json_float(std::string& out, double value);
void append_json_float(std::string& out, float value);

void append_exponent_float(std::string& out, float value);

std::string debug_float(double value);
std::string debug_float(float value);
std::string display_float(double value);
std::string display_float(float value);
std::string exponent_float(float value);

}  // namespace npu::base
