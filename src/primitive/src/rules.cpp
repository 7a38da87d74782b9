// The primitive operators' shape and type rules.
#include <algorithm>
#include <limits>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/primitive/primitive.hpp"
#include "npu/symbolic/utils.hpp"
#include "rules.hpp"

namespace npu::primitive {

using symbolic::BinOpKind;
using symbolic::SymExpr;

namespace rules {

// Also used by the rule_same templates in rules.hpp, so a missing input is reported in the same
// words by every rule.
base::Unexpected too_few_inputs(std::size_t needed, std::size_t given) {
  return base::Unexpected(NPU_ERR("primitive operator needs {} inputs, got {}", needed, given));
}

namespace {

using Sizes = std::vector<std::uint64_t>;
using SymSizes = std::vector<SymExpr>;

Sizes sizes_of(const shape::UnlabeledShape& s) { return Sizes(s.sizes.begin(), s.sizes.end()); }

// The inputs, at least `n` of them.
template <class In>
base::Result<void> need(In in, std::size_t n) {
  // Only a shortage fails; surplus inputs pass. Each rule here that reads `in` calls this first,
  // because indexing a span past its end is undefined.
  if (in.size() < n) return too_few_inputs(n, in.size());
  return {};
}

// An axis attribute as a position: at most 255, and below the rank (at most
// the rank for an insertion).
base::Result<std::size_t> axis_of(std::uint64_t axis, std::size_t rank, bool insertion = false) {
  // The limit of 255 holds whatever the rank is, so the narrowing cast at the end cannot change
  // the value.
  NPU_ENSURE_MSG(axis <= std::numeric_limits<std::uint8_t>::max(), "axis {} cannot name an axis (at most 255)", axis);
  // An insertion may also name the position just past the last axis: for rank 2 it accepts 0 to 2,
  // any other use 0 to 1.
  const bool fits = insertion ? axis <= rank : axis < rank;
  NPU_ENSURE_MSG(fits, "axis {} is out of range for rank {}", axis, rank);
  return static_cast<std::size_t>(axis);
}

base::Unexpected overflow(std::string_view what) { return base::Unexpected(NPU_ERR("{} overflows 64 bits", what)); }

base::Result<SymExpr> constant(std::uint64_t value) { return SymExpr::from_usize(value); }

// The sizes before `axis` (all when it reaches the rank), the index sizes,
// then those after it.
template <class S>
S gather(const S& data, const S& indices, std::uint64_t axis) {
  // The axis is clamped in 64 bits before it becomes an iterator offset, so one past the rank
  // cannot step beyond end(). Data [2, 3, 4] with indices [5, 6] gives [2, 5, 6, 4] for axis 1 and
  // [2, 3, 4, 5, 6] for axis 3 or more.
  const std::size_t split = static_cast<std::size_t>(std::min<std::uint64_t>(axis, data.size()));
  S out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(split));
  out.insert(out.end(), indices.begin(), indices.end());
  // The + 1 drops the gathered axis itself. Without the test, a split equal to the rank would
  // start one past end().
  if (split < data.size()) out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(split) + 1, data.end());
  return out;
}

template <class S>
base::Result<S> permute(const S& in, const std::vector<std::uint64_t>& permutation) {
  // Output position i takes the input size at permutation[i]: [2, 0, 1] over [5, 6, 7] gives [7,
  // 5, 6]. The lengths must match, and each entry is checked before it indexes `in`.
  NPU_ENSURE_MSG(permutation.size() == in.size(), "permutation {} does not fit rank {}",
                 base::debug_string(permutation), in.size());
  S out;
  out.reserve(in.size());
  for (auto p : permutation) {
    NPU_ENSURE_MSG(p < in.size(), "permutation {} does not fit rank {}", base::debug_string(permutation), in.size());
    out.push_back(in[static_cast<std::size_t>(p)]);
  }
  return out;
}

template <class S>
base::Result<S> reduce(S sizes, std::vector<std::uint64_t> axes) {
  // Axes are erased from the largest down, so an erase never shifts a position still to be used.
  // For sizes [2, 3, 4, 5] and axes [2, 0], the 4 goes first and then the 2, leaving [3, 5];
  // erasing axis 0 first would make axis 2 hit the 5. The list is a copy because sorting reorders
  // it.
  std::sort(axes.begin(), axes.end());
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    // `sizes` shrinks as the loop runs, yet distinct axes that start in range stay in range, since
    // each is smaller than the one erased before it.
    NPU_ENSURE_MSG(*it < sizes.size(), "axis out of range");
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  return sizes;
}

template <class S, class Size>
base::Result<S> inserted(S sizes, std::uint64_t axis, Size size) {
  // An axis equal to the rank appends: [3, 4] with size 7 gives [7, 3, 4] at axis 0 and [3, 4, 7]
  // at axis 2.
  const auto at = NPU_TRY(axis_of(axis, sizes.size(), true));
  sizes.insert(sizes.begin() + static_cast<std::ptrdiff_t>(at), std::move(size));
  return sizes;
}

// The product of the Reshape entries, each entry below 2 counting as 1; an
// entry below -1 is refused.
base::Result<std::uint64_t> known_product(const std::vector<std::int64_t>& sizes) {
  std::uint64_t k = 1;
  for (auto s : sizes) {
    NPU_ENSURE_MSG(s >= -1, "Reshape size {} is below -1", s);
    // Skipping -1, 0 and 1 keeps k at least 1, so rule_reshape can divide by it. The entries [2,
    // -1, 0, 3] give 6, and an empty list gives 1.
    if (s < 2) continue;
    auto next = base::checked_mul(k, static_cast<std::uint64_t>(s));
    if (!next) return overflow("Reshape size product");
    k = *next;
  }
  return k;
}

base::Result<std::uint64_t> volume(const Sizes& sizes) {
  std::uint64_t v = 1;
  for (auto s : sizes) {
    // Overflow is tested at each step, not on the final product: [2^40, 2^40, 0] fails, while [0,
    // 2^40, 2^40] gives 0. An empty list, a scalar, has volume 1.
    auto next = base::checked_mul(v, s);
    if (!next) return overflow("Reshape input volume");
    v = *next;
  }
  return v;
}

base::Result<SymExpr> sym_volume(const SymSizes& sizes) {
  // The lambda's explicit return type makes it hand over each size by reference; a deduced one
  // would copy the expression.
  return SymExpr::try_fold_binop_by(BinOpKind::Mul, sizes, [](const SymExpr& s) -> const SymExpr& { return s; });
}

// The Slice length over an axis of n: each bound placed on the axis.
base::Result<std::uint64_t> slice_length(std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                         std::uint64_t n) {
  // Bounds are signed 64-bit: an axis beyond them is placed in 128 bits.
  const __int128 size = n;
  // A negative bound counts from the end, and the result is held within 0 to `size`. On an axis of
  // 10, -3 becomes 7, -15 becomes 0 and 20 becomes 10.
  const auto place = [size](std::int64_t v) -> __int128 {
    if (v < -size) return 0;
    if (v < 0) return v + size;
    return std::min<__int128>(v, size);
  };
  // A missing start means the front of the axis and a missing end its full size, so with neither
  // the length is n.
  const __int128 s = start ? place(*start) : 0;
  const __int128 e = end ? place(*end) : size;
  // Bounds that cross give an empty slice: start 5 and end 2 yield 0 instead of a negative
  // difference. Both lie within the axis by now, so the difference fits 64 bits.
  return e >= s ? static_cast<std::uint64_t>(e - s) : 0;
}

// The SymReshape entries with each Const(-1) the exact quotient of the
// volume by the product of the others.
base::Result<SymSizes> sym_reshape(const SymExpr& volume, const SymSizes& sizes) {
  // Only entries that are already constant can be judged here; others pass on as they are. This
  // runs before the fold, while a bad entry can still be named on its own.
  for (const auto& s : sizes) {
    if (auto c = s.as_const(); c && *c < -1) NPU_BAIL("Reshape size {} is below -1", *c);
  }
  // Only -1 is replaced by 1 here. Unlike in known_product, a constant 0 enters the product
  // unchanged.
  const SymExpr k = NPU_TRY(SymExpr::try_fold_binop_by(BinOpKind::Mul, sizes, [](const SymExpr& s) {
    return s.is_const_value(-1) ? SymExpr::constant(1) : s;
  }));
  SymSizes out;
  out.reserve(sizes.size());
  for (const auto& s : sizes) {
    if (!s.is_const_value(-1)) {
      out.push_back(s);
      continue;
    }
    // A volume of 24 with the entries [4, -1] has k = 4, so the -1 becomes 6. With [5, -1] there
    // is no exact quotient and the rule fails.
    auto q = SymExpr::checked_div(volume, k);
    if (!q) NPU_BAIL("Reshape volume {} is not a multiple of {}", volume, k);
    out.push_back(std::move(*q));
  }
  return out;
}

}  // namespace

// -- Static sizes -------------------------------------------------------------

StaticOut rule_concat(const ops::Concat& r, Static in) {
  NPU_TRY(need(in, 1));
  // The result starts as the first input's sizes, and the other inputs contribute only at the
  // joined axis: [2, 3] and [2, 5] on axis 1 give [2, 8].
  Sizes out = sizes_of(in[0]);
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  std::uint64_t sum = 0;
  for (const auto& s : in) {
    // Ranks may differ between inputs, so each is checked before its sizes are indexed with `d`.
    NPU_TRY(axis_of(r.axis, s.sizes.size()));
    auto next = base::checked_add(sum, s.sizes[d]);
    if (!next) return overflow("Concat size sum");
    sum = *next;
  }
  out[d] = sum;
  return out;
}

StaticOut rule_gather(const ops::Gather& r, Static in) {
  NPU_TRY(need(in, 2));
  // Passing the largest possible rank leaves only the limit of 255 in force. An axis past the
  // data's rank is accepted, and `gather` then appends the index sizes.
  NPU_TRY(axis_of(r.axis, std::numeric_limits<std::size_t>::max()));
  return gather(sizes_of(in[0]), sizes_of(in[1]), r.axis);
}

StaticOut rule_second(const ops::GatherElements&, Static in) {
  // The output copies the second input's sizes. The first must be present, but its sizes are not
  // read.
  NPU_TRY(need(in, 2));
  return sizes_of(in[1]);
}

StaticOut rule_pad(const ops::Pad& r, Static in) {
  NPU_TRY(need(in, 1));
  Sizes out = sizes_of(in[0]);
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  auto padded = base::checked_add(out[d], r.left);
  // The second addition runs only if the first succeeded, so one test afterwards covers an
  // overflow in either.
  if (padded) padded = base::checked_add(*padded, r.right);
  if (!padded) return overflow("Pad size");
  out[d] = *padded;
  return out;
}

StaticOut rule_permute(const ops::Permute& r, Static in) {
  NPU_TRY(need(in, 1));
  return permute(sizes_of(in[0]), r.permutation);
}

StaticOut rule_reduce(const ops::Reduce& r, Static in) {
  NPU_TRY(need(in, 1));
  return reduce(sizes_of(in[0]), r.axes);
}

StaticOut rule_reshape(const ops::Reshape& r, Static in) {
  NPU_TRY(need(in, 1));
  // Both products are computed even when no entry is -1, so an overflow in either refuses the
  // reshape.
  const auto v = NPU_TRY(volume(sizes_of(in[0])));
  const auto k = NPU_TRY(known_product(r.sizes));
  Sizes out;
  out.reserve(r.sizes.size());
  for (auto s : r.sizes) {
    if (s != -1) {
      // known_product has already refused entries below -1, so this one is at least 0 and the cast
      // keeps its value.
      out.push_back(static_cast<std::uint64_t>(s));
      continue;
    }
    NPU_ENSURE_MSG(v % k == 0, "Reshape volume {} is not a multiple of {}", v, k);
    out.push_back(v / k);
  }
  return out;
}

StaticOut rule_slice(const ops::Slice& r, Static in) {
  NPU_TRY(need(in, 1));
  Sizes out = sizes_of(in[0]);
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  out[d] = NPU_TRY(slice_length(r.start, r.end, out[d]));
  return out;
}

StaticOut rule_slide(const ops::Slide& r, Static in) {
  NPU_TRY(need(in, 1));
  Sizes out = sizes_of(in[0]);
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  const auto n = out[d];
  // A window of w over n elements has n - w + 1 positions. For n = 5, window 3 gives 3, window 6
  // gives 0 and window 7 is refused. Window 0 needs its own branch because window - 1 would wrap;
  // it gives n + 1, which must itself fit.
  NPU_ENSURE_MSG(r.window == 0 ? n < std::numeric_limits<std::uint64_t>::max() : r.window - 1 <= n,
                 "Slide window {} is above the axis size {} plus one", r.window, n);
  out[d] = r.window == 0 ? n + 1 : n - (r.window - 1);
  // The window becomes a new axis right behind the positions: [5, 8] with window 3 on axis 0 turns
  // into [3, 3, 8].
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(d) + 1, r.window);
  return out;
}

StaticOut rule_stride(const ops::Stride& r, Static in) {
  NPU_TRY(need(in, 1));
  Sizes out = sizes_of(in[0]);
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  NPU_ENSURE_MSG(r.step != 0, "Stride step should not be 0");
  // |step| as unsigned: the smallest step is 2^63.
  const std::uint64_t by = r.step < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(r.step)
                                      : static_cast<std::uint64_t>(r.step);
  // Division rounding up, written without adding by - 1 first, which could wrap for a large size.
  // Size 10 gives 4 for step 3, and also for step -3, as only the magnitude counts.
  out[d] = out[d] / by + (out[d] % by != 0 ? 1 : 0);
  return out;
}

StaticOut rule_tile(const ops::Tile& r, Static in) {
  NPU_TRY(need(in, 1));
  return inserted(sizes_of(in[0]), r.axis, r.size);
}

StaticOut rule_sym_reshape(const ops::SymReshape& r, Static in) {
  NPU_TRY(need(in, 1));
  // The static volume is lifted to a constant expression so that both overloads share sym_reshape.
  // Its entries are then turned back into plain numbers, and one that cannot be converted fails
  // the rule.
  const auto v = NPU_TRY(constant(NPU_TRY(volume(sizes_of(in[0])))));
  Sizes out;
  for (auto& s : NPU_TRY(sym_reshape(v, r.sizes))) out.push_back(NPU_TRY(std::move(s).into_usize()));
  return out;
}

StaticOut rule_sym_tile(const ops::SymTile& r, Static in) {
  NPU_TRY(need(in, 1));
  // The static form needs a plain number here; the symbolic overload inserts the expression as it
  // stands.
  const auto size = NPU_TRY(r.size.to_usize());
  return inserted(sizes_of(in[0]), r.axis, size);
}

StaticOut rule_sym_slice(const ops::SymSlice& r, Static in) {
  NPU_TRY(need(in, 1));
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  // A bound that was not given stays empty, which slice_length tells apart from 0.
  if (r.start) start = NPU_TRY(r.start->to_i64());
  if (r.end) end = NPU_TRY(r.end->to_i64());
  Sizes out = sizes_of(in[0]);
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  out[d] = NPU_TRY(slice_length(start, end, out[d]));
  return out;
}

// -- Symbolic sizes -----------------------------------------------------------

SymbolicOut rule_concat(const ops::Concat& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  SymSizes out = in[0].sizes;
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  // All ranks are checked before the fold, whose lambda indexes each input with `d` without a test
  // of its own.
  for (const auto& s : in) NPU_TRY(axis_of(r.axis, s.sizes.size()));
  // The fold includes the first input, so its result replaces out[d] instead of being added to it.
  out[d] = NPU_TRY(SymExpr::try_fold_binop_by(BinOpKind::Add, in, [d](const shape::DynamicUnlabeledShape& s)
                                                  -> const SymExpr& { return s.sizes[d]; }));
  return out;
}

SymbolicOut rule_gather(const ops::Gather& r, Symbolic in) {
  NPU_TRY(need(in, 2));
  NPU_TRY(axis_of(r.axis, std::numeric_limits<std::size_t>::max()));
  return gather(in[0].sizes, in[1].sizes, r.axis);
}

SymbolicOut rule_second(const ops::GatherElements&, Symbolic in) {
  NPU_TRY(need(in, 2));
  return in[1].sizes;
}

SymbolicOut rule_pad(const ops::Pad& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  SymSizes out = in[0].sizes;
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  const auto left = NPU_TRY(constant(r.left));
  const auto right = NPU_TRY(constant(r.right));
  // `left` and `right` were built as constants just above, so once the axis size is constant too,
  // all three can be read as numbers and added.
  if (auto n = out[d].as_const()) {
    // Constants fold with wrapping: add them checked instead.
    auto padded = base::checked_add(*n, *left.as_const());
    if (padded) padded = base::checked_add(*padded, *right.as_const());
    if (!padded) return overflow("Pad size");
    out[d] = SymExpr::constant(*padded);
    return out;
  }
  out[d] = SymExpr::add(SymExpr::add(out[d], left), right);
  return out;
}

SymbolicOut rule_permute(const ops::Permute& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  return permute(in[0].sizes, r.permutation);
}

SymbolicOut rule_reduce(const ops::Reduce& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  return reduce(in[0].sizes, r.axes);
}

SymbolicOut rule_reshape(const ops::Reshape& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  const auto v = NPU_TRY(sym_volume(in[0].sizes));
  // Sharing known_product with the static overload makes both refuse the same entries and keeps
  // the divisor at least 1.
  const auto k = NPU_TRY(constant(NPU_TRY(known_product(r.sizes))));
  SymSizes out;
  out.reserve(r.sizes.size());
  for (auto s : r.sizes) {
    if (s != -1) {
      out.push_back(SymExpr::constant(s));
      continue;
    }
    auto q = SymExpr::checked_div(v, k);
    if (!q) NPU_BAIL("Reshape volume {} is not a multiple of {}", v, k);
    out.push_back(std::move(*q));
  }
  return out;
}

namespace {

SymbolicOut sym_slice_rule(SymSizes out, std::uint64_t axis, const std::optional<SymExpr>& start,
                           const std::optional<SymExpr>& end) {
  const auto d = NPU_TRY(axis_of(axis, out.size()));
  // normalize_slice needs the original axis size, so out[d] is overwritten only after it returns.
  // Slice and SymSlice both end up here.
  const auto [b, e] = NPU_TRY(symbolic::normalize_slice(start, end, out[d]));
  out[d] = SymExpr::sub(e, b);
  return out;
}

std::optional<SymExpr> bound(const std::optional<std::int64_t>& v) {
  // An absent bound must stay absent, not become a constant 0, so that a missing end is not taken
  // for an end at 0.
  if (!v) return std::nullopt;
  return SymExpr::constant(*v);
}

}  // namespace

SymbolicOut rule_slice(const ops::Slice& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  return sym_slice_rule(in[0].sizes, r.axis, bound(r.start), bound(r.end));
}

SymbolicOut rule_slide(const ops::Slide& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  SymSizes out = in[0].sizes;
  const auto d = NPU_TRY(axis_of(r.axis, out.size()));
  const auto window = NPU_TRY(constant(r.window));
  // The limit is the static rule's, window at most n + 1, but it can be tested only when the axis
  // size is constant. Any other size goes straight on to the formula below.
  if (auto n = out[d].as_const()) {
    NPU_ENSURE_MSG(*n >= 0 && *n - *window.as_const() >= -1, "Slide window {} is above the axis size {} plus one",
                   r.window, *n);
  }
  out[d] = SymExpr::add_int(SymExpr::sub(out[d], window), 1);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(d) + 1, window);
  return out;
}

SymbolicOut rule_stride(const ops::Stride&, Symbolic) {
  // This fails before looking at the inputs, so even an empty list gets this message and not the
  // one about too few inputs.
  return base::Unexpected(NPU_ERR("not implemented: Stride operator is not yet implemented for symbolic shape"));
}

SymbolicOut rule_tile(const ops::Tile& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  return inserted(in[0].sizes, r.axis, NPU_TRY(constant(r.size)));
}

SymbolicOut rule_sym_reshape(const ops::SymReshape& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  return sym_reshape(NPU_TRY(sym_volume(in[0].sizes)), r.sizes);
}

SymbolicOut rule_sym_tile(const ops::SymTile& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  return inserted(in[0].sizes, r.axis, r.size);
}

SymbolicOut rule_sym_slice(const ops::SymSlice& r, Symbolic in) {
  NPU_TRY(need(in, 1));
  return sym_slice_rule(in[0].sizes, r.axis, r.start, r.end);
}

}  // namespace rules

base::Result<std::vector<std::uint64_t>> infer_output_shape(const PrimitiveOperator& op,
                                                            std::span<const shape::UnlabeledShape> inputs) {
  // The generated dispatch picks the rule by operator kind; the element type of `inputs` decides
  // between static and symbolic sizes.
  return rules::dispatch_static_rule(op, inputs);
}

base::Result<std::vector<SymExpr>> infer_output_shape(const PrimitiveOperator& op,
                                                      std::span<const shape::DynamicUnlabeledShape> inputs) {
  return rules::dispatch_symbolic_rule(op, inputs);
}

std::optional<element::ElementType> output_element_type(const PrimitiveOperator& op,
                                                         std::span<const element::ElementType> inputs) {
  using element::ElementKind;
  // Only the first two inputs are compared, and they must be of the same kind. An empty result
  // means that no widened type applies, so callers have to handle it.
  if (inputs.size() < 2 || inputs[0].kind() != inputs[1].kind()) return std::nullopt;
  const auto kind = inputs[0].kind();
  std::optional<ElementKind> out;
  // RawInt5 and RawInt9, the kinds Sub produces below, are accepted here, so the result of a Sub
  // can feed a Mul.
  if (op.kind() == PrimitiveKind::Mul) {
    switch (kind) {
      case ElementKind::Bfloat16:
      case ElementKind::Float8e4m3:
      case ElementKind::Float8e5m2:
        out = ElementKind::Float32;
        break;
      case ElementKind::RawInt4:
      case ElementKind::RawInt5:
      case ElementKind::RawInt8:
      case ElementKind::RawInt9:
        out = ElementKind::RawInt32;
        break;
      default:
        break;
    }
  } else if (op.kind() == PrimitiveKind::Sub) {
    // Just these two kinds widen under Sub. Two RawInt5 or two RawInt9 inputs leave `out` empty.
    if (kind == ElementKind::RawInt4) out = ElementKind::RawInt5;
    if (kind == ElementKind::RawInt8) out = ElementKind::RawInt9;
  }
  if (!out) return std::nullopt;
  return element::ElementType::plain(*out);
}

}  // namespace npu::primitive
