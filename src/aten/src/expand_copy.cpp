// The checks of an ExpandCopy against its input and output tensors.
#include <string>

#include "npu/aten/shape_rules.hpp"
#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/queries.hpp"

namespace npu::aten {

namespace {

// Axis i counts the input's axes, not the output's, so new leading axes are not included in the
// number.
std::string axis_message(std::size_t i, const std::string& in, std::int64_t s, const std::string& out) {
  return "Invalid ExpandCopy sizes at axis " + std::to_string(i) + ": input " + in + ", operation " +
         std::to_string(s) + ", output " + out;
}

}  // namespace

// The checks go from counts and ranks to the new leading axes and then to the axes shared with the
// input. The order matters: the later indexing by k + i relies on the rank checks.
base::Result<void> verify_expand_copy(const AtenOperator& op, std::span<const tensor::TensorLike* const> inputs,
                                      std::span<const tensor::TensorLike* const> outputs) {
  const auto* expand = op.get_if<ops::ExpandCopy>();
  if (!expand) return {};
  NPU_ENSURE_MSG(inputs.size() == 1, "ExpandCopy should have 1 input");
  NPU_ENSURE_MSG(outputs.size() == 1, "ExpandCopy should have 1 output");
  const auto& input = *inputs[0];
  const auto& output = *outputs[0];
  NPU_ENSURE_EQ_MSG(input.element_type, output.element_type, "&input.element_type", "&output.element_type",
                    "ExpandCopy should preserve element type");
  const auto& size = expand->size;
  const auto n_in = shape::ndim(input.shape);
  const auto n_out = shape::ndim(output.shape);
  NPU_ENSURE_MSG(size.size() >= n_in, "ExpandCopy should not decrease the dimension");
  NPU_ENSURE_EQ_MSG(size.size(), n_out, "size_dim", "output_dim",
                    "ExpandCopy size and output should have the same dimensions");
  // Sizes align at the innermost axis, so input axis i meets size[k + i]. Input [3] with size [2,
  // 3] gives k = 1. The check above keeps this subtraction from wrapping.
  const auto k = size.size() - n_in;

  // The output's symbolic sizes; a static output's sizes are read one by one
  // (a size beyond the signed range fails with the conversion message, where
  // converting every size to an expression would stop the process).
  const bool dynamic_output = shape::is_dynamic_shape(output.shape);
  // Stays empty for a static output, so it may be indexed only when dynamic_output is true.
  const auto out_sym = dynamic_output ? shape::sizes_as_symbolic(output.shape) : std::vector<symbolic::SymExpr>{};
  const auto output_size = [&](std::size_t a) -> base::Result<symbolic::SymExpr> {
    if (dynamic_output) return out_sym[a];
    const auto v = base::narrow<std::int64_t>(shape::index(output.shape, a));
    if (!v) NPU_BAIL("out of range integral type conversion attempted");
    return symbolic::SymExpr::constant(*v);
  };
  // A new axis has no input size to keep, so -1 cannot match a static output here; the operation
  // must state the size itself.
  for (std::size_t a = 0; a < k; ++a) {
    const auto out = NPU_TRY(output_size(a));
    const auto o = NPU_TRY(out.to_i64());
    NPU_ENSURE_EQ_MSG(size[a], o, "*s_axis", "isize::try_from(o_axis)? as i64",
                      "Invalid ExpandCopy sizes at new axis: operation " + std::to_string(size[a]) + ", output " +
                          base::debug_string(out));
  }

  // Plain integer comparison is enough when both shapes are static.
  if (!shape::is_dynamic_shape(input.shape)) {
    if (shape::is_dynamic_shape(output.shape)) {
      NPU_BAIL("ExpandCopy with a static input needs a static output, not {}", output.shape.kind_name());
    }
    for (std::size_t i = 0; i < n_in; ++i) {
      const auto in = shape::index(input.shape, i);
      const auto s = size[k + i];
      const auto out = shape::index(output.shape, k + i);
      const auto msg = axis_message(i, std::to_string(in), s, std::to_string(out));
      // -1 is the one negative value let through. A size of 0 also passes this line but then fails
      // against the non-zero output below.
      NPU_ENSURE_MSG(in != 0 && s >= -1 && out != 0, "{}", msg);
      // -1 keeps the input size: input 3 needs output 3.
      if (s == -1) {
        NPU_ENSURE_EQ_MSG(in, out, "i_axis", "o_axis", msg);
        continue;
      }
      // s >= 0 here, so the comparison of s with the output size is exact.
      NPU_ENSURE_EQ_MSG(static_cast<std::uint64_t>(s), out, "s_axis", "o_axis as i64", msg);
      // Only an axis of size 1 can grow. Input [1, 3] with size [2, -1] gives [2, 3], while input
      // 3 with size 6 is refused even when the output is 6.
      NPU_ENSURE_MSG(in == 1 || in == static_cast<std::uint64_t>(s), "{}", msg);
    }
    return {};
  }

  // A dynamic input with a static output: the output's sizes as constants,
  // each checked for the signed range.
  std::vector<symbolic::SymExpr> out_all = out_sym;
  if (!dynamic_output) {
    out_all.clear();
    for (std::size_t a = 0; a < n_out; ++a) out_all.push_back(NPU_TRY(output_size(a)));
  }
  const auto in_sym = shape::sizes_as_symbolic(input.shape);
  for (std::size_t i = 0; i < n_in; ++i) {
    const auto& in = in_sym[i];
    const auto& out = out_all[k + i];
    const auto s = size[k + i];
    const auto msg = axis_message(i, base::display_string(in), s, base::display_string(out));
    // The range checks below apply only to sizes known as constants; a size that still depends on
    // a variable passes them.
    const auto in_const = in.as_const();
    const auto out_const = out.as_const();
    NPU_ENSURE_MSG(!(in_const && *in_const <= 0), "{}", msg);
    NPU_ENSURE_MSG(!(out_const && *out_const < 1), "{}", msg);
    NPU_ENSURE_MSG(s >= -1, "{}", msg);
    if (s == -1) {
      // Expressions are compared by structure, so the output must carry the same expression as the
      // input, not merely one of equal value.
      NPU_ENSURE_EQ_MSG(in, out, "i_axis", "o_axis", msg);
      continue;
    }
    // An explicit size is a number, so the output size has to evaluate to one as well.
    const auto o = NPU_TRY(out.to_i64());
    NPU_ENSURE_EQ_MSG(s, o, "s_axis", "isize::try_from(o_axis)? as i64", msg);
    // An input size of s0 does not match an output of 4, whatever s0 may later be; such an axis is
    // kept with -1 instead.
    NPU_ENSURE_MSG(in.is_const_value(1) || in == out, "{}", msg);
  }
  return {};
}

}  // namespace npu::aten
