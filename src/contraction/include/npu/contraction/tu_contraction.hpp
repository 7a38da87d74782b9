// The contraction mapping of the tensor unit: how the loop axes of one
// contraction (an input times a filter, summed over the contraction axes) are
// laid onto the unit's sixteen hardware levels.
//
//   TuContraction      two element types and the sixteen levels, outermost
//                      (`chip`) first, `lat` last; `TuContractionTag` names
//                      the levels in that order
//   Axes               the axes of one level, outer to inner
//   TuContractionAxis  one axis: its tag (a label and the piece's stride in
//                      that label), size and four flags
//
// Stored forms: records field by field, every key required, keys that are
// not fields ignored: {"dpe_element_type":..,"trf_element_type":..,
// "chip":{"axes":[{"tag":..,"size":4,"is_input_tile":false,..}]},..,"lat":..}.
//
// Texts: the text form is the two element types, each on a line of its own,
// then the box-drawn table of `to_table`; the debug form is the four lines
// "dpe: f32, trf: f32", "cast_types: C=DDD", "output_broadcast: []" and the
// non-empty levels ("Slice=[C_1=4]"; one level a line in the alternate form).
//
// `verify` judges whether the mapping can run: its seventeen rules in a fixed
// order, the first failure returned (after a debug event with the target
// "npu_ir::tu_contraction" and the debug form as its message).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/text_table.hpp"
#include "npu/element/element_type.hpp"
#include "npu/kernels/fwd.hpp"
#include "npu/tu_ops/dot_product_engine.hpp"

namespace npu::contraction {

// The levels, outermost first; text form the variant name.
NPU_ENUM(TuContractionTag, std::uint8_t, Chip, Cluster, Split, SliceDummy, Pe, Slice, Gat, OuterAcc, Acc,
         ShiftReuseAcc, FeedReuse, FeedReuseAcc, MacRows, DpeRegTile, DpeElementwise, Lat)
inline constexpr std::size_t kLevelCount = 16;

struct TuContractionAxis {
  axis::AxisTag tag;
  std::uint64_t size = 0;
  // The input (filter, output) does not vary along the axis: it is repeated
  // across it.
  bool is_input_tile = false;
  bool is_filter_tile = false;
  // The axis is summed over.
  bool is_contraction = false;
  bool is_output_tile = false;
  NPU_FIELDS(TuContractionAxis, tag, size, is_input_tile, is_filter_tile, is_contraction, is_output_tile)
  bool operator==(const TuContractionAxis&) const = default;
};

struct Axes {
  std::vector<TuContractionAxis> axes;
  NPU_FIELDS(Axes, axes)
  bool operator==(const Axes&) const = default;
};

struct TuContraction {
  element::ElementType dpe_element_type;
  element::ElementType trf_element_type;
  Axes chip;
  Axes cluster;
  Axes split;
  Axes slice_dummy;
  Axes pe;
  Axes slice;
  Axes gat;
  Axes outer_acc;
  Axes acc;
  Axes shift_reuse_acc;
  Axes feed_reuse;
  Axes feed_reuse_acc;
  Axes mac_rows;
  Axes dpe_reg_tile;
  Axes dpe_elementwise;
  Axes lat;
  NPU_FIELDS(TuContraction, dpe_element_type, trf_element_type, chip, cluster, split, slice_dummy, pe, slice, gat,
             outer_acc, acc, shift_reuse_acc, feed_reuse, feed_reuse_acc, mac_rows, dpe_reg_tile, dpe_elementwise,
             lat)
  bool operator==(const TuContraction&) const = default;
  NPU_RECORD_HOOKS(TuContraction)
  NPU_JSON_READ_INTO_HOOK(TuContraction)

  // The levels by tag, in level order.
  static constexpr std::array<Axes TuContraction::*, kLevelCount> kLevels{
      &TuContraction::chip,         &TuContraction::cluster,         &TuContraction::split,
      &TuContraction::slice_dummy,  &TuContraction::pe,              &TuContraction::slice,
      &TuContraction::gat,          &TuContraction::outer_acc,       &TuContraction::acc,
      &TuContraction::shift_reuse_acc, &TuContraction::feed_reuse,   &TuContraction::feed_reuse_acc,
      &TuContraction::mac_rows,     &TuContraction::dpe_reg_tile,    &TuContraction::dpe_elementwise,
      &TuContraction::lat};
  const Axes& level(TuContractionTag tag) const { return this->*kLevels[static_cast<std::size_t>(tag)]; }
  Axes& level(TuContractionTag tag) { return this->*kLevels[static_cast<std::size_t>(tag)]; }

  // Every axis of the sixteen levels in level order, each with its level.
  template <class F>
  void for_each_axis(F&& visit) const {
    for (std::size_t i = 0; i < kLevelCount; ++i)
      for (const TuContractionAxis& a : (this->*kLevels[i]).axes) visit(static_cast<TuContractionTag>(i), a);
  }
  // The same over the twelve levels below `split` (`slice_dummy` to `lat`).
  template <class F>
  void for_each_axis_below_split(F&& visit) const {
    for (std::size_t i = static_cast<std::size_t>(TuContractionTag::SliceDummy); i < kLevelCount; ++i)
      for (const TuContractionAxis& a : (this->*kLevels[i]).axes) visit(static_cast<TuContractionTag>(i), a);
  }

  // Nothing when the mapping can run with this accumulator major mode and
  // reduction, else the report of the first rule it breaks. An element type
  // that the accumulator and shift-reuse limits do not define aborts with
  // their text.
  base::Result<void> verify(tu_ops::AccMajorMode acc_major_mode, kernels::ReduceOp reduce_mode) const;

  // The table: one block of columns per level (a level without axes one
  // empty column), a header row of the level names ("gat↓" and the other
  // contraction levels marked), then the tag, size, "I", "F" and "O" rows;
  // thin box style with rules between rows.
  base::TextTable to_table() const;
};

// -- Scans over the levels ------------------------------------------------------
// Each answers at the first deciding axis, false when its levels hold none.

// An axis of any level whose tag is not `LabelStride`.
bool any_axis_without_label_stride(const TuContraction& c);
// A contraction axis in slice_dummy, pe, slice, outer_acc, mac_rows,
// feed_reuse, dpe_reg_tile or dpe_elementwise.
bool any_contraction_axis(const TuContraction& c);
// A non-contraction axis in gat, acc, shift_reuse_acc, feed_reuse_acc or lat.
bool any_non_contraction_axis(const TuContraction& c);
// An input-tiled axis in acc, shift_reuse_acc, dpe_reg_tile, dpe_elementwise
// or lat.
bool any_input_tile_axis(const TuContraction& c);
// A filter-tiled axis in shift_reuse_acc, feed_reuse, feed_reuse_acc,
// mac_rows, dpe_elementwise or lat.
bool any_filter_tile_axis(const TuContraction& c);

enum class TileFlag : std::uint8_t { Input, Filter };
// The chosen flag of the axes of slice_dummy, pe, slice and gat, each run of
// equal neighbours merged into one entry: false, false, true gives
// [false, true]; empty for empty levels.
std::vector<bool> tile_flag_runs(const TuContraction& c, TileFlag flag);
// `start` times the sizes of the slice_dummy, pe, slice and gat axes.
// Products saturate at 2^64 - 1 rather than wrap.
std::uint64_t contraction_volume(std::uint64_t start, const TuContraction& c);
// `start` times the sizes of the non-contraction axes of the lists
// (contraction axes count as 1), saturating as above.
std::uint64_t non_contraction_volume(std::uint64_t start, std::span<const std::span<const TuContractionAxis>> lists);

// -- The lists of the debug form --------------------------------------------------
// Both walk split, chip, cluster, then the levels below split.

struct TileFlags {
  bool is_input_tile = false;
  bool is_filter_tile = false;
  bool is_contraction = false;
  bool operator==(const TileFlags&) const = default;
};
// Each label with the first three flags of its last axis, the labels in the
// order they first appear. A tag without a label aborts.
std::vector<std::pair<std::string, TileFlags>> contraction_tile_flags(const TuContraction& c);
// The tag texts of the output-tiled axes, joined with `separator`.
std::string output_tile_tags(const TuContraction& c, std::string_view separator);

}  // namespace npu::contraction
