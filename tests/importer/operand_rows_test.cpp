// The rows of the one-tensor, two-operand and where operators.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "row_cases.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// The eleven operations with a tensor form and a scalar form: overload stem, variant stem.
const std::pair<const char*, const char*> kTwoOperandFamilies[] = {
    {"bitwise_and", "BitwiseAnd"}, {"bitwise_or", "BitwiseOr"}, {"bitwise_xor", "BitwiseXor"},
    {"ne", "Ne"},                  {"eq", "Eq"},                {"ge", "Ge"},
    {"le", "Le"},                  {"gt", "Gt"},                {"lt", "Lt"},
    {"fmod", "Fmod"},              {"remainder", "Remainder"},
};

// Each overload runs the same five cases under its own name, so a failing check is told apart by
// its expected text.
TEST(OperandRows, OneTensorFamily) {
  // Spelling out std::pair in the first entry fixes the element type of the braced list; the bare
  // braces after it convert to that type.
  for (auto [overload, inner] : {std::pair{"aten::tanh", "Tanh"}, {"aten::clone", "Clone"},
                                 {"aten::lift_fresh_copy", "LiftFreshCopy"}, {"aten::nonzero", "Nonzero"},
                                 {"aten::sign", "Sign"}}) {
    expect_row(overload, NodeBuilder("n", overload).arg(node_ref("x")), on_x(inner));
    // Nothing but `self` is read, and the output comes first.
    expect_row(overload, NodeBuilder("n", overload).arg(node_ref("x")).arg(none_arg()).kwarg("k", none_arg()),
               on_x(inner));
    // The trailing 0 registers no output of "n", so the lookup of output 0 fails, although self is
    // missing as well.
    expect_row(overload, NodeBuilder("n", overload), "failed to get tensor (PyTorch { node: \"n\", index: 0 })", 0);
    // The same bare node with output 0 registered gets one step further and stops at the missing
    // self.
    expect_row(overload, NodeBuilder("n", overload), "failed to find argument");
    // A None self counts as present, so its error differs from the one for an absent self.
    expect_row(overload, NodeBuilder("n", overload).arg(none_arg()), "failed to get tensor index");
  }
  expect_row("clone ignores memory_format",
             NodeBuilder("n", "aten::clone")
                 .arg(node_ref("x"))
                 .kwarg("memory_format", fx::Argument(fx::arg::MemoryFormat{fx::MemoryFormat::ChannelsLast})),
             on_x("Clone"));
}

TEST(OperandRows, TensorAndScalarForms) {
  // The first pair, for example, gives aten::bitwise_and.Tensor with BitwiseAndTensor and
  // aten::bitwise_and.Scalar with BitwiseAndScalar.
  for (auto [stem, variant] : kTwoOperandFamilies) {
    // t and s point into these two strings, so both must stay alive and unchanged until the end of
    // the loop body.
    std::string tensor = fmt::format("aten::{}.Tensor", stem), scalar = fmt::format("aten::{}.Scalar", stem);
    const char* t = tensor.c_str();
    const char* s = scalar.c_str();
    // Doubled braces print as single ones in fmt; the lone {} takes the variant, so "Ne" gives
    // "inner: NeTensor }".
    expect_row(t, NodeBuilder("n", t).arg(node_ref("x")).arg(node_ref("y")),
               fmt::format("AtenImport {{ inputs: [TensorIndex(0), TensorIndex(1)], outputs: [TensorIndex(2)], "
                           "inner: {}Tensor }}",
                           variant));
    expect_row(t, NodeBuilder("n", t).arg(node_ref("x")).arg(none_arg()), "failed to get tensor index");
    expect_row(t, NodeBuilder("n", t).arg(node_ref("x")), "failed to find argument");
    // The scalar goes into the operator's other field, which leaves x as the single input, as on_x
    // expects.
    expect_row(s, NodeBuilder("n", s).arg(node_ref("x")).arg(int_arg(2)),
               on_x(fmt::format("{}Scalar {{ other: Int(2) }}", variant)));
    expect_row(s, NodeBuilder("n", s).arg(node_ref("x")), "failed to find argument");
    // The scalar form rejects a node as other, even a registered one such as y.
    expect_row(s, NodeBuilder("n", s).arg(node_ref("x")).arg(node_ref("y")),
               "incompatible argument type for Scalar, input is Node(\"y\")");
  }
}

TEST(OperandRows, ScalarOperandKeepsItsKind) {
  auto eq = [](fx::Argument other) { return NodeBuilder("n", "aten::eq.Scalar").arg(node_ref("x")).arg(std::move(other)); };
  expect_row("int", eq(int_arg(2)), on_x("EqScalar { other: Int(2) }"));
  expect_row("float", eq(float_arg(2.5)), on_x("EqScalar { other: Float(2.5) }"));
  // A bool stays Bool(true) and is not turned into Int(1).
  expect_row("bool", eq(bool_arg(true)), on_x("EqScalar { other: Bool(true) }"));
  expect_row("keyword", NodeBuilder("n", "aten::ge.Scalar").arg(node_ref("x")).kwarg("other", float_arg(-0.5)),
             on_x("GeScalar { other: Float(-0.5) }"));
  // None is not read as an absent argument here: the message quotes the value instead of saying
  // that nothing was found.
  expect_row("None", eq(none_arg()), "incompatible argument type for Scalar, input is None");
  // A list with one entry is not unwrapped to its number.
  expect_row("list", eq(ints_arg({2})), "incompatible argument type for Scalar, input is VecInt([2])");
  // The tensor comes first: a missing self is reported before a wrong other.
  expect_row("self None", NodeBuilder("n", "aten::eq.Scalar").arg(none_arg()).arg(node_ref("y")),
             "failed to get tensor index");
}

TEST(OperandRows, NumberLiteralBecomesAConstantInput) {
  for (bool integer : {true, false}) {
    auto kind = integer ? element::ElementKind::RawInt64 : element::ElementKind::Float64;
    // The context is built by hand because the constant has to be read back from its tensors after
    // the run; expect_row would discard it.
    RowContext cx;
    fx::Node node =
        NodeBuilder("n", "aten::eq.Tensor").arg(node_ref("x")).arg(integer ? int_arg(2) : float_arg(2.5)).build();
    auto r = cx.run(node);
    // ASSERT leaves the whole test on an error, so *r is not read without a value; the second
    // literal kind is then not tried.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // x is 0, y is 1 and the output of "n" is 2, so the constant made during the run gets index 3.
    EXPECT_EQ(base::debug_string(*r),
              "AtenImport { inputs: [TensorIndex(0), TensorIndex(3)], outputs: [TensorIndex(2)], inner: EqTensor }");
    const auto& c = cx.f.context.tensors.get(r->inputs[1]);
    EXPECT_EQ(c.element_type, element::ElementType::plain(kind));
    EXPECT_TRUE(c.shape.is<shape::kinds::WrappedScalarShape>());
    // The type passed to data has to follow the element kind checked above: 2 is stored as a
    // 64-bit integer, 2.5 as a double.
    if (integer) EXPECT_EQ(c.buffer.data<std::int64_t>()[0], 2);
    else EXPECT_EQ(c.buffer.data<double>()[0], 2.5);
  }
}

TEST(OperandRows, Subtraction) {
  auto sub_t = [] { return NodeBuilder("n", "aten::sub.Tensor").arg(node_ref("x")).arg(node_ref("y")); };
  auto sub_s = [] { return NodeBuilder("n", "aten::sub.Scalar").arg(node_ref("x")); };
  // The text stops after "inner: ", so each use must add the operator and the closing " }" of the
  // AtenImport.
  const std::string two = "AtenImport { inputs: [TensorIndex(0), TensorIndex(1)], outputs: [TensorIndex(2)], inner: ";
  expect_row("sub.Tensor default alpha", sub_t(), two + "SubTensor { alpha: Int(1) } }");
  // alpha is keyword-only in the tensor form: a third positional argument is not it.
  expect_row("sub.Tensor positional 2", sub_t().arg(int_arg(2)), two + "SubTensor { alpha: Int(1) } }");
  expect_row("sub.Tensor keyword alpha", sub_t().kwarg("alpha", float_arg(0.5)), two + "SubTensor { alpha: Float(0.5) } }");
  // The overload decides the operator, not the kind of other: a literal 2 still gives SubTensor,
  // with constant tensor 3 as the second input.
  expect_row("sub.Tensor literal other", NodeBuilder("n", "aten::sub.Tensor").arg(node_ref("x")).arg(int_arg(2)),
             "AtenImport { inputs: [TensorIndex(0), TensorIndex(3)], outputs: [TensorIndex(2)], inner: SubTensor { "
             "alpha: Int(1) } }");
  // The default Int(1) stands in for an absent alpha only; an alpha given as None is an error.
  expect_row("sub.Tensor alpha None", sub_t().kwarg("alpha", none_arg()),
             "incompatible argument type for Scalar, input is None");
  // ... and at position 2 in the scalar form.
  expect_row("sub.Scalar (x, 3, 2)", sub_s().arg(int_arg(3)).arg(int_arg(2)),
             on_x("SubScalar { other: Int(3), alpha: Int(2) }"));
  // Only alpha has a default in the scalar form; other must be given, as the case without it
  // shows.
  expect_row("sub.Scalar default alpha", sub_s().arg(float_arg(1.5)), on_x("SubScalar { other: Float(1.5), alpha: Int(1) }"));
  expect_row("sub.Scalar keyword alpha", sub_s().arg(int_arg(3)).kwarg("alpha", float_arg(0.5)),
             on_x("SubScalar { other: Int(3), alpha: Float(0.5) }"));
  expect_row("sub.Scalar without other", sub_s(), "failed to find argument");
  expect_row("sub.Scalar tensor other", sub_s().arg(node_ref("y")),
             "incompatible argument type for Scalar, input is Node(\"y\")");
}

TEST(OperandRows, WhereSelf) {
  auto where = [](fx::Argument c, fx::Argument s, fx::Argument o) {
    return NodeBuilder("n", "aten::where.self").arg(std::move(c)).arg(std::move(s)).arg(std::move(o));
  };
  // Inputs follow the argument order, condition first, so y, x, y gives 1, 0, 1; a tensor used
  // twice is listed twice.
  expect_row("condition, self, other", where(node_ref("y"), node_ref("x"), node_ref("y")),
             "AtenImport { inputs: [TensorIndex(1), TensorIndex(0), TensorIndex(1)], outputs: [TensorIndex(2)], inner: "
             "WhereSelf }");
  expect_row("literal other", where(node_ref("y"), node_ref("x"), float_arg(0.0)),
             "AtenImport { inputs: [TensorIndex(1), TensorIndex(0), TensorIndex(3)], outputs: [TensorIndex(2)], inner: "
             "WhereSelf }");
  expect_row("condition None", where(none_arg(), node_ref("x"), node_ref("y")), "failed to get tensor index");
  // condition None fails before self and other are read.
  expect_row("condition None, self unregistered", where(none_arg(), node_ref("z"), none_arg()),
             "failed to get tensor index");
  // The condition y resolves, then z fails because this context registers just x and y; the None
  // in other is not reached, or the text would be "failed to get tensor index".
  expect_row("self unregistered", where(node_ref("y"), node_ref("z"), none_arg()),
             "failed to get tensor (PyTorch { node: \"z\", index: 0 })");
  expect_row("without other", NodeBuilder("n", "aten::where.self").arg(node_ref("y")).arg(node_ref("x")),
             "failed to find argument");
}

}  // namespace
}  // namespace npu::importer
