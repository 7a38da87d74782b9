/*
 * Checks how unit counts follow the hardware configuration, the range of the 30-bit unsigned type,
 * and the aligned counts that store units instead of raw values. The scaling test installs its
 * configuration through a scoped hook, while the other tests expect the values of the default one.
 */
#include "npu/isa/params.hpp"

#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/testing/panic.hpp"

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::isa {
namespace {

TEST(IsaParams, DefaultConfiguration) {
  EXPECT_EQ(isa_sram_access_width(), 8u);
  EXPECT_EQ(isa_total_slices_x8(), 512u);
  EXPECT_EQ(isa_aligned_fetch_network_width(), 32u);
}

TEST(IsaParams, CountsScaleByTheSlicesOfTheWholeMachine) {
  config::Config chip = config::embedded_config(config::ChipId::SarovindS);
  chip.num_slices = 64;
  chip.num_clusters = 1;
  chip.num_chips = 1;
  {
    config::ScopedGlobalConfig hook(chip);
    // 64 slices times 1 cluster times 1 chip times 8 gives 512, so a count of 3 scales to 1536.
    EXPECT_EQ(mul_total_slices_x8(3), 1536);
    EXPECT_EQ(mul_total_slices_x8(-2), -1024);
  }
  // A machine of 2^63 slice bytes or more cannot scale a signed count.
  chip.num_slices = 1u << 31;
  // 2^31 slices times 2^29 clusters times 8 is 2^63, one more than a signed 64-bit value can hold.
  chip.num_clusters = 1u << 29;
  config::ScopedGlobalConfig hook(chip);
  EXPECT_EQ(npu::testing::panic_message([] { (void)mul_total_slices_x8(1); }),
            "out of range integral type conversion attempted");
}

TEST(UInt30, ThirtyBitRange) {
  EXPECT_EQ(to_sfr_u30((std::uint64_t{1} << 30) - 1)->value(), (1u << 30) - 1);
  EXPECT_EQ(to_sfr_u30(std::uint64_t{1} << 30), std::nullopt);
  EXPECT_EQ(base::debug_string(*to_sfr_u30(3)), "UInt30(3)");
  EXPECT_EQ(base::to_json(*to_sfr_u30(3)), "3");
  EXPECT_EQ(base::from_json<UInt30>("1073741823").value(), *to_sfr_u30(1073741823));
  EXPECT_EQ(base::from_json<UInt30>("1073741824").error().message(), "value is out of bounds");
  EXPECT_EQ(base::from_json<UInt30>("-1").error().message(), "value is out of bounds");
}

TEST(IsaAlignedNum, CountsUnitsOfTheHardwareParameter) {
  auto fetch = FetchNetworkAlignedNum::try_new(96);
  ASSERT_TRUE(fetch.has_value());
  // 96 / 32 leaves 3 units.
  EXPECT_EQ(fetch->inner, *to_sfr_u30(3));
  EXPECT_EQ(fetch->value(), 96);
  EXPECT_EQ(base::display_string(*fetch), "AlignedNum(alignment: 32, inner: UInt30(3))");
  EXPECT_EQ(base::debug_string(*fetch), "AlignedNum(alignment: 32, inner: UInt30(3))");
  EXPECT_EQ(base::to_json(*fetch), R"({"inner":3})");

  // 8 * 2^30 passes the alignment of 8 but makes 2^30 units, one past the largest UInt30.
  EXPECT_EQ(SramAccessAlignedNum::try_new(std::int64_t{8} << 30).error().text(), "TryFromError");
  EXPECT_EQ(SramAccessAlignedNum::try_new(12).error().text(), "8 alignment is required.");

  auto slices = TotalSlicesX8AlignedNum::try_new(0);
  ASSERT_TRUE(slices.has_value());
  EXPECT_EQ(slices->inner, 0);
  EXPECT_EQ(slices->value(), 0);
  EXPECT_EQ(base::display_string(*slices), "AlignedNum(alignment: 512, inner: 0)");
  // The inner count is signed here: -1024 / 512 is -2.
  EXPECT_EQ(TotalSlicesX8AlignedNum::try_new(-1024)->inner, -2);
}

}  // namespace
}  // namespace npu::isa
