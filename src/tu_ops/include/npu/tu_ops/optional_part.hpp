// An optional part of a stage record: `None` | `Some` {fields}, one template
// over the record of the fields.
//
//   struct ClipBounds { std::int8_t clip_min; std::int8_t clip_max; NPU_FIELDS(...) };
//   using VectorEngineClip = OptionalPart<ClipBounds>;
//
// JSON "None" or {"Some": {"clip_min": -8, "clip_max": 7}}; debug `None` or
// `Some { clip_min: -8, clip_max: 7 }`. The `Some` alternative is the fields
// record itself under the variant name "Some", so its stored and debug forms
// come from the fields' declaration.
#pragma once

#include <string_view>
#include <utility>

#include "npu/base/fields.hpp"

namespace npu::tu_ops {

template <class Fields>
struct SomePart : Fields {
  static constexpr std::string_view npu_name = "Some";
  template <class = void>
  static constexpr auto npu_fields() { return Fields::npu_fields(); }
  SomePart() = default;
  SomePart(Fields fields) : Fields(std::move(fields)) {}  // NOLINT: implicit
  bool operator==(const SomePart&) const = default;
};

template <class Fields>
class OptionalPart : public base::Union<base::Unit<"None">, SomePart<Fields>> {
 public:
  using Base = base::Union<base::Unit<"None">, SomePart<Fields>>;
  using Base::Base;
  using None = base::Unit<"None">;
  using Some = SomePart<Fields>;
  OptionalPart() : Base(None{}) {}
  OptionalPart(Fields fields) : Base(Some(std::move(fields))) {}  // NOLINT: implicit

  bool is_some() const { return this->template is<Some>(); }
  // The fields of `Some`, or null for `None`.
  const Fields* some() const { return this->template get_if<Some>(); }
};

}  // namespace npu::tu_ops
