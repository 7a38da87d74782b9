#include "npu/tensor/tensor_map.hpp"

#include <charconv>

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
  w.begin_object();
  for (const auto& [index, tensor] : map.inner) {
    w.key(std::to_string(index.value));
    base::write_json(w, tensor);
  }
  w.end_object();
  w.end_object();
}

base::ReadResult<TensorIndex> read_index_key(std::string_view key) {
  // The key as an unsigned decimal integer (a leading "+" allowed), else as
  // a signed one, which only "-0" passes as an index; a float never does.
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.front() != '-' && digits.front() != '+') {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) return TensorIndex{n};
  }
  if (key.size() > 1 && key.front() == '-') {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    if (ec == std::errc() && end == key.data() + key.size() && n == 0) return TensorIndex{0};
  }
  return base::ReadFailure(base::ReadError::wrong_kind("key"));
}

namespace {

base::ReadResult<std::map<TensorIndex, TensorLike>> read_inner(base::SerialValue v) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("map"));
  std::map<TensorIndex, TensorLike> out;
  for (auto member : v.members()) {
    auto index = read_index_key(member.key);
    if (!index) return base::ReadFailure(std::move(index).error());
    auto tensor = base::read_json<TensorLike>(member.value);
    if (!tensor) return base::ReadFailure(std::move(tensor).error());
    out.insert_or_assign(*index, std::move(*tensor));
  }
  return out;
}

}  // namespace

base::ReadResult<TensorMap> npu_read_json(base::SerialValue v, std::type_identity<TensorMap>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  auto inner = fields.required<std::map<TensorIndex, TensorLike>>("inner", read_inner);
  if (!fields.ok()) return base::ReadFailure(fields.error());
  return TensorMap{std::move(*inner)};
}

}  // namespace npu::tensor
