// The verifier arms of the moves that spread a lowered tensor anew over the
// slices: the aligned repartition (label by label, two factorizations of one
// index space), the single-dimension repartition (one label spread and
// padded anew) and the halo exchange (a compact projection into the slide
// form of a sliding window).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu/alu/window.hpp"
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
constexpr const char* kNotFactorizable =
    "unable to perform aligned repartition: shapes are not factorizable(\ninput: {},\noutput: {}\n)";

// The five parts, chip to tail.
std::array<const shape::TaggedShape*, 5> parts_of(const BufferShape& s) {
  return {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
}

// The tensor's shape as a canonical buffer shape (`merged` in place: the
// converted shape is the working copy).
base::Result<BufferShape> canonical_buffer_shape(const tensor::TensorMap& tensors, tensor::TensorIndex index) {
  const tensor::TensorLike* t = NPU_TRY(tensors.try_get(index));
  BufferShape b = NPU_TRY(shape::to_buffer_shape(t->shape));
  shape::buffer_shape::merge_axes(b);
  return b;
}

// The label groups of a shape: every axis that carries a label (a `Dummy`
// chip axis or a `Broadcast` axis carries none) filed under its label text,
// the labels in order of first appearance from chip to tail, each group's
// axes largest tag stride first (stable; a tag without an integer stride
// counts 1). The axes are borrowed from the shape.
struct LabelTable {
  struct Group {
    std::string_view label;
    std::size_t begin = 0, end = 0;  // the group's run of `axes`
    bool dropped = false;
  };
  std::vector<const TaggedAxis*> axes;
  std::vector<Group> groups;

  std::span<const TaggedAxis* const> axes_of(const Group& g) const {
    return std::span(axes).subspan(g.begin, g.end - g.begin);
  }
  const Group* find(std::string_view label) const {
    for (const Group& g : groups) {
      if (!g.dropped && g.label == label) return &g;
    }
    return nullptr;
  }
  std::size_t size() const {
    return static_cast<std::size_t>(std::ranges::count_if(groups, [](const Group& g) { return !g.dropped; }));
  }
};

LabelTable label_table(const BufferShape& s) {
  // (group, axis) in walk order, then sorted by group and falling stride.
  struct Entry {
    std::size_t group;
    const TaggedAxis* axis;
  };
  std::vector<Entry> entries;
  entries.reserve(shape::buffer_shape::num_axes(s));
  LabelTable out;
  for (const shape::TaggedShape* part : parts_of(s)) {
    for (const TaggedAxis& a : part->inner) {
      const axis::AxisTagLabel* label = a.tag.label_if();
      if (label == nullptr) continue;
      const std::string_view text = label->text();
      const auto found = std::ranges::find(out.groups, text, &LabelTable::Group::label);
      const std::size_t group = static_cast<std::size_t>(found - out.groups.begin());
      if (found == out.groups.end()) out.groups.push_back({text});
      entries.push_back({group, &a});
    }
  }
  const auto before = [](const Entry& x, const Entry& y) {
    if (x.group != y.group) return x.group < y.group;
    return x.axis->tag.label_stride() > y.axis->tag.label_stride();
  };
  // A shape holds a few axes: an insertion sort (stable) needs no buffer.
  if (entries.size() <= 32) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t j = i; j > 0 && before(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), before);
  }
  out.axes.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    LabelTable::Group& g = out.groups[entries[i].group];
    if (i == 0 || entries[i - 1].group != entries[i].group) g.begin = i;
    g.end = i + 1;
    out.axes.push_back(entries[i].axis);
  }
  return out;
}

// Drops the groups of one axis of size 1.
void drop_unit_groups(LabelTable& table) {
  for (LabelTable::Group& g : table.groups) {
    const auto axes = table.axes_of(g);
    g.dropped = axes.size() == 1 && axes.front()->size == 1;
  }
}

// The product of the sizes; none past 64 bits.
std::optional<std::uint64_t> sizes_product(std::span<const TaggedAxis* const> axes) {
  std::uint64_t product = 1;
  for (const TaggedAxis* a : axes) {
    const auto next = base::checked_mul(product, a->size);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

// One entry of a factorization stack: a tag stride (none for a tag without
// an integer stride) and a size.
struct Factor {
  std::optional<std::uint64_t> stride;
  std::uint64_t size = 0;
};

void load_stack(std::vector<Factor>& stack, std::span<const TaggedAxis* const> axes) {
  stack.clear();
  for (const TaggedAxis* a : axes) {
    stack.push_back({a->tag.has_integer_stride() ? std::optional(a->tag.stride()) : std::nullopt, a->size});
  }
}

// Consumes the two stacks (largest tag stride first, so the top is the
// smallest) from the top, splitting the larger of two axes at the smaller;
// false where the two do not factorize one index space.
bool factorizes(std::vector<Factor>& a_stack, std::vector<Factor>& b_stack) {
  while (!a_stack.empty() && !b_stack.empty()) {
    const Factor a = a_stack.back();
    a_stack.pop_back();
    const Factor b = b_stack.back();
    b_stack.pop_back();
    if (!a.stride || !b.stride || *a.stride != *b.stride) return false;
    if (a.size == b.size) continue;
    const bool a_larger = a.size > b.size;
    const Factor& larger = a_larger ? a : b;
    const std::uint64_t factor = a_larger ? b.size : a.size;
    if (factor == 0 || larger.size % factor != 0) return false;
    const auto next_stride = base::checked_mul(*a.stride, factor);
    if (!next_stride) return false;
    (a_larger ? a_stack : b_stack).push_back({next_stride, larger.size / factor});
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

// The inner axis of a projection and the partitioning axis of its label.
struct InnerOuter {
  axis::StridedAxis inner;
  axis::StridedAxis outer;
};

// An inner tag without a stride fails as one whose stride is not 1.
base::Result<InnerOuter> inner_and_outer(const shape::ProjectionShape& p) {
  auto inner = shape::projection_shape::in_slice_outer_axis(p);
  if (!inner) return base::Unexpected(std::move(inner).error());
  if (!inner->tag.has_integer_stride()) {
    NPU_BAIL("inner axis tag should have stride 1(tag: {})", base::display_string(inner->tag));
  }
  auto outer = shape::projection_shape::partitioning_axis_of(p, inner->tag);
  if (!outer) return base::Unexpected(std::move(outer).error());
  return InnerOuter{std::move(*inner), std::move(*outer)};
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
  if (in.size() > out.size()) return fail("unable to perform aligned repartition(\ninput: {},\noutput: {}\n)");
  std::vector<Factor> a_stack, b_stack;
  for (const LabelTable::Group& group : in.groups) {
    if (group.dropped) continue;
    const LabelTable::Group* match = out.find(group.label);
    if (match == nullptr) {
      return fail("unable to perform aligned repartition: unknown label in output shape(\ninput: {},\noutput: {}\n)");
    }
    const auto input_volume = sizes_product(in.axes_of(group));
    const auto output_volume = sizes_product(out.axes_of(*match));
    if (!input_volume || !output_volume || *input_volume != *output_volume) {
      return fail("unable to perform aligned repartition: axis may not be aligned(\ninput: {},\noutput: {}\n)");
    }
    load_stack(a_stack, in.axes_of(group));
    load_stack(b_stack, out.axes_of(*match));
    if (!factorizes(a_stack, b_stack)) return fail(kNotFactorizable);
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
  const LabelTable in_table = label_table(in);
  const LabelTable out_table = label_table(out);
  const auto& in_parts = in.partitioning_shape.inner;
  const auto& out_parts = out.partitioning_shape.inner;
  bool compatible = in_table.size() == out_table.size() && in_parts.size() == out_parts.size() &&
                    std::ranges::all_of(in_table.groups, [&](const LabelTable::Group& g) {
                      return out_table.find(g.label) != nullptr;
                    });
  for (std::size_t i = 0; compatible && i < in_parts.size(); ++i) {
    const TaggedAxis& a = in_parts[i];
    const TaggedAxis& b = out_parts[i];
    compatible = a.size == b.size && (a.tag == b.tag || (a.tag.has_label_text(label) && b.tag.has_label_text(label)));
  }
  if (!compatible) {
    NPU_BAIL("shapes should be compatible (input: {}, output: {})", base::display_string(in),
             base::display_string(out));
  }
  for (const LabelTable::Group& group : in_table.groups) {
    // The two tables hold the same labels.
    const auto input_size = sizes_product(in_table.axes_of(group));
    const auto output_size = sizes_product(out_table.axes_of(*out_table.find(group.label)));
    // A product past 64 bits holds no size the condition could accept.
    const bool holds = input_size && output_size &&
                       (group.label == label ? original_axis_size <= *input_size && *input_size <= *output_size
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
  const InnerOuter in_axes = NPU_TRY(inner_and_outer(*in_shape));
  const axis::StridedAxis& in_inner = in_axes.inner;
  const axis::StridedAxis& in_outer = in_axes.outer;
  if (in_outer.tag.label_stride() != in_inner.size) {
    NPU_BAIL("input shape should be in the form of compact lowered projection (shape: {})",
             base::display_string(*in_shape));
  }
  // The window must fit the padded axis and the partitions must exist, or
  // the frame count would abort or divide by zero.
  const auto padded = base::checked_add(original_axis_size, slide.lpad);
  const auto padded_axis = padded ? base::checked_add(*padded, slide.rpad) : std::nullopt;
  const auto span = slide.window == 0 ? std::nullopt : base::checked_mul(slide.window - 1, slide.dilation);
  const auto dilated = span ? base::checked_add(*span, std::uint64_t{1}) : std::nullopt;
  if (slide.stride == 0 || !padded_axis || !dilated || *padded_axis < *dilated || in_outer.size == 0) {
    NPU_BAIL("invalid lowered slide ({}) for axis size {}", base::debug_string(slide), original_axis_size);
  }
  const std::uint64_t total =
      alu::sliding_window_output_length(*padded_axis, slide.window, slide.stride, slide.dilation);
  const std::uint64_t compact = total / in_outer.size + (total % in_outer.size != 0 ? 1 : 0);
  if (slide.frame_per_partition < compact) {
    NPU_BAIL(
        "frame per partition should be greater or equal to its compact version (frame per partition: {}, compact: "
        "{})",
        slide.frame_per_partition, compact);
  }
  const InnerOuter out_axes = NPU_TRY(inner_and_outer(*out_shape));
  const axis::StridedAxis& out_inner = out_axes.inner;
  const axis::StridedAxis& out_outer = out_axes.outer;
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
