// The output-shape rules of padding, convolution and pooling (families I to L).
#include <string_view>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "shape_families.hpp"

namespace npu::aten::shape_rules {

namespace {

// The entry for spatial position s: its own when present, else the first.
std::int64_t per_axis(const std::vector<std::int64_t>& list, std::size_t s) {
  // The list must not be empty, as list[0] is read without a test; callers check that beforehand.
  // A position past the end takes the first entry, not the last: {3, 5} at position 2 gives 3.
  return s < list.size() ? list[s] : list[0];
}

// Checked signed steps of the window arithmetic.
struct Arith {
  std::string_view what;
  // Once cleared, this stays false for the life of the object, so a whole chain of steps can be
  // written out and tested once at its end.
  bool ok = true;
  std::int64_t add(std::int64_t a, std::int64_t b) { return take(base::checked_add(a, b)); }
  std::int64_t sub(std::int64_t a, std::int64_t b) { return take(base::checked_sub(a, b)); }
  std::int64_t mul(std::int64_t a, std::int64_t b) { return take(base::checked_mul(a, b)); }
  // A failed step clears ok and goes on with 0 in place of the result. Values computed after that
  // are meaningless, so callers must test ok before they use them.
  std::int64_t take(std::optional<std::int64_t> v) {
    if (!v) ok = false;
    return v.value_or(0);
  }
};

// Pools the last n axes and copies the leading ones, so the same code serves inputs with or
// without a batch axis. A null dilation means 1 on each axis, and outputs is how many times the
// one resulting shape is returned.
Out pool(const SizeList& input, std::size_t n, std::string_view name, const std::vector<std::int64_t>& kernel,
         const std::vector<std::int64_t>& stride, const std::vector<std::int64_t>& padding,
         const std::vector<std::int64_t>* dilation, bool ceil_mode, std::size_t outputs) {
  // Both the iterator arithmetic for the leading axes and the index input.size() - n + j rely on
  // this check.
  if (input.size() < n) NPU_BAIL("{} input should have at least {} dimensions", name, n);
  if (kernel.empty() || stride.empty() || padding.empty() || (dilation && dilation->empty())) {
    NPU_BAIL("{} kernel_size, stride, padding{} should not be empty", name, dilation ? " and dilation" : "");
  }
  SizeList out(input.begin(), input.end() - static_cast<std::ptrdiff_t>(n));
  for (std::size_t j = 0; j < n; ++j) {
    const auto x = NPU_TRY(signed_size(input[input.size() - n + j]));
    const auto k = per_axis(kernel, j);
    const auto s = per_axis(stride, j);
    const auto p = per_axis(padding, j);
    const auto dl = dilation ? per_axis(*dilation, j) : 1;
    // The stride is a divisor further down, and the rounding there assumes that it is positive.
    if (s <= 0) NPU_BAIL("{} stride should be positive at pooled axis {}", name, j);
    if (k <= 0 || p < 0 || dl <= 0) {
      NPU_BAIL("{} kernel_size and dilation should be positive and padding non-negative at pooled axis {}", name,
               j);
    }
    Arith a{name};
    const auto padded = a.add(x, a.mul(2, p));
    // The span a dilated kernel covers, first to last element: kernel 3 with dilation 2 reaches (3
    // - 1) * 2 + 1 = 5.
    const auto reach = a.add(a.mul(a.sub(k, 1), dl), 1);
    if (!a.ok) return overflow("pooling window arithmetic");
    if (padded < reach) {
      // Rounding up, torch still places one window when the kernel overhangs
      // the padded axis by less than a stride (a pool sized to the largest
      // feature map, as EfficientNet's head has); anything shorter is refused.
      if (ceil_mode && reach - padded < s && a.add(x, p) > 0) {
        out.push_back(1);
        continue;
      }
      NPU_BAIL("{} pooled axis {} of padded size {} is below the dilated kernel {}", name, j, padded, reach);
    }
    const auto r = padded - reach;
    // The first window is always there; q counts the further strides that fit in the rest. For x =
    // 6, no padding, kernel 3 and stride 2, r is 3: rounding down gives q = 1 and size 2, rounding
    // up gives q = 2 and size 3.
    const auto q = ceil_mode ? r / s + (r % s != 0 ? 1 : 0) : r / s;
    // The cast comes before the + 1, so the addition is unsigned and cannot overflow even for the
    // largest signed q.
    out.push_back(static_cast<std::uint64_t>(q) + 1);
  }
  return std::vector<SizeList>(outputs, std::move(out));
}

}  // namespace

// Pad entries come in pairs of before and after, starting with the last axis and moving forward.
// Input [2, 3, 4] with pad {1, 2, 0, 5} gives 4 + 1 + 2 = 7 on the last axis and 3 + 0 + 5 = 8 on
// the middle one: [2, 8, 7].
Out family_i(const ops::ConstantPadNd& r, const RuleInput& in) {
  SizeList out = in.sizes[0];
  const auto n = out.size();
  // This bound keeps n - 1 - k in the loop from wrapping below zero, so the reference taken there
  // stays inside out.
  NPU_ENSURE_MSG(r.pad.size() <= 2 * n,
                 "Length of pad should be no more than twice the number of dimensions of the input");
  for (std::size_t k = 0; 2 * k + 1 < r.pad.size(); ++k) {
    auto& size = out[n - 1 - k];
    Arith a{"ConstantPadNd"};
    const auto padded = a.add(a.add(NPU_TRY(signed_size(size)), r.pad[2 * k]), r.pad[2 * k + 1]);
    if (!a.ok) return overflow("ConstantPadNd size");
    // Negative pads crop the axis, and cropping it to exactly 0 is allowed. Size 4 with pads -3
    // and -2 would give -1, which must be stopped before the unsigned cast.
    if (padded < 0) NPU_BAIL("ConstantPadNd makes the size of axis {} negative ({})", n - 1 - k, padded);
    size = static_cast<std::uint64_t>(padded);
  }
  return one(std::move(out));
}

Out family_j(const ops::Convolution& r, const RuleInput& in) {
  const auto& input = in.sizes[0];
  const auto& filter = in.sizes[1];
  if (input.size() < 2 || filter.size() < 2) NPU_BAIL("Convolution input and filter should have at least 2 dimensions");
  // The loop over the spatial axes reads filter[i] for every input axis i, so the filter needs at
  // least the input's rank.
  if (filter.size() < input.size()) {
    NPU_BAIL("Convolution filter has {} dimensions, fewer than the input's {}", filter.size(), input.size());
  }
  // Must precede the cast, which would turn a negative group count into a huge unsigned one.
  if (r.groups < 0) return conversion_error();
  const auto groups = static_cast<std::uint64_t>(r.groups);
  const auto channels = base::checked_mul(filter[1], groups);
  if (!channels) return overflow("Convolution channel count");
  // The filter is read as [out, in / groups, ...]. A transposed filter
  // stored as torch keeps it, [in, out / groups, ...], reads the same way
  // whenever its input and output channels agree; where they differ it is
  // taken in its own layout rather than refused.
  const bool transposed_layout = r.transposed && input[1] != *channels && input[1] == filter[0];
  if (!transposed_layout) NPU_ENSURE_EQ(input[1], *channels, "input_shape[1]", "filter_shape[1] * *groups as usize");
  // In the usual layout the output channels are filter[0]. In the transposed layout they are
  // filter[1] * groups: 16 input channels, a filter starting [16, 4] and 2 groups give 8.
  SizeList out{input[0], transposed_layout ? *channels : filter[0]};
  // An input of rank 2 has no spatial axes, so the loop never runs and empty lists are accepted.
  // Otherwise per_axis needs at least one entry in each.
  if (input.size() > 2 && (r.stride.empty() || r.padding.empty() || r.dilation.empty())) {
    NPU_BAIL("Convolution stride, padding and dilation should not be empty");
  }
  for (std::size_t i = 2; i < input.size(); ++i) {
    const auto s = i - 2;
    const auto k = NPU_TRY(signed_size(filter[i]));
    const auto x = NPU_TRY(signed_size(input[i]));
    const auto stride = per_axis(r.stride, s);
    const auto padding = per_axis(r.padding, s);
    const auto dilation = per_axis(r.dilation, s);
    // Unlike the other lists, a missing entry counts as 0 and does not fall back to the first one,
    // so an empty output_padding is fine.
    const auto output_padding = s < r.output_padding.size() ? r.output_padding[s] : 0;
    Arith a{"Convolution"};
    std::int64_t size = 0;
    if (r.transposed) {
      // The size grows with the stride: x = 4, stride 2, padding 1, dilation 1, kernel 4 and no
      // output padding give 3 * 2 - 2 + 3 + 0 + 1 = 8.
      size = a.add(a.add(a.add(a.sub(a.mul(a.sub(x, 1), stride), a.mul(2, padding)), a.mul(dilation, a.sub(k, 1))),
                         output_padding),
                   1);
    } else {
      if (stride == 0) NPU_BAIL("Convolution stride should not be 0");
      // The room left for the kernel to move, which is then divided by the stride. For x = 224,
      // padding 3, kernel 7, stride 2 and dilation 1, span is 224 + 6 - 6 - 1 = 223, and 223 / 2 +
      // 1 gives 112.
      const auto span = a.sub(a.sub(a.add(x, a.mul(2, padding)), a.mul(dilation, a.sub(k, 1))), 1);
      // INT64_MIN / -1 is the one quotient that overflows.
      if (span == std::numeric_limits<std::int64_t>::min() && stride == -1) a.ok = false;
      // The division runs only while ok holds, so the overflowing quotient is never evaluated; the
      // cleared flag then leads to the overflow return below.
      size = a.ok ? a.add(span / stride, 1) : 0;
    }
    if (!a.ok) return overflow("Convolution size arithmetic");
    // Both branches can end below zero, for example when a transposed convolution's padding
    // exceeds what the other terms add. A size of exactly 0 is let through.
    if (size < 0) return conversion_error();
    out.push_back(static_cast<std::uint64_t>(size));
  }
  return one(std::move(out));
}

// The average pools have no dilation, hence the null pointer, and return a single shape.
Out family_k(const ops::AvgPool1d& r, const RuleInput& in) {
  return pool(in.sizes[0], 1, "AvgPool1d", r.kernel_size, r.stride, r.padding, nullptr, r.ceil_mode, 1);
}
Out family_k(const ops::AvgPool2d& r, const RuleInput& in) {
  return pool(in.sizes[0], 2, "AvgPool2d", r.kernel_size, r.stride, r.padding, nullptr, r.ceil_mode, 1);
}
Out family_k(const ops::AvgPool3d& r, const RuleInput& in) {
  return pool(in.sizes[0], 3, "AvgPool3d", r.kernel_size, r.stride, r.padding, nullptr, r.ceil_mode, 1);
}
// The max pools return the pooled values and the indices of the maxima, so the same shape is
// wanted twice.
Out family_k(const ops::MaxPool2dWithIndices& r, const RuleInput& in) {
  return pool(in.sizes[0], 2, "MaxPool2dWithIndices", r.kernel_size, r.stride, r.padding, &r.dilation, r.ceil_mode,
              2);
}
Out family_k(const ops::MaxPool3dWithIndices& r, const RuleInput& in) {
  return pool(in.sizes[0], 3, "MaxPool3dWithIndices", r.kernel_size, r.stride, r.padding, &r.dilation, r.ceil_mode,
              2);
}

namespace {

// The adaptive pools: the output sizes (a single entry stands for all), then
// the input count, then the rank, which is `n` + 1 or `n` + 2.
Out adaptive(const std::vector<std::int64_t>& output_size, std::size_t n, std::string_view name,
             std::string_view lengths, std::string_view ranks, const RuleInput& in) {
  // A single entry is enough for any n, since per_axis repeats it. This check also guarantees the
  // non-empty list that per_axis needs.
  if (!(output_size.size() == n || (n > 1 && output_size.size() == 1))) {
    NPU_BAIL("{} output_size should have {}", name, lengths);
  }
  SizeList o;
  // The output sizes are converted before the inputs are looked at, so a bad output_size is
  // reported ahead of a wrong input count or rank.
  for (std::size_t j = 0; j < n; ++j) o.push_back(NPU_TRY(to_size(per_axis(output_size, j))));
  if (in.sizes.size() != 1) return input_count_error();
  const auto& input = in.sizes[0];
  if (input.size() != n + 1 && input.size() != n + 2) NPU_BAIL("{} input should have {} dimensions", name, ranks);
  // Keeps the one or two leading axes and replaces the last n with the requested sizes, whatever
  // they were: input [8, 512, 7, 7] with output_size {1} gives [8, 512, 1, 1].
  SizeList out(input.begin(), input.end() - static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), o.begin(), o.end());
  return one(std::move(out));
}

}  // namespace

// The two texts only fill the error messages; the number before the name is what sets the accepted
// lengths and ranks, so they have to be changed together.
Out family_l(const ops::AdaptiveAvgPool1d& r, const RuleInput& in) {
  return adaptive(r.output_size, 1, "AdaptiveAvgPool1d", "1 element", "2 or 3", in);
}
Out family_l(const ops::AdaptiveAvgPool2d& r, const RuleInput& in) {
  return adaptive(r.output_size, 2, "AdaptiveAvgPool2d", "1 or 2 elements", "3 or 4", in);
}
Out family_l(const ops::AdaptiveAvgPool3d& r, const RuleInput& in) {
  return adaptive(r.output_size, 3, "AdaptiveAvgPool3d", "1 or 3 elements", "4 or 5", in);
}

}  // namespace npu::aten::shape_rules
