/*
 * Checks the fetch network, which carries packets from the slices' memory and redistributes them
 * among slices by a broadcast kind. Two kinds of record are used: bare ones from record, which
 * hold just the fields the size queries read, and complete ones from built, which run the whole
 * construction from input shape through packed and broadcasted shapes to the output. Sizes in
 * words and flits come from the global configuration, so a config::ScopedGlobalConfig selects the
 * chip for the queries. Shapes and refusals are compared as display text, which makes the axis
 * order and marks part of the contract.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../multishape/helpers.hpp"
#include "fetch_fixture.hpp"
#include "register_file_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/log.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/fetch_network.hpp"
#include "npu/tu_ops/stage_errors.hpp"

namespace npu::tu_ops {
namespace {

using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using fetch_testing::type;
using register_file_testing::outcome;
using fetch_testing::chip_with;
using multishape::AxisClass;
using multishape::MultiShape;
using multishape::MultiShapeAxis;
using multishape::testing::ax;
using shape::BroadcastKind;
using shape::CustomBroadcastAxisInfo;
namespace bk = shape::broadcast_kinds;


// Axes are given outermost first within each class. The partitioning axes spread data over slices;
// the in-slice axes end with the packet axis, whose size should agree with the packet volume given
// to the construction.
MultiShape lowered(std::vector<MultiShapeAxis> partitioning, std::vector<MultiShapeAxis> in_slice) {
  return multishape::from_classes(
      {{AxisClass::Partitioning, std::move(partitioning)}, {AxisClass::InSlice, std::move(in_slice)}});
}
MultiShape partitioning(std::vector<MultiShapeAxis> axes) {
  return multishape::from_classes({{AxisClass::Partitioning, std::move(axes)}});
}
MultiShape in_slice(std::vector<MultiShapeAxis> axes) {
  return multishape::from_classes({{AxisClass::InSlice, std::move(axes)}});
}
// Gives an axis of tile kind instead of one that holds data. verify_custom_broadcast must refuse
// it as an in-slice broadcast axis just as it refuses a label the input does not have.
MultiShapeAxis tile(std::string_view label, std::uint64_t size) {
  return MultiShapeAxis::axis(multishape::MultiShapeAxisKind::tile(), multishape::testing::ls(label, 1), 0, size);
}

// 64 slices, four rows of a 32-element packet.
MultiShape rows() { return lowered({ax("p", 1, 64)}, {ax("a", 1, 4), ax("w", 1, 32)}); }


// A stored record: only the fields the sizes read.
FetchNetwork record(BroadcastKind kind, ElementKind element, std::uint64_t packet_volume,
                    std::uint64_t channels = 1) {
  // The shapes stay empty, so queries that look up a packed dimension fail with "Cannot find
  // packed_axes". Tests rely on this to tell kinds that use stored volumes from kinds that read
  // the shape.
  FetchNetwork n;
  n.element_type = type(element);
  n.broadcast_kind = std::move(kind);
  n.packet_volume = packet_volume;
  n.num_channels = channels;
  return n;
}

// Builds with one channel and reads the global configuration, so flit sizes and padding follow the
// scope alive at the call.
FetchNetwork built(MultiShape input, BroadcastKind kind, ElementKind element = ElementKind::RawInt8,
                   std::uint64_t packet_volume = 32) {
  auto n = FetchNetwork::compute_fn_packet(std::move(input), type(element), std::move(kind), packet_volume, 1);
  // Throws instead of returning an error, because callers use the network at once; a set-up
  // failure then ends the test with its full message.
  if (!n) throw std::runtime_error(n.error().long_text());
  return std::move(*n);
}

// -- The record, its sizes and checks -----------------------------------------------

TEST(FetchNetworkSizes, PacketsInWordsAndFlits) {
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config keltis = embedded_config(ChipId::Keltis);
  // These two chips have access words of 2 bytes and 1 byte, which brings out the rounding of
  // half-byte elements that 8-byte words would hide.
  const config::Config word2 = chip_with(ChipId::Sarovind, [](config::Config& c) { c.sram_access_width = 2; });
  const config::Config word1 = chip_with(ChipId::Sarovind, [](config::Config& c) { c.sram_access_width = 1; });
  // Selects which of the three size queries a row exercises, so that one table can cover them all.
  enum What { Words, Flits, FlitLength };
  struct Case {
    const config::Config* chip;
    ElementKind element;
    std::uint64_t packet_volume;
    std::uint64_t channels;
    What what;
    std::string expected;
  };
  // Five RawInt4 elements are 20 bits, rounded up to 3 bytes: no multiple of a 2-byte word, but
  // three 1-byte words. A packet may hold 1 to 65535 words, so both ends of the range are tried.
  // Seventeen words over two channels need ceil(17 / 8) = 3 flits on Sarovind and ceil(17 / 4) = 5
  // on Keltis. A flit's length counts elements: 4 words are 32 bytes, or 16 Bfloat16 elements, and
  // three channels triple that to 48.
  const Case cases[] = {
      {&word2, ElementKind::RawInt4, 5, 1, Words, "aligned_tail_shape_volume should be multiples of sram_access_width"},
      {&word1, ElementKind::RawInt4, 5, 1, Words, "3"},
      {&sarovind, ElementKind::RawInt8, 65535 * 8, 1, Words, "65535"},
      {&sarovind, ElementKind::RawInt8, 65536 * 8, 1, Words, "unsupported broadcast kind, words_per_packet = 65536"},
      {&sarovind, ElementKind::RawInt8, 0, 1, Words, "unsupported broadcast kind, words_per_packet = 0"},
      {&sarovind, ElementKind::RawInt8, 17 * 8, 2, Flits, "3"},  // 8 words a flit
      {&keltis, ElementKind::RawInt8, 17 * 8, 2, Flits, "5"},    // 4 words a flit
      {&sarovind, ElementKind::RawInt8, 17 * 8, 0, Flits, "a flit of 0 channels carries no whole SRAM access words"},
      {&sarovind, ElementKind::RawInt8, 0, 2, Flits, "unsupported broadcast kind, words_per_packet = 0"},
      {&sarovind, ElementKind::Bfloat16, 16, 1, FlitLength, "16"},
      {&keltis, ElementKind::Bfloat16, 16, 1, FlitLength, "8"},
      {&sarovind, ElementKind::Bfloat16, 16, 3, FlitLength, "48"},
  };
  for (const Case& c : cases) {
    // Must be set before the queries, as the record itself holds no chip; the pointers refer to
    // the configurations declared above, which outlive the table.
    config::ScopedGlobalConfig scope(*c.chip);
    const FetchNetwork n = record(BroadcastKind{BroadcastKind::Direct{}}, c.element, c.packet_volume, c.channels);
    const std::string got = c.what == Words   ? outcome(n.words_per_packet())
                            : c.what == Flits ? outcome(n.flits_per_packet())
                                              : outcome(n.flit_length());
    EXPECT_EQ(got, c.expected) << c.packet_volume << " elements, " << c.channels << " channels";
  }

  // The scopes of the loop have ended, so the chip is chosen again for this query.
  config::ScopedGlobalConfig scope(sarovind);
  const auto words = record(BroadcastKind{BroadcastKind::Direct{}}, ElementKind::RawInt8, 65536 * 8).words_per_packet();
  ASSERT_FALSE(words);
  // The error carries a typed payload besides its text, so callers can recognise an unsupported
  // packet size and read the count without parsing the message.
  ASSERT_NE(words.error().payload<UnsupportedBroadcastKind>(), nullptr);
  EXPECT_EQ(words.error().payload<UnsupportedBroadcastKind>()->words_per_packet, 65536U);
}

// The chunk size is derived from the kind's own volumes, except for InterTranspose, which needs
// the packed shape.
TEST(FetchNetworkSizes, Dim0ChunkSizeByKind) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  struct Case {
    BroadcastKind kind;
    std::string expected;
  };
  // The chunk volume counts only when the dimension that would interleave chunks is larger than 1.
  // Dim0Broadcast{8, 1, 4} has a dim1 of 1 and gives 1, while a dim1 of 8 gives 4.
  // TransposedDim1Broadcast looks at dim0 instead: 1 gives 1 and 2 gives 4. A custom broadcast
  // without axes also falls back to 1, although its chunk volume is 5.
  const Case cases[] = {
      {bk::Dim0Broadcast{8, 1, 4, std::nullopt}, "1"},
      {bk::Dim0Broadcast{8, 8, 4, std::nullopt}, "4"},
      {bk::Dim1Broadcast{8, 2, 3, std::nullopt}, "3"},
      {bk::TransposedDim1Broadcast{1, 8, 4, std::nullopt}, "1"},
      {bk::TransposedDim1Broadcast{2, 8, 4, std::nullopt}, "4"},
      {bk::CustomDim1Broadcast{{}, 5}, "1"},
      {bk::CustomDim1Broadcast{{CustomBroadcastAxisInfo{8, 4, 1}}, 5}, "5"},
      {bk::Transpose{8, 8}, "1"},
      {bk::InterTranspose{8, 8, 2}, "Cannot find packed_axes: DIM1"},  // a stored record without dimensions
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(record(c.kind, ElementKind::RawInt8, 32).dim0_chunk_size()), c.expected)
        << base::debug_string(c.kind);

  // The chunk of 2 packets, each one flit: 2 x 1.
  const FetchNetwork inter =
      built(lowered({ax("p", 1, 64)}, {ax("a", 1, 16), ax("w", 1, 32)}), bk::InterTranspose{8, 8, 2});
  // This network was fully built, so its packed dimensions exist and the query succeeds where the
  // bare record above fails.
  EXPECT_EQ(outcome(inter.dim0_chunk_size()), "2");
}

// These rules guard records that did not come from a construction, such as ones read from storage.
TEST(FetchNetworkVerify, KindRules) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  using Axes = std::vector<CustomBroadcastAxisInfo>;
  struct Case {
    BroadcastKind kind;
    std::string expected;
  };
  // A custom axis lists its stride, its size and the part carried into the slice. Sizes 3 and 0
  // are no powers of two. Axes run outermost first and must touch: {2, 4} ends at 2 * 4 = 8, where
  // {8, 4} begins, but {4, 4} ends at 16 and overlaps it. Dim1Leftward fails because the bare
  // record has no packed DIM1, while Transpose needs none to pass.
  const Case cases[] = {
      {bk::CustomDim1Broadcast{{}, 1}, "CustomDim1Broadcast should have at least one axis"},
      {bk::CustomDim1Broadcast{Axes{{8, 3, 1}}, 1},
       "Condition failed: `broadcast_axes.iter().all(|axis| axis.size.is_power_of_two())`"},
      {bk::CustomDim1Broadcast{Axes{{8, 0, 1}}, 1},
       "Condition failed: `broadcast_axes.iter().all(|axis| axis.size.is_power_of_two())`"},
      {bk::CustomDim1Broadcast{Axes{{8, 4, 1}}, 1}, "ok"},
      {bk::CustomDim1Broadcast{Axes{{8, 4, 1}, {2, 4, 1}}, 1}, "ok"},
      {bk::CustomDim1Broadcast{Axes{{8, 4, 1}, {4, 4, 1}}, 1}, "CustomDim1Broadcast should have consecutive axes"},
      {bk::Dim1Leftward{8, 4}, "Cannot find packed_axes: DIM1"},
      {bk::Transpose{8, 8}, "ok"},
  };
  for (const Case& c : cases) {
    FetchNetwork n = record(c.kind, ElementKind::RawInt8, 32);
    EXPECT_EQ(outcome(n.verify()), c.expected) << base::debug_string(c.kind);
  }
  // Words per packet come first.
  EXPECT_EQ(outcome(record(bk::CustomDim1Broadcast{{}, 1}, ElementKind::RawInt8, 0).verify()),
            "unsupported broadcast kind, words_per_packet = 0");

  // A stored leftward shift whose DIM1 has 2 elements, which no construction
  // gives.
  FetchNetwork stored = built(rows(), bk::Transpose{8, 2});
  // Transposing by {8, 2} gives a packed shape with a DIM1 of 2, and replacing the kind afterwards
  // keeps that shape. A shift would leave just one element along DIM1, which the size rule
  // refuses. Building Dim1Leftward{8, 2} directly stops earlier, at an assertion.
  stored.broadcast_kind = bk::Dim1Leftward{8, 2};
  EXPECT_EQ(outcome(stored.verify()),
            "This is not HW restriction. BufferShape cannot express non-2's power axis with size 1");
}

// Tests the static check by itself: it takes the input shape, the wanted partitioning and the axes
// gathered into the slice, without building a network from them.
TEST(FetchNetworkVerify, CustomBroadcastTexts) {
  // Taken from a built network so that the shape carries the packet mark added during
  // construction; its partitioning is still the single axis p of 64.
  const MultiShape input = built(rows(), BroadcastKind{BroadcastKind::Direct{}}).input_shape;
  struct Case {
    MultiShape target;
    MultiShape axes;
    std::string expected;
  };
  // The sizes 16 and 3 miss both the power-of-two rule and the slice count, and the former is
  // reported, so it is checked first. A product of 32 is not 64, and an empty target has a product
  // of 1. Gathered axes must come from the input partitioning, outermost first: strides 1 then 2
  // are refused, 4 then 1 accepted. In the first accepted case q is new and p keeps its inner 16,
  // while the outer part p_16=4 moves into the slice.
  const Case cases[] = {
      {partitioning({ax("p", 1, 16), ax("q", 1, 3)}), in_slice({}),
       "Condition failed: `target_partitioning_shape.iter_axes().all(|axis|\naxis.size().is_power_of_two())`"},
      {partitioning({ax("p", 1, 32)}), in_slice({}),
       "Condition failed: `target_partitioning_shape.iter_axes().map(|axis|\naxis.size()).product::<usize>() == "
       "global_config().num_slices()`"},
      {MultiShape{}, in_slice({}),
       "Condition failed: `target_partitioning_shape.iter_axes().map(|axis|\naxis.size()).product::<usize>() == "
       "global_config().num_slices()`"},
      {partitioning({ax("p", 1, 64)}), in_slice({ax("z", 1, 2)}),
       "in_slice_broadcast_axes should all come from input_partitioning_shape"},
      {partitioning({ax("p", 1, 64)}), in_slice({tile("z", 2)}),
       "in_slice_broadcast_axes should all come from input_partitioning_shape"},
      {partitioning({ax("p", 1, 64)}), in_slice({ax("p", 1, 2), ax("p", 2, 2)}),
       "in_slice_broadcast_axes should be in the same order of input partitioning axis"},
      // The row axis (stride 1 among the four rows) is no whole step over them.
      {partitioning({ax("a", 1, 4), ax("p", 4, 16)}), in_slice({}),
       "target partitioning shape should be either broadcast or come from input partitioning shape (do not allow "
       "InterTranspose)"},
      {partitioning({ax("p", 1, 16), ax("q", 1, 4)}), in_slice({ax("p", 16, 4)}), "ok"},
      {partitioning({ax("p", 1, 64)}), in_slice({ax("p", 4, 2), ax("p", 1, 2)}), "ok"},
  };
  // The check compares the target's product with this configuration's number of slices, 64 here.
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  for (const Case& c : cases)
    EXPECT_EQ(outcome(FetchNetwork::verify_custom_broadcast(input, c.target, c.axes)), c.expected)
        << base::display_string(c.target) << " " << base::display_string(c.axes);

  // A target without axes holds the one slice only.
  config::ScopedGlobalConfig one(chip_with(ChipId::Sarovind, [](config::Config& c) { c.num_slices = 1; }));
  // The product over no axes is 1, which now equals the number of slices; the same empty target is
  // refused above on 64 slices. The inner scope takes precedence over the one still alive.
  EXPECT_EQ(outcome(FetchNetwork::verify_custom_broadcast(input, MultiShape{}, in_slice({}))), "ok");
}

// A 40-element bfloat16 packet (ten words) on a chip of two clusters: the
// flit of 16 elements pads it to 48.
TEST(FetchNetworkViews, InputAndOutputAsBufferShapes) {
  // A chip with more than one cluster is needed here, so that the cluster axis is seen to survive
  // the way into the network and back out.
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind8pe));
  shape::BufferShape source;
  source.cluster_shape.inner = {axis::TaggedAxis{fetch_testing::label("c"), 2}};
  source.partitioning_shape.inner = {axis::TaggedAxis{fetch_testing::label("p"), 256}};
  source.in_slice_shape.inner = {axis::TaggedAxis{fetch_testing::label("a"), 4}};
  source.tail_shape.inner = {axis::TaggedAxis{fetch_testing::label("w"), 40}};
  source.tail_shape_alignment = 8;
  // No packet volume is passed: it is taken from the source tail, where 40 is already a multiple
  // of the alignment 8.
  auto n = FetchNetwork::compute_fn_packet_from_shape(source, type(ElementKind::Bfloat16),
                                                      BroadcastKind{BroadcastKind::Direct{}}, 1, false);
  ASSERT_TRUE(n) << n.error().long_text();
  EXPECT_EQ(n->packet_volume, 40U);
  // Padding goes up to whole flits: ceil(40 / 16) = 3 flits of 16 elements make 48.
  EXPECT_EQ(n->flit_aligned_packet_volume, 48U);

  // The input view uses the packet volume as its tail alignment, so the tail shows as 40 aligned
  // to 40 and gains no padding.
  const auto input = n->input_shape_as_buffer_shape();
  ASSERT_TRUE(input) << input.error().long_text();
  EXPECT_EQ(base::display_string(*input), "[] | [c_1=2] | [p_1=256] | [a_1=4] | [w_1=40](40)");
  const auto output = n->output_shape_as_buffer_shape();
  ASSERT_TRUE(output) << output.error().long_text();
  EXPECT_EQ(base::display_string(*output), "[] | [c_1=2] | [p_1=256] | [a_1=4] | [w_1=40](16)");
  // Rounding 40 up to the alignment of 16 gives 48 again, so the view agrees with
  // flit_aligned_packet_volume without storing the padding as an axis.
  EXPECT_EQ(shape::buffer_shape::aligned_tail_volume(*output), 48U);
  EXPECT_EQ(output->tail_shape_alignment, 16U);  // the output's own, not the padded packet

  FetchNetwork stored = *n;
  // Construction does not leave a zero here, but a stored record can hold one, and the conversion
  // must report it rather than use it as a volume.
  stored.flit_aligned_packet_volume = 0;
  EXPECT_EQ(outcome(stored.output_shape_as_buffer_shape()), "the flit-aligned packet volume of a fetch network is 0");
  // The input view depends on the packet volume alone, so it has its own check and its own
  // message.
  stored.packet_volume = 0;
  EXPECT_EQ(outcome(stored.input_shape_as_buffer_shape()), "the packet volume of a fetch network is 0");
  // A shape of other slices than the chip's is passed on.
  stored = *n;
  // This shape has 64 slices, while the chip has 256 in each of two clusters; the conversion does
  // not compare them.
  stored.input_shape = built(rows(), BroadcastKind{BroadcastKind::Direct{}}).input_shape;
  EXPECT_THAT(outcome(stored.input_shape_as_buffer_shape()), ::testing::HasSubstr("[p_1=64]"));
}

TEST(FetchNetworkForms, DisplayAndDebug) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // Forty Bfloat16 elements are 80 bytes, or 10 words, and do not fill whole flits of 16. The
  // output therefore shows the 8 padding elements as [[w_1=40]+8]=48.
  const FetchNetwork n = built(lowered({ax("p", 1, 64)}, {ax("a", 1, 2), ax("w", 1, 40)}),
                               BroadcastKind{BroadcastKind::Direct{}}, ElementKind::Bfloat16, 40);
  // The three shapes before the output stage are aligned to 8 and the output to the flit of 16.
  // The packet keeps its <fn_packet> mark until the output, where padding replaces it; the exact
  // column layout is compared as well.
  EXPECT_EQ(base::display_string(n),
            "  broadcast_kind: Direct, bf16\n"
            "          input: [ Partitioning: [p_1=64] | InSlice: [a_1=2, <fn_packet>w_1=40<fn_packet>] ] (8)\n"
            "  broadcast: [ Partitioning: [p_1=64] | InSlice: [a_1=2, <fn_packet>w_1=40<fn_packet>] ] (8)\n"
            "        output: [ Partitioning: [p_1=64] | InSlice: [a_1=2, [[w_1=40]+8]=48] ] (16), (channels: 1 = "
            "flit_length: 16)\n");
  // flit_length and words_per_packet are computed while printing, so the text depends on the chip
  // in scope as well as on the record.
  EXPECT_EQ(base::debug_string(n),
            "FetchNetwork { input_shape: [ Partitioning: [p_1=64] | InSlice: [a_1=2, <fn_packet>w_1=40<fn_packet>] ] "
            "(8), packed_input_shape: FetchNetworkInputShape { shape: [ Partitioning: [p_1=64] | InSlice: [a_1=2, "
            "<fn_packet>w_1=40<fn_packet>] ] (8) }, broadcasted_shape: [ Partitioning: [p_1=64] | InSlice: [a_1=2, "
            "<fn_packet>w_1=40<fn_packet>] ] (8), output_shape: [ Partitioning: [p_1=64] | InSlice: [a_1=2, "
            "[[w_1=40]+8]=48] ] (16), flit_length: 16, element_type: Bfloat16, words_per_packet: 10, broadcast_kind: "
            "Direct }");
  FetchNetwork empty = n;
  // The word count cannot be computed for an empty packet, and the debug form must still come out,
  // with the error in that field.
  empty.packet_volume = 0;
  EXPECT_THAT(base::debug_string(empty), ::testing::HasSubstr("words_per_packet: Err(\"unsupported broadcast kind, words_per_packet = 0\")"));
}

// -- Construction ----------------------------------------------------------------

// Every network built here passes its check, reads back equal from its
// stored form and writes the same text again.
void expect_stored_and_checked(const FetchNetwork& n) {
  // Needs the scope under which the network was built, because the check works out the words per
  // packet from the global configuration.
  EXPECT_EQ(outcome(n.verify()), "ok");
  const std::string json = base::to_json(n);
  const auto back = base::from_json<FetchNetwork>(json);
  // A failure here leaves just this helper, not the calling test, so the dereferences below are
  // skipped and the caller goes on to its next step.
  ASSERT_TRUE(back) << back.error().long_text();
  EXPECT_EQ(*back, n);
  // Comparing the text as well pins the field order and the spelling of absent values, which
  // equality of the records does not show.
  EXPECT_EQ(base::to_json(*back), json);
}

// Each construction is followed through its three stages: packing names the dimensions DIM0, DIM1
// and DIM2 and the in-slice chunks, broadcasting moves or repeats them, and the output drops the
// packet mark and aligns to flits.
TEST(FetchNetworkBuild, EveryBroadcastKind) {
  const config::Config sarovind = embedded_config(ChipId::Sarovind);
  const config::Config four_pe = embedded_config(ChipId::Sarovind4pe);
  using Axes = std::vector<CustomBroadcastAxisInfo>;
  struct Case {
    std::string name;
    const config::Config* chip;
    // The packet axis w has 32 elements in every input of the table, matching the fixed packet
    // volume passed in the loop.
    MultiShape input;
    BroadcastKind kind;
    // The packed, broadcasted and output shapes, or the report.
    std::vector<std::string> expected;
  };
  // Without a row axis the in-slice head is empty and is packed as []=1; the next input has two
  // rows, so its head is a real axis.
  const MultiShape head_of_one = lowered({ax("p", 1, 64)}, {ax("w", 1, 32)});
  const MultiShape head_of_two = lowered({ax("p", 1, 64)}, {ax("a", 1, 2), ax("w", 1, 32)});
  // Three times eight gives 24 slices, fewer than the chip's 64. This lets DIM1 be 3, so a
  // leftward shift leaves 2, which needs no padding, unlike the 3 left of 4.
  const MultiShape dim1_of_3 = lowered({ax("q", 1, 3), ax("p", 1, 8)}, {ax("w", 1, 32)});
  // Transpose{8, 8} splits p=64 into p_8 and p_1 and swaps them. {8, 16} asks for 128 slices: too
  // many for 64, while 256 leave a DIM2 of 2. Chunks of 2 split the four rows into a head of 2 and
  // a chunk of 2; a chunk of 8 exceeds them. InterTranspose trades the row part a_2=8 for the
  // slice part p_8=8. Shifting a DIM1 of 4 keeps 3 and pads 1, in front when going right and
  // behind when going left; at 2 just 1 remains and the assertion fires.
  const Case cases[] = {
      {"direct", &sarovind, rows(), BroadcastKind{BroadcastKind::Direct{}}, {"[ Partitioning: [p_1=64] | InSlice: [a_1=4, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_1=64] | InSlice: [a_1=4, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=32] ] (32)"}},
      {"head of one", &sarovind, head_of_one, bk::Transpose{8, 8}, {"[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>p_8=8<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>[]=1, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_1=8, p_8=8] | InSlice: [<fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_1=8, p_8=8] | InSlice: [w_1=32] ] (32)"}},
      {"head of two", &sarovind, head_of_two, bk::Transpose{8, 8}, {"[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>p_8=8<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_1=2<InSliceHead>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_1=8, p_8=8] | InSlice: [a_1=2, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_1=8, p_8=8] | InSlice: [a_1=2, w_1=32] ] (32)"}},
      {"transpose past the slices", &sarovind, rows(), bk::Transpose{8, 16}, {"Invalid BroadcastKind: Transpose { dim0_volume: 8, dim1_volume: 16 }"}},
      {"transpose on 256 slices", &four_pe, lowered({ax("p", 1, 256)}, {ax("w", 1, 32)}), bk::Transpose{8, 16}, {"[ Partitioning: [<DIM2>p_128=2<DIM2>, <DIM1>p_8=16<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>[]=1, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_128=2, p_1=8, p_8=16] | InSlice: [<fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_128=2, p_1=8, p_8=16] | InSlice: [w_1=32] ] (32)"}},
      {"no dim0", &sarovind, rows(), bk::Transpose{0, 8}, {"Invalid BroadcastKind: Transpose { dim0_volume: 0, dim1_volume: 8 }"}},
      {"no chunk", &sarovind, rows(), bk::Dim0Broadcast{8, 8, 0, std::nullopt}, {"Invalid BroadcastKind: Dim0Broadcast { dim0_volume: 8, dim1_volume: 8, dim0_chunk_volume: 0, tile_label: None }"}},
      {"chunk past the slice", &sarovind, rows(), bk::Dim0Broadcast{8, 8, 8, std::nullopt}, {"Invalid BroadcastKind: Dim0Broadcast { dim0_volume: 8, dim1_volume: 8, dim0_chunk_volume: 8, tile_label: None }"}},
      {"dim0 broadcast", &sarovind, rows(), bk::Dim0Broadcast{8, 8, 2, std::nullopt}, {"[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>p_8=8<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_2=2<InSliceHead>, <InSliceDIM0Chunk>a_1=2<InSliceDIM0Chunk>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [#p_1_1=8, #p_8_1=8] | InSlice: [a_2=2, p_8=8, a_1=2, p_1=8, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [#p_1_1=8, #p_8_1=8] | InSlice: [a_2=2, p_8=8, a_1=2, p_1=8, w_1=32] ] (32)"}},
      {"dim0 broadcast labelled", &sarovind, rows(), bk::Dim0Broadcast{8, 8, 2, axis::AxisTagLabel("t")}, {"[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>p_8=8<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_2=2<InSliceHead>, <InSliceDIM0Chunk>a_1=2<InSliceDIM0Chunk>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [#t_1=64] | InSlice: [a_2=2, p_8=8, a_1=2, p_1=8, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [#t_1=64] | InSlice: [a_2=2, p_8=8, a_1=2, p_1=8, w_1=32] ] (32)"}},
      {"dim1 broadcast", &sarovind, rows(), bk::Dim1Broadcast{8, 8, 2, axis::AxisTagLabel("t")}, {"[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>p_8=8<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_2=2<InSliceHead>, <InSliceDIM0Chunk>a_1=2<InSliceDIM0Chunk>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [#t_1=8, p_1=8] | InSlice: [a_2=2, p_8=8, a_1=2, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [#t_1=8, p_1=8] | InSlice: [a_2=2, p_8=8, a_1=2, w_1=32] ] (32)"}},
      {"transposed dim1 broadcast", &sarovind, rows(), bk::TransposedDim1Broadcast{8, 8, 2, std::nullopt}, {"[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>p_8=8<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_2=2<InSliceHead>, <InSliceDIM0Chunk>a_1=2<InSliceDIM0Chunk>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [#p_1_1=8, p_8=8] | InSlice: [a_1=4, p_1=8, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [#p_1_1=8, p_8=8] | InSlice: [a_1=4, p_1=8, w_1=32] ] (32)"}},
      {"inter transpose", &sarovind, lowered({ax("p", 1, 64)}, {ax("a", 1, 16), ax("w", 1, 32)}),
       bk::InterTranspose{8, 8, 2}, {"[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>p_8=8<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>[]=1, <InSliceDIM1Chunk>a_2=8<InSliceDIM1Chunk>, <InSliceDIM0Chunk>a_1=2<InSliceDIM0Chunk>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [a_2=8, p_1=8] | InSlice: [a_1=2, p_8=8, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [a_2=8, p_1=8] | InSlice: [a_1=2, p_8=8, w_1=32] ] (32)"}},
      {"rightward at 4", &sarovind, rows(), bk::Dim1Rightward{8, 4}, {"[ Partitioning: [<DIM2>p_32=2<DIM2>, <DIM1>p_8=4<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_1=4<InSliceHead>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [<DIM2>p_32=2<DIM2>, [1+[<DIM1>p_8=3<DIM1>]]=4, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_1=4<InSliceHead>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [<DIM2>p_32=2<DIM2>, [1+[<DIM1>p_8=3<DIM1>]]=4, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_1=4<InSliceHead>, w_1=32] ] (32)"}},
      {"leftward at 4", &sarovind, rows(), bk::Dim1Leftward{8, 4}, {"[ Partitioning: [<DIM2>p_32=2<DIM2>, <DIM1>p_8=4<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_1=4<InSliceHead>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [<DIM2>p_32=2<DIM2>, [[<DIM1>p_8=(1,3)<DIM1>]+1]=4, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_1=4<InSliceHead>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [<DIM2>p_32=2<DIM2>, [[<DIM1>p_8=(1,3)<DIM1>]+1]=4, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>a_1=4<InSliceHead>, w_1=32] ] (32)"}},
      {"leftward at 3", &sarovind, dim1_of_3, bk::Dim1Leftward{8, 3}, {"[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>q_1=3<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>[]=1, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>q_1=(1,2)<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>[]=1, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [<DIM2>[]=1<DIM2>, <DIM1>q_1=(1,2)<DIM1>, <DIM0>p_1=8<DIM0>] | InSlice: [<InSliceHead>w_1=32] ] (32)"}},
      {"leftward at 2", &sarovind, rows(), bk::Dim1Leftward{8, 2}, {"assertion failed: output_dim1_size > 1"}},
      {"rightward at 2", &sarovind, rows(), bk::Dim1Rightward{8, 2}, {"assertion failed: output_dim1_size > 1"}},
      {"custom dim1 in place", &sarovind, rows(), bk::CustomDim1Broadcast{Axes{{8, 4, 1}}, 1}, {"[ Partitioning: [p_1=64] | InSlice: [a_1=4, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_32=2, #p_8_1=4, p_1=8] | InSlice: [a_1=4, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_32=2, #p_8_1=4, p_1=8] | InSlice: [a_1=4, w_1=32] ] (32)"}},
      {"custom dim1 into the slice", &sarovind, rows(), bk::CustomDim1Broadcast{Axes{{8, 4, 2}}, 1}, {"[ Partitioning: [p_1=64] | InSlice: [a_1=4, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_32=2, #p_8_1=4, p_1=8] | InSlice: [a_1=4, <custom_br_axis>p_8=2<custom_br_axis>, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_32=2, #p_8_1=4, p_1=8] | InSlice: [a_1=4, <custom_br_axis>p_8=2<custom_br_axis>, w_1=32] ] (32)"}},
      {"custom dim1 in chunks", &sarovind, rows(), bk::CustomDim1Broadcast{Axes{{8, 4, 1}}, 2}, {"not yet implemented"}},
      {"custom", &sarovind, rows(),
       BroadcastKind{bk::CustomBroadcast{partitioning({ax("p", 1, 16), ax("q", 1, 4)}), in_slice({ax("p", 16, 4)})}},
       {"[ Partitioning: [p_1=64] | InSlice: [a_1=4, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_1=16, q_1=4] | InSlice: [a_1=4, p_16=4, <fn_packet>w_1=32<fn_packet>] ] (8)",
        "[ Partitioning: [p_1=16, q_1=4] | InSlice: [a_1=4, p_16=4, w_1=32] ] (32)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ScopedGlobalConfig scope(*c.chip);
    // A packet of 32 one-byte elements is exactly one flit of four 8-byte words, so padding plays
    // no part in these cases.
    auto n = FetchNetwork::compute_fn_packet(c.input, type(ElementKind::RawInt8), c.kind, 32, 1);
    if (!n) {
      // A refusal is expected as a single string and a success as three. A case that is refused or
      // accepted against expectation therefore fails on the list length alone, even before the
      // texts are compared.
      EXPECT_EQ(std::vector<std::string>{n.error().message()}, c.expected);
      continue;
    }
    // All three stages are compared at once, so a failure shows where the shapes first diverge; a
    // wrong packing usually spoils the later two as well.
    EXPECT_EQ((std::vector<std::string>{base::display_string(n->packed_input_shape.shape),
                                        base::display_string(n->broadcasted_shape),
                                        base::display_string(n->output_shape)}),
              c.expected);
    EXPECT_EQ(n->flit_aligned_packet_volume, 32U);
    // Runs inside the loop's scope, so the check uses the same chip as the construction did.
    expect_stored_and_checked(*n);
  }
}

TEST(FetchNetworkBuild, PacketPaddedToFlitsAndEvents) {
  // Keltis has flits of two 8-byte words, half the size of Sarovind's, so this short packet
  // already needs padding.
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Keltis));
  // Must exist before the network is built, since it records just the events sent while it is
  // alive; Debug level lets the construction's messages through.
  base::log::CapturingSink sink(base::log::Level::Debug);
  // Twelve bfloat16 elements (three words) in flits of eight.
  const FetchNetwork n = built(lowered({ax("p", 1, 64)}, {ax("a", 1, 2), ax("w", 1, 12)}),
                               BroadcastKind{BroadcastKind::Direct{}}, ElementKind::Bfloat16, 12);
  // ceil(12 / 8) = 2 flits of 8 elements give 16, so 4 elements of padding are added.
  EXPECT_EQ(n.flit_aligned_packet_volume, 16U);
  // The alignment is one flit of 8, not the padded packet of 16; the two must not be mixed up when
  // the output is read.
  EXPECT_EQ(n.output_shape.tail_alignment, 8U);
  EXPECT_EQ(base::display_string(n.output_shape), "[ Partitioning: [p_1=64] | InSlice: [a_1=2, [[w_1=12]+4]=16] ] (8)");
  // The sink is still capturing here, and the list below holds just the construction's messages,
  // so checking, writing and reading back must log nothing that it captures.
  expect_stored_and_checked(n);

  std::vector<std::string> messages;
  for (const auto& e : sink.events()) {
    // The target text is fixed and names sarovind even though the chip in scope is Keltis, so log
    // filters must use it on both.
    EXPECT_EQ(e.target, "tu_ops::sarovind::fetch_network");
    messages.push_back(e.message);
  }
  // The whole list is compared, order included: the input as given, the kind, then the input again
  // once the packet axis has its <fn_packet> mark. An added or reordered message fails the test.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "FetchNetwork input_shape=[ Partitioning: [p_1=64] | InSlice: [a_1=2, w_1=12] ] (8)",
                "FetchNetwork broadcast_kind=Direct",
                "input_shape with fn_alias: [ Partitioning: [p_1=64] | InSlice: [a_1=2, <fn_packet>w_1=12<fn_packet>] ] (8)"}));

  // No channels give no flit to pad to.
  EXPECT_EQ(outcome(FetchNetwork::compute_fn_packet(rows(), type(ElementKind::RawInt8),
                                                 BroadcastKind{BroadcastKind::Direct{}}, 32, 0)),
            "a flit of 0 channels carries no elements");
}

}  // namespace
}  // namespace npu::tu_ops
