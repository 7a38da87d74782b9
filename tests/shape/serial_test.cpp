/*
 * Pins the JSON contract of shapes, buffer types and tensor sources from both sides: the exact
 * text the writer produces, and the value or exact error text the reader gives back. Most input
 * goes through read<T>, whose result is tested before it is dereferenced, or through
 * read_error<T>, which yields "<read>" for accepted input so that good and bad documents can share
 * one table. Comparisons are on whole strings, so a change to field order, spacing or wording of
 * an error shows up here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "npu/base/serial.hpp"
#include "npu/shape/shape.hpp"
#include "npu/shape/tensor_source.hpp"

namespace npu::shape {
namespace {

using namespace npu::shape::testing;

// Checks the value and the text: the reread shape must equal the original, and writing it again
// must give the same string. A kind that every_kind() does not return gets no round trip here. The
// ASSERT guards the dereferences below it, and it also ends the test at the first unreadable kind.
TEST(ShapeJson, EveryKindRoundTrips) {
  for (const Shape& shape : every_kind()) {
    std::string json = base::to_json(shape);
    auto back = read<Shape>(json);
    ASSERT_TRUE(back) << json << ": " << back.error().text();
    EXPECT_EQ(*back, shape) << json;
    EXPECT_EQ(base::to_json(*back), json);
  }
}

// A kind with content becomes an object with one key naming the kind, while the wrapped scalar is
// just a quoted name. Field order is part of what is compared.
TEST(ShapeJson, WrittenForms) {
  EXPECT_EQ(base::to_json(Shape(StridedShape{})), R"({"StridedShape":{"inner":{"axes":[],"offset":0}}})");
  EXPECT_EQ(base::to_json(Shape(TaggedShape{})), R"({"TaggedShape":{"inner":{"inner":[]}}})");
  EXPECT_EQ(base::to_json(Shape::wrapped_scalar()), R"("WrappedScalarShape")");
  EXPECT_EQ(base::to_json(Shape(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}}})),
            R"({"LabeledShape":{"inner":{"axis_size_map":{"inner":{"Batch":1,"Channel":3}}}}})");
  // Written without a surrounding Shape, so there is no kind key. Empty chip and cluster shapes
  // still appear, although the reader accepts a document that omits them.
  EXPECT_EQ(base::to_json(BufferShape{}),
            R"({"chip_shape":{"inner":[]},"cluster_shape":{"inner":[]},"partitioning_shape":{"inner":[]},)"
            R"("in_slice_shape":{"inner":[]},"tail_shape":{"inner":[]},"tail_shape_alignment":0})");
  // Each valid_sizes pair becomes a two-element array, and the tag inside it keeps its own object
  // with an "inner" key.
  EXPECT_EQ(base::to_json(SplitDramShape{{}, {}, {{AxisTagLabel("H"), 5}}}),
            R"({"split":{"axes":[],"offset":0},"inner":{"inter_chip_axes":{"inner":[]},)"
            R"("intra_chip_axes":{"axes":[],"offset":0}},"valid_sizes":[[{"inner":"H"},5]]})");
}

// One table row: json is the document handed to read_error, and its result is compared with
// expected.
struct ReadCase {
  std::string json;
  std::string expected;  // the error text, or "<read>"
};

// Errors nest the way objects do. For {"TaggedShape":{"inner":{"inner":{}}}} the array error is
// wrapped once for each "inner" field, and the kind key itself is not mentioned. Missing fields of
// one object are reported together in a single comma-separated list.
TEST(ShapeJson, ReaderErrors) {
  // Number rows fix the unsigned 64-bit limits: 18446744073709551615 is read as an offset, -1 is
  // out of bounds, and 1.5 is a failed conversion. In sizes, -0 and 18446744073709551616 fail with
  // the same text as 2.5. Unknown keys such as "note" and "extra" are ignored at either level.
  const std::vector<ReadCase> cases = {
      {R"("WrappedScalarShape")", "<read>"},
      {R"({"WrappedScalarShape":null})", "<read>"},
      {R"("TaggedShape")", "missing enum variant content"},
      {R"("Tagged")", "unknown enum variant"},
      {R"({"Scalar":{}})", "unknown enum variant"},
      {"7", "invalid value (enum variant expected)"},
      {R"({"TaggedShape":[]})", "invalid value (object expected)"},
      {R"({"TaggedShape":{}})", "field errors (inner: missing field)"},
      {R"({"TaggedShape":{"inner":{"inner":[]}}})", "<read>"},
      {R"({"TaggedShape":{"inner":{"inner":{}}}})", "field errors (inner: field errors (inner: invalid value (array expected)))"},
      {R"({"StridedShape":{"inner":{}}})", "field errors (inner: field errors (axes: missing field, offset: missing field))"},
      {R"({"StridedShape":{"inner":{"axes":[],"offset":-1}}})", "field errors (inner: field errors (offset: value is out of bounds))"},
      {R"({"StridedShape":{"inner":{"axes":[],"offset":1.5}}})", "field errors (inner: field errors (offset: conversion not supported))"},
      {R"({"StridedShape":{"inner":{"axes":[],"offset":18446744073709551615}}})", "<read>"},
      {R"({"StridedShape":{"inner":{"axes":[],"offset":0,"note":1},"extra":2}})", "<read>"},
      {R"({"UnlabeledShape":{"inner":{"sizes":[1,2.5,-1]}}})", "field errors (inner: field errors (sizes: conversion not supported))"},
      {R"({"UnlabeledShape":{"inner":{"sizes":[-0]}}})", "field errors (inner: field errors (sizes: conversion not supported))"},
      {R"({"UnlabeledShape":{"inner":{"sizes":[18446744073709551616]}}})", "field errors (inner: field errors (sizes: conversion not supported))"},
      {R"({"BufferStridedShape":{"inner":{"partitioning_shape":{"axes":[],"base":0},"in_slice_shape":{"axes":[],"base":0},"tail_shape":{"axes":[],"base":0},"tail_shape_alignment":1,"cluster_shape":{"axes":[],"base":0}}}})",
       "field errors (inner: field errors (chip_shape: missing field))"},
      {R"({"MultiShape":{"inner":{}}})",
       "field errors (inner: field errors (shape: missing field, packing: missing field, tail_alignment: missing "
       "field, calculation_buffer_config: missing field))"},
      {R"({"MultiShape":{}})", "field errors (inner: missing field)"},
      {R"({"SplitShape":{"inner":{}}})", "field errors (inner: field errors (split: missing field, inner: missing field))"},
      {R"({"DramShape":{"inner":{"inter_chip_axes":{"inner":[]}}}})", "field errors (inner: field errors (intra_chip_axes: missing field))"},
      {R"({"SplitDramShape":{"inner":{"split":{"axes":[],"offset":0},"inner":{"inter_chip_axes":{"inner":[]},"intra_chip_axes":{"axes":[],"offset":0}},"valid_sizes":[[{"inner":"H"}]]}}})",
       "field errors (inner: field errors (valid_sizes: invalid value (an array of length 2 expected)))"},
      {R"({"SplitDramShape":{"inner":{"split":{"axes":[],"offset":0},"inner":{"inter_chip_axes":{"inner":[]},"intra_chip_axes":{"axes":[],"offset":0}},"valid_sizes":[[{"inner":"H"},5,9]]}}})",
       "<read>"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed json
  // identifies the row.
  for (const auto& tc : cases) EXPECT_EQ(read_error<Shape>(tc.json), tc.expected) << tc.json;
  // A pair's elements after the second are not read.
  auto split = read<SplitDramShape>(
      R"({"split":{"axes":[],"offset":0},"inner":{"inter_chip_axes":{"inner":[]},"intra_chip_axes":{"axes":[],"offset":0}},)"
      R"("valid_sizes":[[{"inner":"N"},3,7]]})");
  ASSERT_TRUE(split) << split.error().text();
  // The table shows only that a three-element entry is accepted; this shows which values are kept.
  // ["N", 3, 7] gives the pair (N, 3).
  EXPECT_EQ(split->valid_sizes, (std::vector<std::pair<AxisTagLabel, std::uint64_t>>{{AxisTagLabel("N"), 3}}));
}

// Both keys hold valid content and StridedShape comes first in the text, yet LabeledShape is
// chosen. A reader that took the first key it met in the document would fail here, so the order of
// kinds in the union matters to callers.
TEST(ShapeJson, FirstKindKeyInUnionOrderDecides) {
  auto s = read<Shape>(
      R"({"StridedShape":{"inner":{"axes":[],"offset":0}},"LabeledShape":{"inner":{"axis_size_map":{"inner":{}}}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Shape(LabeledShape{}));
}

// Keys must be label names: "C" and "7" are both refused. A bad key or size is reported against
// "inner", without saying which entry caused it.
TEST(ShapeJson, AxisSizeMapReader) {
  auto m = read<AxisSizeMap>(R"({"inner":{"Channel":3,"Batch":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (AxisSizeMap{{Label::Channel, 3}, {Label::Batch, 1}}));
  const std::vector<ReadCase> cases = {
      {R"({"inner":{"C":3}})", "field errors (inner: invalid value (key expected))"},
      {R"({"inner":{"7":3}})", "field errors (inner: invalid value (key expected))"},
      {R"({"inner":[]})", "field errors (inner: invalid value (map expected))"},
      {R"({"inner":{"Batch":-1}})", "field errors (inner: value is out of bounds)"},
      {R"({"inner":{}})", "<read>"},
      {R"({})", "field errors (inner: missing field)"},
      {R"([])", "invalid value (object expected)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(read_error<AxisSizeMap>(tc.json), tc.expected) << tc.json;
}

// Absent and null differ: a missing chip_shape reads as empty, but an explicit null is an error.
TEST(ShapeJson, BufferAndProjectionChipAndClusterMayBeAbsent) {
  auto b = read<BufferShape>(
      R"({"partitioning_shape":{"inner":[]},"in_slice_shape":{"inner":[]},"tail_shape":{"inner":[]},"tail_shape_alignment":4})");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (BufferShape{{}, {}, {}, {}, {}, 4}));
  // Writing fills in the omitted fields, so such a document does not come back as the same text.
  EXPECT_EQ(base::to_json(*b),
            R"({"chip_shape":{"inner":[]},"cluster_shape":{"inner":[]},"partitioning_shape":{"inner":[]},)"
            R"("in_slice_shape":{"inner":[]},"tail_shape":{"inner":[]},"tail_shape_alignment":4})");
  EXPECT_EQ(read_error<BufferShape>(
                R"({"chip_shape":null,"partitioning_shape":{"inner":[]},"in_slice_shape":{"inner":[]},"tail_shape":{"inner":[]},"tail_shape_alignment":4})"),
            "field errors (chip_shape: invalid value (object expected))");
  // Only the four required fields are listed; chip_shape and cluster_shape do not appear.
  EXPECT_EQ(read_error<BufferShape>(R"({})"),
            "field errors (partitioning_shape: missing field, in_slice_shape: missing field, tail_shape: missing "
            "field, tail_shape_alignment: missing field)");

  auto p = read<ProjectionShape>(
      R"({"partitioning_shape":{"axes":[],"base":0},"in_slice_shape":{"axes":[],"base":-5},"tail_shape":{"axes":[],"base":0},"tail_shape_alignment":1})");
  ASSERT_TRUE(p);
  // The omitted chip_shape becomes no axes with base 0.
  EXPECT_EQ(p->chip_shape, (StridedAxes{{}, 0}));
  EXPECT_EQ(p->in_slice_shape.base, -5);
}

// A base is signed, unlike an offset: -5 is accepted, and the upper limit is 9223372036854775807,
// with the next integer refused.
TEST(ShapeJson, StridedAxesBaseRange) {
  EXPECT_EQ(read_error<StridedAxes>(R"({"axes":[],"base":-5})"), "<read>");
  EXPECT_EQ(read_error<StridedAxes>(R"({"axes":[],"base":9223372036854775807})"), "<read>");
  EXPECT_EQ(read_error<StridedAxes>(R"({"axes":[],"base":9223372036854775808})"),
            "field errors (base: value is out of bounds)");
}

TEST(ShapeJson, HostileNestingIsAnError) {
  // A symbolic size nested far deeper than any real one: refused with an
  // error before any reader recurses into it.
  std::string json = R"({"DynamicUnlabeledShape":{"inner":{"sizes":[)";
  // Each pass opens three objects and one array, so the text nests about 400,000 levels deep. The
  // second loop closes exactly what the first opened, which keeps the document balanced and leaves
  // depth as the reason for refusal.
  const int depth = 100000;
  for (int i = 0; i < depth; ++i) json += R"({"BinOp":{"inner":{"op":"Add","args":[{"Const":1},)";
  json += R"({"Const":1})";
  for (int i = 0; i < depth; ++i) json += "]}}}";
  json += "]}}}";
  auto doc = base::parse_json(json);
  ASSERT_FALSE(doc);
  // The error comes from parse_json itself, before read<Shape> is involved. Searching for a
  // substring leaves the rest of the message free to change.
  EXPECT_NE(doc.error().message().find("recursion limit exceeded"), std::string::npos) << doc.error().message();
}

// Reads a bare name or an object mapping the name to null, but writes only the bare name. Matching
// is case-sensitive, and a number is refused.
TEST(BufferTypeJson, NamesOnly) {
  EXPECT_EQ(base::to_json(BufferType::VAcc), R"("VAcc")");
  EXPECT_EQ(read<BufferType>(R"("VAcc")"), BufferType::VAcc);
  EXPECT_EQ(read<BufferType>(R"({"VAcc":null})"), BufferType::VAcc);
  EXPECT_EQ(read<BufferType>(R"("Dram")"), BufferType::Dram);
  EXPECT_EQ(read_error<BufferType>(R"("vacc")"), "unknown enum variant");
  EXPECT_EQ(read_error<BufferType>("6"), "invalid value (enum variant expected)");
}

// Unlike the shape kinds, a source's fields sit directly under its kind key with no "inner" level,
// so errors name the field at the first level.
TEST(TensorSourceJson, FormsAndErrors) {
  const std::vector<std::pair<TensorSource, std::string>> forms = {
      {TensorSource::Onnx{"conv_1"}, R"({"Onnx":{"name":"conv_1"}})"},
      {TensorSource::Tflite{0, 12}, R"({"Tflite":{"subgraph":0,"tensor":12}})"},
      {TensorSource::PyTorch{"x", 0}, R"({"PyTorch":{"node":"x","index":0}})"},
  };
  for (const auto& [source, json] : forms) {
    EXPECT_EQ(base::to_json(source), json);
    EXPECT_EQ(read<TensorSource>(json), source);
  }
  // The display form leaves out the kind: a lone field is shown bare, and two fields are shown as
  // a parenthesised pair.
  EXPECT_EQ(base::display_string(TensorSource(TensorSource::Onnx{"conv_1"})), "conv_1");
  EXPECT_EQ(base::display_string(TensorSource(TensorSource::Tflite{0, 12})), "(0, 12)");
  EXPECT_EQ(base::display_string(TensorSource(TensorSource::PyTorch{"x", 0})), "(x, 0)");
  EXPECT_EQ(read_error<TensorSource>(R"({"Tflite":{"subgraph":0}})"), "field errors (tensor: missing field)");
  EXPECT_EQ(read_error<TensorSource>(R"({"Onnx":{"name":5}})"), "field errors (name: invalid value (string expected))");
  EXPECT_EQ(read_error<TensorSource>(R"("Onnx")"), "missing enum variant content");
  // A PyTorch source off the writer's form is read, or refused, by the union reader.
  EXPECT_EQ(read<TensorSource>(R"({"PyTorch":{"index":3,"node":"y\u0041"}})"), TensorSource(TensorSource::PyTorch{"yA", 3}));
  EXPECT_EQ(read<TensorSource>(R"({"PyTorch":{"node":"y","index":1,"extra":0}})"), TensorSource(TensorSource::PyTorch{"y", 1}));
  // With two kind keys present, Onnx is chosen and the valid PyTorch content has no effect on the
  // result.
  EXPECT_EQ(read<TensorSource>(R"({"Onnx":{"name":"a"},"PyTorch":{"node":"y","index":1}})"),
            TensorSource(TensorSource::Onnx{"a"}));
  EXPECT_EQ(read_error<TensorSource>(R"({"PyTorch":{"node":"y","index":-1}})"),
            "field errors (index: value is out of bounds)");
  EXPECT_EQ(read_error<TensorSource>(R"({"PyTorch":{"node":7,"index":1}})"),
            "field errors (node: invalid value (string expected))");
}

}  // namespace
}  // namespace npu::shape
