// The test module of the Python-side import steps: the text read of a host
// value through the argument readers, parameter loads over one cache, and the
// import of every ATen call node of a real GraphModule.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/fx_reader/reader.hpp"
#include "npu/importer/arguments.hpp"
#include "npu/importer/dispatch.hpp"
#include "npu/importer_py/driver.hpp"
#include "npu/importer_py/host_values.hpp"
#include "npu/ir/graph.hpp"
#include "npu/importer_py/parameters.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/module.hpp"
#include "npu/pyboundary/ref.hpp"

namespace {

namespace py = npu::pyboundary;
namespace base = npu::base;
namespace importer = npu::importer;
using base::Result;
using py::Arguments;
using py::FunctionSpec;
using py::Param;
using py::PyRef;

constexpr Param kValue[] = {{"value"}};

// The argument read from `value`, converted to text as the importers read a
// "String" argument.
constexpr FunctionSpec kReadText{
    .name = "read_text",
    .doc = NPU_PY_SIGNATURE("read_text(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      importer::install_host_value_readers();
      npu::fx::Argument argument = NPU_TRY(npu::fx_reader::extract_argument(args[0]));
      return py::new_str(NPU_TRY(importer::from_argument<std::string>(argument)));
    },
};

Result<PyRef> u64(std::uint64_t v) { return py::new_int(v); }

// One cache over [(module, name), ...]: per pair None, (block address, window
// offset, window size, storage offset, block number: the order in which the
// blocks were first seen), or ("error", message, names cached, storages
// cached) after a failure.
constexpr Param kPairs[] = {{"pairs"}};
constexpr FunctionSpec kLoad{
    .name = "load",
    .doc = NPU_PY_SIGNATURE("load(pairs)"),
    .params = kPairs,
    .body = [](const Arguments& args) -> Result<PyRef> {
      importer::ParameterCache cache;
      std::map<const void*, std::uint64_t> blocks;
      PyRef out = NPU_TRY(py::check(PyList_New(0)));
      for (const PyRef& pair : NPU_TRY(py::sequence_items(args[0]))) {
        PyObject* module = PyTuple_GetItem(pair.get(), 0);
        PyObject* name = PyTuple_GetItem(pair.get(), 1);
        if (module == nullptr || name == nullptr) return base::Unexpected(py::fetch_error());
        std::string text = NPU_TRY(py::extract_str(name, "name"));
        auto data = importer::import_parameters_and_buffers(cache, module, text);
        PyRef entry;
        if (!data) {
          PyRef message = NPU_TRY(py::new_str(data.error().message()));
          PyRef tag = NPU_TRY(py::new_str("error"));
          PyRef names = NPU_TRY(u64(cache.by_name.size()));
          PyRef storages = NPU_TRY(u64(cache.by_storage.size()));
          entry = NPU_TRY(py::check(PyTuple_Pack(4, tag.get(), message.get(), names.get(), storages.get())));
        } else if (!*data) {
          entry = PyRef::none();
        } else {
          const auto& d = **data;
          auto it = blocks.try_emplace(d.memory.get(), blocks.size()).first;
          PyRef address = NPU_TRY(u64(reinterpret_cast<std::uintptr_t>(d.memory->address())));
          PyRef offset = NPU_TRY(u64(d.offset));
          PyRef size = NPU_TRY(u64(d.size));
          PyRef storage_offset = NPU_TRY(u64(d.storage_offset));
          PyRef number = NPU_TRY(u64(it->second));
          entry = NPU_TRY(py::check(
              PyTuple_Pack(5, address.get(), offset.get(), size.get(), storage_offset.get(), number.get())));
        }
        NPU_TRY(py::check_status(PyList_Append(out.get(), entry.get())));
      }
      return out;
    },
};

// Loads `name` of `module`, writes `value` into the first byte of a buffer on
// its block, and answers (the buffer's first byte, whether the buffer's block
// is still the borrowed one).
constexpr Param kWriteParams[] = {{"module"}, {"name"}, {"value"}};
constexpr FunctionSpec kWriteFirstByte{
    .name = "write_first_byte",
    .doc = NPU_PY_SIGNATURE("write_first_byte(module, name, value)"),
    .params = kWriteParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      importer::ParameterCache cache;
      std::string name = NPU_TRY(py::extract_str(args[1], "name"));
      std::uint64_t value = NPU_TRY(py::extract_u64(args[2], "value"));
      auto data = NPU_TRY(importer::import_parameters_and_buffers(cache, args[0], name));
      if (!data) return PyRef::none();
      auto buffer = npu::tensor::Buffer::on_block(data->memory, data->offset, data->size);
      buffer.data_mut<std::uint8_t>()[0] = static_cast<std::uint8_t>(value);
      PyRef first = NPU_TRY(u64(buffer.as_bytes()[0]));
      PyRef borrowed = py::new_bool(&buffer.block() == data->memory.get());
      return py::check(PyTuple_Pack(2, first.get(), borrowed.get()));
    },
};

Result<PyRef> index_tuple(const std::vector<importer::TensorIndex>& indices) {
  PyRef out = NPU_TRY(py::check(PyTuple_New(static_cast<Py_ssize_t>(indices.size()))));
  for (std::size_t i = 0; i < indices.size(); ++i) {
    PyRef v = NPU_TRY(u64(indices[i].value));
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return out;
}

// Reads the GraphModule with the FX reader, registers one tensor per output
// of every node with tensor metadata (output i of node n: a new empty tensor,
// in graph order, as the node import does), then imports every call node
// whose target is a torch operator through the ATen dispatcher. Answers
// (registry, results): registry maps each node name to its tensor indices in
// output order; results lists, in graph order, (name, target, debug form of
// the AtenImport or None, error message or None, inputs, outputs), the index
// tuples None after a failure.
constexpr Param kGraphModule[] = {{"gm"}};
constexpr FunctionSpec kImportGraph{
    .name = "import_graph",
    .doc = NPU_PY_SIGNATURE("import_graph(gm)"),
    .params = kGraphModule,
    .body = [](const Arguments& args) -> Result<PyRef> {
      importer::install_host_value_readers();
      npu::fx::GraphModule gm = NPU_TRY(npu::fx_reader::extract_graph_module(args[0]));
      importer::ImportContext context;
      PyRef registry = NPU_TRY(py::check(PyDict_New()));
      for (const auto& [name, node] : gm.graph.named_nodes) {
        if (!node.tensor_meta) continue;
        std::vector<importer::TensorIndex> outputs;
        for (std::size_t i = 0; i < node.tensor_meta->size(); ++i) {
          outputs.push_back(context.tensors.insert_new(npu::tensor::TensorLike()));
          context.register_output(name, i, outputs.back());
        }
        PyRef indices = NPU_TRY(index_tuple(outputs));
        NPU_TRY(py::check_status(PyDict_SetItemString(registry.get(), name.c_str(), indices.get())));
      }
      PyRef results = NPU_TRY(py::check(PyList_New(0)));
      for (const auto& [name, node] : gm.graph.named_nodes) {
        const auto* op = node.target.get_if<npu::fx::TorchOp>();
        if (node.op != npu::fx::Op::CallFunction || op == nullptr) continue;
        auto imported = importer::aten_op_import_dispatch(node, name, context);
        PyRef py_name = NPU_TRY(py::new_str(name));
        PyRef target = NPU_TRY(py::new_str(op->name));
        PyRef debug = PyRef::none(), error = PyRef::none(), inputs = PyRef::none(), outputs = PyRef::none();
        if (imported) {
          debug = NPU_TRY(py::new_str(base::debug_string(*imported)));
          inputs = NPU_TRY(index_tuple(imported->inputs));
          outputs = NPU_TRY(index_tuple(imported->outputs));
        } else {
          error = NPU_TRY(py::new_str(imported.error().message()));
        }
        PyRef entry = NPU_TRY(py::check(PyTuple_Pack(6, py_name.get(), target.get(), debug.get(), error.get(),
                                                     inputs.get(), outputs.get())));
        NPU_TRY(py::check_status(PyList_Append(results.get(), entry.get())));
      }
      return py::check(PyTuple_Pack(2, registry.get(), results.get()));
    },
};

Result<void> set_item(PyObject* dict, const char* key, PyRef value) {
  return py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

Result<PyRef> text_list(const importer::NameSet& names) {
  PyRef out = NPU_TRY(py::check(PyList_New(0)));
  for (const std::string& name : names) NPU_TRY(py::check_status(PyList_Append(out.get(), NPU_TRY(py::new_str(name)).get())));
  return out;
}

Result<PyRef> binding_list(const std::vector<std::optional<std::uint64_t>>& bindings) {
  PyRef out = NPU_TRY(py::check(PyList_New(0)));
  for (const auto& b : bindings) {
    PyRef v = b ? NPU_TRY(u64(*b)) : PyRef::none();
    NPU_TRY(py::check_status(PyList_Append(out.get(), v.get())));
  }
  return out;
}

// One cluster: {"debug", "kind", "node_names", "consumers", "producers"}.
Result<PyRef> cluster_dict(const importer::ClusteredNode& c) {
  PyRef d = NPU_TRY(py::check(PyDict_New()));
  NPU_TRY(set_item(d.get(), "debug", NPU_TRY(py::new_str(base::debug_string(c)))));
  NPU_TRY(set_item(d.get(), "kind", NPU_TRY(py::new_str(base::debug_string(c.kind)))));
  NPU_TRY(set_item(d.get(), "node_names", NPU_TRY(text_list(c.node_names))));
  NPU_TRY(set_item(d.get(), "consumers", NPU_TRY(text_list(c.consumers))));
  NPU_TRY(set_item(d.get(), "producers", NPU_TRY(text_list(c.producers))));
  return d;
}

Result<PyRef> cluster_list(const std::vector<importer::ClusteredNode>& clusters) {
  PyRef out = NPU_TRY(py::check(PyList_New(0)));
  for (const auto& c : clusters) NPU_TRY(py::check_status(PyList_Append(out.get(), NPU_TRY(cluster_dict(c)).get())));
  return out;
}

// The graph: {"inputs", "outputs", "hidden_outputs", "operators": [(name,
// kind, ATen variant or None, inputs, outputs)], "tensors": {index: (source
// node names, data address or None, data bytes)}, "validate": None or the
// failure's message}.
Result<PyRef> graph_dict(const npu::ir::Graph& g) {
  PyRef d = NPU_TRY(py::check(PyDict_New()));
  NPU_TRY(set_item(d.get(), "inputs", NPU_TRY(index_tuple(g.inputs))));
  NPU_TRY(set_item(d.get(), "outputs", NPU_TRY(index_tuple(g.outputs))));
  NPU_TRY(set_item(d.get(), "hidden_outputs", NPU_TRY(index_tuple(g.hidden_outputs))));
  PyRef operators = NPU_TRY(py::check(PyList_New(0)));
  for (const auto& [index, op] : g.operators.operators()) {
    PyRef name = NPU_TRY(py::new_str(op.name));
    PyRef kind = NPU_TRY(py::new_str(op.option.kind_name()));
    const auto* aten = op.option.get_if<npu::ir::kinds::Aten>();
    PyRef inner = aten != nullptr ? NPU_TRY(py::new_str((*aten->inner).name())) : PyRef::none();
    PyRef ins = NPU_TRY(index_tuple(op.option.inputs()));
    PyRef outs = NPU_TRY(index_tuple(op.option.outputs()));
    PyRef entry = NPU_TRY(py::check(PyTuple_Pack(5, name.get(), kind.get(), inner.get(), ins.get(), outs.get())));
    NPU_TRY(py::check_status(PyList_Append(operators.get(), entry.get())));
  }
  NPU_TRY(set_item(d.get(), "operators", std::move(operators)));
  PyRef tensors = NPU_TRY(py::check(PyDict_New()));
  for (const auto& [index, t] : g.tensors) {
    PyRef sources = NPU_TRY(py::check(PyList_New(0)));
    if (const auto* some = t.source.get_if<npu::tensor::TensorOrigin::Some>()) {
      for (const auto& source : some->tensor_uids) {
        if (const auto* p = source.get_if<npu::tensor::TensorSource::PyTorch>())
          NPU_TRY(py::check_status(PyList_Append(sources.get(), NPU_TRY(py::new_str(p->node)).get())));
      }
    }
    PyRef address = t.buffer.size() == 0
                        ? PyRef::none()
                        : NPU_TRY(u64(reinterpret_cast<std::uintptr_t>(t.buffer.block().address()) + t.buffer.offset()));
    PyRef size = NPU_TRY(u64(t.buffer.size()));
    PyRef entry = NPU_TRY(py::check(PyTuple_Pack(3, sources.get(), address.get(), size.get())));
    PyRef key = NPU_TRY(u64(index.value));
    NPU_TRY(py::check_status(PyDict_SetItem(tensors.get(), key.get(), entry.get())));
  }
  NPU_TRY(set_item(d.get(), "tensors", std::move(tensors)));
  auto valid = g.validate();
  NPU_TRY(set_item(d.get(), "validate", valid ? PyRef::none() : NPU_TRY(py::new_str(valid.error().message()))));
  return d;
}

// The driver's road on a GraphModule: read_fx_graph, cluster_graph over one
// parameter cache, then reorder_graph_io. Answers {"accelerated",
// "unaccelerated" (cluster dicts), "bindings": (inputs, outputs), "graph":
// the merged graph before reordering, "reordered": the graph after it, or
// None with "reorder_error" its failure's message}. Failures of the first
// two steps are raised.
constexpr Param kImportClustersParams[] = {{"gm"}, {"ignore_compile_error", false}};
constexpr FunctionSpec kImportClusters{
    .name = "import_clusters",
    .doc = NPU_PY_SIGNATURE("import_clusters(gm, ignore_compile_error=False)"),
    .params = kImportClustersParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      bool ignore = args[1] != nullptr && NPU_TRY(py::extract_bool(args[1], "ignore_compile_error"));
      importer::FxImportSource source = NPU_TRY(importer::read_fx_graph(PyRef::borrow(args[0]), ignore));
      importer::ParameterCache cache;
      importer::ClusteredImport result = NPU_TRY(importer::cluster_graph(source, cache));
      PyRef d = NPU_TRY(py::check(PyDict_New()));
      NPU_TRY(set_item(d.get(), "accelerated", NPU_TRY(cluster_list(result.accelerated))));
      NPU_TRY(set_item(d.get(), "unaccelerated", NPU_TRY(cluster_list(result.unaccelerated))));
      PyRef ins = NPU_TRY(binding_list(result.bindings.inputs));
      PyRef outs = NPU_TRY(binding_list(result.bindings.outputs));
      NPU_TRY(set_item(d.get(), "bindings", NPU_TRY(py::check(PyTuple_Pack(2, ins.get(), outs.get())))));
      NPU_TRY(set_item(d.get(), "graph", NPU_TRY(graph_dict(result.graph))));
      auto reordered = importer::reorder_graph_io(std::move(result.graph), result.bindings);
      NPU_TRY(set_item(d.get(), "reordered", reordered ? NPU_TRY(graph_dict(*reordered)) : PyRef::none()));
      NPU_TRY(set_item(d.get(), "reorder_error",
                       reordered ? PyRef::none() : NPU_TRY(py::new_str(reordered.error().message()))));
      return d;
    },
};

// The whole import of a GraphModule, for the benchmarks: read_fx_graph,
// cluster_graph and reorder_graph_io (its failure ignored); answers (number
// of accelerated clusters, of host clusters, of operators of the graph).
constexpr FunctionSpec kImportCounts{
    .name = "import_counts",
    .doc = NPU_PY_SIGNATURE("import_counts(gm, ignore_compile_error=False)"),
    .params = kImportClustersParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      bool ignore = args[1] != nullptr && NPU_TRY(py::extract_bool(args[1], "ignore_compile_error"));
      importer::FxImportSource source = NPU_TRY(importer::read_fx_graph(PyRef::borrow(args[0]), ignore));
      importer::ParameterCache cache;
      importer::ClusteredImport result = NPU_TRY(importer::cluster_graph(source, cache));
      const std::size_t operators = result.graph.operators.size();
      (void)importer::reorder_graph_io(std::move(result.graph), result.bindings);
      PyRef a = NPU_TRY(u64(result.accelerated.size()));
      PyRef u = NPU_TRY(u64(result.unaccelerated.size()));
      PyRef o = NPU_TRY(u64(operators));
      return py::check(PyTuple_Pack(3, a.get(), u.get(), o.get()));
    },
};

Result<void> fill(PyObject* m) {
  NPU_TRY(py::add_function<kReadText>(m));
  NPU_TRY(py::add_function<kLoad>(m));
  NPU_TRY(py::add_function<kWriteFirstByte>(m));
  NPU_TRY(py::add_function<kImportGraph>(m));
  NPU_TRY(py::add_function<kImportClusters>(m));
  NPU_TRY(py::add_function<kImportCounts>(m));
  return {};
}

py::ModuleSlot slot("_npu_import_testing", "Functions that exercise the Python-side import steps.", &fill);

}  // namespace

NPU_PY_EXPORT PyObject* npu_import_testing_init() { return slot.init(); }
