// Reading a live torch.fx.GraphModule into the FX records.
//
// Every value is reached through Python attribute reads, method calls,
// subscripts and iteration, never through the tensor library itself, on the
// calling thread with the interpreter lock held (every function here needs
// it). Failures are reports wrapping Python exceptions, raised unchanged at the
// boundary: the reader's own are TypeErrors with fixed texts ("unsupported op
// type, foo", "Can't extract `str` to `Vec`", ...), the interpreter's
// (AttributeError, OverflowError, conversion errors such as "'list' object
// cannot be converted to 'PyDict'") pass through. Where a reader tries several
// readings of one value it tries them in a fixed order and drops the failures
// of the attempts that do not decide. A failure aborts the whole read; nothing
// read so far survives it.
//
// Structured events have the target "torch_gm_rs::fx::gm": DEBUG when a
// node's "tensor_meta" entry cannot be read at all, WARN for each entry of a
// tensor-meta list that is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"
#include "npu/fx/sym_expr.hpp"
#include "npu/fx/torch_types.hpp"
#include "npu/pyboundary/python.hpp"

namespace npu::fx_reader {

inline constexpr std::string_view kLogTarget = "torch_gm_rs::fx::gm";

// What a graph's read keeps.
struct ReadOptions {
  // Every entry of each node's meta dict, as `fx::Node::meta`. Without it
  // the dict and its keys are still read and checked as they are with it
  // (the same failures, in the same order), but no entry is kept, and every
  // node's `meta` is empty.
  bool keep_meta = true;
};

// The module's parameters and buffers (as byte views, not copied) and its graph.
base::Result<fx::GraphModule> extract_graph_module(PyObject* gm);
// A torch.fx.Graph: its nodes in graph order, by name.
base::Result<fx::Graph> extract_graph(PyObject* graph, ReadOptions options = {});
base::Result<fx::Node> extract_node(PyObject* node);
// The node's meta entries as a node's read keeps them in `fx::Node::meta`.
base::Result<fx::TextMap<fx::ObjectHandle>> extract_node_meta(PyObject* node);

// The value of a node's "tensor_meta" entry: one TensorMetadata, or a list or
// tuple of them whose unreadable entries are left out (a WARN event each).
base::Result<std::vector<fx::TensorMeta>> extract_tensor_meta_list(PyObject* value);
base::Result<fx::TensorMeta> extract_tensor_meta(PyObject* value);

// Byte views of the tensors of a dict, by name. A view runs from the tensor's
// first element to the end of its storage; a tensor whose storage offset lies
// at or past the end of its storage gets an empty view at the storage's start.
base::Result<fx::TextMap<fx::TensorBytes>> extract_tensor_bytes(PyObject* dict);

base::Result<fx::Op> extract_op(PyObject* op);
base::Result<fx::Target> extract_target(PyObject* target);

// One argument value of a node.
base::Result<fx::Argument> extract_argument(PyObject* value);
// None gives no name, a torch.fx.Node its name; anything else fails.
base::Result<std::optional<std::string>> extract_node_name(PyObject* value);

// Whether the object's class is `torch.<name>`.
base::Result<bool> is_torch_type(PyObject* value, std::string_view name);
base::Result<fx::Dtype> extract_dtype(PyObject* value);
base::Result<fx::Layout> extract_layout(PyObject* value);
base::Result<fx::Device> extract_device(PyObject* value);
base::Result<fx::MemoryFormat> extract_memory_format(PyObject* value);

// The most nodes one conversion of a symbolic integer visits and builds, far
// above any real model's sizes: beyond it the conversion fails with the
// TypeError "symbolic expression larger than 100000 nodes", as one nested
// deeper than `fx::kMaxSymExprDepth` levels fails with "symbolic expression
// nested deeper than 1024 levels".
inline constexpr std::uint64_t kMaxSymExprNodes = 100'000;

// A symbolic integer: a torch.SymInt, an int, a node computing a SymInt (by
// its meta "val"), or a sympy expression.
base::Result<fx::SymExpr> extract_sym_expr(PyObject* value);
// A sympy expression: Add, Mul, Pow with an integer exponent, Integer, One
// and Symbol.
base::Result<fx::SymExpr> sym_expr_from_sympy(PyObject* expression);

// Reads the module and writes "gm: " and the debug form of its graph, one
// line, to the process's standard output stream.
base::Result<void> print_graph_module(PyObject* gm);

}  // namespace npu::fx_reader
