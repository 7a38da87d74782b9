// The checks several verifier arms share.
#include "npu/base/error.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"
#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/norvops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace npu::ir {

// Shared verifier checks, most of which return an empty result on success and an error at the
// first broken rule. The checks that take tensor indices look both tensors up and, apart from the
// inter-chip comparison, hand plain shapes to a shape-level check: the lower and unlower checks
// meet in `verify_projection_strides`, the chip-axes check in `verify_load_store_shapes`. The bias
// check needs element types alone. Two helpers convert a shape to its buffer or DRAM form instead
// of judging it. The load/store rule also reads the chip count from the global configuration, so
// its answer depends on more than its arguments.
base::Result<shape::BufferShape> lowered_buffer_shape(const shape::Shape& shape) {
  auto buffer = shape::to_buffer_shape(shape);
  if (!buffer) return base::Unexpected(buffer.error().context("TensorShape should be convertible to BufferShape"));
  return std::move(*buffer);
}

namespace {

using element::ElementKind;

bool is_8bit_quantized(ElementKind k) { return k == ElementKind::Int8 || k == ElementKind::Uint8; }

// a == b, both NaN, or |a - b| within max(1e-4, min(|a| + |b|, max) x 1e-5).
bool scales_close(double a, double b) {
  // Equality comes first because two equal infinities would give a NaN difference below, and a NaN
  // compares false.
  if (a == b) return true;
  if (std::isnan(a) && std::isnan(b)) return true;
  // The cap keeps the tolerance finite when the sum is infinite; without it an infinite scale
  // would count as close to a finite one. The floor of 0.0001 decides up to a magnitude of 10.
  // Above that the relative part takes over: 100 and 100.001 differ by 0.001, within a tolerance
  // of about 0.002.
  const double magnitude = std::min(std::fabs(a) + std::fabs(b), std::numeric_limits<double>::max());
  return std::fabs(a - b) <= std::max(0.0001, magnitude * 0.00001);
}

// The canonical form of a flat strided list: axes of size 0 or 1 left out,
// neighbours merged without a size limit.
shape::StridedShape canonical(std::vector<shape::StridedAxis> axes) {
  std::erase_if(axes, [](const shape::StridedAxis& a) { return a.size == 0; });
  shape::StridedShape s{std::move(axes), 0};
  shape::norvops::merge_axes(s, true, {}, std::numeric_limits<std::uint64_t>::max());
  return s;
}

// The product of the sizes, none on overflow.
std::optional<std::uint64_t> axes_volume(const shape::TaggedShape& s) {
  // An empty list has volume 1. After an overflow `v` stays empty and the remaining axes are
  // skipped, so a later size of 0 does not turn the result back into a number.
  std::optional<std::uint64_t> v = 1;
  for (const auto& a : s.inner) {
    if (v) v = base::checked_mul(*v, a.size);
  }
  return v;
}

}  // namespace

base::Result<void> verify_bias_quantization(const element::ElementType& input, const element::ElementType& filter,
                                            const element::ElementType& bias) {
  const ElementKind in = input.kind();
  // The rules below apply only when input and filter share one 8-bit quantized kind. Any other
  // pair, Int8 with Uint8 included, passes here without a look at the bias.
  if (!is_8bit_quantized(in) || in != filter.kind()) return {};
  if (bias.kind() != ElementKind::RawInt32 && bias.kind() != ElementKind::Int32) NPU_BAIL("bias should be a type of i32");
  const std::vector<double> f = filter.scales();
  const std::vector<double> b = bias.scales();
  // The loop below indexes both lists by the same `j`, so their lengths have to agree first.
  if (f.size() != b.size()) NPU_BAIL("# of input scales({}) and filter scales({}) should be same", f.size(), b.size());
  const std::vector<std::int32_t> zero_points = bias.zero_points();
  if (std::ranges::any_of(zero_points, [](std::int32_t z) { return z != 0; })) {
    NPU_BAIL("bias zero point should be a zero");
  }
  // The products below use a single input scale, so an input with quantization axes is refused
  // before `input.scale()` is read.
  if (const auto* info = input.quantization_info(); info != nullptr && !info->axes.empty()) {
    NPU_BAIL("implementation for verifying between per_channel input and bias");
  }
  const double s = input.scale();
  for (std::size_t j = 0; j < f.size(); ++j) {
    // Scales pair up by position. An input scale of 0.5 with filter scales 0.02 and 0.04 asks for
    // bias scales near 0.01 and 0.02; for products this small the fixed 0.0001 tolerance applies.
    if (!scales_close(s * f[j], b[j])) {
      NPU_BAIL("bias scale({}) should be input scale({}) * filter scale({})", base::display_float(b[j]),
               base::display_float(s), base::display_float(f[j]));
    }
  }
  return {};
}

// Runs the in-place check on a copy, then accepts only if the copy and the original still describe
// the same canonical strided list. The caller's projection stays as it was, for the comparison and
// for the error text.
base::Result<void> verify_projection_strides(const shape::ProjectionShape& projection,
                                             const shape::StridedShape& strided) {
  shape::ProjectionShape restrided = projection;
  NPU_TRY(shape::projection_shape::check_projection_in_place(restrided, strided));
  std::vector<shape::StridedAxis> original = shape::projection_shape::to_strided_axes(projection).axes;
  for (shape::StridedAxis& a : original) {
    // Only the original's list is adjusted. Its broadcast axes compare with stride 0, whatever
    // stride the projection gave them.
    if (a.tag.is_broadcast()) a.stride = 0;
  }
  // Comparing canonical forms makes different splits of one run equal: size 2 at stride 1 with
  // size 4 at stride 2 covers the same positions as size 8 at stride 1.
  const shape::StridedShape p = canonical(std::move(original));
  const shape::StridedShape r = canonical(shape::projection_shape::to_strided_axes(restrided).axes);
  if (!(p == r)) {
    NPU_BAIL(
        "Unsupported strides for ProjectionShape at Lower/Unlower.\n            shape:     {}\n            restrided: "
        "{}\n            projection_original:  {}\n            projection_restrided: {}",
        projection, restrided, p, r);
  }
  return {};
}

// The output must be a projection here; the input, laid out across chips, supplies the strides it
// is checked against.
base::Result<void> verify_lower_projection(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                           tensor::TensorIndex output) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  const shape::ProjectionShape* projection = NPU_TRY(shape::as_projection(out->shape));
  return verify_projection_strides(*projection, shape::to_strided_shape_across_chips(in->shape));
}

// Mirrors `verify_lower_projection` with the roles swapped: the input is the projection and the
// output supplies the strides.
base::Result<void> verify_unlower_projection(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                             tensor::TensorIndex output) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const shape::ProjectionShape* projection = NPU_TRY(shape::as_projection(in->shape));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  return verify_projection_strides(*projection, shape::to_strided_shape_across_chips(out->shape));
}

// The comparison is not symmetric. If the normalized chip axes of `a` are one broadcast axis, any
// `b` is accepted, while a broadcast in `b` still has to be matched by `a`. Swapping the arguments
// can change the answer.
base::Result<void> ensure_same_inter_chip_shape(const tensor::TensorMap& tensors, tensor::TensorIndex a,
                                                tensor::TensorIndex b) {
  const tensor::TensorLike* ta = NPU_TRY(tensors.try_get(a));
  shape::TaggedShape sa = shape::chip_axes(ta->shape);
  const tensor::TensorLike* tb = NPU_TRY(tensors.try_get(b));
  shape::TaggedShape sb = shape::chip_axes(tb->shape);
  shape::tagged_shape::normalize(sa);
  shape::tagged_shape::normalize(sb);
  if (sa.inner.size() == 1 && sa.inner.front().tag.is_broadcast()) return {};
  if (!(sa == sb)) NPU_BAIL("different inter chip shapes: {} vs {}", base::debug_string(sa), base::debug_string(sb));
  return {};
}

base::Result<void> verify_chip_axes_load_store(const tensor::TensorMap& tensors, tensor::TensorIndex source,
                                               tensor::TensorIndex destination, bool is_load) {
  const tensor::TensorLike* ts = NPU_TRY(tensors.try_get(source));
  const shape::TaggedShape s = shape::chip_axes(ts->shape);
  const tensor::TensorLike* td = NPU_TRY(tensors.try_get(destination));
  return verify_load_store_shapes(s, shape::chip_axes(td->shape), is_load);
}

base::Result<void> verify_load_store_shapes(const shape::TaggedShape& source, const shape::TaggedShape& destination,
                                            bool is_load) {
  const std::uint64_t num_chips = config::global_config().num_chips;
  // Subtracting 1 and masking leaves zero only for powers of two: 8 & 7 is 0, but 6 & 5 is 4. Zero
  // would pass the mask, so it is excluded by itself, which also frees 0 to mark an overflowed
  // volume below.
  NPU_ENSURE(num_chips != 0 && (num_chips & (num_chips - 1)) == 0, "num_chips.is_power_of_two()");
  // A volume that overflows is not the chip count.
  const auto volume_of = [](const shape::TaggedShape& s) {
    return axes_volume(s).value_or(0);
  };
  NPU_ENSURE_EQ(volume_of(source), num_chips, "source_shape.volume()", "num_chips");
  NPU_ENSURE_EQ(volume_of(destination), num_chips, "destination_shape.volume()", "num_chips");
  const shape::TaggedShape s = shape::tagged_shape::remove_unit_axes(source);
  const shape::TaggedShape d = shape::tagged_shape::remove_unit_axes(destination);
  // Both volumes equal a power of two by now, so every axis size is a power of two as well and can
  // be taken apart bit by bit.
  const std::vector<axis::AxisTag> source_tags = NPU_TRY(shape::tagged_shape::to_bit_axis_tags(s));
  const std::vector<axis::AxisTag> destination_tags = NPU_TRY(shape::tagged_shape::to_bit_axis_tags(d));
  const std::size_t n = std::min(source_tags.size(), destination_tags.size());
  for (std::size_t i = 0; i < n; ++i) {
    const axis::AxisTag& st = source_tags[i];
    const axis::AxisTag& dt = destination_tags[i];
    // A broadcast source is free to meet any destination tag on a load only; on a store it needs
    // an equal tag or a dummy destination. A dummy destination is accepted in both directions.
    NPU_ENSURE((st.is_broadcast() && is_load) || dt.is_dummy() || st == dt,
               "matches!(source_tag, AxisTag::Broadcast) && is_load || matches!(destination_tag, AxisTag::Dummy) || "
               "source_tag == destination_tag");
  }
  return {};
}

// The result points into `shape` when that already is a DRAM shape, and into `storage` otherwise.
// The caller must keep both alive while using the pointer, and must not expect `storage` to be
// filled in the first case.
base::Result<const shape::DramShape*> dram_form(const shape::Shape& shape, shape::DramShape& storage) {
  if (const auto* d = shape.record_if<shape::DramShape>()) return d;
  storage = NPU_TRY(shape::to_dram_shape(shape));
  return &storage;
}

}  // namespace npu::ir
