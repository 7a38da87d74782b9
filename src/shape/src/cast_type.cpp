/*
 * Classifies strided axes by comparing each stride with the one a dense layout would give, then
 * joins neighbours that form one walk. cast_axes cuts the axes, outermost first, where the leading
 * sizes multiply to the configured slice count, and handles the two parts apart. In each part
 * cast_axis_records works from the innermost axis outwards, and merged_cast_axes relies on that
 * order before it turns the result back to outermost first.
 */
#include "npu/shape/cast_type.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "internal.hpp"

namespace npu::shape {

// With sizes {2, 3}, strides {24, 4} and both factors 4, the inner axis is Dense (4 * 1 = 4). The
// outer one would need 4 * 3 = 12 to be Dense, so it becomes an ElementMultiple of 24 / 4 = 6.
std::vector<CastAxisRecord> cast_axis_records(std::span<const axis::StridedAxis> run, std::uint64_t element_stride,
                                              std::uint64_t dense_factor) {
  std::vector<CastAxisRecord> out;
  out.reserve(run.size());
  std::uint64_t dense_stride = 1;
  for (std::size_t i = run.size(); i-- > 0;) {
    const auto& a = run[i];
    const std::uint64_t t = detail::non_negative_stride(a.stride);
    const auto dense = base::checked_mul(dense_factor, dense_stride);
    CastAxisRecord r{CastAxisKind::ElementMultiple, 0, dense_stride, a.size};
    if (t == 0) {
      r.kind = CastAxisKind::ZeroStride;
    } else if (t < element_stride) {
      // Tested before Dense: with dense_factor 1 and element_stride 4, an innermost stride of 1
      // lands here although it equals the dense stride.
      r.kind = CastAxisKind::SubElement;
      r.value = t;
    } else if (dense && t == *dense) {
      r.kind = CastAxisKind::Dense;
      r.value = t;
    } else {
      r.value = base::strict_div(t, element_stride);
    }
    out.push_back(r);
    // The last product is read by no axis.
    if (i != 0) dense_stride = base::strict_mul(dense_stride, a.size);
  }
  return out;
}

namespace {

// The payload that a neighbour continues: the step of `Strided`, the stride
// of `SubUnit`.
std::optional<std::uint64_t> payload(const CastType& type) {
  if (const auto* s = type.get_if<cast_types::Strided>()) return s->step;
  if (const auto* s = type.get_if<cast_types::SubUnit>()) return s->stride;
  return std::nullopt;
}

CastType cast_type_of(const CastAxisRecord& r) {
  switch (r.kind) {
    case CastAxisKind::ZeroStride:
      return CastType::Broadcast{};
    case CastAxisKind::Dense:
      return CastType::Contiguous{};
    case CastAxisKind::ElementMultiple:
      return cast_types::Strided{r.value};
    case CastAxisKind::SubElement:
      return cast_types::SubUnit{r.value};
  }
  base::unreachable();
}

// The records of one part (innermost first) merged, outermost first.
std::vector<CastAxis> merged_cast_axes(const std::vector<CastAxisRecord>& records) {
  std::vector<CastAxis> out;
  out.reserve(records.size());
  for (const CastAxisRecord& r : records) {
    CastAxis next{cast_type_of(r), r.dense_stride, r.size};
    if (!out.empty()) {
      CastAxis& prev = out.back();
      if (base::strict_mul(prev.stride, prev.size) != next.stride)
        base::panic("assertion failed: prev_stride * prev_size == last_stride");
      if (prev.cast_type.index() == next.cast_type.index()) {
        const auto prev_payload = payload(prev.cast_type);
        // Kinds without a payload always continue. Otherwise size 3 with step 2 is continued by
        // step 6, since 3 * 2 = 6, and the merged axis keeps step 2. An overflowing product
        // matches no payload, so the axes stay apart.
        const bool continues =
            !prev_payload || base::checked_mul(prev.size, *prev_payload) == payload(next.cast_type);
        if (continues) {
          prev.size = base::strict_mul(prev.size, next.size);
          continue;
        }
      }
    }
    out.push_back(std::move(next));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::pair<std::vector<CastAxis>, std::vector<CastAxis>> cast_axes(std::span<const axis::StridedAxis> axes,
                                                                  std::uint64_t unit) {
  const std::uint64_t num_slices = config::global_config().num_slices;
  // The running product saturates: past 64 bits it has passed the slice count.
  std::uint64_t product = 1;
  std::optional<std::size_t> slice_end;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    product = base::checked_mul(product, axes[i].size).value_or(std::numeric_limits<std::uint64_t>::max());
    if (product == num_slices) {
      slice_end = i + 1;
      break;
    }
  }
  // With 8 slices, sizes {2, 4, 3} cut after two axes. Sizes {3, 4} run 3, 12 and skip 8, which
  // leaves unwrap nothing to return.
  const std::size_t cut = base::unwrap(std::move(slice_end));
  // Both parts measure strides against the same unit, but the dense stride starts again at 1 in
  // each, scaled by unit for the slice part and by 1 for the rest.
  return {merged_cast_axes(cast_axis_records(axes.first(cut), unit, unit)),
          merged_cast_axes(cast_axis_records(axes.subspan(cut), unit, 1))};
}

}  // namespace npu::shape
