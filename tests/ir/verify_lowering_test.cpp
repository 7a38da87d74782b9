// The verifier arms of lowering and unlowering, of the indirect DMA kinds and
// of low-level slicing and joining: one table of cases per family, each case
// a small fixture with the outcome it must give.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/verify.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/tu_ops/dma.hpp"

namespace npu::ir::lowering_cases {
namespace {

using namespace testing;
using axis::AxisIndex;
using axis::AxisTag;
using axis::StridedAxis;
using axis::TaggedAxis;
using element::ElementKind;
using element::ElementType;
using tensor::TensorLike;

// The tag stride counts positions of the label, not places in memory. A label cut in two shares
// one name with two tag strides: 12 positions of W become three blocks tagged W at stride 4 over
// four positions tagged W at stride 1, printed as W_4=3 and W_1=4.
AxisTag ls(std::string_view label, std::uint64_t stride = 1) { return AxisTag::label_stride_of(label, stride); }
TaggedAxis ta(std::string_view label, std::uint64_t size, std::uint64_t tag_stride = 1) {
  return TaggedAxis{ls(label, tag_stride), size};
}
// The third argument here is the memory stride and the tag stride comes fourth, while the third
// argument of ta is the tag stride. So sa("H", 3, 8) is three positions 8 apart, printed H_1=3:8,
// and ta("W", 3, 8) is three blocks of eight label positions, printed W_8=3.
StridedAxis sa(std::string_view label, std::uint64_t size, std::int64_t stride, std::uint64_t tag_stride = 1) {
  return StridedAxis{ls(label, tag_stride), size, stride};
}

// Folding success and failure into one string lets a table row hold its expected result in a
// single field. For a failure it is the top message alone; tests that need the nested causes read
// cause_messages or long_text instead.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "passed" : r.error().message();
}

TensorLike tensor_of(shape::Shape s, ElementKind kind = ElementKind::Float32) {
  return TensorLike::from_shape(std::move(s), ElementType::plain(kind));
}
shape::Shape tagged(std::vector<TaggedAxis> axes) { return shape::Shape(shape::TaggedShape{std::move(axes)}); }
// The offset is fixed at 0, so messages that print such a shape begin with "offset: 0".
shape::Shape strided(std::vector<StridedAxis> axes) { return shape::Shape(shape::StridedShape{std::move(axes), 0}); }
shape::Shape unlabeled(std::vector<std::uint64_t> sizes) {
  return shape::Shape(shape::UnlabeledShape{std::move(sizes)});
}
// The three lists fill the last three of the five groups in a printed buffer shape, as in "[] | []
// | [P_1=2] | [H_1=4] | [W_1=8](8)", where the final number is the alignment. Tests that need chip
// axes set chip_shape on the returned value.
shape::BufferShape buffer(std::vector<TaggedAxis> partitioning, std::vector<TaggedAxis> in_slice,
                          std::vector<TaggedAxis> tail, std::uint64_t alignment = 1) {
  shape::BufferShape b;
  b.partitioning_shape.inner = std::move(partitioning);
  b.in_slice_shape.inner = std::move(in_slice);
  b.tail_shape.inner = std::move(tail);
  b.tail_shape_alignment = alignment;
  return b;
}
// The split axes stand outside the buffer, so for a label cut across both, the buffer holds the
// inner positions and the split axis must carry the larger tag stride.
shape::Shape split(std::vector<TaggedAxis> split_axes, shape::BufferShape inner) {
  return shape::Shape(shape::SplitShape{shape::TaggedShape{std::move(split_axes)}, std::move(inner)});
}
// Unlike a buffer, a projection gives each axis its own memory stride, so a shape with gaps or
// overlapping rows can be written down and handed to the verifiers.
shape::ProjectionShape projection(std::vector<StridedAxis> in_slice, std::vector<StridedAxis> tail,
                                  std::uint64_t alignment = 1) {
  shape::ProjectionShape p;
  p.in_slice_shape.axes = std::move(in_slice);
  p.tail_shape.axes = std::move(tail);
  p.tail_shape_alignment = alignment;
  return p;
}

// A MultiShape of plain axes (kind, label, tag stride, size) in one class each.
struct MultiAxis {
  multishape::AxisClass cls;
  multishape::MultiShapeAxisKind kind;
  std::string label;
  std::uint64_t tag_stride;
  std::uint64_t size;
};
shape::Shape multi(std::vector<MultiAxis> axes) {
  multishape::MultiShape m;
  for (const MultiAxis& a : axes) {
    // push_back keeps the listed order within a class, so a label cut in two is listed outer part
    // first: W at stride 4, then W at stride 1.
    m.shape[a.cls].push_back(multishape::MultiShapeAxis::axis(a.kind, ls(a.label, a.tag_stride), 0, a.size));
  }
  // The alignment is fixed at 1, so the MultiShape cases differ by their axes alone.
  m.tail_alignment = 1;
  return shape::Shape(std::move(m));
}
constexpr auto kInSlice = multishape::AxisClass::InSlice;
constexpr auto kPartitioning = multishape::AxisClass::Partitioning;
const multishape::MultiShapeAxisKind kOrig = multishape::MultiShapeAxisKind::orig();

// Runs `check` with tensor 0 of shape `from` and tensor 1 of shape `to`.
template <class Check>
std::string checked_pair(const shape::Shape& from, const shape::Shape& to, Check check,
                         ElementKind to_kind = ElementKind::Float32) {
  // The check decides which tensor is source and which is destination by the indices it uses; this
  // helper fixes the numbering only. to_kind changes tensor 1 alone, which is how a type mismatch
  // is made.
  tensor::TensorMap t;
  t.insert(T(0), tensor_of(from));
  t.insert(T(1), tensor_of(to, to_kind));
  return outcome(check(t));
}

// -- Lower and Unlower ------------------------------------------------------------------

TEST(LoweringArms, LowerAndUnlower) {
  const shape::Shape w12 = tagged({ta("W", 12)});
  // Laid out densely, W has memory stride 1 and H has stride 4, the size of W. A projection of
  // this shape is accepted with H_1=3:4 and refused with H_1=3:8, and the message prints the dense
  // form as "restrided".
  const shape::Shape h3w4 = tagged({ta("H", 3), ta("W", 4)});
  struct Case {
    std::string what;
    bool lowering;  // else unlowering
    // These name the roles, not the direction: for an unlowering row the lowered shape is the
    // input, and the loop below swaps the two.
    shape::Shape original, lowered;
    std::string message;
  };
  // A label's axes must form a chain from the inside out. For W of 12, a tail of 4 at stride 1
  // moves the current stride to 4, so the next W axis must be tagged 4; three of those reach 12. A
  // tag of 8 breaks the chain. Axes of size 1, broadcast and dummy axes stay out of it, so W_7=1
  // does no harm. The reached extent may exceed the original, as 16 does, but 8 is short. An
  // original W_4=3, W_1=4 also counts as 12, so 8 is short of that too.
  const std::vector<Case> cases{
      // Lowering.
      {"projection output", true, h3w4, projection({sa("H", 3, 4)}, {sa("W", 4, 1)}, 4), "passed"},
      {"projection strides", true, h3w4, projection({sa("H", 3, 8)}, {sa("W", 4, 1)}, 4),
       "Unsupported strides for ProjectionShape at Lower/Unlower.\n"
       "            shape:     0:[] | 0:[] | 0:[] | 0:[H_1=3:8] | 0:[W_1=4:1](4)\n"
       "            restrided: 0:[] | 0:[] | 0:[] | 0:[H_1=3:4] | 0:[W_1=4:1](4)\n"
       "            projection_original:  offset: 0, [H_1=3:8, W_1=4:1]\n"
       "            projection_restrided: offset: 0, [H_1=3:4, W_1=4:1]"},
      {"broadcast and dummy axes", true, w12,
       buffer({TaggedAxis{AxisTag::broadcast(), 2}, TaggedAxis{AxisTag::dummy(), 2}}, {ta("W", 3, 4)}, {ta("W", 4)}),
       "passed"},
      {"label without stride", true, w12, buffer({}, {}, {TaggedAxis{AxisTag::from_label_text("W"), 12}}),
       "Condition failed: `axis.tag.is_label_stride()`"},
      {"strides 1 and 4", true, w12, buffer({}, {ta("W", 3, 4)}, {ta("W", 4)}), "passed"},
      {"strides 1 and 8", true, w12, buffer({}, {ta("W", 3, 8)}, {ta("W", 4)}),
       "current_stride (4) != axis.tag.stride() (8)"},
      {"size-1 axes off the chain", true, w12, buffer({ta("W", 1, 7)}, {ta("W", 3, 4)}, {ta("W", 4)}), "passed"},
      {"padding", true, w12, buffer({}, {}, {ta("W", 16)}), "passed"},
      {"short", true, w12, buffer({}, {}, {ta("W", 8)}), "lowered size is smaller than original size"},
      {"original extents by tag stride", true, tagged({ta("W", 3, 4), ta("W", 4)}), buffer({}, {}, {ta("W", 8)}),
       "lowered size is smaller than original size"},
      {"not lowered", true, h3w4, buffer({}, {}, {ta("W", 4)}),
       "some axes in original shape (offset: 0, [H_1=3:4, W_1=4:1]) are not lowered: {\"H\": 3}"},
      {"extent 1 and an extra label", true, tagged({ta("N", 1), ta("W", 4)}), buffer({}, {ta("C", 2)}, {ta("W", 4)}),
       "passed"},
      {"split shape", true, w12, split({ta("W", 3, 4)}, buffer({}, {}, {ta("W", 4)})), "passed"},
      {"invalid output", true, w12, unlabeled({12}), "invalid output shape: [12]"},
      {"unlabelled original axis", true, strided({StridedAxis{AxisTag::none(), 12, 1}}),
       buffer({}, {}, {ta("W", 12)}), "axis (None=12:1) of original shape should have a label"},
      // Unlowering.
      {"projection input", false, h3w4, projection({sa("H", 3, 4)}, {sa("W", 4, 1)}, 4), "passed"},
      {"buffer input", false, w12, buffer({}, {ta("W", 3, 4)}, {ta("W", 4)}, 4), "passed"},
      {"buffer input off the original", false, tagged({ta("W", 4, 3)}), buffer({}, {}, {ta("W", 6, 2)}, 6),
       "cannot exactly div 3 / 2"},
      {"stride 1 first", false, tagged({ta("W", 12, 2)}), split({ta("W", 3, 8)}, buffer({}, {}, {ta("W", 4)})),
       "original shape ([W_2=12], strided: offset: 0, [W_2=12:1]) should have stride 1"},
      {"consecutive axes", false, w12, split({ta("W", 3, 8)}, buffer({}, {}, {ta("W", 4)})),
       "input should have consecutive axes: W, [W_1=4, W_8=3]: current_stride (4) != axis.tag.stride() (8)"},
      {"split label without stride", false, w12, split({TaggedAxis{AxisTag::from_label_text("W"), 3}}, buffer({}, {}, {ta("W", 4)})),
       "Condition failed: `axis.tag.is_label_stride()`"},
      {"unit original axes", false, tagged({ta("N", 1), ta("W", 4)}), split({}, buffer({}, {}, {ta("W", 4)})),
       "passed"},
      {"some axes not lowered", false, h3w4, split({}, buffer({}, {}, {ta("W", 4)})),
       "some axes are not lowered: {\"H\": 3}"},
      {"short of the original", false, w12, split({}, buffer({}, {}, {ta("W", 8)})),
       "lowered size is smaller than original size"},
      {"invalid input", false, w12, unlabeled({12}), "invalid input shape: [12]"},
  };
  // EXPECT keeps going after a mismatch, so one run reports each differing row, and c.what tells
  // which one it was.
  for (const Case& c : cases) {
    // Lowering puts the original at tensor 0 and unlowering puts the lowered shape there, so both
    // verifiers are called with T(0) as input and T(1) as output. In the unlowering rows a split
    // input with an original W_2=12 and a broken chain reports the original's stride, which shows
    // that this check comes before the chain.
    const std::string got =
        c.lowering ? checked_pair(c.original, c.lowered, [](const auto& t) { return verify_lower(t, T(0), T(1)); })
                   : checked_pair(c.lowered, c.original, [](const auto& t) { return verify_unlower(t, T(0), T(1)); });
    EXPECT_EQ(got, c.message) << c.what;
  }
  // The element types first.
  EXPECT_EQ(checked_pair(w12, split({}, buffer({}, {}, {ta("W", 12)})),
                         [](const auto& t) { return verify_lower(t, T(0), T(1)); }, ElementKind::RawInt8),
            "tensor0(Float32) should have the same type with that of tensor1(RawInt8)");
}

TEST(LoweringArms, LowLevelLowerAndUnlower) {
  // 2 to the power 31 is one more than the largest signed 32-bit value, 2147483647, so it is the
  // smallest positive stride that does not fit. The rows below refuse it on an axis of size 2 and
  // accept it on an axis of size 1.
  const std::int64_t kBeyondI32 = std::int64_t{1} << 31;
  const shape::Shape w12 = tagged({ta("W", 12)});
  const shape::Shape h3w4 = tagged({ta("H", 3), ta("W", 4)});
  // This is the dense projection of the 3 by 4 shape: W steps by 1 and H by 4, so it passes both
  // as an output and as an input.
  const shape::Shape p34 = projection({sa("H", 3, 4)}, {sa("W", 4, 1)}, 4);
  // Identical shapes on both sides do not skip the chip check. This one spreads over two chips
  // while the configuration in force has one, so lowering it to itself is refused by volume.
  shape::BufferShape on_two_chips = buffer({}, {}, {ta("W", 4)}, 4);
  // The chip axes are set afterwards because the helper leaves them empty.
  on_two_chips.chip_shape.inner = {ta("C", 2)};
  // Lowering, unlowering, or the MultiShape label check alone (the operators
  // over a MultiShape are run in the test below).
  enum Check { kLower, kUnlower, kLabels };
  struct Case {
    std::string what;
    Check check;
    // The hardware side is the output for kLower, the input for kUnlower, and the MultiShape under
    // test for kLabels.
    shape::Shape original, hardware;
    std::string message;
  };
  // A tail is continuous when each axis steps by the span of the one inside it: B of 2 at stride 4
  // spans 8, so A may step by 8 but not by 6. The label rows are stricter than the buffer rows of
  // the test above: an axis of size 1 takes part in the chain, so W_8=1 over W_1=4 is refused, and
  // an original axis N of size 1 counts as not lowered when the MultiShape lacks it.
  const std::vector<Case> cases{
      {"equal shapes", kLower, p34, p34, "passed"},
      {"equal shapes across chips", kLower, on_two_chips, on_two_chips, "source_shape.volume() (2) != num_chips (1)"},
      {"continuous tail", kLower, strided({sa("A", 3, 8), sa("B", 2, 4)}),
       projection({}, {sa("A", 3, 8), sa("B", 2, 4)}), "passed"},
      {"broken tail", kLower, strided({sa("A", 3, 6), sa("B", 2, 4)}), projection({}, {sa("A", 3, 6), sa("B", 2, 4)}),
       "All tail axes should be continuous"},
      {"wide stride of one position", kLower, strided({sa("X", 1, kBeyondI32), sa("W", 4, 1)}),
       projection({sa("X", 1, kBeyondI32)}, {sa("W", 4, 1)}, 4), "passed"},
      {"wide stride", kLower, strided({sa("X", 2, kBeyondI32), sa("W", 4, 1)}),
       projection({sa("X", 2, kBeyondI32)}, {sa("W", 4, 1)}, 4), "Sequencer stride should be fit in i32"},
      {"projection strides first", kLower, h3w4, projection({sa("H", 3, 8)}, {sa("W", 4, 1)}, 4),
       "Unsupported strides for ProjectionShape at Lower/Unlower.\n"
       "            shape:     0:[] | 0:[] | 0:[] | 0:[H_1=3:8] | 0:[W_1=4:1](4)\n"
       "            restrided: 0:[] | 0:[] | 0:[] | 0:[H_1=3:4] | 0:[W_1=4:1](4)\n"
       "            projection_original:  offset: 0, [H_1=3:8, W_1=4:1]\n"
       "            projection_restrided: offset: 0, [H_1=3:4, W_1=4:1]"},
      {"invalid output", kLower, w12, buffer({}, {}, {ta("W", 12)}), "invalid output shape: [] | [] | [] | [] | [W_1=12](1)"},
      {"projection input", kUnlower, h3w4, p34, "passed"},
      {"projection input with a wide stride", kUnlower, strided({sa("X", 2, kBeyondI32), sa("W", 4, 1)}),
       projection({sa("X", 2, kBeyondI32)}, {sa("W", 4, 1)}, 4), "Sequencer stride should be fit in i32"},
      {"output without a DRAM form", kUnlower, buffer({}, {}, {ta("W", 4)}, 4), p34,
       "cannot convert into OriginalShape from BufferShape { inner: [] | [] | [] | [] | [W_1=4](4) }"},
      {"invalid input", kUnlower, w12, buffer({}, {}, {ta("W", 12)}), "invalid input shape: [] | [] | [] | [] | [W_1=12](1)"},
      {"MultiShape", kLabels, h3w4, multi({{kPartitioning, kOrig, "H", 1, 3}, {kInSlice, kOrig, "W", 1, 4}}),
       "passed"},
      {"MultiShape chain", kLabels, w12, multi({{kInSlice, kOrig, "W", 4, 3}, {kInSlice, kOrig, "W", 1, 4}}),
       "passed"},
      {"packed axis", kLabels, w12, multi({{kInSlice, multishape::MultiShapeAxisKind::pack_alias(4), "W", 1, 12}}),
       "Lowering to MultiShape requires all axes to be Orig"},
      {"tile axis", kLabels, w12, multi({{kInSlice, multishape::MultiShapeAxisKind::tile(), "W", 1, 12}}),
       "Lowering to MultiShape requires all axes to be Orig"},
      {"label not in the original", kLabels, w12,
       multi({{kPartitioning, kOrig, "Z", 1, 2}, {kInSlice, kOrig, "W", 1, 12}}), "cannot find label Z in input shape"},
      {"broken chain", kLabels, w12, multi({{kInSlice, kOrig, "W", 8, 3}, {kInSlice, kOrig, "W", 1, 4}}),
       "current_stride (4) != stride (8)"},
      {"size-1 axes on the chain", kLabels, tagged({ta("W", 4)}),
       multi({{kPartitioning, kOrig, "W", 8, 1}, {kInSlice, kOrig, "W", 1, 4}}), "current_stride (4) != stride (8)"},
      {"size-1 original axes", kLabels, tagged({ta("N", 1), ta("W", 4)}), multi({{kInSlice, kOrig, "W", 1, 4}}),
       "some axes are not lowered"},
      {"short", kLabels, tagged({ta("W", 8)}), multi({{kInSlice, kOrig, "W", 1, 4}}),
       "lowered size is smaller than original size"},
      {"original stride", kLabels, tagged({ta("W", 4, 2)}), multi({{kInSlice, kOrig, "W", 1, 4}}),
       "original shape ([W_2=4], strided: offset: 0, [W_2=4:1]) should have stride 1"},
  };
  for (const Case& c : cases) {
    std::string got;
    switch (c.check) {
      case kLower:
        got = checked_pair(c.original, c.hardware, [](const auto& t) { return verify_low_level_lower(t, T(0), T(1)); });
        break;
      case kUnlower:
        // The input and output change places for unlowering, and the limits are left empty here
        // because they have a test of their own below.
        got = checked_pair(c.hardware, c.original,
                           [](const auto& t) { return verify_low_level_unlower(t, T(0), T(1), {}); });
        break;
      case kLabels:
        // This check works on two shapes and needs no tensor map. The pointer from record_if is
        // dereferenced at once, so a kLabels row must carry a MultiShape as its hardware shape.
        got = outcome(verify_multi_shape_labels(*c.hardware.record_if<multishape::MultiShape>(), c.original));
        break;
    }
    EXPECT_EQ(got, c.message) << c.what;
  }
}

// A MultiShape side goes through both operators: its chip axes are its Chip
// class, or one Dummy axis of the chip count without one.
TEST(LoweringArms, MultiShapeThroughTheOperators) {
  const shape::Shape h3w4 = tagged({ta("H", 3), ta("W", 4)});
  // There is no Chip class here, so the same shape serves the rows for one chip and for two.
  const shape::Shape lowered = multi({{kPartitioning, kOrig, "H", 1, 3}, {kInSlice, kOrig, "W", 1, 4}});
  // A lowered DFG down to the MultiShape and back validates.
  {
    // Tensors 0 and 2 have the same shape, so the graph starts and ends in the original form with
    // the MultiShape between.
    tensor::TensorMap t;
    t.insert(T(0), tensor_of(h3w4));
    t.insert(T(1), tensor_of(lowered));
    t.insert(T(2), tensor_of(h3w4));
    const std::vector<Operator> ops{op(kinds::LowLevelLower{T(0), T(1)}, "lower"),
                                    op(kinds::LowLevelUnlower{T(1), T(2), {{"W", 4}}}, "unlower")};
    // from_parts already runs the operator checks and returns an error when one fails, as the
    // failing graphs further down show. The assertion must come before the next use, which
    // dereferences the result.
    auto graph = Graph::from_parts(t, Ts({0}), Ts({2}), ops);
    ASSERT_TRUE(graph.has_value()) << graph.error().long_text();
    EXPECT_TRUE(graph->validate().has_value());
  }
  // The operators reach the label check and the chip axes of the Chip class.
  const auto on_chips = [](std::uint64_t chips) {
    // The lambda adds one chip axis C, a label that the original does not have, to the shape
    // called lowered. Only its size varies, so the four-chip and two-chip rows differ in nothing
    // but volume.
    return multi({{multishape::AxisClass::Chip, kOrig, "C", 1, chips},
                  {kPartitioning, kOrig, "H", 1, 3},
                  {kInSlice, kOrig, "W", 1, 4}});
  };
  const shape::Shape four_chips = on_chips(4);
  const shape::Shape two_chips = on_chips(2);
  // Z is a label that the original lacks, while H and W are complete, so the label lookup is the
  // one thing that can fail.
  const shape::Shape stray = multi({{kPartitioning, kOrig, "Z", 1, 2}, {kInSlice, kOrig, "H", 1, 3},
                                    {kInSlice, kOrig, "W", 1, 4}});
  struct Case {
    std::string what;
    std::uint32_t chips;
    shape::Shape hardware;
    std::string lower, unlower;
  };
  // Over two chips, a C of 4 fails by volume before tags are compared. A C of 2 passes the volume
  // and then the directions part: lowering stores from the original's Dummy chip axis into C,
  // which are different tags, so the chip condition fails; unlowering goes from C to Dummy, which
  // the condition allows, and the label check then finds no C in the original.
  const std::vector<Case> cases{
      {"one chip", 1, lowered, "passed", "passed"},
      {"a label the original lacks", 1, stray, "cannot find label Z in input shape",
       "cannot find label Z in input shape"},
      {"packed axis", 1, multi({{kInSlice, multishape::MultiShapeAxisKind::pack_alias(4), "W", 1, 12}}),
       "Lowering to MultiShape requires all axes to be Orig", "Lowering to MultiShape requires all axes to be Orig"},
      {"two chips without a Chip class", 2, lowered, "passed", "passed"},
      {"a Chip class over four chips' worth", 2, four_chips, "destination_shape.volume() (4) != num_chips (2)",
       "source_shape.volume() (4) != num_chips (2)"},
      {"a Chip class the original does not spread over", 2, two_chips,
       "Condition failed: `matches!(source_tag, AxisTag::Broadcast) && is_load || matches!(destination_tag, "
       "AxisTag::Dummy) || source_tag == destination_tag`",
       "cannot find label C in input shape"},
  };
  for (const Case& c : cases) {
    // The embedded configuration is copied and only the chip count changed, so the rest of the
    // hardware description is the same in each row.
    config::Config chips = config::embedded_config(config::ChipId::SarovindS);
    chips.num_chips = c.chips;
    // The verifiers take no configuration argument and read the global one, so the scope has to be
    // open before they run. As a local of the loop body it gives each row its own chip count.
    config::ScopedGlobalConfig scope(chips);
    tensor::TensorMap t;
    t.insert(T(0), tensor_of(h3w4));
    t.insert(T(1), tensor_of(c.hardware));
    t.insert(T(2), tensor_of(h3w4));
    // The operators go through verify_operator, not the direct functions, so these rows also cover
    // the step from the kind to its verifier.
    const Operator lower = op(kinds::LowLevelLower{T(0), T(1)});
    const Operator unlower = op(kinds::LowLevelUnlower{T(1), T(2), {}});
    EXPECT_EQ(outcome(verify_operator(VerifyContext(t, lower))), c.lower) << c.what;
    EXPECT_EQ(outcome(verify_operator(VerifyContext(t, unlower))), c.unlower) << c.what;
  }
}

TEST(LoweringArms, UnlowerLimitsAndStores) {
  using Limits = std::vector<std::pair<axis::AxisTagLabel, std::uint64_t>>;
  // Tensor 0 is an input that unlowers into tensor 1, and tensor 2 is a buffer that is refused as
  // an input. Pairing the latter with bad limits shows which check comes first.
  tensor::TensorMap t;
  t.insert(T(0), tensor_of(projection({sa("H", 3, 4)}, {sa("W", 4, 1)}, 4)));
  t.insert(T(1), tensor_of(tagged({ta("H", 3), ta("W", 4)})));
  t.insert(T(2), tensor_of(buffer({}, {}, {ta("W", 12)})));
  // The output stays tensor 1, so the calls differ by their input and limits only. The map is
  // captured by reference, not copied.
  const auto unlower = [&](std::uint64_t in, Limits limits) {
    return outcome(verify_low_level_unlower(t, T(in), T(1), limits));
  };
  // Both labels exist in the output, and a limit of 1 on H, which has size 3, is accepted: a limit
  // need not match the axis size.
  EXPECT_EQ(unlower(0, {{"W", 4}, {"H", 1}}), "passed");
  // The output was given as a tagged shape, but the message shows its DRAM form: dense strides 4
  // and 1 and one Dummy chip axis of size 1. That last part depends on the chip count, so this
  // text holds only before the two-chip scope further down.
  const std::string dram_text =
      "output_shape: DramShape { inter_chip_axes: [Dummy=1], intra_chip_axes: offset: 0, [H_1=3:4, W_1=4:1] })";
  // One unknown label, Q, makes the whole list invalid, and the message prints the full list, the
  // valid W included.
  EXPECT_EQ(unlower(0, {{"W", 4}, {"Q", 2}}),
            "invalid limits for output shape(limits: [(AxisTagLabel { inner: \"W\" }, 4), (AxisTagLabel { inner: "
            "\"Q\" }, 2)], " + dram_text);
  // The limits are checked before the input's shape.
  EXPECT_EQ(unlower(2, {{"Q", 2}}),
            "invalid limits for output shape(limits: [(AxisTagLabel { inner: \"Q\" }, 2)], " + dram_text);
  // The same input without limits gets past the first check and is refused for its shape, which
  // confirms that tensor 2 was invalid in the call above as well.
  EXPECT_EQ(unlower(2, {}), "invalid input shape: [] | [] | [] | [] | [W_1=12](1)");

  // Over two chips: a broadcast source loads, but never stores.
  config::Config two = config::embedded_config(config::ChipId::SarovindS);
  two.num_chips = 2;
  // This scope lasts to the end of the test, so the checks that expect a single chip have to stay
  // above it.
  config::ScopedGlobalConfig scope(two);
  // The source repeats the same data on two chips, marked by a broadcast chip axis, while the
  // destination image below gives each chip its own position along C. Both chip axes have size 2,
  // so the volumes agree and the outcome rests on the tags.
  shape::BufferShape spread = buffer({}, {}, {ta("W", 4)}, 4);
  spread.chip_shape.inner = {TaggedAxis{AxisTag::broadcast(), 2}};
  shape::DramShape image;
  image.inter_chip_axes.inner = {ta("C", 2)};
  image.intra_chip_axes.axes = {sa("W", 4, 1)};
  t.insert(T(3), tensor_of(shape::Shape(spread)));
  t.insert(T(4), tensor_of(shape::Shape(image)));
  // The last argument chooses a load. A broadcast source is accepted for a load whatever the
  // destination tag; for a store, the destination must be Dummy or carry the same tag, and C is
  // neither.
  EXPECT_EQ(outcome(verify_chip_axes_load_store(t, T(3), T(4), true)), "passed");
  // The store's message is kept as the reference for the next two expectations, which show that
  // unlowering and the SRAM to SPM command both check their chip axes as stores.
  const std::string store = outcome(verify_chip_axes_load_store(t, T(3), T(4), false));
  EXPECT_EQ(outcome(verify_low_level_unlower(t, T(3), T(4), {})), store);
  const Operator copy = op(kinds::DmaCommandSramToSpm{T(3), T(4)});
  EXPECT_EQ(outcome(verify_kind(VerifyContext(t, copy), copy.option)), store);
  // Without this line the equalities above would also hold if each of the calls had passed.
  EXPECT_NE(store, "passed");
}

// -- Indirect DMA ------------------------------------------------------------------------

shape::Shape dram(std::vector<TaggedAxis> inter_chip, std::vector<StridedAxis> intra_chip) {
  // Unlike tagged or strided, this builds a DramShape outright, so a case can choose the axes
  // across chips and the strides within a chip. No chip axes at all is a valid choice and prints
  // as [].
  shape::DramShape d;
  d.inter_chip_axes.inner = std::move(inter_chip);
  d.intra_chip_axes.axes = std::move(intra_chip);
  return shape::Shape(std::move(d));
}

// How an indirect DMA case is run: the verifier called directly, or an
// operator of either kind that reaches it.
enum Form { kCall, kHighLevelKind, kCommandKind };
// A new form has to be added here as well as to the enum, or the loops over kForms will not run
// it.
constexpr Form kForms[] = {kCall, kHighLevelKind, kCommandKind};
std::string_view form_name(Form form) {
  // The switch has no default, so compilers that check enum switches can warn when an enumerator
  // is missing. The return after it covers a value outside the enum.
  switch (form) {
    case kCall: return "called";
    case kHighLevelKind: return "tensor DMA";
    case kCommandKind: return "DMA command";
  }
  return "";
}
OperatorOption gather_kind(Form form, tensor::TensorIndex input, tensor::TensorIndex indices,
                           tensor::TensorIndex output) {
  // The fields are set by name, so this does not depend on their order in the struct. kCall never
  // needs an operator, and passing it would give the tensor DMA kind.
  if (form == kCommandKind) {
    kinds::DmaCommandGather g;
    g.input = input;
    g.indices = indices;
    g.output = output;
    return g;
  }
  kinds::TensorDmaGather g;
  g.input = input;
  g.indices = indices;
  g.output = output;
  return g;
}
// The four indices share one type, so swapping two of them still compiles. The order is table,
// updates, indices, output, while the tests number the indices 1 and the updates 2; that is why
// the calls read T(0), T(2), T(1), T(3).
OperatorOption scatter_kind(Form form, tensor::TensorIndex table, tensor::TensorIndex updates,
                            tensor::TensorIndex indices, tensor::TensorIndex output, const shape::DramShape& split) {
  if (form == kCommandKind) {
    kinds::DmaCommandScatter s;
    s.table = table;
    s.updates = updates;
    s.indices = indices;
    s.output = output;
    s.split_table_shape = split;
    return s;
  }
  // This is a positional initializer, so its order must follow the members of the struct.
  return kinds::TensorDmaScatter{table, updates, indices, output, split};
}

TEST(IndirectDmaArms, GatherAndScatter) {
  // A table of 16 rows of 64, indexed along "I", and 8 indices.
  const shape::Shape rows = dram({}, {sa("I", 16, 64), sa("W", 64, 1)});
  // The indices form a plain list of eight along N, the label that also leads the gathered values.
  const shape::Shape picks = dram({}, {sa("N", 8, 1)});
  // Each of the eight picked rows is 64 wide and densely packed: N steps by 64, W by 1, and the
  // tail is aligned to 64.
  const shape::Shape gathered = projection({sa("N", 8, 64)}, {sa("W", 64, 1)}, 64);
  struct Tensors {
    shape::Shape data, indices, values;
    // This type goes to the data, the values and the output alike, so a row of the table cannot
    // produce a type mismatch between them. That failure has its own checks at the end of the
    // test.
    ElementType data_type = ElementType::plain(ElementKind::Float32);
    ElementType indices_type = ElementType::plain(ElementKind::RawInt32);
  };
  // Each case runs as a call of the verifier and as both kinds of operator
  // that reach it through `verify_operator`: the high-level tensor DMA and
  // the DMA command. The gather reads tensor 0 into 2 by the indices 1; the
  // scatter writes the updates 2 into the table 0, giving 3.
  const auto run = [](const Tensors& f, bool gather, const shape::Shape& split_table, Form form) {
    tensor::TensorMap t;
    t.insert(T(0), TensorLike::from_shape(f.data, f.data_type));
    t.insert(T(1), TensorLike::from_shape(f.indices, f.indices_type));
    t.insert(T(2), TensorLike::from_shape(f.values, f.data_type));
    // The scatter's output copies the shape and type of the table, since the verifier demands
    // equal dimensions. The gather leaves tensor 3 unused.
    t.insert(T(3), TensorLike::from_shape(f.data, f.data_type));
    // The split table must hold a DramShape, because the pointer from record_if is dereferenced
    // without a test.
    const shape::DramShape& split = *split_table.record_if<shape::DramShape>();
    if (form == kCall) {
      if (gather) return outcome(verify_tensor_dma_gather(t, T(0), T(1), T(2)));
      return outcome(verify_tensor_dma(t, T(0), T(2), T(1), T(3), split));
    }
    // The same tensor numbers are used as in the direct calls, so the three forms must give the
    // same message for a row.
    const Operator o = op(gather ? gather_kind(form, T(0), T(1), T(2)) : scatter_kind(form, T(0), T(2), T(1), T(3), split));
    return outcome(verify_operator(VerifyContext(t, o)));
  };
  // This is a 32-bit integer type as well, but a quantized one. The index check refuses it and
  // accepts only the raw kind, so the width alone is not enough.
  const ElementType int32 = ElementType::quantized(ElementKind::Int32, {{-1.0, 1.0}});
  struct Case {
    std::string what;
    Tensors tensors;
    std::string gather, scatter;  // the outcomes as a gather and as a scatter over the table itself
  };
  const std::vector<Case> cases{
      {"rows by index", {rows, picks, gathered}, "passed", "passed"},
      {"raw i16 indices", {rows, picks, gathered, ElementType::plain(ElementKind::Float32), ElementType::plain(ElementKind::RawInt16)},
       "index tensor should have i32.", "index tensor should have i32."},
      {"quantized i32 indices", {rows, picks, gathered, ElementType::plain(ElementKind::Float32), int32}, "index tensor should have i32.",
       "index tensor should have i32."},
      {"raw i4 values", {rows, picks, gathered, ElementType::plain(ElementKind::RawInt4)},
       "TODO: support indirect dma with 4 bits data type", "TODO: support indirect dma with 4 bits data type"},
      {"i4 values", {rows, picks, gathered, ElementType::quantized(ElementKind::Int4, {{-1.0, 1.0}})},
       "TODO: support indirect dma with 4 bits data type", "TODO: support indirect dma with 4 bits data type"},
      {"raw i5 values", {rows, picks, gathered, ElementType::plain(ElementKind::RawInt5)},
       "TODO: support indirect dma with 4 bits data type", "TODO: support indirect dma with 4 bits data type"},
      {"raw i9 values", {rows, picks, gathered, ElementType::plain(ElementKind::RawInt9)},
       "TODO: support indirect dma with 4 bits data type", "TODO: support indirect dma with 4 bits data type"},
      {"raw i8 values", {rows, picks, gathered, ElementType::plain(ElementKind::RawInt8)}, "passed", "passed"},
      {"bf16 values", {rows, picks, gathered, ElementType::plain(ElementKind::Bfloat16)}, "passed", "passed"},
      {"indices across chips", {rows, dram({ta("N", 2)}, {sa("N", 4, 1)}), gathered},
       "disallowed indices_shape DramShape { inter_chip_axes: [N_1=2], intra_chip_axes: offset: 0, [N_1=4:1] }",
       "disallowed indices_shape DramShape { inter_chip_axes: [N_1=2], intra_chip_axes: offset: 0, [N_1=4:1] }"},
      {"broadcast indices", {rows, dram({TaggedAxis{AxisTag::broadcast(), 2}, ta("N", 1)}, {sa("N", 8, 1)}), gathered},
       "passed", "passed"},
      {"two index axes", {dram({ta("I", 1)}, {sa("I", 16, 64), sa("W", 64, 1)}), picks, gathered},
       "index_axis.len() (2) != 1 (1)", "index_axis.len() (2) != 1 (1)"},
      {"no index axis", {dram({}, {sa("I0", 16, 64), sa("i", 64, 1)}), picks, gathered},
       "index_axis.len() (0) != 1 (1)", "index_axis.len() (0) != 1 (1)"},
      {"values without projection", {rows, picks, buffer({}, {ta("N", 8)}, {ta("W", 64)}, 64)},
       "tensor shape([] | [] | [] | [N_1=8] | [W_1=64](64)) should be a projection.",
       "tensor shape([] | [] | [] | [N_1=8] | [W_1=64](64)) should be a projection."},
      {"empty values tail", {rows, picks, projection({sa("N", 8, 64), sa("W", 64, 1)}, {}, 1)},
       "values shape should be not empty", "passed"},
      {"strided values tail", {rows, picks, projection({sa("N", 8, 128)}, {sa("W", 64, 2)}, 64)},
       "values_tail_axis.stride (2) != 1 (1)", "passed"},
  };
  for (const Case& c : cases) {
    for (Form form : kForms) {
      // The table itself is passed as the split table. It is ignored by a gather, and for a
      // scatter it meets the split conditions trivially, so a failure comes from the tensors.
      EXPECT_EQ(run(c.tensors, true, c.tensors.data, form), c.gather) << c.what << ", " << form_name(form);
      EXPECT_EQ(run(c.tensors, false, c.tensors.data, form), c.scatter) << c.what << ", " << form_name(form);
    }
  }

  // The split table against the table.
  const Tensors scatter{rows, picks, gathered};
  struct Split {
    std::string what;
    shape::Shape split_table;
    std::string message;
  };
  // The table's volume is 16 x 64 = 1024. Half the rows give 512 and pass; 32 rows give 2048 and
  // fail by volume. Eight rows of 72 stay under 1024, so that row gets as far as the comparison
  // per axis, where 72 exceeds 64. In the last row the sizes alone multiply to 2 to the power 46,
  // which fits in 64 bits; it is the stride of 2 to the power 40 that makes the product overflow,
  // and the result is an error message, not a wrapped number.
  const std::vector<Split> splits{
      {"half the rows", dram({}, {sa("I", 8, 64), sa("W", 64, 1)}), "passed"},
      {"other chips", dram({ta("C", 1)}, {sa("I", 16, 64), sa("W", 64, 1)}),
       "table_shape.inter_chip_axes ([]) != split_table_shape.inter_chip_axes ([C_1=1])"},
      {"larger", dram({}, {sa("I", 32, 64), sa("W", 64, 1)}),
       "Condition failed: `split_table_shape.volume() <= table_shape.volume()`"},
      {"wider row, smaller volume", dram({}, {sa("I", 8, 64), sa("W", 72, 1)}),
       "Condition failed: `axis.size >= split_axis.size`"},
      {"fewer axes", dram({}, {sa("I", 16, 64)}),
       "table_shape.intra_chip_axes.len() (2) != split_table_shape.intra_chip_axes.len() (1)"},
      {"other tag", dram({}, {sa("J", 16, 64), sa("W", 64, 1)}),
       "axis.tag (LabelStride { label: AxisTagLabel { inner: \"I\" }, stride: 1 }) != split_axis.tag (LabelStride { "
       "label: AxisTagLabel { inner: \"J\" }, stride: 1 })"},
      {"other stride", dram({}, {sa("I", 16, 32), sa("W", 64, 1)}), "axis.stride (64) != split_axis.stride (32)"},
      {"volume beyond 64 bits", dram({}, {sa("I", std::uint64_t{1} << 40, std::int64_t{1} << 40), sa("W", 64, 1)}),
       "attempt to multiply with overflow"},
  };
  for (const Split& c : splits) {
    // A gather has no split table, so only the scatter is run here.
    for (Form form : kForms) EXPECT_EQ(run(scatter, false, c.split_table, form), c.message) << c.what << ", " << form_name(form);
  }

  // The element types and the sizes of the output come first.
  tensor::TensorMap t;
  t.insert(T(0), tensor_of(rows));
  t.insert(T(1), TensorLike::from_shape(picks, ElementType::plain(ElementKind::RawInt32)));
  // The values differ from the table in type only; their shape would pass.
  t.insert(T(2), tensor_of(gathered, ElementKind::RawInt8));
  // Eight rows instead of sixteen make this a valid DRAM shape of the wrong size for a scatter's
  // output.
  t.insert(T(3), tensor_of(dram({}, {sa("I", 8, 64), sa("W", 64, 1)})));
  // This refers into rows, which lives to the end of the test, and makes the split table equal to
  // the table.
  const shape::DramShape& table = *rows.record_if<shape::DramShape>();
  EXPECT_EQ(outcome(verify_tensor_dma_gather(t, T(0), T(1), T(2))),
            "tensor0(Float32) should have the same type with that of tensor2(RawInt8)");
  EXPECT_EQ(outcome(verify_tensor_dma(t, T(0), T(2), T(1), T(0), table)),
            "tensor0(Float32) should have the same type with that of tensor2(RawInt8)");
  // The table is passed as its own updates so that the types agree. It is no projection and would
  // be refused for that, yet the message is about the output's size, so that check runs earlier.
  EXPECT_EQ(outcome(verify_tensor_dma(t, T(0), T(0), T(1), T(3), table)),
            "tensor0([16, 64]) should have a same dimension with that of tensor3([8, 64])");
  // As operators (a DMA command's updates are in SRAM, so lowered).
  t.insert(T(4), tensor_of(gathered));
  // The direct call was covered just above, so only the two operator kinds remain.
  for (Form form : {kHighLevelKind, kCommandKind}) {
    const Operator gather = op(gather_kind(form, T(0), T(1), T(2)));
    EXPECT_EQ(outcome(verify_operator(VerifyContext(t, gather))),
              "tensor0(Float32) should have the same type with that of tensor2(RawInt8)")
        << form_name(form);
    // Tensor 4 has the table's type and the gathered shape, so the output's size is the one thing
    // wrong.
    const Operator scatter = op(scatter_kind(form, T(0), T(4), T(1), T(3), table));
    EXPECT_EQ(outcome(verify_operator(VerifyContext(t, scatter))),
              "tensor0([16, 64]) should have a same dimension with that of tensor3([8, 64])")
        << form_name(form);
  }
}

// A DFG that gathers rows of a DRAM table into a projection and scatters
// them back with the DMA commands validates; with indices of another type
// the gather is the operator that fails.
TEST(IndirectDmaArms, GatherAndScatterCommandsInAGraph) {
  const shape::Shape rows = dram({}, {sa("I", 16, 64), sa("W", 64, 1)});
  // The element type of the indices is the only difference between the two graphs, so a changed
  // outcome can come from nothing else.
  const auto tensors = [&](ElementKind indices) {
    tensor::TensorMap t;
    t.insert(T(0), tensor_of(rows));
    t.insert(T(1), TensorLike::from_shape(dram({}, {sa("N", 8, 1)}), ElementType::plain(indices)));
    t.insert(T(2), tensor_of(projection({sa("N", 8, 64)}, {sa("W", 64, 1)}, 64)));
    t.insert(T(3), tensor_of(rows));
    return t;
  };
  // The operators refer to tensors by index, so one list serves both tensor maps. Tensor 2 links
  // them: the gather writes it and the scatter reads it as its updates.
  const std::vector<Operator> ops{
      op(gather_kind(kCommandKind, T(0), T(1), T(2)), "gather"),
      op(scatter_kind(kCommandKind, T(0), T(2), T(1), T(3), *rows.record_if<shape::DramShape>()), "scatter")};
  // Table and indices are graph inputs and the new table is the output. Tensor 2 is neither, as it
  // is produced and consumed inside.
  auto graph = Graph::from_parts(tensors(ElementKind::RawInt32), Ts({0, 1}), Ts({3}), ops);
  ASSERT_TRUE(graph.has_value()) << graph.error().long_text();
  EXPECT_TRUE(graph->validate().has_value());

  auto broken = Graph::from_parts(tensors(ElementKind::RawInt16), Ts({0, 1}), Ts({3}), ops);
  // The failure already shows when the graph is built, without a call to validate.
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "operator 'gather' at index 0 failed to pass the validity check");
  // The causes run from the outside in, so the last one is the verifier's own message and the top
  // message only names the operator.
  EXPECT_EQ(broken.error().cause_messages().back(), "index tensor should have i32.");
}

// -- Low-level slice, split and trim ------------------------------------------------------

TEST(LowLevelCutArms, SliceSplitAndTrim) {
  config::Config two_clusters = config::embedded_config(config::ChipId::SarovindS);
  two_clusters.num_chips = 1;
  // The cluster count sets how many offsets a slice must bring, here exactly two. Both counts are
  // set explicitly so that the rows do not depend on the embedded values.
  two_clusters.num_clusters = 2;
  config::ScopedGlobalConfig scope(two_clusters);
  // Axes P (0), H (1), W (2); the slice-major axis is H.
  const shape::Shape input = buffer({ta("P", 2)}, {ta("H", 4)}, {ta("W", 8)}, 8);
  const shape::Shape half = buffer({ta("P", 2)}, {ta("H", 2)}, {ta("W", 8)}, 8);
  // H grows from 4 to 8, so the output cannot lie inside the input although the number of axes
  // agrees.
  const shape::Shape taller = buffer({ta("P", 2)}, {ta("H", 8)}, {ta("W", 8)}, 8);
  // The tail is empty, so this shape has two axes against the input's three and cannot be compared
  // axis by axis.
  const shape::Shape fewer = buffer({ta("P", 2)}, {ta("H", 2)}, {}, 8);
  const shape::Shape projected = projection({sa("H", 4, 8)}, {sa("W", 8, 1)}, 8);
  // Slicing is allowed up to the slice-major axis, counted from the outside: axes 0 and 1 pass and
  // axis 2, the W of the tail, gives this message.
  const std::string major =
      "slice target axis(2) should be major axis in input shape([] | [] | [P_1=2] | [H_1=4] | [W_1=8](8))";
  struct Case {
    std::string what;
    shape::Shape input, output;
    std::uint8_t axis;
    // Only the number of offsets reaches the verifier, not their values. The split takes neither
    // offsets nor an axis, which is why rows that differ only in those keep the same split
    // outcome.
    std::size_t offsets;
    std::string slice, split;  // the outcomes as a slice and as a split
  };
  // The slice checks the offset count first: plain shapes with one offset report the count, and
  // with two they get on to the slice-major lookup and fail there. The split has neither step and
  // refuses plain shapes as unsupported. An output equal to its input counts as included.
  const std::vector<Case> cases{
      {"half the rows", input, half, 1, 2, "passed", "passed"},
      {"one offset", input, half, 1, 1, "The number of offsets should have the same length as the clusters", "passed"},
      {"three offsets", input, half, 1, 3, "The number of offsets should have the same length as the clusters",
       "passed"},
      {"outside the slice-major axis", input, half, 0, 2, "passed", "passed"},
      {"inside the slice-major axis", input, half, 2, 2, major, "passed"},
      {"the whole input", input, input, 1, 2, "passed", "passed"},
      {"larger output", input, taller, 1, 2, "sliced output should be included in the input",
       "sliced output should be included in the input"},
      {"fewer axes", input, fewer, 1, 2, "sliced output should be included in the input",
       "sliced output should be included in the input"},
      {"projection into a buffer", projected, half, 0, 2, "unsupported shape for LowLevelSlice",
       "unsupported shape for LowLevelSlice"},
      {"plain shapes", unlabeled({4, 8}), unlabeled({2, 8}), 0, 2,
       "slice_major_axis_index is not supported for this shape: [4, 8]", "unsupported shape for LowLevelSlice"},
      {"plain shapes, one offset", unlabeled({4, 8}), unlabeled({2, 8}), 0, 1,
       "The number of offsets should have the same length as the clusters", "unsupported shape for LowLevelSlice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_pair(c.input, c.output,
                           [&](const auto& t) { return verify_low_level_slice(t, T(0), T(1), AxisIndex{c.axis}, c.offsets); }),
              c.slice)
        << c.what;
    EXPECT_EQ(checked_pair(c.input, c.output, [](const auto& t) { return verify_low_level_split(t, T(0), T(1)); }),
              c.split)
        << c.what;
  }

  // Trims over the frame and window axes of W and W itself.
  const shape::Shape framed = projection({sa("W/f", 3, 80), sa("W/w", 2, 40)}, {sa("W", 5, 8), sa("C", 8, 1)}, 8);
  // The tag carries the label W but is sparse, and the trim treats it like an axis that is absent:
  // its limit is 1, not the extent of W.
  const AxisTag sparse = AxisTag::sparse_label_stride(axis::SparseAxis{{"s"}, 1, 1}, "W", 1);
  struct Trim {
    std::string what;
    shape::Shape input, output;
    AxisTag axis;
    std::uint64_t valid_size;
    std::string message;
  };
  // A trim by the label W multiplies its frame, its window and W itself: 3 x 2 x 5 = 30, so 30
  // passes and 31 does not. The tag stride makes no difference to that limit. Naming "W/f" counts
  // the frame alone, which is 3. A tag that matches no axis has limit 1, so a valid size of 1
  // passes and 2 fails.
  const std::vector<Trim> trims{
      {"label over its frame and window", framed, framed, AxisTag::from_label_text("W"), 30, "passed"},
      {"label beyond them", framed, framed, AxisTag::from_label_text("W"), 31, "invalid trim size(31 > 30)"},
      {"label stride", framed, framed, ls("W", 4), 31, "invalid trim size(31 > 30)"},
      {"frame alone", framed, framed, AxisTag::from_label_text("W/f"), 4, "invalid trim size(4 > 3)"},
      {"no axis", framed, framed, AxisTag::from_label_text("N"), 2, "invalid trim size(2 > 1)"},
      {"no axis, unit size", framed, framed, AxisTag::from_label_text("N"), 1, "passed"},
      {"sparse tag", framed, framed, sparse, 2, "invalid trim size(2 > 1)"},
      {"broadcast tag", framed, framed, AxisTag::broadcast(), 2, "invalid trim size(2 > 1)"},
      {"shapes differ", framed, projection({}, {sa("C", 8, 1)}, 8), AxisTag::from_label_text("C"), 1,
       "input/output should be same."},
      {"buffer shapes", input, input, AxisTag::from_label_text("W"), 1, "unsupported input/output shapes"},
  };
  for (const Trim& c : trims) {
    // Both shapes are passed because a trim must leave the shape unchanged; what it changes is
    // only how much of the axis is valid.
    EXPECT_EQ(checked_pair(c.input, c.output,
                           [&](const auto& t) { return verify_low_level_trim(t, T(0), T(1), c.axis, c.valid_size); }),
              c.message)
        << c.what;
  }
}

// -- Low-level concatenation and join ----------------------------------------------------

TEST(LowLevelCutArms, ConcatenationAndJoin) {
  // Axes H (0, partitioning) and W (1, tail): the slice-major axis is W.
  const auto hw = [](std::uint64_t h, std::uint64_t w) { return shape::Shape(buffer({ta("H", h)}, {}, {ta("W", w)})); };
  tensor::TensorMap t;
  // Tensors 0, 1 and 2 fit together along H: 2 + 4 = 6 with W at 3 throughout.
  t.insert(T(0), tensor_of(hw(2, 3)));
  t.insert(T(1), tensor_of(hw(4, 3)));
  t.insert(T(2), tensor_of(hw(6, 3)));
  t.insert(T(3), tensor_of(hw(2, 3), ElementKind::RawInt8));
  // The extra C of size 1 adds no elements but makes three axes, which is enough to clash with the
  // two-axis inputs.
  t.insert(T(4), tensor_of(buffer({ta("H", 2)}, {ta("C", 1)}, {ta("W", 3)})));
  // H in the slice: the slice-major axis is H.
  t.insert(T(5), tensor_of(buffer({}, {ta("H", 2)}, {ta("W", 3)})));
  // Two of these along H add up to 2 to the power 64, one more than an unsigned 64-bit size can
  // hold, so the sum must be caught before it wraps to 0.
  t.insert(T(6), tensor_of(hw(std::uint64_t{1} << 63, 3)));
  struct Case {
    std::string what;
    std::vector<tensor::TensorIndex> inputs;
    std::uint64_t output;
    std::uint8_t axis;
    std::string concatenation, join;
  };
  // Joining along W needs equal H. The first input sets the expected length, 2, and the second
  // brings 4.
  const std::string rows_differ =
      "input dimensions except concatenation axis should have same length: expected[AxisIndex::from(n)] (2) != "
      "reset_input_tensor.shape[AxisIndex::from(n)] (4)";
  // Both kinds add the sizes along the axis and compare the result with the output. Concatenation
  // also requires the axis to be no further in than the slice-major axis of the first input, and
  // checks this before the output's size. With tensor 5 as input that axis is H, index 0, so axis
  // 1 is refused even though the output's own slice-major axis is 1. Join has no such rule: past
  // the last axis nothing is added, so two inputs of [2, 3] expect [2, 3].
  const std::vector<Case> cases{
      {"along 0", Ts({0, 1}), 2, 0, "passed", "passed"},
      {"along 1", Ts({0, 1}), 2, 1, rows_differ, rows_differ},
      {"one input", Ts({0}), 0, 1, "passed", "passed"},
      {"wrong output", Ts({0, 1}), 1, 0, "output shape([4, 3]) of Concatenation should be [6, 3]",
       "output shape([4, 3]) of Concatenation should be [6, 3]"},
      {"beyond the axes", Ts({0, 0}), 0, 2,
       "concatenated axis(2) should be major axis in output shape([] | [] | [H_1=2] | [] | [W_1=3](1))", "passed"},
      {"beyond the axes, other output", Ts({0, 0}), 2, 2,
       "concatenated axis(2) should be major axis in output shape([] | [] | [H_1=6] | [] | [W_1=3](1))",
       "output shape([6, 3]) of Concatenation should be [2, 3]"},
      {"the first input's slice-major axis", Ts({5, 5}), 2, 1,
       "concatenated axis(1) should be major axis in output shape([] | [] | [H_1=6] | [] | [W_1=3](1))",
       "output shape([6, 3]) of Concatenation should be [2, 6]"},
      {"no inputs", {}, 2, 0, "inputs of concatenation should not be empty", "input of concatenation should not be empty"},
      {"types first", Ts({0, 4}), 3, 0, "tensor0(Float32) should have the same type with that of tensor3(RawInt8)",
       "tensor0(Float32) should have the same type with that of tensor3(RawInt8)"},
      {"axis counts", Ts({0, 4}), 2, 0,
       "input shapes should have same dimension: reset_input_tensor.shape.ndim() (3) != ndim (2)",
       "input shapes should have same dimension: reset_input_tensor.shape.ndim() (3) != ndim (2)"},
      {"size overflow", Ts({6, 6}), 6, 0, "concatenated size overflows at axis 0",
       "concatenated size overflows at axis 0"},
  };
  for (const Case& c : cases) {
    // The same arguments go to both verifiers, so the two expected texts in a row show exactly
    // where the kinds differ.
    EXPECT_EQ(outcome(verify_low_level_concatenation(t, c.inputs, T(c.output), AxisIndex{c.axis})), c.concatenation)
        << c.what;
    EXPECT_EQ(outcome(verify_low_level_join(t, c.inputs, T(c.output), AxisIndex{c.axis})), c.join) << c.what;
  }
}

// -- Lowered graphs ----------------------------------------------------------------------

// A DFG that lowers a tensor, slices it, joins the slice with itself and
// unlowers the result validates.
TEST(LoweredGraphs, LowerSliceConcatenateUnlower) {
  // The count is read from the configuration in force and not written as a number, since the slice
  // needs one offset for each cluster of an execution.
  const std::size_t clusters = config::global_config().num_clusters_per_execution();
  tensor::TensorMap t;
  t.insert(T(0), tensor_of(tagged({ta("H", 4), ta("W", 8)})));
  t.insert(T(1), tensor_of(buffer({}, {ta("H", 4)}, {ta("W", 8)}, 8)));
  // Half of H, so the concatenation below can use this tensor twice and get back to 4.
  t.insert(T(2), tensor_of(buffer({}, {ta("H", 2)}, {ta("W", 8)}, 8)));
  t.insert(T(3), tensor_of(buffer({}, {ta("H", 4)}, {ta("W", 8)}, 8)));
  t.insert(T(4), tensor_of(tagged({ta("H", 4), ta("W", 8)})));
  kinds::LowLevelSlice slice = low_slice(1, 2);
  // assign replaces whatever offsets the helper put there. A zero for each cluster gives exactly
  // the count that the verifier asks for.
  slice.offsets_per_cluster.assign(clusters, 0);
  std::vector<Operator> ops{op(kinds::Lower{T(0), T(1)}, "lower"), op(slice, "slice"),
                            op(kinds::LowLevelConcatenation{Ts({2, 2}), T(3), AxisIndex{0}}, "concatenate"),
                            op(kinds::Unlower{T(3), T(4)}, "unlower")};
  // The map and the operators are passed as named objects and not moved, because both are used
  // again for the second graph.
  auto graph = Graph::from_parts(t, Ts({0}), Ts({4}), ops);
  ASSERT_TRUE(graph.has_value()) << graph.error().long_text();
  EXPECT_TRUE(graph->validate().has_value());

  // One offset short: the slice is the operator that fails.
  ops[1].option.get<kinds::LowLevelSlice>().offsets_per_cluster.push_back(0);
  // Only the offset list of the slice has changed, so its length no longer equals the cluster
  // count and the build itself returns the error.
  auto broken = Graph::from_parts(t, Ts({0}), Ts({4}), ops);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().cause_messages().back(), "The number of offsets should have the same length as the clusters");
}

// A failing LowLevelLower inside graph validation: the three nested messages.
TEST(LoweredGraphs, LowLevelLowerFailureInAGraph) {
  tensor::TensorMap t;
  // B spans 2 x 4 = 8 but A steps by 6, so the rows of A overlap and the tail is not continuous.
  // The output has the same strides, so the layout is the one thing to refuse.
  t.insert(T(0), tensor_of(strided({sa("A", 3, 6), sa("B", 2, 4)})));
  t.insert(T(1), tensor_of(projection({}, {sa("A", 3, 6), sa("B", 2, 4)})));
  auto graph = Graph::from_parts(std::move(t), Ts({0}), Ts({1}), {op(kinds::LowLevelLower{T(0), T(1)}, "model/lower")});
  // The single operator fails while the graph is built, so the error can be read without calling
  // validate.
  ASSERT_FALSE(graph.has_value());
  const std::string text = graph.error().long_text();
  // The text is cut before the location part, which depends on where the error was raised. The
  // byte counts follow different rules: the strided input counts its span, 2 x 6 + 1 x 4 + 1 = 17
  // elements of 4 bytes, or 68, while the projection counts its elements, 3 x 2 = 6, or 24 bytes.
  EXPECT_EQ(text.substr(0, text.find("\n\nLocation:\n")),
            "operator 'model/lower' at index 0 failed to pass the validity check\n"
            "\n"
            "Caused by:\n"
            "   0: verification of operator failed:\n"
            "      LowLevelLower\n"
            "      name: model\n"
            "        /lower\n"
            "      \n"
            "      input tensors: 1\n"
            "        input tensor 0: offset: 0, [A_1=3:6, B_1=2:4], 68 B, f32\n"
            "        source: unknown\n"
            "        total bytes: 68\n"
            "      output tensors: 1\n"
            "        output tensor 1: 0:[] | 0:[] | 0:[] | 0:[] | 0:[A_1=3:6, B_1=2:4](1), 24 B, f32\n"
            "        source: unknown\n"
            "        total bytes: 24\n"
            "   1: All tail axes should be continuous");
}

// Each kind reaches its own arm: over no tensors, the first lookup fails.
TEST(LoweredGraphs, EachKindHasItsArm) {
  const tensor::TensorMap none;
  // A default-built kind refers to tensor 0, which the empty map lacks. The concatenation and the
  // join are given one input explicitly, because with an empty list they would stop at the check
  // for missing inputs and never look up a tensor. A new kind with a verifier of its own belongs
  // in this list.
  const std::vector<OperatorOption> options{
      kinds::Lower{}, kinds::Unlower{}, kinds::LowLevelLower{}, kinds::LowLevelUnlower{},
      kinds::DmaCommandSramToSpm{}, kinds::TensorDmaGather{}, kinds::TensorDmaScatter{}, kinds::DmaCommandGather{},
      kinds::DmaCommandScatter{}, kinds::LowLevelSlice{},
      kinds::LowLevelSplit{}, kinds::LowLevelTrim{}, kinds::LowLevelConcatenation{Ts({0}), T(0), AxisIndex{0}},
      kinds::LowLevelJoin{Ts({0}), T(0), AxisIndex{0}}};
  for (const OperatorOption& option : options) {
    const Operator o = op(option);
    // The lookup error shows that the kind was passed on to a verifier that reads its tensors. The
    // kind name is printed on a mismatch because the expected text is the same for the whole list.
    EXPECT_EQ(outcome(verify_kind(VerifyContext(none, o), o.option)), "no tensor exists for 0") << option.kind_name();
  }
}

}  // namespace
}  // namespace npu::ir::lowering_cases
