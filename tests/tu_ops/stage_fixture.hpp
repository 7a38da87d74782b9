// Buffer shapes and chips for the tests of the computing stages (feed
// buffer, dot-product engine, adder and reduce trees), and the names those
// tests share: `using namespace stage_testing` brings them in.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../shape/helpers.hpp"
#include "fetch_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/testing/serial.hpp"

namespace npu::tu_ops::stage_testing {

using axis::TaggedAxis;
using config::ChipId;
using element::ElementKind;
using fetch_testing::chip_with;
using fetch_testing::type;
using npu::testing::read;
using npu::testing::read_error;
using shape::testing::ta;
using shape::testing::tagged;
using ::testing::HasSubstr;

// The chips whose limits differ: shift register 96 / 48, fetch ratio 4 / 2,
// gat_data_width 8 / 2, ve_max_access_width 8 / 2, mac_width 64 / 32.
inline constexpr ChipId kChips[] = {ChipId::Sarovind, ChipId::Keltis};

inline std::string chip_name(ChipId chip) { return std::string(config::npu_id(chip)); }

// A shape over the configured 64 slices: partitioning [P:64].
inline shape::BufferShape slices_shape(std::vector<axis::TaggedAxis> in_slice, std::vector<axis::TaggedAxis> tail,
                                       std::uint64_t alignment,
                                       std::vector<axis::TaggedAxis> partitioning = {ta("P", 64)}) {
  return shape::BufferShape{{}, {}, tagged(std::move(partitioning)), tagged(std::move(in_slice)),
                            tagged(std::move(tail)), alignment};
}

inline axis::TaggedAxis untagged(std::uint64_t size) { return axis::TaggedAxis{axis::AxisTag::none(), size}; }

// A result as text: the message, or "ok" and the display form.
template <class T>
std::string outcome(const base::Result<T>& r) {
  if (!r) return r.error().message();
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(*r);
  } else {
    return "ok " + base::display_string(*r);
  }
}

}  // namespace npu::tu_ops::stage_testing
