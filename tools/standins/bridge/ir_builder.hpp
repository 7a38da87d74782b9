// The stand-in bridge's answers to compile requests: IR made from the first
// model, so the compile roads read real IR back.
//
//   a DFG asked for "lir"   an Lir of the DFG's tensors (the data ones also
//                           as dram_weight_tensors), inputs and outputs, one
//                           execution whose instructions are the DFG's
//                           operators in order, a lifetime and a node index
//                           each, its maps empty
//   an LIR asked for "lir"  the LIR as it is
//   a DFG or an LIR asked   an Edf of the model's ends: a Copy (host to
//   for "edf"               device) per input, one Npu (marker bytes, empty
//                           memory plan), one Cpu (an Lir of the inputs and
//                           outputs alone), a Copy (device to host) per
//                           output, the inputs' and outputs' records without
//                           data as placeholders; or the node kinds that
//                           NORVANE_STANDIN_BRIDGE_EDF_NODES lists
//                           ("Npu,Npu,Cpu,Copy,Copy,Copy")
//
// A model that does not read as IR, or any other pair, has no answer here:
// the stand-in echoes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace npu::standin {

// The output bytes for `model` asked for the kind `target`, if any.
std::optional<std::string> build_output(std::string_view model, std::string_view target);
// A ResourceLir whose one execution holds one Commit, as bytes.
std::string resource_lir_output();

}  // namespace npu::standin
