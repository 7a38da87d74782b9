/*
 * Checks how a tensor register file is filled and read back: the row alignment, capacity and
 * stored form of a load, the element type, tail split and shape a sequencer yields, and the width
 * limits per element type. A chip's configuration is put in force with ScopedGlobalConfig before
 * the load or sequencer is built, because the builders read the slice count from the global
 * config. trf_load and trf_sequencer give a baseline, and the tests then change a field or two of
 * it. outcome turns a result into text, so that a value, a plain success and a failure can all be
 * compared with one expected string.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "register_file_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/load_tensor_register_file.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using element::ElementType;
using fetch_testing::label;
using fetch_testing::type;
using npu::testing::read;
using register_file_testing::rows_shape;
using register_file_testing::outcome;
using ::testing::HasSubstr;

// Labels follow the position, so sizes {2, 2} give r0=2 and r1=2. An empty list gives no axes,
// which a load counts as one MAC row.
std::vector<axis::TaggedAxis> rows(const std::vector<std::uint64_t>& sizes) {
  std::vector<axis::TaggedAxis> out;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    out.push_back(axis::TaggedAxis{label("r" + std::to_string(i)), sizes[i]});
  return out;
}

// A whole load of 4 rows of 32 bytes per slice over `mac_rows`.
LoadTensorRegisterFile trf_load(const std::vector<std::uint64_t>& mac_rows, std::uint64_t interleaving,
                                ExecutionContext context = ExecutionContext::Main{false}) {
  LoadTensorRegisterFile l;
  // Four steps of 32 bytes around a run of 32 single bytes leave no gap, so each slice delivers 4
  // * 32 = 128 bytes.
  l.load_register_file.fetch_sequencer =
      fetch_testing::fetch_sequencer(config::global_config().num_slices, {4, 32}, {32, 1}, 32);
  l.load_register_file.fetch_network = register_file_testing::packet_network(4);
  WriteToRegisterFile& w = l.load_register_file.write_to_rf;
  // The size of 128 takes all that a slice delivers, so with this baseline a data_offset above 0
  // already runs past the end.
  w = register_file_testing::write(RegisterFileType::TensorRegisterFile, 0, 128);
  // The write takes in what the fetch network puts out, so the network has to be set before this
  // copy; done earlier, it would pick up a default shape.
  w.source_shape = l.load_register_file.fetch_network.output_shape;
  // A count of 0 stands for no interleaving; other values are the number of words in a group.
  w.interleaving_flit_count = interleaving;
  l.mac_rows_axes = rows(mac_rows);
  l.output_shape = rows_shape(4);
  l.execution_context = std::move(context);
  return l;
}

TEST(LoadTensorRegisterFile, VerifyMacRowAlignment) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const ExecutionContext dual = ExecutionContext::Main{true};
  const ExecutionContext sub = ExecutionContext::Sub{};
  struct Case {
    std::string name;
    LoadTensorRegisterFile load;
    std::string expected;
  };
  // The 128 bytes are 4 words of 32, shared over the product of the row axes, and the words of one
  // row must be a multiple of the interleaving count. Two rows get 2 words each, which fits groups
  // of 2 but not of 4. A dual-channel main context halves that to 1 word, so only groups of 1
  // still fit. Apart from the words, rf_size itself must divide by the rows, and 128 does not
  // divide by 3.
  std::vector<Case> cases = {
      {"no axes, one row", trf_load({}, 0), "ok"},
      {"2 rows of 2 words, groups of 2", trf_load({2}, 2), "ok"},
      {"groups of 4", trf_load({2}, 4), "mis-aligned interleaving_flit_count"},
      {"dual channel halves the words", trf_load({2}, 2, dual), "mis-aligned interleaving_flit_count"},
      {"dual channel, groups of 1", trf_load({2}, 1, dual), "ok"},
      {"a sub context counts every word", trf_load({2}, 2, sub), "ok"},
      {"no interleaving skips the rule", trf_load({4}, 0), "ok"},
      {"rf_size in 3 rows", trf_load({3}, 0), "mis-aligned rf_size"},
      {"a row axis of 0", trf_load({2, 0}, 0), "a tensor register file load over 0 MAC rows"},
  };
  // Three valid flits in a period of four keep 128 * 3 / 4 = 96 bytes, so a row gets 48, one and a
  // half words. Groups of 1 fit any whole number of words, so the interleaving rule cannot be what
  // refuses this load.
  LoadTensorRegisterFile pruned = trf_load({2}, 1);  // 96 valid bytes over 2 rows
  pruned.load_register_file.write_to_rf.write_flits_per_period = 4;
  pruned.load_register_file.write_to_rf.write_valid_flits_per_period = 3;
  cases.push_back({"valid bytes in part words", pruned,
                   "48 bytes per MAC row are no whole number of fetch-network words of 32"});
  // One row without interleaving meets the row rules, so the refusal can only come from the
  // register file load inside: 32 + 128 = 160 is more than the 128 bytes of the slice.
  LoadTensorRegisterFile last = trf_load({}, 0);
  last.load_register_file.write_to_rf.data_offset = 32;
  cases.push_back({"the load's own rules last", last, "data_offset 32 + rf_size 128 <= slice_size 128"});
  for (const Case& c : cases) EXPECT_EQ(outcome(c.load.verify()), c.expected) << c.name;

  // No axes multiply out to 1 row, not 0. Two axes of 2 make 4 rows, which leaves one of the 4
  // words for each.
  EXPECT_EQ(outcome(trf_load({}, 0).mac_rows()), "1");
  EXPECT_EQ(outcome(trf_load({2, 2}, 0).words_per_mac_row()), "1");
}

TEST(LoadTensorRegisterFile, CapacityPlainFetchAndPacketSizes) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  struct Case {
    std::uint64_t rf_size;
    isa::TrfMode mode;
    std::string expected;
  };
  // 32768 bytes still fit the first half and 65536 the full file, while 32769 is one byte too many
  // for the second half.
  const Case cases[] = {
      {32768, isa::TrfMode::FirstHalf, "ok"},
      {32769, isa::TrfMode::SecondHalf, "insufficient register file: required 32769"},
      {65536, isa::TrfMode::Full, "ok"},
  };
  for (const Case& c : cases) {
    LoadTensorRegisterFile l = trf_load({}, 0);
    // With flits of one byte, an odd size such as 32769 is still a whole number of flits.
    l.load_register_file.write_to_rf.flit_size = 1;
    l.load_register_file.write_to_rf.rf_size = c.rf_size;
    EXPECT_EQ(outcome(l.verify_trf_mode(c.mode)), c.expected) << c.rf_size;
    // A sub context takes even the 65536 bytes, so it is not held to the limit of one half.
    EXPECT_EQ(outcome(l.check_register_file_size(ExecutionContext::Sub{})), "ok");
  }
  LoadTensorRegisterFile l = trf_load({2}, 0);
  l.load_register_file.write_to_rf.rf_offset = 64;
  EXPECT_EQ(outcome(l.check_register_file_size(ExecutionContext::Main{false})), "ok");
  // The offset counts once for each MAC row: 64 * 2 rows + 32641 bytes = 32769, one byte above
  // what a main context without dual channel accepts. The check before this one needs only 64 * 2
  // + 128 = 256.
  l.load_register_file.write_to_rf.rf_size = 32768 - 127;
  l.load_register_file.write_to_rf.flit_size = 1;
  EXPECT_EQ(outcome(l.check_register_file_size(ExecutionContext::Main{false})),
            "insufficient register file: required 32769");

  EXPECT_TRUE(trf_load({}, 0).has_plain_fetch());
  LoadTensorRegisterFile gapped = trf_load({}, 0);
  // The inner axis covers 32 bytes, so an outer stride of 64 skips 32 bytes after each run and the
  // fetch is no longer contiguous.
  gapped.load_register_file.fetch_sequencer.sequencer.projection.axes[0].stride = 64;
  EXPECT_FALSE(gapped.has_plain_fetch());

  // The load has to report the packet sizes of its own fetch network. Comparing texts also works
  // if both sides fail, as the messages then have to agree.
  const LoadTensorRegisterFile sized = trf_load({}, 0);
  EXPECT_EQ(outcome(sized.words_per_packet()), outcome(sized.load_register_file.fetch_network.words_per_packet()));
  EXPECT_EQ(outcome(sized.flits_per_packet()), outcome(sized.load_register_file.fetch_network.flits_per_packet()));
  EXPECT_EQ(outcome(sized.dim0_chunk_size()), "1");
}

TEST(LoadTensorRegisterFile, StoredFormAndDefaults) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // The row axes and the context both differ from their defaults, so a reader that dropped either
  // would fail the comparison below.
  const LoadTensorRegisterFile l = trf_load({2}, 0, ExecutionContext::Sub{});
  const std::string json = base::to_json(l);
  const auto back = read<LoadTensorRegisterFile>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, l);
  EXPECT_EQ(base::to_json(*back), json);

  // Just the inner load and the output shape are required. Left out, the row axes become an empty
  // list and the context a main one without dual channel.
  const std::string minimal = R"({"load_register_file":)" + base::to_json(l.load_register_file) +
                              R"(,"output_shape":)" + base::to_json(l.output_shape) + "}";
  const auto defaults = read<LoadTensorRegisterFile>(minimal);
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_TRUE(defaults->mac_rows_axes.empty());
  EXPECT_EQ(defaults->execution_context, ExecutionContext{ExecutionContext::Main{false}});
  // The key may be absent but not null. The reader carries on after that error, so the missing
  // output_shape is reported in the same message.
  EXPECT_THAT(npu::testing::read_error<LoadTensorRegisterFile>(
                  R"({"load_register_file":)" + base::to_json(l.load_register_file) + R"(,"mac_rows_axes":null})"),
              ::testing::AllOf(HasSubstr("mac_rows_axes"), HasSubstr("output_shape: missing field")));
  // The debug form prints the number of rows in place of the list of axes.
  EXPECT_THAT(base::debug_string(l), HasSubstr(", mac_rows: 2, execution_context: Sub }"));
}

// -- The sequencer ---------------------------------------------------------------------

TensorRegisterFileSequencer trf_sequencer(ElementKind kind, const std::vector<std::uint64_t>& sizes,
                                          bool int4_to_int8 = false) {
  TensorRegisterFileSequencer s;
  // The empty lists leave the projection without axes for the loop below to fill. The slice count
  // is that of the chip in force at this moment.
  s.sequencer = fetch_testing::fetch_sequencer(config::global_config().num_slices, {}, {}, 64, kind).sequencer;
  std::int64_t stride = 1;
  // Going from the innermost size outwards makes each stride the product of the sizes inside it:
  // {4, 8, 16} gives a, b and c the strides 128, 16 and 1. Inserting at the front keeps the
  // outermost axis first.
  for (std::size_t i = sizes.size(); i-- > 0;) {
    s.sequencer.projection.axes.insert(s.sequencer.projection.axes.begin(),
                                       axis::StridedAxis{label(std::string(1, static_cast<char>('a' + i))), sizes[i],
                                                         stride});
    stride *= static_cast<std::int64_t>(sizes[i]);
  }
  // A base other than 0 shows whether widening scales it along with the strides.
  s.sequencer.projection.base = 3;
  s.int4_to_int8 = int4_to_int8;
  return s;
}

TEST(TensorRegisterFileSequencer, ElementTypesAndProjection) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  struct Case {
    ElementKind kind;
    bool widen;
    ElementType expected;
  };
  // Widening turns RawInt4 and DoubleInt4 into RawInt8 and has no effect on Bfloat16 or RawInt9.
  // Int8 comes out as RawInt8 without being asked to widen.
  const Case cases[] = {
      {ElementKind::Bfloat16, true, ElementType::plain(ElementKind::Bfloat16)},
      {ElementKind::Int4, false, *ElementType::new_int4(0, 1.0)},
      {ElementKind::RawInt4, true, ElementType::plain(ElementKind::RawInt8)},
      {ElementKind::DoubleInt4, false, *ElementType::new_double_int4(0, 1.0)},
      {ElementKind::DoubleInt4, true, ElementType::plain(ElementKind::RawInt8)},
      {ElementKind::Int8, false, ElementType::plain(ElementKind::RawInt8)},
      {ElementKind::RawInt9, false, ElementType::plain(ElementKind::RawInt9)},
      {ElementKind::RawInt9, true, ElementType::plain(ElementKind::RawInt9)},
  };
  for (const Case& c : cases) {
    const auto got = trf_sequencer(c.kind, {64}, c.widen).output_element_type();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << base::debug_string(c.kind) << " " << c.widen;
  }
  EXPECT_EQ(trf_sequencer(ElementKind::Float16, {64}).output_element_type().error().message(),
            "internal error: entered unreachable code");

  // Widened double-int4 contents: strides and base doubled, a "type" axis of 2.
  const auto widened = trf_sequencer(ElementKind::DoubleInt4, {4, 32}, true).projection();
  ASSERT_TRUE(widened) << widened.error().message();
  // Each stored element becomes two, so positions double: base 3 goes to 6 and the strides 32 and
  // 1 go to 64 and 2. The added innermost axis of stride 1 then reaches the positions in between.
  EXPECT_EQ(widened->base, 6);
  ASSERT_EQ(widened->axes.size(), 3U);
  EXPECT_EQ(widened->axes[0].stride, 64);
  EXPECT_EQ(widened->axes[1].stride, 2);
  EXPECT_EQ(widened->axes[2], (axis::StridedAxis{label("type"), 2, 1}));
  // Without widening the projection passes through as it is, with base 3 and no third axis.
  const TensorRegisterFileSequencer kept = trf_sequencer(ElementKind::DoubleInt4, {4, 32}, false);
  EXPECT_EQ(*kept.projection(), kept.sequencer.projection);
}

TEST(TensorRegisterFileSequencer, TailSplitAndOutputShape) {
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config keltis = embedded_config(ChipId::Keltis);
  // A Bfloat16 row holds half of mac_width, 32 of 64 on the unchanged chip, so a width of 1 rounds
  // down to 0 elements.
  const config::Config narrow = fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) { c.mac_width = 1; });
  struct Case {
    // The table points at the configurations above, so they have to outlive it.
    const config::Config* chip;
    ElementKind kind;
    std::vector<std::uint64_t> sizes;
    std::string expected;
  };
  // The tail starts at the axis where the product of sizes, taken from the inside out, first fills
  // a MAC row. For {4, 8, 16} and a row of 64 the products are 16 and 128, so the split is at
  // index 1; for {4, 2, 16} they are 16, 32 and 128, which moves it to 0. A row of 32 on the
  // second chip is full at index 1 already. {3, 5} ends at 15 and never fills a row.
  const Case cases[] = {
      {&sarovind, ElementKind::Int8, {4, 8, 16}, "1"},
      {&sarovind, ElementKind::Int8, {4, 2, 16}, "0"},
      {&keltis, ElementKind::Int8, {4, 2, 16}, "1"},
      {&sarovind, ElementKind::Int8, {3, 5}, "invalid output tail shape"},
      {&sarovind, ElementKind::RawInt4, {2, 64}, "0"},  // 128 to a row
      {&narrow, ElementKind::Bfloat16, {4}, "a MAC row of 0 elements splits no tail"},
      {&sarovind, ElementKind::Float16, {64}, "internal error: entered unreachable code"},
  };
  for (const Case& c : cases) {
    config::ScopedGlobalConfig scope(*c.chip);
    EXPECT_EQ(outcome(trf_sequencer(c.kind, c.sizes).tail_split_index()), c.expected)
        << base::debug_string(c.kind) << " on " << c.chip->mac_width;
  }

  config::ScopedGlobalConfig scope(sarovind);
  TensorRegisterFileSequencer s = trf_sequencer(ElementKind::Int8, {4, 8, 16});
  // The split at index 1 leaves a in the slice and puts b and c in the tail, which is aligned to
  // the 64 elements of a MAC row.
  EXPECT_EQ(outcome(s.output_shape()), "[] | [] | [p=64] | [a=4] | [b=8, c=16](64)");
  // Row axes of size 1 leave no trace in the shape, while an axis of 2 is appended after a.
  s.mac_rows_axes = rows({1, 1});
  EXPECT_EQ(outcome(s.output_shape()), "[] | [] | [p=64] | [a=4] | [b=8, c=16](64)");
  s.mac_rows_axes = rows({2});
  EXPECT_EQ(outcome(s.output_shape()), "[] | [] | [p=64] | [a=4, r0=2] | [b=8, c=16](64)");
  EXPECT_EQ(outcome(trf_sequencer(ElementKind::Int8, {3, 5}).output_shape()), "invalid output tail shape");
  // The chip has 64 slices, so a partitioning of 32 does not cover them.
  s.sequencer.source_shape.partitioning_shape.inner[0].size = 32;
  // The partitioning check's failure, wrapped with the shape.
  const auto unpartitioned = s.output_shape();
  ASSERT_FALSE(unpartitioned);
  // The shape is the outer message and the cause shows only in the long text, so the message alone
  // reads like a successful result.
  EXPECT_EQ(unpartitioned.error().message(), "[] | [] | [p=32] | [a=4, r0=2] | [b=8, c=16](64)");
  EXPECT_THAT(unpartitioned.error().long_text(), HasSubstr("invalid partitioning shape volume"));
  EXPECT_THAT(base::debug_string(s), HasSubstr("mac_rows: 2 }"));

  // Four processing elements: 256 slices partition, the single chip's 64 do not.
  config::ScopedGlobalConfig four(embedded_config(ChipId::Sarovind4pe));
  // Built after the second scope opens, so it takes its 256 slices from the new chip.
  TensorRegisterFileSequencer wide = trf_sequencer(ElementKind::Int8, {4, 8, 16});
  EXPECT_EQ(outcome(wide.output_shape()), "[] | [] | [p=256] | [a=4] | [b=8, c=16](64)");
  wide.sequencer.source_shape.partitioning_shape.inner[0].size = 64;
  EXPECT_FALSE(wide.output_shape());  // the report names the shape
  // This text would look the same for a success, so the check for failure just before it is the
  // one that proves the refusal.
  EXPECT_EQ(outcome(wide.output_shape()), "[] | [] | [p=64] | [a=4] | [b=8, c=16](64)");
}

TEST(TensorRegisterFileSequencer, StoredFormDefaults) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const TensorRegisterFileSequencer s = trf_sequencer(ElementKind::Int8, {4, 8, 16});
  // The inner sequencer alone is enough to read one; the other keys fall back to defaults.
  const auto back = read<TensorRegisterFileSequencer>(R"({"sequencer":)" + base::to_json(s.sequencer) + "}");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->reg_read_cache_mode, RegReadCacheMode::RegReadCacheRandomMode);
  EXPECT_FALSE(back->int4_to_int8);
  const std::string json = base::to_json(*back);
  // Defaults are written out in full, even the empty list of axes, so a second trip gives the same
  // text.
  EXPECT_THAT(json, HasSubstr(R"("mac_rows_axes":[],"reg_read_cache_mode":"RegReadCacheRandomMode","int4_to_int8":false})"));
  EXPECT_EQ(base::to_json(*read<TensorRegisterFileSequencer>(json)), json);
  // A flag has to be a JSON boolean; the number 1 is not taken as true.
  EXPECT_THAT(npu::testing::read_error<TensorRegisterFileSequencer>(R"({"sequencer":)" + base::to_json(s.sequencer) +
                                                                    R"(,"int4_to_int8":1})"),
              HasSubstr("bool"));
}

// -- Width rules ----------------------------------------------------------------------

TEST(WidthRules, PerElementTypeOnTwoChips) {
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config keltis = embedded_config(ChipId::Keltis);
  enum Rule { Mac, Acc, Shift };
  struct Case {
    const config::Config* chip;
    Rule rule;
    ElementKind kind;
    std::string expected;
  };
  // The result depends on the chip as well as the type: DoubleInt4 has an accumulator width of 16
  // on one chip and 0 on the other. That 0 is a successful answer, unlike the error for Float16,
  // so callers that divide by a width have to check for it.
  const Case cases[] = {
      {&sarovind, Mac, ElementKind::Int8, "64"},
      {&sarovind, Mac, ElementKind::RawInt5, "128"},
      {&sarovind, Mac, ElementKind::Bfloat16, "32"},
      {&keltis, Mac, ElementKind::DoubleInt4, "32"},
      {&sarovind, Mac, ElementKind::Float16, "internal error: entered unreachable code: mac_width is not defined for Float16"},
      {&sarovind, Acc, ElementKind::DoubleInt4, "16"},
      {&keltis, Acc, ElementKind::DoubleInt4, "0"},
      {&sarovind, Acc, ElementKind::Float32, "32"},
      {&sarovind, Acc, ElementKind::Float16,
       "internal error: entered unreachable code: max_acc_width is not defined for Float16"},
      {&sarovind, Shift, ElementKind::Bfloat16, "7"},
      {&sarovind, Shift, ElementKind::DoubleInt4, "15"},
      {&sarovind, Shift, ElementKind::Int4, "31"},
      {&sarovind, Shift, ElementKind::Float16, "internal error: entered unreachable code"},
  };
  for (const Case& c : cases) {
    config::ScopedGlobalConfig scope(*c.chip);
    const ElementType t = type(c.kind);
    // One table can drive the three rules because their results share a common type.
    const auto got = c.rule == Mac ? mac_width(t) : c.rule == Acc ? max_acc_width(t) : shift_reuse_limit(t);
    EXPECT_EQ(outcome(got), c.expected) << base::debug_string(c.kind) << " rule " << c.rule;
  }
}

TEST(WidthRules, AccumulatorCapacity) {
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config keltis = embedded_config(ChipId::Keltis);
  struct Case {
    const config::Config* chip;
    std::uint64_t rows;
    bool col_major;
    ElementKind kind;
    std::uint64_t shift;
    std::string expected;
  };
  const config::Config odd_acc =
      fetch_testing::chip_with(ChipId::Sarovind, [](config::Config& c) { c.int_acc_width = 48; });
  // Height and group count are read from the configuration, so the expected values follow the
  // chip.
  const std::uint64_t height = sarovind.mac_height;
  const std::string groups = std::to_string(sarovind.accumulator_groups(1));
  // The Int8 row of 64 is shifted right first. A shift of 7 gives 64 >> 7 = 0 and leaves nothing
  // to divide by, and a shift of 1 gives 32, which does not divide a width of 48. A shift of 64
  // acts like 0. When col_major is false the result is the number of groups for the given rows: 0
  // once they exceed mac_height, and an error for 0 rows.
  const Case cases[] = {
      {&sarovind, 1, true, ElementKind::Int8, 0, "4"},
      {&sarovind, 1, true, ElementKind::Int8, 2, "8"},
      {&sarovind, 1, true, ElementKind::Int8, 64, "4"},  // a shift by nothing
      {&sarovind, 1, false, ElementKind::Int8, 0, groups},
      {&sarovind, height + 1, false, ElementKind::Int8, 0, "0"},
      {&sarovind, 0, false, ElementKind::Int8, 0, "an accumulator of 0 MAC rows has no groups"},
      {&keltis, 1, true, ElementKind::Int8, 0, "accumulator width 0 over MAC row 32 leaves no accumulator entries"},
      {&sarovind, 1, true, ElementKind::Int8, 7, "accumulator width 32 over MAC row 0 leaves no accumulator entries"},
      {&odd_acc, 1, true, ElementKind::Int8, 1, "accumulator width 48 is no multiple of 32"},
      {&sarovind, 1, true, ElementKind::Float16, 0,
       "internal error: entered unreachable code: mac_width is not defined for Float16"},
  };
  for (const Case& c : cases) {
    config::ScopedGlobalConfig scope(*c.chip);
    EXPECT_EQ(outcome(accumulator_capacity(c.rows, c.col_major, type(c.kind), c.shift)), c.expected)
        << c.rows << " rows, shift " << c.shift;
  }
}

}  // namespace
}  // namespace npu::tu_ops
