/*
 * Checks a text type that stores short strings in place and longer ones on the heap. Each storage
 * form is taken through construction, copy, move and assignment, and the contents must stay the
 * same whichever form they are in. Ordering, display, debug and JSON forms are then compared with
 * those of plain text.
 */
#include "npu/axis/label_text.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::axis {
namespace {

// The two lengths sit on either side of the in-place capacity: 15 bytes still fit, 16 go to the
// heap.
const std::string k15(15, 'x');
const std::string k16(16, 'y');

TEST(LabelText, ShortTextsStayInPlace) {
  struct Case {
    std::string text;
    bool on_heap;
  };
  // The last text has a zero byte inside, so its length must be stored and not found by searching
  // for a terminator.
  for (const Case& k : std::vector<Case>{{"", false}, {"W", false}, {k15, false}, {k16, true},
                                         {std::string(1000, 'z'), true}, {std::string("a\0b", 3), false}}) {
    const LabelText t(k.text);
    EXPECT_EQ(t.view(), k.text);
    EXPECT_EQ(t.size(), k.text.size());
    EXPECT_EQ(t.on_heap(), k.on_heap) << k.text.size();
  }
  EXPECT_TRUE(LabelText().empty());
}

TEST(LabelText, CopyMoveAndAssignKeepTheBytes) {
  for (const std::string& s : {std::string("Wo"), k16}) {
    LabelText a(s);
    LabelText copy = a;
    EXPECT_EQ(copy, a);
    if (s.size() > LabelText::kInlineCapacity) {
      EXPECT_NE(copy.view().data(), a.view().data());  // its own bytes
    }
    LabelText moved = std::move(a);
    EXPECT_EQ(moved.view(), s);
    EXPECT_TRUE(a.empty());  // NOLINT: a moved-from text is empty
    a = moved;
    EXPECT_EQ(a.view(), s);
    LabelText& same = a;  // through a reference, so no compiler warns
    a = same;             // self-assignment
    EXPECT_EQ(a.view(), s);
    a = std::move(same);  // NOLINT: self-move keeps the value
    EXPECT_EQ(a.view(), s);
    // Assignments between the two forms.
    LabelText other(s.size() > 8 ? std::string("W") : k16);
    // The target starts in the storage form that s does not use, so this replaces heap bytes by
    // in-place ones or the reverse.
    other = moved;
    EXPECT_EQ(other.view(), s);
    other = LabelText(k15);
    EXPECT_EQ(other.view(), k15);
  }
}

TEST(LabelText, OrderIsByUnsignedBytes) {
  EXPECT_LT(LabelText("W"), LabelText("Wo"));
  EXPECT_LT(LabelText("Wo"), LabelText("X"));
  // Byte 0xC3 is 195 and sorts after z, which is 122. As a signed char it would be negative and
  // sort first.
  EXPECT_LT(LabelText("z"), LabelText("\xc3\xa9"));
  EXPECT_LT(LabelText(k15), LabelText(k15 + "x"));
  EXPECT_EQ(LabelText(k16), LabelText(std::string(k16)));
}

TEST(LabelText, TextForms) {
  EXPECT_EQ(base::display_string(LabelText("H/f")), "H/f");
  EXPECT_EQ(base::debug_string(LabelText("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(base::to_json(LabelText("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(base::from_json<LabelText>("\"" + k16 + "\"").value(), LabelText(k16));
  auto bad = base::from_json<LabelText>("3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid value (string expected)");
}

}  // namespace
}  // namespace npu::axis
