#include "npu/base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace npu::base {
namespace {

// The shortest round-trip digits of a finite, non-zero float and the decimal
// exponent of its first digit: value = 0.d1d2...dn x 10^(point), i.e. `point`
// digits stand before the decimal point.
struct Decimal {
  char digits[32];
  int count = 0;
  int point = 0;
};

template <class F>
Decimal shortest_digits(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(value), std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold the shortest scientific form
  // Form: d[.ddd]e(+|-)XX
  Decimal d;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    bool negative = *p == '-';
    ++p;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  // Trailing zeros of the mantissa carry no information.
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  d.point = exponent + 1;
  return d;
}

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

// Plain positional notation; `min_fraction` fraction digits at least (0 or 1).
void append_positional(std::string& out, const Decimal& d, int min_fraction) {
  std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.point <= 0) {
    out += "0.";
    append_zeros(out, -d.point);
    out += digits;
  } else if (d.point >= d.count) {
    out += digits;
    append_zeros(out, d.point - d.count);
    if (min_fraction > 0) out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(d.point));
  }
}

// "d[.ddd]e[-]X": no plus sign, no leading zeros in the exponent.
void append_exponential(std::string& out, const Decimal& d) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  out += std::to_string(d.point - 1);
}

template <class F>
bool append_non_finite(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// The non-finite texts, the sign, and `zero` for a zero; whether the text is
// whole (the value is not finite or is zero).
template <class F>
bool append_sign_or_special(std::string& out, F value, std::string_view zero) {
  if (append_non_finite(out, value)) return true;
  if (std::signbit(value)) out += '-';
  if (value != 0) return false;
  out += zero;
  return true;
}

template <class F>
void debug_impl(std::string& out, F value) {
  if (append_sign_or_special(out, value, "0.0")) return;
  F magnitude = std::abs(value);
  Decimal d = shortest_digits(value);
  if (magnitude < F(1e-4) || magnitude >= F(1e16)) {
    append_exponential(out, d);
  } else {
    append_positional(out, d, 1);
  }
}

template <class F>
void display_impl(std::string& out, F value) {
  if (append_sign_or_special(out, value, "0")) return;
  append_positional(out, shortest_digits(value), 0);
}

template <class F>
void exponent_impl(std::string& out, F value) {
  if (append_sign_or_special(out, value, "0e0")) return;
  append_exponential(out, shortest_digits(value));
}

// The JSON number layout: positional within a window of magnitudes, otherwise
// exponential; `max_point` is 16 for 64-bit floats and 13 for 32-bit ones, the
// smallest positional point -5 and -6.
template <class F>
void json_impl(std::string& out, F value, int max_point, int min_point) {
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  Decimal d = shortest_digits(value);
  if (d.point > min_point && d.point <= max_point) {
    append_positional(out, d, 1);
  } else {
    append_exponential(out, d);
  }
}

}  // namespace

void append_debug_float(std::string& out, double value) { debug_impl(out, value); }
void append_debug_float(std::string& out, float value) { debug_impl(out, value); }
void append_display_float(std::string& out, double value) { display_impl(out, value); }
void append_display_float(std::string& out, float value) { display_impl(out, value); }
void append_exponent_float(std::string& out, float value) { exponent_impl(out, value); }
void append_json_float(std::string& out, double value) { json_impl(out, value, 16, -5); }
void append_json_float(std::string& out, float value) { json_impl(out, value, 13, -6); }

std::string debug_float(double value) {
  std::string s;
  append_debug_float(s, value);
  return s;
}
std::string debug_float(float value) {
  std::string s;
  append_debug_float(s, value);
  return s;
}
std::string display_float(double value) {
  std::string s;
  append_display_float(s, value);
  return s;
}
std::string display_float(float value) {
  std::string s;
  append_display_float(s, value);
  return s;
}
std::string exponent_float(float value) {
  std::string s;
  append_exponent_float(s, value);
  return s;
}

}  // namespace npu::base
