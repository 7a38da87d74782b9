#include "npu/aten/torch.hpp"

#include <cmath>

namespace npu::aten {

namespace {

// Whether the float is exactly the integer: integral, inside the range of
// signed 64-bit integers, and of that value.
bool int_equals_float(std::int64_t i, double f) {
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  // -2^63 is exact as a double; 2^63 is the first value above the range.
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  if (f < kLow || f >= kHigh) return false;
  return static_cast<std::int64_t>(f) == i;
}

}  // namespace

bool AtenScalar::eq(const AtenScalar& a, const AtenScalar& b) {
  if (const auto* ai = a.get_if<Int>()) {
    if (const auto* bi = b.get_if<Int>()) return ai->value == bi->value;
    if (const auto* bf = b.get_if<Float>()) return int_equals_float(ai->value, bf->value);
    return false;
  }
  if (const auto* af = a.get_if<Float>()) {
    if (const auto* bf = b.get_if<Float>()) return af->value == bf->value;
    if (const auto* bi = b.get_if<Int>()) return int_equals_float(bi->value, af->value);
    return false;
  }
  const auto* bb = b.get_if<Bool>();
  return bb != nullptr && a.get_if<Bool>()->value == bb->value;
}

void npu_display(std::string& out, const AtenScalar& value) {
  if (const auto* i = value.get_if<AtenScalar::Int>()) {
    out += "Int(";
    base::display_fmt(out, i->value);
  } else if (const auto* f = value.get_if<AtenScalar::Float>()) {
    out += "Float(";
    base::append_display_float(out, f->value);
  } else {
    out += "Bool(";
    base::display_fmt(out, value.get_if<AtenScalar::Bool>()->value);
  }
  out += ')';
}

void npu_debug(base::DebugFormatter& f, const AtenScalar& value) { f.write(base::display_string(value)); }

}  // namespace npu::aten
