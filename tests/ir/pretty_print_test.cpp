#include "npu/ir/pretty_print.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "npu/ir/graph.hpp"
#include "npu/testing/panic.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using element::ElementKind;
using element::ElementType;
using tensor::Buffer;
using tensor::TensorLike;
using tensor::TensorOrigin;
using tensor::TensorSource;
using shape::Shape;
using npu::testing::panic_message;

const std::string kHead = "# Boilerplate classes that exist solely for satisfying the Python linter.\n";
const std::string kLegend =
    "# Note: Quantized types have the following representation:\n"
    "#       type(axes, (m, M), num_of_quant_parameters)\n";

ElementType f32() { return ElementType::plain(ElementKind::Float32); }

Shape strided(std::vector<std::uint64_t> sizes) {
  shape::StridedShape s;
  std::int64_t stride = 1;
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    s.axes.insert(s.axes.begin(), axis::StridedAxis{axis::AxisTag(), *it, stride});
    stride *= static_cast<std::int64_t>(*it);
  }
  return Shape(std::move(s));
}

TensorLike tensor(Shape shape, ElementType type = f32(), std::string name = "", bool data = false) {
  TensorLike t = TensorLike::from_shape(std::move(shape), std::move(type));
  t.name = std::move(name);
  t.source = TensorOrigin(TensorOrigin::None{});
  if (data) t.buffer = Buffer::from_vec(std::vector<std::uint8_t>(4, 0));
  return t;
}

kinds::Aten aten(aten::AtenOperator inner, std::vector<std::uint64_t> in, std::vector<std::uint64_t> out) {
  kinds::Aten a;
  for (auto t : in) a.inputs.push_back(T(t));
  for (auto t : out) a.outputs.push_back(T(t));
  *a.inner = std::move(inner);
  return a;
}

// The graph of the dump's worked example: input t0, a tensor w holding data,
// and Abs from t0 to t2.
Graph example() {
  Graph g;
  g.tensors.insert(T(0), tensor(strided({1, 8})));
  g.tensors.insert(T(1), tensor(strided({8}), f32(), "w", true));
  g.tensors.insert(T(2), tensor(strided({1, 8})));
  g.inputs = Ts({0});
  g.outputs = Ts({2});
  add(g, aten(aten::ops::Abs{}, {0}, {2}), "");
  return g;
}

TEST(PrettyPrint, WritesTheWorkedExample) {
  EXPECT_EQ(pretty_print(example()),
            "# Boilerplate classes that exist solely for satisfying the Python linter.\n"
            "class Aten_Abs:\n"
            "    pass\n"
            "class BufferedTensor:\n"
            "    pass\n"
            "class StridedShape:\n"
            "    pass\n"
            "class f32:\n"
            "    pass\n"
            "class Input:\n"
            "    pass\n"
            "\n"
            "# Note: Quantized types have the following representation:\n"
            "#       type(axes, (m, M), num_of_quant_parameters)\n"
            "def graph(t0: Input):\n"
            "    # Tensors with valid buffers.\n"
            "    w = BufferedTensor(StridedShape(8), f32)\n"
            "\n"
            "    # Operators\n"
            "\n"
            "    # Input:   t0 = Tensor(StridedShape(1, 8), f32)\n"
            "    # Output:  t2 = Tensor(StridedShape(1, 8), f32)\n"
            "    # inner:\n"
            "    #     Abs\n"
            "    t2 = Aten_Abs(t0)\n"
            "\n"
            "    return t2\n");
  std::string out = "kept";
  write_pretty(example(), out);
  EXPECT_EQ(out, "kept" + pretty_print(example()));
}

TEST(PrettyPrint, EmptyGraph) {
  EXPECT_EQ(pretty_print(Graph()), kHead +
                                       "class Input:\n"
                                       "    pass\n"
                                       "\n" +
                                       kLegend +
                                       "def graph():\n"
                                       "    # Operators\n"
                                       "\n"
                                       "    return ()\n");
}

TensorOrigin sources(std::vector<TensorSource> list) {
  TensorOrigin::Some some;
  for (auto& s : list) some.tensor_uids.insert(std::move(s));
  return TensorOrigin(std::move(some));
}

kinds::Einsum einsum_of(std::vector<std::uint64_t> in, std::uint64_t out) {
  kinds::Einsum e;
  for (auto t : in) e.inputs.push_back(T(t));
  e.output = T(out);
  return e;
}

// A graph whose tensors 0 .. n-1 are unbuffered 4-element f32 tensors, unnamed.
Graph with_tensors(std::uint64_t n) {
  Graph g;
  for (std::uint64_t i = 0; i < n; ++i) g.tensors.insert(T(i), tensor(strided({4})));
  return g;
}

kinds::SubGraph subgraph(std::uint64_t in, std::uint64_t out, Graph inner) {
  kinds::SubGraph s;
  s.inputs = Ts({in});
  s.outputs = Ts({out});
  *s.inner = std::move(inner);
  return s;
}

struct Case {
  std::string name;
  Graph graph;
  std::vector<std::string> present;  // exact pieces of the text, in this order
  std::vector<std::string> absent;
};

std::vector<Case> edge_cases() {
  std::vector<Case> cases;
  const std::string t4 = "Tensor(StridedShape(4), f32)";
  {
    Graph g;
    g.outputs = Ts({3});
    cases.push_back({"one output", std::move(g), {"\n    return t3\n"}, {}});
  }
  {
    Graph g;
    g.outputs = Ts({3, 4});
    cases.push_back({"two outputs", std::move(g), {"\n    return (t3, t4)\n"}, {}});
  }
  {
    Graph g = with_tensors(2);
    g.tensors.get_mut(T(0)) = tensor(strided({4}), f32(), "", true);
    g.tensors.get_mut(T(1)) = tensor(Shape(shape::UnlabeledShape{{2, 2}}),
                                     ElementType::plain(ElementKind::Bfloat16), "", true);
    g.outputs = Ts({1});
    add(g, noop(0, 1), "");
    cases.push_back({"class names byte-wise, Input last",
                     std::move(g),
                     {kHead + "class BufferedTensor:\n    pass\nclass Noop:\n    pass\nclass StridedShape:\n"
                              "    pass\nclass UnlabeledShape:\n    pass\nclass bf16:\n    pass\nclass f32:\n"
                              "    pass\nclass Input:\n    pass\n\n# Note"},
                     {}});
  }
  {
    // A Primitive's class: the words of its text's first line.
    Graph g = with_tensors(3);
    g.inputs = Ts({0});
    g.outputs = Ts({2});
    add(g, primitive(primitive::ops::Reduce{{0, 2}, primitive::PrimitiveBinaryOp::Max}, {0}, 1), "");
    add(g, primitive(primitive::ops::Pad{1, 2, 3, element::PadValue(element::PadValue::Zero{})}, {1}, 2), "");
    cases.push_back({"primitive class names", std::move(g),
                     {"class Primitive_Pad(Zero):\n", "class Primitive_Reduce_with_Max:\n",
                      "    t1 = Primitive_Reduce_with_Max(t0)", "    t2 = Primitive_Pad(Zero)(t1)"},
                     {}});
  }
  {
    Graph g;
    add(g, kinds::LegacyScheduledSubGraph{{}, {}, {}, {}, 7, std::nullopt, 0, 0}, "lonely");
    cases.push_back({"an operator without tensors", std::move(g), {"    # Operators\n\n    # lonely\n    return ()\n"},
                     {}});
  }
  {
    Graph g = with_tensors(2);
    g.tensors.get_mut(T(0)).source = sources({TensorSource::Onnx{std::string(60, 'a')}});
    g.inputs = Ts({0});
    g.outputs = Ts({1});
    add(g, noop(0, 1), "");
    cases.push_back(
        {"one long item stays on one line", std::move(g), {"    t1 = Noop(t0(\"" + std::string(60, 'a') + "\"))\n"}, {}});
  }
  for (const std::size_t second : {19, 20}) {
    // t0("a..a") and t1("b..b"): 6 bytes each around the names, 19 + second between them.
    Graph g = with_tensors(3);
    g.tensors.get_mut(T(0)).source = sources({TensorSource::Onnx{std::string(19, 'a')}});
    g.tensors.get_mut(T(1)).source = sources({TensorSource::Onnx{std::string(second, 'b')}});
    g.outputs = Ts({2});
    add(g, einsum_of({0, 1}, 2), "");
    const std::string a = "t0(\"" + std::string(19, 'a') + "\")";
    const std::string b = "t1(\"" + std::string(second, 'b') + "\")";
    if (second == 19) {
      cases.push_back({"items of 50 bytes on one line", std::move(g), {"    t2 = Einsum(" + a + ", " + b + ")\n\n"}, {}});
    } else {
      cases.push_back({"items of 51 bytes one per line",
                       std::move(g),
                       {"    # Inputs:  t0 = " + t4 + "\n    #          t1 = " + t4 + "\n    # Output:  t2 = " + t4 +
                            "\n",
                        "    t2 = Einsum(\n        " + a + ",\n        " + b + "\n    )\n\n"},
                       {}});
    }
  }
  {
    Graph g = with_tensors(2);
    g.tensors.get_mut(T(0)) = tensor(strided({4}), f32(), "x", true);
    g.inputs = Ts({0});
    g.outputs = Ts({1});
    add(g, noop(0, 1), "");
    cases.push_back({"a named tensor",
                     std::move(g),
                     {"def graph(t0: Input):\n", "    x = BufferedTensor(StridedShape(4), f32)\n",
                      "    # Input:   x  = BufferedTensor(StridedShape(4), f32)\n    # Output:  t1 = " + t4 + "\n",
                      "    t1 = Noop(t0)\n"},
                     {}});
  }
  {
    // Noop 0 and 1 feed each other; Noop 2 stands apart.
    Graph g = with_tensors(4);
    g.outputs = Ts({1, 2, 3});
    add(g, noop(1, 2), "");
    add(g, noop(2, 1), "");
    add(g, noop(0, 3), "");
    cases.push_back({"operators on a cycle are left out",
                     std::move(g),
                     {"    t3 = Noop(t0)\n\n    return (t1, t2, t3)\n"},
                     {"t2 = Noop", "t1 = Noop"}});
  }
  {
    Graph g = with_tensors(2);
    g.tensors.get_mut(T(0)).element_type =
        ElementType::quantized(ElementKind::Int8, std::vector<element::QuantizationParameter>(16, {-1.0, 0.5}),
                               {axis::AxisIndex{1}});
    g.tensors.get_mut(T(1)).element_type = ElementType::quantized(ElementKind::Int8, {}, {axis::AxisIndex{1}});
    g.outputs = Ts({1});
    add(g, noop(0, 1), "");
    cases.push_back({"quantized types",
                     std::move(g),
                     {"class AxisIndex:\n",
                      "    # Input:   t0 = Tensor(StridedShape(4), i8([AxisIndex(1)], (-1, 0.5), 16))\n"
                      "    # Output:  t1 = Tensor(StridedShape(4), i8([AxisIndex(1)], None, 0))\n"},
                     {}});
  }
  {
    shape::ProjectionShape p;
    const auto axes = [](const char* label, std::uint64_t size) {
      return shape::StridedAxes{{axis::StridedAxis{axis::AxisTag::from_label_text(label), size, 1}}, 0};
    };
    p.chip_shape = axes("W", 2);
    p.cluster_shape = axes("H", 4);
    p.in_slice_shape = axes("C", 8);
    p.in_slice_shape.axes.push_back(axis::StridedAxis{axis::AxisTag::from_label_text("N"), 3, 8});
    p.tail_shape_alignment = 32;
    Graph g = with_tensors(2);
    g.tensors.get_mut(T(0)).shape = Shape(std::move(p));
    g.tensors.get_mut(T(1)).shape = Shape(shape::DynamicUnlabeledShape{{symbolic::SymExpr::var("s0"), symbolic::SymExpr::constant(4)}});
    g.outputs = Ts({1});
    add(g, noop(0, 1), "");
    cases.push_back({"projection and dynamic sizes",
                     std::move(g),
                     {"    # Input:   t0 = Tensor(ProjectionShape(\"W=2 | H=4 |  | C=8, N=3 |  [32]\"), f32)\n"
                      "    # Output:  t1 = Tensor(DynamicUnlabeledShape(s0, 4), f32)\n"},
                     {}});
  }
  {
    Graph g = with_tensors(5);
    g.tensors.get_mut(T(0)).source = sources({TensorSource::Onnx{"a"}});
    g.tensors.get_mut(T(1)).source = sources({TensorSource::Onnx{"b"}, TensorSource::PyTorch{"x", 1}});
    g.tensors.get_mut(T(2)).source = sources({});
    g.tensors.get_mut(T(3)).source = TensorOrigin(TensorOrigin::Unknown{});
    g.outputs = Ts({4});
    add(g, einsum_of({0, 1, 2, 3}, 4), "");
    cases.push_back({"source annotations",
                     std::move(g),
                     {"    t4 = Einsum(t0(\"a\"), t1({\"b\", \"(x, 1)\"}), t2({}), t3)\n"},
                     {}});
  }
  {
    // References of eight bytes and more, with and without an annotation.
    Graph g;
    for (const std::uint64_t t : {9999999ULL, 10000000ULL, 123456789012ULL}) g.tensors.insert(T(t), tensor(strided({4})));
    g.tensors.get_mut(T(10000000)).source = sources({TensorSource::Onnx{"b"}});
    g.inputs = Ts({9999999, 10000000});
    g.outputs = Ts({123456789012});
    add(g, einsum_of({10000000, 9999999}, 123456789012), "");
    cases.push_back({"long references",
                     std::move(g),
                     {"def graph(t9999999: Input, t10000000: Input):\n",
                      "    # Inputs:  t10000000     = " + t4 + "\n    #          t9999999      = " + t4 +
                          "\n    # Output:  t123456789012 = " + t4 + "\n",
                      "    t123456789012 = Einsum(t10000000(\"b\"), t9999999)\n\n    return t123456789012\n"},
                     {}});
  }
  {
    Graph g = with_tensors(2);
    g.outputs = Ts({1});
    add(g, kinds::LowLevelJoin{Ts({0}), T(1), axis::AxisIndex{3}}, "blocks/join");
    cases.push_back({"details are the display text after its first line",
                     std::move(g),
                     {"    # blocks/join\n    # Input:   t0 = " + t4 + "\n    # Output:  t1 = " + t4 +
                      "\n    # axis: 3\n    t1 = LowLevelJoin(t0)\n\n"},
                     {}});
  }
  {
    Graph g = with_tensors(3);
    g.outputs = Ts({2});
    aten::ops::AddScalar add_scalar;
    add(g, aten(add_scalar, {0}, {1}), "");
    add(g, aten(aten::ops::Relu{}, {1}, {2}), "");
    cases.push_back({"aten classes and dependency order",
                     std::move(g),
                     {"class Aten_AddScalar:\n    pass\nclass Aten_Relu:\n", "    # inner:\n    #     AddScalar {\n",
                      "    t1 = Aten_AddScalar(t0)\n", "    t2 = Aten_Relu(t1)\n"},
                     {}});
  }
  {
    // In dependency order the SubGraph without tensors (and so without a
    // call) comes first; the other one still calls subgraph1.
    Graph g = with_tensors(2);
    g.outputs = Ts({1});
    add(g, subgraph(0, 1, with_tensors(0)), "");
    add(g, kinds::SubGraph{}, "bare");
    cases.push_back({"a SubGraph without tensors keeps its number",
                     std::move(g),
                     {"    def subgraph0():\n", "    def subgraph1():\n", "    # bare\n    # Input:   t0",
                      "    t1 = SubGraph(t0, subgraph1)\n"},
                     {}});
  }
  return cases;
}

TEST(PrettyPrint, EdgeCases) {
  for (const Case& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = pretty_print(c.graph);
    std::size_t from = 0;
    for (const std::string& piece : c.present) {
      const std::size_t at = text.find(piece, from);
      EXPECT_NE(at, std::string::npos) << "missing:\n" << piece << "\nin:\n" << text;
      if (at != std::string::npos) from = at + piece.size();
    }
    for (const std::string& piece : c.absent) EXPECT_EQ(text.find(piece), std::string::npos) << piece;
  }
}

// An outer graph with two SubGraph operators, the first holding a graph that
// holds one more.
Graph nested() {
  Graph innermost = with_tensors(2);
  innermost.inputs = Ts({0});
  innermost.outputs = Ts({1});
  add(innermost, noop(0, 1), "");

  Graph middle = with_tensors(2);
  middle.inputs = Ts({0});
  middle.outputs = Ts({1});
  add(middle, subgraph(0, 1, std::move(innermost)), "");

  Graph outer = with_tensors(3);
  outer.inputs = Ts({0});
  outer.outputs = Ts({2});
  add(outer, subgraph(0, 1, std::move(middle)), "");
  add(outer, subgraph(1, 2, with_tensors(0)), "");
  return outer;
}

TEST(PrettyPrint, NestsSubGraphFunctionsWithNamesPerFunction) {
  const std::string t4 = "Tensor(StridedShape(4), f32)";
  EXPECT_EQ(pretty_print(nested()),
            kHead + "class Noop:\n    pass\nclass SubGraph:\n    pass\nclass Input:\n    pass\n\n" + kLegend +
                "def graph(t0: Input):\n"
                "    # Operators\n"
                "\n"
                "    # Inner definitions of `SubGraph` operators.\n"
                "\n"
                "    def subgraph0(t0: Input):\n"
                "        # Operators\n"
                "\n"
                "        # Inner definitions of `SubGraph` operators.\n"
                "\n"
                "        def subgraph0(t0: Input):\n"
                "            # Operators\n"
                "\n"
                "            # Input:   t0 = " + t4 + "\n"
                "            # Output:  t1 = " + t4 + "\n"
                "            t1 = Noop(t0)\n"
                "\n"
                "            return t1\n"
                "\n"
                "        # Input:   t0 = " + t4 + "\n"
                "        # Output:  t1 = " + t4 + "\n"
                "        t1 = SubGraph(t0, subgraph0)\n"
                "\n"
                "        return t1\n"
                "\n"
                "    def subgraph1():\n"
                "        # Operators\n"
                "\n"
                "        return ()\n"
                "\n"
                "    # Input:   t0 = " + t4 + "\n"
                "    # Output:  t1 = " + t4 + "\n"
                "    t1 = SubGraph(t0, subgraph0)\n"
                "\n"
                "    # Input:   t1 = " + t4 + "\n"
                "    # Output:  t2 = " + t4 + "\n"
                "    t2 = SubGraph(t1, subgraph1)\n"
                "\n"
                "    return t2\n");
}

TEST(PrettyPrint, Aborts) {
  Graph missing = with_tensors(1);
  missing.outputs = Ts({1});
  add(missing, noop(0, 1), "");
  EXPECT_EQ(panic_message([&] { pretty_print(missing); }), "no tensor exists for 1");

  Graph wide = with_tensors(2);
  wide.tensors.get_mut(T(0)).name = std::string(65536, 'n');
  wide.outputs = Ts({1});
  add(wide, noop(0, 1), "");
  EXPECT_EQ(panic_message([&] { pretty_print(wide); }), "Formatting argument out of range");
  wide.tensors.get_mut(T(0)).name = std::string(65535, 'n');
  EXPECT_NE(pretty_print(wide).find(std::string(65535, 'n') + " = "), std::string::npos);
}

TEST(PrettyPrint, AxesTexts) {
  const std::vector<axis::StridedAxis> axes = {{axis::AxisTag::from_label_text("W"), 4, 1},
                                               {axis::AxisTag::from_label_text("H"), 2, 4}};
  std::string out;
  append_axes_text(out, axes);
  EXPECT_EQ(out, "W=4, H=2");
  EXPECT_EQ(named_axes_text("lhs", axes), "lhs=[W=4, H=2]");
  EXPECT_EQ(named_axes_text("rhs", {}), "rhs=[]");
}

}  // namespace
}  // namespace npu::ir
