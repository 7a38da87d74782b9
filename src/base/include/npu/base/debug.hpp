// The debug printer.
//
// One printer writes the debug form of every value, in one-line or alternate
// (multi-line) form:
//   Name { a: 1, b: None }      TensorIndex(3)      Some(2)      [1, 2]
//   Name {                      (alternate: 4-space indent, a comma after
//       a: 1,                    every entry)
//   }
// A type gets its debug form from its field declaration (fields.hpp) or from
// its union alternatives; a type whose form differs declares
//   friend void npu_debug(npu::base::DebugFormatter& f, const T& value);
// inside its definition, for which NPU_DEBUG_HOOK(T) stands.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "npu/base/float_text.hpp"

// Declares, inside the definition of T, the out-of-line debug form of T.
#define NPU_DEBUG_HOOK(T) friend void npu_debug(::npu::base::DebugFormatter& f, const T& value);

namespace npu::base {

class DebugFormatter {
 public:
  explicit DebugFormatter(std::string& out, bool alternate = false) : out_(out), alternate_(alternate) {}

  bool alternate() const { return alternate_; }
  // Writes text, indenting every line start inside alternate-form nesting.
  void write(std::string_view text);
  void write(char c) { write(std::string_view(&c, 1)); }

  // Nesting of the alternate form; the builders below manage it.
  void indent() { ++depth_; }
  void dedent() { --depth_; }

 private:
  std::string& out_;
  bool alternate_;
  bool on_newline_ = false;
  int depth_ = 0;
};

template <class T>
void debug_fmt(DebugFormatter& f, const T& value);

// Builders for the composite forms.
class DebugStruct {
 public:
  DebugStruct(DebugFormatter& f, std::string_view name) : f_(f) { f_.write(name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    begin_field(name);
    debug_fmt(f_, value);
    end_field();
    return *this;
  }
  // A field whose value is written by a callback taking the formatter.
  template <class Fn>
  DebugStruct& field_with(std::string_view name, Fn&& write_value) {
    begin_field(name);
    write_value(f_);
    end_field();
    return *this;
  }
  void finish();

 private:
  void begin_field(std::string_view name);
  void end_field();
  DebugFormatter& f_;
  bool has_fields_ = false;
};

class DebugTuple {
 public:
  DebugTuple(DebugFormatter& f, std::string_view name) : f_(f) { f_.write(name); }
  template <class T>
  DebugTuple& field(const T& value) {
    begin_field();
    debug_fmt(f_, value);
    end_field();
    return *this;
  }
  void finish();

 private:
  void begin_field();
  void end_field();
  DebugFormatter& f_;
  bool has_fields_ = false;
};

// Lists ("[", "]") and sets ("{", "}").
class DebugSeq {
 public:
  DebugSeq(DebugFormatter& f, char open, char close) : f_(f), close_(close) { f_.write(open); }
  template <class T>
  DebugSeq& entry(const T& value) {
    begin_entry();
    debug_fmt(f_, value);
    end_entry();
    return *this;
  }
  void finish();

 private:
  void begin_entry();
  void end_entry();
  DebugFormatter& f_;
  char close_;
  bool has_entries_ = false;
};

class DebugMap {
 public:
  explicit DebugMap(DebugFormatter& f) : f_(f) { f_.write('{'); }
  template <class K, class V>
  DebugMap& entry(const K& key, const V& value) {
    begin_entry();
    debug_fmt(f_, key);
    f_.write(": ");
    debug_fmt(f_, value);
    end_entry();
    return *this;
  }
  void finish();

 private:
  void begin_entry();
  void end_entry();
  DebugFormatter& f_;
  bool has_entries_ = false;
};

// A quoted, escaped string as the debug form writes it.
void debug_str(DebugFormatter& f, std::string_view text);

// The one-line and alternate debug texts of a value.
template <class T>
std::string debug_string(const T& value) {
  std::string out;
  DebugFormatter f(out, false);
  debug_fmt(f, value);
  return out;
}
template <class T>
std::string debug_string_alt(const T& value) {
  std::string out;
  DebugFormatter f(out, true);
  debug_fmt(f, value);
  return out;
}

// ---------------------------------------------------------------------------
// Dispatch.

namespace detail {

template <class T>
concept HasCustomDebug = requires(DebugFormatter& f, const T& v) { npu_debug(f, v); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Sequence = requires(const T& c) {
  c.begin();
  c.end();
  c.size();
} && !std::convertible_to<T, std::string_view>;

template <class T>
concept MapLike = Sequence<T> && requires { typename T::key_type; typename T::mapped_type; };

template <class T>
concept SetLike = Sequence<T> && requires { typename T::key_type; } && !MapLike<T>;

template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; } && !Sequence<T>;

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

void debug_integer(DebugFormatter& f, std::uint64_t value);
void debug_integer(DebugFormatter& f, std::int64_t value);

}  // namespace detail

// Hooks for the record and union machinery of fields.hpp, which declares how
// types with a field list or union alternatives print.
template <class T>
struct DebugAdapter;  // specialised by fields.hpp

template <class T>
void debug_fmt(DebugFormatter& f, const T& value) {
  if constexpr (detail::HasCustomDebug<T>) {
    npu_debug(f, value);
  } else if constexpr (requires { DebugAdapter<T>::write(f, value); }) {
    DebugAdapter<T>::write(f, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    f.write(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    f.write('\'');
    f.write(value);
    f.write('\'');
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    detail::debug_integer(f, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    detail::debug_integer(f, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    std::string text;
    append_debug_float(text, value);
    f.write(text);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    debug_str(f, std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      DebugTuple(f, "Some").field(*value).finish();
    } else {
      f.write("None");
    }
  } else if constexpr (detail::IsSmartPointer<T>::value) {
    debug_fmt(f, *value);
  } else if constexpr (detail::MapLike<T>) {
    DebugMap m(f);
    for (const auto& [k, v] : value) m.entry(k, v);
    m.finish();
  } else if constexpr (detail::SetLike<T>) {
    DebugSeq s(f, '{', '}');
    for (const auto& v : value) s.entry(v);
    s.finish();
  } else if constexpr (detail::Sequence<T>) {
    DebugSeq s(f, '[', ']');
    for (const auto& v : value) s.entry(v);
    s.finish();
  } else if constexpr (detail::TupleLike<T>) {
    DebugTuple t(f, "");
    std::apply([&](const auto&... elems) { (t.field(elems), ...); }, value);
    t.finish();
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

}  // namespace npu::base
