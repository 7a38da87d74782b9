// What the harnesses share: a failed property prints what failed and aborts,
// which libFuzzer reports as a finding (with the input saved beside it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace npu::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace npu::fuzz
