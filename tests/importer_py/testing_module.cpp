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
#include "npu/importer_py/host_values.hpp"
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
      importer::install_host_text_reader();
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
      importer::install_host_text_reader();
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

Result<void> fill(PyObject* m) {
  NPU_TRY(py::add_function<kReadText>(m));
  NPU_TRY(py::add_function<kLoad>(m));
  NPU_TRY(py::add_function<kWriteFirstByte>(m));
  NPU_TRY(py::add_function<kImportGraph>(m));
  return {};
}

py::ModuleSlot slot("_npu_import_testing", "Functions that exercise the Python-side import steps.", &fill);

}  // namespace

NPU_PY_EXPORT PyObject* npu_import_testing_init() { return slot.init(); }
