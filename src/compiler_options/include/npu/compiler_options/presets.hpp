// The option presets: records built from the defaults for a language model
// (chosen by its pretrained id, tuned by parallelism and sequence sizes), a
// vision model, or any model, and their texts as the Python caller gets them.
//
//   std::string text = NPU_TRY(llm_compiler_config_text("meta-llama/Llama-3.1-8B", 4, 1, 2048, 1, "last"));
//
// Every preset starts from CompilerConfig::defaults(), so it reads
// `NUM_MEM_SECTIONS` and the global configuration and aborts as they do,
// then sets `instruction_mem_budget` to 720896.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/compiler_options/compiler_config.hpp"

namespace npu::compiler_options {

// The part of a language model one compilation covers.
NPU_ENUM(LlmBlock, std::uint8_t, first, mid, last, all_merged)

// The block named exactly (case-sensitively) by `text`; else
// "unexpected block: <text>".
base::Result<LlmBlock> parse_llm_block(std::string_view text);

struct LlmShape {
  std::uint64_t num_pe = 0;
  std::uint64_t batch_size = 0;
  std::uint64_t attention_size = 0;
  std::uint64_t input_ids_size = 0;
  LlmBlock block = LlmBlock::first;
};

// The language-model preset of the family whose id `pretrained_id` is
// (compared byte for byte); any other id gets the generic preset.
CompilerConfig llm_compiler_config(std::string_view pretrained_id, const LlmShape& shape);
CompilerConfig vision_compiler_config();
CompilerConfig default_compiler_config();

// `text` with every "SarovindS" replaced by "Sarovind", left to right.
std::string rename_sarovind_s(std::string_view text);

// The texts the Python functions return: the block parsed first ("unexpected
// block: ..."), then the record written ("Failed to generate compiler config:
// " and the cause's message, one message) and renamed.
base::Result<std::string> llm_compiler_config_text(std::string_view pretrained_id, std::uint64_t num_pe,
                                                   std::uint64_t batch_size, std::uint64_t attention_size,
                                                   std::uint64_t input_ids_size, std::string_view block);
base::Result<std::string> vision_compiler_config_text();
base::Result<std::string> default_compiler_config_text();
// The text of any record, as the presets write theirs.
base::Result<std::string> compiler_config_text(const CompilerConfig& config);

}  // namespace npu::compiler_options
