// The address generator at the core of the fetch sequencer, the tensor
// register file sequencer and the vector register file indexer: it walks a
// source region through a strided projection (counted in elements) and
// delivers the elements in the order of its target shape, which is computed,
// never stored.
#pragma once

#include <cstdint>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"

namespace npu::tu_ops {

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

  // Whether the projection, after its leading axes of size 1, walks its
  // region densely.
  bool has_contiguous_projection() const;
};

}  // namespace npu::tu_ops
