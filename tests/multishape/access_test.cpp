// Deep-index lookups, their builders and the read-only class queries.
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu/element/element_type.hpp"
#include "npu/multishape/access.hpp"
#include "transform_helpers.hpp"

namespace npu::multishape::access_tests {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// The printed axis a lookup found, or its error.
template <class T>
std::string found(const base::Result<T*>& r) {
  return r ? base::display_string(**r) : r.error().message();
}

TEST(MultiShapeAccess, DeepIndexLookups) {
  // The class list has three entries: a plain axis at 0, a packed list at 1 and an unslide list at
  // 2. The deep indices below walk this tree, the first position choosing from the class list and
  // the next from the list inside that entry.
  MultiShape s = shape_with({{AxisClass::InSlice,
                              {ax("A", 8, 2), pack(0, {ax("B", 4, 2), ax("C", 1, 4)}, 0),
                               unslide({ax("D", 1, 3)}, {1})}}});
  // The message contains the printed shape, so it is built once up front and matches only while
  // the lookups leave `s` as it is.
  const std::string class_error = "axis_class Access is not member of shape " + base::display_string(s);
  struct Case {
    const char* name;
    DeepIndex index;
    std::function<std::string(MultiShape&, DeepIndexView)> op;
    std::string expected;
  };
  auto deep = [](MultiShape& m, DeepIndexView d) { return found(find_deep_axis(m.axes(AxisClass::InSlice), d)); };
  auto deep_mut = [](MultiShape& m, DeepIndexView d) {
    return found(find_deep_axis_mut(m.shape.at(AxisClass::InSlice), d));
  };
  // Summarises a found list by its length and first axis. `front` needs a list that is not empty,
  // which holds for the lists looked up here.
  auto list = [](MultiShape& m, DeepIndexView d) -> std::string {
    auto r = find_deep_sub_shape(m.shape.at(AxisClass::InSlice), d);
    if (!r) return r.error().message();
    return std::to_string((*r)->size()) + " axes from " + base::display_string((*r)->front());
  };
  // The read-only lookup treats an absent class as an empty list and so reports index 0 against
  // length 0. The two lookups after it name the missing class instead.
  auto absent_at = [](MultiShape& m, DeepIndexView d) { return found(axis_at(m, AxisClass::Access, d)); };
  auto absent_at_mut = [](MultiShape& m, DeepIndexView d) -> std::string {
    auto r = axis_at_mut(m, AxisClass::Access, d);
    return r ? "found" : r.error().message();
  };
  auto absent_sub = [](MultiShape& m, DeepIndexView d) -> std::string {
    auto r = sub_shape_at(m, AxisClass::Access, d);
    return r ? "found" : r.error().message();
  };
  // {1, 1} takes the pack at 1 and then its second entry, C. {0, 1} stops at the plain axis A with
  // a position left over, hence the is_empty error. For lists, {} is the class's own list, while
  // {0} fails because a plain axis holds none.
  const std::vector<Case> cases = {
      {"one position, any variant", {1}, deep, "[B_4=2, C_1=4]=8"},
      {"through an Axis", {0, 1}, deep, "deep_index.is_empty() (false) != true (true)"},
      {"into a Packdram", {1, 1}, deep, "C_1=4"},
      {"into an UnSlide", {2, 0}, deep_mut, "D_1=3"},
      {"past the list", {3}, deep, "index out of bounds: the len is 3 but the index is 3"},
      {"past a nested list", {1, 2}, deep_mut, "index out of bounds: the len is 2 but the index is 2"},
      {"an empty index", {}, deep, "deep_index.is_empty() (true) != false (false)"},
      {"axis_at on an absent class", {0}, absent_at, "index out of bounds: the len is 0 but the index is 0"},
      {"axis_at_mut on an absent class", {0}, absent_at_mut, class_error},
      {"sub_shape_at on an absent class", {}, absent_sub, class_error},
      {"the class's own list", {}, list, "3 axes from A_8=2"},
      {"a packed list", {1}, list, "2 axes from B_4=2"},
      {"a list through an Axis", {0}, list, "axis.is_pack() || axis.is_unslide() (false) != true (true)"},
      {"a list past the end", {5}, list, "index out of bounds: the len is 3 but the index is 5"},
  };
  const MultiShape before = s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.op(s, tc.index), tc.expected);
  }
  // Even the mutable lookups must not change the shape, for instance by adding an entry for the
  // absent Access class.
  EXPECT_EQ(s, before);
}

TEST(MultiShapeAccess, MutableAccessReachesTheAxisAndThePacking) {
  MultiShape s = shape_with({{AxisClass::InSlice, {pack(0, {ax("B", 4, 2), ax("C", 1, 4)}, 0)}}});
  auto entry = axis_at_mut(s, AxisClass::InSlice, DeepIndex{0, 1});
  ASSERT_TRUE(entry.has_value());
  // Changes made through the entry must appear in `s` itself. Padding C takes it from 4 to 5, so
  // the pack around it grows from 2 * 4 = 8 to 2 * 5 = 10.
  entry->axis.pad(0, 1);
  entry->packing.map.emplace(ls("P", 1), ax("P", 1, 3));
  EXPECT_EQ(base::display_string(s), "[ InSlice: [[B_4=2, [[C_1=4]+1]=5]=10] ] (0), packing: [*P{_1} -> P_1=3]");
  auto inner = sub_shape_at(s, AxisClass::InSlice, DeepIndex{0});
  ASSERT_TRUE(inner.has_value());
  // Comparing addresses shows that the returned list is the one inside the shape and not a copy of
  // it.
  EXPECT_EQ(&inner->axes, &s.shape.at(AxisClass::InSlice)[0].sub_shape_if()->axes);
}

TEST(MultiShapeAccess, ListsInPreOrder) {
  MultiShape s = shape_with({{AxisClass::InSlice,
                              {pack(0, {ax("A", 2, 2), pack(0, {ax("B", 1, 2)}, 1)}, 0), ax("C", 1, 3),
                               unslide({ax("D", 1, 3)}, {1})}}});
  std::vector<std::string> seen;
  // An outer list comes before the lists nested in it, and siblings follow in position order: [],
  // [0], [0,1], [2]. There is no [1] because C is a plain axis without a list.
  for (const auto& [index, axes] : sub_shapes_with_indices(s, AxisClass::InSlice)) {
    seen.push_back(fmt::format("[{}] {}", fmt::join(index, ","), base::display_string(axes.front())));
  }
  EXPECT_THAT(seen, ElementsAre("[] [A_2=2, [[B_1=2]+1]=3]=6", "[0] A_2=2", "[0,1] B_1=2", "[2] D_1=3"));
  const auto absent = sub_shapes_with_indices(s, AxisClass::Chip);
  // An absent class still yields one entry, with an empty index and no axes, so a caller can count
  // on the class's own list being there.
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_TRUE(absent[0].index.empty() && absent[0].axes.empty());
}

TEST(MultiShapeAccess, IndexAndAxisBuilders) {
  EXPECT_THAT(push_and_return(DeepIndex{1}, 4), ElementsAre(1u, 4u));
  // The inverse of `push_and_return`: {2, 5} splits into {2} and 5. An empty index has no last
  // position and panics.
  auto [rest, last] = split_last_position(DeepIndex{2, 5});
  EXPECT_THAT(rest, ElementsAre(2u));
  EXPECT_EQ(last, 5u);
  EXPECT_EQ(panic_message([] { (void)split_last_position(DeepIndex{}); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_THAT(deep_index_of(3), ElementsAre(3u));
  // A negative position is not refused: -1 wraps to the largest 64-bit value, which as an index is
  // past the end of any real list.
  EXPECT_THAT(deep_index_of(-1), ElementsAre(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_THAT(deep_index_of_position(7), ElementsAre(7u));

  EXPECT_EQ(base::display_string(axis_from_tag_and_size(AxisTag::from_label_text("W"), 5)), "W_1=5");
  EXPECT_EQ(base::display_string(axis_from_tagged_axis(axis::TaggedAxis{ls("H", 4), 3})), "H_4=3");
  // The symbolic stride n is not carried over; the axis gets stride 1, printed as S_1=2. A
  // broadcast tag, by contrast, panics.
  EXPECT_EQ(base::display_string(axis_from_tag_and_size(AxisTag::label_symbolic_stride("S", var("n")), 2)), "S_1=2");
  EXPECT_EQ(panic_message([] { (void)axis_from_tag_and_size(AxisTag::broadcast(), 2); }),
            "called `Option::unwrap()` on a `None` value");

  // The conversion succeeds only when both expressions are constants that fit an unsigned number.
  // A variable or -1 gives an empty optional, not a panic.
  EXPECT_EQ(to_offset_axis(SymOffsetAxis{ls("W", 1), c(2), c(3)}), (OffsetAxis{ls("W", 1), 2, 3}));
  EXPECT_EQ(to_offset_axis(SymOffsetAxis{ls("W", 1), c(2), var("n")}), std::nullopt);
  EXPECT_EQ(to_offset_axis(SymOffsetAxis{ls("W", 1), c(-1), c(3)}), std::nullopt);
}

TEST(MultiShapeAccess, Queries) {
  MultiShape s = shape_with({{AxisClass::InSlice, {ax("A", 3, 2), ax("B", 1, 3)}},
                             {AxisClass::Access, {pack(0, {ax("W", 1, 3)}, 2)}}});
  // Counts the leaves A, B and W; the pack around W is not counted as an axis.
  EXPECT_EQ(num_axes(s), 3u);
  EXPECT_THAT(classes(s), ElementsAre(AxisClass::InSlice, AxisClass::Access));
  EXPECT_EQ(axes_range(s, AxisClass::InSlice).second - axes_range(s, AxisClass::InSlice).first, 2);
  EXPECT_EQ(axes_range(s, AxisClass::Chip).first, axes_range(s, AxisClass::Chip).second);
  // A class that is not in the shape has volume 1, the empty product, so it has no effect when
  // volumes are multiplied.
  EXPECT_EQ(class_volume(s, AxisClass::Chip), 1u);
  EXPECT_EQ(class_volume(s, AxisClass::InSlice), 6u);
  EXPECT_EQ(in_slice_volume(s), 6u);
  EXPECT_EQ(class_volume(s, AxisClass::Access), 5u);  // padding included

  // Volume 5: half a byte each, rounded up, for the 4-bit kinds.
  MultiShape five = shape_with({{AxisClass::InSlice, {ax("W", 1, 5)}}});
  // Five elements at half a byte make 2.5 bytes, rounded up to 3. Float32 takes 4 bytes each,
  // giving 20.
  EXPECT_EQ(shape_size_in_bytes(five, element::ElementType::plain(element::ElementKind::RawInt4)), 3u);
  EXPECT_EQ(shape_size_in_bytes(five, element::ElementType::plain(element::ElementKind::Float32)), 20u);
  // The size covers all classes: 6 for InSlice times 5 for Access, padding included, makes 30
  // elements at one byte each.
  EXPECT_EQ(shape_size_in_bytes(s, element::ElementType::plain(element::ElementKind::RawInt9)), 30u);

  MultiShape huge = shape_with({{AxisClass::InSlice, {ax("A", 1, std::uint64_t{1} << 40)}},
                                {AxisClass::Access, {ax("B", 1, std::uint64_t{1} << 30)}}});
  // With C added, InSlice alone is 2^40 * 2^30 = 2^70, beyond 64 bits, so the class volume panics.
  // Once C is removed again each class fits, but their product is still 2^70, so the byte size
  // panics in turn.
  huge.shape.at(AxisClass::InSlice).push_back(ax("C", 1, std::uint64_t{1} << 30));
  EXPECT_EQ(panic_message([&] { (void)class_volume(huge, AxisClass::InSlice); }), "attempt to multiply with overflow");
  huge.shape.at(AxisClass::InSlice).pop_back();
  EXPECT_EQ(panic_message([&] { (void)shape_size_in_bytes(huge, element::ElementType::plain(element::ElementKind::Bool)); }),
            "attempt to multiply with overflow");

  MultiShape tiles = shape_with({{AxisClass::Access,
                                  {MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls("T", 1), 0, 4), ax("A", 1, 3),
                                   MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls("U", 1), 0, 5)}}});
  // Only the tile axes are multiplied, 4 * 5 = 20; the plain axis A of size 3 between them is
  // skipped. A class without tiles gives 1.
  EXPECT_EQ(tile_volume(tiles, AxisClass::Access), 20u);
  EXPECT_EQ(tile_volume(tiles, AxisClass::InSlice), 1u);
}

TEST(MultiShapeAccess, LeavesAndLoweredShapes) {
  MultiShape s = shape_with({{AxisClass::InSlice, {pack(1, {ax("A", 2, 2), ax("B", 1, 2)}, 0), ax("C", 1, 3)}},
                             {AxisClass::Access, {pack(0, {}, 3)}}});
  std::vector<std::string> leaves;
  // Leaves are numbered through the packs and on across the classes. The padding takes no number,
  // and neither does the Access pack, which has padding but no axes, so three leaves remain and
  // index 3 is out of bounds.
  for (std::uint8_t i = 0; i < 3; ++i) leaves.push_back(base::display_string(leaf_axis_at(s, axis::AxisIndex{i})));
  EXPECT_THAT(leaves, ElementsAre("A_2=2", "B_1=2", "C_1=3"));
  EXPECT_EQ(panic_message([&] { (void)leaf_axis_at(s, axis::AxisIndex{3}); }),
            "index out of bounds: the len is 3 but the index is 3");

  // Having both InSlice and Partitioning makes the shape lowered, in either order and even with
  // empty lists. InSlice alone, or InSlice with Access, does not.
  EXPECT_FALSE(is_lowered_shape(s));
  EXPECT_TRUE(is_lowered_shape(shape_with({{AxisClass::Partitioning, {}}, {AxisClass::InSlice, {}}})));
  EXPECT_TRUE(is_lowered_shape(shape_with({{AxisClass::InSlice, {}}, {AxisClass::Partitioning, {}}})));
  EXPECT_FALSE(is_lowered_shape(shape_with({{AxisClass::InSlice, {}}})));
}

}  // namespace
}  // namespace npu::multishape::access_tests
