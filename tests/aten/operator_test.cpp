/*
 * Pins the operator set and the value behaviour of AtenOperator. Independent name and overload
 * tables are compared position by position with the library's own, and the symbolic twins are
 * checked to share the overload of their concrete variant. Further tests fix the three text forms
 * (display, one-line debug and multi-line debug) for chosen operators, then check properties of
 * those forms over the whole fixture. The last test covers copying, moving and equality. Several
 * checks use a position as the identity of a variant, so inserting or reordering variants means
 * updating the tables here together with the library.
 */
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/testing/aten_ops_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"

namespace npu::aten {
namespace {

using base::debug_string;
using base::debug_string_alt;
using base::display_string;
using tensor::TensorIndex;

// The variants in declaration order and the supported overloads in table
// order (place k is variant k), written out independently of the table file.
constexpr std::string_view kVariantNames[] = {
    "Noop", "NativeDropout", "Abs", "Acos", "AvgPool1d", "AdaptiveAvgPool1d", "AddTensor", "Add_Tensor",
    "AddScalar", "AnyDim", "Arange", "ArangeStart", "ArangeStartStep", "Argmax", "Argmin", "Acosh", "Asinh",
    "Atanh", "AsStrided", "Asin", "Atan", "Baddbmm", "BitwiseNot", "LogicalNot", "LogicalXor", "LogicalAnd",
    "LogicalOr", "Bmm", "Cat", "Ceil", "Clamp", "ClampTensor", "ConstantPadNd", "Convolution", "Copy",
    "Copy_", "Cos", "Cosh", "Cumsum", "DivTensor", "DivScalar", "Embedding", "EmbeddingDenseBackward",
    "EmbeddingBag", "EmptyMemoryFormat", "EmptyStrided", "Erf", "Exp", "Expand", "FillScalar", "Floor",
    "Full", "FullLike", "GridSampler2d", "NativeGroupNorm", "IndexTensor", "IndexPut", "Isnan",
    "NativeLayerNorm", "Log", "Log2", "LogSoftmax", "MaxDim", "Amax", "Mean", "MeanDim", "MinDim", "Amin",
    "Mm", "MulTensor", "MulScalar", "NativeBatchNormLegit", "NativeBatchNormLegitNoTraining",
    "NativeBatchNormLegitNoStats", "CdistForward", "Permute", "PixelShuffle", "ScalarTensor", "Rand", "Randn",
    "Randperm", "Reciprocal", "Neg", "Repeat", "Round", "Relu", "Gelu", "Rsqrt", "SelectInt", "Sigmoid",
    "Sin", "Sinh", "SliceTensor", "SliceScatter", "SelectScatter", "Softmax", "SplitWithSizes", "SqueezeDim",
    "SqueezeDims", "SumDimIntList", "Sqrt", "Prod", "ProdDimInt", "Tan", "Tanh", "Flip", "Roll", "Unsqueeze",
    "VarDim", "VarCorrection", "VarMeanCorrection", "WhereSelf", "Clone", "SubTensor", "SubScalar", "Addmm",
    "ToCopy", "LiftFreshCopy", "View", "ScatterSrc", "ScatterValue", "ScatterAdd", "ScatterReduceTwo",
    "BitwiseAndScalar", "BitwiseAndTensor", "BitwiseOrScalar", "BitwiseOrTensor", "BitwiseXorScalar",
    "BitwiseXorTensor", "NeScalar", "NeTensor", "EqScalar", "EqTensor", "GeScalar", "GeTensor", "LeScalar",
    "LeTensor", "GtScalar", "GtTensor", "LtScalar", "LtTensor", "IndexSelect", "Nonzero", "Gather", "Sign",
    "FmodScalar", "FmodTensor", "RemainderScalar", "RemainderTensor", "Min", "Max", "Maximum", "Minimum",
    "Sort", "Topk", "Any", "PowTensorTensor", "PowTensorScalar", "Alias", "Hardtanh", "LeakyRelu",
    "AdaptiveAvgPool2d", "AdaptiveAvgPool2dBackward", "AdaptiveAvgPool3d", "AvgPool2d", "AvgPool2dBackward",
    "AvgPool3d", "MaxPool2dWithIndices", "MaxPool2dWithIndicesBackward", "MaxPool3dWithIndices",
    "ReflectionPad1d", "ReflectionPad2d", "ReflectionPad3d", "ReplicationPad2d", "ReplicationPad3d",
    "UpsampleBilinear2dVec", "UpsampleNearest2dVec", "Col2im", "Isinf", "ExpandCopy", "PermuteCopy",
    "SelectCopyInt", "DetachCopy", "SliceCopyTensor", "SplitCopyTensor", "SplitWithSizesCopy",
    "SqueezeCopyDim", "TCopy", "TransposeCopyInt", "UnsqueezeCopy", "UnbindCopyInt", "ViewCopy", "SymArange",
    "SymArangeStart", "SymArangeStartStep", "SymExpand", "SymExpandCopy", "SymSliceTensor",
    "SymSliceCopyTensor", "SymView", "SymViewCopy", "SymFull",
};
// Noop has no overload and so no entry here: entry 0 belongs to variant 1, and entry 190 to
// variant 191.
constexpr std::string_view kSupportedOverloads[] = {
    "aten::native_dropout", "aten::abs", "aten::acos", "aten::avg_pool1d", "aten::adaptive_avg_pool1d",
    "aten::add.Tensor", "aten::add_.Tensor", "aten::add.Scalar", "aten::any.dim", "aten::arange",
    "aten::arange.start", "aten::arange.start_step", "aten::argmax", "aten::argmin", "aten::acosh",
    "aten::asinh", "aten::atanh", "aten::as_strided", "aten::asin", "aten::atan", "aten::baddbmm",
    "aten::bitwise_not", "aten::logical_not", "aten::logical_xor", "aten::logical_and", "aten::logical_or",
    "aten::bmm", "aten::cat", "aten::ceil", "aten::clamp", "aten::clamp.Tensor", "aten::constant_pad_nd",
    "aten::convolution", "aten::copy", "aten::copy_", "aten::cos", "aten::cosh", "aten::cumsum",
    "aten::div.Tensor", "aten::div.Scalar", "aten::embedding", "aten::embedding_dense_backward",
    "aten::_embedding_bag", "aten::empty.memory_format", "aten::empty_strided", "aten::erf", "aten::exp",
    "aten::expand", "aten::fill.Scalar", "aten::floor", "aten::full", "aten::full_like",
    "aten::grid_sampler_2d", "aten::native_group_norm", "aten::index.Tensor", "aten::index_put",
    "aten::isnan", "aten::native_layer_norm", "aten::log", "aten::log2", "aten::_log_softmax",
    "aten::max.dim", "aten::amax", "aten::mean", "aten::mean.dim", "aten::min.dim", "aten::amin", "aten::mm",
    "aten::mul.Tensor", "aten::mul.Scalar", "aten::_native_batch_norm_legit",
    "aten::_native_batch_norm_legit_no_training", "aten::_native_batch_norm_legit.no_stats",
    "aten::_cdist_forward", "aten::permute", "aten::pixel_shuffle", "aten::scalar_tensor", "aten::rand",
    "aten::randn", "aten::randperm", "aten::reciprocal", "aten::neg", "aten::repeat", "aten::round",
    "aten::relu", "aten::gelu", "aten::rsqrt", "aten::select.int", "aten::sigmoid", "aten::sin", "aten::sinh",
    "aten::slice.Tensor", "aten::slice_scatter", "aten::select_scatter", "aten::_softmax",
    "aten::split_with_sizes", "aten::squeeze.dim", "aten::squeeze.dims", "aten::sum.dim_IntList",
    "aten::sqrt", "aten::prod", "aten::prod.dim_int", "aten::tan", "aten::tanh", "aten::flip", "aten::roll",
    "aten::unsqueeze", "aten::var.dim", "aten::var.correction", "aten::var_mean.correction",
    "aten::where.self", "aten::clone", "aten::sub.Tensor", "aten::sub.Scalar", "aten::addmm",
    "aten::_to_copy", "aten::lift_fresh_copy", "aten::view", "aten::scatter.src", "aten::scatter.value",
    "aten::scatter_add", "aten::scatter_reduce.two", "aten::bitwise_and.Scalar", "aten::bitwise_and.Tensor",
    "aten::bitwise_or.Scalar", "aten::bitwise_or.Tensor", "aten::bitwise_xor.Scalar",
    "aten::bitwise_xor.Tensor", "aten::ne.Scalar", "aten::ne.Tensor", "aten::eq.Scalar", "aten::eq.Tensor",
    "aten::ge.Scalar", "aten::ge.Tensor", "aten::le.Scalar", "aten::le.Tensor", "aten::gt.Scalar",
    "aten::gt.Tensor", "aten::lt.Scalar", "aten::lt.Tensor", "aten::index_select", "aten::nonzero",
    "aten::gather", "aten::sign", "aten::fmod.Scalar", "aten::fmod.Tensor", "aten::remainder.Scalar",
    "aten::remainder.Tensor", "aten::min", "aten::max", "aten::maximum", "aten::minimum", "aten::sort",
    "aten::topk", "aten::any", "aten::pow.Tensor_Tensor", "aten::pow.Tensor_Scalar", "aten::alias",
    "aten::hardtanh", "aten::leaky_relu", "aten::_adaptive_avg_pool2d", "aten::_adaptive_avg_pool2d_backward",
    "aten::_adaptive_avg_pool3d", "aten::avg_pool2d", "aten::avg_pool2d_backward", "aten::avg_pool3d",
    "aten::max_pool2d_with_indices", "aten::max_pool2d_with_indices_backward",
    "aten::max_pool3d_with_indices", "aten::reflection_pad1d", "aten::reflection_pad2d",
    "aten::reflection_pad3d", "aten::replication_pad2d", "aten::replication_pad3d",
    "aten::upsample_bilinear2d.vec", "aten::upsample_nearest2d.vec", "aten::col2im", "aten::isinf",
    "aten::expand_copy", "aten::permute_copy", "aten::select_copy.int", "aten::detach_copy",
    "aten::slice_copy.Tensor", "aten::split_copy.Tensor", "aten::split_with_sizes_copy",
    "aten::squeeze_copy.dim", "aten::t_copy", "aten::transpose_copy.int", "aten::unsqueeze_copy",
    "aten::unbind_copy.int", "aten::view_copy",
};
// The overloads the symbolic twins stand for (those of their concrete twins).
constexpr std::string_view kTwinOverloads[] = {
    "aten::arange", "aten::arange.start", "aten::arange.start_step", "aten::expand", "aten::expand_copy",
    "aten::slice.Tensor", "aten::slice_copy.Tensor", "aten::view", "aten::view_copy", "aten::full",
};

// A variant's position, its enum value, its name and its overload must agree, since the code
// converts freely between them, as the cast in the twin test below does.
TEST(AtenOperatorSet, PositionsNamesAndOverloads) {
  // The sizes must add up: 1 for Noop, 191 supported overloads and 10 twins make 202. Being a
  // static_assert, a table edited on one side fails at compile time.
  static_assert(std::size(kVariantNames) == 202 && std::size(kSupportedOverloads) == 191 &&
                std::size(kTwinOverloads) == 10);
  // Both counts are asserted before the loop, which would otherwise read past the end of an array
  // if the library's set had grown.
  ASSERT_EQ(kAtenVariantCount, 202u);
  ASSERT_EQ(AtenOperator::variant_names.size(), 202u);
  for (std::size_t k = 0; k < kAtenVariantCount; ++k) {
    // Three ranges: position 0 is Noop with an empty overload, 1 to 191 read the supported table
    // shifted by one, and 192 to 201 read the twin table from its start. For example, 192 is
    // SymArange and takes entry 0, aten::arange.
    std::string_view overload = k == 0 ? "" : k <= 191 ? kSupportedOverloads[k - 1] : kTwinOverloads[k - 192];
    EXPECT_EQ(AtenOperator::variant_names[k], kVariantNames[k]) << "position " << k;
    EXPECT_EQ(kAtenOverloads[k], overload) << "position " << k;
  }
  // The fixture holds every variant in declaration order.
  const auto all = aten_fixture(true);
  // The loop below indexes the name table by fixture position, so a longer fixture has to stop the
  // test here.
  ASSERT_EQ(all.size(), kAtenVariantCount);
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k].index(), k);
    // The enum value and the stored alternative's index are separate sources of the same number; a
    // cast between them is valid only while they match.
    EXPECT_EQ(static_cast<std::size_t>(all[k].kind()), k);
    EXPECT_EQ(all[k].name(), kVariantNames[k]);
    EXPECT_EQ(all[k].overload(), kAtenOverloads[k]);
  }
}

// The map goes one way, from a symbolic variant to its concrete one. View gives nothing even
// though SymView maps to it.
TEST(AtenOperatorSet, TwinMap) {
  EXPECT_EQ(concrete_twin(AtenVariant::SymArange), AtenVariant::Arange);
  EXPECT_EQ(concrete_twin(AtenVariant::SymSliceCopyTensor), AtenVariant::SliceCopyTensor);
  EXPECT_EQ(concrete_twin(AtenVariant::SymFull), AtenVariant::Full);
  EXPECT_EQ(concrete_twin(AtenVariant::View), std::nullopt);
  EXPECT_EQ(concrete_twin(AtenVariant::Noop), std::nullopt);
  int twins = 0;
  for (std::size_t k = 0; k < kAtenVariantCount; ++k) {
    // The optional is true when a twin exists, so the body runs for symbolic variants alone.
    if (auto twin = concrete_twin(static_cast<AtenVariant>(k))) {
      ++twins;
      // 192 is the first position after Noop and the 191 supported overloads.
      EXPECT_GE(k, 192u);
      // Twins share one overload, so an overload name by itself does not tell the symbolic variant
      // from the concrete one.
      EXPECT_EQ(kAtenOverloads[k], kAtenOverloads[static_cast<std::size_t>(*twin)]);
    }
  }
  // Together with the lower bound of 192 and the total of 202, ten twins means that positions 192
  // to 201 are all mapped, with no gap.
  EXPECT_EQ(twins, 10);
}

// Takes the bias as a parameter so the same operator can be printed with and without it.
// Designated initialisers must follow the declaration order of the fields, which is also the order
// the expected texts print them in.
ops::Convolution convolution(std::optional<TensorIndex> bias) {
  return ops::Convolution{.bias = bias, .stride = {1, 1}, .padding = {0, 0}, .dilation = {1, 1},
                          .transposed = false, .output_padding = {0, 0}, .groups = 1};
}

// One operator is followed through all text forms. It has an optional, several lists, a flag and a
// number, so it shows how each kind of field is laid out.
TEST(AtenOperatorText, Convolution) {
  AtenOperator op = convolution(std::nullopt);
  // The name stands alone on the first line, then comes one line per field, with no line feed
  // after the last.
  EXPECT_EQ(display_string(op),
            "Convolution\n"
            " - bias: None\n"
            " - stride: [1, 1]\n"
            " - padding: [0, 0]\n"
            " - dilation: [1, 1]\n"
            " - transposed: false\n"
            " - output_padding: [0, 0]\n"
            " - groups: 1");
  // The same field values as the display form, but on one line inside braces.
  EXPECT_EQ(debug_string(op),
            "Convolution { bias: None, stride: [1, 1], padding: [0, 0], dilation: [1, 1], transposed: false, "
            "output_padding: [0, 0], groups: 1 }");
  // The multi-line form gives each nesting level four more spaces and ends each element with a
  // comma. A present bias opens two levels, Some and then TensorIndex, so its number sits at
  // twelve spaces.
  EXPECT_EQ(debug_string_alt(AtenOperator(convolution(TensorIndex{2}))),
            "Convolution {\n"
            "    bias: Some(\n"
            "        TensorIndex(\n"
            "            2,\n"
            "        ),\n"
            "    ),\n"
            "    stride: [\n"
            "        1,\n"
            "        1,\n"
            "    ],\n"
            "    padding: [\n"
            "        0,\n"
            "        0,\n"
            "    ],\n"
            "    dilation: [\n"
            "        1,\n"
            "        1,\n"
            "    ],\n"
            "    transposed: false,\n"
            "    output_padding: [\n"
            "        0,\n"
            "        0,\n"
            "    ],\n"
            "    groups: 1,\n"
            "}");
  // Formatting through fmt must match the string functions: dbg selects the debug form, and the
  // bare operator gives the display form.
  EXPECT_EQ(fmt::format("{}", base::dbg(op)), debug_string(op));
  EXPECT_EQ(fmt::format("{}", op), display_string(op));
}

// Covers the field kinds the Convolution test leaves out: scalars, text, dtypes, tensor options,
// doubles and symbolic sizes. Both one-line and per-field forms print a value in the same way, and
// differ only in how fields are joined.
TEST(AtenOperatorText, FieldForms) {
  struct Case {
    AtenOperator op;
    const char* text;
    const char* debug;
  };
  // Whole numbers print differently by type: a floating scalar 1.0 shows as Float(1), while a
  // plain double in a list keeps its fraction as 2.0. Very small and very large doubles switch to
  // exponent form, as with 1e-5 and 1.5e16. An empty list prints as [], and text is quoted.
  const Case cases[] = {
      {AtenOperator(), "Noop", "Noop"},
      {ops::Abs{}, "Abs", "Abs"},
      {ops::AddScalar{AtenScalar::integer(2), AtenScalar::integer(1)}, "AddScalar\n - other: Int(2)\n - alpha: Int(1)",
       "AddScalar { other: Int(2), alpha: Int(1) }"},
      {ops::Add_Tensor{AtenScalar::floating(1.0)}, "Add_Tensor\n - alpha: Float(1)", "Add_Tensor { alpha: Float(1) }"},
      {ops::Copy_{true}, "Copy_\n - non_blocking: true", "Copy_ { non_blocking: true }"},
      {ops::SliceTensor{1, std::nullopt, 10, 1}, "SliceTensor\n - dim: 1\n - start: None\n - end: Some(10)\n - step: 1",
       "SliceTensor { dim: 1, start: None, end: Some(10), step: 1 }"},
      {ops::NativeBatchNormLegit{std::nullopt, std::nullopt, true, 0.1, 0.00001},
       "NativeBatchNormLegit\n - weight: None\n - bias: None\n - training: true\n - momentum: 0.1\n - eps: 1e-5",
       "NativeBatchNormLegit { weight: None, bias: None, training: true, momentum: 0.1, eps: 1e-5 }"},
      {ops::IndexPut{std::vector<std::optional<TensorIndex>>{std::nullopt, TensorIndex{4}}, false},
       "IndexPut\n - indices: Some([None, Some(TensorIndex(4))])\n - accumulate: false",
       "IndexPut { indices: Some([None, Some(TensorIndex(4))]), accumulate: false }"},
      {ops::UpsampleNearest2dVec{std::nullopt, std::vector<double>{2.0, 1.5e16}},
       "UpsampleNearest2dVec\n - output_size: None\n - scale_factors: Some([2.0, 1.5e16])",
       "UpsampleNearest2dVec { output_size: None, scale_factors: Some([2.0, 1.5e16]) }"},
      {ops::Permute{{}}, "Permute\n - dims: []", "Permute { dims: [] }"},
      {ops::Gelu{"tanh"}, "Gelu\n - approximate: \"tanh\"", "Gelu { approximate: \"tanh\" }"},
      {ops::Cumsum{-1, TorchDtype::Int64}, "Cumsum\n - dim: -1\n - dtype: Some(Int64)",
       "Cumsum { dim: -1, dtype: Some(Int64) }"},
      {ops::ToCopy{TensorOptions{TorchDtype::BFloat16, TorchDevice::cuda(1)}, false},
       "ToCopy\n - options: TensorOptions { kind: BFloat16, device: Cuda(1) }\n - non_blocking: false",
       "ToCopy { options: TensorOptions { kind: BFloat16, device: Cuda(1) }, non_blocking: false }"},
      {ops::Clamp{AtenScalar::integer(0), std::nullopt}, "Clamp\n - min: Some(Int(0))\n - max: None",
       "Clamp { min: Some(Int(0)), max: None }"},
      {ops::SymView{{symbolic::SymExpr::var("s0"), symbolic::SymExpr::constant(3)}},
       "SymView\n - size: [Var(\"s0\"), Const(3)]", "SymView { size: [Var(\"s0\"), Const(3)] }"},
  };
  for (const auto& c : cases) {
    // The left side is a std::string, so this compares characters and not the table's pointers.
    EXPECT_EQ(display_string(c.op), c.text);
    EXPECT_EQ(debug_string(c.op), c.debug);
  }
  // Scalars stay on one line in the multi-line layout.
  EXPECT_EQ(debug_string_alt(AtenOperator(ops::AddScalar{AtenScalar::integer(2), AtenScalar::floating(0.5)})),
            "AddScalar {\n    other: Int(2),\n    alpha: Float(0.5),\n}");
  // A variant without fields has no braces, even in the multi-line layout.
  EXPECT_EQ(debug_string_alt(AtenOperator(ops::Abs{})), "Abs");
}

// Every variant, optionals present and absent: the text form is the name and
// one line per field, never ending with a line feed; the debug form begins
// with the name; copies and moves keep the value; variants differ.
TEST(AtenOperatorText, EveryVariant) {
  // Absent optionals print as None on a line of their own, so the field count must agree in both
  // passes.
  for (bool present : {true, false}) {
    const auto all = aten_fixture(present);
    for (const auto& op : all) {
      const std::string text = display_string(op);
      // Attaches the operator's text to failures in this iteration, since the checks below do not
      // name the operator themselves.
      SCOPED_TRACE(text);
      // Must come before back(), which is undefined on an empty string.
      ASSERT_FALSE(text.empty());
      EXPECT_NE(text.back(), '\n');
      // For a variant without fields, find returns npos and substr then yields the whole text,
      // which must be just the name.
      EXPECT_EQ(text.substr(0, text.find('\n')), op.name());
      const std::string debug = debug_string(op);
      EXPECT_EQ(debug.find('\n'), std::string::npos);
      EXPECT_EQ(debug.substr(0, op.name().size()), op.name());
      const std::string alt = debug_string_alt(op);
      EXPECT_NE(alt.back(), '\n');
      // The fields in the text form and the debug form agree in number.
      std::size_t lines = 0;
      // The name takes the first line and no line feed follows the last field, so the number of
      // line feeds equals the number of fields.
      for (char ch : text) lines += ch == '\n';
      std::size_t alt_fields = 0;
      // Finds the lines indented by at least four spaces. Each match starts at a line feed, so
      // stepping on by one character cannot count the same line twice.
      for (std::size_t at = alt.find("\n    "); at != std::string::npos; at = alt.find("\n    ", at + 1)) {
        // The pattern is five characters long, so this is the first character after the four
        // spaces.
        const char next = alt[at + 5];
        // A further space means a nested line, and a closing bracket ends a field that was opened
        // earlier; neither starts a field. For a Convolution with a bias, the lines bias to groups
        // count as 7 and the closing lines after bias and the lists are passed over, matching the
        // 7 line feeds of the display form.
        alt_fields += next != ' ' && next != ')' && next != ']' && next != '}';
      }
      EXPECT_EQ(lines, alt_fields);
    }
  }
}

// Takes each variant through copy construction, move construction, copy assignment and move
// assignment, comparing with the fixture after each step.
TEST(AtenOperatorValue, CopyMoveAndEquality) {
  const auto full = aten_fixture(true);
  const auto absent = aten_fixture(false);
  // One index serves both lists, which works because position k holds the same variant in each.
  for (std::size_t k = 0; k < full.size(); ++k) {
    AtenOperator copy = full[k];
    EXPECT_TRUE(copy == full[k]) << k;
    // From here copy is in a moved-from state; it is not read again until a new value has been
    // assigned to it.
    AtenOperator moved = std::move(copy);
    EXPECT_TRUE(moved == full[k]) << k;
    // Assigns over the moved-from object, which must leave it fully usable.
    copy = absent[k];
    EXPECT_TRUE(copy == absent[k]) << k;
    // Here the target holds a live value, so its old content has to be replaced and not merged.
    copy = std::move(moved);
    EXPECT_TRUE(copy == full[k]) << k;
    // Differs from the other variants, and from itself without its optional
    // fields where it has some.
    EXPECT_FALSE(full[k] == full[(k + 1) % full.size()]) << k;
    // Uses the debug text as a second opinion on equality. Where a variant has no optional fields
    // both sides are true, and where it has some both are false. A field that is printed but left
    // out of operator== would make the two disagree.
    EXPECT_EQ(full[k] == absent[k], debug_string(full[k]) == debug_string(absent[k])) << k;
  }
  // AddTensor and Add_Tensor: the same fields, different variants.
  EXPECT_FALSE(AtenOperator(ops::AddTensor{AtenScalar::integer(1)}) == AtenOperator(ops::Add_Tensor{AtenScalar::integer(1)}));
  // Equality has to look at the variant as well as the fields, because these two hold the same
  // single flag.
  EXPECT_FALSE(AtenOperator(ops::Copy{false}) == AtenOperator(ops::Copy_{false}));
}

}  // namespace
}  // namespace npu::aten
