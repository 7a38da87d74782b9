#include "npu/alu/window.hpp"

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"

namespace npu::alu {

std::uint64_t dilated_window_size(std::uint64_t kernel, std::uint64_t dilation) {
  if (kernel == 0) NPU_PANIC("kernel({}) > 0", kernel);
  return base::wrapping_add<std::uint64_t>(base::wrapping_mul<std::uint64_t>(kernel - 1, dilation), 1);
}

std::uint64_t sliding_window_output_length(std::uint64_t input, std::uint64_t kernel, std::uint64_t stride,
                                           std::uint64_t dilation) {
  const std::uint64_t dk = dilated_window_size(kernel, dilation);
  if (input < dk) NPU_PANIC("input({}) >= kernel({})", input, dk);
  // floor((input - dk) / stride) + 1: the same as (input + stride - dk) / stride
  // without the intermediate sum that could wrap.
  return base::wrapping_add<std::uint64_t>(base::strict_div(input - dk, stride), 1);
}

}  // namespace npu::alu
