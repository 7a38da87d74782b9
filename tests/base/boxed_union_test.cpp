// Unions holding some alternatives out of line: the same value, accessors and
// forms as the union holding every alternative in place.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"

namespace npu::base {
namespace {

// A string and a vector together exceed 16 bytes, so a 16-byte limit boxes this record. NPU_FIELDS
// supplies the names that its debug and JSON forms print.
struct WideRecord {
  std::string name;
  std::vector<std::uint64_t> sizes;
  NPU_FIELDS(WideRecord, name, sizes)
  friend bool operator==(const WideRecord&, const WideRecord&) = default;
};

using NoWide = Unit<"NoWide">;
using WideCount = Newtype<"WideCount", std::uint64_t>;
using BoxedWide = Union<NoWide, InlineUpTo<WideRecord, 16>, WideCount>;
using FlatWide = Union<NoWide, WideRecord, WideCount>;

// The limit is inclusive: exactly sizeof(WideRecord) keeps the record in place, while 16 turns it
// into a Box.
static_assert(std::is_same_v<InlineUpTo<WideRecord, 16>, Box<WideRecord>>);
static_assert(std::is_same_v<InlineUpTo<WideRecord, sizeof(WideRecord)>, WideRecord>);
// One word holds the payload, either the box's pointer or the 64-bit count, and the position takes
// a second word after padding: 16 bytes on a 64-bit target.
static_assert(sizeof(BoxedWide) == 2 * sizeof(void*));
// A std::vector moves its elements on growth only if their move constructor cannot throw;
// otherwise it would copy each boxed record.
static_assert(std::is_nothrow_move_constructible_v<BoxedWide> && std::is_nothrow_move_assignable_v<BoxedWide>);
// The alternative is named by the record and not by its Box, so callers select it the same way for
// either storage.
static_assert(std::is_same_v<BoxedWide::Alternative<1>, WideRecord>);
static_assert(BoxedWide::position_of<WideRecord> == 1 && BoxedWide::position_of<WideCount> == 2);
static_assert(!FlatWide::has_boxed_alternatives && BoxedWide::has_boxed_alternatives);

WideRecord wide() { return WideRecord{"a name longer than a short string", {2, 3}}; }

TEST(BoxedUnion, AccessorsSeeTheRecord) {
  BoxedWide u(wide());
  EXPECT_TRUE(u.is<WideRecord>());
  EXPECT_FALSE(u.is<WideCount>());
  EXPECT_EQ(u.variant(), "WideRecord");
  EXPECT_EQ(u.index(), 1u);
  // Asking for an inactive alternative gives null, and access by type or by position reaches one
  // and the same object inside the box.
  ASSERT_NE(u.get_if<WideRecord>(), nullptr);
  EXPECT_EQ(u.get_if<WideCount>(), nullptr);
  EXPECT_EQ(&u.get<WideRecord>(), u.get_if<WideRecord>());
  EXPECT_EQ(&u.get<1>(), u.get_if<WideRecord>());
  // The reference is mutable and points into the box, so the added 4 shows up when visit hands the
  // record, already unboxed, to the lambda.
  u.get<WideRecord>().sizes.push_back(4);
  EXPECT_EQ(u.visit([](const auto& alt) { return debug_string(alt); }),
            R"(WideRecord { name: "a name longer than a short string", sizes: [2, 3, 4] })");
  WideRecord& placed = u.emplace<1>(WideRecord{"b", {}});
  EXPECT_EQ(&placed, &u.get<WideRecord>());
  EXPECT_EQ(u.get<WideRecord>().name, "b");
  // Changing the alternative ends the record's life, so `placed` dangles from here on, and asking
  // for the record throws.
  u.emplace<2>(WideCount{7});
  EXPECT_EQ(u.get<WideCount>().value, 7u);
  EXPECT_THROW((void)u.get<WideRecord>(), std::bad_variant_access);
}

// Copies are deep; a move takes the box and leaves the first alternative.
TEST(BoxedUnion, CopiesDeeplyAndMovesTheBox) {
  BoxedWide a(wide());
  BoxedWide copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_NE(&copy.get<WideRecord>(), &a.get<WideRecord>());
  copy.get<WideRecord>().name = "changed";
  EXPECT_EQ(a.get<WideRecord>().name, wide().name);
  EXPECT_NE(copy, a);

  // Taken before the move: finding the same address afterwards proves that the pointer changed
  // hands and the record itself was not moved.
  const WideRecord* held = &a.get<WideRecord>();
  BoxedWide moved = std::move(a);
  EXPECT_EQ(&moved.get<WideRecord>(), held);
  EXPECT_TRUE(a.is<NoWide>());  // NOLINT(bugprone-use-after-move): a valid value
  EXPECT_EQ(debug_string(a), "NoWide");
  a = std::move(moved);
  EXPECT_EQ(&a.get<WideRecord>(), held);
  EXPECT_TRUE(moved.is<NoWide>());  // NOLINT(bugprone-use-after-move)
  // The target holds NoWide at this point, so the copy assignment has to make a new box and not
  // assign into an existing one.
  moved = a;
  EXPECT_EQ(moved, a);
  BoxedWide& same = moved;
  // Source and target are one object, so an assignment that emptied its source last would leave
  // NoWide here.
  moved = std::move(same);  // a self-move keeps the value
  EXPECT_EQ(moved, a);
  moved = BoxedWide(WideCount{3});
  EXPECT_EQ(moved, BoxedWide(WideCount{3}));
}

// The debug form, the JSON form and the reader's texts are the in-place union's.
TEST(BoxedUnion, HasTheFormsOfTheUnionInPlace) {
  // One pair for each alternative, with the same value in both storages.
  const std::vector<std::pair<BoxedWide, FlatWide>> values{
      {BoxedWide(NoWide{}), FlatWide(NoWide{})}, {BoxedWide(wide()), FlatWide(wide())},
      {BoxedWide(WideCount{5}), FlatWide(WideCount{5})}};
  for (const auto& [boxed, flat] : values) {
    EXPECT_EQ(debug_string(boxed), debug_string(flat));
    const std::string text = to_json(boxed);
    EXPECT_EQ(text, to_json(flat));
    auto back = from_json<BoxedWide>(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, boxed);
  }
  // The inputs fail at different depths: a number where the name's string belongs, an unknown
  // alternative, the record's name without its content, and an array. Equal messages show that the
  // box leaves no trace in the error text.
  for (const char* text : {R"({"WideRecord":{"name":1,"sizes":[]}})", R"({"Other":1})", R"("WideRecord")", "[]"}) {
    auto boxed = from_json<BoxedWide>(text);
    auto flat = from_json<FlatWide>(text);
    ASSERT_FALSE(boxed.has_value()) << text;
    ASSERT_FALSE(flat.has_value()) << text;
    EXPECT_EQ(boxed.error().message(), flat.error().message()) << text;
  }
}

// Read in place: into the box already held, or into a fresh one.
TEST(BoxedUnion, ReadsInPlace) {
  BoxedWide u(WideRecord{"old", {9}});
  const WideRecord* held = &u.get<WideRecord>();
  auto doc = parse_json(R"({"WideRecord":{"name":"new","sizes":[1]}})");
  ASSERT_TRUE(doc.has_value());
  // The reader turns the key into a position and passes it on with the content under that key; the
  // callback then picks the alternative as a template argument, here always 1.
  auto read_in_place = detail::read_union_into_with<BoxedWide>(
      doc->root(), u, [](std::size_t position, SerialValue content, BoxedWide& into) -> ReadResult<void> {
        EXPECT_EQ(position, 1u);
        return detail::read_union_alternative_into<BoxedWide, 1>(content, into);
      });
  ASSERT_TRUE(read_in_place.has_value());
  // The address is unchanged, so the held record was overwritten, and its sizes were replaced: [9]
  // became [1], not [9, 1].
  EXPECT_EQ(&u.get<WideRecord>(), held);
  EXPECT_EQ(u.get<WideRecord>(), (WideRecord{"new", {1}}));
  // With WideCount active there is no box to reuse, so the read must switch the alternative first.
  // This call takes the content under the key, not the whole object.
  BoxedWide other(WideCount{1});
  auto read = detail::read_union_alternative_into<BoxedWide, 1>(doc->root().find("WideRecord").value(), other);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(other, u);
}

}  // namespace
}  // namespace npu::base
