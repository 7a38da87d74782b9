// The broadcast of two operand shapes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/projection.hpp"
#include "npu/shape/queries.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/vector_ops/type_checker.hpp"

namespace npu::vector_ops {

namespace {

using axis::AxisTag;
using axis::DynamicTaggedAxis;
using axis::TaggedAxis;
using multishape::AxisClass;
using multishape::MultiShape;
using shape::Shape;
using symbolic::SymExpr;

// "[W=4, H=2]", or "Dynamic[W=s, H=2]" for symbolic sizes.
template <class Axis>
std::string axes_text(std::span<const Axis> axes) {
  std::string out = std::is_same_v<Axis, DynamicTaggedAxis> ? "Dynamic[" : "[";
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (k > 0) out += ", ";
    base::display_fmt(out, axes[k].tag);
    out += '=';
    base::display_fmt(out, axes[k].size);
  }
  out += ']';
  return out;
}

// The first axis of `axes` with the tag, or null.
template <class Axis>
const Axis* find_tag(std::span<const Axis> axes, const AxisTag& tag) {
  for (const Axis& a : axes)
    if (a.tag == tag) return &a;
  return nullptr;
}

// The broadcast size of a and b, or none when they are incompatible: static
// sizes must be equal or one of them 1, and the larger is taken; symbolic
// sizes must be equal or one of them the constant 1, and the left one is
// taken only when it is known to be the greater.
std::optional<std::uint64_t> broadcast_size(std::uint64_t a, std::uint64_t b) {
  if (a != b && a != 1 && b != 1) return std::nullopt;
  return std::max(a, b);
}
std::optional<SymExpr> broadcast_size(const SymExpr& a, const SymExpr& b) {
  if (!(a == b) && !a.is_const_value(1) && !b.is_const_value(1)) return std::nullopt;
  return SymExpr::partial_cmp(a, b) == std::partial_ordering::greater ? a : b;
}

// Axes matched by tag: the shorter list's tags must all be in the longer one
// (equal lengths: the left one is the longer), whose distinct tags in order
// make the result.
template <class Axis>
base::Result<std::vector<Axis>> broadcast_axes(std::span<const Axis> lhs, std::span<const Axis> rhs) {
  const bool right_longer = lhs.size() < rhs.size();
  const std::span<const Axis> longer = right_longer ? rhs : lhs;
  const std::span<const Axis> shorter = right_longer ? lhs : rhs;
  for (const Axis& a : shorter)
    if (find_tag(longer, a.tag) == nullptr) NPU_BAIL("one shape should include all axes in other shape");
  std::vector<Axis> out;
  out.reserve(longer.size());
  for (const Axis& a : longer) {
    if (find_tag(std::span<const Axis>(out), a.tag) != nullptr) continue;
    const Axis* l = find_tag(lhs, a.tag);
    const Axis* r = find_tag(rhs, a.tag);
    if (l == nullptr || r == nullptr) {
      out.push_back(Axis{a.tag, (l != nullptr ? l : r)->size});
      continue;
    }
    auto size = broadcast_size(l->size, r->size);
    if (!size) NPU_BAIL("shape should be compatible(lhs: {}, rhs: {})", axes_text(lhs), axes_text(rhs));
    out.push_back(Axis{a.tag, std::move(*size)});
  }
  return out;
}

// A broadcast entry reads nothing (stride 0); it is dummy when its tag's
// label is a dummy label. A projection is real-only when it has a broadcast
// entry and none of them is dummy.
bool is_real_only(const shape::StridedAxes& projection) {
  bool any = false;
  for (const axis::StridedAxis& a : projection.axes) {
    if (a.stride != 0) continue;
    const axis::AxisTagLabel* label = a.tag.label_if();
    if (label != nullptr && label->is_dummy()) return false;
    any = true;
  }
  return any;
}
bool has_broadcast_entry(const shape::StridedAxes& projection) {
  return std::ranges::any_of(projection.axes, [](const axis::StridedAxis& a) { return a.stride == 0; });
}

enum class Side { Left, Right };

// The hardware rule: the Partitioning sizes agree over the shorter list,
// then the InSlice read projections of each shape against the other decide.
// The texts name the two shapes in the messages.
base::Result<Side> decide_hardware(const MultiShape& lhs, const MultiShape& rhs, const std::string& lhs_text,
                                   const std::string& rhs_text) {
  const auto lp = lhs.axes(AxisClass::Partitioning);
  const auto rp = rhs.axes(AxisClass::Partitioning);
  for (std::size_t k = 0; k < std::min(lp.size(), rp.size()); ++k)
    if (lp[k].size() != rp[k].size()) NPU_BAIL("shape should be compatible(lhs: {}, rhs: {})", lhs_text, rhs_text);
  const shape::StridedAxes p_l = NPU_TRY(shape::multi_shape::read_projection(rhs, lhs, AxisClass::InSlice, 1));
  const shape::StridedAxes p_r = NPU_TRY(shape::multi_shape::read_projection(lhs, rhs, AxisClass::InSlice, 1));
  const bool l_real = is_real_only(p_l);
  const bool r_real = is_real_only(p_r);
  if (l_real && r_real) NPU_BAIL("unable to calculate broadcasted shape(lhs: {}, rhs: {})", lhs_text, rhs_text);
  if (r_real) return Side::Right;
  if (!has_broadcast_entry(p_r)) return Side::Left;
  if (l_real) return Side::Left;
  return Side::Right;
}

base::Result<Side> decide_buffers(const shape::BufferShape& lhs, const shape::BufferShape& rhs) {
  return decide_hardware(shape::multi_shape::from_buffer_shape(lhs), shape::multi_shape::from_buffer_shape(rhs),
                         base::display_string(lhs), base::display_string(rhs));
}

// A shape of no elements beyond one: a tagged shape without axes or whose
// sizes are all 1, a symbolic one whose size product is the constant 1.
bool is_static_scalar(const Shape& shape) {
  const auto* t = shape.record_if<shape::TaggedShape>();
  return t != nullptr && std::ranges::all_of(t->inner, [](const TaggedAxis& a) { return a.size == 1; });
}
bool is_dynamic_scalar(const Shape& shape) {
  const auto* t = shape.record_if<shape::DynamicTaggedShape>();
  if (t == nullptr) return false;
  SymExpr product = SymExpr::constant(1);
  for (const DynamicTaggedAxis& a : t->inner) product = SymExpr::new_binop(symbolic::BinOpKind::Mul, std::move(product), a.size);
  product.simplify();
  return product.is_const_value(1);
}

bool both_dynamic(const Shape& lhs, const Shape& rhs) {
  const auto same = [&]<class Record>(std::type_identity<Record>) {
    return lhs.record_if<Record>() != nullptr && rhs.record_if<Record>() != nullptr;
  };
  return same(std::type_identity<shape::DynamicUnlabeledShape>{}) ||
         same(std::type_identity<shape::DynamicTaggedShape>{});
}

}  // namespace

base::Result<std::vector<DynamicTaggedAxis>> broadcast_dynamic_axes(std::span<const DynamicTaggedAxis> lhs,
                                                                    std::span<const DynamicTaggedAxis> rhs) {
  return broadcast_axes<DynamicTaggedAxis>(lhs, rhs);
}

base::Result<shape::BufferShape> broadcast_hardware_shapes(const shape::BufferShape& lhs,
                                                           const shape::BufferShape& rhs) {
  return NPU_TRY(decide_buffers(lhs, rhs)) == Side::Left ? lhs : rhs;
}

base::Result<Shape> broadcast_shapes(const Shape& lhs, const Shape& rhs) {
  if (const auto* l = lhs.record_if<shape::ProjectionShape>()) {
    if (const auto* r = rhs.record_if<shape::ProjectionShape>()) {
      shape::BufferShape lb = shape::projection_shape::to_buffer_shape(*l);
      shape::BufferShape rb = shape::projection_shape::to_buffer_shape(*r);
      const Side side = NPU_TRY(decide_buffers(lb, rb));
      return Shape(shape::buffer_shape::into_component_shapes(std::move(side == Side::Left ? lb : rb)));
    }
  }
  if (const auto* l = lhs.record_if<shape::BufferShape>()) {
    if (const auto* r = rhs.record_if<shape::BufferShape>()) return NPU_TRY(decide_buffers(*l, *r)) == Side::Left ? lhs : rhs;
  }
  if (const auto* l = lhs.record_if<MultiShape>()) {
    if (const auto* r = rhs.record_if<MultiShape>()) {
      const Side side = NPU_TRY(decide_hardware(*l, *r, base::display_string(*l), base::display_string(*r)));
      return side == Side::Left ? lhs : rhs;
    }
  }
  if (is_static_scalar(rhs)) return lhs;
  if (is_static_scalar(lhs)) return rhs;
  if (is_dynamic_scalar(rhs)) return lhs;
  if (is_dynamic_scalar(lhs)) return rhs;
  if (both_dynamic(lhs, rhs)) {
    const shape::DynamicTaggedShape l = NPU_TRY(shape::to_dynamic_tagged_shape(lhs));
    const shape::DynamicTaggedShape r = NPU_TRY(shape::to_dynamic_tagged_shape(rhs));
    return Shape(shape::DynamicTaggedShape{NPU_TRY(broadcast_dynamic_axes(l.inner, r.inner))});
  }
  // Tagged shapes are read in place; the other kinds through their tagged
  // form.
  shape::TaggedShape l_form;
  shape::TaggedShape r_form;
  const shape::TaggedShape* l = lhs.record_if<shape::TaggedShape>();
  const shape::TaggedShape* r = rhs.record_if<shape::TaggedShape>();
  if (l == nullptr) l = &(l_form = NPU_TRY(shape::to_tagged_shape(lhs)));
  if (r == nullptr) r = &(r_form = NPU_TRY(shape::to_tagged_shape(rhs)));
  return Shape(shape::TaggedShape{NPU_TRY(broadcast_axes<TaggedAxis>(l->inner, r->inner))});
}

}  // namespace npu::vector_ops
