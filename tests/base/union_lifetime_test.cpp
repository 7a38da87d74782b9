// How a union's alternative ends: exactly once, through the union, whichever
// position it holds; a union of alternatives that own nothing stays as
// trivial as they are.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "npu/base/fields.hpp"

namespace npu::base {
namespace {

int destroyed = 0;

// An alternative whose destructor counts.
struct Counted {
  static constexpr std::string_view npu_variant = "Counted";
  int value = 0;
  Counted() = default;
  explicit Counted(int v) : value(v) {}
  Counted(const Counted&) = default;
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { ++destroyed; }
  friend bool operator==(const Counted&, const Counted&) = default;
};

using First = Unit<"First">;
using Count = Newtype<"Count", std::uint64_t>;
using Last = Unit<"Last">;
// The owning alternative between plain ones, so that each position is asked.
using Mixed = Union<First, Count, Counted, Last>;
using Plain = Union<First, Count, Last>;

static_assert(std::is_trivially_copyable_v<Plain> && std::is_trivially_destructible_v<Plain>);
static_assert(!std::is_trivially_destructible_v<Mixed> && std::is_nothrow_move_constructible_v<Mixed>);
static_assert(sizeof(Mixed) == sizeof(Mixed::Variant) && sizeof(Plain) == sizeof(Plain::Variant));
static_assert(!std::is_copy_constructible_v<Union<First, std::unique_ptr<int>>>);

TEST(UnionLifetime, EachHeldAlternativeEndsOnce) {
  destroyed = 0;
  { Mixed u(Counted(1)); }
  // The temporary and the held copy.
  EXPECT_EQ(destroyed, 2);

  destroyed = 0;
  {
    Mixed a(std::in_place_index<2>, 3);
    Mixed b = a;
    Mixed c = std::move(a);
    EXPECT_EQ(b, c);
    EXPECT_EQ(destroyed, 0);
  }
  // a (moved from, still holding a Counted), b and c.
  EXPECT_EQ(destroyed, 3);

  destroyed = 0;
  {
    Mixed u(std::in_place_index<2>, 4);
    u = Mixed(Count{5});
    EXPECT_EQ(destroyed, 1);
    // Made aside first (so that a failure would leave the union as it was),
    // then moved in: the aside one ends.
    u.emplace<2>(6);
    EXPECT_EQ(destroyed, 2);
    u.emplace<3>();
    EXPECT_EQ(destroyed, 3);
  }
  // Nothing owning was held at the end.
  EXPECT_EQ(destroyed, 3);

  // Unions that never held the owning alternative destroy nothing.
  destroyed = 0;
  {
    Mixed first;
    Mixed count(Count{7});
    Mixed last(Last{});
    Mixed copy = count;
    EXPECT_TRUE(first.is<First>() && copy.is<Count>() && last.is<Last>());
  }
  EXPECT_EQ(destroyed, 0);
}

// A union type that makes its own default through the union's constructors
// while inheriting them.
struct Defaulted : Mixed {
  using Union::Union;
  Defaulted() : Union(Last{}) {}
};

TEST(UnionLifetime, ABaseInitializerMakesTheAlternativeNamed) {
  EXPECT_TRUE(Defaulted().is<Last>());
  EXPECT_TRUE(Defaulted(Count{2}).is<Count>());
  const Defaulted d;
  const Defaulted copy = d;
  EXPECT_TRUE(copy.is<Last>());
  EXPECT_TRUE(Mixed().is<First>());
}

// A union that lost its value to a throwing assignment ends without
// destroying anything.
struct Throws {
  static constexpr std::string_view npu_variant = "Throws";
  Throws() = default;
  Throws(const Throws&) { throw 1; }
  Throws& operator=(const Throws&) = default;
  friend bool operator==(const Throws&, const Throws&) = default;
};

TEST(UnionLifetime, AValuelessUnionEndsQuietly) {
  destroyed = 0;
  {
    Union<Counted, Throws> u(std::in_place_index<0>, 1);
    const Throws source;
    EXPECT_THROW(u.as_variant().emplace<1>(source), int);
    EXPECT_TRUE(u.valueless_by_exception());
    EXPECT_EQ(u.index(), std::variant_npos);
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace npu::base
