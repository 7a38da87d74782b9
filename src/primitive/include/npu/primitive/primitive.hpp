// The primitive operator set: element-wise arithmetic, comparisons and
// functions, and the data-movement and shape operators, 42 kinds declared
// once in src/primitive/primitive_ops.table (the records, the union
// `PrimitiveOperator`, its stored, debug and text forms are generated).
//
//   JSON  "Noop", {"Concat":{"axis":1}}, {"Slice":{"axis":0,"start":null,"end":-1}}
//   text  "Pad(Zero)\n axis: 1 (left:(2) + right(3))", "Reduce with Max\n[0, 2]",
//         "Reshape" (the sizes of Reshape and SymReshape are not shown)
//
// The rules give a kind's output sizes from its inputs' sizes, over static
// and over symbolic sizes, and the widened element type of Mul and Sub. Every
// refusal is an error report: an axis beyond the rank it indexes (every input
// for Concat) or of 256 or more, a wrong permutation, a Tile axis beyond the
// rank, a Stride step of 0, a Reshape volume that is not a multiple of the
// known sizes or an entry below -1, a Slide window above the axis size plus
// one, sums and products beyond 64 bits, too few inputs. Reduce with a
// repeated axis removes twice (the axis that moved into its place).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/element/element_type.hpp"
#include "npu/primitive/primitive_ops.hpp"
#include "npu/shape/shape.hpp"

namespace npu::primitive {

// The output sizes over static sizes.
base::Result<std::vector<std::uint64_t>> infer_output_shape(const PrimitiveOperator& op,
                                                            std::span<const shape::UnlabeledShape> inputs);
// The same over symbolic sizes; Stride fails with "not implemented: Stride
// operator is not yet implemented for symbolic shape".
base::Result<std::vector<symbolic::SymExpr>> infer_output_shape(const PrimitiveOperator& op,
                                                                std::span<const shape::DynamicUnlabeledShape> inputs);
// The type Mul and Sub widen to for two inputs of one narrow kind; none for
// every other case.
std::optional<element::ElementType> output_element_type(const PrimitiveOperator& op,
                                                         std::span<const element::ElementType> inputs);

}  // namespace npu::primitive
