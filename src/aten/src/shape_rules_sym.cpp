// The output-shape rules over symbolic sizes: the families read symbolically
// and the rules of the symbolic twins.
#include <algorithm>
#include <functional>
#include <string>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/shape/queries.hpp"
#include "npu/symbolic/utils.hpp"
#include "shape_families.hpp"

namespace npu::aten {

using symbolic::BinOpKind;
using symbolic::SymExpr;

namespace shape_rules {

namespace {

// A field value as a size: a negative one is never a size.
base::Result<SymExpr> sym_const_size(std::int64_t value) {
  // Called only for its refusal; the unsigned result is dropped and the constant is built from the
  // signed value.
  NPU_TRY(to_size(value));
  return SymExpr::constant(value);
}

// A symbolic field entry as a size: a negative constant is refused.
base::Result<SymExpr> sym_size(const SymExpr& value) {
  // An expression that is not a constant passes, since its sign cannot be read here.
  if (auto c = value.as_const(); c && *c < 0) return conversion_error();
  return value;
}

// One shared constant, built on first use, serves both as a value to store and as the operand
// wherever a size is compared with 1. It is returned by reference, so asking for it copies
// nothing.
const SymExpr& sym_one() {
  static const SymExpr one = SymExpr::constant(1);
  return one;
}

// The comparison message of two values of different types.
template <class A, class B>
base::Unexpected sym_mismatch(std::string_view message, std::string_view left_text, const A& left,
                          std::string_view right_text, const B& right) {
  // The finished text goes in as an argument and not as the format itself, so braces inside a
  // printed expression are not taken for placeholders.
  return base::Unexpected(
      NPU_ERR("{}", base::detail::comparison_failed_text(message, left_text, left, right_text, right, "!=")));
}

// The projection hands each size to the fold unchanged. `sym_view` calls the same fold with a
// projection that replaces some entries. The product can fail, so callers have to pass the error
// on.
base::Result<SymExpr> sym_product(std::span<const SymExpr> sizes) {
  return SymExpr::try_fold_binop_by(BinOpKind::Mul, sizes, [](const SymExpr& s) -> const SymExpr& { return s; });
}

// As over concrete sizes, `d` must already be in range. The list is a copy, so the rule's input is
// not touched.
SymSizeList sym_keep_or_remove(SymSizeList sizes, std::size_t d, bool keepdim) {
  if (keepdim) {
    sizes[d] = sym_one();
  } else {
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(d));
  }
  return sizes;
}

}  // namespace

SymOut same_as_input0(const SymRuleInput& in) { return single_output(in.sizes[0]); }

SymOut broadcast_rule(const SymRuleInput& in) {
  auto result = broadcast_sym_shapes(in.sizes);
  // The message reads two or three lists directly. That holds for a conflict, which needs at least
  // two of them.
  if (!result) {
    if (in.sizes.size() == 3) {
      NPU_BAIL("incompatible shapes: {},  {}, {}", sym_size_list_text(in.sizes[0]), sym_size_list_text(in.sizes[1]),
               sym_size_list_text(in.sizes[2]));
    }
    NPU_BAIL("incompatible shapes: {},  {}", sym_size_list_text(in.sizes[0]), sym_size_list_text(in.sizes[1]));
  }
  return one(std::move(*result));
}

// C

SymOut family_c(const ops::ScalarTensor&, const SymRuleInput& in) {
  NPU_ENSURE_MSG(in.sizes.empty(), "Input tensors of `Aten::ScalarTensor` must be empty");
  return std::vector<SymSizeList>{SymSizeList{}};
}

// D

namespace {

// The size field holds plain integers, so every entry of the output is a constant expression
// although the rule is symbolic.
SymOut sym_creation(const std::vector<std::int64_t>& size, const SymRuleInput& in) {
  NPU_ENSURE_MSG(in.sizes.empty(), "Input tensors of `{}` must be empty", base::debug_string(in.op));
  SymSizeList out;
  out.reserve(size.size());
  for (auto entry : size) out.push_back(NPU_TRY(sym_const_size(entry)));
  return one(std::move(out));
}

// The bounds are concrete here, so `arange_length` does the work and its refusals apply: bounds
// that are not integers, a zero step and a negative length. Only the finished length is turned
// into an expression, a step that can fail too. The twins with symbolic bounds use
// `sym_arange_length` instead.
SymOut sym_arange(const AtenScalar& start, const AtenScalar& end, const AtenScalar& step) {
  const auto length = NPU_TRY(arange_length(start, end, step));
  return one(NPU_TRY(SymExpr::from_usizes(length)));
}

}  // namespace

SymOut family_d(const ops::EmptyMemoryFormat& r, const SymRuleInput& in) { return sym_creation(r.size, in); }
SymOut family_d(const ops::Full& r, const SymRuleInput& in) { return sym_creation(r.size, in); }
SymOut family_d(const ops::Rand& r, const SymRuleInput& in) { return sym_creation(r.size, in); }
SymOut family_d(const ops::Randn& r, const SymRuleInput& in) { return sym_creation(r.size, in); }
SymOut family_d(const ops::Randperm& r, const SymRuleInput&) { return one({NPU_TRY(sym_const_size(r.n))}); }
SymOut family_d(const ops::Arange& r, const SymRuleInput&) {
  return sym_arange(AtenScalar::integer(0), r.end, AtenScalar::integer(1));
}
SymOut family_d(const ops::ArangeStart& r, const SymRuleInput&) {
  return sym_arange(r.start, r.end, AtenScalar::integer(1));
}
SymOut family_d(const ops::ArangeStartStep& r, const SymRuleInput&) { return sym_arange(r.start, r.end, r.step); }

// E

namespace {

SymOut sym_one_axis(std::int64_t dim, bool keepdim, const SymRuleInput& in, std::size_t outputs = 1) {
  // The rank is a plain number even when the sizes are symbolic, so the axis is resolved by the
  // same helper as in the concrete rules.
  const auto d = NPU_TRY(axis(dim, in.sizes[0].size()));
  return std::vector<SymSizeList>(outputs, sym_keep_or_remove(in.sizes[0], d, keepdim));
}

SymOut sym_arg_reduction(const std::optional<std::int64_t>& dim, bool keepdim, const SymRuleInput& in) {
  if (dim) return sym_one_axis(*dim, keepdim, in);
  // With no dim the whole input is reduced, to a 1 for each axis or to rank 0; no input size has
  // to be known for that.
  return one(keepdim ? SymSizeList(in.sizes[0].size(), sym_one()) : SymSizeList{});
}

}  // namespace

SymOut family_e(const ops::AnyDim& r, const SymRuleInput& in) { return sym_one_axis(r.dim, r.keepdim, in); }
// As over concrete sizes: values and indices.
SymOut family_e(const ops::MaxDim& r, const SymRuleInput& in) { return sym_one_axis(r.dim, r.keepdim, in, 2); }
SymOut family_e(const ops::MinDim& r, const SymRuleInput& in) { return sym_one_axis(r.dim, r.keepdim, in, 2); }
SymOut family_e(const ops::ProdDimInt& r, const SymRuleInput& in) { return sym_one_axis(r.dim, r.keepdim, in); }
SymOut family_e(const ops::Argmax& r, const SymRuleInput& in) { return sym_arg_reduction(r.dim, r.keepdim, in); }
SymOut family_e(const ops::Argmin& r, const SymRuleInput& in) { return sym_arg_reduction(r.dim, r.keepdim, in); }

// F

namespace {

SymOut sym_reduction(const std::optional<std::vector<std::int64_t>>& dim, bool keepdim, const SymRuleInput& in,
                 std::size_t outputs = 1) {
  const auto& input = in.sizes[0];
  // The axes depend on the rank alone, so this step is shared with the concrete rule.
  auto axes = NPU_TRY(reduce_axes(dim, input.size()));
  SymSizeList out = input;
  if (keepdim) {
    for (auto a : axes) out[a] = sym_one();
  } else {
    // Sorted and then removed from the back, so that an erase never shifts an axis still to be
    // removed. For [N, 3, M] and axes 2 and 0, M goes first and then N, leaving [3].
    std::sort(axes.begin(), axes.end());
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
      // A repeated axis can point past the list once it has been shortened; without this check the
      // erase would go out of range.
      if (*it >= out.size()) {
        NPU_BAIL("reduction axis {} is repeated beyond the rank {} of {}", *it, out.size(), sym_size_list_text(input));
      }
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
  return std::vector<SymSizeList>(outputs, std::move(out));
}

}  // namespace

SymOut family_f(const ops::Amax& r, const SymRuleInput& in) { return sym_reduction(r.dim, r.keepdim, in); }
SymOut family_f(const ops::Amin& r, const SymRuleInput& in) { return sym_reduction(r.dim, r.keepdim, in); }
SymOut family_f(const ops::MeanDim& r, const SymRuleInput& in) { return sym_reduction(r.dim, r.keepdim, in); }
SymOut family_f(const ops::SumDimIntList& r, const SymRuleInput& in) { return sym_reduction(r.dim, r.keepdim, in); }
SymOut family_f(const ops::VarDim& r, const SymRuleInput& in) { return sym_reduction(r.dim, r.keepdim, in); }
SymOut family_f(const ops::VarCorrection& r, const SymRuleInput& in) { return sym_reduction(r.dim, r.keepdim, in); }
SymOut family_f(const ops::VarMeanCorrection& r, const SymRuleInput& in) {
  return sym_reduction(r.dim, r.keepdim, in, 2);
}

// G

SymOut family_g(const ops::Mm&, const SymRuleInput& in) {
  const auto& lhs = in.sizes[0];
  const auto& rhs = in.sizes[1];
  NPU_ENSURE_EQ(lhs.size(), std::size_t{2}, "lhs_shape.len()", "2");
  NPU_ENSURE_EQ(rhs.size(), std::size_t{2}, "rhs_shape.len()", "2");
  // The inner sizes have to compare equal as expressions. An lhs [N, 8] with an rhs [8, M] gives
  // [N, M].
  NPU_ENSURE_EQ(lhs[1], rhs[0], "lhs_shape[1]", "rhs_shape[0]");
  return one({lhs[0], rhs[1]});
}

SymOut family_g(const ops::Bmm&, const SymRuleInput& in) {
  const auto& lhs = in.sizes[0];
  const auto& rhs = in.sizes[1];
  NPU_ENSURE_EQ(lhs.size(), std::size_t{3}, "lhs_shape.len()", "3");
  NPU_ENSURE_EQ(rhs.size(), std::size_t{3}, "rhs_shape.len()", "3");
  NPU_ENSURE_EQ(lhs[2], rhs[1], "lhs_shape[2]", "rhs_shape[1]");
  // The batch size must be the same expression on both sides, and a batch of 1 is not stretched to
  // the other.
  NPU_ENSURE_EQ(lhs[0], rhs[0], "lhs_shape[0]", "rhs_shape[0]");
  return one({lhs[0], lhs[1], rhs[2]});
}

// H

SymOut family_h(const ops::Cat& r, const SymRuleInput& in) {
  NPU_ENSURE_MSG(in.sizes.empty(), "Input tensors of `Aten::Cat` must be empty");
  NPU_ENSURE_MSG(!r.tensors.empty(), "Cat tensors should not be empty");
  // All the tensors are looked up in one go, so a failed lookup is reported before the axis is
  // resolved or a rank is checked.
  const auto tensors = NPU_TRY(tensor::try_tensor_refs(in.map, r.tensors));
  SymSizeList out = shape::to_symbolic_sizes(tensors[0]->shape);
  const auto d = NPU_TRY(axis(r.dim, out.size()));
  // This pass only checks ranks. It must finish before the fold below, which reads the size on
  // axis `d` of every tensor.
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto n = shape::ndim(tensors[i]->shape);
    if (d >= n) {
      NPU_BAIL("Cat tensor {} has {} dimensions, fewer than the concatenation axis {} needs", i, n, d);
    }
  }
  // Only the concatenation axis changes; the other sizes stay those of the first tensor. Joining
  // [N, 4] and [M, 4] on axis 0 gives the sum of N and M, then 4.
  out[d] = NPU_TRY(tensor::sym_size_fold(in.map, r.tensors, d, BinOpKind::Add));
  return one(std::move(out));
}

// M

namespace {

// The view rule over integer entries.
SymOut sym_view(const std::vector<std::int64_t>& size, const SymRuleInput& in) {
  // The number of elements of the input, which the requested sizes have to reproduce exactly. A
  // single -1 may be worked out from it; two would leave the split between them open.
  const auto volume = NPU_TRY(sym_product(in.sizes[0]));
  const auto minus_ones = std::count(size.begin(), size.end(), std::int64_t{-1});
  NPU_ENSURE_MSG(minus_ones <= 1, "View size should have at most one value of -1");
  if (minus_ones == 0) {
    std::int64_t p = 1;
    for (auto s : size) {
      // Signed overflow is undefined in C++, so each multiplication is checked first.
      auto next = base::checked_mul(p, s);
      if (!next) return overflow("View size product");
      p = *next;
    }
    // With no -1 the requested product is a plain number, so the volume must be that same
    // constant. Viewing [N, 4] as [8, 4] is refused while N is unknown.
    if (!volume.is_const_value(p)) {
      return sym_mismatch("View size should have the same number of elements as the input tensor", "input_size", volume,
                      "size.iter().cloned().product::<i64>() as isize", p);
    }
    SymSizeList out;
    out.reserve(size.size());
    // The product alone does not rule out negative entries: [-2, -3] multiplies to 6 and would
    // match an input of 6 elements. The check on each entry refuses it here.
    for (auto s : size) out.push_back(NPU_TRY(sym_const_size(s)));
    return one(std::move(out));
  }
  std::int64_t known = 1;
  for (auto s : size) {
    // The product covers the known entries only. It starts at 1, so a view of just [-1] takes the
    // whole volume.
    if (s == -1) continue;
    // Refuses every other negative entry before it enters the product. The output loop below can
    // then build its constants without a second check.
    NPU_TRY(to_size(s));
    auto next = base::checked_mul(known, s);
    if (!next) return overflow("View size product");
    known = *next;
  }
  const auto k = SymExpr::constant(known);
  // The division must come out exactly, or no size can take the place of the -1. Viewing [2, 6] as
  // [3, -1] divides 12 by 3 and gives [3, 4]; with [5, -1] there is no exact result.
  auto inferred = SymExpr::checked_div(volume, k);
  if (!inferred) NPU_BAIL("Cannot exact_div {} by {}", base::debug_string(volume), base::debug_string(k));
  SymSizeList out;
  out.reserve(size.size());
  for (auto s : size) out.push_back(s == -1 ? *inferred : SymExpr::constant(s));
  return one(std::move(out));
}

SymOut sym_view(const std::vector<SymExpr>& size, const SymRuleInput& in) {
  const auto volume = NPU_TRY(sym_product(in.sizes[0]));
  // Only an entry that is the constant -1 asks for inference; a symbol is always taken as a size.
  const auto minus_ones = std::count_if(size.begin(), size.end(), [](const SymExpr& s) { return s.is_const_value(-1); });
  NPU_ENSURE_MSG(minus_ones <= 1, "View size should have at most one value of -1");
  for (const auto& s : size) {
    // The -1 is left out because `sym_size` refuses negative constants. Running this before the
    // products keeps two negative constants from cancelling each other.
    if (!s.is_const_value(-1)) NPU_TRY(sym_size(s));
  }
  if (minus_ones == 0) {
    const auto p = NPU_TRY(sym_product(size));
    // Both sides are products of expressions, so a symbol may appear in each. The view is accepted
    // only if the two products compare equal.
    if (!(p == volume)) {
      return sym_mismatch("View size should have the same number of elements as the input tensor", "input_size", volume,
                      "size.iter().cloned().product::<SymExpr>()", p);
    }
    return one(size);
  }
  // The -1 enters the product as 1, so `k` is the product of the known entries alone and the sign
  // of the placeholder cannot reach the division.
  const auto k = NPU_TRY(SymExpr::try_fold_binop_by(BinOpKind::Mul, size, [](const SymExpr& s) {
    return s.is_const_value(-1) ? sym_one() : s;
  }));
  auto inferred = SymExpr::checked_div(volume, k);
  if (!inferred) NPU_BAIL("Cannot exact_div {} by {}", base::debug_string(volume), base::debug_string(k));
  SymSizeList out;
  out.reserve(size.size());
  // The inferred size takes the position of the -1; the other entries go out as they were given.
  for (const auto& s : size) out.push_back(s.is_const_value(-1) ? *inferred : s);
  return one(std::move(out));
}

// The expand rule: leading entries new, a -1 keeps the input's size.
template <class Entry, class ToSize, class IsKeep>
SymOut sym_expand(const std::vector<Entry>& size, const SymRuleInput& in, ToSize&& to_sym, IsKeep&& keeps) {
  const auto& input = in.sizes[0];
  // Must come before the subtraction below, which is unsigned and would wrap to a huge count of
  // new axes.
  if (size.size() < input.size()) {
    NPU_BAIL("Expand size has {} entries, fewer than the input's {} dimensions", size.size(), input.size());
  }
  const auto k = size.size() - input.size();
  SymSizeList out;
  out.reserve(size.size());
  // These axes do not exist in the input, so a -1 has no size to keep; it goes through `to_sym`
  // and is refused as a negative size.
  for (std::size_t i = 0; i < k; ++i) out.push_back(NPU_TRY(to_sym(size[i])));
  // The remaining entries line up with the input from its first axis on. An input [3, 1] with the
  // size [2, -1, 4] has k = 1: the 2 is new, the -1 keeps the 3, and the 4 takes the last place,
  // giving [2, 3, 4].
  for (std::size_t i = 0; i < input.size(); ++i) {
    out.push_back(keeps(size[k + i]) ? input[i] : NPU_TRY(to_sym(size[k + i])));
  }
  return one(std::move(out));
}

SymOut sym_int_expand(const std::vector<std::int64_t>& size, const SymRuleInput& in) {
  // The integer and the symbolic form share the template; they differ only in how an entry becomes
  // a size and how a -1 is recognised.
  return sym_expand(size, in, sym_const_size, [](std::int64_t s) { return s == -1; });
}

SymOut sym_expand(const std::vector<SymExpr>& size, const SymRuleInput& in) {
  // The four arguments select the template above, so this is not a call to itself.
  return sym_expand(size, in, sym_size, [](const SymExpr& s) { return s.is_const_value(-1); });
}

// Positions past the length of `dims` keep the input's own size.
SymOut sym_permute(const std::vector<std::int64_t>& dims, const SymRuleInput& in) {
  const auto& input = in.sizes[0];
  if (dims.size() > input.size()) {
    NPU_BAIL("Permute dims has {} entries, more than the input's {} dimensions", dims.size(), input.size());
  }
  // Starting from a copy is what lets a shorter `dims` leave the later positions in place.
  SymSizeList out = input;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // Entries do not go through `axis`: a negative one is refused outright. The sign is tested
    // before the cast, which would otherwise turn it into a large unsigned number.
    if (dims[i] < 0 || static_cast<std::uint64_t>(dims[i]) >= input.size()) {
      NPU_BAIL("Permute dims entry {} is outside 0..{}", dims[i], input.size());
    }
    // Reads from `input` and not from `out`, whose earlier entries are already overwritten. [2, 3,
    // 4] with dims [2, 0, 1] gives [4, 2, 3].
    out[i] = input[static_cast<std::size_t>(dims[i])];
  }
  return one(std::move(out));
}

SymOut sym_unsqueeze(std::int64_t dim, const SymRuleInput& in) {
  SymSizeList out = in.sizes[0];
  // A new axis can also go after the last one, so there is one more place than there are axes: a
  // rank of 2 offers the positions 0, 1 and 2. The largest inserts at the end of the list.
  const auto d = NPU_TRY(axis(dim, out.size() + 1));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(d), sym_one());
  return one(std::move(out));
}

SymOut sym_squeeze(std::int64_t dim, const SymRuleInput& in) {
  SymSizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(dim, out.size()));
  // An axis that does not compare equal to 1 stays, and this is not an error. [N, 1] loses its
  // last axis for dim 1 and is unchanged for dim 0, since N is not known to be 1.
  if (out[d] == sym_one()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(d));
  return one(std::move(out));
}

// N

SymOut sym_select(std::int64_t dim, const SymRuleInput& in) {
  SymSizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(dim, out.size()));
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(d));
  return one(std::move(out));
}

// The slice rule; SliceTensor's bounds and step enter as constants.
SymOut sym_slice(std::int64_t dim, const std::optional<SymExpr>& start, const std::optional<SymExpr>& end,
             const SymExpr& step, const SymRuleInput& in) {
  SymSizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(dim, out.size()));
  // The bounds are normalized against the size of the sliced axis, which may itself be symbolic.
  // What comes back are two expressions, and their difference is the length before the step is
  // applied.
  const auto [begin, stop] = NPU_TRY(symbolic::normalize_slice(start, end, out[d]));
  const auto length = SymExpr::sub(stop, begin);
  const auto step_value = step.as_const();
  // Symbols may cancel in the difference, so a constant length can arise even on a symbolic axis.
  // This branch can then round up with plain integers, but it also needs the step as a plain
  // number.
  if (const auto n = length.as_const()) {
    if (*n < 0) return conversion_error();
    const auto by = NPU_TRY(step.to_usize());
    // Has to come before the division and the remainder below.
    NPU_ENSURE_MSG(by != 0, "Slice step should not be 0");
    // Without the sum of the ceiling, which could overflow.
    const auto len = static_cast<std::uint64_t>(*n);
    // One more element is counted if the step does not divide the length: 7 by 3 is 2 with
    // remainder 1 and gives 3, while 6 by 3 gives 2.
    out[d] = SymExpr::constant(static_cast<std::int64_t>(len / by + (len % by != 0 ? 1 : 0)));
    return one(std::move(out));
  }
  // From here on the length is symbolic. A step with a known value is held to the same rules as
  // above, and a symbolic step goes on to the division.
  if (step_value && *step_value < 0) return conversion_error();
  NPU_ENSURE_MSG(!step.is_const_value(0), "Slice step should not be 0");
  auto [q, r] = SymExpr::div_rem(length, step);
  // A symbolic length is not rounded up. The remainder has to be the constant 0, otherwise the
  // slice is refused, even if some values of the symbols would divide evenly.
  if (!r.is_const_value(0)) {
    // A step with a known value is printed as a number, a symbolic one through its debug text.
    const std::string prefix = step_value ? fmt::format("Cannot divide {} by {}", base::debug_string(length), *step_value)
                                          : fmt::format("Cannot divide {} by {}", base::debug_string(length),
                                                        base::debug_string(step));
    return sym_mismatch(prefix, "remainder", r, "0", 0);
  }
  out[d] = std::move(q);
  return one(std::move(out));
}

// An absent bound stays absent rather than becoming a constant, so that `normalize_slice` can tell
// it from one that was given.
std::optional<SymExpr> sym_constant_bound(const std::optional<std::int64_t>& bound) {
  if (!bound) return std::nullopt;
  return SymExpr::constant(*bound);
}

}  // namespace

SymOut family_m(const ops::View& r, const SymRuleInput& in) { return sym_view(r.size, in); }
SymOut family_m(const ops::ViewCopy& r, const SymRuleInput& in) { return sym_view(r.size, in); }
SymOut family_m(const ops::Expand& r, const SymRuleInput& in) { return sym_int_expand(r.size, in); }
SymOut family_m(const ops::ExpandCopy& r, const SymRuleInput& in) { return sym_int_expand(r.size, in); }
SymOut family_m(const ops::Permute& r, const SymRuleInput& in) { return sym_permute(r.dims, in); }
SymOut family_m(const ops::PermuteCopy& r, const SymRuleInput& in) { return sym_permute(r.dims, in); }
SymOut family_m(const ops::TCopy&, const SymRuleInput& in) { return transposed_2d(in.sizes[0]); }
SymOut family_m(const ops::TransposeCopyInt& r, const SymRuleInput& in) {
  return swapped_axes(in.sizes[0], r.dim0, r.dim1);
}
SymOut family_m(const ops::Unsqueeze& r, const SymRuleInput& in) { return sym_unsqueeze(r.dim, in); }
SymOut family_m(const ops::UnsqueezeCopy& r, const SymRuleInput& in) { return sym_unsqueeze(r.dim, in); }
SymOut family_m(const ops::SqueezeDim& r, const SymRuleInput& in) { return sym_squeeze(r.dim, in); }
SymOut family_m(const ops::SqueezeCopyDim& r, const SymRuleInput& in) { return sym_squeeze(r.dim, in); }
SymOut family_m(const ops::SqueezeDims& r, const SymRuleInput& in) {
  // The shared helper is told what counts as a size of 1. A symbolic size that does not equal the
  // constant 1 is not treated as one.
  return squeezed_dims(in.sizes[0], r.dim, [](const SymExpr& size) { return size == sym_one(); });
}

SymOut family_n(const ops::SelectInt& r, const SymRuleInput& in) { return sym_select(r.dim, in); }
SymOut family_n(const ops::SelectCopyInt& r, const SymRuleInput& in) { return sym_select(r.dim, in); }
SymOut family_n(const ops::SliceTensor& r, const SymRuleInput& in) {
  return sym_slice(r.dim, sym_constant_bound(r.start), sym_constant_bound(r.end), SymExpr::constant(r.step), in);
}
SymOut family_n(const ops::SliceCopyTensor& r, const SymRuleInput& in) {
  return sym_slice(r.dim, sym_constant_bound(r.start), sym_constant_bound(r.end), SymExpr::constant(r.step), in);
}
SymOut family_n(const ops::IndexTensor& r, const SymRuleInput& in) {
  // The indexing logic is shared through this helper; the three callables supply what depends on
  // the kind of size: reading a shape, broadcasting lists and printing a list for a message.
  return one(NPU_TRY(index_tensor_sizes(
      r, in.sizes[0], in.map, [](const shape::Shape& s) { return shape::to_symbolic_sizes(s); },
      [](std::span<const SymSizeList> lists) { return broadcast_sym_shapes(lists); },
      [](const SymSizeList& l) { return sym_size_list_text(l); })));
}
SymOut family_n(const ops::Topk& r, const SymRuleInput& in) {
  SymSizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(r.dim, out.size()));
  // `k` replaces the size of the chosen axis, so that size may be symbolic. [10, N] with dim 1 and
  // k = 3 gives [10, 3], once for each of the two outputs.
  out[d] = NPU_TRY(sym_const_size(r.k));
  return std::vector<SymSizeList>(2, std::move(out));
}
// Sorting changes no size, so both outputs repeat the input's list.
SymOut family_n(const ops::Sort&, const SymRuleInput& in) { return std::vector<SymSizeList>(2, in.sizes[0]); }
// The output takes its sizes from the second input, not from the one that is read.
SymOut family_n(const ops::Gather&, const SymRuleInput& in) { return one(in.sizes[1]); }

SymOut family_o(const ops::UnbindCopyInt& r, const SymRuleInput& in) {
  const auto& input = in.sizes[0];
  const auto d = NPU_TRY(axis(r.dim, input.size()));
  // The size of the axis decides how many outputs there are, so it must have a plain value; the
  // other axes may stay symbolic. [3, N] on axis 0 gives three outputs of [N].
  const auto count = NPU_TRY(input[d].to_usize());
  // Checked before the result is built, so a very large axis cannot make the rule allocate that
  // many lists.
  if (count > in.output_limit) {
    NPU_BAIL("UnbindCopyInt gives {} outputs, more than the operator's {}", count, in.output_limit);
  }
  SymSizeList part = input;
  part.erase(part.begin() + static_cast<std::ptrdiff_t>(d));
  return std::vector<SymSizeList>(count, part);
}

// P

namespace {

SymOut sym_copy_rule(const SymRuleInput& in) {
  const auto& self = in.sizes[0];
  const auto& src = in.sizes[1];
  // Only `src` may stretch. The output is `self` unchanged, so no symbolic size has to be worked
  // out.
  NPU_ENSURE_MSG(is_sym_broadcastable_to(self, src), "incompatible shape: {}, {}", sym_size_list_text(self),
                 sym_size_list_text(src));
  return one(self);
}

}  // namespace

SymOut family_p(const ops::Copy&, const SymRuleInput& in) { return sym_copy_rule(in); }
SymOut family_p(const ops::Copy_&, const SymRuleInput& in) { return sym_copy_rule(in); }

// The twins

SymOut family_twin(const ops::SymArange& r, const SymRuleInput&) {
  // The missing start and step are filled in as 0 and 1, as in the concrete rule, here as
  // expressions.
  return one(NPU_TRY(sym_arange_length(SymExpr::constant(0), r.end, sym_one())));
}
SymOut family_twin(const ops::SymArangeStart& r, const SymRuleInput&) {
  return one(NPU_TRY(sym_arange_length(r.start, r.end, sym_one())));
}
SymOut family_twin(const ops::SymArangeStartStep& r, const SymRuleInput&) {
  return one(NPU_TRY(sym_arange_length(r.start, r.end, r.step)));
}
SymOut family_twin(const ops::SymExpand& r, const SymRuleInput& in) { return sym_expand(r.size, in); }
SymOut family_twin(const ops::SymExpandCopy& r, const SymRuleInput& in) { return sym_expand(r.size, in); }
SymOut family_twin(const ops::SymSliceTensor& r, const SymRuleInput& in) {
  // The bounds and the step are expressions already, so they go straight to the rule that
  // `SliceTensor` reaches through constants.
  return sym_slice(r.dim, r.start, r.end, r.step, in);
}
SymOut family_twin(const ops::SymSliceCopyTensor& r, const SymRuleInput& in) {
  return sym_slice(r.dim, r.start, r.end, r.step, in);
}
SymOut family_twin(const ops::SymView& r, const SymRuleInput& in) { return sym_view(r.size, in); }
SymOut family_twin(const ops::SymViewCopy& r, const SymRuleInput& in) { return sym_view(r.size, in); }
SymOut family_twin(const ops::SymFull& r, const SymRuleInput& in) {
  NPU_ENSURE_MSG(in.sizes.empty(), "Input tensors of `{}` must be empty", base::debug_string(in.op));
  // Run for the refusal alone. A -1 has nothing to be inferred from here and fails as a negative
  // constant; symbolic entries pass and go out as given.
  for (const auto& s : r.size) NPU_TRY(sym_size(s));
  return one(r.size);
}

}  // namespace shape_rules

// ---------------------------------------------------------------------------
// The shared functions.

base::Result<std::vector<SymSizeList>> expected_sym_output_shapes(const AtenOperator& op,
                                                                  std::span<const tensor::TensorIndex> inputs,
                                                                  const tensor::TensorMap& map,
                                                                  std::size_t output_limit) {
  // Turns the indices into tensor pointers and leaves the rest to the overload below, so both
  // entry points reach the rules in the same way.
  return expected_sym_output_shapes(op, NPU_TRY(tensor::try_tensor_refs(map, inputs)), map, output_limit);
}

base::Result<std::vector<SymSizeList>> expected_sym_output_shapes(const AtenOperator& op,
                                                                  std::span<const tensor::TensorLike* const> inputs,
                                                                  const tensor::TensorMap& map,
                                                                  std::size_t output_limit) {
  std::vector<SymSizeList> sizes;
  sizes.reserve(inputs.size());
  // Each pointer must be valid, as it is read without a check. The map is passed along as well,
  // because some rules look up tensors named in the operator's own fields.
  for (const auto* t : inputs) sizes.push_back(shape::to_symbolic_sizes(t->shape));
  return shape_rules::dispatch_sym_shape_rule(op, shape_rules::SymRuleInput{op, sizes, map, output_limit});
}

// The same alignment from the last axis as in `broadcast_shapes`, with equality of expressions in
// place of equality of numbers. [N, 1] with [4] gives [N, 4], while [N] with [4] is a conflict,
// because N is not known to be 4.
std::optional<SymSizeList> broadcast_sym_shapes(std::span<const SymSizeList> lists) {
  if (lists.empty()) return std::nullopt;
  std::size_t n = 0;
  for (const auto& l : lists) n = std::max(n, l.size());
  SymSizeList out(n, shape_rules::sym_one());
  for (std::size_t i = 0; i < n; ++i) {
    // Records whether a list has already set this axis; the first size other than 1 is taken and
    // every later one must equal it.
    bool taken = false;
    for (const auto& l : lists) {
      // This list is too short to have the axis. The sum is compared so that no unsigned
      // subtraction can go below zero.
      if (i + l.size() < n) continue;
      const auto& s = l[i + l.size() - n];
      if (s == shape_rules::sym_one()) continue;
      if (!taken) {
        out[i] = s;
        taken = true;
      } else if (!(out[i] == s)) {
        return std::nullopt;
      }
    }
  }
  return out;
}

// Compares from the last axis backwards. An empty `src` fits anything, and the length test first
// keeps the index into `self` from going below zero.
bool is_sym_broadcastable_to(std::span<const SymExpr> self, std::span<const SymExpr> src) {
  if (src.size() > self.size()) return false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const auto& s = src[src.size() - 1 - i];
    if (!(s == shape_rules::sym_one()) && !(s == self[self.size() - 1 - i])) return false;
  }
  return true;
}

base::Result<SymSizeList> sym_arange_length(const SymExpr& start, const SymExpr& end, const SymExpr& step) {
  // Only a step known to be 0 can be refused; a symbolic step passes. Unlike `arange_length`,
  // nothing here compares the direction of the step with the bounds.
  NPU_ENSURE_MSG(!step.is_const_value(0), "arange step should not be 0");
  // The distance is divided by the step and rounded up, the symbolic form of the same length
  // formula: with constants, 0 to 10 by 3 gives 4.
  return SymSizeList{SymExpr::div_ceil(SymExpr::sub(end, start), step)};
}

// Uses the same layout as `size_list_text`, so messages from both kinds of rule look alike; the
// entries are printed through their debug text.
std::string sym_size_list_text(std::span<const SymExpr> sizes) {
  std::string out = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_string(sizes[i]);
  }
  out += "]";
  return out;
}

}  // namespace npu::aten
