// The native copy of a torch.fx.GraphModule: its graph, the graph's nodes
// with their targets, arguments and tensor metadata, and byte views of the
// module's parameters and buffers.
//
// The records hold plain values (names, numbers, element types, symbolic
// sizes) and, wherever a later step may still need the live Python object, a
// handle to it. Every record but `GraphModule` has a debug form:
//
//   Node { origin: Py(0x7f..), name: "add", op: CallFunction,
//          target: TorchOp("aten::add.Tensor", Py(0x7f..)),
//          args: [Node("x"), Int(1)], kwargs: {}, stack_trace: None,
//          meta: {"val": Py(0x7f..)}, tensor_meta: Some([TensorMeta { .. }]),
//          users: ["output"] }
//
// The maps keyed by text (`kwargs`, `meta`, `qparams`, the parameters and
// buffers) iterate in insertion order, which is the order of the Python dict
// they were read from. A graph owns its nodes, a node its arguments, target,
// metadata and maps; Python objects belong to the interpreter and the records
// hold counted handles only, so records are move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/fx/object_handle.hpp"
#include "npu/fx/sym_expr.hpp"
#include "npu/fx/torch_types.hpp"

namespace npu::fx {

// Hashing of text keys that also looks up by std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// A map from text keys, iterating in insertion order.
template <class V>
using TextMap = tsl::ordered_map<std::string, V, TextHash, std::equal_to<>, std::allocator<std::pair<std::string, V>>,
                                 std::vector<std::pair<std::string, V>>>;

// The bytes of a tensor's storage from the tensor's first element to the end
// of the storage. It borrows memory that Python owns: valid only while the
// tensor is alive and unchanged (the GraphModule's `origin` keeps it alive).
struct TensorBytes {
  std::uint64_t address = 0;
  std::uint64_t length = 0;

  std::span<const std::byte> bytes() const {
    // An empty view may have no storage behind it at all.
    if (length == 0) return {};
    return {reinterpret_cast<const std::byte*>(static_cast<std::uintptr_t>(address)),
            static_cast<std::size_t>(length)};
  }
  NPU_FIELDS(TensorBytes, address, length)
  bool operator==(const TensorBytes&) const = default;
};

// A named native function that Python can call (as an instance of the class
// CustomFn). `function` gets the positional arguments as a tuple and the
// keyword arguments as a dict or null (both borrowed), and gives a new
// reference or the Python error. Debug form: CustomFn(name), the name
// unquoted.
struct CustomFn {
  using Function = std::function<base::Result<ObjectHandle>(PyObjectPtr args, PyObjectPtr kwargs)>;

  std::string name;
  std::shared_ptr<const Function> function;

  NPU_DEBUG_HOOK(CustomFn)
};

// An operator overload object (class "OpOverload"): its `_name` and the object.
struct TorchOp {
  std::string name;
  ObjectHandle object;
  NPU_FIELDS(TorchOp, name, object)
  NPU_DEBUG_HOOK(TorchOp)  // TorchOp("aten::add.Tensor", Py(..))
};

// A builtin function (class "builtin_function_or_method"): its `__name__` and
// the object.
struct BuiltinFn {
  std::string name;
  ObjectHandle object;
  NPU_FIELDS(BuiltinFn, name, object)
  NPU_DEBUG_HOOK(BuiltinFn)  // BuiltinFn("add", Py(..))
};

namespace target {
using Str = base::Newtype<"Str", std::string>;
using Callable = base::Newtype<"Callable", ObjectHandle>;
using Custom = base::Newtype<"CustomFn", CustomFn>;
}  // namespace target

// What a node calls or names.
struct Target : base::Union<target::Str, TorchOp, BuiltinFn, target::Callable, target::Custom> {
  using Union::Union;
};

namespace arg {
using Node = base::Newtype<"Node", std::string>;
using NodeList = base::Newtype<"NodeList", std::vector<std::string>>;
using NodeTuple = base::Newtype<"NodeTuple", std::vector<std::string>>;
using OptionalNodeList = base::Newtype<"OptionalNodeList", std::vector<std::optional<std::string>>>;
using OptionalNodeTuple = base::Newtype<"OptionalNodeTuple", std::vector<std::optional<std::string>>>;
using NoneList = base::Newtype<"NoneList", std::uint64_t>;    // a non-empty list of None: its length
using NoneTuple = base::Newtype<"NoneTuple", std::uint64_t>;  // a non-empty tuple of None: its length
using Bool = base::Newtype<"Bool", bool>;
using Int = base::Newtype<"Int", std::int64_t>;
using Float = base::Newtype<"Float", double>;
using Sym = base::Newtype<"SymExpr", SymExpr>;
using VecBool = base::Newtype<"VecBool", std::vector<bool>>;
using VecInt = base::Newtype<"VecInt", std::vector<std::int64_t>>;
using VecFloat = base::Newtype<"VecFloat", std::vector<double>>;
using VecSym = base::Newtype<"VecSymExpr", std::vector<SymExpr>>;
using Dtype = base::Newtype<"Dtype", fx::Dtype>;
using Layout = base::Newtype<"Layout", fx::Layout>;
using Device = base::Newtype<"Device", fx::Device>;
using MemoryFormat = base::Newtype<"MemoryFormat", fx::MemoryFormat>;
using Value = base::Newtype<"Value", ObjectHandle>;  // any other object, unconverted
using EmptyList = base::Unit<"EmptyList">;
using None = base::Unit<"None">;
}  // namespace arg

// One positional or keyword argument of a node.
struct Argument
    : base::Union<arg::Node, arg::NodeList, arg::NodeTuple, arg::OptionalNodeList, arg::OptionalNodeTuple,
                  arg::NoneList, arg::NoneTuple, arg::Bool, arg::Int, arg::Float, arg::Sym, arg::VecBool,
                  arg::VecInt, arg::VecFloat, arg::VecSym, arg::Dtype, arg::Layout, arg::Device, arg::MemoryFormat,
                  arg::Value, arg::EmptyList, arg::None> {
  using Union::Union;

  // The names of the nodes the argument refers to, in order: the one node,
  // the names of a node list or tuple, the present names of an optional one;
  // empty for every other variant.
  std::vector<std::string> nodes() const;
  // Appends `nodes()` to `out`.
  void append_nodes(std::vector<std::string>& out) const;
};

// A description of one output tensor of a node.
struct TensorMeta {
  std::vector<SymExpr> shape;
  Dtype dtype = Dtype::Float32;
  bool requires_grad = false;
  std::vector<SymExpr> stride;
  std::optional<MemoryFormat> memory_format;
  bool is_quantized = false;
  TextMap<ObjectHandle> qparams;  // values unconverted
  NPU_FIELDS(TensorMeta, shape, dtype, requires_grad, stride, memory_format, is_quantized, qparams)
};

struct Node {
  ObjectHandle origin;  // the torch.fx.Node
  std::string name;
  Op op = Op::Placeholder;
  Target target;
  std::vector<Argument> args;
  TextMap<Argument> kwargs;
  std::optional<ObjectHandle> stack_trace;
  TextMap<ObjectHandle> meta;  // every entry of the node's meta dict, unconverted
  std::optional<std::vector<TensorMeta>> tensor_meta;
  std::vector<std::string> users;  // in the order of the node's users dict
  NPU_FIELDS(Node, origin, name, op, target, args, kwargs, stack_trace, meta, tensor_meta, users)

  // The names the arguments refer to: `Argument::nodes` of every positional
  // argument in order, then of every keyword argument in map order; a name
  // used several times is listed each time.
  std::vector<std::string> referenced_nodes() const;
};

struct Graph {
  ObjectHandle origin;  // the torch.fx.Graph
  TextMap<Node> named_nodes;  // in graph order
  NPU_FIELDS(Graph, origin, named_nodes)

  // The node of that name, or null.
  const Node* node(std::string_view name) const;
  // The names of the placeholder nodes, in graph order.
  std::vector<std::string> placeholder_names() const;
  // The names referenced by the output nodes, in graph order.
  std::vector<std::string> output_names() const;
};

// A module: its text form is the debug form of its graph.
struct GraphModule {
  Graph graph;
  ObjectHandle origin;  // the GraphModule; keeps every tensor behind the byte views alive
  TextMap<TensorBytes> parameters;
  TextMap<TensorBytes> buffers;
};

}  // namespace npu::fx
