/*
 * Checks the multi-shape fetch sequencer and the variant that holds either it or a base one: the
 * stored form, the derived fetch size, and the queries that work on both kinds. multi builds a
 * baseline of 64 slices with 32 elements each; the tests change single fields of it and wrap it in
 * BaseOrMultiFetchSequencer to query it. The fetch size can come from the chip, so the query test
 * puts a configuration in force first.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../multishape/helpers.hpp"
#include "fetch_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/multi_shape_fetch_sequencer.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using fetch_testing::type;
using multishape::AxisClass;
using multishape::MultiShape;
using multishape::testing::ax;
using npu::testing::read;
using npu::testing::read_error;
using ::testing::HasSubstr;


// A main-context sequencer of 64 slices delivering `output` elements read
// as `input`.
MultiShapeFetchSequencer multi(ElementKind input, ElementKind output) {
  MultiShapeFetchSequencer s;
  s.input_shape = multishape::from_classes(
      {{AxisClass::Partitioning, {ax("p", 1, 64)}}, {AxisClass::InSlice, {ax("w", 1, 32)}}});
  // Input and output start with the same shape, so a difference between them comes from a test's
  // own edit.
  s.output_shape = s.input_shape;
  s.fetch_mode_with_element_type = {type(input), type(output), fetch::ZeroPointInfo{}, fetch::FetchMode{}};
  s.is_main_context = true;
  return s;
}

// Removes the first match and throws if there is none. Otherwise a change in key order or spelling
// would leave the text whole, and the missing-field tests would read a complete object.
std::string without(std::string text, const std::string& part) {
  const auto at = text.find(part);
  if (at == std::string::npos) throw std::runtime_error("no " + part + " in " + text);
  return text.erase(at, part.size());
}

// Gives the size or the error message as text, so that one table column can hold both.
std::string fetch_size_text(const BaseOrMultiFetchSequencer& s) {
  const auto size = s.fetch_size();
  return size ? std::to_string(*size) : size.error().message();
}

TEST(MultiShapeFetchSequencer, StoredFormAndDefaults) {
  const std::string json = base::to_json(multi(ElementKind::RawInt8, ElementKind::RawInt8));
  const auto back = read<MultiShapeFetchSequencer>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, multi(ElementKind::RawInt8, ElementKind::RawInt8));
  EXPECT_EQ(base::to_json(*back), json);

  // Without the flag it is a sub context; padding has no default.
  const auto sub = read<MultiShapeFetchSequencer>(without(json, R"(,"is_main_context":true)"));
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_FALSE(sub->is_main_context);
  EXPECT_THAT(read_error<MultiShapeFetchSequencer>(without(json, R"("padding":{"AllSlice":"None"},)")),
              HasSubstr("padding: missing field"));

  // A per-axis zero point reads the first two of at least two.
  const std::string per_axis = R"({"DequantizePerAxis":{"zero_points":)";
  // This ending closes both objects opened by per_axis, so the cases differ only in their array of
  // zero points.
  const std::string axis = R"(,"axis":"None"}})";
  // The third entry is read past and dropped, which leaves the pair of Static 1 and Dynamic.
  const auto three = read<fetch::ZeroPointInfo>(per_axis + R"([{"Static":1},"Dynamic","None"])" + axis);
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->get<fetch::PerAxisZeroPoints>().zero_points,
            std::make_pair(fetch::ZeroPoint{fetch::Static{1}}, fetch::ZeroPoint{base::Unit<"Dynamic">{}}));
  // One entry is too few to fill the pair, so the array is refused and not completed with a
  // default.
  EXPECT_THAT(read_error<fetch::ZeroPointInfo>(per_axis + R"([{"Static":1}])" + axis),
              HasSubstr("an array of length 2"));

  // Either kind under its variant name.
  const std::string base_json =
      base::to_json(BaseOrMultiFetchSequencer{BaseFetchSequencer{fetch_testing::fetch_sequencer(64, {32}, {1}, 8)}});
  // The variant name wraps the sequencer's own fields, and an error inside it still names the
  // missing field.
  ASSERT_TRUE(base_json.starts_with(R"({"Base":{"sequencer")")) << base_json;
  EXPECT_THAT(read_error<BaseOrMultiFetchSequencer>(without(base_json, R"("fetch_mode":"TensorLoop",)")),
              HasSubstr("fetch_mode: missing field"));
  // The sequencer's JSON sits directly under the variant name; the MultiFetchSequencer wrapper
  // adds no level of its own.
  const auto multi_read = read<BaseOrMultiFetchSequencer>(R"({"Multi":)" + json + "}");
  ASSERT_TRUE(multi_read) << multi_read.error().text();
  EXPECT_TRUE(multi_read->is<MultiFetchSequencer>());
  // A bare variant name is recognised but has no content, while a number cannot name a variant at
  // all, hence two different errors.
  EXPECT_THAT(read_error<BaseOrMultiFetchSequencer>(R"("Multi")"), HasSubstr("missing enum variant content"));
  EXPECT_THAT(read_error<BaseOrMultiFetchSequencer>("3"), HasSubstr("enum variant"));
}

TEST(MultiShapeFetchSequencer, QueriesOverEitherKind) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  struct Case {
    ElementKind input, output;
    std::optional<std::uint64_t> fixed;
    std::string expected;
  };
  // Without a fixed size the pair of types decides: RawInt4 to Int32 gives 4, and RawInt4 to
  // RawInt9 falls back to the chip's 8. A fixed size of 16 wins over the derived 4. RawInt4 to
  // Float16 has no conversion, so the query fails.
  const Case cases[] = {
      {ElementKind::RawInt4, ElementKind::Int32, std::nullopt, "4"},
      {ElementKind::RawInt4, ElementKind::RawInt9, std::nullopt, "8"},  // sram_access_width
      {ElementKind::RawInt4, ElementKind::Int32, 16, "16"},
      {ElementKind::RawInt4, ElementKind::Float16, std::nullopt, "unsupported fetch type conversion RawInt4, Float16"},
  };
  for (const Case& c : cases) {
    MultiShapeFetchSequencer s = multi(c.input, c.output);
    s.fetch_size = c.fixed;
    EXPECT_EQ(fetch_size_text(BaseOrMultiFetchSequencer{MultiFetchSequencer{s}}), c.expected);
  }

  MultiShapeFetchSequencer interleaved = multi(ElementKind::RawInt8, ElementKind::RawInt8);
  interleaved.output_shape = multishape::from_classes(
      {{AxisClass::Partitioning, {ax("p", 1, 64)}},
       {AxisClass::InSlice, {ax("i", 1, 2).with_only_outer_alias("interleave"), ax("w", 1, 32)}}});
  // An in-slice axis of the output with the interleave alias is enough; the input shape has none.
  EXPECT_TRUE(BaseOrMultiFetchSequencer{MultiFetchSequencer{interleaved}}.has_interleave());
  interleaved.output_shape = multishape::from_classes(
      {{AxisClass::Partitioning, {ax("p", 1, 64).with_only_outer_alias("interleave")}},
       {AxisClass::InSlice, {ax("w", 1, 32)}}});
  // The same alias on a partitioning axis does not count.
  EXPECT_FALSE(BaseOrMultiFetchSequencer{MultiFetchSequencer{interleaved}}.has_interleave());

  const BaseOrMultiFetchSequencer base{BaseFetchSequencer{fetch_testing::fetch_sequencer(64, {32}, {1}, 8)}};
  const auto none = base.indirect_indices_tensor(false);
  // Having no index table is a success that holds an empty optional, so callers have to test the
  // result first and the optional after it.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  MultiShapeFetchSequencer indirect = multi(ElementKind::RawInt8, ElementKind::RawInt8);
  indirect.fetch_mode_with_element_type.fetch_mode =
      fetch::IndirectLoop{fetch_testing::label("w"), fetch::IndirectIndices{{0}, {{1, 2}}}};
  const auto table = BaseOrMultiFetchSequencer{MultiFetchSequencer{indirect}}.indirect_indices_tensor(false);
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_TRUE(table->has_value());
  // The expected tensor is built from the same indices and flag, so this checks that they are
  // passed on and not how the tensor is laid out.
  const auto expected = fetch::IndirectIndices{{0}, {{1, 2}}}.to_tensor(false);
  EXPECT_EQ(**table, *expected);

  // Shapes and types of both kinds.
  const auto base_output = base.output_shape();
  ASSERT_TRUE(base_output) << base_output.error().message();
  // The output comes in class form even for the base kind. The input below comes in the five-part
  // form even for the multi kind, with w in the tail.
  EXPECT_EQ(base::display_string(*base_output), "[ Partitioning: [p_1=64] | InSlice: [a_1=32] ] (8)");
  EXPECT_EQ(base::display_string(*BaseOrMultiFetchSequencer{MultiFetchSequencer{indirect}}.input_shape()),
            "[] | [] | [p_1=64] | [] | [w_1=32](8)");
  MultiShapeFetchSequencer unaligned = indirect;
  // The five-part form needs a tail alignment, so an alignment of 0 is refused before a shape is
  // built.
  unaligned.input_shape.tail_alignment = 0;
  EXPECT_EQ(BaseOrMultiFetchSequencer{MultiFetchSequencer{unaligned}}.input_shape().error().message(),
            "the input shape of a fetch sequencer has no tail alignment");
  // The delivered type is the second of the pair in fetch_mode_with_element_type, not the RawInt4
  // that is read.
  EXPECT_EQ(BaseOrMultiFetchSequencer{MultiFetchSequencer{multi(ElementKind::RawInt4, ElementKind::Int32)}}
                .output_element_type(),
            type(ElementKind::Int32));
  // The fetch_size field is unset here, so the printed 8 is derived during printing and needs a
  // configuration in force. For the same reason a pair of types without a conversion cannot be
  // printed.
  EXPECT_EQ(base::debug_string(multi(ElementKind::RawInt4, ElementKind::RawInt9)),
            "MultiShapeFetchSequencer { input_shape: [ Partitioning: [p_1=64] | InSlice: [w_1=32] ] (8), output_shape: "
            "[ Partitioning: [p_1=64] | InSlice: [w_1=32] ] (8), input_element_type: RawInt4, output_element_type: "
            "RawInt9, projection: StridedAxes { axes: [], base: 0 }, fetch_size: 8, padding: AllSlice(None), "
            "custom_bases: None }");
  // Its fetch size has no failure channel in the debug form.
  EXPECT_THAT(npu::testing::panic_message(
                  [] { (void)base::debug_string(multi(ElementKind::RawInt4, ElementKind::Float16)); }),
              HasSubstr("unsupported fetch type conversion RawInt4, Float16"));
}

}  // namespace
}  // namespace npu::tu_ops
