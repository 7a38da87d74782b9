// The checks of Primitive, ModelRewriter and ModelCompression operators: one
// table of small operators per family with their exact texts, and graphs of
// them through validation.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "fixture.hpp"
#include "npu/ir/verify.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/primitive/primitive.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using element::ElementKind;
using element::ElementType;
using primitive::PrimitiveBinaryOp;
using primitive::PrimitiveOperator;
using symbolic::SymExpr;
using tensor::TensorLike;
namespace ops = primitive::ops;
namespace rw = kernels::rewriter;
namespace cp = kernels::compression;
using RW = kernels::ModelRewriterOp;
using CP = kernels::ModelCompressionOp;

constexpr ElementKind F32 = ElementKind::Float32;
// This is the raw 32-bit integer kind. ElementKind::Int32 is a separate kind, which the tables
// reach only as a quantized type through qk.
constexpr ElementKind I32 = ElementKind::RawInt32;

// Builds a tensor with a static, unlabeled shape and a plain element type. An empty list gives a
// tensor without axes, which the "packed int4 without axes" row relies on.
TensorLike ut(std::vector<std::uint64_t> sizes, ElementKind kind = F32) {
  return TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}), ElementType::plain(kind));
}
// The shape stays dynamic even when each size is a constant, so dt({cst(2)}) and ut({2}) are not
// interchangeable. Two rows depend on this: SymSlice accepts dt({cst(4)}) but refuses ut({4}), and
// Neg from ut({2}) to dt({cst(2)}) fails although both sizes are 2.
TensorLike dt(std::vector<SymExpr> sizes, ElementKind kind = F32) {
  return TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{std::move(sizes)}),
                                ElementType::plain(kind));
}
// Swaps the element type and keeps the shape. ut and dt can only make plain types, so the
// quantized tensors in the tables are built by passing their result through here.
TensorLike retype(TensorLike tensor, ElementType type) {
  tensor.element_type = std::move(type);
  return tensor;
}
SymExpr cst(std::int64_t v) { return SymExpr::constant(v); }
SymExpr sv(const char* name) { return SymExpr::var(name); }
// The numeric pair is the same for each quantized tensor and appears in none of the expected
// texts; the rows that use it depend on the kind and on the type being quantized.
ElementType qk(ElementKind kind) { return ElementType::quantized(kind, {{-1.0, 1.0}}); }

// Position in the list becomes the tensor number, and the inputs, the output and texts such as
// "tensor0" or "index(1)" refer to that number. Inserting a tensor in the middle of a row
// therefore renumbers the ones after it. The list is taken by value so its elements can be moved
// into the map while the constant table rows stay intact.
tensor::TensorMap tensors_of(std::vector<TensorLike> tensors) {
  tensor::TensorMap map;
  for (std::size_t i = 0; i < tensors.size(); ++i) map.insert(T(i), std::move(tensors[i]));
  return map;
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both kinds of row. Only
// the outermost message is read; causes beneath it are not compared here, and the last test walks
// them separately.
std::string verdict(const base::Result<void>& r) { return r.has_value() ? "passed" : r.error().message(); }

// An operator over tensors 0, 1, ...: its inputs by number, its output the
// last tensor unless given.
struct PrimitiveCase {
  // Printed only when the comparison fails, to tell which row it was; it has no influence on the
  // check.
  std::string what;
  std::vector<TensorLike> tensors;
  PrimitiveOperator op;
  // Tensor numbers in operand order. The list may be empty or of the wrong length on purpose, as
  // in the rows that test input counts.
  std::vector<std::uint64_t> inputs;
  // The whole expected text, or "passed" for success. It is compared for equality, so a change in
  // punctuation or spacing of a message breaks the row.
  std::string message;
  // The maximum value means "not given", because 0 is a valid tensor number and could not serve as
  // the default. It is the last member so that rows can leave it out. The "missing tensor" row
  // sets 9 to name a tensor that the map does not hold.
  std::uint64_t output = std::numeric_limits<std::uint64_t>::max();
};

TEST(VerifyPrimitive, EachCheckInItsOrderWithItsText) {
  // Two Bfloat16 factors may produce a Float32 product, but a Float16 one is refused, so the
  // accepted output types of Mul are specific pairs and not just any floating type.
  const auto bf16 = ElementKind::Bfloat16;
  // The difference of two signed 8-bit values lies between -255 and 255, which takes nine bits.
  // The Sub rows accordingly accept RawInt9 and refuse RawInt32, although the latter is wide
  // enough.
  const auto i8 = ElementKind::RawInt8;
  // 2^63 is one more than the largest signed 64-bit value, so it fits the unsigned size but not
  // the conversion to a signed one. Slicing 0 to 1 of such an axis must report the failed
  // conversion instead of wrapping to a negative size.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  // Serves once as an input and once as an output. In the second row the first input is also
  // quantized Int8, which alone would give the type message; getting the shape message shows that
  // the shapes of all tensors, output included, are tested before any type.
  const TensorLike labeled = TensorLike::from_shape(
      shape::Shape(shape::LabeledShape{shape::AxisSizeMap{{axis::Label::Batch, 2}}}), ElementType::plain(F32));
  // Rows that break two rules at once pin the order of the checks: the expected text belongs to
  // the rule tested first. Add reports sizes [2, 3] against [3, 2] before Float32 against Float16,
  // while LessThanOrEqual reports the types first. Keep both mismatches in such a row, or it no
  // longer proves an order. Passing sizes follow from arithmetic: Stride 2 over 5 gives 3, Pad by
  // 1 and 2 with 1 interior turns 3 into 2 + 2 + 1 + 1 = 6 when counted as edges plus spacing, and
  // Slide of width 2 over 3 gives 2 windows.
  const std::vector<PrimitiveCase> cases = {
      // Every shape kind, then every element type.
      {"add", {ut({2, 3}), ut({2, 3}), ut({2, 3})}, ops::Add{}, {0, 1}, "passed"},
      {"sizes before types", {ut({2, 3}), ut({3, 2}, ElementKind::Float16), ut({2, 3})}, ops::Add{}, {0, 1},
       "tensor0([2, 3]) should have a same dimension with that of tensor1([3, 2])"},
      {"types", {ut({2, 3}), ut({2, 3}, ElementKind::Float16), ut({2, 3})}, ops::Add{}, {0, 1},
       "tensor0(Float32) should have the same type with that of tensor1(Float16)"},
      {"labeled shape", {labeled, ut({2})},
       ops::Neg{}, {0}, "input/output shape for primitive operators should be unlabeled shape"},
      {"every shape before any type", {retype(ut({2}), qk(ElementKind::Int8)), ut({2}), labeled},
       ops::Add{}, {0, 1}, "input/output shape for primitive operators should be unlabeled shape"},
      {"double int4 passes", {retype(ut({2}), qk(ElementKind::DoubleInt4)),
                              retype(ut({2}), qk(ElementKind::DoubleInt4))},
       ops::Noop{}, {0}, "passed"},
      {"int8", {ut({2}), retype(ut({2}), qk(ElementKind::Int8))}, ops::Neg{}, {0},
       "input/output type for primitive operators should be raw integer / float / bool"},
      {"missing tensor", {ut({2})}, ops::Neg{}, {0}, "no tensor exists for 9", 9},
      // Input counts.
      {"count", {ut({2}), ut({2})}, ops::Add{}, {0}, "could not convert slice to array"},
      {"noop without inputs", {ut({2})}, ops::Cast{}, {}, "input of primitive operator should not be empty"},
      // Comparisons test types before sizes and leave the output's type free.
      {"equal", {ut({2}), ut({2}), ut({2}, ElementKind::Bool)}, ops::Equal{}, {0, 1}, "passed"},
      {"equal types before sizes", {ut({2, 3}), ut({3, 2}, bf16), ut({2, 3}, ElementKind::Bool)},
       ops::LessThanOrEqual{}, {0, 1}, "tensor0(Float32) should have the same type with that of tensor1(Bfloat16)"},
      {"neg type", {ut({2}), ut({2}, bf16)}, ops::Neg{}, {0},
       "tensor0(Float32) should have the same type with that of tensor1(Bfloat16)"},
      {"exp", {ut({2}, bf16), ut({2}, bf16)}, ops::Exp{}, {0}, "passed"},
      {"where", {ut({2}, ElementKind::Bool), ut({2}), ut({2}), ut({2})}, ops::Where{}, {0, 1, 2}, "passed"},
      {"stride", {ut({5}), ut({3})}, ops::Stride{0, 2}, {0}, "passed"},
      {"pad", {ut({2, 3}), ut({2, 6})}, ops::Pad{1, 1, 2, element::PadValue(element::PadValue::Zero{})}, {0},
       "passed"},
      {"slide", {ut({2, 3}), ut({2, 2, 2})}, ops::Slide{1, 2}, {0}, "passed"},
      // Mul and Sub widen.
      {"mul widens bf16", {ut({2}, bf16), ut({2}, bf16), ut({2})}, ops::Mul{}, {0, 1}, "passed"},
      {"mul to f16", {ut({2}, bf16), ut({2}, bf16), ut({2}, ElementKind::Float16)}, ops::Mul{}, {0, 1},
       "Incompatible Mul input element_types 0(Bfloat16), 1(Bfloat16) and output element_type 2(Float16)"},
      {"sub widens raw_i8", {ut({2}, i8), ut({2}, i8), ut({2}, ElementKind::RawInt9)},
       ops::Sub{}, {0, 1}, "passed"},
      {"sub to raw_i32", {ut({2}, i8), ut({2}, i8), ut({2}, I32)}, ops::Sub{},
       {0, 1}, "Incompatible Sub input element_types 0(RawInt8), 1(RawInt8) and output element_type 2(RawInt32)"},
      {"div to an integer", {ut({2}, I32), ut({2}, I32), ut({2}, I32)}, ops::Div{}, {0, 1},
       "output tensor should be float type"},
      {"cos of an integer", {ut({2}, I32), ut({2}, I32)}, ops::Cos{}, {0}, "input tensor should be float type"},
      {"fp_to_fxp input", {ut({2}, bf16), ut({2}, I32)}, ops::FpToFxp{}, {0}, "input tensor should be f32"},
      {"fp_to_fxp output", {ut({2}), ut({2})}, ops::FpToFxp{}, {0}, "output tensor should be i32"},
      {"where condition", {ut({2}), ut({2}), ut({2}), ut({2})}, ops::Where{}, {0, 1, 2},
       "condition tensor should be bool type"},
      // Reduce tests its operator before its count.
      {"reduce sub", {ut({2, 3}), ut({2, 3}), ut({2})}, ops::Reduce{{1}, PrimitiveBinaryOp::Sub}, {0, 1},
       "unsupported operator for reduce"},
      {"reduce count", {ut({2, 3}), ut({2, 3}), ut({2})}, ops::Reduce{{1}, PrimitiveBinaryOp::Max}, {0, 1},
       "could not convert slice to array"},
      {"reduce axis", {ut({2, 3}), ut({2})}, ops::Reduce{{2}, PrimitiveBinaryOp::Add}, {0}, "axis out of range"},
      // Axes: Tile inserts at the rank, the others stop below it.
      {"tile at the rank", {ut({2, 3}), ut({2, 3, 4})}, ops::Tile{2, 4}, {0}, "passed"},
      {"stride at the rank", {ut({2, 3}), ut({2, 3})}, ops::Stride{2, 1}, {0}, "axis out of range"},
      {"slide at the rank", {ut({2, 3}), ut({2, 3})}, ops::Slide{2, 1}, {0}, "axis out of range"},
      {"pad at the rank", {ut({2, 3}), ut({2, 3})}, ops::Pad{2, 0, 0, element::PadValue(element::PadValue::Zero{})},
       {0}, "axis out of range"},
      {"slice at the rank", {ut({2, 3}), ut({2, 3})}, ops::Slice{2, 0, 1}, {0}, "axis out of range"},
      {"negative stride", {ut({4}), ut({4})}, ops::Stride{0, -1}, {0}, "step < 0 cases are not supported yet"},
      {"stride 0 meets the shape rule", {ut({4}), ut({4})}, ops::Stride{0, 0}, {0}, "Stride step should not be 0"},
      // Slice ranges.
      {"slice from -1", {ut({4}), ut({1})}, ops::Slice{0, -1, std::nullopt}, {0}, "passed"},
      {"slice from 5", {ut({4}), ut({0})}, ops::Slice{0, 5, std::nullopt}, {0}, "slice index error"},
      {"slice past the end", {ut({4}), ut({4})}, ops::Slice{0, 0, 9}, {0}, "passed"},
      {"slice of a constant dynamic size", {dt({cst(4), sv("s0")}), dt({cst(2), sv("s0")})}, ops::Slice{0, 1, 3}, {0},
       "passed"},
      {"slice of a symbolic size", {dt({sv("s0")}), dt({sv("s0")})}, ops::Slice{0, 1, 3}, {0},
       "SymExpr is not a constant"},
      {"slice of a size beyond 63 bits", {ut({huge}), ut({1})}, ops::Slice{0, 0, 1}, {0},
       "out of range integral type conversion attempted"},
      {"sym slice", {dt({cst(4)}), dt({cst(2)})}, ops::SymSlice{0, cst(1), cst(3)}, {0}, "passed"},
      {"sym slice of a static input", {ut({4}), ut({2})}, ops::SymSlice{0, cst(1), cst(3)}, {0},
       "Condition failed: `input_shapes[0].is_dynamic_unlabeled()`"},
      {"sym slice undecided", {dt({sv("s0")}), dt({sv("s0")})}, ops::SymSlice{0, sv("s1"), std::nullopt}, {0},
       "slice index error"},
      // Permutations.
      {"permutation [1, 1]", {ut({2, 3}), ut({3, 2})}, ops::Permute{{1, 1}}, {0},
       "wrong permutation input: permutation.iter().copied().sorted().collect_vec() ([1, 1]) != "
       "(0..permutation.len()).collect_vec() ([0, 1])"},
      {"permutation of two on three axes", {ut({2, 3, 4}), ut({3, 2, 4})}, ops::Permute{{1, 0}}, {0},
       "permutation.len() (2) != input_shapes[0].ndim() (3)"},
      // Reshapes.
      {"reshape", {ut({2, 3}), ut({6})}, ops::Reshape{{6}}, {0}, "passed"},
      {"reshape sizes", {ut({2, 3}), ut({6})}, ops::Reshape{{3, 2}}, {0},
       "sizes.iter().map(|&size| SymExpr::from(size)).collect_vec() ([Const(3), Const(2)]) != "
       "&output_tensor.shape.to_symbolic_sizes() ([Const(6)])"},
      {"reshape volumes", {ut({2, 3}), ut({4})}, ops::Reshape{{4}}, {0},
       "input_tensor.shape.volume() (6) != output_tensor.shape.volume() (4)"},
      {"sym reshape", {dt({sv("s0")}), dt({sv("s0")})}, ops::SymReshape{{sv("s0")}}, {0}, "passed"},
      {"sym reshape sizes", {dt({sv("s0")}), dt({sv("s1")})}, ops::SymReshape{{sv("s0")}}, {0},
       "sizes ([Var(\"s0\")]) != &output_tensor.shape.to_symbolic_sizes() ([Var(\"s1\")])"},
      {"sym reshape volumes", {ut({6}), ut({4})}, ops::SymReshape{{cst(4)}}, {0},
       "input_tensor.shape.symbolic_volume() (Const(6)) != output_tensor.shape.symbolic_volume() (Const(4))"},
      // Concatenation.
      {"concat", {ut({2, 3}), ut({2, 5}), ut({2, 8})}, ops::Concat{1}, {0, 1}, "passed"},
      {"concat without inputs", {ut({2})}, ops::Concat{0}, {}, "input of concatenation should not be empty", 0},
      {"concat types", {ut({2, 3}), ut({2, 5}, bf16), ut({2, 8})}, ops::Concat{1}, {0, 1},
       "input/output type of concatenation should be same"},
      {"concat ranks", {ut({2, 3}), ut({5}), ut({2, 8})}, ops::Concat{1}, {0, 1},
       "input/output shapes should have same dimension"},
      {"concat axis", {ut({2, 3}), ut({2, 5}), ut({2, 8})}, ops::Concat{2}, {0, 1}, "axis out of range"},
      {"concat other axes", {ut({2, 3}), ut({3, 5}), ut({2, 8})}, ops::Concat{1}, {0, 1},
       "input/output dimensions except concatenation axis should have same length"},
      // Gathers and scatters.
      {"gather", {ut({4, 3}), ut({2}, ElementKind::RawInt64), ut({2, 3})}, ops::Gather{0, std::nullopt}, {0, 1},
       "passed"},
      {"gather indices", {ut({4, 3}), ut({2}), ut({2, 3})}, ops::Gather{0, std::nullopt}, {0, 1},
       "indices must be i32 or i64 type"},
      {"gather sparse axis", {ut({4, 3}), ut({2}, I32), ut({2, 3})},
       ops::Gather{0, shape::Sparsity{0, 1, 0, 1, shape::SparseRatio{0.5F, 0.0F, false}}}, {0, 1},
       "sparse axis(1) out of range (indices shape: [2])"},
      {"gather elements", {ut({4, 3}), ut({2, 3}, I32), ut({2, 3})}, ops::GatherElements{0}, {0, 1}, "passed"},
      {"gather elements ranks", {ut({4, 3}), ut({2}, I32), ut({2})}, ops::GatherElements{0}, {0, 1},
       "input/indices shapes should have same dimension"},
      {"gather elements undecided", {dt({cst(4), sv("s0")}), dt({cst(2), sv("s1")}, I32), dt({cst(2), sv("s1")})},
       ops::GatherElements{0}, {0, 1},
       "index.size(d) <= input.size(d) for all dimensions d != axis should be satisfied"},
      {"scatter", {ut({4, 3}), ut({2, 3}), ut({2}, I32), ut({4, 3})}, ops::Scatter{0}, {0, 1, 2}, "passed"},
      {"scatter updates", {ut({4, 3}), ut({2, 2}), ut({2}, I32), ut({4, 3})}, ops::Scatter{0}, {0, 1, 2},
       "updates_shape ([Const(2), Const(2)]) != expected_updates_shape ([Const(2), Const(3)])"},
      // The output against the shape rule.
      {"static output off the rule", {ut({2, 3}), ut({2, 3}), ut({3, 2})}, ops::Add{}, {0, 1},
       "wrong output tensor shape: output_shape.as_unlabeled()? ([3, 2]) != &expected_output_shape ([2, 3])"},
      {"dynamic output off the rule", {dt({sv("s0")}), dt({sv("s1")})}, ops::Neg{}, {0},
       "wrong output tensor shape: output_shape.as_dynamic_unlabeled()? ([Var(\"s1\")]) != "
       "&expected_output_shape ([Var(\"s0\")])"},
      {"dynamic output over a static input", {ut({2}), dt({cst(2)})}, ops::Neg{}, {0},
       "tensor shape([2]) should be an unlabeled shape."},
  };
  // Each row gets its own tensor map, and EXPECT_EQ does not stop the loop, so one run reports all
  // failing rows.
  for (const auto& k : cases) {
    const auto tensors = tensors_of(k.tensors);
    // Subtracting 1 needs at least one tensor in the row; with an empty list the unsigned result
    // would wrap around to the maximum. Rows that test missing inputs therefore still hold an
    // output tensor.
    const std::uint64_t out = k.output != std::numeric_limits<std::uint64_t>::max() ? k.output : k.tensors.size() - 1;
    std::vector<tensor::TensorIndex> inputs;
    for (auto i : k.inputs) inputs.push_back(T(i));
    // The operator is checked directly, without a graph around it, so the message is the bare text
    // of the rule and carries no operator name or tensor listing.
    EXPECT_EQ(verdict(verify_primitive(tensors, inputs, T(out), k.op)), k.message) << k.what;
  }
}

// -- ModelRewriter and ModelCompression ------------------------------------------

struct KernelCase {
  std::string what;
  std::vector<TensorLike> tensors;
  // The order of the alternatives matters: the loop below takes index 0 as a rewriter operation
  // and index 1 as a compression one. Rows wrap their operation in RW or CP, or use a helper
  // returning one of them, which settles the alternative explicitly.
  std::variant<kernels::ModelRewriterOp, kernels::ModelCompressionOp> op;
  // Only the operator's own inputs. Index and count tensors that an operation carries inside
  // itself, as SparseSelect and ValidCount do, are left out, and the "select inputs" row shows
  // that adding one fails the input count.
  std::vector<std::uint64_t> inputs;
  std::string message;
};

// The index tensors travel inside the operation as tensor numbers. With indices {1}, axis 1 and
// group 3, an input [8, 16] and an index tensor of 6 elements give [8, 6]: 6 is divisible by 3,
// and the selected axis takes the whole 6, not 6 / 3 = 2. Mind the argument order, since axis and
// group are both plain integers and can be swapped unnoticed.
RW sparse_select(std::vector<std::uint64_t> indices, std::uint64_t axis, std::uint64_t group) {
  rw::SparseSelect s;
  for (auto i : indices) s.indices.push_back(T(i));
  s.axis = axis;
  s.index_group_size = group;
  return s;
}
// The kind is the type being emulated, not the type of the output tensor, which is Float32 in the
// passing rows. The second member is left empty.
CP cast_in_op(ElementKind kind) { return cp::TypeEmulationCastIn{ElementType::plain(kind), {}}; }

TEST(VerifyModelRewrite, EachOperationWithItsTexts) {
  // As a cast type, RawInt4 has two passing forms. Over a RawInt8 input the last size must double,
  // [4, 8] to [4, 16], with the other sizes equal; over a RawInt4 input the sizes stay as they
  // are. A shape without axes has no last size to double and gets the same message as a wrong one.
  const auto i4 = ElementKind::RawInt4;
  const auto i8 = ElementKind::RawInt8;
  const auto bf16 = ElementKind::Bfloat16;
  const auto f16 = ElementKind::Float16;
  // The same kind is spelled in two ways by the expected texts, raw_i64 for the index of GatherI32
  // and RawInt64 for the tensor of ValidCount. Both spellings are exact, so they must not be
  // unified in the table alone.
  const auto i64 = ElementKind::RawInt64;
  // Built ahead of the table because its group size is a symbolic expression, which sparse_select
  // cannot take. Three rows copy this one operation and vary only the tensors.
  rw::SymSparseSelect sym;
  sym.indices = Ts({1});
  sym.axis = 1;
  sym.index_group_size = cst(2);
  // A volume of 2 * s1 is divisible by the group size 2 whatever s1 is, so the first symbolic row
  // passes. A bare s1 cannot be shown to be divisible and is refused. The index shape [2, s1] has
  // the same volume 2 * s1 and would fit the output, so only the rule of one dimension can reject
  // it.
  const SymExpr twice = cst(2) * sv("s1");
  // Several rows separate rules that look alike. A group size of 0 yields the divisibility message
  // and must not reach a division. Two indices are refused for their count even though their [2,
  // 3] shape is wrong as well. GatherI32 refuses a dim of -1 instead of counting from the end,
  // unlike the Slice start of -1 in the first table.
  const std::vector<KernelCase> cases = {
      {"sparse select", {ut({8, 16}), ut({6}, I32), ut({8, 6})}, sparse_select({1}, 1, 3), {0}, "passed"},
      {"the whole volume, not the quotient", {ut({8, 16}), ut({6}, I32), ut({8, 2})}, sparse_select({1}, 1, 3), {0},
       "the shape of output should be [Const(8), Const(6)], but got [Const(8), Const(2)]"},
      {"indivisible", {ut({8, 16}), ut({6}, I32), ut({8, 6})}, sparse_select({1}, 1, 4), {0},
       "the volume of index(1) should be divisible by index_group_size, but got 6 and 4"},
      {"a group of 0 divides nothing", {ut({8, 16}), ut({6}, I32), ut({8, 6})}, sparse_select({1}, 1, 0), {0},
       "the volume of index(1) should be divisible by index_group_size, but got 6 and 0"},
      {"two indices before their shapes", {ut({8, 16}), ut({2, 3}, I32), ut({8, 6})}, sparse_select({1, 1}, 1, 3), {0},
       "only one index should be provided, but got 2"},
      {"index shape", {ut({8, 16}), ut({2, 3}, I32), ut({8, 6})}, sparse_select({1}, 1, 3), {0},
       "the shape of index should be 1D, but got [2, 3]"},
      {"select axis", {ut({8, 16}), ut({6}, I32), ut({8, 6})}, sparse_select({1}, 2, 3), {0},
       "axis should be less than the number of dimensions of input, but got 2 and 2"},
      {"select type", {ut({8, 16}), ut({6}, I32), ut({8, 6}, bf16)}, sparse_select({1}, 1, 3), {0},
       "tensor0(Float32) should have the same type with that of tensor2(Bfloat16)"},
      {"select inputs", {ut({8, 16}), ut({6}, I32), ut({8, 6})}, sparse_select({1}, 1, 3), {0, 1},
       "could not convert slice to array"},
      {"sym sparse select", {dt({cst(8), sv("s0")}), dt({twice}, I32), dt({cst(8), twice})}, RW(sym), {0}, "passed"},
      {"sym sparse select, indivisible", {dt({cst(8), sv("s0")}), dt({sv("s1")}, I32), dt({cst(8), sv("s1")})}, RW(sym),
       {0}, "the volume of index(1) should be divisible by index_group_size, but got s1 and 2"},
      {"sym sparse select, index shape", {dt({cst(8), sv("s0")}), dt({cst(2), sv("s1")}, I32), dt({cst(8), twice})},
       RW(sym), {0}, "the shape of index should be 1D, but got Dynamic[2, s1]"},
      {"gather i32", {ut({4, 3}), ut({2}, I32), ut({2, 3})}, RW(rw::GatherI32{0, false}), {0, 1}, "passed"},
      {"gather i64 index", {ut({4, 3}), ut({2}, i64), ut({2, 3})}, RW(rw::GatherI32{0, false}), {0, 1},
       "the element type of index should be i32, but got raw_i64"},
      {"gather dim", {ut({4, 3}), ut({2}, I32), ut({2, 3})}, RW(rw::GatherI32{2, false}), {0, 1},
       "dim should be in the range of [0, ndim), but got 2 and 2"},
      {"gather negative dim", {ut({4, 3}), ut({2}, I32), ut({2, 3})}, RW(rw::GatherI32{-1, false}), {0, 1},
       "dim should be in the range of [0, ndim), but got -1 and 2"},
      {"valid count", {ut({4, 8}), ut({1}, I32), ut({4, 8})}, RW(rw::ValidCount{Ts({1}), {1}}), {0}, "passed"},
      {"valid count axes", {ut({4, 8}), ut({1}, I32), ut({4, 8})}, RW(rw::ValidCount{Ts({1}), {2}}), {0},
       "sparse_axes should be in the range of [0, ndim), but got [2] and [4, 8]"},
      {"valid count tensors", {ut({4, 8}), ut({1}, i64), ut({4, 8})}, RW(rw::ValidCount{Ts({1}), {0}}),
       {0}, "the element type of valid_count_tensor should be i32, but got RawInt64"},
      {"valid count without inputs", {ut({4, 8})}, RW(rw::ValidCount{{}, {0}}), {},
       "input of valid_count should not be empty"},
      // Type-emulation casts.
      {"packed int4", {ut({4, 8}, i8), ut({4, 16})}, cast_in_op(i4), {0}, "passed"},
      {"packed int4, last size", {ut({4, 8}, i8), ut({4, 15})}, cast_in_op(i4), {0},
       "the last dimension of output shape([4, 15]) should be twice of the last dimension of input shape([4, 8]) "
       "for type_emulation_in with cast_type RawInt4"},
      {"packed int4, other sizes", {ut({4, 8}, i8), ut({2, 16})}, cast_in_op(i4), {0},
       "the input shape([4, 8]) and output shape([2, 16]) should be the same for type_emulation_in with cast_type "
       "RawInt4"},
      {"packed int4 without axes", {ut({}, i8), ut({})}, cast_in_op(i4), {0},
       "the last dimension of output shape([]) should be twice of the last dimension of input shape([]) "
       "for type_emulation_in with cast_type RawInt4"},
      {"int4 over int4", {ut({4, 8}, i4), ut({4, 8})}, cast_in_op(i4), {0}, "passed"},
      {"int4 over bf16", {ut({4, 8}, bf16), ut({4, 8})}, cast_in_op(i4), {0},
       "bf16 is not supported for type_emulation_in with cast_type RawInt4"},
      {"cast to f16", {ut({4}), ut({4})}, cast_in_op(f16), {0}, "f16 is not supported for type_emulation_in"},
      {"bf16 cast sizes", {ut({4}), ut({5})}, cast_in_op(bf16), {0},
       "tensor0([4]) should have a same dimension with that of tensor1([5])"},
      {"cast in from f64", {ut({4}, ElementKind::Float64), ut({4})}, cast_in_op(bf16), {0},
       "the input element type(f64) for type_emulation_in should not be float64"},
      {"cast in to bf16", {ut({4}), ut({4}, bf16)}, cast_in_op(bf16), {0},
       "the output element type(bf16) for type_emulation_in should be float64 or float32"},
      {"cast out", {ut({4}), ut({4}, I32)}, CP(cp::TypeEmulationCastOut{}), {0}, "passed"},
      {"cast out from raw_i8", {ut({4}, i8), ut({4})}, CP(cp::TypeEmulationCastOut{}), {0},
       "the input element type(raw_i8) for type_emulation_out should be float64 or float32"},
      {"cast out to f16", {ut({4}), ut({4}, f16)}, CP(cp::TypeEmulationCastOut{}), {0},
       "the output element type(f16) for type_emulation_out should be f32 or i32"},
      // Narrowing conversions.
      {"fp_to_fxp to int32", {ut({4}), retype(ut({4}), qk(ElementKind::Int32))},
       CP(CP::FpToFxp{}), {0}, "passed"},
      {"fp_to_fxp from bf16", {ut({4}, bf16), ut({4}, I32)}, CP(CP::FpToFxp{}), {0},
       "the input element type(bf16) for fp_to_fxp should be float32"},
      {"fp_to_fxp to f32", {ut({4}), ut({4})}, CP(CP::FpToFxp{}), {0},
       "output tensor should be i32"},
      {"fp8", {ut({4}), ut({4}, ElementKind::Float8e4m3)}, CP(CP::Fp32ToFp8e4{}), {0}, "passed"},
      {"fp8 from bf16", {ut({4}, bf16), ut({4}, i8)}, CP(CP::Fp32ToFp8e4{}), {0},
       "the input element type(bf16) for fp32_to_fp8e4 should be float32"},
      {"fp8 to f16", {ut({4}), ut({4}, f16)}, CP(CP::Fp32ToFp8e4{}), {0},
       "the output element type(f16) for fp32_to_fp8e4 should be raw_int8 or float8e4m3"},
      {"one input", {ut({4}), ut({4}), ut({4}, i8)}, CP(CP::Fp32ToFp8e4{}), {0, 1},
       "could not convert slice to array"},
  };
  for (const auto& k : cases) {
    const auto tensors = tensors_of(k.tensors);
    // There is no way to override the output here, so the output must be the last tensor of the
    // row, after any index or count tensor.
    const auto out = T(k.tensors.size() - 1);
    std::vector<tensor::TensorIndex> inputs;
    for (auto i : k.inputs) inputs.push_back(T(i));
    // std::get throws when the variant holds the other alternative, so the tested index and the
    // two calls have to stay in step. Both verifiers give a result that verdict can read.
    const auto r = k.op.index() == 0
                       ? verify_model_rewriter(tensors, inputs, out, std::get<0>(k.op))
                       : verify_model_compression(tensors, inputs, out, std::get<1>(k.op));
    EXPECT_EQ(verdict(r), k.message) << k.what;
  }
}

// -- Through validation ------------------------------------------------------------

TEST(VerifyPrimitive, GraphsOfTheseKindsValidate) {
  {
    // x[2, 3] + y -> reshaped to [6], sliced to [4], gathered by i[2].
    auto tensors = tensors_of({ut({2, 3}), ut({2, 3}), ut({2, 3}), ut({6}), ut({4}), ut({2}, I32), ut({2})});
    // Listed in the order data flows: each operator reads graph inputs or tensors written by an
    // operator before it.
    std::vector<Operator> operators;
    operators.push_back(op(primitive(ops::Add{}, {0, 1}, 2), "add"));
    operators.push_back(op(primitive(ops::Reshape{{6}}, {2}, 3), "reshape"));
    // The range from 1 to 5 excludes its end, so 5 - 1 = 4 elements of the 6 remain, matching
    // tensor 4.
    operators.push_back(op(primitive(ops::Slice{0, 1, 5}, {3}, 4), "slice"));
    // Gathering along axis 0 of a [4] tensor replaces that axis by the index shape [2], which
    // gives tensor 6 its size.
    operators.push_back(op(primitive(ops::Gather{0, std::nullopt}, {4, 5}, 6), "gather"));
    // Tensors 0, 1 and 5 are the ones no operator produces, the gather indices among them, so they
    // are the graph inputs.
    auto g = Graph::from_parts(std::move(tensors), Ts({0, 1, 5}), Ts({6}), std::move(operators));
    // The streamed message is evaluated only when the expectation fails, so the error is not read
    // from a graph that was built.
    EXPECT_TRUE(g.has_value()) << g.error().message();
  }
  {
    // A sparse selection by index tensor 1 (an operand of the operator, not
    // of the selection's own inputs), then an emulated 4-bit cast.
    auto tensors = tensors_of({ut({8, 16}), ut({6}, I32), ut({8, 6}), ut({8, 3}, ElementKind::RawInt8), ut({8, 6})});
    // Inputs hold tensor 0 alone; tensor 1 is named only by the indices of the inner operation
    // assigned below.
    kinds::ModelRewriter rewriter;
    rewriter.inputs = Ts({0});
    rewriter.output = T(2);
    *rewriter.inner = sparse_select({1}, 1, 3);
    // Tensor 3 is RawInt8 of [8, 3] and the cast type is RawInt4, so the last size doubles to 3 *
    // 2 = 6, as tensor 4 has it.
    kinds::ModelCompression compression;
    compression.inputs = Ts({3});
    compression.output = T(4);
    *compression.inner = cast_in_op(ElementKind::RawInt4);
    std::vector<Operator> operators;
    operators.push_back(op(std::move(rewriter), "select"));
    operators.push_back(op(std::move(compression), "cast"));
    // The two operators share no tensor, so both results are graph outputs. Tensor 1 is still
    // declared as a graph input, although it reaches the selection only through its indices.
    auto g = Graph::from_parts(std::move(tensors), Ts({0, 1, 3}), Ts({2, 4}), std::move(operators));
    EXPECT_TRUE(g.has_value()) << g.error().message();
  }
}

// The output [3, 2] has the same 6 elements and 24 bytes as the expected [2, 3], so neither volume
// nor type differs and only the shape rule of Add can refuse it.
TEST(VerifyPrimitive, AFailureInsideValidationReadsAsThreeMessages) {
  auto tensors = tensors_of({ut({2, 3}), ut({2, 3}), ut({3, 2})});
  std::vector<Operator> operators;
  operators.push_back(op(primitive(ops::Add{}, {0, 1}, 2), "model/add"));
  auto g = Graph::from_parts(std::move(tensors), Ts({0, 1}), Ts({2}), std::move(operators));
  // Stops the test here if a graph was built, because the lines below read the error, which exists
  // only on failure.
  ASSERT_FALSE(g.has_value());
  // Collects the messages from the outermost inwards: first the one naming the operator and its
  // position, then its causes.
  std::vector<std::string> chain{g.error().message()};
  for (const auto& m : g.error().cause_messages()) chain.push_back(m);
  // Comparing whole vectors fixes the number and order of messages as well as their text. The
  // middle one lists the operator: its name is split at the slash into two indented lines, each
  // tensor takes 2 * 3 * 4 = 24 bytes, and the two inputs total 48. The innermost text equals that
  // of the "static output off the rule" row, so validation passes the verifier's message on
  // unchanged.
  EXPECT_EQ(chain, (std::vector<std::string>{
                       "operator 'model/add' at index 0 failed to pass the validity check",
                       "verification of operator failed:\n"
                       "Primitive\n"
                       "Add\n"
                       "name: model\n"
                       "  /add\n"
                       "\n"
                       "input tensors: 2\n"
                       "  input tensor 0: [2, 3], 24 B, f32\n"
                       "  source: unknown\n"
                       "  input tensor 1: [2, 3], 24 B, f32\n"
                       "  source: unknown\n"
                       "  total bytes: 48\n"
                       "output tensors: 1\n"
                       "  output tensor 2: [3, 2], 24 B, f32\n"
                       "  source: unknown\n"
                       "  total bytes: 24",
                       "wrong output tensor shape: output_shape.as_unlabeled()? ([3, 2]) != &expected_output_shape "
                       "([2, 3])"}));
}

}  // namespace
}  // namespace npu::ir
