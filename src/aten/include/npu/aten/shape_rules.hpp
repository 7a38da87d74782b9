// The output sizes an ATen operator must give, from the sizes of its inputs
// and its fields, and the checks of ExpandCopy against its tensors.
//
// `expected_output_shapes` looks up the operator's input tensors in the map
// (a missing one fails with "no tensor exists for <index>"), takes their
// `dims`, and runs the rule of the variant's family (the `shape` column of
// aten_ops.table): A same sizes, B broadcasting, C reduction to 0-d, D
// creation, E reduction over one axis, F over an axis list, G matrix
// products, H concatenation, I constant padding, J convolution, K pooling,
// L adaptive pooling, M views and axis rearrangements, N selection and
// indexing, O splitting, P same as input 0, Q no rule ("not yet
// implemented"). The symbolic twins have rules over symbolic sizes only and
// fail here with "internal error: entered unreachable code". Every failure
// is an error report; nothing aborts.
//
// The inputs are the operator's own input list, not the operand list that
// appends the tensors held in fields: Cat reads its `tensors` field, and a
// Convolution's `bias` is not an input of the rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu/aten/aten_ops.hpp"
#include "npu/base/error.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::aten {

// Sizes of one tensor, outermost axis first; empty for a 0-d tensor.
using SizeList = std::vector<std::uint64_t>;

// One size list per expected output. The splitting rules whose output count
// comes from a size (UnbindCopyInt, SplitCopyTensor) refuse a count above
// `output_limit` before building any list; the verifier passes the
// operator's own output count.
base::Result<std::vector<SizeList>> expected_output_shapes(
    const AtenOperator& op, std::span<const tensor::TensorIndex> inputs, const tensor::TensorMap& map,
    std::size_t output_limit = std::numeric_limits<std::size_t>::max());
// The same over input tensors already looked up (the map still serves the
// tensors held in fields).
base::Result<std::vector<SizeList>> expected_output_shapes(
    const AtenOperator& op, std::span<const tensor::TensorLike* const> inputs, const tensor::TensorMap& map,
    std::size_t output_limit = std::numeric_limits<std::size_t>::max());

// The broadcast of the lists, aligned at the innermost axis; none when they
// are incompatible or when there is no list.
std::optional<SizeList> broadcast_shapes(std::span<const SizeList> lists);
// The reduction axes as positions: every axis when `dim` is absent, else
// each entry normalised against `rank` in order (not sorted, repeats kept).
base::Result<std::vector<std::uint64_t>> reduce_axes(const std::optional<std::vector<std::int64_t>>& dim,
                                                     std::size_t rank);
// [length] of an arange: the ceiling of (end - start) / step in checked
// arithmetic; the bounds must be Int ("start should be an integer", ...),
// a zero step and a negative length are refused.
base::Result<SizeList> arange_length(const AtenScalar& start, const AtenScalar& end, const AtenScalar& step);
// (begin, end) of a slice of an axis of `size`: negative bounds count from
// the end, bounds are clamped to the axis, an empty range is (0, 0).
std::pair<std::int64_t, std::int64_t> normalize_slice_range(std::optional<std::int64_t> start,
                                                            std::optional<std::int64_t> end, std::int64_t size);
// "[2, 3]": the list text form used in messages.
std::string size_list_text(std::span<const std::uint64_t> sizes);

// ---------------------------------------------------------------------------
// The same rules over symbolic sizes.
//
// `expected_sym_output_shapes` takes the inputs' symbolic sizes
// (`shape::to_symbolic_sizes`: static shapes give Const sizes) and runs the
// variant's rule read symbolically: sizes compare structurally, a size is 1
// when it is Const(1), computed sizes are simplified, and messages write size
// lists in the symbolic list text ("[Const(3), Var(\"s0\")]"). The symbolic
// twins have their rules here only. The families I to L and Q, IndexSelect
// and the split variants other than UnbindCopyInt have none and fail with
// "not yet implemented". A field value that becomes a size is refused when
// negative, with the static rule's message; a simplification beyond the
// symbolic limits is a report. Nothing aborts on the operator's data.

using SymSizeList = std::vector<symbolic::SymExpr>;

base::Result<std::vector<SymSizeList>> expected_sym_output_shapes(
    const AtenOperator& op, std::span<const tensor::TensorIndex> inputs, const tensor::TensorMap& map,
    std::size_t output_limit = std::numeric_limits<std::size_t>::max());
base::Result<std::vector<SymSizeList>> expected_sym_output_shapes(
    const AtenOperator& op, std::span<const tensor::TensorLike* const> inputs, const tensor::TensorMap& map,
    std::size_t output_limit = std::numeric_limits<std::size_t>::max());

// `broadcast_shapes` read symbolically: an absent position and a Const(1)
// take no part, the first other size is taken and every later one must be
// equal to it; none when they differ or when there is no list.
std::optional<SymSizeList> broadcast_sym_shapes(std::span<const SymSizeList> lists);
// Whether `src` broadcasts to `self`: no more axes, and each size of src,
// aligned at the innermost axis, Const(1) or equal to self's.
bool is_sym_broadcastable_to(std::span<const symbolic::SymExpr> self, std::span<const symbolic::SymExpr> src);
// [(end - start) divceil step], simplified; a step of Const(0) is refused.
base::Result<SymSizeList> sym_arange_length(const symbolic::SymExpr& start, const symbolic::SymExpr& end,
                                            const symbolic::SymExpr& step);
// "[Const(2), Var(\"s0\")]": each size in its debug form.
std::string sym_size_list_text(std::span<const symbolic::SymExpr> sizes);

// The checks of an ExpandCopy against its input and output tensors (element
// type kept, `size` fitting the input and describing the output), read
// statically or, for an input of a dynamic kind, symbolically. Any other
// variant passes at once.
base::Result<void> verify_expand_copy(const AtenOperator& op, std::span<const tensor::TensorLike* const> inputs,
                                      std::span<const tensor::TensorLike* const> outputs);

}  // namespace npu::aten
