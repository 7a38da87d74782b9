// The verifier arms of the moves that spread a lowered tensor anew over the
// slices: the aligned repartition (label by label, two factorizations of one
// index space), the single-dimension repartition (one label spread and
// padded anew) and the halo exchange (a compact projection into the slide
// form of a sliding window).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/config/divisor.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

using axis::TaggedAxis;
using shape::BufferShape;
using LabelGroups = std::map<std::string, std::vector<TaggedAxis>>;

constexpr const char* kNotFactorizable =
    "unable to perform aligned repartition: shapes are not factorizable(\ninput: {},\noutput: {}\n)";

// The five parts, chip to tail.
std::array<const shape::TaggedShape*, 5> parts_of(const BufferShape& s) {
  return {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
}

// The tensor's shape as a canonical buffer shape.
base::Result<BufferShape> canonical_buffer_shape(const tensor::TensorMap& tensors, tensor::TensorIndex index) {
  const tensor::TensorLike* t = NPU_TRY(tensors.try_get(index));
  const BufferShape b = NPU_TRY(shape::to_buffer_shape(t->shape));
  return shape::buffer_shape::merged(b);
}

// The label groups of a shape with the labels in order of first appearance,
// chip to tail. Axes without a label belong to no group.
struct LabelTable {
  LabelGroups groups;
  std::vector<LabelGroups::iterator> order;
};

LabelTable label_table(const BufferShape& s) {
  LabelTable out;
  bool all_labelled = true;
  for (const shape::TaggedShape* part : parts_of(s)) {
    for (const TaggedAxis& a : part->inner) all_labelled = all_labelled && a.tag.carries_label();
  }
  if (all_labelled) {
    out.groups = shape::buffer_shape::axes_by_label(s);
  } else {
    BufferShape labelled = s;
    for (shape::TaggedShape* part : {&labelled.chip_shape, &labelled.cluster_shape, &labelled.partitioning_shape,
                                     &labelled.in_slice_shape, &labelled.tail_shape}) {
      std::erase_if(part->inner, [](const TaggedAxis& a) { return !a.tag.carries_label(); });
    }
    out.groups = shape::buffer_shape::axes_by_label(labelled);
  }
  out.order.reserve(out.groups.size());
  for (const shape::TaggedShape* part : parts_of(s)) {
    for (const TaggedAxis& a : part->inner) {
      const axis::AxisTagLabel* label = a.tag.label_if();
      if (label == nullptr) continue;
      const std::string_view text = label->text();
      const auto seen = [&](LabelGroups::iterator g) { return g->first == text; };
      if (std::ranges::any_of(out.order, seen)) continue;
      // A few labels: a walk finds the group without a key to build.
      const auto group = std::ranges::find_if(out.groups, [&](const auto& g) { return g.first == text; });
      out.order.push_back(group);
    }
  }
  return out;
}

// Drops the groups of one axis of size 1.
void drop_unit_groups(LabelTable& table) {
  std::erase_if(table.order, [&](LabelGroups::iterator group) {
    if (group->second.size() != 1 || group->second.front().size != 1) return false;
    table.groups.erase(group);
    return true;
  });
}

// The product of the sizes; none past 64 bits.
std::optional<std::uint64_t> sizes_product(std::span<const TaggedAxis> axes) {
  std::uint64_t product = 1;
  for (const TaggedAxis& a : axes) {
    const auto next = base::checked_mul(product, a.size);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

// Consumes the two groups (largest tag stride first) from their smallest
// tag stride up, splitting the larger of two axes at the smaller; false
// where the two do not factorize one index space.
bool factorizes(std::vector<TaggedAxis> a_stack, std::vector<TaggedAxis> b_stack) {
  while (!a_stack.empty() && !b_stack.empty()) {
    TaggedAxis a = std::move(a_stack.back());
    a_stack.pop_back();
    TaggedAxis b = std::move(b_stack.back());
    b_stack.pop_back();
    if (!a.tag.has_integer_stride() || !b.tag.has_integer_stride()) return false;
    const std::uint64_t stride = a.tag.stride();
    if (stride != b.tag.stride()) return false;
    if (a.size == b.size) continue;
    TaggedAxis& larger = a.size > b.size ? a : b;
    const std::uint64_t factor = a.size > b.size ? b.size : a.size;
    if (factor == 0 || larger.size % factor != 0) return false;
    const auto next_stride = base::checked_mul(stride, factor);
    if (!next_stride) return false;
    std::optional<axis::AxisTag> tag = larger.tag.with_stride(*next_stride);
    if (!tag) return false;
    TaggedAxis rest{std::move(*tag), larger.size / factor};
    (a.size > b.size ? a_stack : b_stack).push_back(std::move(rest));
  }
  return true;
}

// How many axes of a part carry the label.
std::size_t count_labelled(const shape::TaggedShape& part, std::string_view label) {
  return static_cast<std::size_t>(
      std::ranges::count_if(part.inner, [&](const TaggedAxis& a) { return a.tag.has_label_text(label); }));
}

// The elements of one SRAM access of `bytes` bytes: none where no whole
// element fits or the type has no bit width of its own.
std::optional<std::uint64_t> whole_elements(const element::ElementType& type, std::uint64_t bytes) {
  const element::ElementKind kind = type.kind();
  if (kind == element::ElementKind::RawInt5 || kind == element::ElementKind::RawInt9) return std::nullopt;
  const auto bits = base::checked_mul(bytes, std::uint64_t{8});
  const std::uint64_t width = type.bit_width();
  if (!bits || *bits % width != 0 || *bits / width == 0) return std::nullopt;
  return *bits / width;
}

}  // namespace

base::Result<void> verify_aligned_repartition(const BufferShape& input, const BufferShape& output) {
  NPU_ENSURE_EQ(input.chip_shape, output.chip_shape, "input_shape.chip_shape()", "output_shape.chip_shape()");
  NPU_ENSURE_EQ(input.cluster_shape, output.cluster_shape, "input_shape.cluster_shape()",
                "output_shape.cluster_shape()");
  LabelTable in = label_table(input);
  LabelTable out = label_table(output);
  drop_unit_groups(in);
  drop_unit_groups(out);
  const auto fail = [&](std::string_view message) {
    return base::Unexpected(
        NPU_ERR(fmt::runtime(message), base::display_string(input), base::display_string(output)));
  };
  if (in.groups.size() > out.groups.size()) return fail("unable to perform aligned repartition(\ninput: {},\noutput: {}\n)");
  for (const LabelGroups::iterator group : in.order) {
    const auto found = out.groups.find(group->first);
    if (found == out.groups.end()) {
      return fail("unable to perform aligned repartition: unknown label in output shape(\ninput: {},\noutput: {}\n)");
    }
    std::vector<TaggedAxis> output_group = std::move(found->second);
    out.groups.erase(found);
    std::vector<TaggedAxis>& input_group = group->second;
    const auto input_volume = sizes_product(input_group);
    const auto output_volume = sizes_product(output_group);
    if (!input_volume || !output_volume || *input_volume != *output_volume) {
      return fail("unable to perform aligned repartition: axis may not be aligned(\ninput: {},\noutput: {}\n)");
    }
    if (!factorizes(std::move(input_group), std::move(output_group))) return fail(kNotFactorizable);
  }
  return {};
}

base::Result<void> verify_aligned_repartition_operator(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                                       tensor::TensorIndex output) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  const BufferShape in = NPU_TRY(canonical_buffer_shape(tensors, input));
  const BufferShape out = NPU_TRY(canonical_buffer_shape(tensors, output));
  return verify_aligned_repartition(in, out);
}

base::Result<void> verify_single_dim_repartition(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                                 tensor::TensorIndex output, const axis::AxisTagLabel& axis,
                                                 std::uint64_t original_axis_size) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  const BufferShape in = NPU_TRY(canonical_buffer_shape(tensors, input));
  const BufferShape out = NPU_TRY(canonical_buffer_shape(tensors, output));
  const std::string_view label = axis.text();
  if (count_labelled(in.partitioning_shape, label) != 1 || count_labelled(in.tail_shape, label) != 1) {
    NPU_BAIL("currently, only PT is supported (axis: {}, input_shape: {})", label, base::display_string(in));
  }
  if (count_labelled(out.partitioning_shape, label) != 1 || count_labelled(out.tail_shape, label) != 1) {
    NPU_BAIL("currently, only PT is supported (axis: {}, output_shape: {})", label, base::display_string(out));
  }
  LabelTable in_table = label_table(in);
  LabelTable out_table = label_table(out);
  const auto same_keys = [](const LabelGroups& a, const LabelGroups& b) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.first == y.first; });
  };
  const auto& in_parts = in.partitioning_shape.inner;
  const auto& out_parts = out.partitioning_shape.inner;
  bool compatible = same_keys(in_table.groups, out_table.groups) && in_parts.size() == out_parts.size();
  for (std::size_t i = 0; compatible && i < in_parts.size(); ++i) {
    const TaggedAxis& a = in_parts[i];
    const TaggedAxis& b = out_parts[i];
    compatible = a.size == b.size && (a.tag == b.tag || (a.tag.has_label_text(label) && b.tag.has_label_text(label)));
  }
  if (!compatible) {
    NPU_BAIL("shapes should be compatible (input: {}, output: {})", base::display_string(in),
             base::display_string(out));
  }
  for (const LabelGroups::iterator group : in_table.order) {
    const std::string_view group_label = group->first;
    // The two tables hold the same labels.
    const auto input_size = sizes_product(group->second);
    const auto output_size = sizes_product(out_table.groups.find(group->first)->second);
    // A product past 64 bits holds no size the condition could accept.
    const bool holds = input_size && output_size &&
                       (group_label == label ? original_axis_size <= *input_size && *input_size <= *output_size
                                             : *input_size == *output_size);
    NPU_ENSURE(holds,
               "if label0 == *label\n{ original_axis_size <= input_size && input_size <= output_size } else\n"
               "{ input_size == output_size }");
  }
  const tensor::TensorLike* t = NPU_TRY(tensors.try_get(input));
  const std::uint64_t width =
      NPU_TRY(config::require_divisor("sram_access_width", config::global_config().sram_access_width));
  const std::optional<std::uint64_t> n = whole_elements(t->element_type, width);
  // The output holds one tail axis of the label, so its tail is not empty.
  if (!n || out.tail_shape.inner.front().size % *n != 0) {
    NPU_BAIL("output inner axis should be aligned by sram access width (output: {})", base::display_string(out));
  }
  return {};
}

base::Result<void> verify_halo_exchange(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                        tensor::TensorIndex output, const LoweredSlide& slide,
                                        std::uint64_t original_axis_size) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  const shape::ProjectionShape* in_shape = NPU_TRY(shape::as_projection(in->shape));
  const shape::ProjectionShape* out_shape = NPU_TRY(shape::as_projection(out->shape));
  // The inner axis and the partitioning axis of its label; an inner tag
  // without a stride fails as one whose stride is not 1.
  const auto inner_and_outer = [](const shape::ProjectionShape& p) -> base::Result<std::pair<axis::StridedAxis, axis::StridedAxis>> {
    axis::StridedAxis inner = NPU_TRY(shape::projection_shape::in_slice_outer_axis(p));
    if (!inner.tag.has_integer_stride()) {
      NPU_BAIL("inner axis tag should have stride 1(tag: {})", base::display_string(inner.tag));
    }
    axis::StridedAxis outer = NPU_TRY(shape::projection_shape::partitioning_axis_of(p, inner.tag));
    return std::pair{std::move(inner), std::move(outer)};
  };
  const auto [in_inner, in_outer] = NPU_TRY(inner_and_outer(*in_shape));
  if (in_outer.tag.label_stride() != in_inner.size) {
    NPU_BAIL("input shape should be in the form of compact lowered projection (shape: {})",
             base::display_string(*in_shape));
  }
  // The window must fit the padded axis, and the partitions must exist.
  const auto padded = base::checked_add(original_axis_size, slide.lpad);
  const auto padded_axis = padded ? base::checked_add(*padded, slide.rpad) : std::nullopt;
  const auto span = slide.window == 0 ? std::nullopt : base::checked_mul(slide.window - 1, slide.dilation);
  const auto dilated = span ? base::checked_add(*span, std::uint64_t{1}) : std::nullopt;
  if (slide.stride == 0 || !padded_axis || !dilated || *padded_axis < *dilated || in_outer.size == 0) {
    NPU_BAIL("invalid lowered slide ({}) for axis size {}", base::debug_string(slide), original_axis_size);
  }
  const std::uint64_t total = (*padded_axis - *dilated) / slide.stride + 1;
  const std::uint64_t compact = total / in_outer.size + (total % in_outer.size != 0 ? 1 : 0);
  if (slide.frame_per_partition < compact) {
    NPU_BAIL(
        "frame per partition should be greater or equal to its compact version (frame per partition: {}, compact: "
        "{})",
        slide.frame_per_partition, compact);
  }
  const auto [out_inner, out_outer] = NPU_TRY(inner_and_outer(*out_shape));
  if (!(out_inner.tag == in_inner.tag) || out_outer.size != in_outer.size) {
    NPU_BAIL("input and output shape should be in same lowered projection (input: {}, output: {})",
             base::display_string(*in_shape), base::display_string(*out_shape));
  }
  // frame_per_partition >= compact >= 1, so f - 1 does not wrap.
  const std::uint64_t f = slide.frame_per_partition;
  const auto steps = base::checked_mul(f - 1, slide.stride);
  const auto frame_span = steps ? base::checked_add(*steps, *dilated) : std::nullopt;
  const auto outer_stride = base::checked_mul(f, slide.stride);
  if (!frame_span || !outer_stride || out_inner.size != *frame_span || out_outer.tag.label_stride() != *outer_stride) {
    NPU_BAIL("output shape should be in the form of slide lowered projection (shape: {})",
             base::display_string(*out_shape));
  }
  return {};
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::AlignedRepartition& v) {
  return verify_aligned_repartition_operator(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::SingleDimRepartition& v) {
  return verify_single_dim_repartition(cx.tensors, v.input, v.output, v.axis, v.original_axis_size);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::HaloExchange& v) {
  return verify_halo_exchange(cx.tensors, v.input, v.output, v.lowered_slide, v.original_axis_size);
}

}  // namespace npu::ir
