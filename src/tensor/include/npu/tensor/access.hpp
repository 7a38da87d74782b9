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
//
// Edits of a tensor's data: `set_array` (an array's sizes and elements
// become the tensor's), `repeat_along_axis`, `fill_region` and `copy_region`
// (raw element words through strided regions, one kernel per storage width)
// and `pad`. The packed 4-bit kinds are edited in their decoded form and
// packed again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu/alu/float16.hpp"
#include "npu/alu/types.hpp"
#include "npu/axis/axis_index.hpp"
#include "npu/base/error.hpp"
#include "npu/base/ndarray.hpp"
#include "npu/element/pad_value.hpp"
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

// The array's sizes become the tensor's axis sizes (a shape that keeps
// strides keeps them) and the tensor gets new storage of exactly the bytes
// they need, into which the array is written, broadcast when its sizes differ
// from the shape's (an array that cannot be broadcast aborts). It works in
// steps and restores nothing: a rank other than the shape's fails with the
// shape's "invalid new sizes" error and changes nothing; a packed 4-bit
// tensor takes only `alu::i4` arrays (any other fails with the tensor holding
// the new sizes and an empty buffer) and stays of its kind; a representation
// that does not serve the kind fails with the view's type-reference error
// after the storage is allocated; the per-tensor quantization check runs
// last, after the elements are written.
template <class T>
base::Result<void> set_array(TensorLike& tensor, const base::NdArray<T>& array);

// The tensor's contents `times` times in a row along `axis`, as whole
// blocks (rows r0, r1 become r0, r1, r0, r1), written back with `set_array`.
// `times` 0, an axis past the rank and a result too large to count fail with
// the array facility's shape errors and leave the tensor unchanged.
base::Result<void> repeat_along_axis(TensorLike& tensor, axis::AxisIndex axis, std::uint64_t times);

// Writes the pad value's storage pattern into every position of the region
// (positions count storage words of the element kind's width: 1 byte for
// RawInt5, 2 for RawInt9, the byte size otherwise; the packed 4-bit kinds
// count their decoded elements and come back as Int4). A region reaching
// outside the storage aborts.
base::Result<void> fill_region(TensorLike& tensor, shape::StridedShape region, const element::PadValue& pad);

// Copies the source region's elements into the destination region, raw
// words paired in row-major order. Element types that are not one
// (`same_element_type`) fail with "element types of source and destination
// should be same" and nothing is written; the destination's block is made
// its own first, the source's is only read.
base::Result<void> copy_region(const TensorLike& source, shape::StridedShape source_region, TensorLike& destination,
                               shape::StridedShape destination_region);

// One axis to grow: `before` new positions in front of the old ones and
// `after` behind them.
struct PaddingEntry {
  axis::AxisIndex axis;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// Replaces the tensor by a larger one of the same shape kind, element type,
// name, source and buffer type, its old elements in the window the entries
// leave and the pad value everywhere else. No entries succeed at once; a
// strided shape kind or a zero stride fails with "Padding to
// (Buffer)StridedShape may occur invalid buffer manipulation."; entries that
// are all zero change nothing. A grown size that does not fit 64 bits
// aborts, as does an axis of old size 0 ("cannot slice ..."). On a failure
// of the copy or a fill the tensor stays as it was.
base::Result<void> pad(TensorLike& tensor, std::span<const PaddingEntry> entries, const element::PadValue& pad);

#define NPU_TENSOR_REPRESENTATIONS_(X)                                                                        \
  X(float) X(alu::bf16) X(alu::f16) X(alu::f8_e4) X(alu::f8_e5) X(double) X(bool) X(alu::i4) X(alu::i5)      \
      X(std::int8_t) X(std::uint8_t) X(alu::i9) X(std::int16_t) X(std::int32_t) X(std::int64_t) X(alu::di4)

#define NPU_TENSOR_DECLARE_(T)                                                        \
  extern template base::Result<base::NdView<T>> array_view<T>(const TensorLike&);     \
  extern template base::Result<base::NdViewMut<T>> array_view_mut<T>(TensorLike&);    \
  extern template base::Result<base::NdArray<T>> to_array<T>(const TensorLike&);  \
  extern template base::Result<void> set_array<T>(TensorLike&, const base::NdArray<T>&);
NPU_TENSOR_REPRESENTATIONS_(NPU_TENSOR_DECLARE_)
#undef NPU_TENSOR_DECLARE_

}  // namespace npu::tensor
