/*
 * Checks a whole tensor unit: whether its stages fit together, how many inputs it takes, and how
 * it is stored and printed. Tests start from a plain fetch-and-commit unit, change a few fields
 * and compare the verdict, count or text with an expected value. Verification follows the data
 * from the fetch network through an optional vector engine to the commit unit and the output, and
 * compares byte sizes where two stages meet. A chip config has to be installed before a unit is
 * built, so each test opens with one.
 */
#include "npu/tu_ops/tensor_unit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fetch_fixture.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/testing/units.hpp"
#include "stage_fixture.hpp"

namespace npu::tu_ops::tensor_unit_testing {
namespace {

using config::ChipId;
using element::ElementKind;
using fetch_testing::type;
using shape::BroadcastKind;
using shape::testing::ta;

using tu_ops::testing::ok;

// Turns a result into text so that success and failure can share one column of expected strings.
std::string verdict(const base::Result<void>& r) { return r ? "ok" : r.error().message(); }

using tu_ops::testing::fetch_and_commit;

// The shape the fetch network hands to the next stage. It is taken from the unit itself, so it
// stays right whatever unit the fixture builds.
shape::BufferShape delivered(const TensorUnit& u) { return ok(u.fetch_network.output_shape_as_buffer_shape()); }

// Builds an engine whose input is exactly what the fetch network of u delivers now. The input side
// of the chain therefore fits, and a case can only go wrong further on. Changing the fetch network
// afterwards would leave this input stale.
VectorEngine engine(const TensorUnit& u, VectorEngineOperation operation) {
  VectorEngine e;
  e.input_shape = delivered(u);
  e.element_type = type(ElementKind::RawInt8);
  e.operation = operation;
  return e;
}

// The commit unit takes `shape` in.
void commit_from(TensorUnit& u, const shape::BufferShape& shape) {
  u.commit_unit.input_shape = shape::buffer_shape_to_multi_shape(shape, false);
}

// Doubles the innermost tail axis to get a shape of another byte size. The tail must have at least
// one axis, because back() on an empty list is undefined.
shape::BufferShape doubled_tail(shape::BufferShape s) {
  s.tail_shape.inner.back().size *= 2;
  return s;
}

TEST(TensorUnitVerify, StageChains) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  struct Case {
    std::string_view name;
    // A plain function pointer, so the edits are lambdas without captures and take what they need
    // from the unit they are given.
    void (*edit)(TensorUnit&);
    std::string expected;
  };
  const Case cases[] = {
      {"fetch and commit only", [](TensorUnit&) {}, "ok"},
      {"commit of another size than the fetch network's output",
       [](TensorUnit& u) { commit_from(u, doubled_tail(delivered(u))); },
       "incompatible shape\nself.fetch_network.output_shape_as_buffer_shape()"},
      {"commit alignment 0 leaves the commit and the output unchecked",
       [](TensorUnit& u) {
         // Alignment 0 turns off two comparisons. The commit input and the unit output are both
         // made wrong below, and the verdict must still be ok; the case before shows that the
         // first mismatch alone is otherwise an error.
         u.commit_unit.output_tail_shape_alignment = 0;
         commit_from(u, doubled_tail(delivered(u)));
         u.output_shape = doubled_tail(u.output_shape);
       },
       "ok"},
      {"a vector register file unit without a vector engine",
       [](TensorUnit& u) { u.vector_register_file_unit = VectorRegisterFileUnit{}; }, "invalid VE configuration"},
      {"a vector engine between fetch and commit",
       [](TensorUnit& u) { u.vector_engine = engine(u, VectorEngineOperation::Identity); }, "ok"},
      {"a local reduce tree beside the vector engine",
       [](TensorUnit& u) {
         // This engine passes by itself in the case above, so the reduce tree added next is what
         // causes the refusal.
         u.vector_engine = engine(u, VectorEngineOperation::Identity);
         u.local_vector_reduce_tree = LocalVectorReduceTree{};
       },
       "local vector reduce tree cannot be used together with vector engine"},
      // A contraction engine is an input/output pair like any operation: its
      // input meets the fetch network's output, its output (one in-slice
      // axis fewer) the commit input.
      {"a contraction engine committing its smaller output",
       [](TensorUnit& u) {
         // The engine has to be set first, because the next line reads its output shape to feed
         // the commit.
         u.vector_engine = engine(u, VectorEngineOperation::ContractionByAdd);
         commit_from(u, ok(u.vector_engine->output_shape()));
       },
       "ok"},
      {"a contraction engine whose commit takes the uncontracted shape",
       [](TensorUnit& u) { u.vector_engine = engine(u, VectorEngineOperation::ContractionByAdd); },
       "incompatible shape\nvector_engine.output_shape()"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh unit, so no change carries over to the next one.
    TensorUnit u = fetch_and_commit();
    c.edit(u);
    const std::string got = verdict(u.verify());
    // Only the start of the message is compared. A shape mismatch goes on with both shapes and
    // their sizes, which IncompatibleShapeMessage checks in full.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

// A contiguous reader of [P:64] x [H:4] x [W:8, C:8] floats.
VectorRegisterFileIndexer reader() {
  VectorRegisterFileIndexer i;
  Sequencer& s = i.sequencer;
  s.source_shape = stage_testing::slices_shape({ta("H", 4)}, {ta("W", 8), ta("C", 8)}, 64, {ta("P", 64)});
  s.element_type = type(ElementKind::Float32);
  // The strides are those of a dense row-major walk: C steps by 1, W by 8 and H by 8 x 8 = 64.
  s.projection.axes = {axis::StridedAxis{fetch_testing::label("H"), 4, 64},
                       axis::StridedAxis{fetch_testing::label("W"), 8, 8},
                       axis::StridedAxis{fetch_testing::label("C"), 8, 1}};
  // H's stride of 64 is a multiple of this alignment, so H stays in the slice while W and C form a
  // tail of 64 elements, just as in the source.
  s.target_tail_shape_alignment = 64;
  return i;
}

// The register-file checks a vector engine skips: the load's with any number
// of readers but one (the load here has no shape at all), the sequencer's
// output with quantization parameters (its floats are not the engine's
// bytes).
TEST(TensorUnitVerify, SkippedRegisterFileChecks) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  struct Case {
    std::string_view name;
    bool two_readers;
    bool quantized;
    std::string expected;
  };
  // Each check is exposed by switching the other off. Two readers skip the load check, so the
  // third case can only fail on the sequencer's output; quantization skips the output check, so
  // the second can only fail on the load.
  const Case cases[] = {
      {"two readers, quantized", true, true, "ok"},
      {"one reader checks the load", false, true, "not ok"},
      {"unquantized checks the sequencer's output", true, false,
       "incompatible shape\nvector_register_file_sequencer.output_shape()"},
  };
  for (const Case& c : cases) {
    TensorUnit u = fetch_and_commit();
    u.vector_engine = engine(u, VectorEngineOperation::Identity);
    // With parameters present the output comparison is skipped. Without them the reader's 4-byte
    // floats are held against the engine's one-byte elements and do not fit.
    if (c.quantized)
      u.vector_engine->quantization_parameters =
          vector_engine::Quantization{type(ElementKind::RawInt8), {}, type(ElementKind::RawInt8)};
    VectorRegisterFileUnit vrf;
    // The indexer has two slots. Filling just the first makes one reader, which is the count that
    // has the load checked.
    vrf.vector_register_file_sequencer.read_indexer = {reader(), std::nullopt};
    if (c.two_readers) vrf.vector_register_file_sequencer.read_indexer[1] = reader();
    u.vector_register_file_unit = vrf;
    const std::string got = verdict(u.verify());
    // "not ok" is a marker and not a message: any failure will do, so the text of the load error
    // is not pinned.
    if (c.expected == "not ok") {
      EXPECT_NE(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    }
  }
}

TEST(TensorUnitVerify, IncompatibleShapeMessage) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  TensorUnit u = fetch_and_commit();
  // Copied before the output is changed, since the message must show the shape the commit unit
  // still produces.
  const shape::BufferShape committed = u.output_shape;
  u.output_shape = doubled_tail(u.output_shape);
  // The whole message is pinned: a heading, then each side's label, shape and element type, then
  // the two byte sizes. The commit side comes first. The labels are literal text, so rewording
  // them in the check breaks this test.
  const std::string expected =
      "incompatible shape\nself.commit_unit.output_shape_as_buffer_shape()?: " + base::display_string(committed) +
      ", type raw_i8\nself.output_shape().clone(): " + base::display_string(u.output_shape) + ", type raw_i8\n " +
      std::to_string(shape::buffer_shape::size_in_bytes(committed, type(ElementKind::RawInt8))) + " vs. " +
      std::to_string(shape::buffer_shape::size_in_bytes(u.output_shape, type(ElementKind::RawInt8)));
  EXPECT_EQ(verdict(u.verify()), expected);

  // Shapes meet by byte size alone: 64 bfloat16 elements carry what 32
  // floats do.
  const ShapeCheckEntry bf16{stage_testing::slices_shape({}, {ta("W", 64)}, 1), type(ElementKind::Bfloat16), "a"};
  // 2 x 16 floats of 4 bytes make 128 bytes per slice, as do 64 bfloat16 elements of 2 bytes.
  // Different axes and element types do not matter.
  const ShapeCheckEntry f32{stage_testing::slices_shape({ta("H", 2)}, {ta("W", 16)}, 1), type(ElementKind::Float32),
                            "b"};
  EXPECT_EQ(verdict(ensure_compatible_shape(bf16, f32)), "ok");
}

// A transposing fetch network of dim0 volume 2 whose packet spans `flits`
// flits.
FetchNetwork transposing(std::uint64_t flits) {
  FetchNetwork n;
  n.element_type = type(ElementKind::RawInt8);
  n.broadcast_kind = BroadcastKind{shape::broadcast_kinds::Transpose{2, 32}};
  n.num_channels = 1;
  // Set last, because flit_length() is asked of this very network once its element type and
  // broadcast kind are in place. The packet is then a whole number of flits.
  n.packet_volume = flits * ok(n.flit_length());
  return n;
}

TEST(TensorUnitVerify, BlockingFlits) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  const GlobalAdderTree tree;
  OperationUnit unit;
  // A 64-byte row takes two fetches: 8 x 2 + 2 = 18 flits may pass.
  unit.feed_buffer.input_shape = stage_testing::slices_shape({}, {ta("W", 64)}, 1);
  unit.feed_buffer.element_type = type(ElementKind::Int8);
  unit.feed_buffer.operations = {FeedBufferOperation::Slice{0}};
  unit.feed_buffer.sliding = {1, {}, 1};
  // The limit of 18 rests on this row taking two fetches. If that count changed, the cases below
  // would test the wrong boundary, so the test stops here.
  ASSERT_EQ(ok(unit.feed_buffer.tail_fetch_count()), 2U);
  struct Case {
    std::uint64_t flits;
    bool tree;
    bool operation_unit;
    std::string expected;
  };
  const std::string hang18 = "large continuous flits (18) which are not broadcasted to next slice will cause TensorUnit hang";
  // The cases sit on both sides of each limit: 17 passes and 18 fails without an operation unit,
  // 18 passes and 19 fails with this one. Without an adder tree even 1000 flits pass.
  const Case cases[] = {
      {17, true, false, "ok"},
      {18, true, false, hang18},
      {18, true, true, "ok"},
      {19, true, true, "large continuous flits (19) which are not broadcasted to next slice will cause TensorUnit hang"},
      {1000, false, false, "ok"},
      {1000, false, true, "ok"},
  };
  for (const Case& c : cases) {
    // A null pointer stands for a stage the unit does not have.
    const auto r = check_hang_by_blocking_flits(transposing(c.flits), c.tree ? &tree : nullptr,
                                                c.operation_unit ? &unit : nullptr);
    EXPECT_EQ(verdict(r), c.expected) << c.flits << " flits";
    if (!r) {
      // The count is read from the payload as well as the text, so a caller can get the number
      // without parsing the message.
      ASSERT_NE(r.error().payload<HangByBlockingFlits>(), nullptr);
      EXPECT_EQ(r.error().payload<HangByBlockingFlits>()->blocking_flit_counts, c.flits);
    }
  }
  // A direct fetch never holds flits back.
  FetchNetwork direct = transposing(1000);
  direct.broadcast_kind = BroadcastKind{BroadcastKind::Direct{}};
  EXPECT_EQ(verdict(check_hang_by_blocking_flits(direct, &tree, nullptr)), "ok");
  // A transposed dim1 broadcast multiplies the flits by dim0; a product
  // beyond 64 bits is the largest count, never a small one.
  FetchNetwork scaled = transposing(2);
  // 2 flits times 2^63 is 2^64, which would wrap to 0 in 64 bits and pass as harmless. The count
  // stops at the largest value instead and is reported.
  scaled.broadcast_kind = BroadcastKind{shape::broadcast_kinds::TransposedDim1Broadcast{1ULL << 63, 1, 1, {}}};
  const auto huge = check_hang_by_blocking_flits(scaled, &tree, nullptr);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().payload<HangByBlockingFlits>()->blocking_flit_counts, 18446744073709551615ULL);
  scaled.broadcast_kind = BroadcastKind{shape::broadcast_kinds::TransposedDim1Broadcast{8, 1, 1, {}}};
  // 2 flits x 8 = 16 pass.
  EXPECT_EQ(verdict(check_hang_by_blocking_flits(scaled, &tree, nullptr)), "ok");
}

TEST(TensorUnitCounts, AuxiliaryAndInputCounts) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  using fetch::PerSlice;
  using fetch::SlicePadding;
  fetch::LastAxisPad pad;
  pad.last_axis = fetch_testing::label("b");
  // Differs from pad in its value alone, which is enough to make two slices' paddings unequal in
  // the checks at the end.
  fetch::LastAxisPad other = pad;
  other.pad_value = 7;
  struct Case {
    std::string_view name;
    void (*edit)(TensorUnit&);
    std::uint64_t auxiliary;
    std::uint64_t inputs;
  };
  // The input count is one for the fetched tensor, plus the auxiliary inputs, plus one for each
  // register file in use. The indirect loop case gives 1 + 2 + 1 = 4, the table lookup 1 + 2 = 3,
  // and commit bases with a vector register file 1 + 1 + 1 = 3.
  const Case cases[] = {
      {"a plain unit", [](TensorUnit&) {}, 0, 1},
      {"an indirect loop with custom bases and a register file load",
       [](TensorUnit& u) {
         u.fetch_sequencer.fetch_mode = fetch::IndirectLoop{};
         u.fetch_sequencer.custom_bases = std::vector<std::int64_t>{0, 64};
         u.load_tensor_register_file = LoadTensorRegisterFile{};
       },
       2, 4},
      {"per-slice paddings that are all none",
       [](TensorUnit& u) {
         // Three slices that each hold no padding count like no padding at all, although the
         // per-slice form is used.
         u.fetch_sequencer.padding = PerSlice{std::vector<SlicePadding>(3)};
       },
       0, 1},
      {"a table lookup", [](TensorUnit& u) { u.fetch_sequencer.fetch_mode = fetch::TableLookUp{}; }, 2, 3},
      {"commit custom bases and a vector register file",
       [](TensorUnit& u) {
         u.commit_unit.custom_bases = std::vector<std::int64_t>{0};
         u.vector_register_file_unit = VectorRegisterFileUnit{};
       },
       1, 3},
      {"a custom dim1 broadcast",
       [](TensorUnit& u) {
         u.fetch_network.broadcast_kind =
             BroadcastKind{shape::broadcast_kinds::CustomDim1Broadcast{{shape::CustomBroadcastAxisInfo{2, 4, 1}}, 1}};
       },
       1, 2},
  };
  for (const Case& c : cases) {
    TensorUnit u = fetch_and_commit();
    c.edit(u);
    EXPECT_EQ(u.auxiliary_input_count(), c.auxiliary) << c.name;
    EXPECT_EQ(u.input_count(), c.inputs) << c.name;
  }
  TensorUnit u = fetch_and_commit();
  // Per-slice paddings need an auxiliary input only when the slices differ. Two equal paddings, as
  // in the second assignment, add none.
  u.fetch_sequencer.padding = PerSlice{std::vector<SlicePadding>{SlicePadding{pad}, SlicePadding{other}}};
  EXPECT_EQ(u.auxiliary_input_count(), 1U);
  u.fetch_sequencer.padding = PerSlice{std::vector<SlicePadding>{SlicePadding{pad}, SlicePadding{pad}}};
  EXPECT_EQ(u.auxiliary_input_count(), 0U);
}

// Cuts the first occurrence of part. It throws when there is none, so a change in the stored form
// fails the test instead of letting it run on an unedited text.
std::string without(std::string json, std::string_view part) {
  const auto at = json.find(part);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(part) + " in " + json);
  return json.erase(at, part.size());
}

std::string replaced(std::string json, std::string_view part, std::string_view by) {
  const auto at = json.find(part);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(part) + " in " + json);
  return json.replace(at, part.size(), by);
}

TEST(TensorUnitForms, StoredFormRoundTripsAndReads) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  TensorUnit minimal = fetch_and_commit();
  // A fixed id gives the text a known context_id, which the edits below search for.
  minimal.context_id = ContextId::Id{7};
  TensorUnit full = minimal;
  full.load_tensor_register_file = LoadTensorRegisterFile{};
  full.operation_unit = OperationUnit{};
  full.global_adder_tree = GlobalAdderTree{};
  full.vector_register_file_unit = VectorRegisterFileUnit{};
  // Reading does not verify. This unit pairs a vector engine with a local reduce tree, which
  // verify() refuses, and it must still round trip unchanged.
  full.vector_engine = engine(full, VectorEngineOperation::Identity);
  full.local_vector_reduce_tree = LocalVectorReduceTree{};
  full.cast_compaction = CastCompaction{};
  full.transpose_engine = TransposeEngine{};
  full.gat_after_ve = true;
  full.write_to_tensor_register_file = tensor_unit::RegisterFileWrite{WriteToRegisterFile{}, 4};
  for (const TensorUnit* u : {&minimal, &full}) {
    const std::string json = base::to_json(*u);
    const auto back = npu::testing::read<TensorUnit>(json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, *u);
    EXPECT_EQ(base::to_json(*back), json);
  }
  const std::string json = base::to_json(minimal);
  // Position 1 is right after the opening brace, so fetch_sequencer is the first key.
  EXPECT_EQ(json.find("\"fetch_sequencer\""), 1U);
  // An absent stage is written as null and not left out. Reading relies on that: a missing
  // operation_unit is an error further down.
  EXPECT_NE(json.find("\"load_tensor_register_file\":null,\"operation_unit\":null"), std::string::npos);
  EXPECT_NE(json.find("\"context_id\":{\"Id\":{\"inner\":7}},\"write_to_tensor_register_file\":\"None\"}"),
            std::string::npos)
      << json;

  // The id is the one key shown here that may be missing, and it then reads as Random. An explicit
  // null is refused, so absent and null are not the same.
  const std::string no_id = without(json, ",\"context_id\":{\"Id\":{\"inner\":7}}");
  const auto random = npu::testing::read<TensorUnit>(no_id);
  ASSERT_TRUE(random) << random.error().text();
  EXPECT_TRUE(random->context_id.is<ContextId::Random>());
  EXPECT_NE(npu::testing::read_error<TensorUnit>(replaced(json, "{\"Id\":{\"inner\":7}}", "null")), "<read>");
  // A plain flag is required too: leaving it out is an error that names it, not a silent false.
  EXPECT_NE(npu::testing::read_error<TensorUnit>(without(json, "\"gat_after_ve\":false,")).find("gat_after_ve"),
            std::string::npos);
  // Starts from the text without an id, so two keys are gone. The allowed gap must not hide the
  // missing write.
  EXPECT_NE(npu::testing::read_error<TensorUnit>(without(no_id, ",\"write_to_tensor_register_file\":\"None\""))
                .find("write_to_tensor_register_file"),
            std::string::npos);
  EXPECT_NE(npu::testing::read_error<TensorUnit>(without(json, "\"operation_unit\":null,")).find("operation_unit"),
            std::string::npos);
  const std::string write = "\"write_to_tensor_register_file\":\"None\"";
  // "Some" as a bare word carries no write and is refused, while "None" needs no content.
  EXPECT_NE(npu::testing::read_error<TensorUnit>(replaced(json, write, "\"write_to_tensor_register_file\":\"Some\"")),
            "<read>");
  // None may also come as an object with one key. The value under it, 3 here, is ignored and the
  // write reads as absent.
  const auto none_object =
      npu::testing::read<TensorUnit>(replaced(json, write, "\"write_to_tensor_register_file\":{\"None\":3}"));
  ASSERT_TRUE(none_object) << none_object.error().text();
  EXPECT_FALSE(none_object->write_to_tensor_register_file.is_some());

  const std::string debug = base::debug_string(minimal);
  EXPECT_EQ(debug.rfind("TensorUnit { fetch_sequencer: ", 0), 0U) << debug;
  // The debug form ends with these two fields in stored order, but prints the bare variant name
  // None without quotes.
  EXPECT_NE(debug.find("context_id: Id { inner: 7 }, write_to_tensor_register_file: None }"), std::string::npos)
      << debug;
}

}  // namespace
}  // namespace npu::tu_ops::tensor_unit_testing
