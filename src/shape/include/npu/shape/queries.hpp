// Size and layout queries of shapes.
//
//   sizes(shape)              the axis sizes
//   dims(shape)               the axis sizes as given
//   volume(shape)             the element positions the storage spans
//   to_static_shape(shape)    a dynamic kind with constant sizes, made static
//   to_strided_layout(shape)  sizes, element strides and offset
//   array_view_from_layout    an n-dimensional view over existing memory
//
// MultiShape sizes are its entries' sizes (padding included), its volume
// their product. The other hardware-level kinds (ProjectionShape,
// BufferShape, BufferStridedShape, SplitShape, DramShape, SplitDramShape) and
// the MultiShape layout are not served yet: those queries abort naming what
// is missing.
#pragma once

#include <cstdint>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/ndarray.hpp"
#include "npu/shape/shape.hpp"

namespace npu::shape {

// Where each element lies in a flat element buffer: element (i0, i1, ...) at
// offset + the sum of ik x strides[k].
struct StridedLayout {
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> strides;
  std::uint64_t offset = 0;
  NPU_FIELDS(StridedLayout, sizes, strides, offset)
  friend bool operator==(const StridedLayout&, const StridedLayout&) = default;
};

std::vector<std::uint64_t> sizes(const Shape& shape);
std::vector<std::uint64_t> dims(const Shape& shape);
std::uint64_t volume(const Shape& shape);
// Fails with "already static shape" for a static kind, or with the
// conversion's error for a size that is not a constant.
base::Result<Shape> to_static_shape(const Shape& shape);
StridedLayout to_strided_layout(const Shape& shape);

// A view with the layout's sizes; empty strides mean row-major. `data` is
// the address of the first element (the offset is not applied).
template <class T>
base::NdView<T> array_view_from_layout(StridedLayout layout, const unsigned char* data) {
  if (layout.strides.empty()) layout.strides = base::detail::row_major_strides(layout.sizes);
  NPU_ASSERT_EQ(layout.strides.size(), layout.sizes.size());
  return base::NdView<T>(data, std::move(layout.sizes), std::move(layout.strides));
}
template <class T>
base::NdViewMut<T> array_view_mut_from_layout(StridedLayout layout, unsigned char* data) {
  if (layout.strides.empty()) layout.strides = base::detail::row_major_strides(layout.sizes);
  NPU_ASSERT_EQ(layout.strides.size(), layout.sizes.size());
  return base::NdViewMut<T>(data, std::move(layout.sizes), std::move(layout.strides));
}

}  // namespace npu::shape
