/*
 * Separates the buffers of a tensor map from the rest of its tensors, so that the two can be
 * stored apart and joined again. Buffers are gathered by tensor index, either moved out or left in
 * place, while the JSON writer puts an empty buffer in each tensor's buffer field. Restoring walks
 * the gathered buffers and sets each one on the tensor of the same index, once its length passes
 * that tensor's rule.
 */
#include "npu/serial/tensor_buffers.hpp"

#include <type_traits>
#include <utility>

#include "npu/base/serial.hpp"

namespace npu::serial {

BufferMap take_tensor_buffers(tensor::TensorMap& tensors) {
  BufferMap buffers;
  buffers.reserve(tensors.size());
  for (auto&& [index, tensor] : tensors) {
    // The exchange leaves an empty buffer behind, so the tensor stays in the map with its other
    // fields unchanged.
    buffers.insert_or_assign(index.value, std::exchange(tensor.buffer, tensor::Buffer::empty()));
  }
  return buffers;
}

BufferMap tensor_buffers(const tensor::TensorMap& tensors) {
  BufferMap buffers;
  buffers.reserve(tensors.size());
  for (const auto& [index, tensor] : tensors) buffers.insert_or_assign(index.value, tensor.buffer);
  return buffers;
}

namespace {

// The tensor's own form, its buffer written as the empty one.
void write_tensor_without_data(base::JsonWriter& w, const tensor::TensorLike& tensor) {
  static const tensor::Buffer kNoData;
  static_assert(base::detail::plain_field_names<tensor::TensorLike>());
  w.begin_object();
  base::for_each_field<tensor::TensorLike>([&](const auto& field) {
    w.plain_key(field.name);
    const auto& value = tensor.*(field.member);
    // The choice is by field type, not by name, so every field of type Buffer is written empty.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, tensor::Buffer>) {
      base::write_json(w, kNoData);
    } else {
      base::write_json(w, value);
    }
  });
  w.end_object();
}

}  // namespace

void write_tensors_without_data(base::JsonWriter& w, const tensor::TensorMap& tensors) {
  (void)write_tensors_without_data(w, tensors, [](const tensor::TensorLike&) { return true; });
}

bool write_tensors_without_data(base::JsonWriter& w, const tensor::TensorMap& tensors,
                                bool (*holds)(const tensor::TensorLike&)) {
  bool all = true;
  w.begin_object();
  w.key("inner");
  base::write_decimal_key_map(w, tensors, [&](base::JsonWriter& out, const tensor::TensorLike& tensor) {
    // Once one tensor fails, `holds` is no longer called, but writing goes on: for true, false,
    // true the third tensor is still written and the result is false. An empty map gives true.
    all = all && holds(tensor);
    write_tensor_without_data(out, tensor);
  });
  w.end_object();
  return all;
}

base::Result<void> check_restored_length(tensor::TensorIndex index, const tensor::BufferRule& rule,
                                         std::uint64_t length) {
  auto checked = rule.check(length);
  if (!checked) NPU_BAIL("tensor {}: {}", index.value, checked.error().message());
  return {};
}

// Tensors without an entry in `buffers` keep the buffer they have. An error stops the walk, and
// tensors set before it keep their new buffers.
base::Result<void> restore_tensor_buffers(tensor::TensorMap& tensors, BufferMap buffers) {
  // The map's iterators give the entries as const pairs; `value()` is the
  // buffer itself, which moves into the tensor without touching its block.
  for (auto it = buffers.begin(); it != buffers.end(); ++it) {
    tensor::TensorIndex index{it->first};
    const tensor::TensorLike& found = *NPU_TRY(tensors.try_get(index));
    // The length is read here, before the next statement moves the buffer out of the entry.
    NPU_TRY(check_restored_length(index, found.buffer_rule(), it->second.size()));
    NPU_TRY(tensors.get_mut(index).set_buffer(std::move(it.value())));
  }
  return {};
}

}  // namespace npu::serial
