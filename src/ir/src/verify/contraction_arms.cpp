// The verifier arms of the contraction kinds of the high-level graph: Einsum
// and the convolutions, with the convolutions' output rule.
#include <fmt/format.h>

#include <algorithm>

#include "npu/base/debug.hpp"
#include "npu/base/float_text.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

// The same labels with the same sizes, in any order.
bool same_size_map(const shape::LabeledShape& a, const shape::LabeledShape& b) {
  // With equal counts, looking up the entries of `a` in `b` is enough. Without this test, {N: 2}
  // would match {N: 2, C: 3}, since the extra label of `b` is never visited.
  if (a.axis_size_map.size() != b.axis_size_map.size()) return false;
  return std::ranges::all_of(a.axis_size_map, [&](const auto& entry) {
    // A label absent from `b` gives an empty optional, which never equals the engaged one on the
    // right, so a missing label and a differing size both fail here.
    return b.axis_size_map.find(entry.first) == std::optional<std::uint64_t>(entry.second);
  });
}

// Compares only how many scales the two types carry, not their values: 4 filter scales against 1
// bias scale fail. Both convolution checks call it ahead of `verify_bias_quantization`, so a count
// mismatch is reported with this message.
base::Result<void> same_scale_counts(const tensor::TensorMap& tensors, tensor::TensorIndex filter,
                                     tensor::TensorIndex bias) {
  const tensor::TensorLike* f = NPU_TRY(tensors.try_get(filter));
  const tensor::TensorLike* b = NPU_TRY(tensors.try_get(bias));
  if (f->element_type.scales().size() != b->element_type.scales().size()) {
    NPU_BAIL("the numbers of quantization parameters of filter and bias should match");
  }
  return {};
}

// A type without quantization info counts as one parameter, so it passes the single-scale test in
// `verify_einsum`. A quantized type with an empty parameter list counts as 0 and fails that test.
std::size_t parameter_count(const element::ElementType& t) {
  const auto* info = t.quantization_info();
  return info == nullptr ? 1 : info->quantization_parameters.size();
}

}  // namespace

// Ties ranks to equations, one character per axis: the equation "ij" needs a tensor of rank 2. The
// meaning of the letters and the axis sizes are not compared. Scales are looked at only when there
// is a bias.
base::Result<void> verify_einsum(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                 tensor::TensorIndex output, std::span<const std::string> input_equations,
                                 std::string_view output_equation, std::optional<tensor::TensorIndex> bias,
                                 std::string_view bias_equation) {
  // Has to come before the loop, which reads `input_equations[i]` for every input and would run
  // past the end of a shorter span.
  if (inputs.size() != input_equations.size()) {
    NPU_BAIL("invalid number of inputs({}) for equation({})", inputs.size(), input_equations.size());
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The first mismatch is enough to fail, but the ranks of all inputs are then gathered so that
    // the report can show them beside the full list of equations.
    if (shape::ndim(NPU_TRY(tensors.try_get(inputs[i]))->shape) == input_equations[i].size()) continue;
    std::vector<std::size_t> ndims;
    ndims.reserve(inputs.size());
    for (tensor::TensorIndex index : inputs) ndims.push_back(shape::ndim(NPU_TRY(tensors.try_get(index))->shape));
    NPU_BAIL("invalid input ndims({}) for input equations({})", base::debug_string(ndims),
             base::debug_string(std::vector<std::string>(input_equations.begin(), input_equations.end())));
  }
  const std::size_t output_ndim = shape::ndim(NPU_TRY(tensors.try_get(output))->shape);
  if (output_ndim != output_equation.size()) {
    NPU_BAIL("invalid output ndim({}) for equation({})", output_ndim, output_equation);
  }
  // Without a bias, `bias_equation` is ignored and the element types are free.
  if (!bias) return {};
  const tensor::TensorLike* b = NPU_TRY(tensors.try_get(*bias));
  const std::size_t bias_ndim = shape::ndim(b->shape);
  if (bias_ndim != bias_equation.size()) NPU_BAIL("invalid bias ndim({}) for equation({})", bias_ndim, bias_equation);
  // The second input is taken as the filter below, so `inputs[1]` must exist.
  if (inputs.size() < 2) NPU_BAIL("einsum with a bias should have at least two inputs, but got {}", inputs.size());
  const element::ElementType& input_type = NPU_TRY(tensors.try_get(inputs[0]))->element_type;
  // The rule below multiplies every filter scale by one and the same input scale, so an input with
  // several parameters is refused before `scale()` is read.
  if (parameter_count(input_type) != 1) {
    NPU_BAIL("the input element type({}) should have a single quantization scale", base::debug_string(input_type));
  }
  const double s = input_type.scale();
  const std::vector<double> f = NPU_TRY(tensors.try_get(inputs[1]))->element_type.scales();
  const std::vector<double> scales_of_bias = b->element_type.scales();
  // Starting from the size comparison keeps the loop in range: with differing counts its condition
  // is false at once and `scales_of_bias[j]` is never read.
  bool match = f.size() == scales_of_bias.size();
  for (std::size_t j = 0; match && j < f.size(); ++j) {
    // Each bias scale must be input scale times filter scale: an input scale of 0.5 with filter
    // scales {0.25, 0.5} needs bias scales {0.125, 0.25}. The product is formed in double and both
    // sides are rounded to float, so differences finer than float precision pass. A NaN on either
    // side fails.
    match = static_cast<float>(s * f[j]) == static_cast<float>(scales_of_bias[j]);
  }
  if (!match) {
    NPU_BAIL("filter scales({}) and bias scales({}) do not match input scale({})", base::debug_string(f),
             base::debug_string(scales_of_bias), base::debug_float(s));
  }
  return {};
}

// Checks the input, the attribute lengths and the quantization, but not the output. It takes only
// the lengths of padding, stride and dilation; their values matter first in the output rule of the
// `Conv` arm.
base::Result<void> verify_conv(const tensor::TensorMap& tensors, tensor::TensorIndex input, tensor::TensorIndex filter,
                               tensor::TensorIndex bias, std::size_t padding_len, std::size_t stride_len,
                               std::size_t dilation_len) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const auto* unlabeled = in->shape.get_if<shape::kinds::UnlabeledShape>();
  // The input must have a static unlabeled shape of any rank but 4. The null test comes first
  // because the rank is read through the same pointer.
  if (unlabeled == nullptr || unlabeled->inner.sizes.size() == 4) {
    NPU_BAIL("Labeled Conv is currently supported by Conv2d.");
  }
  // Signed: an input below two axes has no kernel, and its rank shows so.
  const auto kernel_ndim = static_cast<std::int64_t>(unlabeled->inner.sizes.size()) - 2;
  // A rank 5 input needs three entries in each list, and a rank 2 input needs empty lists. Rank 1
  // gives -1, which no length equals, so it always fails.
  const auto same = [&](std::size_t n) { return static_cast<std::int64_t>(n) == kernel_ndim; };
  if (!same(stride_len) || !same(dilation_len) || !same(padding_len)) {
    NPU_BAIL("length of stride: {}, dilation: {}, and padding {} should be same as kernel ndim {}", stride_len,
             dilation_len, padding_len, kernel_ndim);
  }
  NPU_TRY(same_scale_counts(tensors, filter, bias));
  return verify_bias_quantization(in->element_type, NPU_TRY(tensors.try_get(filter))->element_type,
                                  NPU_TRY(tensors.try_get(bias))->element_type);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Einsum& v) {
  return verify_einsum(cx.tensors, v.inputs, v.output, v.input_equations, v.output_equation, v.bias_opt,
                       v.bias_equation);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Conv& v) {
  // The attribute lengths are settled before `conv_shapes` runs, so a wrong length is reported as
  // such and not through the output rule.
  NPU_TRY(verify_conv(cx.tensors, v.input, v.filter, v.bias, v.general_padding.size(), v.general_stride.size(),
                      v.general_dilation.size()));
  // The convolution's output rule.
  const shape::UnlabeledShape* actual = NPU_TRY(shape::as_unlabeled(NPU_TRY(cx.tensors.try_get(v.output))->shape));
  const std::vector<std::uint64_t> expected = NPU_TRY(cx.option.conv_shapes(cx.tensors));
  // Compares by position and by length, so a missing or extra axis fails as well as a wrong size.
  if (!std::ranges::equal(actual->sizes, expected)) {
    NPU_BAIL("output shape({}) should be {}", *actual, shape::UnlabeledShape{{expected.begin(), expected.end()}});
  }
  return {};
}

// Has the quantization checks of `verify_conv` without its rank and attribute length checks. The
// output is compared as a labeled shape.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Conv2d& v) {
  NPU_TRY(same_scale_counts(cx.tensors, v.filter, v.bias));
  NPU_TRY(verify_bias_quantization(NPU_TRY(cx.tensors.try_get(v.input))->element_type,
                                   NPU_TRY(cx.tensors.try_get(v.filter))->element_type,
                                   NPU_TRY(cx.tensors.try_get(v.bias))->element_type));
  // The convolution's output rule.
  const shape::LabeledShape* actual = NPU_TRY(shape::as_labeled(NPU_TRY(cx.tensors.try_get(v.output))->shape));
  const shape::LabeledShape expected = NPU_TRY(cx.option.conv2d_shapes(cx.tensors));
  // Axes are matched by label and not by position: an output listing N, C, H, W passes against an
  // expected N, H, W, C when each label has the same size.
  if (!same_size_map(*actual, expected)) NPU_BAIL("output shape({}) should be {}", *actual, expected);
  return {};
}

// Checks nothing of its own yet: its payload's rules come with its lowering.
base::Result<void> verify_arm(const VerifyContext&, const kinds::BcqConv&) { return {}; }

}  // namespace npu::ir
