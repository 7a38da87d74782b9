/*
 * Pins the JSON and text forms of the sparsity records and patterns. SparseRatio is tested alone
 * first, then nested in Sparsity and LoweredSparsity, which go through base::to_json and back
 * through read. Failing input goes through read_error, which gives the error text, or "<read>"
 * when the input was accepted. The pattern types are checked only for their display form.
 */
#include "npu/shape/sparsity.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::shape {
namespace {

using namespace npu::shape::testing;

// sorted may be left out and is then false, and whole numbers are accepted for the float fields. A
// bool has to be a real JSON bool: 1 is refused. Reading goes on after a bad field, so one message
// names both the invalid mean and the missing sigma.
TEST(SparseRatio, ReadsNumbersAndDefaultsSorted) {
  EXPECT_EQ(read<SparseRatio>(R"({"mean":0.5,"sigma":0.1})"), (SparseRatio{0.5F, 0.1F, false}));
  EXPECT_EQ(read<SparseRatio>(R"({"mean":1,"sigma":0,"sorted":true})"), (SparseRatio{1.0F, 0.0F, true}));
  EXPECT_EQ(read_error<SparseRatio>(R"({"mean":0.5,"sigma":0.1,"sorted":1})"),
            "field errors (sorted: invalid value (bool expected))");
  EXPECT_EQ(read_error<SparseRatio>(R"({"mean":"x"})"),
            "field errors (mean: invalid value (number expected), sigma: missing field)");
}

// 0.1F is written as 0.1, the shortest text that gives the same float, and whole values keep their
// ".0". Infinity has no JSON number and becomes null, which the reader refuses, so such a ratio
// can be written but not read back.
TEST(SparseRatio, WritesShortestFloatAndNullWhenNotFinite) {
  EXPECT_EQ(base::to_json(SparseRatio{0.1F, 1.0F, true}), R"({"mean":0.1,"sigma":1.0,"sorted":true})");
  std::string json = base::to_json(SparseRatio{std::numeric_limits<float>::infinity(), 0.0F, false});
  EXPECT_EQ(json, R"({"mean":null,"sigma":0.0,"sorted":false})");
  EXPECT_EQ(read_error<SparseRatio>(json), "field errors (mean: invalid value (number expected))");
}

TEST(Sparsity, RoundTripAndDebugForm) {
  Sparsity s{-1, 2, 0, 8, SparseRatio{0.25F, 0.5F, true}};
  auto back = read<Sparsity>(base::to_json(s));
  // Has to hold before the result is dereferenced below.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(base::to_json(s),
            R"({"dummy_index":-1,"sparse_axis":2,"batch_axis":0,"total_batches":8,)"
            R"("sparse_ratio":{"mean":0.25,"sigma":0.5,"sorted":true}})");
  EXPECT_EQ(base::debug_string(s),
            "Sparsity { dummy_index: -1, sparse_axis: 2, batch_axis: 0, total_batches: 8, sparse_ratio: SparseRatio "
            "{ mean: 0.25, sigma: 0.5, sorted: true } }");

  // The four numbers are all different, so two fields swapped in the writer or reader would show
  // up. The axes are tags here, written as objects with an inner name, where Sparsity holds plain
  // indices.
  LoweredSparsity l{AxisTagLabel("C"), AxisTagLabel("N"), 1, 2, 3, 4, SparseRatio{0.5F, 0.0F, false}};
  auto lback = read<LoweredSparsity>(base::to_json(l));
  ASSERT_TRUE(lback);
  EXPECT_EQ(*lback, l);
  EXPECT_EQ(base::to_json(l),
            R"({"sparse_axis":{"inner":"C"},"batch_axis":{"inner":"N"},"sparse_axis_offset":1,"batch_axis_offset":2,)"
            R"("batch_group_size":3,"total_batches":4,"sparse_ratio":{"mean":0.5,"sigma":0.0,"sorted":false}})");
  // rfind with start 0 can match only at the beginning, so this is a prefix check; the rest of the
  // text is not pinned.
  EXPECT_EQ(base::debug_string(l).rfind("LoweredSparsity { sparse_axis: AxisTagLabel { inner: \"C\" }, ", 0), 0u);
}

TEST(Sparsity, ReaderErrors) {
  // Leaves out sorted on purpose: the field is optional, so cases built with this fragment fail
  // only for the field they target.
  const std::string ratio = R"("sparse_ratio":{"mean":0.5,"sigma":0.1})";
  // dummy_index is a signed 32-bit value: 2147483647 reads and one more is out of bounds. 1.0 is
  // refused even though it is whole. Errors are listed in field order, and those of the nested
  // ratio are put in parentheses after its name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"dummy_index":2147483647,"sparse_axis":0,"batch_axis":0,"total_batches":1,)" + ratio + "}", "<read>"},
      {R"({"dummy_index":-1,"sparse_axis":0,"batch_axis":0,"total_batches":1,)" + ratio + "}", "<read>"},
      {R"({"dummy_index":2147483648,"sparse_axis":0,"batch_axis":0,"total_batches":1,)" + ratio + "}",
       "field errors (dummy_index: value is out of bounds)"},
      {R"({"dummy_index":1.0,"sparse_axis":0,"batch_axis":0,"total_batches":1,)" + ratio + "}",
       "field errors (dummy_index: conversion not supported)"},
      {R"({"dummy_index":0,"sparse_axis":-1,"batch_axis":"x","sparse_ratio":{"mean":0.5}})",
       "field errors (sparse_axis: value is out of bounds, batch_axis: invalid value (unsigned integer expected), "
       "total_batches: missing field, sparse_ratio: field errors (sigma: missing field))"},
      {R"({"dummy_index":0,"sparse_axis":0,"batch_axis":0,"total_batches":1})",
       "field errors (sparse_ratio: missing field)"},
      {"[]", "invalid value (object expected)"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(read_error<Sparsity>(json), expected) << json;

  // A bare number in place of the tag object is reported under the field's name, and the remaining
  // fields read without error.
  EXPECT_EQ(read_error<LoweredSparsity>(
                R"({"sparse_axis":3,"batch_axis":{"inner":"N"},"sparse_axis_offset":0,"batch_axis_offset":0,)"
                R"("batch_group_size":1,"total_batches":1,)" + ratio + "}"),
            "field errors (sparse_axis: invalid value (object expected))");
}

// A key holds a tag, a start, a length and the axis size. Start 4 and length 8 of 16 print as
// [4..12], and the range is dropped when it covers the axis exactly, as 0 and 16 of 16 do. It is
// not clamped, so length 32 prints [0..32].
TEST(SparsityPattern, TextForms) {
  const ShapeKey w{AxisTagLabel("W"), 0, 16, 16};
  const ShapeKey h{AxisTagLabel("H"), 2, 4, 8};
  const std::vector<ShapeKey> batches = {{AxisTagLabel("N"), 0, 2, 2}, {AxisTagLabel("H"), 0, 4, 4}};
  // The end has to be computed in more than 64 bits: this start plus 2 is 18446744073709551617,
  // where a wrapped sum would print 1.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base::display_string(w), "W=16"},
      {base::display_string(ShapeKey{AxisTagLabel("W"), 4, 8, 16}), "W=16[4..12]"},
      {base::display_string(ShapeKey{AxisTagLabel("W"), 0, 8, 16}), "W=16[0..8]"},
      {base::display_string(ShapeKey{AxisTagLabel("W"), 0, 32, 16}), "W=16[0..32]"},
      {base::display_string(ShapeKey{AxisTagLabel("W"), max, 2, 16}), "W=16[18446744073709551615..18446744073709551617]"},
      {base::display_string(ValidPattern(base::Unit<"NonZero">{})), "NonZero"},
      {base::display_string(ValidPattern(patterns::FullSquare{w, h})), "FullSquare(W=16, H=8[2..6])"},
      {base::display_string(ValidPattern(patterns::CausalSquare{h, w})), "CausalSquare(H=8[2..6], W=16)"},
      {base::display_string(SparsityPattern(patterns::Sparse{patterns::Linear{w}, batches, 7})),
       "Linear(W=16)/batches:[N=2, H=4]/7"},
      {base::display_string(SparsityPattern(patterns::Sparse{patterns::Linear{w}, batches, std::nullopt})),
       "Linear(W=16)/batches:[N=2, H=4]/-"},
      {base::display_string(SparsityPattern(patterns::Sparse{base::Unit<"NonZero">{}, {}, 0})),
       "NonZero/batches:[]/0"},
      {base::display_string(SparsityPattern(base::Unit<"None">{})), "None"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace npu::shape
