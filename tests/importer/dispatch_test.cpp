/*
 * Feeds single hand-built nodes to aten_op_import_dispatch and checks what comes back: the
 * operator with its attributes, the input and output tensor indices, or the error text. The
 * fixture registers x, y and two outputs of n first, because the dispatch resolves node references
 * and outputs through the context. Its run helper then builds a node and dispatches it under the
 * name n. Tests that need other registrations make their own ImportFixture. The closing tests
 * check which overload names are supported and what happens to a target outside that set.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

#include "npu/base/panic.hpp"
#include "npu/importer/custom.hpp"
#include "npu/importer/dispatch.hpp"
#include "npu/importer/testing/fixture.hpp"

namespace npu::importer {
namespace {

using namespace testing;
using aten::AtenOperator;
using aten::AtenScalar;
namespace ops = aten::ops;

using testing::error_of;

// A context with x, y and the node's outputs registered.
struct Rows : ::testing::Test {
  // Must stay above the indices: members are initialised in declaration order, and the next line
  // calls f.output.
  ImportFixture f;
  // Both output slots of n are registered, so one fixture serves operators with one output and
  // with two; r->outputs then shows how many the operator took.
  TensorIndex x = f.output("x"), y = f.output("y"), out0 = f.output("n", 0), out1 = f.output("n", 1);
  base::Result<AtenImport> run(NodeBuilder b) {
    // The dispatch below gets the fixed name n, so a node with another name has to call
    // aten_op_import_dispatch directly.
    fx::Node node = b.build();
    return aten_op_import_dispatch(node, "n", f.context);
  }
};

TEST_F(Rows, AddTensor) {
  // A positional third argument is not the keyword-only alpha.
  auto r = run(NodeBuilder("n", "aten::add.Tensor").arg(node_ref("x")).arg(node_ref("y")).arg(int_arg(2)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The expected alpha is the default 1, although the third positional argument was 2.
  EXPECT_EQ(r->inner, AtenOperator(ops::AddTensor{AtenScalar::integer(1)}));
  EXPECT_EQ(r->inputs, (std::vector{x, y}));
  EXPECT_EQ(r->outputs, (std::vector{out0}));
  // A literal second operand becomes a new 0-d RawInt64 tensor.
  auto lit = run(NodeBuilder("n", "aten::add.Tensor").arg(node_ref("x")).arg(int_arg(3)));
  ASSERT_TRUE(lit.has_value());
  ASSERT_EQ(lit->inputs.size(), 2u);
  // The dispatch added the literal to the context it was given, so the new index resolves there.
  const auto& c = f.context.tensors.get(lit->inputs[1]);
  EXPECT_EQ(c.element_type, element::ElementType::plain(element::ElementKind::RawInt64));
  EXPECT_TRUE(c.shape.is<shape::kinds::WrappedScalarShape>());
  EXPECT_EQ(c.buffer.data<std::int64_t>()[0], 3);
}

TEST_F(Rows, AddInPlaceReadsAlphaFirst) {
  // Alpha 2 fails before the (missing) outputs are looked up.
  fx::Node node = NodeBuilder("m", "aten::add_.Tensor")
                      .arg(node_ref("x"))
                      .arg(node_ref("y"))
                      .kwarg("alpha", int_arg(2))
                      .build();
  auto r = aten_op_import_dispatch(node, "m", f.context);
  EXPECT_TRUE(error_of(r).starts_with("alpha Int(2) is not default value 1, ")) << error_of(r);
  auto ok = run(NodeBuilder("n", "aten::add_.Tensor")
                    .arg(node_ref("x"))
                    .arg(node_ref("y"))
                    .kwarg("alpha", float_arg(1.0)));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // A float 1.0 passes as the default 1 and keeps its floating kind in the operator.
  EXPECT_EQ(ok->inner, AtenOperator(ops::Add_Tensor{AtenScalar::floating(1.0)}));
  // Bool true is refused although it is numerically 1, so the kind of the scalar counts as well as
  // its value.
  EXPECT_TRUE(error_of(run(NodeBuilder("n", "aten::add_.Tensor")
                               .arg(node_ref("x"))
                               .arg(node_ref("y"))
                               .kwarg("alpha", bool_arg(true))))
                  .starts_with("alpha Bool(true) is not default value 1, "));
}

TEST_F(Rows, TableOfCases) {
  struct Case {
    const char* what;
    NodeBuilder node;
    // Decides which check a row gets: with a value the import must succeed, without one the error
    // must match in full, not just by prefix.
    std::optional<AtenOperator> inner;  // else the error
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"add.Scalar default alpha", NodeBuilder("n", "aten::add.Scalar").arg(node_ref("x")).arg(float_arg(0.5)),
                   AtenOperator(ops::AddScalar{AtenScalar::floating(0.5), AtenScalar::integer(1)}), ""});
  cases.push_back({"add.Scalar without other", NodeBuilder("n", "aten::add.Scalar").arg(node_ref("x")), std::nullopt,
                   "failed to find argument"});
  cases.push_back({"any.dim", NodeBuilder("n", "aten::any.dim").arg(node_ref("x")).arg(int_arg(-1)),
                   AtenOperator(ops::AnyDim{-1, false}), ""});
  // An explicit None is not the same as an omitted keepdim: the row above falls back to false,
  // while None reaches the bool conversion and fails.
  cases.push_back({"any.dim keepdim None",
                   NodeBuilder("n", "aten::any.dim").arg(node_ref("x")).arg(int_arg(1)).arg(none_arg()), std::nullopt,
                   "incompatible argument type for bool, input is None"});
  // An integer 1 is not widened to a float, so p has to arrive as a floating literal.
  cases.push_back({"native_dropout p 1",
                   NodeBuilder("n", "aten::native_dropout").arg(node_ref("x")).arg(int_arg(1)).arg(bool_arg(true)),
                   std::nullopt, "incompatible argument type for f64, input is Int(1)"});
  // Here None is a legal value for train, but the argument has to be present, as the next row
  // shows.
  cases.push_back({"native_dropout train None",
                   NodeBuilder("n", "aten::native_dropout").arg(node_ref("x")).arg(float_arg(0.5)).arg(none_arg()),
                   AtenOperator(ops::NativeDropout{0.5, std::nullopt}), ""});
  cases.push_back({"native_dropout without train",
                   NodeBuilder("n", "aten::native_dropout").arg(node_ref("x")).arg(float_arg(0.5)), std::nullopt,
                   "failed to find argument"});
  // Only the window {3} is given. The omitted values become {0}, {0}, false and true; none of them
  // is derived from the window size.
  cases.push_back({"avg_pool1d defaults", NodeBuilder("n", "aten::avg_pool1d").arg(node_ref("x")).arg(ints_arg({3})),
                   AtenOperator(ops::AvgPool1d{{3}, {0}, {0}, false, true}), ""});
  cases.push_back({"adaptive_avg_pool1d",
                   NodeBuilder("n", "aten::adaptive_avg_pool1d").arg(node_ref("x")).arg(ints_arg({4})),
                   AtenOperator(ops::AdaptiveAvgPool1d{{4}}), ""});
  cases.push_back({"abs", NodeBuilder("n", "aten::abs").arg(node_ref("x")), AtenOperator(ops::Abs{}), ""});
  // The fixture has no z. A plain node reference stands for output 0, hence the index in the
  // message.
  cases.push_back({"acos of an unregistered node", NodeBuilder("n", "aten::acos").arg(node_ref("z")), std::nullopt,
                   "failed to get tensor (PyTorch { node: \"z\", index: 0 })"});
  // Fails one step earlier than the z row: None yields no tensor index, so there is nothing to
  // look up.
  cases.push_back({"abs of None", NodeBuilder("n", "aten::abs").arg(none_arg()), std::nullopt,
                   "failed to get tensor index"});
  // Not const, because each row's node is moved into run.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(std::move(c.node));
    if (c.inner) {
      // A failed ASSERT leaves the whole test, so later rows do not run; the trace names the row
      // that stopped it.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->inner, *c.inner);
      EXPECT_EQ(r->inputs.front(), x);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

TEST_F(Rows, NativeDropoutHasTwoOutputs) {
  auto r = run(NodeBuilder("n", "aten::native_dropout").arg(node_ref("x")).arg(float_arg(0.1)).arg(bool_arg(false)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outputs, (std::vector{out0, out1}));
  ImportFixture g;
  g.output("x");
  // Only output 0 of d is registered, so the lookup of output 1 has to fail even though the
  // arguments are valid.
  g.output("d", 0);
  fx::Node node = NodeBuilder("d", "aten::native_dropout").arg(node_ref("x")).arg(float_arg(0.1)).arg(bool_arg(false)).build();
  EXPECT_EQ(error_of(aten_op_import_dispatch(node, "d", g.context)),
            "failed to get tensor (PyTorch { node: \"d\", index: 1 })");
}

TEST(Dispatch, MembershipAndVariants) {
  std::size_t members = 0;
  // Counting starts at 1, and each variant's numeric value must equal its position in the name
  // table. Reordering the table or the enumeration alone breaks this.
  for (std::size_t k = 1; k <= 191; ++k) {
    std::string_view name = aten::kAtenOverloads[k];
    ASSERT_TRUE(supported_aten_ops(name)) << name;
    EXPECT_EQ(static_cast<std::size_t>(*supported_aten_variant(name)), k) << name;
    ++members;
  }
  EXPECT_EQ(members, 191u);
  // Names match exactly: a missing overload suffix, a trailing space or an empty string is enough
  // to be unsupported.
  for (const char* name : {"aten::add", "aten::relu_", "aten::add.Tensor ", "norvane::sparse_select", ""})
    EXPECT_FALSE(supported_aten_ops(name)) << name;
  // The overload suffix and the in-place underscore each select a different variant.
  EXPECT_NE(supported_aten_variant("aten::mean"), supported_aten_variant("aten::mean.dim"));
  EXPECT_NE(supported_aten_variant("aten::copy"), supported_aten_variant("aten::copy_"));
}

TEST(Dispatch, OutsideTheSet) {
  ImportFixture f;
  f.output("x");
  for (const char* name : {"aten::add", "aten::relu_", "aten::add.Tensor "}) {
    fx::Node node = NodeBuilder("n", name).arg(node_ref("x")).build();
    EXPECT_TRUE(error_of(aten_op_import_dispatch(node, "n", f.context)).starts_with("Not importable, Node { ")) << name;
  }
  fx::Node method = NodeBuilder("n", "x").build();
  // Replaces the function target with a string one. The dispatch treats that as a broken
  // precondition and panics instead of returning an error, so callers must not pass such nodes.
  method.target = fx::Target(fx::target::Str{"add"});
  try {
    (void)aten_op_import_dispatch(method, "n", f.context);
    ADD_FAILURE() << "no abort";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.message(), "internal error: entered unreachable code");
  }
}

}  // namespace
}  // namespace npu::importer
