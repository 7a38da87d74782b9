// Moving tensor data between a tensor map and the side table of the envelope.
//
//   take_tensor_buffers     every tensor, in ascending index, gives its buffer
//                           to the map under its index (an empty buffer too)
//                           and is left with an empty buffer
//   restore_tensor_buffers  every entry's buffer goes back into the tensor of
//                           its key, shared, not copied; the quantization
//                           check of the tensor runs on it
//
// Writing a value without taking its data out (the envelope of a DFG whose
// data all sit in its tensor map):
//
//   tensor_buffers              the map that take_tensor_buffers would give,
//                               each buffer shared; the tensors keep theirs
//   write_tensors_without_data  the JSON form the map has once its data are
//                               taken: each tensor's "buffer" an empty array
#pragma once

#include "npu/base/error.hpp"
#include "npu/base/json_writer.hpp"
#include "npu/serial/envelope.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::serial {

BufferMap take_tensor_buffers(tensor::TensorMap& tensors);
BufferMap tensor_buffers(const tensor::TensorMap& tensors);
void write_tensors_without_data(base::JsonWriter& w, const tensor::TensorMap& tensors);
// The same, and whether `holds` is true of every tensor, asked of each as it
// is written (until one fails).
bool write_tensors_without_data(base::JsonWriter& w, const tensor::TensorMap& tensors,
                                bool (*holds)(const tensor::TensorLike&));

// Fails with "no tensor exists for <key>" on a key that names no tensor
// (these bytes come from files, the cache and the bridge), with
// `check_restored_length`, or with the tensor's quantization check; tensors
// without an entry keep their buffer. Entries before the failing one stay
// restored.
base::Result<void> restore_tensor_buffers(tensor::TensorMap& tensors, BufferMap buffers);
// Restored data keep the tensor's buffer rule, as the record reader has it:
// "tensor 3: field errors (buffer: invalid value (a multiple of 4 bytes
// expected))".
base::Result<void> check_restored_length(tensor::TensorIndex index, const tensor::BufferRule& rule,
                                         std::uint64_t length);

}  // namespace npu::serial
