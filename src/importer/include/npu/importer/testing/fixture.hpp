// Hand-built FX call nodes and import contexts, for the tests and the
// benchmarks of the import machinery (no Python: the handles are empty).
//
//   NodeBuilder("add", "aten::add.Tensor").arg(node_ref("x")).arg(Int{2}).kwarg("alpha", Int{1}).build()
//   ImportFixture f; f.output("x"); f.output("add");   // registers one tensor per output
#pragma once

#include <cstdint>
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
  fx::Node build() { return std::move(node_); }

 private:
  fx::Node node_;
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
