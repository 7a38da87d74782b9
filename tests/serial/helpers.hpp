// Shorthands for the envelope tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "npu/serial/envelope.hpp"

namespace npu::serial::testing {

// Bytes built by hand: 64-bit little-endian numbers and raw bytes.
struct Bytes {
  std::vector<std::uint8_t> data;
  Bytes& u64(std::uint64_t value) {
    // The lowest byte goes first: 258 is appended as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // No length is written, so a field that needs one has u64 called before this.
  Bytes& text(std::string_view s) {
    data.insert(data.end(), s.begin(), s.end());
    return *this;
  }
  // The view points into data and is valid until data grows or the object ends.
  std::span<const std::uint8_t> span() const { return data; }
};

inline tensor::Buffer bytes_buffer(std::initializer_list<std::uint8_t> bytes) {
  return tensor::Buffer::from_vec(std::vector<std::uint8_t>(bytes));
}

// Copies the bytes out, so the result can be compared with == and does not depend on the buffer.
inline std::vector<std::uint8_t> as_vector(const tensor::Buffer& bytes) {
  auto span = bytes.as_bytes();
  return std::vector<std::uint8_t>(span.begin(), span.end());
}

}  // namespace npu::serial::testing
