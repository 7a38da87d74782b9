// Reading values from JSON text in tests.
#pragma once

#include <string>
#include <string_view>

#include "npu/base/serial.hpp"

namespace npu::testing {

// The message of a failed read of `json` as a T, or "<read>" when it reads.
template <class T>
std::string read_error(std::string_view json) {
  auto r = base::from_json<T>(json);
  return r ? std::string("<read>") : r.error().message();
}

}  // namespace npu::testing
