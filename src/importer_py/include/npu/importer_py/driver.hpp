// The import driver's Python side: reading the GraphModule's graph, and the
// import over one parameter cache.
//
//   FxImportSource source = NPU_TRY(read_fx_graph(std::move(gm), ignore_compile_error));
//   ParameterCache cache;
//   ClusteredImport result = NPU_TRY(cluster_graph(source, cache));
//   ... the caller's cluster checks ...
//   ir::Graph dfg = NPU_TRY(reorder_graph_io(std::move(result.graph), result.bindings));
//
// Needs the interpreter lock throughout.
#pragma once

#include "npu/base/error.hpp"
#include "npu/importer/driver.hpp"
#include "npu/importer_py/parameters.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::importer {

// The module's graph read into the FX records, with the module kept. A
// Python failure is the report wrapping it (raised unchanged); the module
// reference is dropped then.
base::Result<FxImportSource> read_fx_graph(pyboundary::PyRef graph_module, bool ignore_compile_error);

// `cluster_graph` of the driver with the parameters and buffers read from
// the source's module through `cache`; the host value readers are installed
// first, so string arguments (gelu's `approximate`) read and messages name
// the type of a host value.
base::Result<ClusteredImport> cluster_graph(const FxImportSource& source, ParameterCache& cache);

}  // namespace npu::importer
