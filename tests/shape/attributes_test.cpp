// The operator attribute records: stored forms, readers, text forms and the
// slice-range check of the last-axis paddings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../multishape/helpers.hpp"
#include "helpers.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/access.hpp"
#include "npu/shape/attributes.hpp"
#include "npu/shape/broadcast_kind.hpp"
#include "npu/shape/bundle.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape {
namespace {

using namespace npu::shape::testing;

// Compares text with text, so `json` must already be in the writer's exact form: same key order,
// no spaces, floats with a fraction. A failed `ASSERT_TRUE` returns from this helper alone; the
// calling test goes on with its next line.
template <class T>
void expect_round_trip(const std::string& json) {
  auto value = read<T>(json);
  ASSERT_TRUE(value) << json << ": " << value.error().text();
  EXPECT_EQ(base::to_json(*value), json);
}

TEST(AttributeJson, StoredFormsWriteBackUnchanged) {
  expect_round_trip<element::PadValue>(R"("Zero")");
  expect_round_trip<element::PadValue>(R"("Min")");
  // The largest unsigned 64-bit value. A detour through a double would round it to
  // 18446744073709551616, so the round trip shows that integers stay exact.
  expect_round_trip<element::PadValue>(R"({"Custom":18446744073709551615})");
  expect_round_trip<PadAxisInfo>(R"({"offset":3,"size":5,"slices_to_pad":{"start":0,"end":4}})");
  // The list type is stored as a bare array with no enclosing object, which is why `{"infos":[]}`
  // is refused in the reader test below.
  expect_round_trip<PadAxisInfos>(R"([{"offset":0,"size":1,"slices_to_pad":{"start":6,"end":8}}])");
  expect_round_trip<PadAxisInfos>("[]");
  expect_round_trip<PadInfo>(
      R"({"pad_value":{"Custom":255},"pad_axis_infos":[{"offset":1,"size":2,"slices_to_pad":{"start":0,"end":1}}]})");
  expect_round_trip<GeneralPadding>(R"({"begin":1,"end":2})");
  expect_round_trip<Padding>(R"({"top":1,"left":2,"bottom":3,"right":4})");
  expect_round_trip<HeightWidth>(R"({"height":2,"width":1})");
  expect_round_trip<Clipping>(R"({"min":-0.5,"max":6.0})");
}

TEST(AttributeJson, ReaderRules) {
  struct Case {
    std::string json;
    std::string read_back;  // the text written back, or the error
  };
  // The `type_identity` argument carries T, so a call can name the type by passing a tag instead
  // of spelling out the lambda's template operator. Success and failure both become text, which
  // lets one table hold both.
  auto outcome = []<class T>(std::type_identity<T>, const std::string& json) {
    auto r = read<T>(json);
    return r ? base::to_json(*r) : r.error().text();
  };
  // A variant without content may also come as an object key, and whatever stands under that key
  // is ignored: `{"Zero":[1,2]}` reads as Zero. `Custom` needs content that is an unsigned
  // integer, so -1 is out of bounds while 1.5 is a failed conversion.
  const std::vector<Case> pad_values = {
      {R"({"Zero":[1,2]})", R"("Zero")"},
      {R"({"Min":null})", R"("Min")"},
      {R"({"Custom":255})", R"({"Custom":255})"},
      {R"("Custom")", "missing enum variant content"},
      {R"({"Custom":-1})", "value is out of bounds"},
      {R"({"Custom":1.5})", "conversion not supported"},
      {R"("Max")", "unknown enum variant"},
      {"3", "invalid value (enum variant expected)"},
  };
  for (const auto& c : pad_values) EXPECT_EQ(outcome(std::type_identity<element::PadValue>{}, c.json), c.read_back) << c.json;
  // Integers are accepted for the float bounds and written back with a fraction, 0 as 0.0.
  // 18446744073709551615 has no exact double; the nearest is 2^64, hence 1.8446744073709552e19.
  const std::vector<Case> clippings = {
      {R"({"min":0,"max":6.5})", R"({"min":0.0,"max":6.5})"},
      {R"({"min":-3,"max":18446744073709551615})", R"({"min":-3.0,"max":1.8446744073709552e19})"},
      {R"({"min":null,"max":6})", "field errors (min: invalid value (number expected))"},
      {R"({"max":6})", "field errors (min: missing field)"},
      {R"([0,6])", "invalid value (object expected)"},
  };
  for (const auto& c : clippings) EXPECT_EQ(outcome(std::type_identity<Clipping>{}, c.json), c.read_back) << c.json;
  // Unknown keys such as `extra` are dropped on reading. Field errors are gathered instead of
  // stopping at the first: the last case reports offset, size and the nested missing `end` in one
  // message.
  const std::vector<Case> infos = {
      {R"([{"offset":1,"size":2,"slices_to_pad":{"start":0,"end":1},"extra":true}])",
       R"([{"offset":1,"size":2,"slices_to_pad":{"start":0,"end":1}}])"},
      {R"({"infos":[]})", "invalid value (array expected)"},
      {R"([{"offset":-1,"size":"2","slices_to_pad":{"start":0}}])",
       "field errors (offset: value is out of bounds, size: invalid value (unsigned integer expected), "
       "slices_to_pad: field errors (end: missing field))"},
  };
  for (const auto& c : infos) EXPECT_EQ(outcome(std::type_identity<PadAxisInfos>{}, c.json), c.read_back) << c.json;
  EXPECT_EQ(outcome(std::type_identity<PadInfo>{}, R"({"pad_value":"Zero"})"),
            "field errors (pad_axis_infos: missing field)");
}

// JSON has no infinity or NaN, so both are written as null, and the reader refuses null for a
// number. A Clipping with such a bound can therefore be written but not read back.
TEST(AttributeJson, ClippingBoundsThatAreNoNumberAreWrittenAsNull) {
  const Clipping open{-std::numeric_limits<double>::infinity(), std::nan("")};
  const std::string json = base::to_json(open);
  EXPECT_EQ(json, R"({"min":null,"max":null})");
  EXPECT_FALSE(read<Clipping>(json).has_value());
}

TEST(AttributeText, DisplayAndDebugForms) {
  // The display form drops the fraction of a whole number, while the debug form further down keeps
  // it: 6 against 6.0. Large values are spelled out in digits, without an exponent.
  EXPECT_EQ(base::display_string(Clipping{0, 6}), "(Min: 0, Max: 6)");
  EXPECT_EQ(base::display_string(Clipping{-0.25, 1e20}), "(Min: -0.25, Max: 100000000000000000000)");
  EXPECT_EQ(base::display_string(Clipping{-std::numeric_limits<double>::infinity(), std::nan("")}),
            "(Min: -inf, Max: NaN)");
  EXPECT_EQ(base::display_string(HeightWidth{2, 1}), "(H: 2, W: 1)");
  EXPECT_EQ(base::debug_string(Clipping{0, 6}), "Clipping { min: 0.0, max: 6.0 }");
  EXPECT_EQ(base::debug_string(Padding{1, 2, 3, 4}), "Padding { top: 1, left: 2, bottom: 3, right: 4 }");
  // The debug form shows a custom pad value in hexadecimal, 255 as 0xff, whereas its JSON form is
  // decimal.
  EXPECT_EQ(base::debug_string(PadInfo{element::PadValue::custom(255), PadAxisInfos{{PadAxisInfo{1, 2, {0, 4}}}}}),
            "PadInfo { pad_value: Custom(0xff), pad_axis_infos: PadAxisInfos([PadAxisInfo { offset: 1, size: 2, "
            "slices_to_pad: SliceRange { start: 0, end: 4 } }]) }");
}

TEST(PadAxisInfosCheck, SliceRangesAgainstEightSlices) {
  config::Config eight = config::embedded_config(config::ChipId::SarovindS);
  eight.num_slices = 8;
  // `validate` takes no slice count, so the limit of eight reaches it through the global config.
  // The scope object has to live until the last case has run.
  config::ScopedGlobalConfig scope(eight);
  struct Case {
    std::vector<SliceRange> ranges;
    std::string outcome;  // "ok" or the message
  };
  const std::string empty = "PadAxisInfos: explicitly specified LastAxisPad should be applied to at least one slice";
  const std::string exceeds = "PadAxisInfos: slices_to_pad should not exceed num_slices";
  const std::string overlap = "PadAxisInfos: slices_to_pad should not overlap";
  // Ranges are half-open: {0, 4} and {4, 8} touch without overlapping, and an end of 8 is allowed
  // while 9 is not. The order of the checks shows in the mixed cases: {9, 9} counts as empty
  // although it lies past the limit, and {0, 4}, {2, 10} exceeds before it overlaps.
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{{0, 4}, {4, 8}}, "ok"},
      {{{6, 8}, {0, 2}}, "ok"},
      {{{0, 4}, {3, 8}}, overlap},
      {{{3, 8}, {0, 4}}, overlap},
      {{{0, 9}}, exceeds},
      {{{0, 4}, {2, 10}}, exceeds},
      {{{5, 5}}, empty},
      {{{9, 9}}, empty},
      {{{6, 5}}, empty},
      // Entries with the same start keep their list order: the first decides.
      {{{1, 3}, {0, 2}, {1, 1}}, overlap},
      {{{1, 1}, {1, 3}, {0, 2}}, empty},
  };
  for (const Case& c : cases) {
    PadAxisInfos infos;
    for (const SliceRange& r : c.ranges) infos.infos.push_back(PadAxisInfo{0, 1, r});
    // The check has to consider the ranges by start, yet the caller's list must keep its own
    // order. The copy is compared after `validate` to hold it to that, on failure as well as on
    // success.
    const PadAxisInfos before = infos;
    auto r = infos.validate();
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << base::debug_string(infos);
    EXPECT_EQ(infos, before);
  }
}

// The same reduction to text as the lambda above, but as a function template, so the type can be
// written explicitly at the call.
template <class T>
std::string outcome_of(const std::string& json) {
  auto r = read<T>(json);
  return r ? base::to_json(*r) : r.error().text();
}

TEST(BundleJson, FormsAndReaders) {
  // The second base is the largest signed 64-bit value and must come back digit for digit.
  // Negative bases and strides are valid, sizes are not signed.
  expect_round_trip<Bundle>(R"({"bases":[-4,9223372036854775807],"axes":[{"tag":{"Label":{"inner":{"inner":"W"}}},"size":8,"strides":[1,-2]}]})");
  expect_round_trip<BundleAxis>(R"({"tag":"Broadcast","size":0,"strides":[0,0]})");
  expect_round_trip<Bundle>(R"({"bases":[0,0],"axes":[]})");
  struct Case {
    std::string json;
    std::string outcome;
  };
  // `bases` needs at least two elements: a third is dropped without an error, while one alone is
  // refused with the same text as an object. 9223372036854775808 is one above the signed maximum
  // and so out of bounds.
  const std::vector<Case> cases = {
      {R"({"bases":[1,2,3],"axes":[],"note":1})", R"({"bases":[1,2],"axes":[]})"},
      {R"({"bases":[0],"axes":[]})", "field errors (bases: invalid value (an array of length 2 expected))"},
      {R"({"bases":{"0":1},"axes":[]})", "field errors (bases: invalid value (an array of length 2 expected))"},
      {R"({"bases":[0,9223372036854775808],"axes":[]})", "field errors (bases: value is out of bounds)"},
      {R"({"axes":[]})", "field errors (bases: missing field)"},
      {R"({"bases":[0,0],"axes":[{"tag":"None","size":-1,"strides":["1",2]}]})",
       "field errors (axes: field errors (size: value is out of bounds, strides: invalid value (integer expected)))"},
      // A float is no integer: the shared reading rule's text.
      {R"({"bases":[0,0],"axes":[{"tag":"None","size":1,"strides":[1.5,2]}]})",
       "field errors (axes: field errors (strides: conversion not supported))"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of<Bundle>(c.json), c.outcome) << c.json;
  EXPECT_EQ(base::debug_string(Bundle{{1, 2}, {BundleAxis{axis::AxisTag::dummy(), 3, {4, 5}}}}),
            "Bundle { bases: [1, 2], axes: [BundleAxis { tag: Dummy, size: 3, strides: [4, 5] }] }");
}

// Each axis holds two strides, and the side number selects one of them for the whole list. Side 0
// gives H 16 and W 1, side 1 gives H -1 and W 8; labels and sizes are the same on both.
TEST(BundleSides, EachSideTakesItsOwnStrides) {
  const std::vector<BundleAxis> axes = {{lbl("H"), 2, {16, -1}}, {lbl("W"), 4, {1, 8}}};
  EXPECT_EQ(bundle_side_axes(axes, 0), (std::vector<StridedAxis>{sa("H", 2, 16), sa("W", 4, 1)}));
  EXPECT_EQ(bundle_side_axes(axes, 1), (std::vector<StridedAxis>{sa("H", 2, -1), sa("W", 4, 8)}));
  // The side is checked when an axis's strides are indexed and not up front, so an empty list
  // accepts even side 5, while side 2 aborts once there is an axis to read.
  EXPECT_TRUE(bundle_side_axes({}, 5).empty());
  EXPECT_EQ(npu::testing::panic_message([&] { (void)bundle_side_axes(axes, 2); }),
            "index out of bounds: the len is 2 but the index is 2");
}

TEST(BroadcastKindJson, FormsAndReaders) {
  // Direct is the kind here without content and is stored as a plain string; the others are
  // objects with one key. The entries cover `tile_label` both as null and as a label.
  for (const char* stored : {
           R"("Direct")",
           R"({"Transpose":{"dim0_volume":4,"dim1_volume":8}})",
           R"({"Dim0Broadcast":{"dim0_volume":1,"dim1_volume":2,"dim0_chunk_volume":3,"tile_label":null}})",
           R"({"Dim1Broadcast":{"dim0_volume":1,"dim1_volume":2,"dim0_chunk_volume":3,"tile_label":{"inner":"T"}}})",
           R"({"InterTranspose":{"dim0_volume":4,"dim1_volume":8,"dim0_chunk_volume":2}})",
           R"({"TransposedDim1Broadcast":{"dim0_volume":1,"dim1_volume":2,"dim0_chunk_volume":3,"tile_label":null}})",
           R"({"Dim1Leftward":{"dim0_volume":1,"dim1_volume":2}})",
           R"({"Dim1Rightward":{"dim0_volume":1,"dim1_volume":2}})",
           R"({"CustomDim1Broadcast":{"broadcast_axes":[{"class_stride":8,"size":4,"slice_size":2}],"dim0_chunk_volume":1}})",
       }) {
    expect_round_trip<BroadcastKind>(stored);
  }
  // The custom form holds two shapes in their own stored form.
  BroadcastKind custom(broadcast_kinds::CustomBroadcast{multi_shape_fixture(), multishape::MultiShape{}});
  const std::string custom_text = base::to_json(custom);
  // Checking the prefix alone keeps this test independent of how the fixture shape is written. The
  // two lines after it cover the rest, once as text and once as a value.
  EXPECT_TRUE(custom_text.starts_with(R"({"CustomBroadcast":{"target_partitioning_shape":{"shape":)")) << custom_text;
  expect_round_trip<BroadcastKind>(custom_text);
  EXPECT_EQ(*read<BroadcastKind>(custom_text), custom);

  struct Case {
    std::string json;
    std::string outcome;
  };
  // The closing brace is left off on purpose, so that a case can either close the object at once
  // or append a `tile_label` first.
  const std::string dim0 = R"({"dim0_volume":1,"dim1_volume":2,"dim0_chunk_volume":3)";
  // With two variant keys in one object Transpose is taken in either order, and the incomplete
  // Dim0Broadcast beside it raises no error. `tile_label` may be null but not absent: the case
  // that closes `dim0` right away fails with a missing field.
  const std::vector<Case> cases = {
      {R"({"Direct":{"x":1}})", R"("Direct")"},
      {R"({"Direct":null})", R"("Direct")"},
      {R"("Transpose")", "missing enum variant content"},
      {R"("Custom")", "unknown enum variant"},
      {R"(1)", "invalid value (enum variant expected)"},
      {R"({"Transpose":{"dim0_volume":1,"dim1_volume":2},"Dim0Broadcast":{}})",
       R"({"Transpose":{"dim0_volume":1,"dim1_volume":2}})"},
      {R"({"Dim0Broadcast":{},"Transpose":{"dim0_volume":1,"dim1_volume":2}})",
       R"({"Transpose":{"dim0_volume":1,"dim1_volume":2}})"},
      {R"({"Dim0Broadcast":)" + dim0 + "}}", "field errors (tile_label: missing field)"},
      {R"({"Dim0Broadcast":)" + dim0 + R"(,"tile_label":"T"}})",
       "field errors (tile_label: invalid value (object expected))"},
      {R"({"Transpose":[]})", "invalid value (object expected)"},
      {R"({"CustomDim1Broadcast":{"broadcast_axes":[{"class_stride":8,"size":4}],"dim0_chunk_volume":1}})",
       "field errors (broadcast_axes: field errors (slice_size: missing field))"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of<BroadcastKind>(c.json), c.outcome) << c.json;

  EXPECT_EQ(base::debug_string(*read<BroadcastKind>(R"({"Dim0Broadcast":)" + dim0 + R"(,"tile_label":{"inner":"T"}}})")),
            "Dim0Broadcast { dim0_volume: 1, dim1_volume: 2, dim0_chunk_volume: 3, tile_label: Some(AxisTagLabel { inner: \"T\" }) }");
  EXPECT_EQ(base::debug_string(BroadcastKind(broadcast_kinds::CustomDim1Broadcast{{{8, 4, 2}}, 1})),
            "CustomDim1Broadcast { broadcast_axes: [CustomBroadcastAxisInfo { class_stride: 8, size: 4, slice_size: 2 }], "
            "dim0_chunk_volume: 1 }");
  EXPECT_EQ(base::debug_string(BroadcastPattern{BroadcastPatternKind::Custom, 2, 16}),
            "BroadcastPattern { kind: Custom, dim0_volume: 2, dim1_volume: 16 }");
  // Pins the number behind this enumerator, so inserting or reordering enumerators ahead of it
  // fails here.
  EXPECT_EQ(static_cast<int>(BroadcastPatternKind::TransposedDim1Broadcast), 9);
}

// Eight slices for the patterns below.
config::Config eight_slices() {
  // The embedded config is copied and changed, which leaves the embedded one as it was. Callers
  // install the result through a `ScopedGlobalConfig`.
  config::Config c = config::embedded_config(config::ChipId::SarovindS);
  c.num_slices = 8;
  return c;
}

// These kinds resolve from their own fields, plus the slice count for Direct, which gives (8, 1).
// The input shape is passed because `resolve` requires it; the expected volumes do not derive from
// it.
TEST(BroadcastKindResolve, EveryKindButTheProjectedOne) {
  config::ScopedGlobalConfig scope(eight_slices());
  namespace b = broadcast_kinds;
  using K = BroadcastPatternKind;
  const multishape::MultiShape input = multi_shape_fixture();
  const axis::AxisTagLabel t{"T"};
  struct Case {
    BroadcastKind kind;
    BroadcastPattern expected;
  };
  // Worked values for the custom rows: strides 8 and 2 with first size 4 give 2 and 8 x 4 / 2 =
  // 16. With 7 x 3 = 21 over 2 the division truncates to 10. A single axis is both first and last,
  // so {6, 1} gives 6 and 6 / 6 = 1.
  const std::vector<Case> cases = {
      {BroadcastKind::Direct{}, {K::Direct, 8, 1}},
      {b::Transpose{3, 5}, {K::Transpose, 3, 5}},
      {b::Dim0Broadcast{3, 5, 7, t}, {K::Dim0Broadcast, 3, 5}},
      {b::Dim1Broadcast{3, 5, 7, std::nullopt}, {K::Dim1Broadcast, 3, 5}},
      // The chunk volume takes no part.
      {b::InterTranspose{4, 8, 99}, {K::InterTranspose, 4, 8}},
      {b::TransposedDim1Broadcast{3, 5, 7, t}, {K::TransposedDim1Broadcast, 3, 5}},
      {b::Dim1Leftward{3, 5}, {K::Dim1Leftward, 3, 5}},
      {b::Dim1Rightward{3, 5}, {K::Dim1Rightward, 3, 5}},
      // The last class stride, then the first class stride x size over it.
      {b::CustomDim1Broadcast{{{8, 4, 1}, {2, 4, 1}}, 1}, {K::Custom, 2, 16}},
      {b::CustomDim1Broadcast{{{7, 3, 1}, {2, 9, 1}}, 1}, {K::Custom, 2, 10}},
      {b::CustomDim1Broadcast{{{6, 1, 1}}, 1}, {K::Custom, 6, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind.resolve(input), c.expected) << base::debug_string(c.kind);
    // `resolves_to_custom` has to agree with the pattern kind that `resolve` returns; in this
    // table that is true for CustomDim1Broadcast alone.
    EXPECT_EQ(c.kind.resolves_to_custom(input), c.kind.is<b::CustomDim1Broadcast>()) << base::debug_string(c.kind);
  }

  const auto abort_of = [&](const BroadcastKind& kind) {
    return npu::testing::panic_message([&] { (void)kind.resolve(input); });
  };
  // Three inputs for which the formula has no answer: no axes and thus no last stride, a last
  // stride of zero as divisor, and 2^40 x 2^40 = 2^80, which does not fit 64 bits. Each aborts
  // instead of returning a wrapped or invented volume.
  EXPECT_EQ(abort_of(b::CustomDim1Broadcast{{}, 1}), "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(abort_of(b::CustomDim1Broadcast{{{8, 4, 1}, {0, 4, 1}}, 1}), "attempt to divide by zero");
  EXPECT_EQ(abort_of(b::CustomDim1Broadcast{{{1ULL << 40, 1ULL << 40, 1}, {1, 1, 1}}, 1}),
            "attempt to multiply with overflow");
}

TEST(BroadcastKindResolve, CustomBroadcastFromTheProjectionOfTheInput) {
  config::ScopedGlobalConfig scope(eight_slices());
  using K = BroadcastPatternKind;
  using multishape::testing::ax;
  // Builds a shape with axes in the Partitioning class and no other, the class that the target
  // shape of a custom broadcast uses too.
  const auto partitioning = [](std::vector<multishape::MultiShapeAxis> axes) {
    multishape::MultiShape s;
    s.shape[multishape::AxisClass::Partitioning] = std::move(axes);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<axis::TaggedAxis> target;
    std::vector<axis::TaggedAxis> in_slice;
    multishape::MultiShape input;
    BroadcastPattern expected;
  };
  // The input is what decides between the patterns. In the transposed rows it lists W before H, so
  // H's size sets W's step: size 2 gives step 2, which meets target H 2 and yields Transpose (2,
  // 4), while size 3 gives step 3 and falls back to Custom (8, 1). Target axis B is not in the
  // input and so counts as broadcast, its volume 2 matching the in-slice C.
  const std::vector<Case> cases = {
      {"one Contiguous axis, no in-slice volume", {ta("N", 8)}, {}, partitioning({ax("N", 1, 8)}), {K::Direct, 1, 1}},
      {"a broadcast volume other than the in-slice volume", {ta("N", 8)}, {ta("C", 2)}, partitioning({ax("N", 1, 8)}),
       {K::Custom, 1, 1}},
      {"a target axis the input lacks is broadcast", {ta("N", 8)}, {ta("C", 8)}, partitioning({ax("H", 1, 2)}),
       {K::Dim0Broadcast, 8, 1}},
      {"transposed", {ta("H", 2), ta("W", 4)}, {}, partitioning({ax("W", 1, 4), ax("H", 1, 2)}),
       {K::Transpose, 2, 4}},
      {"transposed, the step missing the size", {ta("H", 2), ta("W", 4)}, {},
       partitioning({ax("W", 1, 4), ax("H", 1, 3)}), {K::Custom, 8, 1}},
      {"broadcast, then transposed", {ta("B", 2), ta("W", 4)}, {ta("C", 2)},
       partitioning({ax("W", 1, 4), ax("X", 1, 2)}), {K::TransposedDim1Broadcast, 2, 4}},
      {"broadcast, then transposed, the step missing the size", {ta("B", 2), ta("W", 4)}, {ta("C", 2)},
       partitioning({ax("W", 1, 4), ax("X", 1, 3)}), {K::Custom, 8, 1}},
  };
  for (const Case& c : cases) {
    const BroadcastKind kind = BroadcastKind::custom_broadcast(c.target, c.in_slice);
    EXPECT_EQ(kind.resolve(c.input), c.expected) << c.what;
    EXPECT_EQ(kind.resolves_to_custom(c.input), c.expected.kind == K::Custom) << c.what;
  }
  // A projection that fails aborts.
  multishape::MultiShape unslid = partitioning(
      {multishape::testing::unslide({ax("N", 1, 2), ax("N", 1, 4)}, {1, 1})});
  // The kind is built from shapes directly, since `custom_broadcast` takes plain tagged axes and
  // could not carry the unslid axis that makes the projection fail.
  const BroadcastKind failing(broadcast_kinds::CustomBroadcast{std::move(unslid), partitioning({})});
  EXPECT_EQ(npu::testing::panic_message([&] { (void)failing.resolve(partitioning({ax("N", 1, 8)})); }),
            "called `Result::unwrap()` on an `Err` value: is_stream (true) != false (false)");
}

// Target axes go to the Partitioning class of one shape and in-slice axes to the InSlice class of
// another. A size of 1 for each shape map shows that no further class is created, not even an
// empty one.
TEST(BroadcastKindResolve, CustomBroadcastHoldsOneClassEach) {
  const BroadcastKind kind = BroadcastKind::custom_broadcast({ta("N", 4), ta("H", 2)}, {ta("C", 3)});
  const auto* r = kind.get_if<broadcast_kinds::CustomBroadcast>();
  // `get_if` gives null for a kind of another type, so the test must stop here before the
  // dereferences below.
  ASSERT_NE(r, nullptr);
  using multishape::AxisClass;
  ASSERT_EQ(r->target_partitioning_shape.shape.size(), 1U);
  EXPECT_EQ(r->target_partitioning_shape.axes(AxisClass::Partitioning).size(), 2U);
  // The class volume is the product of the axis sizes: 4 x 2 = 8 for the target, and 3 for the
  // single in-slice axis.
  EXPECT_EQ(multishape::class_volume(r->target_partitioning_shape, AxisClass::Partitioning), 8U);
  ASSERT_EQ(r->in_slice_broadcast_axes.shape.size(), 1U);
  EXPECT_EQ(multishape::class_volume(r->in_slice_broadcast_axes, AxisClass::InSlice), 3U);
  EXPECT_EQ(r->in_slice_broadcast_axes.axes(AxisClass::InSlice).front().label(), axis::AxisTagLabel{"C"});
}

TEST(BroadcastKindResolve, CustomPatternsFromTheProjectedAxes) {
  config::ScopedGlobalConfig scope(eight_slices());
  using K = BroadcastPatternKind;
  struct Case {
    std::vector<std::pair<std::uint64_t, std::int64_t>> axes;  // (size, stride), outermost first
    std::uint64_t in_slice_volume;
    BroadcastPattern expected;
  };
  // A stride of 0 marks a broadcast axis, and the product of such sizes must equal the in-slice
  // volume. An axis is contiguous when its stride equals the span of the contiguous axes inside
  // it: in {2, 4}, {4, 1} the outer stride 4 matches the inner size 4, giving Direct. In {2, 0},
  // {4, 1} the outer axis broadcasts 2 over a contiguous 4, giving Dim1Broadcast (4, 2).
  const std::vector<Case> cases = {
      // One Contiguous cast axis.
      {{{2, 4}, {4, 1}}, 1, {K::Direct, 1, 1}},
      {{{8, 0}}, 8, {K::Dim0Broadcast, 8, 1}},
      {{{2, 4}, {4, 0}}, 4, {K::Dim0Broadcast, 4, 1}},
      {{{2, 0}, {4, 1}}, 2, {K::Dim1Broadcast, 4, 2}},
      {{{2, 4}, {2, 0}, {2, 1}}, 2, {K::Dim1Broadcast, 2, 2}},
      // The second-to-last size meets the last step, or misses it.
      {{{2, 1}, {4, 2}}, 1, {K::Transpose, 2, 4}},
      {{{2, 1}, {4, 3}}, 1, {K::Custom, 8, 1}},
      {{{2, 0}, {4, 2}}, 2, {K::TransposedDim1Broadcast, 2, 4}},
      {{{2, 0}, {4, 3}}, 2, {K::Custom, 8, 1}},
      // A broadcast volume other than the in-slice volume, whatever the types.
      {{{2, 0}, {4, 1}}, 1, {K::Custom, 8, 1}},
      {{{2, 4}, {4, 1}}, 2, {K::Custom, 1, 1}},
      // Types outside the table.
      {{{2, 8}, {2, 0}, {2, 1}}, 2, {K::Custom, 8, 1}},
      // The axes past the slice count take no part in the types, only in the
      // broadcast volume.
      {{{2, 1}, {4, 2}, {3, 0}}, 3, {K::Transpose, 2, 4}},
      {{{2, 1}, {4, 2}, {3, 0}}, 1, {K::Custom, 8, 1}},
  };
  for (const Case& c : cases) {
    std::vector<axis::StridedAxis> axes;
    // The axes share one label, since the pattern is expected to follow from sizes, strides and
    // order.
    for (const auto& [size, stride] : c.axes) axes.push_back(sa("a", size, stride));
    EXPECT_EQ(custom_broadcast_pattern(axes, c.in_slice_volume), c.expected) << base::debug_string(c.expected);
  }
  // No leading run of the slice count: the cut of the cast axes aborts.
  std::vector<axis::StridedAxis> short_run{sa("a", 3, 1)};
  EXPECT_EQ(npu::testing::panic_message([&] { (void)custom_broadcast_pattern(short_run, 1); }),
            "called `Option::unwrap()` on a `None` value");
}

}  // namespace
}  // namespace npu::shape
