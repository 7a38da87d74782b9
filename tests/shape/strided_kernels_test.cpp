// Strided traversal, copy and fill over flat buffers, at every element width.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/shape/norvops.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape::norvops::kernel_tests {
namespace {

using namespace shape::testing;
using npu::testing::panic_message;

constexpr const char* kNoAbort = "<no abort>";

StridedAxis plain(std::uint64_t size, std::int64_t stride) { return StridedAxis{AxisTag::none(), size, stride}; }
StridedShape layout(std::vector<StridedAxis> axes, std::uint64_t offset) { return StridedShape{std::move(axes), offset}; }

template <class T>
std::vector<T> words(const std::vector<std::uint64_t>& values) {
  return std::vector<T>(values.begin(), values.end());
}

TEST(StridedOffsets, PositionsWithoutTheOffsetInRowMajorOrder) {
  StridedOffsets two = strided_offsets(layout({plain(2, 10), plain(3, -1)}, 7));
  EXPECT_EQ(two.offset, 7u);
  std::vector<std::int64_t> got;
  while (auto p = two.positions.next()) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, -1, -2, 10, 9, 8}));

  StridedOffsets none = strided_offsets(layout({}, 4));
  EXPECT_EQ(none.positions.next(), std::optional<std::int64_t>(0));
  EXPECT_EQ(none.positions.next(), std::nullopt);
  EXPECT_EQ(strided_offsets(layout({plain(3, 1), plain(0, 1)}, 0)).positions.next(), std::nullopt);
}

template <class T>
class StridedKernels : public ::testing::Test {};
using Widths = ::testing::Types<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(StridedKernels, Widths);

// The source holds 1, 2, 3, ... and the destination starts all 0, so a 0
// in the expected destination is a position nothing was written to.
struct CopyCase {
  std::string name;
  StridedShape source;
  std::size_t source_length;
  StridedShape destination;
  std::vector<std::uint64_t> expected;  // the destination afterwards; its length is the buffer's
  std::string abort;  // the abort's text, or "<no abort>"
};

TYPED_TEST(StridedKernels, Copy) {
  using T = TypeParam;
  const std::vector<CopyCase> cases = {
      // Tags are cleared before merging: each side is one axis of 6, one run.
      {"dense 2x3 into dense 2x3", layout({sa("H", 2, 3), sa("W", 3, 1)}, 0), 6,
       layout({plain(2, 3), sa("C", 3, 1)}, 0), {1, 2, 3, 4, 5, 6}, kNoAbort},
      // One run of 6: a destination of 5 gets nothing, not its first 5.
      {"one run of 6 past a destination of 5", layout({plain(2, 3), plain(3, 1)}, 0), 6,
       layout({plain(2, 3), plain(3, 1)}, 0), {0, 0, 0, 0, 0},
       "range end index 6 out of range for slice of length 5"},
      {"dense 4x6 into rows of 8 at offset 1", layout({plain(4, 6), plain(6, 1)}, 0), 24,
       layout({plain(4, 8), plain(6, 1)}, 1),
       {0, 1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0, 13, 14, 15, 16, 17, 18, 0, 0, 19, 20, 21, 22, 23, 24, 0},
       kNoAbort},
      {"short destination keeps the runs that fit", layout({plain(4, 6), plain(6, 1)}, 0), 24,
       layout({plain(4, 8), plain(6, 1)}, 1),
       {0, 1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0, 13, 14, 15, 16, 17, 18, 0, 0, 0, 0, 0, 0, 0},
       "range end index 31 out of range for slice of length 30"},
      {"short source", layout({plain(2, 3), plain(3, 1)}, 1), 6, layout({plain(2, 4), plain(3, 1)}, 0),
       {2, 3, 4, 0, 0, 0, 0, 0}, "range end index 7 out of range for slice of length 6"},
      {"a negative position aborts", layout({plain(2, 3), plain(3, 1)}, 0), 6, layout({plain(2, -4), plain(3, 1)}, 2),
       {0, 0, 1, 2, 3, 0, 0, 0}, "range start index -2 out of range for slice of length 8"},
      {"element by element in the source's row-major order", layout({plain(2, 1), plain(2, 2)}, 0), 4,
       layout({plain(4, 1)}, 0), {1, 3, 2, 4}, kNoAbort},
      {"strided innermost axes pair single elements", layout({plain(3, 2)}, 0), 6, layout({plain(3, 3)}, 1),
       {0, 1, 0, 0, 3, 0, 0, 5}, kNoAbort},
      {"no axes copies the element at each offset", layout({}, 2), 3, layout({}, 1), {0, 3}, kNoAbort},
      {"a zero-size layout moves nothing", layout({plain(0, 3), plain(3, 1)}, 0), 0,
       layout({plain(2, 3), plain(3, 1)}, 0), {}, kNoAbort},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> source(c.source_length);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<T>(i + 1);
    std::vector<T> destination(c.expected.size(), T{0});
    auto run = [&] {
      copy_strided<T>(c.source, std::span<const T>(source), c.destination, std::span<T>(destination));
    };
    EXPECT_EQ(panic_message(run), c.abort);
    EXPECT_EQ(destination, words<T>(c.expected));
  }
}

// The fill value is the width's all-ones pattern; 9 in the expected buffer
// stands for it.
struct FillCase {
  std::string name;
  StridedShape layout;
  std::vector<std::uint64_t> expected;
  std::string abort;  // the abort's text, or "<no abort>"
};

TYPED_TEST(StridedKernels, Fill) {
  using T = TypeParam;
  const std::vector<FillCase> cases = {
      {"rows of 4 in a stride of 10 at offset 2", layout({plain(3, 10), plain(4, 1)}, 2),
       {0, 0, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 0, 0}, kNoAbort},
      {"short buffer keeps the runs that fit", layout({plain(3, 10), plain(4, 1)}, 2),
       {0, 0, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0},
       "range end index 26 out of range for slice of length 24"},
      {"no axes writes the element at the offset", layout({}, 3), {0, 0, 0, 9, 0}, kNoAbort},
      {"dense axes fill as one run", layout({sa("H", 2, 3), plain(3, 1)}, 1), {0, 9, 9, 9, 9, 9, 9}, kNoAbort},
      {"a strided innermost axis", layout({plain(3, 2)}, 0), {9, 0, 9, 0, 9, 0}, kNoAbort},
      {"a negative position aborts", layout({plain(2, -5), plain(2, 1)}, 1), {0, 9, 9, 0},
       "range start index -4 out of range for slice of length 4"},
      {"a zero-size layout writes nothing", layout({plain(3, 4), plain(0, 1)}, 0), {}, kNoAbort},
  };
  const T value = static_cast<T>(~T{0});
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> buffer(c.expected.size(), T{0});
    EXPECT_EQ(panic_message([&] { fill_strided<T>(c.layout, value, std::span<T>(buffer)); }), c.abort);
    std::vector<T> expected;
    for (std::uint64_t e : c.expected) expected.push_back(e == 9 ? value : static_cast<T>(e));
    EXPECT_EQ(buffer, expected);
  }
}

// Walks longer than one batch of positions pair across the batch ends and
// stop at the shorter layout.
TEST(StridedKernelWalk, PairsAcrossBatchesUpToTheShorterLayout) {
  std::vector<std::uint32_t> source(1200);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint32_t>(i + 1);
  for (std::uint64_t pairs : {600u, 256u, 257u}) {
    SCOPED_TRACE(pairs);
    std::vector<std::uint32_t> destination(1800, 0);
    copy_strided<std::uint32_t>(layout({plain(600, 2)}, 0), source, layout({plain(pairs, 3)}, 0), destination);
    std::vector<std::uint32_t> expected(1800, 0);
    for (std::uint64_t i = 0; i < pairs; ++i) expected[3 * i] = static_cast<std::uint32_t>(2 * i + 1);
    EXPECT_EQ(destination, expected);
  }
  std::vector<std::uint16_t> buffer(1000, 0);
  fill_strided<std::uint16_t>(layout({plain(3, 333), plain(111, 3)}, 1), 7, buffer);
  for (std::size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], (i >= 1 && (i - 1) % 3 == 0) ? 7 : 0) << i;
}

// A buffer copied into itself moves run after run, each reading what the
// runs before it wrote, also where the runs continue each other: two rows of
// 65536 (too long to merge) shifted by one.
TEST(StridedKernelWalk, ABufferCopiedIntoItselfMovesRunAfterRun) {
  constexpr std::uint64_t kRow = 65536;
  std::vector<std::uint8_t> buffer(2 * kRow + 1);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i % 251);
  std::vector<std::uint8_t> expected = buffer;
  for (std::uint64_t row = 0; row < 2; ++row)
    std::copy_backward(expected.begin() + row * kRow, expected.begin() + (row + 1) * kRow,
                       expected.begin() + (row + 1) * kRow + 1);
  copy_strided<std::uint8_t>(layout({plain(2, kRow), plain(kRow, 1)}, 0), std::span<const std::uint8_t>(buffer),
                             layout({plain(2, kRow), plain(kRow, 1)}, 1), std::span<std::uint8_t>(buffer));
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(buffer[kRow + 1], static_cast<std::uint8_t>((kRow - 1) % 251));  // written by the first run
}

}  // namespace
}  // namespace npu::shape::norvops::kernel_tests
