/*
 * Finds Python functions and classes by module and name, and keeps them for later calls. An
 * accessor names its cell, module, name table and position; the first successful use imports the
 * whole group into the cell, and later uses only take a new reference from it.
 */
#include "npu/compile_api/well_known.hpp"

#include <array>
#include <cstddef>

#include "npu/base/once.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/python.hpp"

namespace npu::compile_api::well_known {
namespace {

namespace py = pyboundary;
using py::PyRef;

// One group: the module and its attributes, all or none.
template <std::size_t N>
struct Group {
  PyRef module;
  std::array<PyRef, N> attributes;
};

template <std::size_t N>
base::Result<Group<N>> import_group(const char* module_name, const std::array<const char*, N>& names) {
  Group<N> group;
  group.module = NPU_TRY(py::check(PyImport_ImportModule(module_name)));
  for (std::size_t i = 0; i < N; ++i)
    group.attributes[i] = NPU_TRY(py::check(PyObject_GetAttrString(group.module.get(), names[i])));
  return group;
}

// The attribute at `index` of the group, initialising it on first use.
template <std::size_t N>
base::Result<PyRef> attribute(base::OnceCell<Group<N>>& cell, const char* module_name,
                              const std::array<const char*, N>& names, std::size_t index) {
  const Group<N>* group = NPU_TRY(cell.get_or_try_init([&] { return import_group<N>(module_name, names); }));
  // The cell keeps its own reference and the caller gets another, so releasing the result leaves
  // the cached object alive.
  return group->attributes[index].clone();
}

// Order matters in these tables because the accessors select by position: dump_all() reads entry
// 1, and a name inserted before it would shift that.
constexpr std::array<const char*, 3> kYaml{"dump", "dump_all", "safe_load"};
constexpr std::array<const char*, 1> kTorchFx{"GraphModule"};
constexpr std::array<const char*, 1> kHash{"hash_compilation"};
constexpr std::array<const char*, 2> kTorchExt{"trace_module", "preprocess"};

base::OnceCell<Group<3>> yaml_cell;
base::OnceCell<Group<1>> torch_fx_cell;
base::OnceCell<Group<1>> hash_cell;
// Shared by trace_module() and preprocess(), so the first call to either needs both attributes to
// exist.
base::OnceCell<Group<2>> torch_ext_cell;

}  // namespace

base::Result<PyRef> dump_all() { return attribute(yaml_cell, "yaml", kYaml, 1); }
base::Result<PyRef> graph_module() { return attribute(torch_fx_cell, "torch.fx", kTorchFx, 0); }
base::Result<PyRef> hash_compilation() {
  return attribute(hash_cell, "norvane_llm.parallelize.hash", kHash, 0);
}
base::Result<PyRef> trace_module() { return attribute(torch_ext_cell, "norvane_torch_ext", kTorchExt, 0); }
base::Result<PyRef> preprocess() { return attribute(torch_ext_cell, "norvane_torch_ext", kTorchExt, 1); }

}  // namespace npu::compile_api::well_known
