#include "npu/tensor/access.hpp"

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/queries.hpp"

namespace npu::tensor {

namespace {

using K = ElementKind;

// The name a representation has in messages and the kinds it serves.
template <class T>
struct Repr;
#define NPU_REPR_(T, Name, ...)                                                   \
  template <>                                                                     \
  struct Repr<T> {                                                                \
    static constexpr std::string_view name = Name;                                \
    static bool serves(ElementKind k) {                                           \
      for (ElementKind s : {__VA_ARGS__})                                         \
        if (s == k) return true;                                                  \
      return false;                                                               \
    }                                                                             \
  };
NPU_REPR_(float, "f32", K::Float32)
NPU_REPR_(alu::bf16, alu::bf16::type_name, K::Bfloat16)
NPU_REPR_(alu::f16, alu::f16::type_name, K::Float16)
NPU_REPR_(alu::f8_e4, alu::f8_e4::type_name, K::Float8e4m3)
NPU_REPR_(alu::f8_e5, alu::f8_e5::type_name, K::Float8e5m2)
NPU_REPR_(double, "f64", K::Float64)
NPU_REPR_(bool, "bool", K::Bool)
NPU_REPR_(alu::i4, alu::i4::type_name, K::Int4Decoded)
NPU_REPR_(alu::i5, alu::i5::type_name, K::RawInt5)
NPU_REPR_(std::int8_t, "i8", K::RawInt8, K::Int8)
NPU_REPR_(std::uint8_t, "u8", K::RawUint8, K::Uint8)
NPU_REPR_(alu::i9, alu::i9::type_name, K::RawInt9)
NPU_REPR_(std::int16_t, "i16", K::RawInt16)
NPU_REPR_(std::int32_t, "i32", K::RawInt32, K::Int32)
NPU_REPR_(std::int64_t, "i64", K::RawInt64)
NPU_REPR_(alu::di4, alu::di4::type_name, K::DoubleInt4)
#undef NPU_REPR_

template <class T>
base::Result<void> check_reference(const TensorLike& tensor) {
  if (!Repr<T>::serves(tensor.element_type.kind()))
    NPU_BAIL("Invalid type reference of `{}` to tensor of type `{}`", Repr<T>::name,
             base::debug_string(tensor.element_type));
  return {};
}

std::pair<ShapeWithStride, std::uint64_t> layout_of(const Shape& shape) {
  auto layout = shape::to_strided_layout(shape);
  return {ShapeWithStride{std::move(layout.sizes), std::move(layout.strides)}, layout.offset};
}

bool is_packed(ElementKind k) { return k == K::RawInt4 || k == K::Int4; }

[[noreturn]] void abort_with(const base::Error& error) { base::panic(error.message()); }

void check_or_abort(const TensorLike& tensor) {
  auto checked = tensor.check_quantization();
  if (!checked) abort_with(checked.error());
}

// The one per-tensor parameter of the RawInt4 value range.
ElementType with_raw_int4_range(ElementKind kind) {
  return ElementType::quantized(kind, {element::QuantizationParameter{-8.0, 7.0}});
}

}  // namespace

template <class T>
base::Result<base::NdView<T>> array_view(const TensorLike& tensor) {
  NPU_TRY(check_reference<T>(tensor));
  auto [layout, offset] = layout_of(tensor.shape);
  return tensor.buffer.array_view<T>(std::move(layout), offset);
}

template <class T>
base::Result<base::NdViewMut<T>> array_view_mut(TensorLike& tensor) {
  NPU_TRY(check_reference<T>(tensor));
  auto [layout, offset] = layout_of(tensor.shape);
  return tensor.buffer.array_view_mut<T>(std::move(layout), offset);
}

template <class T>
base::Result<base::NdArray<T>> to_array(const TensorLike& tensor) {
  if (is_packed(tensor.element_type.kind())) {
    auto [layout, offset] = layout_of(tensor.shape);
    Buffer unpacked = Buffer::from_vec(unpack_int4(tensor.buffer.as_bytes()));
    auto view = NPU_TRY(unpacked.array_view<T>(std::move(layout), offset));
    return view.to_owned();
  }
  auto view = NPU_TRY(array_view<T>(tensor));
  return view.to_owned();
}

#define NPU_TENSOR_INSTANTIATE_(T)                                             \
  template base::Result<base::NdView<T>> array_view<T>(const TensorLike&);     \
  template base::Result<base::NdViewMut<T>> array_view_mut<T>(TensorLike&);    \
  template base::Result<base::NdArray<T>> to_array<T>(const TensorLike&);
NPU_TENSOR_REPRESENTATIONS_(NPU_TENSOR_INSTANTIATE_)
#undef NPU_TENSOR_INSTANTIATE_

std::vector<std::uint8_t> unpack_int4(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    std::uint8_t low = b & 0x0F;
    out.push_back((low & 0x08) != 0 ? static_cast<std::uint8_t>(low | 0xF0) : low);
    std::uint8_t high = b >> 4;
    out.push_back((high & 0x08) != 0 ? static_cast<std::uint8_t>(high | 0xF0) : high);
  }
  return out;
}

Buffer pack_int4(std::span<const std::uint8_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() - values.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < values.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>((values[i] & 0x0F) | (values[i + 1] << 4)));
  if (i < values.size()) out.push_back(values[i] & 0x0F);
  return Buffer::from_vec(std::move(out));
}

void alloc_buffer(TensorLike& tensor) {
  tensor.buffer.clear();
  std::uint64_t n = shape::volume(tensor.shape);
  std::uint64_t bytes = 0;
  switch (tensor.element_type.kind()) {
    case K::RawInt4:
    case K::Int4: bytes = n - n / 2; break;
    case K::RawInt5: bytes = n; break;
    case K::RawInt9: {
      auto doubled = base::checked_mul(n, std::uint64_t{2});
      if (!doubled) base::panic("attempt to multiply with overflow");
      bytes = *doubled;
      break;
    }
    default: {
      auto total = base::checked_mul(n, tensor.element_type.size_in_bytes());
      if (!total) base::panic("attempt to multiply with overflow");
      bytes = *total;
    }
  }
  tensor.buffer = Buffer::with_capacity(bytes);
}

TensorLike into_int4(TensorLike tensor) {
  if (tensor.element_type.kind() != K::Int4Decoded) return tensor;
  tensor.element_type = ElementType::quantized(K::Int4, *tensor.element_type.quantization_info());
  if (tensor.buffer.size() != 0) {
    auto checked = tensor.set_buffer(pack_int4(tensor.buffer.as_bytes()));
    if (!checked) abort_with(checked.error());
  } else {
    check_or_abort(tensor);
  }
  return tensor;
}

TensorLike into_int4_decoded(TensorLike tensor) {
  switch (tensor.element_type.kind()) {
    case K::RawInt4: tensor.element_type = with_raw_int4_range(K::Int4Decoded); break;
    case K::Int4:
      tensor.element_type = ElementType::quantized(K::Int4Decoded, *tensor.element_type.quantization_info());
      break;
    default: return tensor;
  }
  if (tensor.buffer.size() != 0) {
    auto checked = tensor.set_buffer(Buffer::from_vec(unpack_int4(tensor.buffer.as_bytes())));
    if (!checked) abort_with(checked.error());
  } else {
    check_or_abort(tensor);
  }
  return tensor;
}

TensorLike into_double_int4(TensorLike tensor) {
  switch (tensor.element_type.kind()) {
    case K::RawInt4: tensor.element_type = with_raw_int4_range(K::DoubleInt4); break;
    case K::Int4:
      tensor.element_type = ElementType::quantized(K::DoubleInt4, *tensor.element_type.quantization_info());
      break;
    default: return tensor;
  }
  auto* buffer_shape = tensor.shape.get_if<shape::kinds::BufferShape>();
  if (buffer_shape == nullptr) base::panic("not implemented");
  auto scaled = buffer_shape->inner.scale_down(2, true);
  if (!scaled) abort_with(scaled.error());
  check_or_abort(tensor);
  return tensor;
}

}  // namespace npu::tensor
