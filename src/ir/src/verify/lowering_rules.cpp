// The label maps and stride chains of the lowering verifiers. Running
// products saturate: a product beyond 64 bits still compares as larger than
// any size or stride it meets, where a wrapped one could make a broken chain
// or a short extent look right.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/ir/verify_rules.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::ir {
namespace {

// The label of a tag the caller has established to carry one; a tag without
// one aborts.
std::string label_text(const axis::AxisTag& tag) {
  const axis::AxisTagLabel* label = tag.label_if();
  if (label == nullptr) base::unwrap_none();
  return std::string(label->text());
}

}  // namespace

LabelSizeMap label_size_map(std::span<const axis::StridedAxis> axes) {
  LabelSizeMap out;
  for (const axis::StridedAxis& a : axes) out.insert_or_assign(label_text(a.tag), a.size);
  return out;
}

LabelSizeMap nonunit_label_size_map(std::span<const axis::StridedAxis> axes) {
  LabelSizeMap out;
  for (const axis::StridedAxis& a : axes) {
    if (a.size < 2) continue;
    out.insert_or_assign(label_text(a.tag), a.size);
  }
  return out;
}

LabelSizeMap label_extent_map(std::span<const axis::TaggedAxis> axes) {
  LabelSizeMap out;
  for (const axis::TaggedAxis& a : axes) {
    std::string label = label_text(a.tag);
    const std::uint64_t extent = base::saturating_mul(a.tag.label_stride(), a.size);
    if (extent > 1) out.insert_or_assign(std::move(label), extent);
  }
  return out;
}

LabelSizeMap group_extent_map(const BaseTagGroups& groups) {
  LabelSizeMap out;
  for (const auto& [key, group] : groups) {
    std::uint64_t largest = 0;
    for (const axis::TaggedAxis& a : group)
      largest = std::max(largest, base::saturating_mul(a.tag.label_stride(), a.size));
    if (const axis::AxisTagLabel* label = key.label_if()) out.insert_or_assign(std::string(label->text()), largest);
  }
  return out;
}

base::Result<std::uint64_t> check_stride_chain(std::span<const LoweredItem> group, std::uint64_t start) {
  std::uint64_t current_stride = start;
  for (const LoweredItem& item : group) {
    NPU_ENSURE_EQ(current_stride, item.stride, "current_stride", "stride");
    current_stride = base::saturating_mul(item.axis->valid_size(), current_stride);
  }
  return current_stride;
}

base::Result<std::uint64_t> check_tag_stride_chain(std::span<const axis::TaggedAxis> group, std::uint64_t start,
                                                   std::optional<base::FunctionRef<std::string()>> message) {
  std::uint64_t current_stride = start;
  for (const axis::TaggedAxis& a : group) {
    if (a.size < 2) continue;
    if (current_stride != a.tag.label_stride()) [[unlikely]] {
      const std::string text = message ? (*message)() : std::string();
      NPU_ENSURE_EQ_MSG(current_stride, a.tag.label_stride(), "current_stride", "axis.tag.stride()", text);
    }
    current_stride = base::saturating_mul(current_stride, a.size);
  }
  return current_stride;
}

}  // namespace npu::ir
