// The einsum segment records: stored forms and texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/segment_info.hpp"

namespace npu::tu_ops {
namespace {

// The axis that the segments below share: label W, stride 1, size 8.
multishape::MultiShapeAxis w_axis() {
  return multishape::MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(),
                                          axis::AxisTag::label_stride_of("W", 1), 0, 8);
}

TEST(EinsumSegments, StoredForms) {
  const EinsumSegmentInfo none;
  EXPECT_EQ(base::to_json(none), R"({"separate_vector_ops":false,"segments":[]})");
  EXPECT_EQ(npu::testing::read<EinsumSegmentInfo>(R"({"separate_vector_ops":false,"segments":[]})").value(), none);
  EXPECT_EQ(base::debug_string(none), "EinsumSegmentInfo { separate_vector_ops: false, segments: [] }");

  // A filled segment beside a default one takes set and empty lists through the same round trip.
  EinsumSegmentInfo info{true, {RegisterFileSegment{{AxisSegment{w_axis(), 2, 3, 1}}, {}, {AxisSegment{w_axis(), 0, 8, 0}}, true},
                                RegisterFileSegment{}}};
  const std::string text = base::to_json(info);
  auto back = npu::testing::read<EinsumSegmentInfo>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, info);
  // The text is compared as well as the record, so a field that equality passed over would still
  // show.
  EXPECT_EQ(base::to_json(*back), text);

  // A missing key is an error that names the key; replace_trf does not fall back to a default.
  EXPECT_EQ(npu::testing::read_error<RegisterFileSegment>(
                R"({"common_segment_info":[],"trf_only_info":[],"vrf_only_info":[]})"),
            "field errors (replace_trf: missing field)");
  // Both bad fields appear in one message, so reading goes on past the first. The number 1 is not
  // taken for a bool, nor an object for an array.
  EXPECT_EQ(npu::testing::read_error<EinsumSegmentInfo>(R"({"separate_vector_ops":1,"segments":{}})"),
            "field errors (separate_vector_ops: invalid value (bool expected), segments: invalid value (array "
            "expected))");
}

TEST(EinsumSegments, Texts) {
  const std::string axis = base::display_string(w_axis());
  struct Case {
    std::uint64_t offset, size, rpad;
    std::string range;
  };
  // The range is half open and ends at offset + size: 2 + 3 gives [2..5], and size 0 gives the
  // empty [4..4]. In the last case a 64-bit sum would wrap to 1.
  const Case cases[] = {
      {2, 3, 1, "[2..5], rpad=1"},
      {4, 0, 0, "[4..4], rpad=0"},
      // The end is exact beyond 64 bits.
      {std::numeric_limits<std::uint64_t>::max(), 2, 0, "[18446744073709551615..18446744073709551617], rpad=0"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(base::display_string(AxisSegment{w_axis(), k.offset, k.size, k.rpad}), "AxisSegment(" + axis + k.range + ")");

  EXPECT_EQ(base::display_string(RegisterFileSegment{{}, {}, {}, true}),
            "RegisterFileSegment(common=[], trf_only=[], vrf_only=[], replace_trf=true)");
  // The padding stays outside the range: offset 4, size 4 and rpad 2 print [4..8], not [4..10].
  const RegisterFileSegment two{{AxisSegment{w_axis(), 0, 4, 0}, AxisSegment{w_axis(), 4, 4, 2}}, {AxisSegment{w_axis(), 1, 1, 0}}, {}, false};
  EXPECT_EQ(base::display_string(two), "RegisterFileSegment(common=[AxisSegment(" + axis + "[0..4], rpad=0), AxisSegment(" +
                                           axis + "[4..8], rpad=2)], trf_only=[AxisSegment(" + axis +
                                           "[1..2], rpad=0)], vrf_only=[], replace_trf=false)");
  // The expected texts above are built from this same string, so a wrong axis text would pass them
  // unnoticed. This check pins it.
  EXPECT_EQ(axis, "W_1=8");
}

}  // namespace
}  // namespace npu::tu_ops
