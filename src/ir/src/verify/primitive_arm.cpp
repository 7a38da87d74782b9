// The verifier arm of `Primitive` operators: the tensors' shape kinds and
// element types, the checks of the kind's check group (dispatched by the
// primitive table's generated `dispatch_checks`, one body per group below),
// then the output sizes against the kind's own shape rule.
//
// Validation runs this on every primitive operator, so the checks compare
// plain sizes where both sides are static and build symbolic sizes only for
// the dynamic shapes; texts are built only for a failure.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "npu/aten/shape_rules.hpp"
#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/small_vec.hpp"
#include "npu/ir/verify.hpp"
#include "npu/primitive/primitive.hpp"
#include "npu/primitive/primitive_ops_checks.hpp"
#include "npu/shape/queries.hpp"
#include "npu/symbolic/utils.hpp"

namespace npu::ir {

namespace {

using element::ElementKind;
using primitive::PrimitiveOperator;
using symbolic::SymExpr;
using tensor::TensorIndex;
using tensor::TensorLike;
namespace ops = primitive::ops;

// The output's place among the checker's tensors (inputs are 0, 1, 2).
constexpr std::size_t kOut = std::numeric_limits<std::size_t>::max();

// Only the raw kinds count as indices; `Int32`, which `check_fp_to_fxp` names as an output kind,
// does not.
bool is_index_kind(ElementKind k) { return k == ElementKind::RawInt32 || k == ElementKind::RawInt64; }

// Once `look_up` has applied this test to every tensor, a shape that is not an `UnlabeledShape`
// must be a `DynamicUnlabeledShape`. `check_slice` relies on that when it dereferences the dynamic
// record without a null test.
bool is_unlabeled_kind(const shape::Shape& s) {
  return s.record_if<shape::UnlabeledShape>() != nullptr || s.record_if<shape::DynamicUnlabeledShape>() != nullptr;
}

base::Unexpected axis_out_of_range() { return base::Unexpected(NPU_ERR("axis out of range")); }
base::Unexpected slice_index_error() { return base::Unexpected(NPU_ERR("slice index error")); }

// The operator's tensors, looked up once, and the checks the
// group bodies share. Tensors are named by their place: an input position
// or `kOut`; a body names only places its input count guarantees.
class PrimitiveChecker {
 public:
  // Construction only stores its arguments; the map, the index list and the operator are borrowed
  // and must outlive the checker. Until `look_up` has succeeded `in_` is empty and `out_` is null,
  // so none of the accessors that go through `tensor` may be used before it.
  PrimitiveChecker(const tensor::TensorMap& tensors, std::span<const TensorIndex> inputs, TensorIndex output,
                   const PrimitiveOperator& op)
      : tensors(tensors), inputs(inputs), output(output), op(op) {}

  // Every tensor's shape kind, inputs first, then every element type.
  base::Result<void> look_up() {
    for (TensorIndex index : inputs) {
      const TensorLike* t = NPU_TRY(tensors.try_get(index));
      // Shape kinds are tested during the lookup, while element types wait until every tensor, the
      // output included, has passed. A wrong shape kind on the output is therefore reported ahead
      // of a wrong type on the first input.
      NPU_TRY(unlabeled(*t));
      in_.push_back(t);
    }
    out_ = NPU_TRY(tensors.try_get(output));
    NPU_TRY(unlabeled(*out_));
    for (const TensorLike* t : in_) NPU_TRY(plain_type(*t));
    return plain_type(*out_);
  }

  // Guards the unchecked `in_[place]` in `tensor`: a body that names places 0 to n-1 depends on
  // this count having passed first.
  base::Result<void> input_count(std::size_t n) const {
    if (inputs.size() != n) NPU_BAIL("could not convert slice to array");
    return {};
  }

  TensorIndex index(std::size_t place) const { return place == kOut ? output : base::at(inputs, place); }
  const TensorLike& tensor(std::size_t place) const { return place == kOut ? *out_ : *in_[place]; }
  const shape::Shape& shape(std::size_t place) const { return tensor(place).shape; }
  ElementKind kind(std::size_t place) const { return tensor(place).element_type.kind(); }
  std::size_t ndim(std::size_t place) const { return shape::ndim(shape(place)); }

  // Equal types return at once. Unequal ones go to `ensure_same_type`, which gives the verdict and
  // the failure text, so the comparison here is only a shortcut.
  base::Result<void> same_type(std::size_t a, std::size_t b) const {
    if (tensor(a).element_type == tensor(b).element_type) return {};
    return ensure_same_type(tensors, index(a), index(b));
  }
  // The shortcut needs two static shapes of equal sizes. A dynamic side, or static sizes that
  // differ, goes to `ensure_same_dimension` for the verdict.
  base::Result<void> same_sizes(std::size_t a, std::size_t b) const {
    const auto* x = shape(a).record_if<shape::UnlabeledShape>();
    const auto* y = shape(b).record_if<shape::UnlabeledShape>();
    if (x != nullptr && y != nullptr && x->sizes == y->sizes) return {};
    return ensure_same_dimension(tensors, index(a), index(b));
  }
  // `axis` names an axis of the tensor at `place` (or, with `insertion`,
  // the place after its last).
  base::Result<void> axis_within(std::uint64_t axis, std::size_t place, bool insertion = false) const {
    const std::size_t rank = ndim(place);
    // For a tensor of rank 3, axis 3 is refused normally but accepted with `insertion`. A rank of
    // 0 has no valid axis at all, yet still accepts an insertion at 0.
    if (insertion ? axis > rank : axis >= rank) return axis_out_of_range();
    return {};
  }

  const tensor::TensorMap& tensors;
  std::span<const TensorIndex> inputs;
  TensorIndex output;
  const PrimitiveOperator& op;

 private:
  static base::Result<void> unlabeled(const TensorLike& t) {
    if (!is_unlabeled_kind(t.shape)) NPU_BAIL("input/output shape for primitive operators should be unlabeled shape");
    return {};
  }
  static base::Result<void> plain_type(const TensorLike& t) {
    if (is_checked_quantized_kind(t.element_type.kind())) {
      NPU_BAIL("input/output type for primitive operators should be raw integer / float / bool");
    }
    return {};
  }

  // `in_[i]` belongs to `inputs[i]`, because `look_up` appends in input order. The pointers are
  // borrowed from the tensor map.
  base::SmallVec<const TensorLike*, 4> in_;
  const TensorLike* out_ = nullptr;
};

// -- The check groups, one body each -------------------------------------------

template <class R>
base::Result<void> check_none(const PrimitiveChecker& c, const R&) {
  // The shape rule takes the first input's sizes.
  if (c.inputs.empty()) NPU_BAIL("input of primitive operator should not be empty");
  // Nothing else is compared for this group; the output sizes are settled by `check_output_shape`,
  // which runs after the dispatch.
  return {};
}

template <class R>
base::Result<void> check_compare(const PrimitiveChecker& c, const R&) {
  // Only the two inputs are tied together here. The output's element type is not compared with
  // theirs, since a comparison need not yield the type it compares.
  NPU_TRY(c.same_type(0, 1));
  return c.same_sizes(0, 1);
}

template <class R>
base::Result<void> check_binary(const PrimitiveChecker& c, const R&) {
  // Sizes come before types, the reverse of `check_compare`, which decides the failure reported
  // when both differ.
  NPU_TRY(c.same_sizes(0, 1));
  NPU_TRY(c.same_type(0, 1));
  return c.same_type(0, kOut);
}

template <class R>
base::Result<void> check_float_binary(const PrimitiveChecker& c, const R& r) {
  // `check_binary` ties the output's type to the inputs', so the float test on the output alone is
  // enough for all three tensors.
  NPU_TRY(check_binary(c, r));
  if (!element::is_float_kind(c.kind(kOut))) NPU_BAIL("output tensor should be float type");
  return {};
}

// Mul and Sub: the output has the inputs' type or the type they widen to.
template <class R>
base::Result<void> check_widening(const PrimitiveChecker& c, const R&) {
  NPU_TRY(c.same_sizes(0, 1));
  NPU_TRY(c.same_type(0, 1));
  const auto& lhs = c.tensor(0).element_type;
  const auto& out = c.tensor(kOut).element_type;
  if (lhs == out) return {};
  const std::array<element::ElementType, 2> types{lhs, c.tensor(1).element_type};
  // The operator's own type rule is consulted only when the output differs from the left input. No
  // answer from the rule and an answer other than the output's type both end in the failure below.
  const auto widened = primitive::output_element_type(c.op, types);
  if (widened.has_value() && *widened == out) return {};
  // `R::npu_variant` supplies the operator's name, so one body can word the failure for each
  // operator in the group.
  NPU_BAIL("Incompatible {} input element_types {}({}), {}({}) and output element_type {}({})", R::npu_variant,
           c.index(0).value, base::debug_string(lhs), c.index(1).value, base::debug_string(types[1]),
           c.index(kOut).value, base::debug_string(out));
}

template <class R>
base::Result<void> check_float_unary(const PrimitiveChecker& c, const R&) {
  NPU_TRY(c.same_sizes(0, kOut));
  // The float test sits on the input, and `same_type` then carries the requirement over to the
  // output.
  if (!element::is_float_kind(c.kind(0))) NPU_BAIL("input tensor should be float type");
  return c.same_type(0, kOut);
}

// Only the type is compared here, and integers are as welcome as floats; the sizes are left to
// `check_output_shape`.
base::Result<void> check_neg(const PrimitiveChecker& c, const ops::Neg&) { return c.same_type(0, kOut); }

// The one group that fixes both element types by name: input and output differ by design, so
// `same_type` cannot be used.
base::Result<void> check_fp_to_fxp(const PrimitiveChecker& c, const ops::FpToFxp&) {
  NPU_TRY(c.same_sizes(0, kOut));
  if (c.kind(0) != ElementKind::Float32) NPU_BAIL("input tensor should be f32");
  if (c.kind(kOut) != ElementKind::RawInt32 && c.kind(kOut) != ElementKind::Int32) {
    NPU_BAIL("output tensor should be i32");
  }
  return {};
}

base::Result<void> check_stride(const PrimitiveChecker& c, const ops::Stride& r) {
  NPU_TRY(c.same_type(0, kOut));
  NPU_TRY(c.axis_within(r.axis, 0));
  // A step of 0 is refused by the shape rule.
  if (r.step < 0) NPU_BAIL("step < 0 cases are not supported yet");
  return {};
}

base::Result<void> check_slide(const PrimitiveChecker& c, const ops::Slide& r) {
  NPU_TRY(c.same_type(0, kOut));
  return c.axis_within(r.axis, 0);
}

// Tile and SymTile insert a new axis, so the rank itself is a place.
template <class R>
base::Result<void> check_tile(const PrimitiveChecker& c, const R& r) {
  NPU_TRY(c.same_type(0, kOut));
  return c.axis_within(r.axis, 0, true);
}

base::Result<void> check_pad(const PrimitiveChecker& c, const ops::Pad& r) {
  NPU_TRY(c.same_type(0, kOut));
  return c.axis_within(r.axis, 0);
}

base::Result<void> check_permute(const PrimitiveChecker& c, const ops::Permute& r) {
  NPU_TRY(c.same_type(0, kOut));
  const auto& p = r.permutation;
  // Each of 0 to n-1 exactly once: the sorted copy is 0, 1, ..., n-1.
  std::vector<bool> seen(p.size(), false);
  bool is_permutation = true;
  for (std::uint64_t v : p) {
    // The range test must come first, as it protects the index into `seen`. {2, 0, 1} passes; {0,
    // 0, 1} stops at the second 0 and {0, 3, 1} stops at the 3.
    if (v >= p.size() || seen[static_cast<std::size_t>(v)]) {
      is_permutation = false;
      break;
    }
    seen[static_cast<std::size_t>(v)] = true;
  }
  // Sorting is kept for the failure path, where the two vectors give the message its values. The
  // list is known not to be a permutation here, so the comparison below cannot succeed.
  if (!is_permutation) {
    std::vector<std::uint64_t> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint64_t> expected(p.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    NPU_ENSURE_EQ_MSG(sorted, expected, "permutation.iter().copied().sorted().collect_vec()",
                      "(0..permutation.len()).collect_vec()", "wrong permutation input");
  }
  // The loop above only proves the list consistent with itself. {1, 0} is a valid permutation but
  // fails here on an input of rank 3.
  NPU_ENSURE_EQ(p.size(), c.ndim(0), "permutation.len()", "input_shapes[0].ndim()");
  return {};
}

// The operator is tested before the input count.
base::Result<void> check_reduce(const PrimitiveChecker& c, const ops::Reduce& r, std::size_t count) {
  using primitive::PrimitiveBinaryOp;
  // Because this comes ahead of the count, an unsupported operator is the reported failure even
  // when the number of inputs is wrong too.
  switch (r.op_kind) {
    case PrimitiveBinaryOp::Add:
    case PrimitiveBinaryOp::Mul:
    case PrimitiveBinaryOp::Max:
    case PrimitiveBinaryOp::Min:
      break;
    default:
      NPU_BAIL("unsupported operator for reduce");
  }
  NPU_TRY(c.input_count(count));
  NPU_TRY(c.same_type(0, kOut));
  for (std::uint64_t axis : r.axes) NPU_TRY(c.axis_within(axis, 0));
  return {};
}

base::Result<void> check_reshape(const PrimitiveChecker& c, const ops::Reshape& r) {
  NPU_TRY(c.same_type(0, kOut));
  const shape::Shape& out = c.shape(kOut);
  // A rank mismatch sets `equal` to false at once, which skips the loop, so `size_equals` is never
  // asked about an axis the output lacks.
  bool equal = r.sizes.size() == shape::ndim(out);
  for (std::size_t i = 0; equal && i < r.sizes.size(); ++i) equal = size_equals(out, i, SymExpr::constant(r.sizes[i]));
  if (!equal) {
    std::vector<SymExpr> sizes;
    sizes.reserve(r.sizes.size());
    for (std::int64_t s : r.sizes) sizes.push_back(SymExpr::constant(s));
    const auto got = NPU_TRY(symbolic_sizes_of(out));
    NPU_ENSURE_EQ(sizes, got, "sizes.iter().map(|&size| SymExpr::from(size)).collect_vec()",
                  "&output_tensor.shape.to_symbolic_sizes()");
  }
  // Matching the requested sizes says nothing about the input, so the element counts are compared
  // as well: 2x6 may become 3x4, both 12, but not 3x5.
  const std::uint64_t in_volume = NPU_TRY(shape::try_volume(c.shape(0)));
  const std::uint64_t out_volume = NPU_TRY(shape::try_volume(out));
  NPU_ENSURE_EQ(in_volume, out_volume, "input_tensor.shape.volume()", "output_tensor.shape.volume()");
  return {};
}

base::Result<void> check_sym_reshape(const PrimitiveChecker& c, const ops::SymReshape& r) {
  NPU_TRY(c.same_type(0, kOut));
  const shape::Shape& out = c.shape(kOut);
  bool equal = r.sizes.size() == shape::ndim(out);
  for (std::size_t i = 0; equal && i < r.sizes.size(); ++i) equal = size_equals(out, i, r.sizes[i]);
  if (!equal) {
    const auto got = NPU_TRY(symbolic_sizes_of(out));
    NPU_ENSURE_EQ(r.sizes, got, "sizes", "&output_tensor.shape.to_symbolic_sizes()");
  }
  const shape::Shape& in = c.shape(0);
  // Two static shapes of equal volume pass without building any symbolic expression. Unequal
  // volumes are not refused here but fall through to the symbolic comparison, which words the
  // failure; a dynamic side goes there directly.
  if (!shape::is_dynamic_shape(in) && !shape::is_dynamic_shape(out)) {
    const std::uint64_t a = NPU_TRY(shape::try_volume(in));
    const std::uint64_t b = NPU_TRY(shape::try_volume(out));
    if (a == b) return {};
  }
  const SymExpr a = NPU_TRY(symbolic_volume_of(in));
  const SymExpr b = NPU_TRY(symbolic_volume_of(out));
  NPU_ENSURE_EQ(a, b, "input_tensor.shape.symbolic_volume()", "output_tensor.shape.symbolic_volume()");
  return {};
}

base::Result<void> check_slice(const PrimitiveChecker& c, const ops::Slice& r) {
  NPU_TRY(c.same_type(0, kOut));
  // This has to pass before `r.axis` is used as an index into the sizes below.
  NPU_TRY(c.axis_within(r.axis, 0));
  const shape::Shape& in = c.shape(0);
  const auto axis = static_cast<std::size_t>(r.axis);
  std::uint64_t size = 0;
  if (const auto* fixed = in.record_if<shape::UnlabeledShape>()) {
    size = fixed->sizes[axis];
  } else {
    // A dynamic size must resolve to a plain number here; if `to_usize` fails, its error is
    // returned and the slice is refused. Slices over sizes that stay symbolic are the business of
    // `check_sym_slice`.
    size = NPU_TRY(base::at(in.record_if<shape::DynamicUnlabeledShape>()->sizes, axis).to_usize());
  }
  // The slice bounds are signed, so a size above 2^63 - 1 is refused instead of turning negative
  // in the conversion.
  const auto n = base::narrow<std::int64_t>(size);
  if (!n) NPU_BAIL("out of range integral type conversion attempted");
  const auto [start, end] = aten::normalize_slice_range(r.start, r.end, *n);
  // Tested after normalization. On an axis of size 10, the normalized range 3 to 10 passes since
  // the end is exclusive, while 4 to 4 is empty and fails, as does an end of 11.
  if (start >= end || end > *n) return slice_index_error();
  return {};
}

base::Result<void> check_sym_slice(const PrimitiveChecker& c, const ops::SymSlice& r) {
  NPU_TRY(c.same_type(0, kOut));
  NPU_TRY(c.axis_within(r.axis, 0));
  // Unlike `check_slice`, this accepts only a dynamic input; a fully static shape fails on the
  // next line.
  const auto* in = c.shape(0).record_if<shape::DynamicUnlabeledShape>();
  NPU_ENSURE(in != nullptr, "input_shapes[0].is_dynamic_unlabeled()");
  const SymExpr& size = base::at(in->sizes, static_cast<std::size_t>(r.axis));
  const auto [start, end] = NPU_TRY(symbolic::normalize_slice(r.start, r.end, size));
  // An undecided comparison fails as a false one.
  if (!std::is_gt(SymExpr::partial_cmp(end - start, SymExpr::constant(0)))) return slice_index_error();
  if (!std::is_lteq(SymExpr::partial_cmp(end, size))) return slice_index_error();
  return {};
}

base::Result<void> check_concat(const PrimitiveChecker& c, const ops::Concat& r) {
  if (c.inputs.empty()) NPU_BAIL("input of concatenation should not be empty");
  const std::size_t n = c.inputs.size();
  // The inputs are walked once for types, once for ranks and once for sizes. The ranks must all be
  // settled before the last walk, because it indexes every input with axes counted from the
  // output's rank.
  for (std::size_t i = 0; i < n; ++i) {
    if (!(c.tensor(i).element_type == c.tensor(kOut).element_type)) {
      NPU_BAIL("input/output type of concatenation should be same");
    }
  }
  const std::size_t rank = c.ndim(kOut);
  for (std::size_t i = 0; i < n; ++i) {
    if (c.ndim(i) != rank) NPU_BAIL("input/output shapes should have same dimension");
  }
  NPU_TRY(c.axis_within(r.axis, kOut));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t d = 0; d < rank; ++d) {
      // The concatenated axis is exempt: inputs of 2x3 and 4x3 along axis 0 pass. The output's
      // size on that axis is left to `check_output_shape`.
      if (d != r.axis && !sizes_equal(c.shape(i), d, c.shape(kOut), d)) {
        NPU_BAIL("input/output dimensions except concatenation axis should have same length");
      }
    }
  }
  return {};
}

base::Result<void> indices_type(const PrimitiveChecker& c, std::size_t place) {
  if (!is_index_kind(c.kind(place))) NPU_BAIL("indices must be i32 or i64 type");
  return {};
}

base::Result<void> check_gather(const PrimitiveChecker& c, const ops::Gather& r) {
  NPU_TRY(indices_type(c, 1));
  // `sparse_axis` counts the axes of the indices tensor, whereas `r.axis` below counts those of
  // the data.
  if (r.sparsity.has_value() && r.sparsity->sparse_axis >= c.ndim(1)) {
    NPU_BAIL("sparse axis({}) out of range (indices shape: {})", r.sparsity->sparse_axis, c.shape(1));
  }
  NPU_TRY(c.same_type(0, kOut));
  return c.axis_within(r.axis, 0);
}

base::Result<void> check_gather_elements(const PrimitiveChecker& c, const ops::GatherElements& r) {
  NPU_TRY(indices_type(c, 1));
  const std::size_t rank = c.ndim(0);
  // Equal ranks make each `d` of the loop below valid for both shapes.
  if (c.ndim(1) != rank) NPU_BAIL("input/indices shapes should have same dimension");
  NPU_TRY(c.axis_within(r.axis, 0));
  for (std::size_t d = 0; d < rank; ++d) {
    if (d == r.axis) continue;
    const auto* data = c.shape(0).record_if<shape::UnlabeledShape>();
    const auto* index = c.shape(1).record_if<shape::UnlabeledShape>();
    bool within = false;
    if (data != nullptr && index != nullptr) {
      // Away from `axis` the indices may be smaller than the data but not larger. For data 4x8 and
      // axis 1, indices of 3x20 pass and 5x20 fail; the 20 is never compared.
      within = index->sizes[d] <= data->sizes[d];
    } else {
      // An undecided comparison fails.
      const SymExpr i = NPU_TRY(symbolic_size_of(c.shape(1), d));
      const SymExpr s = NPU_TRY(symbolic_size_of(c.shape(0), d));
      within = std::is_lteq(SymExpr::partial_cmp(i, s));
    }
    if (!within) NPU_BAIL("index.size(d) <= input.size(d) for all dimensions d != axis should be satisfied");
  }
  return c.same_type(0, kOut);
}

base::Result<void> check_scatter(const PrimitiveChecker& c, const ops::Scatter& r) {
  // The input order is data, updates, indices, so the indices are at place 2 here and not at place
  // 1 as in the gather checks.
  constexpr std::size_t data = 0, updates = 1, indices = 2;
  NPU_TRY(indices_type(c, indices));
  NPU_TRY(c.same_type(data, kOut));
  NPU_TRY(c.same_type(updates, kOut));
  NPU_TRY(c.axis_within(r.axis, data));
  NPU_TRY(c.same_sizes(data, kOut));
  // The expected updates sizes: the data's before `axis`, all the indices',
  // the data's after `axis`.
  const auto axis = static_cast<std::size_t>(r.axis);
  const std::size_t rank = c.ndim(data), index_rank = c.ndim(indices);
  // `rank - 1` cannot wrap, since `axis_within` has already refused a data tensor of rank 0.
  bool equal = c.ndim(updates) == rank - 1 + index_rank;
  // Take data 4x5x6, axis 1 and indices 2x3: the updates must be 4x2x3x6, of rank 3 - 1 + 2 = 4.
  // Place 0 is compared with data axis 0, and places 1 and 2 with indices axes 0 and 1.
  for (std::size_t k = 0; equal && k < rank - 1 + index_rank; ++k) {
    if (k < axis) {
      equal = sizes_equal(c.shape(updates), k, c.shape(data), k);
    } else if (k < axis + index_rank) {
      equal = sizes_equal(c.shape(updates), k, c.shape(indices), k - axis);
    } else {
      // Past the indices' axes, place k stands for data axis k - index_rank + 1, the 1 skipping
      // the scattered axis. In the example above, place 3 maps to 3 - 2 + 1 = 2, the data's 6.
      equal = sizes_equal(c.shape(updates), k, c.shape(data), k - index_rank + 1);
    }
  }
  if (equal) return {};
  // Only a mismatch gets this far. The full expected list is then built in symbolic form, so
  // static and dynamic shapes share one comparison and one message.
  const auto data_sizes = NPU_TRY(symbolic_sizes_of(c.shape(data)));
  auto expected = std::vector<SymExpr>(data_sizes.begin(), data_sizes.begin() + static_cast<std::ptrdiff_t>(axis));
  for (auto& s : NPU_TRY(symbolic_sizes_of(c.shape(indices)))) expected.push_back(std::move(s));
  expected.insert(expected.end(), data_sizes.begin() + static_cast<std::ptrdiff_t>(axis) + 1, data_sizes.end());
  const auto got = NPU_TRY(symbolic_sizes_of(c.shape(updates)));
  NPU_ENSURE_EQ(got, expected, "updates_shape", "expected_updates_shape");
  return {};
}

base::Result<void> check_where(const PrimitiveChecker& c, const ops::Where&) {
  constexpr std::size_t condition = 0, x = 1, y = 2;
  if (c.kind(condition) != ElementKind::Bool) NPU_BAIL("condition tensor should be bool type");
  NPU_TRY(c.same_type(x, y));
  // Both branches are measured against the condition, which makes their sizes equal to each other
  // without a third comparison.
  NPU_TRY(c.same_sizes(condition, x));
  return c.same_sizes(condition, y);
}

// -- The output sizes against the kind's shape rule -------------------------------

base::Result<void> check_output_shape(const PrimitiveChecker& c) {
  // The output's shape kind picks the branch, and every input is then asked for the same kind, so
  // the shape rule is given inputs of one kind only.
  if (const auto* out = c.shape(kOut).record_if<shape::UnlabeledShape>()) {
    std::vector<shape::UnlabeledShape> inputs;
    inputs.reserve(c.inputs.size());
    for (std::size_t i = 0; i < c.inputs.size(); ++i) inputs.push_back(*NPU_TRY(shape::as_unlabeled(c.shape(i))));
    const auto expected = NPU_TRY(primitive::infer_output_shape(c.op, std::span<const shape::UnlabeledShape>(inputs)));
    // The sizes are compared in place; the copy into a vector below is made only so that the
    // failure can show both sides as the same type.
    if (std::ranges::equal(out->sizes, expected)) return {};
    const std::vector<std::uint64_t> got(out->sizes.begin(), out->sizes.end());
    NPU_ENSURE_EQ_MSG(got, expected, "output_shape.as_unlabeled()?", "&expected_output_shape",
                      "wrong output tensor shape");
    return {};
  }
  const auto* out = NPU_TRY(shape::as_dynamic_unlabeled(c.shape(kOut)));
  std::vector<shape::DynamicUnlabeledShape> inputs;
  inputs.reserve(c.inputs.size());
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    inputs.push_back(*NPU_TRY(shape::as_dynamic_unlabeled(c.shape(i))));
  }
  const auto expected =
      NPU_TRY(primitive::infer_output_shape(c.op, std::span<const shape::DynamicUnlabeledShape>(inputs)));
  NPU_ENSURE_EQ_MSG(out->sizes, expected, "output_shape.as_dynamic_unlabeled()?", "&expected_output_shape",
                    "wrong output tensor shape");
  return {};
}

}  // namespace

// The order matters: `look_up` fills the pointers that the group bodies read, and the group bodies
// accept the input count and axes before the shape rule is run on them.
base::Result<void> verify_primitive(const tensor::TensorMap& tensors, std::span<const TensorIndex> inputs,
                                    TensorIndex output, const PrimitiveOperator& op) {
  PrimitiveChecker c(tensors, inputs, output, op);
  NPU_TRY(c.look_up());
  NPU_TRY(primitive::dispatch_checks(op, c));
  return check_output_shape(c);
}

// `inner` is dereferenced without a test, so the operator must be present by the time verification
// runs.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Primitive& v) {
  return verify_primitive(cx.tensors, v.inputs, v.output, *v.inner);
}

}  // namespace npu::ir
