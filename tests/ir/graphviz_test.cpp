// The Graphviz dump: the operator footprint, the check scans, the operator
// and tensor nodes, and the group and graph clusters.
#include "npu/ir/graphviz.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "fixture.hpp"
#include "npu/base/display.hpp"
#include "npu/base/graphviz.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/kind_queries.hpp"
#include "npu/ir/verify.hpp"
#include "npu/vector_ops/testing/programs.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using element::ElementKind;
using element::ElementType;
using shape::BufferType;
using tensor::TensorLike;

// The placement is set after construction because from_shape takes just the shape and the element
// type. Sram is the default here, so a test that asks about another memory has to name it, or the
// tensor falls outside the memory being measured.
TensorLike typed(std::vector<std::uint64_t> sizes, ElementKind kind, BufferType memory = BufferType::Sram) {
  TensorLike t = TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}), ElementType::plain(kind));
  t.buffer_type = memory;
  return t;
}
// A tensor of `n` bytes.
TensorLike bytes(std::uint64_t n, BufferType memory = BufferType::Sram) { return typed({n}, ElementKind::RawInt8, memory); }
// The single axis W has the symbolic size n, so the tensor has no byte count of its own. The
// footprint tests use it to provoke the dynamic shape report, and the tensor node test expects it
// to be shown as 0 B.
TensorLike dynamic(BufferType memory = BufferType::Sram) {
  TensorLike t = TensorLike::from_shape(
      shape::Shape(shape::DynamicTaggedShape{{axis::DynamicTaggedAxis{axis::AxisTag::from_label_text("W"),
                                                                       symbolic::SymExpr::var("n")}}}),
      ElementType::plain(ElementKind::RawInt8));
  t.buffer_type = memory;
  return t;
}

// The entries are taken by value so that the tensors can be moved out of them into the map. The
// numbers become tensor indices through T, so {1, bytes(10)} is what an operator finds under T(1).
tensor::TensorMap map_of(std::vector<std::pair<std::uint64_t, TensorLike>> entries) {
  tensor::TensorMap out;
  for (auto& [i, t] : entries) out.insert(T(i), std::move(t));
  return out;
}

// The machine of the tests: one chip of one cluster with `slices` slices; a
// page of `page` bytes.
config::Config machine(std::uint32_t page, std::uint32_t slices = 64) {
  // Starts from a complete embedded configuration and overrides just the fields the expected
  // numbers depend on. physical_pages follows slices, so a test that changes the slice count keeps
  // one page per slice.
  config::Config c = config::embedded_config(config::ChipId::SarovindS);
  c.num_chips = 1;
  c.num_clusters = 1;
  c.num_slices = slices;
  c.size_actual_sram_slice = page;
  c.physical_pages = slices;
  return c;
}

// The offset is in bytes and says where the output starts inside the input, which is why the
// footprint tests expect it back with its sign turned.
kinds::View view(std::uint64_t in, std::uint64_t out, std::uint64_t offset) {
  kinds::View v;
  v.input = T(in);
  v.output = T(out);
  v.offset_in_bytes = offset;
  return v;
}
// The order of `in` matters: the inputs are laid one after another in the output in this order.
kinds::LowLevelConcatenation concat(std::vector<tensor::TensorIndex> in, std::uint64_t out) {
  kinds::LowLevelConcatenation v;
  v.inputs = std::move(in);
  v.output = T(out);
  return v;
}

// aliased_inputs maps an input that shares storage with the output to its byte position relative
// to the start of the output. A negative position means the input starts before the output. The
// memory argument decides whether a kind aliases at all, so several kinds appear twice, once in a
// memory where they alias and once in one where the map is empty.
TEST(OperatorFootprint, AliasedInputsByKindAndMemory) {
  const tensor::TensorMap tensors = map_of(
      {{1, bytes(10)}, {2, bytes(20)}, {3, bytes(30)}, {4, bytes(60)}, {5, typed({16}, ElementKind::Float32)}});
  kinds::Coalesce coalesce;
  coalesce.inputs = Ts({1, 2});
  coalesce.offset = {0, 3};  // elements of the output's type
  // Tensor 5 holds four-byte floats, so the offset 3 has to come back as 3 * 4 = 12 bytes. The
  // inputs are one-byte tensors; scaling by their type would give 3 and fail the case.
  coalesce.output = T(5);
  kinds::ClusterSync sync;
  sync.input = T(1);
  sync.output = T(2);
  // The sync aliases in the memory named here, so the table asks once with Vrf, where input 1 sits
  // at 0, and once with Sram, where nothing is shared.
  sync.buffer_type = BufferType::Vrf;
  kinds::LowLevelReshape reshape;
  reshape.input = T(1);
  reshape.output = T(2);
  kinds::SyncSpmTensor spm;
  spm.input = T(1);
  spm.output = T(2);
  // The wrapper has no tensors of its own to answer with; the view inside it has offset 8, which
  // gives the expected -8 in Dram.
  const kinds::SarovindCommandSpec spec{std::nullopt, OperatorOption(view(1, 2, 8))};
  struct Case {
    std::string what;
    OperatorOption op;
    BufferType memory;
    TensorOffsetMap expected;
  };
  // A view at offset 64 gives -64, because its input begins 64 bytes ahead of the output. The
  // concatenation positions are running sums of the input sizes 10, 20 and 30, hence 0, 10 and 30,
  // and they add up to the 60 bytes of tensor 4.
  const std::vector<Case> cases = {
      {"view in dram", view(1, 2, 64), BufferType::Dram, {{T(1), -64}}},
      {"view in sram", view(1, 2, 64), BufferType::Sram, {}},
      {"concatenation, back to back", concat(Ts({1, 2, 3}), 4), BufferType::Sram, {{T(1), 0}, {T(2), 10}, {T(3), 30}}},
      {"concatenation in any memory", concat(Ts({1, 2, 3}), 4), BufferType::Vrf, {{T(1), 0}, {T(2), 10}, {T(3), 30}}},
      {"a kind without aliases", low_slice(1, 2), BufferType::Sram, {}},
      {"coalesce in dram, offsets in bytes", coalesce, BufferType::Dram, {{T(1), 0}, {T(2), 12}}},
      {"coalesce elsewhere", coalesce, BufferType::Sram, {}},
      {"reshape in sram", reshape, BufferType::Sram, {{T(1), 0}}},
      {"reshape in dram", reshape, BufferType::Dram, {}},
      {"spm sync", spm, BufferType::Spm, {{T(1), 0}}},
      {"cluster sync in its memory", sync, BufferType::Vrf, {{T(1), 0}}},
      {"cluster sync elsewhere", sync, BufferType::Sram, {}},
      {"a spec answers for its inner kind", spec, BufferType::Dram, {{T(1), -8}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op.aliased_inputs(tensors, c.memory), c.expected) << c.what;
}

// check_no_dynamic_shape returns the operator's footprint in one memory when it finds no dynamic
// tensor there, and these cases look at that number. In Sram a tensor counts in whole pages, in
// Dram in plain bytes.
TEST(OperatorFootprint, SumsOfTheOperatorsTensors) {
  // Fixes the page at 4096 bytes for the whole test, since the Sram cases expect multiples of it.
  // The object has to stay alive until the loop below has run.
  config::ScopedGlobalConfig hook(machine(4096));
  struct Case {
    std::string what;
    OperatorOption op;
    tensor::TensorMap tensors;
    BufferType memory;
    std::uint64_t expected;
  };
  // For the view, the output covers bytes 0 to 256 and its aliased input reaches from -64 to 256,
  // so one range of 320 bytes is counted instead of 576. In Sram, 5000 bytes take two pages and
  // 100 bytes take one, giving 8192 + 4096. The Noop case passes an empty map on purpose: a
  // high-level operator yields 0 before its tensors are looked up, where a low-level one would
  // report the missing tensor.
  std::vector<Case> cases;
  cases.push_back({"a high-level operator is not measured", kinds::Noop{T(1), T(2)}, {}, BufferType::Dram, 0});
  cases.push_back({"the aliased input widens the output down to -64", view(1, 2, 64),
                   map_of({{1, bytes(320, BufferType::Dram)}, {2, bytes(256, BufferType::Dram)}}), BufferType::Dram,
                   320});
  cases.push_back({"pages in sram", low_slice(1, 2), map_of({{1, bytes(5000)}, {2, bytes(100)}}), BufferType::Sram,
                   8192 + 4096});
  // Both tensors lie in Sram while the question is about Dram, so neither is counted and the sum
  // is 0, not an error.
  cases.push_back({"nothing in the kind", low_slice(1, 2), map_of({{1, bytes(5000)}, {2, bytes(100)}}),
                   BufferType::Dram, 0});
  // The dynamic tensors lie in Dram and the question is about Sram. The shape check has to come
  // after the filter on memory, or this case would end in a report.
  cases.push_back({"a dynamic tensor of another kind does not count", view(1, 2, 0),
                   map_of({{1, dynamic(BufferType::Dram)}, {2, dynamic(BufferType::Dram)}}), BufferType::Sram, 0});
  // The concatenated inputs lie inside the output; they count only there.
  cases.push_back({"a concatenation is its output", concat(Ts({1, 2}), 3),
                   map_of({{1, bytes(10)}, {2, bytes(20)}, {3, bytes(30)}}), BufferType::Sram, 4096});
  for (const auto& c : cases) {
    auto got = c.op.check_no_dynamic_shape(c.tensors, c.memory);
    // The assertion leaves the test before the result is dereferenced below, and prints the report
    // that came back in its place.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

// The message texts are compared in full, so the prefix and the debug form of the operator are
// both part of what is kept stable.
TEST(OperatorFootprint, DynamicShapesAndMissingTensorsAreReports) {
  const OperatorOption slice = low_slice(1, 2);
  const std::string dynamic_report = "has dynamic shape:\n" + base::debug_string(slice);
  EXPECT_EQ(slice.check_no_dynamic_shape(map_of({{1, dynamic()}, {2, bytes(4)}}), BufferType::Sram).error().message(),
            dynamic_report);
  // Tensor 1 is present and static; the missing one is the output, and the message names it by its
  // bare number.
  EXPECT_EQ(slice.check_no_dynamic_shape(map_of({{1, bytes(4)}}), BufferType::Sram).error().message(),
            "no tensor exists for 2");

  // A container passes its inner operator's report on.
  kinds::SubGraph sub;
  sub.inputs = Ts({1});
  sub.outputs = Ts({2});
  *sub.inner = graph_of(Ts({10}), Ts({11}), {low_slice(10, 11)});
  // The table is filled after the graph has been assigned, because that assignment replaces the
  // whole inner graph, its tensors included.
  sub.inner->tensors = map_of({{10, dynamic()}, {11, bytes(4)}});
  // The outer map is empty although the container names tensors 1 and 2, so the answer must come
  // from the inner graph's own table. The expected report quotes the inner slice, not the
  // container around it.
  EXPECT_EQ(OperatorOption(sub).check_no_dynamic_shape({}, BufferType::Sram).error().message(),
            "has dynamic shape:\n" + base::debug_string(OperatorOption(low_slice(10, 11))));
  // Without the dynamic tensor, the largest inner operator.
  config::ScopedGlobalConfig hook(machine(4096));
  // With pages of 4096 bytes, the 4 bytes take one page and the 5000 bytes take two, so the inner
  // slice needs 4096 + 8192.
  sub.inner->tensors = map_of({{10, bytes(4)}, {11, bytes(5000)}});
  EXPECT_EQ(OperatorOption(sub).check_no_dynamic_shape({}, BufferType::Sram).value(), 4096u + 8192u);
}

// The tensors here are placed in Sram, yet the calls that name Dram count them. In these helpers
// the memory argument thus picks the rounding and does not filter; the filtering belongs to the
// operator's check above.
TEST(OperatorFootprint, TheSumsThemselves) {
  const tensor::TensorMap tensors = map_of({{1, typed({1000}, ElementKind::Float32)},
                                            {2, typed({5}, ElementKind::RawInt4)},
                                            {3, bytes(4000)},
                                            {4, bytes(1000)},
                                            {5, bytes(1000)}});
  // Tensor 1 has 1000 floats, or 4000 bytes. Listed twice, it counts once in the distinct sum and
  // twice, as 8000, in the plain one.
  const auto twice = Ts({1, 1});
  EXPECT_EQ(distinct_tensor_bytes(0, twice, {}, tensors, BufferType::Dram), 4000u);
  EXPECT_EQ(tensor_bytes_sum(0, twice, tensors, BufferType::Dram), 8000u);
  const auto raw4 = Ts({2});
  // Five elements of four bits are 2.5 bytes, rounded up to 3. The first argument is the sum so
  // far, so the result is 7 + 3 = 10.
  EXPECT_EQ(distinct_tensor_bytes(7, raw4, {}, tensors, BufferType::Dram), 10u);
  const auto aliased_too = Ts({1, 4});
  // Tensor 4 is named as aliased, so its 1000 bytes are left out and the 4000 bytes of tensor 1
  // remain.
  EXPECT_EQ(distinct_tensor_bytes(0, aliased_too, {{T(4), 0}}, tensors, BufferType::Dram), 4000u);
  {
    // A smaller page inside its own scope: 4000 bytes round up to two pages of 2048, which is
    // 4096.
    config::ScopedGlobalConfig hook(machine(2048));
    const auto one = Ts({1});
    EXPECT_EQ(distinct_tensor_bytes(0, one, {}, tensors, BufferType::Sram), 4096u);
  }
  // Tensor 3 covers 0 to 4000, tensor 4 covers -512 to 488 and tensor 5 covers 3500 to 4500. The
  // extent runs from the lowest start to the highest end, 4500 + 512 = 5012. Without aliases it is
  // the tensor's own size.
  EXPECT_EQ(aliased_extent(T(3), {{T(4), -512}, {T(5), 3500}}, tensors), 5012u);
  EXPECT_EQ(aliased_extent(T(3), {}, tensors), 4000u);
}

// -- The check scans --------------------------------------------------------------

TEST(CheckScans, DynamicAndQuantizedTensors) {
  const TensorLike fixed = bytes(4);
  const TensorLike symbolic = dynamic();
  // The scan takes lists of pointers, so the two tensors above must outlive the lists built from
  // them.
  const std::vector<const TensorLike*> none;
  const std::vector<const TensorLike*> fixed_only = {&fixed};
  const std::vector<const TensorLike*> with_dynamic = {&fixed, &symbolic};
  EXPECT_FALSE(has_dynamic_shape_tensor(fixed_only, fixed_only));
  EXPECT_TRUE(has_dynamic_shape_tensor(none, with_dynamic));  // an output alone counts
  EXPECT_TRUE(has_dynamic_shape_tensor(with_dynamic, none));

  // Replaces the element type of a plain tensor with a quantized one that carries a single
  // parameter pair, so the scan has nothing but the element type to go by.
  const auto quantized = [](ElementKind kind) {
    TensorLike t = bytes(4);
    t.element_type = ElementType::quantized(kind, {element::QuantizationParameter{-1.0, 1.0}});
    return t;
  };
  const tensor::TensorMap tensors =
      map_of({{1, quantized(ElementKind::DoubleInt4)}, {2, bytes(4)}, {3, quantized(ElementKind::Int8)}});
  const auto plain = Ts({1, 2});
  // Tensor 1 is quantized as DoubleInt4 and still does not count, while the quantized Int8 of
  // tensor 3 does, whether it comes through the optional argument or through the list.
  EXPECT_FALSE(has_quantized_tensor(plain, std::nullopt, tensors));
  EXPECT_TRUE(has_quantized_tensor(plain, T(3), tensors));
  const auto int8 = Ts({2, 3});
  EXPECT_TRUE(has_quantized_tensor(int8, std::nullopt, tensors));
}

TEST(CheckScans, TransferVolumeSkipsBroadcastAndDummyAxes) {
  shape::DramShape s;
  s.inter_chip_axes.inner = {{axis::AxisTag::dummy(), 2}};
  s.intra_chip_axes.axes = {{axis::AxisTag::from_label_text("W"), 4, 1}, {axis::AxisTag::broadcast(), 3, 0}};
  // Counting every axis would give 2 * 4 * 3 = 24. The dummy axis of 2 and the broadcast axis of 3
  // are passed over, which leaves the 4 of W.
  EXPECT_EQ(dram_transfer_volume(1, s), 4u);
  // With no axes to multiply by, the first argument comes back unchanged.
  EXPECT_EQ(dram_transfer_volume(3, shape::DramShape{}), 3u);
}

// -- Operator nodes -------------------------------------------------------------------

TEST(OperatorNodeColour, HashOfTheKindWords) {
  struct Case {
    std::vector<std::uint64_t> words;
    std::string colour;
  };
  // The hexadecimal digits are not padded: the word 25 gives seven of them, the others eight. The
  // words 0, 3, 75 and the pair 3, 31 give the colours that the operators below are expected to
  // have, which ties those kinds to their words.
  const Case cases[] = {
      {{0}, "#58c79e45"}, {{75}, "#a027db1a"}, {{3}, "#99409cfa"}, {{3, 31}, "#87409b71"}, {{25}, "#45981d5"},
  };
  for (const auto& c : cases) EXPECT_EQ(colour_of_words(c.words), c.colour);
  EXPECT_EQ(default_operator_colour(kinds::Noop{T(0), T(1)}), "#58c79e45");
  // A Primitive adds the position of Reshape when it is one.
  EXPECT_EQ(default_operator_colour(primitive(primitive::ops::Reshape{{-1}}, {0}, 1)), "#87409b71");
  // SymReshape is a different primitive from Reshape and adds no second word, so it shares its
  // colour with Add.
  EXPECT_EQ(default_operator_colour(primitive(primitive::ops::SymReshape{}, {0}, 1)), "#99409cfa");
  EXPECT_EQ(default_operator_colour(primitive(primitive::ops::Add{}, {0, 1}, 2)), "#99409cfa");
  EXPECT_EQ(default_operator_colour(kinds::Conv2d{}), "#a027db1a");
}

// Writes one node with the id "n" for operator 7. A null colour leaves the operator's own default
// colour in force. The text is appended to `out`, and a failed write is recorded here without
// ending the calling test.
std::string node_text(const Operator& op, const OperatorColour* colour = nullptr, std::uint64_t bytes = 0) {
  std::string out;
  EXPECT_TRUE(write_operator_node(OperatorNode{op, O(7), bytes, colour}, out, "n").has_value());
  return out;
}

// The name is escaped for an HTML label, so <, > and & become entities, and it breaks before the
// slash with the rest indented by two spaces. The byte count has neither a space nor a thousands
// separator, unlike the sizes on tensor nodes.
TEST(OperatorNodeText, TheWholeNode) {
  EXPECT_EQ(node_text(op(noop(1, 2), "a<b>&c/d"), nullptr, 4096),
            "n [label=<\n"
            "        <TABLE BGCOLOR='#58c79e45' BORDER='0' CELLBORDER='1' CELLSPACING='0'>\n"
            "        <TR><TD colspan='1' PORT='Input0'>Input0</TD></TR>\n"
            "        <TR>\n"
            "        <TD colspan='1'>O7] Noop<BR ALIGN='left'/>name: a&lt;b&gt;&amp;c<BR ALIGN='left'/>  /d"
            "<BR ALIGN='left'/><BR ALIGN='left'/></TD>\n"
            "        </TR>\n"
            "<TR><TD colspan='1' PORT='Output0'>Output0</TD></TR>\n"
            "        </TABLE>\n"
            "  >\n"
            "  xlabel=\"4096B\"\n"
            "  shape=\"plaintext\"];\n\n");
}

TEST(OperatorNodeText, PortsSpanTheCommonColumnCount) {
  // Aten keeps its inputs and outputs as lists, so one kind serves for every port count tried
  // here; the ports are drawn from those lists.
  const auto aten = [](std::initializer_list<std::uint64_t> in, std::initializer_list<std::uint64_t> out) {
    return op(kinds::Aten{Ts(in), Ts(out), aten::AtenOperator(aten::ops::Abs{})});
  };
  // Two inputs and three outputs meet in six columns, the least common multiple. Each input then
  // spans 3, each output 2, and the body in the middle all 6, so the rows of the table have equal
  // width.
  const std::string six = node_text(aten({1, 2}, {3, 4, 5}));
  EXPECT_NE(six.find("<TR><TD colspan='3' PORT='Input0'>Input0</TD><TD colspan='3' PORT='Input1'>Input1</TD></TR>"),
            std::string::npos);
  EXPECT_NE(six.find("<TD colspan='6'>O7]"), std::string::npos);
  EXPECT_NE(six.find("<TR><TD colspan='2' PORT='Output0'>Output0</TD><TD colspan='2' PORT='Output1'>Output1</TD>"
                     "<TD colspan='2' PORT='Output2'>Output2</TD></TR>"),
            std::string::npos);

  // No inputs: the input row's line stays empty. No outputs: no output row.
  const std::string no_inputs = node_text(aten({}, {3}));
  EXPECT_NE(no_inputs.find("CELLSPACING='0'>\n        \n        <TR>\n"), std::string::npos);
  const std::string no_outputs = node_text(aten({1, 2}, {}));
  EXPECT_EQ(no_outputs.find("Output"), std::string::npos);
  EXPECT_NE(no_outputs.find("</TR>\n\n        </TABLE>"), std::string::npos);
  // The empty output side does not take part in the column count: two inputs give two columns, and
  // each port spans one.
  EXPECT_NE(no_outputs.find("<TD colspan='1' PORT='Input1'>"), std::string::npos);
}

TEST(OperatorNodeText, AVectorOpsNodeShowsItsInstructionTable) {
  using namespace vector_ops::testing;
  kinds::LowLevelVectorOps programs{Ts({0}), T(1), vector_ops::VectorOps{{}, {inst(1, unary(vector_ops::UnaryOp::Exp, t(0)))}}};
  const std::string text = node_text(op(programs));
  // The expected row is built with the same two calls a writer would use, so the check after it is
  // about where the row stands: between the body and the output ports. The last check looks at the
  // contents of the table itself.
  const std::string table = "<TR><TD colspan='1'>" + base::table_to_html_label(programs.inner->to_table()) + "</TD></TR>\n";
  EXPECT_NE(text.find("</TD>\n        </TR>\n" + table + "<TR><TD colspan='1' PORT='Output0'>"), std::string::npos) << text;
  EXPECT_NE(table.find("%1 = exp %0"), std::string::npos) << table;
}

TEST(OperatorNodeText, AColourFunctionOverridesTheOperatorsItNames) {
  // An empty result hands the choice back to the default, so a colour function needs to know just
  // the operators it wants to mark. The Noop below keeps its usual colour for that reason.
  const OperatorColour red_slices = [](const Operator& o) -> std::optional<std::string> {
    if (o.option.kind() == OperatorKind::LowLevelSlice) return "red";
    return std::nullopt;
  };
  EXPECT_NE(node_text(op(low_slice(1, 2)), &red_slices).find("BGCOLOR='red'"), std::string::npos);
  EXPECT_NE(node_text(op(noop(1, 2)), &red_slices).find("BGCOLOR='#58c79e45'"), std::string::npos);
}

TEST(OperatorNodeText, InnerGraphsComeFirstAsClusters) {
  kinds::SubGraph sub;
  sub.inputs = Ts({1});
  sub.outputs = Ts({2});
  *sub.inner = graph_of(Ts({10}), Ts({11}), {noop(10, 11)});
  sub.inner->tensors = map_of({{10, bytes(4)}, {11, bytes(4)}});
  const std::string text = node_text(op(sub));
  EXPECT_TRUE(text.starts_with("subgraph cluster_n_0 {\n")) << text;
  // The inner names grow from the outer node's id: n gives n_0 for its first inner graph, then
  // _subgraph0 for the group and _operator0 for the node. That keeps them distinct from the outer
  // names.
  const std::size_t inner = text.find("n_0_subgraph0_operator0 [label=<");
  // The newline in front ties the match to the start of a line, so that a longer name ending in n
  // is not taken for the outer node.
  const std::size_t own = text.find("\nn [label=<");
  EXPECT_NE(inner, std::string::npos);
  EXPECT_LT(inner, own);
}

// -- Tensor nodes ---------------------------------------------------------------------

std::string tensor_text(const TensorLike& t, const tensor::TensorRole& role = {}) {
  std::string out;
  write_tensor_node(TensorNodeInfo{T(7), t, role, nullptr}, out, "t7");
  return out;
}

TEST(TensorNodeText, PlainAndInterfaceTensors) {
  const TensorLike plain = bytes(1234, BufferType::Dram);
  // The two sizes in xlabel are equal for this one-byte Dram tensor, and they are written with a
  // thousands separator. An empty role still leaves the comma and space after "filled" in the
  // style.
  EXPECT_EQ(tensor_text(plain), "t7 [label=\"T7]   \\l" + base::escape_graphviz_label(base::display_string(plain)) +
                                    "\"\n  xlabel=\"1,234 B / 1,234 B\"\n  shape=\"box\"\n  style=\"filled, \"\n"
                                    "  fillcolor=\"Snow1\"];\n\n");
  TensorLike with_data = bytes(8, BufferType::Dram);
  with_data.buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>(8, 0));
  // The three lists are inputs, outputs and hidden outputs, in that order. Finding 7 in the first
  // gives the "in#" text and, as with the interface tensors further down, the bold style.
  const tensor::TensorRole input = tensor::find_index_positions(Ts({7}), {}, {}, T(7));
  const std::string text = tensor_text(with_data, input);
  EXPECT_TRUE(text.starts_with("t7 [label=\"T7] in#")) << text;
  EXPECT_NE(text.find("style=\"filled, bold\""), std::string::npos);
  EXPECT_NE(text.find("fillcolor=\"Snow3\""), std::string::npos);
  EXPECT_NE(tensor_text(dynamic()).find("xlabel=\"0 B / 0 B\""), std::string::npos);
}

TEST(TensorNodeText, RegisterFileShare) {
  config::Config c = machine(4096, 64);
  // The capacity is the register file of one slice times the slices: 1024 * 64 = 65,536 bytes. The
  // 4,096 bytes of the tensor are 6.25% of it. The value must be set before the configuration is
  // installed in the next line.
  c.register_file_size = 1024;
  config::ScopedGlobalConfig hook(c);
  const std::string text = tensor_text(bytes(4096, BufferType::Trf));
  EXPECT_NE(text.find("trf effective usage: 4,096 / 65,536 (6.25%)\\l\"\n"), std::string::npos) << text;
  EXPECT_EQ(tensor_text(bytes(4096, BufferType::Sram)).find("trf"), std::string::npos);
}

// -- Clusters -------------------------------------------------------------------------

std::size_t count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The label is "L" and the id "c", so the expected names in these tests begin with c_. The graph
// is passed next to its tensors because the edges depend on who produces and consumes them.
// `names`, when given, receives the node name of the tensors drawn.
std::string group_text(const Graph& g, const GraphvizNotes* notes = nullptr, TensorNodeNames* names = nullptr) {
  auto text = g.operators.write_graphviz_cluster(g.tensors, g, notes, "L", "c", nullptr, nullptr, names);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(GroupCluster, EmptyGroupAndTheTensorNames) {
  TensorNodeNames names;
  // A group without operators still gives a complete cluster with its label, and it adds nothing
  // to the names.
  EXPECT_EQ(group_text(Graph(), nullptr, &names), "subgraph cluster_c {\n  label = \"L\";\n}\n");
  EXPECT_TRUE(names.empty());

  Graph g = graph_of(Ts({0}), Ts({1}), {noop(0, 1)});
  g.tensors = map_of({{0, bytes(4)}, {1, bytes(4)}});
  // The text is not needed here; the call is made for the names it fills in.
  group_text(g, nullptr, &names);
  EXPECT_EQ(names, (TensorNodeNames{{T(0), "c_tensor0"}, {T(1), "c_tensor1"}}));
}

TEST(GroupCluster, EdgesSolidWhenLiveDottedOtherwise) {
  // Operator 0 reads tensor 1 twice; operator 1 also writes tensor 2 but is
  // neither its producer nor a registered consumer of tensor 1.
  Graph g = graph_of(Ts({1}), Ts({2}), {einsum({1, 1}, 2)});
  // Inserting into the group directly leaves the graph's record of producers and consumers alone,
  // and that is what makes this operator's edges dotted.
  g.operators.insert(op(einsum({1}, 2)));
  g.tensors = map_of({{1, bytes(4)}, {2, bytes(4)}});
  const std::string text = group_text(g);
  // The tensor node is written once per use: two input ports of operator 0 and one of operator 1.
  // Graphviz merges repeated statements with the same node id, so the picture still has one box.
  EXPECT_EQ(count(text, "c_tensor1 [label="), 3u);
  // The semicolon straight after the port is part of the check: a dotted edge would have its
  // attributes in that place.
  EXPECT_NE(text.find("c_tensor1 -> c_operator0:Input0;\n"), std::string::npos);
  EXPECT_NE(text.find("c_tensor1 -> c_operator0:Input1;\n"), std::string::npos);
  EXPECT_NE(text.find("c_operator0:Output0 -> c_tensor2;\n"), std::string::npos);
  EXPECT_NE(text.find("c_tensor1 -> c_operator1:Input0 [style=\"dotted\" color=\"gray\"];\n"), std::string::npos);
  EXPECT_NE(text.find("c_operator1:Output0 -> c_tensor2 [style=\"dotted\" color=\"gray\"];\n"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
}

TEST(GroupCluster, NotesFollowTheirOperator) {
  Graph g = graph_of(Ts({0}), Ts({1}), {noop(0, 1)});
  g.tensors = map_of({{0, bytes(4)}, {1, bytes(4)}});
  const GraphvizNotes notes = {{O(0), GraphvizNote{"note0", "<x>"}}};
  const std::string text = group_text(g, &notes);
  // The invisible edge runs from the operator to the note, which lets the layout place the note
  // after its operator; the dotted one runs back and is the line that can be seen. The note's
  // label is written as given, with its own angle brackets and no escaping.
  EXPECT_NE(text.find("c_operator0:Output0 -> c_tensor1;\n"
                      "note0 [label=<x> shape=\"plaintext\"];\n"
                      "c_operator0 -> note0 [style=\"invis\"]\n"
                      "note0 -> c_operator0 [style=\"dotted\" arrowhead=\"none\"]\n"
                      "  label = \"L\";\n}\n"),
            std::string::npos)
      << text;
  const GraphvizNotes empty;
  EXPECT_EQ(group_text(g, &empty), group_text(g));
}

TEST(GraphCluster, FreeTensorsThenTheGroupThenTheLabel) {
  Graph g = graph_of(Ts({0}), Ts({1}), {noop(0, 1)});
  // Tensor 3 is used by no operator. It is the free tensor, and it has to be drawn ahead of the
  // group although its name carries the group's prefix.
  g.tensors = map_of({{0, bytes(4)}, {1, bytes(4)}, {3, bytes(4)}});
  const std::string text = g.write_graphviz_cluster("g", "the label", nullptr, nullptr).value();
  EXPECT_TRUE(text.starts_with("subgraph cluster_g {\ng_subgraph0_tensor3 [label=\"T3]   \\l")) << text;
  // The group's own label is empty; the label passed in belongs to the outer cluster and closes
  // it.
  EXPECT_TRUE(text.ends_with("  label = \"\";\n}\n  label = \"the label\";\n}\n")) << text;
  EXPECT_NE(text.find("subgraph cluster_g_subgraph0 {\ng_subgraph0_operator0 [label=<"), std::string::npos);
  // The graph input is drawn with its operator only.
  EXPECT_EQ(count(text, "g_subgraph0_tensor0 [label="), 1u);
}

TEST(GraphCluster, InterfaceTensorsShowTheirPlaces) {
  // Without operators every tensor is drawn free, with its places among the
  // inputs, outputs and hidden outputs; hidden places count only for a
  // tensor in neither other list.
  Graph g;
  g.tensors = map_of({{1, bytes(4)}, {2, bytes(4)}, {3, bytes(4)}, {4, bytes(4)}, {5, bytes(4)}});
  // Tensor 1 stands at inputs 0 and 2 and at output 1, so it reads "in#[0, 2] out#1": several
  // places get brackets, a single one does not. Its hidden place 0 and that of tensor 3 are
  // dropped, while tensor 4 keeps 2 and 3.
  g.inputs = Ts({1, 2, 1});
  g.outputs = Ts({3, 1});
  g.hidden_outputs = Ts({1, 3, 4, 4});
  const std::string text = g.write_graphviz_cluster("g", "dfg", nullptr, nullptr).value();
  const std::pair<const char*, const char*> cases[] = {
      {"T1] in#[0, 2] out#1  \\l", "bold"}, {"T2] in#1  \\l", "bold"}, {"T3] out#0  \\l", "bold"},
      {"T4] hidden_out#[2, 3]  \\l", "bold"}, {"T5]   \\l", ""}};
  for (const auto& [label, style] : cases) {
    const std::size_t at = text.find(label);
    ASSERT_NE(at, std::string::npos) << label << "\n" << text;
    // The prefix up to the style word has 15 characters and the closing quote is one more, hence
    // 16. Taking the exact length lets the empty style of tensor 5 be told from "bold".
    EXPECT_EQ(text.substr(text.find("style=", at), 16 + std::string_view(style).size()),
              std::string("style=\"filled, ") + style + "\"")
        << label;
  }
}

TEST(GraphCluster, InnerGraphsNestInsideTheirOperator) {
  kinds::SubGraph sub;
  sub.inputs = Ts({0});
  sub.outputs = Ts({1});
  *sub.inner = graph_of(Ts({10}), Ts({11}), {noop(10, 11)});
  sub.inner->tensors = map_of({{10, bytes(4)}, {11, bytes(4)}});
  Graph g = graph_of(Ts({0}), Ts({1}), {sub});
  g.tensors = map_of({{0, bytes(4)}, {1, bytes(4)}});
  const std::string text = g.write_graphviz_cluster("g", "dfg", nullptr, nullptr).value();
  const std::size_t outer_group = text.find("subgraph cluster_g_subgraph0 {\n");
  const std::size_t nested = text.find("subgraph cluster_g_subgraph0_operator0_0 {\n");
  const std::size_t nested_node = text.find("g_subgraph0_operator0_0_subgraph0_operator0 [label=<");
  // The nested node's name ends in the same words, but there they follow a 0 and not a g, so this
  // search finds the outer node alone.
  const std::size_t own_node = text.find("g_subgraph0_operator0 [label=<");
  EXPECT_LT(outer_group, nested);
  EXPECT_LT(nested, nested_node);
  EXPECT_LT(nested_node, own_node);
  // A failed search gives npos, the largest value, which would satisfy the comparison above; this
  // check rules that out.
  EXPECT_NE(own_node, std::string::npos);
}

}  // namespace
}  // namespace npu::ir
