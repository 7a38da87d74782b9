// The verifier arms of the kinds that move data or reinterpret its layout
// without computing on it.
#include <fmt/format.h>

#include <algorithm>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/config.hpp"
#include "npu/config/divisor.hpp"
#include "npu/ir/verify.hpp"
#include "npu/ir/verify_rules.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

namespace sk = shape::kinds;

// The checked product of the sizes; none on overflow.
std::optional<std::uint64_t> checked_sizes_product(const shape::Shape& s) {
  std::optional<std::uint64_t> product = 1;
  const std::size_t n = shape::ndim(s);
  // The loop ends at the first overflow because the empty optional fails its condition. A shape
  // without axes gives 1.
  for (std::size_t i = 0; i < n && product; ++i) product = base::checked_mul(*product, shape::index(s, i));
  return product;
}

// A host tensor against its DRAM image: the same element count, unless the
// image spans the chips by one broadcast axis. `host_first` orders the
// message as the data flows.
base::Result<void> host_dram_counts(const shape::Shape& host, const shape::DramShape& dram, bool host_first) {
  const auto& chip_axes = dram.inter_chip_axes.inner;
  // A single broadcast chip axis skips the count entirely; a broadcast among several chip axes
  // does not.
  if (chip_axes.size() == 1 && chip_axes.front().tag.is_broadcast()) return {};
  const std::optional<std::uint64_t> a = checked_sizes_product(host);
  const std::optional<std::uint64_t> d = dram.non_broadcast_volume();
  // Both counts must exist before they are compared, since two empty optionals would be equal and
  // let two overflows pass as a match.
  if (a && d && *a == *d) return {};
  // An overflowing count is shown wrapped; it never matches.
  const std::uint64_t shown_a = a ? *a : shape::sizes_product(host);
  const std::uint64_t shown_d = d ? *d : dram_transfer_volume(1, dram);
  if (host_first) {
    NPU_BAIL(" padding is not supported for now. {}(length: {}), {}(length: {})", base::debug_string(host), shown_a,
             base::debug_string(dram), shown_d);
  }
  NPU_BAIL(" padding is not supported for now. {}(length: {}), {}(length: {})", base::debug_string(dram), shown_d,
           base::debug_string(host), shown_a);
}

}  // namespace

// A reshape keeps the element type and the element count. Dynamic shapes compare symbolic counts,
// static ones plain numbers, and the two sorts may not be mixed, apart from the wrapped scalar
// case below.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Reshape& v) {
  NPU_TRY(ensure_same_type(cx.tensors, v.input, v.output));
  const tensor::TensorLike* in = NPU_TRY(cx.tensors.try_get(v.input));
  const tensor::TensorLike* out = NPU_TRY(cx.tensors.try_get(v.output));
  const bool dynamic_out = shape::is_dynamic_shape(out->shape);
  if (shape::is_dynamic_shape(in->shape)) {
    if (!dynamic_out) NPU_BAIL("dynamic shape should be preserved");
    if (!(shape::symbolic_element_count(in->shape) == shape::symbolic_element_count(out->shape))) {
      NPU_BAIL("invalid shape: {}, {}", base::debug_string(in->shape), base::debug_string(out->shape));
    }
    return {};
  }
  // A wrapped scalar input is accepted with any output shape, so this return has to stay ahead of
  // the dynamic and count checks.
  if (in->shape.is<sk::WrappedScalarShape>()) return {};
  if (dynamic_out) NPU_BAIL("dynamic shape should be preserved");
  // Only the count matters, not the axes: 4 by 6 may become 3 by 8, as both hold 24 elements.
  if (shape::element_count(in->shape) != shape::element_count(out->shape)) {
    NPU_BAIL("invalid shape: {}, {}", base::debug_string(in->shape), base::debug_string(out->shape));
  }
  return {};
}

// The rule looks at the byte offset alone; the tensors are not consulted.
base::Result<void> verify_arm(const VerifyContext&, const kinds::View& v) {
  const config::Config& cfg = config::global_config();
  // The configured values go through require_divisor because both are used as divisors below.
  const std::uint64_t num_chips = NPU_TRY(config::require_divisor("num_chips", cfg.num_chips));
  NPU_ENSURE_EQ(v.offset_in_bytes % num_chips, std::uint64_t{0}, "offset_in_bytes % config::global_config().num_chips()",
                "0");
  const std::uint64_t bulk = NPU_TRY(config::require_divisor("size_dram_bulk", cfg.size_dram_bulk));
  // The offset is shared out over the chips before the bulk test. With 4 chips and a bulk of 32,
  // offset 256 gives 64 per chip and passes, while 160 gives 40, leaves 8 and fails.
  NPU_ENSURE_EQ(v.offset_in_bytes / num_chips % bulk, std::uint64_t{0},
                "(offset_in_bytes / config::global_config().num_chips()) %\nconfig::global_config().size_dram_bulk()",
                "0");
  return {};
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::TensorDmaIdentityUsingSramAndScratchPad& v) {
  const tensor::TensorLike* in = NPU_TRY(cx.tensors.try_get(v.input));
  const tensor::TensorLike* out = NPU_TRY(cx.tensors.try_get(v.output));
  NPU_ENSURE_EQ_MSG(in->shape, out->shape, "input_shape", "output_shape", "shape mismatch");
  NPU_ENSURE_EQ_MSG(in->element_type, out->element_type, "input_element_type", "output_element_type",
                    "element_type mismatch");
  const std::uint64_t bytes = shape::size_in_bytes(in->shape, in->element_type);
  // 0x20000 is 131072 bytes, or 128 KB, and a tensor of exactly that size passes.
  if (bytes > 0x20000) NPU_BAIL("input volume must be smaller than 128 KB but {} KB", bytes / 1024);
  return {};
}

// The output must be a DRAM shape, while the host side may have any shape whose sizes multiply to
// the same count.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::HostToDram& v) {
  const tensor::TensorLike* in = NPU_TRY(cx.tensors.try_get(v.input));
  const tensor::TensorLike* out = NPU_TRY(cx.tensors.try_get(v.output));
  const shape::DramShape* dram = NPU_TRY(shape::as_dram(out->shape));
  return host_dram_counts(in->shape, *dram, true);
}

// The mirror of HostToDram: the DRAM shape is now the input, and the false flag puts it first in
// the message.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::DramToHost& v) {
  const tensor::TensorLike* in = NPU_TRY(cx.tensors.try_get(v.input));
  const shape::DramShape* dram = NPU_TRY(shape::as_dram(in->shape));
  const tensor::TensorLike* out = NPU_TRY(cx.tensors.try_get(v.output));
  return host_dram_counts(out->shape, *dram, false);
}

// The rule works on lowered buffer shapes, so both tensors are converted first and a failed
// conversion ends the check.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelCustomBroadcast& v) {
  NPU_TRY(ensure_same_type(cx.tensors, v.input, v.output));
  const shape::BufferShape in = NPU_TRY(lowered_buffer_shape(NPU_TRY(cx.tensors.try_get(v.input))->shape));
  const shape::BufferShape out = NPU_TRY(lowered_buffer_shape(NPU_TRY(cx.tensors.try_get(v.output))->shape));
  return verify_low_level_custom_broadcast(in, out);
}

// The operator cuts windows of the output's tail size out of the input's tail at the given
// offsets. Apart from that size the two lowered shapes must agree, which the last comparison
// settles after the offsets have been checked.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelTailCrop& v) {
  NPU_TRY(ensure_same_type(cx.tensors, v.input, v.output));
  const auto& axes = v.broadcast_axes;
  // The search finds a neighbouring pair that does not rise, so duplicates fail as well. Strict
  // order also makes the last entry the largest, which the range check below relies on.
  NPU_ENSURE(std::adjacent_find(axes.begin(), axes.end(), [](axis::AxisIndex a, axis::AxisIndex b) { return a.value >= b.value; }) == axes.end(),
             "broadcast_axes.windows(2).all(|w| w[0] < w[1])");
  const tensor::TensorLike* in_tensor = NPU_TRY(cx.tensors.try_get(v.input));
  shape::BufferShape in = NPU_TRY(lowered_buffer_shape(in_tensor->shape));
  const shape::BufferShape out = NPU_TRY(lowered_buffer_shape(NPU_TRY(cx.tensors.try_get(v.output))->shape));
  // The slice volume and its byte count, checked: an overflow fails the rule.
  const std::optional<std::uint64_t> slice_bytes = [&]() -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> volume = shape::buffer_shape::aligned_tail_volume(in);
    for (const auto& a : in.in_slice_shape.inner) {
      if (volume) volume = base::checked_mul(*volume, a.size);
    }
    // Counts above 2^60 stop here and never reach the byte conversion.
    if (!volume || *volume > (std::uint64_t{1} << 60)) return std::nullopt;
    return in_tensor->element_type.size_in_bytes_with_length(*volume);
  }();
  // A slice may hold at most 65535 bytes, so 65536 one-byte elements are one too many.
  NPU_ENSURE(slice_bytes && *slice_bytes <= 65535,
             "input_element_type.bytes_from_length(input_shape.slice_volume()) <= u16::MAX as usize");
  const std::size_t outer_axes = out.chip_shape.inner.size() + out.cluster_shape.inner.size() +
                                 out.partitioning_shape.inner.size() + out.in_slice_shape.inner.size();
  // Testing the largest position covers the others and keeps the later indexing of out_axes in
  // range.
  if (!axes.empty() && static_cast<std::size_t>(axes.back().value) >= outer_axes) {
    NPU_BAIL("broadcast_axes should refer to outer tail axes");
  }
  const std::uint64_t t_in = shape::buffer_shape::aligned_tail_volume(in);
  const std::uint64_t t_out = shape::buffer_shape::aligned_tail_volume(out);
  const std::vector<axis::TaggedAxis> out_axes = axes.empty() ? std::vector<axis::TaggedAxis>() : out.all_axes();
  // Without broadcast axes the factor stays 1, and each outer position then needs an offset of its
  // own.
  std::optional<std::uint64_t> b = 1;
  for (const auto& position : axes) {
    if (b) b = base::checked_mul(*b, out_axes[position.value].size);
  }
  NPU_ENSURE(t_in >= t_out, "input_tail_volume >= output_tail_volume");
  // The division that follows needs a nonzero tail.
  if (t_in == 0) NPU_BAIL("input tail volume should not be 0");
  // This is the number of tails in the input. If it is 8 and one broadcast axis of size 2 is
  // named, the operator must bring 4 offsets, since 4 * 2 = 8.
  const std::uint64_t per_tail = shape::buffer_shape::aligned_volume(in) / t_in;
  const std::optional<std::uint64_t> expected = b ? base::checked_mul<std::uint64_t>(v.offsets.size(), *b) : std::nullopt;
  if (!expected || per_tail != *expected) {
    NPU_BAIL("input_shape.volume() / input_tail_volume ({}) != offsets.len() * broadcast_size ({})",
             per_tail, expected ? *expected : base::wrapping_mul<std::uint64_t>(v.offsets.size(), b.value_or(0)));
  }
  // With exactly one tail axis on each side, front() is valid and its size is the whole tail
  // length before alignment.
  NPU_ENSURE_EQ(in.tail_shape.inner.size(), std::size_t{1}, "input_shape.tail_shape().ndim()", "1");
  NPU_ENSURE_EQ(out.tail_shape.inner.size(), std::size_t{1}, "output_shape.tail_shape().ndim()", "1");
  const std::uint64_t v_in = in.tail_shape.inner.front().size;
  const std::uint64_t v_out = out.tail_shape.inner.front().size;
  // With an input tail of 100 and an output tail of 30, offset 70 ends at 100 and passes, while 71
  // does not. Offsets may overlap or come in any order, and a sum that overflows fails.
  NPU_ENSURE(std::ranges::all_of(v.offsets,
                                 [&](std::uint64_t offset) {
                                   const auto end = base::checked_add(offset, v_out);
                                   return end && *end <= v_in;
                                 }),
             "offsets.iter().all(|&offset| offset + output_valid_size <= input_valid_size)");
  // The local copy takes the output's tail size, so the comparison covers everything except the
  // crop itself. The tensor in the map stays as it was, but the message prints the adjusted input.
  in.tail_shape.inner.front().size = v_out;
  if (!(in == out)) NPU_BAIL("input_shape ({}) != output_shape ({})", in, out);
  return {};
}

}  // namespace npu::ir
