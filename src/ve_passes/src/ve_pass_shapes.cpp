// The shape and element-type rules of a pass.
#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>
#include <type_traits>
#include <utility>

#include "npu/base/checked.hpp"
#include "npu/base/error.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/multishape/packing.hpp"
#include "npu/multishape/strides.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/norvops.hpp"
#include "npu/shape/projection.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/ve_passes/ve_pass.hpp"

namespace npu::ve_passes {

using multishape::AxisClass;

namespace {

// These aliases are how later steps find the axes that earlier steps packed, so packing and lookup
// must use the same constant. "group" is only looked up here; no function below packs it.
constexpr std::string_view kVeWay = "ve_way";
constexpr std::string_view kVeFpWay = "ve_fp_way";
constexpr std::string_view kGroup = "group";
constexpr std::string_view kGlobalReduce = "global_reduce";

// Read from the configuration at each call, so the lane width follows the current setting and is
// not fixed at start-up.
std::uint64_t ve_way_width() { return config::global_config().ve_max_access_width; }

// Drops every "ve_fp_way" alias of the stream's InSlice axes, then every
// "ve_way" one, re-merging around each, and packs "ve_way" anew.
base::Result<void> repack_ve_way(MultiShape& shape) {
  // The stream leaves with "ve_way" alone. A split packs "ve_fp_way" itself, but a local reduction
  // without an `original_shape` looks that alias up without packing it first.
  NPU_TRY(multishape::remove_alias(shape, AxisClass::InSlice, kVeFpWay));
  NPU_TRY(multishape::remove_alias(shape, AxisClass::InSlice, kVeWay));
  return pack_ve_way(shape);
}

// The size, padding included, of the InSlice axis aliased `label`, searching
// inside packed axes; "cannot find <label>" when none is.
base::Result<std::uint64_t> aliased_size(const MultiShape& shape, std::string_view label) {
  auto index = NPU_TRY(multishape::find_alias_deep_index(shape, AxisClass::InSlice, label));
  const multishape::MultiShapeAxis* axis = NPU_TRY(multishape::find_deep_axis(shape.axes(AxisClass::InSlice), index));
  return axis->size();
}

base::Result<void> apply_filter(const VePassOp::Filter& filter, MultiShape& shape) {
  if (!filter.is_reduce) return {};
  if (!filter.is_reduce_last) {
    // The removed axis is not needed; only a failed lookup of "group" matters and is passed on.
    NPU_TRY(multishape::take_axis_by_alias(shape, AxisClass::InSlice, kGroup));
    return {};
  }
  if (shape.shape.empty()) base::panic("Sholud have last axis");
  // This is the last entry of the class map, whichever class that is, and a class with no axes
  // loses nothing. The alignment that follows works on InSlice regardless of which class was
  // shortened.
  auto& last = (shape.shape.end() - 1).value();
  if (!last.empty()) last.pop_back();
  return multishape::align_packed_tail(shape, AxisClass::InSlice,
                                       multishape::TailSelection(multishape::tail_selection::WholeClass{}),
                                       ve_way_width());
}

base::Result<void> apply_split(const VePassOp::Split& split, MultiShape& shape) {
  // Both modes need the half-width axis, and it is packed while "ve_way" still stands. Buffering
  // stops there and keeps the whole way; otherwise the way is cut to its first element and its
  // alias dropped, leaving "ve_fp_way" as the lane axis.
  NPU_TRY(pack_ve_fp_way(shape));
  if (split.mode == vector_ops::SplitConcatMode::Buffering) return {};
  NPU_TRY(multishape::slice_axis_by_alias(shape, AxisClass::InSlice, kVeWay, 0, 1));
  return multishape::remove_alias(shape, AxisClass::InSlice, kVeWay);
}

base::Result<void> apply_concat(const VePassOp::Concat& concat, MultiShape& shape) {
  if (concat.mode == vector_ops::SplitConcatMode::Buffering) {
    // A stream without "ve_way" is no error in this mode: the optional lookup skips the block and
    // the shape is only repacked.
    if (const auto index = multishape::alias_deep_index(shape, AxisClass::InSlice, kVeWay)) {
      const multishape::MultiShapeAxis* way =
          NPU_TRY(multishape::find_deep_axis(shape.axes(AxisClass::InSlice), *index));
      // Only a way with one valid element out of two is rebuilt: it is sliced to that element, and
      // the room returns as padding on "ve_fp_way". A way with both elements valid goes straight
      // to the repacking.
      if (way->valid_size() == 1 && way->size() == 2) {
        // `way` points into `shape`, so it must not be read once this slice has changed the axes.
        NPU_TRY(multishape::slice_axis_at(shape, AxisClass::InSlice, *index, 0, 1));
        const std::uint64_t fp_size = NPU_TRY(aliased_size(shape, kVeFpWay));
        NPU_TRY(multishape::pad_axis_by_alias(shape, AxisClass::InSlice, kVeFpWay, 0, fp_size));
      }
    }
  } else {
    // The amount of padding is the axis's own size, padding included, so it has to be read before
    // the pad: for an axis of size 4 the amount is 4. Here a missing "ve_fp_way" is an error.
    const std::uint64_t fp_size = NPU_TRY(aliased_size(shape, kVeFpWay));
    NPU_TRY(multishape::pad_axis_by_alias(shape, AxisClass::InSlice, kVeFpWay, 0, fp_size));
  }
  return repack_ve_way(shape);
}

// Whether `op` is an element-wise operation, a conversion or a write, which
// keep the stream's shape whatever it is.
bool keeps_any_shape(const VePassOp& op) {
  // One bit per alternative, at its position in the union. Counting from 0 in declaration order
  // the mask is 0xBF: `Filter`, at 6, is the gap, and `Split`, at 8, and those after it are clear.
  // It must agree with `apply_op`, because `infer_output_shape` skips the operations marked here
  // without calling it.
  constexpr std::uint32_t kKeeping =
      (1U << VePassOp::position_of<VePassOp::Ternary>) | (1U << VePassOp::position_of<VePassOp::Binary>) |
      (1U << VePassOp::position_of<VePassOp::Unary>) | (1U << VePassOp::position_of<VePassOp::WriteCache>) |
      (1U << VePassOp::position_of<VePassOp::FxpToFp>) | (1U << VePassOp::position_of<VePassOp::FpToFxp>) |
      (1U << VePassOp::position_of<VePassOp::WriteVrf>);
  return ((kKeeping >> op.index()) & 1U) != 0;
}

// The stream's shape after `op`, in place.
base::Result<void> apply_op(const VePassOp& op, MultiShape& shape, bool has_original_shape) {
  return op.visit([&](const auto& o) -> base::Result<void> {
    using O = std::remove_cvref_t<decltype(o)>;
    if constexpr (std::is_same_v<O, VePassOp::Filter>) {
      return apply_filter(o, shape);
    } else if constexpr (std::is_same_v<O, VePassOp::Split>) {
      return apply_split(o, shape);
    } else if constexpr (std::is_same_v<O, VePassOp::Concat>) {
      return apply_concat(o, shape);
    } else if constexpr (std::is_same_v<O, VePassOp::LocalReduce>) {
      // A snooping reduction leaves the stream as it was, so its `reduce_axes` are not even
      // checked.
      if (o.store_mode == vector_ops::StoreMode::Snoop) return {};
      if (o.ops.size() > 1) base::todo();
      // The new shape is assigned only on success; a failed reduction returns before `shape` is
      // touched.
      shape = NPU_TRY(ve_pass_axes(shape, o.reduce_axes, has_original_shape));
      return {};
    } else if constexpr (std::is_same_v<O, VePassOp::GlobalReduce>) {
      if (!o.broadcast) base::todo();
      // Works on the Partitioning class, so the InSlice lanes stay as they are. A
      // `reduction_ratio` of 4 asks for a pack of size 4 at stride 1.
      NPU_TRY(multishape::pack(shape, AxisClass::Partitioning, 1, o.reduction_ratio, kGlobalReduce, true));
      return {};
    } else {
      // The element-wise operations, the conversions and the writes keep the shape.
      return {};
    }
  });
}

}  // namespace

base::Result<void> pack_ve_way(MultiShape& shape) {
  NPU_TRY(multishape::pack(shape, AxisClass::InSlice, 1, ve_way_width(), kVeWay, false));
  return {};
}

base::Result<void> pack_ve_fp_way(MultiShape& shape) {
  // Integer division: a width of 8 gives 4. `check_volume_before_pop` measures in the same half
  // width, so the two must change together.
  NPU_TRY(multishape::pack(shape, AxisClass::InSlice, 1, ve_way_width() / 2, kVeFpWay, false));
  return {};
}

base::Result<MultiShape> ve_pass_shape(const VePassOp& op, const MultiShape& shape, bool has_original_shape) {
  // The operation edits a copy, so the caller's shape survives a failure. The result is not
  // canonicalized here, unlike that of `infer_output_shape`.
  MultiShape out = shape;
  NPU_TRY(apply_op(op, out, has_original_shape));
  return out;
}

namespace {

// Whether the axis's label is one of `reduce_axes`.
bool is_reduce_axis(const multishape::MultiShapeAxis& axis, std::span<const AxisTagLabel> reduce_axes) {
  // An axis without a label matches nothing, and this test has to come before the label is read.
  if (!axis.tag().carries_label()) return false;
  const AxisTagLabel label = axis.label();
  return std::find(reduce_axes.begin(), reduce_axes.end(), label) != reduce_axes.end();
}

// Drops the lane aliases, lets every InSlice reduce axis absorb its padding,
// and packs the lanes anew ("ve_way" only when `repack_way`).
base::Result<void> open_reduce_padding(MultiShape& shape, std::span<const AxisTagLabel> reduce_axes, bool repack_way) {
  NPU_TRY(multishape::remove_alias(shape, AxisClass::InSlice, kVeFpWay));
  NPU_TRY(multishape::remove_alias(shape, AxisClass::InSlice, kVeWay));
  if (auto entry = shape.class_entry(AxisClass::InSlice)) {
    for (multishape::MultiShapeAxis& axis : entry->axes) {
      // Only an axis made of a single labelled inner axis can be widened; others are passed over.
      auto inner = axis.single_inner_axis_mut();
      if (!inner || !inner->second->tag.carries_label()) continue;
      if (std::find(reduce_axes.begin(), reduce_axes.end(), inner->second->tag.label()) == reduce_axes.end()) continue;
      // The padded size is read before the inner axis changes. With 6 elements padded to 8, `size`
      // is 8, the inner axis grows from 6 to 8, and the slice from 0 over 8 covers the former
      // padding as elements.
      const std::uint64_t size = axis.size();
      inner->second->size = size;
      NPU_TRY(axis.slice(&entry->packing, 0, size));
    }
  }
  if (repack_way) NPU_TRY(pack_ve_way(shape));
  return pack_ve_fp_way(shape);
}

// The non-reduce volume a local reduction keeps before it pops, in units of
// half a lane width. The stream before the reduction, `before`, is written
// onto the layout of what remains, `after` (a copy of it is the RAM side):
// each reduced axis, absent from `after`, gets stride 0, and the axes inside
// the first of them are what the accumulators hold at once. (Taken the other
// way round, no reduced axis would ever appear and the check could not fail.)
base::Result<void> check_volume_before_pop(const MultiShape& after, const MultiShape& before) {
  const std::uint64_t width = ve_way_width();
  // A width below 2 would make `half` zero, and the strides are divided by it further down.
  if (width < 2) NPU_BAIL("ve_max_access_width ({}) must be at least 2 to check the volume before pop", width);
  const std::uint64_t half = width / 2;
  shape::StridedAxes projection = NPU_TRY(shape::multi_shape::write_projection(after, before, AxisClass::InSlice, half));
  shape::StridedShape axes{std::move(projection.axes), 0};
  if (!axes.axes.empty()) {
    const axis::AxisSelector first(axis::AxisSelector::Index{0});
    shape::norvops::keep_axis_tags(axes, std::span(&first, 1));
  }
  shape::norvops::merge_axis_range(axes.axes, 0, axes.axes.size(), true);
  // Must precede `back()`, which is undefined on an empty list.
  if (axes.axes.empty()) NPU_BAIL("the projection of the local reduction onto its memory shape has no axis");
  axes.axes.back().scale_down(half);
  // The cast keeps the division signed; an unsigned divisor would turn a negative stride into a
  // huge one. Stride 0 stays 0, which is how the loop below recognises a reduced axis.
  for (axis::StridedAxis& a : axes.axes) a.stride /= static_cast<std::int64_t>(half);
  // From the first reduced (stride 0) axis inwards; an overflow counts as the
  // largest volume.
  std::uint64_t volume = 1;
  bool reduced = false;
  // For sizes 4, 3, 2, 5 with strides 30, 0, 5, 1, the 4 lies outside the first reduced axis and
  // is not counted, the 3 is reduced, and the volume is 2 * 5 = 10. With no reduced axis it stays
  // 1.
  for (const axis::StridedAxis& a : axes.axes) {
    reduced = reduced || a.stride == 0;
    if (!reduced || a.stride == 0) continue;
    volume = base::checked_mul(volume, a.size).value_or(std::numeric_limits<std::uint64_t>::max());
  }
  const std::uint64_t acc_max_size = config::global_config().elements_per_byte(1);
  // A volume equal to the limit still passes.
  if (volume > acc_max_size)
    NPU_BAIL("non_reduce_volume_before_pop({}) <= acc_max_size({})", volume, acc_max_size);
  return {};
}

}  // namespace

base::Result<MultiShape> ve_pass_axes(const MultiShape& shape, std::span<const AxisTagLabel> reduce_axes,
                                      bool has_original_shape) {
  // `ram` keeps the reduced axes and serves as the stream before the reduction; `w` loses them and
  // becomes the result.
  MultiShape ram = shape;
  MultiShape w = shape;
  const auto is_reduce = [&](const multishape::MultiShapeAxis& a) { return is_reduce_axis(a, reduce_axes); };
  if (has_original_shape) {
    MultiShape probe = shape;
    NPU_TRY(multishape::remove_alias(probe, AxisClass::InSlice, kVeFpWay));
    // Records whether the stream came with "ve_way", so that one that had none, as after a split
    // without buffering, does not gain it. The probe is a copy because the lookup follows the
    // removal of an alias.
    const bool had_way = multishape::position_of_alias(probe, AxisClass::InSlice, kVeWay).axis != nullptr;
    NPU_TRY(open_reduce_padding(ram, reduce_axes, had_way));
    NPU_TRY(open_reduce_padding(w, reduce_axes, had_way));
    // The pure packs before the first "ve_fp_way" axis leave the stream and
    // become reducible axes of the memory shape.
    std::vector<multishape::MultiShapeAxis> packs;
    for (const multishape::MultiShapeAxis& a : w.axes(AxisClass::InSlice)) {
      if (a.has_alias(kVeFpWay, false)) break;
      if (a.is_padding_only()) packs.push_back(a);
    }
    // `packs` holds copies, so the axes can be removed from `w` and still serve as keys for the
    // substitution in `ram`. Both shapes went through the same `open_reduce_padding`, which is why
    // axes taken from one are found in the other.
    NPU_TRY(multishape::remove_axes(w, AxisClass::InSlice, packs));
    std::uint64_t counter = 0;
    std::vector<multishape::MultiShapeAxis> reducible = multishape::reducible_axes(packs, counter);
    multishape::AxisSubstitution substitution;
    // Pairs by index, so `reducible_axes` has to return one axis per pack, in the same order.
    for (std::size_t k = 0; k < packs.size(); ++k) substitution.emplace_back(packs[k], reducible[k]);
    for (auto it = ram.shape.begin(); it != ram.shape.end(); ++it) multishape::substitute_axes(it.value(), substitution);
  }
  for (const multishape::MultiShapeAxis& a : w.axes(AxisClass::InSlice)) {
    if (!is_reduce(a)) continue;
    // With an `original_shape` the padding was absorbed above; without one, a partly padded reduce
    // axis is refused. An axis that is nothing but padding is let through.
    if (!has_original_shape && !a.is_padding_only() && a.has_padding()) NPU_BAIL("reduce axis should not have padding");
    if (const auto kind = a.kind(); kind && kind->is_pack_alias())
      NPU_BAIL("{}: !reduce_axes.contains(&x.axis_label()) || !x.is_pack_alias() ({}) != true ({})",
               "cannot reduce pack alias", false, true);
  }
  const multishape::PositionedAxis fp_way = NPU_TRY(multishape::find_axis_by_alias(w, AxisClass::InSlice, kVeFpWay));
  if (is_reduce(*fp_way.axis)) {
    // When the lane axis itself is reduced, each axis inside it must be reduced too. Reducing "C"
    // in the lanes while keeping an axis further in fails here.
    const auto axes = w.axes(AxisClass::InSlice);
    for (std::size_t i = fp_way.position; i < axes.size(); ++i)
      if (!is_reduce(axes[i])) NPU_BAIL("is_all_reduce_or_non_reduce ({}) != true ({})", false, true);
    // Padding of equal size takes the place of the reduced lanes, so the positions inside the
    // slice keep their width. Being padding only, it also escapes the removal below.
    NPU_TRY(multishape::replace_axis_at(w, AxisClass::InSlice, fp_way.position,
                                        multishape::MultiShapeAxis::padding_axis(fp_way.axis->size()), true));
  }
  // Collected first and removed afterwards, so that the list is not changed while it is being
  // walked.
  std::vector<multishape::MultiShapeAxis> reduced;
  for (const multishape::MultiShapeAxis& a : w.axes(AxisClass::InSlice))
    if (is_reduce(a) && !a.is_padding_only()) reduced.push_back(a);
  NPU_TRY(multishape::remove_axes(w, AxisClass::InSlice, reduced));
  // The axes around the lanes have changed, so the old grouping is dissolved and the half width
  // packed again from what remains.
  NPU_TRY(multishape::remove_alias(w, AxisClass::InSlice, kVeFpWay));
  NPU_TRY(pack_ve_fp_way(w));
  // Needs the finished `w`, since that is the layout `ram` is projected onto; it changes neither
  // shape.
  NPU_TRY(check_volume_before_pop(w, ram));
  return w;
}

base::Result<MultiShape> VePass::infer_output_shape() const {
  MultiShape shape = input_shape;
  const bool has_original_shape = original_shape.has_value();
  for (const VePassNode& node : nodes) {
    if (keeps_any_shape(node.pass_op)) continue;
    NPU_TRY(apply_op(node.pass_op, shape, has_original_shape));
  }
  // Done once after the last node, so the operations see the shapes as their predecessors left
  // them. A pass without nodes returns its canonicalized input shape.
  NPU_TRY(shape.canonicalize());
  return shape;
}

base::Result<MultiShape> VePass::output_shape_or_derived() const {
  // A declared shape is returned as it stands, neither canonicalized nor compared with what the
  // nodes would give.
  if (output_shape) return *output_shape;
  return infer_output_shape();
}

base::Result<shape::BufferShape> VePass::output_buffer_shape() const {
  MultiShape shape = NPU_TRY(output_shape_or_derived());
  return shape::multi_shape::to_buffer_shape(std::move(shape));
}

base::Result<ElementType> VePass::output_element_type_or_derived() const {
  if (output_element_type) return *output_element_type;
  ElementType type = input_element_type;
  for (const VePassNode& node : nodes) {
    // Checks the type entering each node, not the one leaving the last; without nodes the input
    // type is returned unchecked. Float32 through `FpToFxp` and then `WriteVrf` becomes RawInt32
    // and stays so.
    const bool float_lanes = NPU_TRY(vector_ops::is_float_lane_type(type));
    type = node.pass_op.result_type(float_lanes);
  }
  return type;
}

base::Result<std::optional<tensor::TensorLike>> VePass::output_vrf_tensor() const {
  // The emptiness test guards `back()`. A pass that ends otherwise gives an empty optional as a
  // success, so callers must tell that apart from an error.
  if (nodes.empty() || !nodes.back().pass_op.is<VePassOp::WriteVrf>()) return std::optional<tensor::TensorLike>();
  MultiShape shape = NPU_TRY(output_shape_or_derived());
  ElementType type = NPU_TRY(output_element_type_or_derived());
  tensor::TensorLike tensor = tensor::TensorLike::with_multi_shape(std::move(shape), std::move(type));
  tensor.buffer_type = shape::BufferType::Vrf;
  return std::optional<tensor::TensorLike>(std::move(tensor));
}

}  // namespace npu::ve_passes
