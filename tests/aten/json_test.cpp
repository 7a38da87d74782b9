// The stored form of ATen operators and torch records.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/testing/aten_ops_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"

namespace npu::aten {
namespace {

using base::debug_string;
using base::to_json;

// Folds both outcomes of a read into one string, so a table can expect either a value or an error
// by plain text comparison. The "read " prefix keeps a successful result from being mistaken for
// an error text.
template <class T>
std::string error_of(std::string_view text) {
  auto r = npu::testing::read<T>(text);
  if (r) return "read " + debug_string(*r);
  return r.error().text();
}

// Checks the round trip in both directions: the value read back equals the original, and writing
// it again gives the same text. The second check would also show a difference that operator== does
// not notice.
TEST(AtenJson, EveryVariantReadsBackAndWritesTheSameText) {
  // The two passes store optional fields once with values and once absent, so null is read back as
  // well.
  for (bool optionals : {true, false}) {
    auto ops = aten_fixture(optionals);
    // Without this a shortened fixture would let the loop pass while leaving variants untested.
    ASSERT_EQ(ops.size(), kAtenVariantCount);
    for (const auto& op : ops) {
      std::string text = to_json(op);
      auto back = npu::testing::read<AtenOperator>(text);
      // Stops here on failure, since the lines below dereference the result.
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
      EXPECT_EQ(*back, op) << text;
      EXPECT_EQ(to_json(*back), text);
    }
  }
}

TEST(AtenJson, WrittenForms) {
  EXPECT_EQ(to_json(AtenOperator(ops::Relu{})), "\"Relu\"");
  // A floating scalar is stored as the hexadecimal bits of its double: 1.0 has the biased exponent
  // 0x3ff and an empty fraction.
  EXPECT_EQ(to_json(AtenScalar::floating(1.0)), R"({"SerializableFloat":{"value":"0x3ff0000000000000"}})");
  // Leading zeros are dropped, so zero is a single digit.
  EXPECT_EQ(to_json(AtenScalar::floating(0.0)), R"({"SerializableFloat":{"value":"0x0"}})");
  // Only the sign bit is set, which is how negative zero stays distinct from zero in the text.
  EXPECT_EQ(to_json(AtenScalar::floating(-0.0)), R"({"SerializableFloat":{"value":"0x8000000000000000"}})");
  EXPECT_EQ(to_json(AtenScalar::integer(-3)), R"({"Int":{"value":-3}})");
  EXPECT_EQ(to_json(AtenScalar::boolean(true)), R"({"Bool":{"value":true}})");
  // The dim left unset is written as an explicit null rather than omitted; the reader cases below
  // show that leaving the key out is an error.
  ops::Argmax argmax;
  argmax.keepdim = true;
  EXPECT_EQ(to_json(AtenOperator(argmax)), R"({"Argmax":{"dim":null,"keepdim":true}})");
  ops::Arange arange;
  arange.end = AtenScalar::integer(4);
  // A device with an index becomes an object holding that index, while the dtype is a bare name.
  arange.options = TensorOptions{TorchDtype::Half, TorchDevice::cuda(1)};
  EXPECT_EQ(to_json(AtenOperator(arange)),
            R"({"Arange":{"end":{"Int":{"value":4}},"options":{"kind":"Half","device":{"Cuda":1}}}})");
  // A NaN float field is written as null and does not read back.
  ops::NativeLayerNorm norm;
  // Plain double fields such as eps are written as JSON numbers, which cannot express NaN, unlike
  // the bit text used for scalars.
  norm.eps = std::numeric_limits<double>::quiet_NaN();
  std::string text = to_json(AtenOperator(norm));
  EXPECT_EQ(text, R"({"NativeLayerNorm":{"normalized_shape":[],"weight":null,"bias":null,"eps":null}})");
  EXPECT_EQ(error_of<AtenOperator>(text), "field errors (eps: invalid value (number expected))");
  // A Float scalar keeps NaN and the infinities through its text.
  for (double f : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto back = npu::testing::read<AtenScalar>(to_json(AtenScalar::floating(f)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, AtenScalar::floating(f));
  }
  auto nan = npu::testing::read<AtenScalar>(to_json(AtenScalar::floating(std::numeric_limits<double>::quiet_NaN())));
  ASSERT_TRUE(nan.has_value());
  // NaN compares unequal to itself, so this asks isnan where the infinities above could use
  // equality.
  EXPECT_TRUE(std::isnan(nan->get_if<AtenScalar::Float>()->value));
}

// Both views point at string literals, so the table owns no text.
struct JsonCase {
  std::string_view text;
  std::string_view expected;  // an error text, or "read " and the debug form
};

// Pins down what the reader tolerates and how it words its errors. Content given to a field-less
// variant is ignored, as are unknown keys, while an optional field must be present even if null.
// Errors of several fields are gathered into one message, but a list reports its first bad
// element: [1.5,"x"] fails on the 1.5.
TEST(AtenJson, ReaderCases) {
  // Where an operator object has two keys, the variant declared earlier is chosen although it
  // stands second in the text: Noop over Abs, Cat over Sigmoid. Integers must be written without a
  // fraction, so 1.0 is refused for an index, yet 1 is accepted for a double. For upscale_factor,
  // 2^63 is one too large and -2^63 is the lowest value that fits.
  const JsonCase cases[] = {
      {R"({"Relu":[1,2]})", "read Relu"},
      {R"("AnyDim")", "missing enum variant content"},
      {R"("Nothing")", "unknown enum variant"},
      {R"(3)", "invalid value (enum variant expected)"},
      {R"({})", "unknown enum variant"},
      {R"({"Abs":{},"Noop":{}})", "read Noop"},
      {R"({"Sigmoid":{},"Cat":{"tensors":"x","dim":0}})", "field errors (tensors: invalid value (array expected))"},
      {R"({"AnyDim":1})", "invalid value (object expected)"},
      {R"({"AnyDim":{"dim":1.5,"keepdim":true}})", "field errors (dim: conversion not supported)"},
      {R"({"AnyDim":{"keepdim":"yes"}})", "field errors (dim: missing field, keepdim: invalid value (bool expected))"},
      {R"({"Argmax":{"dim":null,"keepdim":false}})", "read Argmax { dim: None, keepdim: false }"},
      {R"({"Argmax":{"keepdim":false}})", "field errors (dim: missing field)"},
      {R"({"ClampTensor":{"min":-1,"max":null}})", "field errors (min: value is out of bounds)"},
      {R"({"Cat":{"tensors":[1,"x"],"dim":0}})", "field errors (tensors: invalid value (unsigned integer expected))"},
      {R"({"Cat":{"tensors":[1.5,"x"],"dim":0}})", "field errors (tensors: conversion not supported)"},
      {R"({"Cumsum":{"dim":0,"dtype":{"Float":[]}}})", "read Cumsum { dim: 0, dtype: Some(Float) }"},
      {R"({"Cumsum":{"dim":0,"dtype":"Real"}})", "field errors (dtype: unknown enum variant)"},
      {R"({"Arange":{"end":{"Int":{"value":1}},"options":{"kind":"Real","device":"Cpu"}}})",
       "field errors (options: field errors (kind: unknown enum variant))"},
      {R"({"Arange":{"end":{"Int":{"value":1}},"options":{"kind":"Float","device":{"Cuda":1.0}}}})",
       "field errors (options: field errors (device: conversion not supported))"},
      {R"({"Arange":{"end":{"Int":{"value":1}},"options":{"kind":"Float","device":{"Cuda":-1}}}})",
       "field errors (options: field errors (device: value is out of bounds))"},
      {R"({"Arange":{"end":{"Int":{"value":1}},"options":{"kind":"Float","device":"Cuda"}}})",
       "field errors (options: field errors (device: missing enum variant content))"},
      {R"({"Arange":{"end":{"Int":{"value":1}},"options":{"kind":"Float","device":{"Mps":null}}}})",
       "read Arange { end: Int(1), options: TensorOptions { kind: Float, device: Mps } }"},
      {R"({"Arange":{"end":{"Int":{"value":1}},"options":3}})", "field errors (options: invalid value (object expected))"},
      {R"({"FillScalar":{"value":{"Float":{"value":1}}}})", "read FillScalar { value: Float(1) }"},
      {R"({"FillScalar":{"value":{"SerializableFloat":{"value":"0x3ff0000000000000"}}}})",
       "read FillScalar { value: Float(1) }"},
      {R"({"FillScalar":{"value":{"Int":{"value":1.0}}}})", "field errors (value: field errors (value: conversion not supported))"},
      {R"({"FillScalar":{"value":{"SerializableFloat":{"value":1}}}})",
       "field errors (value: field errors (value: Invalid type for SerializableFloat))"},
      {R"({"FillScalar":{"value":"Float"}})", "field errors (value: missing enum variant content)"},
      {R"({"FillScalar":{"value":"SerializableFloat"}})", "field errors (value: missing enum variant content)"},
      {R"({"FillScalar":{"value":{"Real":{}}}})", "field errors (value: unknown enum variant)"},
      {R"({"FillScalar":{"value":{"Bool":true}}})", "field errors (value: invalid value (object expected))"},
      {R"({"FillScalar":{"value":[]}})", "field errors (value: invalid value (enum variant expected))"},
      {R"({"PixelShuffle":{"upscale_factor":9223372036854775808}})", "field errors (upscale_factor: value is out of bounds)"},
      {R"({"PixelShuffle":{"upscale_factor":-9223372036854775808,"extra":1}})",
       "read PixelShuffle { upscale_factor: -9223372036854775808 }"},
      {R"({"NativeDropout":{"p":1,"train":null}})", "read NativeDropout { p: 1.0, train: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<AtenOperator>(c.text), c.expected) << c.text;
}

TEST(AtenJson, ScalarReaderTriesTheKeysInOrder) {
  // Int is chosen although Bool comes first in the text.
  EXPECT_EQ(error_of<AtenScalar>(R"({"Bool":{"value":true},"Int":{"value":2}})"), "read Int(2)");
  // The malformed hexadecimal text causes no error, because Bool is chosen and the other key's
  // content does not affect the result.
  EXPECT_EQ(error_of<AtenScalar>(R"({"SerializableFloat":{"value":"x"},"Bool":{"value":true}})"), "read Bool(true)");
  // Once a key is chosen, a fault in its content is reported.
  EXPECT_EQ(error_of<AtenScalar>(R"({"Int":{}})"), "field errors (value: missing field)");
}

}  // namespace
}  // namespace npu::aten
