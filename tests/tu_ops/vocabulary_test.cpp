/*
 * Checks the small shared types that commands are described with: execution contexts, context ids,
 * the tensors a command reads and writes, and the shared input with its scaled offset. The JSON
 * tests feed stored text through read, or through round_trip where writing must give back the same
 * text, and then query the resulting value. Error cases look at the message, mostly for the part
 * that names the field or the cause. Only the fetch width, the shared input's debug text and its
 * scaling are run under a chosen configuration.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {
namespace {

using base::display_string;
using config::ChipId;
using config::embedded_config;
using npu::testing::read;
using npu::testing::read_error;
using ::testing::HasSubstr;

// Keeps order and duplicates, so a test can check the iteration order, which comparing sets would
// hide.
std::vector<std::uint64_t> values(const std::vector<TensorIndex>& indices) {
  std::vector<std::uint64_t> out;
  for (const TensorIndex& index : indices) out.push_back(index.value);
  return out;
}

// Reads `json` as a T and writes it back unchanged.
template <class T>
T round_trip(const std::string& json) {
  // The final comparison is on text, so the input must be spelled as the writer spells it: no
  // spaces, and keys in the written order.
  auto value = read<T>(json);
  EXPECT_TRUE(value) << json << ": " << (value ? "" : value.error().text());
  // The expectation above does not stop the test, so a failed read returns a default value instead
  // of dereferencing an error. T must therefore be default constructible.
  if (!value) return T{};
  EXPECT_EQ(base::to_json(*value), json);
  return *value;
}

TEST(ExecutionContext, ReadsTheStoredForms) {
  // A variant without content may be stored as a bare string or as an object with a null value.
  // The round trips at the end show that the bare string is the form written back.
  EXPECT_TRUE(read<ExecutionContext>(R"({"Sub": null})")->is<ExecutionContext::Sub>());
  EXPECT_TRUE(read<ExecutionContext>(R"("Sub")")->is<ExecutionContext::Sub>());
  EXPECT_TRUE(read<ExecutionContext>(R"({"Main": {"dual_channel": true}})")->get<ExecutionContext::Main>().dual_channel);
  // Main carries content, so its bare name is not enough. Inside the object dual_channel has no
  // default, and the number 1 is not taken as true.
  EXPECT_THAT(read_error<ExecutionContext>(R"("Main")"), HasSubstr("missing enum variant content"));
  EXPECT_THAT(read_error<ExecutionContext>(R"({"Main": {}})"), HasSubstr("dual_channel"));
  EXPECT_THAT(read_error<ExecutionContext>(R"({"Main": {}})"), HasSubstr("missing field"));
  EXPECT_THAT(read_error<ExecutionContext>(R"({"Main": {"dual_channel": 1}})"), HasSubstr("bool"));
  EXPECT_THAT(read_error<ExecutionContext>(R"({"Main": 3})"), HasSubstr("object"));
  EXPECT_THAT(read_error<ExecutionContext>(R"("Other")"), HasSubstr("unknown enum variant"));
  EXPECT_THAT(read_error<ExecutionContext>(R"({"Other": 1})"), HasSubstr("unknown enum variant"));
  EXPECT_THAT(read_error<ExecutionContext>("7"), HasSubstr("enum variant"));
  round_trip<ExecutionContext>(R"("Sub")");
  round_trip<ExecutionContext>(R"({"Main":{"dual_channel":false}})");
}

TEST(ExecutionContext, TextsAndFetchNetworkWidth) {
  // A default-constructed context is Sub. This differs from a stored engine record without a
  // context, which reads as Main with dual_channel false.
  const ExecutionContext sub;
  const ExecutionContext main{ExecutionContext::Main{false}};
  const ExecutionContext dual{ExecutionContext::Main{true}};
  EXPECT_EQ(display_string(sub), "Sub");
  EXPECT_EQ(display_string(dual), "Main dual:true");
  EXPECT_EQ(display_string(main), "Main dual:false");
  EXPECT_EQ(base::debug_string(sub), "Sub");
  EXPECT_EQ(base::debug_string(dual), "Main { dual_channel: true }");

  struct Case {
    ChipId chip;
    std::uint64_t single, doubled;
  };
  // Only the dual-channel context doubles the width, 32 to 64 on one chip and 16 to 32 on the
  // other. Sub and single-channel Main share the base value.
  for (const Case& c : {Case{ChipId::Sarovind, 32, 64}, Case{ChipId::Keltis, 16, 32}}) {
    config::ScopedGlobalConfig scope(embedded_config(c.chip));
    EXPECT_EQ(sub.fetch_network_width(), c.single) << config::npu_id(c.chip);
    EXPECT_EQ(main.fetch_network_width(), c.single) << config::npu_id(c.chip);
    EXPECT_EQ(dual.fetch_network_width(), c.doubled) << config::npu_id(c.chip);
  }
}

TEST(ContextId, FormsAndTexts) {
  const ContextId id = round_trip<ContextId>(R"({"Id":{"inner":7}})");
  EXPECT_EQ(display_string(id), "Id(7)");
  EXPECT_EQ(base::debug_string(id), "Id { inner: 7 }");
  const ContextId random = round_trip<ContextId>(R"("Random")");
  EXPECT_EQ(display_string(random), "Random");
  EXPECT_EQ(base::debug_string(random), "Random");
  // Content given to Random is ignored, whereas Id without content is an error.
  EXPECT_TRUE(read<ContextId>(R"({"Random": 5})")->is<ContextId::Random>());
  // The two bad numbers fail differently: a negative value is out of bounds, while a fraction
  // cannot be converted at all.
  EXPECT_EQ(read_error<ContextId>(R"({"Id": {"inner": -1}})"), "field errors (inner: value is out of bounds)");
  EXPECT_EQ(read_error<ContextId>(R"({"Id": {"inner": 1.5}})"), "field errors (inner: conversion not supported)");
  EXPECT_THAT(read_error<ContextId>(R"({"Id": {}})"), HasSubstr("inner"));
  EXPECT_THAT(read_error<ContextId>(R"({"Id": []})"), HasSubstr("object"));
  EXPECT_THAT(read_error<ContextId>(R"("Id")"), HasSubstr("missing enum variant content"));
  EXPECT_THAT(read_error<ContextId>(R"("Fixed")"), HasSubstr("unknown enum variant"));
}

TEST(CommandOutputs, IterTensorSetAndRenumbering) {
  CommandOutputs outputs =
      round_trip<CommandOutputs>(R"({"main_output":4,"vacc_outputs":[7,5],"branch_log_output":9})");
  // The order is the main output, the vacc outputs as listed, then the branch log output. It does
  // not follow the numeric values, as 7 before 5 shows.
  EXPECT_EQ(values(outputs.iter()), (std::vector<std::uint64_t>{4, 7, 5, 9}));
  // iter_mut hands out pointers into the record, so adding 100 through them renumbers the stored
  // indices, including those held in optionals.
  for (TensorIndex* index : outputs.iter_mut()) index->value += 100;
  EXPECT_EQ(values(outputs.iter()), (std::vector<std::uint64_t>{104, 107, 105, 109}));
  EXPECT_EQ(base::debug_string(outputs),
            "CommandOutputs { main_output: Some(TensorIndex(104)), vacc_outputs: [TensorIndex(107), "
            "TensorIndex(105)], branch_log_output: Some(TensorIndex(109)) }");

  // The null main output is skipped. Iteration still yields 7 twice, while tensor_set merges the
  // two into one entry.
  const CommandOutputs no_main =
      round_trip<CommandOutputs>(R"({"main_output":null,"vacc_outputs":[7,5,7],"branch_log_output":9})");
  EXPECT_EQ(values(no_main.iter()), (std::vector<std::uint64_t>{7, 5, 7, 9}));
  EXPECT_EQ(no_main.tensor_set(), (TensorSet{TensorIndex{5}, TensorIndex{7}, TensorIndex{9}}));
  // Null and absent are not the same here: the optional outputs may be null, but their keys must
  // be present.
  EXPECT_THAT(read_error<CommandOutputs>(R"({"vacc_outputs":[]})"), HasSubstr("main_output"));
  EXPECT_THAT(read_error<CommandOutputs>(R"({"vacc_outputs":[]})"), HasSubstr("branch_log_output"));
}

// The adjacent literals join without any space between them, as the text comparison in round_trip
// requires. Tensor 3 appears both in sram_inputs and as trf, which gives the set a duplicate to
// merge.
constexpr const char* kContext =
    R"({"sram_inputs":[3,1],"trf":3,"ve_rhs_scalar_reg_srams":[],"ve_rhs_vrfs":[8],"ve_rhs_vacc":null,)"
    R"("lookup_table":[],"fetch_custom_base":null,"commit_custom_base":12,"custom_snoop_bitmap":[],)"
    R"("custom_padding":null,"branch_log":null,"vrf_cache_scratchpad":null,"trf_scratchpad":null,)"
    R"("shared_input":{"inner":20,"offset":{"inner":-16},"buffer_type":"Sram"},"zero_points":2})";

TEST(CommandContext, RoundTripsAndNamesEachTensorOnce) {
  const CommandContext context = round_trip<CommandContext>(kContext);
  // The set also collects the single-valued entries: 2 from zero_points, 12 from
  // commit_custom_base and 20 from the shared input. Its offset of -16 is not a tensor and stays
  // out.
  EXPECT_EQ(context.tensor_set(),
            (TensorSet{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, TensorIndex{8}, TensorIndex{12},
                       TensorIndex{20}}));
  ASSERT_TRUE(context.shared_input);
  EXPECT_EQ(context.shared_input->offset.inner, -16);

  // Every key is required; the missing ones are reported together.
  const std::string missing = read_error<CommandContext>(R"({"sram_inputs":[]})");
  EXPECT_THAT(missing, HasSubstr("trf"));
  EXPECT_THAT(missing, HasSubstr("zero_points"));
  EXPECT_THAT(read_error<CommandContext>(R"({"sram_inputs":[-1]})"), HasSubstr("sram_inputs: value is out of bounds"));
}

TEST(SharedInput, ReadsSignedOffsetsAndScalesThemChecked) {
  const SharedInput input = round_trip<SharedInput>(R"({"inner":20,"offset":{"inner":-16},"buffer_type":"Sram"})");
  EXPECT_THAT(read_error<SharedInput>(R"({"inner":20,"offset":{"inner":1.5},"buffer_type":"Sram"})"),
              HasSubstr("inner: conversion not supported"));
  // The value is 2^64 - 1, which fits an unsigned 64-bit integer but not the signed offset.
  EXPECT_THAT(read_error<SharedInput>(R"({"inner":20,"offset":{"inner":18446744073709551615},"buffer_type":"Sram"})"),
              HasSubstr("inner: value is out of bounds"));
  // The result is -16 × 8 = -128 under both configurations, so the scaling does not depend on
  // which of them is active.
  for (ChipId chip : {ChipId::Sarovind, ChipId::Sarovind8pe}) {
    config::ScopedGlobalConfig scope(embedded_config(chip));
    auto scaled = input.scaled_offset();
    ASSERT_TRUE(scaled) << scaled.error().message();
    EXPECT_EQ(*scaled, -128) << config::npu_id(chip);
  }
  {
    config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
    // The alignment shown is 64 slices × 8 = 512, so this text depends on the configuration while
    // the scaled offset does not.
    EXPECT_EQ(base::debug_string(input),
              "SharedInput { inner: TensorIndex(20), offset: AlignedNum(alignment: 512, inner: -16), buffer_type: "
              "Sram }");
    // The offset is scaled as 8 × offset: one whose product with slices × 8
    // would overflow still scales, one whose bit count overflows is
    // reported, never wrapped.
    SharedInput large = input;
    // About 9.2 × 10^16: times 8 it still fits in 64 signed bits, but times 512 it would not.
    large.offset.inner = std::numeric_limits<std::int64_t>::max() / 100;
    auto scaled = large.scaled_offset();
    ASSERT_TRUE(scaled) << scaled.error().message();
    EXPECT_EQ(*scaled, large.offset.inner * 8);
    // 2^60 × 8 is 2^63, one more than the largest signed 64-bit value, so this is the smallest
    // power of two that overflows.
    large.offset.inner = std::int64_t{1} << 60;
    scaled = large.scaled_offset();
    ASSERT_FALSE(scaled);
    EXPECT_EQ(scaled.error().message(), "shared input offset 1152921504606846976 overflows when scaled to bits");
  }
  // A configuration without slices still scales (no division by its count).
  config::Config empty = embedded_config(ChipId::Sarovind);
  empty.num_slices = 0;
  config::ScopedGlobalConfig scope(empty);
  auto scaled = input.scaled_offset();
  ASSERT_TRUE(scaled) << scaled.error().message();
  EXPECT_EQ(*scaled, -128);
}

}  // namespace
}  // namespace npu::tu_ops
