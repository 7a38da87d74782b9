// The tensors of a graph by index, in ascending index order.
//
// JSON {"inner":{"0":{..},"2":{..},"10":{..}}}: the keys are the indices in
// decimal (the decimal-key object of base/serial.hpp). Reading accepts keys
// such as "7", "+7", "007" and "-0"; a later key naming an index already read
// replaces the earlier tensor.
#pragma once

#include <map>
#include <type_traits>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::tensor {

class TensorMap {
 public:
  std::map<TensorIndex, TensorLike> inner;

  // The tensor at `index`; an absent index aborts with "no tensor exists for
  // <index>".
  const TensorLike& get(TensorIndex index) const;
  TensorLike& get_mut(TensorIndex index);
  // The same, with the error report instead of the abort.
  base::Result<const TensorLike*> try_get(TensorIndex index) const;
  // Stores `tensor` at `index`, replacing an earlier one.
  void insert(TensorIndex index, TensorLike tensor) { inner.insert_or_assign(index, std::move(tensor)); }
  std::size_t size() const { return inner.size(); }
  bool empty() const { return inner.empty(); }
  auto begin() const { return inner.begin(); }
  auto end() const { return inner.end(); }

  friend bool operator==(const TensorMap&, const TensorMap&) = default;
  NPU_DEBUG_HOOK(TensorMap)
  NPU_JSON_HOOKS(TensorMap)
};

}  // namespace npu::tensor
