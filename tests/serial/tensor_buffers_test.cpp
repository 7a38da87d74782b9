/*
 * Checks how tensor data is parted from tensor structure and joined again. `take_tensor_buffers`
 * moves the buffers into a map keyed by tensor index and leaves the tensors empty,
 * `tensor_buffers` fills the same kind of map while the tensors keep theirs, and
 * `restore_tensor_buffers` puts a map's entries back. The tests start from one small fixture,
 * whose indices are inserted out of order. Block addresses and use counts tell a shared block from
 * a copied one, which comparing contents cannot do.
 */
#include "npu/serial/tensor_buffers.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"

namespace npu::serial {
namespace {

using element::ElementKind;
using element::ElementType;
using tensor::Buffer;
using tensor::TensorIndex;
using tensor::TensorLike;
using tensor::TensorMap;
using testing::bytes_buffer;

// The shape is one axis as long as the buffer, so the layout spans exactly the bytes given.
// `size()` has to be read before the move on the buffer below.
TensorLike u8_tensor(Buffer buffer) {
  TensorLike t = TensorLike::from_shape(tensor::Shape(shape::UnlabeledShape{{buffer.size()}}),
                                        ElementType::plain(ElementKind::RawUint8));
  t.buffer = std::move(buffer);
  return t;
}

// Inserting 5, 0, 2 makes the ascending order seen later a property of the maps and not of the
// insertion. Index 2 holds zero bytes, the edge case for taking and encoding.
TensorMap three_tensors() {
  TensorMap tensors;
  tensors.insert(TensorIndex{5}, u8_tensor(bytes_buffer({5, 5})));
  tensors.insert(TensorIndex{0}, u8_tensor(bytes_buffer({0, 1, 2})));
  tensors.insert(TensorIndex{2}, u8_tensor(Buffer::empty()));
  return tensors;
}

TEST(TensorBuffers, TakeGivesEveryTensorAnEntryInAscendingIndex) {
  TensorMap tensors = three_tensors();
  // The address must be noted before the take, because afterwards this tensor's buffer is empty.
  const unsigned char* block_of_0 = tensors.get(TensorIndex{0}).buffer.block().address();
  BufferMap taken = take_tensor_buffers(tensors);
  std::vector<std::uint64_t> keys;
  for (const auto& [key, buffer] : taken) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 2, 5}));
  EXPECT_EQ(taken.at(0), bytes_buffer({0, 1, 2}));
  EXPECT_EQ(taken.at(0).block().address(), block_of_0);  // moved, not copied
  EXPECT_EQ(taken.at(2).size(), 0u);
  for (const auto& [index, tensor] : tensors) EXPECT_EQ(tensor.buffer.size(), 0u) << index.value;

  // An empty buffer travels as L = 0.
  NestedBufferMap root;
  root.buffers = taken;
  auto bytes = encode_ir_envelope("{}", root);
  ASSERT_TRUE(bytes);
  // Expected layout: the JSON's length 2 and its text, then the entry count 3, then key, length
  // and bytes per entry. Key 2 has length 0 and is followed directly by key 5. One more zero
  // closes the envelope, since `root` was given nothing but buffers.
  testing::Bytes expected = testing::Bytes().u64(2).text("{}").u64(3);
  expected.u64(0).u64(3).raw({0, 1, 2}).u64(2).u64(0).u64(5).u64(2).raw({5, 5}).u64(0);
  EXPECT_EQ(testing::as_vector(*bytes), expected.data);
}

TEST(TensorBuffers, RestorePutsTheBlocksBackShared) {
  TensorMap tensors = three_tensors();
  BufferMap taken = take_tensor_buffers(tensors);
  // A second handle on the block of tensor 5. It allows the address check and the use count at the
  // end, after the map has been moved away.
  Buffer kept = taken.at(5);
  const unsigned char* block_of_5 = kept.block().address();
  taken.erase(2);  // a tensor without an entry keeps its buffer
  // The take left this tensor empty, so a fresh byte is needed to show that restore does not touch
  // it.
  tensors.get_mut(TensorIndex{2}).buffer = bytes_buffer({9});
  ASSERT_TRUE(restore_tensor_buffers(tensors, std::move(taken)));
  EXPECT_EQ(tensors.get(TensorIndex{0}).buffer, bytes_buffer({0, 1, 2}));
  EXPECT_EQ(tensors.get(TensorIndex{2}).buffer, bytes_buffer({9}));
  EXPECT_EQ(tensors.get(TensorIndex{5}).buffer.block().address(), block_of_5);
  EXPECT_EQ(kept.use_count(), 2);  // the tensor and `kept`: the map let go of it
}

TEST(TensorBuffers, RestoreTakesTheEntriesInAnyOrder) {
  // Bytes from outside may list the tensors in any order, twice or not at all.
  TensorMap tensors = three_tensors();  // u8[2] at 5, u8[3] at 0, u8[0] at 2
  BufferMap shuffled;
  shuffled.insert_or_assign(5, bytes_buffer({50, 51}));
  // Four bytes for a layout of three, and below one byte for a layout of none: a buffer longer
  // than its layout is accepted and kept at full length.
  shuffled.insert_or_assign(0, bytes_buffer({0, 1, 2, 3}));
  shuffled.insert_or_assign(2, bytes_buffer({20}));
  ASSERT_TRUE(restore_tensor_buffers(tensors, std::move(shuffled)));
  EXPECT_EQ(tensors.get(TensorIndex{5}).buffer, bytes_buffer({50, 51}));
  EXPECT_EQ(tensors.get(TensorIndex{0}).buffer, bytes_buffer({0, 1, 2, 3}));
  EXPECT_EQ(tensors.get(TensorIndex{2}).buffer, bytes_buffer({20}));

  BufferMap last_unknown;
  last_unknown.insert_or_assign(0, bytes_buffer({1, 1, 1}));
  last_unknown.insert_or_assign(5, bytes_buffer({2, 2}));
  // 6 is last both by insertion and by value, so tensors 0 and 5 are handled before the failure in
  // either order. Restore does not roll back.
  last_unknown.insert_or_assign(6, bytes_buffer({3}));
  auto r = restore_tensor_buffers(tensors, std::move(last_unknown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no tensor exists for 6");
  EXPECT_EQ(tensors.get(TensorIndex{5}).buffer, bytes_buffer({2, 2}));  // the entries before it stay restored

  // Fewer bytes than the layout spans are refused before they are stored.
  BufferMap short_one;
  // Tensor 0 is u8[3], so two bytes fall one short. The 1, 1, 1 from the failed call above must
  // survive.
  short_one.insert_or_assign(0, bytes_buffer({9, 9}));
  auto s = restore_tensor_buffers(tensors, std::move(short_one));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tensor 0: field errors (buffer: invalid value (at least 3 bytes expected))");
  EXPECT_EQ(tensors.get(TensorIndex{0}).buffer, bytes_buffer({1, 1, 1}));
}

TEST(TensorBuffers, SharingTheDataLeavesTheTensorsTheirs) {
  const TensorMap tensors = three_tensors();
  BufferMap shared = tensor_buffers(tensors);
  // A second, equal fixture is needed because taking empties its tensors, while `tensors` has to
  // stay filled for the checks below.
  TensorMap taken_from = three_tensors();
  EXPECT_EQ(shared, take_tensor_buffers(taken_from));
  EXPECT_EQ(shared.at(0).block().address(), tensors.get(TensorIndex{0}).buffer.block().address());
  EXPECT_EQ(tensors.get(TensorIndex{0}).buffer, bytes_buffer({0, 1, 2}));

  // Writing filled tensors without their data must give the same JSON as writing tensors whose
  // buffers were taken, so a caller need not empty the tensors first.
  base::JsonWriter without;
  write_tensors_without_data(without, tensors);
  EXPECT_EQ(without.take(), base::to_json(taken_from));
}

TEST(TensorBuffers, RestoreFailures) {
  TensorMap tensors = three_tensors();
  BufferMap unknown;
  unknown.insert_or_assign(9, bytes_buffer({1}));
  auto r = restore_tensor_buffers(tensors, std::move(unknown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no tensor exists for 9");

  // Two quantization parameters on one element type. The single byte offered below would fit a
  // one-element Uint8 shape, so it is the parameter count that makes restore fail.
  auto two = ElementType::quantized(ElementKind::Uint8,
                                    {element::QuantizationParameter{0, 1}, element::QuantizationParameter{0, 2}});
  TensorMap quantized;
  quantized.insert(TensorIndex{1}, TensorLike::from_shape(tensor::Shape(shape::UnlabeledShape{{1}}), two));
  BufferMap one;
  one.insert_or_assign(1, bytes_buffer({7}));
  auto q = restore_tensor_buffers(quantized, std::move(one));
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message().find("should have a single parameter"), std::string::npos) << q.error().message();
}

}  // namespace
}  // namespace npu::serial
