// The verifier arms of the kinds that assemble or reinterpret whole tensors:
// concatenation, coalesce and unpack.
#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/config.hpp"
#include "npu/config/divisor.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

namespace sk = shape::kinds;

// Element counts past this many have byte sizes beyond 64 bits for the
// widest element type: such an offset aligns to nothing.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 60;

// A failed lookup answers false instead of being passed on, so the caller reports a missing tensor
// with its own "should be dram shape" message.
bool is_dram(const tensor::TensorMap& tensors, tensor::TensorIndex index) {
  auto t = tensors.try_get(index);
  return t.has_value() && (*t)->shape.is<sk::DramShape>();
}

}  // namespace

// The first input serves as the reference for rank and for the sizes off the concatenation axis.
// For example, sizes [2, 3] and [2, 5] joined on axis 1 need an output of [2, 8], while [2, 3] and
// [4, 5] fail because axis 0 differs.
base::Result<void> verify_concatenation(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                        tensor::TensorIndex output, axis::AxisIndex axis) {
  // This has to come first: `front()` and `subspan(1)` below are undefined on an empty span.
  if (inputs.empty()) NPU_BAIL("input of concatenation should not be empty");
  const shape::Shape& reference = NPU_TRY(tensors.try_get(inputs.front()))->shape;
  const std::size_t n = shape::ndim(reference);
  // Ranks are settled for the whole list before any size is read, so the later loops can index
  // each input with any `i` below `n`.
  for (tensor::TensorIndex index : inputs.subspan(1)) {
    if (shape::ndim(NPU_TRY(tensors.try_get(index))->shape) != n) NPU_BAIL("input shapes should have same dimension");
  }
  const std::size_t at = axis.value;
  if (at >= n) NPU_BAIL("invalid axis for concatenation");
  // The concatenated size; an overflow fails the output rule below.
  std::optional<std::uint64_t> joined = shape::index(reference, at);
  for (tensor::TensorIndex index : inputs.subspan(1)) {
    const shape::Shape& s = NPU_TRY(tensors.try_get(index))->shape;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != at && shape::index(s, i) != shape::index(reference, i)) {
        NPU_BAIL("input dimensions except concatenation axis should have same length");
      }
    }
    // Once an addition overflows, `joined` stays empty for the remaining inputs, while their other
    // dimensions go on being checked.
    if (joined) joined = base::checked_add(*joined, shape::index(s, at));
  }
  const shape::Shape& out = NPU_TRY(tensors.try_get(output))->shape;
  // The rank comparison guards `shape::index(out, i)`, and `has_value()` guards `*joined`. Both
  // hold whenever the loop body runs, because the loop stops as soon as `matches` is false.
  bool matches = joined.has_value() && shape::ndim(out) == n;
  for (std::size_t i = 0; matches && i < n; ++i) {
    matches = shape::index(out, i) == (i == at ? *joined : shape::index(reference, i));
  }
  if (!matches) {
    std::vector<std::uint64_t> expected = shape::sizes(reference);
    expected[at] = joined.value_or(expected[at]);
    NPU_BAIL("output shape({}) of Concatenation should be {}", base::debug_string(shape::sizes(out)),
             base::debug_string(expected));
  }
  return {};
}

// The checks run from configuration and types to offset alignment, ranks and finally ranges. The
// `safe` flag governs only the range check at the end; the earlier rules apply either way.
base::Result<void> verify_coalesce(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                   tensor::TensorIndex output, std::span<const std::uint64_t> offset,
                                   std::size_t limits_len, bool safe) {
  const config::Config& cfg = config::global_config();
  if (cfg.num_chips >= 2) {
    for (tensor::TensorIndex index : inputs) {
      if (!is_dram(tensors, index)) NPU_BAIL("Coalesce inputs should be dram shape");
    }
    if (!NPU_TRY(tensors.try_get(output))->shape.is<sk::DramShape>()) NPU_BAIL("Coalesce output should be dram shape");
  }
  // A length of 0 means that no limits were given. Otherwise there must be one limit per input;
  // only their number is checked here, as their values are not passed in.
  if (limits_len != 0) NPU_ENSURE_EQ(inputs.size(), limits_len, "inputs.len()", "limits.len()");
  for (tensor::TensorIndex index : inputs) NPU_TRY(ensure_same_type(tensors, index, output));
  // The loops above do nothing on an empty list, but `inputs.front()` further down needs at least
  // one input.
  if (inputs.empty()) NPU_BAIL("input of coalesce should not be empty");
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  const std::uint64_t num_chips = NPU_TRY(config::require_divisor("num_chips", cfg.num_chips));
  for (std::uint64_t e : offset) {
    // The element count is tested first so that the byte size is never computed for a count beyond
    // the bound. The offset's bytes must then split evenly over the chips: 64 bytes over 4 chips
    // pass, 66 bytes leave a remainder of 2 and fail.
    if (e > kMaxElements || out->element_type.size_in_bytes_with_length(e) % num_chips != 0) {
      NPU_BAIL("Given offset should inter-chip shape offsets.");
    }
  }
  const std::uint64_t bulk = NPU_TRY(config::require_divisor("size_dram_bulk", cfg.size_dram_bulk));
  for (std::uint64_t e : offset) {
    // The loop above has already shown that the division by `num_chips` is exact, so this tests
    // the true offset within each chip. With 2 chips and a bulk size of 32, a 64-byte offset gives
    // 32 per chip and passes, while a 32-byte offset gives 16 and fails.
    if (out->element_type.size_in_bytes_with_length(e) / num_chips % bulk != 0) {
      NPU_BAIL("Given offset should align dram bulk size.");
    }
  }
  const std::size_t n = shape::ndim(NPU_TRY(tensors.try_get(inputs.front()))->shape);
  for (tensor::TensorIndex index : inputs.subspan(1)) {
    if (shape::ndim(NPU_TRY(tensors.try_get(index))->shape) != n) NPU_BAIL("input shapes should have same dimension");
  }
  if (!safe) return {};
  const std::uint64_t limit = NPU_TRY(shape::try_volume(out->shape));
  const std::size_t pairs = std::min(inputs.size(), offset.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::uint64_t volume = NPU_TRY(shape::try_volume(NPU_TRY(tensors.try_get(inputs[i]))->shape));
    // The checked addition keeps a wrapped sum from slipping under the limit. An input may end
    // exactly at the limit: volume 100 at offset 50 fits an output volume of 150, but offset 51
    // does not.
    const std::optional<std::uint64_t> end = base::checked_add(volume, offset[i]);
    if (!end || *end > limit) NPU_BAIL("input must be within the range of output");
  }
  return {};
}

// The combined axis list must stay the same while the border between in-slice and tail may move
// towards the tail. Input in-slice [A] with tail [B, C] may become in-slice [A, B] with tail [C];
// the reverse is refused by the last check.
base::Result<void> verify_unpack(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                 tensor::TensorIndex output) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  const shape::ProjectionShape& in = *NPU_TRY(shape::as_projection(NPU_TRY(tensors.try_get(input))->shape));
  const shape::ProjectionShape& out = *NPU_TRY(shape::as_projection(NPU_TRY(tensors.try_get(output))->shape));
  NPU_ENSURE_EQ_MSG(in.partitioning_shape, out.partitioning_shape, "input_shape.partitioning_shape()",
                    "output_shape.partitioning_shape()", "partitioning shape mismatch");
  // The in-slice axes followed by the tail axes, walked as one list.
  const auto& ia = in.in_slice_shape.axes;
  const auto& it = in.tail_shape.axes;
  const auto& oa = out.in_slice_shape.axes;
  const auto& ot = out.tail_shape.axes;
  // The total lengths must agree before the walk, otherwise the index into one of the tails could
  // run past its end.
  bool same = ia.size() + it.size() == oa.size() + ot.size();
  for (std::size_t i = 0; same && i < ia.size() + it.size(); ++i) {
    // An index past the in-slice axes continues in the tail, shifted by the in-slice length. Each
    // side uses its own length, so an in-slice axis of one can be compared with a tail axis of the
    // other.
    const axis::StridedAxis& a = i < ia.size() ? ia[i] : it[i - ia.size()];
    const axis::StridedAxis& b = i < oa.size() ? oa[i] : ot[i - oa.size()];
    same = a == b;
  }
  if (!same) NPU_BAIL("axes mismatch: {} {}", in, out);
  // Only a shrinking in-slice part is refused; an unchanged split passes.
  if (ia.size() > oa.size()) NPU_BAIL("output shape is not unpacked than input: {} {}", in.in_slice_shape, out.in_slice_shape);
  return {};
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Concatenation& v) {
  return verify_concatenation(cx.tensors, v.inputs, v.output, v.axis);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Coalesce& v) {
  return verify_coalesce(cx.tensors, v.inputs, v.output, v.offset, v.limits.size(), v.safe);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Unpack& v) {
  return verify_unpack(cx.tensors, v.input, v.output);
}

}  // namespace npu::ir
