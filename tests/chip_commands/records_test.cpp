/*
 * Checks how chip commands are stored as JSON and how they look in debug output. Many reading
 * cases serialize a fixture command and swap a piece of the text, so the input differs from a
 * readable record just where the case needs it, and a table pairs that text with the expected
 * error. The round-trip test goes from command objects to text and back, and the debug test
 * compares printed forms. A ScopedGlobalConfig puts a chip's embedded configuration in place ahead
 * of the fixture calls and lasts until its block ends.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/testing/serial.hpp"

namespace npu::chip_commands {
namespace {

using config::ChipId;
using npu::testing::read;
using npu::testing::read_error;
using testing::replaced;

constexpr ChipId kChips[] = {ChipId::Sarovind, ChipId::Keltis};

// The cases edit this text by exact pieces such as "num_exec":1 or "commit_to":"None", so a
// changed value in the fixture means changing the cases that look for it.
std::string tu_exec_json() { return base::to_json(Sarovind(Sarovind::TuExec{testing::fetch_only()})); }

// Both chips are held to the same table, so neither the accepted ranges nor the error texts may
// depend on the configured chip.
TEST(Sarovind, ReadsByTheRules) {
  for (ChipId chip : kChips) {
    config::ScopedGlobalConfig scope(config::embedded_config(chip));
    const std::string tu = tu_exec_json();
    const std::string concat = base::to_json(Sarovind(Sarovind::Concat{testing::concat()}));
    const std::string vrf = base::to_json(Sarovind(Sarovind::StoVrf{testing::sto_vrf()}));
    struct Case {
      std::string json;
      std::string error;  // "" when it reads
    };
    // Opens two parentheses, one for the variant's content and one for the command record, which
    // is why the expected texts below end in "))". A message with its own parentheses, such as
    // "invalid value (bool expected)", ends in three.
    const std::string inner = R"(field errors (inner: field errors ()";
    // An absent context_id reads but a null one fails, while operation_unit may be null but not
    // absent. Limits are tried near the edge: num_exec takes 18446744073709551615 (2^64 - 1), axis
    // takes 255 but not 256, and vrf_address takes 2^30 but not 2^32. A variant without content
    // ignores what it is given, as in {"None":42}, whereas one with content refuses the bare name.
    // Two bad fields are both reported, in field order.
    const std::vector<Case> cases = {
        {replaced(tu, R"(,"context_id":"Random")", ""), ""},
        {replaced(tu, R"("context_id":"Random")", R"("context_id":null)"),
         inner + "context_id: invalid value (enum variant expected)))"},
        {replaced(tu, R"("operation_unit":null,)", ""), inner + "operation_unit: missing field))"},
        {replaced(tu, R"("num_exec":1)", R"("num_exec":-1)"), inner + "num_exec: value is out of bounds))"},
        {replaced(tu, R"("num_exec":1)", R"("num_exec":1.5)"), inner + "num_exec: conversion not supported))"},
        {replaced(tu, R"("num_exec":1)", R"("num_exec":"2")"),
         inner + "num_exec: invalid value (unsigned integer expected)))"},
        {replaced(tu, R"("num_exec":1)", R"("num_exec":18446744073709551615)"), ""},
        {replaced(concat, R"("axis":2)", R"("axis":256)"), inner + "axis: value is out of bounds))"},
        {replaced(concat, R"("axis":2)", R"("axis":255)"), ""},
        {replaced(vrf, R"("vrf_address":{"inner":3})", R"("vrf_address":{"inner":4294967296})"),
         inner + "vrf_address: field errors (inner: value is out of bounds)))"},
        {replaced(vrf, R"("vrf_address":{"inner":3})", R"("vrf_address":{"inner":1073741824})"), ""},
        {replaced(vrf, R"("vrf_address":{"inner":3})", R"("vrf_address":7)"),
         inner + "vrf_address: invalid value (object expected)))"},
        {R"("Void")", "missing enum variant content"},
        {R"("Other")", "unknown enum variant"},
        {R"({"Other":1})", "unknown enum variant"},
        {"5", "invalid value (enum variant expected)"},
        {replaced(tu, R"("commit_to":"None")", R"("commit_to":{"None":42})"), ""},
        {replaced(tu, R"("commit_to":"None")", R"("commit_to":"Sram")"),
         inner + "commit_to: missing enum variant content))"},
        {replaced(replaced(tu, R"("num_exec":1)", R"("num_exec":true)"), R"("fill_output_zero":false)",
                  R"("fill_output_zero":0)"),
         inner + "num_exec: invalid value (unsigned integer expected), "
                 "fill_output_zero: invalid value (bool expected)))"},
        {R"({"ParallelMemSet":{"inner":[null,null]}})", ""},
        {R"({"ParallelMemSet":{"inner":{}}})", "field errors (inner: invalid value (array expected))"},
        {R"({"ParallelCopy":{"inner":[]}})", ""},
    };
    // An empty expected error stands for "<read>", the text that read_error must give for input
    // that reads, so success and failure share one comparison.
    for (const Case& c : cases) EXPECT_EQ(read_error<Sarovind>(c.json), c.error.empty() ? "<read>" : c.error) << c.json;

    // Variant order decides, not key order.
    const auto both = read<Sarovind>(R"({"StoTrf":{},"TuExec":)" + tu.substr(10));
    // The substr(10) drops the ten characters {"TuExec": from the stored form, and the remainder
    // still carries the brace that closes the whole object. StoTrf comes first here with an empty
    // object, so picking by key order would meet a record without its content.
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_TRUE(both->is<Sarovind::TuExec>());
    // Leaving the key out has to give the Random variant, not merely read without an error.
    const auto absent_id = read<Sarovind>(replaced(tu, R"(,"context_id":"Random")", ""));
    EXPECT_TRUE(absent_id->get<Sarovind::TuExec>().inner.context_id.is<ContextId::Random>());
    const auto mem_sets = read<Sarovind>(R"({"ParallelMemSet":{"inner":[null,null]}})");
    // Null elements stay in the list as empty optionals, so the positions and the length of two
    // survive reading.
    EXPECT_EQ(mem_sets->get<Sarovind::ParallelMemSet>().inner,
              (std::vector<std::optional<CommandParallelMemSet>>{std::nullopt, std::nullopt}));
  }
}

// These records are read directly rather than through a command variant, so their errors carry a
// single "field errors (" and no "inner" part.
TEST(Sarovind, ParallelRecordsRead) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  const std::string fill = base::to_json(testing::parallel_mem_set());
  const std::string copy = base::to_json(testing::parallel_copy());
  struct Case {
    std::string json;
    std::string error;
  };
  // The checks after the loop pick entries 0, 1 and 6 by index, so a new case belongs at the end
  // or those indices must move with it.
  const std::vector<Case> fills = {
      {replaced(fill, R"("in_slice_axis":{"Head":1})", R"("in_slice_axis":{"Tail":0})"), ""},
      {replaced(fill, R"("in_slice_axis":{"Head":1})", R"("in_slice_axis":{"Head":3,"Tail":5})"), ""},
      {replaced(fill, R"("in_slice_axis":{"Head":1})", R"("in_slice_axis":3)"),
       "field errors (in_slice_axis: invalid value (enum variant expected))"},
      {replaced(fill, R"("in_slice_axis":{"Head":1})", R"("in_slice_axis":"Tail")"),
       "field errors (in_slice_axis: missing enum variant content)"},
      {replaced(fill, R"("in_slice_axis":{"Head":1})", R"("in_slice_axis":{"Side":1})"),
       "field errors (in_slice_axis: unknown enum variant)"},
      {replaced(fill, R"("in_slice_axis":{"Head":1})", R"("in_slice_axis":{"Head":256})"),
       "field errors (in_slice_axis: value is out of bounds)"},
      {replaced(fill, R"("ranges":[{)", R"("ranges":[],"x":[{)"), ""},
  };
  for (const Case& c : fills)
    EXPECT_EQ(read_error<CommandParallelMemSet>(c.json), c.error.empty() ? "<read>" : c.error) << c.json;
  EXPECT_EQ(read<CommandParallelMemSet>(fills[0].json)->in_slice_axis, InSliceAxis(InSliceAxis::Tail{AxisIndex{0}}));
  // With both keys present, Head:3 wins over Tail:5, and the losing key raises no error.
  EXPECT_EQ(read<CommandParallelMemSet>(fills[1].json)->in_slice_axis, InSliceAxis(InSliceAxis::Head{AxisIndex{3}}));
  // The edit closes "ranges" as an empty list and moves its old elements under the key "x". The
  // result is empty because an unknown key is skipped, not refused.
  EXPECT_TRUE(read<CommandParallelMemSet>(fills[6].json)->ranges.empty());

  // The copy record holds its in_slice_axis as a plain number, so the value 3 that the fill record
  // refuses above reads here.
  const auto plain_axis = read<CommandParallelCopy>(replaced(copy, R"("in_slice_axis":1)", R"("in_slice_axis":3)"));
  ASSERT_TRUE(plain_axis);
  EXPECT_EQ(plain_axis->in_slice_axis, AxisIndex{3});
}

// Compares objects as well as text: the command read back must equal the first one, and writing it
// again must give the same characters.
TEST(Sarovind, RoundTripsEveryVariant) {
  for (ChipId chip : kChips) {
    config::ScopedGlobalConfig scope(config::embedded_config(chip));
    for (const Sarovind& command : testing::every_variant()) {
      const std::string json = base::to_json(command);
      // The stored form is compact, without spaces or line breaks.
      EXPECT_EQ(json.find_first_of(" \n"), std::string::npos) << json;
      // The 13 characters around the name are two before it, {", and eleven after it, ":{"inner":.
      // For Void the compared prefix is 4 + 13 = 17 characters long.
      EXPECT_EQ(json.substr(0, command.variant().size() + 13),
                "{\"" + std::string(command.variant()) + "\":{\"inner\":");
      const auto back = read<Sarovind>(json);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, command) << json;
      EXPECT_EQ(base::to_json(*back), json);
    }
  }
  // Keys in field order.
  const std::string tu = tu_exec_json();
  std::size_t at = 0;
  for (const char* key : {"fetch_unit", "operation_unit", "global_adder_tree", "pass_op", "cast_compaction",
                          "transpose_engine", "commit_to", "output_shape", "context", "context_id", "num_exec",
                          "loop_axes", "fill_output_zero"}) {
    // Each search starts where the last key was found, so a key written too early is missed and
    // gives npos. The closing quote and colon keep "context" from matching "context_id".
    const std::size_t next = tu.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  EXPECT_EQ(base::to_json(testing::parallel_copy().range_from_input),
            R"({"partitioning_range":{"source_offset":0,"destination_offset":4,"size":4},)"
            R"("in_slice_range":{"source_offset":2,"destination_offset":6,"size":4}})");
  // Empty entries are written as null and not dropped, the counterpart of the reading case above.
  EXPECT_EQ(base::to_json(Sarovind(Sarovind::ParallelMemSet{{std::nullopt, std::nullopt}})),
            R"({"ParallelMemSet":{"inner":[null,null]}})");
}

// Covers the one-line debug form first, then the indented form of nested records.
TEST(Sarovind, DebugForms) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  // The three numbers are source offset, destination offset and size, and each range prints as
  // start..start+size. With size 0 both ranges stay visible as 3..3 and 5..5 instead of vanishing.
  const CommandParallelCopyInner size_zero{{3, 5, 0}, {0, 0, 0}};
  EXPECT_EQ(base::display_string(size_zero.partitioning_range), "(3..3) -> (5..5)");
  EXPECT_EQ(base::debug_string(size_zero),
            "partitioning_range: (3..3) -> (5..5), in_slice_range: (0..0) -> (0..0)");
  EXPECT_EQ(base::debug_string(InSliceAxis(InSliceAxis::Head{AxisIndex{4}})), "Head(AxisIndex(4))");
  EXPECT_EQ(base::debug_string(CommitTo(CommitTo::Vrf{{1, 2, 3, 4}})),
            "Vrf { write_to_vector_register_file: WriteToVectorRegisterFile { data_offset: 1, rf_size: 2, "
            "write_row_offset: 3, write_row_stride: 4 } }");

  CommandParallelCopy copy = testing::parallel_copy();
  // Small shapes replace the fixture's own. The fixture's ranges end at 8 and 10, the sizes given
  // here to P and H.
  copy.input_shape = testing::buffer({testing::ta("P", 8)}, {testing::ta("H", 10)}, {});
  copy.output_shape = copy.input_shape;
  // One filled and one empty entry show both the Some and the None form in the list.
  const Sarovind command = Sarovind::ParallelCopy{{copy, std::nullopt}};
  const std::string shape = base::display_string(copy.input_shape);
  // Records, lists and indices spread over lines with four spaces a level, but shapes and
  // range_from_input keep their one-line form inside the indented text.
  EXPECT_EQ(base::debug_string_alt(command),
            "ParallelCopy {\n"
            "    inner: [\n"
            "        Some(\n"
            "            CommandParallelCopy {\n"
            "                input_shape: " + shape + ",\n"
            "                output_shape: " + shape + ",\n"
            "                element_type: RawInt8,\n"
            "                partitioning_axis: AxisIndex(\n"
            "                    0,\n"
            "                ),\n"
            "                in_slice_axis: AxisIndex(\n"
            "                    1,\n"
            "                ),\n"
            "                range_from_input: partitioning_range: (0..4) -> (4..8), in_slice_range: (2..6) -> (6..10),\n"
            "                ranges_from_output: [],\n"
            "            },\n"
            "        ),\n"
            "        None,\n"
            "    ],\n"
            "}");
  const Sarovind vrf = Sarovind::StoVrf{testing::sto_vrf()};
  // The fetch sequencer's own text is left out of the comparison; the start, the address line and
  // the end are matched separately.
  const std::string alt = base::debug_string_alt(vrf);
  EXPECT_THAT(alt, ::testing::StartsWith("StoVrf {\n    inner: CommandStoVrf {\n        fetch_sequencer: "));
  // The alignment is asked for at run time instead of being written into the expected text, while
  // the inner value 3 comes from the fixture.
  EXPECT_THAT(alt, ::testing::HasSubstr("\n        vrf_address: AlignedNum(alignment: " +
                                        std::to_string(isa::isa_aligned_fetch_network_width()) + ", inner: 3),\n"));
  EXPECT_THAT(alt, ::testing::EndsWith("        execution_context: Sub,\n    },\n}"));
}

}  // namespace
}  // namespace npu::chip_commands
