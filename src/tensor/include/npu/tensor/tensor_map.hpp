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
  using Store = std::map<TensorIndex, TensorLike>;

 public:
  using value_type = Store::value_type;
  using iterator = Store::iterator;
  using const_iterator = Store::const_iterator;

  // The tensor at `index`; an absent index aborts with "no tensor exists for
  // <index>".
  const TensorLike& get(TensorIndex index) const;
  TensorLike& get_mut(TensorIndex index);
  // The same, with the error report instead of the abort.
  base::Result<const TensorLike*> try_get(TensorIndex index) const;
  // The tensor at `index`, null when there is none.
  const TensorLike* find(TensorIndex index) const;
  bool contains(TensorIndex index) const { return find(index) != nullptr; }
  // Stores `tensor` at `index`, replacing an earlier one.
  void insert(TensorIndex index, TensorLike tensor) { inner_.insert_or_assign(index, std::move(tensor)); }
  // Stores `tensor` under the largest index present plus one (0 in an empty
  // map) and returns that index. The index of a removed tensor at the top of
  // the range is handed out again. A map holding the largest index aborts
  // rather than wrapping onto index 0.
  TensorIndex insert_new(TensorLike tensor);
  // Removes the tensor at `index`; true when there was one.
  bool remove(TensorIndex index) { return inner_.erase(index) != 0; }
  // Removes, in one pass, every tensor for which `drop(index, tensor)` holds;
  // the number removed.
  template <class Drop>
  std::size_t remove_if(Drop&& drop) {
    return std::erase_if(inner_, [&](const value_type& e) { return drop(e.first, e.second); });
  }
  // Room for `n` tensors in all.
  void reserve(std::size_t n) { (void)n; }
  std::size_t size() const { return inner_.size(); }
  bool empty() const { return inner_.empty(); }
  // In ascending index order; the indices cannot be changed.
  const_iterator begin() const { return inner_.begin(); }
  const_iterator end() const { return inner_.end(); }
  iterator begin() { return inner_.begin(); }
  iterator end() { return inner_.end(); }

  friend bool operator==(const TensorMap&, const TensorMap&) = default;
  NPU_DEBUG_HOOK(TensorMap)
  NPU_JSON_HOOKS(TensorMap)

 private:
  Store inner_;
};

}  // namespace npu::tensor
