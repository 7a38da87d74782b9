// The node kinds of an FX graph and the torch enumerations that arguments and
// tensor metadata carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "npu/base/fields.hpp"

namespace npu::fx {

// A node's kind, with the FX op texts "placeholder", "call_function",
// "call_method", "call_module", "get_attr" and "output".
NPU_ENUM(Op, std::uint8_t, Placeholder, CallFunction, CallMethod, CallModule, GetAttr, Output)

std::string_view op_text(Op op);
std::optional<Op> op_from_text(std::string_view text);

// A tensor's element type.
NPU_ENUM(Dtype, std::uint8_t, Float32, Float64, Complex64, Complex128, Float16, Bfloat16, Uint8, Int8, Int16, Int32,
         Int64, Bool)

NPU_ENUM(Layout, std::uint8_t, Strided, SparseCoo)

NPU_ENUM(MemoryFormat, std::uint8_t, ContiguousFormat, ChannelsLast, ChannelsLast3d, PreserveFormat)

// A device kind with its optional index: Cpu(None), Cuda(Some(0)).
struct Device : base::Union<base::Newtype<"Cpu", std::optional<std::uint64_t>>,
                            base::Newtype<"Cuda", std::optional<std::uint64_t>>,
                            base::Newtype<"Mps", std::optional<std::uint64_t>>> {
  using Cpu = base::Newtype<"Cpu", std::optional<std::uint64_t>>;
  using Cuda = base::Newtype<"Cuda", std::optional<std::uint64_t>>;
  using Mps = base::Newtype<"Mps", std::optional<std::uint64_t>>;
  using Union::Union;

  std::optional<std::uint64_t> index() const;
};

}  // namespace npu::fx
