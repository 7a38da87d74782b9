/*
 * Checks the records that hold a captured graph: which nodes an argument, a node or a graph refers
 * to, the texts of operations, the debug forms, and the ownership of object handles. No
 * interpreter is needed, because the handles wrap the addresses of static bytes and their release
 * function only counts. The records are move-only through these handles, so the builders move
 * arguments into nodes and nodes into graphs. Tests that check releases set the shared counter to
 * 0 first.
 */
#include "npu/fx/gm.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"

namespace npu::fx {
namespace {

// Handles over fake objects: the addresses of these bytes, released by
// counting.
int released = 0;
// It never touches the pointer, so the fake addresses can't be mistaken for real objects.
void count_release(PyObjectPtr) noexcept { ++released; }
unsigned char objects[8];
ObjectHandle handle(int i) { return ObjectHandle(reinterpret_cast<PyObjectPtr>(&objects[i]), &count_release); }
// The address differs between runs, so expected texts must be put together with this instead of
// being written out.
std::string py(int i) { return fmt::format("Py({:#x})", reinterpret_cast<std::uintptr_t>(&objects[i])); }

Argument node_arg(std::string name) { return arg::Node{std::move(name)}; }

// A list of move-only arguments (an initializer list would copy them).
template <class... A>
std::vector<Argument> args_of(A&&... a) {
  // The fold over the comma operator pushes from left to right, which keeps the arguments in call
  // order.
  std::vector<Argument> out;
  (out.push_back(std::forward<A>(a)), ...);
  return out;
}

Node make_node(std::string name, Op op, std::vector<Argument> args = {}) {
  Node n;
  n.name = std::move(name);
  n.op = op;
  // Reads the name from the node, because the parameter has already been moved from.
  n.target = target::Str{n.name};
  n.args = std::move(args);
  return n;
}

template <class... N>
Graph make_graph(N&&... nodes) {
  Graph g;
  // Takes the node by value, so that a temporary is moved in and not copied. A second node with
  // the same name would replace the first.
  auto add = [&](Node n) {
    // The key is copied out before the call, since the node that owns the name is moved into the
    // map there.
    std::string name = n.name;
    g.named_nodes.insert_or_assign(std::move(name), std::move(n));
  };
  (add(std::forward<N>(nodes)), ...);
  return g;
}

using Names = std::vector<std::string>;

TEST(FxRecords, ArgumentNodes) {
  struct Case {
    Argument argument;
    Names expected;
  };
  // Lists and tuples give their names in order and optional ones skip the empty slots, so (a,
  // none, b) gives a, b. Arguments that hold numbers, symbols or nothing refer to no node.
  Case cases[] = {
      {node_arg("x"), {"x"}},
      {arg::NodeList{{"a", "b"}}, {"a", "b"}},
      {arg::NodeTuple{{}}, {}},
      {arg::OptionalNodeList{{"a", std::nullopt, "b"}}, {"a", "b"}},
      {arg::OptionalNodeTuple{{std::nullopt, "c"}}, {"c"}},
      {arg::NoneList{3}, {}},
      {arg::NoneTuple{1}, {}},
      {arg::Int{4}, {}},
      {arg::VecSym{{SymExpr::var("s0")}}, {}},
      {arg::EmptyList{}, {}},
      {arg::None{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.argument.nodes(), c.expected) << base::debug_string(c.argument);
}

TEST(FxRecords, ReferencedNodesRepeatNamesAndFollowKeywordArguments) {
  // The name x appears twice on purpose: references are not made unique, and the float adds none.
  Node n = make_node("add", Op::CallFunction, args_of(node_arg("x"), arg::NodeList{{"y", "x"}}, arg::Float{1.0}));
  EXPECT_EQ(n.referenced_nodes(), (Names{"x", "y", "x"}));
  // Keyword arguments follow the positional ones in the order they were inserted. The keys go in
  // as out, alpha, others and z comes before w; sorted keys would put others before out and give w
  // first.
  n.kwargs.insert_or_assign("out", node_arg("z"));
  n.kwargs.insert_or_assign("alpha", arg::Int{2});
  n.kwargs.insert_or_assign("others", arg::OptionalNodeTuple{{std::nullopt, "w"}});
  EXPECT_EQ(n.referenced_nodes(), (Names{"x", "y", "x", "z", "w"}));
}

TEST(FxRecords, GraphQueries) {
  // The output node's tuple is looked into, so the output names are f and a, not the name of the
  // output node itself.
  Graph g = make_graph(make_node("a", Op::Placeholder), make_node("b", Op::Placeholder),
                       make_node("f", Op::CallFunction, args_of(node_arg("a"), node_arg("b"))),
                       make_node("output", Op::Output, args_of(arg::NodeTuple{{"f", "a"}})));
  EXPECT_EQ(g.placeholder_names(), (Names{"a", "b"}));
  EXPECT_EQ(g.output_names(), (Names{"f", "a"}));
  // An assert, because the next line dereferences the result; an unknown name gives a null
  // pointer.
  ASSERT_NE(g.node("f"), nullptr);
  EXPECT_EQ(g.node("f")->op, Op::CallFunction);
  EXPECT_EQ(g.node("missing"), nullptr);

  // A graph that has neither placeholders nor an output node answers both queries with an empty
  // list, and a constant fetched with GetAttr doesn't count as a placeholder.
  Graph constants = make_graph(make_node("c", Op::GetAttr), make_node("g", Op::CallFunction, args_of(node_arg("c"))));
  EXPECT_EQ(constants.placeholder_names(), Names{});
  EXPECT_EQ(constants.output_names(), Names{});
  // Two output nodes: their references are concatenated in graph order.
  Graph twice = make_graph(make_node("o1", Op::Output, args_of(node_arg("x"))),
                           make_node("o2", Op::Output, args_of(node_arg("y"))));
  EXPECT_EQ(twice.output_names(), (Names{"x", "y"}));
}

TEST(FxRecords, OpTexts) {
  const std::pair<Op, std::string_view> table[] = {
      {Op::Placeholder, "placeholder"}, {Op::CallFunction, "call_function"}, {Op::CallMethod, "call_method"},
      {Op::CallModule, "call_module"},  {Op::GetAttr, "get_attr"},           {Op::Output, "output"},
  };
  // Checks both directions from one table, so the two functions must stay inverse. Unknown texts
  // give an empty optional, and matching heeds case.
  for (const auto& [op, text] : table) {
    EXPECT_EQ(op_text(op), text);
    EXPECT_EQ(op_from_text(text), op);
  }
  EXPECT_EQ(op_from_text("foo"), std::nullopt);
  EXPECT_EQ(op_from_text("Placeholder"), std::nullopt);
}

TEST(FxRecords, DebugFormsOfValues) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Floats keep a decimal point, as in 1.0, or switch to an exponent, as in 1e-5 and 1e20. Strings
  // are quoted with escapes, an absent device index prints as None, and a symbolic argument prints
  // under the name SymExpr.
  const Case cases[] = {
      {base::debug_string(Device(Device::Cpu{})), "Cpu(None)"},
      {base::debug_string(Device(Device::Cuda{0})), "Cuda(Some(0))"},
      {base::debug_string(Dtype::Bfloat16), "Bfloat16"},
      {base::debug_string(MemoryFormat::ChannelsLast3d), "ChannelsLast3d"},
      {base::debug_string(Argument(arg::VecFloat{{1.0, 1e-5, 0.5, 1e20}})), "VecFloat([1.0, 1e-5, 0.5, 1e20])"},
      {base::debug_string(Argument(arg::VecBool{{true, false}})), "VecBool([true, false])"},
      {base::debug_string(Argument(arg::OptionalNodeList{{"a", std::nullopt}})),
       "OptionalNodeList([Some(\"a\"), None])"},
      {base::debug_string(Argument(arg::NoneTuple{2})), "NoneTuple(2)"},
      {base::debug_string(Argument(arg::Sym{SymExpr::binop(SymExprOp::Mul, SymExpr::constant(2), SymExpr::var("n"))})),
       "SymExpr(BinOp { op: Mul, args: (Const(2), Var(\"n\")) })"},
      {base::debug_string(Argument(arg::Device{Device::Mps{}})), "Device(Mps(None))"},
      {base::debug_string(Argument(arg::EmptyList{})), "EmptyList"},
      {base::debug_string(Argument(arg::None{})), "None"},
      {base::debug_string(Argument(node_arg("say \"hi\"\n"))), "Node(\"say \\\"hi\\\"\\n\")"},
      {base::debug_string(Target(target::Str{"add"})), "Str(\"add\")"},
      {base::debug_string(Target(target::Custom{CustomFn{"f", nullptr}})), "CustomFn(CustomFn(f))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(FxRecords, DebugFormsWithHandles) {
  released = 0;
  {
    // The inner block makes the records die before the count is checked. Handles 0 to 2 sit in
    // temporaries that end with their statement; 3 to 7 are owned by the graph and what it
    // contains, which gives 8 releases.
    EXPECT_EQ(base::debug_string(Target(TorchOp{"aten::add.Tensor", handle(0)})),
              "TorchOp(\"aten::add.Tensor\", " + py(0) + ")");
    EXPECT_EQ(base::debug_string(Target(BuiltinFn{"mul", handle(1)})), "BuiltinFn(\"mul\", " + py(1) + ")");
    EXPECT_EQ(base::debug_string(Argument(arg::Value{handle(2)})), "Value(" + py(2) + ")");

    TensorMeta meta;
    meta.shape = {SymExpr::constant(2), SymExpr::var("s0")};
    meta.dtype = Dtype::Int64;
    meta.stride = {SymExpr::var("s0"), SymExpr::constant(1)};
    meta.memory_format = MemoryFormat::ContiguousFormat;
    meta.qparams.insert_or_assign("scale", handle(3));

    Node n = make_node("mul", Op::CallFunction, args_of(node_arg("x"), arg::Int{2}));
    n.origin = handle(4);
    n.target = BuiltinFn{"mul", handle(5)};
    n.kwargs.insert_or_assign("alpha", arg::Float{0.5});
    n.meta.insert_or_assign("val", handle(6));
    // Starts with an empty vector and pushes, because an initializer list would have to copy the
    // metadata, and its handle can't be copied.
    n.tensor_meta = std::vector<TensorMeta>{};
    n.tensor_meta->push_back(std::move(meta));
    n.users = {"output"};
    Graph g;
    g.origin = handle(7);
    g.named_nodes.insert_or_assign("mul", std::move(n));
    EXPECT_EQ(base::debug_string(g),
              "Graph { origin: " + py(7) + ", named_nodes: {\"mul\": Node { origin: " + py(4) +
                  ", name: \"mul\", op: CallFunction, target: BuiltinFn(\"mul\", " + py(5) +
                  "), args: [Node(\"x\"), Int(2)], kwargs: {\"alpha\": Float(0.5)}, stack_trace: None, meta: "
                  "{\"val\": " + py(6) +
                  "}, tensor_meta: Some([TensorMeta { shape: [Const(2), Var(\"s0\")], dtype: Int64, requires_grad: "
                  "false, stride: [Var(\"s0\"), Const(1)], memory_format: Some(ContiguousFormat), is_quantized: "
                  "false, qparams: {\"scale\": " + py(3) + "} }]), users: [\"output\"] }} }");
  }
  // Every handle of the records above was given back exactly once.
  EXPECT_EQ(released, 8);
}

TEST(FxRecords, HandlesMoveAndReleaseOnce) {
  released = 0;
  ObjectHandle a = handle(0);
  // Moving empties the source, so only b releases the object later.
  ObjectHandle b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), reinterpret_cast<PyObjectPtr>(&objects[0]));
  // The temporary is left empty by the move, so its end adds nothing to the count.
  b = handle(1);  // the first object is given back
  EXPECT_EQ(released, 1);
  // Gives up ownership without releasing, so the caller now holds the pointer. The reset that
  // follows finds an empty handle and the count stays at 1.
  PyObjectPtr taken = b.take();
  EXPECT_EQ(taken, reinterpret_cast<PyObjectPtr>(&objects[1]));
  b.reset();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(base::debug_string(ObjectHandle()), "Py(0x0)");
}

TEST(FxRecords, TensorBytesViewTheirRange) {
  const unsigned char storage[4] = {1, 2, 3, 4};
  // The view is only an address and a length and owns nothing, so the array must outlive it.
  // Starting one byte in with length 3 covers the values 2, 3 and 4.
  TensorBytes view{reinterpret_cast<std::uintptr_t>(storage) + 1, 3};
  ASSERT_EQ(view.bytes().size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>(view.bytes()[0]), 2);
  // Address 0 with length 0 must give an empty range.
  EXPECT_TRUE((TensorBytes{0, 0}).bytes().empty());
}

}  // namespace
}  // namespace npu::fx
