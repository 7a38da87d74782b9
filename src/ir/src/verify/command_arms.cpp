// The verifier arms of the chip-command kinds: the operand and output
// records against the command and the graph's tensors, then the command's
// own checks, a failure of which comes wrapped in the checked record's
// multi-line debug form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

namespace {

using chip_commands::CommandParallelCopy;
using chip_commands::CommandParallelMemSet;
using chip_commands::CommandTuExec;
using chip_commands::Sarovind;
using shape::BufferType;
using tensor::TensorIndex;
using tensor::TensorLike;
using tu_ops::CommandContext;
using tu_ops::CommandOutputs;

// A check's failure under the debug form of the record it ran on.
#define NPU_COMMAND_CHECK_(expr, record) NPU_TRY_CONTEXT(expr, "{}", base::debug_string_alt(record))

// Compares the buffer type stated in the context with the one held by the tensor. SRAM and DRAM
// stand in for each other here; any other pair must be identical. A context without a shared input
// passes.
base::Result<void> check_shared_input_memory(const tensor::TensorMap& tensors, const CommandContext& context) {
  if (!context.shared_input) return {};
  const TensorLike* tensor = NPU_TRY(tensors.try_get(context.shared_input->inner));
  const BufferType said = context.shared_input->buffer_type;
  const BufferType held = tensor->buffer_type;
  const auto sram_like = [](BufferType t) { return t == BufferType::Sram || t == BufferType::Dram; };
  if (held != said && !(sram_like(held) && sram_like(said))) {
    NPU_BAIL("shared output buffer type should be same as the tensor buffer type");
  }
  return {};
}

// Checks operand counts first, then operand volumes and scalar types, then the declared outputs,
// and runs the command's own shape check last. The first failure ends the verification, so a bad
// operand hides any later problem.
base::Result<void> verify_tu_exec(const tensor::TensorMap& tensors, const CommandTuExec& command,
                                  const CommandContext& context, const CommandOutputs& outputs) {
  // An interleaving fetch reads from two inputs, so the required number of SRAM inputs follows
  // from the fetch unit and not from the context.
  if (command.fetch_unit.find_interleave_axis()) {
    if (context.sram_inputs.size() != 2) NPU_BAIL("two sram inputs should be given to an interleaving FetchSequencer");
  } else if (context.sram_inputs.size() != 1) {
    NPU_BAIL("only one sram input should be given to a non-interleaving FetchSequencer");
  }
  const std::uint64_t fetched = shape::buffer_shape::aligned_volume(NPU_TRY(command.fetch_unit.common_fetch_output_shape()));
  // A broadcast volume beyond 64 bits matches no tensor.
  const std::optional<std::uint64_t> broadcast = base::checked_mul(command.num_exec, fetched);
  for (TensorIndex index : context.sram_inputs) {
    const TensorLike* input = NPU_TRY(tensors.try_get(index));
    const std::uint64_t volume = NPU_TRY(shape::try_volume(input->shape));
    // Comparing a number with an empty optional counts as unequal, so after an overflow only
    // `fetched` itself is accepted. With a fetched volume of 256 and `num_exec` of 4, an input may
    // hold 256 or 1024 elements; 512 fails.
    if (volume != fetched && volume != broadcast) {
      NPU_BAIL(
          "sram input shape volume of TuExec should either match that of FetchSequencer input shape or broadcasted "
          "shape");
    }
  }
  for (TensorIndex index : context.ve_rhs_scalar_reg_srams) {
    const TensorLike* scalar = NPU_TRY(tensors.try_get(index));
    const element::ElementKind kind = scalar->element_type.kind();
    // `RawInt32` is accepted next to `Int32` and `Float32`, although the message names just i32
    // and f32.
    if (kind != element::ElementKind::Float32 && kind != element::ElementKind::RawInt32 &&
        kind != element::ElementKind::Int32) {
      NPU_BAIL("Only i32 and f32 is allowed");
    }
  }
  const chip_commands::TuExecOutputs expected = NPU_TRY(command.output_tensors());
  // The entries point into `expected`, which must therefore stay alive and unmodified until the
  // comparison loop is done.
  std::vector<const TensorLike*> made;
  // The order of main, vacc and branch log matters: each entry is paired by position with the
  // index list from `outputs.iter()`. Reordering these lines would compare an output with the
  // wrong tensor.
  if (expected.main) made.push_back(&*expected.main);
  for (const TensorLike& t : expected.vacc) made.push_back(&t);
  if (expected.branch_log) made.push_back(&*expected.branch_log);
  const std::vector<TensorIndex> named = outputs.iter();
  for (std::size_t i = 0; i < made.size() && i < named.size(); ++i) {
    const TensorLike* output = NPU_TRY(tensors.try_get(named[i]));
    // Only volumes are compared, so the tensor in the graph may have a different shape from the
    // one the command computes, as long as the totals agree.
    if (NPU_TRY(shape::try_volume(made[i]->shape)) != NPU_TRY(shape::try_volume(output->shape))) {
      NPU_BAIL("TuExec output shapes({}) should match output tensor shapes ({})", made[i]->shape, output->shape);
    }
  }
  NPU_COMMAND_CHECK_(command.check_shapes(), command);
  return {};
}

// The slice volume of a copy's shape against a tensor's, which must have
// one.
base::Result<void> check_copy_slice_volume(const shape::BufferShape& command_shape, const TensorLike& tensor,
                                           std::string_view side) {
  const std::optional<std::uint64_t> tensor_volume = shape::aligned_slice_volume(tensor.shape);
  if (tensor_volume != shape::buffer_shape::slice_volume(command_shape)) {
    // The `side` text fills both `{0}` places, so "input" yields "input_shape (...) of parallel
    // copy command and input tensor (...)".
    NPU_BAIL("{0}_shape ({1}) of parallel copy command and {0} tensor ({2}) should have same slice volume", side,
             command_shape, base::debug_string(tensor.shape));
  }
  return {};
}

// `inner` has one slot per cluster and a slot may be empty. The single input and main output are
// checked against the first filled slot, and then each filled slot runs its own verification.
base::Result<void> verify_parallel_copy(const tensor::TensorMap& tensors,
                                        const std::vector<std::optional<CommandParallelCopy>>& inner,
                                        const CommandContext& context, const CommandOutputs& outputs) {
  if (inner.size() != config::global_config().num_clusters_per_execution())
    NPU_BAIL("Each inner command corresponds to a cluster");
  if (context.sram_inputs.size() != 1 || !outputs.main_output) {
    NPU_BAIL("parallel copy should have single sram input and single sram output");
  }
  const TensorIndex input_index = context.sram_inputs.front();
  const TensorLike* input = NPU_TRY(tensors.try_get(input_index));
  const TensorLike* output = NPU_TRY(tensors.try_get(*outputs.main_output));
  std::optional<std::int64_t> shared_offset;
  // The shared offset counts only if the shared input is the very tensor being copied and is
  // stated to be in SRAM. In the other cases `shared_offset` stays empty and the copy is verified
  // as having none.
  if (const auto& shared = context.shared_input;
      shared && shared->inner == input_index && shared->buffer_type == BufferType::Sram) {
    shared_offset = NPU_TRY(shared->scaled_offset());
  }
  const CommandParallelCopy* first = nullptr;
  for (const auto& command : inner) {
    if (command) {
      first = &*command;
      break;
    }
  }
  // Empty slots are legal, but at least one must be filled because `first` is dereferenced just
  // below.
  if (first == nullptr) NPU_BAIL("parallel copy should have at least one inner command");
  NPU_TRY(check_copy_slice_volume(first->input_shape, *input, "input"));
  NPU_TRY(check_copy_slice_volume(first->output_shape, *output, "output"));
  for (const auto& command : inner) {
    if (!command) continue;
    // The flag travels with the offset because 0 is also the filler for a missing one; without it,
    // a real offset of 0 would look the same as no offset.
    NPU_COMMAND_CHECK_(command->verify(shared_offset.has_value(), shared_offset.value_or(0)), *command);
  }
  return {};
}

// A memset reads nothing, so an SRAM input is an error. Its destination arrives through the
// context's `shared_input` field, which must be present and in SRAM.
base::Result<void> verify_parallel_mem_set(const std::vector<std::optional<CommandParallelMemSet>>& inner,
                                           const CommandContext& context) {
  if (!context.sram_inputs.empty()) NPU_BAIL("memset does not get a sram input");
  if (!context.shared_input || context.shared_input->buffer_type != BufferType::Sram) {
    NPU_BAIL("memset gets a shared output");
  }
  for (const auto& command : inner) {
    if (command) NPU_COMMAND_CHECK_(command->verify(), *command);
  }
  // The slot count includes empty slots. It is tested after the commands themselves, so a faulty
  // command is reported ahead of a wrong count.
  NPU_ENSURE_EQ(std::uint64_t{inner.size()}, config::global_config().num_clusters_per_execution(), "inner.len()",
                "global_config().num_clusters_per_execution()");
  return {};
}

// Only total volumes are compared, not shapes or axes: inputs of 64 and 128 need an output volume
// of 192. With no inputs the sum is 0, which matches only an output of volume 0.
base::Result<void> verify_concat(const tensor::TensorMap& tensors, const CommandContext& context,
                                 const CommandOutputs& outputs) {
  // A sum beyond 64 bits matches no tensor.
  std::optional<std::uint64_t> sum = 0;
  for (TensorIndex index : context.sram_inputs) {
    const std::uint64_t volume = NPU_TRY(shape::try_volume(NPU_TRY(tensors.try_get(index))->shape));
    // After an overflow the sum stays empty, yet the remaining inputs are still looked up, so a
    // missing tensor is reported first.
    if (sum) sum = base::checked_add(*sum, volume);
  }
  if (!outputs.main_output) NPU_BAIL("concatenation should have a main output");
  const std::uint64_t volume = NPU_TRY(shape::try_volume(NPU_TRY(tensors.try_get(*outputs.main_output))->shape));
  if (sum != volume) NPU_BAIL("concatenation of inputs should have same volume as output tensor");
  return {};
}

// Callers dereference the mode right after this check, so it has to run before `verify_trf_mode`.
base::Result<void> check_trf_mode(const std::optional<isa::TrfMode>& mode) {
  if (!mode) NPU_BAIL("trf_mode should be given for a command writing the tensor register file");
  return {};
}

}  // namespace

// The two context rules come first and hold for every command kind; then the command is matched
// against the kinds with checks of their own. A kind not matched below passes on the context rules
// alone.
base::Result<void> verify_sarovind_command(const tensor::TensorMap& tensors, const Sarovind& command,
                                           const CommandContext& context, const CommandOutputs& outputs) {
  NPU_TRY(check_shared_input_memory(tensors, context));
  // A context may name a register file tensor or a scratchpad for it, or neither, but not both.
  if (context.trf && context.trf_scratchpad) {
    NPU_BAIL("trf_scratchpad and trf can not be existed at the same time. {}", base::debug_string(context));
  }
  if (const auto* v = command.get_if<Sarovind::TuExec>()) return verify_tu_exec(tensors, v->inner, context, outputs);
  if (const auto* v = command.get_if<Sarovind::StoTrf>()) {
    NPU_COMMAND_CHECK_(v->inner.verify(), v->inner);
    return {};
  }
  if (const auto* v = command.get_if<Sarovind::StoVrf>()) {
    NPU_COMMAND_CHECK_(v->inner.verify(), v->inner);
    return {};
  }
  if (const auto* v = command.get_if<Sarovind::StoTab>()) {
    // The fetch network and the commit unit are verified one after the other, but a failure in
    // either is shown under the debug form of the whole command.
    NPU_COMMAND_CHECK_(v->inner.fetch_network.verify(), v->inner);
    NPU_COMMAND_CHECK_(v->inner.commit_unit.verify(), v->inner);
    return {};
  }
  if (const auto* v = command.get_if<Sarovind::ParallelCopy>()) {
    return verify_parallel_copy(tensors, v->inner, context, outputs);
  }
  if (const auto* v = command.get_if<Sarovind::ParallelMemSet>()) return verify_parallel_mem_set(v->inner, context);
  if (command.is<Sarovind::Concat>()) return verify_concat(tensors, context, outputs);
  return {};
}

// The wrapped operator is fully verified under the same name before the mode is considered, so its
// own failures come first. The mode is required in two cases, a `StoTrf` command and a `TuExec`
// that commits to the register file; for other commands it is ignored, given or not.
base::Result<void> verify_sarovind_command_spec(const tensor::TensorMap& tensors, const std::string& name,
                                                const std::optional<isa::TrfMode>& trf_mode,
                                                const OperatorOption& inner) {
  const auto* command = inner.get_if<kinds::SarovindCommand>();
  if (command == nullptr) NPU_BAIL("SarovindCommandSpec should have SarovindCommand as inner");
  NPU_TRY(verify_operator_in_context(tensors, name, inner));
  if (const auto* load = command->inner->get_if<Sarovind::StoTrf>()) {
    NPU_TRY(check_trf_mode(trf_mode));
    return load->inner.load_tensor_register_file.verify_trf_mode(*trf_mode);
  }
  if (const auto* exec = command->inner->get_if<Sarovind::TuExec>()) {
    // The mode matters for a `TuExec` only when its commit target is `Trf`; other targets fall
    // through to success.
    if (const auto* trf = exec->inner.commit_to.get_if<chip_commands::CommitTo::Trf>()) {
      NPU_TRY(check_trf_mode(trf_mode));
      return trf->write_to_tensor_register_file.verify_trf_mode(*trf_mode);
    }
  }
  return {};
}

// `v.inner` is dereferenced without a test, so the operator must hold a command by the time it is
// verified.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::SarovindCommand& v) {
  return verify_sarovind_command(cx.tensors, *v.inner, v.context, v.outputs);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::SarovindCommandSpec& v) {
  return verify_sarovind_command_spec(cx.tensors, cx.name, v.trf_mode, *v.inner);
}

#undef NPU_COMMAND_CHECK_

}  // namespace npu::ir
