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

// Build-time bound: an alternative that pushes the union past 56 bytes stops compilation here, so
// a new large kind has to keep its payload behind a pointer.
static_assert(sizeof(Shape) <= 56, "a shape holds its large kinds out of line");

// The same alternative as wrapped_scalar(), so a default-constructed Shape already has a definite
// kind.
Shape::Shape() : ShapeUnion(kinds::WrappedScalarShape{}) {}
// From here on, the argument type alone picks the kind. The record is taken by value and moved
// into its kinds:: wrapper, so a caller that passes a temporary pays for no copy.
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

Shape::Shape(const Shape& other) = default;
Shape::Shape(Shape&& other) noexcept = default;
Shape& Shape::operator=(const Shape& other) = default;
Shape& Shape::operator=(Shape&& other) noexcept = default;
Shape::~Shape() = default;

// The active alternative is compared before its contents, so shapes of different kinds are unequal
// even when they describe the same layout.
bool operator==(const Shape& a, const Shape& b) { return a.as_variant() == b.as_variant(); }

Shape Shape::wrapped_scalar() { return Shape(kinds::WrappedScalarShape{}); }

void npu_debug(base::DebugFormatter& f, const Shape& shape) {
  shape.visit([&](const auto& alt) { base::debug_fmt(f, alt); });
}

void npu_display(std::string& out, const Shape& shape) {
  shape.visit([&](const auto& alt) {
    using A = std::remove_cvref_t<decltype(alt)>;
    // A unit alternative has no payload to print, so its variant name stands in. The test must be
    // `if constexpr`, because the other branch names alt.inner.
    if constexpr (base::UnitAlternative<A>) {
      out += A::npu_variant;
    } else {
      // Only the payload is printed and the kind is not added, unlike npu_debug, which passes on
      // the whole alternative.
      base::display_fmt(out, alt.inner);
    }
  });
}

void npu_write_json(base::JsonWriter& w, const Shape& shape) {
  base::detail::write_union(w, shape);
}

base::ReadResult<Shape> npu_read_json(base::SerialValue v, std::type_identity<Shape>) {
  return base::detail::read_union<Shape>(v);
}

}  // namespace npu::shape
