// The record of the options that steer the compiler bridge, and its YAML
// text.
//
//   CompilerConfig c = CompilerConfig::defaults();
//   c.tactic_hint = TacticHint::ForVisionModel{};
//   std::string text = NPU_TRY(c.serialize());
//
// The options are declared once, in the table NPU_COMPILER_OPTIONS below
// (type, name, default, in the order the text lists them); the members, the
// field declaration and the YAML text derive from it. The system writes the
// record and never reads it back: the bridge reads the text.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"

namespace npu::compiler_options {

NPU_ENUM(ProgressMode, std::uint8_t, ProgressBar, Json, Silence)
// `None` is a variant of its own, written "None", not an absent value.
NPU_ENUM(SparseAxisPropagateOption, std::uint8_t, Gather, ValidLength, None)
NPU_ENUM(LoweringMode, std::uint8_t, Default, Optimal, Heuristic)
NPU_ENUM(TacticSortingPolicy, std::uint8_t, Random, ByEstimation)
NPU_ENUM(DmaSegmentMode, std::uint8_t, Outer, Inner)

using SmallPadding = base::Newtype<"Small", float>;
struct PaddingPolicy : base::Union<base::Unit<"Default">, SmallPadding> {
  using Union::Union;
};

// The tactic hints. `Path` and `SelectedTactics` hold a file-system path as
// its bytes; the text refuses one that is not UTF-8.
namespace tactic_hint {
using Default = base::Unit<"Default">;
using NoConstraint = base::Unit<"NoConstraint">;
using ForLlmModelPrefill = base::Unit<"ForLlmModelPrefill">;
using ForLlmModelPrefillLongSequence = base::Unit<"ForLlmModelPrefillLongSequence">;
using ForLlmModelDecode = base::Unit<"ForLlmModelDecode">;
using ForVisionModel = base::Unit<"ForVisionModel">;
using ForMiscModel = base::Unit<"ForMiscModel">;
using Path = base::Newtype<"Path", std::string>;
using SelectedTactics = base::Newtype<"SelectedTactics", std::string>;
}  // namespace tactic_hint

struct TacticHintConfig
    : base::Union<tactic_hint::Default, tactic_hint::NoConstraint, tactic_hint::ForLlmModelPrefill,
                  tactic_hint::ForLlmModelPrefillLongSequence, tactic_hint::ForLlmModelDecode,
                  tactic_hint::ForVisionModel, tactic_hint::ForMiscModel, tactic_hint::Path,
                  tactic_hint::SelectedTactics> {
  using Union::Union;
};

// The section size that `NUM_MEM_SECTIONS` gives, read anew on every call:
// 1441792 divided by the section count, which is 1 when the variable is
// unset, not UTF-8 or not an optional "+" and decimal digits in u64 range.
// Aborts with "attempt to divide by zero" for a count of 0, and with "memory
// section size <size> must be aligned to 0x1000" for a size that is not a
// multiple of 4096 (a count above 1441792 gives 0, which is taken).
std::uint64_t default_instruction_mem_budget();
// 1000 divided by the global configuration's clusters times chips; aborts
// with "attempt to divide by zero" when that product is 0.
std::uint64_t default_instruction_chunk_size();

// X(type, name, default): the options in the order of their text.
#define NPU_COMPILER_OPTIONS(X)                                                                  \
  X(ProgressMode, progress_mode, ProgressMode::ProgressBar)                                     \
  X(SparseAxisPropagateOption, propagate_sparse_axis_from_op, SparseAxisPropagateOption::None)  \
  X(bool, cast_64bit_types, true)                                                               \
  X(bool, support_i64_index, false)                                                             \
  X(bool, implicit_type_casting, false)                                                         \
  X(bool, implicit_type_casting_all_activation, false)                                          \
  X(bool, reshape_remover_ignores_slice_concat, false)                                          \
  X(bool, ignore_casts_for_precision_gain, true)                                                \
  X(bool, arithmetic_qk_masking, false)                                                         \
  X(bool, separate_vector_ops_from_dpe, false)                                                  \
  X(bool, separate_vrf_from_interleaving, true)                                                 \
  X(bool, no_interleaving_at_fusion_stage, false)                                               \
  X(bool, experimental_demote_concat, true)                                                     \
  X(float, max_operation_memory_ratio, 1.0f)                                                    \
  X(std::uint64_t, tensor_size_in_page_after_split, 2)                                          \
  X(std::uint64_t, tensor_unit_bridge_threshold_in_page, 12)                                    \
  X(std::uint64_t, dma_bridge_threshold_in_bytes, std::uint64_t{1} << 32)                       \
  X(bool, use_dma_bridges_only, false)                                                          \
  X(bool, use_split_operation_in_tk, false)                                                     \
  X(bool, allow_unlowered_operators, false)                                                     \
  X(bool, remove_lower, false)                                                                  \
  X(bool, remove_unlower, false)                                                                \
  X(LoweringMode, lowering_mode, LoweringMode::Optimal)                                         \
  X(std::uint64_t, max_num_partitioning_axes, 2)                                                \
  X(std::uint64_t, max_num_unique_shapes, 500)                                                  \
  X(PaddingPolicy, padding_policy, SmallPadding{2.0f})                                          \
  X(bool, allow_unlimited_padding, true)                                                        \
  X(TacticHintConfig, tactic_hint, tactic_hint::Default{})                                      \
  X(std::uint64_t, local_population_threshold, 10)                                              \
  X(bool, use_sparse_bridge_population, true)                                                   \
  X(bool, reshape_einsum_tensors, true)                                                         \
  X(bool, use_efficiently_broadcasted_tactic, false)                                            \
  X(bool, populate_dma_optimized_einsum_tactics, true)                                          \
  X(bool, use_exhaustive_search_in_binary_lowering, false)                                      \
  X(DmaSegmentMode, dma_segment_mode, DmaSegmentMode::Outer)                                    \
  X(bool, populate_irregular_indices_shape, true)                                               \
  X(bool, allow_hp_lowering, false)                                                             \
  X(bool, split_outermost, false)                                                               \
  X(bool, use_attention_kernel, true)                                                           \
  X(TacticSortingPolicy, tactic_sorting_policy, TacticSortingPolicy::ByEstimation)              \
  X(bool, dont_care_bridge_cost, false)                                                         \
  X(float, dma_preference, 1.0f)                                                                \
  X(std::uint64_t, tactic_tail_shape_alignment, 8)                                              \
  X(bool, enable_vrf_half_mode, true)                                                           \
  X(std::uint64_t, vrf_reuse_optimization_level, 2)                                             \
  X(bool, reduce_by_ve_allow_partitioning_tail_split, true)                                     \
  X(bool, enable_tactic_pruning, true)                                                          \
  X(bool, use_aligned_repartition2, true)                                                       \
  X(bool, allow_external_operators_in_lir, true)                                                \
  X(bool, no_dram_reuse, false)                                                                 \
  X(bool, use_virtual_paging, true)                                                             \
  X(std::vector<std::uint64_t>, scheduler_tagging_hint, std::vector<std::uint64_t>{})           \
  X(bool, scheduler_beam_search, true)                                                          \
  X(bool, subgraph_scheduling, false)                                                           \
  X(std::uint64_t, dma_grace_period, 10000)                                                     \
  X(std::uint64_t, sync_grace_period, 10000)                                                    \
  X(bool, mimic_sync_io, false)                                                                 \
  X(bool, profile_sync, true)                                                                   \
  X(bool, dump_in_kvx, false)                                                                   \
  X(std::uint64_t, instruction_mem_budget, default_instruction_mem_budget())                    \
  X(std::uint64_t, instruction_chunk_size, default_instruction_chunk_size())                    \
  X(bool, enable_tuc_profile, true)                                                             \
  X(bool, dedup_task_commands, true)                                                            \
  X(bool, insert_wait_by_estimation, true)                                                      \
  X(bool, resolve_noc_timeout, true)                                                            \
  X(bool, c_compile_debug_mode, false)                                                          \
  X(std::uint64_t, dma_throughput_per_pe, 256)

#define NPU_COMPILER_OPTION_MEMBER_(type, name, default_value) type name = default_value;
#define NPU_COMPILER_OPTION_FIELD_(type, name, default_value) ::npu::base::field(#name, &CompilerConfig::name),

struct CompilerConfig {
  NPU_COMPILER_OPTIONS(NPU_COMPILER_OPTION_MEMBER_)

  NPU_RECORD_NAME(CompilerConfig)
  template <class = void>
  static constexpr auto npu_fields() { return std::tuple{NPU_COMPILER_OPTIONS(NPU_COMPILER_OPTION_FIELD_)}; }

  // The defaults of the table (as a default-made record holds them). Reads
  // `NUM_MEM_SECTIONS` and the global configuration, and aborts as their
  // defaults above do.
  static CompilerConfig defaults() { return CompilerConfig{}; }

  // The YAML text: "---", then every option as a key in table order, the
  // unions' data variants and a non-empty list nested below their key,
  // indented by two blanks. Fails with "path contains invalid UTF-8
  // characters" for a path hint that is not UTF-8.
  base::Result<std::string> serialize() const;
};

#undef NPU_COMPILER_OPTION_MEMBER_
#undef NPU_COMPILER_OPTION_FIELD_

}  // namespace npu::compiler_options
