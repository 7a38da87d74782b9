// The verifier arms of lowering and unlowering: Lower and Unlower between a
// plain shape and a buffer, split or projection shape, and the low-level
// LowLevelLower, LowLevelUnlower and DmaCommandSramToSpm between a plain or
// DRAM shape and a projection or MultiShape.
//
// Both families prove that the lowered axes of every label tile the
// original extent of that label: the lowered axes of a label, sorted by tag
// stride, form a stride chain (`check_tag_stride_chain`,
// `check_stride_chain`), and the chain's span is at least the original
// extent. The label groups are small insertion-ordered tables (labels in the
// order they first appear, so the label a failure names is reproducible),
// looked up by a scan over borrowed label texts.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/small_vec.hpp"
#include "npu/ir/verify.hpp"
#include "npu/ir/verify_rules.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

namespace sk = shape::kinds;
using axis::StridedAxis;
using axis::TaggedAxis;

// The largest stride a sequencer field holds (a signed 32-bit field).
constexpr std::int64_t kSequencerStrideLimit = std::numeric_limits<std::int32_t>::max();

// Label texts in the order they first appear; each text is borrowed from the
// shape under check.
class LabelOrder {
 public:
  // The position of `label`, added at the end when new.
  std::size_t position_of(std::string_view label) {
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      if (labels_[i] == label) return i;
    }
    labels_.push_back(label);
    return labels_.size() - 1;
  }
  std::size_t size() const { return labels_.size(); }
  std::string_view operator[](std::size_t i) const { return labels_[i]; }

 private:
  base::SmallVec<std::string_view, 8> labels_;
};

// ---------------------------------------------------------------------------
// Lower and Unlower over buffer and split shapes.

// The lowered axes of a buffer or split shape under their labels.
class TaggedGroups {
 public:
  // Files the axes of `part` but the Broadcast and Dummy ones; any other tag
  // must be a LabelStride.
  base::Result<void> add(std::span<const TaggedAxis> part) {
    for (const TaggedAxis& a : part) {
      if (a.tag.is_broadcast() || a.tag.is_dummy()) continue;
      NPU_ENSURE(a.tag.is_label_stride(), "axis.tag.is_label_stride()");
      members_.push_back(Member{order_.position_of(a.tag.label_if()->text()), &a});
    }
    return {};
  }
  // The axes of a buffer shape, chip to tail.
  base::Result<void> add(const shape::BufferShape& b) {
    for (const shape::TaggedShape* part :
         {&b.chip_shape, &b.cluster_shape, &b.partitioning_shape, &b.in_slice_shape, &b.tail_shape}) {
      NPU_TRY(add(part->inner));
    }
    return {};
  }
  // A split shape's split axes, then its buffer shape's.
  base::Result<void> add(const shape::SplitShape& s) {
    NPU_TRY(add(s.split.inner));
    return add(s.inner);
  }

  // `visit(label, axes)` for each group in label order, the group's axes
  // sorted by tag stride (walk order among equal strides); the first failure
  // ends the walk.
  template <class Visit>
  base::Result<void> each(Visit&& visit) const {
    std::vector<TaggedAxis> group;
    for (std::size_t g = 0; g < order_.size(); ++g) {
      group.clear();
      for (const Member& m : members_) {
        if (m.group == g) group.push_back(*m.axis);
      }
      std::ranges::stable_sort(group, {}, [](const TaggedAxis& a) { return a.tag.label_stride(); });
      NPU_TRY(visit(order_[g], std::span<const TaggedAxis>(group)));
    }
    return {};
  }

 private:
  struct Member {
    std::size_t group = 0;
    const TaggedAxis* axis = nullptr;
  };
  LabelOrder order_;
  base::SmallVec<Member, 16> members_;
};

// Files the lowered axes of a buffer or split shape `s`; false for the other
// kinds.
base::Result<bool> group_lowered(const shape::Shape& s, TaggedGroups& groups) {
  if (const auto* b = s.record_if<shape::BufferShape>()) {
    NPU_TRY(groups.add(*b));
    return true;
  }
  if (const auto* split = s.record_if<shape::SplitShape>()) {
    NPU_TRY(groups.add(*split));
    return true;
  }
  return false;
}

// The original extents of a lowering: the strided axes sorted by tag stride
// (stable, axes whose tag has no stride first), each label -> tag stride x
// size where that exceeds 1 (`label_extent_map`). An axis without a label has
// no extent to cover.
base::Result<LabelSizeMap> original_label_extents(const shape::StridedShape& strided) {
  for (const StridedAxis& a : strided.axes) {
    if (!a.tag.carries_label()) NPU_BAIL("axis ({}) of original shape should have a label", base::debug_string(a));
  }
  std::vector<TaggedAxis> sorted;
  sorted.reserve(strided.axes.size());
  for (const StridedAxis& a : strided.axes) sorted.push_back(TaggedAxis{a.tag, a.size});
  std::ranges::stable_sort(sorted, {}, [](const TaggedAxis& a) {
    return std::pair(a.tag.has_integer_stride(), a.tag.label_stride());
  });
  return label_extent_map(sorted);
}

// Takes the label out of `extents`; a lowered size short of its extent fails.
base::Result<void> cover_extent(LabelSizeMap& extents, std::string_view label, std::uint64_t lowered) {
  const auto found = extents.find(label);
  if (found == extents.end()) return {};
  const bool short_of_it = lowered < found->second;
  extents.erase(found);
  if (short_of_it) NPU_BAIL("lowered size is smaller than original size");
  return {};
}

// Every axis of an original shape must stand at tag stride 1.
base::Result<void> require_unit_tag_strides(const shape::Shape& original, const shape::StridedShape& strided) {
  for (const StridedAxis& a : strided.axes) {
    if (!a.tag.is_label_stride() || a.tag.stride() != 1) {
      NPU_BAIL("original shape ({}, strided: {}) should have stride 1", original, strided);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// The low-level kinds: projections and MultiShapes.

// Neighbouring tail axes continue each other: outer stride = inner stride x
// inner size, in checked signed arithmetic (an overflowing product continues
// nothing).
bool tail_is_continuous(const shape::StridedAxes& tail) {
  for (std::size_t i = 1; i < tail.axes.size(); ++i) {
    const StridedAxis& outer = tail.axes[i - 1];
    const StridedAxis& inner = tail.axes[i];
    const std::optional<std::int64_t> size = base::narrow<std::int64_t>(inner.size);
    const std::optional<std::int64_t> span = size ? base::checked_mul(inner.stride, *size) : std::nullopt;
    if (!span || *span != outer.stride) return false;
  }
  return true;
}

// Every axis of two or more positions has a stride the sequencer holds.
base::Result<void> check_sequencer_strides(const shape::ProjectionShape& p) {
  for (const shape::StridedAxes* part :
       {&p.chip_shape, &p.cluster_shape, &p.partitioning_shape, &p.in_slice_shape, &p.tail_shape}) {
    for (const StridedAxis& a : part->axes) {
      if (a.size >= 2 && a.stride > kSequencerStrideLimit) NPU_BAIL("Sequencer stride should be fit in i32");
    }
  }
  return {};
}

}  // namespace

base::Result<void> verify_multi_shape_labels(const multishape::MultiShape& hardware, const shape::Shape& original) {
  struct Member {
    std::size_t group = 0;
    LoweredItem item;
  };
  LabelOrder order;
  base::SmallVec<Member, 16> members;
  for (const auto& [cls, axes] : hardware.shape) {
    for (const multishape::MultiShapeAxis& a : axes) {
      const auto found = a.single_inner_axis();
      if (!found || !found->first->is_orig()) NPU_BAIL("Lowering to MultiShape requires all axes to be Orig");
      const axis::AxisTag& tag = found->second->tag;
      const axis::AxisTagLabel* label = tag.label_if();
      if (label == nullptr) base::unwrap_none();
      members.push_back(Member{order.position_of(label->text()), LoweredItem{&a, tag.label_stride()}});
    }
  }
  const shape::StridedShape strided = NPU_TRY(shape::to_strided_shape(original));
  NPU_TRY(require_unit_tag_strides(original, strided));
  LabelSizeMap sizes = label_size_map(strided.axes);
  base::SmallVec<LoweredItem, 8> group;
  for (std::size_t g = 0; g < order.size(); ++g) {
    group.clear();
    for (const Member& m : members) {
      if (m.group == g) group.push_back(m.item);
    }
    std::stable_sort(group.begin(), group.end(),
                     [](const LoweredItem& a, const LoweredItem& b) { return a.stride < b.stride; });
    const std::uint64_t lowered = NPU_TRY(check_stride_chain(std::span<const LoweredItem>(group.data(), group.size()), 1));
    const auto entry = sizes.find(order[g]);
    if (entry == sizes.end()) NPU_BAIL("cannot find label {} in input shape", order[g]);
    const bool short_of_it = lowered < entry->second;
    sizes.erase(entry);
    if (short_of_it) NPU_BAIL("lowered size is smaller than original size");
  }
  if (!sizes.empty()) NPU_BAIL("some axes are not lowered");
  return {};
}

base::Result<void> verify_lower(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                tensor::TensorIndex output) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  if (out->shape.is<sk::ProjectionShape>()) return verify_lower_projection(tensors, input, output);
  TaggedGroups groups;
  if (!NPU_TRY(group_lowered(out->shape, groups))) NPU_BAIL("invalid output shape: {}", out->shape);
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const shape::StridedShape strided = NPU_TRY(shape::to_strided_shape(in->shape));
  LabelSizeMap extents = NPU_TRY(original_label_extents(strided));
  NPU_TRY(groups.each([&](std::string_view label, std::span<const TaggedAxis> axes) -> base::Result<void> {
    return cover_extent(extents, label, NPU_TRY(check_tag_stride_chain(axes, 1)));
  }));
  if (!extents.empty()) {
    NPU_BAIL("some axes in original shape ({}) are not lowered: {}", strided, base::debug_string(extents));
  }
  return {};
}

base::Result<void> verify_unlower(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                  tensor::TensorIndex output) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  if (in->shape.is<sk::ProjectionShape>()) return verify_unlower_projection(tensors, input, output);
  if (const auto* b = in->shape.record_if<shape::BufferShape>()) {
    shape::ProjectionShape projection = shape::buffer_shape::component_shapes(*b);
    const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
    const shape::StridedShape strided = NPU_TRY(shape::to_strided_shape(out->shape));
    return shape::projection_shape::check_projection_in_place(projection, strided);
  }
  const auto* split = in->shape.record_if<shape::SplitShape>();
  if (split == nullptr) NPU_BAIL("invalid input shape: {}", in->shape);
  TaggedGroups groups;
  NPU_TRY(groups.add(*split));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  const shape::StridedShape strided = NPU_TRY(shape::to_strided_shape(out->shape));
  NPU_TRY(require_unit_tag_strides(out->shape, strided));
  LabelSizeMap extents = nonunit_label_size_map(strided.axes);
  NPU_TRY(groups.each([&](std::string_view label, std::span<const TaggedAxis> axes) -> base::Result<void> {
    const auto message = [&] {
      return fmt::format("input should have consecutive axes: {}, {}", label, base::debug_string(axes));
    };
    return cover_extent(extents, label, NPU_TRY(check_tag_stride_chain(axes, 1, message)));
  }));
  if (!extents.empty()) NPU_BAIL("some axes are not lowered: {}", base::debug_string(extents));
  return {};
}

base::Result<void> verify_low_level_lower(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                          tensor::TensorIndex output) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  NPU_TRY(verify_chip_axes_load_store(tensors, input, output, true));
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  if (in->shape == out->shape) return {};
  if (const auto* p = out->shape.record_if<shape::ProjectionShape>()) {
    NPU_TRY(verify_lower_projection(tensors, input, output));
    if (!tail_is_continuous(p->tail_shape)) NPU_BAIL("All tail axes should be continuous");
    return check_sequencer_strides(*p);
  }
  if (const auto* m = out->shape.record_if<multishape::MultiShape>()) return verify_multi_shape_labels(*m, in->shape);
  NPU_BAIL("invalid output shape: {}", out->shape);
}

base::Result<void> verify_low_level_unlower(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                            tensor::TensorIndex output,
                                            std::span<const std::pair<axis::AxisTagLabel, std::uint64_t>> limits) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  NPU_TRY(verify_chip_axes_load_store(tensors, input, output, false));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  shape::DramShape storage;
  const shape::DramShape& dram = *NPU_TRY(dram_form(out->shape, storage));
  if (!limits.empty()) {
    BaseTagGroups by_base_tag;
    for (const TaggedAxis& a : dram.inter_chip_axes.inner) by_base_tag[a.tag.base_tag()].push_back(a);
    for (const StridedAxis& a : dram.intra_chip_axes.axes) {
      by_base_tag[a.tag.base_tag()].push_back(TaggedAxis{a.tag, a.size});
    }
    const LabelSizeMap labels = group_extent_map(by_base_tag);
    for (const auto& [label, size] : limits) {
      if (!labels.contains(label.text())) {
        NPU_BAIL("invalid limits for output shape(limits: {}, output_shape: {})", base::debug_string(limits), dram);
      }
    }
  }
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  if (const auto* p = in->shape.record_if<shape::ProjectionShape>()) {
    NPU_TRY(verify_unlower_projection(tensors, input, output));
    return check_sequencer_strides(*p);
  }
  if (const auto* m = in->shape.record_if<multishape::MultiShape>()) return verify_multi_shape_labels(*m, out->shape);
  NPU_BAIL("invalid input shape: {}", in->shape);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Lower& v) {
  return verify_lower(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Unlower& v) {
  return verify_unlower(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelLower& v) {
  return verify_low_level_lower(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelUnlower& v) {
  return verify_low_level_unlower(cx.tensors, v.input, v.output, v.limits);
}

// The copy from SRAM to SPM stores like an unlowering without limits.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::DmaCommandSramToSpm& v) {
  return verify_low_level_unlower(cx.tensors, v.input, v.output, {});
}

}  // namespace npu::ir
