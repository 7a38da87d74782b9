// Conversions between shape kinds and the kind-checking accessors.
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/projection.hpp"
#include "npu/shape/queries.hpp"
#include "npu/multishape/access.hpp"
#include "npu/multishape/edits.hpp"
#include "internal.hpp"

namespace npu::shape {

namespace k = kinds;

namespace {

std::vector<TaggedAxis> position_tagged(std::span<const std::uint64_t> sizes) {
  std::vector<TaggedAxis> out;
  out.reserve(sizes.size());
  axis::tagged_axes_from_sizes(out, 0, sizes);
  return out;
}

base::Error not_tagged(const Shape& shape) {
  return NPU_ERR("tensor shape({}) can not be converted into tagged shape.", base::display_string(shape));
}

}  // namespace

namespace {

// Failure travels through why, not through the return value: once why is set, the returned layout
// is only an empty placeholder. A caller has to look at why before it uses the result, as the two
// public wrappers do through or_abort and or_report.
StridedLayout strided_layout(const Shape& shape, detail::Why& why) {
  if (const auto* r = shape.record_if<StridedShape>()) {
    StridedLayout out;
    out.sizes.reserve(r->axes.size());
    out.strides.reserve(r->axes.size());
    for (const auto& a : r->axes) {
      out.sizes.push_back(a.size);
      out.strides.push_back(detail::non_negative_stride(a.stride, why));
      // Stops at the first stride that is refused, so why keeps the reason for that axis and no
      // half-filled layout gets out.
      if (why) return {};
    }
    out.offset = r->offset;
    return out;
  }
  if (const auto* r = shape.record_if<DramShape>()) return detail::dram_layout(*r, why);
  if (const auto* r = shape.record_if<ProjectionShape>()) return projection_shape::to_strided_layout(*r);
  if (const auto* r = shape.record_if<BufferStridedShape>()) {
    auto layout = buffer_strided_shape::try_to_strided_layout(*r);
    if (!layout) return detail::fail<StridedLayout>(why, std::move(layout).error());
    return std::move(*layout);
  }
  if (const auto* r = shape.record_if<BufferShape>()) return buffer_shape::to_strided_layout(*r);
  if (const auto* r = shape.record_if<SplitShape>()) return split_shape::to_strided_layout(*r);
  if (const auto* r = shape.record_if<multishape::MultiShape>()) {
    // The projection reads every size and offset as a number, and measures
    // each stream walk by the extent of its RAM record: an axis of size 0
    // (the one way to no elements) aborts the layout as a division by zero.
    const std::uint64_t elements = detail::multi_volume(*r, true, why);
    // A failure while counting has to be reported as itself, so it is tested before the element
    // count is compared with zero.
    if (why) return {};
    if (elements == 0) return detail::fail<StridedLayout>(why, NPU_ERR("attempt to divide by zero"));
    auto layout = multi_shape::to_strided_layout(*r, false);
    if (!layout) return detail::fail<StridedLayout>(why, detail::unwrap_error(layout.error()));
    return std::move(*layout);
  }
  if (shape.is<k::DynamicUnlabeledShape>() || shape.is<k::DynamicTaggedShape>() || shape.is<k::DynamicStridedShape>()) {
    // The sizes must be constants; a DynamicStridedShape has no dims even
    // then.
    auto fixed = to_static_shape(shape);
    // Turning the sizes into constants comes first even for a DynamicStridedShape, so a size that
    // is not constant is reported ahead of the "not implemented" error.
    if (!fixed) return detail::fail<StridedLayout>(why, detail::unwrap_error(fixed.error()));
    if (shape.is<k::DynamicStridedShape>())
      return detail::fail<StridedLayout>(
          why, NPU_ERR("not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape"));
    // The static copy goes through the same function again, so a dynamic shape gets the layout of
    // its static counterpart.
    return strided_layout(*fixed, why);
  }
  // The strides come from the sizes first, then the sizes from dims.
  auto strides = sizes(shape);
  detail::sizes_to_row_major_strides(strides, why);
  if (why) return {};
  return StridedLayout{dims(shape), std::move(strides), 0};
}

}  // namespace

// For callers that treat a shape without a layout as fatal; try_to_strided_layout runs the same
// conversion but hands the reason back as an error.
StridedLayout to_strided_layout(const Shape& shape) {
  detail::Why why;
  return detail::or_abort(strided_layout(shape, why), why);
}

base::Result<StridedLayout> try_to_strided_layout(const Shape& shape) {
  detail::Why why;
  return detail::or_report(strided_layout(shape, why), why);
}

// Plain kinds are first brought to tagged axes, from which from_tagged_axes builds the strided
// form. Dynamic kinds must resolve to constant sizes before that, and the error is returned if
// they do not. Buffer, projection, split and multi shapes match no branch and end in the
// no_original_form error.
base::Result<StridedShape> to_strided_shape(const Shape& shape) {
  if (const auto* r = shape.record_if<LabeledShape>())
    return strided_shape::from_tagged_axes(axis::tagged_axes_from_layout(r->axis_size_map.entries()));
  if (const auto* r = shape.record_if<UnlabeledShape>()) return strided_shape::from_tagged_axes(position_tagged(r->sizes));
  if (const auto* r = shape.record_if<DynamicUnlabeledShape>()) {
    auto fixed = NPU_TRY(dynamic_unlabeled_shape::to_static(*r));
    return strided_shape::from_tagged_axes(position_tagged(fixed.sizes));
  }
  if (const auto* r = shape.record_if<TaggedShape>()) return strided_shape::from_tagged_axes(r->inner);
  if (const auto* r = shape.record_if<DynamicTaggedShape>()) {
    auto fixed = NPU_TRY(axis::to_static_axes(std::span<const DynamicTaggedAxis>(r->inner)));
    return strided_shape::from_tagged_axes(fixed);
  }
  if (const auto* r = shape.record_if<StridedShape>()) return *r;
  if (const auto* r = shape.record_if<DynamicStridedShape>()) {
    // Built by hand instead of through from_tagged_axes, because this kind already carries its own
    // strides and offset, and both must survive the conversion.
    StridedShape out;
    out.axes = NPU_TRY(axis::to_static_axes(std::span<const DynamicStridedAxis>(r->axes)));
    out.offset = r->offset;
    return out;
  }
  if (const auto* r = shape.record_if<DramShape>()) return r->to_strided_shape();
  return base::Unexpected(detail::no_original_form(shape));
}

// Accepts a SplitDramShape, which to_strided_shape refuses, and gives both DRAM kinds their axes
// across chips. Other kinds have no such form, so they take the ordinary conversion, whose error
// is unwrapped here and not returned to the caller.
StridedShape to_strided_shape_across_chips(const Shape& shape) {
  if (const auto* r = shape.record_if<DramShape>()) return dram_shape::to_strided_shape_across_chips(*r);
  if (const auto* r = shape.record_if<SplitDramShape>())
    return strided_shape::from_axes(split_dram_shape::axes_across_chips(*r));
  return detail::unwrap(to_strided_shape(shape));
}

// Differs from to_strided_shape in three ways: the offset and strides are signed, buffer,
// projection and split shapes are accepted, and an unsupported kind panics where the other returns
// an error. DRAM and dynamic shapes are among the unsupported kinds.
StridedAxes to_strided_axes(const Shape& shape) {
  if (const auto* r = shape.record_if<UnlabeledShape>()) {
    // A copy of the sizes that is turned into strides in place, so sizes {2, 3} give strides {3,
    // 1}. The sizes themselves are still read from the record below. These axes get no tag, while
    // to_strided_shape tags the same shape by position.
    std::vector<std::uint64_t> strides(r->sizes.begin(), r->sizes.end());
    detail::sizes_to_row_major_strides(strides);
    StridedAxes out;
    out.axes.reserve(strides.size());
    for (std::size_t i = 0; i < strides.size(); ++i)
      out.axes.push_back(StridedAxis{AxisTag::none(), r->sizes[i], base::strict_narrow<std::int64_t>(strides[i])});
    return out;
  }
  // The one branch here that passes on an offset held by the shape itself; the labeled, tagged and
  // split branches start at 0.
  if (const auto* r = shape.record_if<StridedShape>()) return StridedAxes{r->axes, base::strict_narrow<std::int64_t>(r->offset)};
  if (const auto* r = shape.record_if<LabeledShape>()) return StridedAxes{labeled_shape::to_strided_shape(*r).axes, 0};
  if (const auto* r = shape.record_if<TaggedShape>()) return StridedAxes{tagged_shape::to_strided_shape(*r).axes, 0};
  if (const auto* r = shape.record_if<BufferShape>()) return buffer_shape::to_axes(*r);
  if (const auto* r = shape.record_if<ProjectionShape>()) return projection_shape::to_axes(*r);
  if (const auto* r = shape.record_if<SplitShape>()) return StridedAxes{split_shape::strided_axes(*r), 0};
  base::panic(fmt::format("not implemented: shape: {}", base::display_string(shape)));
}

// Only these three kinds convert. to_multi_shape and its final branch depend on the error given
// for the others.
base::Result<BufferShape> to_buffer_shape(const Shape& shape) {
  if (const auto* r = shape.record_if<BufferShape>()) return *r;
  if (const auto* r = shape.record_if<ProjectionShape>()) return projection_shape::to_buffer_shape(*r);
  if (const auto* r = shape.record_if<multishape::MultiShape>()) return multi_shape::to_buffer_shape(*r);
  NPU_BAIL("shape {} is not convertible with BufferShape", base::display_string(shape));
}

namespace detail {

base::Error no_original_form(const Shape& shape) {
  return NPU_ERR("cannot convert into OriginalShape from {}", base::debug_string(shape));
}

// Has two levels of failure. An empty optional means the kind has no plain tagged form, so the
// caller may try other conversions. An error inside the optional means the kind matched but its
// sizes are not all constant, which can happen only for a DynamicTaggedShape when with_dynamic is
// set.
std::optional<base::Result<TaggedShape>> plain_tagged_form(const Shape& shape, bool with_dynamic) {
  if (const auto* r = shape.record_if<LabeledShape>())
    return TaggedShape{axis::tagged_axes_from_layout(r->axis_size_map.entries())};
  if (const auto* r = shape.record_if<UnlabeledShape>()) return TaggedShape{position_tagged(r->sizes)};
  if (const auto* r = shape.record_if<TaggedShape>()) return *r;
  if (const auto* r = shape.record_if<StridedShape>()) return TaggedShape{strided_shape::to_tagged_axes(*r)};
  if (const auto* r = shape.record_if<DynamicTaggedShape>(); r != nullptr && with_dynamic) {
    auto axes = axis::to_static_axes(std::span<const DynamicTaggedAxis>(r->inner));
    if (!axes) return base::Result<TaggedShape>(base::Unexpected(std::move(axes).error()));
    return TaggedShape{std::move(*axes)};
  }
  return std::nullopt;
}

// Labeled and strided shapes have a form in plain_tagged_form but none here, so they yield an
// empty optional and to_dynamic_tagged_shape reports them as errors.
std::optional<DynamicTaggedShape> plain_dynamic_tagged_form(const Shape& shape) {
  if (const auto* r = shape.record_if<UnlabeledShape>()) {
    DynamicTaggedShape out;
    out.inner.reserve(r->sizes.size());
    // Each axis is labeled with its position as text and has tag stride 1, so sizes {4, 5} become
    // label "0" with constant 4 and label "1" with constant 5.
    for (std::size_t i = 0; i < r->sizes.size(); ++i)
      out.inner.push_back(DynamicTaggedAxis{AxisTag::label_stride_of(AxisTagLabel(std::to_string(i)), 1),
                                            detail::constant_of(r->sizes[i])});
    return out;
  }
  if (const auto* r = shape.record_if<DynamicUnlabeledShape>()) {
    DynamicTaggedShape out;
    axis::dynamic_tagged_axes_from_sizes(out.inner, 0, r->sizes);
    return out;
  }
  if (const auto* r = shape.record_if<TaggedShape>()) return DynamicTaggedShape{axis::to_dynamic_axes(r->inner)};
  if (const auto* r = shape.record_if<DynamicTaggedShape>()) return *r;
  return std::nullopt;
}

}  // namespace detail

base::Result<TaggedShape> to_tagged_shape(const Shape& shape) {
  // Passing false keeps dynamic tagged shapes out: they fall through to the error even if their
  // sizes happen to be constant.
  if (auto r = detail::plain_tagged_form(shape, false)) return std::move(*r);
  // A projection has no axis list to use directly, so it goes through its buffer shape and then
  // takes the same all_axes path as a BufferShape.
  if (const auto* r = shape.record_if<ProjectionShape>())
    return TaggedShape{projection_shape::to_buffer_shape(*r).all_axes()};
  if (const auto* r = shape.record_if<BufferShape>()) return TaggedShape{r->all_axes()};
  return base::Unexpected(not_tagged(shape));
}

base::Result<DynamicTaggedShape> to_dynamic_tagged_shape(const Shape& shape) {
  if (auto r = detail::plain_dynamic_tagged_form(shape)) return std::move(*r);
  return base::Unexpected(not_tagged(shape));
}

base::Result<multishape::MultiShape> to_multi_shape(const Shape& shape) {
  using multishape::AxisClass;
  // A strided shape and a copied MultiShape get every axis marked.
  const auto marked = [](multishape::MultiShape m) {
    for (auto it = m.shape.begin(); it != m.shape.end(); ++it)
      for (auto& a : it.value()) a.set_marks_deep(true);
    return m;
  };
  // These kinds always have a plain tagged form, so the conversion inside cannot fail. Dynamic
  // kinds take the separate path below, which keeps sizes that are not constant instead of
  // requiring numbers.
  if (shape.is<k::LabeledShape>() || shape.is<k::UnlabeledShape>() || shape.is<k::TaggedShape>())
    return multishape::from_tagged_axes(NPU_TRY(to_tagged_shape(shape)).inner, false, AxisClass::InSlice);
  if (shape.is<k::DynamicUnlabeledShape>() || shape.is<k::DynamicTaggedShape>())
    return multishape::from_dynamic_tagged_axes(NPU_TRY(to_dynamic_tagged_shape(shape)).inner, false,
                                                AxisClass::InSlice);
  if (const auto* r = shape.record_if<StridedShape>())
    return marked(multishape::strided_shape_to_multi_shape(r->axes, true));
  if (const auto* r = shape.record_if<multishape::MultiShape>()) return marked(*r);
  // MultiShape has already returned, so only buffer and projection shapes can succeed here. Any
  // other kind, for example a DramShape, returns the error from to_buffer_shape.
  return multi_shape::from_buffer_shape(NPU_TRY(to_buffer_shape(shape)));
}

base::Result<DramShape> to_dram_shape(const Shape& shape) {
  if (const auto* r = shape.record_if<DramShape>()) return *r;
  // The split axes go in front of the axes inside the chip, so split {a} with inner {b, c} gives
  // {a, b, c}. The axes between chips stay in their own field. This needs its own branch because
  // to_strided_shape has no form for a SplitDramShape.
  if (const auto* r = shape.record_if<SplitDramShape>()) {
    std::vector<StridedAxis> axes = r->split.axes;
    const auto& intra = r->inner.intra_chip_axes.axes;
    axes.insert(axes.end(), intra.begin(), intra.end());
    return DramShape{r->inner.inter_chip_axes, strided_shape::from_axes(std::move(axes))};
  }
  return dram_shape::from_strided_shape(NPU_TRY(to_strided_shape(shape)));
}

base::Result<TaggedShape> split_tactic(const Shape& shape) {
  // These kinds are lowered without a split, so the answer is an empty tagged shape and a success.
  // Kinds to which the question does not apply get the error at the end.
  if (shape.is<k::ProjectionShape>() || shape.is<k::BufferShape>()) return TaggedShape{};
  if (const auto* r = shape.record_if<SplitShape>()) return r->split;
  if (const auto* r = shape.record_if<SplitDramShape>()) return TaggedShape{strided_shape::to_tagged_axes(r->split)};
  NPU_BAIL("unsupported shape variants");
}

bool is_lowered_shape(const Shape& shape) {
  if (shape.is<k::ProjectionShape>() || shape.is<k::BufferShape>() || shape.is<k::BufferStridedShape>() ||
      shape.is<k::SplitShape>())
    return true;
  // The kind alone does not settle it for a MultiShape, so its contents are examined.
  if (const auto* r = shape.record_if<multishape::MultiShape>()) return multishape::is_lowered_shape(*r);
  if (shape.is<k::DramShape>()) base::todo();
  return false;
}

// ---------------------------------------------------------------------------
// Kind-checking accessors.

namespace {

// The record type of a kind.
template <class Kind>
using RecordOf = decltype(Kind::inner);

// The returned pointer refers to the record inside shape, not to a copy, so it is usable only
// while shape lives and still holds this kind. The message opens a bracket that suffix has to
// close, which is why each suffix below begins with ")".
template <class Kind>
base::Result<const RecordOf<Kind>*> checked(const Shape& shape, std::string_view suffix) {
  if (const auto* alt = shape.get_if<Kind>()) return &alt->inner;
  return base::Unexpected(NPU_ERR("tensor shape({}{}", base::display_string(shape), suffix));
}

// The same check for a shape that may be changed: writes through the pointer edit the shape in
// place, and nothing is checked again afterwards.
template <class Kind>
base::Result<RecordOf<Kind>*> checked_mut(Shape& shape, std::string_view suffix) {
  if (auto* alt = shape.get_if<Kind>()) return &alt->inner;
  return base::Unexpected(NPU_ERR("tensor shape({}{}", base::display_string(shape), suffix));
}

}  // namespace

// Each use defines two functions, a const accessor and one with _mut added to its name, which
// share one suffix so that both report a wrong kind in the same words.
#define NPU_SHAPE_ACCESSOR_(name, Kind, suffix)                                                                  \
  base::Result<const RecordOf<k::Kind>*> name(const Shape& shape) { return checked<k::Kind>(shape, suffix); } \
  base::Result<RecordOf<k::Kind>*> name##_mut(Shape& shape) { return checked_mut<k::Kind>(shape, suffix); }

NPU_SHAPE_ACCESSOR_(as_labeled, LabeledShape, ") should be a labeled shape.")
NPU_SHAPE_ACCESSOR_(as_unlabeled, UnlabeledShape, ") should be an unlabeled shape.")
NPU_SHAPE_ACCESSOR_(as_dynamic_unlabeled, DynamicUnlabeledShape, ") should be an unlabeled shape.")
NPU_SHAPE_ACCESSOR_(as_projection, ProjectionShape, ") should be a projection.")
NPU_SHAPE_ACCESSOR_(as_strided, StridedShape, ") should be a strided.")
NPU_SHAPE_ACCESSOR_(as_dynamic_strided, DynamicStridedShape, ") should be a dynamic strided.")
NPU_SHAPE_ACCESSOR_(as_buffer_shape, BufferShape, ") should be a buffer shape.")
NPU_SHAPE_ACCESSOR_(as_split, SplitShape, ") should be a split shape.")
NPU_SHAPE_ACCESSOR_(as_dram, DramShape, ") should be a dram shape.")

#undef NPU_SHAPE_ACCESSOR_

}  // namespace npu::shape
