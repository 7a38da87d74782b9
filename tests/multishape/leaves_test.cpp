// A MultiShape read as a flat list of leaf axes, and one axis as a tagged axis.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/display.hpp"

namespace npu::multishape {
namespace {

using namespace testing;

// The labels of the leaves, or "pack"/"unslide" for the other variants.
std::string names(const std::vector<const MultiShapeAxis*>& leaves) {
  std::string out;
  for (const auto* a : leaves) {
    out += out.empty() ? "" : " ";
    // The unslide test comes first because its windows may carry different labels, like U and V
    // below, and then there is no single label to ask for.
    out += a->is_unslide() ? std::string("unslide") : std::string(a->label().text());
  }
  return out;
}

// A pack is replaced by its axes, outer to inner, and its padding is dropped, so a pack with
// padding only adds no leaf. An unslide is not opened: its two windows count as one leaf.
TEST(LeafAxes, NestedPacksFlattenInOrder) {
  const std::vector<MultiShapeAxis> list = {pack(1, {ax("A", 1, 2), pack(0, {ax("B", 1, 3), ax("C", 1, 4)}, 0)}, 2),
                                            ax("D", 1, 5), pack(3, {}, 2),
                                            unslide({ax("U", 1, 2), ax("V", 1, 3)}, {1, 1})};
  EXPECT_EQ(names(leaf_axes_of_list(list)), "A B C D unslide");
  EXPECT_EQ(names(leaf_axes_of(&list[0])), "A B C");
  EXPECT_EQ(names(leaf_axes_of(&list[2])), "");  // padding only
  EXPECT_EQ(names(leaf_axes_of(&list[1])), "D");
  // A null axis is allowed and gives an empty list.
  EXPECT_EQ(names(leaf_axes_of(nullptr)), "");
}

TEST(LeafAxes, ClassesInTheOrderAsked) {
  MultiShape m;
  m.shape[AxisClass::Chip] = {ax("N", 1, 2)};
  m.shape[AxisClass::Partitioning] = {ax("H", 1, 3)};
  m.shape[AxisClass::InSlice] = {pack(0, {ax("W", 1, 4), ax("C", 1, 8)}, 0)};
  // The result follows the order of the question, not that of the shape. A class asked for twice
  // counts once, at its first place, and one that the shape lacks adds nothing.
  const std::vector<std::pair<std::vector<AxisClass>, std::string>> cases = {
      {{AxisClass::InSlice, AxisClass::Chip}, "W C N"},
      {{AxisClass::Chip, AxisClass::InSlice, AxisClass::Chip}, "N W C"},
      {{AxisClass::Cluster, AxisClass::Partitioning}, "H"},
      {{}, ""},
  };
  for (const auto& [classes, expected] : cases) EXPECT_EQ(names(leaf_axes(m, classes)), expected);
}

TEST(TaggedAxis, OfEachAxisKind) {
  const auto tile = [](std::string_view label) {
    return MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls(label, 1), 0, 4);
  };
  // A tile labelled "#" turns into a broadcast, while a tile labelled W keeps its tag. Offsets are
  // left out: the last axis has offset 2 and still prints as C_8=3.
  const std::vector<std::pair<MultiShapeAxis, std::string>> cases = {
      {tile("#"), "Broadcast=4"},
      {tile("W"), "W_1=4"},
      {pack(3, {}, 2), "Dummy=6"},  // 3 + the empty product 1 + 2
      {pack(1, {ax("H", 2, 6)}, 1), "H_2=6"},  // the valid size, padding left out
      {MultiShapeAxis::sym_axis("S", c(4), c(7)), "S_4=7"},
      {ax("C", 8, 3, 2), "C_8=3"},
  };
  for (const auto& [axis, expected] : cases) EXPECT_EQ(base::display_string(tagged_axis(axis)), expected);
}

}  // namespace
}  // namespace npu::multishape
