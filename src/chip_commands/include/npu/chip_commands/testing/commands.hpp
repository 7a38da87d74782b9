// Valid chip commands for tests and benchmarks, one per kind, on the
// configured chip: each passes its own checks, and `sizes` says what the
// operator's tensors hold for the operator checks to pass.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/chip_commands/command.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/kind_ops.hpp"

namespace npu::chip_commands::samples {

using element::ElementKind;

template <class T>
T ok(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().long_text());
  return std::move(*r);
}

inline ElementType plain(ElementKind kind) { return ElementType::plain(kind); }

inline multishape::MultiShapeAxis ms_axis(std::string_view label, std::uint64_t size) {
  return multishape::MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(),
                                          axis::AxisTag::label_stride_of(axis::AxisTagLabel(label), 1), 0, size);
}

// The configured slices, each holding `rows` rows of 32 elements, the tail
// aligned to 32.
inline MultiShape rows(std::uint64_t count) {
  MultiShape s = multishape::from_classes(
      {{multishape::AxisClass::Partitioning, {ms_axis("p", config::global_config().num_slices)}},
       {multishape::AxisClass::InSlice, {ms_axis("a", count), ms_axis("w", 32)}}});
  s.tail_alignment = 32;
  return s;
}

// A main-context fetch of 4 rows of 32 `RawInt8` per slice through a direct
// fetch network of one channel: 128 bytes per slice.
inline tu_ops::FetchSequencer fetch_sequencer(std::uint64_t row_count = 4) {
  tu_ops::FetchSequencer f;
  tu_ops::Sequencer& s = f.sequencer;
  s.source_shape.partitioning_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("p"),
                                                              config::global_config().num_slices}};
  s.source_shape.tail_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("t"), 64}};
  s.source_shape.tail_shape_alignment = 32;
  s.element_type = plain(ElementKind::RawInt8);
  s.projection.axes = {axis::StridedAxis{axis::AxisTag::from_label_text("a"), row_count, 32},
                       axis::StridedAxis{axis::AxisTag::from_label_text("b"), 32, 1}};
  s.target_tail_shape_alignment = 32;
  return f;
}

inline tu_ops::FetchNetwork fetch_network(std::uint64_t row_count = 4) {
  return ok(tu_ops::FetchNetwork::compute_fn_packet(rows(row_count), plain(ElementKind::RawInt8),
                                                    shape::BroadcastKind{shape::BroadcastKind::Direct{}}, 32, 1));
}

inline tu_ops::FetchUnit fetch_unit() {
  tu_ops::FetchUnit u;
  u.fetch_sequencer = tu_ops::BaseFetchSequencer{fetch_sequencer()};
  u.fetch_network = fetch_network();
  return u;
}

// Only the fetch stage, all filtered.
inline CommandTuExec fetch_only() {
  CommandTuExec c;
  c.fetch_unit = fetch_unit();
  c.commit_to = CommitTo::None{};
  c.output_shape = rows(4);
  c.context = ExecutionContext::Main{false};
  return c;
}

// The fetch through a feed buffer passing the rows on, a dot-product engine
// against a tensor register file of the filter's bytes, an adder tree that
// reduces nothing and a pass of one bitwise node, committed to SRAM as it
// arrives: every stage's output fits the next stage's input.
inline CommandTuExec operation_chain() {
  CommandTuExec c = fetch_only();
  const ElementType int8 = plain(ElementKind::RawInt8);
  tu_ops::OperationUnit u;
  u.feed_buffer.input_shape = ok(c.fetch_unit.fetch_network.output_shape_as_buffer_shape());
  u.feed_buffer.element_type = int8;
  u.feed_buffer.operations = {tu_ops::FeedBufferOperation::Slice{0}};
  u.feed_buffer.sliding = {32, {}, 1};
  u.dot_product_engine.input_shape = ok(u.feed_buffer.output_shape());
  u.dot_product_engine.input_element_type = int8;
  u.dot_product_engine.filter_element_type = int8;
  tu_ops::Sequencer& filter = u.tensor_register_file_sequencer.sequencer;
  filter = fetch_sequencer().sequencer;
  filter.projection.axes = {axis::StridedAxis{axis::AxisTag::from_label_text("a"), 4, 64},
                            axis::StridedAxis{axis::AxisTag::from_label_text("b"), 64, 1}};
  filter.target_tail_shape_alignment = 64;
  tu_ops::GlobalAdderTree tree;
  tree.input_shape = ok(u.dot_product_engine.output_shape());
  tree.element_type = ok(u.dot_product_engine.output_element_type());
  ve_passes::VePass pass;
  pass.input_shape = shape::multi_shape::from_buffer_shape(ok(tree.output_shape()));
  pass.input_element_type = tree.element_type;
  pass.nodes.push_back(ve_passes::VePassNode{
      ve_passes::AluId{0},
      ve_passes::VePassOp(ve_passes::VePassOp::Binary{vector_ops::BinaryOp::BitAndI, {0}}), {}});
  tu_ops::CommitUnit commit;
  commit.input_shape = ok(pass.output_shape_or_derived());
  commit.input_element_type = ok(pass.output_element_type_or_derived());
  commit.sliced_shape = commit.input_shape;
  commit.output_shape = commit.input_shape;
  commit.output_tail_shape_alignment = 32;
  commit.execution_context = ExecutionContext::Main{false};
  c.output_shape = commit.output_shape;
  c.operation_unit = std::move(u);
  c.global_adder_tree = std::move(tree);
  c.pass_op = std::move(pass);
  c.commit_to = CommitTo::Sram{std::move(commit)};
  return c;
}

// A shape over the configured slices: partitioning [P], in-slice [H:10],
// tail [C:8] aligned to 8.
inline BufferShape slices_buffer() {
  BufferShape s;
  s.partitioning_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("P"),
                                                 config::global_config().num_slices}};
  s.in_slice_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("H"), 10}};
  s.tail_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("C"), 8}};
  s.tail_shape_alignment = 8;
  return s;
}

// A copy of rows 0..4 of H into rows 4..8 within each slice.
inline CommandParallelCopy parallel_copy() {
  CommandParallelCopy c;
  c.input_shape = slices_buffer();
  c.output_shape = c.input_shape;
  c.element_type = plain(ElementKind::RawInt8);
  c.partitioning_axis = AxisIndex{0};
  c.in_slice_axis = AxisIndex{1};
  c.range_from_input = {{0, 0, 1}, {0, 4, 4}};
  return c;
}

// A fill of rows 0..8 of H in the first two slices.
inline CommandParallelMemSet parallel_mem_set() {
  CommandParallelMemSet m;
  m.shape = slices_buffer();
  m.element_type = plain(ElementKind::Bfloat16);
  m.partitioning_axis = AxisIndex{0};
  m.in_slice_axis = InSliceAxis::Head{AxisIndex{1}};
  m.ranges = {{{0, 2}, {0, 8}, element::PadValue::custom(7)}};
  return m;
}

// One entry per cluster of an execution, the first present.
template <class T>
std::vector<std::optional<T>> per_cluster(T first) {
  std::vector<std::optional<T>> list(config::global_config().num_clusters_per_execution());
  if (!list.empty()) list.front() = std::move(first);
  return list;
}

// A sub-context fetch of 4 rows into the vector register file at address 0.
inline CommandStoVrf sto_vrf() {
  CommandStoVrf v;
  v.fetch_sequencer = fetch_sequencer();
  v.fetch_network = fetch_network();
  v.fn_output_shape = rows(4);
  v.fn_output_shape.tail_alignment = plain(ElementKind::RawInt8).codegen_length_from_bytes(
      config::global_config().fetch_network_width);
  v.vrf_element_type = plain(ElementKind::RawInt8);
  v.write_row_count = 4;
  v.output_shape = rows(4);
  v.execution_context = ExecutionContext::Sub{};
  return v;
}

// A write of the 4 fetched rows of `RawInt8` into `register_file`, 128 bytes
// at offset 0 in flits of 32.
inline tu_ops::WriteToRegisterFile rows_write(tu_ops::RegisterFileType register_file) {
  tu_ops::WriteToRegisterFile w;
  w.register_file_type = register_file;
  w.source_shape = rows(4);
  w.element_type = plain(ElementKind::RawInt8);
  w.rf_size = 128;
  w.write_flits_per_period = 1;
  w.write_valid_flits_per_period = 1;
  w.flit_size = 32;
  return w;
}

// A sub-context load of the 4 fetched rows into the tensor register file.
inline CommandStoTrf sto_trf() {
  CommandStoTrf t;
  tu_ops::LoadRegisterFile& l = t.load_tensor_register_file.load_register_file;
  l.fetch_sequencer = fetch_sequencer();
  l.fetch_network = fetch_network();
  l.write_to_rf = rows_write(tu_ops::RegisterFileType::TensorRegisterFile);
  t.load_tensor_register_file.output_shape = rows(4);
  t.load_tensor_register_file.execution_context = ExecutionContext::Sub{};
  return t;
}

inline CommandStoTab sto_tab() {
  CommandStoTab t;
  t.fetch_sequencer = fetch_sequencer();
  t.fetch_network = fetch_network();
  t.commit_unit.input_shape = rows(4);
  t.commit_unit.input_element_type = plain(ElementKind::RawInt8);
  t.commit_unit.sliced_shape = t.commit_unit.input_shape;
  t.commit_unit.output_shape = t.commit_unit.input_shape;
  t.commit_unit.output_tail_shape_alignment = 32;
  t.commit_unit.commit_in_size = 32;
  t.commit_unit.execution_context = ExecutionContext::Main{false};
  t.table_dup_count = 1;
  t.key_element_type = plain(ElementKind::RawInt8);
  return t;
}

// The concatenation of two [P] x [H:16] x [C:8] parts along H.
inline CommandConcat concat() {
  CommandConcat c;
  c.output_shape = slices_buffer();
  c.output_shape.in_slice_shape.inner.front().size = 32;
  c.element_type = plain(ElementKind::RawInt8);
  c.axis = AxisIndex{1};
  c.offsets = {0, 16};
  return c;
}

inline CommandVoid void_command() {
  CommandVoid v;
  v.num_cycle = 12;
  v.output_element_type = plain(ElementKind::Float32);
  v.execution_context = ExecutionContext::Sub{};
  return v;
}

}  // namespace npu::chip_commands::samples
