// Shorthands for the tests of the axis transforms and the class operations.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers.hpp"

namespace npu::multishape::testing {

// Gives the transform and stride tests short ways to build aliased axes, pack aliases and shapes,
// and to read an outcome as text. Success becomes a fixed marker, so one string comparison covers
// both success and the exact error.
inline std::string error_of(const base::Result<void>& r) { return r ? "<ok>" : r.error().message(); }

// Replaces whatever aliases the axis had, then removes duplicates.
inline MultiShapeAxis aliased(MultiShapeAxis axis, std::vector<MultiShapeAlias> aliases) {
  axis.aliases() = std::move(aliases);
  axis.dedup_aliases();
  return axis;
}
inline MultiShapeAlias outer_alias(std::string_view label) { return MultiShapeAlias::outer(label); }
inline MultiShapeAlias inner_alias(std::string_view label) { return MultiShapeAlias::inner(label); }

// A pack alias `*{_packed}label_stride=(offset,size)`.
inline MultiShapeAxis alias_axis(std::string_view label, std::uint64_t packed_stride, std::uint64_t stride,
                                 std::uint64_t size, std::uint64_t offset = 0) {
  // The packed stride goes into the kind, while the axis's own stride goes into the tag.
  return MultiShapeAxis::axis(MultiShapeAxisKind::pack_alias(packed_stride), ls(label, stride), offset, size);
}

inline MultiShape shape_with(std::vector<std::pair<AxisClass, std::vector<MultiShapeAxis>>> classes) {
  MultiShape s;
  // A class listed twice keeps only its last axis list.
  for (auto& [cls, axes] : classes) s.shape.insert_or_assign(cls, std::move(axes));
  return s;
}

}  // namespace npu::multishape::testing
