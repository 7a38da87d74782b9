// Edits of tensor data: array store, repeat along an axis, region fill and
// copy, padding.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/alu/float16.hpp"
#include "npu/base/display.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tensor/access.hpp"

namespace npu::tensor::edits_tests {
namespace {

using axis::AxisIndex;
using axis::AxisTag;
using axis::StridedAxis;
using element::PadValue;
using element::QuantizationParameter;
using shape::StridedShape;
using testing::panic_message;
using testing::plain;
using testing::sizes;
using Bytes = std::vector<std::uint8_t>;
using Sizes = std::vector<std::uint64_t>;

// The default is a single (-1, 1) pair, for cases where the range does not matter. The parameter
// is a list so that a case can also build a type with two parameters, as StepsAndTheirStates does.
ElementType quant(ElementKind k, std::vector<QuantizationParameter> p = {{-1, 1}}) {
  return ElementType::quantized(k, std::move(p));
}

// Replaces the buffer after from_shape without comparing the byte count with the shape. Cases rely
// on this: one starts from an empty buffer under a strided shape, another puts four bytes under
// four Float32 elements.
TensorLike tensor_of(ElementType type, Shape shape, Bytes bytes) {
  TensorLike t = TensorLike::from_shape(std::move(shape), std::move(type));
  t.buffer = Buffer::from_vec(std::move(bytes));
  return t;
}

// Copies the storage out, so the result does not change when the tensor is edited later. It is the
// raw storage, with packed nibbles still packed and any gaps between strided elements included.
Bytes bytes_of(const TensorLike& t) {
  auto b = t.buffer.as_bytes();
  return Bytes(b.begin(), b.end());
}

// Copies the object representation, so the bytes are little-endian on a little-endian host. The
// empty check keeps memcpy from receiving a null pointer, which it must not get even for a length
// of zero.
template <class T>
Bytes le_bytes(std::vector<T> values) {
  Bytes out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Reads the elements through the tensor's shape rather than from the raw storage. A failed
// conversion is recorded without ending the test and yields an empty vector, so the caller's
// comparison with its expected values fails too.
std::vector<float> floats_of(const TensorLike& t) {
  auto a = to_array<float>(t);
  if (!a) ADD_FAILURE() << a.error().message();
  return a ? a->data() : std::vector<float>{};
}

// Turns success into a fixed text, so one string column of a case table can hold both the
// successes and the exact error messages.
std::string message_of(const base::Result<void>& r) { return r ? "<ok>" : r.error().message(); }

// Takes the size first and the stride second. Strides, like the offset of a region, count elements
// and not bytes: offset 3 in a Float32 tensor is byte 12.
StridedAxis axis_of(std::uint64_t size, std::int64_t stride) { return StridedAxis{AxisTag::none(), size, stride}; }
StridedShape region(std::vector<StridedAxis> axes, std::uint64_t offset) { return StridedShape{std::move(axes), offset}; }

// The value list has a type nested in NdArray<T>, from which T cannot be deduced, so callers have
// to spell it out, as in array_of<float>.
template <class T>
base::NdArray<T> array_of(Sizes s, std::vector<typename base::NdArray<T>::Stored> values) {
  return base::NdArray<T>(std::move(s), std::move(values));
}

// ---------------------------------------------------------------------------
// set_array

// What a tensor holds after `set_array`: its sizes, element kind and bytes
// (none: only the byte count is checked, the storage being uncleared).
struct StoreCase {
  std::string name;
  TensorLike tensor;
  // Wrapped in a std::function because set_array is instantiated with a different element type
  // from case to case, while the table needs a single type.
  std::function<base::Result<void>(TensorLike&)> store;
  std::string result;
  Sizes sizes;
  ElementKind kind;
  std::uint64_t byte_count;
  std::optional<Bytes> bytes;
};

// The expected states record how far a failed store gets, because set_array does not roll back. A
// wrong rank leaves everything as it was, a wrong element type leaves the new sizes and a resized
// buffer, and a second quantization parameter is refused only after the values are written.
TEST(SetArray, StepsAndTheirStates) {
  const ElementType two_params = quant(ElementKind::Int8, {{-1, 1}, {-2, 2}});
  const std::vector<StoreCase> cases = {
      {"f32 into Float32 takes the array's sizes", tensor_of(plain(ElementKind::Float32), sizes({1, 1}), Bytes(4, 0xEE)),
       [](TensorLike& t) { return set_array<float>(t, array_of<float>({2, 1}, {1.5f, -2.0f})); }, "<ok>", {2, 1},
       ElementKind::Float32, 8, le_bytes<float>({1.5f, -2.0f})},
      {"a rank other than the shape's changes nothing",
       tensor_of(plain(ElementKind::Float32), sizes({2, 3}), Bytes(24, 0xEE)),
       [](TensorLike& t) { return set_array<float>(t, array_of<float>({6}, std::vector<float>(6, 1.0f))); },
       "invalid new sizes: self.ndim() (2) != sizes.len() (1)", {2, 3}, ElementKind::Float32, 24, Bytes(24, 0xEE)},
      {"f32 into Int8: the view's error after the storage is taken",
       tensor_of(quant(ElementKind::Int8), sizes({2}), Bytes{1, 2}),
       [](TensorLike& t) { return set_array<float>(t, array_of<float>({3}, {1, 2, 3})); },
       "Invalid type reference of `f32` to tensor of type `" + base::debug_string(quant(ElementKind::Int8)) + "`",
       {3}, ElementKind::Int8, 3, std::nullopt},
      {"u8 into RawInt4: new sizes and an empty buffer", tensor_of(plain(ElementKind::RawInt4), sizes({2}), Bytes{0x21}),
       [](TensorLike& t) { return set_array<std::uint8_t>(t, array_of<std::uint8_t>({5}, {1, 2, 3, 4, 5})); },
       "a packed 4-bit tensor of type `RawInt4` is written from `npu_alu::types::i4` arrays, not `u8`", {5},
       ElementKind::RawInt4, 0, Bytes{}},
      {"per-tensor quantization with two parameters: written, then refused",
       tensor_of(two_params, sizes({1}), Bytes{0}),
       [](TensorLike& t) { return set_array<std::int8_t>(t, array_of<std::int8_t>({2}, {1, -1})); },
       "per-tensor quantization(" + base::display_string(two_params) + ") should have a single parameter", {2},
       ElementKind::Int8, 2, Bytes{0x01, 0xFF}},
      {"RawInt4 of 5 packs into 3 bytes and stays RawInt4", tensor_of(plain(ElementKind::RawInt4), sizes({1}), Bytes{0}),
       [](TensorLike& t) {
         // Two elements share a byte, the earlier one in the low nibble. The low nibbles of 1, -2,
         // 3, -4, 5 are 1, E, 3, C, 5, which pack to E1 C3 05; the unused high nibble of the last
         // byte is zero.
         std::vector<alu::i4> v;
         for (int x : {1, -2, 3, -4, 5}) v.push_back(alu::i4::from_bits(static_cast<std::uint8_t>(x)));
         return set_array<alu::i4>(t, base::NdArray<alu::i4>({5}, v));
       },
       "<ok>", {5}, ElementKind::RawInt4, 3, Bytes{0xE1, 0xC3, 0x05}},
      {"Int4Decoded of 5 takes 5 bytes", tensor_of(quant(ElementKind::Int4Decoded), sizes({1}), Bytes{0}),
       [](TensorLike& t) {
         // This kind spends a whole byte on each 4-bit element, so five elements take five bytes
         // where RawInt4 takes three, and the byte 0xFF is stored as given.
         return set_array<alu::i4>(t, base::NdArray<alu::i4>({5}, std::vector<alu::i4>(5, alu::i4::from_bits(0xFF))));
       },
       "<ok>", {5}, ElementKind::Int4Decoded, 5, Bytes(5, 0xFF)},
      {"RawInt5 of 4 takes 4 bytes", tensor_of(plain(ElementKind::RawInt5), sizes({1}), Bytes{0}),
       [](TensorLike& t) {
         // 0xF1 is -15 sign-extended from five bits to eight. The expected bytes show that the
         // upper bits are stored along with the value rather than masked off.
         return set_array<alu::i5>(t, base::NdArray<alu::i5>({4}, std::vector<alu::i5>(4, alu::i5::from_bits(0xF1))));
       },
       "<ok>", {4}, ElementKind::RawInt5, 4, Bytes(4, 0xF1)},
      {"RawInt9 of 3 takes 6 bytes", tensor_of(plain(ElementKind::RawInt9), sizes({1}), Bytes{0, 0}),
       [](TensorLike& t) {
         // A 9-bit element does not fit one byte and occupies two, so three elements need 3 * 2 =
         // 6 bytes.
         return set_array<alu::i9>(t,
                                   base::NdArray<alu::i9>({3}, std::vector<alu::i9>(3, alu::i9::from_bits(0xFF80))));
       },
       "<ok>", {3}, ElementKind::RawInt9, 6, le_bytes<std::uint16_t>({0xFF80, 0xFF80, 0xFF80})},
      {"DoubleInt4 of 3 takes 3 bytes", tensor_of(quant(ElementKind::DoubleInt4), sizes({1}), Bytes{0}),
       [](TensorLike& t) {
         // One element holds a pair of 4-bit values in one byte: the pair (1, -1) is stored as
         // 0xF1, with the first value in the low nibble and the second in the high one.
         return set_array<alu::di4>(t, base::NdArray<alu::di4>({3}, std::vector<alu::di4>(3, alu::di4::create(1, -1))));
       },
       "<ok>", {3}, ElementKind::DoubleInt4, 3, Bytes(3, 0xF1)},
      {"an array without axes fills a shape without axes", tensor_of(plain(ElementKind::Float32), sizes({}), Bytes{}),
       [](TensorLike& t) { return set_array<float>(t, array_of<float>({}, {7.0f})); }, "<ok>", {},
       ElementKind::Float32, 4, le_bytes<float>({7.0f})},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the store edits its argument, so each case works on a copy.
    TensorLike t = c.tensor;
    // The store has to run before the checks below, which apply to failed stores as well: the
    // state left behind by an error is part of what each case fixes.
    EXPECT_EQ(message_of(c.store(t)), c.result);
    EXPECT_EQ(shape::sizes(t.shape), c.sizes);
    EXPECT_EQ(t.element_type.kind(), c.kind);
    EXPECT_EQ(t.buffer.size(), c.byte_count);
    if (c.bytes) {
      EXPECT_EQ(bytes_of(t), *c.bytes);
    }
  }
}

TEST(SetArray, AStridedShapeKeepsItsStrides) {
  // Rows 4 apart from offset 1: two rows of two span 1 + 1 + 4 + 1 = 7 positions.
  TensorLike t = tensor_of(plain(ElementKind::Float32), Shape(region({axis_of(3, 4), axis_of(3, 1)}, 1)), Bytes{});
  // The buffer starts out empty, so the store has to allocate it from the span of the new shape: 7
  // positions of 4 bytes are the 28 bytes expected below.
  ASSERT_TRUE(set_array<float>(t, array_of<float>({2, 2}, {1, 2, 3, 4})));
  EXPECT_EQ(t.shape, Shape(region({axis_of(2, 4), axis_of(2, 1)}, 1)));
  EXPECT_EQ(t.buffer.size(), 28u);
  // Reads back through the strides, so only the four addressed positions are compared and the gaps
  // between the rows may hold anything.
  EXPECT_EQ(floats_of(t), (std::vector<float>{1, 2, 3, 4}));
}

// Each representation: the elements of one tensor stored into another of
// its kind give the same bytes and the source's sizes.
template <class T>
void store_round_trip(ElementType type, Bytes bytes) {
  SCOPED_TRACE(base::display_string(type));
  // Assumes one T per element in storage, so this helper does not suit packed kinds such as
  // RawInt4, where a byte holds two elements.
  const std::uint64_t n = bytes.size() / sizeof(T);
  TensorLike source = tensor_of(type, sizes({n}), bytes);
  auto values = to_array<T>(source);
  // The assertion returns from this helper only; the calling test goes on with its next
  // representation.
  ASSERT_TRUE(values.has_value()) << values.error().message();
  // The target starts with one zeroed element, so matching bytes can only come from a store that
  // also resized the tensor.
  TensorLike target = tensor_of(type, sizes({1}), Bytes(sizeof(T), 0));
  ASSERT_TRUE(set_array<T>(target, *values));
  EXPECT_EQ(shape::sizes(target.shape), (Sizes{n}));
  EXPECT_EQ(bytes_of(target), bytes);
}

// The small integer kinds use the ends of their ranges, where a lost sign extension would show:
// 0x0F and 0xF0 are 15 and -16 for five bits, 0x00FF and 0xFF00 are 255 and -256 for nine bits.
TEST(SetArray, EveryRepresentation) {
  store_round_trip<float>(plain(ElementKind::Float32), le_bytes<float>({1.5f, -3.0f}));
  store_round_trip<alu::bf16>(plain(ElementKind::Bfloat16), le_bytes<std::uint16_t>({0x3FC0, 0xC040}));
  store_round_trip<alu::f16>(plain(ElementKind::Float16), le_bytes<std::uint16_t>({0x3C00, 0xC200}));
  store_round_trip<alu::f8_e4>(plain(ElementKind::Float8e4m3), Bytes{0x38, 0xB8});
  store_round_trip<alu::f8_e5>(plain(ElementKind::Float8e5m2), Bytes{0x3C, 0xBC});
  store_round_trip<double>(plain(ElementKind::Float64), le_bytes<double>({0.25, -8.0}));
  store_round_trip<bool>(plain(ElementKind::Bool), Bytes{1, 0, 1});
  store_round_trip<alu::i4>(quant(ElementKind::Int4Decoded), Bytes{0x07, 0xF8});
  store_round_trip<alu::i5>(plain(ElementKind::RawInt5), Bytes{0x0F, 0xF0});
  store_round_trip<std::int8_t>(plain(ElementKind::RawInt8), Bytes{0x7F, 0x80});
  store_round_trip<std::uint8_t>(quant(ElementKind::Uint8), Bytes{0x00, 0xFF});
  store_round_trip<alu::i9>(plain(ElementKind::RawInt9), le_bytes<std::uint16_t>({0x00FF, 0xFF00}));
  store_round_trip<std::int16_t>(plain(ElementKind::RawInt16), le_bytes<std::int16_t>({-2, 300}));
  store_round_trip<std::int32_t>(quant(ElementKind::Int32), le_bytes<std::int32_t>({-70000, 5}));
  store_round_trip<std::int64_t>(plain(ElementKind::RawInt64), le_bytes<std::int64_t>({-1, 1LL << 40}));
  store_round_trip<alu::di4>(quant(ElementKind::DoubleInt4), Bytes{0x81, 0x7F});
}

// ---------------------------------------------------------------------------
// repeat_along_axis

TEST(RepeatAlongAxis, WholeBlocksInARow) {
  // Kept const and copied for each case. A copy shares the storage block, which lets the last
  // check of the loop tell new storage from old by address.
  const TensorLike rows = tensor_of(plain(ElementKind::Float32), sizes({2, 3}), le_bytes<float>({1, 2, 3, 4, 5, 6}));
  struct Case {
    std::uint8_t axis;
    std::uint64_t times;
    std::string result;
    Sizes sizes;
    std::vector<float> values;
  };
  // Repeating axis 1 repeats each row in place, while axis 0 appends the whole block. Zero repeats
  // are an error, not an empty tensor, and one repeat still allocates. With 2^62 repeats the 6
  // elements would become 1.5 * 2^64, past what 64 bits can count.
  const std::vector<Case> cases = {
      {0, 2, "<ok>", {4, 3}, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}},
      {1, 2, "<ok>", {2, 6}, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {0, 1, "<ok>", {2, 3}, {1, 2, 3, 4, 5, 6}},
      {0, 0, "unsupported operation: concatenation of no arrays", {2, 3}, {1, 2, 3, 4, 5, 6}},
      {2, 2, "out-of-bounds indexing: axis 2 of an array of 2 axes", {2, 3}, {1, 2, 3, 4, 5, 6}},
      {0, std::uint64_t{1} << 62, "arithmetic overflow: the concatenation along axis 0 holds more elements than fit",
       {2, 3}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "axis " << int{c.axis} << " times " << c.times);
    TensorLike t = rows;
    EXPECT_EQ(message_of(repeat_along_axis(t, AxisIndex{c.axis}, c.times)), c.result);
    EXPECT_EQ(shape::sizes(t.shape), c.sizes);
    EXPECT_EQ(floats_of(t), c.values);
    // Success always gives new storage; a failure keeps the shared block.
    EXPECT_EQ(&t.buffer.block() == &rows.buffer.block(), c.result != "<ok>");
  }
}

TEST(RepeatAlongAxis, PackedAndBoolTensors) {
  TensorLike packed = tensor_of(plain(ElementKind::RawInt4), sizes({3}), Bytes{0x21, 0x03});
  // The elements 1, 2, 3 become 1, 2, 3, 1, 2, 3. The second copy starts in the high nibble of the
  // second byte, so repeating the source bytes would give a wrong result; the nibbles have to be
  // packed anew as 21 13 32.
  ASSERT_TRUE(repeat_along_axis(packed, AxisIndex{0}, 2));
  EXPECT_EQ(packed.element_type, plain(ElementKind::RawInt4));
  EXPECT_EQ(bytes_of(packed), (Bytes{0x21, 0x13, 0x32}));

  TensorLike flags = tensor_of(plain(ElementKind::Bool), sizes({1, 2}), Bytes{1, 0});
  ASSERT_TRUE(repeat_along_axis(flags, AxisIndex{0}, 3));
  EXPECT_EQ(bytes_of(flags), (Bytes{1, 0, 1, 0, 1, 0}));
}

// ---------------------------------------------------------------------------
// fill_region and copy_region

TEST(FillRegion, WritesThePatternAtTheWidthOfTheKind) {
  // Row 1 of a 2 x 3 Float32 tensor of all-ones words.
  TensorLike f32 = tensor_of(plain(ElementKind::Float32), sizes({2, 3}), Bytes(24, 0xFF));
  // Offset 3 with three elements at stride 1 covers elements 3 to 5, which are bytes 12 to 23 at
  // four bytes each. The all-ones words in front must survive.
  ASSERT_TRUE(fill_region(f32, region({axis_of(3, 1)}, 3), PadValue::zero()));
  Bytes expected(24, 0xFF);
  std::fill(expected.begin() + 12, expected.end(), 0);
  EXPECT_EQ(bytes_of(f32), expected);

  TensorLike i9 = tensor_of(plain(ElementKind::RawInt9), sizes({3}), Bytes(6, 0x11));
  // A region without axes is the single element at its offset. The pattern 0xFF80 is written two
  // bytes wide, low byte first, into bytes 2 and 3.
  ASSERT_TRUE(fill_region(i9, region({}, 1), PadValue::custom(0xFF80)));
  EXPECT_EQ(bytes_of(i9), (Bytes{0x11, 0x11, 0x80, 0xFF, 0x11, 0x11}));

  TensorLike i5 = tensor_of(plain(ElementKind::RawInt5), sizes({4}), Bytes(4, 0x11));
  // Two elements at stride 2 from offset 1 are positions 1 and 3; the positions between them keep
  // their 0x11.
  ASSERT_TRUE(fill_region(i5, region({axis_of(2, 2)}, 1), PadValue::custom(0x0F)));
  EXPECT_EQ(bytes_of(i5), (Bytes{0x11, 0x0F, 0x11, 0x0F}));

  // A region past the end of the storage aborts instead of returning an error. Three elements from
  // offset 0 end at index 3, but the tensor holds two.
  TensorLike outside = tensor_of(plain(ElementKind::Float32), sizes({2}), Bytes(8, 0));
  EXPECT_EQ(panic_message([&] { (void)fill_region(outside, region({axis_of(3, 1)}, 0), PadValue::zero()); }),
            "range end index 3 out of range for slice of length 2");
}

// Filling a packed tensor can change its element type: RawInt4 comes back as Int4 with the range
// -8 to 7, while a tensor that already has a range keeps its own.
TEST(FillRegion, PackedTensorsComeBackAsInt4) {
  const ElementType raw_range = quant(ElementKind::Int4, {{-8, 7}});
  const ElementType own = quant(ElementKind::Int4, {{-4, 4}});
  struct Case {
    ElementType type;
    ElementType after;
  };
  for (const Case& c : {Case{plain(ElementKind::RawInt4), raw_range}, Case{own, own}}) {
    SCOPED_TRACE(base::display_string(c.type));
    TensorLike t = tensor_of(c.type, sizes({3}), Bytes{0x21, 0x03});
    // Element 1 is the high nibble of the first byte, so 0x21 becomes 0x71 and the neighbour in
    // the low nibble keeps its value 1.
    ASSERT_TRUE(fill_region(t, region({}, 1), PadValue::custom(0x07)));
    EXPECT_EQ(t.element_type, c.after);
    EXPECT_EQ(bytes_of(t), (Bytes{0x71, 0x03}));
  }
}

TEST(CopyRegion, ElementTypesMustBeOne) {
  struct Case {
    ElementType source;
    ElementType destination;
  };
  // Equality covers the parameters as well as the kind, and kinds of equal width do not mix. A NaN
  // parameter differs even from itself, so that type is refused although both sides are built
  // alike.
  const std::vector<Case> cases = {
      {quant(ElementKind::Int8, {{-1, 1}}), quant(ElementKind::Int8, {{-1, 2}})},
      {plain(ElementKind::Float32), plain(ElementKind::RawInt32)},
      {quant(ElementKind::Int8, {{0, std::nan("")}}), quant(ElementKind::Int8, {{0, std::nan("")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::display_string(c.source));
    const TensorLike from = tensor_of(c.source, sizes({4}), Bytes{1, 2, 3, 4});
    TensorLike to = tensor_of(c.destination, sizes({4}), Bytes{9, 9, 9, 9});
    EXPECT_EQ(message_of(copy_region(from, region({axis_of(4, 1)}, 0), to, region({axis_of(4, 1)}, 0))),
              "element types of source and destination should be same");
    EXPECT_EQ(bytes_of(from), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(bytes_of(to), (Bytes{9, 9, 9, 9}));
    // Compared as text because the type with a NaN parameter would not compare equal to itself.
    EXPECT_EQ(base::debug_string(to.element_type), base::debug_string(c.destination));
  }
}

TEST(CopyRegion, CopiesIntoItsOwnBlock) {
  // The destination shares its block with `other`, which keeps its values;
  // the source's block is read, not copied.
  const TensorLike from = tensor_of(plain(ElementKind::RawInt16), sizes({2, 2}), le_bytes<std::int16_t>({1, 2, 3, 4}));
  TensorLike to = tensor_of(plain(ElementKind::RawInt16), sizes({2, 3}), le_bytes<std::int16_t>({0, 0, 0, 0, 0, 0}));
  // Taken before the copy so that it shares the block of `to`. The edit has to give `to` storage
  // of its own, or the zeros expected here would be overwritten.
  const TensorLike other = to;
  const TensorLike reader = from;
  // The source region reads positions 0 to 3. The destination has rows 3 apart starting at 1, so
  // the values land at positions 1, 2, 4 and 5, and column 0 keeps its zeros.
  ASSERT_TRUE(copy_region(from, region({axis_of(2, 2), axis_of(2, 1)}, 0), to,
                          region({axis_of(2, 3), axis_of(2, 1)}, 1)));
  EXPECT_EQ(bytes_of(to), le_bytes<std::int16_t>({0, 1, 2, 0, 3, 4}));
  EXPECT_EQ(bytes_of(other), le_bytes<std::int16_t>({0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(&from.buffer.block(), &reader.buffer.block());

  // A RawInt4 destination comes back as Int4 with the range -8..7.
  const TensorLike packed = tensor_of(plain(ElementKind::RawInt4), sizes({3}), Bytes{0x21, 0x03});
  TensorLike into = tensor_of(plain(ElementKind::RawInt4), sizes({3}), Bytes{0x00, 0x00});
  // Source elements 1 and 2 lie in different bytes, and both land in the first destination byte: 2
  // in the low nibble and 3 in the high one give 0x32.
  ASSERT_TRUE(copy_region(packed, region({axis_of(2, 1)}, 1), into, region({axis_of(2, 1)}, 0)));
  EXPECT_EQ(into.element_type, quant(ElementKind::Int4, {{-8, 7}}));
  EXPECT_EQ(bytes_of(into), (Bytes{0x32, 0x00}));
  EXPECT_EQ(packed.element_type, plain(ElementKind::RawInt4));
}

// ---------------------------------------------------------------------------
// pad

TEST(Pad, GrowsAxesAroundTheOldElements) {
  const PadValue nine = PadValue::custom(0x09);
  struct Case {
    std::string name;
    Sizes before_sizes;
    std::vector<PaddingEntry> entries;
    Sizes after_sizes;
    Bytes bytes;
  };
  // In the last case two entries name axis 0; the all-zero one has no effect and the other adds
  // one element behind.
  const std::vector<Case> cases = {
      {"one axis, front and back", {3}, {{AxisIndex{0}, 1, 2}}, {6}, {9, 1, 2, 3, 9, 9}},
      {"a column behind", {2, 3}, {{AxisIndex{1}, 0, 1}}, {2, 4}, {1, 2, 3, 9, 4, 5, 6, 9}},
      {"a row in front and a column behind", {2, 2}, {{AxisIndex{0}, 1, 0}, {AxisIndex{1}, 0, 1}}, {3, 3},
       {9, 9, 9, 1, 2, 9, 3, 4, 9}},
      {"zero entries are dropped", {2}, {{AxisIndex{0}, 0, 0}, {AxisIndex{0}, 0, 1}}, {3}, {1, 2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t n = 1;
    for (auto s : c.before_sizes) n *= s;
    Bytes old(n);
    // Numbers the old elements from 1. The largest case has six, so none of them can be mistaken
    // for the padding value 9.
    for (std::uint64_t i = 0; i < n; ++i) old[i] = static_cast<std::uint8_t>(i + 1);
    TensorLike t = tensor_of(plain(ElementKind::RawUint8), sizes(c.before_sizes), old);
    // Name, buffer type and origin are set by hand because pad replaces shape and storage and must
    // carry these three over.
    t.name = "x/y";
    t.buffer_type = BufferType::Dram;
    t.source = TensorOrigin(TensorOrigin::None{});
    ASSERT_TRUE(pad(t, c.entries, nine));
    EXPECT_EQ(shape::sizes(t.shape), c.after_sizes);
    EXPECT_EQ(bytes_of(t), c.bytes);
    EXPECT_EQ(t.name, "x/y");
    EXPECT_EQ(t.buffer_type, BufferType::Dram);
    EXPECT_TRUE(t.source.is<TensorOrigin::None>());
  }
}

TEST(Pad, EntriesThatChangeNothingAndRefusedShapes) {
  const std::string refused = "Padding to (Buffer)StridedShape may occur invalid buffer manipulation.";
  const Shape strided(region({axis_of(2, 1)}, 0));
  const std::vector<PaddingEntry> none;
  const std::vector<PaddingEntry> zero = {{AxisIndex{0}, 0, 0}};
  const std::vector<PaddingEntry> grow = {{AxisIndex{0}, 1, 0}};
  struct Case {
    std::string name;
    Shape shape;
    std::vector<PaddingEntry> entries;
    std::string result;
  };
  // An empty entry list succeeds on a strided shape, while a list of zeros is refused there, so
  // the shape check applies before zero entries are dropped. In the last case the axis of size 0
  // makes the stride of the axis in front of it 0 * 1 = 0.
  const std::vector<Case> cases = {
      {"no entries on a strided shape", strided, none, "<ok>"},
      {"all-zero entries on a plain shape", sizes({2}), zero, "<ok>"},
      {"all-zero entries on a strided shape", strided, zero, refused},
      {"a strided shape", strided, grow, refused},
      {"a zero stride", sizes({2, 0, 1}), grow, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorLike t = tensor_of(plain(ElementKind::RawUint8), c.shape, Bytes{5, 6});
    EXPECT_EQ(message_of(pad(t, c.entries, PadValue::zero())), c.result);
    // Both outcomes must leave shape and bytes alone: the successful entries add nothing, and a
    // refusal must come before any edit.
    EXPECT_EQ(t.shape, c.shape);
    EXPECT_EQ(bytes_of(t), (Bytes{5, 6}));
  }
}

TEST(Pad, AbortsOnAnEmptyAxisAndAGrowthPastSixtyFourBits) {
  TensorLike empty = tensor_of(plain(ElementKind::RawUint8), sizes({0}), Bytes{});
  const std::vector<PaddingEntry> front = {{AxisIndex{0}, 1, 0}};
  EXPECT_EQ(panic_message([&] { (void)pad(empty, front, PadValue::zero()); }), "cannot slice None=1:1 by 1..1");
  TensorLike small = tensor_of(plain(ElementKind::RawUint8), sizes({2}), Bytes{1, 2});
  // The new size would be 2 + 1 + (2^64 - 1), which does not fit in 64 bits. The sum aborts before
  // the shape is replaced, as the last check shows.
  const std::vector<PaddingEntry> huge = {{AxisIndex{0}, 1, ~std::uint64_t{0}}};
  EXPECT_EQ(panic_message([&] { (void)pad(small, huge, PadValue::zero()); }), "attempt to add with overflow");
  EXPECT_EQ(shape::sizes(small.shape), (Sizes{2}));
}

}  // namespace
}  // namespace npu::tensor::edits_tests
