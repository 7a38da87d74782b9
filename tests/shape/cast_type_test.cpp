// Cast-type classification of the axes of a strided run.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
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

// "Type stride/size" per cast axis, outermost first, the slice part, " | ",
// the in-slice part.
std::string text_of(const std::vector<CastAxis>& axes) {
  std::string out;
  for (const CastAxis& a : axes) {
    std::string type(a.cast_type.variant());
    if (const auto* s = a.cast_type.get_if<cast_types::Strided>()) type += fmt::format("{{{}}}", s->step);
    if (const auto* s = a.cast_type.get_if<cast_types::SubUnit>()) type += fmt::format("{{{}}}", s->stride);
    out += fmt::format("{}{} {}/{}", out.empty() ? "" : ", ", type, a.stride, a.size);
  }
  return out;
}

std::string cast(std::uint32_t num_slices, std::vector<std::pair<std::uint64_t, std::int64_t>> sizes_strides,
                 std::uint64_t unit) {
  config::Config c = config::embedded_config(config::ChipId::SarovindS);
  c.num_slices = num_slices;
  config::ScopedGlobalConfig scope(c);
  std::vector<StridedAxis> axes;
  for (const auto& [size, stride] : sizes_strides) axes.push_back(sa("a", size, stride));
  const auto [slices, in_slice] = cast_axes(axes, unit);
  return text_of(slices) + " | " + text_of(in_slice);
}

TEST(CastAxes, SplitAtTheSlicesAndMerged) {
  struct Case {
    std::uint32_t num_slices;
    std::vector<std::pair<std::uint64_t, std::int64_t>> axes;  // (size, stride), outermost first
    std::uint64_t unit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Steps 64 and 16 line up (4 x 16 = 64): one strided run of 8.
      {8, {{2, 64}, {4, 16}, {16, 1}}, 1, "Strided{16} 1/8 | Contiguous 1/16"},
      // Contiguity counts the sizes of stride-0 axes inside.
      {24, {{2, 12}, {3, 0}, {4, 1}}, 1, "Contiguous 12/2, Broadcast 4/3, Contiguous 1/4 | "},
      {8, {{2, 0}, {4, 0}, {3, 1}}, 1, "Broadcast 1/8 | Contiguous 1/3"},
      // Steps that do not line up stay apart.
      {8, {{2, 100}, {4, 16}}, 1, "Strided{100} 4/2, Strided{16} 1/4 | "},
      // The slice part is dense against the unit; the in-slice part against 1.
      {4, {{4, 2}, {5, 1}}, 2, "Contiguous 1/4 | SubUnit{1} 1/5"},
      {4, {{4, 6}, {3, 2}}, 2, "Strided{3} 1/4 | Strided{1} 1/3"},
      {1, {{1, 0}, {7, 1}}, 1, "Broadcast 1/1 | Contiguous 1/7"},
  };
  for (const Case& c : cases) EXPECT_EQ(cast(c.num_slices, c.axes, c.unit), c.expected) << c.expected;
}

TEST(CastAxes, Aborts) {
  const std::string none = "called `Option::unwrap()` on a `None` value";
  EXPECT_EQ(npu::testing::panic_message([] { (void)cast(8, {{3, 4}, {4, 1}}, 1); }), none);
  EXPECT_EQ(npu::testing::panic_message([] { (void)cast(8, {}, 1); }), none);
  EXPECT_EQ(npu::testing::panic_message([] { (void)cast(8, {{0, 1}, {8, 1}}, 1); }), none);
  // A product past 64 bits has passed the slice count.
  EXPECT_EQ(npu::testing::panic_message([] { (void)cast(8, {{std::uint64_t{1} << 62, 1}, {16, 1}, {8, 1}}, 1); }),
            none);
  EXPECT_EQ(npu::testing::panic_message([] { (void)cast(8, {{8, 3}}, 0); }), "attempt to divide by zero");
}

}  // namespace
}  // namespace npu::shape
