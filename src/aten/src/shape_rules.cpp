// The common steps of the output-shape rules and the families A to H and P.
#include <algorithm>
#include <string>

#include "npu/base/checked.hpp"
#include "npu/base/check.hpp"
#include "npu/base/debug.hpp"
#include "npu/shape/queries.hpp"
#include "npu/utils/align.hpp"
#include "shape_families.hpp"

namespace npu::aten {

namespace shape_rules {

// The small helpers from here to `overflow` each build a ready error value, so a rule can return
// one directly from a function that gives a `Result`.
base::Unexpected input_count_error() { return base::Unexpected(NPU_ERR("could not convert slice to array")); }
base::Unexpected rule_not_built() { return base::Unexpected(NPU_ERR("not yet implemented")); }
base::Unexpected symbolic_twin_rule() {
  return base::Unexpected(NPU_ERR("internal error: entered unreachable code"));
}
// The refusal for a negative number where a size is needed. `to_size`, the symbolic size checks
// and the slice rule all return it, so the same mistake reads the same in the concrete and the
// symbolic rules.
base::Unexpected conversion_error() {
  return base::Unexpected(NPU_ERR("out of range integral type conversion attempted"));
}
base::Unexpected overflow(std::string_view what) { return base::Unexpected(NPU_ERR("{} overflows 64 bits", what)); }

// The sign is tested before the cast, because a cast alone would turn -1 into 2^64 - 1 and pass it
// on as a huge size. Zero is a valid size.
base::Result<std::uint64_t> to_size(std::int64_t value) {
  if (value < 0) return conversion_error();
  return static_cast<std::uint64_t>(value);
}

// The callers index, erase or insert at the result without a range check of their own, so a dim
// that does not fit the rank has to be refused here. An insertion passes the rank plus one, since
// it has one more place to choose from.
base::Result<std::size_t> axis(std::int64_t dim, std::size_t rank) {
  // A rank always fits: a size list of 2^63 entries cannot be built.
  return NPU_TRY(utils::normalize_signed_index(dim, static_cast<std::int64_t>(rank)));
}

// The list is taken by value, so the caller's input sizes stay as they were. `d` must already be a
// valid position, as `axis` gives it. With [2, 3, 4] and d = 1 the result is [2, 1, 4] when the
// axis is kept and [2, 4] when it is not.
SizeList keep_or_remove(SizeList sizes, std::size_t d, bool keepdim) {
  if (keepdim) {
    sizes[d] = 1;
  } else {
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(d));
  }
  return sizes;
}

Out same_as_input0(const RuleInput& in) { return single_output(in.sizes[0]); }

Out broadcast_rule(const RuleInput& in) {
  auto result = broadcast_shapes(in.sizes);
  // A single list cannot conflict with itself, so a conflict means that at least two lists are
  // there to be named. Three inputs are all printed; for any other count the message shows the
  // first two.
  if (!result) {
    if (in.sizes.size() == 3) {
      NPU_BAIL("incompatible shapes: {},  {}, {}", size_list_text(in.sizes[0]), size_list_text(in.sizes[1]),
               size_list_text(in.sizes[2]));
    }
    NPU_BAIL("incompatible shapes: {},  {}", size_list_text(in.sizes[0]), size_list_text(in.sizes[1]));
  }
  return single_output(std::move(*result));
}

// C

Out family_c(const ops::ScalarTensor&, const RuleInput& in) {
  NPU_ENSURE_MSG(in.sizes.empty(), "Input tensors of `Aten::ScalarTensor` must be empty");
  // One output of rank 0, which is not the same as no outputs: the outer list has one entry and
  // that entry is empty.
  return std::vector<SizeList>{SizeList{}};
}

// D

namespace {

// Creation operators have no input tensors, so the sizes come from the operator's own field alone.
// A -1 has no inferred meaning here and fails in `to_size` like any other negative entry.
Out creation(const std::vector<std::int64_t>& size, const RuleInput& in) {
  NPU_ENSURE_MSG(in.sizes.empty(), "Input tensors of `{}` must be empty", base::debug_string(in.op));
  SizeList out;
  out.reserve(size.size());
  for (auto entry : size) out.push_back(NPU_TRY(to_size(entry)));
  return single_output(std::move(out));
}

Out arange(const AtenScalar& start, const AtenScalar& end, const AtenScalar& step) {
  return std::vector<SizeList>{NPU_TRY(arange_length(start, end, step))};
}

}  // namespace

Out family_d(const ops::EmptyMemoryFormat& r, const RuleInput& in) { return creation(r.size, in); }
Out family_d(const ops::Full& r, const RuleInput& in) { return creation(r.size, in); }
Out family_d(const ops::Rand& r, const RuleInput& in) { return creation(r.size, in); }
Out family_d(const ops::Randn& r, const RuleInput& in) { return creation(r.size, in); }
Out family_d(const ops::Randperm& r, const RuleInput&) { return std::vector<SizeList>{{NPU_TRY(to_size(r.n))}}; }
Out family_d(const ops::Arange& r, const RuleInput&) {
  // The operator has no start or step field, so 0 and 1 stand in. An end of 5 gives [5], and an
  // end of -3 is refused as a negative length.
  return arange(AtenScalar::integer(0), r.end, AtenScalar::integer(1));
}
Out family_d(const ops::ArangeStart& r, const RuleInput&) { return arange(r.start, r.end, AtenScalar::integer(1)); }
Out family_d(const ops::ArangeStartStep& r, const RuleInput&) { return arange(r.start, r.end, r.step); }

// E

namespace {

// The axis is resolved once against the first input, and the finished list is copied for each
// output, so several outputs cannot differ in size.
Out one_axis(std::int64_t dim, bool keepdim, const RuleInput& in, std::size_t outputs = 1) {
  const auto d = NPU_TRY(axis(dim, in.sizes[0].size()));
  return std::vector<SizeList>(outputs, keep_or_remove(in.sizes[0], d, keepdim));
}

Out arg_reduction(const std::optional<std::int64_t>& dim, bool keepdim, const RuleInput& in) {
  if (dim) return one_axis(*dim, keepdim, in);
  // Without a dim the whole input is reduced: [2, 3] gives [1, 1] with keepdim and rank 0 without.
  // The parentheses matter, since they build as many ones as there are axes, while braces would
  // build a list of two entries.
  return std::vector<SizeList>{keepdim ? SizeList(in.sizes[0].size(), 1) : SizeList{}};
}

}  // namespace

Out family_e(const ops::AnyDim& r, const RuleInput& in) { return one_axis(r.dim, r.keepdim, in); }
// max.dim and min.dim give values and indices, both of the reduced sizes.
Out family_e(const ops::MaxDim& r, const RuleInput& in) { return one_axis(r.dim, r.keepdim, in, 2); }
Out family_e(const ops::MinDim& r, const RuleInput& in) { return one_axis(r.dim, r.keepdim, in, 2); }
Out family_e(const ops::ProdDimInt& r, const RuleInput& in) { return one_axis(r.dim, r.keepdim, in); }
Out family_e(const ops::Argmax& r, const RuleInput& in) { return arg_reduction(r.dim, r.keepdim, in); }
Out family_e(const ops::Argmin& r, const RuleInput& in) { return arg_reduction(r.dim, r.keepdim, in); }

// F

namespace {

base::Result<SizeList> reduce(const std::optional<std::vector<std::int64_t>>& dim, bool keepdim,
                              const SizeList& input) {
  // The axes come back in the order given and with any repeats, which is why the removal below
  // sorts them first.
  auto axes = NPU_TRY(reduce_axes(dim, input.size()));
  SizeList out = input;
  if (keepdim) {
    // A repeated axis does no harm on this path, as it only writes the same 1 again.
    for (auto a : axes) out[a] = 1;
    return out;
  }
  // Removal runs from the highest axis down, so that each erase leaves the positions of the lower
  // axes unchanged. For [2, 3, 4] and axes 0 and 2, entry 2 goes first and then entry 0, leaving
  // [3]. Going upwards, axis 2 would lie past the end of the shortened [3, 4].
  std::sort(axes.begin(), axes.end());
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    // A repeated axis is removed again; one that falls past the shrunken
    // list is refused.
    if (*it >= out.size()) {
      // With [2, 3, 4], axis 2 given twice stops here on the second pass, because two entries are
      // left. Axis 0 given twice gets through and leaves [4].
      NPU_BAIL("reduction axis {} is repeated beyond the rank {} of {}", *it, out.size(), size_list_text(input));
    }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  return out;
}

Out reduction(const std::optional<std::vector<std::int64_t>>& dim, bool keepdim, const RuleInput& in,
              std::size_t outputs = 1) {
  return std::vector<SizeList>(outputs, NPU_TRY(reduce(dim, keepdim, in.sizes[0])));
}

}  // namespace

Out family_f(const ops::Amax& r, const RuleInput& in) { return reduction(r.dim, r.keepdim, in); }
Out family_f(const ops::Amin& r, const RuleInput& in) { return reduction(r.dim, r.keepdim, in); }
Out family_f(const ops::MeanDim& r, const RuleInput& in) { return reduction(r.dim, r.keepdim, in); }
Out family_f(const ops::SumDimIntList& r, const RuleInput& in) { return reduction(r.dim, r.keepdim, in); }
Out family_f(const ops::VarDim& r, const RuleInput& in) { return reduction(r.dim, r.keepdim, in); }
Out family_f(const ops::VarCorrection& r, const RuleInput& in) { return reduction(r.dim, r.keepdim, in); }
Out family_f(const ops::VarMeanCorrection& r, const RuleInput& in) { return reduction(r.dim, r.keepdim, in, 2); }

// G

Out family_g(const ops::Mm&, const RuleInput& in) {
  const auto& lhs = in.sizes[0];
  const auto& rhs = in.sizes[1];
  // Both ranks are checked before any entry is read, since the comparison and the result index the
  // lists directly.
  NPU_ENSURE_EQ(lhs.size(), std::size_t{2}, "lhs_shape.len()", "2");
  NPU_ENSURE_EQ(rhs.size(), std::size_t{2}, "rhs_shape.len()", "2");
  // The inner sizes must be equal, and a 1 is not stretched: [2, 3] with [3, 4] gives [2, 4].
  NPU_ENSURE_EQ(lhs[1], rhs[0], "lhs_shape[1]", "rhs_shape[0]");
  return std::vector<SizeList>{{lhs[0], rhs[1]}};
}

Out family_g(const ops::Bmm&, const RuleInput& in) {
  const auto& lhs = in.sizes[0];
  const auto& rhs = in.sizes[1];
  NPU_ENSURE_EQ(lhs.size(), std::size_t{3}, "lhs_shape.len()", "3");
  NPU_ENSURE_EQ(rhs.size(), std::size_t{3}, "rhs_shape.len()", "3");
  NPU_ENSURE_EQ(lhs[2], rhs[1], "lhs_shape[2]", "rhs_shape[1]");
  // The batch sizes must match exactly as well; a batch of 1 is not broadcast. [5, 2, 3] with [5,
  // 3, 4] gives [5, 2, 4].
  NPU_ENSURE_EQ(lhs[0], rhs[0], "lhs_shape[0]", "rhs_shape[0]");
  return std::vector<SizeList>{{lhs[0], lhs[1], rhs[2]}};
}

// H

Out family_h(const ops::Cat& r, const RuleInput& in) {
  // The tensors to join are named in the operator's own field and looked up in the map, so the
  // separate input list has to be empty.
  NPU_ENSURE_MSG(in.sizes.empty(), "Input tensors of `Aten::Cat` must be empty");
  NPU_ENSURE_MSG(!r.tensors.empty(), "Cat tensors should not be empty");
  const auto* first = NPU_TRY(in.map.try_get(r.tensors[0]));
  // The first tensor fixes the rank and every size except the one on the concatenation axis. The
  // axis is resolved against this rank once and then used for all the tensors.
  SizeList out = shape::dims(first->shape);
  const auto d = NPU_TRY(axis(r.dim, out.size()));
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < r.tensors.size(); ++i) {
    const auto* t = NPU_TRY(in.map.try_get(r.tensors[i]));
    const auto n = shape::ndim(t->shape);
    // This check must come before the size on axis `d` is read, because a later tensor may have a
    // lower rank than the first.
    if (d >= n) {
      NPU_BAIL("Cat tensor {} has {} dimensions, fewer than the concatenation axis {} needs", i, n, d);
    }
    // Unsigned addition would wrap silently, so each step is checked. Joining [2, 3] and [4, 3] on
    // axis 0 adds 2 and 4 and gives [6, 3].
    auto next = base::checked_add(sum, shape::index(t->shape, d));
    if (!next) return overflow("Cat size sum");
    sum = *next;
  }
  out[d] = sum;
  return single_output(std::move(out));
}

// P

namespace {

// Broadcasting goes one way only: `src` may stretch to `self`, never the reverse, and the output
// has the sizes of `self`. A source [3] or [1, 3] fits [2, 3], but a source [2, 3] does not fit
// [3].
Out copy_rule(const RuleInput& in) {
  const auto& self = in.sizes[0];
  const auto& src = in.sizes[1];
  // A source with more axes than `self` must fail before the loop, where the index into `self`,
  // counted from the back, would otherwise drop below zero.
  bool fits = src.size() <= self.size();
  for (std::size_t i = 0; fits && i < src.size(); ++i) {
    const auto s = src[src.size() - 1 - i];
    fits = s == 1 || s == self[self.size() - 1 - i];
  }
  NPU_ENSURE_MSG(fits, "incompatible shape: {}, {}", size_list_text(self), size_list_text(src));
  return std::vector<SizeList>{self};
}

}  // namespace

Out family_p(const ops::Copy&, const RuleInput& in) { return copy_rule(in); }
Out family_p(const ops::Copy_&, const RuleInput& in) { return copy_rule(in); }

}  // namespace shape_rules

// ---------------------------------------------------------------------------
// The shared functions.

base::Result<std::vector<SizeList>> expected_output_shapes(const AtenOperator& op,
                                                           std::span<const tensor::TensorIndex> inputs,
                                                           const tensor::TensorMap& map, std::size_t output_limit) {
  std::vector<SizeList> sizes;
  sizes.reserve(inputs.size());
  // A lookup that fails ends the call here, before a rule is chosen.
  for (auto index : inputs) sizes.push_back(shape::dims(NPU_TRY(map.try_get(index))->shape));
  return shape_rules::dispatch_shape_rule(op, shape_rules::RuleInput{op, sizes, map, output_limit});
}

// For callers that already hold the tensors; each pointer is dereferenced and must not be null.
// The map is still needed, because the concatenation rule looks up its own tensors in it.
base::Result<std::vector<SizeList>> expected_output_shapes(const AtenOperator& op,
                                                           std::span<const tensor::TensorLike* const> inputs,
                                                           const tensor::TensorMap& map, std::size_t output_limit) {
  std::vector<SizeList> sizes;
  sizes.reserve(inputs.size());
  for (const auto* t : inputs) sizes.push_back(shape::dims(t->shape));
  return shape_rules::dispatch_shape_rule(op, shape_rules::RuleInput{op, sizes, map, output_limit});
}

// Lists are aligned at their last axis and missing leading axes count as 1: [4, 1, 3] with [2, 3]
// gives [4, 2, 3]. No lists at all and a conflict both give an empty optional.
std::optional<SizeList> broadcast_shapes(std::span<const SizeList> lists) {
  if (lists.empty()) return std::nullopt;
  std::size_t n = 0;
  for (const auto& l : lists) n = std::max(n, l.size());
  SizeList out(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& l : lists) {
      // The list has no entry for this leading axis. The test adds instead of forming `n -
      // l.size()` and subtracting it from `i`, which could go below zero in unsigned arithmetic.
      if (i + l.size() < n) continue;
      const auto s = l[i + l.size() - n];
      if (s == 1) continue;
      // Ones are skipped above, so a 1 here means that no list has set this axis yet. Zero is an
      // ordinary size: 0 with 1 gives 0, while 0 with 3 is a conflict.
      if (out[i] == 1) {
        out[i] = s;
      } else if (out[i] != s) {
        return std::nullopt;
      }
    }
  }
  return out;
}

// An absent dim means every axis, but a dim list that is present and empty gives no axes, so the
// reduction then leaves the sizes unchanged.
base::Result<std::vector<std::uint64_t>> reduce_axes(const std::optional<std::vector<std::int64_t>>& dim,
                                                     std::size_t rank) {
  std::vector<std::uint64_t> out;
  if (!dim) {
    out.reserve(rank);
    for (std::size_t i = 0; i < rank; ++i) out.push_back(i);
    return out;
  }
  out.reserve(dim->size());
  for (auto entry : *dim) out.push_back(NPU_TRY(shape_rules::axis(entry, rank)));
  return out;
}

base::Result<SizeList> arange_length(const AtenScalar& start, const AtenScalar& end, const AtenScalar& step) {
  const auto* s = start.get_if<AtenScalar::Int>();
  NPU_ENSURE_MSG(s, "start should be an integer");
  const auto* e = end.get_if<AtenScalar::Int>();
  NPU_ENSURE_MSG(e, "end should be an integer");
  const auto* st = step.get_if<AtenScalar::Int>();
  NPU_ENSURE_MSG(st, "step should be an integer");
  NPU_ENSURE_MSG(st->value != 0, "arange step should not be 0");
  // The distance in 128 bits, so that no pair of 64-bit bounds overflows.
  const __int128 distance = static_cast<__int128>(e->value) - static_cast<__int128>(s->value);
  const __int128 by = st->value;
  // Start and end must lie apart in the direction of the step. A distance of 0 is let through for
  // either sign of the step and gives a length of 0.
  if (distance != 0 && ((distance < 0) != (by < 0))) {
    NPU_BAIL("arange length is negative: start {}, end {}, step {}", s->value, e->value, st->value);
  }
  // Ceiling of a non-negative quotient: both have the same sign here.
  const __int128 a = distance < 0 ? -distance : distance;
  const __int128 b = by < 0 ? -by : by;
  // Adding `b - 1` rounds up: from 0 to 10 by 3 is (10 + 2) / 3 = 4, and from 10 to 0 by -3 gives
  // the same. The distance is at most 2^64 - 1 and the divisor at least 1, so the result fits the
  // cast.
  return SizeList{static_cast<std::uint64_t>((a + b - 1) / b)};
}

// Bounds outside the axis are clamped, not refused. For size 5, start -3 and end 9 become 2 and 5.
// A range that is empty or reversed, such as 4 to 2, always comes back as 0 and 0.
std::pair<std::int64_t, std::int64_t> normalize_slice_range(std::optional<std::int64_t> start,
                                                            std::optional<std::int64_t> end, std::int64_t size) {
  const auto clamp = [size](std::int64_t v) -> std::int64_t {
    // This test comes first so that adding the size to a negative bound below cannot give a
    // negative position. Exactly `-size` passes on and becomes 0.
    if (v < -size) return 0;
    if (v < 0) return v + size;
    if (v > size) return size;
    return v;
  };
  const auto begin = clamp(start.value_or(0));
  const auto stop = clamp(end.value_or(size));
  if (begin < stop) return {begin, stop};
  return {0, 0};
}

std::string size_list_text(std::span<const std::uint64_t> sizes) {
  std::string out = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]);
  }
  out += "]";
  return out;
}

}  // namespace npu::aten
