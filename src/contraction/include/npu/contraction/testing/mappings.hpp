// Building contraction mappings for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string_view>

#include "npu/contraction/tu_contraction.hpp"

namespace npu::contraction::testing {

// The flags of an axis, "ifco": a letter sets is_input_tile, is_filter_tile,
// is_contraction, is_output_tile ("" sets none, "-c" only is_contraction).
inline TuContractionAxis ax(std::string_view label, std::uint64_t stride, std::uint64_t size,
                            std::string_view flags = "") {
  TuContractionAxis a;
  a.tag = axis::AxisTag::label_stride_of(axis::AxisTagLabel(label), stride);
  a.size = size;
  a.is_input_tile = flags.contains('i');
  a.is_filter_tile = flags.contains('f');
  a.is_contraction = flags.contains('c');
  a.is_output_tile = flags.contains('o');
  return a;
}

// A mapping of the element type over no axes.
inline TuContraction empty(element::ElementKind kind = element::ElementKind::RawInt8) {
  TuContraction c;
  c.dpe_element_type = element::ElementType::plain(kind);
  c.trf_element_type = element::ElementType::plain(kind);
  return c;
}

// Valid on 64 slices: W spread over the slices (the filter tiled across
// them), K accumulated.
inline TuContraction spread_w_accumulate_k() {
  TuContraction c = empty();
  c.slice.axes = {ax("W", 1, 64, "f")};
  c.acc.axes = {ax("K", 1, 4, "c")};
  return c;
}

}  // namespace npu::contraction::testing
