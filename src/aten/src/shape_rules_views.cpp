// The output-shape rules of views, indexing and splitting (families M to O).
#include <algorithm>
#include <functional>
#include <string>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/shape/queries.hpp"
#include "npu/utils/align.hpp"
#include "shape_families.hpp"

namespace npu::aten::shape_rules {

namespace {

// M

Out view(const std::vector<std::int64_t>& size, const RuleInput& in) {
  // The volume is folded unsigned with every step checked, so a wrapped product can never be
  // compared with the requested size. A rank-0 input keeps the starting value 1, its one element.
  const auto& input = in.sizes[0];
  std::uint64_t volume = 1;
  for (auto s : input) {
    auto next = base::checked_mul(volume, s);
    if (!next) return overflow("View input volume");
    volume = *next;
  }
  const auto minus_ones = std::count(size.begin(), size.end(), std::int64_t{-1});
  NPU_ENSURE_MSG(minus_ones <= 1, "View size should have at most one value of -1");
  if (minus_ones == 0) {
    // Without a -1 the product is taken over the raw signed entries, so {-2, -3} would also match
    // a volume of 6. The sign of each entry matters only afterwards, when to_size converts them
    // one by one.
    std::int64_t product = 1;
    for (auto s : size) {
      auto next = base::checked_mul(product, s);
      if (!next) return overflow("View size product");
      product = *next;
    }
    NPU_ENSURE_EQ_MSG(volume, static_cast<std::uint64_t>(product), "input_size",
                      "size.iter().copied().product::<i64>() as usize",
                      "View size should have the same number of elements as the input tensor");
    SizeList out;
    out.reserve(size.size());
    for (auto s : size) out.push_back(NPU_TRY(to_size(s)));
    return one(std::move(out));
  }
  // With one -1, the other entries alone are multiplied. For an input of 24 elements and size {2,
  // -1, 3}, known is 6 and the -1 becomes 24 / 6 = 4, giving [2, 4, 3].
  std::uint64_t known = 1;
  for (auto s : size) {
    if (s == -1) continue;
    auto next = base::checked_mul(known, NPU_TRY(to_size(s)));
    if (!next) return overflow("View size product");
    known = *next;
  }
  // The zero test has to come first, as it shields the remainder here and the division below. It
  // also means {0, -1} is refused even for an empty input, since any value would fit the -1. An
  // empty input with a non-zero known infers 0.
  if (known == 0 || volume % known != 0) {
    NPU_BAIL("View size cannot infer -1: input_size ({}) is not a multiple of the other sizes' product ({})",
             volume, known);
  }
  SizeList out;
  out.reserve(size.size());
  for (auto s : size) out.push_back(s == -1 ? volume / known : NPU_TRY(to_size(s)));
  return one(std::move(out));
}

// Sizes line up with the input from the right, and the surplus entries in front become new leading
// axes. Input [3, 1] with size {2, -1, 4} gives k = 1 and the result [2, 3, 4].
Out expand(const std::vector<std::int64_t>& size, const RuleInput& in) {
  const auto& input = in.sizes[0];
  // Needed before the subtraction for k, which is unsigned and would wrap if size were the shorter
  // list.
  if (size.size() < input.size()) {
    NPU_BAIL("Expand size has {} entries, fewer than the input's {} dimensions", size.size(), input.size());
  }
  const auto k = size.size() - input.size();
  SizeList out;
  out.reserve(size.size());
  // A -1 has no input axis to copy from among the new leading entries, so here it goes through
  // to_size like any other value instead of being replaced.
  for (std::size_t i = 0; i < k; ++i) out.push_back(NPU_TRY(to_size(size[i])));
  for (std::size_t i = 0; i < input.size(); ++i) {
    out.push_back(size[k + i] == -1 ? input[i] : NPU_TRY(to_size(size[k + i])));
  }
  return one(std::move(out));
}

// Output axis i takes the size of input axis dims[i]: input [2, 3, 4] with dims {2, 0, 1} gives
// [4, 2, 3].
Out permute(const std::vector<std::int64_t>& dims, const RuleInput& in) {
  const auto& input = in.sizes[0];
  if (dims.size() > input.size()) {
    NPU_BAIL("Permute dims has {} entries, more than the input's {} dimensions", dims.size(), input.size());
  }
  SizeList out(input.size(), 0);
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // The sign is tested before the cast, because a negative entry cast to unsigned would turn
    // into a huge number. Negative entries are refused here, not counted from the end.
    if (dims[i] < 0 || static_cast<std::uint64_t>(dims[i]) >= input.size()) {
      NPU_BAIL("Permute dims entry {} is outside 0..{}", dims[i], input.size());
    }
    out[i] = input[static_cast<std::size_t>(dims[i])];
  }
  return one(std::move(out));
}

Out unsqueeze(std::int64_t dim, const RuleInput& in) {
  SizeList out = in.sizes[0];
  // The rank passed to axis is one larger than the input's, because the new axis may also go
  // behind the last one: [3, 4] with dim 2 becomes [3, 4, 1].
  const auto d = NPU_TRY(axis(dim, out.size() + 1));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(d), 1);
  return one(std::move(out));
}

Out squeeze(std::int64_t dim, const RuleInput& in) {
  SizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(dim, out.size()));
  // An axis whose size is not 1 is left in place and the shape comes back unchanged; that is not
  // an error.
  if (out[d] == 1) out.erase(out.begin() + static_cast<std::ptrdiff_t>(d));
  return one(std::move(out));
}

// N

Out select(std::int64_t dim, const RuleInput& in) {
  // Selecting one position drops the axis altogether, so the rank falls by one. The position
  // itself has no effect on the shape and is not passed in.
  SizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(dim, out.size()));
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(d));
  return one(std::move(out));
}

Out slice(std::int64_t dim, std::optional<std::int64_t> start, std::optional<std::int64_t> end, std::int64_t step,
          const RuleInput& in) {
  SizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(dim, out.size()));
  // The step is converted to unsigned so that it can divide the unsigned length below; zero has to
  // be ruled out before that division.
  const auto by = NPU_TRY(to_size(step));
  NPU_ENSURE_MSG(by != 0, "Slice step should not be 0");
  const auto [begin, stop] = normalize_slice_range(start, end, NPU_TRY(signed_size(out[d])));
  // stop >= begin >= 0: the length fits, and so does length + step - 1 in
  // the ceiling below, taken without the sum.
  const auto length = static_cast<std::uint64_t>(stop - begin);
  // Counts the positions visited, rounding up: a length of 7 with step 3 gives 2 plus 1 for the
  // remainder, 3 in all. An empty range gives 0.
  out[d] = length / by + (length % by != 0 ? 1 : 0);
  return one(std::move(out));
}

// O

Out split_with_sizes(const std::vector<std::int64_t>& split_sizes, std::int64_t dim, const RuleInput& in) {
  // Each entry yields a copy of the input shape with only axis d replaced. Input [10, 4] split by
  // {3, 7} on axis 0 gives [3, 4] and [7, 4]; an empty list gives no outputs.
  const auto& input = in.sizes[0];
  const auto d = NPU_TRY(axis(dim, input.size()));
  std::vector<SizeList> out;
  out.reserve(split_sizes.size());
  for (auto s : split_sizes) {
    SizeList part = input;
    part[d] = NPU_TRY(to_size(s));
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace

// An operator and its Copy form go through the same helper, since a view and a copied result have
// the same shape. A change to a helper therefore affects both.
Out family_m(const ops::View& r, const RuleInput& in) { return view(r.size, in); }
Out family_m(const ops::ViewCopy& r, const RuleInput& in) { return view(r.size, in); }
Out family_m(const ops::Expand& r, const RuleInput& in) { return expand(r.size, in); }
Out family_m(const ops::ExpandCopy& r, const RuleInput& in) { return expand(r.size, in); }
Out family_m(const ops::Permute& r, const RuleInput& in) { return permute(r.dims, in); }
Out family_m(const ops::PermuteCopy& r, const RuleInput& in) { return permute(r.dims, in); }
Out family_m(const ops::TCopy&, const RuleInput& in) { return transposed_2d(in.sizes[0]); }
Out family_m(const ops::TransposeCopyInt& r, const RuleInput& in) {
  return swapped_axes(in.sizes[0], r.dim0, r.dim1);
}
Out family_m(const ops::Unsqueeze& r, const RuleInput& in) { return unsqueeze(r.dim, in); }
Out family_m(const ops::UnsqueezeCopy& r, const RuleInput& in) { return unsqueeze(r.dim, in); }
Out family_m(const ops::SqueezeDim& r, const RuleInput& in) { return squeeze(r.dim, in); }
Out family_m(const ops::SqueezeCopyDim& r, const RuleInput& in) { return squeeze(r.dim, in); }
Out family_m(const ops::SqueezeDims& r, const RuleInput& in) {
  return squeezed_dims(in.sizes[0], r.dim, [](std::uint64_t size) { return size == 1; });
}

Out family_n(const ops::SelectInt& r, const RuleInput& in) { return select(r.dim, in); }
Out family_n(const ops::SelectCopyInt& r, const RuleInput& in) { return select(r.dim, in); }
Out family_n(const ops::SliceTensor& r, const RuleInput& in) { return slice(r.dim, r.start, r.end, r.step, in); }
Out family_n(const ops::SliceCopyTensor& r, const RuleInput& in) {
  return slice(r.dim, r.start, r.end, r.step, in);
}
// index_tensor_sizes gets its shape access, broadcasting and error text as callables, which lets
// this rule plug in the SizeList versions of each.
Out family_n(const ops::IndexTensor& r, const RuleInput& in) {
  return one(NPU_TRY(index_tensor_sizes(
      r, in.sizes[0], in.map, [](const shape::Shape& s) { return shape::dims(s); },
      [](std::span<const SizeList> lists) { return broadcast_shapes(lists); },
      [](const SizeList& l) { return size_list_text(l); })));
}
// Returns the same shape twice, for the values and for their indices. Input [4, 10] with k = 3 on
// axis 1 gives two shapes of [4, 3].
Out family_n(const ops::Topk& r, const RuleInput& in) {
  SizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(r.dim, out.size()));
  out[d] = NPU_TRY(to_size(r.k));
  return std::vector<SizeList>(2, std::move(out));
}
// Sorting only reorders elements, so the values and the indices both keep the input's shape,
// whatever the axis.
Out family_n(const ops::Sort&, const RuleInput& in) { return std::vector<SizeList>(2, in.sizes[0]); }
Out family_n(const ops::IndexSelect& r, const RuleInput& in) {
  SizeList out = in.sizes[0];
  const auto d = NPU_TRY(axis(r.dim, out.size()));
  // The next line reads the first size of the index, so a rank-0 index has to be refused first.
  // That size replaces the axis: input [5, 4], axis 0 and an index of 7 entries give [7, 4].
  NPU_ENSURE_MSG(!in.sizes[1].empty(), "IndexSelect index should have at least 1 dimension");
  out[d] = in.sizes[1][0];
  return one(std::move(out));
}
// Gather yields one element per index entry, so the result has the shape of the index, the second
// input, and not that of the first.
Out family_n(const ops::Gather&, const RuleInput& in) { return one(in.sizes[1]); }

Out family_o(const ops::SplitWithSizes& r, const RuleInput& in) { return split_with_sizes(r.split_sizes, r.dim, in); }
Out family_o(const ops::SplitWithSizesCopy& r, const RuleInput& in) {
  return split_with_sizes(r.split_sizes, r.dim, in);
}
Out family_o(const ops::SplitCopyTensor& r, const RuleInput& in) {
  const auto& input = in.sizes[0];
  const auto d = NPU_TRY(axis(r.dim, input.size()));
  const auto split = NPU_TRY(to_size(r.split_size));
  NPU_ENSURE_MSG(split != 0, "SplitCopyTensor split_size should not be 0");
  // Divides the axis into q full chunks plus a shorter last one if anything remains. Size 10 with
  // split 4 gives q = 2 and rem = 2, so three outputs of 4, 4 and 2.
  const auto q = input[d] / split;
  const auto rem = input[d] % split;
  const auto count = q + (rem > 0 ? 1 : 0);
  // Checked before reserve, because count follows from the tensor's size and a large axis with a
  // small split would otherwise ask for a huge allocation.
  if (count > in.output_limit) {
    NPU_BAIL("SplitCopyTensor gives {} outputs, more than the operator's {}", count, in.output_limit);
  }
  std::vector<SizeList> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < q; ++i) {
    out.push_back(input);
    out.back()[d] = split;
  }
  if (rem > 0) {
    out.push_back(input);
    out.back()[d] = rem;
  }
  return out;
}
Out family_o(const ops::UnbindCopyInt& r, const RuleInput& in) {
  const auto& input = in.sizes[0];
  const auto d = NPU_TRY(axis(r.dim, input.size()));
  const auto count = input[d];
  // The axis size decides how many shapes are built, so it is held to the limit before the vector
  // is filled. Input [3, 4] on axis 0 gives three shapes of [4].
  if (count > in.output_limit) {
    NPU_BAIL("UnbindCopyInt gives {} outputs, more than the operator's {}", count, in.output_limit);
  }
  SizeList part = input;
  part.erase(part.begin() + static_cast<std::ptrdiff_t>(d));
  return std::vector<SizeList>(count, part);
}

}  // namespace npu::aten::shape_rules
