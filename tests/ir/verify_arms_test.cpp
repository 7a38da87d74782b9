// The checks the verifier arms share, and the arms of the layout, transfer,
// contraction, indexed, slice and assembly kinds: one table of cases per
// family, each case a small fixture with the outcome it must give.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/config/divisor.hpp"
#include "npu/ir/verify.hpp"

namespace npu::ir::arm_cases {
namespace {

using namespace testing;
using axis::AxisIndex;
using axis::AxisTag;
using axis::StridedAxis;
using axis::TaggedAxis;
using element::ElementKind;
using element::ElementType;
using element::QuantizationParameter;
using tensor::TensorLike;

// A tag is a label plus a stride. Stride 1 is the innermost piece of a label, and messages print
// it as a suffix, as in `W_1`.
AxisTag ls(std::string_view label, std::uint64_t stride = 1) { return AxisTag::label_stride_of(label, stride); }
// The optional stride lets one label be split over several axes: C of size 2 at stride 2 followed
// by C of size 2 at stride 1 covers the same positions as one C axis of size 4.
TaggedAxis ta(std::string_view label, std::uint64_t size, std::uint64_t stride = 1) {
  return TaggedAxis{ls(label, stride), size};
}
TaggedAxis broadcast(std::uint64_t size) { return TaggedAxis{AxisTag::broadcast(), size}; }

// Folds a result into one string so that a table can hold successes and failures in one column. A
// returned value is dropped, and only the outermost message is kept.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "passed" : r.error().message();
}

TensorLike typed(std::vector<std::uint64_t> sizes, ElementType type) {
  return TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}), std::move(type));
}
TensorLike typed(std::vector<std::uint64_t> sizes, ElementKind kind) {
  return typed(std::move(sizes), ElementType::plain(kind));
}
TensorLike f32(std::vector<std::uint64_t> sizes) { return typed(std::move(sizes), ElementKind::Float32); }

// A quantized type with zero point 0 and the given scales (per tensor for
// one scale, along axis 0 for more).
ElementType quantized(ElementKind kind, std::vector<double> scales, bool per_channel = false) {
  // The type stores a (min, max) range and not a scale, so each scale is multiplied by the limits
  // of the integer kind. Int8 with scale 0.5 gives -64.0 to 63.5, and Uint8 with scale 0.2 gives
  // 0.0 to 51.0; these are the numbers in the expected messages.
  std::vector<QuantizationParameter> parameters;
  for (double s : scales) {
    switch (kind) {
      case ElementKind::Uint8: parameters.push_back({0.0, 255.0 * s}); break;
      case ElementKind::Int8: parameters.push_back({-128.0 * s, 127.0 * s}); break;
      // Every kind other than Uint8 and Int8 gets the 32-bit range, which fits Int32 only.
      default: parameters.push_back({-2147483648.0 * s, 2147483647.0 * s}); break;
    }
  }
  std::vector<AxisIndex> axes;
  // More than one scale needs an axis to run along. `per_channel` forces the axis for a single
  // scale too, giving a type with the same range as the per-tensor one but a different axis list.
  if (scales.size() > 1 || per_channel) axes.push_back(AxisIndex{0});
  return ElementType::quantized(kind, std::move(parameters), std::move(axes));
}

// Runs the dispatcher on one operator over `tensors`.
std::string verified(const tensor::TensorMap& tensors, OperatorOption option) {
  // The operator is a named local so that it is still alive while the context is being checked.
  Operator o = op(std::move(option));
  return outcome(verify_operator(VerifyContext(tensors, o)));
}

// Changes only the chip count and leaves every other hardware figure at its embedded value. It has
// no effect until a `ScopedGlobalConfig` installs it.
config::Config chips(std::uint32_t num_chips) {
  config::Config c = config::embedded_config(config::ChipId::SarovindS);
  c.num_chips = num_chips;
  return c;
}

// -- Shared checks --------------------------------------------------------------

TEST(SharedChecks, BiasQuantization) {
  // The rule under test is bias scale = input scale x filter scale, per channel. With 0.5 here and
  // filter scales 0.02 and 0.04, the matching bias scales are 0.01 and 0.02.
  const ElementType i8 = quantized(ElementKind::Int8, {0.5});
  const ElementType filter = quantized(ElementKind::Int8, {0.02, 0.04});
  struct Case {
    std::string what;
    ElementType input, filter, bias;
    std::string message;
  };
  // A bias of 0.0200001 instead of 0.02 is accepted, so the comparison allows a small error. A raw
  // i32 bias counts as scale 1, which cannot equal 0.5 x 0.25. In "scale product" the first
  // channel agrees (0.5 x 0.25 = 0.125) and the second does not (0.25 against 0.5), so every
  // channel is compared and the message names the one that differs. With a float input nothing is
  // compared.
  const std::vector<Case> cases{
      {"float input", ElementType::plain(ElementKind::Float32), filter, ElementType::plain(ElementKind::Float32),
       "passed"},
      {"mixed kinds", i8, quantized(ElementKind::Uint8, {0.02}), ElementType::plain(ElementKind::Float32), "passed"},
      {"float bias", i8, filter, ElementType::plain(ElementKind::Float32), "bias should be a type of i32"},
      {"within tolerance", i8, filter, quantized(ElementKind::Int32, {0.01, 0.0200001}), "passed"},
      {"raw bias of one scale", i8, quantized(ElementKind::Int8, {0.25}), ElementType::plain(ElementKind::RawInt32),
       "bias scale(1) should be input scale(0.5) * filter scale(0.25)"},
      {"scale counts", i8, filter, quantized(ElementKind::Int32, {0.01}),
       "# of input scales(2) and filter scales(1) should be same"},
      {"zero point", i8, quantized(ElementKind::Int8, {0.02}),
       ElementType::quantized(ElementKind::Int32, {{-10.0, 4294967285.0}}), "bias zero point should be a zero"},
      {"per-channel input", quantized(ElementKind::Int8, {0.5}, true), filter,
       quantized(ElementKind::Int32, {0.01, 0.02}), "implementation for verifying between per_channel input and bias"},
      {"scale product", i8, quantized(ElementKind::Int8, {0.25, 0.5}), quantized(ElementKind::Int32, {0.125, 0.5}),
       "bias scale(0.5) should be input scale(0.5) * filter scale(0.5)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(verify_bias_quantization(c.input, c.filter, c.bias)), c.message) << c.what;
  }
  // Two Uint8 tensors whose parameters differ are not of one type.
  tensor::TensorMap t;
  // Same kind, different range. The printed maximum for tensor 1 is 255 x 0.2 = 51.0. Equality of
  // types therefore includes the quantization record, not just the element kind.
  t.insert(T(0), typed({2}, quantized(ElementKind::Uint8, {0.1})));
  t.insert(T(1), typed({2}, quantized(ElementKind::Uint8, {0.2})));
  EXPECT_TRUE(outcome(ensure_same_type(t, T(0), T(1))).ends_with("should have the same type with that of "
                                                                  "tensor1(Uint8 { quantization_info: QuantizationInfo "
                                                                  "{ quantization_parameters: [QuantizationParameter { "
                                                                  "min: 0.0, max: 51.0 }], axes: [] } })"))
      << outcome(ensure_same_type(t, T(0), T(1)));
}

TEST(SharedChecks, ProjectionStrides) {
  // W=4 contiguous and H=2 above it; the strided source pads H to stride 8.
  shape::ProjectionShape p;
  // H steps by 4, exactly past the 4 elements of W, so the shape has no gaps. The tail alignment
  // of 4 equals the tail size and adds no padding either.
  p.in_slice_shape.axes = {StridedAxis{ls("H"), 2, 4}};
  p.tail_shape.axes = {StridedAxis{ls("W"), 4, 1}};
  p.tail_shape_alignment = 4;
  const shape::StridedShape dense{{StridedAxis{ls("H"), 2, 4}, StridedAxis{ls("W"), 4, 1}}, 0};
  // Stride 8 leaves 4 unused elements after each row of W. The projection cannot express that gap,
  // so the check has to refuse it. The message prints both layouts, and H's stride, 4 against 8,
  // is their only difference.
  const shape::StridedShape padded{{StridedAxis{ls("H"), 2, 8}, StridedAxis{ls("W"), 4, 1}}, 0};
  EXPECT_EQ(outcome(verify_projection_strides(p, dense)), "passed");
  EXPECT_EQ(outcome(verify_projection_strides(p, padded)),
            "Unsupported strides for ProjectionShape at Lower/Unlower.\n"
            "            shape:     0:[] | 0:[] | 0:[] | 0:[H_1=2:4] | 0:[W_1=4:1](4)\n"
            "            restrided: 0:[] | 0:[] | 0:[] | 0:[H_1=2:8] | 0:[W_1=4:1](4)\n"
            "            projection_original:  offset: 0, [H_1=2:4, W_1=4:1]\n"
            "            projection_restrided: offset: 0, [H_1=2:8, W_1=4:1]");
}

TEST(SharedChecks, ChipAxes) {
  // Only the chip axes vary between these tensors. The W tail and its alignment are fixed, so a
  // mismatch can come from nowhere else.
  const auto buffer_with_chips = [](std::vector<TaggedAxis> chip_axes) {
    shape::BufferShape b;
    b.chip_shape.inner = std::move(chip_axes);
    b.tail_shape.inner = {ta("W", 8)};
    b.tail_shape_alignment = 8;
    return TensorLike::with_buffer_shape(std::move(b), ElementType::plain(ElementKind::Float32));
  };
  tensor::TensorMap t;
  t.insert(T(0), buffer_with_chips({broadcast(4)}));
  t.insert(T(1), buffer_with_chips({ta("C", 2, 2), ta("C", 2)}));
  t.insert(T(2), buffer_with_chips({ta("H", 4)}));
  t.insert(T(3), buffer_with_chips({ta("C", 4)}));
  // A broadcast chip axis is compatible with any label of the same size, here H. The next line
  // shows that a split C (2 x 2) equals a whole C of 4.
  EXPECT_EQ(outcome(ensure_same_inter_chip_shape(t, T(0), T(2))), "passed");
  EXPECT_EQ(outcome(ensure_same_inter_chip_shape(t, T(1), T(3))), "passed");
  // The message shows tensor 1 as [C_1=4] although it was built from two axes, so adjacent pieces
  // of a label are merged before they are compared.
  EXPECT_EQ(outcome(ensure_same_inter_chip_shape(t, T(1), T(2))), "different inter chip shapes: [C_1=4] vs [H_1=4]");

  const shape::TaggedShape broadcast_source{{broadcast(4)}};
  const shape::TaggedShape labeled{{ta("C", 4)}};
  struct Case {
    std::string what;
    std::uint32_t num_chips;
    shape::TaggedShape source, destination;
    bool is_load;
    std::string message;
  };
  // The pairing rule as the verifier prints it. `&&` binds tighter than `||`, so a broadcast
  // source is accepted for loads only, while a dummy destination or equal tags are accepted in
  // both directions.
  const std::string pairing =
      "Condition failed: `matches!(source_tag, AxisTag::Broadcast) && is_load || matches!(destination_tag, "
      "AxisTag::Dummy) || source_tag == destination_tag`";
  // The first two rows differ only in `is_load`, which turns the same pair of shapes from accepted
  // to rejected. "three chips" would also fail on volume (4 against 3), but the power-of-two
  // condition is reported first. The volume rows give one side 2 or 8 positions for 4 chips.
  const std::vector<Case> cases{
      {"broadcast load", 4, broadcast_source, labeled, true, "passed"},
      {"broadcast store", 4, broadcast_source, labeled, false, pairing},
      {"dummy destination", 4, labeled, shape::TaggedShape{{TaggedAxis{AxisTag::dummy(), 4}}}, false, "passed"},
      {"same labels split apart", 4, shape::TaggedShape{{ta("C", 2, 2), ta("C", 2)}}, labeled, false, "passed"},
      {"other label", 4, labeled, shape::TaggedShape{{ta("H", 4)}}, true, pairing},
      {"three chips", 3, labeled, labeled, true, "Condition failed: `num_chips.is_power_of_two()`"},
      {"source volume", 4, shape::TaggedShape{{ta("C", 2)}}, labeled, true, "source_shape.volume() (2) != num_chips (4)"},
      {"destination volume", 4, labeled, shape::TaggedShape{{ta("C", 8)}}, true,
       "destination_shape.volume() (8) != num_chips (4)"},
  };
  for (const auto& c : cases) {
    // The chip count is read from the global configuration and is not an argument, so every row
    // installs its own for the length of one iteration.
    config::ScopedGlobalConfig scope(chips(c.num_chips));
    EXPECT_EQ(outcome(verify_load_store_shapes(c.source, c.destination, c.is_load)), c.message) << c.what;
  }
  // The same load and store pair again, this time with the chip axes taken from tensors in the map
  // instead of from bare shapes. The scopes of the loop have ended, so the four-chip setting has
  // to be installed anew.
  config::ScopedGlobalConfig scope(chips(4));
  EXPECT_EQ(outcome(verify_chip_axes_load_store(t, T(0), T(3), true)), "passed");
  EXPECT_EQ(outcome(verify_chip_axes_load_store(t, T(0), T(3), false)), pairing);
}

TEST(SharedChecks, HardwareHelpers) {
  // A configured value of 0 comes back as an error that names the setting, before anything can
  // divide by it. A usable value is passed through unchanged.
  EXPECT_EQ(outcome(config::require_divisor("size_dram_bulk", 0)), "invalid hardware configuration: size_dram_bulk is 0");
  EXPECT_EQ(config::require_divisor("num_chips", 2).value(), 2u);
  config::Config c = chips(4);
  c.num_clusters = 2;
  // 4 chips x 2 clusters per chip = 8.
  EXPECT_EQ(c.num_clusters_per_execution(), 8u);

  shape::DramShape d;
  // Broadcast and dummy axes carry no elements of their own, so only C and W count: 2 x 8 = 16.
  // The broadcast 2 and the dummy 3 are left out.
  d.inter_chip_axes.inner = {broadcast(2), ta("C", 2)};
  d.intra_chip_axes.axes = {StridedAxis{ls("W"), 8, 1}, StridedAxis{AxisTag::dummy(), 3, 0}};
  EXPECT_EQ(d.non_broadcast_volume(), std::optional<std::uint64_t>(16));
  // 16 x 2^62 = 2^66 does not fit 64 bits. The answer has to be "no volume", since a wrapped
  // product would look like a valid small number.
  d.intra_chip_axes.axes.push_back(StridedAxis{ls("H"), std::uint64_t{1} << 62, 8});
  EXPECT_EQ(d.non_broadcast_volume(), std::nullopt);
}

// -- Layout and transfer kinds ------------------------------------------------------

TensorLike lowered(shape::BufferShape b, ElementKind kind = ElementKind::Float32) {
  // "Lowered" here means that the tensor has a buffer shape, which is what the low-level kinds
  // require of their operands.
  return TensorLike::with_buffer_shape(std::move(b), ElementType::plain(kind));
}
// Sets only the in-slice and tail parts and leaves the other parts of the shape empty; they print
// as `[]` in the messages. `alignment` may exceed the tail size, in which case the tail is padded.
shape::BufferShape buffer(std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> tail, std::uint64_t alignment) {
  shape::BufferShape b;
  b.in_slice_shape.inner = std::move(in_slice);
  b.tail_shape.inner = std::move(tail);
  b.tail_shape_alignment = alignment;
  return b;
}
// Inter-chip axes spread a tensor over chips and intra-chip axes lay it out within one, so the
// element count is the product of both: C=2 over W=8 is 16.
TensorLike dram(std::vector<TaggedAxis> inter_chip, std::vector<StridedAxis> intra_chip,
                ElementKind kind = ElementKind::Float32) {
  shape::DramShape d;
  d.inter_chip_axes.inner = std::move(inter_chip);
  d.intra_chip_axes.axes = std::move(intra_chip);
  return TensorLike::from_shape(shape::Shape(std::move(d)), ElementType::plain(kind));
}
// One W axis whose size is the symbol `var`. Two such shapes can only be compared by symbol, never
// by number.
TensorLike dynamic_tagged(std::string_view var) {
  shape::DynamicTaggedShape d;
  d.inner.push_back(axis::DynamicTaggedAxis{ls("W"), symbolic::SymExpr::var(std::string(var))});
  return TensorLike::from_shape(shape::Shape(std::move(d)), ElementType::plain(ElementKind::Float32));
}
// `offsets` holds one start position in the tail for each row above it. `broadcast_axes` are
// positions in the list of axes, so in the fixtures 0 is the in-slice axis H and 1 is the tail
// axis W.
kinds::LowLevelTailCrop tail_crop(std::uint64_t in, std::uint64_t out, std::vector<std::uint64_t> offsets,
                                  std::vector<std::uint8_t> broadcast_axes = {}) {
  kinds::LowLevelTailCrop v;
  v.input = T(in);
  v.output = T(out);
  v.offsets = std::move(offsets);
  for (auto a : broadcast_axes) v.broadcast_axes.push_back(AxisIndex{a});
  return v;
}

TEST(LayoutArms, EachRuleHasItsCase) {
  tensor::TensorMap t;
  t.insert(T(0), f32({2, 3}));
  t.insert(T(1), f32({3, 2}));
  t.insert(T(2), f32({7}));
  // Tensors 3 and 4 both have size n, one with a label and one without, and tensor 13 has size m.
  // The reshape rows use them to show that symbolic counts have to be the same expression.
  t.insert(T(3), dynamic_tagged("n"));
  t.insert(T(4), TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{{symbolic::SymExpr::var("n")}}),
                                        ElementType::plain(ElementKind::Float32)));
  t.insert(T(13), TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{{symbolic::SymExpr::var("m")}}),
                                         ElementType::plain(ElementKind::Float32)));
  // Three sizes around the 128 KB limit: 32768 words of 4 bytes and 131072 single bytes are both
  // exactly 131072 bytes and pass, and tensor 7 is one byte more. Its message still says "but 128
  // KB" because the extra byte is lost in whole kilobytes.
  t.insert(T(5), lowered(buffer({}, {ta("W", 32768)}, 1), ElementKind::RawInt32));
  t.insert(T(6), lowered(buffer({}, {ta("W", 131072)}, 1), ElementKind::RawInt8));
  t.insert(T(7), lowered(buffer({}, {ta("W", 131073)}, 1), ElementKind::RawInt8));
  t.insert(T(8), lowered(buffer({}, {ta("W", 131072)}, 1), ElementKind::RawUint8));
  t.insert(T(9), f32({2, 8}));
  // These face the [2, 8] host tensor of 16 elements. Tensor 10 holds 2 x 8 = 16 and matches, and
  // tensor 11 holds 2 x 4 = 8 and does not. Tensor 12 has the same sizes as tensor 11 but a
  // broadcast chip axis, and the transfer to it is accepted.
  t.insert(T(10), dram({ta("C", 2)}, {StridedAxis{ls("W"), 8, 1}}));
  t.insert(T(11), dram({ta("C", 2)}, {StridedAxis{ls("W"), 4, 1}}));
  t.insert(T(12), dram({broadcast(2)}, {StridedAxis{ls("W"), 4, 1}}));
  // Tail crops: an input tail of 16 under two in-slice rows, cropped to 10.
  t.insert(T(20), lowered(buffer({ta("H", 2)}, {ta("W", 16)}, 16)));
  t.insert(T(21), lowered(buffer({ta("H", 2)}, {ta("W", 10)}, 16)));
  t.insert(T(22), lowered(buffer({ta("H", 2)}, {ta("W", 32)}, 16)));
  // A slice of 4096 x 16 = 65536 elements, or 262144 bytes as f32, is far above the 65535 bytes
  // that the slice condition allows.
  t.insert(T(23), lowered(buffer({ta("H", 4096)}, {ta("W", 16)}, 16)));
  t.insert(T(24), lowered(buffer({ta("H", 2)}, {ta("W", 0)}, 0)));
  t.insert(T(25), lowered(buffer({ta("C", 2)}, {ta("W", 10)}, 16)));
  // Two W pieces of 8 and 2 cover the same 16 positions as tensor 20's tail, so only the number of
  // tail axes can be what the check rejects.
  t.insert(T(26), lowered(buffer({ta("H", 2)}, {ta("W", 8), ta("W", 2, 8)}, 16)));
  t.insert(T(27), TensorLike::from_shape(shape::Shape(shape::SplitDramShape{}), ElementType::plain(ElementKind::Float32)));

  config::Config two = chips(2);
  two.size_dram_bulk = 64;
  // Copied from `two` after its edits, so the chip count stays 2 and only the bulk size of 0
  // differs.
  config::Config no_bulk = two;
  no_bulk.size_dram_bulk = 0;
  // The offset has to divide evenly among the chips, and each chip's share has to be a multiple of
  // the bulk size. With 2 chips and a bulk of 64, 256 gives 128 and passes, 3 leaves remainder 1,
  // and 192 gives 96, which leaves 32.
  const auto view = [](std::uint64_t offset) { return kinds::View{T(5), T(5), offset}; };
  const std::string overflow = "Condition failed: `input_element_type.bytes_from_length(input_shape.slice_volume()) <= u16::MAX as usize`";
  struct Case {
    std::string what;
    OperatorOption op;
    std::string message;
    // Null keeps the current configuration. Only the view rows need one of their own, since their
    // rule depends on the chip count and the bulk size.
    const config::Config* config = nullptr;
  };
  // For the crops, the input tail is 16 and the output tail 10, so offset 6 ends exactly at 16 and
  // offset 7 would end at 17. Offsets times broadcast size must equal the rows above the tail,
  // which is 2. Two offsets alone give 2, one offset with H broadcast gives 1 x 2, and two offsets
  // with H broadcast give 4 and are refused. Broadcasting axis 1 is refused because that axis is
  // the tail itself.
  const std::vector<Case> cases{
      {"reshape", kinds::Reshape{T(0), T(1)}, "passed"},
      {"reshape count", kinds::Reshape{T(0), T(2)},
       "invalid shape: UnlabeledShape { inner: [2, 3] }, UnlabeledShape { inner: [7] }"},
      {"reshape drops dynamic", kinds::Reshape{T(3), T(0)}, "dynamic shape should be preserved"},
      {"reshape gains dynamic", kinds::Reshape{T(0), T(3)}, "dynamic shape should be preserved"},
      {"reshape dynamic", kinds::Reshape{T(4), T(4)}, "passed"},
      {"reshape dynamic tagged", kinds::Reshape{T(3), T(4)}, "passed"},
      {"reshape dynamic tagged count", kinds::Reshape{T(3), T(13)},
       "invalid shape: DynamicTaggedShape { inner: [W_1=n] }, DynamicUnlabeledShape { inner: [Var(\"m\")] }"},
      {"reshape dynamic count", kinds::Reshape{T(4), T(13)},
       "invalid shape: DynamicUnlabeledShape { inner: [Var(\"n\")] }, DynamicUnlabeledShape { inner: [Var(\"m\")] }"},
      {"view", view(256), "passed", &two},
      {"view chips", view(3), "offset_in_bytes % config::global_config().num_chips() (1) != 0 (0)", &two},
      {"view bulk", view(192),
       "(offset_in_bytes / config::global_config().num_chips()) %\nconfig::global_config().size_dram_bulk() (32) != 0 (0)",
       &two},
      {"view without bulk", view(256), "invalid hardware configuration: size_dram_bulk is 0", &no_bulk},
      {"identity 128 KB", kinds::TensorDmaIdentityUsingSramAndScratchPad{T(6), T(6)}, "passed"},
      {"identity 128 KB of words", kinds::TensorDmaIdentityUsingSramAndScratchPad{T(5), T(5)}, "passed"},
      {"identity above 128 KB", kinds::TensorDmaIdentityUsingSramAndScratchPad{T(7), T(7)},
       "input volume must be smaller than 128 KB but 128 KB"},
      {"identity types", kinds::TensorDmaIdentityUsingSramAndScratchPad{T(6), T(8)},
       "element_type mismatch: input_element_type (RawInt8) != output_element_type (RawUint8)"},
      {"host to dram", kinds::HostToDram{T(9), T(10)}, "passed"},
      {"host to dram counts", kinds::HostToDram{T(9), T(11)},
       " padding is not supported for now. UnlabeledShape { inner: [2, 8] }(length: 16), DramShape { "
       "inter_chip_axes: [C_1=2], intra_chip_axes: offset: 0, [W_1=4:1] }(length: 8)"},
      {"host to broadcast dram", kinds::HostToDram{T(9), T(12)}, "passed"},
      {"dram to host", kinds::DramToHost{T(10), T(9)}, "passed"},
      {"dram to host counts", kinds::DramToHost{T(11), T(9)},
       " padding is not supported for now. DramShape { inter_chip_axes: [C_1=2], intra_chip_axes: offset: 0, "
       "[W_1=4:1] }(length: 8), UnlabeledShape { inner: [2, 8] }(length: 16)"},
      {"host to host", kinds::HostToDram{T(9), T(9)}, "tensor shape([2, 8]) should be a dram shape."},
      {"custom broadcast conversion", kinds::LowLevelCustomBroadcast{T(27), T(20)},
       "TensorShape should be convertible to BufferShape"},
      {"tail crop", tail_crop(20, 21, {0, 6}), "passed"},
      {"tail crop past the tail", tail_crop(20, 21, {0, 7}),
       "Condition failed: `offsets.iter().all(|&offset| offset + output_valid_size <= input_valid_size)`"},
      {"tail crop axes order", tail_crop(20, 21, {0, 6}, {1, 1}),
       "Condition failed: `broadcast_axes.windows(2).all(|w| w[0] < w[1])`"},
      {"tail crop slice bytes", tail_crop(23, 21, {0, 6}), overflow},
      {"tail crop broadcast into the tail", tail_crop(20, 21, {0}, {1}),
       "broadcast_axes should refer to outer tail axes"},
      {"tail crop broadcast count", tail_crop(20, 21, {0, 6}, {0}),
       "input_shape.volume() / input_tail_volume (2) != offsets.len() * broadcast_size (4)"},
      {"tail crop broadcast", tail_crop(20, 21, {0}, {0}), "passed"},
      {"tail crop grows", tail_crop(20, 22, {0, 6}), "Condition failed: `input_tail_volume >= output_tail_volume`"},
      {"tail crop empty tail", tail_crop(24, 24, {0, 0}), "input tail volume should not be 0"},
      {"tail crop two tail axes", tail_crop(26, 21, {0, 6}), "input_shape.tail_shape().ndim() (2) != 1 (1)"},
      {"tail crop other rows", tail_crop(20, 25, {0, 6}),
       "input_shape ([] | [] | [] | [H_1=2] | [W_1=10](16)) != output_shape ([] | [] | [] | [C_1=2] | [W_1=10](16))"},
  };
  for (const auto& c : cases) {
    std::optional<config::ScopedGlobalConfig> scope;
    if (c.config) scope.emplace(*c.config);
    // Runs the whole dispatcher and not a single arm, so a message may also come from a check
    // shared by several kinds.
    EXPECT_EQ(verified(t, c.op), c.message) << c.what;
  }
}

// -- Contraction kinds ---------------------------------------------------------------

TensorLike labeled(std::initializer_list<shape::AxisSizeMap::Entry> entries, ElementType type) {
  // Keeps the labels in the order given. The "any label order" row relies on this to build the
  // same output with Channel last.
  return TensorLike::from_shape(shape::Shape(shape::LabeledShape{shape::AxisSizeMap(entries)}), std::move(type));
}

// The equations are stored as given, without checking them against the tensors, so a case can pair
// any equation with any shape.
kinds::Einsum einsum_of(std::vector<std::uint64_t> inputs, std::vector<std::string> equations, std::uint64_t output,
                        std::string output_equation, std::optional<std::uint64_t> bias = std::nullopt,
                        std::string bias_equation = "") {
  kinds::Einsum v;
  for (auto i : inputs) v.inputs.push_back(T(i));
  v.output = T(output);
  v.input_equations = std::move(equations);
  v.output_equation = std::move(output_equation);
  if (bias) v.bias_opt = T(*bias);
  // Stored even when there is no bias tensor. "einsum without bias" passes "xyz" and still
  // succeeds, which shows that this text is ignored unless `bias_opt` is set.
  v.bias_equation = std::move(bias_equation);
  return v;
}

// The last three arguments are list lengths, not values: every stride and dilation is 1. Cases can
// thus give the lists a length that disagrees with the number of spatial axes.
kinds::Conv conv(std::uint64_t input, std::uint64_t filter, std::uint64_t bias, std::uint64_t output,
                 std::size_t padding, std::size_t stride, std::size_t dilation) {
  kinds::Conv v;
  v.input = T(input);
  v.filter = T(filter);
  v.bias = T(bias);
  v.output = T(output);
  v.general_padding.resize(padding);
  v.general_stride.assign(stride, 1);
  v.general_dilation.assign(dilation, 1);
  return v;
}

// Padding is left at its default. The expected 6 x 6 output from an 8 x 8 input and a 3 x 3 kernel
// follows from no padding, since 8 - 3 + 1 = 6.
kinds::Conv2d conv2d(std::uint64_t input, std::uint64_t filter, std::uint64_t bias, std::uint64_t output) {
  kinds::Conv2d v;
  v.input = T(input);
  v.filter = T(filter);
  v.bias = T(bias);
  v.output = T(output);
  v.stride = {1, 1};
  v.dilation = {1, 1};
  return v;
}

// One tensor table covers the einsum and convolution kinds. Most tensors exist to break one rule
// when they replace a member of a passing case.
TEST(ContractionArms, EachRuleHasItsCase) {
  using shape::Label;
  tensor::TensorMap t;
  t.insert(T(0), f32({2, 3}));
  t.insert(T(1), f32({3, 4}));
  t.insert(T(2), f32({2, 4}));
  t.insert(T(3), f32({4}));
  t.insert(T(4), f32({2, 3, 5}));
  // Input scale 0.5 and filter scales 0.2 and 0.4 call for bias scales 0.1 and 0.2, which tensor 7
  // has. Tensor 8 has 0.3 in second place. Tensor 9 carries two scales, which an einsum input with
  // a bias may not.
  t.insert(T(5), typed({2, 3}, quantized(ElementKind::Int8, {0.5})));
  t.insert(T(6), typed({3, 2}, quantized(ElementKind::Int8, {0.2, 0.4})));
  t.insert(T(7), typed({2}, quantized(ElementKind::Int32, {0.1, 0.2})));
  t.insert(T(8), typed({2}, quantized(ElementKind::Int32, {0.1, 0.3})));
  t.insert(T(9), typed({2, 3}, quantized(ElementKind::Int8, {0.5, 0.25})));
  // Convolutions: [1, 3, 8] by a [4, 3, 3] kernel gives [1, 4, 6].
  t.insert(T(10), f32({1, 3, 8}));
  t.insert(T(11), f32({4, 3, 3}));
  t.insert(T(12), f32({4}));
  t.insert(T(13), f32({1, 4, 6}));
  // Tensor 14 is one short of the right length: a window of 3 over 8 positions has 8 - 3 + 1 = 6
  // places, so [1, 4, 5] cannot be the output.
  t.insert(T(14), f32({1, 4, 5}));
  t.insert(T(15), f32({1, 3, 8, 8}));
  t.insert(T(16), f32({1, 3, 8, 8, 8}));
  // Two axes are taken as batch and channel and the rest as spatial, so this one-axis tensor gives
  // a spatial count of 1 - 2 = -1. Signed arithmetic is needed for the comparison with list length
  // 0 to fail properly.
  t.insert(T(17), f32({8}));
  // Eight scales on the filter against a bias with none, so the parameter counts cannot agree.
  t.insert(T(18), typed({4, 3, 3}, quantized(ElementKind::Int8, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1})));
  const ElementType plain = ElementType::plain(ElementKind::Float32);
  t.insert(T(20), labeled({{Label::Batch, 1}, {Label::Channel, 3}, {Label::Height, 8}, {Label::Width, 8}}, plain));
  t.insert(T(21), labeled({{Label::Batch, 4}, {Label::Channel, 3}, {Label::Height, 3}, {Label::Width, 3}}, plain));
  t.insert(T(22), labeled({{Label::Batch, 1}, {Label::Channel, 4}, {Label::Height, 6}, {Label::Width, 6}}, plain));
  // Same sizes as tensor 22, with Channel moved to the end. Conv2d has to match axes by label for
  // this to be accepted as the output.
  t.insert(T(23), labeled({{Label::Batch, 1}, {Label::Height, 6}, {Label::Width, 6}, {Label::Channel, 4}}, plain));
  t.insert(T(24), labeled({{Label::Batch, 1}, {Label::Channel, 4}, {Label::Height, 5}, {Label::Width, 6}}, plain));
  t.insert(T(25), labeled({{Label::Batch, 4}, {Label::Channel, 3}, {Label::Height, 3}, {Label::Width, 3}},
                          quantized(ElementKind::Int8, {0.1, 0.2})));

  // Both weight members point at the same tensor. The case only establishes that this kind passes
  // through the dispatcher.
  kinds::BcqConv bcq_conv;
  bcq_conv.input = T(0);
  bcq_conv.binary_weight = T(1);
  bcq_conv.weight = T(1);
  bcq_conv.bias = T(3);
  bcq_conv.output = T(2);
  struct Case {
    std::string what;
    OperatorOption op;
    std::string message;
  };
  // An equation must have one letter for each axis and there must be one equation for each input.
  // "ab,bc->ac" fits [2, 3], [3, 4] and [2, 4], and each failing row lengthens or drops one part
  // of it. Conv takes unlabeled shapes only and leaves the labeled and four-axis ones to Conv2d,
  // as its messages say.
  const std::vector<Case> cases{
      {"einsum", einsum_of({0, 1}, {"ab", "bc"}, 2, "ac"), "passed"},
      {"einsum equations", einsum_of({0, 1}, {"ab", "bc", "cd"}, 2, "ac"),
       "invalid number of inputs(2) for equation(3)"},
      {"einsum input axes", einsum_of({4, 1}, {"ab", "bc"}, 2, "ac"),
       "invalid input ndims([3, 2]) for input equations([\"ab\", \"bc\"])"},
      {"einsum output axes", einsum_of({0, 1}, {"ab", "bc"}, 2, "abc"), "invalid output ndim(2) for equation(abc)"},
      {"einsum without bias", einsum_of({0, 1}, {"ab", "bc"}, 2, "ac", std::nullopt, "xyz"), "passed"},
      {"einsum bias axes", einsum_of({0, 1}, {"ab", "bc"}, 2, "ac", 3, "cd"), "invalid bias ndim(1) for equation(cd)"},
      {"einsum plain bias", einsum_of({0, 1}, {"ab", "bc"}, 2, "ac", 3, "c"), "passed"},
      {"einsum bias scales", einsum_of({5, 6}, {"ab", "bc"}, 2, "ac", 7, "c"), "passed"},
      {"einsum bias scale mismatch", einsum_of({5, 6}, {"ab", "bc"}, 2, "ac", 8, "c"),
       "filter scales([0.2, 0.4]) and bias scales([0.1, 0.3]) do not match input scale(0.5)"},
      {"einsum bias without filter", einsum_of({0}, {"ab"}, 2, "ab", 3, "c"),
       "einsum with a bias should have at least two inputs, but got 1"},
      {"einsum per-channel input", einsum_of({9, 6}, {"ab", "bc"}, 2, "ac", 7, "c"),
       "the input element type(Int8 { quantization_info: QuantizationInfo { quantization_parameters: "
       "[QuantizationParameter { min: -64.0, max: 63.5 }, QuantizationParameter { min: -32.0, max: 31.75 }], axes: "
       "[AxisIndex(0)] } }) should have a single quantization scale"},
      {"conv", conv(10, 11, 12, 13, 1, 1, 1), "passed"},
      {"conv output", conv(10, 11, 12, 14, 1, 1, 1), "output shape([1, 4, 5]) should be [1, 4, 6]"},
      {"conv labeled", conv(20, 11, 12, 13, 1, 1, 1), "Labeled Conv is currently supported by Conv2d."},
      {"conv four axes", conv(15, 11, 12, 13, 2, 2, 2), "Labeled Conv is currently supported by Conv2d."},
      {"conv lists", conv(16, 11, 12, 13, 2, 3, 3),
       "length of stride: 3, dilation: 3, and padding 2 should be same as kernel ndim 3"},
      {"conv one axis", conv(17, 11, 12, 13, 0, 0, 0),
       "length of stride: 0, dilation: 0, and padding 0 should be same as kernel ndim -1"},
      {"conv scale counts", conv(10, 18, 12, 13, 1, 1, 1),
       "the numbers of quantization parameters of filter and bias should match"},
      {"conv2d", conv2d(20, 21, 12, 22), "passed"},
      {"conv2d any label order", conv2d(20, 21, 12, 23), "passed"},
      {"conv2d output", conv2d(20, 21, 12, 24), "output shape([1x4x5x6] NxCxHxW) should be [1x4x6x6] NxCxHxW"},
      {"conv2d scale counts", conv2d(20, 25, 12, 22),
       "the numbers of quantization parameters of filter and bias should match"},
      {"bcq conv", bcq_conv, "passed"},
  };
  for (const auto& c : cases) EXPECT_EQ(verified(t, c.op), c.message) << c.what;
}

// -- Indexed kinds ---------------------------------------------------------------------

TensorLike dynamic(std::vector<symbolic::SymExpr> sizes, ElementKind kind = ElementKind::Float32) {
  // Mixes symbols and constants in one shape. The expected messages print these sizes as `Var` and
  // `Const`, which is how they differ from plain shapes.
  return TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{std::move(sizes)}), ElementType::plain(kind));
}

// `sparsity` is optional and stays unset for the plain cases, in which case none of the sparse
// restrictions apply.
kinds::Gather gather(std::uint64_t data, std::uint64_t indices, std::uint64_t output, std::uint64_t axis,
                     std::optional<shape::Sparsity> sparsity = std::nullopt) {
  kinds::Gather v;
  v.input = T(data);
  v.indices = T(indices);
  v.output = T(output);
  v.axis = axis;
  v.sparsity = sparsity;
  return v;
}
kinds::GatherKernel gather_kernel(std::uint64_t data, std::uint64_t indices, std::uint64_t output,
                                  std::uint64_t axis) {
  kinds::GatherKernel v;
  v.input = T(data);
  v.indices = T(indices);
  v.output = T(output);
  v.axis = axis;
  return v;
}
// The accepted form for [2, 3] indices is (1, 0, 0): sparse axis last, batch axis first, dummy
// index 0. Each sparse row below departs from it in one argument.
shape::Sparsity sparsity(std::uint64_t sparse_axis, std::uint64_t batch_axis, std::int32_t dummy_index) {
  shape::Sparsity s;
  s.sparse_axis = sparse_axis;
  s.batch_axis = batch_axis;
  s.dummy_index = dummy_index;
  return s;
}
// Filled by position, so the order matters: table, updates, indices, output, axis. Swapping
// updates and indices would still compile, because both are tensor indices.
kinds::Scatter scatter(std::uint64_t table, std::uint64_t updates, std::uint64_t indices, std::uint64_t output,
                       std::uint64_t axis) {
  return kinds::Scatter{T(table), T(updates), T(indices), T(output), axis};
}

TEST(IndexedArms, EachRuleHasItsCase) {
  using symbolic::SymExpr;
  tensor::TensorMap t;
  // Gathering replaces the chosen axis of the data by the whole shape of the indices. Axis 1 of
  // [4, 5, 6] indexed by [2, 3] gives [4, 2, 3, 6]. Tensor 3 holds the same sizes with the 6
  // moved, so only the order can fail.
  t.insert(T(0), f32({4, 5, 6}));
  t.insert(T(1), typed({2, 3}, ElementKind::RawInt32));
  t.insert(T(2), f32({4, 2, 3, 6}));
  t.insert(T(3), f32({4, 6, 2, 3}));
  // The symbolic version: [n, 8] gathered along axis 0 by [k] has to be [k, 8]. Tensor 7, [n, 8],
  // is refused because n and k are different symbols.
  t.insert(T(4), dynamic({SymExpr::var("n"), SymExpr::constant(8)}));
  t.insert(T(5), dynamic({SymExpr::var("k")}, ElementKind::RawInt32));
  t.insert(T(6), dynamic({SymExpr::var("k"), SymExpr::constant(8)}));
  t.insert(T(7), dynamic({SymExpr::var("n"), SymExpr::constant(8)}));
  t.insert(T(8), typed({2, 3}, ElementKind::RawInt64));
  t.insert(T(9), TensorLike::from_shape(shape::Shape(shape::LabeledShape{}), ElementType::plain(ElementKind::Float32)));
  // Scatter: a [4, 5] table updated along axis 0 by [2] indices.
  t.insert(T(10), f32({4, 5}));
  // Updates take the table's shape with the axis replaced by the indices' shape: [4, 5] along axis
  // 0 with [2] indices gives [2, 5]. Tensor 16, [3, 5], is the mismatch.
  t.insert(T(11), f32({2, 5}));
  t.insert(T(12), typed({2}, ElementKind::RawInt32));
  t.insert(T(13), f32({4, 5}));
  t.insert(T(14), typed({2}, ElementKind::RawInt16));
  t.insert(T(15), f32({5, 4}));
  t.insert(T(16), f32({3, 5}));
  t.insert(T(17), typed({2, 5}, ElementKind::Bfloat16));
  t.insert(T(18), typed({2}, ElementKind::RawInt64));

  struct Case {
    std::string what;
    OperatorOption op;
    std::string message;
  };
  // Some rows break several rules at once to fix the order of reporting. "scatter indices type"
  // also has bad updates, a bad output and axis 9, yet the index type is named. "scatter output"
  // has bad updates as well, and the output is named first. The kernel forms are stricter than the
  // plain ones: Scatter accepts i64 indices, and ScatterKernel accepts only raw i32.
  const std::vector<Case> cases{
      {"gather", gather(0, 1, 2, 1), "passed"},
      {"gather output", gather(0, 1, 3, 1),
       "output_shape ([Const(4), Const(6), Const(2), Const(3)]) != expected_output_shape ([Const(4), Const(2), "
       "Const(3), Const(6)])"},
      {"gather symbolic", gather(4, 5, 6, 0), "passed"},
      {"gather symbolic output", gather(4, 5, 7, 0),
       "output_shape ([Var(\"n\"), Const(8)]) != expected_output_shape ([Var(\"k\"), Const(8)])"},
      {"gather axis", gather(0, 1, 2, 3), "axis out of range"},
      {"gather labeled", gather(9, 1, 2, 0), "Condition failed: `tensors.try_get(input)?.shape.is_unlabeled_like()`"},
      {"gather labeled output", gather(0, 1, 9, 0),
       "Condition failed: `tensors.try_get(output)?.shape.is_unlabeled_like()`"},
      {"gather sparse axis", gather(0, 1, 2, 1, sparsity(0, 0, 0)),
       "Currently, sparse_axis(0) should be the last of indices_shape([Const(2), Const(3)])"},
      {"gather batch axis", gather(0, 1, 2, 1, sparsity(1, 1, 0)),
       "Currently, batch_axis(1) should be the first of indices_shape([Const(2), Const(3)])"},
      {"gather dummy index", gather(0, 1, 2, 1, sparsity(1, 0, 2)), "Currently, dummy_index(2) should be 0"},
      {"gather sparse", gather(0, 1, 3, 1, sparsity(1, 0, 0)),
       "output_shape ([Const(4), Const(6), Const(2), Const(3)]) != expected_output_shape ([Const(4), Const(2), "
       "Const(3), Const(6)])"},
      {"gather kernel", gather_kernel(0, 1, 2, 1), "passed"},
      {"gather kernel indices", gather_kernel(0, 8, 3, 1),
       "Condition failed: `tensors.try_get(indices)?.element_type.is_raw_int32()`"},
      {"gather kernel missing indices", gather_kernel(0, 99, 2, 1), "no tensor exists for 99"},
      {"scatter", scatter(10, 11, 12, 13, 0), "passed"},
      {"scatter i64 indices", scatter(10, 11, 18, 13, 0), "passed"},
      {"scatter indices type", scatter(10, 16, 14, 15, 9), "indices must be i32 or i64 type"},
      {"scatter updates type", scatter(10, 17, 12, 13, 0),
       "tensor17(Bfloat16) should have the same type with that of tensor13(Float32)"},
      {"scatter axis", scatter(10, 11, 12, 13, 2), "axis out of range"},
      {"scatter output", scatter(10, 16, 12, 15, 0),
       "tensor10([4, 5]) should have a same dimension with that of tensor15([5, 4])"},
      {"scatter updates", scatter(10, 16, 12, 13, 0),
       "updates_shape ([Const(3), Const(5)]) != expected_updates_shape ([Const(2), Const(5)])"},
      {"scatter kernel", kinds::ScatterKernel{T(10), T(11), T(18), T(13), 0, 1},
       "Condition failed: `tensors.try_get(indices)?.element_type.is_raw_int32()`"},
  };
  for (const auto& c : cases) EXPECT_EQ(verified(t, c.op), c.message) << c.what;
}

// -- Slices ------------------------------------------------------------------------------

TEST(SliceArms, WindowsInsideTheInput) {
  // One axis of an input of size i: offset, step and output size.
  struct Case {
    // `n` is how many elements the output takes. The last one read is offset + (n - 1) x step, and
    // it has to stay within 0 to i - 1 just like the first.
    std::uint64_t i, offset;
    std::int64_t step;
    std::uint64_t n;
    bool inside;
  };
  // With offset 2 and step 3, three elements end at 8 and a fourth would read 11. Going down from
  // 4, five elements end at 0 and a sixth would read -1. An empty output passes even with offset
  // 30 and step 0, because nothing is read. The INT64_MAX row asks for 2 x step, which does not
  // fit 64 bits, so the multiplication has to detect overflow. With one element the step is never
  // taken, so even 2^62 is fine.
  const std::vector<Case> cases{
      {10, 2, 3, 3, true},     // 2, 5, 8
      {10, 2, 3, 4, false},    // ..., 11
      {10, 4, -1, 5, true},    // 4 down to 0
      {10, 4, -1, 6, false},   // ..., -1
      {10, 3, 0, 1, false},    // no step
      {10, 30, 0, 0, true},    // nothing taken
      {0, 0, 1, 1, false},     // nothing to take from
      {10, 20, -1, 10, true},  // the offset clamps to 9
      {10, 0, INT64_MAX, 3, false},
      // 4 x 2^62 wraps to 0, inside a window it does not reach.
      {10, 0, std::int64_t{1} << 62, 5, false},
      {10, 9, std::int64_t{1} << 62, 1, true},
  };
  for (const auto& c : cases) {
    tensor::TensorMap t;
    t.insert(T(0), f32({c.i}));
    t.insert(T(1), f32({c.n}));
    std::vector<symbolic::SymExpr> offset{symbolic::SymExpr::constant(static_cast<std::int64_t>(c.offset))};
    std::vector<symbolic::SymExpr> steps{symbolic::SymExpr::constant(c.step)};
    // Every kind of violation gives the same message, whether the window runs off either end, has
    // no step or overflows. The table therefore needs just a flag.
    const std::string expected = c.inside ? "passed" : "sliced output should be included in the input";
    // The rows have no label of their own, so their numbers are put together here to identify a
    // failing one.
    const std::string what = fmt::format("i {} offset {} step {} n {}", c.i, c.offset, c.step, c.n);
    EXPECT_EQ(verified(t, kinds::Slice{T(0), T(1), {c.offset}, {c.step}}), expected) << what;
    // The rows with the two huge steps go through Slice only. For all the others, the constant and
    // the symbolic form of the same window must give the same verdict.
    if (c.step != INT64_MAX && c.step != (std::int64_t{1} << 62)) {
      EXPECT_EQ(verified(t, kinds::SymSlice{T(0), T(1), offset, steps}), expected) << what;
    }
  }
}

TEST(SliceArms, TypesAndQuantization) {
  using symbolic::SymExpr;
  // Each parameter is the range m to m + 1, so its minimum works as a name and a message shows
  // which rows of the input were kept.
  const auto per_axis = [](std::vector<double> mins) {
    std::vector<QuantizationParameter> parameters;
    for (double m : mins) parameters.push_back({m, m + 1.0});
    return ElementType::quantized(ElementKind::Int8, std::move(parameters), {AxisIndex{0}});
  };
  tensor::TensorMap t;
  t.insert(T(0), f32({4, 3}));
  t.insert(T(1), f32({2, 3}));
  t.insert(T(2), typed({4, 3}, ElementKind::Float16));
  t.insert(T(3), typed({2, 3}, ElementKind::Float16));
  t.insert(T(4), typed({4, 3}, ElementKind::RawInt16));
  t.insert(T(5), typed({2, 3}, ElementKind::RawInt16));
  // Four ranges for the four rows of axis 0. Taking two rows from offset 1 must keep ranges 1 and
  // 2, which is tensor 7. Tensor 8 has 0 and 1, as if the offset had been ignored.
  t.insert(T(6), typed({4, 3}, per_axis({0, 1, 2, 3})));
  t.insert(T(7), typed({2, 3}, per_axis({1, 2})));
  t.insert(T(8), typed({2, 3}, per_axis({0, 1})));
  // Only three ranges for four rows. A slice from offset 2 needs ranges 2 and 3, and the missing
  // one has to be reported, not read past the end of the list.
  t.insert(T(9), typed({4, 3}, per_axis({0, 1, 2})));
  t.insert(T(10), typed({4, 3}, quantized(ElementKind::Int8, {0.5})));
  t.insert(T(11), typed({2, 3}, quantized(ElementKind::Int8, {0.25})));
  t.insert(T(12), typed({2, 3}, quantized(ElementKind::Int8, {0.5})));
  // The same range as tensor 12, but tied to axis 0. It differs from tensor 10 only in the axis
  // list, so that comparison has to be made on its own.
  t.insert(T(13), typed({2, 3}, quantized(ElementKind::Int8, {0.5}, true)));
  t.insert(T(14), f32({2}));
  t.insert(T(20), dynamic({SymExpr::var("n")}));
  t.insert(T(21), dynamic({SymExpr::var("m")}));
  // Takes a window with step 1 on both axes, by default starting at row 1. On a [4, 3] input with
  // a [2, 3] output that is rows 1 and 2 and all columns.
  const auto slice = [](std::uint64_t in, std::uint64_t out, std::uint64_t offset = 1) {
    return kinds::Slice{T(in), T(out), {offset, 0}, {1, 1}};
  };
  // The same window as `slice` with its default offset, written as symbolic constants. Any
  // difference in outcome between the two lambdas comes from the kind and not from the window.
  const auto sym_slice = [](std::uint64_t in, std::uint64_t out) {
    return kinds::SymSlice{T(in), T(out), {SymExpr::constant(1), SymExpr::constant(0)},
                           {SymExpr::constant(1), SymExpr::constant(1)}};
  };
  struct Case {
    std::string what;
    OperatorOption op;
    std::string message;
  };
  // The two kinds support different types: Slice takes raw i16 and quantized tensors, and SymSlice
  // refuses both even for a valid window. In "symbolic undecided" the sizes n and m cannot be
  // compared, and a window that cannot be shown to fit is rejected. With n on both sides, offset 0
  // and step 1 it can be shown, and the row passes.
  const std::vector<Case> cases{
      {"float", slice(0, 1), "passed"},
      {"dimensions", slice(0, 14), "invalid dimensions"},
      {"steps shorter than offsets", kinds::Slice{T(0), T(1), {1, 9}, {1}}, "passed"},
      {"half float", slice(2, 3),
       "not implemented: input_element_type: Float16, output_element_type: Float16"},
      {"kinds differ", slice(0, 5), "not implemented: input_element_type: Float32, output_element_type: RawInt16"},
      {"raw i16", slice(4, 5), "passed"},
      {"symbolic raw i16", sym_slice(4, 5),
       "not implemented: input_element_type: RawInt16, output_element_type: RawInt16"},
      {"per axis", slice(6, 7), "passed"},
      {"per axis from the offset", slice(6, 8),
       "the quantization parameters, {AxisIndex(0): [QuantizationParameter { min: 1.0, max: 2.0 }, "
       "QuantizationParameter { min: 2.0, max: 3.0 }]}, for the slice of Slice's input tensor at index 6 are "
       "different from the quantization parameters, {AxisIndex(0): [QuantizationParameter { min: 0.0, max: 1.0 }, "
       "QuantizationParameter { min: 1.0, max: 2.0 }]}, for its output tensor at index 8"},
      {"per axis uncovered", slice(9, 7, 2),
       "the quantization parameters of Slice's input tensor at index 9 do not cover axis 0"},
      {"per tensor", slice(10, 12), "passed"},
      {"per tensor parameters", slice(10, 11),
       "the per-tensor quantization parameters, [QuantizationParameter { min: -64.0, max: 63.5 }], for Slice's "
       "input tensor at index 10 are different from the quantization parameters, [QuantizationParameter { min: "
       "-32.0, max: 31.75 }], for its output tensor at index 11"},
      {"quantization axes", slice(10, 13),
       "the quantization axes, [], for Slice's input tensor at index 10 are different from the quantization axes, "
       "[AxisIndex(0)], for its output tensor at index 13"},
      {"symbolic", sym_slice(0, 1), "passed"},
      {"symbolic quantized", sym_slice(10, 12), "check quantization parameters for SymSlice is invalid yet"},
      {"symbolic undecided", kinds::SymSlice{T(20), T(21), {SymExpr::constant(0)}, {SymExpr::constant(1)}},
       "sliced output should be included in the input"},
      {"symbolic same size", kinds::SymSlice{T(20), T(20), {SymExpr::constant(0)}, {SymExpr::constant(1)}},
       "passed"},
  };
  for (const auto& c : cases) EXPECT_EQ(verified(t, c.op), c.message) << c.what;
}

// -- Concatenation, coalesce, unpack ------------------------------------------------

TEST(AssemblyArms, Concatenation) {
  tensor::TensorMap t;
  // Tensors 0 and 1 joined along axis 1 give 3 + 5 = 8, which is tensor 2. Tensor 3 is one short,
  // tensor 4 differs on the other axis, and tensor 5 has a different rank.
  t.insert(T(0), f32({2, 3}));
  t.insert(T(1), f32({2, 5}));
  t.insert(T(2), f32({2, 8}));
  t.insert(T(3), f32({2, 7}));
  t.insert(T(4), f32({4, 3}));
  t.insert(T(5), f32({2}));
  // Two of these along axis 0 add up to more than 64 bits can hold. The size in the message is
  // capped at the maximum, so both shapes read alike there, but the row still has to fail: the
  // true sum is not the output's size.
  t.insert(T(6), f32({UINT64_MAX, 1}));
  // Takes any number of inputs, including none. The empty list has to be caught by the verifier
  // itself, because there would be no first input to compare the others with.
  const auto concat = [](std::vector<std::uint64_t> inputs, std::uint64_t output, std::uint8_t axis) {
    kinds::Concatenation v;
    for (auto i : inputs) v.inputs.push_back(T(i));
    v.output = T(output);
    v.axis = AxisIndex{axis};
    return v;
  };
  struct Case {
    std::string what;
    OperatorOption op;
    std::string message;
  };
  const std::vector<Case> cases{
      {"two inputs", concat({0, 1}, 2, 1), "passed"},
      {"output", concat({0, 1}, 3, 1), "output shape([2, 7]) of Concatenation should be [2, 8]"},
      {"other axis", concat({0, 4}, 2, 1), "input dimensions except concatenation axis should have same length"},
      {"one input", concat({0}, 0, 1), "passed"},
      {"no input", concat({}, 0, 0), "input of concatenation should not be empty"},
      {"ranks", concat({0, 5}, 2, 1), "input shapes should have same dimension"},
      {"axis", concat({0, 1}, 2, 2), "invalid axis for concatenation"},
      {"size overflow", concat({6, 6}, 6, 0),
       "output shape([18446744073709551615, 1]) of Concatenation should be [18446744073709551615, 1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(verified(t, c.op), c.message) << c.what;
}

// Both checks are called directly and not through an operator, so each argument, such as the
// offsets and the number of limits, can be varied by itself.
TEST(AssemblyArms, CoalesceAndUnpack) {
  tensor::TensorMap t;
  t.insert(T(0), f32({10}));
  t.insert(T(1), f32({100}));
  t.insert(T(2), dram({ta("C", 2)}, {StridedAxis{ls("W"), 8, 1}}));
  t.insert(T(3), dram({ta("C", 2)}, {StridedAxis{ls("W"), 64, 1}}));
  t.insert(T(4), dram({ta("C", 2)}, {StridedAxis{ls("W"), 8, 1}}, ElementKind::RawInt8));
  t.insert(T(5), dram({ta("C", 2)}, {StridedAxis{ls("W"), 64, 1}}, ElementKind::RawInt8));
  t.insert(T(6), f32({10, 1}));
  // Three settings, since the rules depend on the hardware: on one chip plain host shapes are
  // accepted, on two chips only DRAM shapes are, and a bulk size of 0 is refused as a
  // configuration error.
  config::Config one = chips(1);
  one.size_dram_bulk = 4;
  config::Config two = chips(2);
  two.size_dram_bulk = 64;
  config::Config no_bulk = one;
  no_bulk.size_dram_bulk = 0;
  struct Case {
    std::string what;
    std::vector<tensor::TensorIndex> inputs;
    std::uint64_t output;
    std::vector<std::uint64_t> offset;
    // Only the number of limits is passed. Zero is accepted for any number of inputs, and anything
    // else has to match it: two inputs pass with 0 or 2 limits and fail with 1.
    std::size_t limits;
    // Turns the range check on. Offset 95 with 10 elements ends at 105 in an output of 100; it
    // fails when this is true and passes when it is false.
    bool safe;
    const config::Config* config;
    std::string message;
  };
  // Offsets count elements: 90 + 10 = 100 just fits. On two chips, 32 f32 elements are 128 bytes,
  // 64 for each chip and a whole bulk, while 24 are 96 bytes, 48 for each chip, and are refused.
  // One i8 element is 1 byte, which two chips cannot share. A missing input is reported on two
  // chips as not being a DRAM shape.
  const std::vector<Case> cases{
      {"one chip", Ts({0, 0}), 1, {0, 90}, 0, true, &one, "passed"},
      {"out of range", Ts({0}), 1, {95}, 0, true, &one, "input must be within the range of output"},
      {"out of range unchecked", Ts({0}), 1, {95}, 0, false, &one, "passed"},
      {"offset overflow", Ts({0}), 1, {UINT64_MAX - 3}, 0, true, &one, "Given offset should inter-chip shape offsets."},
      {"two chips host shapes", Ts({0}), 1, {}, 0, false, &two, "Coalesce inputs should be dram shape"},
      {"two chips missing input", Ts({99}), 3, {}, 0, false, &two, "Coalesce inputs should be dram shape"},
      {"two chips host output", Ts({2}), 1, {}, 0, false, &two, "Coalesce output should be dram shape"},
      {"limits", Ts({2, 2}), 3, {0, 32}, 1, false, &two, "inputs.len() (2) != limits.len() (1)"},
      {"aligned", Ts({2, 2}), 3, {0, 32}, 2, true, &two, "passed"},
      {"bulk", Ts({2}), 3, {24}, 0, false, &two, "Given offset should align dram bulk size."},
      {"chips", Ts({4}), 5, {1}, 0, false, &two, "Given offset should inter-chip shape offsets."},
      {"types", Ts({4}), 3, {}, 0, false, &two,
       "tensor4(RawInt8) should have the same type with that of tensor3(Float32)"},
      {"no input", {}, 3, {}, 0, false, &two, "input of coalesce should not be empty"},
      {"ranks", Ts({0, 6}), 1, {}, 0, false, &one, "input shapes should have same dimension"},
      {"no bulk", Ts({0}), 1, {0}, 0, false, &no_bulk, "invalid hardware configuration: size_dram_bulk is 0"},
  };
  for (const auto& c : cases) {
    // Every row names its configuration here, so the pointer is never null and no optional scope
    // is needed.
    config::ScopedGlobalConfig scope(*c.config);
    EXPECT_EQ(outcome(verify_coalesce(t, c.inputs, T(c.output), c.offset, c.limits, c.safe)), c.message) << c.what;
  }

  // Unpack: H=2 above W=4; the unpacked form holds both in the slice.
  const auto projection = [](std::vector<StridedAxis> partitioning, std::vector<StridedAxis> in_slice,
                             std::vector<StridedAxis> tail) {
    shape::ProjectionShape p;
    p.partitioning_shape.axes = std::move(partitioning);
    p.in_slice_shape.axes = std::move(in_slice);
    p.tail_shape.axes = std::move(tail);
    p.tail_shape_alignment = 4;
    return TensorLike::from_shape(shape::Shape(std::move(p)), ElementType::plain(ElementKind::Float32));
  };
  // The strides nest without gaps: W covers 4 elements, H steps by 4 and covers 8, and P steps by
  // 8.
  const StridedAxis p{ls("P"), 2, 8};
  const StridedAxis h{ls("H"), 2, 4};
  const StridedAxis w{ls("W"), 4, 1};
  // Tensor 10 is the input of the rows that compare layouts. Tensor 11 moves W from the tail into
  // the slice, 12 also drops the partitioning axis, 13 swaps H and W, and 14 moves H the other
  // way, into the tail.
  t.insert(T(10), projection({p}, {h}, {w}));
  t.insert(T(11), projection({p}, {h, w}, {}));
  t.insert(T(12), projection({}, {h, w}, {}));
  t.insert(T(13), projection({p}, {w}, {h}));
  t.insert(T(14), projection({p}, {}, {h, w}));
  struct Unpack {
    std::string what;
    std::uint64_t input, output;
    std::string message;
  };
  // Unpacking may only move axes from the tail into the slice. Tensor 13 still has one axis in
  // each place, but W has come in ahead of H, so the axes no longer line up. The partitioning part
  // has to be identical on both sides.
  const std::vector<Unpack> unpacks{
      {"tail into the slice", 10, 11, "passed"},
      {"slice into the tail", 10, 14, "output shape is not unpacked than input: 0:[H_1=2:4] 0:[]"},
      {"partitioning", 10, 12,
       "partitioning shape mismatch: input_shape.partitioning_shape() (StridedAxes { axes: [P_1=2:8], base: 0 }) != "
       "output_shape.partitioning_shape() (StridedAxes { axes: [], base: 0 })"},
      {"axes", 10, 13,
       "axes mismatch: 0:[] | 0:[] | 0:[P_1=2:8] | 0:[H_1=2:4] | 0:[W_1=4:1](4) "
       "0:[] | 0:[] | 0:[P_1=2:8] | 0:[W_1=4:1] | 0:[H_1=2:4](4)"},
      {"host shape", 0, 11, "tensor shape([10]) should be a projection."},
  };
  for (const auto& c : unpacks) {
    EXPECT_EQ(outcome(verify_unpack(t, T(c.input), T(c.output))), c.message) << c.what;
  }
}

// -- Dispatcher rows -------------------------------------------------------------------

TEST(DispatcherRows, ArmsThatCheckLittle) {
  // Two lowered shapes that differ only in H, 2 against 4, so a rule about equal shapes is the
  // only one they can break.
  tensor::TensorMap t;
  t.insert(T(0), lowered(buffer({ta("H", 2)}, {ta("W", 16)}, 16)));
  t.insert(T(1), lowered(buffer({ta("H", 4)}, {ta("W", 16)}, 16)));
  kinds::LowLevelBinaryOp binary;
  binary.lhs = T(0);
  binary.rhs = T(0);
  binary.output = T(0);
  // Copied from `binary` after all three operands are set, so the right-hand side is the only
  // difference between the accepted and the refused operator.
  kinds::LowLevelBinaryOp uneven = binary;
  uneven.rhs = T(1);
  kinds::LowLevelVectorOps vector_ops;
  // Input and output have different shapes here, and the operator still passes. The equal-shape
  // rule of the binary operator is not applied to this kind.
  vector_ops.inputs = Ts({0});
  vector_ops.output = T(1);
  EXPECT_EQ(verified(t, binary), "passed");
  EXPECT_EQ(verified(t, uneven), "LowLevelBinaryOp: lhs/rhs/output shapes should be the same");
  EXPECT_EQ(verified(t, vector_ops), "passed");
}

// A failing einsum inside graph validation: the three nested messages.
TEST(DispatcherRows, EinsumFailureInAGraph) {
  tensor::TensorMap tensors;
  tensors.insert(T(0), f32({2, 3}));
  tensors.insert(T(1), f32({3, 4}));
  tensors.insert(T(2), f32({2, 4}));
  // "bcd" names three axes for tensor 1, which has two. The output and its equation agree, so the
  // input rule is the only one broken.
  std::vector<Operator> ops{op(einsum_of({0, 1}, {"ab", "bcd"}, 2, "ac"), "model/matmul")};
  auto graph = Graph::from_parts(std::move(tensors), Ts({0, 1}), Ts({2}), std::move(ops));
  ASSERT_FALSE(graph.has_value());
  const std::string text = graph.error().long_text();
  // The text is cut before its "Location" section, so the comparison covers the messages alone. If
  // that section were absent, `find` would return npos and the whole text would be compared. The
  // byte totals can be checked by hand: 2 x 3 x 4 = 24 and 3 x 4 x 4 = 48 make 72, and 2 x 4 x 4 =
  // 32.
  EXPECT_EQ(text.substr(0, text.find("\n\nLocation:\n")),
            "operator 'model/matmul' at index 0 failed to pass the validity check\n"
            "\n"
            "Caused by:\n"
            "   0: verification of operator failed:\n"
            "      Einsum\n"
            "      input_equations: [\"ab\", \"bcd\"]\n"
            "      output_equation: \"ac\"\n"
            "      name: model\n"
            "        /matmul\n"
            "      \n"
            "      input tensors: 2\n"
            "        input tensor 0: [2, 3], 24 B, f32\n"
            "        source: unknown\n"
            "        input tensor 1: [3, 4], 48 B, f32\n"
            "        source: unknown\n"
            "        total bytes: 72\n"
            "      output tensors: 1\n"
            "        output tensor 2: [2, 4], 32 B, f32\n"
            "        source: unknown\n"
            "        total bytes: 32\n"
            "   1: invalid input ndims([2, 2]) for input equations([\"ab\", \"bcd\"])");
}

}  // namespace
}  // namespace npu::ir::arm_cases
