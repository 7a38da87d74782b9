// Lengths of sliding windows (convolution and pooling style operators).
#pragma once

#include <cstdint>

namespace npu::alu {

// (kernel - 1) x dilation + 1, wrapping. A kernel of 0 aborts with
// "kernel(0) > 0".
std::uint64_t dilated_window_size(std::uint64_t kernel, std::uint64_t dilation);

// The number of window positions that fit in `input` (the axis length with
// both pads already added): floor((input - dk) / stride) + 1 for the dilated
// window dk. Aborts for a zero kernel, with "input(<input>) >= kernel(<dk>)"
// when the input is shorter than dk, and for a zero stride.
std::uint64_t sliding_window_output_length(std::uint64_t input, std::uint64_t kernel, std::uint64_t stride,
                                           std::uint64_t dilation);

}  // namespace npu::alu
