// MultiShapeAxis: aliases and marks.
#include <algorithm>

#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

namespace {

// Outer and inner marks live in the same list as the named aliases, so both the side and the mark
// test are needed to tell them apart.
bool has_mark_of(const std::vector<MultiShapeAlias>& aliases, bool outer) {
  return std::ranges::any_of(aliases, [&](const MultiShapeAlias& a) { return a.is_outer() == outer && a.is_mark(); });
}

// Adds a mark only if that side has none, so repeated calls leave one. It goes to the end of the
// list; the sorted order returns with the next dedup_aliases.
void ensure_mark(std::vector<MultiShapeAlias>& aliases, bool outer) {
  if (has_mark_of(aliases, outer)) return;
  aliases.push_back(outer ? MultiShapeAlias::outer(AxisTagLabel()) : MultiShapeAlias::inner(AxisTagLabel()));
}

void remove_marks(std::vector<MultiShapeAlias>& aliases, bool outer) {
  std::erase_if(aliases, [&](const MultiShapeAlias& a) { return a.is_outer() == outer && a.is_mark(); });
}

// Visits one level of a pack and does nothing for other axes, unslide windows included. Going
// deeper is up to fn, which calls the same method again on the nested axis.
template <class Fn>
void for_each_packed(MultiShapeAxis& axis, Fn&& fn) {
  if (auto* sub = axis.sub_shape_if()) {
    for (auto& a : sub->axes) fn(a);
  }
}

}  // namespace

// Leaves the aliases sorted and without duplicates: [b, a, b] becomes [a, b]. Sorting has to come
// first because unique drops only equal neighbours.
void MultiShapeAxis::dedup_aliases() {
  std::vector<MultiShapeAlias> taken = std::move(aliases());
  // A moved-from vector has an unspecified content, so it is emptied before being used again.
  aliases().clear();
  std::ranges::sort(taken);
  auto tail = std::ranges::unique(taken);
  taken.erase(tail.begin(), tail.end());
  aliases() = std::move(taken);
}

// Adds an outer alias without its inner counterpart; aliases already present stay, inner ones too.
// Like the other && builders it changes this axis and then moves it out, so the source must not be
// read afterwards.
MultiShapeAxis MultiShapeAxis::with_only_outer_alias(AxisTagLabel label) && {
  aliases().push_back(MultiShapeAlias::outer(std::move(label)));
  dedup_aliases();
  return std::move(*this);
}

MultiShapeAxis MultiShapeAxis::with_inner_alias(AxisTagLabel label) && {
  aliases().push_back(MultiShapeAlias::inner(std::move(label)));
  dedup_aliases();
  return std::move(*this);
}

MultiShapeAxis MultiShapeAxis::with_outer_and_inner_alias(AxisTagLabel label) && {
  // The label is copied into the first call and moved into the second, so it is still intact when
  // the first one needs it.
  return std::move(*this).with_only_outer_alias(label).with_inner_alias(std::move(label));
}

void MultiShapeAxis::add_outer_and_inner_alias(AxisTagLabel label) {
  aliases().push_back(MultiShapeAlias::outer(label));
  aliases().push_back(MultiShapeAlias::inner(std::move(label)));
  dedup_aliases();
}

MultiShapeAxis MultiShapeAxis::with_outer_aliases_of(const MultiShapeAxis& other) && {
  for (const auto& a : other.aliases()) {
    // Marks stay with the axis they were set on; only named outer aliases are taken over.
    if (a.is_outer() && !a.is_mark()) aliases().push_back(a);
  }
  dedup_aliases();
  return std::move(*this);
}

MultiShapeAxis MultiShapeAxis::with_inner_aliases_of(const MultiShapeAxis& other) && {
  for (const auto& a : other.aliases()) {
    if (a.is_inner() && !a.is_mark()) aliases().push_back(a);
  }
  dedup_aliases();
  return std::move(*this);
}

// Drops the name from both sides, here and in every pack below, and keeps the marks. Since text is
// a string of its own, erasing an alias cannot change what is being compared.
void MultiShapeAxis::remove_alias(std::string text) {
  std::erase_if(aliases(), [&](const MultiShapeAlias& a) { return !a.is_mark() && a.text() == text; });
  for_each_packed(*this, [&](MultiShapeAxis& a) { a.remove_alias(text); });
}

void MultiShapeAxis::clear_named_aliases() {
  std::erase_if(aliases(), [](const MultiShapeAlias& a) { return !a.is_mark(); });
  for_each_packed(*this, [](MultiShapeAxis& a) { a.clear_named_aliases(); });
}

// Touches the outer side of this axis only; inner marks and nested axes keep their state.
void MultiShapeAxis::set_outer_mark(bool flag) {
  if (flag) {
    ensure_mark(aliases(), true);
  } else {
    remove_marks(aliases(), true);
  }
}

MultiShapeAxis MultiShapeAxis::with_inner_mark(bool flag) && {
  if (flag) {
    ensure_mark(aliases(), false);
  } else {
    remove_marks(aliases(), false);
  }
  return std::move(*this);
}

MultiShapeAxis MultiShapeAxis::with_marks(bool flag) && {
  if (flag) {
    ensure_mark(aliases(), true);
    ensure_mark(aliases(), false);
  } else {
    remove_marks(aliases(), true);
    remove_marks(aliases(), false);
  }
  return std::move(*this);
}

// with_marks returns a new axis by value, so the assignment takes it from a temporary and not from
// the axis itself. Nested packs follow from the top down.
void MultiShapeAxis::set_marks_deep(bool flag) {
  *this = std::move(*this).with_marks(flag);
  for_each_packed(*this, [&](MultiShapeAxis& a) { a.set_marks_deep(flag); });
}

bool MultiShapeAxis::has_inner_mark() const { return has_mark_of(aliases(), false); }

// A match on either side is enough. With deep set the search goes on through the nested packs, but
// not into unslide windows.
bool MultiShapeAxis::has_alias(std::string_view text, bool deep) const {
  if (std::ranges::any_of(aliases(), [&](const MultiShapeAlias& a) { return a.text() == text; })) return true;
  if (!deep) return false;
  const auto* sub = sub_shape_if();
  return sub != nullptr &&
         std::ranges::any_of(sub->axes, [&](const MultiShapeAxis& a) { return a.has_alias(text, true); });
}

}  // namespace npu::multishape
