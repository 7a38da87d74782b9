/*
 * Tests the cast compaction stage: the input type and ratio it derives from an output type, the
 * shape it produces, and its display, debug and JSON forms. The cases start from one helper that
 * builds a small two-axis input and vary the output type, the compaction count and the chip.
 * Results and errors are flattened to text, so a table row can expect either a shape or a report.
 * The shape depends on the global configuration, so a scoped configuration must be live whenever
 * it is computed.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "register_file_fixture.hpp"
#include "vector_stages_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/cast_compaction.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using fetch_testing::type;
using multishape::testing::ax;
using register_file_testing::outcome;
using vector_stages_testing::slices_over;
using ::testing::HasSubstr;

// A compaction of the slices over in-slice axes a (stride 8) and w.
CastCompaction compaction(ElementKind output, std::uint64_t count, std::uint64_t a = 3, std::uint64_t w = 8) {
  CastCompaction c;
  // With the defaults the in-slice part holds 3 x 8 = 24 elements: w is the inner axis with stride
  // 1, and a steps over it with stride 8. The last argument is the tail alignment, printed as the
  // trailing (8).
  c.input_shape = slices_over({ax("a", 8, a), ax("w", 1, w)}, 8);
  c.output_element_type = type(output);
  c.compaction_count = count;
  return c;
}

// The supported outputs all start from a 32-bit input, so the ratio is 32 divided by the output
// width: 2 for bf16, 4 for i8, 8 for i4. Types that are already 32 bits wide, and raw_i9, are
// refused with a report naming the type.
TEST(CastCompaction, InputTypesAndRatios) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  struct Case {
    ElementKind output;
    std::string input;  // the input type and the ratio, or the report
  };
  const Case cases[] = {
      {ElementKind::Bfloat16, "f32 2"},        {ElementKind::Float16, "f32 2"},
      {ElementKind::Float8e4m3, "f32 4"},      {ElementKind::Float8e5m2, "f32 4"},
      {ElementKind::Bool, "raw_i32 4"},        {ElementKind::RawInt4, "raw_i32 8"},
      {ElementKind::RawInt8, "raw_i32 4"},     {ElementKind::RawInt16, "raw_i32 2"},
      {ElementKind::Int8, "raw_i32 4"},        {ElementKind::Int4, "raw_i32 8"},
      {ElementKind::Float32, "unsupported output element type f32"},
      {ElementKind::RawInt32, "unsupported output element type raw_i32"},
      {ElementKind::RawInt9, "unsupported output element type raw_i9"},
  };
  for (const Case& c : cases) {
    const CastCompaction cast = compaction(c.output, 2);
    const auto input = cast.input_element_type();
    const auto ratio = cast.compaction_ratio();
    // The ratio is compared only when there is an input type; otherwise the error message alone
    // must match the row.
    EXPECT_EQ(input ? base::display_string(*input) + " " + outcome(ratio) : input.error().message(), c.input);
  }
  // The quantized outputs take the plain 32-bit input.
  EXPECT_EQ(*compaction(ElementKind::Int8, 4).input_element_type(), type(ElementKind::RawInt32));
}

// The alignment level is ve_max_access_width x compaction_count. At width 8 and count 2 it is 16,
// so the 24 elements are padded to 32, which shows as a growing from 3 to 4. With a = 4 there are
// already 32 elements, so the rows with level 32 (8 x 4, or 16 x 2 on the wide chip) add no
// padding. A zero factor aligns nothing and is reported, as is a product past 64 bits: 8 x 2^62 is
// 2^65.
TEST(CastCompaction, OutputShapePacksFlits) {
  const config::Config wide = fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) {
    c.ve_max_access_width = 16;
  });
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config sarovind_s = embedded_config(ChipId::SarovindS);
  const config::Config no_width = fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) {
    c.ve_max_access_width = 0;
  });
  struct Case {
    // Points at one of the configurations above, which must outlive the table.
    const config::Config* chip;
    CastCompaction cast;
    std::string expected;
  };
  const Case cases[] = {
      // bf16, count 2: the level aligned to 16, packed up to 16 (w and the
      // inner half of a) and unpacked again; the ratio is 2, so the tail
      // alignment stays.
      {&sarovind, compaction(ElementKind::Bfloat16, 2), "[ Partitioning: [p_1=64] | InSlice: [[[a_8=3]+1]=4, w_1=8] ] (8)"},
      {&sarovind_s, compaction(ElementKind::Bfloat16, 2),
       "[ Partitioning: [p_1=64] | InSlice: [[[a_8=3]+1]=4, w_1=8] ] (8)"},
      // Count 1: packed up to 8, the last axis aligned to 16, the tail
      // alignment one fetch-network word of bf16.
      {&sarovind, compaction(ElementKind::Bfloat16, 1), "[ Partitioning: [p_1=64] | InSlice: [a_8=3, [[w_1=8]+8]=16] ] (16)"},
      // i8 (ratio 4): the last axis aligned to 32, the alignment 32.
      {&sarovind, compaction(ElementKind::Int8, 1), "[ Partitioning: [p_1=64] | InSlice: [a_8=3, [[w_1=8]+24]=32] ] (32)"},
      {&sarovind, compaction(ElementKind::Int8, 4, 4), "[ Partitioning: [p_1=64] | InSlice: [a_8=4, w_1=8] ] (8)"},
      {&wide, compaction(ElementKind::Bfloat16, 2, 4), "[ Partitioning: [p_1=64] | InSlice: [a_8=4, w_1=8] ] (8)"},
      {&sarovind, compaction(ElementKind::Float32, 2), "unsupported output element type f32"},
      {&sarovind, compaction(ElementKind::Bfloat16, 0), "ve_max_access_width 8 x compaction_count 0 aligns nothing"},
      {&sarovind, compaction(ElementKind::Bfloat16, std::uint64_t{1} << 62),
       "ve_max_access_width 8 x compaction_count 4611686018427387904 overflows 64 bits"},
      {&no_width, compaction(ElementKind::Bfloat16, 2), "ve_max_access_width 0 x compaction_count 2 aligns nothing"},
  };
  for (const Case& c : cases) {
    // Installed anew for each row, because the expected shape depends on that row's chip and not
    // on the cast alone.
    config::ScopedGlobalConfig scope(*c.chip);
    EXPECT_EQ(outcome(c.cast.output_shape()), c.expected) << base::to_json(c.cast.output_element_type);
  }
  // The scopes in the loop have ended, so the buffer shape checks need their own configuration.
  config::ScopedGlobalConfig scope(sarovind);
  EXPECT_EQ(outcome(compaction(ElementKind::Bfloat16, 1).output_shape_as_buffer_shape()),
            "[] | [] | [p_1=64] | [a_8=3] | [w_1=8](16)");
  // A zero tail alignment in the input reaches the output shape, and the conversion to a buffer
  // shape must report it.
  CastCompaction no_alignment = compaction(ElementKind::Bfloat16, 2);
  no_alignment.input_shape.tail_alignment = 0;
  EXPECT_EQ(outcome(no_alignment.output_shape_as_buffer_shape()),
            "the output shape of cast compaction has no tail alignment");
}

TEST(CastCompaction, TextsAndStoredForm) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const CastCompaction cast = compaction(ElementKind::Bfloat16, 1);
  EXPECT_EQ(base::display_string(cast),
            "input [ Partitioning: [p_1=64] | InSlice: [a_8=3, w_1=8] ] (8)\n"
            "compaction_count: 1, output_element_type: bf16\n"
            "output [ Partitioning: [p_1=64] | InSlice: [a_8=3, [[w_1=8]+8]=16] ] (16)\n");
  EXPECT_EQ(base::debug_string(cast),
            "CastCompaction { input_shape: [ Partitioning: [p_1=64] | InSlice: [a_8=3, w_1=8] ] (8), "
            "input_element_type: Ok(Float32), output_shape: Ok([ Partitioning: [p_1=64] | InSlice: [a_8=3, "
            "[[w_1=8]+8]=16] ] (16)), output_element_type: Bfloat16, compaction_count: 1, context_id: Random }");
  // A cast with an unsupported output type must still print: the error text takes the place of the
  // values that could not be derived, while the stored fields appear as usual.
  const CastCompaction unsupported = compaction(ElementKind::Float64, 1);
  EXPECT_EQ(base::display_string(unsupported),
            "input [ Partitioning: [p_1=64] | InSlice: [a_8=3, w_1=8] ] (8)\n"
            "compaction_count: 1, output_element_type: f64\n"
            "output unsupported output element type f64\n");
  EXPECT_THAT(base::debug_string(unsupported),
              HasSubstr("input_element_type: Err(\"unsupported output element type f64\"), output_shape: "
                        "Err(\"unsupported output element type f64\"), output_element_type: Float64"));

  // The loop works on copies, so cast keeps its default context id for the checks further down. A
  // fixed id makes the round trip cover a value other than the default.
  for (CastCompaction c : {cast, compaction(ElementKind::Int4, 8)}) {
    c.context_id = ContextId::Id{9};
    const std::string json = base::to_json(c);
    const auto back = base::from_json<CastCompaction>(json);
    // Stops here on a failed read, since the next lines dereference the result.
    ASSERT_TRUE(back) << back.error().long_text();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(base::to_json(*back), json);
  }
  const std::string stored = base::to_json(cast);
  // Cuts the text at the context_id key and closes the object again, which works only while that
  // key is written last. Stored text without the key must still read, giving the default id.
  const std::string without_id = stored.substr(0, stored.find(R"(,"context_id")")) + "}";
  EXPECT_EQ(npu::testing::read<CastCompaction>(without_id)->context_id, ContextId());
  // One read reports the problems of several fields together instead of stopping at the first. The
  // count is unsigned, so -1 is out of bounds, and the absent context_id is not listed because it
  // is optional.
  EXPECT_EQ(npu::testing::read_error<CastCompaction>(R"({"compaction_count":-1})"),
            "field errors (input_shape: missing field, output_element_type: missing field, compaction_count: value "
            "is out of bounds)");
}

}  // namespace
}  // namespace npu::tu_ops
