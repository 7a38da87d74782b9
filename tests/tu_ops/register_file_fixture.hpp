// Register-file writes and loads for the tests of the register-file stages.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "../multishape/helpers.hpp"
#include "fetch_fixture.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/tu_ops/load_register_file.hpp"

namespace npu::tu_ops::register_file_testing {

using multishape::AxisClass;
using multishape::testing::ax;

// A result as text: "ok", the number, the display form or the message.
template <class T>
std::string outcome(const base::Result<T>& r) {
  if (!r) return r.error().message();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(*r);
  } else {
    return base::display_string(*r);
  }
}

// The configured slices, each holding `rows` rows of 32 elements, the tail
// aligned to `alignment`.
inline multishape::MultiShape rows_shape(std::uint64_t rows, std::uint64_t alignment = 32) {
  multishape::MultiShape s = multishape::from_classes(
      {{AxisClass::Partitioning, {ax("p", 1, config::global_config().num_slices)}},
       {AxisClass::InSlice, {ax("a", 1, rows), ax("w", 1, 32)}}});
  s.tail_alignment = alignment;
  return s;
}

// The fetch network of `RawInt8` packets of 32 over `rows_shape(rows)`.
inline FetchNetwork packet_network(std::uint64_t rows,
                                   shape::BroadcastKind kind = shape::BroadcastKind{shape::BroadcastKind::Direct{}}) {
  auto network = FetchNetwork::compute_fn_packet(rows_shape(rows), fetch_testing::type(element::ElementKind::RawInt8),
                                                 std::move(kind), 32, 1);
  if (!network) throw std::runtime_error(network.error().long_text());
  return std::move(*network);
}

// A write of `RawInt8` elements over `rows_shape(4, flit_size)`.
inline WriteToRegisterFile write(RegisterFileType type, std::uint64_t rf_offset, std::uint64_t rf_size,
                                 std::uint64_t flit_size = 32, std::uint64_t period = 1, std::uint64_t valid = 1) {
  WriteToRegisterFile w;
  w.register_file_type = type;
  w.source_shape = rows_shape(4, flit_size);
  w.element_type = fetch_testing::type(element::ElementKind::RawInt8);
  w.rf_offset = rf_offset;
  w.rf_size = rf_size;
  w.write_flits_per_period = period;
  w.write_valid_flits_per_period = valid;
  w.flit_size = flit_size;
  return w;
}

}  // namespace npu::tu_ops::register_file_testing
