// Typed access to tensor elements.
//
// Elements are read and written in one of sixteen representations, each
// serving fixed element kinds: float (Float32), alu::bf16 (Bfloat16),
// alu::f16 (Float16), alu::f8_e4, alu::f8_e5, double (Float64), bool,
// alu::i4 (Int4Decoded), alu::i5 (RawInt5), std::int8_t (RawInt8, Int8),
// std::uint8_t (RawUint8, Uint8), alu::i9 (RawInt9), std::int16_t (RawInt16),
// std::int32_t (RawInt32, Int32), std::int64_t (RawInt64), alu::di4
// (DoubleInt4). The packed 4-bit kinds (RawInt4, Int4, two values per byte,
// low nibble first) have no representation of their own: `to_array` unpacks
// them.
//
// A view lays the tensor's strided layout over its buffer window, counted in
// elements; the writable view first makes the storage block unique.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu/alu/float16.hpp"
#include "npu/alu/types.hpp"
#include "npu/base/error.hpp"
#include "npu/base/ndarray.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::tensor {

// "Invalid type reference of `<T>` to tensor of type `<element type>`" for a
// kind T does not serve; a layout past the window fails with the buffer's
// range error.
template <class T>
base::Result<base::NdView<T>> array_view(const TensorLike& tensor);
template <class T>
base::Result<base::NdViewMut<T>> array_view_mut(TensorLike& tensor);
// An owned copy of the elements; the packed 4-bit kinds are unpacked first.
template <class T>
base::Result<base::NdArray<T>> to_array(const TensorLike& tensor);

// New storage of exactly the bytes the shape and element kind need.
void alloc_buffer(TensorLike& tensor);

// Int4Decoded to Int4, packing the bytes.
TensorLike into_int4(TensorLike tensor);
// RawInt4 or Int4 to Int4Decoded, unpacking the bytes.
TensorLike into_int4_decoded(TensorLike tensor);
// RawInt4 or Int4 to DoubleInt4 over a BufferShape, the bytes untouched.
TensorLike into_double_int4(TensorLike tensor);

// Each byte gives its low then its high nibble, sign-extended.
std::vector<std::uint8_t> unpack_int4(std::span<const std::uint8_t> bytes);
// Pairs (a, b) become (a & 0x0F) | (b << 4); a last unpaired a gives a & 0x0F.
Buffer pack_int4(std::span<const std::uint8_t> values);

#define NPU_TENSOR_REPRESENTATIONS_(X)                                                                        \
  X(float) X(alu::bf16) X(alu::f16) X(alu::f8_e4) X(alu::f8_e5) X(double) X(bool) X(alu::i4) X(alu::i5)      \
      X(std::int8_t) X(std::uint8_t) X(alu::i9) X(std::int16_t) X(std::int32_t) X(std::int64_t) X(alu::di4)

#define NPU_TENSOR_DECLARE_(T)                                                        \
  extern template base::Result<base::NdView<T>> array_view<T>(const TensorLike&);     \
  extern template base::Result<base::NdViewMut<T>> array_view_mut<T>(TensorLike&);    \
  extern template base::Result<base::NdArray<T>> to_array<T>(const TensorLike&);
NPU_TENSOR_REPRESENTATIONS_(NPU_TENSOR_DECLARE_)
#undef NPU_TENSOR_DECLARE_

}  // namespace npu::tensor
