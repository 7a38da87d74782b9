// Axis lookups by layout letter and by tag.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/queries.hpp"
#include "internal.hpp"

namespace npu::shape {

namespace k = kinds;

namespace {

template <class A, class... Ks>
constexpr bool lookup_kind_is = (std::is_same_v<std::remove_cvref_t<A>, Ks> || ...);

[[noreturn]] void unimplemented_dynamic_lookup(const Shape& shape) {
  base::panic(fmt::format("not implemented: Unimplemented for DynamicShape kind, {}", shape.kind_name()));
}

// A position as the 8-bit axis index; a larger one would name another axis.
base::Result<axis::AxisIndex> to_axis_index(std::size_t position) {
  // The largest index is 255; without this test position 256 would wrap to 0.
  if (position > std::numeric_limits<std::uint8_t>::max()) NPU_BAIL("out of range integral type conversion attempted");
  return axis::AxisIndex{static_cast<std::uint8_t>(position)};
}

// An unsigned decimal: an optional "+", then one or more digits, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Only one sign is dropped. The parser takes no sign for an unsigned type, so "++5" and "+-5"
  // fail, and a lone "+" is caught as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is not a digit, so "12a" reads 12 but ends early and
  // is refused.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Walks the tags of a searching kind in axis order; stops when `visit`
// answers true.
template <class Visit>
void walk_tags(const Shape& shape, Visit&& visit) {
  // Answers true once the visitor has stopped. The `||` chains below rely on this to skip the
  // remaining lists, which keeps a caller's running count right.
  auto list = [&](const auto& axes) {
    for (const auto& a : axes) {
      if (visit(a.tag)) return true;
    }
    return false;
  };
  // The order of these lists fixes the axis numbering. With one chip axis, no cluster axis and two
  // partitioning axes, the first in-slice axis is position 3.
  auto five = [&](const auto& r, auto&& axes_of) {
    return list(axes_of(r.chip_shape)) || list(axes_of(r.cluster_shape)) || list(axes_of(r.partitioning_shape)) ||
           list(axes_of(r.in_slice_shape)) || list(axes_of(r.tail_shape));
  };
  constexpr auto tagged_axes = [](const TaggedShape& p) -> const auto& { return p.inner; };
  constexpr auto strided_axes = [](const StridedAxes& p) -> const auto& { return p.axes; };
  auto dram = [&](const DramShape& d) { return list(d.inter_chip_axes.inner) || list(d.intra_chip_axes.axes); };
  shape.visit([&](const auto& alt) {
    using A = std::remove_cvref_t<decltype(alt)>;
    if constexpr (lookup_kind_is<A, k::TaggedShape, k::DynamicTaggedShape>) {
      list(alt.inner.inner);
    } else if constexpr (std::is_same_v<A, k::StridedShape>) {
      list(alt.inner.axes);
    } else if constexpr (std::is_same_v<A, k::DramShape>) {
      dram(alt.inner);
    } else if constexpr (lookup_kind_is<A, k::ProjectionShape, k::BufferStridedShape>) {
      five(alt.inner, strided_axes);
    } else if constexpr (std::is_same_v<A, k::BufferShape>) {
      five(alt.inner, tagged_axes);
    } else if constexpr (std::is_same_v<A, k::SplitShape>) {
      (void)(list(alt.inner.split.inner) || five(alt.inner.inner, tagged_axes));
    } else if constexpr (std::is_same_v<A, k::SplitDramShape>) {
      (void)(list(alt.inner.split.axes) || dram(alt.inner.inner));
    } else if constexpr (std::is_same_v<A, k::MultiShape>) {
      for (const auto& [cls, axes] : alt.inner.shape) {
        for (const auto* leaf : multishape::leaf_axes_of_list(axes)) {
          const auto* plain = leaf->template get_if<multishape::MultiShapeAxis::Axis>();
          if (plain == nullptr) base::panic("leaf_axes are not pack");
          // Leaves the whole visit, not just the inner loop, so no later class is walked.
          if (visit(plain->axis.tag)) return;
        }
      }
    } else {
      // `axis_index_of_tag` answers or aborts for the remaining kinds before it walks. A new kind
      // needs a branch here or an early exit there.
      base::unreachable();
    }
  });
}

}  // namespace

// Only labeled and strided shapes have labels to give. The two dynamic kinds and the DRAM kind
// abort, and the others return an error.
base::Result<axis::LabelSet> labels(const Shape& shape) {
  if (const auto* r = shape.record_if<LabeledShape>()) {
    axis::LabelSet out;
    for (const auto& [label, size] : r->axis_size_map) out.insert(label);
    return out;
  }
  if (const auto* r = shape.record_if<StridedShape>()) {
    axis::LabelSet out;
    for (const auto& a : r->axes) {
      auto label = axis::parse_label(a.tag.text());
      // A strided tag whose text is not a label aborts here, whereas `axis_index_of_tag` returns
      // the parse error for a labeled shape.
      if (!label) detail::unwrap_failed(label.error());
      out.insert(*label);
    }
    return out;
  }
  if (shape.is<k::DynamicUnlabeledShape>() || shape.is<k::DynamicStridedShape>()) unimplemented_dynamic_lookup(shape);
  if (shape.is<k::DramShape>()) base::panic("not yet implemented");
  NPU_BAIL("AxisSizeMap cannot be retreived");
}

// The index is the label's position in the set from `labels`, so the kinds that abort there abort
// here too.
base::Result<axis::AxisIndex> axis_index_of_label(const Shape& shape, Label label) {
  const auto set = NPU_TRY(labels(shape));
  if (auto position = set.position(label)) return to_axis_index(*position);
  NPU_BAIL("{} does not exist in {}.", base::enum_name(label), base::display_string(shape));
}

base::Result<axis::AxisIndex> axis_index_of_tag(const Shape& shape, const AxisTag& tag) {
  if (shape.is<k::LabeledShape>()) return axis_index_of_label(shape, NPU_TRY(axis::parse_label(tag.text())));
  if (const auto* r = shape.record_if<UnlabeledShape>()) {
    // Unlabeled axes are named by their number: a tag with the text "2" means the third axis.
    const auto number = parse_unsigned(tag.label().text());
    if (!number) NPU_BAIL("{} should have a usize label", base::display_string(tag));
    // Tested on the 64-bit value, before the cast to `std::size_t` below.
    if (*number >= r->sizes.size())
      NPU_BAIL("{} out of bounds for {}", base::display_string(tag), base::display_string(*r));
    return to_axis_index(static_cast<std::size_t>(*number));
  }
  if (shape.is<k::WrappedScalarShape>())
    NPU_BAIL("indexing by tag not allowed for {}", base::display_string(shape));
  if (shape.is<k::DynamicUnlabeledShape>() || shape.is<k::DynamicStridedShape>()) unimplemented_dynamic_lookup(shape);
  std::size_t position = 0;
  bool found = false;
  walk_tags(shape, [&](const AxisTag& t) {
    // The assignment doubles as the stop answer. `position` then holds the number of axes before
    // the match, and the first of several equal tags wins.
    if (t == tag) return found = true;
    ++position;
    return false;
  });
  // `position` alone cannot show a miss, as it then equals the number of axes walked.
  if (!found) NPU_BAIL("{} does not exist in {}", base::display_string(tag), base::display_string(shape));
  return to_axis_index(position);
}

// The position found by the tag walk is handed to `symbolic_size`, so both must number the axes in
// the same order. A tag past position 255 fails in the lookup.
base::Result<SymExpr> symbolic_size_of_tag(const Shape& shape, const AxisTag& tag) {
  const auto position = NPU_TRY(axis_index_of_tag(shape, tag));
  return symbolic_size(shape, std::size_t{position.value});
}

}  // namespace npu::shape
