// Vector-op programs: the element-wise and reducing work of a fused kernel
// on the vector engine, a straight list of instructions, each defining one
// value (a `DefId`) from one expression. A branch holds two nested
// instruction lists, one per side; values defined inside a side are visible
// only there.
//
// The records declare their fields once; their stored forms, debug forms and
// equality come from the declarations. Stored form (compact JSON):
//   {"inputs":[0],"insts":[{"def":1,"expr":{"Unary":{"operator":"Exp",
//    "operand":{"Tensor":0}}},"source":""}]}
// Text form:
//   %1 = exp %0
//   %2 = if %1 != i0 {
//       %3 = neg_f %1
//       %3
//   }
//   else {
//       %1
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/text_table.hpp"
#include "npu/vector_ops/pass_ops.hpp"

namespace npu::shape {
class Shape;
}  // namespace npu::shape

namespace npu::vector_ops {

// One value of a program: debug `DefId(3)`, display `%3`, stored bare.
struct DefId {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(DefId, value)
  friend auto operator<=>(const DefId&, const DefId&) = default;
  NPU_DISPLAY_HOOK(DefId)
};

// The number itself: values are numbered densely from 0.
struct DefIdHash {
  std::size_t operator()(DefId id) const noexcept { return static_cast<std::size_t>(id.value); }
};
using DefIdSet = std::unordered_set<DefId, DefIdHash>;

// ---------------------------------------------------------------------------
// Operands.

struct ConstFloat {
  float inner = 0;
  NPU_FIELDS(ConstFloat, inner)
  friend bool operator==(const ConstFloat&, const ConstFloat&) = default;
};

// A program input or earlier value, or a constant. Display "%3", "f0.5" (no
// exponent), "i-3".
struct Operand : base::Union<base::Newtype<"Tensor", DefId>, ConstFloat, base::Newtype<"ConstInt", std::int32_t>> {
  using Union::Union;
  using Tensor = base::Newtype<"Tensor", DefId>;
  using ConstInt = base::Newtype<"ConstInt", std::int32_t>;
  static Operand tensor(std::uint64_t id) { return Operand(Tensor{DefId{id}}); }
  static Operand const_float(float value) { return Operand(ConstFloat{value}); }
  static Operand const_int(std::int32_t value) { return Operand(ConstInt{value}); }
  // The value a tensor operand names; none for a constant.
  const DefId* tensor_id() const;
  NPU_DISPLAY_HOOK(Operand)
};

// ---------------------------------------------------------------------------
// Expression payloads.

// The axes of a reduction, by label or by position. Display "t[W H ]",
// "p[0 2 ]".
struct ReduceAxes : base::Union<base::Newtype<"Tag", std::vector<axis::AxisTagLabel>>,
                                base::Newtype<"Position", std::vector<std::uint64_t>>> {
  using Union::Union;
  using Tag = base::Newtype<"Tag", std::vector<axis::AxisTagLabel>>;
  using Position = base::Newtype<"Position", std::vector<std::uint64_t>>;
  NPU_DISPLAY_HOOK(ReduceAxes)
};

// A fixed-point/float conversion with its integer width, the variant `Name`.
template <base::FixedString Name>
struct ConversionWidth {
  std::uint32_t int_width = 0;
  static constexpr std::string_view npu_name = Name.view();
  template <class = void>
  static constexpr auto npu_fields() { return std::make_tuple(base::field("int_width", &ConversionWidth::int_width)); }
  friend bool operator==(const ConversionWidth&, const ConversionWidth&) = default;
};

// Display "to_f16" (FxpToFp), "to_i8" (FpToFxp).
struct ConversionKind : base::Union<ConversionWidth<"FxpToFp">, ConversionWidth<"FpToFxp">> {
  using Union::Union;
  using FxpToFp = ConversionWidth<"FxpToFp">;
  using FpToFxp = ConversionWidth<"FpToFxp">;
  NPU_DISPLAY_HOOK(ConversionKind)
};

// The test of a branch: lhs operator rhs. Display "%4 <=_unsigned i0".
struct Condition {
  CmpOp op = CmpOp::NotEqual;
  Operand lhs;
  Operand rhs;
  NPU_RECORD_NAME(Condition)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("operator", &Condition::op), base::field("lhs", &Condition::lhs),
                           base::field("rhs", &Condition::rhs));
  }
  friend bool operator==(const Condition&, const Condition&) = default;
  NPU_DISPLAY_HOOK(Condition)
};

struct Expr;
struct Instruction;

// One side of a branch: its instructions, then its result expression.
struct BranchInsts {
  base::Box<Expr> expr;
  std::vector<Instruction> insts;
  NPU_FIELDS(BranchInsts, expr, insts)
  friend bool operator==(const BranchInsts&, const BranchInsts&);
};

struct Unary {
  UnaryOp op = UnaryOp::Exp;
  Operand operand;
  NPU_RECORD_NAME(Unary)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("operator", &Unary::op), base::field("operand", &Unary::operand));
  }
  friend bool operator==(const Unary&, const Unary&) = default;
};

struct Binary {
  BinaryOp op = BinaryOp::AddF;
  Operand lhs;
  Operand rhs;
  NPU_RECORD_NAME(Binary)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("operator", &Binary::op), base::field("lhs", &Binary::lhs),
                           base::field("rhs", &Binary::rhs));
  }
  friend bool operator==(const Binary&, const Binary&) = default;
};

struct Reduce {
  LocalReduceOp op = LocalReduceOp::LocalReduceAddF;
  ReduceAxes axes;
  Operand operand;
  NPU_RECORD_NAME(Reduce)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("operator", &Reduce::op), base::field("axes", &Reduce::axes),
                           base::field("operand", &Reduce::operand));
  }
  friend bool operator==(const Reduce&, const Reduce&) = default;
};

struct Branch {
  Condition condition;
  BranchInsts true_branch;
  BranchInsts false_branch;
  NPU_FIELDS(Branch, condition, true_branch, false_branch)
  friend bool operator==(const Branch&, const Branch&) = default;
};

struct Conversion {
  ConversionKind conversion;
  Operand operand;
  NPU_FIELDS(Conversion, conversion, operand)
  friend bool operator==(const Conversion&, const Conversion&) = default;
};

struct MockCast {
  MockCastKind mock_cast = MockCastKind::F32ToBf16;
  Operand operand;
  NPU_FIELDS(MockCast, mock_cast, operand)
  friend bool operator==(const MockCast&, const MockCast&) = default;
};

// The type of a value, its shape and element type (type_checker.hpp), and
// the types of the values of one program.
struct ValueType;
using TypeEnv = std::unordered_map<DefId, ValueType, DefIdHash>;

// The shape of every value a predicate looks up.
using DefShapes = std::unordered_map<DefId, shape::Shape, DefIdHash>;

// How one value is computed.
struct Expr : base::Union<base::Newtype<"Identity", Operand>, Unary, Binary, Reduce, Branch, Conversion, MockCast> {
  using Union::Union;
  using Identity = base::Newtype<"Identity", Operand>;

  // The tensor operands that are not in `defined`: a branch reads its
  // condition's lhs, then each side's instructions and result under the
  // values defined before them in that side.
  DefIdSet free_tensors(const DefIdSet& defined) const;

  // Whether the expression may run over a broadcast stream: true but for a
  // reduction, and for a binary of two tensors of which one is in
  // `other_inputs` whose axis-tag sets are not one inside the other. A binary
  // of two constants aborts; a value missing from `shapes` aborts with "no
  // entry found for key".
  bool is_broadcast_compatible(const DefShapes& shapes, const std::vector<DefId>& other_inputs) const;
  // Whether it is a binary of two different tensors with the same axes and
  // sizes (`have_same_axes`). A binary of two constants aborts.
  bool is_distinct_same_shape_binary(const DefShapes& shapes) const;
};

// Whether the shapes of two values have the same axis tags, each with equal
// (symbolic) sizes. A value missing from `shapes` aborts with "no entry found
// for key".
bool have_same_axes(DefId lhs, DefId rhs, const DefShapes& shapes);

struct Instruction {
  DefId def;
  Expr expr;
  std::string source;
  NPU_FIELDS(Instruction, def, expr, source)
  friend bool operator==(const Instruction&, const Instruction&) = default;
  // The generic stored form, compiled once in this component.
  NPU_JSON_HOOKS(Instruction)
  // The text "%2 = exp %0\n" (a branch's inner lines indented at level+1).
  NPU_DISPLAY_HOOK(Instruction)
};

inline bool operator==(const BranchInsts& a, const BranchInsts& b) { return a.expr == b.expr && a.insts == b.insts; }

struct VectorOps {
  std::vector<DefId> inputs;
  std::vector<Instruction> insts;
  NPU_FIELDS(VectorOps, inputs, insts)
  friend bool operator==(const VectorOps&, const VectorOps&) = default;
  // The generic stored form, compiled once in this component.
  NPU_JSON_HOOKS(VectorOps)

  // `inputs` must equal `input_tensors` element by element, and the program
  // must hold an instruction.
  base::Result<void> verify() const;
  // The values read before any instruction defines them, ascending.
  std::vector<DefId> input_tensors() const;
  // The `def` of the last instruction; an empty program aborts.
  DefId output_def() const;

  // The types of all values: the i-th input gets the i-th type (pairs up to
  // the shorter list; of an input listed twice the later type holds), then
  // the instructions are checked (type_checker.hpp). A failed check gives
  // its report and no types.
  base::Result<TypeEnv> type_check(std::span<const ValueType> input_types) const;
  // The type of the value the last top-level instruction defines. An empty
  // program aborts.
  base::Result<ValueType> output_type(std::span<const ValueType> input_types) const;

  // The rows of the instruction table: "VectorOps" and "", then "#<n>" and
  // the instruction's text, with its source as a " // " comment when some
  // instruction has one (padded by bytes to the widest text).
  std::vector<std::vector<std::string>> fmt_insts() const;
  // Those rows as a table (drawn in `base::TableStyle::simple()`).
  base::TextTable to_table() const;

  // The instructions' texts one after another.
  NPU_DISPLAY_HOOK(VectorOps)
};

// The text of an expression or an instruction at an indentation level (four
// spaces a level); the caller has written the indentation of the
// expression's first line.
void append_expr(std::string& out, const Expr& expr, std::size_t level);
void append_instruction(std::string& out, const Instruction& inst, std::size_t level);
void npu_display(std::string& out, const Expr& expr);

}  // namespace npu::vector_ops
