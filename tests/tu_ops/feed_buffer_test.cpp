/*
 * Checks how a feed buffer turns an input row into a feed width, an output shape with and without
 * strides, a tail fetch count, and its stored and debug text. Each test fills a plain record
 * through feed and queries it while a config::ScopedGlobalConfig is alive, because widths and
 * alignments come from the global configuration at query time. Expected values sit in case tables.
 * Results and errors are both compared as text through outcome, so one table can mix numbers and
 * refusals.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/feed_buffer.hpp"
#include "stage_fixture.hpp"

namespace npu::tu_ops::feed_buffer_testing {
namespace {

using namespace stage_testing;
using Pad = FeedBufferOperation::ZeroPadLeft;
using Cut = FeedBufferOperation::Slice;

// The last argument of slices_shape aligns the tail to 1, so the row is exactly the product of the
// tail sizes. Fields not set here keep their defaults; tests that need num_channels or
// initial_shift_dim set them on the returned record.
FeedBuffer feed(std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> tail, std::vector<FeedBufferOperation> ops,
                Sliding sliding, ElementKind kind = ElementKind::Int8, std::vector<std::uint64_t> tilings = {}) {
  FeedBuffer b;
  b.input_shape = slices_shape(std::move(in_slice), std::move(tail), 1);
  b.element_type = type(kind);
  b.operations = std::move(ops);
  b.sliding = std::move(sliding);
  b.tilings = std::move(tilings);
  return b;
}

// The feed width is the larger of the widest operation result and the window span (P - 1) * step +
// window_size, with P the product of the frame sizes. Widths and axes are the same on both chips
// here; the tail alignment follows the chip.
TEST(FeedBuffer, OutputShapesOnBothChips) {
  struct Case {
    const char* what;
    FeedBuffer buffer;
    std::uint64_t width;
    std::vector<TaggedAxis> in_slice, tail;
  };
  // On a row of 10, Cut{4} leaves 6 and Pad{6} gives 16, so 16 wins. Cut{8} leaves 2, less than
  // the span (4 - 1) * 2 + 3 = 9. The last tail axis splits into frame and window parts, then the
  // outermost tail axis moves into the slice: W/f when W stands alone, H when H precedes it. Frame
  // sizes are matched from the innermost in-slice axis outward: 3 does not divide H=5 and is
  // passed over, then 2 splits C=4 into 2 and 2.
  const std::vector<Case> cases = {
      {"no frames (P = 1) over a one-axis tail: the frame axis moves in",
       feed({ta("C", 2)}, {ta("W", 10)}, {Pad{0}}, {3, {}, 1}), 10, {ta("C", 2), ta("W/f", 1)}, {ta("W/w", 3)}},
      {"the widest operation wins",
       feed({ta("C", 2)}, {ta("W", 10)}, {Cut{4}, Pad{6}}, {3, {}, 1}), 16, {ta("C", 2), ta("W/f", 1)},
       {ta("W/w", 3)}},
      {"the span wins when wider; the stepped frame axis keeps P = 4 and equals the frame size",
       feed({ta("C", 2)}, {ta("W", 10)}, {Cut{8}}, {3, {4}, 2}), 9, {ta("C", 2), ta("W/f", 4)}, {ta("W/w", 3)}},
      {"frames [2, 3] split the frame axis and stop at the equal outer size",
       feed({ta("C", 2)}, {ta("W", 16)}, {Cut{0}}, {3, {2, 3}, 2}), 16,
       {ta("C", 2), ta("W/f/o", 2), ta("W/f/i", 3)}, {ta("W/w", 3)}},
      {"a frame size that does not divide leaves the axis; the next looks one axis further out",
       feed({ta("C", 4)}, {ta("H", 5), ta("W", 8)}, {Cut{32}}, {3, {2, 3}, 1}), 8,
       {ta("C/o", 2), ta("C/i", 2), ta("H", 5)}, {ta("W/f", 6), ta("W/w", 3)}},
      {"tilings [2, 3] follow the moved axis",
       feed({ta("C", 2)}, {ta("W", 10)}, {Pad{0}}, {3, {}, 1}, ElementKind::Int8, {2, 3}), 10,
       {ta("C", 2), ta("W/f", 1), untagged(2), untagged(3)}, {ta("W/w", 3)}},
  };
  for (const ChipId chip : kChips) {
    config::ScopedGlobalConfig scope(config::embedded_config(chip));
    // Must be read after the scope above is in place, since it is the tail alignment expected for
    // this chip.
    const std::uint64_t mac_width = config::global_config().mac_width;
    for (const Case& c : cases) {
      SCOPED_TRACE(chip_name(chip) + ": " + c.what);
      EXPECT_EQ(outcome(c.buffer.feed_width()), std::to_string(c.width));
      const auto out = c.buffer.output_shape();
      // Stops before the result is dereferenced; on a refusal the message is printed instead.
      ASSERT_TRUE(out) << out.error().long_text();
      EXPECT_EQ(*out, slices_shape(c.in_slice, c.tail, mac_width)) << base::display_string(*out);
      // The projection has the same axes, with strides.
      const auto projection = c.buffer.output_projection_shape();
      ASSERT_TRUE(projection) << projection.error().long_text();
      EXPECT_EQ(shape::projection_shape::to_buffer_shape(*projection), *out);
    }
  }
}

TEST(FeedBuffer, ProjectionKeepsStridesAndTilesWithStrideZero) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  // Frames of step 2 over a row of 16: the frame axis walks by 2, the window
  // by 1; the tilings repeat the row.
  const FeedBuffer b = feed({ta("C", 2)}, {ta("W", 16)}, {Cut{0}}, {3, {6}, 2}, ElementKind::Int8, {2});
  // The product of frame sizes is 6, so the span is 5 * 2 + 3 = 13 and the untouched row of 16
  // decides the width.
  const auto out = b.output_projection_shape();
  ASSERT_TRUE(out) << out.error().long_text();
  using shape::testing::sa;
  const axis::StridedAxis tiling{axis::AxisTag::none(), 2, 0};
  // C steps over a whole row of 16 elements. The tiling axis has stride 0, so both of its steps
  // read the same elements, which is what repeats the row.
  EXPECT_EQ(out->in_slice_shape.axes, (std::vector<axis::StridedAxis>{sa("C", 2, 16), sa("W/f", 6, 2), tiling}));
  EXPECT_EQ(out->tail_shape.axes, (std::vector<axis::StridedAxis>{sa("W/w", 3, 1)}));
  EXPECT_EQ(out->tail_shape_alignment, 64u);
}

// A pad of a million on a row of 10 would give 1000010 elements; the result is held to a limit
// that depends on the chip and the element kind.
TEST(FeedBuffer, FeedWidthOfALargePad) {
  struct Case {
    ElementKind kind;
    std::uint64_t sarovind, keltis;
  };
  // Int8 sets the scale at 96 and 48. Bfloat16 gets half as many elements, and RawInt4, Int4 and
  // RawInt5 twice as many, while DoubleInt4 counts like Int8.
  for (const Case& c : {Case{ElementKind::Int8, 96, 48}, Case{ElementKind::DoubleInt4, 96, 48},
                        Case{ElementKind::Bfloat16, 48, 24}, Case{ElementKind::RawInt4, 192, 96},
                        Case{ElementKind::Int4, 192, 96}, Case{ElementKind::RawInt5, 192, 96}}) {
    // One record serves both chips: the limit is looked up when feed_width runs, not when the
    // record is filled.
    const FeedBuffer b = feed({}, {ta("W", 10)}, {Pad{1'000'000}}, {3, {}, 1}, c.kind);
    for (const ChipId chip : kChips) {
      config::ScopedGlobalConfig scope(config::embedded_config(chip));
      EXPECT_EQ(outcome(b.feed_width()), std::to_string(chip == ChipId::Sarovind ? c.sarovind : c.keltis))
          << chip_name(chip) << " " << base::debug_string(c.kind);
    }
  }
}

// A refused record must give the same message from both shape queries, so a caller sees one reason
// whichever it asks first.
TEST(FeedBuffer, RefusedRecords) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  // 2^63 is the smallest step that a signed 64-bit stride cannot hold, and twice this step already
  // exceeds 64 unsigned bits.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
  struct Case {
    const char* what;
    FeedBuffer buffer;
    std::string message;
  };
  // Float16 fails differently by operation: a pad asks for the feed buffer width, while a slice
  // gets as far as the MAC width. Three frames of step 2^63 need 2 * 2^63 = 2^64, beyond 64 bits.
  // With no frames the span is just the window, so the same step gets past that check and is
  // refused as a stride. Two frame sizes need two in-slice axes, but only H moved in.
  const std::vector<Case> cases = {
      {"a type without a feed width", feed({}, {ta("W", 10)}, {Pad{2}}, {3, {}, 1}, ElementKind::Float16),
       "internal error: entered unreachable code: feed_buffer_width is not defined for Float16"},
      {"a type without a MAC width", feed({}, {ta("W", 10)}, {Cut{2}}, {3, {}, 1}, ElementKind::Float16),
       "internal error: entered unreachable code: mac_width is not defined for Float16"},
      {"a zero frame size, refused before P - 1 wraps", feed({}, {ta("W", 10)}, {Cut{0}}, {3, {2, 0}, 1}),
       "a sliding frame size of 0 leaves no frame (frame_sizes [2, 0])"},
      {"a zero step", feed({}, {ta("W", 10)}, {Cut{0}}, {3, {}, 0}), "a sliding step of 0 never moves the window"},
      {"no operation", feed({}, {ta("W", 10)}, {}, {3, {}, 1}), "the feed buffer has no row operation"},
      {"no tail axis", feed({ta("C", 2)}, {}, {Cut{0}}, {1, {}, 1}), "the feed buffer's input has no tail axis"},
      {"an offset beyond the row", feed({}, {ta("W", 10)}, {Cut{11}}, {3, {}, 1}),
       "cannot slice 11 elements off a row of 10"},
      {"a span beyond 64 bits", feed({}, {ta("W", 10)}, {Cut{0}}, {3, {3}, kHuge}),
       "the sliding window of 3 over 3 frames of step 9223372036854775808 spans beyond 64 bits"},
      {"a step beyond the strides", feed({}, {ta("W", 10)}, {Cut{0}}, {1, {}, kHuge}),
       "a sliding step of 9223372036854775808 is beyond the 64-bit strides"},
      {"too few in-slice axes to factorize", feed({}, {ta("H", 5), ta("W", 8)}, {Cut{32}}, {3, {2, 3}, 1}),
       "the frame sizes [2, 3] need 2 in-slice axes, and there are 1"},
      {"a moved axis of size 0", feed({}, {ta("H", 0), ta("W", 8)}, {Cut{0}}, {3, {2}, 1}),
       "cannot split the frame axis H=0 of size 0 by 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.buffer.output_shape()), c.message);
    EXPECT_EQ(outcome(c.buffer.output_projection_shape()), c.message);
  }
  // The feed width alone already meets the missing width of the element type, before a shape is
  // formed.
  EXPECT_EQ(outcome(cases[0].buffer.feed_width()), cases[0].message);
  // Applied directly to a row of 2, the offset of 3 must be refused rather than subtracted, as the
  // unsigned difference would wrap.
  EXPECT_EQ(outcome(FeedBufferOperation(Cut{3}).apply(2, type(ElementKind::Int8))),
            "cannot slice 3 elements off a row of 2");
}

TEST(FeedBuffer, TailFetchCount) {
  struct Case {
    ChipId chip;
    std::uint64_t row;
    ElementKind kind;
    std::uint64_t channels;
    std::string outcome;
  };
  // The count is bytes / 8 / (ratio * channels). On Sarovind 256 bytes are 32 words, and 4 words
  // per fetch give 8 fetches; Keltis takes half as many words and needs 16. RawInt4 halves the
  // bytes, hence 4. The limit is 255: 8160 bytes are 1020 words and give exactly 255, while 8192
  // bytes give 256 and are refused.
  const std::vector<Case> cases = {
      {ChipId::Sarovind, 256, ElementKind::Int8, 1, "8"},
      {ChipId::Keltis, 256, ElementKind::Int8, 1, "16"},
      {ChipId::Sarovind, 256, ElementKind::Int8, 2, "4"},
      {ChipId::Sarovind, 256, ElementKind::RawInt4, 1, "4"},
      {ChipId::Sarovind, 8192, ElementKind::Int8, 1, "a row of 8192 bytes takes 256 fetches, more than 8 bits count"},
      {ChipId::Sarovind, 8160, ElementKind::Int8, 1, "255"},
      {ChipId::Sarovind, 12, ElementKind::Int8, 1, "a row of 12 bytes is no whole number of 8-byte SRAM words"},
      {ChipId::Sarovind, 256, ElementKind::Int8, 0, "0 channels at a fetch width ratio of 4 fetch no whole words"},
  };
  for (const Case& c : cases) {
    config::ScopedGlobalConfig scope(config::embedded_config(c.chip));
    // Cut{0} with a window of 1 leaves the row as it is, so the count depends on the row, kind,
    // channels and chip alone.
    FeedBuffer b = feed({}, {ta("W", c.row)}, {Cut{0}}, {1, {}, 1}, c.kind);
    b.num_channels = c.channels;
    EXPECT_EQ(outcome(b.tail_fetch_count()), c.outcome) << chip_name(c.chip) << " " << c.row;
  }
}

TEST(FeedBuffer, StoredFormAndDebugForm) {
  // The debug form computes the output shape, so it needs a chip configuration too.
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  FeedBuffer b = feed({ta("C", 2)}, {ta("W", 10)}, {Pad{1}, Cut{2}}, {3, {2}, 1});
  b.initial_shift_dim = 3;
  const std::string json = base::to_json(b);
  EXPECT_THAT(json, HasSubstr(R"("operations":[{"ZeroPadLeft":{"amount":1}},{"Slice":{"offset":2}}],)"
                              R"("sliding":{"window_size":3,"frame_sizes":[2],"step":1},"tilings":[],)"
                              R"("num_channels":1,"input_transpose":false,"initial_shift_dim":3})"));
  const auto back = read<FeedBuffer>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(base::to_json(*back), json);

  // "num_channels" and "input_transpose" may be absent; "initial_shift_dim"
  // must be there and may be null.
  const std::string tail = R"("tilings":[],"num_channels":1,"input_transpose":false,"initial_shift_dim":3})";
  // Cuts by length alone, so `tail` must spell the end of the stored text character for character.
  // A new or reordered field after "sliding" means changing it as well.
  const std::string stem = json.substr(0, json.size() - tail.size());
  const auto defaults = read<FeedBuffer>(stem + R"("tilings":[7],"initial_shift_dim":null})");
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(defaults->num_channels, 1u);
  EXPECT_FALSE(defaults->input_transpose);
  EXPECT_EQ(defaults->initial_shift_dim, std::nullopt);
  EXPECT_EQ(defaults->tilings, std::vector<std::uint64_t>{7});
  // Two faults in one record: the negative count and the absent field must both be named in the
  // same report.
  const std::string missing = read_error<FeedBuffer>(stem + R"("tilings":[],"num_channels":-1})");
  EXPECT_THAT(missing, HasSubstr("initial_shift_dim"));
  EXPECT_THAT(missing, HasSubstr("missing field"));
  EXPECT_THAT(missing, HasSubstr("num_channels"));

  // A variant needs its content object, a known name and its fields; "Pad" is just the local alias
  // of ZeroPadLeft and is not a stored name.
  EXPECT_THAT(read_error<FeedBufferOperation>(R"("ZeroPadLeft")"), HasSubstr("missing enum variant content"));
  EXPECT_THAT(read_error<FeedBufferOperation>(R"({"Pad": {"amount": 1}})"), HasSubstr("unknown enum variant"));
  EXPECT_THAT(read_error<FeedBufferOperation>(R"({"Slice": {}})"), HasSubstr("offset"));
  EXPECT_THAT(read_error<Sliding>(R"({"window_size": 1, "frame_sizes": []})"), HasSubstr("step"));

  // The computed output shape sits before `initial_shift_dim`; a failing
  // one shows its message.
  const std::string debug = base::debug_string(b);
  EXPECT_THAT(debug, HasSubstr("operations: [ZeroPadLeft { amount: 1 }, Slice { offset: 2 }], sliding: Sliding { "
                               "window_size: 3, frame_sizes: [2], step: 1 }, tilings: [], num_channels: 1, "
                               "input_transpose: false, output_shape: "));
  EXPECT_THAT(debug, HasSubstr(", initial_shift_dim: Some(3) }"));
  // Without operations the shape cannot be computed, but printing must still work and show the
  // error in place of the shape.
  b.operations.clear();
  EXPECT_THAT(base::debug_string(b),
              HasSubstr("output_shape: Err(\"the feed buffer has no row operation\"), initial_shift_dim: Some(3) }"));
}

}  // namespace
}  // namespace npu::tu_ops::feed_buffer_testing
