/*
 * Checks the vector engine record, the register file indexers and the sequencer that groups them:
 * which output shape each derives, which error text it gives, and how it is stored as JSON. Small
 * builders make valid records, and the tests then change one field, or edit the JSON text with
 * with_key, to reach a single edge case. Most cases sit in tables that compare text, so a success
 * and a failure go through the same comparison. Shapes depend on the global configuration, both
 * when they are built and when they are queried.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "register_file_fixture.hpp"
#include "vector_stages_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/vector_engine.hpp"
#include "npu/tu_ops/vector_register_file_sequencer.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using fetch_testing::label;
using fetch_testing::type;
using npu::testing::read;
using npu::testing::read_error;
using register_file_testing::outcome;
using vector_stages_testing::buffer;
using ::testing::HasSubstr;

// Sets only the shape, the element type and the operation. The other fields keep their initial
// values, which the stored-form cases and the first round trip rely on.
VectorEngine engine(VectorEngineOperation operation, shape::BufferShape input) {
  VectorEngine e;
  e.input_shape = std::move(input);
  e.element_type = type(ElementKind::Float32);
  e.operation = operation;
  return e;
}

// The text of `json` with the key `key` and its value (up to the next
// top-level comma) removed, or the value replaced by `value`.
std::string with_key(std::string json, std::string_view key, std::string_view value) {
  // The closing quote and colon belong to the search text, so looking for context does not stop at
  // context_id. The first match wins at whatever depth it lies.
  const std::string quoted = "\"" + std::string(key) + "\":";
  const std::size_t at = json.find(quoted);
  if (at == std::string::npos) throw std::runtime_error("no key " + std::string(key));
  std::size_t end = at + quoted.size();
  // Counts brackets so that commas inside a nested value do not end it. A closing bracket at depth
  // 0 belongs to the enclosing object and ends a last value that has no comma after it. String
  // literals are not tracked, so a value's strings must not contain brackets or commas.
  int depth = 0;
  for (; end < json.size(); ++end) {
    const char c = json[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  if (value.empty()) {
    // One comma has to go with the key to keep the JSON valid. In {"a":1,"b":2}, removing b also
    // takes the comma before it and leaves {"a":1}; removing a, which has no comma before it,
    // takes the one after it and leaves {"b":2}.
    const std::size_t from = json[at - 1] == ',' ? at - 1 : at;
    const std::size_t to = json[at - 1] == ',' ? end : end + 1;
    json.erase(from, to - from);
  } else {
    // The replacement goes in as raw JSON, so a string value must bring its own quotes, as "None"
    // does in the table below.
    json.replace(at + quoted.size(), end - at - quoted.size(), value);
  }
  return json;
}

// Relies on with_key treating an empty replacement as a removal.
std::string without_key(std::string json, std::string_view key) { return with_key(std::move(json), key, ""); }

// Runs on both chips with the same expectations. It first pins which operations keep the input
// shape and which reduce it, then how missing, odd and out-of-range stored fields are read.
TEST(VectorEngine, OutputShapeAndStoredForm) {
  for (const ChipId chip : {ChipId::Sarovind, ChipId::SarovindS}) {
    config::ScopedGlobalConfig scope(embedded_config(chip));
    const shape::BufferShape input = buffer({4, 8}, {16}, 8);
    for (const VectorEngineOperation keeps :
         {VectorEngineOperation::Identity, VectorEngineOperation::TuRequantize, VectorEngineOperation::BiasAdd,
          VectorEngineOperation::TuAdd, VectorEngineOperation::CacheTest})
      EXPECT_EQ(outcome(engine(keeps, input).output_shape()), outcome(base::Result<shape::BufferShape>(input)))
          << base::enum_name(keeps);
    shape::BufferShape reduced = input;
    // A contraction drops the innermost in-slice axis, here b=8, and leaves a=4, the tail and its
    // alignment untouched.
    reduced.in_slice_shape.inner.pop_back();
    EXPECT_EQ(*engine(VectorEngineOperation::ContractionByAdd, input).output_shape(), reduced);
    EXPECT_EQ(outcome(engine(VectorEngineOperation::ContractionByAdd, input).output_shape()),
              "[] | [] | [p=64] | [a=4] | [t=16](8)");
    // A contraction over no in-slice axis has nothing to reduce.
    const VectorEngine empty = engine(VectorEngineOperation::ContractionByDiv, buffer({}, {16}, 8));
    EXPECT_EQ(outcome(empty.output_shape()),
              "ContractionByDiv of the vector engine needs an in-slice axis to reduce, the input has none");
    // The debug text evaluates output_shape itself and prints the error in place, so a record
    // whose shape cannot be derived can still be logged.
    EXPECT_THAT(base::debug_string(empty),
                HasSubstr("output_shape: Err(\"ContractionByDiv of the vector engine needs an in-slice axis"));

    // The base text for the cases below. Each case edits its own copy, since with_key takes the
    // string by value.
    const std::string stored = base::to_json(engine(VectorEngineOperation::Identity, input));
    struct Case {
      std::string name, json, expected;
    };
    const std::string ctx_free = without_key(without_key(without_key(stored, "group_size"), "context"), "context_id");
    // Absence and None differ for clip: a missing key is an error, while the string "None" reads
    // as no clipping. The bounds are range-checked one by one as signed 8-bit values, so 128 is
    // refused, but a minimum above the maximum is accepted.
    const Case cases[] = {
        {"defaults", ctx_free, "group_size: 1, context: Main { dual_channel: false }, context_id: Random }"},
        {"no clip", without_key(stored, "clip"), "clip: missing field"},
        {"no clipping", with_key(stored, "clip", R"("None")"), "clip: None,"},
        {"clip bounds", with_key(stored, "clip", R"({"Some":{"clip_min":127,"clip_max":-128}})"),
         "clip: Some { clip_min: 127, clip_max: -128 },"},
        {"clip_max 128", with_key(stored, "clip", R"({"Some":{"clip_min":0,"clip_max":128}})"),
         "field errors (clip: field errors (clip_max: value is out of bounds))"},
        {"alu", with_key(stored, "sarovind_alu", R"({"Some":{"sarovind_alu":"FpExp"}})"),
         "sarovind_alu: Some { sarovind_alu: FpExp },"},
        {"unknown alu", with_key(stored, "sarovind_alu", R"({"Some":{"sarovind_alu":"FpSqrt"}})"),
         "field errors (sarovind_alu: field errors (sarovind_alu: unknown enum variant))"},
        {"group_size -1", with_key(stored, "group_size", "-1"), "field errors (group_size: value is out of bounds)"},
    };
    for (const Case& c : cases) {
      // Success gives the record's debug text and failure gives the error text, so one substring
      // check covers both outcomes.
      const auto back = read<VectorEngine>(c.json);
      EXPECT_THAT(back ? base::debug_string(*back) : back.error().text(), HasSubstr(c.expected)) << c.name;
    }
    // Index 5 is the row named alu, so adding or moving rows above it means changing this number.
    // The check pins the numeric value of FpExp, which the name in the JSON would not reveal.
    const auto alu = read<VectorEngine>(cases[5].json);
    ASSERT_TRUE(alu);
    EXPECT_EQ(static_cast<int>(alu->sarovind_alu.some()->sarovind_alu), 12);
  }
}

// Makes one projection axis per size, named a, b and so on in order, over a source with a single
// 64-wide tail axis. The source shape takes its slice count from the configuration current at the
// time of the call.
VectorRegisterFileIndexer indexer(const std::vector<std::uint64_t>& sizes, SarovindAlu module = SarovindAlu::FxpAdd,
                                  VrfReadMode mode = VrfReadMode::ContiguousRead,
                                  std::vector<TileAxisSize> tiles = {}) {
  VectorRegisterFileIndexer i;
  i.sequencer.source_shape = buffer({}, {64}, 64);
  i.sequencer.element_type = type(ElementKind::Float32);
  for (std::size_t k = 0; k < sizes.size(); ++k)
    i.sequencer.projection.axes.push_back(
        axis::StridedAxis{label(std::string(1, static_cast<char>('a' + k))), sizes[k], 1});
  i.sequencer.target_tail_shape_alignment = 64;
  i.indexer_module = module;
  i.read_mode = mode;
  i.tile_axis_size = std::move(tiles);
  return i;
}

TEST(VectorRegisterFileIndexer, OutputShapeSplitsAtTheAccessWidth) {
  // Sets the access width explicitly, so the expected splits do not depend on the value built into
  // the chip.
  const auto wide = [](ChipId chip) {
    return fetch_testing::chip_with(chip, [](config::Config& c) { c.ve_max_access_width = 64; });
  };
  // With a width of 1 even an empty tail is enough, because the volume of no axes is 1. All axes
  // then stay in the slice, and 3 × 5 no longer fails.
  const config::Config one_wide = fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) {
    c.ve_max_access_width = 1;
  });
  const config::Config zero_wide = fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) {
    c.ve_max_access_width = 0;
  });
  const config::Config wide_s = wide(ChipId::SarovindS);
  const config::Config wide_plain = wide(ChipId::Sarovind);
  constexpr auto kBroadcast = VrfReadMode::BroadcastRead;
  struct Case {
    // Points at one of the local configurations above, which must outlive the table.
    const config::Config* chip;
    VectorRegisterFileIndexer indexer;
    std::string expected;  // in-slice | tail (alignment), or the report
  };
  // In the passing rows the tail is the shortest trailing run whose volume is a multiple of the
  // width. For sizes 4, 8, 16 and width 64, c alone gives 16 and b × c gives 128, so the split
  // falls before b. Sizes 3 and 5 reach only 5 and 15, so no run fits. A broadcast axis counts as
  // the innermost one: 64 fills the tail alone, while 32 also needs b.
  const Case cases[] = {
      {&wide_plain, indexer({4, 8, 16}), "[a=4] | [b=8, c=16](64)"},
      {&wide_plain, indexer({3, 5}), "invalid output tail shape"},
      {&one_wide, indexer({3, 5}), "[a=3, b=5] | [](1)"},
      // A width of 0 asks for a run of volume 0.
      {&zero_wide, indexer({3, 0, 5}), "[a=3] | [b=0, c=5](0)"},
      {&zero_wide, indexer({3, 5}), "invalid output tail shape"},
      // The broadcast read: half the width for FpFma to FpMul1.
      {&wide_plain, indexer({2, 32}, SarovindAlu::FpExp, kBroadcast), "[a=2] | [b=32, broadcast_read=32](64)"},
      {&wide_plain, indexer({4}, SarovindAlu::FpDiv, kBroadcast), "[a=4] | [broadcast_read=64](64)"},
      {&wide_plain, indexer({4}, SarovindAlu::ClipAdd, kBroadcast), "[a=4] | [broadcast_read=64](64)"},
      // Tiles at index + k; past the end they are appended.
      {&wide_plain, indexer({64}, SarovindAlu::FxpAdd, VrfReadMode::ContiguousRead, {{0, 2}, {0, 3}}),
       "[tile_axis=2, tile_axis=3] | [a=64](64)"},
      {&wide_plain, indexer({64}, SarovindAlu::FxpAdd, VrfReadMode::ContiguousRead, {{7, 2}}),
       "[] | [a=64, tile_axis=2](64)"},
      {&wide_s, indexer({4, 8, 16}), "[a=4] | [b=8, c=16](64)"},
      // The partitioning check of the configured buffer shape fails with the
      // shape's text.
      {&wide_plain, [] {
         // Halves the slice count of a valid source, leaving the projection as it was, so that
         // only the partitioning check can fail.
         auto i = indexer({64});
         i.sequencer.source_shape.partitioning_shape.inner[0].size = 32;
         return i;
       }(),
       "[] | [] | [p=32] | [] | [a=64](64)"},
  };
  for (const Case& c : cases) {
    // The indexers were built before this scope opened, so their slice count comes from the
    // configuration in force at that time. The scope governs the access width and the partitioning
    // check made by output_shape.
    config::ScopedGlobalConfig scope(*c.chip);
    const auto shape = c.indexer.output_shape();
    // Leaves out the partitioning part on success to keep the expected strings short. On failure
    // the whole error message is compared.
    std::string text = shape ? base::display_string(shape->in_slice_shape) + " | " +
                                   base::display_string(shape->tail_shape) + "(" +
                                   std::to_string(shape->tail_shape_alignment) + ")"
                             : shape.error().message();
    EXPECT_EQ(text, c.expected) << base::to_json(c.indexer.tile_axis_size);
  }
}

// Each query looks at the present read indexers and requires them to agree on the one property it
// returns. A disagreement on the element type therefore leaves the shape queries working.
TEST(VectorRegisterFileSequencer, QueriesOverThePresentReadIndexers) {
  config::ScopedGlobalConfig scope(
      fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) { c.ve_max_access_width = 64; }));
  VectorRegisterFileIndexer other_type = indexer({64});
  other_type.sequencer.element_type = type(ElementKind::Bfloat16);
  VectorRegisterFileIndexer other_source = indexer({64});
  // Changes only the source's tail size, so input_shape is the query this record is meant to
  // upset.
  other_source.sequencer.source_shape.tail_shape.inner[0].size = 32;
  struct Case {
    std::string name;
    std::vector<std::optional<VectorRegisterFileIndexer>> read;
    std::string input, output, element;
  };
  // An empty optional is skipped, but a list with nothing present is an error for all three
  // queries. In the row with differing outputs, sizes 2 × 32 hold as many elements as 64 and still
  // count as different, because the axes are compared, not the volume. A failing indexer passes
  // its own error through.
  const Case cases[] = {
      {"one of two present", {std::nullopt, indexer({64})}, "[] | [] | [p=64] | [] | [t=64](64)",
       "[] | [] | [p=64] | [] | [a=64](64)", "f32"},
      {"none",
       {std::nullopt},
       "assertion failed: !input_shapes.is_empty()",
       "assertion failed: !output_shapes.is_empty()",
       "assertion failed: !element_types.is_empty()"},
      {"types differ", {indexer({64}), other_type}, "[] | [] | [p=64] | [] | [t=64](64)",
       "[] | [] | [p=64] | [] | [a=64](64)",
       "assertion failed: element_types.into_iter().all(|x| x == &element_type)"},
      {"sources and outputs differ", {indexer({64}), other_source, indexer({2, 32})},
       "assertion failed: input_shapes.into_iter().all(|x| x == &input_shape)",
       "assertion failed: output_shapes.into_iter().all(|x| x == output_shape)", "f32"},
      {"a failing output", {indexer({64}), indexer({3})}, "[] | [] | [p=64] | [] | [t=64](64)",
       "invalid output tail shape", "f32"},
  };
  for (const Case& c : cases) {
    // The write indexer's single element could not fill a 64-wide tail, so the rows that succeed
    // also show that output_shape does not consult it.
    VectorRegisterFileSequencer s{c.read, indexer({1})};
    EXPECT_EQ(outcome(s.input_shape()), c.input) << c.name;
    EXPECT_EQ(outcome(s.output_shape()), c.output) << c.name;
    EXPECT_EQ(outcome(s.element_type()), c.element) << c.name;
  }
}

TEST(VectorStageRecords, RoundTrips) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // Compares the records and also the text written from the copy, so a field that equality
  // overlooked would still show in the JSON.
  const auto round_trip = [](const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    const std::string json = base::to_json(value);
    const auto back = base::from_json<T>(json);
    // ASSERT_TRUE leaves only this lambda, so the test goes on with its next record after a
    // failure.
    ASSERT_TRUE(back) << back.error().long_text();
    EXPECT_EQ(*back, value);
    EXPECT_EQ(base::to_json(*back), json);
  };
  VectorEngine e = engine(VectorEngineOperation::ContractionByMul, buffer({4, 8}, {16}, 8));
  round_trip(e);
  // The first round trip covered the optional parts while empty; from here they are filled, and
  // the context and id take their other forms.
  e.register_file = vector_engine::RegisterFile{buffer({2}, {8}, 8), type(ElementKind::Int8)};
  e.clip = vector_engine::Clip{-128, 127};
  e.quantization_parameters =
      vector_engine::Quantization{type(ElementKind::Int8), vector_engine::ElementTypeField{type(ElementKind::Int4)},
                                  type(ElementKind::Uint8)};
  e.sarovind_alu = vector_engine::Alu{SarovindAlu::ClipMax};
  e.group_size = 7;
  e.context = ExecutionContext::Sub{};
  e.context_id = ContextId::Id{3};
  round_trip(e);
  // A round trip cannot notice a change made alike in reader and writer, so the nesting of this
  // optional element type is pinned as text.
  EXPECT_THAT(base::to_json(e), HasSubstr(R"("filter_element_type":{"Some":{"element_type":{"Int4")"));

  VectorRegisterFileUnit unit;
  unit.load_vector_register_file.load_register_file.write_to_rf =
      register_file_testing::write(RegisterFileType::VectorRegisterFile, 0, 64);
  // The empty first entry checks that a gap in the list is stored and keeps its position.
  unit.vector_register_file_sequencer.read_indexer = {
      std::nullopt, indexer({4, 16}, SarovindAlu::FpFma, VrfReadMode::BroadcastRead, {{1, 2}})};
  round_trip(unit);
  unit.vector_register_file_sequencer.write_indexer = indexer({8});
  round_trip(unit);
  // Without read_mode and tile_axis_size an indexer reads contiguously
  // without tiles.
  const std::string stored = base::to_json(indexer({8}, SarovindAlu::LogicAnd, VrfReadMode::BroadcastRead, {{0, 2}}));
  const auto plain = read<VectorRegisterFileIndexer>(without_key(without_key(stored, "read_mode"), "tile_axis_size"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->read_mode, VrfReadMode::ContiguousRead);
  EXPECT_TRUE(plain->tile_axis_size.empty());
  // An empty list of read indexers is accepted when reading, although the queries above reject it.
  // The write indexer has no default.
  EXPECT_EQ(read_error<VectorRegisterFileSequencer>(R"({"read_indexer":[]})"), "field errors (write_indexer: missing field)");
  EXPECT_THAT(read_error<TileAxisSize>(R"({"index":-1})"), HasSubstr("size: missing field"));
}

}  // namespace
}  // namespace npu::tu_ops
