// Shape kinds: the shape of every tensor at every IR level.
//
// `Shape` holds one of fifteen kinds, in this order (the order of reading):
//
//    0 LabeledShape           sizes keyed by layout letter     [1x3x224x224] NxCxHxW
//    1 UnlabeledShape         plain sizes                       [2, 3]
//    2 DynamicUnlabeledShape  symbolic sizes                    Dynamic[n, 3]
//    3 ProjectionShape        five strided parts + alignment    0:[..] | 0:[..] | ...(8)
//    4 BufferShape            five tagged parts + alignment     [..] | [..] | ...(8)
//    5 TaggedShape            axes {tag, size}                  [W=3, H=4]
//    6 DynamicTaggedShape     axes {tag, symbolic size}         Dynamic[W=n]
//    7 StridedShape           axes {tag, size, stride}, offset  offset: 0, [C=16:1]
//    8 DynamicStridedShape    symbolic sizes and strides        offset: 0, Dynamic[..]
//    9 WrappedScalarShape     a scalar, no data
//   10 BufferStridedShape     like ProjectionShape
//   11 MultiShape             the hierarchical shape (debug and display
//                             form its one-line printed form)
//   12 SplitShape             split axes over a BufferShape
//   13 DramShape              inter-chip axes, intra-chip strided layout
//   14 SplitDramShape         split axes over a DramShape
//
// Every kind but WrappedScalarShape carries a record of its own name. The
// debug form of a shape is `Kind { inner: <record debug> }` (a scalar writes
// "WrappedScalarShape"); its display form is the record's display form. The
// JSON form is {"Kind":{"inner":record}}, or "WrappedScalarShape".
//
// Equality is exact and structural: kind first, then field by field, lists
// position by position, the axis-size map by entry order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/small_vec.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::shape {

using axis::AxisTag;
using axis::AxisTagLabel;
using axis::DynamicStridedAxis;
using axis::DynamicTaggedAxis;
using axis::Label;
using axis::StridedAxis;
using axis::TaggedAxis;
using symbolic::SymExpr;

// ---------------------------------------------------------------------------
// Records of the plain kinds.

// Sizes keyed by layout letter, in entry order (the order of the shape's
// axes). Each label occurs at most once. Debug form
// `AxisSizeMap { inner: {Batch: 1, Channel: 3} }`; JSON
// {"inner":{"Batch":1,"Channel":3}}.
class AxisSizeMap {
 public:
  using Entry = std::pair<Label, std::uint64_t>;
  AxisSizeMap() = default;
  AxisSizeMap(std::initializer_list<Entry> entries);

  // Sets the size of `label`; a label already present keeps its place.
  void insert(Label label, std::uint64_t size);
  // The size of `label`, or none.
  std::optional<std::uint64_t> find(Label label) const;
  // Removes `label` (the others keep their order); whether it was present.
  bool remove(Label label);
  const std::vector<Entry>& entries() const { return entries_; }
  // The size of the i-th entry, to change it; a position past the end aborts.
  std::uint64_t& size_at_mut(std::size_t i);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Lookups by label. `size_of` fails with "axis <letter> does not exist.",
  // `size_in` with "<Variant> does not exist in <map>.".
  base::Result<std::uint64_t> size_of(Label label) const;
  base::Result<std::uint64_t> size_in(Label label) const;
  // The map in the order of `order`, which must name each label once: a
  // count other than the map's fails with "<map> cannot be transposed
  // <order>", a label the map lacks with the `size_of` report.
  base::Result<AxisSizeMap> transpose(const axis::LabelSet& order) const;

  // Same entries in the same order.
  friend bool operator==(const AxisSizeMap&, const AxisSizeMap&) = default;
  // The sizes, then the letters: "[1x3] NxC" (a LabeledShape's form).
  friend void npu_display(std::string& out, const AxisSizeMap& map);
  NPU_DEBUG_HOOK(AxisSizeMap)
  NPU_JSON_HOOKS(AxisSizeMap)

 private:
  std::vector<Entry> entries_;
};

struct LabeledShape {
  AxisSizeMap axis_size_map;
  NPU_FIELDS(LabeledShape, axis_size_map)
  friend bool operator==(const LabeledShape&, const LabeledShape&) = default;
  NPU_RECORD_HOOKS(LabeledShape)
};

// Up to four sizes (the ranks most tensors have) are held in place.
struct UnlabeledShape {
  base::SmallVec<std::uint64_t, 4> sizes;
  NPU_FIELDS(UnlabeledShape, sizes)
  friend bool operator==(const UnlabeledShape&, const UnlabeledShape&) = default;
  NPU_RECORD_HOOKS(UnlabeledShape)
};

struct DynamicUnlabeledShape {
  std::vector<SymExpr> sizes;
  NPU_FIELDS(DynamicUnlabeledShape, sizes)
  friend bool operator==(const DynamicUnlabeledShape&, const DynamicUnlabeledShape&) = default;
  NPU_RECORD_HOOKS(DynamicUnlabeledShape)
};

struct TaggedShape {
  std::vector<TaggedAxis> inner;
  NPU_FIELDS(TaggedShape, inner)
  friend bool operator==(const TaggedShape&, const TaggedShape&) = default;
  NPU_RECORD_HOOKS(TaggedShape)
};

struct DynamicTaggedShape {
  std::vector<DynamicTaggedAxis> inner;
  NPU_FIELDS(DynamicTaggedShape, inner)
  friend bool operator==(const DynamicTaggedShape&, const DynamicTaggedShape&) = default;
  NPU_RECORD_HOOKS(DynamicTaggedShape)
  // The product of the sizes, simplified once (Const 1 without axes).
  SymExpr symbolic_axes_volume() const { return axis::dynamic_tagged_axes_volume(inner); }
};

// Axes with strides and the element offset of the first element.
struct StridedShape {
  std::vector<StridedAxis> axes;
  std::uint64_t offset = 0;
  NPU_FIELDS(StridedShape, axes, offset)
  friend bool operator==(const StridedShape&, const StridedShape&) = default;
  NPU_RECORD_HOOKS(StridedShape)
};

struct DynamicStridedShape {
  std::vector<DynamicStridedAxis> axes;
  std::uint64_t offset = 0;
  NPU_FIELDS(DynamicStridedShape, axes, offset)
  friend bool operator==(const DynamicStridedShape&, const DynamicStridedShape&) = default;
  NPU_RECORD_HOOKS(DynamicStridedShape)
};

// One strided part of a ProjectionShape or BufferStridedShape. Display form
// `base:[W=4:1, H=2:4]`.
struct StridedAxes {
  std::vector<StridedAxis> axes;
  std::int64_t base = 0;
  NPU_FIELDS(StridedAxes, axes, base)
  friend bool operator==(const StridedAxes&, const StridedAxes&) = default;
  NPU_RECORD_HOOKS(StridedAxes)
};

// The table of one part: three rows (tags, sizes, strides), one column per
// axis, in box-drawing lines; the base is not shown.
std::string strided_axes_table(const StridedAxes& part);

// ---------------------------------------------------------------------------
// Hardware-level records: the axes of a tensor over the five levels chip,
// cluster, partitioning, in-slice and tail, outermost first.

struct BufferShape {
  TaggedShape chip_shape;
  TaggedShape cluster_shape;
  TaggedShape partitioning_shape;
  TaggedShape in_slice_shape;
  TaggedShape tail_shape;
  std::uint64_t tail_shape_alignment = 0;
  // Readers take an absent "chip_shape" or "cluster_shape" as an empty part.
  NPU_RECORD_NAME(BufferShape)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = BufferShape;
    constexpr auto empty = [] { return TaggedShape{}; };
    return std::make_tuple(base::field("chip_shape", &S::chip_shape).defaulted(empty),
                           base::field("cluster_shape", &S::cluster_shape).defaulted(empty),
                           base::field("partitioning_shape", &S::partitioning_shape),
                           base::field("in_slice_shape", &S::in_slice_shape), base::field("tail_shape", &S::tail_shape),
                           base::field("tail_shape_alignment", &S::tail_shape_alignment));
  }
  friend bool operator==(const BufferShape&, const BufferShape&) = default;
  NPU_RECORD_HOOKS(BufferShape)

  // Changes the element granularity of the tail. `scale_up` multiplies the
  // innermost tail axis (or adds a tail axis `last` of that size) and the
  // alignment by `factor`. `scale_down` divides them, rounding the axis up
  // when `allow_ceil` is set; on failure nothing changes.
  void scale_up(std::uint64_t factor);
  base::Result<void> scale_down(std::uint64_t factor, bool allow_ceil);

  // The first axis tagged `tag` across chip, cluster, partitioning, in-slice
  // and tail axes, counted as one sequence.
  axis::AxisSelection position_of_tag(const axis::AxisTag& tag) const {
    return axis::position_of_tag<axis::TaggedAxis>(
        {chip_shape.inner, cluster_shape.inner, partitioning_shape.inner, in_slice_shape.inner, tail_shape.inner},
        tag);
  }
  // The axes of the five parts, chip to tail, as one list.
  std::vector<TaggedAxis> all_axes() const;
  // Cuts each part around the axes of a split plan (`tagged_shape::
  // split_around_axes`), chip to tail.
  void split_parts(std::span<const TaggedAxis> plan);
};

struct ProjectionShape {
  StridedAxes chip_shape;
  StridedAxes cluster_shape;
  StridedAxes partitioning_shape;
  StridedAxes in_slice_shape;
  StridedAxes tail_shape;
  std::uint64_t tail_shape_alignment = 0;
  // Readers take an absent "chip_shape" or "cluster_shape" as an empty part.
  NPU_RECORD_NAME(ProjectionShape)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = ProjectionShape;
    constexpr auto empty = [] { return StridedAxes{}; };
    return std::make_tuple(base::field("chip_shape", &S::chip_shape).defaulted(empty),
                           base::field("cluster_shape", &S::cluster_shape).defaulted(empty),
                           base::field("partitioning_shape", &S::partitioning_shape),
                           base::field("in_slice_shape", &S::in_slice_shape), base::field("tail_shape", &S::tail_shape),
                           base::field("tail_shape_alignment", &S::tail_shape_alignment));
  }
  friend bool operator==(const ProjectionShape&, const ProjectionShape&) = default;
  NPU_RECORD_HOOKS(ProjectionShape)
};

// The fields of ProjectionShape; only the in-slice part may carry a base.
struct BufferStridedShape {
  StridedAxes chip_shape;
  StridedAxes cluster_shape;
  StridedAxes partitioning_shape;
  StridedAxes in_slice_shape;
  StridedAxes tail_shape;
  std::uint64_t tail_shape_alignment = 0;
  NPU_FIELDS(BufferStridedShape, chip_shape, cluster_shape, partitioning_shape, in_slice_shape, tail_shape,
             tail_shape_alignment)
  friend bool operator==(const BufferStridedShape&, const BufferStridedShape&) = default;
  NPU_RECORD_HOOKS(BufferStridedShape)
};

// ---------------------------------------------------------------------------
// Split and DRAM records.

struct SplitShape {
  TaggedShape split;
  BufferShape inner;
  NPU_FIELDS(SplitShape, split, inner)
  friend bool operator==(const SplitShape&, const SplitShape&) = default;
  NPU_RECORD_HOOKS(SplitShape)
};

// Debug and display form `DramShape { inter_chip_axes: [..], intra_chip_axes: offset: 0, [..] }`.
struct DramShape {
  TaggedShape inter_chip_axes;
  StridedShape intra_chip_axes;
  NPU_FIELDS(DramShape, inter_chip_axes, intra_chip_axes)
  friend bool operator==(const DramShape&, const DramShape&) = default;

  // The intra-chip shape, when the inter-chip part spans one chip (volume 1)
  // or holds only `Dummy` axes; otherwise the failed condition.
  base::Result<StridedShape> to_strided_shape() const;
  // The product of the sizes of the inter-chip, then the intra-chip axes
  // tagged neither `Broadcast` nor `Dummy` (1 for none): the elements the
  // shape holds once. None when the product overflows 64 bits.
  std::optional<std::uint64_t> non_broadcast_volume() const;
  NPU_RECORD_HOOKS(DramShape)
};

struct SplitDramShape {
  StridedShape split;
  DramShape inner;
  std::vector<std::pair<AxisTagLabel, std::uint64_t>> valid_sizes;
  NPU_FIELDS(SplitDramShape, split, inner, valid_sizes)
  friend bool operator==(const SplitDramShape&, const SplitDramShape&) = default;
  NPU_RECORD_HOOKS(SplitDramShape)
};

// ---------------------------------------------------------------------------
// The union.

// The alternatives of `Shape`: one record per kind, named after the kind,
// with the single field `inner`. The kinds of the hardware levels, the
// multi-level and the split and DRAM kinds are large and rare: the union
// holds them out of line (listed as base::Box), so a shape costs what the
// plain kinds need.
namespace kinds {

#define NPU_SHAPE_KIND_(Kind, Record)                                  \
  struct Kind {                                                        \
    Record inner;                                                      \
    NPU_FIELDS(Kind, inner)                                            \
    friend bool operator==(const Kind&, const Kind&) = default;        \
  };

NPU_SHAPE_KIND_(LabeledShape, shape::LabeledShape)
NPU_SHAPE_KIND_(UnlabeledShape, shape::UnlabeledShape)
NPU_SHAPE_KIND_(DynamicUnlabeledShape, shape::DynamicUnlabeledShape)
NPU_SHAPE_KIND_(ProjectionShape, shape::ProjectionShape)
NPU_SHAPE_KIND_(BufferShape, shape::BufferShape)
NPU_SHAPE_KIND_(TaggedShape, shape::TaggedShape)
NPU_SHAPE_KIND_(DynamicTaggedShape, shape::DynamicTaggedShape)
NPU_SHAPE_KIND_(StridedShape, shape::StridedShape)
NPU_SHAPE_KIND_(DynamicStridedShape, shape::DynamicStridedShape)
using WrappedScalarShape = base::Unit<"WrappedScalarShape">;
NPU_SHAPE_KIND_(BufferStridedShape, shape::BufferStridedShape)
NPU_SHAPE_KIND_(MultiShape, multishape::MultiShape)
NPU_SHAPE_KIND_(SplitShape, shape::SplitShape)
NPU_SHAPE_KIND_(DramShape, shape::DramShape)
NPU_SHAPE_KIND_(SplitDramShape, shape::SplitDramShape)

#undef NPU_SHAPE_KIND_

}  // namespace kinds

using ShapeUnion =
    base::Union<kinds::LabeledShape, kinds::UnlabeledShape, kinds::DynamicUnlabeledShape,
                base::Box<kinds::ProjectionShape>, base::Box<kinds::BufferShape>, kinds::TaggedShape,
                kinds::DynamicTaggedShape, kinds::StridedShape, kinds::DynamicStridedShape, kinds::WrappedScalarShape,
                base::Box<kinds::BufferStridedShape>, base::Box<kinds::MultiShape>, base::Box<kinds::SplitShape>,
                base::Box<kinds::DramShape>, base::Box<kinds::SplitDramShape>>;

class Shape : public ShapeUnion {
 public:
  using ShapeUnion::ShapeUnion;
  // The constructors, the copies and moves, the destructor and equality are
  // compiled once, in shape.cpp: inline, each would instantiate the union's
  // converting constructor or its visitation over the fifteen kinds in every
  // file that includes this header.
  Shape();  // WrappedScalarShape

  // A shape of the kind of the record.
  Shape(shape::LabeledShape r);           // NOLINT
  Shape(shape::UnlabeledShape r);         // NOLINT
  Shape(shape::DynamicUnlabeledShape r);  // NOLINT
  Shape(shape::ProjectionShape r);        // NOLINT
  Shape(shape::BufferShape r);            // NOLINT
  Shape(shape::TaggedShape r);            // NOLINT
  Shape(shape::DynamicTaggedShape r);     // NOLINT
  Shape(shape::StridedShape r);           // NOLINT
  Shape(shape::DynamicStridedShape r);    // NOLINT
  Shape(shape::BufferStridedShape r);     // NOLINT
  Shape(multishape::MultiShape r);        // NOLINT
  Shape(shape::SplitShape r);             // NOLINT
  Shape(shape::DramShape r);              // NOLINT
  Shape(shape::SplitDramShape r);         // NOLINT

  // A shape moved from whose kind is held out of line is left as the union
  // leaves it: an empty LabeledShape, a usable shape.
  Shape(const Shape& other);
  Shape(Shape&& other) noexcept;
  Shape& operator=(const Shape& other);
  Shape& operator=(Shape&& other) noexcept;
  ~Shape();

  friend bool operator==(const Shape& a, const Shape& b);

  static Shape wrapped_scalar();

  // The kind's position in the union (0 to 14) and its name.
  std::size_t kind_index() const { return index(); }
  std::string_view kind_name() const { return variant(); }

  // The record of kind K, or null.
  template <class Record>
  const Record* record_if() const;

  NPU_RECORD_HOOKS(Shape)
};

namespace detail {
// Whether alternative A holds a `Record` as its `inner`.
template <class A, class Record>
constexpr bool holds_record() {
  if constexpr (requires { &A::inner; }) {
    return std::is_same_v<decltype(A::inner), Record>;
  } else {
    return false;
  }
}

// The position of the kind whose record is `Record` (the kind count if none).
template <class Record, std::size_t... I>
constexpr std::size_t kind_of_record(std::index_sequence<I...>) {
  constexpr std::array<bool, sizeof...(I)> holds{holds_record<ShapeUnion::Alternative<I>, Record>()...};
  std::size_t i = 0;
  while (i < holds.size() && !holds[i]) ++i;
  return i;
}
}  // namespace detail

template <class Record>
const Record* Shape::record_if() const {
  constexpr std::size_t kind =
      detail::kind_of_record<Record>(std::make_index_sequence<ShapeUnion::alternative_count>());
  if constexpr (kind == ShapeUnion::alternative_count) {
    return nullptr;
  } else {
    return index() == kind ? &get<kind>().inner : nullptr;
  }
}

}  // namespace npu::shape
