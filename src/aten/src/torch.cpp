/*
 * Compares a tagged scalar holding an integer, a float or a boolean, and gives it a text form and
 * a JSON form. Equality works across integer and float by exact value. The JSON reader accepts
 * more than the writer produces: a float is written as text under one key, but is read from that
 * key or from a plain number under another. Both paths end in the same float kind.
 */
#include "npu/aten/torch.hpp"

#include "npu/element/serializable_float.hpp"

#include <array>
#include <cmath>
#include <optional>

namespace npu::aten {

namespace {

// Whether the float is exactly the integer: integral, inside the range of
// signed 64-bit integers, and of that value.
bool int_equals_float(std::int64_t i, double f) {
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  // -2^63 is exact as a double; 2^63 is the first value above the range.
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  // The cast below is undefined for a double outside the signed 64-bit range, so this test has to
  // come first.
  if (f < kLow || f >= kHigh) return false;
  // Comparing as integers keeps every bit. Against 9007199254740992.0 (2^53), the integer
  // 9007199254740993 gives false here, while converting it to double would round it to 2^53 and
  // give true.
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
  // Int and Float have returned above, so `a` is taken to hold a Bool and is read without a null
  // test; a new kind would need its own branch before this.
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

namespace {

// The positions matter: the reader uses them as indices 0 to 3 into `found`, so reordering the
// keys means changing its branches too.
constexpr std::array<std::string_view, 4> kScalarKeys = {"Int", "Float", "Bool", "SerializableFloat"};

// The record {"value": ...} under a scalar's key.
template <class T, class Read>
base::ReadResult<T> read_scalar_value(base::SerialValue content, Read&& read) {
  if (!content.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(content);
  auto value = fields.required<T>("value", read);
  // Must precede the dereference, since a missing or malformed "value" leaves its error in
  // `fields`.
  if (!fields.ok()) return base::ReadFailure(fields.error());
  return std::move(*value);
}

}  // namespace

void npu_write_json(base::JsonWriter& w, const AtenScalar& value) {
  w.begin_object();
  if (const auto* i = value.get_if<AtenScalar::Int>()) {
    w.key("Int");
    w.begin_object();
    w.key("value");
    w.signed_value(i->value);
  } else if (const auto* f = value.get_if<AtenScalar::Float>()) {
    w.key("SerializableFloat");
    w.begin_object();
    w.key("value");
    // Goes out as a JSON string, not a number, so it needs the "SerializableFloat" key; the
    // "Float" branch of the reader expects a number.
    w.string_value(element::SerializableFloat<double>{f->value}.to_text());
  } else {
    w.key("Bool");
    w.begin_object();
    w.key("value");
    w.bool_value(value.get_if<AtenScalar::Bool>()->value);
  }
  w.end_object();
  w.end_object();
}

base::ReadResult<AtenScalar> npu_read_json(base::SerialValue v, std::type_identity<AtenScalar>) {
  if (v.is_string()) {
    // A bare string never reads successfully; a known key such as "Int" only gets a more specific
    // error than an unknown word.
    for (auto key : kScalarKeys) {
      if (v.as_string() == key) return base::ReadFailure(base::ReadError::variant_without_content());
    }
    return base::ReadFailure(base::ReadError::variant_unknown());
  }
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("enum variant"));
  // The first of the keys, in their order, that the object holds (the later
  // of two equal ones), found in one walk.
  std::array<std::optional<base::SerialValue>, kScalarKeys.size()> found;
  v.find_each(kScalarKeys, found.data());
  // Int wins over the other keys wherever it stands in the text, and if its content is bad the
  // read fails without trying them.
  if (const auto& content = found[0]) {
    auto r = read_scalar_value<std::int64_t>(*content, [](base::SerialValue e) { return base::read_i64(e); });
    if (!r) return base::ReadFailure(std::move(r).error());
    return AtenScalar::integer(*r);
  }
  if (const auto& content = found[1]) {
    auto r = read_scalar_value<double>(*content, [](base::SerialValue e) { return base::read_f64(e); });
    if (!r) return base::ReadFailure(std::move(r).error());
    return AtenScalar::floating(*r);
  }
  if (const auto& content = found[2]) {
    auto r = read_scalar_value<bool>(*content, [](base::SerialValue e) { return base::read_bool(e); });
    if (!r) return base::ReadFailure(std::move(r).error());
    return AtenScalar::boolean(*r);
  }
  if (const auto& content = found[3]) {
    auto r = read_scalar_value<double>(*content, [](base::SerialValue e) -> base::ReadResult<double> {
      auto f = base::read_json<element::SerializableFloat<double>>(e);
      if (!f) return base::ReadFailure(std::move(f).error());
      return f->value;
    });
    if (!r) return base::ReadFailure(std::move(r).error());
    return AtenScalar::floating(*r);
  }
  return base::ReadFailure(base::ReadError::variant_unknown());
}

}  // namespace npu::aten
