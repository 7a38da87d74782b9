/*
 * Checks how a CommitUnit validates itself, turns its shapes into sequencer loops, and is written
 * as text and JSON. Table rows hold small Commit descriptions; unit() expands one into a
 * CommitUnit, which goes to verify() or commit_sequencer_config(), and the result is compared as
 * text. Building and checking both read the global configuration, so a ScopedGlobalConfig must be
 * alive before unit() is called. The remaining tests edit a built unit directly to reach
 * projections with a zero stride or with no axes, and to round-trip its stored form.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "register_file_fixture.hpp"
#include "vector_stages_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/commit_unit.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using fetch_testing::type;
using multishape::MultiShapeAxis;
using multishape::testing::ax;
using register_file_testing::outcome;
using vector_stages_testing::slices_over;
using ::testing::HasSubstr;
constexpr CommitConversion kNoConversion = CommitConversion::NoCommitConversion;
constexpr CommitConversion kToBf16 = CommitConversion::CommitF32ToBf16;
constexpr CommitConversion kToBf16Relu = CommitConversion::CommitF32ToBf16Relu;
// The bool of Main is its dual_channel flag, as the debug text in TextsAndStoredForm spells out.
// It changes the data width and which commit_in_size values are accepted.
const ExecutionContext kSingle = ExecutionContext::Main{false};
const ExecutionContext kDual = ExecutionContext::Main{true};
const ExecutionContext kSub = ExecutionContext::Sub{};

// The defaults describe a unit that passes verify(): 4 x 8 one-byte elements, committed as 32
// bytes at once. A case names only what it changes. Designated initialisers must follow
// declaration order, so moving a field can stop the tables from compiling.
struct Commit {
  ElementKind type = ElementKind::RawInt8;
  // The stream's in-slice axes a and w, written into a placement whose w is
  // `placed_w` wide.
  std::uint64_t a = 4, w = 8, placed_w = 8;
  // Counted in bytes, not elements: for Float32 input the display text gives 32 as 32B (=8EA).
  std::uint64_t commit_in_size = 32;
  ExecutionContext context = kSingle;
  CommitConversion conversion = kNoConversion;
  // Zero means that no tail is packed. The main context refuses any other count, while the sub
  // context packs up to 65535 bytes.
  std::uint64_t valid_count = 0;
  // 0: one SRAM access word of output elements.
  std::uint64_t alignment = 0;
  // The input's in-slice volume; 0: a x w.
  std::uint64_t input_volume = 0;
  // Renaming axis a is how a case marks its rows as dummies. Under the name dummy_rows, rows of 4
  // bytes round up to the 8-byte word and commit; plain rows of the same size are refused.
  std::string a_label = "a";

  // Reads global_config() for the default alignment, so the same Commit can give different units
  // under different configurations.
  CommitUnit unit() const {
    CommitUnit u;
    const std::uint64_t volume = input_volume == 0 ? a * w : input_volume;
    // The input is one flat axis v, so only its volume links it to the a and w axes of the other
    // two shapes.
    u.input_shape = slices_over({ax("v", 1, volume)}, 8);
    u.input_element_type = fetch_fixture_type();
    u.conversion = conversion;
    u.valid_count = valid_count;
    // This shape has the width of the placement, output_shape the width really written. With
    // placed_w 16 and w 8, rows of 8 bytes start 16 bytes apart, which gives the loop 4:16.
    u.sliced_shape = slices_over({ax(a_label, 1, a), ax("w", 1, placed_w)}, 8);
    u.commit_in_size = commit_in_size;
    u.output_shape = slices_over({ax(a_label, 1, a), ax("w", 1, w)}, 8);
    // Has to come after input_element_type and conversion, because output_element_type() follows
    // from both. With an 8-byte access word, Float32 converted to Bfloat16 gives 8 / 2 = 4
    // elements, while one-byte types give 8.
    u.output_tail_shape_alignment =
        alignment != 0 ? alignment : u.output_element_type().length_from_bytes(config::global_config().sram_access_width);
    u.execution_context = context;
    return u;
  }
  element::ElementType fetch_fixture_type() const { return fetch_testing::type(type); }
};

// Width is varied because the access word sets both the commit granularity and the default tail
// alignment. A width of 0 reaches the reports for a unit that could align or write nothing.
config::Config with_access_width(ChipId chip, std::uint32_t width) {
  return fetch_testing::chip_with(chip, [&](config::Config& c) { c.sram_access_width = width; });
}

std::string verify_outcome(const CommitUnit& u) { return outcome(u.verify()); }

// A row has to satisfy the checks numbered before its own, or an earlier report takes the place of
// the expected one. That is why the 40-byte case with two channels also sets a to 8: 8 x 8 gives
// 64 elements, enough for the doubled data width, where the default 32 would already fail the
// first check.
TEST(CommitUnit, VerifyChecksInOrder) {
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config sarovind_s = embedded_config(ChipId::SarovindS);
  const config::Config word16 = with_access_width(ChipId::Sarovind, 16);
  const config::Config word64 = with_access_width(ChipId::Sarovind, 64);
  const config::Config word64_s = with_access_width(ChipId::SarovindS, 64);
  const config::Config no_fetch_width =
      fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) { c.fetch_network_width = 0; });
  const config::Config no_access_width = with_access_width(ChipId::Sarovind, 0);
  struct Case {
    std::string name;
    // Points at one of the configurations declared above, which therefore have to outlive the
    // table. The loop dereferences it without a null test.
    const config::Config* chip;
    Commit commit;
    std::string expected;
  };
  // Text of the input shape at the default volume, 4 x 8 = 32 elements on each of 64 slices. A row
  // that changes a or w cannot reuse it.
  const std::string shape32 = "[ Partitioning: [p_1=64] | InSlice: [v_1=32] ] (8)";
  const Case cases[] = {
      {"plain", &sarovind, {}, "ok"},
      {"plain on the S variant", &sarovind_s, {}, "ok"},
      // 1: 32 elements fill one channel's word but not two.
      {"dual channel doubles the data width", &sarovind, {.context = kDual},
       "slice volume should be divisible by data width(shape: " + shape32 + ")"},
      {"no data width", &no_fetch_width, {}, "a commit unit of data width 0 takes in nothing"},
      // 2.
      {"alignment", &sarovind, {.alignment = 4}, "invalid output_tail_shape_alignment(4)"},
      {"no output tail unit", &no_access_width, {}, "a commit unit of output tail unit 0 aligns nothing"},
      // 3.
      {"configuration", &sarovind, {.commit_in_size = 20}, "try get sfr config"},
      // 4: the commit_in_size lists of one and two channels.
      {"40 with dual channel", &sarovind, {.a = 8, .commit_in_size = 40, .context = kDual}, "ok"},
      {"32 with dual channel", &sarovind, {.a = 8, .commit_in_size = 32, .context = kDual},
       "invalid commit in size: 32"},
      {"40 with one channel", &sarovind, {.a = 8, .commit_in_size = 40}, "invalid commit in size: 40"},
      {"32 with one channel", &sarovind, {.a = 8, .commit_in_size = 32}, "ok"},
      // 5: 24 bytes commit in 8-byte accesses, but not in 16-byte ones.
      {"commit_in_size against the access word", &word16, {.placed_w = 16, .commit_in_size = 24},
       "commit_in_size(24) should be a multiple of commit_size(16) * conversion_ratio(1)"},
      // 6: the sub context.
      {"sub", &sarovind, {.context = kSub}, "ok"},
      {"sub packing 65535 bytes", &sarovind, {.context = kSub, .valid_count = 65535}, "ok"},
      {"sub packing 65536 bytes", &sarovind, {.context = kSub, .valid_count = 65536},
       "too large tail volume to be packed"},
      {"sub converting", &sarovind, {.type = ElementKind::Float32, .context = kSub, .conversion = kToBf16},
       "shape packing should be done with no conversion"},
      {"sub converting with relu and a packed tail", &sarovind,
       {.type = ElementKind::Float32, .context = kSub, .conversion = kToBf16Relu, .valid_count = 5},
       "shape packing should be done with no conversion"},
      // 7: the main context.
      {"main packing", &sarovind, {.valid_count = 3},
       "shape packing is not allowed in main context: self.valid_count (3) != 0 (0)"},
      {"64-byte commits on the second chip", &word64,
       {.a = 2, .w = 32, .placed_w = 64, .commit_in_size = 64, .context = kDual}, "invalid commit size(64)"},
      {"64-byte commits on the S variant", &word64_s,
       {.a = 2, .w = 32, .placed_w = 64, .commit_in_size = 64, .context = kDual}, "ok"},
      {"converting f32", &sarovind, {.type = ElementKind::Float32, .conversion = kToBf16Relu}, "ok"},
      {"converting bf16", &sarovind, {.type = ElementKind::Bfloat16, .conversion = kToBf16Relu},
       "input_element_type should be `ElementType::Float32` for CommitF32ToBf16Relu"},
  };
  for (const Case& c : cases) {
    // Created before unit() runs in the same iteration, so that the default alignment and the
    // checks see the same chip.
    config::ScopedGlobalConfig scope(*c.chip);
    EXPECT_EQ(verify_outcome(c.commit.unit()), c.expected) << c.name;
  }
  // The table compares outer messages only. This repeats the commit_in_size of 20 to check the
  // cause beneath it: 32 bytes divided by 20 leave 12 over.
  config::ScopedGlobalConfig scope(sarovind);
  const auto failed = Commit{.commit_in_size = 20}.unit().verify();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().long_text(),
              HasSubstr("try get sfr config\n\nCaused by:\n    input shape(" + shape32 +
                        ") is not aligned with commit size(20)\n"));
}

// The configuration as its loop axes (size:stride in bytes), commit size and
// offset, or the report.
std::string configuration(const Commit& commit, std::uint64_t base = 0) {
  // Asks for the loops without going through verify(), so a report appears as itself and not as
  // the cause under "try get sfr config".
  const auto c = commit.unit().commit_sequencer_config(base);
  if (!c) return c.error().message();
  std::string out = "[";
  // Axes come out with the outermost first, and a single commit has none, printing as []. The
  // opening bracket already makes the length 1, so only a longer string needs a comma.
  for (const axis::StridedAxis& a : c->loop_axes)
    out += (out.size() > 1 ? ", " : "") + std::to_string(a.size) + ":" + std::to_string(a.stride);
  return out + "] c=" + std::to_string(c->commit_size) + " offset=" + std::to_string(c->offset);
}

// A loop with too many commits is split by moving its smallest prime factor into an outer loop
// until the rest fits; the factors taken off are then merged. For 131072 commits, 2 leaves 65536,
// still too many, and another 2 leaves 32768. The outer loop becomes 2 x 2 = 4 with a stride of
// 32768 x 8 = 262144 bytes. When a prime that does not fit is left, nothing can be split off and
// the report names that prime.
TEST(CommitUnit, SequencerConfiguration) {
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config word64 = with_access_width(ChipId::Sarovind, 64);
  const config::Config no_access_width = with_access_width(ChipId::Sarovind, 0);
  struct Case {
    std::string name;
    const config::Config* chip;
    Commit commit;
    std::string expected;
    // A base of 1 comes out as a byte offset of 8. A base of 2^30 would come out as 2^33, which no
    // longer fits in 32 bits.
    std::uint64_t base = 0;
  };
  // The case near 2^61 uses 8-byte elements and w = 1, so each element is one commit and the count
  // itself is the prime. Trying every divisor up to its square root would take about 1.5 x 10^9
  // steps, so this row also shows when factoring becomes slow.
  const Case cases[] = {
      {"one commit", &sarovind, {}, "[] c=32 offset=0"},
      {"at a base address", &sarovind, {}, "[] c=32 offset=8", 1},
      {"a base of 2^30", &sarovind, {}, "out of range integral type conversion attempted", std::uint64_t{1} << 30},
      // Rows of 8 bytes 16 apart: the rows are the outer loop.
      {"rows", &sarovind, {.placed_w = 16}, "[4:16] c=8 offset=0"},
      // 2^17 commits: two loops of 2 split off, merged into one of 4.
      {"two added loops", &sarovind, {.a = 131072, .commit_in_size = 8}, "[4:262144, 32768:8] c=8 offset=0"},
      // 3 x 5 x 43691 commits: 3, then 5 split off.
      {"odd factors", &sarovind, {.a = 655365, .commit_in_size = 8}, "[15:349528, 43691:8] c=8 offset=0"},
      {"a prime count", &sarovind, {.a = 65537, .commit_in_size = 8}, "infeasible commit size(65537)"},
      {"a prime left after 2", &sarovind, {.a = 2 * 65537, .commit_in_size = 8}, "infeasible commit size(65537)"},
      // 65537 x 65539: the smallest factor taken off, a prime left.
      {"two large primes", &sarovind, {.a = 65537ULL * 65539, .commit_in_size = 8}, "infeasible commit size(65539)"},
      {"a prime near 2^61", &sarovind,
       {.type = ElementKind::Float64, .a = (std::uint64_t{1} << 61) - 1, .w = 1, .placed_w = 1, .commit_in_size = 8},
       "infeasible commit size(2305843009213693951)"},
      // 2 x 3 x 5 x 7 x 11 x 13 x 17 commits: 2, 3 and 5 split off and
      // merged, 17017 left.
      {"small factors", &sarovind, {.a = 510510, .commit_in_size = 8}, "[30:136136, 17017:8] c=8 offset=0"},
      // The loop strides do not fit the sequencer's 32-bit strides.
      {"strides beyond 32 bits", &sarovind, {.a = 2ULL * 3 * 5 * 7 * 13 * 17 * 241 * 433 * 38737, .commit_in_size = 8},
       "out of range integral type conversion attempted"},
      // Outer axes that are all dummies round the extent up to the word.
      {"dummy rows", &sarovind, {.w = 4, .commit_in_size = 8, .a_label = "dummy_rows"}, "[4:8] c=8 offset=0"},
      {"plain rows", &sarovind, {.w = 4, .commit_in_size = 8},
       "input shape([ Partitioning: [p_1=64] | InSlice: [v_1=16] ] (8)) is not aligned with commit size(8)"},
      {"32-byte commits of 64-byte words", &word64, {.commit_in_size = 64, .context = kDual},
       "sequencer stride should be multiple of 64"},
      {"an odd commit_in_size with a conversion", &sarovind,
       {.type = ElementKind::Float32, .commit_in_size = 17, .conversion = kToBf16},
       "commit_in_size: 17, commit_size: 8, conversion: CommitF32ToBf16"},
      {"half bytes", &sarovind, {.type = ElementKind::RawInt4, .w = 7},
       "the innermost commit axis of 7 raw_i4 elements covers no whole bytes"},
      {"no access width", &no_access_width, {}, "a commit over an sram_access_width of 0 writes nothing"},
  };
  for (const Case& c : cases) {
    config::ScopedGlobalConfig scope(*c.chip);
    EXPECT_EQ(configuration(c.commit, c.base), c.expected) << c.name;
  }
}

TEST(CommitUnit, ZeroStrideProjection) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // Starts from a valid unit and replaces only its output shape, adding a tile axis of 2 that
  // sliced_shape lacks. Both repeats would land on the same bytes, hence the stride of 0 in the
  // expected projection.
  CommitUnit u = Commit{}.unit();
  const MultiShapeAxis tile =
      MultiShapeAxis::axis(multishape::MultiShapeAxisKind::tile(), multishape::testing::ls("r", 1), 0, 2);
  u.output_shape = slices_over({tile, ax("a", 1, 4), ax("w", 1, 8)}, 8);
  const auto failed = u.verify();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "try get sfr config");
  // The outer message says only that the configuration failed, so the cause is needed for the next
  // check. A missing cause ends the test here instead of being dereferenced.
  ASSERT_NE(failed.error().cause(), nullptr);
  // The unit's text, then the projected axes: the tile walks with stride 0.
  EXPECT_EQ(failed.error().cause()->message(),
            "commit projection does not allow zero stride. \n" + base::display_string(u) +
                " \n[#_1=2:0, a_1=4:8, w_1=8:1]");
}

TEST(CommitUnit, CommitAxisOutsideTheProjection) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // Half bytes over an empty in-slice level project to no axis.
  CommitUnit u = Commit{.type = ElementKind::RawInt4}.unit();
  // Both shapes are emptied after unit() has filled in the other fields, so the missing axes are
  // the only difference from the unit that commits on the next lines.
  u.sliced_shape = slices_over({}, 8);
  u.output_shape = slices_over({}, 8);
  // The same element type works while its axes are in place: 32 half-byte elements make 16 bytes,
  // written by one commit.
  EXPECT_EQ(configuration(Commit{.type = ElementKind::RawInt4}), "[] c=16 offset=0");
  // With nothing projected, even index 0 is out of range. The result is a report with both
  // numbers, not a read past the end of an empty list.
  const auto c = u.commit_sequencer_config(0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "the commit axis 0 is not one of the 0 projected axes");
}

TEST(CommitUnit, TextsAndStoredForm) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // A converting unit makes the input and output types differ, so a mix-up of the two would show
  // in the texts below.
  CommitUnit u = Commit{.type = ElementKind::Float32, .conversion = kToBf16}.unit();
  EXPECT_EQ(base::display_string(u),
            "  input [ Partitioning: [p_1=64] | InSlice: [v_1=32] ] (8)\n"
            "commit_in_size: 32B (=8EA)\n"
            "valid_count: 0\n"
            " sliced [ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=8] ] (8)\n"
            "output [ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=8] ] (8)\n");
  // This text leaves out commit_in_size and slice_bitmap, so units differing only there print
  // alike. The round trip further down is what covers the bitmap.
  EXPECT_EQ(base::debug_string(u),
            "CommitUnit { input_shape: [ Partitioning: [p_1=64] | InSlice: [v_1=32] ] (8), "
            "sliced_shape: [ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=8] ] (8), "
            "output_shape: [ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=8] ] (8), "
            "input_element_type: Float32, output_element_type: Bfloat16, conversion: CommitF32ToBf16, "
            "valid_count: 0, output_tail_shape_alignment: 4, execution_context: Main { dual_channel: false }, "
            "custom_bases: None }");
  EXPECT_EQ(u.output_element_type(), type(ElementKind::Bfloat16));
  EXPECT_EQ(Commit{.type = ElementKind::Int8}.unit().output_element_type(), type(ElementKind::Int8));
  // In buffer form the innermost axis becomes the tail and the axes outside it stay in the slice.
  // The input has only v, so its in-slice group is empty; the output keeps a there and w in the
  // tail.
  EXPECT_EQ(outcome(u.input_shape_as_buffer_shape()), "[] | [] | [p_1=64] | [] | [v_1=32](8)");
  EXPECT_EQ(outcome(u.output_shape_as_buffer_shape()), "[] | [] | [p_1=64] | [a_1=4] | [w_1=8](8)");

  // Compares the value and then the text written from it again. An ASSERT failure leaves only the
  // lambda, so the test goes on after it.
  const auto round_trip = [](const CommitUnit& value) {
    const std::string json = base::to_json(value);
    const auto back = base::from_json<CommitUnit>(json);
    ASSERT_TRUE(back) << back.error().long_text();
    EXPECT_EQ(*back, value);
    EXPECT_EQ(base::to_json(*back), json);
  };
  round_trip(u);
  // Moves the optional fields off their defaults, since a field that was never stored would
  // otherwise still compare equal after reading. The largest 64-bit base would lose its exact
  // value if it passed through a double.
  u.valid_count = 5;
  u.execution_context = kSub;
  u.slice_bitmap.bitmap = {1, 2, 3, 4, 5, 6, 7, 0};
  u.custom_bases = std::vector<std::int64_t>{-8, 0, std::numeric_limits<std::int64_t>::max()};
  round_trip(u);
  EXPECT_THAT(base::debug_string(u), HasSubstr("custom_bases: Some([-8, 0, 9223372036854775807]) }"));

  // Absent valid_count, slice_bitmap and custom_bases read as their defaults;
  // a conversion reads from an object too.
  std::string stored = base::to_json(Commit{}.unit());
  // The counts 20 and 16 are the lengths of the searched texts, quotes and comma included, and
  // must change along with them.
  stored.replace(stored.find(R"("NoCommitConversion")"), 20, R"({"CommitF32ToBf16":null})");
  stored.erase(stored.find(R"(,"valid_count":0)"), 16);
  // Erases to the end of the text, taking custom_bases and the closing brace along; the next line
  // puts the brace back. This relies on no other required field being stored after slice_bitmap.
  stored.erase(stored.find(R"(,"slice_bitmap")"));
  stored += "}";
  const auto defaults = npu::testing::read<CommitUnit>(stored);
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(defaults->conversion, kToBf16);
  EXPECT_EQ(defaults->valid_count, 0u);
  EXPECT_EQ(defaults->slice_bitmap, all_slices());
  EXPECT_EQ(defaults->custom_bases, std::nullopt);
  // Two entries are refused where the round trip stored eight. The report has to name slice_bitmap
  // even though custom_bases holds a fraction as well.
  EXPECT_THAT(npu::testing::read_error<CommitUnit>(R"({"slice_bitmap":{"bitmap":[1,2]},"custom_bases":[1.5]})"),
              HasSubstr("slice_bitmap: field errors (bitmap: "));
}

}  // namespace
}  // namespace npu::tu_ops
