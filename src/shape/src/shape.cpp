// The Shape union: constructors, copies, equality, text forms and JSON form.
#include "npu/shape/shape.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::shape {

Shape::Shape() : ShapeUnion(kinds::WrappedScalarShape{}) {}
Shape::Shape(shape::LabeledShape r) : ShapeUnion(kinds::LabeledShape{std::move(r)}) {}
Shape::Shape(shape::UnlabeledShape r) : ShapeUnion(kinds::UnlabeledShape{std::move(r)}) {}
Shape::Shape(shape::DynamicUnlabeledShape r) : ShapeUnion(kinds::DynamicUnlabeledShape{std::move(r)}) {}
Shape::Shape(shape::ProjectionShape r) : ShapeUnion(kinds::ProjectionShape{std::move(r)}) {}
Shape::Shape(shape::BufferShape r) : ShapeUnion(kinds::BufferShape{std::move(r)}) {}
Shape::Shape(shape::TaggedShape r) : ShapeUnion(kinds::TaggedShape{std::move(r)}) {}
Shape::Shape(shape::DynamicTaggedShape r) : ShapeUnion(kinds::DynamicTaggedShape{std::move(r)}) {}
Shape::Shape(shape::StridedShape r) : ShapeUnion(kinds::StridedShape{std::move(r)}) {}
Shape::Shape(shape::DynamicStridedShape r) : ShapeUnion(kinds::DynamicStridedShape{std::move(r)}) {}
Shape::Shape(shape::BufferStridedShape r) : ShapeUnion(kinds::BufferStridedShape{std::move(r)}) {}
Shape::Shape(multishape::MultiShape r) : ShapeUnion(kinds::MultiShape{std::move(r)}) {}
Shape::Shape(shape::SplitShape r) : ShapeUnion(kinds::SplitShape{std::move(r)}) {}
Shape::Shape(shape::DramShape r) : ShapeUnion(kinds::DramShape{std::move(r)}) {}
Shape::Shape(shape::SplitDramShape r) : ShapeUnion(kinds::SplitDramShape{std::move(r)}) {}

namespace {

template <class T>
struct IsBoxed : std::false_type {};
template <class T>
struct IsBoxed<base::Box<T>> : std::true_type {};

template <class Alt>
constexpr bool boxed_alternative() {
  if constexpr (requires { Alt::inner; }) {
    return IsBoxed<decltype(Alt::inner)>::value;
  } else {
    return false;
  }
}

template <std::size_t... I>
constexpr std::array<bool, sizeof...(I)> boxed_kinds(std::index_sequence<I...>) {
  return {boxed_alternative<std::variant_alternative_t<I, ShapeUnion::Variant>>()...};
}

// Whether the kind at each position holds its record in a box.
constexpr auto kBoxedKinds = boxed_kinds(std::make_index_sequence<std::variant_size_v<ShapeUnion::Variant>>());

// A box moved from holds nothing: the shape it was in becomes a scalar.
void leave_moved_from(Shape& moved) {
  const std::size_t kind = moved.index();  // variant_npos when valueless
  if (kind < kBoxedKinds.size() && kBoxedKinds[kind]) moved.as_variant().emplace<kinds::WrappedScalarShape>();
}

}  // namespace

Shape::Shape(const Shape& other) = default;
Shape::Shape(Shape&& other) noexcept(std::is_nothrow_move_constructible_v<ShapeUnion>)
    : ShapeUnion(static_cast<ShapeUnion&&>(other)) {
  leave_moved_from(other);
}
Shape& Shape::operator=(const Shape& other) = default;
Shape& Shape::operator=(Shape&& other) noexcept(std::is_nothrow_move_assignable_v<ShapeUnion>) {
  if (this != &other) {
    as_variant() = std::move(other.as_variant());
    leave_moved_from(other);
  }
  return *this;
}
Shape::~Shape() = default;

bool operator==(const Shape& a, const Shape& b) { return a.as_variant() == b.as_variant(); }

Shape Shape::wrapped_scalar() { return Shape(kinds::WrappedScalarShape{}); }

void npu_debug(base::DebugFormatter& f, const Shape& shape) {
  std::visit([&](const auto& alt) { base::debug_fmt(f, alt); }, shape.as_variant());
}

void npu_display(std::string& out, const Shape& shape) {
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (base::UnitAlternative<A>) {
          out += A::npu_variant;
        } else {
          base::display_fmt(out, kinds::record(alt.inner));
        }
      },
      shape.as_variant());
}

void npu_write_json(base::JsonWriter& w, const Shape& shape) {
  base::detail::write_union(w, shape);
}

base::ReadResult<Shape> npu_read_json(base::SerialValue v, std::type_identity<Shape>) {
  return base::detail::read_union<Shape>(v);
}

}  // namespace npu::shape
