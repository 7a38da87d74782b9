// Cached handles of the Python objects the compile road calls.
//
// Four groups, each looked up once per process on its first use and kept
// (strong references, never released):
//   yaml             "yaml": dump, dump_all, safe_load      -> dump_all
//   torch_fx         "torch.fx": GraphModule                -> graph_module
//   hash             "norvane_llm.parallelize.hash":
//                    hash_compilation                       -> hash_compilation
//   torch extension  "norvane_torch_ext": trace_module,
//                    preprocess                             -> trace_module, preprocess
// A group's first use imports its module (as the import statement does) and
// fetches the attributes in that order; any failure (ModuleNotFoundError,
// AttributeError, whatever the import raises) is returned unchanged and
// leaves the group empty, so the next use tries again. Two threads that
// initialise a group at once both import; the first to store wins and the
// other's references go. Nothing is imported before a first use.
//
// Every accessor needs the interpreter lock and returns a new reference.
#pragma once

#include "npu/base/error.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::compile_api::well_known {

base::Result<pyboundary::PyRef> dump_all();
// torch.fx.GraphModule.
base::Result<pyboundary::PyRef> graph_module();
base::Result<pyboundary::PyRef> hash_compilation();
base::Result<pyboundary::PyRef> trace_module();
base::Result<pyboundary::PyRef> preprocess();

}  // namespace npu::compile_api::well_known
