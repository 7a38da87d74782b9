// The ISA models on chips other than the default one.
#include <functional>

#include <gtest/gtest.h>

#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/isa/access_pattern.hpp"
#include "npu/isa/address.hpp"
#include "npu/isa/params.hpp"
#include "npu/testing/panic.hpp"

namespace npu::isa {
namespace {

using config::ChipId;
using config::embedded_config;
using config::ScopedGlobalConfig;

TEST(OtherChips, EightPeChipHasTwoClusters) {
  ScopedGlobalConfig chip(embedded_config(ChipId::Sarovind8pe));
  EXPECT_EQ(isa_total_slices_x8(), 4096u);
  // 4 PEs of 2^28 bytes per cluster, 2 clusters per chip.
  const std::int64_t address = (std::int64_t{1} << 30) + (std::int64_t{1} << 28) + 5;
  const SramCoordinates c = decompose_sram_address(address);
  EXPECT_EQ(base::display_string(c), "chip=0 cluster=1 pe=1 dmn=0 slice=0 inslice=5");
  EXPECT_EQ(base::display_string(c.cluster_pe_id()), "(chip0,cluster1,pe1)");
  EXPECT_EQ(compose_sram_address(c), address);
  EXPECT_EQ(decompose_sram_address(std::int64_t{1} << 31).chip, 1);
}

TEST(OtherChips, TheDefaultReturnsAfterTheScope) {
  {
    ScopedGlobalConfig chip(embedded_config(ChipId::Sarovind8pe));
    EXPECT_EQ(isa_total_slices_x8(), 4096u);
  }
  EXPECT_EQ(isa_total_slices_x8(), 512u);
}

using npu::testing::panic_message;

TEST(OtherChips, ZeroUnitSizesAbortTheDecomposition) {
  config::Config zero_slices = embedded_config(ChipId::SarovindS);
  zero_slices.size_sram_slice_address_space = 0;
  zero_slices.size_dram = 0;
  ScopedGlobalConfig chip(zero_slices);
  EXPECT_EQ(panic_message([] { decompose_sram_address(5); }), "attempt to divide by zero");
  EXPECT_EQ(panic_message([] { decompose_dram_address(5); }), "attempt to divide by zero");
  // An SRAM side of a transfer decomposes its range.
  const AccessPattern p{IterationConfig{}, IndexerConfig{{{1, 0, 0, 0, 0, 0, 0, 0}}, 0}};
  EXPECT_EQ(panic_message([&] { (void)check_dma_transfer(p, p, true, false); }), "attempt to divide by zero");
}

// A slice of 3 MiB: no unit is a power of two, so every coordinate comes
// from a division; a layout taken once splits as the free functions do.
TEST(OtherChips, UnitsThatAreNoPowersOfTwoDivide) {
  config::Config odd = embedded_config(ChipId::Sarovind);
  odd.size_sram_slice_address_space = 3 << 20;
  ScopedGlobalConfig chip(odd);
  const std::int64_t slice = 3 << 20;
  const std::int64_t pe = 64 * slice;  // 32 slices per DMN, 2 DMNs per PE
  const SramLayout layout(chip.config());
  for (std::int64_t address : {pe * 8 + 2 * pe + 33 * slice + 5, -(pe + slice + 7), std::int64_t{0}}) {
    const SramCoordinates c = decompose_sram_address(address);
    EXPECT_EQ(layout.decompose(address), c) << address;
    EXPECT_EQ(compose_sram_address(c), address) << address;
    EXPECT_EQ(layout.compose(c), address) << address;
  }
  EXPECT_EQ(decompose_sram_address(pe * 8 + 2 * pe + 33 * slice + 5), (SramCoordinates{1, 0, 2, 1, 1, 5}));
  EXPECT_EQ(decompose_sram_address(-(pe + slice + 7)), (SramCoordinates{0, 0, -1, 0, -1, -7}));
  // A layout taken before the scope keeps the units it was made for.
  const SramLayout sarovind(embedded_config(ChipId::Sarovind));
  EXPECT_EQ(sarovind.decompose(std::int64_t{1} << 28).pe, 1);
}

// The units are worked out at the first split: a check that fails before it
// reports its failure, and only a split aborts.
TEST(OtherChips, ZeroUnitSizesAbortOnlyWhenAnAddressIsSplit) {
  config::Config zero_slices = embedded_config(ChipId::SarovindS);
  zero_slices.size_sram_slice_address_space = 0;
  ScopedGlobalConfig chip(zero_slices);
  const SramLayout layout(chip.config());
  AccessPattern p{IterationConfig{}, IndexerConfig{{{1, 0, 0, 0, 0, 0, 0, 0}}, 0}};
  AccessPattern more = p;
  more.iteration_config.limits[1] = 2;
  EXPECT_EQ(check_dma_transfer(p, more, true, true, layout).error().message(),
            "source.count() != destination.count()");
  EXPECT_EQ(panic_message([&] { (void)check_dma_transfer(p, p, true, false, layout); }), "attempt to divide by zero");
  EXPECT_EQ(panic_message([&] { layout.decompose(5); }), "attempt to divide by zero");
  // Composing divides nothing.
  EXPECT_EQ(layout.compose(SramCoordinates{0, 0, 0, 0, 0, 9}), 9);
}

TEST(OtherChips, DramBulkSizeAlignsDramSourcesIntoSram) {
  config::Config wide_bulk = embedded_config(ChipId::SarovindS);
  wide_bulk.size_dram_bulk = 32;
  ScopedGlobalConfig chip(wide_bulk);
  const AccessPattern source{IterationConfig{}, IndexerConfig{{{8, 0, 0, 0, 0, 0, 0, 0}}, 16}};
  const AccessPattern destination{IterationConfig{}, IndexerConfig{{{8, 0, 0, 0, 0, 0, 0, 0}}, 64}};
  EXPECT_EQ(check_dma_transfer(source, destination, false, true).error().message(), "base(16) is not aligned by 32");
}

}  // namespace
}  // namespace npu::isa
