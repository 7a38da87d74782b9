// MultiShape: packing a stride range of one class into one labelled axis, and
// the stream packing that packs a RAM shape the way a stream shape's packed
// axes walk it.
//
// `pack` gathers the axes of a class between a base stride (inner boundary)
// and a limit stride (outer boundary) into one `Packdram`; an axis a boundary
// cuts is split first. The boundaries are found again through marker aliases
// with the reserved labels below, which no axis carries after a successful
// call. The shape is edited in place and never restored: after an error
// report it may still hold markers, split axes or the packed axis, and a
// caller that tries again works on what the failed call left.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/multishape/strides.hpp"

namespace npu::multishape {

// The labels `pack` reserves for its own aliases.
namespace pack_labels {
// The axis just inside the base boundary.
inline constexpr std::string_view kBaseInner = "__base_inner__";
// The axis just outside the limit boundary.
inline constexpr std::string_view kLimitOuter = "__limit_outer__";
// The packed axis while it is cut and labelled.
inline constexpr std::string_view kPackRange = "__pack_range__";
// Never placed by `pack`; taken off every axis of the class once packed.
inline constexpr std::string_view kDummy = "__dummy__";
}  // namespace pack_labels

// Packs the axes of `cls` from `base_stride` up to `limit_stride` (a multiple
// of it) into one axis carrying `label`: as `Outer` and `Inner` alias with
// `alias_whole`; without, as `Outer` alias on the outermost axis packed into a
// padding-free `Packdram`, else on the packed axis itself. An empty range
// gives a size-1 padding axis carrying the label both ways. Gives the first
// top-level axis of the class that carries the label afterwards (an axis
// outside the range that carried it before wins).
//   base_stride 0                   aborts
//   limit not a multiple of base    "limit_stride % base_stride (r) != 0 (0)", before any change
//   no axis reaches a multiple of limit_stride
//                                   "not_supported yet: align_up_required (true) != false (false)"
//   a boundary cutting an `UnSlide` "cannot split unslide"
//   an absent class                 the class error (or the error above)
base::Result<AliasHit> pack(MultiShape& shape, AxisClass cls, std::uint64_t base_stride, std::uint64_t limit_stride,
                            std::string_view label, bool alias_whole);

// One part of a packed run: an axis of the class's list (outermost first) with
// the factor at which it is cut.
struct StreamPackPart {
  const MultiShapeAxis* axis = nullptr;
  std::uint64_t inner_size = 0;
};
// The parts of the runs in order: each pair of a run with factor 1, but the
// last, which takes the run's factor. A run without pairs aborts.
std::vector<StreamPackPart> stream_pack_steps(std::span<const TagRun> runs);

// Packs the run of `cls` that carries the leaf tags (outermost first) into one
// axis of `size` times the run's innermost stride, labelled both ways. The run
// must be one chain of axes, each outer one uncut:
//   a tag without a run      "cannot find tag <tag>"
//   an outer part cut        "*inner_size (f) != 1 (1)"
//   parts apart              "*x_stride (s) != y.size() * *y_stride (p)"
//   with `check_size`, a run extent that is no multiple of the packed span
//                            "invalid custom size <size>"
// (without, the packed span is the run's extent). Size 1 over one part labels
// the first equal top-level axis of any class, in map order, and adds no axis.
// Products of sizes and strides that overflow abort.
base::Result<AliasHit> stream_pack(MultiShape& shape, AxisClass cls, std::span<const AxisTag> leaf_tags,
                                   std::string label, std::uint64_t size, bool check_size);

// Stream-packs `ram` for every packed axis of `stream` (its packing values in
// key order, then each class's `Packdram`s of two or more axes) in each of the
// classes: first at the axis's size, checked; when that succeeds with another
// right margin than the stream axis's, the label is taken off again
// (`remove_alias`, whose class error ends the call); after that or a failure,
// once more at the valid size, unchecked. The errors of both attempts are
// dropped, and what they changed stays.
base::Result<void> stream_pack_all(MultiShape& ram, const MultiShape& stream, std::span<const AxisClass> classes);

}  // namespace npu::multishape
