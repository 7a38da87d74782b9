/*
 * Pins the text generated for compiler presets by searching it for whole lines instead of
 * comparing complete documents. The fixture first unsets NUM_MEM_SECTIONS and installs a
 * configuration of one cluster on one chip, so that surroundings left by another test do not
 * decide the result. A table then ties model id, sizes and block name to expected settings; the
 * other tests cover rejected block names, the presets without arguments, a failing write and a
 * string renaming helper.
 */
#include "npu/compiler_options/presets.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace npu::compiler_options {
namespace {

using testing::chip_with;
using testing::ScopedSections;

constexpr std::string_view k70B = "meta-llama/Llama-3.1-70B";
constexpr std::string_view k8B = "meta-llama/Llama-3.1-8B";
constexpr std::string_view kExaone = "LGAI-EXAONE/EXAONE-3.5-7.8B-Instruct";
constexpr std::string_view kBert = "norvane-hub/mlperf-bert-large";
constexpr std::string_view kGptJ = "EleutherAI/gpt-j-6B";
constexpr std::string_view kLlama2 = "meta-llama/Llama-2-70b-chat-hf";

class Presets : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the variable is already unset when chip_with()
  // copies the global configuration; teardown runs in reverse.
  ScopedSections sections_{std::nullopt};
  config::ScopedGlobalConfig scope_{chip_with(1, 1)};
};

TEST_F(Presets, LanguageModelPresetsByIdAndArguments) {
  struct Case {
    std::string_view id;
    // Four neighbours of one type: a row with two of them swapped still compiles, so keep the
    // order of the llm_compiler_config_text() call below.
    std::uint64_t num_pe, batch, attention, input_ids;
    std::string_view block;
    // "key: value" lines the text holds.
    std::vector<std::string> lines;
  };
  // Related rows differ in few inputs, which ties a setting to its cause. With k70B on 8 PEs at
  // 8192/8192, changing only the block from "first" to "last" moves the bridge threshold from 2 to
  // 12 and the hint from long-sequence to plain prefill. At 2048, input 1 gives decode and 512
  // gives prefill. A row checks just the lines it lists.
  const std::vector<Case> cases = {
      {k70B, 8, 1, 8192, 8192, "first",
       {"tactic_hint: ForLlmModelPrefillLongSequence", "tensor_unit_bridge_threshold_in_page: 2",
        "populate_dma_optimized_einsum_tactics: false", "propagate_sparse_axis_from_op: None", "padding_policy:\n  Small: 1.1",
        "local_population_threshold: 0", "allow_external_operators_in_lir: false", "dma_throughput_per_pe: 163"}},
      {k70B, 8, 1, 8192, 8192, "last",
       {"tactic_hint: ForLlmModelPrefill", "tensor_unit_bridge_threshold_in_page: 12",
        "populate_dma_optimized_einsum_tactics: true"}},
      {k70B, 2, 1, 2048, 1, "mid",
       {"tactic_hint: ForLlmModelDecode", "propagate_sparse_axis_from_op: Gather", "allow_hp_lowering: true",
        "split_outermost: true", "allow_external_operators_in_lir: true", "dma_throughput_per_pe: 163",
        "populate_dma_optimized_einsum_tactics: false"}},
      {k70B, 4, 1, 2048, 512, "mid",
       {"tactic_hint: ForLlmModelPrefill", "dma_throughput_per_pe: 163", "allow_hp_lowering: false",
        "allow_external_operators_in_lir: false"}},
      {"deepseek-ai/DeepSeek-R1-Distill-Llama-70B", 4, 2, 8192, 8192, "first",
       {"tactic_hint: ForLlmModelPrefill", "tensor_unit_bridge_threshold_in_page: 12", "dma_throughput_per_pe: 200"}},
      {kExaone, 4, 1, 2048, 512, "mid",
       {"tactic_hint: ForLlmModelPrefill", "dma_throughput_per_pe: 200", "reshape_einsum_tensors: true"}},
      {kExaone, 2, 1, 8192, 8192, "first",
       {"tactic_hint: ForLlmModelPrefillLongSequence", "reshape_einsum_tensors: false",
        "tensor_unit_bridge_threshold_in_page: 2", "allow_external_operators_in_lir: true"}},
      {k8B, 2, 1, 2048, 1, "all_merged",
       {"tactic_hint: ForLlmModelDecode", "populate_dma_optimized_einsum_tactics: false",
        "propagate_sparse_axis_from_op: Gather", "tensor_unit_bridge_threshold_in_page: 12"}},
      {k8B, 8, 1, 8192, 8192, "mid",
       {"tactic_hint: ForLlmModelPrefillLongSequence", "populate_dma_optimized_einsum_tactics: true",
        "tensor_unit_bridge_threshold_in_page: 12", "dma_throughput_per_pe: 163"}},
      {"", 4, 1, 8192, 8192, "last",
       {"tactic_hint: ForLlmModelPrefillLongSequence", "allow_external_operators_in_lir: false",
        "dma_throughput_per_pe: 200", "padding_policy:\n  Small: 2.0", "local_population_threshold: 10"}},
      {"meta-llama/llama-3.1-8b", 4, 1, 2048, 512, "mid",
       {"tactic_hint: ForLlmModelPrefill", "dma_throughput_per_pe: 200", "local_population_threshold: 10"}},
      {kBert, 1, 1, 384, 384, "all_merged",
       {"tactic_hint: ForLlmModelDecode", "allow_unlowered_operators: false", "allow_external_operators_in_lir: false",
        "padding_policy:\n  Small: 1.2", "dma_throughput_per_pe: 200"}},
      {kBert, 8, 1, 384, 1, "first",
       {"tactic_hint: NoConstraint", "allow_unlowered_operators: true", "allow_external_operators_in_lir: true",
        "dma_throughput_per_pe: 200"}},
      {kGptJ, 4, 1, 2048, 2048, "first",
       {"tactic_hint: ForLlmModelPrefill", "allow_unlowered_operators: false", "allow_external_operators_in_lir: false",
        "dma_preference: 1.2", "dma_throughput_per_pe: 200", "populate_dma_optimized_einsum_tactics: true"}},
      {kGptJ, 8, 1, 2048, 2048, "first", {"allow_unlowered_operators: true", "dma_throughput_per_pe: 163"}},
      {"norvane-hub/mlperf-gpt-j-6b", 4, 1, 2048, 300, "mid",
       {"tactic_hint: ForLlmModelDecode", "dma_preference: 0.8", "populate_dma_optimized_einsum_tactics: false",
        "dma_throughput_per_pe: 163"}},
      {kLlama2, 2, 1, 2048, 1, "last",
       {"tactic_hint: ForLlmModelDecode", "padding_policy:\n  Small: 1.1", "allow_unlowered_operators: true",
        "populate_dma_optimized_einsum_tactics: false", "dma_throughput_per_pe: 163", "dma_preference: 1.0"}},
  };
  for (const auto& c : cases) {
    auto text = llm_compiler_config_text(c.id, c.num_pe, c.batch, c.attention, c.input_ids, c.block);
    // Ends the whole test at the first failing row, because the text is dereferenced from here on.
    ASSERT_TRUE(text) << text.error().long_text();
    EXPECT_TRUE(text->starts_with("---\n"));
    // One search for both keys also pins that the chunk size directly follows the budget.
    EXPECT_NE(text->find("\ninstruction_mem_budget: 720896\ninstruction_chunk_size: 1000\n"), std::string::npos);
    // The newlines on both sides force a whole-line match: "tactic_hint: ForLlmModelPrefill" is
    // not found in a text that holds ForLlmModelPrefillLongSequence. The padding entries have an
    // inner newline and so need Small directly under its key.
    for (const auto& line : c.lines)
      EXPECT_NE(text->find("\n" + line + "\n"), std::string::npos)
          << c.id << " " << c.num_pe << " " << c.attention << "/" << c.input_ids << " " << c.block << ": " << line;
  }
}

TEST_F(Presets, BlockIsCheckedFirstForEveryId) {
  // The explicit string_view gives both elements one type, which deduction from a braced list
  // requires.
  for (std::string_view id : {k70B, std::string_view("any/other")}) {
    // Near misses of valid names: other case, a hyphen for the underscore, nothing, a trailing
    // space. Block names must match exactly, without trimming or case folding.
    for (std::string_view block : {"First", "all-merged", "", "last "}) {
      auto text = llm_compiler_config_text(id, 4, 1, 8, 8, block);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), "unexpected block: " + std::string(block));
    }
  }
}

TEST_F(Presets, VisionAndDefaultPresets) {
  auto vision = vision_compiler_config_text();
  auto plain = default_compiler_config_text();
  ASSERT_TRUE(vision && plain);
  EXPECT_NE(vision->find("\ntactic_hint: ForVisionModel\n"), std::string::npos);
  EXPECT_NE(plain->find("\ntactic_hint: Default\n"), std::string::npos);
  for (const std::string* text : {&*vision, &*plain}) {
    EXPECT_NE(text->find("\nallow_external_operators_in_lir: false\n"), std::string::npos);
    EXPECT_NE(text->find("\ninstruction_mem_budget: 720896\n"), std::string::npos);
  }
}

TEST_F(Presets, WriteFailureIsWrapped) {
  CompilerConfig config = default_compiler_config();
  // The byte 0xFF cannot occur in UTF-8, so this path has no text form and writing must fail. The
  // expected message is a fixed prefix followed by the cause.
  config.tactic_hint = tactic_hint::Path{"\xff"};
  auto text = compiler_config_text(config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Failed to generate compiler config: path contains invalid UTF-8 characters");
}

TEST(RenameSarovindS, ReplacesLeftToRightWithoutOverlap) {
  struct Case {
    std::string_view text, renamed;
  };
  // Replaced text is not scanned again: "SarovindSS" loses one S and stays "SarovindS", although
  // that matches the pattern once more. A lower-case "Sarovinds" is left alone.
  for (const Case& c : std::vector<Case>{{"SarovindSSarovindS", "SarovindSarovind"},
                                         {"SarovindSS", "SarovindS"},
                                         {"SarovindsSarovind", "SarovindsSarovind"},
                                         {"a: SarovindS-2pe\n", "a: Sarovind-2pe\n"},
                                         {"", ""}})
    EXPECT_EQ(rename_sarovind_s(c.text), c.renamed);
}

}  // namespace
}  // namespace npu::compiler_options
