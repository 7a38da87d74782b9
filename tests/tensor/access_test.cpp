/*
 * Exercises typed reads and writes of tensor storage, the 4-bit codec, the shape queries that turn
 * a shape into sizes and strides, and the 16-bit float conversions. A typical test builds a tensor
 * from an element type, a shape and raw bytes, opens it with array_view, array_view_mut or
 * to_array, and compares values, bytes or the exact message. A wrong element type or a too short
 * buffer comes back as an error in the result, while a broken element pattern or an unsupported
 * shape panics and is caught as text by panic_message. Literal byte lists for wider elements
 * assume a little-endian host.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/alu/float16.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tensor/access.hpp"

namespace npu::tensor {
namespace {

using element::QuantizationParameter;
using testing::panic_message;
using testing::plain;
using testing::sizes;

// A single parameter keeps the type per-tensor; into_int4_decoded panics when a type carries two,
// as the re-encoding test shows.
ElementType quant(ElementKind k) { return ElementType::quantized(k, {QuantizationParameter{-1, 1}}); }

// Puts the given bytes in place of whatever buffer from_shape set up, without comparing their
// length with the shape. Tests rely on that to build tensors whose storage is too short.
TensorLike tensor_of(ElementType type, Shape shape, std::vector<std::uint8_t> bytes) {
  TensorLike t = TensorLike::from_shape(std::move(shape), std::move(type));
  t.buffer = Buffer::from_vec(std::move(bytes));
  return t;
}

// Copies the values in host byte order, so a uint16_t 0xFF00 becomes the bytes 00 FF on a
// little-endian machine.
template <class T>
std::vector<std::uint8_t> bytes_of(std::vector<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  // An empty vector may return a null data pointer, which memcpy must not be given even for a
  // length of zero.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// ---------------------------------------------------------------------------
// Views

TEST(TypedAccess, F32ViewOverTheLayout) {
  std::vector<float> values{0, 1, 2, 3, 4, 5};
  TensorLike t = tensor_of(plain(ElementKind::Float32), sizes({2, 3}), bytes_of(values));
  auto view = array_view<float>(t);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->sizes(), (std::vector<std::uint64_t>{2, 3}));
  // With strides {3, 1} the index {1, 2} lands on element 1*3 + 2*1 = 5, the last one.
  EXPECT_EQ(view->get({1, 2}), 5.0f);
  EXPECT_EQ(view->to_vec(), values);

  // Six floats need 24 bytes and the buffer has 20, so the view is refused as a whole when it is
  // opened, not at the first element out of range.
  TensorLike short_window = tensor_of(plain(ElementKind::Float32), sizes({2, 3}), std::vector<std::uint8_t>(20));
  EXPECT_EQ(array_view<float>(short_window).error().message(),
            "shape range(24) exceeds the buffer(20):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }");
  // The trailing 1 is an offset counted in elements. The last element sits at 1 + 1*3 + 2*1 = 6,
  // so the range ends after 7 floats, or 28 bytes. The message prints just shape and stride, so
  // the offset shows up solely in the larger range.
  shape::StridedShape strided{{axis::StridedAxis{axis::AxisTag::none(), 2, 3}, axis::StridedAxis{axis::AxisTag::none(), 3, 1}}, 1};
  TensorLike offset = tensor_of(plain(ElementKind::Float32), Shape(strided), std::vector<std::uint8_t>(24));
  EXPECT_EQ(array_view<float>(offset).error().message(),
            "shape range(28) exceeds the buffer(24):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }");
}

// The narrow signed kinds keep one element a byte (a word for RawInt9); a
// stored pattern that is no sign-extended value fails with the value type's
// assertion in every typed read, instead of yielding a value out of range.
TEST(TypedAccess, NarrowSignedElementsReadThroughTheirBitRule) {
  // Each rule masks the sign bit and all bits above it, and demands that they are all set or all
  // clear. For i5, 0x0F & 0xF0 is 0x00 and passes, while 0x10 & 0xF0 is 0x10 and fails.
  const std::string i4_rule = "assertion failed: &[0b11111000, 0b00000000].contains(&(n & 0b11111000))";
  const std::string i5_rule = "assertion failed: &[0xf0, 0x00].contains(&(n & 0xf0))";
  const std::string i9_rule = "assertion failed: &[0xff00, 0x0000].contains(&(n & 0xff00))";

  // 0xF0 and 0x0F are the two ends of the five-bit range, -16 and 15, stored as sign-extended
  // bytes.
  TensorLike i5_ok = tensor_of(plain(ElementKind::RawInt5), sizes({3}), {0xF0, 0x0F, 0x00});
  auto i5_values = to_array<alu::i5>(i5_ok);
  ASSERT_TRUE(i5_values.has_value());
  EXPECT_EQ(i5_values->data()[0].value(), -16);
  EXPECT_EQ(i5_values->data()[1].value(), 15);
  // 0x10 would read as 16, one past the largest five-bit value.
  TensorLike i5_bad = tensor_of(plain(ElementKind::RawInt5), sizes({2}), {0x00, 0x10});
  EXPECT_EQ(panic_message([&] { (void)to_array<alu::i5>(i5_bad); }), i5_rule);
  // Opening the view does not look at the elements; the check runs when one is fetched. That is
  // why get({0}) on the same view type still works below.
  EXPECT_EQ(panic_message([&] { (void)array_view<alu::i5>(i5_bad)->get({1}); }), i5_rule);
  EXPECT_EQ(array_view<alu::i5>(i5_bad)->get({0}).value(), 0);  // only the broken element fails
  // The writable view's for_each hands out values as well, so it meets the same assertion on the
  // second element.
  EXPECT_EQ(panic_message([&] { array_view_mut<alu::i5>(i5_bad)->for_each([](alu::i5) {}); }), i5_rule);

  // 0xF8 and 0x07 are -8 and 7, the limits of a signed 4-bit value. The bad tensor below holds
  // 0x08, which would be 8 and has bit 3 set without the bits above it.
  TensorLike i4_ok = tensor_of(quant(ElementKind::Int4Decoded), sizes({2}), {0xF8, 0x07});
  EXPECT_EQ(array_view<alu::i4>(i4_ok)->get({0}).value(), -8);
  TensorLike i4_bad = tensor_of(quant(ElementKind::Int4Decoded), sizes({2}), {0x07, 0x08});
  EXPECT_EQ(panic_message([&] { (void)array_view<alu::i4>(i4_bad)->to_vec(); }), i4_rule);

  // Nine-bit elements take a 16-bit word: 0xFF00 is -256 and 0x00FF is 255. The failing 0x0100
  // further down would be 256, one too many.
  TensorLike i9_ok = tensor_of(plain(ElementKind::RawInt9), sizes({2}), bytes_of<std::uint16_t>({0xFF00, 0x00FF}));
  auto i9_values = to_array<alu::i9>(i9_ok);
  ASSERT_TRUE(i9_values.has_value());
  EXPECT_EQ(i9_values->data()[0].value(), -256);
  EXPECT_EQ(i9_values->data()[1].value(), 255);
  TensorLike i9_bad = tensor_of(plain(ElementKind::RawInt9), sizes({1}), bytes_of<std::uint16_t>({0x0100}));
  EXPECT_EQ(panic_message([&] { (void)to_array<alu::i9>(i9_bad); }), i9_rule);

  // Writes store the value's own pattern, which reads back.
  TensorLike written = tensor_of(plain(ElementKind::RawInt5), sizes({1}), {0x00});
  // 0xF3 is 243 as an unsigned byte, and 243 - 256 = -13 as a signed one.
  array_view_mut<alu::i5>(written)->set({0}, alu::i5::from_bits(0xF3));
  EXPECT_EQ(to_array<alu::i5>(written)->data()[0].value(), -13);
}

// The element type must match in kind, not just in width: a byte-wide u8 is refused on RawInt8,
// and i32 on Float32, although the sizes agree. Quantized and raw forms of the same integer both
// accept it.
TEST(TypedAccess, TypeReferenceChecks) {
  TensorLike raw8 = tensor_of(plain(ElementKind::RawInt8), sizes({2}), {1, 2});
  EXPECT_EQ(array_view<std::uint8_t>(raw8).error().message(),
            "Invalid type reference of `u8` to tensor of type `RawInt8`");
  EXPECT_TRUE(array_view<std::int8_t>(raw8).has_value());
  TensorLike raw32 = tensor_of(plain(ElementKind::RawInt32), sizes({1}), std::vector<std::uint8_t>(4));
  TensorLike q32 = tensor_of(quant(ElementKind::Int32), sizes({1}), std::vector<std::uint8_t>(4));
  TensorLike f32 = tensor_of(plain(ElementKind::Float32), sizes({1}), std::vector<std::uint8_t>(4));
  EXPECT_TRUE(array_view_mut<std::int32_t>(raw32).has_value());
  EXPECT_TRUE(array_view_mut<std::int32_t>(q32).has_value());
  // This second handle makes the block shared. Had the failed call below detached f32's buffer
  // before checking the type, the count would have dropped to 1.
  Buffer shared = f32.buffer;
  EXPECT_EQ(array_view_mut<std::int32_t>(f32).error().message(),
            "Invalid type reference of `i32` to tensor of type `Float32`");
  EXPECT_EQ(shared.use_count(), 2);  // not made unique on failure
  // Packed Int4 keeps two elements in a byte, so no single element has an address of its own and a
  // view cannot be formed. to_array serves this kind by unpacking it first.
  TensorLike int4 = tensor_of(quant(ElementKind::Int4), sizes({3}), {0x21, 0x0F});
  auto refused = array_view<alu::i4>(int4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Invalid type reference of `npu_alu::types::i4` to tensor of type `" +
                                           base::debug_string(int4.element_type) + "`");
}

// Writes two values through the writable view and reads them back, for
// every representation.
template <class T>
void round_trip(ElementType type, T a, T b) {
  // Starting from zeroed storage means neither value can be found there by chance, unless its own
  // bytes are zero.
  TensorLike t = tensor_of(std::move(type), sizes({2}), std::vector<std::uint8_t>(2 * sizeof(T), 0));
  auto view = array_view_mut<T>(t);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  // Both writes go through one view; the values are then read by to_array on the tensor, so they
  // must have reached the tensor's current buffer and not a detached copy.
  view->set({0}, a);
  view->set({1}, b);
  auto back = to_array<T>(t);
  ASSERT_TRUE(back.has_value());
  // Compares with the type's own equality, so a NaN would be a poor choice of argument wherever
  // that equality follows floating-point rules.
  EXPECT_TRUE(back->get({0}) == a && back->get({1}) == b) << base::debug_string(t.element_type);
  // Little-endian bytes.
  std::vector<std::uint8_t> expected(2 * sizeof(T));
  // The expected bytes are the in-memory form of the two values, side by side with no gap. This
  // catches a value that is converted on the way in and converted back on the way out.
  std::memcpy(expected.data(), &a, sizeof(T));
  std::memcpy(expected.data() + sizeof(T), &b, sizeof(T));
  auto got = t.buffer.as_bytes();
  // This form of std::equal takes its length from the first range, so expected must be at least as
  // long; both are 2 * sizeof(T) bytes here.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << base::debug_string(t.element_type);
}

// Many of the pairs sit at the limits of their type, such as -128 and 127 or INT64_MIN and
// INT64_MAX, where a wrong width or a lost sign shows. For the narrow signed kinds the bit
// patterns must be sign-extended, or the read back would panic.
TEST(TypedAccess, EveryRepresentationReadsAndWrites) {
  round_trip<float>(plain(ElementKind::Float32), 1.5f, -2.0f);
  round_trip<double>(plain(ElementKind::Float64), 0.25, -8.0);
  round_trip<alu::bf16>(plain(ElementKind::Bfloat16), alu::bf16::from_f32(1.0f), alu::bf16::from_f32(-0.5f));
  round_trip<alu::f16>(plain(ElementKind::Float16), alu::f16::from_f32(1.0f), alu::f16::from_f32(65504.0f));
  round_trip<alu::f8_e4>(plain(ElementKind::Float8e4m3), alu::f8_e4::from_bits(0x38), alu::f8_e4::from_bits(0x7E));
  // 0x80 has just the sign bit set, a negative zero. The byte comparison in round_trip notices if
  // that sign is dropped, even where equality treats both zeros alike.
  round_trip<alu::f8_e5>(plain(ElementKind::Float8e5m2), alu::f8_e5::from_bits(0x3C), alu::f8_e5::from_bits(0x80));
  round_trip<bool>(plain(ElementKind::Bool), true, false);
  round_trip<alu::i4>(quant(ElementKind::Int4Decoded), alu::i4::from_bits(0xF8), alu::i4::from_bits(0x07));
  round_trip<alu::i5>(plain(ElementKind::RawInt5), alu::i5::from_bits(0xF0), alu::i5::from_bits(0x0F));
  round_trip<std::int8_t>(plain(ElementKind::RawInt8), -128, 127);
  round_trip<std::int8_t>(quant(ElementKind::Int8), -1, 1);
  round_trip<std::uint8_t>(plain(ElementKind::RawUint8), 0, 255);
  round_trip<std::uint8_t>(quant(ElementKind::Uint8), 7, 200);
  round_trip<alu::i9>(plain(ElementKind::RawInt9), alu::i9::from_bits(0xFF00), alu::i9::from_bits(0x00FF));
  round_trip<std::int16_t>(plain(ElementKind::RawInt16), -300, 300);
  round_trip<std::int32_t>(plain(ElementKind::RawInt32), -70000, 70000);
  round_trip<std::int32_t>(quant(ElementKind::Int32), 5, -5);
  round_trip<std::int64_t>(plain(ElementKind::RawInt64), INT64_MIN, INT64_MAX);
  round_trip<alu::di4>(quant(ElementKind::DoubleInt4), alu::di4::from_bits(0x7F), alu::di4::from_bits(0x88));
}

TEST(TypedAccess, UnalignedAdoptedBytes) {
  // A window starting one byte into an adopted vector: typed access must
  // not depend on the address's alignment.
  std::vector<std::uint8_t> bytes(1 + 8);
  // The value goes in at byte 1, and the copy has to happen before the vector is moved into the
  // buffer.
  double value = 3.25;
  std::memcpy(bytes.data() + 1, &value, 8);
  shape::StridedShape one{{axis::StridedAxis{axis::AxisTag::none(), 1, 1}}, 0};
  TensorLike t = TensorLike::from_shape(Shape(one), plain(ElementKind::Float64));
  // The window starts at offset 1 and runs for 8 bytes. The vector's allocation is aligned for a
  // double, so one byte further on is certain to be misaligned.
  t.buffer = Buffer::from_vec(std::move(bytes)).window(1, 8);
  EXPECT_EQ(array_view<double>(t)->get({0}), 3.25);
}

TEST(TypedAccess, WritesCopyASharedBlockFirst) {
  TensorLike first = tensor_of(plain(ElementKind::RawInt16), sizes({2}), {1, 0, 2, 0});
  // Copying a tensor shares its block; no bytes are duplicated until one of the two is written.
  TensorLike copy = first;
  EXPECT_EQ(&copy.buffer.block(), &first.buffer.block());
  // The write gives the copy a block of its own, so the first tensor still reads 1. The bytes {1,
  // 0, 2, 0} are the little-endian words 1 and 2.
  array_view_mut<std::int16_t>(copy)->set({0}, 9);
  EXPECT_EQ(array_view<std::int16_t>(first)->get({0}), 1);
  EXPECT_EQ(array_view<std::int16_t>(copy)->get({0}), 9);
  EXPECT_NE(&copy.buffer.block(), &first.buffer.block());
}

// ---------------------------------------------------------------------------
// 4-bit data

TEST(Int4, Codec) {
  // The low nibble comes first and each nibble is sign-extended to a byte: 0x8F yields F, which
  // becomes 0xFF (-1), then 8, which becomes 0xF8 (-8).
  EXPECT_EQ(unpack_int4(std::vector<std::uint8_t>{0x8F}), (std::vector<std::uint8_t>{0xFF, 0xF8}));
  EXPECT_EQ(unpack_int4(std::vector<std::uint8_t>{0x21}), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(unpack_int4({}).empty());
  auto packed = [](std::vector<std::uint8_t> v) {
    // Packing keeps the low nibble of each byte, the first value going low: 0xFF and 0xF8 give
    // 0x8F. An odd count leaves the last high nibble zero, so {1, 2, 3} ends in 0x03.
    Buffer b = pack_int4(v);
    auto bytes = b.as_bytes();
    EXPECT_EQ(b.offset(), 0u);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(packed({0xFF, 0xF8}), (std::vector<std::uint8_t>{0x8F}));
  EXPECT_EQ(packed({1, 2, 3}), (std::vector<std::uint8_t>{0x21, 0x03}));
  EXPECT_TRUE(packed({}).empty());

  // Unpacking some bytes of a longer run is the codec over a sub-span: skip
  // the leading bytes, take at most the count asked for.
  const std::vector<std::uint8_t> run{0x21, 0xF7, 0x43};
  const auto part = [&](std::size_t skip, std::size_t take) {
    const std::span<const std::uint8_t> bytes(run);
    // Clamping the start keeps subspan within its precondition, since an offset beyond the end is
    // undefined. For part(4, 1) the start becomes 3 and the count min(1, 0) = 0, which gives an
    // empty result.
    const std::size_t from = std::min(skip, bytes.size());
    return unpack_int4(bytes.subspan(from, std::min(take, bytes.size() - from)));
  };
  EXPECT_EQ(part(1, 1), (std::vector<std::uint8_t>{7, 0xFF}));
  // Five bytes are asked for but two remain after the skip: 0xF7 gives 7 and 0xFF, then 0x43 gives
  // 3 and 4.
  EXPECT_EQ(part(1, 5), (std::vector<std::uint8_t>{7, 0xFF, 3, 4}));
  EXPECT_TRUE(part(4, 1).empty());
}

TEST(Int4, ToArrayUnpacks) {
  // Three elements occupy two bytes. The second byte supplies -1 from its low nibble, and its high
  // nibble is padding that must not appear in the array.
  TensorLike t = tensor_of(quant(ElementKind::Int4), sizes({3}), {0x21, 0x0F});
  auto values = to_array<alu::i4>(t);
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->data().size(), 3u);
  EXPECT_EQ(values->data()[0].value(), 1);
  EXPECT_EQ(values->data()[1].value(), 2);
  EXPECT_EQ(values->data()[2].value(), -1);
  // The bound is the unpacked length.
  TensorLike too_long = tensor_of(plain(ElementKind::RawInt4), sizes({5}), {0x21, 0x0F});
  EXPECT_EQ(to_array<alu::i4>(too_long).error().message(),
            "shape range(5) exceeds the buffer(4):\nShapeWithStride { shape: [5], stride: [1] }");
}

TEST(Int4, AllocBufferSizes) {
  struct Case {
    ElementType type;
    std::uint64_t bytes;
  };
  // Five elements need (5 + 1) / 2 = 3 bytes when packed two to a byte, 5 at one byte each, 10 as
  // 16-bit words for RawInt9 and 20 as floats.
  for (const auto& c : std::vector<Case>{{plain(ElementKind::RawInt4), 3},
                                        {quant(ElementKind::Int4), 3},
                                        {plain(ElementKind::RawInt5), 5},
                                        {quant(ElementKind::Int4Decoded), 5},
                                        {quant(ElementKind::DoubleInt4), 5},
                                        {plain(ElementKind::Bool), 5},
                                        {plain(ElementKind::RawInt9), 10},
                                        {plain(ElementKind::Float32), 20}}) {
    TensorLike t = tensor_of(c.type, sizes({5}), {1});
    alloc_buffer(t);
    EXPECT_EQ(t.buffer.size(), c.bytes) << base::debug_string(c.type);
    // The block has to begin on a 4096-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.buffer.block().address()) % 4096, 0u);
  }
}

TEST(Int4, ReEncodings) {
  // Decoded elements take a byte each, so 1, 2 and 0xFF pack into 0x21 and 0x0F, the last high
  // nibble being zero padding.
  TensorLike decoded = tensor_of(quant(ElementKind::Int4Decoded), sizes({3}), {1, 2, 0xFF});
  TensorLike packed = into_int4(decoded);
  EXPECT_EQ(packed.element_type, quant(ElementKind::Int4));
  EXPECT_EQ(packed.shape, sizes({3}));
  EXPECT_EQ(packed.buffer, Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0x0F}));
  TensorLike f32 = tensor_of(plain(ElementKind::Float32), sizes({1}), {1, 2, 3, 4});
  // A Float32 tensor has no 4-bit data to pack, and its bytes come through unchanged.
  EXPECT_EQ(into_int4(f32).buffer, f32.buffer);

  TensorLike raw = tensor_of(plain(ElementKind::RawInt4), sizes({3}), {0x21, 0x0F});
  TensorLike unpacked = into_int4_decoded(raw);
  // RawInt4 carries no quantization parameters, so the decoded type gets {-8, 7}, the full signed
  // 4-bit range.
  EXPECT_EQ(unpacked.element_type,
            ElementType::quantized(ElementKind::Int4Decoded, {QuantizationParameter{-8, 7}}));
  // Unpacking works on whole bytes and does not trim to the shape: three elements leave a fourth
  // byte, the unpacked padding nibble.
  EXPECT_EQ(unpacked.buffer, Buffer::from_vec(std::vector<std::uint8_t>{1, 2, 0xFF, 0}));

  auto two = ElementType::quantized(ElementKind::Int4, {QuantizationParameter{0, 1}, QuantizationParameter{0, 2}});
  auto m = panic_message([&] { (void)into_int4_decoded(tensor_of(two, sizes({2}), {0x21})); });
  ASSERT_TRUE(m.has_value());
  // The message names the type being built, Int4Decoded with both parameters, rather than the Int4
  // type passed in.
  EXPECT_NE(m->find("per-tensor quantization(" + base::display_string(ElementType::quantized(
                        ElementKind::Int4Decoded, {QuantizationParameter{0, 1}, QuantizationParameter{0, 2}})) +
                    ") should have a single parameter"),
            std::string::npos)
      << *m;
}

TEST(Int4, IntoDoubleInt4ScalesTheBufferShape) {
  // Leaves the outer parts of the shape empty, so that just the tail of five elements and its
  // alignment matter to the scaling.
  auto buffer_shape = [](std::uint64_t alignment) {
    shape::BufferShape s;
    s.tail_shape.inner = {axis::TaggedAxis{axis::AxisTag::none(), 5}};
    s.tail_shape_alignment = alignment;
    return s;
  };
  TensorLike t = TensorLike::with_buffer_shape(buffer_shape(8), quant(ElementKind::Int4));
  t.buffer = Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0x43, 0x05});
  TensorLike paired = into_double_int4(t);
  EXPECT_EQ(paired.element_type.kind(), ElementKind::DoubleInt4);
  const auto* s = paired.shape.record_if<shape::BufferShape>();
  ASSERT_NE(s, nullptr);
  // Two elements share a pair, so the tail of 5 rounds up to 3 pairs. The alignment is counted in
  // elements too and halves from 8 to 4.
  EXPECT_EQ(s->tail_shape.inner.back().size, 3u);
  EXPECT_EQ(s->tail_shape_alignment, 4u);
  // The packed bytes already are the pairs, so the result shares the block instead of copying it.
  EXPECT_EQ(&paired.buffer.block(), &t.buffer.block());

  // An alignment of 3 cannot be halved exactly, and rounding it would move the aligned tails, so
  // the call panics.
  TensorLike odd = TensorLike::with_buffer_shape(buffer_shape(3), quant(ElementKind::Int4));
  auto m = panic_message([&] { (void)into_double_int4(odd); });
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->find("tail_shape_alignment 3 should be multiple of scale factor 2"), std::string::npos);
  EXPECT_EQ(panic_message([] { (void)into_double_int4(tensor_of(quant(ElementKind::Int4), sizes({2}), {})); }),
            "not implemented");
}

// ---------------------------------------------------------------------------
// Shape queries the typed access stands on

TEST(ShapeQueries, PlainKinds) {
  shape::LabeledShape labeled;
  labeled.axis_size_map.insert(axis::Label::Batch, 2);
  labeled.axis_size_map.insert(axis::Label::Channel, 3);
  EXPECT_EQ(shape::sizes(Shape(labeled)), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(shape::volume(Shape(labeled)), 6u);
  // A scalar has no axes, and the empty product makes its volume 1, not 0.
  EXPECT_EQ(shape::volume(Shape::wrapped_scalar()), 1u);
  EXPECT_EQ(shape::to_strided_layout(Shape::wrapped_scalar()), (shape::StridedLayout{{}, {}, 0}));
  // Row-major strides are the products of the sizes to the right: 3*4 = 12, then 4, then 1.
  EXPECT_EQ(shape::to_strided_layout(sizes({2, 3, 4})), (shape::StridedLayout{{2, 3, 4}, {12, 4, 1}, 0}));
  shape::StridedShape strided{{axis::StridedAxis{axis::AxisTag::none(), 2, 8}, axis::StridedAxis{axis::AxisTag::none(), 3, 2}}, 1};
  // For a strided shape the volume is the reach in storage, gaps and offset included, not the
  // count of elements. Offset 1, last positions 1*8 and 2*2, plus one for the element itself make
  // 14, against 2*3 = 6 elements.
  EXPECT_EQ(shape::volume(Shape(strided)), 1u + 1 + 8 + 4);
  EXPECT_EQ(shape::to_strided_layout(Shape(strided)), (shape::StridedLayout{{2, 3}, {8, 2}, 1}));
  strided.axes[0].stride = -1;
  EXPECT_EQ(panic_message([&] { (void)shape::to_strided_layout(Shape(strided)); }),
            "Only supports stride >= 0, but got -1");
  // Replaces the axis with the negative stride. A size of 0 makes the volume 0 even though the
  // offset is still 1.
  strided.axes[0] = axis::StridedAxis{axis::AxisTag::none(), 0, 1};
  EXPECT_EQ(shape::volume(Shape(strided)), 0u);
}

TEST(ShapeQueries, DynamicAndUnservedKinds) {
  shape::DynamicUnlabeledShape dyn{{symbolic::SymExpr::constant(2), symbolic::SymExpr::constant(5)}};
  EXPECT_EQ(shape::sizes(Shape(dyn)), (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(shape::volume(Shape(dyn)), 10u);
  EXPECT_EQ(*shape::to_static_shape(Shape(dyn)), sizes({2, 5}));
  // Converting a shape that is static already is reported as an error, so callers must check the
  // kind first or handle the refusal.
  EXPECT_EQ(shape::to_static_shape(sizes({1})).error().message(), "already static shape");
  // A symbolic size has no number to put in a static shape, so the conversion fails where
  // constants succeed.
  shape::DynamicUnlabeledShape symbolic_size{{symbolic::SymExpr::var("n")}};
  EXPECT_FALSE(shape::to_static_shape(Shape(symbolic_size)).has_value());
  EXPECT_EQ(panic_message([] { (void)shape::dims(Shape(shape::DynamicStridedShape{})); }),
            "not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape");
  // A buffer shape lays out whole aligned tails per in-slice step and whole
  // slices per partitioning step.
  auto axes = [](std::vector<std::uint64_t> sizes) {
    shape::TaggedShape out;
    for (auto size : sizes) out.inner.push_back(axis::TaggedAxis{axis::AxisTag::none(), size});
    return out;
  };
  // The tail of 5 is padded to the alignment of 8, which becomes the stride of the innermost
  // in-slice axis. The next one steps 3*8 = 24, and a whole slice is 2*24 = 48. The padding
  // affects strides alone; the tail size stays 5.
  EXPECT_EQ(shape::to_strided_layout(Shape(shape::BufferShape{{}, {}, axes({3}), axes({2, 3}), axes({5}), 8})),
            (shape::StridedLayout{{3, 2, 3, 5}, {48, 24, 8, 1}, 0}));
}

TEST(ShapeQueries, MultiShapeSizesAndVolume) {
  auto entry = [](std::string_view label, std::uint64_t size) {
    return multishape::MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(),
                                            axis::AxisTag::label_stride_of(axis::AxisTagLabel(label), 1),
                                            0, size);
  };
  multishape::MultiShape m;
  // Sizes are listed with the Chip axes ahead of the InSlice axes, and the strides run densely
  // across both classes: 3*4 = 12, 4, 1.
  m.shape[multishape::AxisClass::Chip] = {entry("N", 2)};
  m.shape[multishape::AxisClass::InSlice] = {entry("H", 3), entry("W", 4)};
  EXPECT_EQ(shape::sizes(Shape(m)), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(shape::volume(Shape(m)), 24u);
  EXPECT_EQ(shape::to_strided_layout(Shape(m)), (shape::StridedLayout{{2, 3, 4}, {12, 4, 1}, 0}));
}

TEST(ShapeQueries, ArrayViewFromLayout) {
  std::vector<std::int16_t> values{0, 1, 2, 3, 4, 5};
  // The layout call receives a bare pointer without a length, so nothing can be checked against
  // the end of the storage. The caller has to supply a layout that stays inside it, and values
  // must outlive the views.
  auto* data = reinterpret_cast<const unsigned char*>(values.data());
  // Empty strides stand for row-major order, filled in here as {3, 1}.
  auto view = shape::array_view_from_layout<std::int16_t>(shape::StridedLayout{{2, 3}, {}, 0}, data);
  EXPECT_EQ(view.strides(), (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(view.get({1, 0}), 3);
  // Swapping sizes and strides transposes without moving data: row i reads elements i and i + 3,
  // giving 0, 3, then 1, 4, then 2, 5.
  auto transposed = shape::array_view_from_layout<std::int16_t>(shape::StridedLayout{{3, 2}, {1, 3}, 0}, data);
  EXPECT_EQ(transposed.to_vec(), (std::vector<std::int16_t>{0, 3, 1, 4, 2, 5}));
  // Two columns with a row stride of 3 skip the third column, so elements 2 and 5 are left out.
  // to_vec and to_owned must both close the gap.
  auto rows = shape::array_view_from_layout<std::int16_t>(shape::StridedLayout{{2, 2}, {3, 1}, 0}, data);
  EXPECT_EQ(rows.to_vec(), (std::vector<std::int16_t>{0, 1, 3, 4}));
  EXPECT_EQ(rows.to_owned(), (base::NdArray<std::int16_t>({2, 2}, {0, 1, 3, 4})));
  // Neither view is contiguous, so for_each has to follow the strides and visit elements in the
  // order to_vec uses.
  for (const auto& v : {rows, transposed}) {
    std::vector<std::int16_t> seen;
    v.for_each([&](std::int16_t x) { seen.push_back(x); });
    EXPECT_EQ(seen, v.to_vec());
  }
  // Two sizes with a single stride are refused; only a completely empty stride list means
  // row-major.
  EXPECT_TRUE(panic_message([&] {
                (void)shape::array_view_from_layout<std::int16_t>(shape::StridedLayout{{3, 2}, {1}, 0}, data);
              }).has_value());
}

// ---------------------------------------------------------------------------
// The 16-bit floats

TEST(Float16, ConversionsAndText) {
  struct Case {
    float value;
    std::uint16_t bf16_bits;
    std::uint16_t f16_bits;
  };
  // 65504 is the largest finite half, 0x7BFF, but bfloat16 has fewer fraction bits and rounds it
  // up to 65536, 0x4780. 2^-24 is the smallest subnormal half, 0x0001, and 1e6 exceeds the half
  // range and becomes infinity, 0x7C00.
  for (auto c : {Case{1.0f, 0x3F80, 0x3C00}, Case{-2.0f, 0xC000, 0xC000}, Case{0.5f, 0x3F00, 0x3800},
                 Case{65504.0f, 0x4780, 0x7BFF}, Case{std::ldexp(1.0f, -24), 0x3380, 0x0001},
                 Case{1e6f, 0x4974, 0x7C00}}) {
    EXPECT_EQ(alu::bf16::from_f32(c.value).bits(), c.bf16_bits) << c.value;
    EXPECT_EQ(alu::f16::from_f32(c.value).bits(), c.f16_bits) << c.value;
  }
  EXPECT_EQ(alu::f16::from_bits(0x0001).to_f32(), std::ldexp(1.0f, -24));
  EXPECT_EQ(alu::f16::from_bits(0x7BFF).to_f32(), 65504.0f);
  // NaN compares unequal to itself, so the round trip is checked with isnan rather than against a
  // value or a bit pattern.
  EXPECT_TRUE(std::isnan(alu::f16::from_f32(std::nanf("")).to_f32()));
  EXPECT_TRUE(std::isnan(alu::bf16::from_f32(std::nanf("")).to_f32()));
  // Ties go to even: 1 + 2^-8 lies halfway between two bfloat16 values.
  EXPECT_EQ(alu::bf16::from_f32(1.0f + std::ldexp(1.0f, -8)).bits(), 0x3F80);
  // A half has 10 fraction bits, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and goes to
  // the even one.
  EXPECT_EQ(alu::f16::from_f32(1.0f + std::ldexp(1.0f, -11)).bits(), 0x3C00);
  EXPECT_EQ(base::display_string(alu::bf16::from_f32(0.5f)), "0.5");
  EXPECT_EQ(base::display_string(alu::f16::from_bits(0x7C00)), "inf");
  // The debug form keeps the fraction on a whole number, "1.0".
  EXPECT_EQ(base::debug_string(alu::f16::from_f32(1.0f)), "1.0");
}

}  // namespace
}  // namespace npu::tensor
