// Fetch sequencers for the tests of the fetch stage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/tu_ops/fetch_sequencer.hpp"

namespace npu::tu_ops::fetch_testing {

inline axis::AxisTag label(std::string_view text) { return axis::AxisTag::from_label_text(text); }

// A plain kind, or a quantized one with the parameter (-1, 1).
inline element::ElementType type(element::ElementKind kind) {
  if (!element::is_quantized_kind(kind)) return element::ElementType::plain(kind);
  return element::ElementType::quantized(kind, {element::QuantizationParameter{-1.0, 1.0}});
}

// A main-context `TensorLoop` of `kind` elements over a source of `slices`
// slices, walking `sizes` with `strides` (outermost first, tagged "a",
// "b", ...) into a target tail aligned to `alignment`.
inline FetchSequencer fetch_sequencer(std::uint64_t slices, const std::vector<std::uint64_t>& sizes,
                                      const std::vector<std::int64_t>& strides, std::uint64_t alignment,
                                      element::ElementKind kind = element::ElementKind::RawInt8) {
  FetchSequencer f;
  Sequencer& s = f.sequencer;
  s.source_shape.partitioning_shape.inner = {axis::TaggedAxis{label("p"), slices}};
  s.source_shape.tail_shape.inner = {axis::TaggedAxis{label("t"), 64}};
  s.source_shape.tail_shape_alignment = 32;
  s.element_type = type(kind);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    s.projection.axes.push_back(
        axis::StridedAxis{label(std::string(1, static_cast<char>('a' + i))), sizes[i], strides[i]});
  s.target_tail_shape_alignment = alignment;
  return f;
}

// The built-in chip with one field changed.
template <class Edit>
config::Config chip_with(config::ChipId chip, Edit&& edit) {
  config::Config c = config::embedded_config(chip);
  edit(c);
  return c;
}

inline std::vector<std::uint64_t> axis_sizes(const shape::TaggedShape& shape) {
  std::vector<std::uint64_t> out;
  for (const axis::TaggedAxis& a : shape.inner) out.push_back(a.size);
  return out;
}

}  // namespace npu::tu_ops::fetch_testing
