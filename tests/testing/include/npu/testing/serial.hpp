// Reading values from JSON text in tests.
#pragma once

#include <string>
#include <string_view>

#include "npu/base/serial.hpp"

namespace npu::testing {

// The value read from JSON text as a T; the text must parse.
template <class T>
base::ReadResult<T> read(std::string_view json) {
  auto doc = base::parse_json(json);
  if (!doc) return base::ReadFailure(base::ReadError::message("bad test JSON: " + doc.error().message()));
  return base::read_json<T>(doc->root());
}

// The text of a failed read of `json` as a T, or "<read>" when it reads.
template <class T>
std::string read_error(std::string_view json) {
  auto r = read<T>(json);
  return r ? std::string("<read>") : r.error().text();
}

}  // namespace npu::testing
