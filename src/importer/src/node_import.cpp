// The node import: tensors for every FX value, parameter data, getitem
// aliases, and the import of one call node.
#include "npu/importer/node_import.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/log.hpp"
#include "npu/importer/custom.hpp"
#include "npu/importer/dispatch.hpp"
#include "npu/importer/value_text.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"
#include "npu/shape/shape.hpp"

namespace npu::importer {

namespace {

using element::ElementKind;
using element::ElementType;
using tensor::TensorLike;

// Turns an FX graph into import state in three passes over its nodes, then turns single call nodes
// into IR operators on request. The passes of import_nodes share one ImportContext: the first
// creates the tensors and registers them by node name and output index, and the later two look
// them up by that key, so the first must run before them. The second attaches parameter bytes, and
// the third points getitem results at their producer's tensors. append_call_operators works on the
// filled context, trying the ATen importer before the two custom ones. Failures travel back as
// Result reports.
std::string source_text(std::string_view node, std::uint64_t index) {
  return base::debug_string(TensorSource(TensorSource::PyTorch{std::string(node), index}));
}

// The graph of one output node returning `()`: nothing to import.
bool is_empty_graph(const fx::Graph& graph) {
  // The size test comes first because the next line dereferences begin(), which an empty map does
  // not allow.
  if (graph.named_nodes.size() != 1) return false;
  const auto& [name, node] = *graph.named_nodes.begin();
  if (name != "output" || node.op != fx::Op::Output || node.args.size() != 1) return false;
  const auto* tuple = node.args.front().get_if<fx::arg::NodeTuple>();
  return tuple != nullptr && tuple->value.empty();
}

// The strided shape of one tensor meta: sizes and strides as constants.
base::Result<shape::StridedShape> shape_of(const fx::TensorMeta& meta) {
  shape::StridedShape out;
  out.axes.reserve(meta.shape.size());
  for (std::size_t k = 0; k < meta.shape.size(); ++k) {
    // A size the caller's metadata gives below zero would read as a size near 2^64.
    if (const std::int64_t* value = meta.shape[k].as_const(); value != nullptr && *value < 0)
      NPU_BAIL("Negative sizes are not supported.");
    std::uint64_t size = NPU_TRY(fx::to_usize(meta.shape[k]));
    // Torch metadata lists one stride per size; a short list is refused rather than read past.
    if (k >= meta.stride.size()) NPU_BAIL("tensor meta has {} strides for {} sizes", meta.stride.size(), meta.shape.size());
    std::int64_t stride = NPU_TRY(fx::to_isize(meta.stride[k]));
    // Axis k pairs shape[k] with stride[k]: sizes 2, 3 with strides 3, 1 give the axes (2, 3) and
    // (3, 1). A scalar has no sizes, so its axis list stays empty.
    out.axes.push_back(axis::StridedAxis{axis::AxisTag(), size, stride});
  }
  NPU_TRY(shape::strided_shape::check_strides(out));
  return out;
}

// Pass 1: one tensor per tensor meta entry of every node but the output.
base::Result<void> register_tensors(const fx::Graph& graph, ImportContext& context) {
  for (const auto& [name, node] : graph.named_nodes) {
    NPU_LOG_DEBUG(kImportLogTarget, "Populating tensor from named node, {}", describe_node(node));
    if (node.op == fx::Op::Output) {
      NPU_LOG_DEBUG(kImportLogTarget, "Skip populating tensor from output");
      continue;
    }
    // Getitem and get_attr nodes need metadata too, since only the output node is skipped. An
    // empty list passes but registers nothing.
    if (!node.tensor_meta) NPU_BAIL("all static graph named node should have tensor_meta");
    const std::vector<fx::TensorMeta>& metas = *node.tensor_meta;
    for (std::size_t i = 0; i < metas.size(); ++i) {
      shape::StridedShape strided = NPU_TRY(shape_of(metas[i]));
      ElementType type = NPU_TRY(dtype_to_element_type(metas[i].dtype));
      TensorLike tensor = TensorLike::from_shape(shape::Shape(std::move(strided)), std::move(type));
      // One key serves as the tensor's origin and as its registry entry.
      TensorSource key(TensorSource::PyTorch{name, static_cast<std::uint64_t>(i)});
      tensor::TensorOrigin::Some origin;
      // The origin takes a copy of the key here, so the move into the registry has to stay last.
      origin.tensor_uids.insert(key);
      tensor.source = tensor::TensorOrigin(std::move(origin));
      const TensorIndex t = context.tensors.insert_new(std::move(tensor));
      NPU_LOG_DEBUG(kImportLogTarget, "TensorIndex({}) - {}", t.value, base::debug_string(context.tensors.get(t)));
      context.registry.insert_or_assign(std::move(key), t);
    }
  }
  return {};
}

// Pass 2: the parameter or buffer of every get_attr node, as a window on its storage.
base::Result<void> load_parameters(const fx::Graph& graph, const ParameterLoader& load, ImportContext& context) {
  for (const auto& [name, node] : graph.named_nodes) {
    if (node.op != fx::Op::GetAttr) continue;
    NPU_LOG_DEBUG(kImportLogTarget, "Process GetAttr, {}", describe_node(node));
    const auto* target = node.target.get_if<fx::target::Str>();
    if (target == nullptr) NPU_BAIL("Failed to get target from GetAttr node, {}", describe_node(node));
    std::optional<ModuleTensorData> data = NPU_TRY(load(target->value));
    // A name the loader does not know is no failure: the tensor keeps the state the first pass
    // gave it, without a buffer from here, and the loop goes on.
    if (!data) {
      NPU_LOG_INFO(kImportLogTarget, "Failed to get buffer for {}", target->value);
      continue;
    }
    const TensorIndex* index = context.find_output(name, 0);
    if (index == nullptr) NPU_BAIL("Failed to get tensor uid: {}", source_text(name, 0));
    if (!context.tensors.contains(*index)) NPU_BAIL("Failed to get tensor: {}", base::debug_string(*index));
    TensorLike& tensor = context.tensors.get_mut(*index);
    shape::StridedShape* strided = NPU_TRY(shape::as_strided_mut(tensor.shape));
    // This offset counts elements and belongs to the shape; data->offset is the window's own start
    // in the block and goes to the buffer below.
    strided->offset = data->storage_offset;
    // Sizes come from the caller's model: a span beyond 64 bits is a report, not an abort.
    const std::uint64_t elements = NPU_TRY(shape::try_volume(tensor.shape));
    // For example, 6 elements of Float32 need 6 * 4 = 24 bytes: a window of 20 bytes is refused
    // below, and one of 64 is accepted and cut to 24.
    const auto bytes = base::checked_mul(elements, tensor.element_type.size_in_bytes());
    if (!bytes) NPU_BAIL("Failed to import tensor {}: {} elements overflow the byte count", name, elements);
    const std::uint64_t need = *bytes;
    if (data->size < need) NPU_BAIL("Failed to import tensor, insufficient bytes, {} < {}", data->size, need);
    // Only the block pointer is moved out of data; offset and size are plain numbers and stay
    // readable in the same call. With ParameterCache behind the loader, names on one torch storage
    // share one block.
    tensor::Buffer buffer = tensor::Buffer::on_block(std::move(data->memory), data->offset, data->size);
    buffer.set_size(need);
    NPU_TRY(tensor.replace_buffer(std::move(buffer)));
  }
  return {};
}

// Pass 3: a getitem node's output 0 is the element of its producer that it selects.
base::Result<void> alias_getitems(const fx::Graph& graph, ImportContext& context) {
  for (const auto& [name, node] : graph.named_nodes) {
    NPU_LOG_DEBUG(kImportLogTarget, "Process getitem, {}", describe_node(node));
    const auto* fn = node.target.get_if<fx::BuiltinFn>();
    if (fn == nullptr || fn->name != "getitem") continue;
    // Too few arguments and an argument of the wrong kind both end as a null pointer, so one check
    // reports either.
    const auto* producer = node.args.empty() ? nullptr : node.args[0].get_if<fx::arg::Node>();
    if (producer == nullptr) NPU_BAIL("Failed to get node from getitem, arg[0] must be a node, {}", name);
    const auto* position = node.args.size() < 2 ? nullptr : node.args[1].get_if<fx::arg::Int>();
    if (position == nullptr) NPU_BAIL("Failed to get node from getitem, arg[1] must be ani ndex, {}", name);
    // Counting from the end as Python does is not supported: -1 would become 2^64 - 1 in the cast
    // below.
    if (position->value < 0) NPU_BAIL("Failed to convert into usize, {}", describe_node(node));
    const auto element = static_cast<std::uint64_t>(position->value);
    const TensorIndex* index = context.find_output(producer->value, element);
    if (index == nullptr) NPU_BAIL("Failed to get tensor: {}", source_text(producer->value, element));
    // For getitem(split, 1), output 0 of this node gets the TensorIndex of split's output 1. No
    // tensor is copied, so users of either name reach the same one.
    context.register_output(name, 0, *index);
  }
  return {};
}

}  // namespace

base::Result<ElementType> dtype_to_element_type(fx::Dtype dtype) {
  switch (dtype) {
    case fx::Dtype::Float32: return ElementType::plain(ElementKind::Float32);
    case fx::Dtype::Float64: return ElementType::plain(ElementKind::Float64);
    case fx::Dtype::Float16: return ElementType::plain(ElementKind::Float16);
    case fx::Dtype::Bfloat16: return ElementType::plain(ElementKind::Bfloat16);
    case fx::Dtype::Uint8: return ElementType::plain(ElementKind::RawUint8);
    case fx::Dtype::Int8: return ElementType::plain(ElementKind::RawInt8);
    case fx::Dtype::Int16: return ElementType::plain(ElementKind::RawInt16);
    case fx::Dtype::Int32: return ElementType::plain(ElementKind::RawInt32);
    case fx::Dtype::Int64: return ElementType::plain(ElementKind::RawInt64);
    case fx::Dtype::Bool: return ElementType::plain(ElementKind::Bool);
    // The complex types leave the switch to reach the report below, as would a value that matches
    // no case.
    case fx::Dtype::Complex64:
    case fx::Dtype::Complex128: break;
  }
  NPU_BAIL("Unimplemented to import for torch.dtype, {}", base::debug_string(dtype));
}

base::Result<ImportContext> import_nodes(const fx::Graph& graph, const ParameterLoader& load) {
  ImportContext context;
  // Returns before load is ever called, so an empty graph reads no parameters.
  if (is_empty_graph(graph)) return context;
  context.registry.reserve(graph.named_nodes.size());
  NPU_TRY(register_tensors(graph, context));
  NPU_TRY(load_parameters(graph, load, context));
  // This has to follow register_tensors, whose insert_or_assign would otherwise put a getitem's
  // own tensor back over the alias.
  NPU_TRY(alias_getitems(graph, context));
  return context;
}

base::Result<std::vector<ir::Operator>> import_call_function(const fx::Graph& graph, std::string_view name,
                                                             ImportContext& context) {
  const fx::Node* node = graph.node(name);
  if (node == nullptr) NPU_BAIL("Failed to get node: {}", name);
  std::vector<ir::Operator> out;
  NPU_TRY(append_call_operators(*node, name, context, out));
  return out;
}

// Appends to out only after an importer has succeeded, so a failed call leaves the caller's list
// as it was.
base::Result<void> append_call_operators(const fx::Node& node, std::string_view name, ImportContext& context,
                                         std::vector<ir::Operator>& out) {
  NPU_LOG_DEBUG(kImportLogTarget, "Process node to operator, {}", describe_node(node));
  // A getitem target is a BuiltinFn, which the next check would reject, so it is let through
  // first. import_nodes has already aliased its result, and no operator is added.
  if (const auto* fn = node.target.get_if<fx::BuiltinFn>(); fn != nullptr && fn->name == "getitem") return {};
  // The torch_op helper aborts on a target that is not a TorchOp; refusing it here gives an
  // ordinary report instead.
  if (!node.target.is<fx::TorchOp>()) NPU_BAIL("Not importable, {}", name);

  // NPU_TRY would return too early here: another importer may still accept the node, and the final
  // report quotes this error.
  auto aten = aten_op_import_dispatch(node, name, context);
  if (aten) {
    out.push_back(ir::Operator{std::string(name), ir::OperatorOption(ir::kinds::Aten{
                                                      std::move(aten->inputs), std::move(aten->outputs),
                                                      std::move(aten->inner)})});
    return {};
  }
  auto compression = import_model_compression(node, name, context);
  if (!compression) {
    auto rewriter = import_model_rewriter(node, name, context);
    // The node is refused only when all three importers have failed, and the report then carries
    // the reason each one gave.
    if (!rewriter)
      NPU_BAIL("Not importable, {}\naten_err: {}\nmodel_compression_err: {}\nmodel_rewriter_err: {} \n", name,
               aten.error().message(), compression.error().message(), rewriter.error().message());
    for (ir::Operator& op : *rewriter) out.push_back(std::move(op));
    return {};
  }
  for (ir::Operator& op : *compression) out.push_back(std::move(op));
  return {};
}

}  // namespace npu::importer
