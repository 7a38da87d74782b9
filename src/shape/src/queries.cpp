// Axis, size, element-count and layout-test queries of shapes.
#include "npu/shape/queries.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/element/element_type.hpp"
#include "npu/multishape/access.hpp"
#include "internal.hpp"

namespace npu::shape {

namespace k = kinds;

namespace detail {

// Keeps the original message but puts the unwrap wording in front, so a conversion failure that is
// only recorded in a `Why` reads the same as one that aborts through `unwrap_failed`.
base::Error unwrap_error(const base::Error& error) {
  return NPU_ERR("called `Result::unwrap()` on an `Err` value: {}", error.message());
}

void unwrap_failed(const base::Error& error) { abort_with(unwrap_error(error)); }

// The error's message becomes the panic text unchanged, so a failure reads alike whether it is
// reported to the caller or ends the program.
void abort_with(const base::Error& error) { base::panic(std::string(error.message())); }

// This helper and the two below only record the failure and then return normally. The calling code
// has to test `why` and stop, because the number it holds at that point means nothing.
void add_overflow(Why& why) { why = NPU_ERR("attempt to add with overflow"); }
void mul_overflow(Why& why) { why = NPU_ERR("attempt to multiply with overflow"); }
void negative_stride(std::int64_t stride, Why& why) { why = NPU_ERR("Only supports stride >= 0, but got {}", stride); }

// The size is read from the global configuration at each call, so the result follows the
// configured chip count and not the shape being queried. `chip_axes` uses it for kinds that carry
// no chip level of their own.
TaggedShape one_dummy_chip_axis() {
  TaggedShape out;
  out.inner.push_back(TaggedAxis{AxisTag::dummy(), config::global_config().num_chips});
  return out;
}

SymExpr constant_of(std::uint64_t value) { return unwrap(SymExpr::from_usize(value)); }

// Replaces the sizes in place, but only on success: if the strides overflow, `sizes` keeps its old
// contents and `why` holds the reason.
void sizes_to_row_major_strides(std::vector<std::uint64_t>& sizes, Why& why) {
  auto strides = row_major_strides(sizes, std::identity{}, why);
  if (!why) sizes = std::move(strides);
}

// Aborting form for callers such as `strides` that have no error to return.
void sizes_to_row_major_strides(std::vector<std::uint64_t>& sizes) {
  Why why;
  sizes_to_row_major_strides(sizes, why);
  if (why) abort_with(*why);
}

}  // namespace detail

// Entries are pairs of label and size. Only the second half is handed out, so a caller can change
// a size but not the label it belongs to.
std::uint64_t& AxisSizeMap::size_at_mut(std::size_t i) { return base::at(entries_, i).second; }

namespace {

template <class A, class... Ks>
constexpr bool is_one_of = (std::is_same_v<A, Ks> || ...);

// `visit` passes alternatives as references, const or not. Stripping both lets the `is_same_v`
// tests below compare against the bare kind types.
template <class A>
using alt_t = std::remove_cvref_t<A>;

[[noreturn]] void unimplemented_shape_kind(const Shape& shape) {
  base::panic(fmt::format("not implemented: Unimplemented for Shape kind, {}", shape.kind_name()));
}

[[noreturn]] void unimplemented_dynamic_strided() {
  base::panic("not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape");
}

// A level keeps its axes in a member called either `inner` or `axes`, depending on the shape. The
// `requires` test picks the right one at compile time, which lets the five-level helpers serve
// buffer, projection and buffer-strided shapes alike.
template <class Part>
std::size_t level_axes(const Part& p) {
  if constexpr (requires { p.inner; }) {
    return p.inner.size();
  } else {
    return p.axes.size();
  }
}

// Serves both as the axis count in `ndim` and as the length given in out-of-bounds messages.
template <class R>
std::size_t five_levels(const R& r) {
  return level_axes(r.chip_shape) + level_axes(r.cluster_shape) + level_axes(r.partitioning_shape) +
         level_axes(r.in_slice_shape) + level_axes(r.tail_shape);
}

// The product of a list's sizes, overflow failing.
template <class Axes, class SizeOf>
std::uint64_t product_of(const Axes& axes, SizeOf&& size_of, detail::Why& why) {
  // Starting from 1 makes an empty list count as one element, which is what a shape without axes
  // needs.
  std::uint64_t v = 1;
  for (const auto& a : axes) {
    // The check follows every step, so order matters: sizes 2^40, 2^40, 0 fail at the second
    // factor although the full product would be 0, while 0, 2^40, 2^40 give 0.
    v = detail::mul_checked(v, static_cast<std::uint64_t>(size_of(a)), why);
    if (why) return 0;
  }
  return v;
}
template <class Axes, class SizeOf>
std::uint64_t product_of(const Axes& axes, SizeOf&& size_of) {
  detail::Why why;
  return detail::or_abort(product_of(axes, size_of, why), why);
}
// Works for any axis type with a plain numeric size. Axes with symbolic sizes go through
// `sym_axis_size` instead.
constexpr auto axis_size = [](const auto& a) { return a.size; };

// Fails as `MultiShapeAxis::size` (and, with `offsets`, `offset`) aborts: a
// symbolic axis, at any depth, whose size (or offset) is not a constant.
bool has_static_size(const multishape::MultiShapeAxis& axis, bool offsets, detail::Why& why) {
  using multishape::MultiShapeAxis;
  if (const auto* s = axis.get_if<MultiShapeAxis::SymAxis>()) {
    // The second slot is null when offsets are not wanted, so one loop body handles both cases.
    // The size comes first, and its error is therefore the one reported when both are symbolic.
    for (const SymExpr* e : {&s->axis.size, offsets ? &s->axis.offset : nullptr}) {
      if (e == nullptr) continue;
      auto value = e->to_usize();
      if (!value) {
        why = detail::unwrap_error(value.error());
        return false;
      }
    }
    return true;
  }
  // Stays empty for an axis that is neither symbolic nor one of the two nesting kinds. `all_of`
  // over an empty range is true, and that ends the recursion.
  std::span<const MultiShapeAxis> inner;
  if (const auto* p = axis.get_if<MultiShapeAxis::Packdram>()) inner = p->sub_shape->axes;
  if (const auto* u = axis.get_if<MultiShapeAxis::UnSlide>()) inner = u->windows->axes;
  // `all_of` stops at the first axis that fails, so `why` describes that axis and later ones are
  // not looked at.
  return std::all_of(inner.begin(), inner.end(),
                     [&](const MultiShapeAxis& a) { return has_static_size(a, offsets, why); });
}

}  // namespace

// Multiplies every axis of every class. A return of 0 is ambiguous on its own: it is a real volume
// only when `why` is unset.
std::uint64_t detail::multi_volume(const multishape::MultiShape& m, bool offsets, Why& why) {
  std::uint64_t v = 1;
  for (const auto& [cls, axes] : m.shape) {
    for (const auto& a : axes) {
      // Must come before `a.size()`, which aborts on a symbolic axis without a constant size.
      // Testing first turns that abort into an error the caller can report.
      if (!has_static_size(a, offsets, why)) return 0;
      v = detail::mul_checked(v, a.size(), why);
      if (why) return 0;
    }
  }
  return v;
}

namespace {

// The symbolic product of symbolic sizes as a number; anything else fails,
// a product too large to simplify too.
// Sizes that are all non-negative constants with a product in the signed
// range give that product without building the expression.
template <class Items, class SizeOf>
std::uint64_t constant_product(const Items& items, SizeOf&& size_of, detail::Why& why) {
  // The quick path, e.g. sizes 2, 3, 4 give 24 without touching the expression code. With no items
  // the product stays 1 and is returned as is.
  std::int64_t product = 1;
  bool plain = true;
  for (const auto& item : items) {
    auto value = size_of(item).as_const();
    // The tests run left to right: the value is read only once known to exist, and a negative one
    // is rejected before it is multiplied. On overflow the builtin still writes a wrapped product,
    // which is harmless because `plain` becomes false and the number is dropped.
    if (!value || *value < 0 || __builtin_mul_overflow(product, *value, &product)) {
      plain = false;
      break;
    }
  }
  if (plain) return static_cast<std::uint64_t>(product);
  // Reached when a size is symbolic, negative or too large for the quick path. An error from
  // folding is passed on unchanged, while a result that is not a usable number gets the unwrap
  // wording.
  auto folded = SymExpr::try_fold_binop_by(symbolic::BinOpKind::Mul, items, size_of);
  if (!folded) return detail::fail(why, folded.error());
  auto value = std::move(*folded).into_usize();
  if (!value) return detail::fail(why, detail::unwrap_error(value.error()));
  return *value;
}

// The explicit reference return type matters here and in `sym_axis_size`: with a deduced type the
// lambda would return a copy of the expression for each item.
constexpr auto sym_item = [](const SymExpr& s) -> const SymExpr& { return s; };
constexpr auto sym_axis_size = [](const auto& a) -> const SymExpr& { return a.size; };

// A null from `axis_mut` means the position is past the last axis. The axis count is computed only
// then, for the message.
std::uint64_t& buffer_slot(BufferShape& shape, std::size_t i) {
  TaggedAxis* a = buffer_shape::axis_mut(shape, i);
  if (a == nullptr) base::index_out_of_bounds(buffer_shape::num_axes(shape), i);
  return a->size;
}

// The product of every axis size of the five levels.
template <class R>
std::uint64_t five_level_product(const R& r, detail::Why& why) {
  std::uint64_t v = 1;
  // The braced list deduces a single pointer type, so this compiles only for records whose five
  // levels share one type.
  for (const auto* part : {&r.chip_shape, &r.cluster_shape, &r.partitioning_shape, &r.in_slice_shape, &r.tail_shape}) {
    if constexpr (requires { part->inner; }) {
      // If the inner product fails it returns 0, and multiplying by 0 cannot overflow, so one test
      // of `why` after both steps is enough.
      v = detail::mul_checked(v, product_of(part->inner, axis_size, why), why);
    } else {
      v = detail::mul_checked(v, product_of(part->axes, axis_size, why), why);
    }
    if (why) return 0;
  }
  return v;
}

// The split sizes times the aligned volume of the inner buffer shape.
std::uint64_t split_volume(const SplitShape& s, detail::Why& why) {
  // The split product is checked first so that `aligned_volume` is not computed after a failure.
  // Both `sizes_product` and `volume` come here for a `SplitShape`, so for that kind the two
  // agree.
  const std::uint64_t split = product_of(s.split.inner, axis_size, why);
  if (why) return 0;
  return detail::mul_checked(split, buffer_shape::aligned_volume(s.inner), why);
}

// The size slot at a position, for `index` (Mut false) and `index_mut`.
template <bool Mut>
std::uint64_t& size_slot(Shape& shape, std::size_t i) {
  // The result is a reference into the shape itself, not a copy, so it stays valid only while the
  // shape lives and its axis lists are not resized.
  return shape.visit(
      [&](auto& alt) -> std::uint64_t& {
        using A = alt_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, k::LabeledShape>) {
          return alt.inner.axis_size_map.size_at_mut(i);
        } else if constexpr (std::is_same_v<A, k::UnlabeledShape>) {
          return base::at(alt.inner.sizes, i);
        } else if constexpr (std::is_same_v<A, k::TaggedShape>) {
          return base::at(alt.inner.inner, i).size;
        } else if constexpr (std::is_same_v<A, k::StridedShape>) {
          return base::at(alt.inner.axes, i).size;
        } else if constexpr (std::is_same_v<A, k::DramShape>) {
          // Positions run over the inter-chip axes first, then the intra-chip ones. With 2 inter
          // and 3 intra axes, position 3 is `intra[1]` and position 5 is out of bounds. The
          // subtraction cannot wrap, since smaller positions have already returned.
          auto& inter = alt.inner.inter_chip_axes.inner;
          auto& intra = alt.inner.intra_chip_axes.axes;
          if (i < inter.size()) return inter[i].size;
          if (i - inter.size() >= intra.size()) base::index_out_of_bounds(inter.size() + intra.size(), i);
          return intra[i - inter.size()].size;
        } else if constexpr (is_one_of<A, k::DynamicUnlabeledShape, k::DynamicTaggedShape, k::DynamicStridedShape,
                                       k::SplitDramShape>) {
          // Both branches abort. `Mut` changes only the wording, so that reading and writing keep
          // their own messages.
          if constexpr (Mut) {
            base::panic(fmt::format("not implemented: Unimplemented for shape kind {}", shape.kind_name()));
          } else {
            unimplemented_shape_kind(shape);
          }
        } else if constexpr (std::is_same_v<A, k::WrappedScalarShape>) {
          base::panic(Mut ? "WrappedScalarShape does not support index_mut" : "WrappedScalarShape does not support index");
        } else if constexpr (std::is_same_v<A, k::MultiShape>) {
          if constexpr (Mut) base::panic("MultiShape does not support index_mut");
          // The entry's own size field, through packs of one axis; any other
          // entry aborts ("cannot get ref valid_size"). Only read through.
          std::size_t rest = i;
          // `rest` is the position left after skipping whole classes: with classes of 2 and 3
          // axes, position 4 becomes 2 in the second list. Once every list is used up, the abort
          // reports the original position against the total count.
          for (const auto& [cls, axes] : alt.inner.shape) {
            if (rest < axes.size()) return const_cast<std::uint64_t&>(axes[rest].valid_size_ref());
            rest -= axes.size();
          }
          base::index_out_of_bounds(multishape::num_axes(alt.inner), i);
        } else if constexpr (is_one_of<A, k::ProjectionShape, k::BufferStridedShape>) {
          StridedAxis* a = axis_at_mut(alt.inner, i);
          if (a == nullptr) base::index_out_of_bounds(five_levels(alt.inner), i);
          return a->size;
        } else if constexpr (std::is_same_v<A, k::BufferShape>) {
          return buffer_slot(alt.inner, i);
        } else {
          static_assert(std::is_same_v<A, k::SplitShape>);
          // Split axes take the first positions and the rest are shifted into the inner buffer
          // shape. An out-of-bounds message from `buffer_slot` therefore speaks of the shifted
          // position and the inner axis count.
          auto& split = alt.inner.split.inner;
          if (i < split.size()) return split[i].size;
          return buffer_slot(alt.inner.inner, i - split.size());
        }
      });
}

}  // namespace

// ---------------------------------------------------------------------------
// Axes and sizes.

std::size_t ndim(const Shape& shape) {
  // The axis order counted here is the one used by position in `index`. Dynamic kinds and
  // `SplitDramShape` are counted too, although `index` aborts on them.
  return shape.visit(
      [](const auto& alt) -> std::size_t {
        using A = alt_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, k::LabeledShape>) {
          return alt.inner.axis_size_map.size();
        } else if constexpr (is_one_of<A, k::UnlabeledShape, k::DynamicUnlabeledShape>) {
          return alt.inner.sizes.size();
        } else if constexpr (is_one_of<A, k::TaggedShape, k::DynamicTaggedShape>) {
          return alt.inner.inner.size();
        } else if constexpr (is_one_of<A, k::StridedShape, k::DynamicStridedShape>) {
          return alt.inner.axes.size();
        } else if constexpr (is_one_of<A, k::ProjectionShape, k::BufferShape, k::BufferStridedShape>) {
          return five_levels(alt.inner);
        } else if constexpr (std::is_same_v<A, k::WrappedScalarShape>) {
          return 0;
        } else if constexpr (std::is_same_v<A, k::MultiShape>) {
          return multishape::num_axes(alt.inner);
        } else if constexpr (std::is_same_v<A, k::SplitShape>) {
          return alt.inner.split.inner.size() + five_levels(alt.inner.inner);
        } else if constexpr (std::is_same_v<A, k::DramShape>) {
          return alt.inner.inter_chip_axes.inner.size() + alt.inner.intra_chip_axes.axes.size();
        } else {
          // The assertion makes the last branch explicit: a newly added kind fails to compile here
          // and does not silently get counted as a `SplitDramShape`.
          static_assert(std::is_same_v<A, k::SplitDramShape>);
          return alt.inner.split.axes.size() + alt.inner.inner.inter_chip_axes.inner.size() +
                 alt.inner.inner.intra_chip_axes.axes.size();
        }
      });
}

// The reference points into `shape`, so do not keep it past the shape's lifetime or a change to
// its axis lists. For a dynamic kind use `symbolic_size`, since this aborts.
const std::uint64_t& index(const Shape& shape, std::size_t position) {
  // Only read through: the slot function is shared with index_mut.
  return size_slot<false>(const_cast<Shape&>(shape), position);
}

// Refuses `MultiShape` in addition to the kinds `index` refuses, because the entries of that kind
// may only be read.
std::uint64_t& index_mut(Shape& shape, std::size_t position) { return size_slot<true>(shape, position); }

base::Result<void> set_sizes(Shape& shape, std::span<const std::uint64_t> sizes) {
  // The lengths are compared before the first write, so a mismatch leaves the shape untouched. A
  // kind that `index_mut` does not serve still aborts in the loop, unless it has no axes: a
  // wrapped scalar with an empty list succeeds.
  NPU_ENSURE_EQ_MSG(ndim(shape), sizes.size(), "self.ndim()", "sizes.len()", "invalid new sizes");
  // Positions at full width: a shape of more than 256 axes is written whole.
  for (std::size_t i = 0; i < sizes.size(); ++i) index_mut(shape, i) = sizes[i];
  return {};
}

// Converts the three dynamic kinds to their static counterparts and returns an error if a
// conversion fails. A shape that is already static is an error too, not a copy, so callers need to
// know the kind first.
base::Result<Shape> to_static_shape(const Shape& shape) {
  if (const auto* r = shape.record_if<DynamicUnlabeledShape>())
    return Shape(NPU_TRY(dynamic_unlabeled_shape::to_static(*r)));
  if (const auto* r = shape.record_if<DynamicTaggedShape>()) {
    TaggedShape out;
    out.inner = NPU_TRY(axis::to_static_axes(std::span<const DynamicTaggedAxis>(r->inner)));
    return Shape(std::move(out));
  }
  if (const auto* r = shape.record_if<DynamicStridedShape>()) {
    StridedShape out;
    out.axes = NPU_TRY(axis::to_static_axes(std::span<const DynamicStridedAxis>(r->axes)));
    // The offset is a plain number even in the dynamic record, so it needs no conversion.
    out.offset = r->offset;
    return Shape(std::move(out));
  }
  NPU_BAIL("already static shape");
}

namespace {

// `sizes` and `dims` differ only where `dims` is true.
std::vector<std::uint64_t> size_list(const Shape& shape, bool dims) {
  return shape.visit(
      [&](const auto& alt) -> std::vector<std::uint64_t> {
        using A = alt_t<decltype(alt)>;
        std::vector<std::uint64_t> out;
        if constexpr (std::is_same_v<A, k::LabeledShape>) {
          out.reserve(alt.inner.axis_size_map.size());
          for (const auto& [label, size] : alt.inner.axis_size_map) out.push_back(size);
        } else if constexpr (std::is_same_v<A, k::UnlabeledShape>) {
          out.assign(alt.inner.sizes.begin(), alt.inner.sizes.end());
        } else if constexpr (std::is_same_v<A, k::TaggedShape>) {
          out.reserve(alt.inner.inner.size());
          for (const auto& a : alt.inner.inner) out.push_back(a.size);
        } else if constexpr (std::is_same_v<A, k::StridedShape>) {
          out.reserve(alt.inner.axes.size());
          for (const auto& a : alt.inner.axes) out.push_back(a.size);
        } else if constexpr (is_one_of<A, k::DynamicUnlabeledShape, k::DynamicTaggedShape, k::DynamicStridedShape>) {
          // Only `dims` refuses this kind. `sizes` goes on and converts it like the other dynamic
          // kinds.
          if (dims && std::is_same_v<A, k::DynamicStridedShape>) unimplemented_dynamic_strided();
          // Recurses once at most, because the converted shape is of a static kind. Unwrapping
          // means that a size without a constant value aborts here; `to_symbolic_sizes` is the way
          // to read such shapes.
          out = size_list(detail::unwrap(to_static_shape(shape)), dims);
        } else if constexpr (std::is_same_v<A, k::WrappedScalarShape>) {
          // No axes.
        } else if constexpr (std::is_same_v<A, k::MultiShape>) {
          // Every entry of every level, padding included.
          out.reserve(multishape::num_axes(alt.inner));
          for (const auto& [cls, axes] : alt.inner.shape)
            for (const auto& a : axes) out.push_back(a.size());
        } else if constexpr (is_one_of<A, k::ProjectionShape, k::BufferStridedShape>) {
          // The reverse of the dynamic strided case: here `dims` is served and `sizes` aborts.
          if (std::is_same_v<A, k::BufferStridedShape> && !dims) base::panic("not implemented");
          out.reserve(five_levels(alt.inner));
          for (const auto* part : {&alt.inner.chip_shape, &alt.inner.cluster_shape, &alt.inner.partitioning_shape,
                                   &alt.inner.in_slice_shape, &alt.inner.tail_shape})
            for (const auto& a : part->axes) out.push_back(a.size);
        } else if constexpr (std::is_same_v<A, k::BufferShape>) {
          out = dims ? buffer_shape::dims(alt.inner) : buffer_shape::sizes(alt.inner);
        } else if constexpr (std::is_same_v<A, k::SplitShape>) {
          // Goes through the equivalent buffer shape and does not list the split axes separately,
          // and it gives the same answer for `sizes` and `dims`.
          out = buffer_shape::sizes(split_shape::to_buffer_shape(alt.inner, true));
        } else if constexpr (std::is_same_v<A, k::DramShape>) {
          out = dram_shape::sizes(alt.inner);
        } else {
          static_assert(std::is_same_v<A, k::SplitDramShape>);
          // Split axes come first, then inter-chip, then intra-chip, matching the order in which
          // `ndim` counts them.
          const auto& d = alt.inner.inner;
          out.reserve(ndim(shape));
          for (const auto& a : alt.inner.split.axes) out.push_back(a.size);
          for (const auto& a : d.inter_chip_axes.inner) out.push_back(a.size);
          for (const auto& a : d.intra_chip_axes.axes) out.push_back(a.size);
        }
        return out;
      });
}

std::vector<SymExpr> as_constants(const std::vector<std::uint64_t>& values) {
  std::vector<SymExpr> out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(detail::constant_of(v));
  return out;
}

// The symbolic sizes of the dynamic kinds, or none.
std::optional<std::vector<SymExpr>> dynamic_sizes(const Shape& shape) {
  // An empty list and `nullopt` mean different things to the callers: the first is a finished
  // answer for a shape without axes, the second sends them on to the numeric sizes.
  if (const auto* r = shape.record_if<DynamicUnlabeledShape>()) return r->sizes;
  std::vector<SymExpr> out;
  if (const auto* r = shape.record_if<DynamicTaggedShape>()) {
    for (const auto& a : r->inner) out.push_back(a.size);
    return out;
  }
  if (const auto* r = shape.record_if<DynamicStridedShape>()) {
    for (const auto& a : r->axes) out.push_back(a.size);
    return out;
  }
  // A wrapped scalar is not dynamic, but it has no sizes to convert, so the empty list is already
  // its full answer.
  if (shape.is<k::WrappedScalarShape>()) return out;
  return std::nullopt;
}

}  // namespace

std::vector<std::uint64_t> sizes(const Shape& shape) { return size_list(shape, false); }
std::vector<std::uint64_t> dims(const Shape& shape) { return size_list(shape, true); }

// Differs from `sizes_as_symbolic` only in falling back to `dims`. It therefore works for a
// `BufferStridedShape`, where the other aborts. Dynamic strided shapes are answered before `dims`
// could refuse them.
std::vector<SymExpr> to_symbolic_sizes(const Shape& shape) {
  if (auto d = dynamic_sizes(shape)) return std::move(*d);
  return as_constants(dims(shape));
}

std::vector<SymExpr> sizes_as_symbolic(const Shape& shape) {
  if (auto d = dynamic_sizes(shape)) return std::move(*d);
  return as_constants(sizes(shape));
}

// The dynamic kinds have to be handled before `index`, which has no numeric size to refer to for
// them and aborts.
SymExpr symbolic_size(const Shape& shape, std::size_t position) {
  if (const auto* r = shape.record_if<DynamicUnlabeledShape>()) return base::at(r->sizes, position);
  if (const auto* r = shape.record_if<DynamicTaggedShape>()) return base::at(r->inner, position).size;
  if (const auto* r = shape.record_if<DynamicStridedShape>()) return base::at(r->axes, position).size;
  return detail::constant_of(index(shape, position));
}

// Stored strides are used for `StridedShape` and laid-out ones for `ProjectionShape`. Other kinds
// get row-major strides derived from their sizes, e.g. sizes 2, 3, 4 give 12, 4, 1, so a kind
// refused by `sizes` is refused here as well.
std::vector<std::uint64_t> strides(const Shape& shape) {
  if (const auto* r = shape.record_if<StridedShape>()) {
    std::vector<std::uint64_t> out;
    out.reserve(r->axes.size());
    for (const auto& a : r->axes) out.push_back(detail::non_negative_stride(a.stride));
    return out;
  }
  if (const auto* r = shape.record_if<ProjectionShape>()) return projection_shape::to_strided_layout(*r).strides;
  auto out = sizes(shape);
  detail::sizes_to_row_major_strides(out);
  return out;
}

// Builds the full stride list even for one position, so an overflow in another axis aborts this
// call too. Unlike `index`, a position past the end gives no value instead of aborting.
std::optional<std::uint64_t> stride(const Shape& shape, std::size_t position) {
  auto all = strides(shape);
  if (position >= all.size()) return std::nullopt;
  return all[position];
}

// ---------------------------------------------------------------------------
// Element counts and bytes.

namespace {

// The plain product of the sizes of one kind.
template <class A>
std::uint64_t product_of_kind(const A& alt, detail::Why& why) {
  if constexpr (std::is_same_v<A, k::LabeledShape>) {
    return product_of(alt.inner.axis_size_map, [](const auto& e) { return e.second; }, why);
  } else if constexpr (std::is_same_v<A, k::UnlabeledShape>) {
    return product_of(alt.inner.sizes, [](std::uint64_t size) { return size; }, why);
  } else if constexpr (std::is_same_v<A, k::TaggedShape>) {
    return product_of(alt.inner.inner, axis_size, why);
  } else if constexpr (std::is_same_v<A, k::StridedShape>) {
    return product_of(alt.inner.axes, axis_size, why);
  } else if constexpr (std::is_same_v<A, k::DynamicUnlabeledShape>) {
    return constant_product(alt.inner.sizes, sym_item, why);
  } else if constexpr (std::is_same_v<A, k::DynamicTaggedShape>) {
    return constant_product(alt.inner.inner, sym_axis_size, why);
  } else if constexpr (std::is_same_v<A, k::DynamicStridedShape>) {
    // Recorded in `why` and not raised on the spot, so the caller decides whether it aborts.
    // `volume` does not come through here for this kind, as it has its own formula.
    return detail::fail(why, NPU_ERR("not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape"));
  } else if constexpr (std::is_same_v<A, k::WrappedScalarShape>) {
    // The product over no axes: a scalar holds one element.
    return 1;
  } else if constexpr (std::is_same_v<A, k::MultiShape>) {
    // Offsets are not checked because only sizes enter the product, so an axis with a symbolic
    // offset is still accepted.
    return detail::multi_volume(alt.inner, false, why);
  } else if constexpr (std::is_same_v<A, k::DramShape>) {
    const std::uint64_t inter = product_of(alt.inner.inter_chip_axes.inner, axis_size, why);
    if (why) return 0;
    const std::uint64_t intra = product_of(alt.inner.intra_chip_axes.axes, axis_size, why);
    if (why) return 0;
    return detail::mul_checked(inter, intra, why);
  } else if constexpr (std::is_same_v<A, k::SplitDramShape>) {
    return detail::split_dram_volume(alt.inner, why);
  } else if constexpr (std::is_same_v<A, k::SplitShape>) {
    return split_volume(alt.inner, why);
  } else {
    static_assert(is_one_of<A, k::ProjectionShape, k::BufferShape, k::BufferStridedShape>);
    return five_level_product(alt.inner, why);
  }
}

std::uint64_t sizes_product(const Shape& shape, detail::Why& why) {
  return shape.visit([&](const auto& alt) { return product_of_kind(alt, why); });
}

// For many kinds this is the same product as `sizes_product`. Strided kinds also take strides and
// offset into account, and projection and buffer shapes use their aligned volume, so the two
// functions are not interchangeable.
std::uint64_t volume(const Shape& shape, detail::Why& why) {
  return shape.visit(
      [&](const auto& alt) -> std::uint64_t {
        using A = alt_t<decltype(alt)>;
        if constexpr (is_one_of<A, k::LabeledShape, k::UnlabeledShape, k::DynamicUnlabeledShape, k::TaggedShape,
                                k::DynamicTaggedShape, k::WrappedScalarShape, k::MultiShape, k::SplitDramShape>) {
          return product_of_kind(alt, why);
        } else if constexpr (std::is_same_v<A, k::StridedShape>) {
          return detail::strided_extent(alt.inner.axes, alt.inner.offset, why);
        } else if constexpr (std::is_same_v<A, k::DynamicStridedShape>) {
          return detail::dynamic_strided_volume(alt.inner, why);
        } else if constexpr (std::is_same_v<A, k::DramShape>) {
          return detail::dram_volume(alt.inner, why);
        } else if constexpr (std::is_same_v<A, k::ProjectionShape>) {
          // This call and the buffer one below take no `why`, so nothing that goes wrong inside
          // them can be recorded there for `try_volume` to return.
          return projection_shape::aligned_volume(alt.inner);
        } else if constexpr (std::is_same_v<A, k::BufferShape>) {
          return buffer_shape::aligned_volume(alt.inner);
        } else if constexpr (std::is_same_v<A, k::BufferStridedShape>) {
          auto v = buffer_strided_shape::try_volume(alt.inner);
          if (!v) return detail::fail(why, std::move(v).error());
          return *v;
        } else {
          static_assert(std::is_same_v<A, k::SplitShape>);
          return split_volume(alt.inner, why);
        }
      });
}

}  // namespace

std::uint64_t sizes_product(const Shape& shape) {
  detail::Why why;
  return detail::or_abort(sizes_product(shape, why), why);
}

std::uint64_t volume(const Shape& shape) {
  detail::Why why;
  return detail::or_abort(volume(shape, why), why);
}

// Runs the same calculation as `volume`, but hands a recorded failure back as an error instead of
// aborting.
base::Result<std::uint64_t> try_volume(const Shape& shape) {
  detail::Why why;
  return detail::or_report(volume(shape, why), why);
}

// For a `StridedShape`, gaps between elements and the offset do not count as elements, so the
// sizes are multiplied directly. For the other kinds the volume is taken as the count.
std::uint64_t element_count(const Shape& shape) {
  if (const auto* r = shape.record_if<StridedShape>()) return product_of(r->axes, axis_size);
  return volume(shape);
}

SymExpr symbolic_volume(const Shape& shape) {
  if (const auto* r = shape.record_if<DynamicUnlabeledShape>()) return dynamic_unlabeled_shape::sym_volume(*r);
  if (const auto* r = shape.record_if<DynamicTaggedShape>())
    return SymExpr::fold_binop_by(symbolic::BinOpKind::Mul, r->inner, sym_axis_size);
  if (const auto* r = shape.record_if<DynamicStridedShape>()) {
    // An empty shape has to leave early, since the formula below would still add the offset and
    // the final 1 and give a nonzero volume. Only a size that is the constant 0 takes this exit.
    for (const auto& a : r->axes)
      if (a.size.is_const_value(0)) return SymExpr::constant(0);
    // The spans plus the offset give the last position reached, and adding 1 turns that into a
    // length. One axis of size 4 and stride 2 with offset 3 touches 3, 5, 7 and 9: span 6, plus 3,
    // plus 1 is 10.
    SymExpr v = SymExpr::fold_spans(
        r->axes, [](const DynamicStridedAxis& a) -> const SymExpr& { return a.size; },
        [](const DynamicStridedAxis& a) -> const SymExpr& { return a.stride; });
    v.simplify();
    v = SymExpr::add(v, detail::constant_of(r->offset));
    return SymExpr::add_int(v, 1);
  }
  return detail::constant_of(volume(shape));
}

SymExpr symbolic_element_count(const Shape& shape) {
  if (const auto* r = shape.record_if<DynamicUnlabeledShape>()) return dynamic_unlabeled_shape::sym_volume(*r);
  // Every dynamic kind multiplies its symbolic sizes: the volume of a
  // symbolic size aborts.
  if (const auto* r = shape.record_if<DynamicTaggedShape>())
    return SymExpr::fold_binop_by(symbolic::BinOpKind::Mul, r->inner, sym_axis_size);
  if (const auto* r = shape.record_if<DynamicStridedShape>())
    return SymExpr::fold_binop_by(symbolic::BinOpKind::Mul, r->axes, sym_axis_size);
  // Strides and offset are left out on purpose, as in `element_count`: an axis of size 4 counts 4
  // whatever its stride.
  if (const auto* r = shape.record_if<StridedShape>()) return detail::constant_of(product_of(r->axes, axis_size));
  return detail::constant_of(volume(shape));
}

// No value means that the kind is not served, not that the slice is empty. `BufferStridedShape` is
// among those, even though it has an in-slice level.
std::optional<std::uint64_t> aligned_slice_volume(const Shape& shape) {
  if (const auto* r = shape.record_if<multishape::MultiShape>())
    return multishape::class_volume(*r, multishape::AxisClass::InSlice);
  if (const auto* r = shape.record_if<BufferShape>()) return buffer_shape::slice_volume(*r);
  if (const auto* r = shape.record_if<ProjectionShape>()) return projection_shape::aligned_slice_volume(*r);
  return std::nullopt;
}

// Based on `volume`, not `element_count`, so the gaps and offset of a strided shape are paid for
// in bytes. The whole count goes to the element type, which decides how it turns into bytes.
std::uint64_t size_in_bytes(const Shape& shape, const element::ElementType& type) {
  return type.size_in_bytes_with_length(volume(shape));
}

// Goes by kind alone: a dynamic kind whose sizes all happen to be constants still counts as
// dynamic. These are the kinds that `to_static_shape` accepts.
bool is_dynamic_shape(const Shape& shape) {
  return shape.is<k::DynamicUnlabeledShape>() || shape.is<k::DynamicTaggedShape>() ||
         shape.is<k::DynamicStridedShape>();
}

// A `MultiShape` computes its own byte size from its axes. The other kinds use the same volume as
// `size_in_bytes` but the element type's codegen size.
std::uint64_t packed_size_in_bytes(const Shape& shape, const element::ElementType& type) {
  if (const auto* m = shape.record_if<multishape::MultiShape>()) return multishape::shape_size_in_bytes(*m, type);
  return type.codegen_size_in_bytes_with_length(volume(shape));
}

// ---------------------------------------------------------------------------
// Tags and layout tests.

namespace {

template <class Visit>
void visit_buffer_lists(const BufferShape& r, Visit& visit) {
  for (const auto* part : {&r.chip_shape, &r.cluster_shape, &r.partitioning_shape, &r.in_slice_shape, &r.tail_shape})
    visit(part->inner);
}

// Calls `visit` on each axis list of the shape in axis order; the kinds whose
// axes are not served fail as `iter_axes` does.
template <class Visit>
void visit_axis_lists(const Shape& shape, Visit&& visit) {
  // The lists differ in element type from kind to kind, so `visit` has to be a generic callable.
  // It may run several times, once per list, and a result that spans lists must be kept outside
  // it.
  if (const auto* r = shape.record_if<TaggedShape>()) {
    visit(r->inner);
  } else if (const auto* r = shape.record_if<StridedShape>()) {
    visit(r->axes);
  } else if (const auto* r = shape.record_if<DynamicTaggedShape>()) {
    visit(r->inner);
  } else if (const auto* r = shape.record_if<DramShape>()) {
    visit(r->inter_chip_axes.inner);
    visit(r->intra_chip_axes.axes);
  } else if (const auto* r = shape.record_if<ProjectionShape>()) {
    for (const auto* part : {&r->chip_shape, &r->cluster_shape, &r->partitioning_shape, &r->in_slice_shape, &r->tail_shape})
      visit(part->axes);
  } else if (const auto* r = shape.record_if<BufferShape>()) {
    visit_buffer_lists(*r, visit);
  } else if (const auto* r = shape.record_if<SplitShape>()) {
    visit(r->split.inner);
    visit_buffer_lists(r->inner, visit);
  } else if (shape.is<k::DynamicStridedShape>()) {
    unimplemented_dynamic_strided();
  } else {
    // Labeled, unlabeled, dynamic unlabeled, wrapped scalar, multi, buffer-strided and split DRAM
    // shapes all end here. Callers must make sure they hold one of the kinds above before asking
    // for tags.
    base::unreachable();
  }
}

}  // namespace

// The pointers refer to tags inside `shape`, so the shape must outlive the result and keep its
// axis lists unchanged; do not pass a temporary. A tag that occurs twice is listed twice.
std::vector<const AxisTag*> iter_axes(const Shape& shape) {
  std::vector<const AxisTag*> out;
  visit_axis_lists(shape, [&](const auto& axes) {
    for (const auto& a : axes) out.push_back(&a.tag);
  });
  return out;
}

std::optional<SymExpr> axis_size_by_tag(const Shape& shape, const AxisTag& tag) {
  std::optional<SymExpr> out;
  visit_axis_lists(shape, [&](const auto& axes) {
    for (const auto& a : axes) {
      // `return` leaves only the current list, not the whole walk. Later lists are still visited,
      // and this test makes each of them stop at once, so the first matching axis wins.
      if (out) return;
      if (!(a.tag == tag)) continue;
      // Chosen per axis type at compile time: a symbolic size is copied as it is, a plain number
      // is first turned into a constant expression.
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(a.size)>, SymExpr>) {
        out = a.size;
      } else {
        out = detail::constant_of(a.size);
      }
    }
  });
  return out;
}

TaggedShape chip_axes(const Shape& shape) {
  if (shape.is<k::UnlabeledShape>() || shape.is<k::TaggedShape>() || shape.is<k::StridedShape>())
    return detail::one_dummy_chip_axis();
  if (const auto* r = shape.record_if<ProjectionShape>()) {
    TaggedShape out;
    // Only tag and size are carried over; the strides of the projection's chip axes are dropped.
    for (const auto& a : r->chip_shape.axes) out.inner.push_back(TaggedAxis{a.tag, a.size});
    return out;
  }
  if (const auto* r = shape.record_if<BufferShape>()) return r->chip_shape;
  if (const auto* r = shape.record_if<DramShape>()) return r->inter_chip_axes;
  if (const auto* r = shape.record_if<SplitDramShape>()) return r->inner.inter_chip_axes;
  if (const auto* r = shape.record_if<multishape::MultiShape>()) {
    const auto chip = r->shape.find(multishape::AxisClass::Chip);
    // A missing chip class is treated like the kinds without a chip level and gets the dummy axis.
    // A class that is present but has no axes gives an empty shape instead.
    if (chip == r->shape.end()) return detail::one_dummy_chip_axis();
    TaggedShape out;
    out.inner.reserve(chip->second.size());
    for (const multishape::MultiShapeAxis& a : chip->second) out.inner.push_back(multishape::tagged_axis(a));
    return out;
  }
  base::panic("not implemented");
}

// A projection shape is converted first, so the index refers to the axes of the resulting buffer
// shape. Other kinds get an error, not an abort.
base::Result<std::uint64_t> slice_major_axis_index(const Shape& shape) {
  if (const auto* r = shape.record_if<BufferShape>()) return buffer_shape::slice_major_axis_index(*r);
  if (const auto* r = shape.record_if<ProjectionShape>())
    return buffer_shape::slice_major_axis_index(projection_shape::to_buffer_shape(*r));
  NPU_BAIL("slice_major_axis_index is not supported for this shape: {}", base::display_string(shape));
}

namespace {

// Each stride has to equal the size times the stride of the next axis inward. Sizes 2, 3, 4 with
// strides 12, 4, 1 pass, since 12 = 3*4 and 4 = 4*1; strides 16, 4, 1 fail at the first axis.
// Without axes, a zero offset is enough.
bool strided_is_contiguous(const StridedShape& s) {
  if (s.offset != 0) return false;
  for (std::size_t k = 0; k < s.axes.size(); ++k) {
    const std::int64_t outer = s.axes[k].stride;
    if (outer <= 0) return false;
    // The innermost axis is compared with an imagined axis of size 1 and stride 1, so its own
    // stride must be exactly 1.
    const bool last = k + 1 == s.axes.size();
    const std::uint64_t inner_size = last ? 1 : s.axes[k + 1].size;
    const std::int64_t inner_stride = last ? 1 : s.axes[k + 1].stride;
    // Both strides must be known positive before the casts below, as a negative one would turn
    // into a huge unsigned number.
    if (inner_stride <= 0) return false;
    // An overflowing product cannot equal a stored stride, so it counts as not contiguous. Axes of
    // size 1 get no exception: sizes 1, 4 with strides 7, 1 fail because 7 is not 4.
    auto product = base::checked_mul(inner_size, static_cast<std::uint64_t>(inner_stride));
    if (!product || *product != static_cast<std::uint64_t>(outer)) return false;
  }
  return true;
}

}  // namespace

// Kinds that store no strides are contiguous whatever their sizes. Only the two strided kinds are
// actually examined.
bool is_contiguous(const Shape& shape) {
  return shape.visit(
      [&](const auto& alt) -> bool {
        using A = alt_t<decltype(alt)>;
        if constexpr (is_one_of<A, k::LabeledShape, k::UnlabeledShape, k::DynamicUnlabeledShape, k::BufferShape,
                                k::TaggedShape, k::WrappedScalarShape, k::SplitShape>) {
          return true;
        } else if constexpr (std::is_same_v<A, k::StridedShape>) {
          return strided_is_contiguous(alt.inner);
        } else if constexpr (std::is_same_v<A, k::DynamicStridedShape>) {
          return dynamic_strided_shape::is_contiguous(alt.inner);
        } else {
          // Projection, buffer-strided, DRAM, split DRAM, multi and dynamic tagged shapes abort
          // here and do not answer false, so callers have to rule them out beforehand.
          base::panic(fmt::format("not implemented: {}", base::debug_string(shape)));
        }
      });
}

}  // namespace npu::shape
