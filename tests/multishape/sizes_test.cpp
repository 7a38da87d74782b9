// Sizes, valid sizes, margins and the size accessors of single axes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::multishape {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Checks the size arithmetic of single axes: total size, valid size, the margins on either side
// and the size without an axis's own padding. A table of cases runs through one loop, which also
// asks a packed axis's inner shape for the same figures. The later tests cover the aborts, the
// symbolic variants, writing through the size accessors, and the padding-only and trivial
// predicates.
struct SizeCase {
  const char* name;
  MultiShapeAxis axis;
  std::uint64_t size, valid, left, right, unpadded;
};

TEST(MultiShapeAxisSizes, SizesAndMargins) {
  // Only the outermost axis of size above 1 gives its padding to the margins, scaled by what lies
  // inside it: a pack of 1+2+1 around an axis of 4 has size 16, valid 2*4=8 and margins 1*4=4.
  // Behind an axis of 3, the same pack leaves a hole that counts as valid, so 3*4=12 is both size
  // and valid size. Windows of 4 and 3 at strides 2 and 1 reach 1+3*2+2*1=9.
  const std::vector<SizeCase> cases = {
      {"plain axis", sized(5), 5, 5, 0, 0, 5},
      {"padded axis", pack(1, {sized(3)}, 2), 6, 3, 1, 2, 3},
      {"padded outermost axis", pack(0, {pack(1, {sized(2)}, 1), sized(4)}, 0), 16, 8, 4, 4, 16},
      {"unit axis before a padded one", pack(0, {sized(1), pack(2, {sized(3)}, 0)}, 0), 5, 3, 2, 0, 5},
      {"inner padding is a hole", pack(0, {sized(3), pack(1, {sized(2)}, 1)}, 0), 12, 12, 0, 0, 12},
      {"padding only", pack(2, {}, 3), 6, 1, 2, 3, 1},
      {"nested pads add up", pack(1, {pack(2, {sized(3)}, 1)}, 1), 8, 3, 3, 2, 6},
      {"unslid windows", unslide({sized(4), sized(3)}, {2, 1}), 9, 9, 0, 0, 9},
      {"no windows", unslide({}, {}), 1, 1, 0, 0, 1},
      {"constant symbolic size", MultiShapeAxis::sym_axis("C", c(1), c(7)), 7, 7, 0, 0, 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.axis.size(), tc.size);
    EXPECT_EQ(tc.axis.valid_size(), tc.valid);
    EXPECT_EQ(tc.axis.left_margin(), tc.left);
    EXPECT_EQ(tc.axis.right_margin(), tc.right);
    EXPECT_EQ(tc.axis.unpadded_size(), tc.unpadded);
    EXPECT_EQ(tc.axis.has_padding(), tc.left > 0 || tc.right > 0);
    if (const auto* sub = tc.axis.sub_shape_if()) {
      EXPECT_EQ(sub->padded_size(), tc.size);
      EXPECT_EQ(sub->left_margin(), tc.left);
      EXPECT_EQ(sub->right_margin(), tc.right);
    }
  }
}

TEST(MultiShapeAxisSizes, BrokenAxesAbort) {
  EXPECT_THAT(panic_message([] { (void)unslide({sized(2), sized(3)}, {1}).size(); }),
              HasSubstr("assertion `left == right` failed"));
  EXPECT_EQ(panic_message([] { (void)unslide({sized(0)}, {1}).valid_size(); }), "kernel(0) > 0");
  // The zero kernel sits one level down, so this shows the pack's size still reaches the check on
  // the nested windows.
  EXPECT_EQ(panic_message([] { (void)pack(0, {unslide({sized(0)}, {1})}, 0).size(); }), "kernel(0) > 0");
  auto dynamic = MultiShapeAxis::sym_axis("C", c(1), var("n"));
  EXPECT_THAT(panic_message([&] { (void)dynamic.valid_size(); }), HasSubstr("SymExpr is not a constant"));
  EXPECT_THAT(panic_message([&] { (void)dynamic.unpadded_size(); }), HasSubstr("SymExpr is not a constant"));
  // 2^63 is one past the largest signed 64-bit value. Only the fact of an abort is pinned here,
  // not its text.
  EXPECT_NE(panic_message([] { (void)sized(std::uint64_t{1} << 63).sym_valid_size(); }), "<no abort>");
}

TEST(MultiShapeAxisSizes, SymbolicSizes) {
  auto dynamic = MultiShapeAxis::sym_axis("C", c(1), var("n"));
  EXPECT_EQ(dynamic.sym_valid_size(), var("n"));
  EXPECT_EQ(dynamic.sym_size(), var("n"));
  EXPECT_EQ(MultiShapeAxis::sym_axis("C", c(1), c(7)).sym_valid_size(), c(7));
  EXPECT_EQ(pack(1, {sized(3)}, 2).sym_valid_size(), c(3));
  EXPECT_EQ(pack(1, {sized(3)}, 2).sym_size(), c(6));
}

TEST(MultiShapeAxisSizes, SizeFieldAccessors) {
  auto a = pack(0, {sized(6)}, 0);
  EXPECT_EQ(&a.valid_size_ref(), &a.valid_size_mut());
  a.valid_size_mut() = 7;
  EXPECT_EQ(a.valid_size(), 7u);
  EXPECT_EQ(a.size(), 7u);

  // The accessor reaches through both packs to the innermost size field. Writing 4 there leaves
  // the pads alone, so the total becomes 1+4+2=7.
  auto nested = pack(1, {pack(0, {sized(2)}, 2)}, 0);
  nested.valid_size_mut() = 4;
  EXPECT_EQ(nested.size(), 7u);
  EXPECT_EQ(nested.valid_size_ref(), 4u);

  // A pack with two axes, or with none, has no single field that holds its valid size, so there is
  // nothing to refer to.
  EXPECT_EQ(panic_message([] { (void)pack(0, {sized(1), sized(2)}, 0).valid_size_mut(); }), "cannot get ref valid_size");
  EXPECT_EQ(panic_message([] { (void)pack(0, {}, 0).valid_size_mut(); }), "cannot get ref valid_size");
  EXPECT_EQ(panic_message([] { (void)unslide({sized(2)}, {1}).valid_size_mut(); }), "cannot get mutable valid_size");
  EXPECT_EQ(panic_message([] { (void)MultiShapeAxis::sym_axis("C", c(1), c(2)).valid_size_mut(); }),
            "cannot get mutable valid_size");
  EXPECT_EQ(panic_message([] { (void)unslide({sized(2)}, {1}).valid_size_ref(); }), "cannot get ref valid_size");
  EXPECT_EQ(panic_message([] { (void)pack(0, {}, 0).valid_size_ref(); }), "cannot get ref valid_size");
}

TEST(MultiShapeAxisSizes, PaddingOnlyAndTrivial) {
  EXPECT_TRUE(pack(1, {}, 0).is_padding_only());
  // Nesting does not matter as long as no leaf axis turns up. A leaf of size 1, as in the next
  // check, already counts as data.
  EXPECT_TRUE(pack(0, {pack(0, {}, 2), pack(0, {pack(1, {}, 0)}, 0)}, 0).is_padding_only());
  EXPECT_FALSE(pack(0, {pack(0, {sized(1)}, 0)}, 0).is_padding_only());
  EXPECT_FALSE(sized(1).is_padding_only());

  EXPECT_TRUE(sized(1).is_trivial());
  EXPECT_TRUE(pack(0, {sized(1)}, 0).is_trivial());
  EXPECT_TRUE(MultiShapeAxis::sym_axis("C", c(1), c(1)).is_trivial());
  EXPECT_FALSE(sized(2).is_trivial());
  // Size 1 is not enough to be trivial: an alias, a mark or a nonzero offset carries information
  // that dropping the axis would lose.
  EXPECT_FALSE(sized(1).with_inner_alias("a").is_trivial());
  EXPECT_FALSE(sized(1).with_inner_mark(true).is_trivial());
  EXPECT_FALSE(ax("x", 1, 1, 3).is_trivial());
  EXPECT_FALSE(MultiShapeAxis::sym_axis("C", c(1), var("n")).is_trivial());
}

}  // namespace
}  // namespace npu::multishape
