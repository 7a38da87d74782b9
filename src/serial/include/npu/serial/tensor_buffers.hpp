// Moving tensor data between a tensor map and the side table of the envelope.
//
//   take_tensor_buffers     every tensor, in ascending index, gives its buffer
//                           to the map under its index (an empty buffer too)
//                           and is left with an empty buffer
//   restore_tensor_buffers  every entry's buffer goes back into the tensor of
//                           its key, shared, not copied; the quantization
//                           check of the tensor runs on it
#pragma once

#include "npu/base/error.hpp"
#include "npu/serial/envelope.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::serial {

BufferMap take_tensor_buffers(tensor::TensorMap& tensors);

// Fails with "no tensor exists for <key>" on a key that names no tensor
// (these bytes come from files, the cache and the bridge), or with the
// tensor's quantization check; tensors without an entry keep their buffer.
// Entries before the failing one stay restored.
base::Result<void> restore_tensor_buffers(tensor::TensorMap& tensors, BufferMap buffers);

}  // namespace npu::serial
