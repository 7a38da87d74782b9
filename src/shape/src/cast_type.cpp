#include "npu/shape/cast_type.hpp"

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "internal.hpp"

namespace npu::shape {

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

}  // namespace npu::shape
