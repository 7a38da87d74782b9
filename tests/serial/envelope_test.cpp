#include "npu/serial/envelope.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::serial {
namespace {

using testing::as_vector;
using testing::Bytes;
using testing::bytes_buffer;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kEof = "io error: unexpected end of file";

NestedBufferMap with_buffers(std::initializer_list<std::pair<std::uint64_t, tensor::Buffer>> entries) {
  NestedBufferMap map;
  for (const auto& [key, buffer] : entries) map.buffers.insert_or_assign(key, buffer);
  return map;
}

// ("{}", buffers {3: AA BB}, nested {}).
Bytes golden_flat() {
  return Bytes().u64(2).text("{}").u64(1).u64(3).u64(2).raw({0xAA, 0xBB}).u64(0);
}
NestedBufferMap flat_map() { return with_buffers({{3, bytes_buffer({0xAA, 0xBB})}}); }

// ("{}", nested {7: [a map with buffers {0: 01}]}).
Bytes golden_nested() {
  return Bytes().u64(2).text("{}").u64(0).u64(1).u64(7).u64(1).u64(1).u64(0).u64(1).raw({0x01}).u64(0);
}
NestedBufferMap nested_map() {
  NestedBufferMap root;
  root.nested.insert_or_assign(7, std::vector<NestedBufferMap>{with_buffers({{0, bytes_buffer({0x01})}})});
  return root;
}

std::string decode_error(std::span<const std::uint8_t> bytes) {
  auto r = decode_ir_envelope(bytes);
  return r ? std::string("<decoded>") : r.error().message();
}

// A root map with `depth` maps chained below it, one per level.
Bytes chain(std::size_t depth) {
  Bytes b;
  b.u64(0);  // N
  for (std::size_t i = 0; i < depth; ++i) b.u64(0).u64(1).u64(0).u64(1);
  b.u64(0).u64(0);
  return b;
}

TEST(Envelope, GoldenBytes) {
  auto flat = encode_ir_envelope("{}", flat_map());
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(flat->size(), 44u);
  EXPECT_EQ(as_vector(*flat), golden_flat().data);

  auto nested = encode_ir_envelope("{}", nested_map());
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->size(), 75u);
  EXPECT_EQ(as_vector(*nested), golden_nested().data);

  for (const auto& [bytes, map] : {std::pair(golden_flat(), flat_map()), std::pair(golden_nested(), nested_map())}) {
    auto decoded = decode_ir_envelope(bytes.span());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->json, "{}");
    EXPECT_EQ(decoded->root, map);
  }
}

TEST(Envelope, ASharedDecodeGivesWindowsOnTheEnvelope) {
  auto bytes = encode_ir_envelope("{}", nested_map());
  ASSERT_TRUE(bytes.has_value());
  // The envelope as a window a few bytes into a larger block.
  std::vector<std::uint8_t> padded(5, 0xEE);
  auto raw = bytes->as_bytes();
  padded.insert(padded.end(), raw.begin(), raw.end());
  tensor::Buffer block = tensor::Buffer::from_vec(padded);
  tensor::Buffer window = block.window(5, raw.size());
  auto decoded = decode_ir_envelope_shared(window);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->json, "{}");
  EXPECT_EQ(decoded->root, nested_map());
  const tensor::Buffer& inner = decoded->root.nested.at(7)[0].buffers.at(0);
  EXPECT_EQ(&inner.block(), &block.block());
  EXPECT_EQ(as_vector(inner), std::vector<std::uint8_t>{0x01});
  // Cut short, it fails as the copying decode does.
  EXPECT_EQ(decode_ir_envelope_shared(block.window(5, raw.size() - 1)).error().message(), kEof);
}

TEST(Envelope, EntryOrderCarriesNoMeaningButIsKept) {
  // buffers {5: 05, 1: 01 01}, nested {9: [], 2: [{}]}: written in that order.
  Bytes b = Bytes().u64(5).text("[1,2]");
  b.u64(2).u64(5).u64(1).raw({5}).u64(1).u64(2).raw({1, 1});
  b.u64(2).u64(9).u64(0).u64(2).u64(1).u64(0).u64(0);
  auto decoded = decode_ir_envelope(b.span());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->json, "[1,2]");
  NestedBufferMap other_order = with_buffers({{1, bytes_buffer({1, 1})}, {5, bytes_buffer({5})}});
  other_order.nested.insert_or_assign(2, std::vector<NestedBufferMap>(1));
  other_order.nested.insert_or_assign(9, std::vector<NestedBufferMap>{});
  EXPECT_EQ(decoded->root, other_order);
  // The reading order is the writing order: decode then encode is the identity.
  auto again = encode_ir_envelope(decoded->json, decoded->root);
  ASSERT_TRUE(again);
  EXPECT_EQ(as_vector(*again), b.data);
  // The text is a view into the input; each buffer has a block of its own
  // holding exactly its bytes.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(decoded->json.data()), b.data.data() + 8);
  const auto& one = decoded->root.buffers.at(1);
  EXPECT_EQ(one.offset(), 0u);
  EXPECT_EQ(one.block().capacity(), 2u);
}

TEST(Envelope, RepeatedKeysKeepTheLaterEntryAndTrailingBytesAreIgnored) {
  Bytes b = Bytes().u64(0);
  b.u64(3).u64(4).u64(1).raw({0xAA}).u64(6).u64(0).u64(4).u64(2).raw({0xBB, 0xCC});
  b.u64(2).u64(1).u64(1).u64(0).u64(0).u64(1).u64(0);
  b.raw({0xFF, 0xFF, 0xFF});
  auto decoded = decode_ir_envelope(b.span());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->json, "");
  ASSERT_EQ(decoded->root.buffers.size(), 2u);
  EXPECT_EQ(decoded->root.buffers.begin()->first, 4u);  // the earlier place
  EXPECT_EQ(decoded->root.buffers.at(4), bytes_buffer({0xBB, 0xCC}));
  EXPECT_EQ(decoded->root.buffers.at(6).size(), 0u);
  ASSERT_EQ(decoded->root.nested.size(), 1u);
  EXPECT_TRUE(decoded->root.nested.at(1).empty());
}

TEST(Envelope, InputCutAnywhereEndsTheInput) {
  // Every proper prefix of envelopes that hold each field: N, the text, B, a
  // key, L, the data, M, K and an inner map.
  Bytes full = Bytes().u64(2).text("{}").u64(1).u64(3).u64(2).raw({0xAA, 0xBB});
  full.u64(1).u64(7).u64(2).u64(1).u64(0).u64(1).raw({0x01}).u64(0).u64(0).u64(1).u64(8).u64(0);
  ASSERT_EQ(decode_error(full.span()), "<decoded>");
  for (const Bytes& bytes : {full, golden_flat(), golden_nested()}) {
    for (std::size_t n = 0; n < bytes.data.size(); ++n)
      EXPECT_EQ(decode_error(bytes.span().first(n)), kEof) << "cut at " << n;
  }
}

TEST(Envelope, HugeCountsAndLengthsFailWithoutReserving) {
  for (const Bytes& bytes : {
           Bytes().u64(kMax),                                      // N
           Bytes().u64(0).u64(kMax),                               // B
           Bytes().u64(0).u64(1).u64(0).u64(kMax),                 // L
           Bytes().u64(0).u64(0).u64(kMax),                        // M
           Bytes().u64(0).u64(0).u64(1).u64(0).u64(kMax),          // K
           Bytes().u64(0).u64(kMax).u64(0).u64(kMax).raw({1, 2}),  // B, then L past the end
       })
    EXPECT_EQ(decode_error(bytes.span()), kEof);

  // The first reservation: the count, capped, and never beyond what the
  // bytes left can hold.
  EXPECT_EQ(first_reservation(kMax, kMaxReservedEntries, 0, 16), 0u);
  EXPECT_EQ(first_reservation(kMax, kMaxReservedEntries, kMax, 16), kMaxReservedEntries);
  EXPECT_EQ(first_reservation(kMax, kMaxReservedMaps, kMax, 16), kMaxReservedMaps);
  EXPECT_EQ(first_reservation(10, kMaxReservedEntries, 100, 16), 6u);
  EXPECT_EQ(first_reservation(3, kMaxReservedEntries, 100, 16), 3u);
}

TEST(Envelope, NestingDepthIsBounded) {
  EXPECT_EQ(decode_error(chain(kMaxNestedDepth).span()), "<decoded>");
  EXPECT_EQ(decode_error(chain(kMaxNestedDepth + 1).span()), "recursion limit exceeded");
  // Far deeper than the stack would take, had the reader no bound.
  EXPECT_EQ(decode_error(chain(200000).span()), "recursion limit exceeded");

  // The writer refuses what no reader takes.
  NestedBufferMap root;
  for (std::size_t i = 0; i <= kMaxNestedDepth; ++i) {
    NestedBufferMap up;
    up.nested.insert_or_assign(0, std::vector<NestedBufferMap>{std::move(root)});
    root = std::move(up);
  }
  auto too_deep = encode_ir_envelope("{}", root);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
  auto deepest = encode_ir_envelope("", std::move(root.nested.begin().value()[0]));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(as_vector(*deepest), chain(kMaxNestedDepth).data);
}

TEST(Envelope, LargeBuffersRoundTripWhereverTheyLie) {
  // 64 MiB, the size from which copies go by placement: a source window at
  // an odd offset, and the envelope decoded from several places in a page.
  constexpr std::uint64_t kSize = 64ULL << 20;
  tensor::Buffer block = tensor::Buffer::with_capacity(kSize + 5);
  auto bytes = block.data_mut<std::uint8_t>();
  for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 20));
  NestedBufferMap root;
  root.buffers.insert_or_assign(1, block.window(5, kSize));
  auto envelope = encode_ir_envelope("{}", root);
  ASSERT_TRUE(envelope);
  ASSERT_EQ(envelope->size(), 8 + 2 + 8 + 16 + kSize + 8);
  for (std::uint64_t place : {0, 1, 100, 4000, 4095}) {
    tensor::Buffer copy = tensor::Buffer::with_capacity(envelope->size() + place);
    std::memcpy(copy.data_mut<std::uint8_t>().data() + place, envelope->as_bytes().data(), envelope->size());
    auto decoded = decode_ir_envelope(copy.as_bytes().subspan(place));
    ASSERT_TRUE(decoded) << place;
    EXPECT_TRUE(decoded->root == root) << place;
  }
}

TEST(Envelope, EmptyInputs) {
  EXPECT_EQ(decode_error(std::span<const std::uint8_t>()), kEof);
  EXPECT_EQ(decode_error(Bytes().raw({0, 0, 0, 0, 0, 0, 0}).span()), kEof);
  auto empty = encode_ir_envelope("", NestedBufferMap{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(as_vector(*empty), Bytes().u64(0).u64(0).u64(0).data);
}

}  // namespace
}  // namespace npu::serial
