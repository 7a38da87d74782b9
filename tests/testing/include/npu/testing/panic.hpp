// The message of the abort a callable raises, for tests of abort texts.
//
//   EXPECT_EQ(npu::testing::panic_message([] { strict_div(1, 0); }),
//             "attempt to divide by zero");
#pragma once

#include <string>
#include <utility>

#include "npu/base/panic.hpp"

namespace npu::testing {

// The Panic's message, or "<no abort>" when the callable returns normally.
template <class F>
std::string panic_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const base::Panic& p) {
    return p.message();
  }
  return "<no abort>";
}

}  // namespace npu::testing
