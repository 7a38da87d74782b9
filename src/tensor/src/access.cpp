/*
 * Gives typed and raw access to a tensor's data: element views, owned arrays, buffer allocation,
 * conversion of 4-bit values between packed and one-per-byte form, and edits that fill, copy,
 * repeat or pad. A typed view first checks that the C++ representation serves the tensor's element
 * kind, then turns the shape into sizes, strides and an offset that the buffer checks and maps.
 * Packed 4-bit data has no view by element, so edits decode it to one value a byte, work on that
 * copy and pack the result again. Fills and copies of other kinds move plain storage words and
 * don't interpret the values. Wrong types and unsuitable shapes come back as errors, while a
 * buffer size that overflows panics.
 */
#include "npu/tensor/access.hpp"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/norvops.hpp"
#include "npu/shape/queries.hpp"

namespace npu::tensor {

namespace {

using K = ElementKind;

// The name a representation has in messages and the kinds it serves.
template <class T>
struct Repr;
// The primary template stays undefined, so a type without an entry here fails to compile. No entry
// lists RawInt4 or Int4, which is why check_reference refuses every view onto packed data.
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
  // The match is by kind, not by width: std::int32_t is accepted for RawInt32 and Int32 but
  // refused for Float32, although the elements are equally wide.
  if (!Repr<T>::serves(tensor.element_type.kind()))
    NPU_BAIL("Invalid type reference of `{}` to tensor of type `{}`", Repr<T>::name,
             base::debug_string(tensor.element_type));
  return {};
}

// Splits a shape's strided form into the sizes and strides of a view and the offset of its first
// element. Both count elements, not bytes; to_array relies on this when it applies the same layout
// to unpacked 4-bit data.
std::pair<ShapeWithStride, std::uint64_t> layout_of(const Shape& shape) {
  auto layout = shape::to_strided_layout(shape);
  return {ShapeWithStride{std::move(layout.sizes), std::move(layout.strides)}, layout.offset};
}

// True for the kinds that keep two values in a byte. Int4Decoded has one value a byte, and
// DoubleInt4 treats the pair as a single element, so neither belongs here.
bool is_packed(ElementKind k) { return k == K::RawInt4 || k == K::Int4; }

// For functions such as the into_* conversions, which return a plain TensorLike and so have no
// Result to carry the error.
[[noreturn]] void abort_with(const base::Error& error) { base::panic(error.message()); }

void check_or_abort(const TensorLike& tensor) {
  auto checked = tensor.check_quantization();
  if (!checked) abort_with(checked.error());
}

// The one per-tensor parameter of the RawInt4 value range.
ElementType with_raw_int4_range(ElementKind kind) {
  // -8 to 7 is the full range of a signed 4-bit value. RawInt4 has no quantization parameters to
  // hand on, so the quantized kinds made from it get this fixed range.
  return ElementType::quantized(kind, {element::QuantizationParameter{-8.0, 7.0}});
}

}  // namespace

// The view refers to the tensor's storage and does not own it, so it must not outlive that
// storage. The type is checked before the layout, so a wrong T is reported as such and not as a
// size problem.
template <class T>
base::Result<base::NdView<T>> array_view(const TensorLike& tensor) {
  NPU_TRY(check_reference<T>(tensor));
  auto [layout, offset] = layout_of(tensor.shape);
  return tensor.buffer.array_view<T>(std::move(layout), offset);
}

// Allocates nothing itself: on a cleared buffer a shape with elements does not fit, so set_array
// calls alloc_buffer first.
template <class T>
base::Result<base::NdViewMut<T>> array_view_mut(TensorLike& tensor) {
  NPU_TRY(check_reference<T>(tensor));
  auto [layout, offset] = layout_of(tensor.shape);
  return tensor.buffer.array_view_mut<T>(std::move(layout), offset);
}

template <class T>
base::Result<base::NdArray<T>> to_array(const TensorLike& tensor) {
  // Expanding to one byte per value makes the layout's element offsets usable as positions in the
  // bytes, which they are not while two values share a byte.
  if (is_packed(tensor.element_type.kind())) {
    auto [layout, offset] = layout_of(tensor.shape);
    Buffer unpacked = Buffer::from_vec(unpack_int4(tensor.buffer.as_bytes()));
    auto view = NPU_TRY(unpacked.array_view<T>(std::move(layout), offset));
    // `unpacked` dies with this scope, so the elements are copied out here instead of returning
    // the view.
    return view.to_owned();
  }
  auto view = NPU_TRY(array_view<T>(tensor));
  return view.to_owned();
}

// The tensor takes over the array's sizes and gets a new buffer. Only a failure of set_sizes
// leaves the tensor as it was; any later error finds the new shape already in place and the old
// data gone.
template <class T>
base::Result<void> set_array(TensorLike& tensor, const base::NdArray<T>& array) {
  Shape resized = tensor.shape;
  NPU_TRY(shape::set_sizes(resized, array.sizes()));
  tensor.shape = std::move(resized);
  tensor.buffer.clear();
  if (is_packed(tensor.element_type.kind())) {
    // Decided at compile time because the recursive call below takes an array of alu::i4, so that
    // branch compiles only when T is alu::i4.
    if constexpr (!std::is_same_v<T, alu::i4>) {
      NPU_BAIL("a packed 4-bit tensor of type `{}` is written from `{}` arrays, not `{}`",
               base::debug_string(tensor.element_type), Repr<alu::i4>::name, Repr<T>::name);
    } else {
      // Written one value a byte, then packed once.
      TensorLike decoded = into_int4_decoded(tensor);
      // `decoded` is of kind Int4Decoded, which is not packed, so the recursion goes one level
      // deep and takes the plain path at the end of this function.
      NPU_TRY(set_array<alu::i4>(decoded, array));
      // Only the buffer of the packed result is taken. The tensor thereby keeps its own element
      // type, while into_int4 on its own would turn a RawInt4 tensor into Int4.
      return tensor.replace_buffer(into_int4(std::move(decoded)).buffer);
    }
  }
  alloc_buffer(tensor);
  auto view = NPU_TRY(array_view_mut<T>(tensor));
  view.assign_broadcast(array.view());
  // The quantization parameters were not touched above, so they have to be checked against the new
  // sizes.
  return tensor.check_quantization();
}

// The template bodies live in this source file, so other files can link only against the
// instantiations made here. A new representation needs an entry in the list as well as a Repr.
#define NPU_TENSOR_INSTANTIATE_(T)                                                \
  template base::Result<base::NdView<T>> array_view<T>(const TensorLike&);        \
  template base::Result<base::NdViewMut<T>> array_view_mut<T>(TensorLike&);       \
  template base::Result<base::NdArray<T>> to_array<T>(const TensorLike&);         \
  template base::Result<void> set_array<T>(TensorLike&, const base::NdArray<T>&);
NPU_TENSOR_REPRESENTATIONS_(NPU_TENSOR_INSTANTIATE_)
#undef NPU_TENSOR_INSTANTIATE_

std::vector<std::uint8_t> unpack_int4(std::span<const std::uint8_t> bytes) {
  // The low nibble comes first, and each nibble is sign-extended to a byte: 0xF3 gives 0x03 and
  // 0xFF, that is 3 and -1. The result always has twice as many bytes as the input, so a tensor of
  // 3 values, stored in 2 bytes, unpacks to 4 values, the last one being filler.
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
  // Half the count rounded up, in a form that cannot overflow: 5 values need 5 - 2 = 3 bytes.
  out.reserve(values.size() - values.size() / 2);
  std::size_t i = 0;
  // The first value of a pair goes to the low nibble and the upper bits of both are dropped, so
  // 0x03 and 0xFF become 0xF3. Testing i + 1 keeps empty input from wrapping, as size() - 1 would.
  for (; i + 1 < values.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>((values[i] & 0x0F) | (values[i + 1] << 4)));
  // An odd last value leaves the high nibble 0.
  if (i < values.size()) out.push_back(values[i] & 0x0F);
  return Buffer::from_vec(std::move(out));
}

// Gives the tensor a new buffer sized from its shape's volume and its element kind. The contents
// are not set, so the caller has to write each element before it is read. Clearing first lets the
// old block go, if nobody else holds it, before the new one is allocated.
void alloc_buffer(TensorLike& tensor) {
  tensor.buffer.clear();
  std::uint64_t n = shape::volume(tensor.shape);
  std::uint64_t bytes = 0;
  switch (tensor.element_type.kind()) {
    case K::RawInt4:
    case K::Int4: bytes = n - n / 2; break;
    case K::RawInt5: bytes = n; break;
    // Each RawInt9 value sits in a 16-bit word, so 10 values take 20 bytes. The width has to agree
    // with the one in with_storage_word.
    case K::RawInt9: {
      auto doubled = base::checked_mul(n, std::uint64_t{2});
      if (!doubled) base::panic("attempt to multiply with overflow");
      bytes = *doubled;
      break;
    }
    default: {
      // A wrapped product would yield a buffer far too small for the shape, so overflow stops
      // here.
      auto total = base::checked_mul(n, tensor.element_type.size_in_bytes());
      if (!total) base::panic("attempt to multiply with overflow");
      bytes = *total;
    }
  }
  tensor.buffer = Buffer::with_capacity(bytes);
}

// Packs an Int4Decoded tensor and returns other kinds unchanged. The type is switched before
// set_buffer, so the packed bytes meet the packed type.
TensorLike into_int4(TensorLike tensor) {
  if (tensor.element_type.kind() != K::Int4Decoded) return tensor;
  tensor.element_type = ElementType::quantized(K::Int4, *tensor.element_type.quantization_info());
  // A tensor may have a type and shape but no data. Then only the type changes, and the
  // quantization is still checked.
  if (tensor.buffer.size() != 0) {
    auto checked = tensor.set_buffer(pack_int4(tensor.buffer.as_bytes()));
    if (!checked) abort_with(checked.error());
  } else {
    check_or_abort(tensor);
  }
  return tensor;
}

// The counterpart of into_int4: Int4 keeps its quantization parameters, RawInt4 gets the fixed
// range, and other kinds come back unchanged. The tensor is passed by value, so a caller that
// passes an lvalue keeps its original.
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

// Reinterprets the packed bytes without touching them: two neighbouring 4-bit values become one
// element, so only the type changes and the shape is scaled down by 2. Kinds that are not packed
// come back unchanged.
TensorLike into_double_int4(TensorLike tensor) {
  switch (tensor.element_type.kind()) {
    case K::RawInt4: tensor.element_type = with_raw_int4_range(K::DoubleInt4); break;
    case K::Int4:
      tensor.element_type = ElementType::quantized(K::DoubleInt4, *tensor.element_type.quantization_info());
      break;
    default: return tensor;
  }
  // The pointer refers into `tensor`, so scale_down changes the tensor's own shape in place. Any
  // other kind of shape panics.
  auto* buffer_shape = tensor.shape.get_if<shape::kinds::BufferShape>();
  if (buffer_shape == nullptr) base::panic("not implemented");
  auto scaled = buffer_shape->inner.scale_down(2, true);
  if (!scaled) abort_with(scaled.error());
  check_or_abort(tensor);
  return tensor;
}

// ---------------------------------------------------------------------------
// Data edits

namespace {

// Calls fn with a value of the representation that serves `kind`; the
// packed 4-bit kinds are read and written as `alu::i4`.
template <class Fn>
decltype(auto) with_representation(ElementKind kind, Fn&& fn) {
  // The value passed to fn serves only to carry its type. All calls must return the same type, and
  // a new element kind needs a case here, or it ends in base::unreachable.
  switch (kind) {
    case K::Float32: return fn(float{});
    case K::Bfloat16: return fn(alu::bf16{});
    case K::Float16: return fn(alu::f16{});
    case K::Float8e4m3: return fn(alu::f8_e4{});
    case K::Float8e5m2: return fn(alu::f8_e5{});
    case K::Float64: return fn(double{});
    case K::Bool: return fn(bool{});
    case K::RawInt4:
    case K::Int4:
    case K::Int4Decoded: return fn(alu::i4{});
    case K::RawInt5: return fn(alu::i5{});
    case K::RawInt8:
    case K::Int8: return fn(std::int8_t{});
    case K::RawUint8:
    case K::Uint8: return fn(std::uint8_t{});
    case K::RawInt9: return fn(alu::i9{});
    case K::RawInt16: return fn(std::int16_t{});
    case K::RawInt32:
    case K::Int32: return fn(std::int32_t{});
    case K::RawInt64: return fn(std::int64_t{});
    case K::DoubleInt4: return fn(alu::di4{});
  }
  base::unreachable();
}

// The storage word of an element kind that is not packed: RawInt5 and
// RawInt9 by kind, the others by their byte size. Calls fn with a word of
// that width, or fails with "unknown element type: <type>".
template <class Fn>
base::Result<void> with_storage_word(const ElementType& type, Fn&& fn) {
  // Only the width matters, since bits are moved and not interpreted; Float32 and Int32 both
  // travel as std::uint32_t. Exactly one call of fn is made at most, so callers may move their
  // arguments into it.
  std::uint64_t width = 0;
  switch (type.kind()) {
    case K::RawInt5: width = 1; break;
    case K::RawInt9: width = 2; break;
    default: width = type.size_in_bytes();
  }
  switch (width) {
    case 1: return fn(std::uint8_t{});
    case 2: return fn(std::uint16_t{});
    case 4: return fn(std::uint32_t{});
    case 8: return fn(std::uint64_t{});
    default: NPU_BAIL("unknown element type: {}", base::display_string(type));
  }
}

// W must be one of the words with_storage_word passes on, because the last branch treats any other
// size as 64 bits.
template <class W>
W pad_bits(const ElementType& type, const element::PadValue& pad) {
  if constexpr (sizeof(W) == 1) return type.pad_value_bits_u8(pad);
  else if constexpr (sizeof(W) == 2) return type.pad_value_bits_u16(pad);
  else if constexpr (sizeof(W) == 4) return type.pad_value_bits_u32(pad);
  else return type.pad_value_bits_u64(pad);
}

// Works on an owned copy, since set_array drops the tensor's buffer before it writes. An axis of
// size 3 with `times` 2 ends up with size 6, holding the old content twice in a row.
template <class T>
base::Result<void> repeat_as(TensorLike& tensor, std::size_t axis, std::uint64_t times) {
  base::NdArray<T> array = NPU_TRY(to_array<T>(tensor));
  // The `times` views of one array, joined without building the list.
  auto joined = base::concatenate<T>(axis, array.view(), times);
  if (!joined) NPU_BAIL("{}", joined.error().message);
  return set_array<T>(tensor, *joined);
}

}  // namespace

// Packed tensors run as alu::i4, the one representation set_array accepts for them.
base::Result<void> repeat_along_axis(TensorLike& tensor, axis::AxisIndex axis, std::uint64_t times) {
  return with_representation(tensor.element_type.kind(), [&]<class T>(T) {
    return repeat_as<T>(tensor, std::size_t{axis.value}, times);
  });
}

base::Result<void> fill_region(TensorLike& tensor, shape::StridedShape region, const element::PadValue& pad) {
  if (is_packed(tensor.element_type.kind())) {
    // The pattern of the tensor's own type, written into its decoded bytes.
    const std::uint8_t bits = tensor.element_type.pad_value_bits_u8(pad);
    // One value now takes one byte, so the region's element positions index the bytes directly.
    // The tensor is assigned only after the filled copy has been packed again.
    TensorLike decoded = into_int4_decoded(tensor);
    shape::norvops::fill_strided<std::uint8_t>(std::move(region), bits, decoded.buffer.data_mut<std::uint8_t>());
    tensor = into_int4(std::move(decoded));
    return {};
  }
  return with_storage_word(tensor.element_type, [&]<class W>(W) -> base::Result<void> {
    shape::norvops::fill_strided<W>(std::move(region), pad_bits<W>(tensor.element_type, pad),
                                    tensor.buffer.data_mut<W>());
    return {};
  });
}

// Bits are copied without conversion, which is why both tensors must have the same element type.
// The regions count elements within each tensor's own storage.
base::Result<void> copy_region(const TensorLike& source, shape::StridedShape source_region, TensorLike& destination,
                               shape::StridedShape destination_region) {
  if (!same_element_type(source.element_type, destination.element_type))
    NPU_BAIL("element types of source and destination should be same");
  if (is_packed(source.element_type.kind())) {
    // A region may begin in the middle of a byte, as element 3 is the high nibble of byte 1, so
    // both tensors are decoded as a whole, however small the region is.
    const TensorLike from = into_int4_decoded(source);
    TensorLike to = into_int4_decoded(destination);
    shape::norvops::copy_strided<std::uint8_t>(std::move(source_region), from.buffer.data<std::uint8_t>(),
                                               std::move(destination_region), to.buffer.data_mut<std::uint8_t>());
    destination = into_int4(std::move(to));
    return {};
  }
  return with_storage_word(source.element_type, [&]<class W>(W) -> base::Result<void> {
    shape::norvops::copy_strided<W>(std::move(source_region), source.buffer.data<W>(), std::move(destination_region),
                                    destination.buffer.data_mut<W>());
    return {};
  });
}

namespace {

// The strided form of a shape as a region: its axes and its base, which
// must not be negative.
shape::StridedShape region_of(const Shape& shape) {
  shape::StridedAxes form = shape::to_strided_axes(shape);
  return shape::StridedShape{std::move(form.axes), base::strict_narrow<std::uint64_t>(form.base)};
}

// Narrows the axis at `position` to begin .. end - 1 and moves the offset to
// its first position.
void narrow_axis(shape::StridedShape& region, std::size_t position, std::uint64_t begin, std::uint64_t end) {
  axis::StridedAxis& a = base::at(region.axes, position);
  a.slice(begin, end);
  // `begin` counts positions on the axis while the offset counts elements: begin 2 with stride 12
  // moves the offset by 24. The sum is signed because strides are; only the final offset must not
  // be negative.
  const std::int64_t moved = base::strict_mul(base::strict_narrow<std::int64_t>(begin), a.stride);
  region.offset = base::strict_narrow<std::uint64_t>(
      base::strict_add(base::strict_narrow<std::int64_t>(region.offset), moved));
}

}  // namespace

// Builds a larger tensor, copies the old data into a window of it and fills the bands around that
// window. For an axis of size 4 with before 1 and after 2, the new size is 7, the data sits at 1
// to 4, and the bands cover 0 and 5 to 6. An axis should appear in one entry only, as window and
// bands are worked out entry by entry. On an error the tensor stays unchanged.
base::Result<void> pad(TensorLike& tensor, std::span<const PaddingEntry> entries, const element::PadValue& pad) {
  if (entries.empty()) return {};
  const bool strided_kind = tensor.shape.is<shape::kinds::StridedShape>() ||
                            tensor.shape.is<shape::kinds::BufferStridedShape>();
  // A zero stride puts all positions of an axis on the same storage, so data and padding would
  // overwrite each other.
  auto has_zero_stride = [&] {
    const std::vector<std::uint64_t> strides = shape::strides(tensor.shape);
    return std::find(strides.begin(), strides.end(), std::uint64_t{0}) != strides.end();
  };
  // Tested before entries that add nothing are dropped, so such a shape is refused even when all
  // amounts are zero; only an empty list passes.
  if (strided_kind || has_zero_stride())
    NPU_BAIL("Padding to (Buffer)StridedShape may occur invalid buffer manipulation.");
  std::vector<PaddingEntry> grown;
  for (const PaddingEntry& e : entries)
    if (e.before != 0 || e.after != 0) grown.push_back(e);
  if (grown.empty()) return {};

  TensorLike padded = tensor.clone_without_buffer();
  for (const PaddingEntry& e : grown) {
    std::uint64_t& size = shape::index_mut(padded.shape, e.axis);
    size = base::strict_add(base::strict_add(size, e.before), e.after);
  }
  alloc_buffer(padded);

  // The old size of an entry's axis, and the end of its window.
  auto old_size = [&](const PaddingEntry& e) { return shape::index(tensor.shape, e.axis); };
  // Starts as the whole padded shape and is narrowed on the grown axes alone. Axes without an
  // entry keep their full extent, so the window ends up with the sizes of the source.
  shape::StridedShape window = region_of(padded.shape);
  for (const PaddingEntry& e : grown)
    narrow_axis(window, e.axis.value, e.before, base::strict_add(e.before, old_size(e)));
  NPU_TRY(copy_region(tensor, region_of(tensor.shape), padded, std::move(window)));
  // A band spans the full padded extent of the other axes, which covers the corners too. Where two
  // bands cross, the same value is written twice; no band touches the data window.
  for (const PaddingEntry& e : grown) {
    if (e.before == 0) continue;
    shape::StridedShape band = region_of(padded.shape);
    narrow_axis(band, e.axis.value, 0, e.before);
    NPU_TRY(fill_region(padded, std::move(band), pad));
  }
  for (const PaddingEntry& e : grown) {
    if (e.after == 0) continue;
    const std::uint64_t end_of_data = base::strict_add(e.before, old_size(e));
    shape::StridedShape band = region_of(padded.shape);
    narrow_axis(band, e.axis.value, end_of_data, base::strict_add(end_of_data, e.after));
    NPU_TRY(fill_region(padded, std::move(band), pad));
  }
  // Has to stay last, because old_size and the copy read the shape and data of the old tensor.
  tensor = std::move(padded);
  return {};
}

}  // namespace npu::tensor
