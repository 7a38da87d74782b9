// Vector-op programs: their stored form, the free values, `verify` and the
// shape predicates.
#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/shape/queries.hpp"
#include "npu/shape/shape.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace npu::vector_ops {

void npu_write_json(base::JsonWriter& w, const Instruction& value) { base::detail::write_record_fields(w, value); }
base::ReadResult<Instruction> npu_read_json(base::SerialValue v, std::type_identity<Instruction>) {
  return base::detail::read_record_fields<Instruction>(v);
}
void npu_write_json(base::JsonWriter& w, const VectorOps& value) { base::detail::write_record_fields(w, value); }
base::ReadResult<VectorOps> npu_read_json(base::SerialValue v, std::type_identity<VectorOps>) {
  return base::detail::read_record_fields<VectorOps>(v);
}

// The pointer leads into this operand, so it holds only while the operand lives and keeps its
// alternative.
const DefId* Operand::tensor_id() const {
  const auto* t = get_if<Tensor>();
  return t != nullptr ? &t->value : nullptr;
}

namespace {

// The values defined at a point of the walk. A branch side's definitions are
// noted on an undo list and taken out again when the walk leaves the side,
// so the sides see the same sets as copies would give, without a copy per
// side.
class Scope {
 public:
  explicit Scope(DefIdSet defined) : defined_(std::move(defined)) {}
  bool contains(DefId id) const { return defined_.contains(id); }
  void define(DefId id) {
    // Only a value that was not yet in the set is noted. A side that defines an outer value again
    // therefore does not erase the outer one on leaving. At depth 0 nothing is undone, so nothing
    // is noted.
    if (defined_.insert(id).second && depth_ > 0) added_.push_back(id);
  }
  // The mark is the length of the undo list on entry. Sides nest, so each must be left with its
  // own mark, the innermost first.
  std::size_t enter_side() {
    ++depth_;
    return added_.size();
  }
  void leave_side(std::size_t mark) {
    // With a mark of 1 and a list of [%4, %5, %6], %6 and %5 are erased and %4 stays for the
    // enclosing side.
    for (; added_.size() > mark; added_.pop_back()) defined_.erase(added_.back());
    --depth_;
  }

 private:
  DefIdSet defined_;
  std::vector<DefId> added_;
  std::size_t depth_ = 0;
};

// Calls `use` on every tensor operand of the expression not defined in the
// scope, in reading order.
template <class Use>
void walk_expr(const Expr& expr, Scope& scope, Use& use);

template <class Use>
void walk_insts(const std::vector<Instruction>& insts, Scope& scope, Use& use) {
  // The expression is walked before its value is defined, so an instruction that reads its own
  // `def` counts as reading a free value.
  for (const Instruction& inst : insts) {
    walk_expr(inst.expr, scope, use);
    scope.define(inst.def);
  }
}

template <class Use>
void walk_expr(const Expr& expr, Scope& scope, Use& use) {
  // Each read is reported, repeats included; removing duplicates is left to `use`.
  auto operand = [&](const Operand& o) {
    if (const DefId* id = o.tensor_id(); id != nullptr && !scope.contains(*id)) use(*id);
  };
  expr.visit([&](const auto& e) {
    using E = std::remove_cvref_t<decltype(e)>;
    if constexpr (std::is_same_v<E, Expr::Identity>) {
      operand(e.value);
    } else if constexpr (std::is_same_v<E, Binary>) {
      operand(e.lhs);
      operand(e.rhs);
    } else if constexpr (std::is_same_v<E, Branch>) {
      // The condition's rhs is a constant by the typing rules.
      operand(e.condition.lhs);
      // The first side is left before the second is entered, so a value defined only in the true
      // side and read in the false side is reported as free.
      for (const BranchInsts* side : {&e.true_branch, &e.false_branch}) {
        const std::size_t mark = scope.enter_side();
        walk_insts(side->insts, scope, use);
        // The result expression may read values of its side, so it is walked before they are taken
        // out.
        walk_expr(*side->expr, scope, use);
        scope.leave_side(mark);
      }
    } else {
      // The remaining payloads all hold a single field named `operand`; a new alternative without
      // one fails to compile here and needs a case of its own.
      operand(e.operand);
    }
  });
}

}  // namespace

// The scope works on its own copy of `defined`, so the caller's set is unchanged, and the result
// set folds repeated reads into one.
DefIdSet Expr::free_tensors(const DefIdSet& defined) const {
  DefIdSet out;
  Scope scope(defined);
  auto use = [&](DefId id) { out.insert(id); };
  walk_expr(*this, scope, use);
  return out;
}

// The walk starts from an empty scope and does not consult `inputs`, which is what lets `verify`
// compare the two lists.
std::vector<DefId> VectorOps::input_tensors() const {
  DefIdSet defined;
  defined.reserve(insts.size());
  Scope scope(std::move(defined));
  std::vector<DefId> used;
  auto use = [&](DefId id) { used.push_back(id); };
  walk_insts(insts, scope, use);
  // `std::unique` drops only adjacent repeats, so the sort must come first. Reads of %2, %0, %2
  // become [%0, %2].
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

base::Result<void> VectorOps::verify() const {
  // The computed list is ascending and without repeats, so inputs that are out of order, listed
  // twice or never read fail here. For a program reading %0 and %1, [%1, %0] is refused.
  NPU_ENSURE_EQ(inputs, input_tensors(), "&self.inputs", "&self.input_tensors()");
  NPU_ENSURE(!insts.empty(), "!self.insts.is_empty()");
  return {};
}

DefId VectorOps::output_def() const {
  if (insts.empty()) base::panic("VectorOps::output_def of a program without instructions");
  return insts.back().def;
}

// ---------------------------------------------------------------------------
// Shape predicates.

namespace {

using TagSet = std::unordered_set<axis::AxisTag, axis::AxisTagHash>;

// The reference leads into the map and holds only while that entry stays there.
const shape::Shape& shape_of(const DefShapes& shapes, DefId id) {
  auto it = shapes.find(id);
  if (it == shapes.end()) base::panic("no entry found for key");
  return it->second;
}

// Sizes and axis order are dropped, and a tag that occurs twice counts once.
TagSet tag_set(const shape::Shape& shape) {
  TagSet out;
  for (const axis::AxisTag* tag : shape::iter_axes(shape)) out.insert(*tag);
  return out;
}

// An empty `part` gives true, so the tags of a shape without axes fit inside those of any other
// shape.
bool is_subset(const TagSet& part, const TagSet& whole) {
  return std::all_of(part.begin(), part.end(), [&](const axis::AxisTag& t) { return whole.contains(t); });
}

// The two tensors of a binary, none when one side is a constant; two
// constants abort (the type checker refuses such programs first).
std::optional<std::pair<DefId, DefId>> binary_tensors(const Binary& binary) {
  const DefId* lhs = binary.lhs.tensor_id();
  const DefId* rhs = binary.rhs.tensor_id();
  if (lhs == nullptr && rhs == nullptr) base::unreachable("a binary vector instruction of two constants");
  if (lhs == nullptr || rhs == nullptr) return std::nullopt;
  return std::pair(*lhs, *rhs);
}

}  // namespace

// Axis order does not matter: [W=4, H=2] and [H=2, W=4] agree. The tag sets are compared first so
// that each size lookup below asks for a tag both shapes have.
bool have_same_axes(DefId lhs, DefId rhs, const DefShapes& shapes) {
  const shape::Shape& left = shape_of(shapes, lhs);
  const shape::Shape& right = shape_of(shapes, rhs);
  const TagSet tags = tag_set(left);
  if (tags != tag_set(right)) return false;
  return std::all_of(tags.begin(), tags.end(), [&](const axis::AxisTag& tag) {
    return shape::axis_size_by_tag(left, tag) == shape::axis_size_by_tag(right, tag);
  });
}

bool Expr::is_distinct_same_shape_binary(const DefShapes& shapes) const {
  const auto* binary = get_if<Binary>();
  if (binary == nullptr) return false;
  const auto tensors = binary_tensors(*binary);
  if (!tensors) return false;
  // The shapes are looked up before the ids are compared, so even a binary of a value with itself
  // needs its entry in `shapes`.
  return have_same_axes(tensors->first, tensors->second, shapes) && tensors->first != tensors->second;
}

bool Expr::is_broadcast_compatible(const DefShapes& shapes, const std::vector<DefId>& other_inputs) const {
  if (is<Reduce>()) return false;
  const auto* binary = get_if<Binary>();
  if (binary == nullptr) return true;
  const auto tensors = binary_tensors(*binary);
  if (!tensors) return true;
  auto is_other = [&](DefId id) { return std::find(other_inputs.begin(), other_inputs.end(), id) != other_inputs.end(); };
  // Without an operand from `other_inputs` the answer comes before any lookup, so `shapes` need
  // not hold these values.
  if (!is_other(tensors->first) && !is_other(tensors->second)) return true;
  const TagSet lhs = tag_set(shape_of(shapes, tensors->first));
  const TagSet rhs = tag_set(shape_of(shapes, tensors->second));
  // Tags {W, H} and {W} pass because one set holds the other; {W, H} and {W, C} fail because each
  // has a tag the other lacks.
  return is_subset(lhs, rhs) || is_subset(rhs, lhs);
}

}  // namespace npu::vector_ops
