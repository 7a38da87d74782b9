// Backtraces: what a piece of an NPU binary came from.
//
//   BacktraceTarget  LirInstruction(u64) | AsyncLoadStore(u64) | Task;
//                    JSON {"LirInstruction":3}, {"AsyncLoadStore":1}, "Task"
//   LogLevel         Error | Warn | Info | Debug | Trace, written as the name
//   Backtrace        {input_tensors, output_tensors, backtrace_target,
//                    executed_context, notes, profile_uid, cycle_estimation,
//                    profile_level}; an absent context or cycle estimate is
//                    null, and its key is still required
//
// The numbers mean what the compiler bridge that writes them says; they are
// carried unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/isa/dma.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::lir {

NPU_ENUM(LogLevel, std::uint8_t, Error, Warn, Info, Debug, Trace)

namespace backtrace_targets {
using LirInstruction = base::Newtype<"LirInstruction", std::uint64_t>;
using AsyncLoadStore = base::Newtype<"AsyncLoadStore", std::uint64_t>;
using Task = base::Unit<"Task">;
}  // namespace backtrace_targets

struct BacktraceTarget : base::Union<backtrace_targets::LirInstruction, backtrace_targets::AsyncLoadStore,
                                     backtrace_targets::Task> {
  using Union::Union;
  using LirInstruction = backtrace_targets::LirInstruction;
  using AsyncLoadStore = backtrace_targets::AsyncLoadStore;
  using Task = backtrace_targets::Task;
  BacktraceTarget() : Union(Task{}) {}
};

struct Backtrace {
  std::vector<tensor::TensorIndex> input_tensors;
  std::vector<tensor::TensorIndex> output_tensors;
  BacktraceTarget backtrace_target;
  std::optional<isa::ExecutedContext> executed_context;
  std::string notes;
  std::uint16_t profile_uid = 0;
  std::optional<std::uint64_t> cycle_estimation;
  LogLevel profile_level = LogLevel::Error;
  NPU_FIELDS(Backtrace, input_tensors, output_tensors, backtrace_target, executed_context, notes, profile_uid,
             cycle_estimation, profile_level)
  friend bool operator==(const Backtrace&, const Backtrace&) = default;
  NPU_JSON_HOOKS(Backtrace)
};

}  // namespace npu::lir
