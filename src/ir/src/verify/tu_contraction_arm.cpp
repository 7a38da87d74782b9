// The verifier arm of the low-level contraction: the mapping's own rules,
// then that the mapping and the lowered input, filter and output describe the
// same axes.
#include <array>
#include <cstdint>
#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_set>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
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

// Where an axis (a tag and a size) occurs: in the input, the filter, the
// output, the mapping.
enum Where : std::uint8_t { kInInput = 1, kInFilter = 2, kInOutput = 4, kInTable = 8 };

// The axes of the three tensors and of the mapping in one table, by tag and
// size: each distinct axis is an entry, numbered in the order it was first
// met, with its tag borrowed from the shape or mapping it was found in and
// where it occurs. The entries are found by open addressing over slots of 8
// bytes (a check word from the hash and the entry's number), and the entries
// and their places lie in arrays of their own, in the order they were met:
// a large operator's lookups stay within a table a quarter the size of one
// holding the entries themselves, and the walks over the entries go in order.
class AxisTable {
 public:
  explicit AxisTable(std::size_t axes) : slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * axes))) {
    entries_.reserve(axes);
    where_.reserve(axes);
  }

  // The number of the axis's entry, a new entry when it is new. The table
  // never fills: it has room for twice the axes it is made for.
  std::uint32_t entry(const axis::AxisTag& tag, std::uint64_t size) {
    const std::uint64_t hash = hash_of(tag, size);
    const auto check = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.entry == 0) {
        const auto number = base::strict_narrow<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{&tag, size});
        where_.push_back(0);
        slot = Slot{check, base::strict_add(number, std::uint32_t{1})};
        return number;
      }
      if (slot.check != check) continue;
      const Entry& e = entries_[slot.entry - 1];
      if (e.size == size && *e.tag == tag) return slot.entry - 1;
    }
  }

  // Where the entry's axis occurs so far, for the caller to add to.
  std::uint8_t& where(std::uint32_t entry) { return where_[entry]; }

 private:
  struct Slot {
    std::uint32_t check = 0;
    // The entry's number + 1; 0 for a free slot.
    std::uint32_t entry = 0;
  };
  struct Entry {
    const axis::AxisTag* tag;
    std::uint64_t size;
  };

  static std::uint64_t hash_of(const axis::AxisTag& tag, std::uint64_t size) {
    // The splitmix64 finaliser over the tag's hash and the size.
    std::uint64_t z = tag.hash() + size * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> where_;
};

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
  // The axes of the tensors, then those of the mapping, each found once.
  std::size_t shape_axes = 0;
  for (const BufferShape* s : shapes)
    for (const shape::TaggedShape* part : parts(*s)) shape_axes += part->inner.size();
  std::size_t table_axes = 0;
  for (auto level : contraction::TuContraction::kLevels) table_axes += (table.*level).axes.size();
  AxisTable axes(shape_axes + table_axes);
  std::vector<std::uint32_t> found;
  found.reserve(shape_axes);
  for (std::size_t i = 0; i < 3; ++i) {
    for (const shape::TaggedShape* part : parts(*shapes[i])) {
      for (const axis::TaggedAxis& a : part->inner) {
        const std::uint32_t entry = axes.entry(a.tag, a.size);
        axes.where(entry) |= static_cast<std::uint8_t>(1U << i);
        found.push_back(entry);
      }
    }
  }
  // Every axis of the mapping that the input, the filter or the output
  // varies along is an axis of that tensor.
  for (auto level : contraction::TuContraction::kLevels) {
    for (const TuContractionAxis& x : (table.*level).axes) {
      std::uint8_t& where = axes.where(axes.entry(x.tag, x.size));
      where |= kInTable;
      if (!x.is_input_tile && !x.tag.is_sliding_tag() && (where & kInInput) == 0)
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered input shape", base::debug_string(x));
      if (!x.is_filter_tile && (where & kInFilter) == 0)
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered filter shape", base::debug_string(x));
      if (!x.is_contraction && (where & kInOutput) == 0)
        NPU_BAIL("TuContractionAxis: {} does not contained in lowered output shape", base::debug_string(x));
      if (x.is_input_tile && x.is_filter_tile && x.is_contraction)
        NPU_BAIL("Given axis ({}) doest not exist in any input, filter, output ShapeTemplate", base::debug_string(x));
    }
  }

  // Every axis of the three tensors is a sliding window's, the mapping's or
  // a scalar axis.
  std::unordered_set<axis::AxisTag, axis::AxisTagHash> sliding;
  for (const auto& [tag, sizes] : v.slidings) sliding.insert(tag);
  std::size_t k = 0;
  for (const BufferShape* s : shapes) {
    for (const shape::TaggedShape* part : parts(*s)) {
      for (const axis::TaggedAxis& a : part->inner) {
        if ((axes.where(found[k++]) & kInTable) != 0 || a.tag.is_scalar_tag()) continue;
        if (!sliding.empty() && sliding.contains(a.tag.base_tag())) continue;
        NPU_BAIL("Shape Axis: {}={} does not contained in TuContraction table.\n{}", base::debug_string(a.tag), a.size,
                 base::display_string(table));
      }
    }
  }
  return {};
}

}  // namespace npu::ir
