// Shorthands for the tensor tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"

namespace npu::tensor::testing {

// A shape of plain sizes, and an element type without quantization.
inline shape::Shape sizes(std::vector<std::uint64_t> s) { return shape::Shape(shape::UnlabeledShape{std::move(s)}); }
inline element::ElementType plain(element::ElementKind k) { return element::ElementType::plain(k); }

// The message of the abort `fn` raises, or none.
template <class Fn>
std::optional<std::string> panic_message(Fn&& fn) {
  try {
    fn();
  } catch (const base::Panic& p) {
    return p.message();
  }
  return std::nullopt;
}

// Sets an environment variable for the scope (nullptr removes it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

}  // namespace npu::tensor::testing
