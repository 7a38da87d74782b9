// Levels, kinds, aliases and the equalities of the records.
#include "npu/multishape/multi_shape.hpp"

#include "npu/base/panic.hpp"

namespace npu::multishape {

void npu_display(std::string& out, AxisClass value) { out += base::enum_name(value); }

void npu_display(std::string& out, CalculationBufferConfig value) { out += base::enum_name(value); }

std::optional<std::uint64_t> MultiShapeAxisKind::packed_stride() const {
  if (const auto* p = get_if<kinds::PackAlias>()) return p->packed_stride;
  return std::nullopt;
}

// The reference points into the alias, so it is valid only as long as the alias is.
const AxisTagLabel& MultiShapeAlias::label() const {
  return std::visit([](const auto& alt) -> const AxisTagLabel& { return alt.value; }, as_variant());
}

std::strong_ordering operator<=>(const MultiShapeAlias& a, const MultiShapeAlias& b) {
  // The kind decides before the text, so changing the order of the variant's alternatives changes
  // how aliases sort.
  if (a.index() != b.index()) return a.index() <=> b.index();
  return a.text() <=> b.text();
}

bool operator==(const SymOffsetAxis& a, const SymOffsetAxis& b) {
  return a.tag == b.tag && a.offset == b.offset && a.size == b.size;
}

std::strong_ordering SymOffsetAxis::cmp(const SymOffsetAxis& a, const SymOffsetAxis& b) {
  std::strong_ordering tags = AxisTag::cmp(a.tag, b.tag);
  symbolic::SymOrdering offsets = SymExpr::partial_cmp(a.offset, b.offset);
  symbolic::SymOrdering sizes = SymExpr::partial_cmp(a.size, b.size);
  // This check comes before the tags are considered, so offsets or sizes that cannot be compared
  // abort even when the tags alone would settle the order.
  if (offsets == std::partial_ordering::unordered || sizes == std::partial_ordering::unordered) base::unwrap_none();
  auto strong = [](symbolic::SymOrdering o) {
    if (o < 0) return std::strong_ordering::less;
    if (o > 0) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  };
  if (tags != 0) return tags;
  // Later fields count only on a tie: with equal tags, offsets 2 and 5 give less whatever the
  // sizes are.
  if (offsets != 0) return strong(offsets);
  return strong(sizes);
}

// The sub-shape holds axes that can hold sub-shapes in turn, so this comparison is recursive.
bool PackedSubShape::operator==(const PackedSubShape& other) const = default;
bool UnSlideWindows::operator==(const UnSlideWindows& other) const = default;

namespace variants {
bool Axis::operator==(const Axis& other) const = default;
bool Packdram::operator==(const Packdram& other) const = default;
bool UnSlide::operator==(const UnSlide& other) const = default;
bool SymAxis::operator==(const SymAxis& other) const = default;
}  // namespace variants

bool operator==(const MultiShape& a, const MultiShape& b) {
  // Equal sizes are checked first because the loop tests only `ia` against its end.
  if (a.shape.size() != b.shape.size()) return false;
  auto ia = a.shape.begin();
  auto ib = b.shape.begin();
  for (; ia != a.shape.end(); ++ia, ++ib) {
    // Entries are compared pairwise in iteration order, so the same classes in another order are
    // unequal.
    if (ia->first != ib->first || ia->second != ib->second) return false;
  }
  // Tail alignment and calculation buffer config take no part: shapes that differ only there are
  // equal.
  return a.packing == b.packing;
}

}  // namespace npu::multishape
