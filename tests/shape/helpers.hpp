// Shorthands and fixtures for the shape tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/testing/serial.hpp"
#include "npu/shape/shape.hpp"

namespace npu::shape::testing {

// Builds the tags, expressions, axes and shapes that the shape tests feed in and compare against,
// so that a case fits on a line or two. Tag shorthands feed the axis shorthands, and these feed
// the list shorthands and the fixtures. A fixture returns its shape by value, so a test may change
// what it gets without touching another test. The closing list reuses the fixtures both as shapes
// of their own and nested inside split and DRAM shapes.
inline AxisTag lbl(std::string_view text) { return AxisTag::from_label_text(text); }
inline AxisTag ls(std::string_view text, std::uint64_t stride) { return AxisTag::label_stride_of(text, stride); }
inline SymExpr c(std::int64_t value) { return SymExpr::constant(value); }
inline SymExpr var(std::string name) { return SymExpr::var(std::move(name)); }

inline TaggedAxis ta(std::string_view label, std::uint64_t size) { return TaggedAxis{lbl(label), size}; }
// The stride is signed and goes in unchecked, so tests can build the negative strides that some
// operations reject.
inline StridedAxis sa(std::string_view label, std::uint64_t size, std::int64_t stride) {
  return StridedAxis{lbl(label), size, stride};
}
inline TaggedShape tagged(std::vector<TaggedAxis> axes) { return TaggedShape{std::move(axes)}; }
inline StridedAxes part(std::vector<StridedAxis> axes, std::int64_t base) { return StridedAxes{std::move(axes), base}; }

using npu::testing::read;
using npu::testing::read_error;

// The label C occurs under three different tags (C, C/i and C with label stride 2), so code that
// matches by label alone mixes up parts.
inline BufferShape buffer_fixture() {
  return BufferShape{tagged({ta("N", 2)}),          tagged({ta("C", 4)}), tagged({ta("H", 3), ta("C/i", 16)}),
                     tagged({ta("W", 7)}),          tagged({TaggedAxis{ls("C", 2), 8}}), 32};
}

template <class P>
P strided_parts_fixture() {
  // P must be brace-constructible from five strided parts and a number. The fourth part joins a
  // negative stride to a nonzero base.
  return P{part({sa("N", 2, 4096)}, 0),
           part({sa("C", 4, 1024)}, 0),
           part({sa("H", 3, 256)}, 0),
           part({sa("W", 7, 16), StridedAxis{ls("C", 2), 2, -8}}, 5),
           part({sa("C/i", 8, 1)}, 0),
           16};
}

// The offset keeps the negative stride above zero: the last W index lands on 128 - 7 x 16 = 16.
inline StridedShape strided_fixture() { return StridedShape{{sa("C", 16, 1), sa("W", 8, -16)}, 128}; }

// Holds the Partitioning and InSlice classes but no Chip entry; the class lookup test relies on
// exactly that.
inline multishape::MultiShape multi_shape_fixture() {
  using multishape::AxisClass;
  using multishape::MultiShapeAxis;
  using multishape::MultiShapeAxisKind;
  multishape::MultiShape m;
  m.shape[AxisClass::Partitioning] = {MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls("H", 1), 0, 4)};
  m.shape[AxisClass::InSlice] = {MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls("W", 1), 2, 8),
                                 MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls("C", 1), 0, 16)};
  m.packing.map.emplace(ls("C", 1), MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls("C", 1), 0, 16));
  m.tail_alignment = 32;
  m.calculation_buffer_config = multishape::CalculationBufferConfig::TileAsStrideZero;
  return m;
}

// One shape of every kind, every field filled.
inline std::vector<Shape> every_kind() {
  // Extreme sizes are included: 3 x 18446744073709551615 overflows 64 bits before the 0 is
  // reached, so a plain running product is not usable on this list.
  return {
      Shape(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}, {Label::HeightOuter, 224}}}),
      Shape(UnlabeledShape{{3, 18446744073709551615ULL, 0}}),
      Shape(DynamicUnlabeledShape{{var("n"), c(-3), SymExpr::binop(symbolic::BinOpKind::Mul, var("n"), c(2))}}),
      Shape(strided_parts_fixture<ProjectionShape>()),
      Shape(buffer_fixture()),
      Shape(tagged({ta("W", 3), TaggedAxis{AxisTag::dummy(), 1}, TaggedAxis{ls("H", 4), 4}})),
      Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), var("w")}, DynamicTaggedAxis{AxisTag::broadcast(), c(1)}}}),
      Shape(strided_fixture()),
      Shape(DynamicStridedShape{{DynamicStridedAxis{lbl("W"), var("n"), c(1)}, DynamicStridedAxis{ls("H", 2), c(4), var("n")}},
                                9}),
      Shape::wrapped_scalar(),
      Shape(strided_parts_fixture<BufferStridedShape>()),
      Shape(multi_shape_fixture()),
      Shape(SplitShape{tagged({ta("H/o", 2)}), buffer_fixture()}),
      Shape(DramShape{tagged({ta("N", 2)}), strided_fixture()}),
      Shape(SplitDramShape{StridedShape{{sa("H/o", 2, 4)}, 3},
                           DramShape{tagged({ta("N", 2)}), strided_fixture()},
                           {{AxisTagLabel("H"), 5}, {AxisTagLabel("W"), 7}}}),
  };
}

}  // namespace npu::shape::testing
