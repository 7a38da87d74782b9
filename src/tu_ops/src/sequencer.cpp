/*
 * Derives two things from a sequencer's strided projection: the buffer shape it targets, and a
 * lowered axis list with byte strides. Both begin by splitting the projection into outer axes and
 * a contiguous inner tail for a given alignment, and both refuse an alignment of 0 before that
 * split. Lowering then collapses the tail as far as the axes to keep allow, and converts from
 * elements to bytes last, because the merging works on element counts. Failures, overflow among
 * them, come back as errors in the result.
 */
#include "npu/tu_ops/sequencer.hpp"

#include "debug_result.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/norvops.hpp"

namespace npu::tu_ops {
namespace {

// Keeps the tag and size of each axis in order and drops the stride, which a tagged shape has no
// place for.
shape::TaggedShape tagged(std::span<const axis::StridedAxis> axes) {
  shape::TaggedShape out;
  out.inner.reserve(axes.size());
  for (const axis::StridedAxis& a : axes) out.inner.push_back(axis::TaggedAxis{a.tag, a.size});
  return out;
}

}  // namespace

// The chip, cluster and partitioning shapes are taken over from the source; only the in-slice part
// comes from the projection. The finished shape is returned only if the partitioning check accepts
// it.
base::Result<shape::BufferShape> Sequencer::target_shape() const {
  if (target_tail_shape_alignment == 0)
    return std::unexpected(base::Error("sequencer target tail shape alignment must not be 0"));
  const shape::norvops::ChunkSplit split = shape::norvops::split_contiguous_chunk(projection.axes, target_tail_shape_alignment);
  shape::BufferShape target{source_shape.chip_shape,   source_shape.cluster_shape, source_shape.partitioning_shape,
                            tagged(split.outer),       tagged(split.inner),        target_tail_shape_alignment};
  NPU_TRY(shape::buffer_shape::check_partitioning_of(target));
  return target;
}

base::Result<LoweredSequencer> Sequencer::lower(std::span<const axis::AxisSelector> keep,
                                                std::uint64_t alignment) const {
  using axis::StridedAxis;
  if (alignment == 0) return std::unexpected(base::Error("sequencer lowering alignment must not be 0"));
  const std::vector<StridedAxis>& all = projection.axes;
  shape::norvops::ChunkSplit split = shape::norvops::split_contiguous_chunk(all, alignment);
  const std::vector<StridedAxis>& tail = split.inner;
  // Position in the full projection where the tail begins; subtracting it turns a projection
  // position into a tail position.
  const std::size_t first_tail = all.size() - tail.size();

  std::vector<axis::AxisSelector> kept;  // offsets into the tail, in the caller's order
  for (const axis::AxisSelector& selector : keep) {
    // Selectors are resolved against the whole projection, so one that names an outer axis is
    // accepted. It is then left out of the kept list, since outer axes are never merged here.
    const axis::AxisSelection at = selector.resolve(all);
    if (!at.valid || at.position >= all.size())
      return std::unexpected(
          base::Error(fmt::format("axis to keep {} names no axis of the projection", base::debug_string(selector))));
    if (at.position >= first_tail) kept.push_back(axis::AxisSelector::index(at.position - first_tail));
  }

  // The tail is dense when each stride equals the next axis's stride times its size. Strides 8 and
  // 1 with sizes 4 and 8 pass, as 1 * 8 = 8. A size above INT64_MAX or an overflowing product
  // counts as not dense.
  bool dense = true;
  for (std::size_t i = 0; i + 1 < tail.size() && dense; ++i) {
    const auto extent = base::checked_mul<std::int64_t>(tail[i + 1].stride, static_cast<std::int64_t>(tail[i + 1].size));
    dense = tail[i + 1].size <= static_cast<std::uint64_t>(INT64_MAX) && extent && *extent == tail[i].stride;
  }

  LoweredSequencer out;
  out.axes = std::move(split.outer);
  if (dense && kept.empty()) {
    // A dense tail with nothing to keep becomes one untagged axis of stride 1, its volume rounded
    // up to the alignment: volume 30 with alignment 32 gives (30 + 31) / 32 * 32 = 32. Both the
    // product and the addition are checked, so a wrapped size cannot get through.
    std::optional<std::uint64_t> volume = 1;
    for (const StridedAxis& a : tail) volume = volume ? base::checked_mul(*volume, a.size) : std::nullopt;
    const auto padded = volume ? base::checked_add(*volume, alignment - 1) : std::nullopt;
    if (!padded) return std::unexpected(base::Error("sequencer tail volume overflows"));
    out.axes.push_back(StridedAxis{axis::AxisTag::none(), *padded / alignment * alignment, 1});
    out.merged_axis_count = tail.size();
  } else {
    // This shape holds the tail alone, which is why the kept selectors had to be made relative to
    // the tail.
    shape::StridedShape merged{tail, 0};
    shape::norvops::keep_axis_tags(merged, kept);
    shape::norvops::merge_axes(merged, true, kept, 65535);
    if (merged.axes.empty()) return std::unexpected(base::Error("sequencer tail merges to no axis"));
    const StridedAxis innermost = merged.axes.back();
    // Finds how many innermost tail axes went into the merged innermost axis by multiplying sizes
    // from the inside out. For tail sizes 2, 4, 8 and a merged size of 32, the run is 8, then 32,
    // so the count is 2. The shortest match wins; no match, or an overflow on the way, leaves the
    // count at 0 and is reported below.
    std::optional<std::uint64_t> run = 1;
    for (std::size_t k = 1; k <= tail.size() && run; ++k) {
      run = base::checked_mul(*run, tail[tail.size() - k].size);
      if (run && *run == innermost.size) {
        out.merged_axis_count = k;
        break;
      }
    }
    if (out.merged_axis_count == 0)
      return std::unexpected(base::Error(
          fmt::format("no innermost run of the sequencer tail has the merged innermost size {}", innermost.size)));
    out.axes.insert(out.axes.end(), merged.axes.begin(), merged.axes.end());
  }

  const auto bits = base::narrow<std::int64_t>(element_type.bit_width());
  // Multiplies by the bit width before dividing by 8, so that 4-bit elements work: a stride of 6
  // gives 24 bits, or 3 bytes.
  const auto to_bytes = [&](std::int64_t v) -> std::optional<std::int64_t> {
    const auto product = bits ? base::checked_mul(v, *bits) : std::nullopt;
    if (!product) return std::nullopt;
    return *product / 8;
  };
  const auto base_bytes = to_bytes(projection.base);
  if (!base_bytes) return std::unexpected(base::Error("sequencer base overflows in bytes"));
  out.base = *base_bytes;
  // Stops before the innermost axis, which is converted by size and not by stride.
  for (std::size_t i = 0; i + 1 < out.axes.size(); ++i) {
    const auto stride = to_bytes(out.axes[i].stride);
    if (!stride) return std::unexpected(base::Error("sequencer stride overflows in bytes"));
    out.axes[i].stride = *stride;
  }
  // The list cannot be empty here: the dense branch pushes an axis and the other one rejects an
  // empty merge.
  StridedAxis& innermost = out.axes.back();
  innermost.size = element_type.size_in_bytes_with_length(innermost.size);
  return out;
}

bool Sequencer::has_contiguous_projection() const { return shape::norvops::is_dense_after_leading_units(projection.axes); }

void npu_debug(base::DebugFormatter& f, const Sequencer& s) {
  base::DebugStruct d(f, "Sequencer");
  d.field("source_shape", s.source_shape).field("element_type", s.element_type);
  // The target shape is computed anew for each print and handed on as a result, so an error does
  // not have to be unwrapped first.
  detail::debug_result(d, "target_shape", s.target_shape());
  d.field("target_tail_shape_alignment", s.target_tail_shape_alignment).field("projection", s.projection);
  d.finish();
}

}  // namespace npu::tu_ops
