/*
 * Checks the fetch sequencer record in three respects: its JSON form, its debug form, and the
 * results it derives, namely the conversion kind, the element types and the output shape. The
 * tests start from a record built by the shared fixture, change single members and compare the
 * outcome with a value or an exact message. The derived results depend on the chip in the global
 * config, so those tests open a config scope before asking for them, and some open a second one to
 * show the same record failing on another chip. Ordinary refusals arrive as error results, while a
 * few cases panic and are caught with panic_message.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetch_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/events.hpp"
#include "npu/tu_ops/fetch_sequencer.hpp"

namespace npu::tu_ops {
namespace {

using axis::TaggedAxis;
using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using npu::testing::panic_message;
using npu::testing::read;
using npu::testing::read_error;
using fetch_testing::chip_with;
using fetch_testing::fetch_sequencer;
using fetch_testing::axis_sizes;
using fetch_testing::label;
using fetch_testing::type;
using ::testing::HasSubstr;

// The stored form of a record with the sequencer of `fetch_sequencer` and
// the given keys after it.
std::string stored(const std::string& rest) {
  // The braces are split between the two raw strings: this one opens the object and the last piece
  // closes it. Callers therefore pass bare key-value pairs in `rest`, with no outer braces and no
  // leading comma.
  return R"({"sequencer":)" + base::to_json(fetch_sequencer(64, {4, 8}, {8, 1}, 8).sequencer) + "," + rest + "}";
}

// Only `sequencer`, `buffer` and `fetch_mode` are supplied. The other keys fall back to defaults
// on reading, yet writing spells them all out, so the input text and the output text differ here
// by design.
TEST(FetchSequencer, ReadsTheMinimalRecordWithItsDefaultsAndWritesEveryKey) {
  const auto f = read<FetchSequencer>(stored(R"("buffer":null,"fetch_mode":"TensorLoop")"));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*f, fetch_sequencer(64, {4, 8}, {8, 1}, 8));
  EXPECT_EQ(base::to_json(*f),
            stored(R"("buffer":null,"fetch_mode":"TensorLoop","padding":{"AllSlice":"None"},"conversion":"None",)"
                   R"("interleave":false,"custom_bases":null,"output_partitioning_shape":null,)"
                   R"("fetch_size_mode":{"PreserveValidFlits":{"target_tail_volume":null}},"is_main_context":true)"));
  // A variant without content may be given as a bare string or as an object with an empty body;
  // both read as the same unit type.
  const auto loop = read<FetchSequencer>(stored(R"("buffer":null,"fetch_mode":{"TensorLoop":{}})"));
  EXPECT_TRUE(loop->fetch_mode.is<base::Unit<"TensorLoop">>());
}

// Each case follows a well-formed sequencer with one bad or absent key, so the error can be pinned
// to that key.
TEST(FetchSequencer, RefusesMalformedKeys) {
  // A well-formed indirect loop with an object body. It lets the `interleave` case get past the
  // fetch mode, so that the number given for a bool is what fails.
  const std::string indirect =
      R"("IndirectLoop":{"indirect_axis":"None",)"
      R"("indirect_indices":{"broadcast_bitmap":0,"indices_vec":[[1]]}})";
  struct Case {
    std::string rest, key, text;
  };
  // The out-of-bounds values sit one past the limit of their type: 256 for a byte of the table,
  // 4294967296 for an unsigned 32-bit pad value and 2147483648 for a signed 32-bit zero point.
  const Case cases[] = {
      {R"("fetch_mode":"TensorLoop")", "buffer", "missing field"},
      {R"("buffer":null,"fetch_mode":"IndirectLoop")", "fetch_mode", "missing enum variant content"},
      {R"("buffer":null,"fetch_mode":{"TableLookUp":{"table":[255,256],"value_type":"RawInt8","table_dup_count":1}})",
       "fetch_mode", "value is out of bounds"},
      {R"("buffer":null,"fetch_mode":"TensorLoop","padding":{"AllSlice":{"LastAxisPad":{"pad_value":4294967296,)"
       R"("last_axis":"None","valid_count_axis":null,"left_padding":"None","right_padding":"None",)"
       R"("after_conversion":false}}})",
       "padding", "value is out of bounds"},
      {R"("buffer":null,"fetch_mode":"TensorLoop",)"
       R"("conversion":{"DequantizePerTensor":{"zero_point":{"Static":2147483648},"element_type":"Float32"}})",
       "conversion", "value is out of bounds"},
      {R"("buffer":null,"fetch_mode":{)" + indirect + R"(},"interleave":1)",
       "interleave", "bool"},
      {R"("buffer":null,"fetch_mode":"TensorLoop","fetch_size_mode":{"CustomFetchSize":{"fetch_size":"8"}})",
       "fetch_size_mode", "unsigned integer"},
  };
  for (const Case& c : cases) {
    const std::string error = read_error<FetchSequencer>(stored(c.rest));
    // The key is matched together with the colon after it, so the error has to name the place that
    // failed and not merely mention the reason.
    EXPECT_THAT(error, HasSubstr(c.key + ": ")) << c.rest;
    EXPECT_THAT(error, HasSubstr(c.text)) << c.rest;
  }
  EXPECT_THAT(read_error<FetchSequencer>("[]"), HasSubstr("object"));
}

// An indirect loop with every optional part present.
FetchSequencer full_record() {
  // The base record is the fixture's; the assignments below replace members one by one, so a new
  // optional member has to be added here to be covered by the round trip.
  FetchSequencer f = fetch_sequencer(64, {4, 8}, {8, 1}, 8);
  f.buffer = tensor::Buffer::from_bytes(std::vector<std::uint8_t>{1, 2});
  f.fetch_mode = fetch::IndirectLoop{label("a"), fetch::IndirectIndices{{5}, {{1, 2}, {3, 4}}}};
  // The first slice has no padding and is written as "None"; the second has each part of the
  // padding filled in. Together they show that one list can mix the two forms.
  f.padding = fetch::PerSlice{{fetch::SlicePadding{}, fetch::LastAxisPad{7, label("b"), label("a"),
                                                                          fetch::PadFirstValidAxis{2},
                                                                          fetch::ValidCountPerAxis{{3, 4}}, true}}};
  f.conversion = fetch::DequantizePerTensor{fetch::Static{-3}, type(ElementKind::Float32)};
  f.interleave = true;
  f.custom_bases = std::vector<std::int64_t>{-1, 2};
  f.output_partitioning_shape = shape::TaggedShape{{TaggedAxis{label("q"), 64}}};
  f.fetch_size_mode = fetch::CustomFetchSize{8};
  f.is_main_context = false;
  return f;
}

TEST(FetchSequencer, RoundTripsEveryPart) {
  // The debug form prints the output shape, which is worked out under the global config. The scope
  // must therefore be in place before debug_string is called.
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const FetchSequencer f = full_record();
  const std::string json = base::to_json(f);
  const auto back = read<FetchSequencer>(json);
  ASSERT_TRUE(back) << back.error().text();
  // Equality of the records shows that nothing is lost in reading, and equality of the texts shows
  // that writing is stable. The HasSubstr checks then fix the spelling, which a round trip alone
  // would not notice if reader and writer changed together.
  EXPECT_EQ(*back, f);
  EXPECT_EQ(base::to_json(*back), json);
  EXPECT_THAT(json, HasSubstr(R"("broadcast_bitmap":5,)"));
  EXPECT_THAT(json, HasSubstr(R"({"PerSlice":["None",{"LastAxisPad":)"));
  EXPECT_THAT(json, HasSubstr(R"({"Static":-3})"));

  const std::string debug = base::debug_string(f);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(debug.rfind("FetchSequencer { fetch_mode: IndirectLoop { ", 0), 0u) << debug;
  const auto at = [&](std::string_view key) { return debug.find(key); };
  const char* order[] = {"fetch_mode: ",  "output_shape: ", "output_element_type: ", "sequencer: ",
                         "padding: ",     "conversion: ",   "custom_bases: ",        "fetch_size_mode: "};
  // Neighbouring keys are compared by first occurrence, which fixes the order of the printed
  // members without fixing the values between them.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) EXPECT_LT(at(order[i]), at(order[i + 1])) << order[i];
  EXPECT_THAT(debug, HasSubstr("broadcast_bitmap: BroadcastBitmap(5)"));
  EXPECT_THAT(debug, HasSubstr("zero_point: Static(-3)"));
  EXPECT_THAT(debug, HasSubstr("output_shape: " + base::debug_string(*f.output_shape())));
  EXPECT_THAT(debug, ::testing::Not(HasSubstr("is_main_context")));

  // A shape that fails aborts the debug form.
  config::ScopedGlobalConfig other(embedded_config(ChipId::Sarovind4pe));
  FetchSequencer failing = f;
  failing.output_partitioning_shape.reset();
  // The record printed well under the first chip. Here its derived shape does not fit the second
  // chip, and debug_string has no error result to return, so the failure surfaces as a panic.
  EXPECT_THAT(panic_message([&] { (void)base::debug_string(failing); }),
              HasSubstr("invalid partitioning shape volume"));
  EXPECT_EQ(events::fetch_network, "tu_ops::sarovind::fetch_network");
}

// Covers the alternatives that the full record leaves out, since a variant member can hold only
// one at a time. No config scope is opened, because reading and writing JSON does not derive a
// shape.
TEST(FetchSequencer, RoundTripsEveryVariant) {
  std::vector<FetchSequencer> records;
  // Gives each edit a fresh base record, so that changes made for one case do not leak into the
  // next.
  const auto with = [&](auto edit) {
    FetchSequencer f = fetch_sequencer(64, {4, 8}, {8, 1}, 8);
    edit(f);
    records.push_back(std::move(f));
  };
  with([](FetchSequencer& f) { f.fetch_mode = fetch::TableLookUp{{0, 255}, type(ElementKind::Int8), 2}; });
  with([](FetchSequencer& f) {
    fetch::TensorLoopWithZeropoints loop{type(ElementKind::RawInt9), {},
                                         tensor::Buffer::from_bytes(std::vector<std::uint8_t>{9})};
    loop.zero_points_shape.tail_shape.inner = {TaggedAxis{label("b"), 8}};
    f.fetch_mode = loop;
  });
  with([](FetchSequencer& f) {
    f.fetch_mode = fetch::MultipleTableLookUp{{{1}, {2, 3}}, type(ElementKind::Float16), label("a"), 4};
    f.fetch_size_mode = base::Unit<"PreserveTailAlignmentAndFetchDummy">{};
  });
  with([](FetchSequencer& f) {
    // 4294967295 is the largest pad value that fits 32 unsigned bits, one below the value refused
    // in the malformed cases.
    f.padding = fetch::AllSlice{
        fetch::LastAxisPad{4294967295U, label("b"), {}, fetch::PadAllValidAxis{1}, fetch::FixedValidCount{{2}}, false}};
    f.conversion = fetch::DequantizePerTensor{base::Unit<"Dynamic">{}, type(ElementKind::Float32)};
    f.fetch_size_mode = fetch::TargetTailAlignment{8};
  });
  with([](FetchSequencer& f) {
    f.conversion = fetch::DequantizePerAxis{type(ElementKind::Bfloat16), label("a")};
    f.fetch_size_mode = fetch::PreserveValidFlits{64};
  });
  for (const FetchSequencer& f : records) {
    const std::string json = base::to_json(f);
    const auto back = read<FetchSequencer>(json);
    ASSERT_TRUE(back) << json << ": " << back.error().text();
    EXPECT_EQ(*back, f) << json;
    EXPECT_EQ(base::to_json(*back), json);
  }
}

TEST(FetchTypeConversion, ClassifiesPairsByKind) {
  struct Case {
    ElementKind input, output;
    FetchTypeConversion expected;
  };
  // The conversion follows the storage kind, not the exact type. Int8 to RawInt8 changes only the
  // label and counts as None, Bool is treated like Int8, and DoubleInt4 is treated like Int4.
  const Case cases[] = {
      {ElementKind::Int8, ElementKind::RawInt8, FetchTypeConversion::None},
      {ElementKind::RawInt32, ElementKind::Int32, FetchTypeConversion::None},
      {ElementKind::Bool, ElementKind::Int32, FetchTypeConversion::Int8ToInt32},
      {ElementKind::DoubleInt4, ElementKind::RawInt9, FetchTypeConversion::Int4ToInt9},
      {ElementKind::Int4, ElementKind::RawInt32, FetchTypeConversion::Int4ToInt32},
      {ElementKind::Float8e5m2, ElementKind::Bfloat16, FetchTypeConversion::Fp8e5m2ToBf16},
  };
  for (const Case& c : cases) {
    const auto kind = fetch_type_conversion(type(c.input), type(c.output));
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, c.expected) << base::enum_name(c.input);
  }
  EXPECT_EQ(fetch_type_conversion(type(ElementKind::Float32), type(ElementKind::Float16)).error().message(),
            "unsupported fetch type conversion Float32, Float16");
  // Only the start is matched, because Int8 prints its quantization info inside the message,
  // unlike the float kinds above.
  EXPECT_THAT(fetch_type_conversion(type(ElementKind::Int8), type(ElementKind::Float32)).error().message(),
              HasSubstr("unsupported fetch type conversion Int8 { quantization_info: "));
}

TEST(FetchSequencer, ConversionKind) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  FetchSequencer f = fetch_sequencer(64, {8}, {1}, 8);
  EXPECT_EQ(*f.conversion_kind(), FetchTypeConversion::None);
  // Asking for a conversion to a type of the same kind is refused: when nothing is to be
  // converted, the conversion member itself has to be None.
  f.conversion = fetch::DequantizePerTensor{{}, type(ElementKind::Int8)};
  EXPECT_EQ(f.conversion_kind().error().message(), "should be FetchConversion::None");
  f.conversion = fetch::DequantizePerAxis{type(ElementKind::RawInt32), label("a")};
  EXPECT_EQ(*f.conversion_kind(), FetchTypeConversion::Int8ToInt32);
  EXPECT_EQ(f.output_element_type(), type(ElementKind::RawInt32));
  // A lookup converts from its value type.
  f.fetch_mode = fetch::TableLookUp{{1, 2}, type(ElementKind::Float16), 1};
  // The per-axis conversion to RawInt32 set above is still in place, so the lookup's Float16
  // values now meet an integer target. Changing the fetch mode alone is thus enough to turn a
  // valid record into a refused one.
  EXPECT_EQ(f.input_element_type(), type(ElementKind::Float16));
  EXPECT_THAT(f.conversion_kind().error().message(), HasSubstr("unsupported fetch type conversion Float16, RawInt32"));
  f.conversion = fetch::DequantizePerTensor{{}, type(ElementKind::Float32)};
  EXPECT_EQ(*f.conversion_kind(), FetchTypeConversion::Fp16ToFp32);
}

// With this loop the output type comes from the loop itself, not from the conversion member. The
// outcome depends on the chip, so each block opens its own scope.
TEST(FetchSequencer, ZeroPointLoopsNeedTheSVariant) {
  FetchSequencer f = fetch_sequencer(64, {8}, {1}, 8, ElementKind::RawInt4);
  f.fetch_mode = fetch::TensorLoopWithZeropoints{type(ElementKind::RawInt9), {}, {}};
  {
    config::ScopedGlobalConfig scope(embedded_config(ChipId::SarovindS));
    EXPECT_EQ(*f.conversion_kind(), FetchTypeConversion::Int4ToInt9);
    EXPECT_EQ(f.output_element_type(), type(ElementKind::RawInt9));
    FetchSequencer not_yet = f;
    not_yet.sequencer.element_type = type(ElementKind::Int8);
    // An Int8 input under this loop panics, whereas a conversion set beside the loop, as below,
    // comes back as an error result. Callers have to expect both kinds of failure.
    EXPECT_EQ(panic_message([&] { (void)not_yet.conversion_kind(); }), "not yet implemented");
    FetchSequencer converting = f;
    converting.conversion = fetch::DequantizePerAxis{type(ElementKind::Float32), label("a")};
    EXPECT_EQ(converting.conversion_kind().error().message(),
              "Expect FetchConversion::None, but DequantizePerAxis { element_type: Float32, axis: " +
                  base::debug_string(label("a")) + " } was set");
  }
  {
    config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
    // The record has the same disallowed conversion as the one above, but the message is about the
    // chip. The chip check therefore comes before the conversion check.
    f.conversion = fetch::DequantizePerAxis{type(ElementKind::Float32), label("a")};
    EXPECT_EQ(f.conversion_kind().error().message(), "currently only support sarovind-s");
  }
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Keltis));
  EXPECT_EQ(panic_message([&] { (void)f.conversion_kind(); }), "not implemented: keltis is deprecated");
}

TEST(FetchSequencer, OutputShapeChecksTheSramWord) {
  // A lookup of 4-byte values whose target tail holds `tail` elements.
  const auto lookup = [](std::vector<std::uint64_t> sizes, std::vector<std::int64_t> strides, std::uint64_t alignment) {
    FetchSequencer f = fetch_sequencer(64, sizes, strides, alignment);
    f.fetch_mode = fetch::TableLookUp{{0}, type(ElementKind::Float32), 1};
    return f;
  };
  struct Case {
    // The width is in bytes while the shapes count elements. A width of 32 with 4-byte values
    // gives a word of 8 elements, and a width of 8 gives a word of 2.
    std::uint32_t sram_access_width;
    FetchSequencer f;
    std::string error;  // empty: passes
  };
  // The slice holds 2 * 12 = 24 elements, which is three words of 8, so it passes although its
  // alignment of 4 is not a multiple of 8. With 12 elements, as in the next record, the last word
  // would be half full.
  FetchSequencer custom_24 = lookup({2, 12}, {12, 1}, 4);
  custom_24.fetch_size_mode = fetch::CustomFetchSize{8};
  FetchSequencer custom_12 = lookup({12}, {1}, 4);
  custom_12.fetch_size_mode = fetch::CustomFetchSize{8};
  FetchSequencer wide = lookup({12}, {1}, 4);
  // A Float64 value takes 8 bytes, so not even one fits the 4-byte word of its case.
  wide.fetch_mode.get<fetch::TableLookUp>().value_type = type(ElementKind::Float64);
  const Case cases[] = {
      {32, lookup({48}, {1}, 16), ""},
      {8, lookup({12}, {1}, 4), ""},
      {32, lookup({12}, {1}, 4), "output_shape should be aligned to sram_access_width"},
      {32, custom_24, ""},
      {32, custom_12, "slice volume of output shape should be multiple of word size"},
      {4, wide, "element type Float64 does not fill sram_access_width (4 bytes) with whole elements"},
  };
  for (const Case& c : cases) {
    // The width is read from the global config, so each case installs a changed copy of the chip's
    // config before it asks for the shape.
    config::ScopedGlobalConfig scope(chip_with(ChipId::Sarovind, [&](config::Config& k) {
      k.sram_access_width = c.sram_access_width;
    }));
    const auto shape = c.f.output_shape();
    if (c.error.empty()) {
      EXPECT_TRUE(shape) << shape.error().message();
    } else {
      // The placeholder text stands for success, so an unexpected pass shows up as a plain
      // mismatch and error() is not called on a result that holds a shape.
      EXPECT_EQ(shape ? "<passes>" : shape.error().message(), c.error);
    }
  }
  // The custom fetch size regroups the slice at the word of 8 elements.
  config::ScopedGlobalConfig scope(chip_with(ChipId::Sarovind, [](config::Config& k) { k.sram_access_width = 32; }));
  // The innermost axis of 12 is not a multiple of 8, so the tail takes in the axis of 2 as well
  // and nothing stays in the slice part. The alignment becomes the word, 8, in place of the 4 that
  // was asked for.
  const auto regrouped = custom_24.output_shape();
  ASSERT_TRUE(regrouped) << regrouped.error().message();
  EXPECT_EQ(axis_sizes(regrouped->in_slice_shape), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(axis_sizes(regrouped->tail_shape), (std::vector<std::uint64_t>{2, 12}));
  EXPECT_EQ(regrouped->tail_shape_alignment, 8u);
}

TEST(FetchSequencer, OutputShapeRescalesDoubleInt4TailsAndTakesTheOutputPartitioning) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // Going from DoubleInt4 to RawInt9 doubles the element count: the tail of 16 and its alignment
  // of 16 both become 32.
  FetchSequencer widen = fetch_sequencer(64, {4, 16}, {16, 1}, 16, ElementKind::DoubleInt4);
  widen.conversion = fetch::DequantizePerTensor{{}, type(ElementKind::RawInt9)};
  const auto doubled = widen.output_shape();
  ASSERT_TRUE(doubled) << doubled.error().message();
  EXPECT_EQ(axis_sizes(doubled->tail_shape), (std::vector<std::uint64_t>{32}));
  EXPECT_EQ(doubled->tail_shape_alignment, 32u);

  // The opposite direction halves both, from 16 to 8.
  FetchSequencer pack = fetch_sequencer(64, {4, 16}, {16, 1}, 16, ElementKind::RawInt4);
  pack.conversion = fetch::DequantizePerTensor{{}, type(ElementKind::DoubleInt4)};
  const auto halved = pack.output_shape();
  ASSERT_TRUE(halved) << halved.error().message();
  EXPECT_EQ(axis_sizes(halved->tail_shape), (std::vector<std::uint64_t>{8}));
  EXPECT_EQ(halved->tail_shape_alignment, 8u);
  // Halving needs an alignment that divides by 2. The axis of 6 would halve evenly, so it is the
  // alignment of 3 that is refused.
  pack.sequencer.target_tail_shape_alignment = 3;
  pack.sequencer.projection.axes = {{label("a"), 6, 1}};
  EXPECT_EQ(pack.output_shape().error().message(), "tail_shape_alignment 3 should be multiple of scale factor 2");

  FetchSequencer moved = fetch_sequencer(64, {4, 16}, {16, 1}, 16);
  // The two axes multiply to 64, the same volume as the partitioning that they replace.
  moved.output_partitioning_shape = shape::TaggedShape{{TaggedAxis{label("x"), 8}, TaggedAxis{label("y"), 8}}};
  EXPECT_EQ(moved.output_shape()->partitioning_shape, *moved.output_partitioning_shape);
  // The target shape's failure is the result.
  config::ScopedGlobalConfig other(embedded_config(ChipId::Sarovind4pe));
  EXPECT_THAT(moved.output_shape().error().long_text(), HasSubstr("invalid partitioning shape volume"));
}

}  // namespace
}  // namespace npu::tu_ops
