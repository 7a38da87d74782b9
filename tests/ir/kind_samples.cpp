/*
 * Builds the sample payloads by value from constants and, where a function takes it, from n.
 * Larger samples are put together from smaller ones: the graph takes its tensors from
 * sample_tensors(), the kernels their instructions from sample_vector_ops(), and the command kind
 * its parts from three other samples. Several functions start from a default-constructed value and
 * set a few fields, so the remaining fields keep their defaults. The functions keep no state
 * between calls and can be called in any order.
 */
#include "kind_samples.hpp"

#include <utility>

#include "npu/element/element_type.hpp"
#include "npu/tu_ops/testing/units.hpp"

namespace npu::ir::testing {

namespace {

tensor::TensorIndex T(std::uint64_t n) { return tensor::TensorIndex{n}; }

// Shape and buffer are set separately and have to agree: the elements are one byte each, so length
// is both the only dimension and the byte count. Length 3 with fill 7 gives shape {3} and the
// bytes 7, 7, 7.
tensor::TensorLike byte_tensor(std::uint64_t length, std::uint8_t fill) {
  tensor::TensorLike t = tensor::TensorLike::from_shape(tensor::Shape(shape::UnlabeledShape{{length}}),
                                                        element::ElementType::plain(element::ElementKind::RawUint8));
  t.buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>(length, fill));
  return t;
}

}  // namespace

// Chosen by parity, so n and n + 1 give different tags; sample_tagged_shape() relies on this for
// its two axes.
axis::AxisTag sample_tag(std::uint64_t n) { return axis::AxisTag::from_label_text(n % 2 == 0 ? "W" : "H"); }
axis::AxisTagLabel sample_label(std::uint64_t n) { return axis::AxisTagLabel(n % 2 == 0 ? "C" : "N"); }

// Keys 0 and 1 are the tensors that sample_graph() names as its input and output, so the two
// functions must change together. For n = 3, tensor 0 holds three bytes of 7 and tensor 1 four
// bytes of 9.
tensor::TensorMap sample_tensors(std::uint64_t n) {
  tensor::TensorMap map;
  map.insert(T(0), byte_tensor(n, 7));
  map.insert(T(1), byte_tensor(n + 1, 9));
  return map;
}

Graph sample_graph(std::uint64_t n) {
  Graph g;
  g.inputs = {T(0)};
  g.outputs = {T(1)};
  g.tensors = sample_tensors(n);
  // The operator goes into the operator list first, and the result of that insertion is what gets
  // registered with the graph. Its Noop runs from the graph's input 0 to its output 1.
  g.register_operator(g.operators.insert(Operator{"inner", kinds::Noop{T(0), T(1)}}));
  return g;
}

aten::AtenOperator sample_aten() { return aten::AtenOperator(aten::ops::Softmax{-1, true}); }

primitive::PrimitiveOperator sample_primitive() { return primitive::PrimitiveOperator(primitive::ops::Reshape{{2, -1}}); }

OperatorOption sample_command_kind() {
  // The tensor numbers do not overlap: context 2 uses tensors 2 to 5, and outputs 3 uses 13 to 15.
  kinds::SarovindCommand command;
  command.inner = sample_sarovind();
  command.context = sample_command_context(2);
  command.outputs = sample_command_outputs(3);
  return OperatorOption(std::move(command));
}

vector_ops::VectorOps sample_vector_ops() {
  // One instruction that defines value 1 as Exp of tensor 0, the single listed input. The parsed
  // document stays in a local because the operations are read from its root.
  auto read = base::parse_json(
      R"({"inputs":[0],"insts":[{"def":1,"expr":{"Unary":{"operator":"Exp","operand":{"Tensor":0}}},"source":"e"}]})");
  auto ops = base::read_json<vector_ops::VectorOps>(read->root());
  return std::move(*ops);
}

// Returns a copy, so the instruction outlives the temporary it is taken from. It needs
// sample_vector_ops() to hold at least one instruction.
vector_ops::Instruction sample_instruction() { return sample_vector_ops().insts.front(); }

shape::Sparsity sample_sparsity() { return shape::Sparsity{-1, 2, 1, 4, shape::SparseRatio{0.5F, 0.25F, true}}; }

shape::LoweredSparsity sample_lowered_sparsity() {
  shape::LoweredSparsity s;
  s.sparse_axis = axis::AxisTagLabel("W");
  s.batch_axis = axis::AxisTagLabel("N");
  // The four numbers differ, so two swapped fields would make the value compare unequal.
  s.sparse_axis_offset = 1;
  s.batch_axis_offset = 2;
  s.batch_group_size = 3;
  s.total_batches = 4;
  s.sparse_ratio = shape::SparseRatio{0.5F, 0.25F, true};
  return s;
}

shape::SparsityPattern sample_sparsity_pattern(std::uint64_t n) {
  shape::patterns::Sparse sparse;
  sparse.valid_pattern = shape::ValidPattern(shape::patterns::Linear{shape::ShapeKey{axis::AxisTagLabel("W"), 0, 16, 16}});
  sparse.batch_axes = {shape::ShapeKey{axis::AxisTagLabel("N"), 0, 2, 2}};
  // Used as a tensor number, like the valid length in the kernel kind tests: n = 1 gives tensor
  // 41.
  sparse.valid_len = 40 + n;
  return shape::SparsityPattern(std::move(sparse));
}

shape::TaggedShape sample_tagged_shape(std::uint64_t n) {
  // For n = 2 the axes are W of size 6 and H of size 8; for n = 1 they are H of size 5 and W of
  // size 8.
  return shape::TaggedShape{{axis::TaggedAxis{sample_tag(n), 4 + n}, axis::TaggedAxis{sample_tag(n + 1), 8}}};
}

shape::DramShape sample_dram_shape(std::uint64_t n) {
  shape::DramShape s;
  s.inter_chip_axes = sample_tagged_shape(n);
  return s;
}

kernels::TensorKernel sample_tensor_kernel() {
  kernels::TensorKernel k;
  k.vector_ops = sample_vector_ops();
  k.write.input.element_type = element::ElementType::plain(element::ElementKind::Bfloat16);
  return k;
}

kernels::TacticKernel sample_tactic_kernel() {
  kernels::TacticKernel k;
  k.inner = sample_tensor_kernel();
  k.kind = kernels::TacticKind::ReduceByVe;
  // With n = 1 the pattern names tensor 41 as its valid length.
  k.sparsity = sample_sparsity_pattern(1);
  return k;
}

kernels::SymTacticKernel sample_sym_tactic_kernel() {
  kernels::SymTacticKernel k;
  k.inner.vector_ops = sample_vector_ops();
  k.kind = kernels::TacticKind::Elementwise;
  return k;
}

chip_commands::Sarovind sample_sarovind() {
  chip_commands::CommandConcat concat;
  concat.output_shape.tail_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("C"), 8}};
  concat.output_shape.tail_shape_alignment = 8;
  concat.element_type = element::ElementType::plain(element::ElementKind::RawInt8);
  concat.axis = axis::AxisIndex{1};
  concat.offsets = {0, 128};
  return chip_commands::Sarovind(chip_commands::Sarovind::Concat{concat});
}

tu_ops::CommandContext sample_command_context(std::uint64_t n) {
  // Takes four consecutive tensors: n = 2 gives SRAM inputs 2 and 3, trf 4 and zero points 5.
  tu_ops::CommandContext c;
  c.sram_inputs = {T(n), T(n + 1)};
  c.trf = T(n + 2);
  c.zero_points = T(n + 3);
  return c;
}

// The offset of 10 keeps these apart from a context built with the same n: for n = 3 the outputs
// are 13, 14 and 15, the context 3 to 6.
tu_ops::CommandOutputs sample_command_outputs(std::uint64_t n) { return tu_ops::CommandOutputs{T(n + 10), {T(n + 11)}, T(n + 12)}; }

contraction::TuContraction sample_tu_contraction() {
  contraction::TuContraction c;
  c.dpe_element_type = element::ElementType::plain(element::ElementKind::Bfloat16);
  c.trf_element_type = element::ElementType::plain(element::ElementKind::Bfloat16);
  // The four flags here are the reverse of those on the C axis below, so each flag occurs once as
  // true and once as false.
  c.chip.axes = {contraction::TuContractionAxis{axis::AxisTag::from_label_text("N"), 2, true, false, false, true}};
  c.mac_rows.axes = {contraction::TuContractionAxis{axis::AxisTag::from_label_text("C"), 8, false, true, true, false}};
  return c;
}

tu_ops::EinsumSegmentInfo sample_segment_info() {
  tu_ops::EinsumSegmentInfo info;
  info.separate_vector_ops = true;
  // Creates the one default segment that the next line writes to.
  info.segments.resize(1);
  info.segments[0].replace_trf = true;
  return info;
}

ve_passes::VeMultiPass sample_ve_multi_pass() {
  ve_passes::VeMultiPass pass;
  pass.num_inputs = 2;
  return pass;
}

tu_ops::ExecutionContext sample_execution_context() { return tu_ops::ExecutionContext(tu_ops::ExecutionContext::Main{true}); }

std::vector<Operator> sample_operators(std::uint64_t n) {
  // A chain: the second operator reads what the first one writes. For n = 5 the Noop goes from 5
  // to 6 and the Cast from 6 to 7.
  return {Operator{"first", kinds::Noop{T(n), T(n + 1)}}, Operator{"second", kinds::Cast{T(n + 1), T(n + 2)}}};
}

TensorAllocMap sample_allocs(std::uint64_t n) {
  // A single entry, with n as both the key and the first number of the allocation.
  return {{T(n), TensorAlloc{n, 64, 1, 9, PhysicalArea{{{2, AddressInterval{0, 4096}}}, 4096}}}};
}

// For n = 3 the pairs are {0, 3} and {1, 4}, so they overlap without being equal.
std::vector<Lifetime> sample_lifetimes(std::uint64_t n) { return {{0, n}, {1, n + 1}}; }

SplitOperation sample_split_operation() {
  split_op::Repeat repeat;
  // The nested graph brings its tensor data along, three and four bytes here.
  repeat.graphs.push_back(sample_graph(3));
  repeat.input_broadcasts = {{0, {axis::AxisIndex{1}}}};
  repeat.slice = {{axis::AxisIndex{0}, {2, 2}}};
  return SplitOperation(std::move(repeat));
}

kernels::ModelRewriterOp sample_rewriter_op() {
  return kernels::ModelRewriterOp(kernels::rewriter::GatherI32{-1, true});
}

kernels::ModelCompressionOp sample_compression_op() {
  return kernels::ModelCompressionOp(kernels::compression::TypeEmulationCastIn{
      element::ElementType::plain(element::ElementKind::Float8e4m3), std::string("scope")});
}

std::vector<tu_ops::DmaRequest> sample_dma_requests(std::uint64_t n) {
  tu_ops::DmaRequest r;
  r.location = isa::PeLocation{1, 2, n};
  r.descriptor.source_base = 4096;
  r.descriptor.source_limits[0] = 16;
  r.axes.base = 64;
  // The numbers 1 to 4 all differ, so a mix-up between fields stays visible.
  r.index = tu_ops::DmaDescriptorIndex{axis::AxisTagLabel("W"), axis::AxisTagLabel("N"), 1, 2, 3, 4};
  return {r};
}

tu_ops::DmaCommand sample_dma_command() {
  tu_ops::DmaCommand c;
  // Adds one default bundle, so the list is not empty.
  c.bundles.resize(1);
  c.input_type = shape::BufferType::Dram;
  c.output_type = shape::BufferType::Sram;
  return c;
}

std::vector<tu_ops::TensorUnit> sample_tensor_units() { return {tu_ops::testing::fetch_and_commit()}; }

shape::PadInfo sample_pad_info() {
  shape::PadInfo info;
  info.pad_value = element::PadValue::custom(255);
  info.pad_axis_infos.infos = {shape::PadAxisInfo{1, 2, shape::SliceRange{0, 4}}};
  return info;
}

}  // namespace npu::ir::testing
