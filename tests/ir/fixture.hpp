// Small builders for operators and graphs in the ir tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "npu/aten/aten_ops.hpp"
#include "npu/ir/graph.hpp"
#include "npu/primitive/primitive_ops.hpp"

namespace npu::ir::testing {

inline tensor::TensorIndex T(std::uint64_t n) { return tensor::TensorIndex{n}; }
inline std::vector<tensor::TensorIndex> Ts(std::initializer_list<std::uint64_t> ns) {
  std::vector<tensor::TensorIndex> out;
  for (auto n : ns) out.push_back(T(n));
  return out;
}
inline OperatorIndex O(std::uint64_t n) { return OperatorIndex{n}; }

inline Operator op(OperatorOption option, std::string name = "op") { return Operator{std::move(name), std::move(option)}; }

// Inserts and registers an operator.
inline OperatorIndex add(Graph& g, OperatorOption option, std::string name = "op") {
  OperatorIndex index = g.operators.insert(op(std::move(option), std::move(name)));
  g.register_operator(index);
  return index;
}

inline kinds::Noop noop(std::uint64_t in, std::uint64_t out) { return {T(in), T(out)}; }
inline kinds::LowLevelSlice low_slice(std::uint64_t in, std::uint64_t out) {
  kinds::LowLevelSlice v;
  v.input = T(in);
  v.output = T(out);
  return v;
}
inline kinds::Einsum einsum(std::initializer_list<std::uint64_t> in, std::uint64_t out) {
  kinds::Einsum v;
  v.inputs = Ts(in);
  v.output = T(out);
  return v;
}

// A Primitive operator reading `in` and writing `out`.
inline kinds::Primitive primitive(primitive::PrimitiveOperator inner, std::initializer_list<std::uint64_t> in,
                                  std::uint64_t out) {
  kinds::Primitive v;
  v.inputs = Ts(in);
  v.output = T(out);
  *v.inner = std::move(inner);
  return v;
}

// A graph with the given interface whose operators are inserted in order;
// each operator becomes the producer of its outputs and a consumer of its
// inputs (the tests fill the indexes by hand, without validation).
inline Graph graph_of(std::vector<tensor::TensorIndex> inputs, std::vector<tensor::TensorIndex> outputs,
                      std::vector<OperatorOption> ops) {
  Graph g;
  g.inputs = std::move(inputs);
  g.outputs = std::move(outputs);
  for (auto& o : ops) {
    OperatorIndex index = g.operators.insert(op(std::move(o)));
    const OperatorOption& stored = g.operators.operator_at(index).option;
    for (auto t : stored.outputs()) g.producer_map.insert_or_assign(t, index);
    for (auto t : stored.inputs()) {
      auto& list = g.consumer_map[t];
      if (list.empty() || list.back() != index) list.push_back(index);
    }
  }
  return g;
}

}  // namespace npu::ir::testing
