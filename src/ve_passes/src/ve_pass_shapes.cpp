// The shape and element-type rules of a pass.
#include <string>
#include <type_traits>
#include <utility>

#include "npu/base/error.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/multishape/packing.hpp"
#include "npu/multishape/strides.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/ve_passes/ve_pass.hpp"

namespace npu::ve_passes {

using multishape::AxisClass;

namespace {

constexpr std::string_view kVeWay = "ve_way";
constexpr std::string_view kVeFpWay = "ve_fp_way";
constexpr std::string_view kGroup = "group";
constexpr std::string_view kGlobalReduce = "global_reduce";

std::uint64_t ve_way_width() { return config::global_config().ve_max_access_width; }

// Drops every "ve_fp_way" alias of the stream's InSlice axes, then every
// "ve_way" one, re-merging around each, and packs "ve_way" anew.
base::Result<void> repack_ve_way(MultiShape& shape) {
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
    NPU_TRY(multishape::take_axis_by_alias(shape, AxisClass::InSlice, kGroup));
    return {};
  }
  if (shape.shape.empty()) base::panic("Sholud have last axis");
  auto& last = (shape.shape.end() - 1).value();
  if (!last.empty()) last.pop_back();
  return multishape::align_packed_tail(shape, AxisClass::InSlice,
                                       multishape::TailSelection(multishape::tail_selection::WholeClass{}),
                                       ve_way_width());
}

base::Result<void> apply_split(const VePassOp::Split& split, MultiShape& shape) {
  NPU_TRY(pack_ve_fp_way(shape));
  if (split.mode == vector_ops::SplitConcatMode::Buffering) return {};
  NPU_TRY(multishape::slice_axis_by_alias(shape, AxisClass::InSlice, kVeWay, 0, 1));
  return multishape::remove_alias(shape, AxisClass::InSlice, kVeWay);
}

base::Result<void> apply_concat(const VePassOp::Concat& concat, MultiShape& shape) {
  if (concat.mode == vector_ops::SplitConcatMode::Buffering) {
    if (const auto index = multishape::alias_deep_index(shape, AxisClass::InSlice, kVeWay)) {
      const multishape::MultiShapeAxis* way =
          NPU_TRY(multishape::find_deep_axis(shape.axes(AxisClass::InSlice), *index));
      if (way->valid_size() == 1 && way->size() == 2) {
        NPU_TRY(multishape::slice_axis_at(shape, AxisClass::InSlice, *index, 0, 1));
        const std::uint64_t fp_size = NPU_TRY(aliased_size(shape, kVeFpWay));
        NPU_TRY(multishape::pad_axis_by_alias(shape, AxisClass::InSlice, kVeFpWay, 0, fp_size));
      }
    }
  } else {
    const std::uint64_t fp_size = NPU_TRY(aliased_size(shape, kVeFpWay));
    NPU_TRY(multishape::pad_axis_by_alias(shape, AxisClass::InSlice, kVeFpWay, 0, fp_size));
  }
  return repack_ve_way(shape);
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
      if (o.store_mode == vector_ops::StoreMode::Snoop) return {};
      if (o.ops.size() > 1) base::todo();
      shape = NPU_TRY(ve_pass_axes(shape, o.reduce_axes, has_original_shape));
      return {};
    } else if constexpr (std::is_same_v<O, VePassOp::GlobalReduce>) {
      if (!o.broadcast) base::todo();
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
  NPU_TRY(multishape::pack(shape, AxisClass::InSlice, 1, ve_way_width() / 2, kVeFpWay, false));
  return {};
}

base::Result<MultiShape> ve_pass_shape(const VePassOp& op, const MultiShape& shape, bool has_original_shape) {
  MultiShape out = shape;
  NPU_TRY(apply_op(op, out, has_original_shape));
  return out;
}

base::Result<MultiShape> ve_pass_axes(const MultiShape&, std::span<const AxisTagLabel>, bool) {
  NPU_BAIL("ve_pass_axes is not built");
}

base::Result<MultiShape> VePass::infer_output_shape() const {
  MultiShape shape = input_shape;
  const bool has_original_shape = original_shape.has_value();
  for (const VePassNode& node : nodes) NPU_TRY(apply_op(node.pass_op, shape, has_original_shape));
  NPU_TRY(shape.canonicalize());
  return shape;
}

base::Result<MultiShape> VePass::output_shape_or_derived() const {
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
    const bool float_lanes = NPU_TRY(vector_ops::is_float_lane_type(type));
    type = node.pass_op.result_type(float_lanes);
  }
  return type;
}

base::Result<std::optional<tensor::TensorLike>> VePass::output_vrf_tensor() const {
  if (nodes.empty() || !nodes.back().pass_op.is<VePassOp::WriteVrf>()) return std::optional<tensor::TensorLike>();
  MultiShape shape = NPU_TRY(output_shape_or_derived());
  ElementType type = NPU_TRY(output_element_type_or_derived());
  tensor::TensorLike tensor = tensor::TensorLike::with_multi_shape(std::move(shape), std::move(type));
  tensor.buffer_type = shape::BufferType::Vrf;
  return std::optional<tensor::TensorLike>(std::move(tensor));
}

}  // namespace npu::ve_passes
