// Display forms: the human-readable text of a value, as messages embed it.
//
// Integers in decimal, floats in the display float text (never an exponent),
// strings unquoted. A type with a display form declares
//   friend void npu_display(std::string& out, const T& value);
// (NPU_DISPLAY_HOOK(T) inside its definition) and then formats with "{}" in
// fmt as well. `dbg(value)` formats a value's debug form with "{}":
// fmt::format("got {}", dbg(shape)).
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/float_text.hpp"

// Declares, inside the definition of T, the out-of-line display form of T.
#define NPU_DISPLAY_HOOK(T) friend void npu_display(std::string& out, const T& value);

namespace npu::base {

template <class T>
concept HasDisplay = requires(std::string& out, const T& v) { npu_display(out, v); };

template <class T>
void display_fmt(std::string& out, const T& value) {
  if constexpr (HasDisplay<T>) {
    npu_display(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_display_float(out, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else {
    static_assert(sizeof(T) == 0, "no display form for this type");
  }
}

template <class T>
std::string display_string(const T& value) {
  std::string out;
  display_fmt(out, value);
  return out;
}

// Wraps a value so that fmt writes its debug form.
template <class T>
struct DebugView {
  const T& value;
};
template <class T>
DebugView<T> dbg(const T& value) {
  return DebugView<T>{value};
}

}  // namespace npu::base

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<npu::base::HasDisplay<T>>> : fmt::formatter<std::string_view> {
  auto format(const T& value, format_context& ctx) const {
    std::string out;
    npu_display(out, value);
    return fmt::formatter<std::string_view>::format(out, ctx);
  }
};

template <class T>
struct fmt::formatter<npu::base::DebugView<T>> : fmt::formatter<std::string_view> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  auto format(const npu::base::DebugView<T>& view, format_context& ctx) const {
    std::string out =
        alternate ? npu::base::debug_string_alt(view.value) : npu::base::debug_string(view.value);
    return fmt::format_to(ctx.out(), "{}", out);
  }
};
