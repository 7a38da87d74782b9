// The node import: one tensor per output of every FX node, the module's
// parameters and buffers loaded into the tensors of their `get_attr` nodes,
// `getitem` nodes standing for the element they select, and the turning of one
// call node into operators.
//
//   import_nodes(graph, load)          -> ImportContext
//   import_call_function(graph, name, context) -> [Operator]
//
// `load` is the narrow door to the host: it gives the data of a parameter or
// buffer by target name (none for a name that is neither), so that this step
// runs without Python in the tests and the Python side supplies the cache that
// borrows the torch storages (npu/importer_py/parameters.hpp).
//
// Events have the target "npu_torch_common::dfg_import": DEBUG for each step,
// INFO for a `get_attr` without data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/element/element_type.hpp"
#include "npu/fx/gm.hpp"
#include "npu/importer/context.hpp"
#include "npu/ir/operator.hpp"
#include "npu/tensor/buffer.hpp"

namespace npu::importer {

inline constexpr std::string_view kImportLogTarget = "npu_torch_common::dfg_import";

// The data of one parameter or buffer: a block holding the whole storage, the
// window on it, and the tensor's storage offset in elements.
struct ModuleTensorData {
  std::shared_ptr<tensor::MemoryBlock> memory;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t storage_offset = 0;
};

// The data of the module's parameter or buffer of that name, or none.
using ParameterLoader = std::function<base::Result<std::optional<ModuleTensorData>>(std::string_view target)>;

// The element type of an FX dtype; the complex types fail with
// "Unimplemented to import for torch.dtype, Complex64".
base::Result<element::ElementType> dtype_to_element_type(fx::Dtype dtype);

// The three passes over the graph (tensors, `get_attr` data, `getitem`
// aliases). A graph whose only node is the output node returning the empty
// tuple gives the empty context at once.
base::Result<ImportContext> import_nodes(const fx::Graph& graph, const ParameterLoader& load);

// The operators of the call node `name`: one `Aten` operator named after the
// node, the list a custom importer gives, or none for a `getitem`.
base::Result<std::vector<ir::Operator>> import_call_function(const fx::Graph& graph, std::string_view name,
                                                             ImportContext& context);
// The same for the call node `node` of that name, found already: its
// operators are appended to `out`.
base::Result<void> append_call_operators(const fx::Node& node, std::string_view name, ImportContext& context,
                                         std::vector<ir::Operator>& out);

}  // namespace npu::importer
