// The output-shape rules by family, for the generated dispatch
// (aten_ops_shape_dispatch.cpp) and the sources that define them. The
// dispatch has checked the input count where the family names one (all but
// L, which checks its fields first). Families whose rule does not read the
// fields take any record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/shape_rules.hpp"
#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/error.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::aten::shape_rules {

struct RuleInput {
  const AtenOperator& op;
  const std::vector<SizeList>& sizes;
  const tensor::TensorMap& map;
  std::size_t output_limit;
};

using Out = base::Result<std::vector<SizeList>>;

// "could not convert slice to array"
base::Unexpected input_count_error();
// "not yet implemented"
base::Unexpected rule_not_built();
// "internal error: entered unreachable code"
base::Unexpected symbolic_twin_rule();
// "out of range integral type conversion attempted"
base::Unexpected conversion_error();

// A list of one output, moved in (a braced list would copy it: the sizes
// of a long symbolic sum are a tall tree).
template <class List>
std::vector<List> single_output(List sizes) {
  std::vector<List> out;
  out.push_back(std::move(sizes));
  return out;
}

// One output of these sizes.
inline Out one(SizeList sizes) { return single_output(std::move(sizes)); }

// A size as a signed number, or the conversion error.
inline base::Result<std::int64_t> signed_size(std::uint64_t size) {
  auto v = base::narrow<std::int64_t>(size);
  if (!v) return conversion_error();
  return *v;
}

// A field value as a size: a negative value fails with the conversion message.
base::Result<std::uint64_t> to_size(std::int64_t value);
// An axis field normalised against a rank.
base::Result<std::size_t> axis(std::int64_t dim, std::size_t rank);
// A sum or product of sizes beyond 64 bits: "<what> overflows 64 bits".
base::Unexpected overflow(std::string_view what);
// The keepdim rule for one axis.
SizeList keep_or_remove(SizeList sizes, std::size_t d, bool keepdim);

Out same_as_input0(const RuleInput& in);
Out broadcast_rule(const RuleInput& in);

// A, same sizes.
template <class R>
Out family_a(const R&, const RuleInput& in) {
  return same_as_input0(in);
}
// B, broadcasting (two inputs, or three for WhereSelf).
template <class R>
Out family_b(const R&, const RuleInput& in) {
  return broadcast_rule(in);
}
// C, reduction to a 0-d tensor.
Out family_c(const ops::ScalarTensor&, const RuleInput& in);
template <class R>
Out family_c(const R&, const RuleInput&) {
  return std::vector<SizeList>{SizeList{}};
}
// D, creation.
Out family_d(const ops::EmptyMemoryFormat& r, const RuleInput& in);
Out family_d(const ops::Full& r, const RuleInput& in);
Out family_d(const ops::Rand& r, const RuleInput& in);
Out family_d(const ops::Randn& r, const RuleInput& in);
Out family_d(const ops::Randperm& r, const RuleInput& in);
Out family_d(const ops::Arange& r, const RuleInput& in);
Out family_d(const ops::ArangeStart& r, const RuleInput& in);
Out family_d(const ops::ArangeStartStep& r, const RuleInput& in);
// E, reduction over one axis.
Out family_e(const ops::AnyDim& r, const RuleInput& in);
Out family_e(const ops::MaxDim& r, const RuleInput& in);
Out family_e(const ops::MinDim& r, const RuleInput& in);
Out family_e(const ops::ProdDimInt& r, const RuleInput& in);
Out family_e(const ops::Argmax& r, const RuleInput& in);
Out family_e(const ops::Argmin& r, const RuleInput& in);
// F, reduction over an axis list.
Out family_f(const ops::Amax& r, const RuleInput& in);
Out family_f(const ops::Amin& r, const RuleInput& in);
Out family_f(const ops::MeanDim& r, const RuleInput& in);
Out family_f(const ops::SumDimIntList& r, const RuleInput& in);
Out family_f(const ops::VarDim& r, const RuleInput& in);
Out family_f(const ops::VarCorrection& r, const RuleInput& in);
Out family_f(const ops::VarMeanCorrection& r, const RuleInput& in);
// G, matrix products.
Out family_g(const ops::Mm& r, const RuleInput& in);
Out family_g(const ops::Bmm& r, const RuleInput& in);
// H, concatenation.
Out family_h(const ops::Cat& r, const RuleInput& in);
// I to L, padding, convolution, pooling.
Out family_i(const ops::ConstantPadNd& r, const RuleInput& in);
Out family_j(const ops::Convolution& r, const RuleInput& in);
Out family_k(const ops::AvgPool1d& r, const RuleInput& in);
Out family_k(const ops::AvgPool2d& r, const RuleInput& in);
Out family_k(const ops::AvgPool3d& r, const RuleInput& in);
Out family_k(const ops::MaxPool2dWithIndices& r, const RuleInput& in);
Out family_k(const ops::MaxPool3dWithIndices& r, const RuleInput& in);
Out family_l(const ops::AdaptiveAvgPool1d& r, const RuleInput& in);
Out family_l(const ops::AdaptiveAvgPool2d& r, const RuleInput& in);
Out family_l(const ops::AdaptiveAvgPool3d& r, const RuleInput& in);
// M to O, views, indexing, splitting.
Out family_m(const ops::View& r, const RuleInput& in);
Out family_m(const ops::ViewCopy& r, const RuleInput& in);
Out family_m(const ops::Expand& r, const RuleInput& in);
Out family_m(const ops::ExpandCopy& r, const RuleInput& in);
Out family_m(const ops::Permute& r, const RuleInput& in);
Out family_m(const ops::PermuteCopy& r, const RuleInput& in);
Out family_m(const ops::TCopy& r, const RuleInput& in);
Out family_m(const ops::TransposeCopyInt& r, const RuleInput& in);
Out family_m(const ops::Unsqueeze& r, const RuleInput& in);
Out family_m(const ops::UnsqueezeCopy& r, const RuleInput& in);
Out family_m(const ops::SqueezeDim& r, const RuleInput& in);
Out family_m(const ops::SqueezeCopyDim& r, const RuleInput& in);
Out family_m(const ops::SqueezeDims& r, const RuleInput& in);
Out family_n(const ops::SelectInt& r, const RuleInput& in);
Out family_n(const ops::SelectCopyInt& r, const RuleInput& in);
Out family_n(const ops::SliceTensor& r, const RuleInput& in);
Out family_n(const ops::SliceCopyTensor& r, const RuleInput& in);
Out family_n(const ops::IndexTensor& r, const RuleInput& in);
Out family_n(const ops::Topk& r, const RuleInput& in);
Out family_n(const ops::Sort& r, const RuleInput& in);
Out family_n(const ops::IndexSelect& r, const RuleInput& in);
Out family_n(const ops::Gather& r, const RuleInput& in);
Out family_o(const ops::SplitWithSizes& r, const RuleInput& in);
Out family_o(const ops::SplitWithSizesCopy& r, const RuleInput& in);
Out family_o(const ops::SplitCopyTensor& r, const RuleInput& in);
Out family_o(const ops::UnbindCopyInt& r, const RuleInput& in);
// P, same as input 0 with a fixed arity.
Out family_p(const ops::Copy& r, const RuleInput& in);
Out family_p(const ops::Copy_& r, const RuleInput& in);
template <class R>
Out family_p(const R&, const RuleInput& in) {
  return same_as_input0(in);
}

// The generated dispatch.
Out dispatch_shape_rule(const AtenOperator& op, const RuleInput& in);

// The advanced-indexing rule (IndexTensor) over either kind of size list:
// `sizes_of` reads an index tensor's sizes, `broadcast` broadcasts them and
// `text` writes one list in the messages' form.
template <class Sizes, class SizesOf, class Broadcast, class Text>
base::Result<Sizes> index_tensor_sizes(const ops::IndexTensor& r, const Sizes& self, const tensor::TensorMap& map,
                                       SizesOf&& sizes_of, Broadcast&& broadcast, Text&& text) {
  if (!r.indices) return self;
  const auto& indices = *r.indices;
  if (indices.size() > self.size()) {
    NPU_BAIL("IndexTensor has {} indices, more than the input's {} dimensions", indices.size(), self.size());
  }
  Sizes result;
  std::vector<Sizes> index_shapes;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (!indices[i]) {
      result.push_back(self[i]);
      continue;
    }
    index_shapes.push_back(sizes_of(NPU_TRY(map.try_get(*indices[i]))->shape));
    positions.push_back(i);
  }
  result.insert(result.end(), self.begin() + static_cast<std::ptrdiff_t>(indices.size()), self.end());
  auto b = broadcast(std::span<const Sizes>(index_shapes));
  if (!b) {
    std::string list = "[";
    for (std::size_t i = 0; i < index_shapes.size(); ++i) {
      if (i) list += ", ";
      list += text(index_shapes[i]);
    }
    NPU_BAIL("incompatible shapes: {}]", list);
  }
  bool consecutive = true;
  for (std::size_t i = 1; i < positions.size(); ++i) consecutive = consecutive && positions[i] == positions[i - 1] + 1;
  const auto at = consecutive ? positions[0] : 0;
  result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), b->begin(), b->end());
  return result;
}

// ---------------------------------------------------------------------------
// The rules over symbolic sizes: the same families, one overload per record
// on a SymRuleInput, and the twins' own rules. Sizes compare structurally
// (`SymExpr` equality, no algebra); a size is 1 when it is Const(1).

struct SymRuleInput {
  const AtenOperator& op;
  const std::vector<SymSizeList>& sizes;
  const tensor::TensorMap& map;
  std::size_t output_limit;
};

using SymOut = base::Result<std::vector<SymSizeList>>;

inline SymOut one(SymSizeList sizes) { return single_output(std::move(sizes)); }

// The layout rules that only move or drop sizes, shared by the rules over
// concrete and over symbolic sizes (`List` is `SizeList` or `SymSizeList`).
template <class List>
base::Result<std::vector<List>> transposed_2d(const List& input) {
  if (input.size() == 1) return std::vector<List>{input};
  NPU_ENSURE_MSG(input.size() == 2, "TCopy input should have 1 or 2 dimensions");
  return std::vector<List>{List{input[1], input[0]}};
}

template <class List>
base::Result<std::vector<List>> swapped_axes(List out, std::int64_t dim0, std::int64_t dim1) {
  const auto d0 = NPU_TRY(axis(dim0, out.size()));
  const auto d1 = NPU_TRY(axis(dim1, out.size()));
  std::swap(out[d0], out[d1]);
  return single_output(std::move(out));
}

// Removes the size-1 entries at `dims`, highest position first.
template <class List, class Dims, class IsOne>
base::Result<std::vector<List>> squeezed_dims(List out, const Dims& dims, IsOne is_one) {
  std::vector<std::size_t> axes;
  axes.reserve(dims.size());
  for (auto entry : dims) axes.push_back(NPU_TRY(axis(entry, out.size())));
  std::sort(axes.begin(), axes.end(), std::greater<>());
  for (auto a : axes) {
    // A repeated axis is visited again; one past the shrunken list is refused.
    if (a >= out.size()) NPU_BAIL("SqueezeDims axis {} is repeated beyond the rank {}", a, out.size());
    if (is_one(out[a])) out.erase(out.begin() + static_cast<std::ptrdiff_t>(a));
  }
  return single_output(std::move(out));
}

SymOut same_as_input0(const SymRuleInput& in);
SymOut broadcast_rule(const SymRuleInput& in);

template <class R>
SymOut family_a(const R&, const SymRuleInput& in) {
  return same_as_input0(in);
}
template <class R>
SymOut family_b(const R&, const SymRuleInput& in) {
  return broadcast_rule(in);
}
SymOut family_c(const ops::ScalarTensor&, const SymRuleInput& in);
template <class R>
SymOut family_c(const R&, const SymRuleInput&) {
  return std::vector<SymSizeList>{SymSizeList{}};
}
SymOut family_d(const ops::EmptyMemoryFormat& r, const SymRuleInput& in);
SymOut family_d(const ops::Full& r, const SymRuleInput& in);
SymOut family_d(const ops::Rand& r, const SymRuleInput& in);
SymOut family_d(const ops::Randn& r, const SymRuleInput& in);
SymOut family_d(const ops::Randperm& r, const SymRuleInput& in);
SymOut family_d(const ops::Arange& r, const SymRuleInput& in);
SymOut family_d(const ops::ArangeStart& r, const SymRuleInput& in);
SymOut family_d(const ops::ArangeStartStep& r, const SymRuleInput& in);
SymOut family_e(const ops::AnyDim& r, const SymRuleInput& in);
SymOut family_e(const ops::MaxDim& r, const SymRuleInput& in);
SymOut family_e(const ops::MinDim& r, const SymRuleInput& in);
SymOut family_e(const ops::ProdDimInt& r, const SymRuleInput& in);
SymOut family_e(const ops::Argmax& r, const SymRuleInput& in);
SymOut family_e(const ops::Argmin& r, const SymRuleInput& in);
SymOut family_f(const ops::Amax& r, const SymRuleInput& in);
SymOut family_f(const ops::Amin& r, const SymRuleInput& in);
SymOut family_f(const ops::MeanDim& r, const SymRuleInput& in);
SymOut family_f(const ops::SumDimIntList& r, const SymRuleInput& in);
SymOut family_f(const ops::VarDim& r, const SymRuleInput& in);
SymOut family_f(const ops::VarCorrection& r, const SymRuleInput& in);
SymOut family_f(const ops::VarMeanCorrection& r, const SymRuleInput& in);
SymOut family_g(const ops::Mm& r, const SymRuleInput& in);
SymOut family_g(const ops::Bmm& r, const SymRuleInput& in);
SymOut family_h(const ops::Cat& r, const SymRuleInput& in);
SymOut family_m(const ops::View& r, const SymRuleInput& in);
SymOut family_m(const ops::ViewCopy& r, const SymRuleInput& in);
SymOut family_m(const ops::Expand& r, const SymRuleInput& in);
SymOut family_m(const ops::ExpandCopy& r, const SymRuleInput& in);
SymOut family_m(const ops::Permute& r, const SymRuleInput& in);
SymOut family_m(const ops::PermuteCopy& r, const SymRuleInput& in);
SymOut family_m(const ops::TCopy& r, const SymRuleInput& in);
SymOut family_m(const ops::TransposeCopyInt& r, const SymRuleInput& in);
SymOut family_m(const ops::Unsqueeze& r, const SymRuleInput& in);
SymOut family_m(const ops::UnsqueezeCopy& r, const SymRuleInput& in);
SymOut family_m(const ops::SqueezeDim& r, const SymRuleInput& in);
SymOut family_m(const ops::SqueezeCopyDim& r, const SymRuleInput& in);
SymOut family_m(const ops::SqueezeDims& r, const SymRuleInput& in);
SymOut family_n(const ops::SelectInt& r, const SymRuleInput& in);
SymOut family_n(const ops::SelectCopyInt& r, const SymRuleInput& in);
SymOut family_n(const ops::SliceTensor& r, const SymRuleInput& in);
SymOut family_n(const ops::SliceCopyTensor& r, const SymRuleInput& in);
SymOut family_n(const ops::IndexTensor& r, const SymRuleInput& in);
SymOut family_n(const ops::Topk& r, const SymRuleInput& in);
SymOut family_n(const ops::Sort& r, const SymRuleInput& in);
SymOut family_n(const ops::Gather& r, const SymRuleInput& in);
SymOut family_o(const ops::UnbindCopyInt& r, const SymRuleInput& in);
SymOut family_p(const ops::Copy& r, const SymRuleInput& in);
SymOut family_p(const ops::Copy_& r, const SymRuleInput& in);
template <class R>
SymOut family_p(const R&, const SymRuleInput& in) {
  return same_as_input0(in);
}
// The symbolic twins.
SymOut family_twin(const ops::SymArange& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymArangeStart& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymArangeStartStep& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymExpand& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymExpandCopy& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymSliceTensor& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymSliceCopyTensor& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymView& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymViewCopy& r, const SymRuleInput& in);
SymOut family_twin(const ops::SymFull& r, const SymRuleInput& in);

// The generated dispatch over symbolic sizes.
SymOut dispatch_sym_shape_rule(const AtenOperator& op, const SymRuleInput& in);

}  // namespace npu::aten::shape_rules
