// The words the tensor-unit stages and the chip commands share.
//
//   ExecutionContext  Main {dual_channel} | Sub; JSON "Sub" or
//                     {"Main":{"dual_channel":true}}; display "Sub", "Main dual:true"
//   ContextId         Random | Id {inner}; display "Random", "Id(7)"
//   CommandContext    the tensors a chip command reads, by role
//   CommandOutputs    the tensors a chip command writes
//   SharedInput       a tensor shared between the slices, at a signed offset
//                     ({"inner": n}) in a buffer
//
// Tensor sets are sorted: they reach memory maps and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/isa/params.hpp"
#include "npu/shape/tensor_source.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::tu_ops {

using tensor::TensorIndex;
using TensorSet = std::set<TensorIndex>;

namespace contexts {
struct Main {
  bool dual_channel = false;
  NPU_FIELDS(Main, dual_channel)
  bool operator==(const Main&) const = default;
};
using Sub = base::Unit<"Sub">;

using Random = base::Unit<"Random">;
struct Id {
  std::uint64_t inner = 0;
  NPU_FIELDS(Id, inner)
  bool operator==(const Id&) const = default;
};
}  // namespace contexts

class ExecutionContext : public base::Union<contexts::Main, contexts::Sub> {
 public:
  using Union::Union;
  using Main = contexts::Main;
  using Sub = contexts::Sub;
  ExecutionContext() : Union(Sub{}) {}

  // The configured fetch-network width, doubled for a main context that uses
  // both channels.
  std::uint64_t fetch_network_width() const;

  NPU_DISPLAY_HOOK(ExecutionContext)
};

class ContextId : public base::Union<contexts::Random, contexts::Id> {
 public:
  using Union::Union;
  using Random = contexts::Random;
  using Id = contexts::Id;
  ContextId() : Union(Random{}) {}

  NPU_DISPLAY_HOOK(ContextId)
};

struct SharedInput {
  TensorIndex inner;
  // A count of num_slices × num_clusters × num_chips × 8 units of the global
  // configuration, which its debug form shows.
  isa::TotalSlicesX8AlignedNum offset;
  shape::BufferType buffer_type = shape::BufferType::Sram;
  NPU_FIELDS(SharedInput, inner, offset, buffer_type)
  bool operator==(const SharedInput&) const = default;

  // The offset in bits: offset × (S × 8) ÷ S with S = num_slices ×
  // num_clusters × num_chips, computed as 8 × offset; an overflow is an error
  // report.
  base::Result<std::int64_t> scaled_offset() const;
};

struct CommandContext {
  std::vector<TensorIndex> sram_inputs;
  std::optional<TensorIndex> trf;
  std::vector<TensorIndex> ve_rhs_scalar_reg_srams;
  std::vector<TensorIndex> ve_rhs_vrfs;
  std::optional<TensorIndex> ve_rhs_vacc;
  std::vector<TensorIndex> lookup_table;
  std::optional<TensorIndex> fetch_custom_base;
  std::optional<TensorIndex> commit_custom_base;
  std::vector<TensorIndex> custom_snoop_bitmap;
  std::optional<TensorIndex> custom_padding;
  std::optional<TensorIndex> branch_log;
  std::optional<TensorIndex> vrf_cache_scratchpad;
  std::optional<TensorIndex> trf_scratchpad;
  std::optional<SharedInput> shared_input;
  std::optional<TensorIndex> zero_points;
  NPU_FIELDS(CommandContext, sram_inputs, trf, ve_rhs_scalar_reg_srams, ve_rhs_vrfs, ve_rhs_vacc, lookup_table,
             fetch_custom_base, commit_custom_base, custom_snoop_bitmap, custom_padding, branch_log,
             vrf_cache_scratchpad, trf_scratchpad, shared_input, zero_points)
  bool operator==(const CommandContext&) const = default;

  // Every tensor the record names, the shared input's included.
  TensorSet tensor_set() const;

  // fn(tensor, memory) for each tensor the command reads, in the command's
  // input order: sram_inputs, ve_rhs_scalar_reg_srams, trf, ve_rhs_vrfs,
  // lookup_table, fetch_custom_base, commit_custom_base,
  // custom_snoop_bitmap, custom_padding, ve_rhs_vacc, branch_log,
  // vrf_cache_scratchpad, trf_scratchpad, the shared input, zero_points. The
  // memory it is read from is Sram, but Trf for trf and trf_scratchpad, Vrf
  // for ve_rhs_vrfs, vrf_cache_scratchpad and branch_log, VAcc for
  // ve_rhs_vacc, and the shared input's own buffer type. `Self` is
  // CommandContext, const or not; fn takes the tensor by reference.
  template <class Self, class Fn>
  static void for_each_input(Self& c, Fn&& fn) {
    using shape::BufferType;
    auto one = [&](auto& t, BufferType memory) {
      if (t) fn(*t, memory);
    };
    auto all = [&](auto& list, BufferType memory) {
      for (auto& t : list) fn(t, memory);
    };
    all(c.sram_inputs, BufferType::Sram);
    all(c.ve_rhs_scalar_reg_srams, BufferType::Sram);
    one(c.trf, BufferType::Trf);
    all(c.ve_rhs_vrfs, BufferType::Vrf);
    all(c.lookup_table, BufferType::Sram);
    one(c.fetch_custom_base, BufferType::Sram);
    one(c.commit_custom_base, BufferType::Sram);
    all(c.custom_snoop_bitmap, BufferType::Sram);
    one(c.custom_padding, BufferType::Sram);
    one(c.ve_rhs_vacc, BufferType::VAcc);
    one(c.branch_log, BufferType::Vrf);
    one(c.vrf_cache_scratchpad, BufferType::Vrf);
    one(c.trf_scratchpad, BufferType::Trf);
    if (c.shared_input) fn(c.shared_input->inner, c.shared_input->buffer_type);
    one(c.zero_points, BufferType::Sram);
  }
};

struct CommandOutputs {
  std::optional<TensorIndex> main_output;
  std::vector<TensorIndex> vacc_outputs;
  std::optional<TensorIndex> branch_log_output;
  NPU_FIELDS(CommandOutputs, main_output, vacc_outputs, branch_log_output)
  bool operator==(const CommandOutputs&) const = default;

  // The outputs in order: the main output, the vacc outputs, the branch log.
  std::vector<TensorIndex> iter() const;
  std::vector<TensorIndex*> iter_mut();
  TensorSet tensor_set() const;
};

}  // namespace npu::tu_ops
