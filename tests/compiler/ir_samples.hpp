// Small IR values of every variant, for the tests of the compile roads, the
// Python test module and the benchmarks.
#pragma once

#include <cstdint>
#include <string_view>

#include "npu/serial/norvane_ir.hpp"

namespace npu::compiler::testing {

// A DFG: input T0 and output T1 (float32 [2], no data), weights T2 (uint8
// [data_bytes], filled with a repeating pattern when data_bytes > 0), one
// Noop from T0 to T1 under operator index 0.
ir::Graph sample_dfg(std::uint64_t data_bytes = 0);

// The IR of kind `kind` ("dfg", "ldfg", "cdfg", "lir", "rlir", "edf") over
// `sample_dfg(data_bytes)`: the LoweredDfg of it, a ClusteredDfg of its
// tensors and interface, an LIR of its tensors and interface with no
// executions, a ResourceLir likewise, an EDF of `npu` Npu, `cpu` Cpu (each
// holding that LIR) and `copy` Copy nodes in that order. Any other kind
// aborts.
serial::NorvaneIr sample_ir(std::string_view kind, std::uint64_t data_bytes = 0, std::uint64_t npu = 1,
                            std::uint64_t cpu = 1, std::uint64_t copy = 2);

}  // namespace npu::compiler::testing
