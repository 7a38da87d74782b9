// Derived hardware quantities, read the way every check reads them: through
// `global_config()`, here swapped for the chip under test.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "support.hpp"

namespace npu::config {
namespace {

using testing::abort_message;
using Sizes = std::vector<std::uint64_t>;

// Copies the span into a vector, because std::span has no equality operator and EXPECT_EQ needs
// one.
Sizes sizes(std::span<const std::uint64_t> s) { return Sizes(s.begin(), s.end()); }

TEST(ScopedGlobalConfig, SwapsTheGlobalConfigurationForItsScope) {
  Config custom = embedded_config(ChipId::SarovindS);
  // Differs from the built-in value of 8, so the inner scope can be told apart from the
  // configurations around it.
  custom.num_pe = 3;
  {
    ScopedGlobalConfig outer(embedded_config(ChipId::Sarovind8pe));
    // Compares addresses: global_config() must refer to the very object the scope holds, not to an
    // equal copy.
    EXPECT_EQ(&global_config(), &outer.config());
    EXPECT_EQ(global_config().num_clusters, 2u);
    {
      ScopedGlobalConfig inner(custom);
      EXPECT_EQ(global_config().num_pe, 3u);
    }
    // The inner scope has ended and must have put back the outer one, not the configuration from
    // before both. Scopes therefore have to end in reverse order of creation, which block nesting
    // ensures.
    EXPECT_EQ(&global_config(), &outer.config());
  }
}

TEST(DerivedQuantities, OnSarovindS) {
  ScopedGlobalConfig scope(embedded_config(ChipId::SarovindS));
  const Config& c = global_config();
  EXPECT_EQ(c.num_fused_pe(), 1u);
  // This is 1 although num_pe is 8, because the count follows from the slices: 64 slices at 64 per
  // PE. The per-cluster figure below is 8, in line with num_pe over one cluster.
  EXPECT_EQ(c.total_pe_count(), 1u);
  EXPECT_EQ(c.dram_size_per_chip(), 17112760320u);
  EXPECT_EQ(c.pes_per_cluster(), 8u);
  EXPECT_EQ(c.slices_per_dmn(), 32u);
  EXPECT_EQ(c.dmns_per_pe(), 2u);
  // The figure agrees with 524288 bytes per slice times 64 slices over 16 physical pages.
  EXPECT_EQ(c.sram_page_size(), 2097152u);
  EXPECT_EQ(c.fetch_width_ratio(), 4u);
  EXPECT_EQ(c.aligned_fetch_network_width(), 32u);
  EXPECT_EQ(c.tensor_alignment(), 512u);
  EXPECT_EQ(c.chip_alignment(), 16384u);
  EXPECT_TRUE(c.is_s_variant());
  EXPECT_EQ(c.sub_commit_size(), 8u);
  EXPECT_EQ(c.accumulator_groups(2), 16u);
  EXPECT_EQ(c.accumulator_groups(16), 0u);
  EXPECT_EQ(c.elements_per_byte(4), 2u);
  // Integer division drops the rest: 8 / 3 gives 2, and for 16 the result is 0 rather than an
  // error.
  EXPECT_EQ(c.elements_per_byte(3), 2u);
  EXPECT_EQ(c.elements_per_byte(16), 0u);
  // The two-channel list of this call starts where the one-channel list ends. commit_size_list(2)
  // below spans both ranges, from 8 to 64.
  EXPECT_EQ(sizes(c.commit_in_size_list(1)), (Sizes{8, 16, 24, 32}));
  EXPECT_EQ(sizes(c.commit_in_size_list(2)), (Sizes{40, 48, 56, 64}));
  EXPECT_EQ(sizes(c.commit_size_list(1)), (Sizes{8, 16, 24, 32}));
  EXPECT_EQ(sizes(c.commit_size_list(2)), (Sizes{8, 16, 24, 32, 40, 48, 56, 64}));
  // When the first argument is true, the conversion flag may be absent and does not alter the
  // list. When it is false, the flag selects a single size, 4 or 8, and leaving it out aborts, as
  // the table of aborts further down shows.
  EXPECT_EQ(sizes(c.sub_fetch_size_list(true, std::nullopt)), (Sizes{1, 2, 4, 8, 16, 32}));
  EXPECT_EQ(sizes(c.sub_fetch_size_list(true, false)), (Sizes{1, 2, 4, 8, 16, 32}));
  EXPECT_EQ(sizes(c.sub_fetch_size_list(false, true)), (Sizes{4}));
  EXPECT_EQ(sizes(c.sub_fetch_size_list(false, false)), (Sizes{8}));
}

TEST(DerivedQuantities, OnSarovind8pe) {
  ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind8pe));
  const Config& c = global_config();
  // 256 slices at 64 per PE give 4, and two clusters on one chip make the total 8. The per-cluster
  // value is num_pe 8 over 2 clusters, again 4.
  EXPECT_EQ(c.num_fused_pe(), 4u);
  EXPECT_EQ(c.total_pe_count(), 8u);
  EXPECT_EQ(c.pes_per_cluster(), 4u);
  EXPECT_EQ(c.slices_per_dmn(), 32u);
  EXPECT_EQ(c.dmns_per_pe(), 2u);
  EXPECT_EQ(c.sram_page_size(), 16777216u);
  EXPECT_EQ(c.chip_alignment(), 131072u);
  EXPECT_FALSE(c.is_s_variant());
}

TEST(DerivedQuantities, SecondGenerationChipHasSevenTwoChannelCommitSizes) {
  ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // The list stops at 56, whereas the chip with architecture id 3 goes on to 64.
  EXPECT_EQ(sizes(global_config().commit_size_list(2)), (Sizes{8, 16, 24, 32, 40, 48, 56}));
}

TEST(DerivedQuantities, AbortsWithTheSystemTexts) {
  struct Case {
    std::string name;
    // Breaks a copy of the configuration before it is installed; `call` then triggers the abort on
    // the installed one.
    std::function<void(Config&)> change;
    std::function<void(const Config&)> call;
    std::string message;
  };
  auto none = [](Config&) {};
  // Each row changes as little as it needs to reach its abort. Architecture ids 0, 2 and 1000
  // count as keltis and share one text, while 7 is unknown and is named in its message. The line
  // break and the run of spaces in the conversion text are part of the message and must match
  // exactly.
  const std::vector<Case> cases = {
      {"accumulator_groups(0)", none, [](const Config& c) { (void)c.accumulator_groups(0); },
       "attempt to divide by zero"},
      {"elements_per_byte(0)", none, [](const Config& c) { (void)c.elements_per_byte(0); },
       "attempt to divide by zero"},
      {"commit_in_size_list(3)", none, [](const Config& c) { (void)c.commit_in_size_list(3); }, "invalid num_channels"},
      {"commit_size_list(3)", none, [](const Config& c) { (void)c.commit_size_list(3); },
       "invalid architecture kind and num_channels"},
      {"commit_size_list on keltis", [](Config& c) { c.architecture_id = 2; },
       [](const Config& c) { (void)c.commit_size_list(1); }, "not implemented: keltis is deprecated"},
      {"is_s_variant on id 0", [](Config& c) { c.architecture_id = 0; }, [](const Config& c) { (void)c.is_s_variant(); },
       "not implemented: keltis is deprecated"},
      {"is_s_variant on id 1000", [](Config& c) { c.architecture_id = 1000; },
       [](const Config& c) { (void)c.is_s_variant(); }, "not implemented: keltis is deprecated"},
      {"is_s_variant on id 7", [](Config& c) { c.architecture_id = 7; }, [](const Config& c) { (void)c.is_s_variant(); },
       "invalid architecture id: 7"},
      {"sub_fetch_size_list without conversion info", none,
       [](const Config& c) { (void)c.sub_fetch_size_list(false, std::nullopt); },
       "sub_fetch_unit fetch_size can be computed accurately\n                only when is_i4_to_i32_conversion info "
       "is given"},
      {"num_fused_pe", [](Config& c) { c.num_slices_per_pe = 0; }, [](const Config& c) { (void)c.num_fused_pe(); },
       "attempt to divide by zero"},
      {"total_pe_count", [](Config& c) { c.num_slices_per_pe = 0; }, [](const Config& c) { (void)c.total_pe_count(); },
       "attempt to divide by zero"},
      {"dram_size_per_chip", [](Config& c) { c.num_slices_per_pe = 0; },
       [](const Config& c) { (void)c.dram_size_per_chip(); }, "attempt to divide by zero"},
      {"pes_per_cluster", [](Config& c) { c.num_clusters = 0; }, [](const Config& c) { (void)c.pes_per_cluster(); },
       "attempt to divide by zero"},
      {"slices_per_dmn", [](Config& c) { c.num_data_memory_networks = 0; },
       [](const Config& c) { (void)c.slices_per_dmn(); }, "attempt to divide by zero"},
      {"dmns_per_pe with fewer slices than networks",
       [](Config& c) {
         // Neither value is zero here. The divisor is itself an integer quotient, and 1 / 2
         // truncates to 0.
         c.num_slices = 1;
         c.num_data_memory_networks = 2;
       },
       [](const Config& c) { (void)c.dmns_per_pe(); }, "attempt to divide by zero"},
      {"sram_page_size", [](Config& c) { c.physical_pages = 0; }, [](const Config& c) { (void)c.sram_page_size(); },
       "attempt to divide by zero"},
      {"fetch_width_ratio", [](Config& c) { c.sram_access_width = 0; },
       [](const Config& c) { (void)c.fetch_width_ratio(); }, "attempt to divide by zero"},
      {"aligned_fetch_network_width", [](Config& c) { c.sram_access_width = 0; },
       [](const Config& c) { (void)c.aligned_fetch_network_width(); }, "attempt to divide by zero"},
      {"chip_alignment with no bulk", [](Config& c) { c.size_dram_bulk = 0; },
       [](const Config& c) { (void)c.chip_alignment(); },
       "attempt to calculate the remainder with a divisor of zero"},
      {"chip_alignment with a bulk of 3", [](Config& c) { c.size_dram_bulk = 3; },
       [](const Config& c) { (void)c.chip_alignment(); },
       "assertion failed: alignment % self.tensor_alignment() == 0"},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's change from reaching the next. The change has to come
    // before the scope is built, since the scope is given the finished configuration.
    Config config = embedded_config(ChipId::SarovindS);
    c.change(config);
    ScopedGlobalConfig scope(config);
    // Passing global_config() rather than the local copy makes the call read the installed
    // configuration.
    EXPECT_EQ(abort_message([&] { c.call(global_config()); }), c.message) << c.name;
  }
}

TEST(DerivedQuantities, ProductsWrapInsteadOfOverflowing) {
  Config c = embedded_config(ChipId::SarovindS);
  // With one slice per PE the fused count equals num_slices, so all three factors of the total are
  // 0xFFFFFFFF.
  c.num_slices_per_pe = 1;
  c.num_slices = 0xFFFFFFFFu;
  c.num_clusters = 0xFFFFFFFFu;
  c.num_chips = 0xFFFFFFFFu;
  ScopedGlobalConfig scope(c);
  // The 64-bit type matters: the expected product must wrap at the same width as the result. The
  // cube of 2^32 - 1 reduces to 3 * 2^32 - 1, which is 12884901887.
  const std::uint64_t m = 0xFFFFFFFFull;
  EXPECT_EQ(global_config().total_pe_count(), m * (m * m));  // modulo 2^64
}

}  // namespace
}  // namespace npu::config
