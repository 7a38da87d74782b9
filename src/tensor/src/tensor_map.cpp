#include "npu/tensor/tensor_map.hpp"

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::tensor {

const TensorLike& TensorMap::get(TensorIndex index) const {
  auto it = inner.find(index);
  if (it == inner.end()) base::panic(fmt::format("no tensor exists for {}", index.value));
  return it->second;
}

TensorLike& TensorMap::get_mut(TensorIndex index) {
  auto it = inner.find(index);
  if (it == inner.end()) base::panic(fmt::format("no tensor exists for {}", index.value));
  return it->second;
}

base::Result<const TensorLike*> TensorMap::try_get(TensorIndex index) const {
  auto it = inner.find(index);
  if (it == inner.end()) NPU_BAIL("no tensor exists for {}", index.value);
  return &it->second;
}

void npu_debug(base::DebugFormatter& f, const TensorMap& map) {
  base::DebugStruct s(f, "TensorMap");
  s.field("inner", map.inner);
  s.finish();
}

void npu_write_json(base::JsonWriter& w, const TensorMap& map) {
  w.begin_object();
  w.key("inner");
  base::write_json(w, map.inner);
  w.end_object();
}

base::ReadResult<TensorMap> npu_read_json(base::SerialValue v, std::type_identity<TensorMap>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  auto inner = fields.required<std::map<TensorIndex, TensorLike>>("inner");
  if (!fields.ok()) return base::ReadFailure(fields.error());
  return TensorMap{std::move(*inner)};
}

}  // namespace npu::tensor
