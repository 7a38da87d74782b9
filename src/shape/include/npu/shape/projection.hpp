// Projection of a stream MultiShape onto a RAM MultiShape.
//
// A hardware unit walks a tensor in the order of one MultiShape (the stream)
// while the tensor lies in memory in the layout of another (the RAM). The
// projection gives, for every axis of the stream, the linear stride in RAM
// elements with which that axis moves through the memory, and the linear
// base offset at which the walk begins: a `StridedAxes`, one axis per stream
// record in stream order.
//
// Both shapes are first read as lists of `AccessInfo` records (one per
// hardware axis: a window {label, step, offset, valid size, padding} on one
// tensor axis with its linear stride in its shape). The lists are split until
// equal (label, step) keys appear in both, every stream window must lie in its
// RAM window (padding counted only when writing), the RAM windows are moved to
// the stream's offsets, and each stream record reads its stride off the
// matching RAM record; a record without label finds a dummy (padding) record
// of the RAM to walk in, a tile record a RAM tile.
//
// The RAM shape is taken over (the projection edits its own copy, stream
// packing it first); the stream shape is only read. Failures are reports:
//   a stream `UnSlide`                "is_stream (true) != false (false)"
//   a stream window outside its RAM window
//                                     "info: <record>,\nother_info: <record>\ninfo.offset(..) <= ..."
//   a RAM window after its stream window
//                                     "info.offset(i) <= other_info.offset(o)"
//   a RAM window too short for the stream's offset (padding counted)
//                                     "offset alignment passes the valid size: ..."
//   writing, no dummy for a record    "failed to find dummy(<size>)"
//   writing past the RAM classes      "projection cannot exceed ram_shape for write_projection. ..."
//   stream packing or normalisation   their reports
// A class missing from the class strides, a pack alias without key, window
// lists of unequal length, a zero divisor and a result stride beyond 2^63
// abort. Positions, sizes and strides of the records wrap as unsigned
// numbers; the base offsets wrap as signed ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/shape.hpp"

namespace npu::shape {

using multishape::AxisClass;
using multishape::MultiShape;

// One hardware axis seen as a window on one tensor axis. `orig_axis` is the
// tensor axis's label (none for tiles, padding and named dummies), `stride`
// the tensor positions one step covers, `offset` the first of them, then the
// steps of padding, data and padding, and the axis's linear stride in its
// shape. Two records have the same key when their `orig_axis` (both absent
// or equal) and `stride` are equal.
struct AccessInfo {
  std::optional<std::string> orig_axis;
  std::optional<std::string> named_dummy_axis;
  bool is_tile = false;
  std::uint64_t stride = 0;
  std::uint64_t offset = 0;
  std::uint64_t lpad = 0;
  std::uint64_t valid_size = 0;
  std::uint64_t rpad = 0;
  std::uint64_t axis_class_stride = 0;
  AxisClass axis_class = AxisClass::Chip;
  std::optional<axis::SparseAxis> sparse_axis;
  NPU_FIELDS(AccessInfo, orig_axis, named_dummy_axis, is_tile, stride, offset, lpad, valid_size, rpad,
             axis_class_stride, axis_class, sparse_axis)
  friend bool operator==(const AccessInfo&, const AccessInfo&) = default;

  bool same_key(const AccessInfo& other) const { return stride == other.stride && orig_axis == other.orig_axis; }
  // lpad + valid_size + rpad (wrapping).
  std::uint64_t extent() const { return lpad + valid_size + rpad; }
};

// The records of one shape, first class first and outermost axis first, and
// a base offset in elements.
struct AccessList {
  std::vector<AccessInfo> infos;
  std::int64_t base = 0;
  NPU_FIELDS(AccessList, infos, base)
  friend bool operator==(const AccessList&, const AccessList&) = default;
};

// Which classes take part and how the projection runs. `stride_boundary`
// splits both layouts in two regions that dummy and tile matches do not
// cross; `keep_class` keeps those matches in the stream record's class;
// tile axes of a shape whose flag is set get no record; `exclude_rpad`
// leaves the right padding out of the result sizes; `refresh_packing`
// normalises the stream classes of both shapes first.
struct ProjectionOptions {
  std::vector<std::pair<AxisClass, std::uint64_t>> ram_class_strides;
  std::vector<AxisClass> stream_classes;
  std::uint64_t stride_boundary = 1;
  bool is_write = false;
  bool keep_class = false;
  bool stream_tile_as_stride_zero = false;
  bool ram_tile_as_stride_zero = false;
  bool exclude_rpad = false;
  bool refresh_packing = false;
  NPU_FIELDS(ProjectionOptions, ram_class_strides, stream_classes, stride_boundary, is_write, keep_class,
             stream_tile_as_stride_zero, ram_tile_as_stride_zero, exclude_rpad, refresh_packing)
  friend bool operator==(const ProjectionOptions&, const ProjectionOptions&) = default;

  // Every class of both shapes: the RAM classes with their linear strides
  // (the product of the volumes of the classes after each, a
  // `TileAsStrideZero` shape's class volume divided by its tile volume), the
  // stream classes in map order, the tile flags from the shapes'
  // `calculation_buffer_config`, `keep_class` and `refresh_packing` clear.
  static ProjectionOptions create(const MultiShape& ram, const MultiShape& stream, bool is_write,
                                  std::uint64_t stride_boundary, bool exclude_rpad);
};

namespace multi_shape {

// The records of the classes of `shape`, walked from the last class and the
// innermost axis. Without `class_strides` the strides are the products of the
// class volumes after each class and the shape counts as a stream (an
// `UnSlide` fails); a class missing from the given strides aborts. With
// `tile_as_stride_zero` `Tile` axes give no record.
base::Result<AccessList> access_infos(const MultiShape& shape, std::span<const AxisClass> classes,
                                      std::optional<std::span<const std::pair<AxisClass, std::uint64_t>>> class_strides,
                                      bool tile_as_stride_zero);
// Removes the records whose lpad + valid_size + rpad is 1, keeping order.
void drop_unit_access_infos(std::vector<AccessInfo>& infos);

base::Result<StridedAxes> project(MultiShape ram, const MultiShape& stream, const ProjectionOptions& options);
// One class of each, the RAM class at stride 1, reading, every flag clear.
base::Result<StridedAxes> read_projection(MultiShape ram, const MultiShape& stream, AxisClass cls,
                                          std::uint64_t stride_boundary);
// The same, writing.
base::Result<StridedAxes> write_projection(MultiShape ram, const MultiShape& stream, AxisClass cls,
                                           std::uint64_t stride_boundary);
// The classes and strides given, the tile, padding and refresh flags clear.
base::Result<StridedAxes> project_classes(MultiShape ram, const MultiShape& stream,
                                          std::vector<std::pair<AxisClass, std::uint64_t>> ram_class_strides,
                                          std::vector<AxisClass> stream_classes, bool is_write,
                                          std::uint64_t stride_boundary, bool keep_class);

// The layout of the shape: its projection onto a copy of itself (reading,
// boundary 1). With `leaf` the stream is rebuilt from the leaf axes of each
// class and the right padding is left out of the sizes. A negative base
// fails with "TryFromIntError(())".
base::Result<StridedLayout> to_strided_layout(const MultiShape& shape, bool leaf);

}  // namespace multi_shape

}  // namespace npu::shape
