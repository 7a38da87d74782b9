// The state of one FX import and the result of an ATen importer.
//
//   ImportContext  { registry, tensors }: which tensor holds which output of
//                  which FX node (keys PyTorch { node, index } only), and every
//                  tensor the import made, by index.
//   AtenImport     { inputs, outputs, inner }: the tensor operands in schema
//                  order, the node's output tensors, the typed operator.
//                  Debug "AtenImport { inputs: [TensorIndex(0)], outputs: [..], inner: Tanh }".
//
// Registry lookups take the node name and output index as they are: no key
// record is built unless a failure has to print it. The registry is flat (its
// entries in one vector, a bucket array of positions and hashes), so a large
// graph's lookups read a few contiguous blocks rather than a node per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::importer {

using tensor::TensorIndex;
using tensor::TensorSource;

// A registry key without the record: a node name and an output index.
struct OutputKey {
  std::string_view node;
  std::uint64_t index = 0;
};

struct SourceHash {
  using is_transparent = void;
  // A key's hash is its node name's hash mixed with the output index divided
  // by 8, plus the index's remainder: the probes of one node's outputs hash
  // the name once, and outputs 0 to 7 of a node have neighbouring buckets
  // (the table places a hash at its low bits), so registering and reading
  // them touches one run of buckets rather than one cache line each, while
  // a node of many outputs still spreads them in runs of 8.
  static std::size_t of_node(std::string_view node) noexcept { return std::hash<std::string_view>{}(node); }
  static std::size_t with_index(std::size_t node_hash, std::uint64_t index) noexcept {
    const std::size_t group = static_cast<std::size_t>(index >> 3);
    return (node_hash ^ (group * 0x9e3779b97f4a7c15ULL)) + static_cast<std::size_t>(index & 7);
  }
  std::size_t operator()(const OutputKey& key) const noexcept { return with_index(of_node(key.node), key.index); }
  std::size_t operator()(const TensorSource& source) const noexcept;
};

struct SourceEqual {
  using is_transparent = void;
  bool operator()(const TensorSource& a, const TensorSource& b) const noexcept { return a == b; }
  bool operator()(const OutputKey& a, const TensorSource& b) const noexcept;
  bool operator()(const TensorSource& a, const OutputKey& b) const noexcept { return (*this)(b, a); }
};

using TensorRegistry =
    tsl::ordered_map<TensorSource, TensorIndex, SourceHash, SourceEqual,
                     std::allocator<std::pair<TensorSource, TensorIndex>>, std::vector<std::pair<TensorSource, TensorIndex>>>;

struct ImportContext {
  TensorRegistry registry;
  tensor::TensorMap tensors;

  // Registers `index` as output `output` of `node` (replacing an earlier entry).
  void register_output(std::string_view node, std::uint64_t output, TensorIndex index);
  // The registered tensor, or null.
  const TensorIndex* find_output(std::string_view node, std::uint64_t output) const;
  // The same with the node name's hash, `SourceHash::of_node(node)`.
  const TensorIndex* find_output(std::string_view node, std::uint64_t output, std::size_t node_hash) const;
};

struct AtenImport {
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  aten::AtenOperator inner;
  NPU_FIELDS(AtenImport, inputs, outputs, inner)
  bool operator==(const AtenImport&) const = default;
};

}  // namespace npu::importer
