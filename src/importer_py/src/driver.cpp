// The import driver's Python side.
#include "npu/importer_py/driver.hpp"

#include <utility>

#include "npu/base/log.hpp"
#include "npu/fx_reader/handle.hpp"
#include "npu/fx_reader/reader.hpp"
#include "npu/importer_py/host_values.hpp"
#include "npu/importer_py/parameters.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::importer {

base::Result<FxImportSource> read_fx_graph(pyboundary::PyRef graph_module, bool ignore_compile_error) {
  pyboundary::PyRef graph = NPU_TRY(pyboundary::check(PyObject_GetAttrString(graph_module.get(), "graph")));
  FxImportSource source;
  // The import reads no meta entry but tensor_meta; its messages read a
  // node's entries again (`describe_node`). Its DEBUG events name every
  // node, so with those taken every node keeps its entries.
  const bool keep_meta = base::log::current_sink_for(base::log::Level::Debug, kImportLogTarget) != nullptr;
  source.graph = NPU_TRY(fx_reader::extract_graph(graph.get(), {.keep_meta = keep_meta}));
  source.graph_module = fx_reader::to_handle(std::move(graph_module));
  source.ignore_compile_error = ignore_compile_error;
  return source;
}

base::Result<ClusteredImport> cluster_graph(const FxImportSource& source, ParameterCache& cache) {
  install_host_value_readers();
  PyObject* module = source.graph_module.get();
  const ParameterLoader load = [&cache, module](std::string_view target) {
    return import_parameters_and_buffers(cache, module, target);
  };
  ClusteredImport clusters = NPU_TRY(cluster_graph(source, load));
  // The caller's code ran during the import: the storages lent must still be there.
  NPU_TRY(check_storages_unchanged(cache));
  return clusters;
}

}  // namespace npu::importer
