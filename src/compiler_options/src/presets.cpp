/*
 * Picks compiler settings for a model and renders them as YAML text. For language models, the id
 * selects a family through a table and the shape is reduced to a few conditions that the family
 * builders read; an unlisted id gets the generic settings. The builders start from a common base
 * and overwrite fields, so a later assignment wins and an untouched field keeps its default. The
 * text functions then serialize the result and rewrite one chip name in it.
 */
#include "npu/compiler_options/presets.hpp"

#include <array>
#include <utility>

namespace npu::compiler_options {
namespace {

// Equals 176 blocks of 0x1000 bytes, so it meets the alignment that the computed default budget is
// checked for.
constexpr std::uint64_t kPresetInstructionMemBudget = 720896;

// Ids in one family get the same settings for the same shape.
enum class Family : std::uint8_t { GptJ, Bert, Llama2Chat, Llama70B, Llama8B, Exaone };

struct KnownModel {
  std::string_view id;
  Family family;
};

// Ids are compared exactly, including case. Keep the array size equal to the number of rows: a
// surplus slot would hold an empty id mapped to the first family.
constexpr std::array<KnownModel, 17> kKnownModels{{
    {"EleutherAI/gpt-j-6B", Family::GptJ},
    {"norvane-hub/mlperf-gpt-j-6b", Family::GptJ},
    {"norvane-hub/mlperf-bert-large", Family::Bert},
    {"meta-llama/Llama-2-70b-chat-hf", Family::Llama2Chat},
    {"meta-llama/Llama-3.1-70B", Family::Llama70B},
    {"meta-llama/Llama-3.1-70B-Instruct", Family::Llama70B},
    {"meta-llama/Llama-3.3-70B-Instruct", Family::Llama70B},
    {"deepseek-ai/DeepSeek-R1-Distill-Llama-70B", Family::Llama70B},
    {"meta-llama/Llama-3.1-8B", Family::Llama8B},
    {"meta-llama/Llama-3.1-8B-Instruct", Family::Llama8B},
    {"eliceai/helpy-edu-b-llama3.1", Family::Llama8B},
    {"deepseek-ai/DeepSeek-R1-Distill-Llama-8B", Family::Llama8B},
    {"LGAI-EXAONE/EXAONE-3.0-7.8B-Instruct", Family::Exaone},
    {"LGAI-EXAONE/EXAONE-3.5-2.4B-Instruct", Family::Exaone},
    {"LGAI-EXAONE/EXAONE-3.5-7.8B-Instruct", Family::Exaone},
    {"LGAI-EXAONE/EXAONE-3.5-32B-Instruct", Family::Exaone},
    {"norvane-hub/EXAONE-3.0-7.8B-Instruct-converted", Family::Exaone},
}};

// The arguments with the two conditions the families read: decode (the
// attention differs from the input ids) and single-step decode (decode with
// fewer than 256 input ids).
struct LlmCase {
  LlmShape shape;
  // Must stay declared before single_step, whose initializer reads it; members are initialized in
  // declaration order.
  bool decode = false;
  bool single_step = false;

  // With an attention size of 2048, 2048 input ids mean prefill, 512 mean decode but not
  // single-step, and 1 means both.
  explicit LlmCase(const LlmShape& s)
      : shape(s),
        decode(s.attention_size != s.input_ids_size),
        single_step(decode && s.input_ids_size < 256) {}

  // Decode, else prefill.
  TacticHintConfig two_way_hint() const {
    if (decode) return tactic_hint::ForLlmModelDecode{};
    return tactic_hint::ForLlmModelPrefill{};
  }
  // Decode under single-step decode; a long sequence for one batch of at
  // least 8192 (outside the last block, when `by_block`); else prefill.
  TacticHintConfig sequence_hint(bool by_block) const {
    // Tested first, so single-step decode wins even at an attention size of 8192 or more. Decode
    // with 256 or more input ids is not caught here and ends in one of the prefill hints, unlike
    // in two_way_hint.
    if (single_step) return tactic_hint::ForLlmModelDecode{};
    if (shape.attention_size >= 8192 && shape.batch_size == 1 && !(by_block && shape.block == LlmBlock::last))
      return tactic_hint::ForLlmModelPrefillLongSequence{};
    return tactic_hint::ForLlmModelPrefill{};
  }
  // Either condition is enough for the lower figure: prefill on 4 PEs gives 200, on 8 PEs 163.
  std::uint64_t throughput(bool slow) const { return slow || shape.num_pe >= 8 ? 163 : 200; }
  // 163 under decode or from 8 PEs, else 200.
  std::uint64_t decode_throughput() const { return throughput(decode); }
  // 163 under single-step decode or from 8 PEs, else 200.
  std::uint64_t single_step_throughput() const { return throughput(single_step); }
};

// The common start of the presets. It replaces the default budget with the fixed one, so the
// section count read from the environment does not affect a preset's budget.
CompilerConfig preset_base() {
  CompilerConfig c = CompilerConfig::defaults();
  c.instruction_mem_budget = kPresetInstructionMemBudget;
  return c;
}

// Both switches on, unless the model runs on `num_pe` PEs.
void allow_operators_unless(CompilerConfig& c, const LlmCase& llm, std::uint64_t num_pe) {
  // False exactly when the PE counts match; a larger count turns the switch on again, unlike the
  // "fewer than 4" test in llama3_base.
  c.allow_unlowered_operators = llm.shape.num_pe != num_pe;
  c.allow_external_operators_in_lir = llm.shape.num_pe != num_pe;
}

// What GPT-J and the Llama-2 chat model share: the two-way hint, both
// switches on unless on 4 PEs, no DMA-optimized einsum tactics under decode.
CompilerConfig two_way_preset(const LlmCase& llm, float padding) {
  CompilerConfig c = preset_base();
  c.tactic_hint = llm.two_way_hint();
  c.padding_policy = SmallPadding{padding};
  allow_operators_unless(c, llm, 4);
  // Set only under decode; prefill keeps whatever the defaults hold rather than forcing the switch
  // on.
  if (llm.decode) c.populate_dma_optimized_einsum_tactics = false;
  c.dma_throughput_per_pe = llm.decode_throughput();
  return c;
}

CompilerConfig gpt_j(const LlmCase& llm) {
  CompilerConfig c = two_way_preset(llm, 1.2f);
  // Set for this family alone; the Llama-2 chat model uses two_way_preset directly and keeps the
  // default preference.
  c.dma_preference = llm.decode ? 0.8f : 1.2f;
  return c;
}

CompilerConfig bert(const LlmCase& llm) {
  CompilerConfig c = preset_base();
  // The block alone decides the hint here; the decode conditions derived from the sizes play no
  // part in this family.
  if (llm.shape.block == LlmBlock::all_merged) {
    c.tactic_hint = tactic_hint::ForLlmModelDecode{};
  } else {
    c.tactic_hint = tactic_hint::NoConstraint{};
  }
  c.padding_policy = SmallPadding{1.2f};
  allow_operators_unless(c, llm, 1);
  c.dma_throughput_per_pe = 200;
  return c;
}

// What the Llama-3 families share: the hint by block, sparse-axis
// propagation and the HP lowering under single-step decode, no external
// operators from 4 PEs.
CompilerConfig llama3_base(const LlmCase& llm) {
  CompilerConfig c = preset_base();
  // Passing true keeps the last block off the long-sequence hint: at batch 1 and attention size
  // 8192 it gets plain prefill while the other blocks get the long-sequence one.
  c.tactic_hint = llm.sequence_hint(true);
  c.propagate_sparse_axis_from_op =
      llm.single_step ? SparseAxisPropagateOption::Gather : SparseAxisPropagateOption::None;
  c.padding_policy = SmallPadding{1.1f};
  c.local_population_threshold = 0;
  c.allow_hp_lowering = llm.single_step;
  c.split_outermost = llm.single_step;
  // Only this switch is set; allow_unlowered_operators keeps its default in the Llama-3 families.
  c.allow_external_operators_in_lir = llm.shape.num_pe < 4;
  return c;
}

// The 70B family, and EXAONE with its own throughput and einsum reshaping.
CompilerConfig llama_70b(const LlmCase& llm, bool exaone) {
  CompilerConfig c = llama3_base(llm);
  // Read back from the hint that llama3_base chose, so the thresholds below follow that choice.
  // Change the hint after this point and they no longer agree with it.
  const bool long_sequence = c.tactic_hint.is<tactic_hint::ForLlmModelPrefillLongSequence>();
  c.tensor_unit_bridge_threshold_in_page = long_sequence ? 2 : 12;
  // True for plain prefill only: both single-step decode and a long sequence turn it off.
  c.populate_dma_optimized_einsum_tactics = c.tactic_hint.is<tactic_hint::ForLlmModelPrefill>();
  if (exaone) {
    // The two families differ for decode with 256 or more input ids on fewer than 8 PEs: 200 here,
    // 163 in the other branch.
    c.dma_throughput_per_pe = llm.single_step_throughput();
    c.reshape_einsum_tensors = !long_sequence;
  } else {
    c.dma_throughput_per_pe = llm.decode_throughput();
  }
  return c;
}

CompilerConfig llama_8b(const LlmCase& llm) {
  CompilerConfig c = llama3_base(llm);
  // Stays on for a long sequence, where the 70B builder turns it off.
  c.populate_dma_optimized_einsum_tactics = !llm.single_step;
  c.dma_throughput_per_pe = llm.decode_throughput();
  return c;
}

CompilerConfig generic(const LlmCase& llm) {
  CompilerConfig c = preset_base();
  // Passing false ignores the block, so the last block can get the long-sequence hint too.
  c.tactic_hint = llm.sequence_hint(false);
  c.allow_external_operators_in_lir = false;
  c.dma_throughput_per_pe = llm.single_step_throughput();
  return c;
}

}  // namespace

base::Result<LlmBlock> parse_llm_block(std::string_view text) {
  constexpr auto names = npu_enum_names(std::type_identity<LlmBlock>{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The position in the name list is cast straight to the enum, so the enumerators must count up
    // from 0 in the order of their names.
    if (names[i] == text) return static_cast<LlmBlock>(i);
  }
  NPU_BAIL("unexpected block: {}", text);
}

CompilerConfig llm_compiler_config(std::string_view pretrained_id, const LlmShape& shape) {
  const LlmCase llm(shape);
  for (const KnownModel& model : kKnownModels) {
    if (model.id != pretrained_id) continue;
    // Every family returns from its case. A new family without one would leave the switch, finish
    // the loop and silently get the generic settings.
    switch (model.family) {
      case Family::GptJ:
        return gpt_j(llm);
      case Family::Bert:
        return bert(llm);
      case Family::Llama2Chat:
        return two_way_preset(llm, 1.1f);
      case Family::Llama70B:
        return llama_70b(llm, false);
      case Family::Llama8B:
        return llama_8b(llm);
      case Family::Exaone:
        return llama_70b(llm, true);
    }
  }
  return generic(llm);
}

CompilerConfig vision_compiler_config() {
  CompilerConfig c = preset_base();
  c.tactic_hint = tactic_hint::ForVisionModel{};
  c.allow_external_operators_in_lir = false;
  return c;
}

CompilerConfig default_compiler_config() {
  CompilerConfig c = preset_base();
  c.allow_external_operators_in_lir = false;
  return c;
}

// Replaces the name wherever it occurs in the text, also inside longer words: "SarovindS2pe"
// becomes "Sarovind2pe". The result is never longer than the input, so the one reservation is
// enough.
std::string rename_sarovind_s(std::string_view text) {
  constexpr std::string_view from = "SarovindS";
  constexpr std::string_view to = "Sarovind";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, at)) {
    out.append(text.substr(at, found - at));
    out.append(to);
    // The search resumes in the input behind the match, so replaced text is not scanned again:
    // "SarovindSS" becomes "SarovindS".
    at = found + from.size();
  }
  // Copies the rest, which is the whole text when nothing matched and empty when a match ended it.
  out.append(text.substr(at));
  return out;
}

base::Result<std::string> compiler_config_text(const CompilerConfig& config) {
  auto text = config.serialize();
  if (!text) NPU_BAIL("Failed to generate compiler config: {}", text.error().message());
  return rename_sarovind_s(*text);
}

base::Result<std::string> llm_compiler_config_text(std::string_view pretrained_id, std::uint64_t num_pe,
                                                   std::uint64_t batch_size, std::uint64_t attention_size,
                                                   std::uint64_t input_ids_size, std::string_view block) {
  // An unknown block name returns its error here, before a configuration is built.
  const LlmBlock parsed = NPU_TRY(parse_llm_block(block));
  return compiler_config_text(
      llm_compiler_config(pretrained_id, LlmShape{num_pe, batch_size, attention_size, input_ids_size, parsed}));
}

base::Result<std::string> vision_compiler_config_text() { return compiler_config_text(vision_compiler_config()); }
base::Result<std::string> default_compiler_config_text() { return compiler_config_text(default_compiler_config()); }

}  // namespace npu::compiler_options
