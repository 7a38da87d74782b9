// Stride searches, tag runs and tail alignment of one class.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu/multishape/strides.hpp"
#include "transform_helpers.hpp"

namespace npu::multishape::stride_tests {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Checks the searches that locate a stride or a tag inside one class of a shape, and the
// operations that pad or measure the tail of a class. The text overloads turn search results into
// strings, so a table row can state the axis found, its position and the factor in one literal.
// Results hold pointers to axes, so the searched shape has to outlive the text call. The alignment
// tests change a shape in place and then compare its printed form, or compare it with an earlier
// copy after a refusal.
std::string text(const std::optional<StridePoint>& p) {
  if (!p) return "none";
  return fmt::format("{} at {} by {}", base::display_string(*p->axis), p->position, p->factor);
}
// A null axis means nothing was found. The position is still printed then, because the search
// reports how far it got.
std::string text(const PositionedAxis& p) {
  return p.axis == nullptr ? fmt::format("none after {}", p.position)
                           : fmt::format("{} at {}", base::display_string(*p.axis), p.position);
}
std::string text(const std::optional<PositionedAxis>& p) { return p ? text(*p) : "none"; }
// The printed form is the index path to the nested list, then the run with positions inside that
// list, then the factor. An empty path means the class's own list.
std::string text(const std::optional<TagRun>& r) {
  if (!r) return "none";
  std::vector<std::string> run;
  for (const auto& p : r->run) run.push_back(text(p));
  return fmt::format("[{}] {{{}}} by {}", fmt::join(r->index, ","), fmt::join(run, "; "), r->factor);
}

TEST(MultiShapeStrides, StrideSearches) {
  // InSlice has inner volumes 1 for B and 8 for A, with 32 in total. Stride 8 is therefore both
  // the outer edge of B and the inner edge of A, which is the point where strict and non-strict
  // searches part.
  const MultiShape s = shape_with({{AxisClass::InSlice, {ax("A", 8, 4), ax("B", 1, 8)}},
                                   {AxisClass::Access, {ax("A", 1, 4), ax("B", 1, 6)}},
                                   {AxisClass::Chip, {ax("A", 1, 1), ax("B", 1, 4), ax("C", 1, 8)}}});
  const auto in_slice = AxisClass::InSlice;
  struct Case {
    const char* name;
    std::function<std::string()> op;
    std::string expected;
  };
  // A strict search for 8 answers with B by 8, a non-strict one with A by 1. Stride 16 is 8*2, so
  // it falls inside A by 2, while 12 is not a multiple of 8 and has no split point. For the outer
  // position in Access the volumes from the inside are 6 and 24: 3 divides 6 and gives B, 4 first
  // divides 24 and gives A, 5 divides neither.
  const std::vector<Case> cases = {
      {"strict, at an outer edge", [&] { return text(split_point_at_stride(s, in_slice, 8, true)); }, "B_1=8 at 1 by 8"},
      {"not strict, at the next inner edge",
       [&] { return text(split_point_at_stride(s, in_slice, 8, false)); }, "A_8=4 at 0 by 1"},
      {"not strict, past every axis", [&] { return text(split_point_at_stride(s, in_slice, 32, false)); }, "none"},
      {"strict, inside the outer axis", [&] { return text(split_point_at_stride(s, in_slice, 16, true)); },
       "A_8=4 at 0 by 2"},
      {"no multiple of the inner volume", [&] { return text(split_point_at_stride(s, in_slice, 12, true)); }, "none"},
      {"an absent class", [&] { return text(split_point_at_stride(s, AxisClass::Split, 1, true)); }, "none"},
      {"outer position", [&] { return text(outer_position_at_stride(s, AxisClass::Access, 4)); }, "A_1=4 at 0"},
      {"outer position, innermost", [&] { return text(outer_position_at_stride(s, AxisClass::Access, 3)); },
       "B_1=6 at 1"},
      {"outer position, none", [&] { return text(outer_position_at_stride(s, AxisClass::Access, 5)); }, "none"},
      {"position, skipping size 1", [&] { return text(position_at_stride(s, AxisClass::Chip, 32)); }, "B_1=4 at 1"},
      {"position, innermost", [&] { return text(position_at_stride(s, AxisClass::Chip, 8)); }, "C_1=8 at 2"},
      {"position, none", [&] { return text(position_at_stride(s, AxisClass::Chip, 3)); }, "none after 3"},
      {"position, absent class", [&] { return text(position_at_stride(s, AxisClass::Split, 8)); }, "none after 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.op(), tc.expected);
  }
  EXPECT_EQ(panic_message([&] { (void)outer_position_at_stride(s, AxisClass::Access, 0); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(MultiShapeStrides, AxisStride) {
  // The label A occurs twice with the same tag and size. Counting from the inside, C has stride 1,
  // the inner A 5, B 5*2=10 and the outer A 30, so the expected 5 proves that the innermost match
  // wins.
  const MultiShape s = shape_with({{AxisClass::InSlice, {ax("A", 1, 2), ax("B", 1, 3), ax("A", 1, 2), ax("C", 1, 5)}}});
  EXPECT_EQ(*axis_stride(s, AxisClass::InSlice, ax("C", 1, 5)), 1u);
  EXPECT_EQ(*axis_stride(s, AxisClass::InSlice, ax("A", 1, 2)), 5u);  // the inner occurrence
  EXPECT_EQ(*axis_stride(s, AxisClass::InSlice, ax("B", 1, 3)), 10u);
  EXPECT_EQ(axis_stride(s, AxisClass::InSlice, ax("D", 1, 5)).error().message(), "cannot find axis D_1=5");
  EXPECT_EQ(axis_stride(s, AxisClass::Access, ax("C", 1, 5)).error().message(), "cannot find axis C_1=5");
}

TEST(MultiShapeStrides, TagRuns) {
  // An empty pack has size 1, so one unit of padding makes this axis size 2.
  const auto padding = pack(0, {}, 1);
  // Each class sets up one situation for the table below: a split label, a margin, padding between
  // parts, a nested list, a size for the modulus check and a symbolic neighbour.
  const MultiShape s = shape_with({
      {AxisClass::InSlice, {ax("C", 1, 3), ax("W", 4, 2), ax("W", 1, 4)}},
      {AxisClass::Access, {ax("W", 4, 2), pack(0, {ax("W", 1, 3)}, 1)}},
      {AxisClass::Chip, {ax("W", 4, 2), padding, ax("W", 1, 4)}},
      {AxisClass::Cluster, {ax("C", 1, 2), pack(0, {ax("H", 2, 3), ax("X", 1, 2)}, 0)}},
      {AxisClass::Split, {ax("W", 1, 6)}},
      {AxisClass::TrfMacRows, {MultiShapeAxis::sym_axis("N", c(1), var("n")), ax("W", 1, 4)}},
  });
  struct Case {
    const char* name;
    AxisClass cls;
    AxisTag tag;
    bool exact;
    std::uint64_t modulus;
    bool top_level_only;
    std::string expected;
  };
  // Tag W_2 falls inside W_1=4, so the run starts there by 2 and goes on into W_4=2, whose stride
  // 4 is where the inner part ends. In Chip the padding of 2 takes the run from 4 to 8, so W_4
  // does not continue it. The exact rows have size 6: modulus 3 divides it and 12 is a multiple of
  // it, so both match, but 4 is neither.
  const std::vector<Case> cases = {
      {"one axis", AxisClass::InSlice, ls("W", 4), false, 0, true, "[] {W_4=2 at 1} by 1"},
      {"a run of two parts", AxisClass::InSlice, ls("W", 2), false, 0, true, "[] {W_4=2 at 1; W_1=4 at 2} by 2"},
      {"a label no axis has", AxisClass::InSlice, ls("H", 1), false, 0, false, "none"},
      {"a right margin ends the run", AxisClass::Access, ls("W", 1), false, 0, true, "[] {[[W_1=3]+1]=4 at 1} by 1"},
      {"padding joins the run", AxisClass::Chip, ls("W", 1), false, 0, true, "[] {[[]+1]=2 at 1; W_1=4 at 2} by 1"},
      {"a nested list", AxisClass::Cluster, ls("H", 2), false, 0, false, "[1] {H_2=3 at 0} by 1"},
      {"top level only", AxisClass::Cluster, ls("H", 2), false, 0, true, "none"},
      {"exact, a modulus the size misses", AxisClass::Split, ls("W", 1), true, 4, true, "none"},
      {"exact, a modulus of the size", AxisClass::Split, ls("W", 1), true, 3, true, "[] {W_1=6 at 0} by 1"},
      {"exact, a multiple of the size", AxisClass::Split, ls("W", 1), true, 12, true, "[] {W_1=6 at 0} by 1"},
      {"past a symbolic axis of another label", AxisClass::TrfMacRows, ls("W", 1), false, 0, true,
       "[] {W_1=4 at 1} by 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(text(find_tag_axes(s, tc.cls, tc.tag, tc.exact, tc.modulus, tc.top_level_only)), tc.expected);
  }

  // The plural search gives one run per tag, and a single tag without a match fails the whole call
  // with that tag in the message.
  const std::vector<AxisTag> tags = {ls("W", 4), ls("W", 2)};
  auto runs = find_tags_axes(s, AxisClass::InSlice, tags);
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(runs->size(), 2u);
  const std::vector<AxisTag> missing = {ls("W", 4), ls("H", 1)};
  EXPECT_EQ(find_tags_axes(s, AxisClass::InSlice, missing).error().message(), "cannot find tag H_1");
}

TEST(MultiShapeStrides, TailAlignment) {
  using namespace tail_selection;
  struct Case {
    const char* name;
    std::vector<MultiShapeAxis> axes;
    TailSelection selection;
    std::uint64_t alignment;
    std::string expected;
  };
  // The power-of-two selection works outwards and spends the alignment as it goes: X grows from 3
  // to 4 and leaves 8/4=2, Y grows from 5 to 6 to cover that 2, and Z is not touched. Without a
  // further axis, X still stops at 4. The range selections pack their axes together first, so
  // 3*5=15 needs one unit of padding to reach 16.
  const std::vector<Case> cases = {
      {"powers of two from the innermost", {ax("Z", 1, 7), ax("Y", 1, 5), ax("X", 1, 3)}, PowerOfTwo{}, 8,
       "[ InSlice: [Z_1=7, [[Y_1=5]+1]=6, [[X_1=3]+1]=4] ] (0)"},
      {"one axis, then what is left of the alignment", {ax("X", 1, 3)}, PowerOfTwo{}, 8,
       "[ InSlice: [[[X_1=3]+1]=4] ] (0)"},
      {"alignment 1 takes the innermost axis only", {ax("Y", 1, 3), ax("X", 1, 3)}, PowerOfTwo{}, 1,
       "[ InSlice: [Y_1=3, X_1=3] ] (0)"},
      {"an empty class", {}, PowerOfTwo{}, 8, "[ InSlice: [] ] (0)"},
      {"before the last none", {ax("A", 5, 4), ax("B", 1, 5)}, BeforeLast{0, 1}, 8,
       "[ InSlice: [A_5=4, [[B_1=5]+3]=8] ] (0)"},
      {"a range from a position", {ax("A", 1, 3), ax("B", 1, 5), ax("C", 1, 2)}, FromPosition{0, 2}, 8,
       "[ InSlice: [[[A_1=3, B_1=5]+1]=16, C_1=2] ] (0)"},
      {"the whole class", {ax("A", 1, 3), ax("B", 1, 5)}, WholeClass{}, 8, "[ InSlice: [[[A_1=3, B_1=5]+1]=16] ] (0)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShape s = shape_with({{AxisClass::InSlice, tc.axes}});
    ASSERT_EQ(error_of(align_packed_tail(s, AxisClass::InSlice, tc.selection, tc.alignment)), "<ok>");
    EXPECT_EQ(base::display_string(s), tc.expected);
  }

  MultiShape two = shape_with({{AxisClass::InSlice, {ax("A", 5, 4), ax("B", 1, 5)}}});
  // The copy is compared again after the refused calls and after the aborting ones, so a selection
  // has to be checked before the shape is changed.
  const MultiShape before = two;
  EXPECT_EQ(error_of(align_packed_tail(two, AxisClass::InSlice, PowerOfTwo{}, 6)),
            "alignment.is_power_of_two() (false) != true (true)");
  EXPECT_EQ(error_of(align_packed_tail(two, AxisClass::Access, WholeClass{}, 8)),
            "axis_class Access is not member of shape [ InSlice: [A_5=4, B_1=5] ] (0)");
  EXPECT_EQ(two, before);
  // A range longer than the class aborts instead of wrapping round.
  EXPECT_EQ(panic_message([&] { (void)align_packed_tail(two, AxisClass::InSlice, BeforeLast{1, 2}, 8); }),
            "attempt to subtract with overflow");
  // Position 1 plus two axes reaches past a class of two, just as skipping one and taking two does
  // in the case above.
  EXPECT_EQ(panic_message([&] { (void)align_packed_tail(two, AxisClass::InSlice, FromPosition{1, 2}, 8); }),
            "attempt to subtract with overflow");
  EXPECT_EQ(two, before);
}

TEST(MultiShapeStrides, TailAlignedPart) {
  // The volumes from the inside are 2, 8 and 24. Alignment 8 is met once B and C are taken
  // together, while none of the three is a multiple of 5.
  MultiShape s = shape_with({{AxisClass::InSlice, {ax("A", 1, 3), ax("B", 1, 4), ax("C", 1, 2)}}});
  s.tail_alignment = 8;
  EXPECT_EQ(*tail_aligned_part(s), 8u);
  s.tail_alignment = 5;
  EXPECT_EQ(tail_aligned_part(s).error().message(), "tail_alignment aligned part not found");
  s.tail_alignment = 0;
  EXPECT_EQ(panic_message([&] { (void)tail_aligned_part(s); }),
            "attempt to calculate the remainder with a divisor of zero");
  // The tail alignment is still the default 0 here, yet the result is the not-found error: with no
  // InSlice class, no remainder is ever taken.
  EXPECT_EQ(tail_aligned_part(shape_with({{AxisClass::Access, {ax("A", 1, 8)}}})).error().message(),
            "tail_alignment aligned part not found");
}

}  // namespace
}  // namespace npu::multishape::stride_tests
