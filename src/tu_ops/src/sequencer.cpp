#include "npu/tu_ops/sequencer.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/norvops.hpp"

namespace npu::tu_ops {
namespace {

shape::TaggedShape tagged(std::span<const axis::StridedAxis> axes) {
  shape::TaggedShape out;
  out.inner.reserve(axes.size());
  for (const axis::StridedAxis& a : axes) out.inner.push_back(axis::TaggedAxis{a.tag, a.size});
  return out;
}

}  // namespace

base::Result<shape::BufferShape> Sequencer::target_shape() const {
  if (target_tail_shape_alignment == 0)
    return std::unexpected(base::Error("sequencer target tail shape alignment must not be 0"));
  const shape::norvops::ChunkSplit split = shape::norvops::split_contiguous_chunk(projection.axes, target_tail_shape_alignment);
  shape::BufferShape target{source_shape.chip_shape,   source_shape.cluster_shape, source_shape.partitioning_shape,
                            tagged(split.outer),       tagged(split.inner),        target_tail_shape_alignment};
  if (auto checked = shape::buffer_shape::check_partitioning(target); !checked)
    return std::unexpected(checked.error().context(base::display_string(target)));
  return target;
}

bool Sequencer::has_contiguous_projection() const { return shape::norvops::is_dense_after_leading_units(projection.axes); }

void npu_debug(base::DebugFormatter& f, const Sequencer& s) {
  base::DebugStruct d(f, "Sequencer");
  d.field("source_shape", s.source_shape).field("element_type", s.element_type);
  if (auto target = s.target_shape()) {
    d.field("target_shape", *target);
  } else {
    d.field_with("target_shape", [&](base::DebugFormatter& out) {
      out.write("Err(");
      base::debug_fmt(out, target.error().message());
      out.write(")");
    });
  }
  d.field("target_tail_shape_alignment", s.target_tail_shape_alignment).field("projection", s.projection);
  d.finish();
}

}  // namespace npu::tu_ops
