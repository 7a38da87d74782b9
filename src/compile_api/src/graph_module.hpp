// Compiling a prepared GraphModule: the import into the DFG with its
// cluster-shape checks and ".dfg" dump, the ".dfg.dot" dump, and the bridge
// runs (one, or two through an LIR dump).
//
//   GraphModule --fx_graph_to_dfg--> DFG --("dfg")--> result
//                                        --write_dfg_model--> bridge --> LIR / EDF
//
// The DFG's bytes are written straight into the (first) request's frame
// (`bridge::ModelFrame`), so the model is never copied.
//
// Everything here needs the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "npu/base/error.hpp"
#include "npu/base/yaml.hpp"
#include "npu/bridge/compile_args.hpp"
#include "npu/compiler/compile.hpp"
#include "npu/ir/graph.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::compile_api {

// The DFG of the GraphModule's accelerated part, its inputs and outputs in
// FX order; the import must give exactly one accelerated cluster and one or
// two host clusters around it (the reports name what is off). With a dump
// directory, "<dump_tag>.dfg" in it receives the DFG's bytes.
base::Result<ir::Graph> fx_graph_to_dfg(PyObject* graph_module, bool ignore_compile_error,
                                        const std::optional<std::string>& dump_dir,
                                        const std::optional<std::string>& dump_tag);

// The DFG's bytes, as a model of the format Dfg, written into the storage
// that `allocate` gives (the request's frame, or bytes of the model's own);
// RuntimeError "fail to serialize dfg: {}".
base::Result<void> write_dfg_model(const ir::Graph& dfg, const serial::NorvaneIr::Allocate& allocate);

// What `compile_graph_module` needs besides the GraphModule.
struct GraphModuleCompile {
  std::string target_npu = "sarovind";
  std::string target_ir = "edf";  // lower-cased: "dfg", "lir", "edf" or "dfg+edf"
  const base::YamlValue* config = nullptr;
  bool verbose = false;
  bool enable_cache = false;
  bool ignore_compile_error = false;
  bool only_cpu_tasks = false;
  std::optional<std::uint64_t> lower_only_einsum_by_dpe;
  std::optional<std::string> dump_tag;
  std::optional<std::string> dump_dir;  // with it, the dumps; a dump tag goes with it
  bool dump_lir = true;
};

// One compiled value, or for "dfg+edf" the bridge's EDF with the DFG.
struct CompileOutcome {
  compiler::CompiledIr first;
  std::optional<compiler::CompiledIr> dfg;
};

base::Result<CompileOutcome> compile_graph_module(PyObject* graph_module, const GraphModuleCompile& request);

// The Python 2-tuple (CompiledGraph of `first`, CompiledGraph of `second`).
base::Result<pyboundary::PyRef> compiled_graph_pair(compiler::CompiledIr first, compiler::CompiledIr second);

}  // namespace npu::compile_api
