// Shapes and records for the tests of the vector-engine, cast, transpose and
// commit stages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../multishape/helpers.hpp"
#include "fetch_fixture.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/shape.hpp"

namespace npu::tu_ops::vector_stages_testing {

using multishape::AxisClass;
using multishape::MultiShape;
using multishape::testing::ax;

// Axes "a", "b", ... of the sizes, outermost first.
inline std::vector<axis::TaggedAxis> lettered(const std::vector<std::uint64_t>& sizes, char first = 'a') {
  std::vector<axis::TaggedAxis> out;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    out.push_back(axis::TaggedAxis{fetch_testing::label(std::string(1, static_cast<char>(first + i))), sizes[i]});
  return out;
}

// A buffer shape over the configured slices ("p"), with in-slice axes "a",
// "b", ... and tail axes "t", "u", ....
inline shape::BufferShape buffer(const std::vector<std::uint64_t>& in_slice, const std::vector<std::uint64_t>& tail,
                                 std::uint64_t alignment) {
  shape::BufferShape b;
  b.partitioning_shape.inner = {axis::TaggedAxis{fetch_testing::label("p"), config::global_config().num_slices}};
  b.in_slice_shape.inner = lettered(in_slice);
  b.tail_shape.inner = lettered(tail, 't');
  b.tail_shape_alignment = alignment;
  return b;
}

// The configured slices ("p", stride 1) over an in-slice class of the axes,
// the tail aligned to `alignment`.
inline MultiShape slices_over(std::vector<multishape::MultiShapeAxis> in_slice, std::uint64_t alignment) {
  MultiShape s = multishape::from_classes(
      {{AxisClass::Partitioning, {ax("p", 1, config::global_config().num_slices)}},
       {AxisClass::InSlice, std::move(in_slice)}});
  s.tail_alignment = alignment;
  return s;
}

}  // namespace npu::tu_ops::vector_stages_testing
