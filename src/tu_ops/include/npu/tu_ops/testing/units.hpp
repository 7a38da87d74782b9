// Tensor units for tests and benchmarks: the smallest whole pass, a fetch
// through a direct fetch network committed unchanged, on the configured
// chip.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "npu/axis/axis_tag.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/tensor_unit.hpp"

namespace npu::tu_ops::testing {

template <class T>
T ok(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().long_text());
  return std::move(*r);
}

// A main-context `TensorLoop` over [p:64] x [t:64] 8-bit integers, walking
// a:2 (stride 32) and b:32 (stride 1) into a tail aligned to 32, through a
// direct fetch network, committed as it arrives.
inline TensorUnit fetch_and_commit() {
  const element::ElementType int8 = element::ElementType::plain(element::ElementKind::RawInt8);
  TensorUnit u;
  Sequencer& s = u.fetch_sequencer.sequencer;
  s.source_shape.partitioning_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("p"), 64}};
  s.source_shape.tail_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("t"), 64}};
  s.source_shape.tail_shape_alignment = 32;
  s.element_type = int8;
  s.projection.axes = {axis::StridedAxis{axis::AxisTag::from_label_text("a"), 2, 32},
                       axis::StridedAxis{axis::AxisTag::from_label_text("b"), 32, 1}};
  s.target_tail_shape_alignment = 32;
  const shape::BufferShape fetched = ok(u.fetch_sequencer.output_shape());
  u.fetch_network = ok(FetchNetwork::compute_fn_packet_from_shape(
      fetched, int8, shape::BroadcastKind{shape::BroadcastKind::Direct{}}, 1, false));
  const shape::BufferShape delivered = ok(u.fetch_network.output_shape_as_buffer_shape());
  u.commit_unit.input_shape = shape::buffer_shape_to_multi_shape(delivered, false);
  u.commit_unit.input_element_type = int8;
  u.commit_unit.output_shape = u.commit_unit.input_shape;
  u.commit_unit.output_tail_shape_alignment = 32;
  u.output_shape = ok(u.commit_unit.output_shape_as_buffer_shape());
  return u;
}

}  // namespace npu::tu_ops::testing
