/*
 * Checks the import of a graph in its two steps. First import_nodes turns each node's tensor metas
 * into tensors and registers them by node name and output index, asking the loader for the data of
 * get_attr nodes. Then import_call_function turns one named node into operators, resolving its
 * arguments through that context, so it has to come second. The tests read the context back with
 * find_output and tensors.get, and compare error texts for graphs that cannot be imported.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

#include "npu/base/debug.hpp"
#include "npu/base/log.hpp"
#include "npu/importer/node_import.hpp"
#include "npu/importer/testing/fixture.hpp"
#include "npu/shape/queries.hpp"

namespace npu::importer {
namespace {

using namespace testing;
using testing::error_of;

// A successful answer without data: a get_attr node then keeps an empty buffer instead of failing
// the import.
const ParameterLoader kNoParameters = [](std::string_view) -> base::Result<std::optional<ModuleTensorData>> {
  return std::nullopt;
};

// A loader over one block of `bytes` bytes for every name, at `storage_offset`.
ParameterLoader block_loader(std::shared_ptr<tensor::MemoryBlock> block, std::uint64_t bytes,
                             std::uint64_t storage_offset = 0) {
  // Captures by value, so the returned loader shares ownership of the block after this function's
  // parameters are gone.
  return [=](std::string_view) -> base::Result<std::optional<ModuleTensorData>> {
    // The window starts at byte 0 and is counted in bytes, while storage_offset is counted in
    // elements.
    return ModuleTensorData{block, 0, bytes, storage_offset};
  };
}

// If the shape has no strided form, value_of throws and the test ends with that error's message.
const shape::StridedShape& strided(const tensor::TensorLike& t) { return *value_of(shape::as_strided(t.shape)); }

TEST(NodeImport, OneTensorPerOutputInGraphOrder) {
  GraphBuilder g;
  g.placeholder("x", {2, 3});
  // Two metas give this node two tensors, which take the indices 1 and 2 after x.
  g.call(NodeBuilder("pair", "aten::max.dim").arg(node_ref("x")).arg(int_arg(1)), {{2}, {2}});
  g.getitem("second", "pair", 1, {2});
  g.output({"second"});
  fx::Graph graph = g.build();
  auto context = import_nodes(graph, kNoParameters);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  const TensorIndex x = *context->find_output("x", 0);
  EXPECT_EQ(x, TensorIndex{0});
  EXPECT_EQ(*context->find_output("pair", 0), TensorIndex{1});
  EXPECT_EQ(*context->find_output("pair", 1), TensorIndex{2});
  // The getitem stands for the element it selects; its own tensor stays, unreferenced.
  EXPECT_EQ(*context->find_output("second", 0), TensorIndex{2});
  // One tensor for x, two for pair and one for the getitem itself.
  EXPECT_EQ(context->tensors.size(), 4u);

  const tensor::TensorLike& t = context->tensors.get(x);
  EXPECT_EQ(t.element_type, element::ElementType::plain(element::ElementKind::Float32));
  ASSERT_EQ(strided(t).axes.size(), 2u);
  EXPECT_EQ(strided(t).axes[0].size, 2u);
  // Strides count elements, not bytes: for shape {2, 3}, one step along the first axis skips 3
  // elements.
  EXPECT_EQ(strided(t).axes[0].stride, 3);
  EXPECT_EQ(strided(t).axes[1].stride, 1);
  // A placeholder has a shape but no data at import time.
  EXPECT_EQ(t.buffer.size(), 0u);
  // The source records the node and output index, so a tensor can be traced back to where it came
  // from.
  EXPECT_EQ(base::debug_string(t.source), "Some { tensor_uids: {PyTorch { node: \"x\", index: 0 }} }");
}

TEST(NodeImport, EmptyOutputGraphGivesEmptyContextWithoutEvents) {
  GraphBuilder g;
  g.output({});
  fx::Graph graph = g.build();
  // Created after the graph is built, so it watches import_nodes alone.
  base::log::CapturingSink sink;
  auto context = import_nodes(graph, kNoParameters);
  ASSERT_TRUE(context.has_value());
  EXPECT_TRUE(context->tensors.empty());
  EXPECT_TRUE(context->registry.empty());
  EXPECT_TRUE(sink.events().empty());
}

TEST(NodeImport, EmptyMetaListRegistersNothing) {
  GraphBuilder g;
  // An empty meta list is valid and differs from a missing one, which is the first failure in the
  // next test.
  g.add(NodeBuilder("n", "aten::relu").metas(0).build());
  g.output({});
  fx::Graph graph = g.build();
  auto context = import_nodes(graph, kNoParameters);
  ASSERT_TRUE(context.has_value());
  EXPECT_TRUE(context->tensors.empty());
}

TEST(NodeImport, PassFailures) {
  struct NodeCase {
    const char* what;
    fx::Node node;
    std::string error;
  };
  // Both metas start out valid and have one entry spoiled, so each row can fail for one reason
  // only.
  fx::TensorMeta symbolic = meta_of({2});
  symbolic.shape[0] = fx::SymExpr::var("s0");
  fx::TensorMeta negative = meta_of({2});
  negative.stride[0] = fx::SymExpr::constant(-1);
  fx::Node no_meta = NodeBuilder("n", "aten::relu").build();
  std::vector<NodeCase> cases;
  cases.push_back({"no tensor_meta", std::move(no_meta), "all static graph named node should have tensor_meta"});
  cases.push_back({"complex", NodeBuilder("n", "aten::relu").meta(meta_of({2}, fx::Dtype::Complex64)).build(),
                   "Unimplemented to import for torch.dtype, Complex64"});
  cases.push_back({"symbolic size", NodeBuilder("n", "aten::relu").meta(std::move(symbolic)).build(),
                   "SymExpr should be Const to be usize"});
  cases.push_back({"negative stride", NodeBuilder("n", "aten::relu").meta(std::move(negative)).build(),
                   "Negative strides are not supported."});
  // The getitem rows carry a valid meta, so the import gets as far as their arguments.
  cases.push_back({"getitem of a literal", NodeBuilder("g", "").target(fx::Target(fx::BuiltinFn{"getitem", {}}))
                                               .arg(int_arg(0)).arg(int_arg(0)).meta(meta_of({2})).build(),
                   "Failed to get node from getitem, arg[0] must be a node, g"});
  cases.push_back({"getitem by a name", NodeBuilder("g", "").target(fx::Target(fx::BuiltinFn{"getitem", {}}))
                                            .arg(node_ref("x")).arg(none_arg()).meta(meta_of({2})).build(),
                   "Failed to get node from getitem, arg[1] must be ani ndex, g"});
  // The placeholder x has a single output, so index 1 is just past the end.
  cases.push_back({"getitem past the outputs", NodeBuilder("g", "").target(fx::Target(fx::BuiltinFn{"getitem", {}}))
                                                   .arg(node_ref("x")).arg(int_arg(1)).meta(meta_of({2})).build(),
                   "Failed to get tensor: PyTorch { node: \"x\", index: 1 }"});
  for (auto& c : cases) {
    GraphBuilder g;
    // Placed before the tested node, so the getitem rows have a producer to refer to.
    g.placeholder("x", {2});
    g.add(std::move(c.node));
    fx::Graph graph = g.build();
    auto context = import_nodes(graph, kNoParameters);
    EXPECT_EQ(error_of(context), c.error) << c.what;
    if (c.error.starts_with("SymExpr")) {
      // This error also carries a payload, so a caller can recognise it by type without parsing
      // the message.
      EXPECT_NE(context.error().find_payload<base::TypeErrorMark>(), nullptr);
    }
  }
  // A negative index names the whole node.
  GraphBuilder g;
  g.placeholder("x", {2});
  // Unlike in Python, -1 does not count from the end; it fails the conversion to an unsigned
  // index.
  g.getitem("g", "x", -1, {2});
  fx::Graph graph = g.build();
  EXPECT_TRUE(error_of(import_nodes(graph, kNoParameters)).starts_with("Failed to convert into usize, Node { "));
}

TEST(NodeImport, GetAttrBorrowsTheStorageAtTheTensorsOffset) {
  // Twice as large as the 32 bytes the loader reports, so the size check below tells the loader's
  // window from the whole block.
  auto block = tensor::MemoryBlock::allocate(64);
  GraphBuilder g;
  g.get_attr("w", "weight", {2, 3});
  g.output({"w"});
  fx::Graph graph = g.build();
  // A view two elements into its storage: the window is the whole storage, the offset in the shape.
  auto context = import_nodes(graph, block_loader(block, 32, 2));
  ASSERT_TRUE(context.has_value()) << context.error().message();
  const tensor::TensorLike& w = context->tensors.get(*context->find_output("w", 0));
  // Comparing addresses shows that the tensor uses the loader's block itself and not a copy.
  EXPECT_EQ(&w.buffer.block(), block.get());
  EXPECT_EQ(w.buffer.offset(), 0u);
  EXPECT_EQ(w.buffer.size(), 32u);  // (2 + 6) elements of 4 bytes
  EXPECT_EQ(strided(w).offset, 2u);

  // Six elements of 4 bytes at offset 0 need 24 bytes. The limit is the loader's 8 bytes, although
  // the block behind it holds 64.
  EXPECT_EQ(error_of(import_nodes(graph, block_loader(block, 8, 0))),
            "Failed to import tensor, insufficient bytes, 8 < 24");
  // A span beyond 64 bits is a report.
  fx::TensorMeta huge = meta_of({1});
  // Each value fits in 64 bits, but the last element lies near 2^40 times 2^40, or 2^80, so the
  // overflow appears only when the span is computed.
  huge.shape = {fx::SymExpr::constant(std::int64_t{1} << 40), fx::SymExpr::constant(std::int64_t{1} << 40)};
  huge.stride = {fx::SymExpr::constant(std::int64_t{1} << 40), fx::SymExpr::constant(1)};
  GraphBuilder h;
  h.add(NodeBuilder("w", "").op(fx::Op::GetAttr).target(fx::Target(fx::target::Str{"weight"})).meta(std::move(huge)).build());
  fx::Graph huge_graph = h.build();
  EXPECT_FALSE(import_nodes(huge_graph, block_loader(block, 64)).has_value());
  // A failing load is returned as it is.
  ParameterLoader failing = [](std::string_view) -> base::Result<std::optional<ModuleTensorData>> {
    return base::Unexpected(base::Error("storage unreadable"));
  };
  // The loader's message comes through without a prefix or the node's name.
  EXPECT_EQ(error_of(import_nodes(graph, failing)), "storage unreadable");
}

TEST(NodeImport, GetAttrWithoutDataKeepsTheEmptyBuffer) {
  GraphBuilder g;
  g.get_attr("c", "constant", {1});
  fx::Graph graph = g.build();
  base::log::CapturingSink sink(base::log::Level::Info);
  auto context = import_nodes(graph, kNoParameters);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->tensors.get(TensorIndex{0}).buffer.size(), 0u);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  // The event names the attribute the loader was asked for, constant, and not the node c.
  EXPECT_EQ(events[0].message, "Failed to get buffer for constant");
  EXPECT_EQ(events[0].target, "npu_torch_common::dfg_import");

  GraphBuilder h;
  // Marked as get_attr but with a function as its target, so there is no attribute name to pass to
  // the loader.
  h.add(NodeBuilder("c", "aten::relu").op(fx::Op::GetAttr).meta(meta_of({1})).build());
  fx::Graph bad = h.build();
  EXPECT_TRUE(error_of(import_nodes(bad, kNoParameters)).starts_with("Failed to get target from GetAttr node, Node { "));
}

TEST(NodeImport, CallFunction) {
  GraphBuilder g;
  g.placeholder("x", {2, 3});
  g.call(NodeBuilder("add", "aten::add.Tensor").arg(node_ref("x")).arg(node_ref("x")), {{2, 3}});
  g.getitem("item", "x", 0, {2, 3});
  // The inner empty list is one output with no axes, a 0-d tensor.
  g.call(NodeBuilder("len", "").target(fx::Target(fx::BuiltinFn{"len", {}})).arg(node_ref("x")), {{}});
  g.call(NodeBuilder("odd", "aten::not_an_operator").arg(node_ref("x")), {{2, 3}});
  fx::Graph graph = g.build();
  // Succeeds despite len and odd: this step needs only their metas, and an unsupported operator is
  // reported when that node is imported as a call.
  auto context = import_nodes(graph, kNoParameters);
  ASSERT_TRUE(context.has_value());

  auto add = import_call_function(graph, "add", *context);
  ASSERT_TRUE(add.has_value()) << add.error().message();
  ASSERT_EQ(add->size(), 1u);
  EXPECT_EQ((*add)[0].name, "add");
  const auto* aten = (*add)[0].option.get_if<ir::kinds::Aten>();
  ASSERT_NE(aten, nullptr);
  // Using x for both operands gives its index twice; inputs keep one entry per operand and are not
  // merged.
  EXPECT_EQ(aten->inputs, (std::vector<TensorIndex>{TensorIndex{0}, TensorIndex{0}}));
  EXPECT_EQ(aten->outputs, (std::vector<TensorIndex>{TensorIndex{1}}));

  auto item = import_call_function(graph, "item", *context);
  ASSERT_TRUE(item.has_value());
  // Success with no operators: import_nodes already made the getitem stand for the tensor it
  // selects, so nothing is left to compute.
  EXPECT_TRUE(item->empty());
  // A builtin other than getitem is refused with just the node's name, without the list of
  // importer errors that odd gets below.
  EXPECT_EQ(error_of(import_call_function(graph, "len", *context)), "Not importable, len");
  EXPECT_EQ(error_of(import_call_function(graph, "missing", *context)), "Failed to get node: missing");
  const std::string odd = error_of(import_call_function(graph, "odd", *context));
  // For an unknown operator the message collects one labelled error from each of three importers.
  // The nodes' debug text is long, so only the fixed parts are compared.
  EXPECT_TRUE(odd.starts_with("Not importable, odd\naten_err: Not importable, Node { ")) << odd;
  EXPECT_NE(odd.find("\nmodel_compression_err: Not importable, Node { "), std::string::npos);
  EXPECT_NE(odd.find("\nmodel_rewriter_err: Not importable, Node { "), std::string::npos);
  // The message keeps a space and a newline at its end, which matters to code that appends to it
  // or compares it whole.
  EXPECT_TRUE(odd.ends_with(" \n"));
}

}  // namespace
}  // namespace npu::importer
