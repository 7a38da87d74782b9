// The output-shape rules by rule word, for the generated dispatch
// (primitive_ops_rules.cpp) and rules.cpp, which defines them: one overload
// per record over static sizes and one over symbolic sizes. The 28 kinds
// whose output is their first input's sizes share one template.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/primitive/primitive_ops.hpp"
#include "npu/shape/shape.hpp"

namespace npu::primitive::rules {

using Static = std::span<const shape::UnlabeledShape>;
using Symbolic = std::span<const shape::DynamicUnlabeledShape>;
using StaticOut = base::Result<std::vector<std::uint64_t>>;
using SymbolicOut = base::Result<std::vector<symbolic::SymExpr>>;

// "primitive operator needs <n> inputs, got <m>"
base::Unexpected too_few_inputs(std::size_t needed, std::size_t given);

template <class R>
StaticOut rule_same(const R&, Static in) {
  if (in.empty()) return too_few_inputs(1, 0);
  return std::vector<std::uint64_t>(in[0].sizes.begin(), in[0].sizes.end());
}
template <class R>
SymbolicOut rule_same(const R&, Symbolic in) {
  if (in.empty()) return too_few_inputs(1, 0);
  return in[0].sizes;
}

#define NPU_PRIMITIVE_RULE_(word, Kind)              \
  StaticOut rule_##word(const ops::Kind& r, Static in); \
  SymbolicOut rule_##word(const ops::Kind& r, Symbolic in);
NPU_PRIMITIVE_RULE_(concat, Concat)
NPU_PRIMITIVE_RULE_(gather, Gather)
NPU_PRIMITIVE_RULE_(second, GatherElements)
NPU_PRIMITIVE_RULE_(pad, Pad)
NPU_PRIMITIVE_RULE_(permute, Permute)
NPU_PRIMITIVE_RULE_(reduce, Reduce)
NPU_PRIMITIVE_RULE_(reshape, Reshape)
NPU_PRIMITIVE_RULE_(slice, Slice)
NPU_PRIMITIVE_RULE_(slide, Slide)
NPU_PRIMITIVE_RULE_(stride, Stride)
NPU_PRIMITIVE_RULE_(tile, Tile)
NPU_PRIMITIVE_RULE_(sym_reshape, SymReshape)
NPU_PRIMITIVE_RULE_(sym_tile, SymTile)
NPU_PRIMITIVE_RULE_(sym_slice, SymSlice)
#undef NPU_PRIMITIVE_RULE_

StaticOut dispatch_static_rule(const PrimitiveOperator& op, Static in);
SymbolicOut dispatch_symbolic_rule(const PrimitiveOperator& op, Symbolic in);

}  // namespace npu::primitive::rules
