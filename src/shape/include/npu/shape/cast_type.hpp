// How a strided run of axes lies relative to the dense layout of its
// elements: one record per axis, classifying its stride against the dense
// stride the run would have.
#pragma once

#include <cstdint>
#include <span>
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

}  // namespace npu::shape
