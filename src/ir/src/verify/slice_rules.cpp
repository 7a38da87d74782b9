// The maps the slice and transpose verifiers compare: the quantization
// parameters a slice keeps, and the axis sizes a transpose reads and writes.
#include <algorithm>
#include <cstdint>
#include <span>

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/ir/verify_rules.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {
namespace {

using element::QuantizationParameter;

// parameters[start, start + length); a run past the end aborts.
std::span<const QuantizationParameter> run_of(std::span<const QuantizationParameter> parameters, std::uint64_t start,
                                              std::uint64_t length) {
  const std::uint64_t end = base::strict_add(start, length);
  // A run may end exactly at the end of the list, so an empty run there is accepted too.
  if (end > parameters.size())
    NPU_PANIC("range end index {} out of range for slice of length {}", end, parameters.size());
  return parameters.subspan(start, length);
}

}  // namespace

// Runs match by axis and then parameter by parameter, so equality depends on the values and not on
// where they are stored.
bool operator==(const ParameterMap& a, const ParameterMap& b) {
  return std::ranges::equal(a.runs, b.runs, [](const auto& x, const auto& y) {
    return x.first == y.first && std::ranges::equal(x.second, y.second);
  });
}

// The run length comes from the output, but `block` advances by the input's size, because the list
// is laid out for the input. Input sizes 4 and 6, offsets 1 and 2 and output sizes 2 and 3 give
// the runs [1, 3) and [6, 9).
ParameterMap quantization_window_map(std::span<const axis::AxisIndex> axes, std::span<const std::uint64_t> offsets,
                                     std::span<const QuantizationParameter> parameters, const shape::Shape& output,
                                     const shape::Shape& input) {
  ParameterMap out;
  std::uint64_t block = 0;
  for (const axis::AxisIndex a : axes) {
    const std::uint64_t start = base::strict_add(block, base::at(offsets, a.value));
    out.runs.insert_or_assign(a, run_of(parameters, start, shape::index(output, a)));
    block = base::strict_add(block, shape::index(input, a));
  }
  return out;
}

// One size serves as run length and as advance here, so the runs touch: sizes 2 and 3 give [0, 2)
// and [2, 5).
ParameterMap quantization_block_map(std::span<const axis::AxisIndex> axes,
                                    std::span<const QuantizationParameter> parameters, const shape::Shape& output) {
  ParameterMap out;
  std::uint64_t block = 0;
  for (const axis::AxisIndex a : axes) {
    const std::uint64_t length = shape::index(output, a);
    out.runs.insert_or_assign(a, run_of(parameters, block, length));
    block = base::strict_add(block, length);
  }
  return out;
}

// An axis without a window keeps its full size. If a tag occurs twice, its first window is used
// and its last axis sets the entry. `side` only selects the error text.
base::Result<SlicedSizeMap> sliced_axis_size_map(std::span<const axis::TaggedAxis> axes,
                                                 std::span<const TagRange> slices, SliceSide side) {
  SlicedSizeMap out;
  for (const axis::TaggedAxis& a : axes) {
    std::uint64_t size = a.size;
    const auto slice = std::ranges::find(slices, a.tag, &TagRange::first);
    if (slice != slices.end()) {
      const auto [offset, length] = slice->second;
      // A window whose end does not fit 64 bits lies past every axis.
      const auto end = base::checked_add(offset, length);
      // On an axis of 8, offset 5 with length 3 ends at 8 and records 3; offset 6 would end at 9
      // and fail.
      if (!end || *end > a.size) {
        if (side == SliceSide::Input) NPU_BAIL("invalid input slice");
        NPU_BAIL("invalid output slice");
      }
      size = length;
    }
    out.insert_or_assign(a.tag, size);
  }
  return out;
}

// Entries of size 0 go along with those of size 1.
void drop_unit_entries(SlicedSizeMap& map) {
  std::erase_if(map, [](const auto& entry) { return entry.second < 2; });
}

}  // namespace npu::ir
