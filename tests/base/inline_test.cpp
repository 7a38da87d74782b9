// Values held in place: SmallVec and InlineBox.
#include "npu/base/small_vec.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::base {
namespace {

// A list element holding one number. Its debug text carries the type name, as in SmallSlot(3), but
// its JSON is the bare number. The defaulted comparison also supplies the equality that comparing
// whole lists relies on.
struct SmallSlot {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(SmallSlot, value)
  friend auto operator<=>(const SmallSlot&, const SmallSlot&) = default;
};

using SmallSlots = SmallVec<SmallSlot, 2>;

std::vector<std::uint64_t> slot_values(const SmallSlots& s) {
  std::vector<std::uint64_t> out;
  for (const SmallSlot& x : s) out.push_back(x.value);
  return out;
}

// Every edit in place and on the heap, across the inline room of two.
TEST(SmallVec, EditsKeepTheValuesAcrossTheInlineRoom) {
  SmallSlots s;
  EXPECT_TRUE(s.empty());
  // The inline room counts as capacity before anything is stored, and the second element still
  // fits in it.
  EXPECT_EQ(s.capacity(), 2u);
  s.push_back(SmallSlot{1});
  s.emplace_back(2u);
  EXPECT_EQ(s.capacity(), 2u);
  s.push_back(s.front());  // an element of the list itself, as it grows
  EXPECT_EQ(slot_values(s), (std::vector<std::uint64_t>{1, 2, 1}));
  // Only a lower bound is checked, so the list is free to grow by more than one place.
  EXPECT_GE(s.capacity(), 3u);
  // The insert gives 1, 9, 2, 1, and erasing the first element leaves 9, 2, 1.
  s.insert(s.begin() + 1, SmallSlot{9});
  s.erase(s.begin());
  EXPECT_EQ(slot_values(s), (std::vector<std::uint64_t>{9, 2, 1}));
  s.pop_back();
  // After the pop the list is 9, 2. Growing to four keeps these and fills the two new places with
  // 5.
  s.resize(4, SmallSlot{5});
  EXPECT_EQ(slot_values(s), (std::vector<std::uint64_t>{9, 2, 5, 5}));
  EXPECT_EQ(s[1].value, 2u);
  EXPECT_EQ(s.back().value, 5u);
  s.clear();
  EXPECT_TRUE(s.empty());
}

TEST(SmallVec, CopiesAndMovesInPlaceAndOnTheHeap) {
  // The sizes are empty, exactly the inline room of two, and past it.
  for (std::size_t n : {0u, 2u, 5u}) {
    SmallSlots a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(SmallSlot{i});
    SmallSlots copy = a;
    EXPECT_EQ(copy, a);
    SmallSlots moved = std::move(copy);
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    // Three elements put the target past the inline room. It then takes n elements, a single one
    // and n again, so assignment is seen both shrinking and growing a list.
    SmallSlots assigned{SmallSlot{7}, SmallSlot{8}, SmallSlot{9}};
    assigned = a;
    EXPECT_EQ(assigned, a);
    assigned = SmallSlots{SmallSlot{4}};
    EXPECT_EQ(slot_values(assigned), (std::vector<std::uint64_t>{4}));
    assigned = std::move(moved);
    EXPECT_EQ(assigned, a) << n;
  }
}

TEST(SmallVec, ConvertsFromAndToVector) {
  std::vector<SmallSlot> v{SmallSlot{1}, SmallSlot{2}, SmallSlot{3}};
  SmallSlots s = v;
  EXPECT_TRUE(s == v);
  std::vector<SmallSlot> back = s;
  EXPECT_EQ(back, v);
  EXPECT_FALSE(s == SmallSlots{SmallSlot{1}});
}

TEST(SmallVec, AbortsOnAWrongIndex) {
  SmallSlots s{SmallSlot{1}};
  // The panic is caught by hand because its message is compared too. FAIL is reached only if the
  // access returns.
  try {
    (void)s[1];
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "index out of bounds: the len is 1 but the index is 1");
  }
  s.clear();
  // On an empty list begin() has no element behind it, so erasing there must panic just like
  // pop_back and front.
  EXPECT_THROW(s.pop_back(), Panic);
  EXPECT_THROW((void)s.front(), Panic);
  EXPECT_THROW(s.erase(s.begin()), Panic);
}

// The forms of a vector: the debug form, and JSON written and read, in place too.
TEST(SmallVec, HasTheFormsOfAVector) {
  SmallSlots s{SmallSlot{3}, SmallSlot{4}, SmallSlot{5}};
  EXPECT_EQ(debug_string(s), "[SmallSlot(3), SmallSlot(4), SmallSlot(5)]");
  EXPECT_EQ(to_json(s), "[3,4,5]");
  EXPECT_EQ(to_json(SmallSlots{}), "[]");
  auto back = from_json<SmallSlots>("[3,4,5]");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  auto doc = parse_json("[6]");
  ASSERT_TRUE(doc.has_value());
  // The list still holds 3, 4, 5 here. Reading into it replaces them, so only the 6 remains.
  ASSERT_TRUE(read_json_into(doc->root(), s).has_value());
  EXPECT_EQ(slot_values(s), (std::vector<std::uint64_t>{6}));
  // The texts of a vector of the same values.
  for (const char* text : {"{}", "[1,-2]", "[1,2.5]", "[null]"}) {
    auto as_small = from_json<SmallSlots>(text);
    auto as_vector = from_json<std::vector<SmallSlot>>(text);
    // Both reads must have failed before error() may be used on them.
    ASSERT_FALSE(as_small.has_value()) << text;
    ASSERT_FALSE(as_vector.has_value()) << text;
    EXPECT_EQ(as_small.error().message(), as_vector.error().message()) << text;
  }
}

struct InlineNamed {
  std::string name;
  std::uint64_t size = 0;
  NPU_FIELDS(InlineNamed, name, size)
  friend bool operator==(const InlineNamed&, const InlineNamed&) = default;
};

struct NamedHolder {
  // The room is exactly the size of the value, with nothing to spare. A field added to InlineNamed
  // enlarges it as well.
  InlineBox<InlineNamed, sizeof(InlineNamed)> inner;
  NPU_FIELDS(NamedHolder, inner)
};

// A Box's forms and value semantics, the value in place.
TEST(InlineBox, HasTheFormsAndValueOfABox) {
  // The long name makes the string own memory outside the box, so a copy that shared it with the
  // original would be a real error.
  NamedHolder a{InlineNamed{"a name longer than a short string", 3}};
  NamedHolder copy = a;
  EXPECT_EQ(copy.inner, a.inner);
  // The copy holds its own value: changing its size to 4 leaves the 3 in the original.
  copy.inner->size = 4;
  EXPECT_EQ(a.inner->size, 3u);
  NamedHolder moved = std::move(copy);
  EXPECT_EQ((*moved.inner).size, 4u);
  moved = a;
  EXPECT_EQ(moved.inner, a.inner);
  EXPECT_EQ(debug_string(a.inner), debug_string(Box<InlineNamed>(*a.inner)));
  const std::string text = R"({"inner":{"name":"a name longer than a short string","size":3}})";
  EXPECT_EQ(to_json(a), text);
  auto doc = parse_json(text);
  ASSERT_TRUE(doc.has_value());
  auto back = read_json<NamedHolder>(doc->root());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->inner, a.inner);
  // Both fields start out different from the text, so a field that the read left alone would show.
  NamedHolder into{InlineNamed{"other", 9}};
  ASSERT_TRUE(read_json_into(doc->root(), into).has_value());
  EXPECT_EQ(into.inner, a.inner);
  auto bad = from_json<NamedHolder>(R"({"inner":{"name":1,"size":3}})");
  ASSERT_FALSE(bad.has_value());
  // The message nests one level for each record on the way down: first the field inner, then name
  // inside it.
  EXPECT_EQ(bad.error().message(), "field errors (inner: field errors (name: invalid value (string expected)))");
}

}  // namespace
}  // namespace npu::base
