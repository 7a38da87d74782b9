// The verifier arms of the lowered in-place rewrites (mask, last mask, intra
// pad), the in-slice transpose, the repartitions, the halo exchange and the
// slice-to-slice moves: one table of cases per family, each a small fixture
// with the outcome it must give, run through the dispatcher under the
// configuration the case names.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir::lowered_moves {
namespace {

using namespace testing;
using axis::AxisTag;
using axis::StridedAxis;
using axis::TaggedAxis;
using element::ElementKind;
using element::ElementType;
using tensor::TensorLike;

// Used as an offset, a frame count or an axis size, this makes a 64-bit sum wrap: kMax + 1 is 0,
// which would slip under an upper bound if the check added without care.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The stride belongs to the tag and tells how far apart the axis's steps lie along the label. It
// prints as a suffix, so ls("C", 4) shows as C_4.
AxisTag ls(std::string_view label, std::uint64_t stride = 1) { return AxisTag::label_stride_of(label, stride); }
// The size comes before the stride: ta("C", 4, 2) is four steps of 2 along C and prints as C_2=4.
TaggedAxis ta(std::string_view label, std::uint64_t size, std::uint64_t stride = 1) {
  return TaggedAxis{ls(label, stride), size};
}
// A broadcast axis has no label, so it belongs to no label's group when axes are matched up.
TaggedAxis broadcast(std::uint64_t size) { return TaggedAxis{AxisTag::broadcast(), size}; }
TaggedAxis dummy(std::uint64_t size) { return TaggedAxis{AxisTag::dummy(), size}; }
// tag_stride goes into the tag, while the axis's own stride is fixed at 1. The printed form shows
// both: sa("C", 4, 4) is C_4=4:1, with the axis stride last.
StridedAxis sa(std::string_view label, std::uint64_t size, std::uint64_t tag_stride = 1) {
  return StridedAxis{ls(label, tag_stride), size, 1};
}

template <class T>
std::string outcome(const base::Result<T>& r) {
  // Success becomes the word "passed", so one string per case describes either outcome and a wrong
  // success shows up as a plain text difference.
  return r ? "passed" : r.error().message();
}

// Braced initializers follow the field order: partitioning, in-slice, tail, alignment, then chip
// and cluster. A case that needs cluster axes must therefore also write the alignment and an empty
// chip list.
struct Buffer {
  std::vector<TaggedAxis> partitioning, in_slice, tail;
  std::uint64_t alignment = 1;
  std::vector<TaggedAxis> chip = {}, cluster = {};
  // Copies the lists as they stand, without checking them, so a case can build a shape that the
  // verifier has to refuse, such as one with alignment 0 or an axis of size 0.
  shape::BufferShape shape() const {
    shape::BufferShape b;
    b.chip_shape.inner = chip;
    b.cluster_shape.inner = cluster;
    b.partitioning_shape.inner = partitioning;
    b.in_slice_shape.inner = in_slice;
    b.tail_shape.inner = tail;
    b.tail_shape_alignment = alignment;
    return b;
  }
};
TensorLike lowered(const Buffer& b, ElementKind kind = ElementKind::Float32) {
  return TensorLike::with_buffer_shape(b.shape(), ElementType::plain(kind));
}

// The counterpart of Buffer for shapes made of strided axes. It has no chip or cluster lists, so
// those groups keep their default in the shape that projected builds.
struct Projection {
  std::vector<StridedAxis> partitioning, in_slice, tail;
  std::uint64_t alignment = 1;
};
// The result holds a projection shape, not a buffer shape. The distinction matters even when the
// axes agree: the mask and halo arms refuse a buffer shape.
TensorLike projected(const Projection& p, ElementKind kind = ElementKind::Float32) {
  shape::ProjectionShape s;
  s.partitioning_shape.axes = p.partitioning;
  s.in_slice_shape.axes = p.in_slice;
  s.tail_shape.axes = p.tail;
  s.tail_shape_alignment = p.alignment;
  return TensorLike::from_shape(shape::Shape(std::move(s)), ElementType::plain(kind));
}

// Runs the dispatcher on one operator whose input is tensor 0 and output
// tensor 1.
std::string verified(const TensorLike& input, const TensorLike& output, OperatorOption option) {
  // The map holds just these two tensors, so the option must name T(0) and T(1), as the operator
  // helpers below do.
  tensor::TensorMap t;
  t.insert(T(0), input);
  t.insert(T(1), output);
  Operator o = op(std::move(option));
  // The verdict also depends on the global configuration, which has to be installed before this
  // call; run does that for each case.
  return outcome(verify_operator(VerifyContext(t, o)));
}

// The built-in configuration with the given counts.
struct Hardware {
  // Cases name only the counts they change, and designated initializers must keep this order:
  // chips, clusters, slices, dmns, slices_per_pe, sram_access_width.
  std::uint32_t chips = 1, clusters = 1;
  std::uint32_t slices = 64, dmns = 2, slices_per_pe = 64, sram_access_width = 8;
  // Starts from the embedded configuration and overrides six counts. Settings not named here keep
  // their built-in values, so a check that reads one of those is not controlled by the case.
  config::Config config() const {
    config::Config c = config::embedded_config(config::ChipId::SarovindS);
    c.num_chips = chips;
    c.num_clusters = clusters;
    c.num_slices = slices;
    c.num_data_memory_networks = dmns;
    c.num_slices_per_pe = slices_per_pe;
    c.sram_access_width = sram_access_width;
    return c;
  }
};

// An expected message of "passed" means the operator must verify; otherwise the text must match in
// full. The hardware comes last with a default, so cases that do not depend on the counts can
// leave it out.
struct Case {
  std::string what;
  TensorLike input, output;
  OperatorOption option;
  std::string message;
  Hardware hardware = {};
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The scope lives for one iteration, so each case is verified under its own counts.
    config::ScopedGlobalConfig scope(c.hardware.config());
    EXPECT_EQ(verified(c.input, c.output, c.option), c.message) << c.what;
  }
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Windows = std::vector<std::pair<AxisTag, std::pair<std::uint64_t, std::uint64_t>>>;

// Each range is an offset and a size, one per cluster of an execution: {8, 8} covers positions 8
// to 15.
kinds::LowLevelMask mask(Ranges ranges) { return {T(0), T(1), std::move(ranges), element::PadValue::zero()}; }
// Unlike the other two helpers here, the list is not one entry per cluster. Each entry carries the
// range of slices it applies to.
kinds::LowLevelLastMask last_mask(std::vector<shape::PadAxisInfo> infos) {
  return {T(0), T(1), shape::PadInfo{element::PadValue::zero(), shape::PadAxisInfos{std::move(infos)}}};
}
// Each entry pairs an axis tag with an offset and a size along that axis, one entry per cluster.
kinds::LowLevelIntraPad intra_pad(Windows pads) { return {T(0), T(1), std::move(pads), element::PadValue::zero()}; }
// The slice range is half open, from first up to but not including end. The default covers slice 0
// alone, and first equal to end names no slice, which the verifier refuses.
shape::PadAxisInfo pad(std::uint64_t offset, std::uint64_t size, std::uint64_t first = 0, std::uint64_t end = 1) {
  return {offset, size, {first, end}};
}

// -- Mask, last mask, intra pad ---------------------------------------------------

TEST(LoweredMoves, MasksAndPads) {
  // One chip of two clusters makes 2 clusters per execution, so masks and intra pads need exactly
  // two entries. With two chips the same clusters count as 4.
  const Hardware two_clusters{.clusters = 2};
  // The mask axis C=4 in the slice over its counterpart C=4 across slices.
  const TensorLike masked = projected({{sa("C", 4, 4), sa("N", 2)}, {sa("C", 4)}, {sa("W", 8)}});
  // C lies only within the slice, so the mask finds no counterpart for it among the partitioning
  // axes.
  const TensorLike bare = projected({{sa("N", 2)}, {sa("C", 4)}, {sa("W", 8)}});
  // C is split into two axes across the slices, C_8 and C_4. The mask needs a single counterpart,
  // so this fails just as having none does.
  const TensorLike twice = projected({{sa("C", 2, 8), sa("C", 2, 4)}, {sa("C", 4)}, {sa("W", 8)}});
  // C lies only across the slices and the in-slice list is empty, which leaves the mask no axis to
  // work on.
  const TensorLike flat = projected({{sa("C", 4, 4)}, {}, {sa("W", 8)}});
  // The C and W axes are those of the masked tensor, but in a buffer shape. The mask refuses the
  // form of the shape before its ranges matter.
  const TensorLike as_buffer = lowered({{ta("C", 4, 4)}, {ta("C", 4)}, {ta("W", 8)}});
  // The tail holds 30 elements but is aligned to 32, and a last mask is bounded by the aligned
  // size: offset 30 with size 2 ends at 32 and passes, while size 3 ends at 33.
  const TensorLike tail30 = lowered({{ta("N", 2)}, {ta("C", 4)}, {ta("W", 30)}, 32});
  const TensorLike two_tails = lowered({{ta("N", 2)}, {ta("C", 4)}, {ta("H", 2), ta("W", 30)}, 32});
  // With alignment 0 there is no aligned size to compare with, so the last mask must report this
  // before it computes the bound.
  const TensorLike unaligned = lowered({{ta("N", 2)}, {ta("C", 4)}, {ta("W", 30)}, 0});
  const TensorLike padded = lowered({{ta("N", 2)}, {ta("C", 4), ta("H", 3)}, {ta("W", 8)}});
  // The axes equal those of padded and only the element type differs. An intra pad accepts the
  // pair, whereas a mask requires equal types.
  const TensorLike padded_i8 = lowered({{ta("N", 2)}, {ta("C", 4), ta("H", 3)}, {ta("W", 8)}}, ElementKind::RawInt8);
  // A mask range is bounded by 4 x 4 = 16, the axis in the slice times its counterpart: {8, 8}
  // ends at 16 and passes, {8, 9} ends at 17. For the last mask, kMax + 2 is printed in full as
  // 18446744073709551617, so that sum must be formed in more than 64 bits. An empty slice range is
  // reported even on a tensor with two tail axes, which fixes the order of those two checks.
  const std::vector<Case> cases{
      {"ranges within 4 x 4", masked, masked, mask({{0, 8}, {8, 8}}), "passed", two_clusters},
      {"a range past the extent", masked, masked, mask({{0, 8}, {8, 9}}), "invalid ranges([(0, 8), (8, 9)])",
       two_clusters},
      {"a range whose end wraps", masked, masked, mask({{0, 8}, {kMax, 1}}),
       "invalid ranges([(0, 8), (18446744073709551615, 1)])", two_clusters},
      {"no counterpart", bare, bare, mask({{0, 1}, {0, 1}}), "invalid input partitioning shape(0:[N_1=2:1])",
       two_clusters},
      {"two counterparts", twice, twice, mask({{0, 1}, {0, 1}}),
       "invalid input partitioning shape(0:[C_8=2:1, C_4=2:1])", two_clusters},
      {"ranges per cluster", masked, masked, mask({{0, 8}}),
       "ranges_per_cluster.len() (1) != global_config().num_clusters_per_execution() (2)", two_clusters},
      {"ranges per cluster of two chips", masked, masked, mask({{0, 8}, {8, 8}}),
       "ranges_per_cluster.len() (2) != global_config().num_clusters_per_execution() (4)",
       Hardware{.chips = 2, .clusters = 2}},
      {"mask shapes", masked, bare, mask({{0, 8}, {8, 8}}),
       "input shape(0:[] | 0:[] | 0:[C_4=4:1, N_1=2:1] | 0:[C_1=4:1] | 0:[W_1=8:1](1)) should be the same as output "
       "shape(0:[] | 0:[] | 0:[N_1=2:1] | 0:[C_1=4:1] | 0:[W_1=8:1](1))",
       two_clusters},
      {"mask types", masked, projected({{sa("C", 4, 4), sa("N", 2)}, {sa("C", 4)}, {sa("W", 8)}}, ElementKind::RawInt8),
       mask({{0, 8}, {8, 8}}), "tensor0(Float32) should have the same type with that of tensor1(RawInt8)",
       two_clusters},
      {"mask of a buffer shape", as_buffer, as_buffer, mask({{0, 8}, {8, 8}}),
       "unsupported tensor shape([] | [] | [C_4=4] | [C_1=4] | [W_1=8](1))", two_clusters},
      {"mask without in-slice axes", flat, flat, mask({{0, 8}, {8, 8}}), "invalid input in-slice shape(0:[])",
       two_clusters},

      {"tail 30 aligned to 32", tail30, tail30, last_mask({pad(30, 2)}), "passed"},
      {"past the aligned tail", tail30, tail30, last_mask({pad(0, 4, 0, 1), pad(30, 3, 1, 2)}),
       "LowLevelLastMask: offset + size (33) should not exceed last_axis size (32)"},
      {"a sum past 64 bits", tail30, tail30, last_mask({pad(kMax, 2)}),
       "LowLevelLastMask: offset + size (18446744073709551617) should not exceed last_axis size (32)"},
      {"two tail axes", two_tails, two_tails, last_mask({pad(0, 2)}),
       "LowLevelLastMask: exactly one tail axis should exist"},
      {"pads checked before the tail", two_tails, two_tails, last_mask({pad(0, 2, 1, 1)}),
       "PadAxisInfos: explicitly specified LastAxisPad should be applied to at least one slice"},
      {"alignment 0", unaligned, unaligned, last_mask({pad(0, 2)}),
       "LowLevelLastMask: tail_shape_alignment should not be 0"},
      {"last mask shapes", tail30, two_tails, last_mask({pad(0, 2)}),
       "input shape([] | [] | [N_1=2] | [C_1=4] | [W_1=30](32)) should be the same as output shape([] | [] | [N_1=2] "
       "| [C_1=4] | [H_1=2, W_1=30](32))"},

      {"in-slice pads", padded, padded, intra_pad({{ls("C"), {0, 2}}, {ls("H"), {1, 2}}}), "passed", two_clusters},
      {"element types are free", padded, padded_i8, intra_pad({{ls("C"), {0, 4}}, {ls("H"), {0, 3}}}), "passed",
       two_clusters},
      {"a pad past its axis", padded, padded, intra_pad({{ls("C"), {0, 2}}, {ls("H"), {2, 2}}}),
       "output_pad([(LabelStride { label: AxisTagLabel { inner: \"C\" }, stride: 1 }, (0, 2)), (LabelStride { label: AxisTagLabel { inner: \"H\" }, stride: 1 }, (2, "
       "2))]) should be valid with input([] | [] | [N_1=2] | [C_1=4, H_1=3] | [W_1=8](1)) and output([] | [] | "
       "[N_1=2] | [C_1=4, H_1=3] | [W_1=8](1))",
       two_clusters},
      {"a pad whose end wraps", padded, padded, intra_pad({{ls("C"), {0, 2}}, {ls("H"), {kMax, 2}}}),
       "output_pad([(LabelStride { label: AxisTagLabel { inner: \"C\" }, stride: 1 }, (0, 2)), (LabelStride { label: AxisTagLabel { inner: \"H\" }, stride: 1 }, "
       "(18446744073709551615, 2))]) should be valid with input([] | [] | [N_1=2] | [C_1=4, H_1=3] | [W_1=8](1)) and "
       "output([] | [] | [N_1=2] | [C_1=4, H_1=3] | [W_1=8](1))",
       two_clusters},
      {"a partitioning axis", padded, padded, intra_pad({{ls("C"), {0, 2}}, {ls("N"), {0, 1}}}),
       "output_pad([(LabelStride { label: AxisTagLabel { inner: \"C\" }, stride: 1 }, (0, 2)), (LabelStride { label: AxisTagLabel { inner: \"N\" }, stride: 1 }, (0, "
       "1))]) should be in in-slice axes(output shape: [] | [] | [N_1=2] | [C_1=4, H_1=3] | [W_1=8](1))",
       two_clusters},
      {"pads per cluster", padded, padded, intra_pad({{ls("C"), {0, 2}}}),
       "output_pad_per_cluster.len() (1) != global_config().num_clusters_per_execution() (2)", two_clusters},
      {"intra pad shapes", padded, tail30, intra_pad({{ls("C"), {0, 2}}, {ls("C"), {0, 2}}}),
       "LowLevelIntraPad input_shape([] | [] | [N_1=2] | [C_1=4, H_1=3] | [W_1=8](1)) == output_shape([] | [] | "
       "[N_1=2] | [C_1=4] | [W_1=30](32))",
       two_clusters},
  };
  run(cases);
}

// -- Transpose -------------------------------------------------------------------

kinds::LowLevelTranspose2 transpose(Windows input_slice = {}, Windows output_slice = {},
                                    std::vector<AxisTag> broadcast_axes = {}) {
  // The windows give an offset and a size per axis of the input and of the output. With the
  // defaults nothing is narrowed and no axis is broadcast.
  return {T(0), T(1), std::move(input_slice), std::move(output_slice), std::move(broadcast_axes)};
}

TEST(LoweredMoves, Transpose) {
  // This and the next tensor hold the same axes in opposite order. The comparison is by tag and
  // size, not by position, so they match without a window.
  const TensorLike cw = lowered({{ta("N", 2)}, {ta("C", 8), ta("W", 4)}, {}});
  const TensorLike wc = lowered({{ta("N", 2)}, {ta("W", 4), ta("C", 8)}, {}});
  // H has size 1 and is dropped before the comparison, so this tensor still matches one without H.
  const TensorLike hcw = lowered({{ta("N", 2)}, {ta("H", 1), ta("C", 8), ta("W", 4)}, {}});
  // C has 4 elements here, which equals the 8 of the input once a window {2, 4} narrows it.
  // Without that window the two sets of axes differ.
  const TensorLike wc4 = lowered({{ta("N", 2)}, {ta("W", 4), ta("C", 4)}, {}});
  // C has 5 elements, so the window {2, 4} would end at 6. The window is checked against its axis
  // before the narrowed shapes are compared.
  const TensorLike c5w = lowered({{ta("N", 2)}, {ta("C", 5), ta("W", 4)}, {}});
  const TensorLike other_partitioning = lowered({{ta("N", 4)}, {ta("W", 4), ta("C", 8)}, {}});
  // A tail T=8 read from offset 1 against a tail of the window's 4.
  const TensorLike tail8 = lowered({{ta("N", 2)}, {ta("C", 8)}, {ta("T", 8)}, 8});
  const TensorLike tail4 = lowered({{ta("N", 2)}, {ta("C", 8)}, {ta("T", 4)}, 4});
  // The tail has two axes, while a window on a tail axis needs the tail to be that axis alone.
  const TensorLike tails8 = lowered({{ta("N", 2)}, {ta("C", 8)}, {ta("U", 2), ta("T", 8)}, 8});
  const TensorLike tails4 = lowered({{ta("N", 2)}, {ta("C", 8)}, {ta("U", 2), ta("T", 4)}, 4});
  // T lies in the slice and C in the tail, the reverse of the output it is paired with. T is then
  // a tail axis of the output only, and broadcasting along it is allowed.
  const TensorLike tail_c = lowered({{ta("N", 2)}, {ta("T", 4)}, {ta("C", 8)}, 8});
  // A window on the tail must start at 0, on the input and on the output alike. When the tail also
  // has two axes, the axis count is reported even though the offset is 1, so the count is checked
  // first. The output window {1, 4} on W fails because it ends at 5 on an axis of 4.
  const std::vector<Case> cases{
      {"the order is free", cw, wc, transpose(), "passed"},
      {"a unit axis is dropped", hcw, wc, transpose(), "passed"},
      {"a window narrows an axis", cw, wc4, transpose({{ls("C"), {2, 4}}}), "passed"},
      {"a window past its axis", c5w, wc4, transpose({{ls("C"), {2, 4}}}), "invalid input slice"},
      {"an output window past its axis", cw, wc, transpose({}, {{ls("W"), {1, 4}}}), "invalid output slice"},
      {"different axes", cw, wc4, transpose(),
       "in-slice axes should be same to use `LowLevelTranspose2`: input_in_slice_tail_shape ({LabelStride { label: "
       "AxisTagLabel { inner: \"C\" }, stride: 1 }: 8, LabelStride { label: AxisTagLabel { inner: \"W\" }, stride: 1 "
       "}: 4}) != output_in_slice_tail_shape ({LabelStride { label: AxisTagLabel { inner: \"C\" }, stride: 1 }: 4, "
       "LabelStride { label: AxisTagLabel { inner: \"W\" }, stride: 1 }: 4})"},
      {"the partitioning", cw, other_partitioning, transpose(),
       "partitioning shape should be same to use `LowLevelTranspose2`: input_shape.partitioning_shape() ([N_1=2]) != "
       "output_shape.partitioning_shape() ([N_1=4])"},
      {"a tail window from 0", tail8, tail4, transpose({{ls("T"), {0, 4}}}), "passed"},
      {"a tail window from 1", tail8, tail4, transpose({{ls("T"), {1, 4}}}), "*offset (1) != 0 (0)"},
      {"a window on a two-axis tail", tails8, tails4, transpose({{ls("T"), {1, 4}}}),
       "input_shape.tail_shape().len() (2) != 1 (1)"},
      {"an output tail window from 1", tail4, tail8, transpose({}, {{ls("T"), {1, 4}}}), "*offset (1) != 0 (0)"},
      {"an output window on a two-axis tail", tails4, tails8, transpose({}, {{ls("T"), {0, 4}}}),
       "output_shape.tail_shape().len() (2) != 1 (1)"},
      {"broadcast along an input tail axis", tail8, tail8, transpose({}, {}, {ls("W"), ls("T")}),
       "broadcast_axes([LabelStride { label: AxisTagLabel { inner: \"W\" }, stride: 1 }, LabelStride { label: "
       "AxisTagLabel { inner: \"T\" }, stride: 1 }]) should not contain input_tail_axes({LabelStride { label: "
       "AxisTagLabel { inner: \"T\" }, stride: 1 }})"},
      {"broadcast along an output tail axis", tail_c, lowered({{ta("N", 2)}, {ta("C", 8)}, {ta("T", 4)}, 4}),
       transpose({}, {}, {ls("T")}), "passed"},
  };
  run(cases);
}

// -- Repartitions ----------------------------------------------------------------

kinds::AlignedRepartition aligned() { return {T(0), T(1)}; }
// The original size is the axis before it was rounded up to fill its partitions, for example 30
// elements held in 2 x 16 = 32.
kinds::SingleDimRepartition single_dim(std::string_view label, std::uint64_t original) {
  return {T(0), T(1), axis::AxisTagLabel(label), original};
}

TEST(LoweredMoves, AlignedRepartition) {
  // C over its slices and within them; W=4 stays in the tail.
  const auto c_split = [](std::vector<TaggedAxis> partitioning, std::vector<TaggedAxis> in_slice,
                          ElementKind kind = ElementKind::Float32) {
    return lowered({std::move(partitioning), std::move(in_slice), {ta("W", 4)}, 4}, kind);
  };
  // C lies whole within the slice. Each split of 8 below is compared with this tensor in both
  // directions.
  const TensorLike c8 = c_split({}, {ta("C", 8)});
  // Each slice holds 2 consecutive elements and four slices step by 2, so 2 x 4 covers the 8
  // elements of C.
  const TensorLike c2x4 = c_split({ta("C", 4, 2)}, {ta("C", 2)});
  // This tensor and the next both cover 6 elements, but one is cut after 2 and the other after 3.
  // Neither 2 nor 3 divides the other, so the splits have no common refinement even though their
  // volumes agree.
  const TensorLike c2x3 = c_split({ta("C", 3, 2)}, {ta("C", 2)});
  const TensorLike c3x2 = c_split({ta("C", 2, 3)}, {ta("C", 3)});
  // H occurs only in this tensor. As an output against c8 it passes, since the output may have a
  // label that the input lacks; as an input against a tensor without H it is refused.
  const TensorLike with_h = c_split({ta("H", 2)}, {ta("C", 8)});
  const TensorLike with_g = c_split({ta("G", 2)}, {ta("C", 8)});
  // With size 1, H adds nothing to the volume and its group is left out, so the input may hold it
  // even when the output does not.
  const TensorLike with_unit_h = c_split({ta("H", 1)}, {ta("C", 8)});
  // The volume of C is 0 here and in c0_whole, so the volumes agree and the failure comes from the
  // factoring step, which must stop on a zero rather than divide by it.
  const TensorLike c0 = c_split({ta("C", 0, 2)}, {ta("C", 2)});
  const TensorLike c0_whole = c_split({}, {ta("C", 0)});
  // Two splits of one 2^30 axis at tag stride 2^40: the remainder's stride
  // would be 2^65.
  const TensorLike wide = c_split({}, {ta("C", std::uint64_t{1} << 30, std::uint64_t{1} << 40)});
  // The volumes agree, 2^25 x 32 = 2^30. Taking 2^25 from the wide axis leaves 32 elements at
  // stride 2^40 x 2^25 = 2^65, which does not fit in 64 bits and must fail instead of wrapping to
  // 0.
  const TensorLike wide_split =
      c_split({ta("C", 32, std::uint64_t{1} << 63)}, {ta("C", std::uint64_t{1} << 25, std::uint64_t{1} << 40)});
  // The volume 2^32 x 2^32 = 2^64 wraps to 0 in 64 bits. Input and output are the same tensor, so
  // the case fails only because the overflow itself is refused.
  const TensorLike huge = c_split({ta("C", std::uint64_t{1} << 32, std::uint64_t{1} << 32)}, {ta("C", std::uint64_t{1} << 32)});
  // The tag is built from the bare label, so it prints as C and not as C_1. Even two equal shapes
  // fail then, because factoring needs the tag's stride.
  const TensorLike unstrided = lowered({{}, {TaggedAxis{AxisTag::from_label_text("C"), 8}}, {ta("W", 4)}, 4});
  // The tail of the expected message is kept apart to keep the table row short. It includes the
  // line breaks that the verifier puts around the two shapes.
  const std::string shapes_c2x3 = "(\ninput: [] | [] | [C_2=3] | [C_1=2] | [W_1=4](4),\noutput: [] | [] | [C_3=2] | "
                                  "[C_1=3] | [W_1=4](4)\n)";
  // Labels are matched group by group. The output may add a label, as with H, but a label that is
  // only in the input is refused, even if the output has another of the same size such as G. In
  // the volume case C has 8 elements on one side and 3 x 2 = 6 on the other. Axes without a label,
  // here dummy and broadcast ones, take no part in the groups, while chip axes, cluster axes and
  // element types must be equal.
  const std::vector<Case> cases{
      {"8 against 2 then 4", c8, c2x4, aligned(), "passed"},
      {"2 then 4 against 8", c2x4, c8, aligned(), "passed"},
      {"2 x 3 against 3 x 2", c2x3, c3x2, aligned(),
       "unable to perform aligned repartition: shapes are not factorizable" + shapes_c2x3},
      {"a label only in the output", c8, with_h, aligned(), "passed"},
      {"a label only in the input", with_h, c2x4, aligned(),
       "unable to perform aligned repartition(\ninput: [] | [] | [H_1=2] | [C_1=8] | [W_1=4](4),\noutput: [] | [] | "
       "[C_2=4] | [C_1=2] | [W_1=4](4)\n)"},
      {"another label in the output", with_h, with_g, aligned(),
       "unable to perform aligned repartition: unknown label in output shape(\ninput: [] | [] | [H_1=2] | [C_1=8] | "
       "[W_1=4](4),\noutput: [] | [] | [G_1=2] | [C_1=8] | [W_1=4](4)\n)"},
      {"a unit group is left out", with_unit_h, c8, aligned(), "passed"},
      {"volumes", c8, c3x2, aligned(),
       "unable to perform aligned repartition: axis may not be aligned(\ninput: [] | [] | [] | [C_1=8] | "
       "[W_1=4](4),\noutput: [] | [] | [C_3=2] | [C_1=3] | [W_1=4](4)\n)"},
      {"a volume past 64 bits", huge, huge, aligned(),
       "unable to perform aligned repartition: axis may not be aligned(\ninput: [] | [] | [C_4294967296=4294967296] "
       "| [C_1=4294967296] | [W_1=4](4),\noutput: [] | [] | [C_4294967296=4294967296] | [C_1=4294967296] | "
       "[W_1=4](4)\n)"},
      {"an axis of size 0", c0, c0_whole, aligned(),
       "unable to perform aligned repartition: shapes are not factorizable(\ninput: [] | [] | [C_2=0] | [C_1=2] | "
       "[W_1=4](4),\noutput: [] | [] | [] | [C_1=0] | [W_1=4](4)\n)"},
      {"a remainder stride past 64 bits", wide, wide_split, aligned(),
       "unable to perform aligned repartition: shapes are not factorizable(\ninput: [] | [] | [] | "
       "[C_1099511627776=1073741824] | [W_1=4](4),\noutput: [] | [] | [C_9223372036854775808=32] | "
       "[C_1099511627776=33554432] | [W_1=4](4)\n)"},
      {"an axis without a tag stride", unstrided, unstrided, aligned(),
       "unable to perform aligned repartition: shapes are not factorizable(\ninput: [] | [] | [] | [C=8] | "
       "[W_1=4](4),\noutput: [] | [] | [] | [C=8] | [W_1=4](4)\n)"},
      {"axes without a label are in no group", lowered({{}, {ta("C", 8)}, {ta("W", 4)}, 4, {dummy(2)}, {dummy(2)}}),
       lowered({{ta("C", 4, 2), broadcast(1)}, {ta("C", 2)}, {ta("W", 4)}, 4, {dummy(2)}, {dummy(2)}}), aligned(),
       "passed"},
      {"chip axes", lowered({{}, {ta("C", 8)}, {ta("W", 4)}, 4, {ta("X", 2)}}), c8, aligned(),
       "input_shape.chip_shape() ([X_1=2]) != output_shape.chip_shape() ([])"},
      {"cluster axes", c8, lowered({{}, {ta("C", 8)}, {ta("W", 4)}, 4, {}, {ta("X", 2)}}), aligned(),
       "input_shape.cluster_shape() ([]) != output_shape.cluster_shape() ([X_1=2])"},
      {"element types", c8, c_split({ta("C", 4, 2)}, {ta("C", 2)}, ElementKind::Bfloat16), aligned(),
       "tensor0(Float32) should have the same type with that of tensor1(Bfloat16)"},
  };
  run(cases);
}

TEST(LoweredMoves, SingleDimRepartition) {
  // C across the slices and in the tail; bf16 on 32-byte accesses: 16 elements.
  const Hardware wide{.sram_access_width = 32};
  // C is held by outer slices of inner elements each, so its padded size is outer x inner. The
  // tail is aligned to inner, so the alignment adds nothing more.
  const auto pt = [](std::uint64_t outer, std::uint64_t inner, std::vector<TaggedAxis> more = {},
                     ElementKind kind = ElementKind::Bfloat16) {
    std::vector<TaggedAxis> partitioning{ta("C", outer, inner)};
    // The extra axes follow C in the partitioning, so C keeps its place and only the other labels
    // change between two shapes.
    partitioning.insert(partitioning.end(), more.begin(), more.end());
    return lowered({std::move(partitioning), {ta("H", 2)}, {ta("C", inner)}, inner}, kind);
  };
  const TensorLike c32 = pt(2, 16);
  // 2 x 14 = 28 elements cannot hold an original axis of 30, so this fails as an input even though
  // the output is large enough.
  const TensorLike c28 = pt(2, 14);
  // 2 x 24 = 48 is large enough, but 24 is not a multiple of the 16 bf16 elements in a 32-byte
  // access, so this fails on the alignment of the output's inner axis.
  const TensorLike c48 = pt(2, 24);
  const auto on_chips = [](const TensorLike& t) {
    // The dereference relies on the tensor having a buffer shape, which holds for those built by
    // pt.
    shape::BufferShape b = *shape::to_buffer_shape(t.shape);
    b.chip_shape.inner = {dummy(2)};
    return TensorLike::with_buffer_shape(std::move(b), t.element_type);
  };
  // C is cut twice across the slices. Its size is still 2 x 2 x 8 = 32, but the rule wants one
  // partitioning axis and one tail axis for the label, on the input and on the output.
  const TensorLike doubled = lowered({{ta("C", 2, 32), ta("C", 2, 8)}, {ta("H", 2)}, {ta("C", 8)}, 8},
                                     ElementKind::Bfloat16);
  // The named label must satisfy original <= input <= output, as in 30 <= 32 <= 32, and other
  // labels must keep their size. The elements per access are the divisor of the alignment check: 3
  // bytes hold no whole f32, and an element type without a bit width gives no count, so both must
  // end in the alignment message and not in a division by zero. An access width of 0 is reported
  // as a configuration error instead.
  const std::vector<Case> cases{
      {"30 <= 32 <= 32", c32, c32, single_dim("C", 30), "passed", wide},
      {"a chip axis without a label", on_chips(c32), on_chips(c32), single_dim("C", 30), "passed", wide},
      {"30 <= 32 <= 48", c32, c48, single_dim("C", 30), "output inner axis should be aligned by sram access width "
                                                        "(output: [] | [] | [C_24=2] | [H_1=2] | [C_1=24](24))",
       wide},
      {"28 below 30", c28, c32, single_dim("C", 30),
       "Condition failed: `if label0 == *label\n{ original_axis_size <= input_size && input_size <= output_size } "
       "else\n{ input_size == output_size }`",
       wide},
      {"another label changes size", pt(2, 16, {ta("N", 2)}), pt(2, 16, {ta("N", 4)}), single_dim("C", 30),
       "shapes should be compatible (input: [] | [] | [C_16=2, N_1=2] | [H_1=2] | [C_1=16](16), output: [] | [] | "
       "[C_16=2, N_1=4] | [H_1=2] | [C_1=16](16))",
       wide},
      {"another label", c32, pt(2, 16, {ta("N", 2)}), single_dim("C", 30),
       "shapes should be compatible (input: [] | [] | [C_16=2] | [H_1=2] | [C_1=16](16), output: [] | [] | [C_16=2, "
       "N_1=2] | [H_1=2] | [C_1=16](16))",
       wide},
      {"the label twice across the slices", doubled, c32, single_dim("C", 30),
       "currently, only PT is supported (axis: C, input_shape: [] | [] | [C_32=2, C_8=2] | [H_1=2] | [C_1=8](8))",
       wide},
      {"the label twice in the output", c32, doubled, single_dim("C", 30),
       "currently, only PT is supported (axis: C, output_shape: [] | [] | [C_32=2, C_8=2] | [H_1=2] | [C_1=8](8))",
       wide},
      {"a label the tensor lacks", c32, c32, single_dim("W", 30),
       "currently, only PT is supported (axis: W, input_shape: [] | [] | [C_16=2] | [H_1=2] | [C_1=16](16))", wide},
      {"no whole element per access", pt(2, 16, {}, ElementKind::Float32), pt(2, 16, {}, ElementKind::Float32),
       single_dim("C", 30), "output inner axis should be aligned by sram access width (output: [] | [] | [C_16=2] | "
                            "[H_1=2] | [C_1=16](16))",
       Hardware{.sram_access_width = 3}},
      {"a type of no bit width", pt(2, 16, {}, ElementKind::RawInt5), pt(2, 16, {}, ElementKind::RawInt5),
       single_dim("C", 30), "output inner axis should be aligned by sram access width (output: [] | [] | [C_16=2] | "
                            "[H_1=2] | [C_1=16](16))",
       wide},
      {"no access width", c32, c32, single_dim("C", 30), "invalid hardware configuration: sram_access_width is 0",
       Hardware{.sram_access_width = 0}},
  };
  run(cases);
}

// -- Halo exchange ---------------------------------------------------------------

kinds::HaloExchange halo(std::uint64_t frames, std::uint64_t original = 30, std::uint64_t stride = 1,
                         std::uint64_t window = 3, std::uint64_t lpad = 1) {
  // The parameter order differs from the struct's: the original axis size comes second, before the
  // stride. Dilation and right padding stay at 1.
  return {T(0), T(1), LoweredSlide{frames, stride, window, 1, lpad, 1}, original};
}

TEST(LoweredMoves, HaloExchange) {
  // H over 4 partitions of 8: 30 + 1 + 1 with a window of 3 gives 30 frames,
  // 8 a partition; the slide form of 8 frames holds 10 elements a partition.
  const auto hp = [](std::uint64_t outer_stride, std::uint64_t inner, std::uint64_t outer = 4,
                     std::string_view label = "H") {
    // The label appears twice, once across the partitions with outer_stride and once within the
    // slice with stride 1. The W and C axes are the same in each shape and only have to be
    // preserved.
    return projected({{sa(label, outer, outer_stride)}, {sa(label, inner), sa("W", 2)}, {sa("C", 8)}, 8});
  };
  // In the compact form the outer stride equals the inner size, so the partitions lie side by
  // side: 4 x 8 = 32 positions hold the 30 elements.
  const TensorLike compact = hp(8, 8);
  // In the slide form neighbours overlap. The outer stride is frames x stride = 8 x 1, and the
  // inner size is what the window touches, (8 - 1) x 1 + 3 = 10.
  const TensorLike slide = hp(8, 10);
  // The padded axis gives 30 + 1 + 1 - 3 + 1 = 30 frames, so 4 partitions need 30 / 4 rounded up
  // to 8 each: 7 is too few, and 9 passes with outer stride 9 and inner size 8 + 3 = 11. Several
  // rows fix the order of the checks. The strided input is reported although its slide has stride
  // 0 too, and zero partitions count as an invalid slide although the outer sizes of input and
  // output differ as well. An axis of 0 with one element of padding is shorter than the window of
  // 3.
  const std::vector<Case> cases{
      {"8 frames a partition", compact, slide, halo(8), "passed"},
      {"7 frames a partition", compact, slide, halo(7),
       "frame per partition should be greater or equal to its compact version (frame per partition: 7, compact: 8)"},
      {"more frames than needed", compact, hp(9, 11), halo(9), "passed"},
      {"another inner label", compact, hp(8, 10, 4, "W"), halo(8),
       "input and output shape should be in same lowered projection (input: 0:[] | 0:[] | 0:[H_8=4:1] | "
       "0:[H_1=8:1, W_1=2:1] | 0:[C_1=8:1](8), output: 0:[] | 0:[] | 0:[W_8=4:1] | 0:[W_1=10:1, W_1=2:1] | "
       "0:[C_1=8:1](8))"},
      {"another outer size", compact, hp(8, 10, 2), halo(8),
       "input and output shape should be in same lowered projection (input: 0:[] | 0:[] | 0:[H_8=4:1] | "
       "0:[H_1=8:1, W_1=2:1] | 0:[C_1=8:1](8), output: 0:[] | 0:[] | 0:[H_8=2:1] | 0:[H_1=10:1, W_1=2:1] | "
       "0:[C_1=8:1](8))"},
      {"an inner axis too short", compact, hp(8, 9), halo(8),
       "output shape should be in the form of slide lowered projection (shape: 0:[] | 0:[] | 0:[H_8=4:1] | "
       "0:[H_1=9:1, W_1=2:1] | 0:[C_1=8:1](8))"},
      {"an outer stride of another frame count", compact, hp(9, 10), halo(8),
       "output shape should be in the form of slide lowered projection (shape: 0:[] | 0:[] | 0:[H_9=4:1] | "
       "0:[H_1=10:1, W_1=2:1] | 0:[C_1=8:1](8))"},
      {"a slide past 64 bits", compact, slide, halo(kMax),
       "output shape should be in the form of slide lowered projection (shape: 0:[] | 0:[] | 0:[H_8=4:1] | "
       "0:[H_1=10:1, W_1=2:1] | 0:[C_1=8:1](8))"},
      {"a strided input", hp(16, 8), slide, halo(0, 30, 0),
       "input shape should be in the form of compact lowered projection (shape: 0:[] | 0:[] | 0:[H_16=4:1] | "
       "0:[H_1=8:1, W_1=2:1] | 0:[C_1=8:1](8))"},
      {"stride 0", compact, slide, halo(8, 30, 0),
       "invalid lowered slide (LoweredSlide { frame_per_partition: 8, stride: 0, window: 3, dilation: 1, lpad: 1, "
       "rpad: 1 }) for axis size 30"},
      {"window 0", compact, slide, halo(8, 30, 1, 0),
       "invalid lowered slide (LoweredSlide { frame_per_partition: 8, stride: 1, window: 0, dilation: 1, lpad: 1, "
       "rpad: 1 }) for axis size 30"},
      {"an axis shorter than the window", compact, slide, halo(8, 0, 1, 3, 0),
       "invalid lowered slide (LoweredSlide { frame_per_partition: 8, stride: 1, window: 3, dilation: 1, lpad: 0, "
       "rpad: 1 }) for axis size 0"},
      {"a padded axis past 64 bits", compact, slide, halo(8, kMax),
       "invalid lowered slide (LoweredSlide { frame_per_partition: 8, stride: 1, window: 3, dilation: 1, lpad: 1, "
       "rpad: 1 }) for axis size 18446744073709551615"},
      {"no partitions", hp(8, 8, 0), slide, halo(8),
       "invalid lowered slide (LoweredSlide { frame_per_partition: 8, stride: 1, window: 3, dilation: 1, lpad: 1, "
       "rpad: 1 }) for axis size 30"},
      {"no outer axis", projected({{sa("N", 4)}, {sa("H", 8)}, {sa("C", 8)}, 8}), slide, halo(8),
       "shape should have outer axis at partitioning position (shape: 0:[] | 0:[] | 0:[N_1=4:1] | 0:[H_1=8:1] | "
       "0:[C_1=8:1](8))"},
      {"an inner tag without a stride",
       projected({{sa("H", 4, 8)}, {StridedAxis{AxisTag::from_label_text("H"), 8, 1}}, {sa("C", 8)}, 8}), slide,
       halo(8), "inner axis tag should have stride 1(tag: H)"},
      {"a buffer shape", lowered({{ta("H", 4, 8)}, {ta("H", 8)}, {ta("C", 8)}, 8}), slide, halo(8),
       "tensor shape([] | [] | [H_8=4] | [H_1=8] | [C_1=8](8)) should be a projection."},
  };
  run(cases);
}

// -- Slice-to-slice moves --------------------------------------------------------

kinds::ClusterSwap swap() { return {T(0), T(1)}; }
// The list gives one source chip per chip of the configuration, so its length has to equal the
// chip count and no chip may occur twice.
kinds::ChipShuffle shuffle(std::vector<std::uint64_t> chips) {
  kinds::ChipShuffle v{T(0), T(1), {}};
  for (std::uint64_t c : chips) v.source_chips.push_back(ChipIndex{c});
  return v;
}

TEST(LoweredMoves, SliceToSlice) {
  // 32 slices over 2 clusters: a network serves 16 slices, and 2 processing
  // elements of 16 slices each make the second cut at 16 too.
  const Hardware two_clusters{.clusters = 2, .slices = 32, .dmns = 4, .slices_per_pe = 16};
  // 16 slices on one chip and cluster: a network serves 8, one processing
  // element of 12 slices (no cut there); with 2 chips there are two, and 12
  // is no cut of N=2, C=8.
  const Hardware one_pe{.slices = 16, .dmns = 2, .slices_per_pe = 12};
  // C takes 8 of the 12 slices of a processing element, and 12 / 8 is not a whole number, so no
  // axis can be cut there. The cut at the network's 8 slices would still work, as it falls between
  // N and C.
  const Hardware two_pes{.chips = 2, .slices = 16, .dmns = 2, .slices_per_pe = 12};
  // The defaults leave the slice empty and put W = 8 in the tail, so most cases state only how the
  // slices are partitioned.
  const auto parts = [](std::vector<TaggedAxis> partitioning, std::vector<TaggedAxis> in_slice = {},
                        std::vector<TaggedAxis> tail = {ta("W", 8)}, ElementKind kind = ElementKind::Float32) {
    return lowered({std::move(partitioning), std::move(in_slice), std::move(tail), 8}, kind);
  };
  // The last axis varies fastest, so a cut at 16 slices takes C = 8 and splits N into N_1=2 and
  // N_2=2. In the reversed tensor the same cut takes N = 4 and splits C into C_1=4 and C_4=2. The
  // axes are compared after both splits, which is why the message of the additional axis lists all
  // four pieces.
  const TensorLike nc = parts({ta("N", 4), ta("C", 8)});
  const TensorLike cn = parts({ta("C", 8), ta("N", 4)});
  // 2 x 8 = 16 slices, the whole of one chip in the chip shuffle cases.
  const TensorLike nc2 = parts({ta("N", 2), ta("C", 8)});
  const TensorLike cn2 = parts({ta("C", 8), ta("N", 2)});
  // A DRAM shape is not a lowered shape, so it serves to reach the check that both sides of the
  // swap are lowered.
  shape::DramShape image;
  image.intra_chip_axes.axes = {StridedAxis{ls("W"), 8, 1}};
  const TensorLike dram = TensorLike::from_shape(shape::Shape(image), ElementType::plain(ElementKind::Float32));
  // The swap allows one broadcast axis in total, wherever it lies, and drops axes of size 1. With
  // N = 3 the cut at 16 leaves 16 / 8 = 2, which does not divide 3. With 64 slices, 2 clusters and
  // 2 networks, a network serves 64 slices, the whole of 4 x 16. A DRAM input with a differing
  // element type reports the type, so types are compared before shapes. For the shuffle, the
  // list's length is checked before its duplicates, and counts of 0 must be reported before they
  // are used as divisors.
  const std::vector<Case> cases{
      {"a permutation across the slices", nc, cn, swap(), "passed", two_clusters},
      {"one broadcast axis", nc, parts({ta("C", 8), broadcast(2), ta("N", 4)}), swap(), "passed", two_clusters},
      {"two broadcast axes", nc, parts({ta("C", 8), broadcast(2), ta("N", 4), broadcast(2)}), swap(),
       "support multiple broadcast axes.", two_clusters},
      {"a broadcast axis in the tail", nc, parts({ta("C", 8), ta("N", 4)}, {}, {broadcast(2), ta("W", 8)}), swap(),
       "support multiple broadcast axes.", two_clusters},
      {"unit axes are left out", parts({ta("N", 4), ta("C", 8)}, {ta("H", 1)}),
       parts({ta("C", 8), ta("N", 4)}, {}, {ta("G", 1), ta("W", 8)}), swap(), "passed", two_clusters},
      {"the last tail axes", nc, parts({ta("C", 8), ta("N", 4)}, {ta("W", 8)}, {}), swap(),
       "input_shape.tail_shape().last().map(|axis| axis.get_tag()) (Some(LabelStride { label: AxisTagLabel { inner: "
       "\"W\" }, stride: 1 })) != output_shape.tail_shape().last().map(|axis| axis.get_tag()) (None)",
       two_clusters},
      {"an axis more", nc, parts({ta("C", 8), ta("N", 4)}, {ta("H", 2)}), swap(),
       "only supports axis permutation and broadcast for now: input_axes ([C_1=4, C_4=2, N_1=2, N_2=2, W_1=8]) != "
       "output_axes ([C_1=4, C_4=2, H_1=2, N_1=2, N_2=2, W_1=8])",
       two_clusters},
      {"cluster axes", lowered({{ta("N", 4), ta("C", 8)}, {}, {ta("W", 8)}, 8, {}, {ta("K", 2)}}), cn, swap(),
       "input_shape.cluster_shape() ([K_1=2]) != output_shape.cluster_shape() ([])", two_clusters},
      {"chip axes", lowered({{ta("N", 4), ta("C", 8)}, {}, {ta("W", 8)}, 8, {ta("K", 2)}}), cn, swap(),
       "different inter chip shapes: [K_1=2] vs []", two_clusters},
      {"no cut at the network", parts({ta("N", 3), ta("C", 8)}), parts({ta("C", 8), ta("N", 3)}), swap(),
       "split (axis_index: LabelStride { label: AxisTagLabel { inner: \"N\" }, stride: 1 }, inner_size: 2) is not "
       "valid on shape([N_1=3, C_1=8])",
       two_clusters},
      {"a network of the whole partitioning", parts({ta("N", 4), ta("C", 16)}), parts({ta("C", 16), ta("N", 4)}),
       swap(), "passed", Hardware{.clusters = 2}},
      {"one cluster", nc, cn, swap(), "global_config().num_clusters() (1) != 2 (2)"},
      {"element types first", dram, parts({ta("C", 8), ta("N", 4)}, {}, {ta("W", 8)}, ElementKind::Bfloat16), swap(),
       "input_tensor.element_type (Float32) != output_tensor.element_type (Bfloat16)", two_clusters},
      {"a DRAM input", dram, cn, swap(), "Condition failed: `input_shape.is_lowered_shape()`", two_clusters},
      {"a DRAM output", nc, dram, swap(), "Condition failed: `output_shape.is_lowered_shape()`", two_clusters},

      {"one processing element: the network cut alone", nc2, cn2, shuffle({0}), "passed", one_pe},
      {"two processing elements", nc2, cn2, shuffle({1, 0}), "split target not found", two_pes},
      {"a chip twice", nc2, cn2, shuffle({0, 1, 1, 3}), "Condition failed: `source_chips.iter().all_unique()`",
       Hardware{.chips = 4}},
      {"a chip twice among many", nc2, cn2, shuffle({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3}),
       "Condition failed: `source_chips.iter().all_unique()`", Hardware{.chips = 11}},
      {"three chips of four", nc2, cn2, shuffle({0, 1, 1}), "source_chips.len() (3) != global_config().num_chips() (4)",
       Hardware{.chips = 4}},
      {"no network", nc2, cn2, shuffle({0}), "invalid hardware configuration: num_data_memory_networks is 0",
       Hardware{.dmns = 0}},
      {"no processing element width", nc2, cn2, shuffle({0}), "invalid hardware configuration: num_slices_per_pe is 0",
       Hardware{.slices_per_pe = 0}},
  };
  run(cases);
}

// -- In a graph ------------------------------------------------------------------

// One valid operator of each kind, each between tensors of its own, on 2
// clusters of one chip, built from parts and read back from its stored form.
TEST(LoweredMoves, EachKindValidatesInAGraph) {
  // These counts have to suit all the operators at once: two clusters for the masks, the pads and
  // the swap, a network of 32 x 2 / 4 = 16 slices for the moves, and 32-byte accesses for the bf16
  // repartition.
  const Hardware hardware{.clusters = 2, .slices = 32, .dmns = 4, .slices_per_pe = 16, .sram_access_width = 32};
  // The scope stays in force to the end of the test, because validation reads the configuration
  // both when the graph is built and again after it is read back.
  config::ScopedGlobalConfig scope(hardware.config());
  tensor::TensorMap tensors;
  std::vector<Operator> ops;
  std::vector<tensor::TensorIndex> inputs, outputs;
  std::uint64_t next = 0;
  // The kind is taken by value, so the indices 0 and 1 that the helpers put in can be replaced by
  // a new pair without touching the caller's object.
  const auto add_op = [&](const TensorLike& input, const TensorLike& output, auto kind) {
    // The declarators run from left to right, so the input gets the even index and the output the
    // odd one that follows it.
    const tensor::TensorIndex in{next++}, out{next++};
    tensors.insert(in, input);
    tensors.insert(out, output);
    kind.input = in;
    kind.output = out;
    // The operator's input becomes a graph input and its output a graph output, so no operator
    // depends on another and their order does not matter.
    inputs.push_back(in);
    outputs.push_back(out);
    // The move is only a cast until op takes its argument, and the name comes from the type of
    // kind, not its value, so the two arguments do not disturb each other.
    ops.push_back(op(std::move(kind), std::string(decltype(kind)::npu_name)));
  };
  const TensorLike masked = projected({{sa("C", 4, 4), sa("N", 2)}, {sa("C", 4)}, {sa("W", 8)}});
  const TensorLike tail30 = lowered({{ta("N", 2)}, {ta("C", 4)}, {ta("W", 30)}, 32});
  const TensorLike padded = lowered({{ta("N", 2)}, {ta("C", 4), ta("H", 3)}, {ta("W", 8)}});
  add_op(masked, masked, mask({{0, 8}, {8, 8}}));
  add_op(tail30, tail30, last_mask({pad(30, 2)}));
  add_op(padded, padded, intra_pad({{ls("C"), {0, 2}}, {ls("H"), {1, 2}}}));
  add_op(lowered({{ta("N", 2)}, {ta("C", 8), ta("W", 4)}, {}}), lowered({{ta("N", 2)}, {ta("W", 4), ta("C", 8)}, {}}),
         transpose());
  add_op(lowered({{}, {ta("C", 8)}, {ta("W", 4)}, 4}), lowered({{ta("C", 4, 2)}, {ta("C", 2)}, {ta("W", 4)}, 4}),
         aligned());
  // The same tensor serves as input and output: C holds 2 x 16 = 32 elements for an original 30,
  // and 16 bf16 elements fill one 32-byte access.
  const TensorLike c32 = lowered({{ta("C", 2, 16)}, {ta("H", 2)}, {ta("C", 16)}, 16}, ElementKind::Bfloat16);
  add_op(c32, c32, single_dim("C", 30));
  // Four partitions of 8 go to the slide form with (8 - 1) x 1 + 3 = 10 elements each, which is
  // what 8 frames with a window of 3 need.
  add_op(projected({{sa("H", 4, 8)}, {sa("H", 8)}, {sa("C", 8)}, 8}),
         projected({{sa("H", 4, 8)}, {sa("H", 10)}, {sa("C", 8)}, 8}), halo(8));
  // 4 x 8 = 32 slices, the full count of this configuration. The swap and the shuffle share these
  // shapes but still get tensors of their own through add_op.
  const TensorLike nc = lowered({{ta("N", 4), ta("C", 8)}, {}, {ta("W", 8)}, 8});
  const TensorLike cn = lowered({{ta("C", 8), ta("N", 4)}, {}, {ta("W", 8)}, 8});
  add_op(nc, cn, swap());
  // The configuration has one chip, so the list of source chips is just chip 0.
  add_op(nc, cn, shuffle({0}));
  // The tensors and operators are moved into the graph and must not be used after this line.
  auto graph = Graph::from_parts(std::move(tensors), inputs, outputs, std::move(ops));
  ASSERT_TRUE(graph.has_value()) << graph.error().long_text();
  EXPECT_EQ(graph->operators.size(), 9u);
  // The stored form reads back to the same graph, which validates again.
  const std::string text = base::to_json(*graph);
  auto back = npu::testing::read<Graph>(text);
  // The assertion has to come before the comparison, since back can be dereferenced only when
  // reading succeeded.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, *graph);
  // The graph that was read back is validated explicitly, so the test covers the stored form as
  // well as the parts it was first built from.
  const auto validated = back->validate();
  EXPECT_TRUE(validated.has_value()) << validated.error().long_text();
}

// A failing aligned repartition inside graph validation: the three nested
// messages.
TEST(LoweredMoves, RepartitionFailureInAGraph) {
  tensor::TensorMap tensors;
  // C covers 6 elements in both tensors, cut after 2 here and after 3 in the next one, so the
  // volumes agree and only the factoring can fail.
  tensors.insert(T(0), lowered({{ta("C", 3, 2)}, {ta("C", 2)}, {ta("W", 4)}, 4}));
  tensors.insert(T(1), lowered({{ta("C", 2, 3)}, {ta("C", 3)}, {ta("W", 4)}, 4}));
  std::vector<Operator> ops{op(kinds::AlignedRepartition{T(0), T(1)}, "model/repartition")};
  auto graph = Graph::from_parts(std::move(tensors), Ts({0}), Ts({1}), std::move(ops));
  // The assertion stops the test if the graph is accepted, because the error text below exists
  // only on failure.
  ASSERT_FALSE(graph.has_value());
  const std::string text = graph.error().long_text();
  // The text is cut before the location, which names a source line and would change with edits
  // elsewhere. What remains must show the operator's name and index, then its listing, then the
  // message of the arm, whose own line breaks are indented along with it.
  EXPECT_EQ(text.substr(0, text.find("\n\nLocation:\n")),
            "operator 'model/repartition' at index 0 failed to pass the validity check\n"
            "\n"
            "Caused by:\n"
            "   0: verification of operator failed:\n"
            "      AlignedRepartition\n"
            "      name: model\n"
            "        /repartition\n"
            "      \n"
            "      input tensors: 1\n"
            "        input tensor 0: [] | [] | [C_2=3] | [C_1=2] | [W_1=4](4), 128 B, f32\n"
            "        source: unknown\n"
            "        total bytes: 128\n"
            "      output tensors: 1\n"
            "        output tensor 1: [] | [] | [C_3=2] | [C_1=3] | [W_1=4](4), 96 B, f32\n"
            "        source: unknown\n"
            "        total bytes: 96\n"
            "   1: unable to perform aligned repartition: shapes are not factorizable(\n"
            "      input: [] | [] | [C_2=3] | [C_1=2] | [W_1=4](4),\n"
            "      output: [] | [] | [C_3=2] | [C_1=3] | [W_1=4](4)\n"
            "      )");
}

}  // namespace
}  // namespace npu::ir::lowered_moves
