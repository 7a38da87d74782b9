// FixedArray<T, N>: a std::array with the serialized form of a fixed-length
// list.
//
// It is written as a JSON array of its N elements. Its reader takes an array
// of at least N elements and reads the first N (later ones are ignored); a
// value that is no array, or a shorter one, fails with "invalid value (an
// array of length N expected)", and the first element that fails to read is
// the failure. The debug form is the list form, equality is element-wise.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "npu/base/serial.hpp"

namespace npu::base {

template <class T, std::size_t N>
struct FixedArray : std::array<T, N> {
  bool operator==(const FixedArray&) const = default;

  friend void npu_write_json(JsonWriter& w, const FixedArray& value) {
    w.begin_array();
    for (const auto& e : value) write_json(w, e);
    w.end_array();
  }

  friend ReadResult<FixedArray> npu_read_json(SerialValue v, std::type_identity<FixedArray>) {
    if (!v.is_array() || v.size() < N) return ReadFailure(ReadError::wrong_kind(fmt::format("an array of length {}", N)));
    FixedArray out{};
    std::size_t i = 0;
    for (SerialValue e : v.elements()) {
      if (i == N) break;
      auto item = read_json<T>(e);
      if (!item) return ReadFailure(std::move(item).error());
      out[i++] = std::move(*item);
    }
    return out;
  }
};

}  // namespace npu::base
