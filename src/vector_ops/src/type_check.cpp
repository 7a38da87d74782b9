// The type check of vector-op programs: the entry and the instruction
// checker.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/queries.hpp"
#include "npu/vector_ops/type_checker.hpp"

namespace npu::vector_ops {

namespace {

using element::ElementKind;
using element::ElementType;

// The element types a tensor operand of an operator may have.
enum class TensorRequirement : std::uint8_t { Any, Integer, Float };

// One family of binary operators: the constant kinds it accepts, what a
// tensor operand must be, and the element kind of the result.
struct BinaryFamily {
  bool const_float;
  bool const_int;
  TensorRequirement tensor;
  ElementKind result;
};

constexpr std::array<BinaryFamily, 5> kBinaryFamilies = {{
    {true, true, TensorRequirement::Any, ElementKind::RawInt32},      // bitwise, integer result
    {true, true, TensorRequirement::Any, ElementKind::Float32},       // bitwise, float result
    {false, true, TensorRequirement::Integer, ElementKind::RawInt32}, // shifts and fixed point
    {true, false, TensorRequirement::Float, ElementKind::Float32},    // float arithmetic
    {false, true, TensorRequirement::Integer, ElementKind::RawInt32}, // integer min and max
}};

// The family of every `BinaryOp`, in the operators' declared order.
constexpr auto kBinaryFamilyOf = std::to_array<std::uint8_t>({
    0, 0, 0,                             // BitAndI BitOrI BitXorI
    1, 1, 1,                             // BitAndF BitOrF BitXorF
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,     // LeftShift ... ArithRightShiftRound
    3, 3, 3, 3, 3, 3, 3, 3, 3,           // AddF ... AbsMaxF
    4, 4, 4, 4,                          // MinI MaxI AbsMinI AbsMaxI
});
static_assert(kBinaryFamilyOf.size() == kBinaryOpSymbols.size());

const BinaryFamily& family_of(BinaryOp op) {
  return base::at(kBinaryFamilies, base::at(kBinaryFamilyOf, static_cast<std::size_t>(op)));
}

// Whether a `LocalReduceOp` takes a float operand (else anything but float),
// in the operators' declared order.
constexpr auto kReduceTakesFloat = std::to_array<bool>({
    false,  // LocalReduceAddFxpSat
    true,   // LocalReduceAddF
    false,  // LocalReduceMaxI
    true,   // LocalReduceMaxF
    false,  // LocalReduceMinI
    true,   // LocalReduceMinF
});
static_assert(kReduceTakesFloat.size() == kLocalReduceOpSymbols.size());

// The two conversions: whether the operand is float, and the result kind.
struct ConversionRule {
  bool float_operand;
  ElementKind result;
};
constexpr std::array<ConversionRule, 2> kConversionRules = {{
    {false, ElementKind::Float32},  // FxpToFp
    {true, ElementKind::RawInt32},  // FpToFxp
}};

bool is_float(const ElementType& type) { return type.kind() == ElementKind::Float32; }

bool meets(TensorRequirement requirement, const ElementType& type) {
  switch (requirement) {
    case TensorRequirement::Any: return true;
    case TensorRequirement::Integer: return type.kind() == ElementKind::RawInt32 || type.kind() == ElementKind::Int32;
    case TensorRequirement::Float: return is_float(type);
  }
  return false;
}

// The scalar types of the constants: a tagged shape without axes.
const ValueType& scalar_type(ElementKind kind) {
  static const ValueType float_scalar{shape::Shape(shape::TaggedShape{}), ElementType::plain(ElementKind::Float32)};
  static const ValueType int_scalar{shape::Shape(shape::TaggedShape{}), ElementType::plain(ElementKind::RawInt32)};
  return kind == ElementKind::Float32 ? float_scalar : int_scalar;
}

// The type of any operand: its entry, or a constant's scalar type.
base::Result<const ValueType*> operand_type(const TypeEnv& env, const Operand& operand) {
  if (const DefId* id = operand.tensor_id()) return lookup_tensor_type(env, *id);
  if (operand.get_if<ConstFloat>() != nullptr) return &scalar_type(ElementKind::Float32);
  return &scalar_type(ElementKind::RawInt32);
}

// The entry of a tensor operand; a constant fails with "should be tensor".
base::Result<const ValueType*> tensor_type(const TypeEnv& env, const Operand& operand) {
  const DefId* id = operand.tensor_id();
  if (id == nullptr) NPU_BAIL("should be tensor");
  return lookup_tensor_type(env, *id);
}

// The operand checked against the family: the entry of a tensor, null for
// an accepted constant.
base::Result<const ValueType*> binary_operand(const TypeEnv& env, BinaryOp op, const Operand& operand) {
  const BinaryFamily& family = family_of(op);
  if (operand.get_if<ConstFloat>() != nullptr) {
    if (!family.const_float) NPU_BAIL("type mismatch(should be float)");
    return nullptr;
  }
  if (operand.get_if<Operand::ConstInt>() != nullptr) {
    if (!family.const_int) NPU_BAIL("type mismatch(should be int)");
    return nullptr;
  }
  const ValueType* type = NPU_TRY(tensor_type(env, operand));
  if (!meets(family.tensor, type->element_type))
    NPU_BAIL("Input type mismatch(op: {}, operand: {})", symbol(op), base::display_string(type->element_type));
  return type;
}

base::Result<ValueType> binary_type(const Binary& e, const TypeEnv& env) {
  const ValueType* lhs = NPU_TRY(binary_operand(env, e.op, e.lhs));
  const ValueType* rhs = NPU_TRY(binary_operand(env, e.op, e.rhs));
  const ElementType result = ElementType::plain(family_of(e.op).result);
  if (lhs == nullptr && rhs == nullptr) NPU_BAIL("it should be propagated in primitive IR");
  if (lhs == nullptr) return ValueType{rhs->shape, result};
  if (rhs == nullptr) return ValueType{lhs->shape, result};
  return ValueType{NPU_TRY(broadcast_shapes(lhs->shape, rhs->shape)), result};
}

base::Result<ValueType> reduce_type(const Reduce& e, const TypeEnv& env) {
  const ValueType* operand = NPU_TRY(tensor_type(env, e.operand));
  if (base::at(kReduceTakesFloat, static_cast<std::size_t>(e.op)) != is_float(operand->element_type))
    NPU_BAIL("type mismatch(op: {}, operand: {})", symbol(e.op), base::display_string(operand->element_type));
  return ValueType{NPU_TRY(reduce_shape(operand->shape, e.axes)).shape, operand->element_type};
}

base::Result<ValueType> conversion_type(const Conversion& e, const TypeEnv& env) {
  const ValueType* operand = NPU_TRY(tensor_type(env, e.operand));
  const ConversionRule& rule = base::at(kConversionRules, e.conversion.index());
  if (rule.float_operand != is_float(operand->element_type))
    NPU_BAIL("type mismatch(conversion: {}, operand: {})", base::display_string(e.conversion),
             base::display_string(operand->element_type));
  return ValueType{operand->shape, ElementType::plain(rule.result)};
}

// The instructions of a list, those of branch sides included.
std::size_t instruction_count(std::span<const Instruction> insts) {
  std::size_t count = insts.size();
  for (const Instruction& inst : insts)
    if (const auto* b = inst.expr.get_if<Branch>())
      count += instruction_count(b->true_branch.insts) + instruction_count(b->false_branch.insts);
  return count;
}

// One side of a branch: its block, then its result expression.
base::Result<ValueType> side_type(const BranchInsts& side, TypeEnv& env) {
  NPU_TRY(vector_ops_type_check(side.insts, env));
  return infer_instruction_type(*side.expr, env);
}

base::Result<ValueType> branch_type(const Branch& e, TypeEnv& env) {
  const DefId* cond_id = e.condition.lhs.tensor_id();
  if (cond_id == nullptr) NPU_BAIL("lhs of condition should be tensor");
  if (e.condition.rhs.tensor_id() != nullptr) NPU_BAIL("rhs of condition should be constant");
  // Entries stay where they are while the sides add theirs.
  const ValueType* cond = NPU_TRY(lookup_tensor_type(env, *cond_id));
  if ((e.condition.rhs.get_if<ConstFloat>() != nullptr) != is_float(cond->element_type))
    NPU_BAIL("element types of condition should be identital");
  ValueType t_branch = NPU_TRY(side_type(e.true_branch, env));
  ValueType f_branch = NPU_TRY(side_type(e.false_branch, env));
  if (!(t_branch.element_type == f_branch.element_type))
    NPU_BAIL("element types of both branch(t0: {}, t1: {}) should be identical",
             base::display_string(t_branch.element_type), base::display_string(f_branch.element_type));
  const bool t_scalar = shape::ndim(t_branch.shape) == 0;
  const bool f_scalar = shape::ndim(f_branch.shape) == 0;
  if (t_scalar && f_scalar) NPU_BAIL("At least one branch should be non-scalar");
  if (!t_scalar && !f_scalar && !(t_branch.shape == f_branch.shape))
    NPU_BAIL("shapes of both branch(true: {}, false: {}) should be identical", base::display_string(t_branch.shape),
             base::display_string(f_branch.shape));
  ValueType chosen = t_scalar ? std::move(f_branch) : std::move(t_branch);
  const shape::Shape broadcast = NPU_TRY(broadcast_shapes(chosen.shape, cond->shape));
  if (!(broadcast == chosen.shape))
    NPU_BAIL("condition should be broadcastable to branch's shape.: t_branch.0.clone() ({}) != "
             "cond_broadcasted_shape ({})",
             base::debug_string(chosen.shape), base::debug_string(broadcast));
  return chosen;
}

}  // namespace

base::Result<const ValueType*> lookup_tensor_type(const TypeEnv& env, DefId id) {
  const auto it = env.find(id);
  if (it == env.end()) NPU_BAIL("tensor(#{}) is undefined", base::display_string(id));
  return &it->second;
}

base::Result<void> check_binary_operand(const TypeEnv& env, BinaryOp op, const Operand& operand) {
  NPU_TRY(binary_operand(env, op, operand));
  return {};
}

base::Result<ValueType> infer_instruction_type(const Expr& expr, TypeEnv& env) {
  if (const auto* e = expr.get_if<Expr::Identity>()) return *NPU_TRY(operand_type(env, e->value));
  if (const auto* e = expr.get_if<MockCast>()) return *NPU_TRY(operand_type(env, e->operand));
  if (const auto* e = expr.get_if<Unary>()) {
    const ValueType* operand = NPU_TRY(tensor_type(env, e->operand));
    if (!is_float(operand->element_type))
      NPU_BAIL("element type({}) should be float", base::display_string(operand->element_type));
    return *operand;
  }
  if (const auto* e = expr.get_if<Binary>()) return binary_type(*e, env);
  if (const auto* e = expr.get_if<Reduce>()) return reduce_type(*e, env);
  if (const auto* e = expr.get_if<Conversion>()) return conversion_type(*e, env);
  const auto* e = expr.get_if<Branch>();
  if (e == nullptr) base::unwrap_none();
  return branch_type(*e, env);
}

base::Result<TypeEnv> VectorOps::type_check(std::span<const ValueType> input_types) const {
  TypeEnv env;
  const std::size_t paired = std::min(inputs.size(), input_types.size());
  // Room for every value, so that the map never grows during the check.
  env.reserve(paired + instruction_count(insts));
  for (std::size_t k = 0; k < paired; ++k) env.insert_or_assign(inputs[k], input_types[k]);
  NPU_TRY(vector_ops_type_check(insts, env));
  return env;
}

base::Result<ValueType> VectorOps::output_type(std::span<const ValueType> input_types) const {
  TypeEnv env = NPU_TRY(type_check(input_types));
  auto node = env.extract(output_def());
  if (node.empty()) base::panic(fmt::format("no type for the output {}", base::display_string(output_def())));
  return std::move(node.mapped());
}

base::Result<void> vector_ops_type_check(std::span<const Instruction> insts, TypeEnv& env) {
  for (const Instruction& inst : insts) {
    const auto twice = [&] { return NPU_ERR("tensor({}) should be defined only once", base::display_string(inst.def)); };
    if (env.contains(inst.def)) return base::Unexpected(twice());
    ValueType type = NPU_TRY(infer_instruction_type(inst.expr, env));
    // A branch's side may have defined the branch's own value meanwhile.
    if (!env.try_emplace(inst.def, std::move(type)).second) return base::Unexpected(twice());
  }
  return {};
}

}  // namespace npu::vector_ops
