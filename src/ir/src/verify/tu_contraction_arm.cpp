// The verifier arm of the low-level contraction: the mapping's own rules,
// then that the mapping and the lowered input, filter and output describe the
// same axes.
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include <tsl/ordered_set.h>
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

// An axis by tag and size, with its hash computed once; the tag is borrowed
// from the shape or mapping the key was made from.
struct AxisKey {
  const axis::AxisTag* tag;
  std::uint64_t size;
  std::uint64_t hash;
};
AxisKey key_of(const axis::AxisTag& tag, std::uint64_t size) {
  // The splitmix64 finaliser over the tag's hash and the size.
  std::uint64_t z = tag.hash() + size * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return AxisKey{&tag, size, z ^ (z >> 31)};
}
struct AxisKeyHash {
  std::size_t operator()(const AxisKey& k) const noexcept { return static_cast<std::size_t>(k.hash); }
};
struct AxisKeyEqual {
  bool operator()(const AxisKey& a, const AxisKey& b) const {
    return a.hash == b.hash && a.size == b.size && *a.tag == *b.tag;
  }
};
// Open addressing over one array of keys: no block per entry.
using AxisSet = tsl::ordered_set<AxisKey, AxisKeyHash, AxisKeyEqual, std::allocator<AxisKey>, std::vector<AxisKey>>;

// The five parts of a buffer shape, in the order its axes are walked.
std::array<const shape::TaggedShape*, 5> parts(const BufferShape& s) {
  return {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
}

// The shape's buffer shape: the record itself when it is one, else the
// converted one kept in `converted`.
base::Result<const BufferShape*> buffer_shape_of(const shape::Shape& s, std::optional<BufferShape>& converted) {
  if (const auto* record = s.record_if<BufferShape>()) return record;
  converted = NPU_TRY(lowered_buffer_shape(s));
  return &*converted;
}

AxisSet axes_of(const BufferShape& s) {
  std::size_t count = 0;
  for (const shape::TaggedShape* part : parts(s)) count += part->inner.size();
  AxisSet set;
  set.reserve(count);
  for (const shape::TaggedShape* part : parts(s))
    for (const axis::TaggedAxis& a : part->inner) set.insert(key_of(a.tag, a.size));
  return set;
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
  std::array<std::optional<BufferShape>, 3> converted;
  std::array<const BufferShape*, 3> shapes{};
  const std::array<tensor::TensorIndex, 3> indices{v.input, v.filter, v.output};
  for (std::size_t i = 0; i < 3; ++i)
    shapes[i] = NPU_TRY(buffer_shape_of(NPU_TRY(cx.tensors.try_get(indices[i]))->shape, converted[i]));
  const AxisSet in_input = axes_of(*shapes[0]);
  const AxisSet in_filter = axes_of(*shapes[1]);
  const AxisSet in_output = axes_of(*shapes[2]);

  // Every axis of the mapping that the input, the filter or the output
  // varies along is an axis of that tensor.
  std::size_t count = 0;
  for (auto level : contraction::TuContraction::kLevels) count += (table.*level).axes.size();
  AxisSet in_table;
  in_table.reserve(count);
  for (auto level : contraction::TuContraction::kLevels) {
    for (const TuContractionAxis& x : (table.*level).axes) {
      const AxisKey key = key_of(x.tag, x.size);
      in_table.insert(key);
      if (!x.is_input_tile && !x.tag.is_sliding_tag() && !in_input.contains(key))
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered input shape", base::debug_string(x));
      if (!x.is_filter_tile && !in_filter.contains(key))
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered filter shape", base::debug_string(x));
      if (!x.is_contraction && !in_output.contains(key))
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered output shape", base::debug_string(x));
      if (x.is_input_tile && x.is_filter_tile && x.is_contraction)
        NPU_BAIL("Given axis ({}) doest not exist in any input, filter, output ShapeTemplate", base::debug_string(x));
    }
  }

  // Every axis of the three tensors is a sliding window's, the mapping's or
  // a scalar axis.
  std::unordered_set<axis::AxisTag, axis::AxisTagHash> sliding;
  for (const auto& [tag, sizes] : v.slidings) sliding.insert(tag);
  for (const BufferShape* s : shapes) {
    for (const shape::TaggedShape* part : parts(*s)) {
      for (const axis::TaggedAxis& a : part->inner) {
        if (in_table.contains(key_of(a.tag, a.size)) || a.tag.is_scalar_tag()) continue;
        if (!sliding.empty() && sliding.contains(a.tag.base_tag())) continue;
        NPU_BAIL("Shape Axis: {}={} does not contained in TuContraction table.\n{}", base::debug_string(a.tag), a.size,
                 base::display_string(table));
      }
    }
  }
  return {};
}

}  // namespace npu::ir
