// Broadcast assignment and concatenation of n-dimensional arrays.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/ndarray.hpp"
#include "npu/testing/panic.hpp"

namespace npu::base {
namespace {

using npu::testing::panic_message;
using Sizes = std::vector<std::uint64_t>;

// Fills the array with 1, 2, 3 and so on in storage order, so a target element still at its
// initial 0 stands out. Sizes {2, 3} give 1 to 6; no sizes at all leave the product at 1, a single
// element; a size of 0 gives no elements.
NdArray<int> iota_array(Sizes sizes) {
  std::uint64_t n = 1;
  for (auto s : sizes) n *= s;
  std::vector<int> data(n);
  for (std::uint64_t i = 0; i < n; ++i) data[i] = static_cast<int>(i + 1);
  return NdArray<int>(std::move(sizes), std::move(data));
}

// An axis of size 1, or one the source lacks, is repeated. With {2, 1} to {2, 3} the source holds
// 1 and 2, and each fills a row of three: 1, 1, 1, 2, 2, 2.
TEST(NdBroadcast, AssignsMatchingSizesFromTheLast) {
  struct Case {
    Sizes source;
    Sizes target;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {2, 3}, {1, 2, 3, 4, 5, 6}},
      {{3}, {2, 3}, {1, 2, 3, 1, 2, 3}},
      {{2, 1}, {2, 3}, {1, 1, 1, 2, 2, 2}},
      {{1, 3}, {2, 2, 3}, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
      {{}, {2, 2}, {1, 1, 1, 1}},
      {{}, {}, {1}},
      {{1}, {2, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.source) + " to " + ::testing::PrintToString(c.target));
    NdArray<int> source = iota_array(c.source);
    // The storage length comes from the expected list, so a new case needs as many expected values
    // as its target sizes multiply to, none for {2, 0}.
    NdArray<int> target = NdArray<int>(c.target, std::vector<int>(c.expected.size(), 0));
    target.view_mut().assign_broadcast(source.view());
    EXPECT_EQ(target.data(), c.expected);
  }
}

TEST(NdBroadcast, WritesThroughStridesAndAbortsBeforeWritingOnAMismatch) {
  // A 2 x 3 window with rows 4 apart; the gaps keep their values.
  std::vector<int> memory(8, 0);
  // Strides count elements, not bytes, although the pointer is to bytes: element (1, 2) lands at 1
  // * 4 + 2 * 1 = 6, and indexes 3 and 7 are the gaps.
  NdViewMut<int> window(reinterpret_cast<unsigned char*>(memory.data()), {2, 3}, {4, 1});
  window.assign_broadcast(iota_array({2, 3}).view());
  EXPECT_EQ(memory, (std::vector<int>{1, 2, 3, 0, 4, 5, 6, 0}));

  NdArray<int> target({2, 3}, std::vector<int>(6, 0));
  EXPECT_EQ(panic_message([&] { target.view_mut().assign_broadcast(iota_array({2}).view()); }),
            "could not broadcast array from shape: [2] to: [2, 3]");
  // More axes than the target has are refused even when the extra one has size 1.
  EXPECT_EQ(panic_message([&] { target.view_mut().assign_broadcast(iota_array({1, 2, 3}).view()); }),
            "could not broadcast array from shape: [1, 2, 3] to: [2, 3]");
  EXPECT_EQ(target.data(), std::vector<int>(6, 0));
}

TEST(NdBroadcast, BoolArraysKeepOneByteAnElement) {
  NdArray<bool> flags({3}, std::vector<bool>{true, false, true});
  NdArray<bool> target({2, 3}, std::vector<bool>(6, false));
  target.view_mut().assign_broadcast(flags.view());
  // std::vector<bool> packs bits that have no address of their own, so the array keeps bytes a
  // view can point at. Element (1, 2) is byte 1 * 3 + 2 = 5.
  EXPECT_EQ(target.data(), (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 1}));
  EXPECT_EQ(target.get({1, 2}), true);
  EXPECT_EQ(target.view().to_owned(), target);
}

TEST(NdConcatenate, JoinsWholeViewsAlongAnAxis) {
  NdArray<int> a = iota_array({2, 2});
  NdArray<int> b = iota_array({2, 1});
  const std::vector<NdView<int>> both = {a.view(), b.view()};
  // Joining along axis 1 takes a row from each view in turn: 1, 2 then 1 for the first row, 3, 4
  // then 2 for the second.
  auto columns = concatenate<int>(1, both);
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ(columns->sizes(), (Sizes{2, 3}));
  EXPECT_EQ(columns->data(), (std::vector<int>{1, 2, 1, 3, 4, 2}));

  // Whole blocks follow each other: rows r0, r1, r0, r1.
  NdArray<int> rows = iota_array({2, 3});
  auto twice = concatenate<int>(0, rows.view(), 2);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->sizes(), (Sizes{4, 3}));
  EXPECT_EQ(twice->data(), (std::vector<int>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
  auto wide = concatenate<int>(1, rows.view(), 2);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->data(), (std::vector<int>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  const std::vector<NdView<int>> same = {rows.view(), rows.view()};
  EXPECT_EQ(concatenate<int>(0, same), twice);
}

TEST(NdConcatenate, ShapeErrors) {
  using Kind = ShapeError::Kind;
  NdArray<int> rows = iota_array({2, 3});
  NdArray<int> other = iota_array({2, 2});
  struct Case {
    std::expected<NdArray<int>, ShapeError> result;
    Kind kind;
    std::string message;
  };
  // Two rows repeated 2^62 times would make 2^63 rows of 3, more elements than 64 bits can count;
  // with the maximum count the number of rows itself overflows.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  const std::vector<NdView<int>> none;
  const std::vector<NdView<int>> mismatched = {rows.view(), other.view()};
  const std::vector<Case> cases = {
      {concatenate<int>(0, none), Kind::Unsupported, "unsupported operation: concatenation of no arrays"},
      {concatenate<int>(0, rows.view(), 0), Kind::Unsupported, "unsupported operation: concatenation of no arrays"},
      {concatenate<int>(2, rows.view(), 2), Kind::OutOfBounds, "out-of-bounds indexing: axis 2 of an array of 2 axes"},
      {concatenate<int>(0, mismatched), Kind::IncompatibleShape, "incompatible shapes: [2, 3] and [2, 2] along axis 0"},
      {concatenate<int>(0, rows.view(), huge), Kind::Overflow,
       "arithmetic overflow: the concatenation along axis 0 holds more elements than fit"},
      {concatenate<int>(0, rows.view(), std::numeric_limits<std::uint64_t>::max()), Kind::Overflow,
       "arithmetic overflow: the concatenation along axis 0 holds more elements than fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind, c.kind);
    EXPECT_EQ(c.result.error().message, c.message);
  }
  // An empty view joined many times is empty; its other sizes still count.
  NdArray<int> empty({0, 3}, std::vector<int>{});
  auto nothing = concatenate<int>(1, empty.view(), std::uint64_t{1} << 40);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->sizes(), (Sizes{0, std::uint64_t{3} << 40}));
  // 3 * 2^62 still fits an unsigned 64-bit size but passes the signed maximum of 2^63 - 1, and is
  // refused although no element would exist.
  EXPECT_EQ(concatenate<int>(1, empty.view(), huge).error().kind, Kind::Overflow);
}

}  // namespace
}  // namespace npu::base
