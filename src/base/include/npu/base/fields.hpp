// Records, unions and enumerations declared once.
//
// A record declares its fields once, in declaration order, with each field's
// presence rule; its JSON writer, JSON reader and debug form derive from that
// declaration (equality is the defaulted operator== over the same members):
//
//   struct TaggedAxis {
//     AxisTag tag;
//     std::uint64_t size = 0;
//     NPU_FIELDS(TaggedAxis, tag, size)
//     bool operator==(const TaggedAxis&) const = default;
//   };
//
// Presence: a plain field is required; a `std::optional` field is nullable
// (its key is required, null reads as absent); a defaulted field takes its
// default when the key is absent. Fields with a reading default, or whose key
// differs from the member name, use the explicit form:
//
//   NPU_RECORD_NAME(TensorLike)
//   static constexpr auto npu_fields() {
//     using S = TensorLike;
//     return std::make_tuple(npu::base::field("shape", &S::shape), ...,
//         npu::base::field("buffer_type", &S::buffer_type)
//             .defaulted([] { return BufferType::Sram; }));
//   }
//
// A one-field tuple record (`TensorIndex(3)`) uses NPU_NEWTYPE_FIELDS: its
// debug form is the tuple form and its JSON form the inner value.
//
// Unions are std::variant-based `Union<...>`s whose alternatives carry their
// variant names: `Unit<"None">` (no content), `Newtype<"Const", std::int64_t>`
// (one value), or a record declared with NPU_FIELDS (named fields; the
// record's name is the variant name). All-unit unions are enum classes with a
// name table, declared with NPU_ENUM.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "npu/base/debug.hpp"
#include "npu/base/preprocessor.hpp"

namespace npu::base {

// A string usable as a template argument.
template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
};

// ---------------------------------------------------------------------------
// Record fields.

enum class Presence { Required, Defaulted };

template <class Owner, class M>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  std::string_view name;
  M Owner::*member;
  Presence presence = Presence::Required;
  M (*default_value)() = nullptr;

  // The field takes `make()` when its key is absent.
  constexpr Field defaulted(M (*make)()) const {
    Field f = *this;
    f.presence = Presence::Defaulted;
    f.default_value = make;
    return f;
  }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return Field<Owner, M>{name, member};
}

template <class T>
concept Record = requires {
  { T::npu_name } -> std::convertible_to<std::string_view>;
  T::npu_fields();
};

template <class T>
concept NewtypeRecord = Record<T> && requires { requires T::npu_newtype; };

// Calls fn(field) for every declared field of T, in declaration order.
template <Record T, class Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... fields) { (fn(fields), ...); }, T::npu_fields());
}

// ---------------------------------------------------------------------------
// Union alternatives.

template <FixedString Name>
struct Unit {
  static constexpr std::string_view npu_variant = Name.view();
  bool operator==(const Unit&) const = default;
};

template <FixedString Name, class T>
struct Newtype {
  static constexpr std::string_view npu_variant = Name.view();
  T value{};
  bool operator==(const Newtype&) const = default;
};

template <class T>
concept UnitAlternative = requires { T::npu_variant; } && std::is_empty_v<T>;

template <class T>
concept NewtypeAlternative = requires(const T& v) {
  T::npu_variant;
  v.value;
} && !UnitAlternative<T>;

template <class T>
concept RecordAlternative = Record<T> && !UnitAlternative<T> && !NewtypeAlternative<T>;

namespace detail {
// The variant name of T as a constant (a class member, not a function
// template: the union's name table then instantiates no function bodies in
// every source that includes it).
template <class T>
struct VariantName {
  static constexpr std::string_view value = T::npu_name;
};
template <class T>
  requires requires { T::npu_variant; }
struct VariantName<T> {
  static constexpr std::string_view value = T::npu_variant;
};
}  // namespace detail

template <class T>
constexpr std::string_view variant_name() {
  return detail::VariantName<T>::value;
}

template <class T>
class Box;

namespace detail {
// What a union holds at a position: the alternative itself, or, for an
// alternative listed as Box<A>, A out of line.
template <class S>
struct UnionSlot {
  using type = S;
  static constexpr bool boxed = false;
  static S& open(S& s) { return s; }
  static const S& open(const S& s) { return s; }
};
template <class A>
struct UnionSlot<Box<A>> {
  using type = A;
  static constexpr bool boxed = true;
  static A& open(Box<A>& s) { return *s; }
  static const A& open(const Box<A>& s) { return *s; }
};

template <class A, class... Alts>
constexpr std::size_t alternative_position() {
  constexpr std::array<bool, sizeof...(Alts)> same{std::is_same_v<A, typename UnionSlot<Alts>::type>...};
  std::size_t i = 0;
  while (i < same.size() && !same[i]) ++i;
  return i;
}
}  // namespace detail

// An alternative `A` held in place when it takes at most `Bytes`, else boxed:
// a union of many kinds lists its large ones out of line, so that the union
// is as large as its inline room rather than its largest kind.
template <class A, std::size_t Bytes>
using InlineUpTo = std::conditional_t<(sizeof(A) <= Bytes), A, Box<A>>;

// A tagged union: a std::variant whose alternatives carry their names.
//
// An alternative listed as `Box<A>` is held out of line, transparently: the
// names, `is`, `get_if`, `get`, `emplace`, `visit`, equality and the debug and
// JSON forms all see `A` (only `as_variant()`, the storage, holds the box).
// Copies are deep and moves steal the box; a union moved out of while holding
// a boxed alternative holds its first alternative, default-made, so that it
// stays a valid value (the first alternative is then inline and made without
// throwing).
//
// The variant is a member of its own storage rather than a base, so that the
// union decides how it is destroyed: one holding an alternative that owns
// nothing (a unit variant, a record of plain numbers) ends without the
// variant's look-up of the alternative's destructor. The special members are
// trivial where the variant's are.
template <class... Alts>
struct Union {
  using Variant = std::variant<Alts...>;
  // The alternative at position I, unboxed.
  template <std::size_t I>
  using Alternative = typename detail::UnionSlot<std::variant_alternative_t<I, Variant>>::type;
  static constexpr std::size_t alternative_count = sizeof...(Alts);
  static constexpr std::array<std::string_view, sizeof...(Alts)> variant_names{
      detail::VariantName<typename detail::UnionSlot<Alts>::type>::value...};
  // Which positions are held out of line.
  static constexpr std::array<bool, sizeof...(Alts)> boxed_alternatives{detail::UnionSlot<Alts>::boxed...};
  static constexpr bool has_boxed_alternatives = (detail::UnionSlot<Alts>::boxed || ...);
  // The position of alternative A.
  template <class A>
  static constexpr std::size_t position_of = detail::alternative_position<A, Alts...>();

  // A template, not a constrained constructor: GCC 12 picks a constrained
  // default constructor for any base initializer of a class that inherits
  // the union's constructors.
  template <class V = Variant>
    requires std::is_default_constructible_v<V>
  Union() noexcept(std::is_nothrow_default_constructible_v<V>) : v_() {}
  // The variant's converting and in-place constructors.
  template <class T>
    requires(!std::is_base_of_v<Union, std::remove_cvref_t<T>> && std::is_constructible_v<Variant, T &&>)
  Union(T&& value) noexcept(std::is_nothrow_constructible_v<Variant, T&&>)  // NOLINT: implicit, as the variant's
      : v_(std::forward<T>(value)) {}
  template <class T, class... Args>
    requires std::is_constructible_v<Variant, std::in_place_type_t<T>, Args&&...>
  explicit Union(std::in_place_type_t<T> type, Args&&... args) : v_(type, std::forward<Args>(args)...) {}
  template <std::size_t I, class... Args>
    requires std::is_constructible_v<Variant, std::in_place_index_t<I>, Args&&...>
  explicit Union(std::in_place_index_t<I> index, Args&&... args) : v_(index, std::forward<Args>(args)...) {}

  Union(const Union&)
    requires std::is_trivially_copy_constructible_v<Variant>
  = default;
  Union(const Union& other)
    requires(!std::is_trivially_copy_constructible_v<Variant> && std::is_copy_constructible_v<Variant>)
      : v_(other.v_) {}
  Union(Union&&)
    requires std::is_trivially_move_constructible_v<Variant>
  = default;
  Union(Union&& other) noexcept(has_boxed_alternatives || std::is_nothrow_move_constructible_v<Variant>)
    requires(!std::is_trivially_move_constructible_v<Variant> && std::is_move_constructible_v<Variant>)
      : v_(std::move(other.v_)) {
    other.settle_moved_from();
  }
  Union& operator=(const Union&)
    requires std::is_trivially_copy_assignable_v<Variant>
  = default;
  Union& operator=(const Union& other)
    requires(!std::is_trivially_copy_assignable_v<Variant> && std::is_copy_assignable_v<Variant>)
  {
    v_ = other.v_;
    return *this;
  }
  Union& operator=(Union&&)
    requires std::is_trivially_move_assignable_v<Variant>
  = default;
  Union& operator=(Union&& other) noexcept(has_boxed_alternatives || std::is_nothrow_move_assignable_v<Variant>)
    requires(!std::is_trivially_move_assignable_v<Variant> && std::is_move_assignable_v<Variant>)
  {
    if (this != &other) {
      v_ = std::move(other.v_);
      other.settle_moved_from();
    }
    return *this;
  }
  ~Union()
    requires std::is_trivially_destructible_v<Variant>
  = default;
  ~Union() {
    if (owns_what_it_holds()) v_.~Variant();
  }

  const Variant& as_variant() const { return v_; }
  Variant& as_variant() { return v_; }
  constexpr std::size_t index() const noexcept { return v_.index(); }
  constexpr bool valueless_by_exception() const noexcept { return v_.valueless_by_exception(); }
  template <class A>
  bool is() const {
    static_assert(position_of<A> < alternative_count, "not an alternative of this union");
    return this->index() == position_of<A>;
  }
  template <class A>
  const A* get_if() const {
    return is<A>() ? &get<position_of<A>>() : nullptr;
  }
  template <class A>
  A* get_if() {
    return is<A>() ? &get<position_of<A>>() : nullptr;
  }
  // The alternative at position I (or of type A), which the union holds
  // (std::bad_variant_access otherwise).
  template <std::size_t I>
  const Alternative<I>& get() const {
    return detail::UnionSlot<std::variant_alternative_t<I, Variant>>::open(std::get<I>(as_variant()));
  }
  template <std::size_t I>
  Alternative<I>& get() {
    return detail::UnionSlot<std::variant_alternative_t<I, Variant>>::open(std::get<I>(as_variant()));
  }
  template <class A>
  const A& get() const {
    return get<position_of<A>>();
  }
  template <class A>
  A& get() {
    return get<position_of<A>>();
  }
  // Makes the union hold alternative I made from `args`; a boxed one is made
  // first, so a failure leaves the union as it was.
  template <std::size_t I, class... Args>
  Alternative<I>& emplace(Args&&... args) {
    using Slot = detail::UnionSlot<std::variant_alternative_t<I, Variant>>;
    if constexpr (Slot::boxed) {
      std::variant_alternative_t<I, Variant> box(std::in_place, std::forward<Args>(args)...);
      return Slot::open(as_variant().template emplace<I>(std::move(box)));
    } else if constexpr (std::is_nothrow_constructible_v<Alternative<I>, Args...>) {
      return as_variant().template emplace<I>(std::forward<Args>(args)...);
    } else {
      Alternative<I> value(std::forward<Args>(args)...);
      return as_variant().template emplace<I>(std::move(value));
    }
  }
  // fn(alternative), on the alternative held, unboxed.
  template <class Fn>
  decltype(auto) visit(Fn&& fn) const {
    return std::visit([&](const auto& slot) -> decltype(auto) { return fn(open_slot(slot)); }, as_variant());
  }
  template <class Fn>
  decltype(auto) visit(Fn&& fn) {
    return std::visit([&](auto& slot) -> decltype(auto) { return fn(open_slot(slot)); }, as_variant());
  }
  // The name of the alternative held.
  std::string_view variant() const { return variant_names[this->index()]; }

  // After the storage was moved out of: a boxed alternative left an empty
  // box, replaced by the first alternative. Unions defining their own moves
  // call it.
  void settle_moved_from() noexcept {
    if constexpr (has_boxed_alternatives) {
      using First = std::variant_alternative_t<0, Variant>;
      static_assert(!detail::UnionSlot<First>::boxed && std::is_nothrow_default_constructible_v<First>,
                    "a union with boxed alternatives starts with an inline one made without throwing");
      if (boxed_alternatives[this->index()]) as_variant().template emplace<0>();
    }
  }

  // Structural equality: the same alternative with equal content. A union
  // type may declare its own (out of line, to compile it once).
  friend bool operator==(const Union& a, const Union& b) { return a.as_variant() == b.as_variant(); }

 private:
  template <class S>
  static decltype(auto) open_slot(S& slot) {
    return detail::UnionSlot<std::remove_const_t<S>>::open(slot);
  }

  // Bit i: alternative i has a destructor that does something.
  static constexpr unsigned long long kOwningAlternatives = [] {
    constexpr std::array<bool, sizeof...(Alts)> owning{!std::is_trivially_destructible_v<Alts>...};
    unsigned long long mask = 0;
    for (std::size_t i = 0; i < owning.size() && i < 64; ++i)
      if (owning[i]) mask |= 1ULL << i;
    return mask;
  }();

  // Whether destroying the union must run the variant's destructor: its
  // alternative owns something. A valueless variant (index variant_npos)
  // holds nothing; a union of 64 alternatives or more always asks the
  // variant.
  bool owns_what_it_holds() const noexcept {
    if constexpr (sizeof...(Alts) < 64) {
      // variant_npos leaves 63 here, whose bit is clear.
      return ((kOwningAlternatives >> (v_.index() & 63)) & 1) != 0;
    } else {
      return true;
    }
  }

  union {
    Variant v_;
  };
};

template <class T>
concept UnionType = requires(const T& u) {
  typename T::Variant;
  T::variant_names;
  { u.as_variant() } -> std::same_as<const typename T::Variant&>;
};

// ---------------------------------------------------------------------------
// Enumerations with a name table.

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { npu_enum_names(std::type_identity<E>{}); };

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  constexpr auto names = npu_enum_names(std::type_identity<E>{});
  auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : std::string_view("<invalid>");
}

// ---------------------------------------------------------------------------
// Box: an owned, deep-copied value behind a pointer (for recursive types).

template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  template <class... Args>
  explicit Box(std::in_place_t, Args&&... args) : ptr_(std::make_unique<T>(std::forward<Args>(args)...)) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  // The moves and the destructor are written out rather than defaulted, so
  // they are instantiated only where used: a recursive record holds a Box of
  // a type that is still incomplete where the record is declared.
  Box(Box&& other) noexcept : ptr_(std::move(other.ptr_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    ptr_ = std::move(other.ptr_);
    return *this;
  }
  ~Box() {}
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }
  friend void npu_debug(DebugFormatter& f, const Box& b) { debug_fmt(f, *b); }

 private:
  std::unique_ptr<T> ptr_;  // never null, except in a moved-from box
};

// InlineBox: a Box's interface with the value held in place, in `Bytes`
// bytes aligned to `Align`, for a type that is still incomplete where the
// holder is declared and that no holder contains recursively: no allocation
// and no pointer to follow. A move moves the value (a moved-from box holds a
// moved-from value). As with Box, the members are instantiated only where
// used, where T is complete; each checks that T fits the room.
template <class T, std::size_t Bytes, std::size_t Align = alignof(void*)>
class InlineBox {
 public:
  InlineBox() { ::new (static_cast<void*>(storage_)) T(); }
  InlineBox(T value) { ::new (static_cast<void*>(storage_)) T(std::move(value)); }
  InlineBox(const InlineBox& other) { ::new (static_cast<void*>(storage_)) T(*other); }
  InlineBox(InlineBox&& other) noexcept { ::new (static_cast<void*>(storage_)) T(std::move(*other)); }
  InlineBox& operator=(const InlineBox& other) {
    **this = *other;
    return *this;
  }
  InlineBox& operator=(InlineBox&& other) noexcept {
    **this = std::move(*other);
    return *this;
  }
  ~InlineBox() { get()->~T(); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  friend bool operator==(const InlineBox& a, const InlineBox& b) { return *a == *b; }
  friend void npu_debug(DebugFormatter& f, const InlineBox& b) { debug_fmt(f, *b); }

 private:
  T* get() {
    static_assert(sizeof(T) <= Bytes && alignof(T) <= Align, "the value fits its inline box: raise Bytes");
    return std::launder(reinterpret_cast<T*>(storage_));
  }
  const T* get() const {
    static_assert(sizeof(T) <= Bytes && alignof(T) <= Align, "the value fits its inline box: raise Bytes");
    return std::launder(reinterpret_cast<const T*>(storage_));
  }
  alignas(Align) std::byte storage_[Bytes];
};

// ---------------------------------------------------------------------------
// Debug forms derived from the declarations.

template <Record T>
  requires(!NewtypeRecord<T>)
struct DebugAdapter<T> {
  static void write(DebugFormatter& f, const T& value) {
    DebugStruct s(f, T::npu_name);
    for_each_field<T>([&](const auto& field) { s.field(field.name, value.*(field.member)); });
    s.finish();
  }
};

template <NewtypeRecord T>
struct DebugAdapter<T> {
  static void write(DebugFormatter& f, const T& value) {
    DebugTuple t(f, T::npu_name);
    for_each_field<T>([&](const auto& field) { t.field(value.*(field.member)); });
    t.finish();
  }
};

template <UnitAlternative T>
struct DebugAdapter<T> {
  static void write(DebugFormatter& f, const T&) { f.write(T::npu_variant); }
};

template <NewtypeAlternative T>
struct DebugAdapter<T> {
  static void write(DebugFormatter& f, const T& value) {
    DebugTuple(f, T::npu_variant).field(value.value).finish();
  }
};

template <UnionType T>
struct DebugAdapter<T> {
  static void write(DebugFormatter& f, const T& value) {
    value.visit([&](const auto& alt) { debug_fmt(f, alt); });
  }
};

template <NamedEnum E>
struct DebugAdapter<E> {
  static void write(DebugFormatter& f, const E& value) { f.write(enum_name(value)); }
};

}  // namespace npu::base

// Declares the name and the fields of a record, in declaration order. The
// field list is a template (called as `T::npu_fields()`): only the sources
// that walk a record's fields instantiate its tuple of fields, not every
// source that includes the header (the compiler instantiates what an inline
// body names at the end of each source, whether it is used or not). A record
// that writes its list by hand declares it the same way:
//   template <class = void>
//   static constexpr auto npu_fields() { return std::make_tuple(...); }
#define NPU_RECORD_NAME(Type) static constexpr std::string_view npu_name = #Type;
#define NPU_FIELDS(Type, ...)                                           \
  NPU_RECORD_NAME(Type)                                                 \
  template <class NpuSelf_ = Type>                                      \
  static constexpr auto npu_fields() {                                  \
    return std::make_tuple(NPU_FOR_EACH(NPU_FIELD_ENTRY_, __VA_ARGS__)); \
  }
#define NPU_FIELD_ENTRY_(name) ::npu::base::field(#name, &NpuSelf_::name)

// A one-field tuple record: debug `Type(value)`, JSON the bare value.
#define NPU_NEWTYPE_FIELDS(Type, member)  \
  NPU_FIELDS(Type, member)                \
  static constexpr bool npu_newtype = true;

// Declares an enum class together with its name table: the names are the
// enumerators' own.
#define NPU_ENUM(Type, Underlying, ...)                                                  \
  enum class Type : Underlying { __VA_ARGS__ };                                          \
  [[maybe_unused]] constexpr auto npu_enum_names(std::type_identity<Type>) {             \
    return std::to_array<std::string_view>({NPU_FOR_EACH(NPU_PP_STRINGIFY, __VA_ARGS__)}); \
  }


// Declares an enum class from an X-macro list whose entries are X(Name, ...):
// the enumerators and the name table come from the entries' first elements,
// so a code list that carries more columns beside its names (display
// symbols) is written once and every table is expanded from it.
//
//   #define NPU_UNARY_OPS(X) X(Exp, "exp") X(NegF, "neg_f")
//   NPU_ENUM_LIST(UnaryOp, std::uint8_t, NPU_UNARY_OPS)
#define NPU_ENUM_LIST(Type, Underlying, LIST)                                    \
  enum class Type : Underlying { LIST(NPU_ENUM_LIST_ENUMERATOR_) };              \
  [[maybe_unused]] constexpr auto npu_enum_names(std::type_identity<Type>) {     \
    return std::to_array<std::string_view>({LIST(NPU_ENUM_LIST_NAME_)});         \
  }
#define NPU_ENUM_LIST_ENUMERATOR_(Name, ...) Name,
#define NPU_ENUM_LIST_NAME_(Name, ...) std::string_view(#Name),
