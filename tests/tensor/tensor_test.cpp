/*
 * These tests fix the behaviour of tensor records, of the index-ordered tensor map and set of
 * sources around them, and of the free functions that look tensors up by index lists. Most build
 * small tensors with no buffer or a few bytes, then compare exact strings: JSON, display and debug
 * text, and error messages, so a change of wording or field order fails here. Tensor equality
 * ignores names, sources, buffers and buffer types, so tests that care about those compare them
 * one by one. Both unnamed namespace blocks are one namespace, which is why the lookups at the end
 * can use names declared near the top.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tensor/tensor_map.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tensor/zero_point_source.hpp"

namespace npu::tensor {
namespace {

using element::QuantizationParameter;
using testing::panic_message;
using testing::plain;
using testing::sizes;


// The buffer is assigned straight to the field, past the checks of make and set_buffer, so callers
// may pass bytes that do not fill the shape. The equality test, for one, puts two bytes behind a
// 2x3 tensor.
TensorLike f32_tensor(std::vector<std::uint64_t> s, std::vector<std::uint8_t> bytes) {
  TensorLike t = TensorLike::from_shape(sizes(std::move(s)), plain(ElementKind::Float32));
  t.buffer = Buffer::from_vec(std::move(bytes));
  return t;
}

std::string json_of(const TensorLike& t) { return base::to_json(t); }

// ---------------------------------------------------------------------------
// The record

TEST(TensorLike, ConstructionChecksPerTensorQuantization) {
  // Two parameters without an axis make the type per-tensor, and a per-tensor type must carry
  // exactly one parameter.
  auto two = ElementType::quantized(ElementKind::Uint8, {QuantizationParameter{0, 1}, QuantizationParameter{0, 2}});
  auto r = TensorLike::make(std::vector<std::uint64_t>{2}, two, Buffer());
  ASSERT_FALSE(r.has_value());
  // from_shape accepts the same type that make rejects, which lets the test build the tensor whose
  // display text the error must quote.
  TensorLike shown = TensorLike::from_shape(sizes({2}), two);
  EXPECT_EQ(r.error().message(), base::display_string(shown));
  // The error has two levels: the outer message is the text of the whole tensor, the cause holds
  // the reason. The assertion must stop the test on a null cause, because the next check
  // dereferences it.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(),
            "per-tensor quantization(" + base::display_string(two) + ") should have a single parameter");

  // With axis 0 named, the two parameters belong to the two slices of an axis of size 2, so the
  // same pair that failed above is accepted.
  auto per_axis = ElementType::quantized(ElementKind::Uint8, {QuantizationParameter{0, 1}, QuantizationParameter{0, 2}},
                                         {axis::AxisIndex{0}});
  EXPECT_TRUE(TensorLike::make(sizes({2}), per_axis, Buffer()).has_value());
  auto t = TensorLike::make(sizes({2}), plain(ElementKind::Float32), Buffer());
  ASSERT_TRUE(t.has_value());
  // A tensor made from shape, type and buffer alone starts with these defaults; the JSON reader
  // falls back to the same Sram when buffer_type is absent.
  EXPECT_EQ(t->name, "");
  EXPECT_TRUE(t->source.is<TensorOrigin::Unknown>());
  EXPECT_EQ(t->buffer_type, BufferType::Sram);
}

// What is checked here is the state after a failed set_buffer: the call reports an error, yet the
// new buffer is in place. Byte 0 reads 3, and the use count of the old storage falls from 2 to 1.
TEST(TensorLike, SetBufferKeepsTheBufferWhenTheCheckFails) {
  auto two = ElementType::quantized(ElementKind::Int8, {QuantizationParameter{0, 1}, QuantizationParameter{0, 2}});
  TensorLike t = TensorLike::from_shape(sizes({2}), two);
  Buffer old = Buffer::from_vec(std::vector<std::uint8_t>{1, 2});
  // Copying a Buffer shares its storage, so the tensor and the local variable count as two owners.
  // That count is how the test later sees the tensor let go.
  t.buffer = old;
  EXPECT_EQ(old.use_count(), 2);
  auto r = t.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{3, 4}));
  ASSERT_FALSE(r.has_value());
  // Unlike make, set_buffer returns the reason itself without wrapping it in the tensor's text, so
  // there is no cause below it.
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_EQ(t.buffer.as_bytes()[0], 3);
  EXPECT_EQ(old.use_count(), 1);  // released by the tensor
}

TEST(TensorLike, EqualityComparesElementTypesAndLayouts) {
  TensorLike a = f32_tensor({2, 3}, {1, 2});
  // The clone has no buffer while the original has two bytes, so the equality below also shows
  // that buffer contents take no part in the comparison.
  TensorLike b = a.clone_without_buffer();
  b.name = "other";
  b.source = TensorOrigin::None{};
  b.buffer_type = BufferType::Dram;
  EXPECT_EQ(a, b);
  TensorLike bf = TensorLike::from_shape(sizes({2, 3}), plain(ElementKind::Bfloat16));
  EXPECT_NE(a, bf);
  // Different kinds, same layout.
  TensorLike tagged = TensorLike::with_tagged_axes(
      {axis::TaggedAxis{axis::AxisTag::none(), 2}, axis::TaggedAxis{axis::AxisTag::none(), 3}},
      plain(ElementKind::Float32));
  EXPECT_EQ(a, tagged);
  // NaN compares unequal to itself, and element types compare their parameters by value. A tensor
  // quantized with NaN bounds therefore differs even from its own clone, which matters to code
  // that relies on a copy being equal.
  double nan = std::numeric_limits<double>::quiet_NaN();
  auto q = ElementType::quantized(ElementKind::Int8, {QuantizationParameter{nan, nan}});
  TensorLike x = TensorLike::from_shape(sizes({2}), q);
  EXPECT_NE(x, x.clone_without_buffer());
}

// Shapes that have no layout (symbolic sizes, a negative stride, a
// DynamicStridedShape, strides beyond 64 bits) or no volume (also a size product too large to simplify): such
// tensors still compare, equal to themselves and
// to tensors of an equal shape, and print the bytes where the volume is not
// known.
TEST(TensorLike, ShapesWithoutALayoutCompareAndPrint) {
  using shape::DynamicStridedAxis;
  using shape::DynamicTaggedAxis;
  using shape::StridedAxis;
  using symbolic::SymExpr;
  // The names n, c and w are shared by the cases below: a symbolic size, a constant size and the
  // axis tag W.
  auto n = SymExpr::var("n");
  auto c = [](std::int64_t v) { return SymExpr::constant(v); };
  auto w = axis::AxisTag::from_label_text("W");
  // Wraps one axis as the whole InSlice class of a MultiShape, leaving the other classes as they
  // are by default.
  auto multi = [&](multishape::MultiShapeAxis a) {
    multishape::MultiShape m;
    m.shape[multishape::AxisClass::InSlice] = {std::move(a)};
    return Shape(std::move(m));
  };
  // Sizes a_i + b_i whose product is too large to simplify: 2^18 terms,
  // or a chain of terms deeper than the bound.
  auto sums = [](std::size_t count) {
    // Each size is a sum of two variables, so multiplying count sizes out gives 2^count terms: 2
    // sizes give a0*a1 + a0*b1 + b0*a1 + b0*b1, 11 give 2048 and 18 give 262144.
    std::vector<SymExpr> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(SymExpr::binop(symbolic::BinOpKind::Add, SymExpr::var(fmt::format("a{}", i)),
                                   SymExpr::var(fmt::format("b{}", i))));
    return out;
  };
  // The same sums, each placed on an axis tagged W, so that the limit is also met through a tagged
  // shape.
  auto tagged_sums = [&](std::size_t count) {
    std::vector<DynamicTaggedAxis> out;
    for (SymExpr& s : sums(count)) out.push_back(DynamicTaggedAxis{w, std::move(s)});
    return out;
  };
  // Eleven sums already multiply out to 2048 terms; the twelfth size, n divided by 2 and rounded
  // up, brings a ceiling division into that product.
  std::vector<SymExpr> beside_divceil = sums(11);
  beside_divceil.push_back(SymExpr::binop(symbolic::BinOpKind::DivCeil, n, c(2)));
  // One shape with the results expected of it: other must compare unequal to it, and line is the
  // whole buffer line of its display text when the buffer holds the four bytes of one float.
  struct LayoutCase {
    const char* what;
    Shape shape;
    Shape other;  // of no equal tensor
    const char* line;
  };
  // The value is printed where the shape is known to hold one element; otherwise the byte count
  // stands in. The strided pair has equal sizes but opposite walks: offset 2 with stride -1 visits
  // 2, 1, 0, while offset 0 with stride 1 visits 0, 1, 2. In the 64-bit case the outermost stride
  // would be 2^32 * 2^32 = 2^64, one more than the largest unsigned 64-bit value.
  const std::vector<LayoutCase> cases = {
      {"symbolic size", Shape(shape::DynamicUnlabeledShape{{n}}), Shape(shape::DynamicUnlabeledShape{{c(1)}}),
       "buffer 4B"},
      {"symbolic tagged size", Shape(shape::DynamicTaggedShape{{DynamicTaggedAxis{w, n}}}),
       Shape(shape::DynamicTaggedShape{{DynamicTaggedAxis{w, SymExpr::var("m")}}}), "buffer 4B"},
      {"a product of 2^18 terms", Shape(shape::DynamicUnlabeledShape{sums(18)}),
       Shape(shape::DynamicUnlabeledShape{sums(17)}), "buffer 4B"},
      {"a product of too deep a chain", Shape(shape::DynamicTaggedShape{tagged_sums(11)}),
       Shape(shape::DynamicTaggedShape{tagged_sums(10)}), "buffer 4B"},
      {"a product with a ceiling division, too deep", Shape(shape::DynamicUnlabeledShape{beside_divceil}),
       Shape(shape::DynamicUnlabeledShape{sums(11)}), "buffer 4B"},
      {"negative stride", Shape(shape::StridedShape{{StridedAxis{w, 3, -1}}, 2}),
       Shape(shape::StridedShape{{StridedAxis{w, 3, 1}}, 0}), "buffer 4B"},
      {"dynamic strided, one element", Shape(shape::DynamicStridedShape{{DynamicStridedAxis{w, c(1), c(1)}}, 0}),
       sizes({1}), "buffer value 1"},
      {"dynamic strided, symbolic", Shape(shape::DynamicStridedShape{{DynamicStridedAxis{w, n, c(1)}}, 0}),
       Shape(shape::DynamicStridedShape{{DynamicStridedAxis{w, n, c(2)}}, 0}), "buffer 4B"},
      {"strides beyond 64 bits", sizes({2, 1ULL << 32, 1ULL << 32}), sizes({2, 1ULL << 32}), "buffer 4B"},
      // A buffer shape of one element has a layout: the value prints.
      {"buffer shape", Shape(shape::BufferShape{{}, {}, {}, shape::TaggedShape{{axis::TaggedAxis{w, 1}}}, {}, 0}),
       sizes({2}), "buffer value 1"},
      // A MultiShape of one element has its projection as layout; a symbolic
      // one has none.
      {"MultiShape of one element",
       multi(multishape::MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(),
                                              axis::AxisTag::label_stride_of("W", 1), 0, 1)),
       sizes({2}), "buffer value 1"},
      {"MultiShape of a symbolic size", multi(multishape::MultiShapeAxis::sym_axis("W", c(1), n)), sizes({1}),
       "buffer 4B"},
  };
  for (const auto& k : cases) {
    TensorLike t = TensorLike::from_shape(k.shape, plain(ElementKind::Float32));
    // Little-endian bytes of 0x3F800000, which is 1.0 as a 32-bit float; hence "buffer value 1" in
    // the cases with a single element.
    t.buffer = Buffer::from_vec(std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F});
    TensorLike renamed = t.clone_without_buffer();
    renamed.name = "other";
    // Comparing a tensor with itself is a real check here: an equality that needed a layout would
    // have nothing to compare for several of these shapes.
    EXPECT_EQ(t, t) << k.what;
    EXPECT_EQ(t, renamed) << k.what;
    EXPECT_NE(t, TensorLike::from_shape(k.other, plain(ElementKind::Float32))) << k.what;
    // Same shape, other element kind: falling back to comparing shapes must not skip the element
    // type.
    EXPECT_NE(t, TensorLike::from_shape(k.shape, plain(ElementKind::Bfloat16))) << k.what;
    const std::string text = base::display_string(t);
    // The newlines on both sides make this a match of the whole line, and the "sram" after it pins
    // the buffer line's place just before the buffer type.
    EXPECT_NE(text.find("\n" + std::string(k.line) + "\nsram\n"), std::string::npos) << k.what << ":\n" << text;
  }
  // Constant sizes have the layout of the static shape.
  EXPECT_EQ(TensorLike::from_shape(Shape(shape::DynamicUnlabeledShape{{c(2), c(3)}}), plain(ElementKind::Float32)),
            f32_tensor({2, 3}, {}));
}

TEST(TensorLike, DebugForms) {
  TensorLike t = f32_tensor({2}, {});
  t.name = "x";
  // The debug form spells out every field, including those equality ignores, and shows a tensor
  // without bytes as "buffer: empty".
  EXPECT_EQ(base::debug_string(t),
            "TensorLike { shape: " + base::debug_string(t.shape) +
                ", element_type: Float32, buffer: empty, name: \"x\", source: Unknown, buffer_type: Sram }");
  TensorOrigin some = TensorOrigin::Some{TensorSourceSet{TensorSource::Onnx{"a"}, TensorSource::Tflite{0, 3}}};
  EXPECT_EQ(base::debug_string(some),
            "Some { tensor_uids: {Onnx { name: \"a\" }, Tflite { subgraph: 0, tensor: 3 }} }");
  EXPECT_EQ(base::debug_string(TensorIndex{5}), "TensorIndex(5)");
}

TEST(TensorLike, FindIndexPositions) {
  auto idx = [](std::vector<std::uint64_t> v) {
    std::vector<TensorIndex> out;
    for (auto i : v) out.push_back(TensorIndex{i});
    return out;
  };
  using Kind = TensorRole::Kind;
  // The lists are inputs, outputs and hidden outputs, in that order. Index 4 stands at positions 0
  // and 2 of the inputs and 0 of the outputs; its place among the hidden outputs is dropped
  // because a visible role was found.
  EXPECT_EQ(find_index_positions(idx({4, 1, 4}), idx({4}), idx({4}), TensorIndex{4}),
            (TensorRole{Kind::InputsAndOutputs, {0, 2}, {0}}));
  EXPECT_EQ(find_index_positions(idx({}), idx({}), idx({7, 4}), TensorIndex{4}), (TensorRole{Kind::HiddenOutputs, {1}, {}}));
  // A hit among the inputs alone is enough to hide the one among the hidden outputs.
  EXPECT_EQ(find_index_positions(idx({4}), idx({}), idx({4}), TensorIndex{4}), (TensorRole{Kind::Inputs, {0}, {}}));
  // When the tensor is only an output, its positions go into the first list of the role; the
  // second is filled only when it is both input and output.
  EXPECT_EQ(find_index_positions(idx({1}), idx({4}), idx({}), TensorIndex{4}), (TensorRole{Kind::Outputs, {0}, {}}));
  // An index found in none of the lists gives the default role, which prints as an empty string.
  EXPECT_EQ(find_index_positions(idx({1}), idx({2}), idx({3}), TensorIndex{4}), TensorRole{});
}

// ---------------------------------------------------------------------------
// Serialized forms

TEST(TensorJson, WritesAndReadsBack) {
  TensorLike t = f32_tensor({2}, {0, 0, 128, 63, 9, 9, 9, 9, 9});
  // The window cuts the ninth byte off, leaving 8 bytes for two floats. The JSON below must hold
  // the windowed bytes, not the whole storage behind them.
  t.buffer = t.buffer.window(0, 8);
  t.name = "w";
  t.source = TensorOrigin::Some{TensorSourceSet{TensorSource::PyTorch{"n", 1}}};
  t.buffer_type = BufferType::Dram;
  std::string text = json_of(t);
  EXPECT_EQ(text, "{\"shape\":" + base::to_json(t.shape) +
                      ",\"element_type\":\"Float32\",\"buffer\":[0,0,128,63,9,9,9,9],\"name\":\"w\","
                      "\"source\":{\"Some\":{\"tensor_uids\":[{\"PyTorch\":{\"node\":\"n\",\"index\":1}}]}},"
                      "\"buffer_type\":\"Dram\"}");
  auto back = base::from_json<TensorLike>(text);
  ASSERT_TRUE(back.has_value());
  // Buffer, name, source and buffer type are compared one by one because tensor equality would not
  // notice a difference in them.
  EXPECT_EQ(back->buffer, t.buffer);
  EXPECT_EQ(back->buffer.offset(), 0u);
  EXPECT_EQ(back->name, "w");
  EXPECT_EQ(back->source, t.source);
  EXPECT_EQ(back->buffer_type, BufferType::Dram);
  // Writing the tensor read back must give the same text again, which also covers the shape and
  // the element type.
  EXPECT_EQ(json_of(*back), text);
}

// A tensor as a stored DFG may hold it: symbolic sizes whose product has
// 2^11 terms, a sum nested deeper than the bound (the case table has one of
// 2^18 terms). It reads, prints its bytes, equals itself and writes back.
TEST(TensorJson, SizesTooLargeToMultiplyOutReadAndPrint) {
  // Eleven sizes a0+b0 to a10+b10. The fields are in the order the writer uses, so the same string
  // can serve as the expected output at the end.
  const std::string text =
      R"({"shape":{"DynamicUnlabeledShape":{"inner":{"sizes":[)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a0"},{"Var":"b0"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a1"},{"Var":"b1"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a2"},{"Var":"b2"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a3"},{"Var":"b3"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a4"},{"Var":"b4"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a5"},{"Var":"b5"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a6"},{"Var":"b6"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a7"},{"Var":"b7"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a8"},{"Var":"b8"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a9"},{"Var":"b9"}]}}},)"
      R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"a10"},{"Var":"b10"}]}}})"
      R"(]}}},"element_type":"Float32","buffer":[0,0,128,63],"name":"t","source":"Unknown","buffer_type":"Sram"})";
  auto t = base::from_json<TensorLike>(text);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_NE(base::display_string(*t).find("\nbuffer 4B\nsram\n"), std::string::npos) << base::display_string(*t);
  EXPECT_EQ(*t, *t);
  // The text must come back unchanged, so reading may not multiply out, reorder or otherwise
  // rewrite the symbolic sizes.
  EXPECT_EQ(json_of(*t), text);
}

TEST(TensorJson, DefaultsAndFieldErrors) {
  std::string shape = base::to_json(sizes({1}));
  // Shape and source are left out on purpose: the first read adds both, and a case below uses the
  // fields as they are to get both reported missing.
  std::string base_fields = "\"element_type\":\"Float32\",\"buffer\":[],\"name\":\"n\"";
  // Two lenient rules in one input: the unknown key "x" is skipped, and the absent buffer_type
  // falls back to Sram.
  auto plain_read = base::from_json<TensorLike>("{\"shape\":" + shape + "," + base_fields + ",\"source\":\"None\",\"x\":1}");
  ASSERT_TRUE(plain_read.has_value());
  EXPECT_EQ(plain_read->buffer_type, BufferType::Sram);
  EXPECT_TRUE(plain_read->source.is<TensorOrigin::None>());

  struct Case {
    std::string text;
    std::string error;
  };
  // Missing fields are gathered into one message rather than reported one at a time, and each is
  // named. A value that is no object at all fails before any field is looked at, so its message
  // has no "field errors" wrapper.
  std::vector<Case> cases = {
      {"{\"shape\":" + shape + ",\"element_type\":\"Float32\",\"buffer\":[],\"source\":\"None\"}",
       "field errors (name: missing field)"},
      {"{\"shape\":" + shape + ",\"element_type\":\"Float32\",\"buffer\":[],\"name\":5,\"source\":\"None\"}",
       "field errors (name: invalid value (string expected))"},
      {"{" + base_fields + "}", "field errors (shape: missing field, source: missing field)"},
      {"[]", "invalid value (object expected)"},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<TensorLike>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(TensorJson, BuffersHoldWholeElements) {
  // Doubled braces are literal ones for fmt; the two single pairs take the element type and the
  // bytes. The type is passed with its JSON quotes. The shape stays at one element throughout.
  auto tensor_json = [](std::string_view type, std::string_view bytes) {
    return fmt::format(R"({{"shape":{{"UnlabeledShape":{{"inner":{{"sizes":[1]}}}}}},"element_type":{},"buffer":[{}],"name":"","source":"Unknown"}})",
                       type, bytes);
  };
  struct Case {
    std::string type;
    std::string bytes;
    std::string error;  // empty: reads
  };
  // The rule concerns whole elements, not the shape: an empty buffer reads although the shape has
  // one element. Sizes round up to bytes, so RawInt9 needs 2 while RawInt5 and RawInt4 take 1.
  // Four bytes fail for Float64, where 8 are needed.
  const Case cases[] = {
      {R"("Float32")", "0,0,128", "field errors (buffer: invalid value (a multiple of 4 bytes expected))"},
      {R"("Float64")", "1,2,3,4", "field errors (buffer: invalid value (a multiple of 8 bytes expected))"},
      {R"("RawInt9")", "1", "field errors (buffer: invalid value (a multiple of 2 bytes expected))"},
      {R"("Bfloat16")", "1,2,3", "field errors (buffer: invalid value (a multiple of 2 bytes expected))"},
      {R"("Float32")", "0,0,128,63", ""},
      {R"("Float32")", "", ""},
      {R"("RawInt5")", "7", ""},
      {R"("RawInt4")", "7", ""},
  };
  for (const auto& c : cases) {
    const std::string json = tensor_json(c.type, c.bytes);
    SCOPED_TRACE(json);
    auto r = base::from_json<TensorLike>(json);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(base::display_string(*r).empty());
      // Buffers are compared directly since tensor equality leaves them out.
      EXPECT_EQ(base::from_json<TensorLike>(base::to_json(*r))->buffer, r->buffer);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(TensorJson, Origins) {
  struct Case {
    const char* text;
    const char* error;  // null: reads
  };
  // None and Unknown carry no data, so they read from a bare string or from an object whose
  // content is ignored, whatever it is. Some needs its content: the bare string fails, and so does
  // a list in place of the object with tensor_uids.
  for (auto c : {Case{"\"None\"", nullptr}, Case{"\"Unknown\"", nullptr}, Case{"{\"None\":123}", nullptr},
                 Case{"{\"Unknown\":0}", nullptr}, Case{"{\"None\":{\"x\":1}}", nullptr},
                 Case{"{\"Some\":{\"tensor_uids\":[]}}", nullptr},
                 Case{"\"Some\"", "missing enum variant content"}, Case{"\"Other\"", "unknown enum variant"},
                 Case{"{\"Other\":1}", "unknown enum variant"}, Case{"5", "invalid value (enum variant expected)"},
                 Case{"{\"Some\":[]}", "invalid value (object expected)"},
                 Case{"{\"Some\":{}}", "field errors (tensor_uids: missing field)"},
                 Case{"{\"Some\":{\"tensor_uids\":{}}}", "field errors (tensor_uids: invalid value (array expected))"}}) {
    auto r = base::from_json<TensorOrigin>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  // An empty set of sources stays Some when written back; it does not collapse into None or
  // Unknown.
  auto empty = base::from_json<TensorOrigin>("{\"Some\":{\"tensor_uids\":[]}}");
  EXPECT_EQ(base::to_json(*empty), "{\"Some\":{\"tensor_uids\":[]}}");
  // The same source listed twice reads without an error and is kept once, as the origin holds a
  // set.
  auto twice =
      base::from_json<TensorOrigin>("{\"Some\":{\"tensor_uids\":[{\"Onnx\":{\"name\":\"a\"}},{\"Onnx\":{\"name\":\"a\"}}]}}");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(std::get<TensorOrigin::Some>(twice->as_variant()).tensor_uids.size(), 1u);
}

TEST(TensorJson, ModelTensorsAndIndices) {
  // A source has data in its variant, so the bare name that works for an origin's None is refused
  // here.
  auto onnx = base::from_json<TensorSource>("\"Onnx\"");
  ASSERT_FALSE(onnx.has_value());
  EXPECT_EQ(onnx.error().message(), "missing enum variant content");
  auto tflite = base::from_json<TensorSource>("{\"Tflite\":{\"subgraph\":1}}");
  ASSERT_FALSE(tflite.has_value());
  EXPECT_EQ(tflite.error().message(), "field errors (tensor: missing field)");

  EXPECT_EQ(base::from_json<TensorIndex>("0")->value, 0u);
  // 2^64 - 1 is the largest index and must read without loss. A negative integer is reported as
  // out of range, while 2.0 is refused for its form even though its value is whole; the two
  // messages differ.
  EXPECT_EQ(base::from_json<TensorIndex>("18446744073709551615")->value, UINT64_MAX);
  EXPECT_EQ(base::from_json<TensorIndex>("-1").error().message(), "value is out of bounds");
  EXPECT_EQ(base::from_json<TensorIndex>("2.0").error().message(), "conversion not supported");
  EXPECT_EQ(base::to_json(TensorIndex{7}), "7");
}

// ---------------------------------------------------------------------------
// The tensor map

TEST(TensorMap, OrderLookupAndJson) {
  TensorMap map;
  EXPECT_EQ(base::to_json(map), "{\"inner\":{}}");
  EXPECT_TRUE(base::from_json<TensorMap>("{\"inner\":{}}")->empty());
  // Inserted in descending order, so the ascending order checked below has to come from the map
  // itself.
  for (std::uint64_t i : {10, 2, 0}) map.insert(TensorIndex{i}, f32_tensor({1}, {}));
  std::vector<std::uint64_t> order, listed;
  for (const auto& [index, tensor] : map) order.push_back(index.value);
  for (auto it = map.begin(); it != map.end(); ++it) listed.push_back(it.index().value);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 2, 10}));
  EXPECT_EQ(listed, order);
  std::string t = json_of(f32_tensor({1}, {}));
  // Keys are written in numeric order: sorting them as strings would put "10" before "2".
  EXPECT_EQ(base::to_json(map), "{\"inner\":{\"0\":" + t + ",\"2\":" + t + ",\"10\":" + t + "}}");

  // try_get returns the error as a value, while get and get_mut abort with the same message. The
  // size check at the end shows that none of these failed lookups left an entry behind.
  auto missing = map.try_get(TensorIndex{5});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no tensor exists for 5");
  EXPECT_EQ(panic_message([&] { (void)map.get(TensorIndex{5}); }), "no tensor exists for 5");
  EXPECT_EQ(panic_message([&] { (void)map.get_mut(TensorIndex{5}); }), "no tensor exists for 5");
  EXPECT_EQ(map.size(), 3u);
}

TEST(TensorMap, InsertNewAndRemove) {
  TensorMap map;
  std::vector<std::uint64_t> given;
  // An empty map hands out 0, then one more than the highest index present, giving 0, 1 and 2.
  for (int i = 0; i < 3; ++i) given.push_back(map.insert_new(f32_tensor({1}, {})).value);
  EXPECT_EQ(given, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(map.remove(TensorIndex{1}));
  EXPECT_FALSE(map.remove(TensorIndex{1}));
  // Index 1 is free again but is not reused, because the highest index is still 2; the new tensor
  // gets 3.
  EXPECT_EQ(map.insert_new(f32_tensor({1}, {})).value, 3u);

  // Holes do not matter, only the top index: a removed top index comes back.
  TensorMap sparse;
  for (std::uint64_t i : {0, 1, 5}) sparse.insert(TensorIndex{i}, f32_tensor({1}, {}));
  EXPECT_EQ(sparse.insert_new(f32_tensor({1}, {})).value, 6u);
  sparse.remove(TensorIndex{5});
  sparse.remove(TensorIndex{6});
  TensorLike named = f32_tensor({2}, {});
  named.name = "new";
  // With 5 and 6 gone the highest index left is 1, so the next one is 2, not 7: the map keeps no
  // memory of indices it has given out before.
  EXPECT_EQ(sparse.insert_new(named).value, 2u);
  EXPECT_EQ(sparse.get(TensorIndex{2}).name, "new");
  EXPECT_EQ(sparse.size(), 3u);

  // The largest index aborts instead of wrapping onto tensor 0 and replacing it.
  TensorMap full;
  TensorLike zero = f32_tensor({1}, {});
  zero.name = "zero";
  full.insert(TensorIndex{0}, zero);
  full.insert(TensorIndex{UINT64_MAX}, f32_tensor({1}, {}));
  EXPECT_EQ(panic_message([&] { (void)full.insert_new(f32_tensor({1}, {})); }),
            "tensor index overflow: the map already holds index 18446744073709551615");
  EXPECT_EQ(full.size(), 2u);
  EXPECT_EQ(full.get(TensorIndex{0}).name, "zero");
}

// Every present index is found and every absent one is not, whatever the
// holes; a reference to a tensor survives inserts and removals of others.
TEST(TensorMap, LookupsOverHolesAndStableReferences) {
  // Each list must be ascending, since the code below takes its last entry as the highest index.
  // They cover a run from 0, runs that start later, holes before and after a run, a jump to the
  // largest index and a lone entry.
  const std::vector<std::vector<std::uint64_t>> layouts = {
      {0, 1, 2, 3}, {1, 2, 3, 9}, {0, 4, 5, 6, 7}, {3, 100, 101, 102, 1000}, {0, UINT64_MAX}, {7}};
  for (const auto& present : layouts) {
    TensorMap map;
    for (std::uint64_t i : present) {
      TensorLike t = f32_tensor({1}, {});
      t.name = std::to_string(i);
      map.insert(TensorIndex{i}, t);
    }
    // The cap keeps the walk short when the highest index is 2^64 - 1. At 1100 it still lies above
    // the other lists' highest index, 1000, so those are walked in full and one step past the end.
    const std::uint64_t top = std::min<std::uint64_t>(present.back(), 1100);
    for (std::uint64_t i = 0; i <= top + 1; ++i) {
      const bool listed = std::find(present.begin(), present.end(), i) != present.end();
      ASSERT_EQ(map.contains(TensorIndex{i}), listed) << i;
      if (listed) {
        ASSERT_EQ(map.get(TensorIndex{i}).name, std::to_string(i));
      }
    }
    // The walk above stops far below the largest index, so it is tested by itself: present in one
    // layout, absent in the others.
    ASSERT_EQ(map.contains(TensorIndex{UINT64_MAX}), present.back() == UINT64_MAX);
  }

  TensorMap map;
  for (std::uint64_t i : {4, 8}) map.insert(TensorIndex{i}, f32_tensor({1}, {}));
  // This reference must stay valid through the changes that follow. Entries are added and removed
  // on both sides of index 8, so storage that shifted or reallocated its tensors would leave it
  // dangling.
  TensorLike& kept = map.get_mut(TensorIndex{8});
  kept.name = "kept";
  for (std::uint64_t i : {0, 6, 2, 9}) map.insert(TensorIndex{i}, f32_tensor({1}, {}));
  (void)map.insert_new(f32_tensor({1}, {}));
  EXPECT_TRUE(map.remove(TensorIndex{4}));
  EXPECT_EQ(map.remove_if([](TensorIndex i, const TensorLike&) { return i.value % 3 == 0; }), 3u);  // 0, 6, 9
  EXPECT_EQ(kept.name, "kept");
  std::vector<std::uint64_t> order;
  for (const auto& [index, tensor] : map) order.push_back(index.value);
  // Trace: after the inserts the map holds 0, 2, 4, 6, 8, 9, and insert_new adds 10. Removing 4
  // and then the multiples of 3 leaves 2, 8 and 10.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 8, 10}));

  // A copy is deep; the text of a map read from keys out of order is in order.
  TensorMap copy = map;
  // The edit goes to the copy and the check reads the original, so tensors shared between the two
  // maps would show up here.
  copy.get_mut(TensorIndex{8}).name = "copy";
  EXPECT_EQ(map.get(TensorIndex{8}).name, "kept");
  EXPECT_TRUE(copy == map);  // names are not compared
  copy.remove(TensorIndex{2});
  // Maps with different sets of indices are unequal, even when the tensors they have in common
  // match.
  EXPECT_FALSE(copy == map);
  const std::string t = json_of(f32_tensor({1}, {}));
  auto read = base::from_json<TensorMap>("{\"inner\":{\"9\":" + t + ",\"1\":" + t + ",\"5\":" + t + "}}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(base::to_json(*read), "{\"inner\":{\"1\":" + t + ",\"5\":" + t + ",\"9\":" + t + "}}");
}

// The tensors of another map move in under consecutive indices from the top,
// as insert_new would give them one by one; their blocks move over, so a
// reference taken before still names the tensor under its new index.
TEST(TensorMap, AppendRenumbered) {
  auto named = [](std::string name) {
    TensorLike t = f32_tensor({1}, {});
    t.name = std::move(name);
    return t;
  };
  TensorMap into;
  for (std::uint64_t i : {0, 4}) into.insert(TensorIndex{i}, named("into" + std::to_string(i)));
  TensorMap other;
  // Inserted out of order, yet renumbered by ascending index: the highest index in the target is
  // 4, so 0 becomes 5, 1 becomes 6 and 7 stays 7.
  for (std::uint64_t i : {1, 0, 7}) other.insert(TensorIndex{i}, named("other" + std::to_string(i)));
  const TensorLike* seven = &other.get(TensorIndex{7});
  // The result is the first index given out. A caller can work out the rest from it, since the
  // moved tensors follow one after another in their old order.
  EXPECT_EQ(into.append_renumbered(std::move(other)), TensorIndex{5});
  // Equal addresses prove that the tensor was moved over in its block and not copied into a new
  // one.
  EXPECT_EQ(&into.get(TensorIndex{7}), seven);
  // A walk edits the tensors in place and reads the indices beside them.
  for (auto&& [index, tensor] : into) tensor.name += "@" + std::to_string(index.value);
  EXPECT_EQ(std::prev(into.end())->second.name, "other7@7");
  EXPECT_EQ(std::prev(into.end())->first, TensorIndex{7});
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  // The walk over a const map uses the const iterators, which must agree with the edits made
  // through the mutable walk above.
  for (const auto& [index, tensor] : std::as_const(into)) entries.emplace_back(index.value, tensor.name);
  EXPECT_EQ(entries, (std::vector<std::pair<std::uint64_t, std::string>>{
                         {0, "into0@0"}, {4, "into4@4"}, {5, "other0@5"}, {6, "other1@6"}, {7, "other7@7"}}));
  // With nothing to append there is no first index to report, so the result is empty rather than
  // some index.
  EXPECT_EQ(into.append_renumbered(TensorMap{}), std::nullopt);

  TensorMap empty;
  TensorMap two;
  two.insert(TensorIndex{9}, named("a"));
  two.insert(TensorIndex{12}, named("b"));
  // An empty target starts at 0, and the holes of the source close up: 9 becomes 0 and 12 becomes
  // 1.
  EXPECT_EQ(empty.append_renumbered(std::move(two)), TensorIndex{0});
  EXPECT_EQ(empty.get(TensorIndex{1}).name, "b");

  // Indices past the largest abort as insert_new does.
  TensorMap near_top;
  // One index is left above the highest. The first of the two tensors would take 2^64 - 1 and the
  // second would have none, which is why the message names that index as already held.
  near_top.insert(TensorIndex{UINT64_MAX - 1}, named("top"));
  TensorMap pair;
  pair.insert(TensorIndex{0}, named("x"));
  pair.insert(TensorIndex{1}, named("y"));
  EXPECT_EQ(panic_message([&] { (void)near_top.append_renumbered(std::move(pair)); }),
            "tensor index overflow: the map already holds index 18446744073709551615");
}

// The tensors at the given indices move out, blocks and all; the others stay
// in order. An absent index aborts before anything moves.
TEST(TensorMap, Extract) {
  TensorMap map;
  for (std::uint64_t i : {0, 2, 3, 7, 9}) {
    TensorLike t = f32_tensor({1}, {});
    t.name = "t" + std::to_string(i);
    map.insert(TensorIndex{i}, std::move(t));
  }
  const TensorLike* three = &map.get(TensorIndex{3});
  // Extracted tensors keep their indices, unlike in append_renumbered: the result holds 0, 3 and 9
  // again.
  const std::vector<TensorIndex> wanted{TensorIndex{0}, TensorIndex{3}, TensorIndex{9}};
  TensorMap out = map.extract(wanted);
  auto names = [](const TensorMap& m) {
    std::vector<std::pair<std::uint64_t, std::string>> entries;
    for (const auto& [index, tensor] : m) entries.emplace_back(index.value, tensor.name);
    return entries;
  };
  using Entries = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(names(out), (Entries{{0, "t0"}, {3, "t3"}, {9, "t9"}}));
  EXPECT_EQ(names(map), (Entries{{2, "t2"}, {7, "t7"}}));
  // The address taken before the call still names tensor 3, now owned by the extracted map.
  EXPECT_EQ(&out.get(TensorIndex{3}), three);
  EXPECT_TRUE(map.extract({}).empty());

  // Index 2 exists and comes before the absent 5, so an extract that moved tensors while still
  // checking would already have taken it out. The last check finds it in place.
  const std::vector<TensorIndex> absent{TensorIndex{2}, TensorIndex{5}};
  EXPECT_EQ(panic_message([&] { (void)map.extract(absent); }), "no tensor exists for 5");
  EXPECT_EQ(names(map), (Entries{{2, "t2"}, {7, "t7"}}));
}

TEST(TensorMap, ReadingKeys) {
  TensorLike first = f32_tensor({1}, {});
  first.name = "first";
  TensorLike second = f32_tensor({1}, {});
  second.name = "second";
  // Both keys parse to the number 3, so they name one entry and the later one replaces the
  // earlier.
  auto read = base::from_json<TensorMap>("{\"inner\":{\"3\":" + json_of(first) + ",\"+3\":" + json_of(second) + "}}");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->get(TensorIndex{3}).name, "second");

  struct Case {
    std::string text;
    std::string error;
  };
  // Errors nest: the map reports its field "inner" and quotes the tensor's own error inside. The
  // list for an empty tensor object leaves out buffer_type because that field has a default.
  for (const auto& c : std::vector<Case>{
           {"{\"inner\":{\"a\":" + json_of(first) + "}}", "field errors (inner: invalid value (key expected))"},
           {"{}", "field errors (inner: missing field)"},
           {"{\"inner\":[]}", "field errors (inner: invalid value (map expected))"},
           {"[]", "invalid value (object expected)"},
           {"{\"inner\":{\"1\":{}}}",
            "field errors (inner: field errors (shape: missing field, element_type: missing field, buffer: missing "
            "field, name: missing field, source: missing field))"}}) {
    auto r = base::from_json<TensorMap>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Text forms

TEST(TensorText, BufferLineAndName) {
  TensorLike one = f32_tensor({1}, {0x00, 0x00, 0x80, 0x3F});
  one.name = "a/b/c";
  one.source = TensorOrigin::None{};
  // A name is broken before each slash, with the later parts indented on lines of their own.
  EXPECT_EQ(base::display_string(one), "f32\n" + base::display_string(one.shape) +
                                           "\nbuffer value 1\nsram\nname: a\n  /b\n  /c\nsource: none\n");
  // The buffer line; a quantized element type spans three lines itself.
  auto line = [](const TensorLike& t) {
    // Cuts out the line without its newlines. If the newline before it is at 10 and the next at
    // 20, substr(11, 9) gives characters 11 to 19. The search goes by text, not by line number,
    // and relies on the buffer type line following.
    std::string text = base::display_string(t);
    std::size_t start = text.find("\nbuffer ");
    if (start == std::string::npos) start = text.find("\nno buffer");
    std::size_t end = text.find('\n', start + 1);
    return text.substr(start + 1, end - start - 1);
  };
  EXPECT_EQ(line(f32_tensor({1}, {})), "no buffer");
  // 2 * 3 elements of 4 bytes make 24; with more than one element the size is shown, not the
  // values.
  EXPECT_EQ(line(f32_tensor({2, 3}, std::vector<std::uint8_t>(24))), "buffer 24B");
  struct Case {
    ElementType type;
    std::vector<std::uint8_t> bytes;
    std::string shown;
  };
  // The range -1 to 1 serves only to make a valid quantized type: the stored integer is shown as
  // it is, not scaled into the range.
  auto q = [](ElementKind k) { return ElementType::quantized(k, {QuantizationParameter{-1, 1}}); };
  // Multi-byte values are little-endian: FE FF is 0xFFFE, or -2 in 16 bits, and 00 3F is 0x3F00,
  // the upper half of the 32-bit float 0.5. The 64-bit integer has its top and bottom bits set,
  // giving -2^63 + 1. DoubleInt4 shows two signed halves, low one first, so 0x7F reads as -1 and
  // 7.
  for (const auto& c : std::vector<Case>{
           {q(ElementKind::Int8), {0xFF}, "-1"},
           {q(ElementKind::Uint8), {0xFF}, "255"},
           {q(ElementKind::DoubleInt4), {0x7F}, "-1/7"},
           {q(ElementKind::Int4), {0x0F}, "15"},
           {plain(ElementKind::Bool), {1}, "true"},
           {plain(ElementKind::RawInt16), {0xFE, 0xFF}, "-2"},
           {plain(ElementKind::Bfloat16), {0x00, 0x3F}, "0.5"},
           {plain(ElementKind::Float16), {0x00, 0x3C}, "1"},
           {plain(ElementKind::RawInt64), {1, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775807"},
           {plain(ElementKind::Float64), {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}, "inf"},
       }) {
    TensorLike t = TensorLike::from_shape(sizes({1}), c.type);
    t.buffer = Buffer::from_vec(c.bytes);
    EXPECT_EQ(line(t), "buffer value " + c.shown) << base::debug_string(c.type);
  }
  TensorLike empty_name = f32_tensor({2}, {});
  EXPECT_NE(base::display_string(empty_name).find("\nname: \nsource: unknown\n"), std::string::npos);
  // A trailing slash still starts a line of its own, with nothing after it.
  empty_name.name = "a/";
  EXPECT_NE(base::display_string(empty_name).find("\nname: a\n  /\nsource"), std::string::npos);
}

// The set keeps its sources in insertion order through every growth of its
// index, finds each once, and compares without regard to order.
TEST(TensorSourceSet, KeepsInsertionOrderAndFindsEachOnce) {
  // Gives a different source for each i, mixing the three kinds. The PyTorch pairs need a look: i
  // / 2 is shared by two neighbours at most, and two neighbours cannot both leave remainder 2 when
  // divided by 3.
  auto source = [](std::uint64_t i) -> TensorSource {
    switch (i % 3) {
      case 0: return TensorSource::Onnx{"t" + std::to_string(i)};
      case 1: return TensorSource::Tflite{i / 7, i};
      default: return TensorSource::PyTorch{"n" + std::to_string(i / 2), i % 5};
    }
  };
  TensorSourceSet set;
  std::vector<TensorSource> order;
  // Counts from 999 down to 0; testing before the decrement keeps the unsigned counter from
  // wrapping inside the loop. The descending order makes insertion order differ from a sorted one.
  for (std::uint64_t i = 1000; i-- > 0;) {
    EXPECT_TRUE(set.insert(source(i)));
    order.push_back(source(i));
  }
  // A second insert of a known source returns false and must not move it, which the order
  // comparison below confirms.
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_FALSE(set.insert(source(i)));
  EXPECT_EQ(set.size(), 1000u);
  EXPECT_TRUE(std::equal(set.begin(), set.end(), order.begin(), order.end()));
  EXPECT_TRUE(set.contains(source(517)));
  EXPECT_FALSE(set.contains(TensorSource::Onnx{"t1"}));  // 1 is a Tflite source
  // Node "n1" is in the set with index 2, from i = 2, so a match on the node name alone would
  // wrongly find this one.
  EXPECT_FALSE(set.contains(TensorSource::PyTorch{"n1", 4}));

  TensorSourceSet reversed;
  for (auto it = order.rbegin(); it != order.rend(); ++it) reversed.insert(*it);
  EXPECT_EQ(reversed, set);
  TensorSourceSet copy = set;
  copy.insert(TensorSource::Onnx{"extra"});
  EXPECT_NE(copy, set);
  EXPECT_EQ(set.size(), 1000u);
  // Drops the first source and adds a new one, so the size is 1000 again and 999 members agree.
  // Comparing sizes alone would call the sets equal.
  TensorSourceSet one_less;
  for (std::size_t i = 1; i < order.size(); ++i) one_less.insert(order[i]);
  one_less.insert(TensorSource::Onnx{"other"});
  EXPECT_NE(one_less, set);
  EXPECT_EQ(TensorSourceSet{}, TensorSourceSet{});
  EXPECT_FALSE(TensorSourceSet{}.contains(source(0)));
}

// Small sets (most origins hold one source) and the sizes where the set
// starts and stops needing its index behave as large ones do.
TEST(TensorSourceSet, SmallSizesAndTheStepToAnIndex) {
  for (std::uint64_t n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    TensorSourceSet set;
    TensorSourceSet reversed;
    TensorSourceSet other;
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_TRUE(set.insert(TensorSource::PyTorch{"node", i}));
      // The repeat comes right after each insert, so duplicates are tried at every size the set
      // passes through.
      EXPECT_FALSE(set.insert(TensorSource::PyTorch{"node", i}));
      reversed.insert(TensorSource::PyTorch{"node", n - 1 - i});
      // Differs from the first set in its last source alone: for n = 3 the indices are 0, 1 and
      // 102. The sizes match, so the comparison has to look at the members.
      other.insert(TensorSource::PyTorch{"node", i + (i + 1 == n ? 100 : 0)});
    }
    EXPECT_EQ(set.size(), n);
    std::uint64_t expected = 0;
    for (const TensorSource& s : set) EXPECT_EQ(s, TensorSource(TensorSource::PyTorch{"node", expected++}));
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_TRUE(set.contains(TensorSource::PyTorch{"node", i}));
    EXPECT_FALSE(set.contains(TensorSource::PyTorch{"node", n}));
    // Same text in a source of another kind: the kind is part of a source's identity.
    EXPECT_FALSE(set.contains(TensorSource::Onnx{"node"}));
    EXPECT_EQ(set, reversed);
    EXPECT_EQ(TensorSourceSet(set), set);
    // For n = 0 both sets are empty and therefore equal, so the inequality holds from one source
    // on.
    if (n > 0) {
      EXPECT_NE(set, other);
    }
  }
}

TEST(TensorText, OriginRolesAndThousands) {
  TensorSourceSet five;
  for (const char* n : {"a", "b", "c", "d", "e"}) five.insert(TensorSource::Onnx{n});
  // After the fourth source the list goes on in a new line; the next check shows that exactly four
  // stay on one line.
  EXPECT_EQ(base::display_string(TensorOrigin(TensorOrigin::Some{five})), "{a, b, c, d,\ne}");
  TensorSourceSet four{TensorSource::Onnx{"a"}, TensorSource::Tflite{0, 12}, TensorSource::PyTorch{"x", 0},
                       TensorSource::Onnx{"d"}};
  // Each kind prints its data alone, without its name: a plain string for Onnx, a pair in
  // parentheses for the other two.
  EXPECT_EQ(base::display_string(TensorOrigin(TensorOrigin::Some{four})), "{a, (0, 12), (x, 0), d}");
  EXPECT_EQ(base::display_string(TensorOrigin(TensorOrigin::Some{})), "{}");
  EXPECT_EQ(base::display_string(TensorOrigin(TensorOrigin::Unknown{})), "unknown");

  using Kind = TensorRole::Kind;
  // A single position follows the # directly; any other count, including none, is put in brackets.
  // A tensor that is both input and output prints its two lists side by side.
  EXPECT_EQ(base::display_string(TensorRole{Kind::Inputs, {0}, {}}), "in#0");
  EXPECT_EQ(base::display_string(TensorRole{Kind::Outputs, {1, 2}, {}}), "out#[1, 2]");
  EXPECT_EQ(base::display_string(TensorRole{Kind::HiddenOutputs, {3}, {}}), "hidden_out#3");
  EXPECT_EQ(base::display_string(TensorRole{Kind::InputsAndOutputs, {0}, {1}}), "in#0 out#1");
  EXPECT_EQ(base::display_string(TensorRole{Kind::Inputs, {}, {}}), "in#[]");
  EXPECT_EQ(base::display_string(TensorRole{}), "");

  for (auto [n, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}})
    EXPECT_EQ(group_thousands(n), text);
}

TEST(RawInt4Emulation, ShapeRule) {
  using shape::Shape;
  using shape::UnlabeledShape;
  // The placeholders are filled in a different order in the two messages: output before input
  // here, input before output in the next. The arguments in the cases below follow that.
  const std::string twice = "the last dimension of output shape({}) should be twice of the last dimension of input "
                            "shape({}) for type_emulation_in with cast_type RawInt4";
  const std::string same =
      "the input shape({}) and output shape({}) should be the same for type_emulation_in with cast_type RawInt4";
  struct Case {
    std::vector<std::uint64_t> in, out;
    std::string expected;
  };
  // The last size must double and the leading ones must agree. For {2, 4} and {3, 8} the doubling
  // holds but 2 differs from 3, so the second message is given; {4} and {1, 8} get it too, because
  // the number of axes differs.
  const std::vector<Case> cases = {
      {{2, 3, 4}, {2, 3, 8}, "ok"},
      {{5}, {10}, "ok"},
      {{2, 3, 4}, {2, 3, 9}, fmt::format(fmt::runtime(twice), "[2, 3, 9]", "[2, 3, 4]")},
      {{2, 4}, {3, 8}, fmt::format(fmt::runtime(same), "[2, 4]", "[3, 8]")},
      {{4}, {1, 8}, fmt::format(fmt::runtime(same), "[4]", "[1, 8]")},
      // 2 x 2^63 wraps to 0 in 64 bits; it matches no size.
      {{1ULL << 63}, {0}, fmt::format(fmt::runtime(twice), "[0]", "[9223372036854775808]")},
      // Without axes there is no innermost size to match.
      {{}, {}, fmt::format(fmt::runtime(twice), "[]", "[]")},
      {{}, {2}, fmt::format(fmt::runtime(twice), "[2]", "[]")},
  };
  auto unlabeled = [](const std::vector<std::uint64_t>& sizes) {
    UnlabeledShape u;
    for (auto s : sizes) u.sizes.push_back(s);
    return Shape(u);
  };
  for (const auto& c : cases) {
    const auto r = verify_raw_int4_emulation_shapes(unlabeled(c.in), unlabeled(c.out));
    EXPECT_EQ(r ? "ok" : r.error().message(), c.expected);
  }

  const std::string layout = "the input and output tensor should be standard layout";
  // The offset of 1 alone keeps this shape from being a standard layout: its single axis has
  // stride 1.
  const Shape offset(shape::StridedShape{{axis::StridedAxis{axis::AxisTag::from_label_text("W"), 4, 1}}, 1});
  // A DramShape's layout test aborts: the output is not examined after a
  // failing input.
  const Shape dram(shape::DramShape{{}, shape::StridedShape{{}, 0}});
  EXPECT_EQ(verify_raw_int4_emulation_shapes(offset, dram).error().message(), layout);
  // Here the input passes, so the message comes from the check of the output.
  EXPECT_EQ(verify_raw_int4_emulation_shapes(unlabeled({4}), offset).error().message(), layout);
}

TEST(ZeroPointSource, StoredFormsReadersAndDebugForms) {
  struct Case {
    std::string json;
    std::string outcome;  // the debug form read, or the error
  };
  // The constant is a signed 32-bit value, accepted from -2^31 to 2^31 - 1 and refused one step
  // beyond either end. The tensor index is unsigned, so -3 is out of range. With two variants in
  // one object the later key wins, giving Constant(1).
  const std::vector<Case> cases = {
      {R"("None")", "None"},
      {R"({"None":{"ignored":1}})", "None"},
      {R"({"Constant":-1})", "Constant(-1)"},
      {R"({"Constant":2147483647})", "Constant(2147483647)"},
      {R"({"Constant":-2147483648})", "Constant(-2147483648)"},
      {R"({"Constant":2147483648})", "value is out of bounds"},
      {R"({"Constant":-2147483649})", "value is out of bounds"},
      {R"({"Constant":"1"})", "invalid value (integer expected)"},
      {R"({"Tensor":3})", "Tensor(TensorIndex(3))"},
      {R"({"Tensor":-3})", "value is out of bounds"},
      {R"("Constant")", "missing enum variant content"},
      {R"("Tensor")", "missing enum variant content"},
      {R"({"Tensor":3,"Constant":1})", "Constant(1)"},
      {"0", "invalid value (enum variant expected)"},
  };
  for (const Case& c : cases) {
    auto r = npu::testing::read<ZeroPointSource>(c.json);
    EXPECT_EQ(r ? base::debug_string(*r) : r.error().text(), c.outcome) << c.json;
  }
  // One stored form per variant, each written back exactly as read.
  for (const char* stored : {R"("None")", R"({"Constant":-7})", R"({"Tensor":12})"}) {
    auto r = npu::testing::read<ZeroPointSource>(stored);
    ASSERT_TRUE(r) << stored;
    EXPECT_EQ(base::to_json(*r), stored);
  }
}

}  // namespace
}  // namespace npu::tensor

// ---------------------------------------------------------------------------
// The verifiers' lookups

namespace npu::tensor {
namespace {

using symbolic::BinOpKind;
using symbolic::SymExpr;

// A Float32 tensor without a buffer whose sizes are expressions, for the lookups that have to work
// on symbolic sizes.
TensorLike dynamic_of(std::vector<SymExpr> s) {
  return TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{std::move(s)}),
                                testing::plain(ElementKind::Float32));
}

TEST(TensorLookups, TryTensorRefsStopsAtTheFirstMissingIndex) {
  TensorMap map;
  map.insert(TensorIndex{3}, TensorLike::from_shape(testing::sizes({2}), testing::plain(ElementKind::Float32)));
  // An index listed twice yields two references: the results follow the list position by position
  // and are not reduced to distinct tensors.
  const std::vector<TensorIndex> present = {TensorIndex{3}, TensorIndex{3}};
  ASSERT_EQ(try_tensor_refs(map, present).value().size(), 2u);
  // 4 is absent too, but the walk stops at 9.
  const std::vector<TensorIndex> indices = {TensorIndex{3}, TensorIndex{9}, TensorIndex{4}};
  EXPECT_EQ(try_tensor_refs(map, indices).error().message(), "no tensor exists for 9");
  // tensor_refs aborts where try_tensor_refs returns an error, and puts the unwrap text before the
  // same message.
  EXPECT_EQ(testing::panic_message([&] { (void)tensor_refs(map, indices); }),
            "called `Result::unwrap()` on an `Err` value: no tensor exists for 9");
  // Index 3 stands twice in the list, so its single axis of size 2 is reported twice in both
  // results.
  EXPECT_EQ(input_ndims_list(map, present), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(output_dims_list(map, present), (std::vector<std::vector<std::uint64_t>>{{2}, {2}}));
}

// The buffer shapes in the list's order; the first shape with no buffer form
// ends the walk with its report, and a missing index aborts.
TEST(TensorLookups, TryBufferShapes) {
  const shape::BufferShape buffer{{}, {}, {}, shape::TaggedShape{{axis::TaggedAxis{axis::AxisTag::from_label_text("W"), 4}}}, {}, 0};
  TensorMap map;
  map.insert(TensorIndex{0}, TensorLike::from_shape(Shape(buffer), testing::plain(ElementKind::Float32)));
  map.insert(TensorIndex{1}, TensorLike::from_shape(testing::sizes({2}), testing::plain(ElementKind::Float32)));
  const std::vector<TensorIndex> twice = {TensorIndex{0}, TensorIndex{0}};
  EXPECT_EQ(try_buffer_shapes(map, twice).value(), (std::vector<shape::BufferShape>{buffer, buffer}));
  // 5 is absent, but the walk ends at 1.
  const std::vector<TensorIndex> plain = {TensorIndex{0}, TensorIndex{1}, TensorIndex{5}};
  // A shape without a buffer form comes back as an error value, unlike the missing index below,
  // which aborts.
  EXPECT_EQ(try_buffer_shapes(map, plain).error().message(), "shape [2] is not convertible with BufferShape");
  const std::vector<TensorIndex> missing = {TensorIndex{5}};
  EXPECT_EQ(testing::panic_message([&] { (void)try_buffer_shapes(map, missing); }), "no tensor exists for 5");
}

TEST(TensorLookups, SymSizeFold) {
  const SymExpr n = SymExpr::var("n");
  TensorMap map;
  map.insert(TensorIndex{0}, dynamic_of({SymExpr::constant(2), n}));
  map.insert(TensorIndex{1}, TensorLike::from_shape(testing::sizes({2, 3}), testing::plain(ElementKind::Float32)));
  const std::vector<TensorIndex> both = {TensorIndex{0}, TensorIndex{1}};
  // Axis 1 of the two tensors has sizes n and 3; the fixed size is turned into a constant, and the
  // sum is n + 3.
  EXPECT_EQ(sym_size_fold(map, both, 1, BinOpKind::Add).value(), SymExpr::add(n, SymExpr::constant(3)));
  EXPECT_EQ(output_sym_sizes_list(map, both),
            (std::vector<std::vector<SymExpr>>{{SymExpr::constant(2), n}, {SymExpr::constant(2), SymExpr::constant(3)}}));
  // An empty list gives the neutral element of the operation: 0 for a sum and 1 for a product.
  EXPECT_EQ(sym_size_fold(map, {}, 0, BinOpKind::Add).value(), SymExpr::constant(0));
  EXPECT_EQ(sym_size_fold(map, {}, 0, BinOpKind::Mul).value(), SymExpr::constant(1));
  // The operation itself is checked, since a fold from the left makes sense only for some of them;
  // a ceiling division is refused even though axis 0 exists in both tensors.
  EXPECT_EQ(testing::panic_message([&] { (void)sym_size_fold(map, both, 0, BinOpKind::DivCeil); }),
            "assertion failed: self.is_left_associative()");
  // Both tensors have two axes, numbered 0 and 1, so axis 2 is just past the end and aborts.
  EXPECT_EQ(testing::panic_message([&] { (void)sym_size_fold(map, both, 2, BinOpKind::Add); }),
            "index out of bounds: the len is 2 but the index is 2");
}

TEST(TensorLookups, SameShapeAndType) {
  TensorLike a = TensorLike::from_shape(testing::sizes({2, 3}), testing::plain(ElementKind::Float32));
  TensorLike b = a;
  b.name = "other";
  // Only the upper bound varies, so two types from this helper agree in everything but one
  // quantization parameter.
  const auto q = [](double max) {
    return element::ElementType::quantized(ElementKind::Int8, {QuantizationParameter{-1, max}});
  };
  TensorLike c = TensorLike::from_shape(testing::sizes({2, 3}), q(1.0));
  TensorLike d = TensorLike::from_shape(testing::sizes({2, 3}), q(2.0));
  const std::vector<const TensorLike*> named = {&a, &b};
  // The name is not compared, so a renamed copy still counts as the same.
  EXPECT_TRUE(same_shape_and_type(a, named));
  const std::vector<const TensorLike*> quantized = {&d};
  // Equal shape and element kind are not enough: the quantization ranges end at 1.0 and 2.0, so
  // the types differ.
  EXPECT_FALSE(same_shape_and_type(c, quantized));
  // With nothing to compare against, the answer is true; a caller that needs at least one tensor
  // has to check for that itself.
  EXPECT_TRUE(same_shape_and_type(a, {}));
}

}  // namespace
}  // namespace npu::tensor
