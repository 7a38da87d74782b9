// The text dump of a graph: a Python-like module that a person (or a Python
// linter) reads a whole graph from.
//
//   # Boilerplate classes that exist solely for satisfying the Python linter.
//   class Aten_Abs:          one stub class per name the text uses (operator
//       pass                 classes, BufferedTensor, the shape kinds and
//   ...                      element types of buffered tensors, AxisIndex),
//   class Input:             byte-wise ascending, then always Input
//       pass
//
//   # Note: Quantized types have the following representation:
//   #       type(axes, (m, M), num_of_quant_parameters)
//   def graph(t0: Input):
//       # Tensors with valid buffers.
//       w = BufferedTensor(StridedShape(4), f32)
//
//       # Operators
//
//       # <operator name>
//       # Input:   t0 = Tensor(StridedShape(4), f32)
//       # Output:  t2 = Tensor(StridedShape(4), f32)
//       # inner:
//       #     Abs
//       t2 = Aten_Abs(t0)
//
//       return t2
//
// Operators are printed in dependency order (`utils::TopologicalOrder` over
// `Graph::operator_graph`); those on a dependency cycle are left out. A
// `SubGraph` operator's inner graph is printed first as a nested function
// "subgraph<k>" (k counts the function's own SubGraph operators from 0) and
// passed as the call's last argument. A tensor prints its name, or "t<index>"
// when it has none, in assignments and comments, and always "t<index>" in
// parameter, argument and result lists.
//
// The text costs time linear in the graph's tensors and operators (the inner
// graphs' included). Aborts: "no tensor exists for <index>" for an operator
// tensor the graph lacks, "Formatting argument out of range" for a tensor
// name longer than 65535 bytes; the kinds whose payload cannot be made abort
// as their display text does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "npu/axis/axis.hpp"

namespace npu::ir {

class Graph;

// The dump of `graph`.
std::string pretty_print(const Graph& graph);
// Appends the dump of `graph` to `out`.
void write_pretty(const Graph& graph, std::string& out);

// "<tag>=<size>" for each axis (strides are not shown), joined with ", ".
void append_axes_text(std::string& out, const std::vector<axis::StridedAxis>& axes);
// name + "=[" + the axes text + "]".
std::string named_axes_text(std::string_view name, const std::vector<axis::StridedAxis>& axes);

}  // namespace npu::ir
