// The verifier arms of the slice-to-slice moves between clusters and chips:
// each kind's own counts, then the DMA's rule that the output's axes are the
// input's, permuted, with at most one broadcast axis added.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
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
#include "npu/shape/split_points.hpp"

namespace npu::ir {

namespace {

using axis::TaggedAxis;
using shape::BufferShape;

// Whether a shape is lowered; a DRAM shape is not (asked directly, it aborts
// the query).
bool is_lowered(const shape::Shape& s) { return !s.is<shape::kinds::DramShape>() && shape::is_lowered_shape(s); }

// The natural order of axis records: tag, then size.
bool axis_less(const TaggedAxis& a, const TaggedAxis& b) {
  if (const auto order = axis::AxisTag::cmp(a.tag, b.tag); order != 0) return order < 0;
  return a.size < b.size;
}

// The axes of the five parts that `keep` accepts, sorted; borrowed from the
// shape.
template <class Keep>
std::vector<const TaggedAxis*> sorted_axes(const BufferShape& s, Keep keep) {
  std::vector<const TaggedAxis*> out;
  out.reserve(shape::buffer_shape::num_axes(s));
  for (const shape::TaggedShape* part :
       {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape}) {
    for (const TaggedAxis& a : part->inner) {
      if (keep(a)) out.push_back(&a);
    }
  }
  std::sort(out.begin(), out.end(), [](const TaggedAxis* a, const TaggedAxis* b) { return axis_less(*a, *b); });
  return out;
}

std::vector<TaggedAxis> copies(std::span<const TaggedAxis* const> axes) {
  std::vector<TaggedAxis> out;
  out.reserve(axes.size());
  for (const TaggedAxis* a : axes) out.push_back(*a);
  return out;
}

// One labelled axis of a shape: its label, tag stride and size.
struct LabelledAxis {
  std::string_view label;
  std::uint64_t stride = 0;
  std::uint64_t size = 0;
  friend bool operator==(const LabelledAxis&, const LabelledAxis&) = default;
};

// The labelled axes by label, then stride; none unless every labelled axis
// carries a `LabelStride` tag, is of size 2 or more and ends within 64 bits,
// and each label's axes tile their range (each stride the one below times
// its size).
std::optional<std::vector<LabelledAxis>> tiling_axes(const BufferShape& s) {
  std::vector<LabelledAxis> out;
  out.reserve(shape::buffer_shape::num_axes(s));
  for (const shape::TaggedShape* part :
       {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape}) {
    for (const TaggedAxis& a : part->inner) {
      const axis::AxisTagLabel* label = a.tag.label_if();
      if (label == nullptr) continue;
      if (!a.tag.is_label_stride() || a.size < 2 || !base::checked_mul(a.tag.stride(), a.size)) return std::nullopt;
      out.push_back({label->text(), a.tag.stride(), a.size});
    }
  }
  std::sort(out.begin(), out.end(), [](const LabelledAxis& a, const LabelledAxis& b) {
    return a.label != b.label ? a.label < b.label : a.stride < b.stride;
  });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].label != out[i - 1].label) continue;
    if (out[i - 1].stride * out[i - 1].size != out[i].stride) return std::nullopt;  // checked above
  }
  return out;
}

// Whether the two shapes are cut at their common points already: every
// label's axes tile their range in both, the same way where both hold the
// label. Cutting them at the common points then splits no axis (each cut
// falls on an axis's own ends), so the cut may be left out.
bool cut_alike(const BufferShape& a, const BufferShape& b) {
  const auto x = tiling_axes(a);
  if (!x) return false;
  const auto y = tiling_axes(b);
  if (!y) return false;
  std::size_t i = 0, j = 0;
  while (i < x->size() && j < y->size()) {
    const std::string_view label = (*x)[i].label;
    if (label < (*y)[j].label) {
      ++i;
    } else if ((*y)[j].label < label) {
      ++j;
    } else {
      const std::size_t i0 = i, j0 = j;
      while (i < x->size() && (*x)[i].label == label) ++i;
      while (j < y->size() && (*y)[j].label == label) ++j;
      if (!std::equal(x->begin() + static_cast<std::ptrdiff_t>(i0), x->begin() + static_cast<std::ptrdiff_t>(i),
                      y->begin() + static_cast<std::ptrdiff_t>(j0), y->begin() + static_cast<std::ptrdiff_t>(j))) {
        return false;
      }
    }
  }
  return true;
}

std::size_t broadcast_count(const shape::TaggedShape& part) {
  return static_cast<std::size_t>(std::ranges::count_if(part.inner, [](const TaggedAxis& a) {
    return a.tag.is_broadcast();
  }));
}

// The tag of the last tail axis, if any.
std::optional<axis::AxisTag> last_tail_tag(const BufferShape& s) {
  if (s.tail_shape.inner.empty()) return std::nullopt;
  return s.tail_shape.inner.back().tag;
}

// Makes an axis boundary of the partitioning lie at `slices` slices. A
// boundary at or past the partitioning's volume is its outer end: nothing
// crosses it (a chip of two clusters on two networks puts the network
// boundary at the whole partitioning of one cluster).
base::Result<void> cut_at(shape::TaggedShape& partitioning, std::uint64_t slices) {
  std::optional<std::uint64_t> volume = 1;
  for (const TaggedAxis& a : partitioning.inner) {
    if (volume) volume = base::checked_mul(*volume, a.size);
  }
  if (volume && slices >= *volume) return {};
  return shape::tagged_shape::split_at_stride(partitioning, slices);
}

// No chip twice: a few chips are compared pairwise, more sorted.
bool all_unique(std::span<const ChipIndex> chips) {
  if (chips.size() <= 8) {
    for (std::size_t i = 0; i < chips.size(); ++i) {
      for (std::size_t j = i + 1; j < chips.size(); ++j) {
        if (chips[i] == chips[j]) return false;
      }
    }
    return true;
  }
  std::vector<ChipIndex> sorted(chips.begin(), chips.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

}  // namespace

base::Result<void> verify_dma_stos(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                   tensor::TensorIndex output) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  NPU_ENSURE_EQ(in->element_type, out->element_type, "input_tensor.element_type", "output_tensor.element_type");
  NPU_ENSURE(is_lowered(in->shape), "input_shape.is_lowered_shape()");
  NPU_ENSURE(is_lowered(out->shape), "output_shape.is_lowered_shape()");
  BufferShape in_shape = NPU_TRY(shape::to_buffer_shape(in->shape));
  BufferShape out_shape = NPU_TRY(shape::to_buffer_shape(out->shape));
  NPU_TRY(ensure_same_inter_chip_shape(tensors, input, output));
  NPU_ENSURE_EQ(in_shape.cluster_shape, out_shape.cluster_shape, "input_shape.cluster_shape()",
                "output_shape.cluster_shape()");

  // The cuts at the data-memory networks and, with several processing
  // elements, at the processing elements; the divisors of both first.
  const config::Config& cfg = config::global_config();
  NPU_TRY(config::require_divisor("num_data_memory_networks", cfg.num_data_memory_networks));
  NPU_TRY(config::require_divisor("num_slices_per_pe", cfg.num_slices_per_pe));
  const std::uint64_t per_dmn = cfg.slices_per_dmn();
  NPU_TRY(cut_at(in_shape.partitioning_shape, per_dmn));
  NPU_TRY(cut_at(out_shape.partitioning_shape, per_dmn));
  if (cfg.total_pe_count() > 1) {
    NPU_TRY(cut_at(in_shape.partitioning_shape, cfg.num_slices_per_pe));
    NPU_TRY(cut_at(out_shape.partitioning_shape, cfg.num_slices_per_pe));
  }
  if (!cut_alike(in_shape, out_shape)) {
    shape::SplittableBufferShape in_cut(in_shape);
    shape::SplittableBufferShape out_cut(out_shape);
    const std::array<shape::SplittableShape*, 2> both{&in_cut, &out_cut};
    NPU_TRY(shape::split_shapes_at_common_points(both));
  }
  shape::buffer_shape::remove_unit_axes(in_shape);
  shape::buffer_shape::remove_unit_axes(out_shape);

  const auto& in_tail = in_shape.tail_shape.inner;
  const auto& out_tail = out_shape.tail_shape.inner;
  const bool same_last = in_tail.empty() ? out_tail.empty() : !out_tail.empty() && in_tail.back().tag == out_tail.back().tag;
  if (!same_last) {
    NPU_ENSURE_EQ(last_tail_tag(in_shape), last_tail_tag(out_shape),
                  "input_shape.tail_shape().last().map(|axis| axis.get_tag())",
                  "output_shape.tail_shape().last().map(|axis| axis.get_tag())");
  }
  if (broadcast_count(out_shape.cluster_shape) + broadcast_count(out_shape.partitioning_shape) > 1 ||
      broadcast_count(out_shape.in_slice_shape) != 0 || broadcast_count(out_shape.tail_shape) != 0) {
    NPU_BAIL("support multiple broadcast axes.");
  }
  const std::vector<const TaggedAxis*> input_axes = sorted_axes(in_shape, [](const TaggedAxis&) { return true; });
  const std::vector<const TaggedAxis*> output_axes =
      sorted_axes(out_shape, [](const TaggedAxis& a) { return !a.tag.is_broadcast(); });
  if (!std::ranges::equal(input_axes, output_axes, [](const TaggedAxis* a, const TaggedAxis* b) { return *a == *b; })) {
    NPU_ENSURE_EQ_MSG(copies(input_axes), copies(output_axes), "input_axes", "output_axes",
                      "only supports axis permutation and broadcast for now");
  }
  return {};
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::ClusterSwap& v) {
  NPU_ENSURE_EQ(config::global_config().num_clusters, std::uint32_t{2}, "global_config().num_clusters()", "2");
  return verify_dma_stos(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::ChipShuffle& v) {
  NPU_ENSURE_EQ(v.source_chips.size(), std::size_t{config::global_config().num_chips}, "source_chips.len()",
                "global_config().num_chips()");
  NPU_ENSURE(all_unique(v.source_chips), "source_chips.iter().all_unique()");
  return verify_dma_stos(cx.tensors, v.input, v.output);
}

}  // namespace npu::ir
