// The loop operator: stored form, texts, held graphs and the memory maps.
#include "npu/ir/split_operation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/verify.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using shape::BufferType;

// Only the buffer type is set; shape and element type keep their defaults. That is enough for the
// storage, text and memory-map tests, which don't run the operation's verifier. The verification
// tests use `piece_of` and `split_of` instead, which carry real shapes.
tensor::TensorLike tensor_in(BufferType memory) {
  tensor::TensorLike t;
  t.buffer_type = memory;
  return t;
}

// A body reading tensor 0 and writing tensor 1 with one operator; the
// operator is lowered or not, and the tensors live in `memory`.
Graph body(bool lowered, BufferType memory = BufferType::Sram) {
  // Both branches build the same interface, tensor 0 in and tensor 1 out, so a difference in
  // `is_lowered` between two bodies comes from the operator alone.
  Graph g = lowered ? graph_of(Ts({0}), Ts({1}), {low_slice(0, 1)})
                    : graph_of(Ts({0}), Ts({1}), {noop(0, 1)});
  // Both tensors get the same memory, so when a memory map answers differently for input and
  // output, the difference comes from the operator inside the body and not from this table.
  g.tensors.insert(T(0), tensor_in(memory));
  g.tensors.insert(T(1), tensor_in(memory));
  return g;
}

// `with_label_stride` takes the stride before the size: W has stride 1 and size 4, and prints as
// W_1=4. The helpers `W` and `C` further down take the size first.
shape::TaggedShape loop_wc() {
  return shape::TaggedShape{{axis::TaggedAxis::with_label_stride("W", 1, 4), axis::TaggedAxis::with_label_stride("C", 1, 2)}};
}

SplitOperation seq_of(std::vector<Graph> steps) {
  split_op::Seq seq{loop_wc(), {{0}}, {}};
  // Each step gets the single source External(0), the later ones included, so a step here is not
  // wired to the one before it. The tests using this helper store, print or walk the loop without
  // verifying it; the Seq verification test builds its own sources.
  for (auto& g : steps) seq.inner.push_back(GraphWithSource{std::move(g), {GraphSource(base::Newtype<"External", std::uint64_t>{0})}});
  return SplitOperation(std::move(seq));
}

// One operation of every variant, each body its own graph.
std::vector<SplitOperation> every_variant() {
  // The order is a contract with the tests below: the expected texts, graph counts and lowered
  // flags are matched to it by position, and ops[4], ops[6] and ops[7] are used as Split, Seq and
  // Fold. A new variant goes at the end, or those lists and indices move with it. Unlowered bodies
  // appear in two places, the second step of the Seq and the Fold.
  return {
      SplitOperation(split_op::Repeat{{body(true), body(true)}, {{1, {axis::AxisIndex{0}, axis::AxisIndex{2}}}},
                                      {{axis::AxisIndex{0}, {2, 2}}}}),
      SplitOperation(split_op::Chain{body(true)}),
      SplitOperation(split_op::Contraction{body(true), ContractionMode::Group}),
      SplitOperation(split_op::Reshape{}),
      SplitOperation(split_op::Split{}),
      SplitOperation(split_op::Join{}),
      seq_of({body(true), body(false)}),
      SplitOperation(split_op::Fold{loop_wc(), {{1}}, body(false)}),
  };
}

struct ReadCase {
  std::string json;
  std::string expected;  // the variant read, or the error text
};

TEST(SplitOperation, StoredFormReadsByTheCommonUnionRules) {
  // The graph and loop texts come from the serializer and are spliced into the cases, so a change
  // to how a graph or a loop is stored does not break the rows about the union itself.
  const std::string graph = base::to_json(body(true));
  const std::string loop = base::to_json(loop_wc());
  // A bare name is enough for a variant without fields, so "Reshape" reads while "Seq" lacks its
  // content. In an object with two keys the first one decides: Chain is read and the incomplete
  // Seq beside it raises no error. Field errors nest from the outside in, which is why a step
  // without its graph is reported as inner within inner. The slice size -1 fails because the sizes
  // are unsigned.
  const std::vector<ReadCase> cases = {
      {R"("Reshape")", "Reshape"},
      {R"("Join")", "Join"},
      {R"("Seq")", "missing enum variant content"},
      {R"("Loop")", "unknown enum variant"},
      {"3", "invalid value (enum variant expected)"},
      {R"({"Chain":{"inner":)" + graph + R"(},"Seq":{}})", "Chain"},
      {R"({"Seq":{"outer_loop":)" + loop + R"(,"tiled_loop_indices":[[0]],"inner":[{"sources":[]}]}})",
       "field errors (inner: field errors (inner: missing field))"},
      {R"({"Contraction":{"inner":)" + graph + R"(,"mode":{"Group":0}}})", "Contraction"},
      {R"({"Contraction":{"inner":)" + graph + R"(}})", "field errors (mode: missing field)"},
      {R"({"Repeat":{"graphs":[],"input_broadcasts":[[1,[0,2]]],"slice":[[0,[-1]]]}})",
       "field errors (slice: value is out of bounds)"},
  };
  for (const auto& c : cases) {
    const auto r = npu::testing::read<SplitOperation>(c.json);
    // Success and failure are folded into one string, the variant's name or the error text, so a
    // single comparison also catches a case that reads when it should fail, or the reverse.
    const std::string got = r ? std::string(SplitOperation::variant_names[r->index()]) : r.error().text();
    EXPECT_EQ(got, c.expected) << c.json;
  }
  // Picks the Contraction whose mode is written as {"Group":0} by its position in the list;
  // inserting a row before it means changing this index. The loop above checks just the variant
  // name, so the mode that was read is checked here.
  const auto group = npu::testing::read<SplitOperation>(cases[7].json);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->get<split_op::Contraction>().mode, ContractionMode::Group);
  // A field-less variant writes its bare name; a contraction always its mode.
  EXPECT_EQ(base::to_json(SplitOperation(split_op::Split{})), R"("Split")");
  // A search for the mode field is used instead of a comparison of the whole text, so the stored
  // form of the body graph is not fixed by this test.
  EXPECT_NE(base::to_json(SplitOperation(split_op::Contraction{body(true), ContractionMode::Fold})).find(R"("mode":"Fold")"),
            std::string::npos);
}

TEST(SplitOperation, EveryVariantInsideAnOperatorReadsBackEqual) {
  std::vector<SplitOperation> ops = every_variant();
  // Adds the empty forms, a Seq without steps and a Repeat without graphs, broadcasts or slices.
  // The verifier rejects both, but they must still survive storage, since reading does not verify.
  ops.push_back(seq_of({}));
  ops.push_back(SplitOperation(split_op::Repeat{}));
  for (const auto& operation : ops) {
    // The operation is wrapped in an operator before writing, so the round trip covers the nested
    // form and the tensor lists around it. Equality is checked on the values that were read and
    // not on their text.
    const OperatorOption op(kinds::SplitOperation{Ts({0}), Ts({1}), operation});
    const std::string text = base::to_json(op);
    const auto back = npu::testing::read<OperatorOption>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, op) << text;
  }
}

TEST(SplitOperation, DisplayAndDebugForms) {
  const auto ops = every_variant();
  // Repeat and Contraction print their fields on indented lines and finish with a line of blanks;
  // that whitespace is part of the expected text. The other variants print just their name, so the
  // graphs they hold don't show up in this form.
  const std::vector<std::string> texts = {
      "SplitOperation::Repeat\n                    num_graphs: 2\n                    input_broadcasts: [(1, "
      "[AxisIndex(0), AxisIndex(2)])]\n                    slice: [(AxisIndex(0), [2, 2])]\n                ",
      "SplitOperation::Chain",
      "SplitOperation::Contraction\n                    mode: Group\n                ",
      "SplitOperation::Reshape",
      "SplitOperation::Split",
      "SplitOperation::Join",
      "SplitOperation::Seq",
      "SplitOperation::Fold",
  };
  // Asserted before the loop because the loop indexes `texts` by the position in `ops`; a variant
  // added without its text stops here instead of reading past the end.
  ASSERT_EQ(ops.size(), texts.size());
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(base::display_string(ops[i]), texts[i]);
  // Empty lists print as [] and their lines stay, so the layout of a Repeat is the same with or
  // without broadcasts and slices.
  EXPECT_EQ(base::display_string(SplitOperation(split_op::Repeat{{body(true)}, {}, {}})),
            "SplitOperation::Repeat\n                    num_graphs: 1\n                    input_broadcasts: "
            "[]\n                    slice: []\n                ");
  // The operator's text wraps the operation and ends the line.
  EXPECT_EQ(OperatorOption(kinds::SplitOperation{Ts({0}), Ts({1}), SplitOperation(split_op::Join{})}).display(),
            "SplitOperation: SplitOperation::Join\n");
  // The loops show their axes as tag=size; the sources as variant(number).
  const std::string seq = base::debug_string(ops[6]);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The text of the body graph follows the prefix and is left open.
  EXPECT_EQ(seq.rfind("Seq { outer_loop: [W_1=4, C_1=2], tiled_loop_indices: [[0]], inner: [GraphWithSource { inner: ", 0), 0u)
      << seq;
  // The sources are printed after the step's graph, at an offset that depends on the graph's text,
  // so they are searched for instead of compared at a fixed place.
  EXPECT_NE(seq.find("sources: [External(0)] }"), std::string::npos) << seq;
  EXPECT_EQ(base::debug_string(ops[7]).rfind("Fold { fold_loop: [W_1=4, C_1=2], tiled_loop_indices: [[1]], inner: Graph", 0),
            0u);
  EXPECT_EQ(base::debug_string(ops[4]), "Split");
  // `loop_text` gives the same bracketed form that the debug text uses for `outer_loop` and
  // `fold_loop`; the loop messages expected by the verification tests use this form too.
  EXPECT_EQ(loop_text(loop_wc()), "[W_1=4, C_1=2]");
}

TEST(SplitOperation, HeldGraphsAndLowering) {
  const auto ops = every_variant();
  // In the order of `every_variant`: Repeat holds two graphs, Chain and Contraction one each,
  // Reshape, Split and Join none, Seq one per step, here two, and Fold one.
  const std::vector<std::size_t> counts = {2, 1, 1, 0, 0, 0, 2, 1};
  // An operation counts as lowered when all the graphs it holds are. One unlowered step is enough
  // to make the Seq false although its first step is lowered, and the three variants without
  // graphs are true because nothing in them is unlowered.
  const std::vector<bool> lowered = {true, true, true, true, true, true, false, false};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    OperatorOption op(kinds::SplitOperation{Ts({0}), Ts({1}), ops[i]});
    // The const walk and the mutable walk are two separate methods, so each is counted; a variant
    // handled by one and forgotten in the other shows up as a different count at its index.
    EXPECT_EQ(op.inner_graphs().size(), counts[i]) << i;
    EXPECT_EQ(op.inner_operators().size(), counts[i]) << i;
    EXPECT_EQ(op.is_lowered(), lowered[i]) << i;
  }
  // The steps of a Seq in order, the mutable walk reaching the same graphs.
  OperatorOption seq(kinds::SplitOperation{Ts({0}), Ts({1}), ops[6]});
  // Taken from inside `seq` by reference, because the next checks compare addresses: the walks
  // must hand out the graphs stored in the operator, not copies. A copy of `inner` here would make
  // the comparison fail.
  const auto& steps = seq.get<kinds::SplitOperation>().operation->get<split_op::Seq>().inner;
  EXPECT_EQ(seq.inner_graphs(), (std::vector<const Graph*>{&steps[0].inner, &steps[1].inner}));
  EXPECT_EQ(seq.inner_operators().front(), &steps[0].inner);
}

TEST(SplitOperation, MemoryMapsFollowTheBodyGraph) {
  struct Case {
    std::string what;
    SplitOperation operation;
    BufferType input, output;
  };
  // The two bodies differ in both memory and lowering, so each gives its own answer: `in_vrf`
  // reads Sram through its lowered slice and leaves its output in Vrf, while `in_dram`, whose
  // operator is a noop, answers Dram on both sides.
  Graph in_vrf = body(true, BufferType::Vrf);
  Graph in_dram = body(false, BufferType::Dram);
  // Repeat and Seq are given the two bodies in opposite order, so an implementation that looked at
  // the last graph would fail both rows. Where there is no body graph, as for Split or the empty
  // loops, the answer is Sram for inputs and outputs alike.
  const std::vector<Case> cases = {
      // The first graph decides; the lowered slice reads Sram, the output lives in Vrf.
      {"Repeat", SplitOperation(split_op::Repeat{{in_vrf, in_dram}, {}, {}}), BufferType::Sram, BufferType::Vrf},
      {"Chain", SplitOperation(split_op::Chain{in_dram}), BufferType::Dram, BufferType::Dram},
      {"Seq", seq_of({in_dram, in_vrf}), BufferType::Dram, BufferType::Dram},
      {"Fold", SplitOperation(split_op::Fold{loop_wc(), {}, in_vrf}), BufferType::Sram, BufferType::Vrf},
      {"Split", SplitOperation(split_op::Split{}), BufferType::Sram, BufferType::Sram},
      // Loops without bodies answer as having none, so the verifier can report them.
      {"Repeat without graphs", SplitOperation(split_op::Repeat{}), BufferType::Sram, BufferType::Sram},
      {"Seq without steps", seq_of({}), BufferType::Sram, BufferType::Sram},
  };
  for (const auto& c : cases) {
    // Two outputs against one body output: pairing stops at the shorter list.
    OperatorOption op(kinds::SplitOperation{Ts({5}), Ts({6, 7}), c.operation});
    // The maps are keyed by the operator's own tensors, 5 for the input and 6 and 7 for the
    // outputs, although the body calls its tensors 0 and 1. Body and operator tensors are
    // therefore paired by position and not by id.
    const auto inputs = op.try_input_tensor_set();
    const auto outputs = op.try_output_tensor_set();
    ASSERT_TRUE(inputs && outputs) << c.what;
    EXPECT_EQ(inputs->at(T(5)), c.input) << c.what;
    EXPECT_EQ(outputs->at(T(6)), c.output) << c.what;
    // With a body, its single output is paired with tensor 6 and tensor 7 gets no entry. Without
    // one there is no list to pair with, so both outputs are answered. The expected presence of
    // tensor 7 is thus the opposite of `has_body`.
    const bool has_body = c.operation.body_graph() != nullptr;
    EXPECT_EQ(outputs->contains(T(7)), !has_body) << c.what;
  }
}

// -- verification ----------------------------------------------------------------

using axis::AxisIndex;
using axis::TaggedAxis;
using element::ElementKind;
using element::ElementType;
using tensor::TensorLike;
using External = base::Newtype<"External", std::uint64_t>;
using Internal = base::Newtype<"Internal", std::uint64_t>;

// One axis of this size fits 64 bits, but two of them multiply to 2^64, one more than the largest
// value. This is the smallest case that a wrapping product would turn into 0.
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// Size comes first and the stride defaults to 1, the reverse of the library call: W(4, 2) is size
// 4 at stride 2 and prints as W_2=4.
TaggedAxis W(std::uint64_t size, std::uint64_t stride = 1) { return TaggedAxis::with_label_stride("W", stride, size); }
TaggedAxis C(std::uint64_t size, std::uint64_t stride = 1) { return TaggedAxis::with_label_stride("C", stride, size); }
// Makes an axis from a plain label, which prints without a stride: [W=4] here against [W_1=4] from
// `W(4)`. The two tags are not interchangeable in the expected messages.
TaggedAxis label(std::string_view text, std::uint64_t size) { return TaggedAxis{axis::AxisTag::from_label_text(text), size}; }

// The layout of one piece: `c` elements along one in-slice axis.
shape::BufferShape piece(std::uint64_t c = 4) {
  // The alignment of 1 adds no padding, so the volume of a piece equals `c`. The volume messages
  // below, such as 4 against 8, rely on this.
  shape::BufferShape b;
  b.in_slice_shape.inner = {label("c", c)};
  b.tail_shape_alignment = 1;
  return b;
}
std::string text_of(const shape::BufferShape& b) { return base::display_string(b); }

TensorLike piece_of(std::uint64_t c = 4, ElementKind kind = ElementKind::Float32) {
  return TensorLike::with_buffer_shape(piece(c), ElementType::plain(kind));
}
// Builds the whole tensor from its split axes and the layout of one piece. The element count is
// the product of both: W=4 with the default piece holds 4 * 4 = 16 elements.
TensorLike split_of(std::vector<TaggedAxis> split, std::uint64_t c = 4, ElementKind kind = ElementKind::Float32) {
  return TensorLike::from_shape(shape::Shape(shape::SplitShape{shape::TaggedShape{std::move(split)}, piece(c)}),
                                ElementType::plain(kind));
}
// Takes its argument by value, so a shared tensor such as `w4` can be passed and stays Float32 for
// the other cases.
TensorLike bf16(TensorLike t) {
  t.element_type = ElementType::plain(ElementKind::Bfloat16);
  return t;
}

// A body of the given interface and no operators: tensors 0, 1, ... in
// order are its inputs, then its outputs.
Graph interface(std::vector<TensorLike> ins, std::vector<TensorLike> outs) {
  // Ids run on from the inputs to the outputs: two inputs and one output become 0, 1 and 2. With
  // no operator writing the outputs, such a graph suits the arms that look just at the body's
  // interface, which are Repeat, Chain and Contraction. Seq and Fold validate their bodies and
  // need `valid_body`.
  Graph g;
  std::uint64_t next = 0;
  for (auto& t : ins) {
    g.inputs.push_back(T(next));
    g.tensors.insert(T(next++), std::move(t));
  }
  for (auto& t : outs) {
    g.outputs.push_back(T(next));
    g.tensors.insert(T(next++), std::move(t));
  }
  return g;
}
Graph pieces(std::size_t n_in, std::size_t n_out, std::uint64_t c = 4) {
  return interface(std::vector<TensorLike>(n_in, piece_of(c)), std::vector<TensorLike>(n_out, piece_of(c)));
}

// A body that passes validation: its last input copied to its one output.
Graph valid_body(std::vector<TensorLike> ins, TensorLike out) {
  // Read before `ins` is moved from. The list must hold at least one tensor, because the size is
  // unsigned and an empty list would wrap to a huge id.
  const std::uint64_t last = ins.size() - 1;
  Graph g = interface(std::move(ins), {std::move(out)});
  // `interface` numbers the output right after the inputs, so it is `last + 1`: with two inputs
  // the noop copies tensor 1 to tensor 2. Earlier inputs stay unread, which validation accepts.
  add(g, noop(last, last + 1));
  return g;
}

GraphWithSource step(Graph g, std::vector<GraphSource> sources) { return GraphWithSource{std::move(g), std::move(sources)}; }
// A one-input, one-output step whose input comes from operator input `k`. Input and output share
// the piece size `c`, so a different `c` makes the step disagree with its tile.
GraphWithSource external_step(std::uint64_t k, std::uint64_t c = 4) {
  return step(valid_body({piece_of(c)}, piece_of(c)), {GraphSource(External{k})});
}

// The rows fill this by position, so the order of the members matters. `inputs` and `outputs` are
// the tensors of the operator around the body, not those of the body graph.
struct VerifyCase {
  std::string what;
  SplitOperation operation;
  std::vector<TensorLike> inputs, outputs;
  std::string expected;  // "valid" or the message
};

void expect_cases(const std::vector<VerifyCase>& cases) {
  for (const VerifyCase& c : cases) {
    // The verifier takes pointers. They point into the case itself, which outlives the call, so
    // nothing is copied; pointers to temporaries would dangle.
    std::vector<const TensorLike*> ins, outs;
    for (const auto& t : c.inputs) ins.push_back(&t);
    for (const auto& t : c.outputs) outs.push_back(&t);
    base::Result<void> r;
    // Invalid input must come back as an error and not abort the process, so the call runs under
    // the panic catcher first and `r` is read once that held. A failed assertion leaves this
    // helper and skips its remaining rows, but the calling test goes on.
    ASSERT_EQ(npu::testing::panic_message([&] { r = c.operation.verify(ins, outs); }), "<no abort>") << c.what;
    // Compares the complete message, so a row also fixes which check fires first when its input
    // breaks more than one rule.
    EXPECT_EQ(r ? std::string("valid") : r.error().message(), c.expected) << c.what;
  }
}

// Each broadcast pairs an input's position with axes of the output split; each slice entry pairs
// one such axis with the sizes it is cut into. Both are empty by default, which asks for exactly
// one graph.
SplitOperation repeat(std::vector<Graph> graphs,
                      std::vector<std::pair<std::uint64_t, std::vector<AxisIndex>>> broadcasts = {},
                      std::vector<std::pair<AxisIndex, std::vector<std::uint64_t>>> slice = {}) {
  return SplitOperation(split_op::Repeat{std::move(graphs), std::move(broadcasts), std::move(slice)});
}

TEST(SplitOperationVerify, Repeat) {
  const auto a = [](std::uint8_t n) { return AxisIndex{n}; };
  const auto w4 = split_of({W(4)});
  // The number of graphs is the product of how many sizes each entry lists, not of the sizes
  // themselves. Here 64 entries of two sizes ask for 2^64 graphs, one past the 64-bit range, while
  // each sum, 1 + 1 = 2, still fits the split of 4.
  std::vector<std::pair<AxisIndex, std::vector<std::uint64_t>>> many_entries(64, {a(0), {1, 1}});
  shape::DramShape dram{shape::TaggedShape{}, shape::StridedShape{{axis::StridedAxis{label("x", 4).tag, 4, 1}}, 0}};
  // Its piece layout is the same `dram` object that `dram_piece` uses, so the two agree in the
  // valid row. Against a body with buffer pieces the same tensor is rejected, as a split DRAM
  // tensor needs DRAM pieces.
  const TensorLike split_dram = TensorLike::from_shape(
      shape::Shape(shape::SplitDramShape{shape::StridedShape{{axis::StridedAxis{W(4).tag, 4, 4}}, 0}, dram, {}}),
      ElementType::plain(ElementKind::Float32));
  const TensorLike dram_piece = TensorLike::from_shape(shape::Shape(dram), ElementType::plain(ElementKind::Float32));
  const std::string p4 = text_of(piece(4));
  const std::string p8 = text_of(piece(8));
  // Slice sizes [2, 2] on an axis of 4 need two graphs and sum to 4, which fits; [3, 2] sums to 5
  // and fails. The largest 64-bit value plus 2 would wrap to 1 and seem to fit, so the sum has to
  // notice the overflow. Broadcast axes [2, 1] and [2, 2] also lie past the one-axis split, yet
  // order and then uniqueness are reported first; [2, 2] is sorted, so it needs the separate
  // uniqueness check.
  const std::vector<VerifyCase> cases = {
      {"one graph", repeat({pieces(1, 1)}), {w4}, {w4}, "valid"},
      {"sliced into two", repeat({pieces(1, 1), pieces(1, 1)}, {{0, {a(0)}}}, {{a(0), {2, 2}}}), {w4}, {w4}, "valid"},
      {"no graphs", repeat({}), {w4}, {w4}, "Condition failed: `!graphs.is_empty()`"},
      {"no outputs", repeat({pieces(1, 0)}), {w4}, {}, "Condition failed: `!outputs.is_empty()`"},
      {"output splits differ", repeat({pieces(1, 2)}), {w4}, {w4, split_of({W(2)})},
       "output_split ([4]) != ith_output_split ([2])"},
      {"output without split tactic", repeat({pieces(1, 1)}), {w4}, {TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{{4}}), ElementType::plain(ElementKind::Float32))},
       "unsupported shape variants"},
      {"fewer graphs than the slice asks", repeat({pieces(1, 1)}, {}, {{a(0), {2, 2}}}), {w4}, {w4},
       "graphs.len() (1) != num_graphs (2)"},
      {"an empty slice entry asks for none", repeat({pieces(1, 1)}, {}, {{a(0), {}}}), {w4}, {w4},
       "graphs.len() (1) != num_graphs (0)"},
      {"slice product beyond 64 bits", repeat({pieces(1, 1)}, {}, many_entries), {w4}, {w4},
       "num_graphs does not fit 64 bits"},
      {"slice sizes beyond the split", repeat({pieces(1, 1), pieces(1, 1)}, {}, {{a(0), {3, 2}}}), {w4}, {w4},
       "Condition failed: `slice.iter().all(|(axis, sizes)| sizes.iter().sum() <= output_split[axis.0])`"},
      {"slice sum beyond 64 bits", repeat({pieces(1, 1), pieces(1, 1)}, {}, {{a(0), {~std::uint64_t{0}, 2}}}), {w4},
       {w4}, "Condition failed: `slice.iter().all(|(axis, sizes)| sizes.iter().sum() <= output_split[axis.0])`"},
      {"slice axis past the split", repeat({pieces(1, 1)}, {}, {{a(1), {4}}}), {w4}, {w4},
       "Condition failed: `slice.iter().all(|(axis, _)| axis.0 < output_split.len())`"},
      {"graphs of other input counts", repeat({pieces(1, 1), pieces(2, 1)}, {}, {{a(0), {2, 2}}}), {w4}, {w4},
       "inner.inputs.len() (1) != other.inputs.len() (2)"},
      {"graphs of other output counts", repeat({pieces(1, 1), pieces(1, 2)}, {}, {{a(0), {2, 2}}}), {w4}, {w4},
       "inner.outputs.len() (1) != other.outputs.len() (2)"},
      {"graphs of other tensors", repeat({pieces(1, 1), pieces(1, 1, 8)}, {}, {{a(0), {2, 2}}}), {w4}, {w4},
       fmt::format("inner[*inner_tensor] ({}) != other[*other_tensor] ({})", base::debug_string(piece_of(4)),
                   base::debug_string(piece_of(8)))},
      {"operator inputs against the graph", repeat({pieces(1, 1)}), {w4, w4}, {w4},
       "inputs.len() (2) != inner.inputs.len() (1)"},
      {"operator outputs against the graph", repeat({pieces(1, 2)}), {w4}, {w4},
       "outputs.len() (1) != inner.outputs.len() (2)"},
      {"outputs of BufferShape", repeat({pieces(1, 1)}), {w4}, {piece_of()},
       "Condition failed: `tensor.shape.is_split() || tensor.shape.is_split_dram()`"},
      {"piece layouts differ", repeat({pieces(1, 1, 8)}), {w4}, {w4},
       fmt::format("split_shape.inner() ({}) != &inner[*inner_index].shape.to_buffer_shape()? ({})", p4, p8)},
      {"element types differ", repeat({pieces(1, 1)}), {bf16(w4)}, {w4},
       "tensor.element_type (Bfloat16) != inner[*inner_index].element_type (Float32)"},
      {"split DRAM pieces", repeat({interface({dram_piece}, {piece_of()})}), {split_dram}, {w4}, "valid"},
      {"split DRAM against a buffer piece", repeat({pieces(1, 1)}), {split_dram}, {w4},
       fmt::format("tensor shape({}) should be a dram shape.", p4)},
      {"broadcast input twice", repeat({pieces(1, 1)}, {{0, {a(0)}}, {0, {a(0)}}}), {w4}, {w4},
       "Condition failed: `input_broadcasts.iter().map(|(input, _)| input).all_unique()`"},
      {"broadcast input past the inputs", repeat({pieces(1, 1)}, {{1, {a(0)}}}), {w4}, {w4},
       "Condition failed: `*input < inputs.len()`"},
      {"broadcast axes [2, 1]", repeat({pieces(1, 1)}, {{0, {a(2), a(1)}}}), {w4}, {w4},
       "Condition failed: `broadcast.is_sorted()`"},
      {"broadcast axes [2, 2]", repeat({pieces(1, 1)}, {{0, {a(2), a(2)}}}), {w4}, {w4},
       "Condition failed: `broadcast.iter().all_unique()`"},
      {"broadcast axis past the split", repeat({pieces(1, 1)}, {{0, {a(1)}}}), {w4}, {w4},
       "Condition failed: `broadcast.iter().all(|axis| axis.0 < output_split.len())`"},
  };
  expect_cases(cases);
  // A body naming a tensor it does not hold is a report, not an abort.
  Graph broken = pieces(1, 1);
  // Names an output id that has no tensor. The graph is placed second, so the lookup happens while
  // it is being compared with the first graph, and the failed lookup must travel out as the
  // result.
  broken.outputs = Ts({7});
  expect_cases({{"a graph tensor missing", repeat({pieces(1, 1), broken}, {}, {{a(0), {2, 2}}}), {w4}, {w4},
                 "no tensor exists for 7"}});
}

TEST(SplitOperationVerify, Chain) {
  const auto chain = [](Graph g) { return SplitOperation(split_op::Chain{std::move(g)}); };
  const auto w4 = split_of({W(4)});
  // A Chain adds one axis to the end of the input's split, sized by the number of body outputs.
  // Three outputs on a split of [4] therefore give [4, 3], the shape this tensor has.
  const auto w4x3 = split_of({W(4), label("x", 3)});
  const std::string p4 = text_of(piece(4));
  const std::string p8 = text_of(piece(8));
  // Rows about a later check keep the earlier ones satisfied. The body with two differing outputs
  // is given a split ending in 2, so the sizes agree. With no body outputs and an axis of size 0
  // the sizes agree as well, at [4, 0], and the explicit emptiness check is what prevents reading
  // the first output. For the differing output piece, the input is also given pieces of 8, so its
  // side matches.
  const std::vector<VerifyCase> cases = {
      {"three equal outputs", chain(pieces(1, 3)), {w4}, {w4x3}, "valid"},
      {"three outputs against a split of 4", chain(pieces(1, 3)), {w4}, {w4},
       "split_sizes ([4, 3]) != outputs[0].shape.as_split()?.split.to_sizes() ([4])"},
      {"two inputs", chain(pieces(1, 3)), {w4, w4}, {w4x3}, "inputs.len() (2) != 1 (1)"},
      {"no outputs", chain(pieces(1, 3)), {w4}, {}, "outputs.len() (0) != 1 (1)"},
      {"two body inputs", chain(pieces(2, 3)), {w4}, {w4x3}, "inner.inputs.len() (2) != 1 (1)"},
      {"body outputs differ", chain(interface({piece_of()}, {piece_of(), bf16(piece_of())})), {w4},
       {split_of({W(4), label("x", 2)})}, "Condition failed: `inner.outputs.iter().map(|t| &inner[*t]).all_equal()`"},
      {"input not split", chain(pieces(1, 3)), {piece_of()}, {w4x3}, fmt::format("tensor shape({}) should be a split shape.", p4)},
      {"input piece differs", chain(interface({piece_of(8)}, {piece_of(), piece_of(), piece_of()})), {w4}, {w4x3},
       fmt::format("inputs[0].shape.as_split()?.inner() ({}) != &inner[inner.inputs[0]].shape.to_buffer_shape()? ({})",
                   p4, p8)},
      {"input type differs", chain(pieces(1, 3)), {bf16(w4)}, {w4x3},
       "inputs[0].element_type (Bfloat16) != inner[inner.inputs[0]].element_type (Float32)"},
      {"no body outputs, an empty split axis", chain(pieces(1, 0)), {w4}, {split_of({W(4), label("x", 0)})},
       "Condition failed: `!inner.outputs.is_empty()`"},
      {"output piece differs", chain(pieces(1, 3, 8)), {split_of({W(4)}, 8)}, {w4x3},
       fmt::format("outputs[0].shape.as_split()?.inner() ({}) != &inner[inner.outputs[0]].shape.to_buffer_shape()? ({})",
                   p4, p8)},
      {"output type differs", chain(pieces(1, 3)), {w4}, {bf16(w4x3)},
       "outputs[0].element_type (Bfloat16) != inner[inner.outputs[0]].element_type (Float32)"},
  };
  expect_cases(cases);
}

TEST(SplitOperationVerify, Contraction) {
  const auto contraction = [](ContractionMode mode, Graph g) {
    return SplitOperation(split_op::Contraction{std::move(g), mode});
  };
  const auto group = ContractionMode::Group;
  const auto fold = ContractionMode::Fold;
  const auto w4 = split_of({W(4)});
  const std::string p4 = text_of(piece(4));
  const std::string p8 = text_of(piece(8));
  // After refinement the splits are compared pairwise up to the shorter one: W=8 against W=2
  // becomes [W_1=2, W_2=4] and just the first pair counts. Size-1 axes are dropped on both sides
  // beforehand. Group lets the input and output pieces differ in layout, as 4 against 8 shows,
  // provided the body agrees on each side. Fold takes exactly two body inputs and needs one layout
  // and one element type throughout, so the same mismatch is an error there.
  const std::vector<VerifyCase> cases = {
      // Equal splits pass through `carve`: an axis carved by itself leaves no
      // pieces of size 1 to sort in front.
      {"Group, three inputs", contraction(group, pieces(3, 1)), {w4}, {w4}, "valid"},
      {"Fold, three inputs", contraction(fold, pieces(3, 1)), {w4}, {w4}, "inner.inputs.len() (3) != 2 (2)"},
      {"Fold, two inputs", contraction(fold, pieces(2, 1)), {w4}, {w4}, "valid"},
      {"two body outputs", contraction(group, pieces(1, 2)), {w4}, {w4}, "inner.outputs.len() (2) != 1 (1)"},
      {"two inputs", contraction(group, pieces(1, 1)), {w4, w4}, {w4}, "inputs.len() (2) != 1 (1)"},
      // The output's axis carves the input's W=8 into W_2=4 and itself.
      {"refined input split", contraction(group, pieces(2, 1)), {split_of({W(8)})}, {split_of({W(2)})}, "valid"},
      {"axes of size 1 left out", contraction(group, pieces(2, 1)), {split_of({label("x", 1), W(4)})},
       {split_of({W(4), label("y", 1)})}, "valid"},
      {"splits disagree", contraction(group, pieces(2, 1)), {w4}, {split_of({C(4)})},
       "Condition failed: `input_shape.split.iter().zip(output_shape.split.iter()).all(|(a, b)| a == b)`"},
      {"output not split", contraction(group, pieces(2, 1)), {w4}, {piece_of()},
       fmt::format("tensor shape({}) should be a split shape.", p4)},
      {"body input pieces differ", contraction(group, interface({piece_of(), piece_of(8)}, {piece_of()})), {w4}, {w4},
       "Condition failed: `once(input_shape.inner()).chain(inner_input_shapes.iter()).all_equal()`"},
      {"body output piece differs", contraction(group, pieces(2, 1, 4)), {w4}, {split_of({W(4)}, 8)},
       fmt::format("output_shape.inner() ({}) != &inner_output_shape ({})", p8, p4)},
      {"body input type differs", contraction(group, interface({piece_of(), bf16(piece_of())}, {piece_of()})), {w4},
       {w4},
       "Condition failed: `once(inputs[0].element_type).chain(inner.inputs.iter().map(|t| "
       "inner[*t].element_type)).all_equal()`"},
      {"body output type differs", contraction(group, pieces(2, 1)), {w4}, {bf16(w4)},
       "Condition failed: `once(outputs[0].element_type).chain(inner.outputs.iter().map(|t| "
       "inner[*t].element_type)).all_equal()`"},
      {"Group, pieces of two layouts", contraction(group, interface({piece_of()}, {piece_of(8)})), {w4},
       {split_of({W(4)}, 8)}, "valid"},
      {"Fold, pieces of two layouts", contraction(fold, interface({piece_of(), piece_of()}, {piece_of(8)})), {w4},
       {split_of({W(4)}, 8)}, fmt::format("input_shape.inner() ({}) != output_shape.inner() ({})", p4, p8)},
      {"Fold, two element types",
       contraction(fold, interface({piece_of(), piece_of()}, {bf16(piece_of())})), {w4}, {bf16(w4)},
       "inputs[0].element_type (Float32) != outputs[0].element_type (Bfloat16)"},
  };
  expect_cases(cases);
}

TEST(SplitOperationVerify, RefineSplitAxes) {
  struct Case {
    std::string what;
    std::vector<TaggedAxis> first, second, refined;
  };
  // The second list cuts the first at its strides, and the parts are listed from inner to outer.
  // W=16 cut by W(2, 2) leaves size 2 at stride 1 below it and 16 / (2 * 2) = 4 at stride 4 above
  // it; C is untouched. W(1, 2) still cuts W=8 at stride 2 but is not listed itself. Of two equal
  // axes, the first one is cut and the second stays whole.
  const Case cases[] = {
      {"equal axes stay", {W(4)}, {W(4)}, {W(4)}},
      {"inner part taken out", {W(8)}, {W(2)}, {W(2), W(4, 2)}},
      {"middle part taken out", {C(3), W(16)}, {W(2, 2)}, {C(3), W(2), W(2, 2), W(4, 4)}},
      {"an axis of size 1 is not inserted", {W(8)}, {W(1, 2)}, {W(2), W(4, 2)}},
      {"the first axis that carves", {W(4), W(4)}, {W(2)}, {W(2), W(2, 2), W(4)}},
      {"one axis after the other", {W(8)}, {W(2), W(2, 2)}, {W(2), W(2, 2), W(2, 4)}},
      {"labels differ: nothing changes", {W(8)}, {C(2)}, {W(8)}},
  };
  for (const Case& c : cases) {
    // `refine_split_axes` changes its first argument in place, so it gets a copy; the case is
    // const and stays as written.
    std::vector<TaggedAxis> first = c.first;
    refine_split_axes(first, c.second);
    EXPECT_EQ(first, c.refined) << c.what;
  }
}

TEST(SplitOperationVerify, ReshapeSplitJoin) {
  const auto reshape = SplitOperation(split_op::Reshape{});
  const auto split = SplitOperation(split_op::Split{});
  const auto join = SplitOperation(split_op::Join{});
  const auto w4 = split_of({W(4)});
  const auto w2 = split_of({W(2)});
  const std::string p4 = text_of(piece(4));
  const std::string p8 = text_of(piece(8));
  // Reshape compares volumes and not axes: [W=4] and [W=2, C=2] are both 4. Split and volume of
  // the piece are checked separately, so they can't make up for each other. Split and Join mirror
  // one another, with one unsplit tensor per piece, two for W=2. A split volume of 0 asks for no
  // outputs, and that is valid. In the row about pieces the second output is the wrong one, so
  // checking just the first would not be enough.
  const std::vector<VerifyCase> cases = {
      {"Reshape, same volumes", reshape, {w4}, {split_of({W(2), C(2)})}, "valid"},
      {"Reshape, no input", reshape, {}, {w4}, "inputs.len() (0) != 1 (1)"},
      {"Reshape, types", reshape, {w4}, {bf16(w4)}, "inputs[0].element_type (Float32) != outputs[0].element_type (Bfloat16)"},
      {"Reshape, split volumes", reshape, {w4}, {w2}, "input_shape.split().volume() (4) != output_shape.split().volume() (2)"},
      {"Reshape, piece volumes", reshape, {w4}, {split_of({W(4)}, 8)},
       "input_shape.inner().volume() (4) != output_shape.inner().volume() (8)"},
      {"Reshape, split volume beyond 64 bits", reshape, {split_of({W(kTwo32), C(kTwo32)})}, {w4},
       "input_shape.split().volume() does not fit 64 bits"},
      {"Split, one output per piece", split, {w2}, {piece_of(), piece_of()}, "valid"},
      {"Split, split volume 0, no outputs", split, {split_of({W(0)})}, {}, "valid"},
      {"Split, outputs against the split volume", split, {w2}, {piece_of()},
       "outputs.len() (1) != input_shape.split().volume() (2)"},
      {"Split, types", split, {w2}, {piece_of(), bf16(piece_of())},
       "Condition failed: `once(inputs[0].element_type).chain(outputs.iter().map(|t| t.element_type)).all_equal()`"},
      {"Split, pieces", split, {w2}, {piece_of(), piece_of(8)},
       fmt::format("input_shape.inner() ({}) != &output.shape.to_buffer_shape()? ({})", p4, p8)},
      {"Split, an output without a buffer shape", split, {w2}, {piece_of(), w2},
       fmt::format("shape {} is not convertible with BufferShape", base::display_string(w2.shape))},
      {"Join, one input per piece", join, {piece_of(), piece_of()}, {w2}, "valid"},
      {"Join, two outputs", join, {piece_of(), piece_of()}, {w2, w2}, "outputs.len() (2) != 1 (1)"},
      {"Join, inputs against the split volume", join, {piece_of()}, {w2},
       "inputs.len() (1) != output_shape.split().volume() (2)"},
      {"Join, types", join, {piece_of(), bf16(piece_of())}, {w2},
       "Condition failed: `inputs.iter().map(|t| t.element_type).chain(once(outputs[0].element_type)).all_equal()`"},
      {"Join, pieces", join, {piece_of(8), piece_of()}, {w2},
       fmt::format("output_shape.inner() ({}) != &input.shape.to_buffer_shape()? ({})", p4, p8)},
  };
  expect_cases(cases);
}

TEST(SplitOperationVerify, LoopTileVolume) {
  struct Case {
    std::string what;
    TensorLike tensor;
    std::vector<TaggedAxis> loop;
    // Positions in the loop that this tensor is not divided along. They are removed from the loop
    // before it is compared with the tensor's split.
    std::vector<std::uint64_t> tiled;
    std::string expected;  // the volume or the report
  };
  const std::vector<TaggedAxis> wc = {label("W", 4), label("C", 2)};
  // The volume of one tile is the tensor's volume divided by that of the remaining loop. Split [4,
  // 2] with pieces of 4 holds 32: the whole loop of 8 leaves 4, dropping C leaves 32 / 4 = 8, and
  // dropping both leaves 32. With a third axis of 3 it is 96 / 8 = 12. The remaining loop must
  // match the leading split sizes, and a buffer shape counts as having no split. A loop axis of
  // size 0 is refused because the volume is a divisor.
  const Case cases[] = {
      {"the whole loop", split_of({label("W", 4), label("C", 2)}), wc, {}, "4"},
      {"without its last axis", split_of({label("W", 4), label("C", 2)}), wc, {1}, "8"},
      {"positions past the loop ignored", split_of({label("W", 4), label("C", 2)}), wc, {0, 1, 7}, "32"},
      {"only sizes compared", split_of({W(4), C(2), C(3)}), wc, {}, "12"},
      {"a buffer shape and no loop", piece_of(), wc, {0, 1}, "4"},
      {"the loop longer than the split", split_of({label("W", 4)}), wc, {},
       "loop for tensor([W=4]) should contain loop for operation([W=4, C=2])"},
      {"another leading size", split_of({label("W", 2), label("C", 2)}), wc, {},
       "loop for tensor([W=2, C=2]) should contain loop for operation([W=4, C=2])"},
      {"a buffer shape under a loop", piece_of(), wc, {1}, "loop for tensor([]) should contain loop for operation([W=4])"},
      {"no split tactic", TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{{4}}), ElementType::plain(ElementKind::Float32)),
       wc, {}, "unsupported shape variants"},
      {"a loop of size 0", split_of({label("W", 0)}), {label("W", 0)}, {}, "loop for operation([W=0]) should have no axis of size 0"},
      {"a loop beyond 64 bits", split_of({label("W", kTwo32), label("C", kTwo32)}),
       {label("W", kTwo32), label("C", kTwo32)}, {},
       "the volume of loop for operation([W=4294967296, C=4294967296]) does not fit 64 bits"},
  };
  for (const Case& c : cases) {
    auto r = loop_tile_volume(c.tensor, c.loop, c.tiled);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expected) << c.what;
  }
}

// `tiled` holds one list per operator input. Note the braces in the cases: {{}} is one input with
// an empty list, so it is divided along the whole loop, while {} gives no lists at all.
SplitOperation seq(std::vector<TaggedAxis> loop, std::vector<std::vector<std::uint64_t>> tiled,
                   std::vector<GraphWithSource> steps) {
  return SplitOperation(split_op::Seq{shape::TaggedShape{std::move(loop)}, std::move(tiled), std::move(steps)});
}

TEST(SplitOperationVerify, Seq) {
  // Each step sees a piece of 4 elements of the input split along W=4; the
  // output gathers four pieces of the last step's output.
  const auto w4 = split_of({W(4)});
  const std::vector<TaggedAxis> loop = {W(4)};
  // The step's input comes from the output of step `k` of the same loop body, counted from 0, so
  // the second step can read just Internal(0).
  const auto internal = [](std::uint64_t k, std::uint64_t c = 4) {
    return step(valid_body({piece_of(c)}, piece_of(c)), {GraphSource(Internal{k})});
  };
  Graph two_outputs = valid_body({piece_of()}, piece_of());
  // Names the same tensor twice. The graph still validates, so the case reaches the check on the
  // number of outputs.
  two_outputs.outputs = Ts({1, 1});
  Graph missing_output = valid_body({piece_of()}, piece_of());
  missing_output.outputs = Ts({9});
  // The input holds 16 elements, so each of the 4 iterations sees a tile of 4; a step expecting 8,
  // or another element type, is refused. Tiles are computed before anything else, so a bad input
  // split is reported even when there are no steps. The operator's outputs come last: with two
  // outputs and a step reading Internal(1), the step is reported. Each output piece must then
  // match the last step in volume and type.
  const std::vector<VerifyCase> cases = {
      {"one step", seq(loop, {{}}, {external_step(0)}), {w4}, {w4}, "valid"},
      {"a step reading the one before", seq(loop, {{}}, {external_step(0), internal(0)}), {w4}, {w4}, "valid"},
      {"the second step reads Internal(1)", seq(loop, {{}}, {external_step(0), internal(1)}), {w4}, {w4},
       "1-th internal input is not defined"},
      {"no steps", seq(loop, {{}}, {}), {w4}, {w4}, "Condition failed: `!inner.is_empty()`"},
      {"a tile error comes first", seq(loop, {{}}, {}), {split_of({C(2)})}, {w4},
       "loop for tensor([C_1=2]) should contain loop for operation([W_1=4])"},
      {"a step that does not validate", seq(loop, {{}}, {step(missing_output, {GraphSource(External{0})})}), {w4},
       {w4}, "output tensor 9 not contained in the graph."},
      {"a step of two outputs", seq(loop, {{}}, {step(two_outputs, {GraphSource(External{0})})}), {w4}, {w4},
       "multi-outputs is not yet supported"},
      {"a step without sources", seq(loop, {{}}, {step(valid_body({piece_of()}, piece_of()), {})}), {w4}, {w4},
       "inner.inputs.len() (1) != sources.len() (0)"},
      {"External(1) of one input", seq(loop, {{}}, {external_step(1)}), {w4}, {w4}, "1-th external input is not defined"},
      {"External(1) without its tiled loop indices", seq(loop, {{}}, {external_step(1)}), {w4, w4}, {w4},
       "1-th external input has no tiled loop indices"},
      {"a step input against its tile", seq(loop, {{}}, {external_step(0, 8)}), {w4}, {w4},
       "inner tensor (T#0) should be compatible to source(External)"},
      {"a step input of another type", seq(loop, {{}}, {external_step(0)}), {bf16(w4)}, {w4},
       "inner tensor (T#0) should be compatible to source(External)"},
      {"a step input against the step before", seq(loop, {{}}, {external_step(0), internal(0, 8)}), {w4}, {w4},
       "inner tensor (T#0) should be compatible to source(Internal)"},
      {"two outputs", seq(loop, {{}}, {external_step(0)}), {w4}, {w4, w4}, "multi-outputs is not yet supported"},
      {"two outputs, after every step", seq(loop, {{}}, {external_step(0), internal(1)}), {w4}, {w4, w4},
       "1-th internal input is not defined"},
      {"the output split against the loop", seq(loop, {{}}, {external_step(0)}), {w4}, {split_of({W(2)})},
       "split tactic should be compatible to loop for output tensor: outputs[0].shape.split_tactic()?.to_sizes() "
       "([2]) != outer_loop.to_sizes() ([4])"},
      {"the output volume against the last step", seq(loop, {{}}, {external_step(0)}), {w4}, {split_of({W(4)}, 8)},
       "output of loop body should be compatible to output"},
      {"the output type against the last step", seq(loop, {{}}, {external_step(0)}), {w4}, {bf16(w4)},
       "output of loop body should be compatible to output"},
  };
  expect_cases(cases);
}

// The length of `tiled` also divides the inputs: those with a list are tiled, and the ones after
// them are the starting values of the accumulators.
SplitOperation fold(std::vector<TaggedAxis> loop, std::vector<std::vector<std::uint64_t>> tiled, Graph body) {
  return SplitOperation(split_op::Fold{shape::TaggedShape{std::move(loop)}, std::move(tiled), std::move(body)});
}

TEST(SplitOperationVerify, Fold) {
  // One tiled input (a piece of 4 per iteration) and one accumulator.
  const auto w4 = split_of({W(4)});
  const std::vector<TaggedAxis> loop = {W(4)};
  // Tensor 0 receives the tile, tensor 1 the accumulator, and the noop copies tensor 1 to output
  // 2. The output thus has the accumulator's shape, as a value carried from one iteration to the
  // next needs.
  const Graph body = valid_body({piece_of(), piece_of()}, piece_of());
  const TensorLike dram = TensorLike::from_shape(shape::Shape(shape::DramShape{}), ElementType::plain(ElementKind::Float32));
  const TensorLike plain = TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{{4}}), ElementType::plain(ElementKind::Float32));
  Graph missing_output = body;
  missing_output.outputs = Ts({9});
  // With {{}} the first input is tiled and the second accumulates, and each accumulator needs one
  // body output. With {} both inputs accumulate, giving two against the one output. A tiled input
  // with pieces of 8 has 32 / 4 = 8 elements per tile where the body takes 4. Accumulators must
  // already be in buffer form, so split, DRAM and unlabeled shapes are refused with the same
  // message.
  const std::vector<VerifyCase> cases = {
      {"a tiled input and an accumulator", fold(loop, {{}}, body), {w4, piece_of()}, {piece_of()}, "valid"},
      {"accumulator of SplitShape", fold(loop, {{}}, body), {w4, w4}, {piece_of()},
       "accumulating tensor should be lowered shape"},
      {"accumulator of DramShape", fold(loop, {{}}, body), {w4, dram}, {piece_of()},
       "accumulating tensor should be lowered shape"},
      {"accumulator of UnlabeledShape", fold(loop, {{}}, body), {w4, plain}, {piece_of()},
       "accumulating tensor should be lowered shape"},
      {"more tiled loop indices than inputs", fold(loop, {{}, {}, {}}, body), {w4, piece_of()}, {piece_of()},
       "Condition failed: `tiled_loop_indices.len() <= inputs.len()`"},
      {"a tile error", fold(loop, {{}}, body), {split_of({C(2)}), piece_of()}, {piece_of()},
       "loop for tensor([C_1=2]) should contain loop for operation([W_1=4])"},
      {"a body that does not validate", fold(loop, {{}}, missing_output), {w4, piece_of()}, {piece_of()},
       "output tensor 9 not contained in the graph."},
      {"body inputs against the inputs", fold(loop, {{}}, body), {w4, piece_of(), piece_of()}, {piece_of()},
       "inner.inputs().len() (2) != inputs.len() (3)"},
      {"body outputs against the accumulators", fold(loop, {}, body), {piece_of(), piece_of()}, {piece_of()},
       "inner.outputs().len() (1) != initial_tensors.len() (2)"},
      {"a tiled input against its tile", fold(loop, {{}}, body), {split_of({W(4)}, 8), piece_of()}, {piece_of()},
       "inputs of fold body should be compatible to given input"},
      {"an accumulator of another type", fold(loop, {{}}, body), {w4, bf16(piece_of())}, {piece_of()},
       "inputs of fold body should be compatible to given input"},
      {"outputs against the body outputs", fold(loop, {{}}, body), {w4, piece_of()}, {piece_of(), piece_of()},
       "outputs.len() (2) != inner.outputs().len() (1)"},
      {"an output against the body", fold(loop, {{}}, body), {w4, piece_of()}, {piece_of(8)},
       "outputs of fold body should be compatible to given output"},
  };
  expect_cases(cases);
}

TEST(SplitOperationVerify, LoopsWithoutBodiesReportThroughGraphValidation) {
  struct Case {
    std::string what;
    SplitOperation operation;
    std::string report;
  };
  // The passing row uses the same graph and loop as the failing ones, which shows that the reports
  // come from the missing bodies and not from the surrounding graph.
  const std::vector<TaggedAxis> loop = {W(4)};
  const Case cases[] = {
      {"Repeat with no graphs", repeat({}), "Condition failed: `!graphs.is_empty()`"},
      {"Seq with no steps", seq(loop, {{}}, {}), "Condition failed: `!inner.is_empty()`"},
      {"Seq of one step", seq(loop, {{}}, {external_step(0)}), ""},
  };
  for (const Case& c : cases) {
    // Gives the operator real tensors 0 and 1, so validation gets as far as the operation itself.
    // An abort on the way, for example while asking an empty loop for its memory maps, would be
    // caught below.
    Graph g = interface({split_of({W(4)})}, {split_of({W(4)})});
    add(g, kinds::SplitOperation{Ts({0}), Ts({1}), c.operation});
    base::Result<void> r;
    ASSERT_EQ(npu::testing::panic_message([&] { r = g.validate(); }), "<no abort>") << c.what;
    // An empty report stands for a graph that must validate. The error is read in the failure
    // message alone, which is built just when the check fails.
    if (c.report.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().long_text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    // The outer message names the operator and its position in the graph; the reason sits at the
    // end of the cause chain. The chain is checked for being non-empty before its last entry is
    // taken.
    EXPECT_EQ(r.error().message(), "operator 'op' at index 0 failed to pass the validity check") << c.what;
    ASSERT_FALSE(r.error().cause_messages().empty()) << c.what;
    EXPECT_EQ(r.error().cause_messages().back(), c.report) << c.what;
  }
  // The arm looks the operator's tensors up first.
  tensor::TensorMap tensors;
  // The map holds the input but not output 5, and the Repeat has no graphs either, so two errors
  // are possible. Getting the one about tensor 5 shows that the lookup precedes the check of the
  // operation.
  tensors.insert(T(0), split_of({W(4)}));
  const Operator o = op(kinds::SplitOperation{Ts({0}), Ts({5}), repeat({})});
  auto r = verify_operator(VerifyContext(tensors, o));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no tensor exists for 5");
}

}  // namespace
}  // namespace npu::ir
