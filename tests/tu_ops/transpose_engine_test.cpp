/*
 * Builds one small transpose record and checks three views of it: its shapes converted to buffer
 * shapes, its printed text and its stored JSON. The shapes take their slice count from the global
 * configuration, so each test opens a ScopedGlobalConfig before it calls transpose() and keeps it
 * open while the record is queried. Expected values are whole strings, so a change of wording,
 * axis order or alignment shows up as a failure.
 */
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "register_file_fixture.hpp"
#include "vector_stages_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/transpose_engine.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using fetch_testing::type;
using multishape::testing::ax;
using register_file_testing::outcome;
using vector_stages_testing::slices_over;

// Reads the configured slice count through slices_over, so a configuration scope must already be
// open. The output holds the input's two axes in swapped order, and the row, column and multiple
// values all differ, so two swapped fields would show in the printed text.
TransposeEngine transpose(ElementKind kind) {
  TransposeEngine t;
  t.input_shape = slices_over({ax("a", 1, 8), ax("b", 1, 32)}, 32);
  t.sliced_shape = slices_over({ax("a", 1, 8)}, 8);
  t.output_shape = slices_over({ax("b", 1, 32), ax("a", 1, 8)}, 8);
  t.element_type = type(kind);
  t.fetch_in_cols = 4;
  t.fetch_in_rows = 8;
  t.fetch_out_rows = 2;
  t.te_valid_length_multiple = 3;
  return t;
}

TEST(TransposeEngine, BufferShapeViews) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  TransposeEngine t = transpose(ElementKind::RawInt8);
  // The tail alignment decides where the in-slice axes split: 32 is filled by b alone and leaves a
  // in the slice, while the output's 8 is filled by a and leaves b.
  EXPECT_EQ(outcome(t.input_shape_as_buffer_shape()), "[] | [] | [p_1=64] | [a_1=8] | [b_1=32](32)");
  EXPECT_EQ(outcome(t.output_shape_as_buffer_shape()), "[] | [] | [p_1=64] | [b_1=32] | [a_1=8](8)");
  // An input over half the slices fails the partitioning check; the output
  // still converts.
  t.input_shape = multishape::from_classes({{multishape::AxisClass::Partitioning, {ax("p", 1, 32)}},
                                            {multishape::AxisClass::InSlice, {ax("a", 1, 8)}}});
  // The 32 partitions do not match the 64 configured slices. The error message is the text of the
  // rejected shape itself, not a sentence.
  const auto input = t.input_shape_as_buffer_shape();
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().message(), "[] | [] | [p_1=32] | [] | [a_1=8](8)");
  EXPECT_EQ(outcome(t.output_shape_as_buffer_shape()), "[] | [] | [p_1=64] | [b_1=32] | [a_1=8](8)");
  // An alignment of zero gives no place to split the tail, so the conversion returns an error of
  // its own instead of a shape.
  t.output_shape.tail_alignment = 0;
  EXPECT_EQ(outcome(t.output_shape_as_buffer_shape()), "the output shape of the transpose engine has no tail alignment");
}

TEST(TransposeEngine, TextForm) {
  for (const ChipId chip : {ChipId::Sarovind, ChipId::SarovindS}) {
    config::ScopedGlobalConfig scope(embedded_config(chip));
    EXPECT_EQ(base::display_string(transpose(ElementKind::Bfloat16)),
              "input  [ Partitioning: [p_1=64] | InSlice: [a_1=8, b_1=32] ] (32) bf16\n"
              "te_input_length per flit(16) = 3 x 8 EA\n"
              "sliced [ Partitioning: [p_1=64] | InSlice: [a_1=8] ] (8)\n"
              "fetch_in_rows(8) x [fetch_out_rows(2)](fetch_in_cols(4)) => fetch_out_rows(2) x "
              "[fetch_in_rows(8)](flit(16))\n"
              "output [ Partitioning: [p_1=64] | InSlice: [b_1=32, a_1=8] ] (8)\n");
    // te_io_width doubles for the two 4-bit kinds only.
    const auto line2 = [](ElementKind kind) {
      // Cuts out just the te_input_length line, up to its newline, so the kinds can be compared
      // without repeating the rest of the text.
      const std::string text = base::display_string(transpose(kind));
      const std::size_t start = text.find("te_input_length");
      return text.substr(start, text.find('\n', start) - start);
    };
    // The flit count follows the element width: 64 elements of 4 bits, 32 of 8 bits and 8 of 32
    // bits all make 256 bits.
    EXPECT_EQ(line2(ElementKind::RawInt4), "te_input_length per flit(64) = 3 x 16 EA");
    EXPECT_EQ(line2(ElementKind::Int4), "te_input_length per flit(64) = 3 x 16 EA");
    EXPECT_EQ(line2(ElementKind::RawInt8), "te_input_length per flit(32) = 3 x 8 EA");
    EXPECT_EQ(line2(ElementKind::Float32), "te_input_length per flit(8) = 3 x 8 EA");
  }
}

TEST(TransposeEngine, StoredForm) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  TransposeEngine t = transpose(ElementKind::Int8);
  // The first pass stores the record with its initial context and id. The assignments at the end
  // of the body make the second pass cover a dual-channel context and a fixed id.
  for (int pass = 0; pass < 2; ++pass) {
    const std::string json = base::to_json(t);
    const auto back = base::from_json<TransposeEngine>(json);
    ASSERT_TRUE(back) << back.error().long_text();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(base::to_json(*back), json);
    t.context = ExecutionContext::Main{true};
    t.context_id = ContextId::Id{2};
  }
  std::string stored = base::to_json(transpose(ElementKind::Int8));
  // Cuts everything from the context key onwards, which also drops context_id, and closes the
  // object again. This relies on those two keys being written last.
  stored = stored.substr(0, stored.find(R"(,"context")")) + "}";
  const auto defaults = npu::testing::read<TransposeEngine>(stored);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->context, ExecutionContext(ExecutionContext::Main{false}));
  EXPECT_EQ(defaults->context_id, ContextId());
  EXPECT_EQ(base::debug_string(*defaults).substr(0, 17), "TransposeEngine {");
  // Errors are collected over all fields in one read, in field order. The two context fields are
  // absent from the list because they have defaults, and the quoted "8" is not converted to a
  // number.
  EXPECT_EQ(npu::testing::read_error<TransposeEngine>(R"({"fetch_in_cols":-4,"fetch_in_rows":"8"})"),
            "field errors (input_shape: missing field, sliced_shape: missing field, output_shape: missing field, "
            "element_type: missing field, fetch_in_cols: value is out of bounds, fetch_in_rows: invalid value "
            "(unsigned integer expected), fetch_out_rows: missing field, te_valid_length_multiple: "
            "missing field)");
}

}  // namespace
}  // namespace npu::tu_ops
