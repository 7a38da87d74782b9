#include "npu/tensor/tensor_map.hpp"

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::tensor {

const TensorLike& TensorMap::get(TensorIndex index) const {
  auto it = inner_.find(index);
  if (it == inner_.end()) base::panic(fmt::format("no tensor exists for {}", index.value));
  return it->second;
}

TensorLike& TensorMap::get_mut(TensorIndex index) {
  auto it = inner_.find(index);
  if (it == inner_.end()) base::panic(fmt::format("no tensor exists for {}", index.value));
  return it->second;
}

const TensorLike* TensorMap::find(TensorIndex index) const {
  auto it = inner_.find(index);
  return it == inner_.end() ? nullptr : &it->second;
}

base::Result<const TensorLike*> TensorMap::try_get(TensorIndex index) const {
  auto it = inner_.find(index);
  if (it == inner_.end()) NPU_BAIL("no tensor exists for {}", index.value);
  return &it->second;
}

TensorIndex TensorMap::insert_new(TensorLike tensor) {
  TensorIndex index{0};
  if (!inner_.empty()) {
    std::uint64_t top = inner_.rbegin()->first.value;
    if (top == UINT64_MAX) base::panic(fmt::format("tensor index overflow: the map already holds index {}", top));
    index.value = top + 1;
  }
  inner_.emplace_hint(inner_.end(), index, std::move(tensor));
  return index;
}

void npu_debug(base::DebugFormatter& f, const TensorMap& map) {
  base::DebugStruct s(f, "TensorMap");
  s.field("inner", map.inner_);
  s.finish();
}

void npu_write_json(base::JsonWriter& w, const TensorMap& map) {
  w.begin_object();
  w.key("inner");
  base::write_json(w, map.inner_);
  w.end_object();
}

base::ReadResult<TensorMap> npu_read_json(base::SerialValue v, std::type_identity<TensorMap>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  auto inner = fields.required<std::map<TensorIndex, TensorLike>>("inner");
  if (!fields.ok()) return base::ReadFailure(fields.error());
  TensorMap map;
  map.inner_ = std::move(*inner);
  return map;
}

}  // namespace npu::tensor
