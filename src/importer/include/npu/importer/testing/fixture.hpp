// Hand-built FX call nodes and import contexts, for the tests and the
// benchmarks of the import machinery (no Python: the handles are empty).
//
//   NodeBuilder("add", "aten::add.Tensor").arg(node_ref("x")).arg(Int{2}).kwarg("alpha", Int{1}).build()
//   ImportFixture f; f.output("x"); f.output("add");   // registers one tensor per output
//   GraphBuilder g; g.placeholder("x", {2, 3});
//   g.call(NodeBuilder("relu", "aten::relu").arg(node_ref("x")), {{2, 3}}); g.output({"relu"});
//   fx::Graph graph = g.build();                       // users filled from the references
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "npu/fx/gm.hpp"
#include "npu/importer/context.hpp"

namespace npu::importer::testing {

inline fx::Argument node_ref(std::string name) { return fx::Argument(fx::arg::Node{std::move(name)}); }
inline fx::Argument int_arg(std::int64_t v) { return fx::Argument(fx::arg::Int{v}); }
inline fx::Argument float_arg(double v) { return fx::Argument(fx::arg::Float{v}); }
inline fx::Argument bool_arg(bool v) { return fx::Argument(fx::arg::Bool{v}); }
inline fx::Argument none_arg() { return fx::Argument(fx::arg::None{}); }
inline fx::Argument ints_arg(std::vector<std::int64_t> v) { return fx::Argument(fx::arg::VecInt{std::move(v)}); }
inline fx::Argument nodes_arg(std::vector<std::string> names) {
  return fx::Argument(fx::arg::NodeTuple{std::move(names)});
}

// A tensor meta of `sizes` with contiguous strides.
inline fx::TensorMeta meta_of(std::vector<std::int64_t> sizes, fx::Dtype dtype = fx::Dtype::Float32) {
  fx::TensorMeta m;
  m.dtype = dtype;
  std::int64_t stride = 1;
  m.stride.resize(sizes.size());
  for (std::size_t k = sizes.size(); k-- > 0;) {
    m.stride[k] = fx::SymExpr::constant(stride);
    stride *= sizes[k];
  }
  for (std::int64_t s : sizes) m.shape.push_back(fx::SymExpr::constant(s));
  return m;
}

class NodeBuilder {
 public:
  NodeBuilder(std::string name, std::string target) {
    node_.name = std::move(name);
    node_.op = fx::Op::CallFunction;
    node_.target = fx::Target(fx::TorchOp{std::move(target), {}});
  }
  NodeBuilder& arg(fx::Argument a) & {
    node_.args.push_back(std::move(a));
    return *this;
  }
  NodeBuilder&& arg(fx::Argument a) && { return std::move(arg(std::move(a))); }
  NodeBuilder& kwarg(std::string name, fx::Argument a) & {
    node_.kwargs.insert_or_assign(std::move(name), std::move(a));
    return *this;
  }
  NodeBuilder&& kwarg(std::string name, fx::Argument a) && { return std::move(kwarg(std::move(name), std::move(a))); }
  NodeBuilder& metas(std::size_t count) & {
    node_.tensor_meta = std::vector<fx::TensorMeta>(count);
    return *this;
  }
  NodeBuilder&& metas(std::size_t count) && { return std::move(metas(count)); }
  NodeBuilder& meta(fx::TensorMeta m) & {
    if (!node_.tensor_meta) node_.tensor_meta.emplace();
    node_.tensor_meta->push_back(std::move(m));
    return *this;
  }
  NodeBuilder&& meta(fx::TensorMeta m) && { return std::move(meta(std::move(m))); }
  NodeBuilder& op(fx::Op op) & {
    node_.op = op;
    return *this;
  }
  NodeBuilder&& op(fx::Op o) && { return std::move(op(o)); }
  NodeBuilder& target(fx::Target t) & {
    node_.target = std::move(t);
    return *this;
  }
  NodeBuilder&& target(fx::Target t) && { return std::move(target(std::move(t))); }
  fx::Node build() { return std::move(node_); }

 private:
  fx::Node node_;
};

// An FX graph of hand-made nodes in the order added; `build` fills every
// node's users from the references of the nodes after it.
class GraphBuilder {
 public:
  GraphBuilder& placeholder(const std::string& name, std::vector<std::int64_t> sizes,
                            fx::Dtype dtype = fx::Dtype::Float32) {
    return add(NodeBuilder(name, "")
                   .op(fx::Op::Placeholder)
                   .target(fx::Target(fx::target::Str{name}))
                   .meta(meta_of(std::move(sizes), dtype))
                   .build());
  }
  GraphBuilder& get_attr(const std::string& name, const std::string& attribute, std::vector<std::int64_t> sizes) {
    return add(NodeBuilder(name, "")
                   .op(fx::Op::GetAttr)
                   .target(fx::Target(fx::target::Str{attribute}))
                   .meta(meta_of(std::move(sizes)))
                   .build());
  }
  // A call node with one tensor meta per size list.
  GraphBuilder& call(NodeBuilder node, std::initializer_list<std::vector<std::int64_t>> outputs) {
    for (const auto& sizes : outputs) node.meta(meta_of(sizes));
    return add(node.build());
  }
  // getitem(source, index) with one tensor meta.
  GraphBuilder& getitem(const std::string& name, const std::string& source, std::int64_t index,
                        std::vector<std::int64_t> sizes) {
    return add(NodeBuilder(name, "")
                   .target(fx::Target(fx::BuiltinFn{"getitem", {}}))
                   .arg(node_ref(source))
                   .arg(int_arg(index))
                   .meta(meta_of(std::move(sizes)))
                   .build());
  }
  GraphBuilder& output(std::vector<std::string> names) {
    return add(NodeBuilder("output", "").op(fx::Op::Output).target(fx::Target(fx::target::Str{"output"}))
                   .arg(nodes_arg(std::move(names)))
                   .build());
  }
  GraphBuilder& add(fx::Node node) {
    std::string name = node.name;
    graph_.named_nodes.insert_or_assign(std::move(name), std::move(node));
    return *this;
  }
  fx::Graph build() {
    for (auto it = graph_.named_nodes.begin(); it != graph_.named_nodes.end(); ++it) {
      for (const std::string& r : it->second.referenced_nodes()) {
        auto source = graph_.named_nodes.find(r);
        if (source == graph_.named_nodes.end()) continue;
        auto& users = source.value().users;
        if (std::find(users.begin(), users.end(), it->first) == users.end()) users.push_back(it->first);
      }
    }
    return std::move(graph_);
  }

 private:
  fx::Graph graph_;
};

// A context whose registry the tests fill: `output` pushes one empty tensor
// and registers it as (node, index).
struct ImportFixture {
  ImportContext context;
  TensorIndex output(const std::string& node, std::uint64_t index = 0) {
    TensorIndex t = context.tensors.insert_new(tensor::TensorLike());
    context.register_output(node, index, t);
    return t;
  }
};

}  // namespace npu::importer::testing
