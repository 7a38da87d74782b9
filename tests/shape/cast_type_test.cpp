// Cast-type classification of the axes of a strided run.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/fields.hpp"
#include "npu/shape/cast_type.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape {
namespace {

using namespace testing;

// "Kind value/dense_stride x size" per record, innermost first.
std::string classify(std::vector<std::pair<std::uint64_t, std::int64_t>> sizes_strides, std::uint64_t element_stride,
                     std::uint64_t dense_factor) {
  std::vector<StridedAxis> run;
  for (const auto& [size, stride] : sizes_strides) run.push_back(sa("a", size, stride));
  std::string out;
  for (const auto& r : cast_axis_records(run, element_stride, dense_factor))
    out += fmt::format("{}{} {}/{}x{}", out.empty() ? "" : ", ", base::enum_name(r.kind), r.value, r.dense_stride, r.size);
  return out;
}

TEST(CastAxisRecords, Classification) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::int64_t>> run;  // (size, stride), outermost first
    std::uint64_t element_stride, dense_factor;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{4, 8}, {8, 1}}, 1, 1, "Dense 1/1x8, Dense 8/8x4"},
      {{{4, 16}, {8, 1}}, 1, 1, "Dense 1/1x8, ElementMultiple 16/8x4"},
      // Below the element stride wins over dense: 2 = 2 x 1.
      {{{3, 2}}, 4, 2, "SubElement 2/1x3"},
      {{{5, 12}, {3, 4}}, 4, 4, "Dense 4/1x3, Dense 12/3x5"},
      // A zero stride still counts its size into the dense stride.
      {{{5, 12}, {3, 0}}, 4, 4, "ZeroStride 0/1x3, Dense 12/3x5"},
      {{{2, 40}, {3, 0}}, 4, 4, "ZeroStride 0/1x3, ElementMultiple 10/3x2"},
      {{}, 4, 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.run, c.element_stride, c.dense_factor), c.expected);
}

TEST(CastAxisRecords, Aborts) {
  EXPECT_EQ(npu::testing::panic_message([] { (void)classify({{2, 3}}, 0, 1); }), "attempt to divide by zero");
  EXPECT_EQ(classify({{2, 1}}, 0, 1), "Dense 1/1x2");  // dense needs no division
  EXPECT_EQ(npu::testing::panic_message([] { (void)classify({{2, -1}}, 1, 1); }),
            "Only supports stride >= 0, but got -1");
}

}  // namespace
}  // namespace npu::shape
