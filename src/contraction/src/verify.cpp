// The rules a contraction mapping must keep to run on the tensor unit, in
// their fixed order; the first broken rule's report is the answer.
#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/log.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/tu_ops/widths.hpp"

namespace npu::contraction {

namespace {

using Tag = TuContractionTag;

constexpr std::string_view kLogTarget = "npu_ir::tu_contraction";

// The product of the sizes of the levels' axes, none when it exceeds 64
// bits: an overflowing product exceeds every limit and equals no count.
std::optional<std::uint64_t> product_of(const TuContraction& c, std::initializer_list<Tag> levels) {
  std::uint64_t product = 1;
  for (Tag level : levels)
    for (const TuContractionAxis& a : c.level(level).axes) {
      auto next = base::checked_mul(product, a.size);
      if (!next) return std::nullopt;
      product = *next;
    }
  return product;
}

bool within(std::optional<std::uint64_t> value, std::uint64_t limit) { return value && *value <= limit; }

// The limits of the element-type width rules; a type they do not define
// aborts with the rule's text.
std::uint64_t defined_limit(base::Result<std::uint64_t> limit) {
  if (!limit) base::panic(limit.error().message());
  return *limit;
}

bool accepted_pattern(const std::vector<bool>& runs) {
  // (false), (true), (false, true), (true, false), (false, true, false): one
  // or two runs of either start, or three starting untiled.
  switch (runs.size()) {
    case 1:
    case 2:
      return true;
    case 3:
      return !runs[0];
    default:
      return false;
  }
}

base::Result<void> check_accumulator(const TuContraction& c, bool col_major, kernels::ReduceOp reduce_mode) {
  std::uint64_t capacity = 1;
  if (reduce_mode != kernels::ReduceOp::Max) {
    const std::uint64_t rows = product_of(c, {Tag::MacRows}).value_or(std::numeric_limits<std::uint64_t>::max());
    std::uint64_t lat = 1;
    for (const TuContractionAxis& a : c.lat.axes) lat = base::wrapping_mul(lat, a.size);
    const auto shift = static_cast<std::uint64_t>(std::countr_zero(lat));
    // The column-major capacity reads the MAC row of the type, which aborts
    // for a type the engine does not take.
    if (col_major) (void)defined_limit(tu_ops::mac_width(c.dpe_element_type));
    capacity = NPU_TRY(tu_ops::accumulator_capacity(rows, col_major, c.dpe_element_type, shift));
  }
  // Past the first contraction axis of acc, shift_reuse_acc, feed_reuse and
  // feed_reuse_acc, the non-contraction axes multiply the demand.
  const std::array<const Axes*, 4> walked{&c.acc, &c.shift_reuse_acc, &c.feed_reuse, &c.feed_reuse_acc};
  std::uint64_t demand = 1;
  for (std::size_t level = 0; level < walked.size(); ++level) {
    const std::vector<TuContractionAxis>& axes = walked[level]->axes;
    auto first = std::find_if(axes.begin(), axes.end(), [](const TuContractionAxis& a) { return a.is_contraction; });
    if (first == axes.end()) continue;
    std::array<std::span<const TuContractionAxis>, 4> rest{};
    std::size_t n = 0;
    rest[n++] = std::span<const TuContractionAxis>(axes).subspan(static_cast<std::size_t>(first - axes.begin()));
    for (std::size_t next = level + 1; next < walked.size(); ++next) rest[n++] = walked[next]->axes;
    demand = non_contraction_volume(1, std::span(rest.data(), n));
    // A saturated demand overflowed: it exceeds every capacity.
    if (demand == std::numeric_limits<std::uint64_t>::max()) NPU_BAIL("insufficient accumulator size");
    break;
  }
  if (demand > capacity) NPU_BAIL("insufficient accumulator size");
  return {};
}

std::string pairs_text(std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", pairs[i].first, pairs[i].second);
  }
  out += ']';
  return out;
}

// The pieces of each label below split tile its index space: sorted by
// stride, the first starts at 1 and each next one where the previous ends.
// The labels are judged in the order they first appear.
base::Result<void> check_continuity(const TuContraction& c) {
  struct Piece {
    std::size_t group;
    std::uint64_t stride;
    std::uint64_t size;
  };
  std::vector<Piece> pieces;
  tsl::ordered_map<std::string_view, std::size_t, std::hash<std::string_view>, std::equal_to<>,
                   std::allocator<std::pair<std::string_view, std::size_t>>,
                   std::vector<std::pair<std::string_view, std::size_t>>>
      groups;
  c.for_each_axis_below_split([&](Tag, const TuContractionAxis& a) {
    const axis::tags::LabelStride& tag = a.tag.get<axis::tags::LabelStride>();
    const std::size_t group = groups.try_emplace(tag.label.text(), groups.size()).first->second;
    pieces.push_back(Piece{group, tag.stride, a.size});
  });
  // The pieces placed group after group, then each group sorted.
  std::vector<std::size_t> start(groups.size() + 1, 0);
  for (const Piece& p : pieces) ++start[p.group + 1];
  for (std::size_t g = 0; g < groups.size(); ++g) start[g + 1] += start[g];
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted(pieces.size());
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (const Piece& p : pieces) sorted[next[p.group]++] = {p.stride, p.size};
  for (const auto& [label, g] : groups) {
    const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(start[g]);
    const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(start[g + 1]);
    std::sort(first, last);
    const auto list = [&] { return pairs_text(std::span(first, last)); };
    if (first->first != 1) NPU_BAIL("Axes should start stride 1, but {}: {} does not", label, list());
    for (auto it = first + 1; it != last; ++it) {
      const auto end = base::checked_mul((it - 1)->first, (it - 1)->second);
      if (!end || *end != it->first)
        NPU_BAIL("Axes (label: {}) should be continuous, but {} are not", label, list());
    }
  }
  return {};
}

base::Result<void> verify_rules(const TuContraction& c, bool col_major, kernels::ReduceOp reduce_mode) {
  if (any_axis_without_label_stride(c)) NPU_BAIL("TuContractionAxis should have LabelStride tag");
  if (any_contraction_axis(c)) NPU_BAIL("invalid hadamard axes");
  for (const TuContractionAxis& a : c.cluster.axes)
    if (a.is_output_tile != a.is_contraction)
      NPU_BAIL("contraction axes in cluster should be broadcasted in output ({})", base::debug_string(c.cluster));
  if (any_non_contraction_axis(c)) NPU_BAIL("invalid contraction axes");
  for (const Axes* level : {&c.feed_reuse_acc, &c.mac_rows})
    for (const TuContractionAxis& a : level->axes)
      if (!a.is_input_tile) NPU_BAIL("input should be tiled");
  if (any_input_tile_axis(c)) NPU_BAIL("input should not be tiled");
  for (const TuContractionAxis& a : c.dpe_reg_tile.axes)
    if (!a.is_filter_tile) NPU_BAIL("filter should be tiled");
  if (any_filter_tile_axis(c)) NPU_BAIL("filter should not be tiled");
  for (TileFlag flag : {TileFlag::Input, TileFlag::Filter})
    if (!accepted_pattern(tile_flag_runs(c, flag)))
      NPU_BAIL("invalid broadcasting patterns for input partitioning shape");
  if (c.shift_reuse_acc.axes.size() > 1) NPU_BAIL("len of shift reuse is at most 1");
  // Saturated, the volume equals no slice count (a 32-bit number).
  if (contraction_volume(1, c) != config::global_config().num_slices) NPU_BAIL("invalid partitioning axes");
  if (!within(product_of(c, {Tag::DpeRegTile, Tag::DpeElementwise}),
              defined_limit(tu_ops::max_acc_width(c.dpe_element_type))))
    NPU_BAIL("invalid tail axes");
  NPU_TRY(check_accumulator(c, col_major, reduce_mode));
  NPU_TRY(check_continuity(c));
  if (!c.shift_reuse_acc.axes.empty()) {
    const axis::AxisTag& shift = c.shift_reuse_acc.axes.front().tag;
    const std::uint64_t limit = defined_limit(tu_ops::shift_reuse_limit(c.dpe_element_type));
    const auto matches = [&](const TuContractionAxis& a) { return a.tag.same_base_label(shift); };
    const auto partner = [&](const TuContractionAxis& a) { return a.tag.is_frame_window_pair(shift); };
    const bool all_match = std::ranges::all_of(c.dpe_reg_tile.axes, matches) &&
                           std::ranges::all_of(c.dpe_elementwise.axes, matches) &&
                           std::ranges::all_of(c.lat.axes, matches);
    const bool fits = within(product_of(c, {Tag::Lat, Tag::DpeElementwise}), limit) &&
                      !(all_match && std::ranges::count_if(c.outer_acc.axes, partner) >= 2) &&
                      shift.is_window_tag() && !c.dpe_reg_tile.axes.empty() &&
                      std::ranges::all_of(c.dpe_reg_tile.axes, partner);
    if (!fits) NPU_BAIL("Wrong shift_reuse_acc patterns");
  }
  if (!c.dpe_reg_tile.axes.empty()) {
    const axis::AxisTag base = c.dpe_reg_tile.axes.front().tag.base_tag();
    for (const TuContractionAxis& a : c.dpe_reg_tile.axes)
      if (a.tag.base_tag() != base) NPU_BAIL("At most one axis can be assigned to dpe_reg_tile");
  }
  return {};
}

}  // namespace

base::Result<void> TuContraction::verify(tu_ops::AccMajorMode acc_major_mode, kernels::ReduceOp reduce_mode) const {
  auto verdict = verify_rules(*this, acc_major_mode == tu_ops::AccMajorMode::ColMajor, reduce_mode);
  if (!verdict) NPU_LOG_DEBUG(kLogTarget, "{}", base::debug_string(*this));
  return verdict;
}

}  // namespace npu::contraction
