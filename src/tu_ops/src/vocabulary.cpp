/*
 * Answers small queries on the execution context and on a command's tensors, and writes the text
 * forms of the context types. The command context merges its lists and optional indices into one
 * set. The command outputs share one order (main, vacc, branch log) between the read-only and the
 * mutable listing, and their set is built from the former.
 */
#include "npu/tu_ops/vocabulary.hpp"

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/config/config.hpp"

namespace npu::tu_ops {

std::uint64_t ExecutionContext::fetch_network_width() const {
  // Read from the global configuration on each call; only a Main context with dual channel doubles
  // it.
  const std::uint64_t width = config::global_config().fetch_network_width;
  const Main* main = get_if<Main>();
  return main != nullptr && main->dual_channel ? width * 2 : width;
}

void npu_display(std::string& out, const ExecutionContext& context) {
  if (const auto* main = context.get_if<ExecutionContext::Main>()) {
    out += main->dual_channel ? "Main dual:true" : "Main dual:false";
  } else {
    out += "Sub";
  }
}

void npu_display(std::string& out, const ContextId& id) {
  if (const auto* fixed = id.get_if<ContextId::Id>()) {
    out += fmt::format("Id({})", fixed->inner);
  } else {
    out += "Random";
  }
}

base::Result<std::int64_t> SharedInput::scaled_offset() const {
  // offset × (S × 8) ÷ S is exactly 8 × offset; multiplying by S first
  // would overflow for offsets whose bit count fits.
  const auto bits = base::checked_mul<std::int64_t>(offset.inner, 8);
  // Offset 3 gives 24; 2^60 is the first positive offset to fail, as 8 × 2^60 = 2^63 exceeds the
  // signed range.
  if (!bits) {
    return std::unexpected(base::Error(fmt::format("shared input offset {} overflows when scaled to bits", offset.inner)));
  }
  return *bits;
}

TensorSet CommandContext::tensor_set() const {
  TensorSet set;
  // Listing addresses avoids copying the lists into the initializer list.
  for (const auto* list : {&sram_inputs, &ve_rhs_scalar_reg_srams, &ve_rhs_vrfs, &lookup_table, &custom_snoop_bitmap})
    set.insert(list->begin(), list->end());
  for (const auto* index : {&trf, &ve_rhs_vacc, &fetch_custom_base, &commit_custom_base, &custom_padding, &branch_log,
                            &vrf_cache_scratchpad, &trf_scratchpad, &zero_points}) {
    if (*index) set.insert(**index);
  }
  if (shared_input) set.insert(shared_input->inner);
  return set;
}

std::vector<TensorIndex> CommandOutputs::iter() const {
  std::vector<TensorIndex> out;
  out.reserve(vacc_outputs.size() + 2);
  if (main_output) out.push_back(*main_output);
  out.insert(out.end(), vacc_outputs.begin(), vacc_outputs.end());
  if (branch_log_output) out.push_back(*branch_log_output);
  return out;
}

// The pointers refer into this object, so resizing `vacc_outputs` can invalidate them.
std::vector<TensorIndex*> CommandOutputs::iter_mut() {
  std::vector<TensorIndex*> out;
  out.reserve(vacc_outputs.size() + 2);
  if (main_output) out.push_back(&*main_output);
  for (TensorIndex& index : vacc_outputs) out.push_back(&index);
  if (branch_log_output) out.push_back(&*branch_log_output);
  return out;
}

TensorSet CommandOutputs::tensor_set() const {
  // Held in a local so that both iterators below come from the same vector.
  const std::vector<TensorIndex> outputs = iter();
  return TensorSet(outputs.begin(), outputs.end());
}

}  // namespace npu::tu_ops
