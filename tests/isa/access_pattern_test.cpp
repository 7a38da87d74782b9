/*
 * Checks the loop model of a memory access: limits built from sizes, strides with a base, the
 * element count and address range the two give together, and the check that pairs two patterns
 * into a DMA transfer. Level 0 is the innermost loop throughout. Failures are compared by their
 * whole message, so a reworded error breaks these tests. The transfer tests start from a fresh
 * matching pair and change the fields that lead to one failure, which also fixes the order in
 * which the conditions are tested.
 */
#include "npu/isa/access_pattern.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "npu/base/panic.hpp"
#include "npu/isa/dma.hpp"

namespace npu::isa {
namespace {

using Limits = std::array<Limit, kLoopLevels>;
using Strides = std::array<std::int32_t, kLoopLevels>;

// One text serves several conversions below: a stride beyond 32 bits, a base too large for
// IndexerConfig32, an alignment of 2^31 and a negative innermost stride.
constexpr const char* kConversion = "out of range integral type conversion attempted";

// Counts are 128 bits wide. The cast drops the upper 64 bits, so it suits small counts only; the
// largest count is compared in full width instead.
std::uint64_t u64(unsigned __int128 v) { return static_cast<std::uint64_t>(v); }

TEST(IterationConfig, FromSizesOutermostFirst) {
  // Sizes come outermost first but are stored innermost first, so {2, 3} puts 3 in level 0. Unused
  // levels hold 1, which leaves the product of the limits unchanged.
  EXPECT_EQ(IterationConfig::create(std::vector<std::uint64_t>{2, 3})->limits, (Limits{{3, 2, 1, 1, 1, 1, 1, 1}}));
  EXPECT_EQ(IterationConfig::create({})->limits, (Limits{{1, 1, 1, 1, 1, 1, 1, 1}}));
  EXPECT_EQ(IterationConfig::from_inner_first(std::vector<std::uint64_t>{2, 3})->limits,
            (Limits{{2, 3, 1, 1, 1, 1, 1, 1}}));

  // Nine sizes of 1 would not change the count, yet the number of entries alone is refused,
  // because there are eight levels.
  auto nine = IterationConfig::create(std::vector<std::uint64_t>(9, 1));
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(nine.error().message(), "insufficient sequencer entries: required 9");
  ASSERT_NE(nine.error().payload<InsufficientSequencerEntries>(), nullptr);
  EXPECT_EQ(nine.error().payload<InsufficientSequencerEntries>()->required, 9u);

  // The innermost offending value is named.
  EXPECT_EQ(IterationConfig::create(std::vector<std::uint64_t>{70000, 65536}).error().message(),
            "65536 is too large for Limit");
  // The largest size that fits; 65536 has just failed above.
  EXPECT_EQ(IterationConfig::create(std::vector<std::uint64_t>{65535})->limits[0], 65535);
}

TEST(IndexerConfig, FromStridesOutermostFirst) {
  // Strides are reversed like sizes, but unused levels get 0, so they move no address.
  auto c = IndexerConfig::create(std::vector<std::int64_t>{64, 1}, 4096);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->strides, (Strides{{1, 64, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(c->base, 4096u);

  // 2^31 is one more than the largest 32-bit stride, while -2^31 on the next line is exactly the
  // smallest and is kept.
  EXPECT_EQ(IndexerConfig::create(std::vector<std::int64_t>{std::int64_t{1} << 31}, 0).error().message(), kConversion);
  EXPECT_EQ(IndexerConfig::create(std::vector<std::int64_t>{-(std::int64_t{1} << 31)}, 0)->strides[0], INT32_MIN);
  auto nine = IndexerConfig::create(std::vector<std::int64_t>(9, 0), 0);
  EXPECT_EQ(nine.error().payload<InsufficientSequencerEntries>()->required, 9u);

  EXPECT_EQ(IndexerConfig32::create(std::vector<std::int64_t>{1}, 0xFFFFFFFFu)->base, 0xFFFFFFFFu);
  EXPECT_EQ(IndexerConfig32::create(std::vector<std::int64_t>{1}, std::uint64_t{1} << 32).error().message(), kConversion);
}

TEST(IndexerConfig, CheckAlignment) {
  IndexerConfig c{Strides{{8, 64, 0, 0, 0, 0, 0, 0}}, 4096};
  EXPECT_TRUE(c.check_alignment(8).has_value());
  c.base = 4100;
  // 4100 leaves 4 when divided by 8. The strides are still multiples of 8 here, so the base alone
  // is at fault.
  EXPECT_EQ(c.check_alignment(8).error().message(), "base(4100) is not aligned by 8");
  c.base = 4096;
  c.strides[0] = -12;
  // -12 is no multiple of 8, and the message lists all eight strides rather than the failing one.
  // The same stride passes for 4 just below.
  EXPECT_EQ(c.check_alignment(8).error().message(), "strides([-12, 64, 0, 0, 0, 0, 0, 0]) is not aligned by 8");
  EXPECT_TRUE(c.check_alignment(4).has_value());
  // The base is tested first, in 64 bits. Base 0 passes, and only then does 2^31 fail to convert
  // for the strides; base 4 on the next line fails before that conversion is reached.
  EXPECT_EQ(IndexerConfig{}.check_alignment(std::uint64_t{1} << 31).error().message(), kConversion);
  EXPECT_EQ((IndexerConfig{{}, 4}).check_alignment(std::uint64_t{1} << 31).error().message(),
            "base(4) is not aligned by 2147483648");
  // An alignment that is no power of two; the sign of a stride does not matter.
  IndexerConfig twelve{Strides{{-24, 36, INT32_MIN, 0, 0, 0, 0, 0}}, 48};
  // -24 and 36 are multiples of 12, but 2^31 leaves 8, so INT32_MIN is the stride that fails.
  EXPECT_EQ(twelve.check_alignment(12).error().message(),
            "strides([-24, 36, -2147483648, 0, 0, 0, 0, 0]) is not aligned by 12");
  EXPECT_TRUE(twelve.check_alignment(2).has_value());
  twelve.strides[2] = -12;
  EXPECT_TRUE(twelve.check_alignment(12).has_value());
  twelve.base = 50;
  EXPECT_EQ(twelve.check_alignment(12).error().message(), "base(50) is not aligned by 12");
  try {
    (void)c.check_alignment(0);
    // Reached only if the call returns; without this line a missing abort would pass unnoticed.
    ADD_FAILURE() << "no abort";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.message(), "attempt to calculate the remainder with a divisor of zero");
  }
  IndexerConfig32 narrow{Strides{{8, 0, 0, 0, 0, 0, 0, 0}}, 12};
  EXPECT_EQ(narrow.check_alignment(8).error().message(), "base(12) is not aligned by 8");
}

// Takes limits and strides as stored, innermost first, without the reversal that create does.
AccessPattern pattern(Limits limits, Strides strides, std::uint64_t base) {
  return AccessPattern{IterationConfig{limits}, IndexerConfig{strides, base}};
}

TEST(AccessPattern, CountAndAddressRange) {
  EXPECT_EQ(u64(pattern(Limits{{3, 2, 1, 1, 1, 1, 1, 1}}, {}, 0).count()), 6u);
  EXPECT_EQ(u64(pattern(Limits{{3, 0, 1, 1, 1, 1, 1, 1}}, {}, 0).count()), 0u);
  // The product lies just below 2^128, so any narrower arithmetic would lose its upper part.
  const auto all = pattern(Limits{{65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535}}, {}, 0).count();
  unsigned __int128 expected = 1;
  for (int i = 0; i < 8; ++i) expected *= 65535;
  EXPECT_TRUE(all == expected);

  // Level 0 raises the end by (4 - 1) * 1 = 3, and level 1 lowers the start by (3 - 1) * 100 =
  // 200. From base 1000 this gives 800 and 1003, the last address being included.
  const auto p = pattern(Limits{{4, 3, 1, 1, 1, 1, 1, 1}}, Strides{{1, -100, 0, 0, 0, 0, 0, 0}}, 1000);
  EXPECT_EQ(p.address_range(), (std::pair<std::uint64_t, std::uint64_t>{800, 1003}));
  // A zero limit contributes nothing.
  EXPECT_EQ(pattern(Limits{{0, 3, 1, 1, 1, 1, 1, 1}}, Strides{{5, 7, 0, 0, 0, 0, 0, 0}}, 10).address_range(),
            (std::pair<std::uint64_t, std::uint64_t>{10, 24}));
  // Wrapping below 0.
  EXPECT_EQ(pattern(Limits{{2, 1, 1, 1, 1, 1, 1, 1}}, Strides{{-4, 0, 0, 0, 0, 0, 0, 0}}, 1).address_range().first,
            ~std::uint64_t{0} - 2);
}

// The DMA transfer check: each failure in its order.
class DmaTransfer : public ::testing::Test {
 protected:
  // Six elements, one per innermost level, 1 byte apart; aligned for SRAM.
  AccessPattern source = pattern(Limits{{1, 6, 1, 1, 1, 1, 1, 1}}, Strides{{8, 8, 0, 0, 0, 0, 0, 0}}, 0);
  // The same six offsets split over two levels: 0, 8 and 16, then the same again 24 further on.
  // Count and innermost stride equal those of the source, as the check demands.
  AccessPattern destination = pattern(Limits{{1, 3, 2, 1, 1, 1, 1, 1}}, Strides{{8, 8, 24, 0, 0, 0, 0, 0}}, 4096);

  // Runs the check on the current members and turns success into a marker text, so one string
  // comparison covers both outcomes.
  std::string failure(bool source_in_sram, bool destination_in_sram) {
    auto r = check_dma_transfer(source, destination, source_in_sram, destination_in_sram);
    return r.has_value() ? "<success>" : r.error().message();
  }
};

TEST_F(DmaTransfer, AcceptsMatchingPatterns) {
  for (bool s : {false, true}) {
    for (bool d : {false, true}) EXPECT_EQ(failure(s, d), "<success>") << s << d;
  }
}

TEST_F(DmaTransfer, CountsMustMatchFirst) {
  destination.iteration_config.limits[2] = 3;  // 9 elements
  // The innermost strides now differ as well, yet the count is what gets reported, so it is tested
  // first.
  destination.indexer_config.strides[0] = 16;
  EXPECT_EQ(failure(false, false), "source.count() != destination.count()");
}

TEST_F(DmaTransfer, CountsAreComparedExactly) {
  // 2^64 elements against none: equal only after wrapping to 64 bits.
  source.iteration_config.limits = Limits{{1, 32768, 32768, 32768, 32768, 16, 1, 1}};
  // The source product is 2^15 four times and 2^4, which is 2^64; its lower 64 bits are zero, just
  // like this count.
  destination.iteration_config.limits = Limits{{1, 0, 1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(failure(false, false), "source.count() != destination.count()");
}

TEST_F(DmaTransfer, InnermostStride) {
  destination.indexer_config.strides[0] = 16;
  EXPECT_EQ(failure(false, false),
            "source stride0 != destination stride0: source.indexer_config.strides[0] (8) != "
            "destination.indexer_config.strides[0] (16)");
  // Both sides take the same value, or the equality test would fail first. The values lie just
  // outside the accepted range, whose upper end 4096 passes below.
  for (std::int32_t s : {0, 4097}) {
    source.indexer_config.strides[0] = destination.indexer_config.strides[0] = s;
    EXPECT_EQ(failure(false, false), "stride0(" + std::to_string(s) + ") is out of range");
  }
  // A negative stride fails its conversion before the range is looked at, hence the other message.
  source.indexer_config.strides[0] = destination.indexer_config.strides[0] = -8;
  EXPECT_EQ(failure(false, false), kConversion);
  source.indexer_config.strides[0] = destination.indexer_config.strides[0] = 4096;
  EXPECT_EQ(failure(false, false), "<success>");
}

TEST_F(DmaTransfer, InnermostLimitsMustBeOne) {
  source.iteration_config.limits = Limits{{2, 3, 1, 1, 1, 1, 1, 1}};
  destination.iteration_config.limits = Limits{{2, 3, 1, 1, 1, 1, 1, 1}};
  // Both sides break the rule here with equal counts of 6, and the source is the one named.
  EXPECT_EQ(failure(false, false), "source.iteration_config.limits[0] (2) != 1 (1)");
  source.iteration_config.limits = Limits{{1, 6, 1, 1, 1, 1, 1, 1}};
  destination.iteration_config.limits = Limits{{6, 1, 1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(failure(false, false), "destination.iteration_config.limits[0] (6) != 1 (1)");
}

TEST_F(DmaTransfer, Alignments) {
  destination.indexer_config.base = 4100;
  EXPECT_EQ(failure(false, true), "base(4100) is not aligned by 8");
  EXPECT_EQ(failure(false, false), "<success>");  // alignment 1 outside SRAM
  destination.indexer_config.base = 4096;
  source.indexer_config.base = 3;  // DRAM into SRAM: the DRAM bulk size (8)
  EXPECT_EQ(failure(false, true), "base(3) is not aligned by 8");
  // Base 3 is accepted once the source lies in SRAM, so the bulk size binds only a source outside
  // it.
  EXPECT_EQ(failure(true, true), "<success>");
}

TEST_F(DmaTransfer, SramSidesStayInOnePe) {
  // Two elements 2^28 bytes apart: PE 0 and PE 1.
  source.iteration_config.limits = Limits{{1, 2, 3, 1, 1, 1, 1, 1}};
  source.indexer_config.strides = Strides{{8, std::int32_t{1} << 28, 8, 0, 0, 0, 0, 0}};
  EXPECT_EQ(failure(true, false),
            "start.cluster_pe_id() ((chip0,cluster0,pe0)) != end.cluster_pe_id() ((chip0,cluster0,pe1))");
  // The same patterns pass when neither side is in SRAM, because the PE comparison applies to SRAM
  // sides only.
  EXPECT_EQ(failure(false, false), "<success>");
  // Both patterns have six elements and an innermost stride of 8, so they stay a valid pair when
  // swapped and the wide pattern is now tested as destination.
  std::swap(source, destination);
  EXPECT_EQ(failure(false, true),
            "start.cluster_pe_id() ((chip0,cluster0,pe0)) != end.cluster_pe_id() ((chip0,cluster0,pe1))");
}

}  // namespace
}  // namespace npu::isa
