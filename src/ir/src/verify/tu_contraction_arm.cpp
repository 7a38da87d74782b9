// The verifier arm of the low-level contraction: the mapping's own rules,
// then that the mapping and the lowered input, filter and output describe the
// same axes.
#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

namespace {

using contraction::TuContractionAxis;
using shape::BufferShape;

// An axis by tag and size; the tag is borrowed from the shape or mapping
// the set is built from.
using AxisKey = std::pair<const axis::AxisTag*, std::uint64_t>;
struct AxisKeyHash {
  std::size_t operator()(const AxisKey& k) const noexcept {
    return static_cast<std::size_t>(k.first->hash() ^ (k.second * 0x9e3779b97f4a7c15ULL));
  }
};
struct AxisKeyEqual {
  bool operator()(const AxisKey& a, const AxisKey& b) const { return a.second == b.second && *a.first == *b.first; }
};
using AxisSet = std::unordered_set<AxisKey, AxisKeyHash, AxisKeyEqual>;

// The five parts of a buffer shape, in the order its axes are walked.
std::array<const shape::TaggedShape*, 5> parts(const BufferShape& s) {
  return {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
}

AxisSet axes_of(const BufferShape& s) {
  AxisSet set;
  for (const shape::TaggedShape* part : parts(s))
    for (const axis::TaggedAxis& a : part->inner) set.emplace(&a.tag, a.size);
  return set;
}

bool contains(const AxisSet& set, const axis::AxisTag& tag, std::uint64_t size) {
  return set.contains(AxisKey{&tag, size});
}

}  // namespace

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelTuContraction& v) {
  const contraction::TuContraction& table = *v.inner;
  NPU_TRY(table.verify(v.acc_major_mode, v.reduce_mode));
  if (config::global_config().num_clusters >= 2 && v.tail_padding != std::pair<std::uint64_t, std::uint64_t>{0, 0}) {
    const std::string pair = base::debug_string(v.tail_padding);
    NPU_BAIL("tail padding({}) is not yet supported in multi-cluster: tail_padding ({}) != (0, 0) ((0, 0))", pair,
             pair);
  }
  const BufferShape input = NPU_TRY(lowered_buffer_shape(NPU_TRY(cx.tensors.try_get(v.input))->shape));
  const BufferShape filter = NPU_TRY(lowered_buffer_shape(NPU_TRY(cx.tensors.try_get(v.filter))->shape));
  const BufferShape output = NPU_TRY(lowered_buffer_shape(NPU_TRY(cx.tensors.try_get(v.output))->shape));
  const AxisSet in_input = axes_of(input);
  const AxisSet in_filter = axes_of(filter);
  const AxisSet in_output = axes_of(output);

  // Every axis of the mapping that the input, the filter or the output
  // varies along is an axis of that tensor.
  AxisSet in_table;
  for (auto level : contraction::TuContraction::kLevels) {
    for (const TuContractionAxis& x : (table.*level).axes) {
      in_table.emplace(&x.tag, x.size);
      if (!x.is_input_tile && !x.tag.is_sliding_tag() && !contains(in_input, x.tag, x.size))
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered input shape", base::debug_string(x));
      if (!x.is_filter_tile && !contains(in_filter, x.tag, x.size))
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered filter shape", base::debug_string(x));
      if (!x.is_contraction && !contains(in_output, x.tag, x.size))
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered output shape", base::debug_string(x));
      if (x.is_input_tile && x.is_filter_tile && x.is_contraction)
        NPU_BAIL("Given axis ({}) doest not exist in any input, filter, output ShapeTemplate", base::debug_string(x));
    }
  }

  // Every axis of the three tensors is a sliding window's, the mapping's or
  // a scalar axis.
  std::unordered_set<axis::AxisTag, axis::AxisTagHash> sliding;
  for (const auto& [tag, sizes] : v.slidings) sliding.insert(tag);
  for (const BufferShape* s : {&input, &filter, &output}) {
    for (const shape::TaggedShape* part : parts(*s)) {
      for (const axis::TaggedAxis& a : part->inner) {
        if (contains(in_table, a.tag, a.size) || a.tag.is_scalar_tag()) continue;
        if (!sliding.empty() && sliding.contains(a.tag.base_tag())) continue;
        NPU_BAIL("Shape Axis: {}={} does not contained in TuContraction table.\n{}", base::debug_string(a.tag), a.size,
                 base::display_string(table));
      }
    }
  }
  return {};
}

}  // namespace npu::ir
