#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/dot_product_engine.hpp"

namespace npu::tu_ops {
namespace {

using npu::testing::read;
using npu::testing::read_error;
using ::testing::HasSubstr;

TEST(DotProductEngineModes, ReadAndWriteByVariantName) {
  // A bare name or an object holding a variant name as a key (its value
  // not looked at); written back as the bare name.
  EXPECT_EQ(*read<AccMajorMode>(R"("ColMajor")"), AccMajorMode::ColMajor);
  EXPECT_EQ(*read<AccMajorMode>(R"({"RowMajor": 5})"), AccMajorMode::RowMajor);
  EXPECT_EQ(*read<AccMajorMode>(R"({"Other": 1, "ColMajor": null})"), AccMajorMode::ColMajor);
  EXPECT_EQ(*read<FxpShiftRoundingMode>(R"("KeepSticky")"), FxpShiftRoundingMode::KeepSticky);
  EXPECT_EQ(*read<FxpShiftRoundingMode>(R"({"ToNearestEven": {}})"), FxpShiftRoundingMode::ToNearestEven);
  EXPECT_EQ(base::to_json(AccMajorMode::ColMajor), R"("ColMajor")");
  EXPECT_EQ(base::to_json(FxpShiftRoundingMode::AwayFromZero), R"("AwayFromZero")");
  EXPECT_EQ(base::debug_string(FxpShiftRoundingMode::ToNearestEven), "ToNearestEven");

  EXPECT_THAT(read_error<AccMajorMode>(R"("DiagonalMajor")"), HasSubstr("unknown enum variant"));
  EXPECT_THAT(read_error<FxpShiftRoundingMode>(R"({"Truncate": 1})"), HasSubstr("unknown enum variant"));
  EXPECT_THAT(read_error<AccMajorMode>("1"), HasSubstr("enum variant"));
}

}  // namespace
}  // namespace npu::tu_ops
