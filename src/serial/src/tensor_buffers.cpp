#include "npu/serial/tensor_buffers.hpp"

#include <utility>

namespace npu::serial {

BufferMap take_tensor_buffers(tensor::TensorMap& tensors) {
  BufferMap buffers;
  buffers.reserve(tensors.size());
  for (auto& [index, tensor] : tensors) {
    buffers.insert_or_assign(index.value, std::exchange(tensor.buffer, tensor::Buffer::empty()));
  }
  return buffers;
}

base::Result<void> restore_tensor_buffers(tensor::TensorMap& tensors, BufferMap buffers) {
  // The map's iterators give the entries as const pairs; `value()` is the
  // buffer itself, which moves into the tensor without touching its block.
  for (auto it = buffers.begin(); it != buffers.end(); ++it) {
    tensor::TensorIndex index{it->first};
    NPU_TRY(tensors.try_get(index));
    NPU_TRY(tensors.get_mut(index).set_buffer(std::move(it.value())));
  }
  return {};
}

}  // namespace npu::serial
