// How a strided run of axes lies relative to the dense layout of its
// elements: one record per axis, classifying its stride against the dense
// stride the run would have.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/fields.hpp"

namespace npu::shape {

// In this order (the order of the tests below):
//   ZeroStride       stride 0                                 value 0
//   Dense            stride = dense_factor x dense_stride     value the stride
//   ElementMultiple  any other stride                         value stride / element_stride
//   SubElement       0 < stride < element_stride              value the stride
// SubElement is tested before Dense: a stride below the element stride is
// SubElement even when it is the dense one.
NPU_ENUM(CastAxisKind, std::uint8_t, ZeroStride, Dense, ElementMultiple, SubElement)

struct CastAxisRecord {
  CastAxisKind kind = CastAxisKind::ZeroStride;
  std::uint64_t value = 0;
  // The product of the sizes of the run's axes inside this one.
  std::uint64_t dense_stride = 0;
  std::uint64_t size = 0;
  NPU_FIELDS(CastAxisRecord, kind, value, dense_stride, size)
  friend bool operator==(const CastAxisRecord&, const CastAxisRecord&) = default;
};

// One record per axis of `run` (outermost first), innermost first. A
// negative stride aborts ("Only supports stride >= 0, but got <stride>"),
// and so does an element stride of 0 under a stride that is neither 0 nor
// dense ("attempt to divide by zero") and a dense stride beyond 64 bits.
std::vector<CastAxisRecord> cast_axis_records(std::span<const axis::StridedAxis> run, std::uint64_t element_stride,
                                              std::uint64_t dense_factor);

// How a run of strided axes walks memory, merged from the records above:
//   Broadcast            stride 0
//   Contiguous           the dense stride (times the scale)
//   Strided {step}       another stride, `step` = stride / unit
//   SubUnit {stride}     a stride below the unit
namespace cast_types {
struct Strided {
  std::uint64_t step = 0;
  NPU_FIELDS(Strided, step)
  friend bool operator==(const Strided&, const Strided&) = default;
};
struct SubUnit {
  std::uint64_t stride = 0;
  NPU_FIELDS(SubUnit, stride)
  friend bool operator==(const SubUnit&, const SubUnit&) = default;
};
}  // namespace cast_types

struct CastType
    : base::Union<base::Unit<"Broadcast">, base::Unit<"Contiguous">, cast_types::Strided, cast_types::SubUnit> {
  using Broadcast = base::Unit<"Broadcast">;
  using Contiguous = base::Unit<"Contiguous">;
  using Union::Union;
  bool operator==(const CastType&) const = default;
};

// One run of neighbouring axes of the same walk: `size` elements, `stride`
// the product of the sizes of the part's axes inside the run. In a list,
// outermost first, each `stride` is the next one's stride times its size,
// and the innermost is 1.
struct CastAxis {
  CastType cast_type;
  std::uint64_t stride = 0;
  std::uint64_t size = 0;
  NPU_FIELDS(CastAxis, cast_type, stride, size)
  friend bool operator==(const CastAxis&, const CastAxis&) = default;
};

// The slice-level and in-slice cast axes of `axes` (outermost first), each
// list outermost first: the slice part runs from the outermost axis to the
// first after which the sizes multiply to `global_config().num_slices`
// (none: "called `Option::unwrap()` on a `None` value"), classified with
// the scale `unit`; the rest with the scale 1. Neighbours of the same type
// merge when Broadcast or Contiguous, or when the outer step (stride) is the
// inner one times the inner size. A unit of 0 under a stride that is neither
// 0 nor dense aborts ("attempt to divide by zero"); sizes whose product
// passes 64 bits abort ("attempt to multiply with overflow").
std::pair<std::vector<CastAxis>, std::vector<CastAxis>> cast_axes(std::span<const axis::StridedAxis> axes,
                                                                  std::uint64_t unit);

}  // namespace npu::shape
