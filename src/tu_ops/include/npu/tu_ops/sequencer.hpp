// The address generator at the core of the fetch sequencer, the tensor
// register file sequencer and the vector register file indexer: it walks a
// source region through a strided projection (counted in elements) and
// delivers the elements in the order of its target shape, which is computed,
// never stored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/axis/axis.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"

namespace npu::tu_ops {

// A projection lowered to hardware loop axes, outermost first: every stride
// but the innermost counted in bytes, the innermost axis's size in bytes
// (its stride as lowered), the base in bytes, and how many projection axes
// were folded into the innermost axis.
struct LoweredSequencer {
  std::vector<axis::StridedAxis> axes;
  std::int64_t base = 0;
  std::uint64_t merged_axis_count = 0;
  NPU_FIELDS(LoweredSequencer, axes, base, merged_axis_count)
  bool operator==(const LoweredSequencer&) const = default;
};

struct Sequencer {
  shape::BufferShape source_shape;
  element::ElementType element_type;
  shape::StridedAxes projection;
  std::uint64_t target_tail_shape_alignment = 0;
  NPU_FIELDS(Sequencer, source_shape, element_type, projection, target_tail_shape_alignment)
  bool operator==(const Sequencer&) const = default;
  // The fields with the computed target shape between the element type and
  // the alignment; a target shape that fails prints as its report's message.
  NPU_DEBUG_HOOK(Sequencer)

  // The source's chip, cluster and partitioning parts over the projection
  // split at `target_tail_shape_alignment` into in-slice and tail axes. A
  // shape that fails the partitioning check fails with its display form, the
  // check's report as the cause; an alignment of 0 is a report.
  base::Result<shape::BufferShape> target_shape() const;

  // The projection lowered with its tail split at `alignment` (elements):
  // a dense tail none of whose axes is kept becomes one axis of its volume
  // rounded up to the alignment; otherwise the tail keeps the tags of the
  // kept axes and merges the runs between them. An alignment of 0, a kept
  // axis that names no axis of the projection, a tail that merges to nothing
  // and an overflow are reports.
  base::Result<LoweredSequencer> lower(std::span<const axis::AxisSelector> keep, std::uint64_t alignment) const;

  // Whether the projection, after its leading axes of size 1, walks its
  // region densely.
  bool has_contiguous_projection() const;
};

}  // namespace npu::tu_ops
