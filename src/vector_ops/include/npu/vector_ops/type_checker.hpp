// The type check of vector-op programs: every value a program defines gets a
// value type (a shape and an element type), or the check names the first
// fault it meets.
//
// One value type serves the static and the symbolic forms alike: a `Shape`
// holds both kinds. The checker walks the instructions in order; all blocks
// of a program share one namespace of values, so a value defined inside an
// earlier branch side is readable afterwards, and no value is defined twice.
//
// Shapes of `Binary` and `Branch` results come from `broadcast_shapes`,
// those of `Reduce` results from `reduce_shape`:
//   broadcast   two projection, buffer or multi shapes are decided by the
//               hardware rule (the Partitioning sizes agree, then the InSlice
//               read projections of each against the other choose one of the
//               two); a scalar side (no axes, or sizes multiplying to 1)
//               gives the other side whatever its kind; two symbolic shapes
//               broadcast their symbolic axes; any other pair its tagged
//               axes, matched by tag, the longer list's order kept.
//   reduce      through the shape's MultiShape form: `Position` sets the
//               sizes of the named axes (counted over all levels) to 1,
//               `Tag` removes the InSlice axes with the labels and records
//               the positions of the Partitioning ones; the result takes the
//               operand's kind back.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/error.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace npu::vector_ops {

struct ValueType {
  shape::Shape shape;
  element::ElementType element_type;
  friend bool operator==(const ValueType&, const ValueType&) = default;
};

// ---------------------------------------------------------------------------
// The checker.

// Types the instructions in order, adding one entry per instruction (block
// instructions included). A def that already has an entry fails with
// "tensor(%5) should be defined only once" before its expression is looked
// at, and so does a branch whose side defines the branch's own value. On
// failure the entries added so far stay in `env`.
base::Result<void> vector_ops_type_check(std::span<const Instruction> insts, TypeEnv& env);
// The value type of one expression; a branch checks its sides' blocks into
// `env`.
base::Result<ValueType> infer_instruction_type(const Expr& expr, TypeEnv& env);
// The operand against the operator's family (constant kinds accepted, element
// types a tensor may have).
base::Result<void> check_binary_operand(const TypeEnv& env, BinaryOp op, const Operand& operand);
// The entry of `id`, or "tensor(#%9) is undefined".
base::Result<const ValueType*> lookup_tensor_type(const TypeEnv& env, DefId id);

// ---------------------------------------------------------------------------
// Shape rules.

// The broadcast shape of two operand shapes; the order decides ties and
// which shape the result follows.
base::Result<shape::Shape> broadcast_shapes(const shape::Shape& lhs, const shape::Shape& rhs);
// The one of two buffer shapes the hardware rule chooses.
base::Result<shape::BufferShape> broadcast_hardware_shapes(const shape::BufferShape& lhs,
                                                           const shape::BufferShape& rhs);
base::Result<std::vector<axis::DynamicTaggedAxis>> broadcast_dynamic_axes(
    std::span<const axis::DynamicTaggedAxis> lhs, std::span<const axis::DynamicTaggedAxis> rhs);

// The shape a local reduction leaves, and for a `Tag` reduction the
// positions of the reduced Partitioning axes among the Partitioning axes.
struct ReducedShape {
  shape::Shape shape;
  std::vector<std::uint64_t> partitioning_positions;
};
// A shape without a MultiShape form fails with the conversion's report
// naming it; a position past the axes or a label no axis carries with
// "undefined axis to reduce"; a `Position` axis whose size cannot be set
// (neither a plain axis nor a pack of one) with a report naming the axis.
base::Result<ReducedShape> reduce_shape(const shape::Shape& shape, const ReduceAxes& axes);

}  // namespace npu::vector_ops
