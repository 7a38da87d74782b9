/*
 * Pins down how a Buffer, a window of bytes on a reference-counted block, gets its storage, shares
 * it, copies it on write, and is viewed, printed and turned into JSON. Storage is freshly
 * allocated on a page boundary, adopted from a vector, or borrowed with a release callback. Copies
 * share the block until data_mut or array_view_mut is used for writing, so the tests follow block
 * addresses and use_count to see when a copy happens. A view past the buffer's end is returned as
 * an error, while misaligned typed access, bad sizes and unparsable settings panic.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/pages.hpp"
#include "npu/base/serial.hpp"
#include "npu/tensor/buffer.hpp"
#include "npu/testing/panic.hpp"

namespace npu::tensor {
namespace {

using testing::iota_bytes;
using testing::panic_message;
using testing::ScopedEnv;

// Gives the start of the block, not of the window, so two windows on one block compare equal
// whatever their offsets.
std::uintptr_t address_of(const Buffer& b) { return reinterpret_cast<std::uintptr_t>(b.block().address()); }

TEST(Buffer, EmptyAndNewBuffers) {
  Buffer empty;
  EXPECT_EQ(empty.size(), 0u);
  // An empty buffer reports 4096, which is non-null and page-aligned, although its capacity is 0
  // and there is no storage behind it.
  EXPECT_EQ(address_of(empty), 4096u);
  EXPECT_EQ(base::debug_string(empty), "empty");
  EXPECT_EQ(empty.block().capacity(), 0u);
  EXPECT_FALSE(empty.block().is_aligned_allocation());
  EXPECT_FALSE(empty.block().is_borrowed());
  EXPECT_EQ(empty.use_count(), 1);
  EXPECT_EQ(empty, Buffer::from_vec(std::vector<std::uint8_t>{}));
  EXPECT_TRUE(empty.data<std::uint64_t>().empty());
  Buffer written;
  EXPECT_TRUE(written.data_mut<std::uint8_t>().empty());  // takes an empty block of its own
  EXPECT_EQ(address_of(written), 4096u);
  EXPECT_EQ(written.use_count(), 1);
  Buffer moved = std::move(written);
  // Moving leaves the source in the same state as a default-built buffer, so it can still be
  // queried.
  EXPECT_EQ(address_of(written), 4096u);  // NOLINT: a moved-from buffer is the empty one
  EXPECT_EQ(written.size(), 0u);          // NOLINT
  Buffer zero = Buffer::with_capacity(0);
  EXPECT_EQ(zero.size(), 0u);
  EXPECT_EQ(base::debug_string(zero), "empty");
  Buffer b = Buffer::with_capacity(100);
  EXPECT_EQ(address_of(b) % 4096, 0u);
  EXPECT_EQ(b.block().capacity(), 100u);
  // A capacity over the limit must panic up front instead of being passed on as an allocation.
  EXPECT_TRUE(panic_message([] { (void)Buffer::with_capacity(kMaxBlockCapacity + 1); }).has_value());
}

TEST(Buffer, AdoptedAndCopiedStorage) {
  std::vector<std::uint16_t> halves{0x0102, 0x0304};
  // Makes the vector's capacity larger than its size: the buffer then has to report 2*2 = 4 bytes
  // in use and at least 8*2 = 16 bytes of capacity.
  halves.reserve(8);
  // The address has to be taken before the move, as halves no longer owns the storage afterwards.
  const void* storage = halves.data();
  Buffer wide = Buffer::from_vec(std::move(halves));
  EXPECT_EQ(wide.block().address(), storage);  // taken over, not copied
  EXPECT_EQ(wide.size(), 4u);
  EXPECT_EQ(wide.block().capacity(), 16u);
  EXPECT_EQ(wide.data<std::uint16_t>()[1], 0x0304);
  Buffer scalar = Buffer::from_vec(std::vector<std::uint64_t>{7});
  EXPECT_EQ(scalar.size(), 8u);
  EXPECT_EQ(scalar.data<std::uint64_t>()[0], 7u);
  std::vector<std::uint8_t> bytes{5, 6, 7};
  // Unlike from_vec, from_bytes copies into a new page-aligned block, so the source vector is left
  // intact and can be used for the comparison.
  Buffer copied = Buffer::from_bytes(bytes);
  EXPECT_EQ(address_of(copied) % 4096, 0u);
  EXPECT_EQ(copied, Buffer::from_vec(bytes));
  // Clearing drops the block itself, not just the length: the address goes back to that of the
  // empty buffer.
  copied.clear();
  EXPECT_EQ(copied.size(), 0u);
  EXPECT_EQ(address_of(copied), 4096u);
}

TEST(Buffer, BlocksOnBothSidesOfTheMappedSizesKeepTheirBytes) {
  // Below base::kMappedFrom from malloc, from it cut from a shared region,
  // from a huge page on mapped alone: each written whole, copied on write
  // and freed, while a neighbour made just before it lives on.
  const std::uint64_t sizes[] = {base::kMappedFrom - 1, base::kMappedFrom, base::kHugePage - 1, base::kHugePage,
                                 base::kHugePage + 1};
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    Buffer neighbour = Buffer::with_capacity(size);
    // Fills the neighbour with one known value, so that a stray write or a wrong release of the
    // blocks made after it shows up in the final loop.
    std::memset(neighbour.data_mut<std::uint8_t>().data(), 0xA5, size);
    Buffer first = Buffer::with_capacity(size);
    EXPECT_EQ(address_of(first) % 4096, 0u);
    auto bytes = first.data_mut<std::uint8_t>();
    // Multiplying by 7, an odd number, runs through all 256 byte values before repeating, so a
    // shifted or missing stretch is likely to differ.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    Buffer second = first;
    // Flipping a bit in the last byte alone lets the checks below prove that the copy covers the
    // block to its end and that the original was not touched.
    second.data_mut<std::uint8_t>()[size - 1] ^= 1;  // copies the block
    EXPECT_NE(address_of(second), address_of(first));
    EXPECT_EQ(std::memcmp(first.as_bytes().data(), second.as_bytes().data(), size - 1), 0);
    EXPECT_NE(first.as_bytes()[size - 1], second.as_bytes()[size - 1]);
    // Both blocks are freed before the neighbour is read again, since a release that takes too
    // much would damage it only now.
    first = Buffer();
    second = Buffer();
    for (std::uint8_t b : neighbour.as_bytes()) ASSERT_EQ(b, 0xA5);
  }
}

TEST(Buffer, CopyOnWriteCopiesTheSharedBlockOnce) {
  Buffer first = Buffer::from_vec(iota_bytes(10));  // adopted, not aligned
  Buffer second = first;
  EXPECT_EQ(first.use_count(), 2);
  auto old_address = address_of(first);
  // The buffer being written moves to a new block, and the other keeps the old address and
  // contents.
  first.data_mut<std::uint8_t>()[0] = 99;
  EXPECT_EQ(second.as_bytes()[0], 0);
  EXPECT_EQ(first.as_bytes()[0], 99);
  EXPECT_NE(address_of(first), old_address);
  EXPECT_EQ(address_of(second), old_address);
  EXPECT_EQ(address_of(first) % 4096, 0u);
  EXPECT_TRUE(first.block().is_aligned_allocation());
  // The copy is made at the full capacity of the old block, so room beyond the window is not lost.
  EXPECT_EQ(first.block().capacity(), second.block().capacity());
  for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ(first.as_bytes()[i], i);

  // Now unique: written in place.
  auto address = address_of(first);
  // With no other reference left, a second write must not allocate again; a copy here would also
  // invalidate addresses held by the caller.
  first.data_mut<std::uint8_t>()[1] = 7;
  EXPECT_EQ(address_of(first), address);
}

TEST(Buffer, BorrowedBlockReleasesItsOwnerOnceAndCopiesOnEveryWrite) {
  // Static storage can be named in the callback without a capture. The 8-byte alignment is needed
  // for the uint64_t access through the window at offset 8.
  alignas(8) static std::uint8_t storage[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static int released = 0;
  // Resets the counter because a static keeps its value when the test is repeated in one process.
  released = 0;
  {
    // The owner pointer travels with the callback and is handed back to it on release, which must
    // happen once, when the last reference goes.
    auto block = MemoryBlock::borrow(storage, 16, {storage, [](void* owner) noexcept {
                                                     EXPECT_EQ(owner, static_cast<void*>(storage));
                                                     ++released;
                                                   }});
    EXPECT_TRUE(block->is_borrowed());
    Buffer whole = Buffer::on_block(block, 0, 16);
    Buffer tail = Buffer::on_block(block, 8, 8);
    // Drops the local reference, so that just the two buffers keep the block alive.
    block.reset();
    EXPECT_EQ(address_of(whole), reinterpret_cast<std::uintptr_t>(storage));
    EXPECT_EQ(tail.data<std::uint64_t>().size(), 1u);
    EXPECT_EQ(tail.as_bytes()[0], 9);
    // Unique or not, a write on a borrowed block copies it first.
    tail = Buffer();
    ASSERT_EQ(whole.use_count(), 1);
    // The buffer is the sole user by now, yet the memory belongs to someone else, so the write
    // goes to a copy and storage[0] stays 1.
    whole.data_mut<std::uint8_t>()[0] = 99;
    EXPECT_EQ(storage[0], 1);
    EXPECT_EQ(whole.as_bytes()[0], 99);
    EXPECT_FALSE(whole.block().is_borrowed());
    EXPECT_EQ(released, 1);  // the copy dropped the last reference
  }
  EXPECT_EQ(released, 1);
  // A window beyond the block and typed access off the element width abort.
  auto block = MemoryBlock::borrow(storage + 1, 8, {});
  // Offset 4 plus length 5 ends at 9, one past the block's 8 bytes.
  EXPECT_TRUE(panic_message([&] { (void)Buffer::on_block(block, 4, 5); }).has_value());
  Buffer odd = Buffer::on_block(block, 0, 8);
  // The block starts at storage + 1, an odd address, which a uint32_t span cannot use.
  EXPECT_TRUE(panic_message([&] { (void)odd.data<std::uint32_t>(); }).has_value());
  // The n-dimensional views read through memcpy: any address is safe.
  auto view = odd.array_view<std::uint16_t>(ShapeWithStride{{2}, {1}}, 0);
  ASSERT_TRUE(view.has_value());
  // The view begins at the byte 2, so element 1 consists of the bytes 4 and 5, with the low byte
  // first: 4 + 5*256 = 1284.
  EXPECT_EQ(view->get({1}), std::uint16_t(4 | 5 << 8));
  EXPECT_EQ(odd.as_bytes()[0], 2);
}

TEST(Buffer, FlatViewChecks) {
  Buffer b = Buffer::with_capacity(16);
  EXPECT_EQ(b.data<std::uint32_t>().size(), 4u);
  // The length of 4 fits one uint32_t, but the start is 2 bytes past a page boundary and so
  // misaligned.
  Buffer shifted = b.window(2, 4);
  EXPECT_TRUE(panic_message([&] { (void)shifted.data<std::uint32_t>(); }).has_value());
  Buffer ten = Buffer::with_capacity(10);
  // The size of 8 divides evenly by 4 and the block starts on a page, yet the typed access panics;
  // the number that does not fit the element width is the capacity of 10.
  ten.set_size(8);
  auto m = panic_message([&] { (void)ten.data<std::uint32_t>(); });
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->find("assertion `left == right` failed"), std::string::npos) << *m;
}

TEST(Buffer, SetSizeUpToTheCapacity) {
  Buffer b = Buffer::with_capacity(8);
  b.set_size(2);
  b.set_size(8);
  EXPECT_EQ(b.size(), 8u);
  // The limit is checked before the size is stored, so the failed call leaves it at 8.
  EXPECT_EQ(panic_message([&] { b.set_size(9); }), "assertion failed: self.offset + size <= self.mem.capacity");
  EXPECT_EQ(b.size(), 8u);
}

TEST(Buffer, Span) {
  // No axes means a scalar, which still occupies one element.
  EXPECT_EQ((ShapeWithStride{{}, {}}).span(), 1u);
  // One axis of size 0 makes the span 0, whatever the others are.
  EXPECT_EQ((ShapeWithStride{{4, 0}, {1, 4}}).span(), 0u);
  // The span is one more than the highest index: 1*3 + 2*1 + 1 = 6. Without strides, as in the
  // next case, row-major order gives the same.
  EXPECT_EQ((ShapeWithStride{{2, 3}, {3, 1}}).span(), 6u);
  EXPECT_EQ((ShapeWithStride{{2, 3}, {}}).span(), 6u);
  // The last index would be 2 * UINT64_MAX, which does not fit in 64 bits, so checked_span returns
  // nothing rather than a wrapped number.
  EXPECT_FALSE((ShapeWithStride{{3}, {UINT64_MAX}}).checked_span().has_value());
}

TEST(Buffer, ArrayViewRange) {
  Buffer twenty = Buffer::from_vec(std::vector<std::uint8_t>(20, 0));
  auto fail = twenty.array_view<float>(ShapeWithStride{{2, 3}, {3, 1}}, 0);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().message(), "shape range(24) exceeds the buffer(20):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }");
  Buffer shared = Buffer::from_vec(std::vector<std::uint8_t>(24, 0));
  Buffer other = shared;
  // The layout fills the 24 bytes exactly at offset 0, so an offset of 1 runs past the end. The
  // check has to come before the copy-on-write, or a refused call would still cost a copy.
  ASSERT_FALSE(shared.array_view_mut<float>(ShapeWithStride{{2, 3}, {3, 1}}, 1).has_value());
  EXPECT_EQ(shared.use_count(), 2);  // no copy on failure
  auto ok = shared.array_view<float>(ShapeWithStride{{2, 3}, {3, 1}}, 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->sizes(), (std::vector<std::uint64_t>{2, 3}));
  // A layout whose end overflows is refused, not wrapped.
  auto huge = shared.array_view<float>(ShapeWithStride{{2}, {UINT64_MAX / 2}}, 0);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().message().find("exceeds the buffer(24)"), std::string::npos);
}

TEST(Buffer, ArrayViewWithoutStridesWalksRowMajor) {
  Buffer six = Buffer::from_vec(std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5});
  auto view = six.array_view<std::uint64_t>(ShapeWithStride{{2, 3}, {}}, 0);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->strides(), (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(view->get({1, 2}), 5u);
  EXPECT_EQ(view->to_vec(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  // The same six elements regrouped as three rows of two, so the filled-in strides become {2, 1}.
  auto writable = six.array_view_mut<std::uint64_t>(ShapeWithStride{{3, 2}, {}}, 0);
  ASSERT_TRUE(writable.has_value());
  EXPECT_EQ(writable->strides(), (std::vector<std::uint64_t>{2, 1}));
  // A size of 0 reaches no element, whatever the other sizes multiply to.
  auto empty = six.array_view<std::uint64_t>(ShapeWithStride{{0, UINT64_MAX, 4}, {}}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->to_vec().empty());
  // Strides that do not match the sizes abort instead of being read past.
  EXPECT_EQ(npu::testing::panic_message([&] { (void)six.array_view<std::uint64_t>(ShapeWithStride{{2, 3}, {1}}, 0); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
}

TEST(Buffer, DebugTextLineLimits) {
  // With 20 values to a line, 45 bytes make two full lines and a third of five.
  Buffer b = Buffer::from_vec(iota_bytes(45));
  const std::string line1 = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]\n";
  const std::string line2 = "[20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39]\n";
  const std::string line3 = "[40, 41, 42, 43, 44]\n";
  {
    // A null value stands for the variable being unset, and then there is no limit.
    ScopedEnv env("BUFFER_TRACE_LINE_LIMIT", nullptr);
    EXPECT_EQ(base::debug_string(b), line1 + line2 + line3);
  }
  {
    ScopedEnv env("BUFFER_TRACE_LINE_LIMIT", "2");
    EXPECT_EQ(base::debug_string(b), line1 + line2 + "......\n");
    // Forty bytes fill exactly two lines, so nothing is cut off and the dots must not appear.
    EXPECT_EQ(base::debug_string(Buffer::from_vec(iota_bytes(40))), line1 + line2);
  }
  {
    ScopedEnv env("BUFFER_TRACE_LINE_LIMIT", "0");
    EXPECT_EQ(base::debug_string(b), "......\n");
  }
  {
    // A leading plus sign is accepted as part of the number.
    ScopedEnv env("BUFFER_TRACE_LINE_LIMIT", "+3");
    EXPECT_EQ(base::debug_string(b), line1 + line2 + line3);
  }
  struct Case {
    const char* value;
    const char* message;
  };
  // A bad setting panics instead of falling back to a default. 18446744073709551616 is 2^64, one
  // more than a 64-bit unsigned number can hold, and the byte 0xFF is not valid UTF-8.
  for (auto c : {Case{"-1", "BUFFER_TRACE_LINE_LIMIT:-1 cannot be parsed: ParseIntError { kind: InvalidDigit }"},
                 Case{"x", "BUFFER_TRACE_LINE_LIMIT:x cannot be parsed: ParseIntError { kind: InvalidDigit }"},
                 Case{"", "BUFFER_TRACE_LINE_LIMIT: cannot be parsed: ParseIntError { kind: Empty }"},
                 Case{"18446744073709551616",
                      "BUFFER_TRACE_LINE_LIMIT:18446744073709551616 cannot be parsed: ParseIntError { kind: PosOverflow }"},
                 Case{"\xff", "value of BUFFER_TRACE_LINE_LIMIT is not a string"}}) {
    ScopedEnv env("BUFFER_TRACE_LINE_LIMIT", c.value);
    EXPECT_EQ(panic_message([&] { (void)base::debug_string(b); }), c.message) << c.value;
  }
}

TEST(Buffer, JsonForm) {
  Buffer block = Buffer::from_vec(iota_bytes(8));
  Buffer window = block.window(4, 2);
  // Only the window's bytes are written; its offset and the rest of the block are not part of the
  // JSON form.
  EXPECT_EQ(base::to_json(window), "[4,5]");
  EXPECT_EQ(base::to_json(Buffer()), "[]");
  auto empty = base::from_json<Buffer>("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  auto back = base::from_json<Buffer>("[0,255,7]");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(base::to_json(*back), "[0,255,7]");
  struct Case {
    const char* text;
    const char* error;
  };
  for (auto c : {Case{"[256]", "value is out of bounds"}, Case{"[-1]", "value is out of bounds"},
                 Case{"[1.5]", "conversion not supported"}, Case{"{}", "invalid value (array expected)"}}) {
    auto r = base::from_json<Buffer>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // The same element after a run of bytes, and followed by more.
    std::string inner = std::string(c.text).substr(1, std::strlen(c.text) - 2);
    // The "{}" case has no array element to place inside a longer list.
    if (c.text[0] != '[') continue;
    // Ten good bytes come before the bad element and two after it, so the error must not depend on
    // where in the array it stands.
    std::string late = "[0,1,2,3,4,5,6,7,8,9," + inner + ",1,2]";
    auto r2 = base::from_json<Buffer>(late);
    ASSERT_FALSE(r2.has_value()) << late;
    EXPECT_EQ(r2.error().message(), r.error().message()) << late;
  }
  std::string many = "[";
  // A thousand values, wrapping at 256 to stay within a byte, check that long arrays survive in
  // full and in order.
  for (int i = 0; i < 1000; ++i) many += (i == 0 ? "" : ",") + std::to_string(i % 256);
  auto long_back = base::from_json<Buffer>(many + "]");
  ASSERT_TRUE(long_back.has_value());
  EXPECT_EQ(base::to_json(*long_back), many + "]");
}

TEST(Buffer, EqualityComparesWindowBytesOnly) {
  Buffer a = Buffer::from_vec(std::vector<std::uint8_t>{9, 1, 2});
  Buffer b = Buffer::from_vec(std::vector<std::uint8_t>{1, 2, 8, 8});
  // Both windows hold 1, 2 although their offsets and blocks differ.
  EXPECT_EQ(a.window(1, 2), b.window(0, 2));
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace npu::tensor
