/*
 * Checks the iterators that walk a strided layout of several axes and yield one signed position
 * per element, with the last axis moving fastest. Three forms must agree on the same layouts:
 * Indexer with the rank as a template parameter, DynamicIndexer, and the AnyIndexer that
 * make_indexer builds to suit the rank. Walking consumes an iterator, so sequences are compared on
 * freshly built ones. Other tests cover skipping, batches, wraparound, the step and span helpers,
 * and aborts on lists of different lengths.
 */
#include "npu/utils/indexer.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/panic.hpp"
#include "npu/testing/panic.hpp"

namespace npu::utils {
namespace {

using Positions = std::vector<std::int64_t>;

// Takes the iterator by reference and leaves it exhausted. The loop stops on an empty optional, so
// a position of 0 is collected like the others.
template <class It>
Positions drain(It& it) {
  Positions out;
  while (auto p = it.next()) out.push_back(*p);
  return out;
}

struct Layout {
  std::int64_t start;
  std::vector<std::uint64_t> sizes;
  std::vector<std::int64_t> strides;
  Positions expected;
};

// N must equal the number of sizes, or the constructor aborts; the caller therefore switches on
// the rank.
template <std::size_t N>
Positions fixed_positions(const Layout& l) {
  Indexer<N> it(l.start, l.sizes, l.strides);
  return drain(it);
}

// Without axes there is still one position, the start, because the product of no sizes is 1.
const Layout kLayouts[] = {
    {0, {2, 3}, {3, 1}, {0, 1, 2, 3, 4, 5}},
    {0, {2, 3}, {1, 2}, {0, 2, 4, 1, 3, 5}},  // transposed: steps -3 and 2
    {2, {3}, {-1}, {2, 1, 0}},
    {10, {2}, {4}, {10, 14}},
    {0, {2, 2, 2}, {4, 2, 1}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {0, {}, {}, {0}},
    {5, {1, 1}, {100, 7}, {5}},
    {0, {2, 0, 3}, {1, 1, 1}, {}},  // a zero-size axis yields nothing
    {0, {0}, {1}, {}},
};

TEST(Indexer, FixedRankSequences) {
  for (const auto& l : kLayouts) {
    Positions got;
    switch (l.sizes.size()) {
      case 0: got = fixed_positions<0>(l); break;
      case 1: got = fixed_positions<1>(l); break;
      case 2: got = fixed_positions<2>(l); break;
      case 3: got = fixed_positions<3>(l); break;
      default: FAIL();
    }
    EXPECT_EQ(got, l.expected) << "start " << l.start << " rank " << l.sizes.size();
  }
}

TEST(Indexer, DynamicAndAnyFormsYieldTheSameSequences) {
  for (const auto& l : kLayouts) {
    DynamicIndexer d(l.start, l.sizes, l.strides);
    EXPECT_EQ(drain(d), l.expected);
    // These layouts have at most three axes, so make_indexer must choose a fixed-rank form for
    // each of them.
    AnyIndexer a = make_indexer(l.start, l.sizes, l.strides);
    EXPECT_TRUE(a.is_fixed_rank());
    EXPECT_EQ(drain(a), l.expected);
  }
}

// Every rank up to 12, and one above: the chosen form follows the rank and
// agrees with the dynamic odometer and with the flat-position formula.
TEST(Indexer, AllRanksAgreeWithTheFormula) {
  for (std::size_t rank = 0; rank <= 13; ++rank) {
    std::vector<std::uint64_t> sizes;
    std::vector<std::int64_t> strides;
    for (std::size_t k = 0; k < rank; ++k) {
      // Sizes are 2 except on axes 2, 4, 8 and 10, where they are 1, so even rank 13 has only 2^9
      // = 512 positions. Even axes step forward by 7k + 1 and odd ones backward by k, which mixes
      // the signs.
      sizes.push_back(k % 3 == 0 ? 2 : 1 + k % 2);
      strides.push_back(k % 2 == 0 ? static_cast<std::int64_t>(7 * k + 1) : -static_cast<std::int64_t>(k));
    }
    const std::int64_t start = 1000;
    Positions expected;
    std::vector<std::uint64_t> index(rank, 0);
    // The position is recorded before the index advances, so rank 0 still yields its single
    // position, the start.
    for (bool more = true; more;) {
      std::int64_t p = start;
      for (std::size_t k = 0; k < rank; ++k) p += static_cast<std::int64_t>(index[k]) * strides[k];
      expected.push_back(p);
      more = false;
      // Adds one to the last axis and carries outward: an axis that reaches its size returns to 0
      // and the next outer one advances. If the carry runs past axis 0, more stays false and the
      // walk ends. Testing k before decrementing it keeps the unsigned counter from wrapping
      // inside the body.
      for (std::size_t k = rank; k-- > 0;) {
        if (++index[k] < sizes[k]) {
          more = true;
          break;
        }
        index[k] = 0;
      }
    }
    AnyIndexer a = make_indexer(start, sizes, strides);
    EXPECT_EQ(a.is_fixed_rank(), rank <= 12);
    EXPECT_EQ(drain(a), expected) << "rank " << rank;
    // In batches of 3: full batches until the last, which may be short or empty.
    AnyIndexer b = make_indexer(start, sizes, strides);
    Positions batched;
    std::array<std::int64_t, 3> batch{};
    // Starting got at the full batch size lets the loop begin. Only the first got slots are
    // appended, since the others are not part of that batch: four positions arrive as batches of 3
    // and 1.
    for (std::size_t got = batch.size(); got == batch.size();) {
      got = b.next_batch(batch);
      batched.insert(batched.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
    }
    EXPECT_EQ(batched, expected) << "rank " << rank;
    EXPECT_EQ(b.next_batch(batch), 0u);
    DynamicIndexer d(start, sizes, strides);
    EXPECT_EQ(drain(d), expected) << "rank " << rank;
  }
}

TEST(Indexer, StaysDoneAfterTheLastPosition) {
  Indexer<1> it(0, std::vector<std::uint64_t>{2}, std::vector<std::int64_t>{1});
  EXPECT_EQ(it.next(), 0);
  EXPECT_EQ(it.next(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(it.next(), std::nullopt);
  // The hint stays at a lower bound of 0 with no upper bound, even for an exhausted iterator.
  EXPECT_EQ(it.size_hint(), (SizeHint{0, std::nullopt}));
}

TEST(Indexer, AdvanceByAndNth) {
  const std::vector<std::uint64_t> sizes{2, 3};
  const std::vector<std::int64_t> strides{1, 2};  // 0, 2, 4, 1, 3, 5
  {
    Indexer<2> it(0, sizes, strides);
    EXPECT_EQ(it.advance_by(4), 0u);
    EXPECT_EQ(it.next(), 3);
  }
  {
    Indexer<2> it(0, sizes, strides);
    // advance_by returns the number of steps it could not take: 10 asked for, 6 positions present,
    // 4 left over.
    EXPECT_EQ(it.advance_by(10), 4u);
    EXPECT_EQ(it.next(), std::nullopt);
  }
  {
    Indexer<2> it(0, sizes, strides);
    EXPECT_EQ(it.advance_by(6), 0u);  // stepping onto the end counts as a step
    EXPECT_EQ(it.advance_by(1), 1u);
  }
  {
    DynamicIndexer it(0, sizes, strides);
    // nth(k) passes over k positions and returns the one after them. Here it consumes 0, 2 and 4,
    // so nth(0) gives 1. Only 3 and 5 then remain, so the last nth(2) finds nothing and uses them
    // up.
    EXPECT_EQ(it.nth(2), 4);
    EXPECT_EQ(it.nth(0), 1);
    EXPECT_EQ(it.nth(2), std::nullopt);
    EXPECT_EQ(it.next(), std::nullopt);
  }
  {
    AnyIndexer it = make_indexer(0, sizes, strides);
    EXPECT_EQ(it.nth(5), 5);
    EXPECT_EQ(it.advance_by(3), 3u);
  }
  {
    // Rank 0: one position; nth(1) finds none and exhausts it.
    Indexer<0> it(7, {}, {});
    EXPECT_EQ(it.nth(1), std::nullopt);
    EXPECT_EQ(it.next(), std::nullopt);
    Indexer<0> again(7, {}, {});
    EXPECT_EQ(again.nth(0), 7);
  }
}

TEST(Indexer, PositionsWrapWithoutFailing) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  Indexer<1> it(max, std::vector<std::uint64_t>{2}, std::vector<std::int64_t>{1});
  EXPECT_EQ(it.next(), max);
  // Signed overflow is undefined in C++, so this result depends on the step being added in
  // wrapping arithmetic.
  EXPECT_EQ(it.next(), std::numeric_limits<std::int64_t>::min());
}

TEST(Indexer, StepsAndSpans) {
  const std::vector<std::uint64_t> sizes{2, 3};
  const std::vector<std::int64_t> strides{1, 2};
  // A span is (size - 1) * stride, the distance covered along one axis: 1 * 1 = 1 and 2 * 2 = 4.
  EXPECT_EQ(axis_spans(sizes, strides), (std::vector<std::int64_t>{1, 4}));
  std::vector<std::int64_t> steps(2);
  // A step is an axis's stride less the spans of the axes inside it, which return to their start
  // when it advances. The outer axis gives 1 - 4 = -3 and the last keeps its 2. In the cube below,
  // the first step is 4 - 2 - 1 = 1.
  axis_steps(sizes, strides, steps);
  EXPECT_EQ(steps, (std::vector<std::int64_t>{-3, 2}));
  std::vector<std::int64_t> cube(3);
  axis_steps(std::vector<std::uint64_t>{2, 2, 2}, std::vector<std::int64_t>{4, 2, 1}, cube);
  EXPECT_EQ(cube, (std::vector<std::int64_t>{1, 1, 1}));
}

using npu::testing::panic_message;

TEST(Indexer, MismatchedListsAbort) {
  const std::vector<std::uint64_t> two{2, 3};
  const std::vector<std::int64_t> one{1};
  EXPECT_EQ(panic_message([&] { DynamicIndexer(0, two, one); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
  EXPECT_EQ(panic_message([&] { make_indexer(0, two, one); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
  EXPECT_EQ(panic_message([&] { Indexer<3>(0, two, std::vector<std::int64_t>{1, 1, 1}); }),
            "assertion `left == right` failed\n  left: 2\n right: 3");
  // Here the sizes match N, so the short stride list is noticed only when its element 1 is read.
  // That gives a bounds message in place of the equality assertion.
  EXPECT_EQ(panic_message([&] { Indexer<2>(0, two, one); }),
            "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(panic_message([&] { axis_spans(two, one); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
}

}  // namespace
}  // namespace npu::utils
