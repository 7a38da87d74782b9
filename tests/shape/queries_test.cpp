// The queries and conversions of every shape kind: one table of outcomes,
// then the edge cases of single rows.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape {
namespace {

using namespace testing;
using multishape::AxisClass;
using multishape::MultiShapeAxis;
using multishape::MultiShapeAxisKind;
using npu::testing::panic_message;
using Sizes = std::vector<std::uint64_t>;

// Builds one plain MultiShape axis of the given size. The label goes through ls(label, 1), which
// is why the expected texts print these axes as N_1 or W_1 rather than N or W.
MultiShapeAxis entry(std::string_view label, std::uint64_t size) {
  return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls(label, 1), 0, size);
}

// Two chips, each holding H=3 by W=4 packed row-major: W steps by 1 and H by 4, so one chip spans
// 12 elements and the whole shape 24. Kind 14 and several later tests wrap this same shape, so a
// change here shifts their expected numbers as well.
DramShape dram_fixture() { return DramShape{tagged({ta("N", 2)}), StridedShape{{sa("H", 3, 4), sa("W", 4, 1)}, 0}}; }

// One small shape of every kind, in the union's order.
Shape kind_fixture(std::size_t kind) {
  // The case number is the column in each Outcomes array, so cases and columns have to move
  // together. The default branch stands for kind 14 but also takes any larger index, so a new kind
  // needs its own case before the default or the loops would test SplitDramShape twice.
  switch (kind) {
    // Labels print through their letters, Batch as N and Channel as C, which gives "[2x3] NxC" in
    // the messages and N and C as the axis tags after conversion.
    case 0: return Shape(LabeledShape{AxisSizeMap{{Label::Batch, 2}, {Label::Channel, 3}}});
    case 1: return Shape(UnlabeledShape{{2, 3}});
    // The sizes are symbolic but constant, so queries that need numbers can still resolve them and
    // mostly match kind 1. The rows where the two differ, such as index(0), show which queries
    // depend on the kind rather than on the values.
    case 2: return Shape(DynamicUnlabeledShape{{c(2), c(3)}});
    // With the alignment of 8 as its last field, the four W entries step by 8, so a slice holds 4
    // * 8 = 32 elements and N=2 makes the volume 64. The plain product of the sizes stays 2 * 4 =
    // 8, which is what sizes_product reports.
    case 3: return Shape(ProjectionShape{part({sa("N", 2, 64)}, 0), {}, {}, part({sa("W", 4, 1)}, 0), {}, 8});
    // The volume counts padding: H=3 is padded to 4 and a slice holds 4 * 8 = 32 elements, so 2 *
    // 4 * 32 = 256 against a plain product of 24. The conversions differ on that padding:
    // to_strided_layout steps N by 4 * 32 = 128, while to_strided_axes steps it by 3 * 32 = 96.
    case 4: return Shape(BufferShape{tagged({ta("N", 2)}), {}, tagged({ta("H", 3)}), tagged({ta("W", 4)}), {}, 8});
    case 5: return Shape(tagged({ta("W", 3)}));
    case 6: return Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), c(3)}}});
    // The gap and the offset separate the two counts: the last element sits at 2 + (3 - 1) * 4 =
    // 10, so the volume is 11, while only 3 elements exist. An offset of 0 with stride 1 would
    // make volume and element_count agree and hide a mix-up.
    case 7: return Shape(StridedShape{{sa("W", 3, 4)}, 2});
    // The span is 5 + (2 - 1) * 10 + (3 - 1) * 1 + 1 = 18. Unlike its static counterpart above,
    // this kind reports that span for element_count too, not the 6 of its sizes.
    case 8: return Shape(DynamicStridedShape{{DynamicStridedAxis{lbl("H"), c(2), c(10)}, DynamicStridedAxis{lbl("W"), c(3), c(1)}}, 5});
    // It has no axes, so its sizes are empty and index has nothing to return and aborts. The
    // volume is still 1, one element, which makes 4 bytes for f32.
    case 9: return Shape::wrapped_scalar();
    // The volume is a span here as well: (2 - 1) * 64 + (4 - 1) * 1 + 1 = 68. The outer N axis is
    // missing from the displayed text, which lists just the three inner parts and the tail
    // alignment.
    case 10: return Shape(BufferStridedShape{part({sa("N", 2, 64)}, 0), {}, {}, part({sa("W", 4, 1)}, 0), {}, 8});
    // Each of the three classes holds one unpadded axis, so the volume is the plain product 2 * 3
    // * 4 = 24. Having Chip, Partitioning and InSlice all set is also what makes is_lowered_shape
    // answer true for this column.
    case 11: {
      multishape::MultiShape m;
      m.shape[AxisClass::Chip] = {entry("N", 2)};
      m.shape[AxisClass::Partitioning] = {entry("H", 3)};
      m.shape[AxisClass::InSlice] = {entry("W", 4)};
      return Shape(std::move(m));
    }
    // Position 0 does not mean the same axis in every row: sizes and dims list [3, 2, 8], with H
    // ahead of S, whereas iter_axes gives [S, H, W] and index(0) gives 2. The volume is 2 * 4 * 32
    // = 256, with H padded from 3 to 4 as in the buffer fixture.
    case 12: return Shape(SplitShape{tagged({ta("S", 2)}), BufferShape{{}, {}, tagged({ta("H", 3)}), tagged({ta("W", 4)}), {}, 8}});
    case 13: return Shape(dram_fixture());
    // The split axis S=2 steps by 24, exactly the volume of the inner dram shape, so the two
    // halves lie side by side and the whole spans 48.
    default: return Shape(SplitDramShape{StridedShape{{sa("S", 2, 24)}, 0}, dram_fixture(), {}});
  }
}

// These overloads turn each result type into the text that the expected table holds. Exact
// overloads for integers and bool keep a bool from printing as a number, and an optional is
// printed as Some(...) or None so that a missing value can't be mistaken for zero.
std::string text(const Sizes& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }
std::string text(std::uint64_t v) { return std::to_string(v); }
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(const std::optional<std::uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }
// The tags are pointers, so each one is dereferenced while the shape under test is still alive.
// The text is finished before the query returns, and no pointer outlives the call.
std::string text(const std::vector<const AxisTag*>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) out += (i ? ", " : "") + base::display_string(*tags[i]);
  return out + "]";
}
std::string text(const std::optional<SymExpr>& v) { return v ? "Some(" + base::display_string(*v) + ")" : "None"; }
std::string text(const std::vector<SymExpr>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + base::display_string(v[i]);
  return out + "]";
}
// This takes types that have a display form and no overload of their own. The constraint removes
// it for types without one, instead of failing inside the body.
template <class T>
  requires requires(const T& t) { base::display_string(t); }
std::string text(const T& v) {
  return base::display_string(v);
}
// A StridedLayout is printed in its debug form, so a mismatch shows sizes, strides and offset by
// name. As a non-template with an exact match, it is preferred over the constrained template
// above.
std::string text(const StridedLayout& v) { return base::debug_string(v); }
template <class T>
std::string text(const base::Result<T>& r) {
  // The overloads that a result's value may need must be declared above this template. For a type
  // such as std::uint64_t, which belongs to no namespace, the call text(*r) finds just what was
  // visible where the template was written.
  if (!r) return "Err(" + r.error().message() + ")";
  // Accessors such as as_strided return a pointer inside the result, so the shape itself is two
  // dereferences away. The branch has to be decided at compile time, since **r would not compile
  // for a result that holds a plain value.
  if constexpr (std::is_pointer_v<T>) {
    return "Ok(" + base::display_string(**r) + ")";
  } else {
    return "Ok(" + text(*r) + ")";
  }
}

// The outcome of a query: its value's text, or "abort: " and the message.
template <class F>
std::string outcome(F&& f) {
  // Both the query and the formatting of its value run inside the try, so an abort in either one
  // becomes text. Just base::Panic is caught; another exception leaves this function and fails the
  // test instead of being compared as an outcome.
  try {
    return text(f());
  } catch (const base::Panic& p) {
    return "abort: " + p.message();
  }
}

using Query = std::function<std::string(Shape&)>;
// Wraps an expression over s as a Query. The inner lambda deduces its return type, which drops
// references, so index_mut's result is compared as a copied value. A comma in expr has to sit
// inside parentheses, because the preprocessor would otherwise split the argument at it; braces do
// not protect it.
#define Q(expr) [](Shape& s) { return outcome([&] { return expr; }); }

// One query and the name it goes by. The name must equal the key of the entry at the same position
// in expected(), because the table test pairs the two lists by index and then compares the names.
struct Row {
  const char* name;
  Query run;
};

// Four bytes an element, so each size_in_bytes(f32) outcome is four times the volume in the same
// column, for example 11 * 4 = 44 for the strided kind. Gaps and padding are therefore part of the
// byte count.
const element::ElementType f32{element::ElementType::Float32{}};

const std::vector<Row>& rows() {
  // The order is that of expected(), and a new query needs an entry at the same place in both. The
  // ndim result is brace-converted to std::uint64_t so that it selects the integer overload of
  // text exactly; the braces would also reject a narrowing conversion at compile time.
  static const std::vector<Row> table = {
      {"ndim", Q(std::uint64_t{ndim(s)})},
      {"index(0)", Q(index(s, 0))},
      {"index_mut(0)", Q(index_mut(s, 0))},
      {"sizes", Q(sizes(s))},
      {"dims", Q(dims(s))},
      {"to_symbolic_sizes", Q(to_symbolic_sizes(s))},
      {"strides", Q(strides(s))},
      {"stride(0)", Q(stride(s, 0))},
      {"volume", Q(volume(s))},
      {"sizes_product", Q(sizes_product(s))},
      {"element_count", Q(element_count(s))},
      {"symbolic_volume", Q(symbolic_volume(s))},
      {"aligned_slice_volume", Q(aligned_slice_volume(s))},
      {"size_in_bytes(f32)", Q(size_in_bytes(s, f32))},
      {"iter_axes", Q(iter_axes(s))},
      {"axis_size_by_tag(W)", Q(axis_size_by_tag(s, lbl("W")))},
      {"axis_size_by_tag(C)", Q(axis_size_by_tag(s, lbl("C")))},
      {"chip_axes", Q(chip_axes(s))},
      {"slice_major_axis_index", Q(slice_major_axis_index(s))},
      {"is_contiguous", Q(is_contiguous(s))},
      {"to_static_shape", Q(to_static_shape(s))},
      {"to_strided_layout", Q(to_strided_layout(s))},
      {"to_strided_shape", Q(to_strided_shape(s))},
      {"to_strided_shape_across_chips", Q(to_strided_shape_across_chips(s))},
      {"to_strided_axes", Q(to_strided_axes(s))},
      {"to_buffer_shape", Q(to_buffer_shape(s))},
      {"to_tagged_shape", Q(to_tagged_shape(s))},
      {"to_dynamic_tagged_shape", Q(to_dynamic_tagged_shape(s))},
      {"to_multi_shape", Q(to_multi_shape(s))},
      {"to_dram_shape", Q(to_dram_shape(s))},
      {"split_tactic", Q(split_tactic(s))},
      {"is_lowered_shape", Q(is_lowered_shape(s))},
      {"as_strided", Q(as_strided(s))},
      {"as_dram", Q(as_dram(s))},
  };
  return table;
}

// Expected outcome of each row for the fifteen kinds, in the union's order:
// the value's text, "Ok(...)"/"Err(...)" for a report, "abort: " and the
// message for an abort. A text ending in "..." matches as a prefix (the
// multi-line table forms).
using Outcomes = std::array<std::string_view, 15>;
const std::vector<std::pair<std::string_view, Outcomes>>& expected() {
  // Rows that look alike are kept apart because they differ in some column. For the buffer kind
  // sizes ends in 8, the aligned W, while dims ends in 4. The element_count row departs from
  // volume just for the static strided kind, 3 against 11. The abort texts of index and index_mut
  // also differ in wording, "for Shape kind, X" against "for shape kind X", so one can't be copied
  // from the other.
  static const std::vector<std::pair<std::string_view, Outcomes>> table = {
    {"ndim",
     {
         "2",
         "2",
         "2",
         "2",
         "3",
         "1",
         "1",
         "1",
         "2",
         "0",
         "2",
         "3",
         "3",
         "3",
         "4",
     }},
    {"index(0)",
     {
         "2",
         "2",
         "abort: not implemented: Unimplemented for Shape kind, DynamicUnlabeledShape",
         "2",
         "2",
         "3",
         "abort: not implemented: Unimplemented for Shape kind, DynamicTaggedShape",
         "3",
         "abort: not implemented: Unimplemented for Shape kind, DynamicStridedShape",
         "abort: WrappedScalarShape does not support index",
         "2",
         "2",
         "2",
         "2",
         "abort: not implemented: Unimplemented for Shape kind, SplitDramShape",
     }},
    {"index_mut(0)",
     {
         "2",
         "2",
         "abort: not implemented: Unimplemented for shape kind DynamicUnlabeledShape",
         "2",
         "2",
         "3",
         "abort: not implemented: Unimplemented for shape kind DynamicTaggedShape",
         "3",
         "abort: not implemented: Unimplemented for shape kind DynamicStridedShape",
         "abort: WrappedScalarShape does not support index_mut",
         "2",
         "abort: MultiShape does not support index_mut",
         "2",
         "2",
         "abort: not implemented: Unimplemented for shape kind SplitDramShape",
     }},
    {"sizes",
     {
         "[2, 3]",
         "[2, 3]",
         "[2, 3]",
         "[2, 4]",
         "[2, 3, 8]",
         "[3]",
         "[3]",
         "[3]",
         "[2, 3]",
         "[]",
         "abort: not implemented",
         "[2, 3, 4]",
         "[3, 2, 8]",
         "[2, 3, 4]",
         "[2, 2, 3, 4]",
     }},
    {"dims",
     {
         "[2, 3]",
         "[2, 3]",
         "[2, 3]",
         "[2, 4]",
         "[2, 3, 4]",
         "[3]",
         "[3]",
         "[3]",
         "abort: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape",
         "[]",
         "[2, 4]",
         "[2, 3, 4]",
         "[3, 2, 8]",
         "[2, 3, 4]",
         "[2, 2, 3, 4]",
     }},
    {"to_symbolic_sizes",
     {
         "[2, 3]",
         "[2, 3]",
         "[2, 3]",
         "[2, 4]",
         "[2, 3, 4]",
         "[3]",
         "[3]",
         "[3]",
         "[2, 3]",
         "[]",
         "[2, 4]",
         "[2, 3, 4]",
         "[3, 2, 8]",
         "[2, 3, 4]",
         "[2, 2, 3, 4]",
     }},
    {"strides",
     {
         "[3, 1]",
         "[3, 1]",
         "[3, 1]",
         "[32, 8]",
         "[24, 8, 1]",
         "[1]",
         "[1]",
         "[4]",
         "[3, 1]",
         "[]",
         "abort: not implemented",
         "[12, 4, 1]",
         "[16, 8, 1]",
         "[12, 4, 1]",
         "[24, 12, 4, 1]",
     }},
    {"stride(0)",
     {
         "Some(3)",
         "Some(3)",
         "Some(3)",
         "Some(32)",
         "Some(24)",
         "Some(1)",
         "Some(1)",
         "Some(4)",
         "Some(3)",
         "None",
         "abort: not implemented",
         "Some(12)",
         "Some(16)",
         "Some(12)",
         "Some(24)",
     }},
    {"volume",
     {
         "6",
         "6",
         "6",
         "64",
         "256",
         "3",
         "3",
         "11",
         "18",
         "1",
         "68",
         "24",
         "256",
         "24",
         "48",
     }},
    {"sizes_product",
     {
         "6",
         "6",
         "6",
         "8",
         "24",
         "3",
         "3",
         "3",
         "abort: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape",
         "1",
         "8",
         "24",
         "256",
         "24",
         "48",
     }},
    {"element_count",
     {
         "6",
         "6",
         "6",
         "64",
         "256",
         "3",
         "3",
         "3",
         "18",
         "1",
         "68",
         "24",
         "256",
         "24",
         "48",
     }},
    {"symbolic_volume",
     {
         "6",
         "6",
         "6",
         "64",
         "256",
         "3",
         "3",
         "11",
         "18",
         "1",
         "68",
         "24",
         "256",
         "24",
         "48",
     }},
    {"aligned_slice_volume",
     {
         "None",
         "None",
         "None",
         "Some(32)",
         "Some(32)",
         "None",
         "None",
         "None",
         "None",
         "None",
         "None",
         "Some(4)",
         "None",
         "None",
         "None",
     }},
    {"size_in_bytes(f32)",
     {
         "24",
         "24",
         "24",
         "256",
         "1024",
         "12",
         "12",
         "44",
         "72",
         "4",
         "272",
         "96",
         "1024",
         "96",
         "192",
     }},
    {"iter_axes",
     {
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "[N, W]",
         "[N, H, W]",
         "[W]",
         "[W]",
         "[W]",
         "abort: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "[S, H, W]",
         "[N, H, W]",
         "abort: internal error: entered unreachable code",
     }},
    {"axis_size_by_tag(W)",
     {
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "Some(4)",
         "Some(4)",
         "Some(3)",
         "Some(3)",
         "Some(3)",
         "abort: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "Some(4)",
         "Some(4)",
         "abort: internal error: entered unreachable code",
     }},
    {"axis_size_by_tag(C)",
     {
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "None",
         "None",
         "None",
         "None",
         "None",
         "abort: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "abort: internal error: entered unreachable code",
         "None",
         "None",
         "abort: internal error: entered unreachable code",
     }},
    {"chip_axes",
     {
         "abort: not implemented",
         "[Dummy=1]",
         "abort: not implemented",
         "[N=2]",
         "[N=2]",
         "[Dummy=1]",
         "abort: not implemented",
         "[Dummy=1]",
         "abort: not implemented",
         "abort: not implemented",
         "abort: not implemented",
         "[N_1=2]",
         "abort: not implemented",
         "[N=2]",
         "[N=2]",
     }},
    {"slice_major_axis_index",
     {
         "Err(slice_major_axis_index is not supported for this shape: [2x3] NxC)",
         "Err(slice_major_axis_index is not supported for this shape: [2, 3])",
         "Err(slice_major_axis_index is not supported for this shape: Dynamic[2, 3])",
         "Ok(1)",
         "Ok(2)",
         "Err(slice_major_axis_index is not supported for this shape: [W=3])",
         "Err(slice_major_axis_index is not supported for this shape: Dynamic[W=3])",
         "Err(slice_major_axis_index is not supported for this shape: offset: 2, [W=3:4])",
         "Err(slice_major_axis_index is not supported for this shape: offset: 5, Dynamic[H=(size: 2, stride: 10), W=(size: 3, stride: 1)])",
         "Err(slice_major_axis_index is not supported for this shape: WrappedScalarShape)",
         "Err(slice_major_axis_index is not supported for this shape: BufferStridedShape\n0:[]\n0:[W=4:1]\n0:[]\ntail_shape_alignment: 8)",
         "Err(slice_major_axis_index is not supported for this shape: [ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0))",
         "Err(slice_major_axis_index is not supported for this shape: [S=2] | [] | [] | [H=3] | [W=4] | [](8))",
         "Err(slice_major_axis_index is not supported for this shape: DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] })",
         "Err(slice_major_axis_index is not supported for this shape: offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] })",
     }},
    {"is_contiguous",
     {
         "true",
         "true",
         "true",
         "abort: not implemented: ProjectionShape { inner: 0:[N=2:64] | 0:[] | 0:[] | 0:[W=4:1] | 0:[](8) }",
         "true",
         "true",
         "abort: not implemented: DynamicTaggedShape { inner: [W=3] }",
         "false",
         "false",
         "true",
         "abort: not implemented: BufferStridedShape { inner: BufferStridedShape...",
         "abort: not implemented: MultiShape { inner: [ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0) }",
         "true",
         "abort: not implemented: DramShape { inner: DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] } }",
         "abort: not implemented: SplitDramShape { inner: offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] } }",
     }},
    {"to_static_shape",
     {
         "Err(already static shape)",
         "Err(already static shape)",
         "Ok([2, 3])",
         "Err(already static shape)",
         "Err(already static shape)",
         "Err(already static shape)",
         "Ok([W=3])",
         "Err(already static shape)",
         "Ok(offset: 5, [H=2:10, W=3:1])",
         "Err(already static shape)",
         "Err(already static shape)",
         "Err(already static shape)",
         "Err(already static shape)",
         "Err(already static shape)",
         "Err(already static shape)",
     }},
    {"to_strided_layout",
     {
         "StridedLayout { sizes: [2, 3], strides: [3, 1], offset: 0 }",
         "StridedLayout { sizes: [2, 3], strides: [3, 1], offset: 0 }",
         "StridedLayout { sizes: [2, 3], strides: [3, 1], offset: 0 }",
         "StridedLayout { sizes: [2, 4], strides: [32, 8], offset: 0 }",
         "StridedLayout { sizes: [2, 3, 4], strides: [128, 32, 8], offset: 0 }",
         "StridedLayout { sizes: [3], strides: [1], offset: 0 }",
         "StridedLayout { sizes: [3], strides: [1], offset: 0 }",
         "StridedLayout { sizes: [3], strides: [4], offset: 2 }",
         "abort: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape",
         "StridedLayout { sizes: [], strides: [], offset: 0 }",
         "StridedLayout { sizes: [2, 4], strides: [64, 1], offset: 0 }",
         "StridedLayout { sizes: [2, 3, 4], strides: [12, 4, 1], offset: 0 }",
         "StridedLayout { sizes: [2, 3, 4], strides: [128, 32, 8], offset: 0 }",
         "StridedLayout { sizes: [2, 3, 4], strides: [12, 4, 1], offset: 0 }",
         "StridedLayout { sizes: [2, 2, 3, 4], strides: [24, 12, 4, 1], offset: 0 }",
     }},
    {"to_strided_shape",
     {
         "Ok(offset: 0, [N=2:3, C=3:1])",
         "Ok(offset: 0, [0_1=2:3, 1_1=3:1])",
         "Ok(offset: 0, [0_1=2:3, 1_1=3:1])",
         "Err(cannot convert into OriginalShape from ProjectionShape { inner: 0:[N=2:64] | 0:[] | 0:[] | 0:[W=4:1] | 0:[](8) })",
         "Err(cannot convert into OriginalShape from BufferShape { inner: [N=2] | [] | [H=3] | [W=4] | [](8) })",
         "Ok(offset: 0, [W=3:1])",
         "Ok(offset: 0, [W=3:1])",
         "Ok(offset: 2, [W=3:4])",
         "Ok(offset: 5, [H=2:10, W=3:1])",
         "Err(cannot convert into OriginalShape from WrappedScalarShape)",
         "Err(cannot convert into OriginalShape from BufferStridedShape { inner: BufferStridedShape...",
         "Err(cannot convert into OriginalShape from MultiShape { inner: [ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0) })",
         "Err(cannot convert into OriginalShape from SplitShape { inner: [S=2] | [] | [] | [H=3] | [W=4] | [](8) })",
         "Err(Condition failed: `self.inter_chip_axes.volume() == 1 ||\nself.inter_chip_axes.iter().all(|x| x.tag.is_dummy())`)",
         "Err(cannot convert into OriginalShape from SplitDramShape { inner: offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] } })",
     }},
    {"to_strided_shape_across_chips",
     {
         "offset: 0, [N=2:3, C=3:1]",
         "offset: 0, [0_1=2:3, 1_1=3:1]",
         "offset: 0, [0_1=2:3, 1_1=3:1]",
         "abort: called `Result::unwrap()` on an `Err` value: cannot convert into OriginalShape from ProjectionShape { inner: 0:[N=2:64] | 0:[] | 0:[] | 0:[W=4:1] | 0:[](8) }",
         "abort: called `Result::unwrap()` on an `Err` value: cannot convert into OriginalShape from BufferShape { inner: [N=2] | [] | [H=3] | [W=4] | [](8) }",
         "offset: 0, [W=3:1]",
         "offset: 0, [W=3:1]",
         "offset: 2, [W=3:4]",
         "offset: 5, [H=2:10, W=3:1]",
         "abort: called `Result::unwrap()` on an `Err` value: cannot convert into OriginalShape from WrappedScalarShape",
         "abort: called `Result::unwrap()` on an `Err` value: cannot convert into OriginalShape from BufferStridedShape { inner: BufferStridedShape...",
         "abort: called `Result::unwrap()` on an `Err` value: cannot convert into OriginalShape from MultiShape { inner: [ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0) }",
         "abort: called `Result::unwrap()` on an `Err` value: cannot convert into OriginalShape from SplitShape { inner: [S=2] | [] | [] | [H=3] | [W=4] | [](8) }",
         "offset: 0, [N=2:12, H=3:4, W=4:1]",
         "offset: 0, [S=2:24, N=2:12, H=3:4, W=4:1]",
     }},
    {"to_strided_axes",
     {
         "0:[N=2:3, C=3:1]",
         "0:[None=2:3, None=3:1]",
         "abort: not implemented: shape: Dynamic[2, 3]",
         "0:[N=2:32, W=4:8]",
         "0:[N=2:96, H=3:32, W=4:8]",
         "0:[W=3:1]",
         "abort: not implemented: shape: Dynamic[W=3]",
         "2:[W=3:4]",
         "abort: not implemented: shape: offset: 5, Dynamic[H=(size: 2, stride: 10), W=(size: 3, stride: 1)]",
         "abort: not implemented: shape: WrappedScalarShape",
         "abort: not implemented: shape: BufferStridedShape\n0:[]\n0:[W=4:1]\n0:[]\ntail_shape_alignment: 8",
         "abort: not implemented: shape: [ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0)",
         "0:[S=2:128, H=3:32, W=4:8]",
         "abort: not implemented: shape: DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }",
         "abort: not implemented: shape: offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }",
     }},
    {"to_buffer_shape",
     {
         "Err(shape [2x3] NxC is not convertible with BufferShape)",
         "Err(shape [2, 3] is not convertible with BufferShape)",
         "Err(shape Dynamic[2, 3] is not convertible with BufferShape)",
         "Ok([N=2] | [] | [] | [W=4] | [](8))",
         "Ok([N=2] | [] | [H=3] | [W=4] | [](8))",
         "Err(shape [W=3] is not convertible with BufferShape)",
         "Err(shape Dynamic[W=3] is not convertible with BufferShape)",
         "Err(shape offset: 2, [W=3:4] is not convertible with BufferShape)",
         "Err(shape offset: 5, Dynamic[H=(size: 2, stride: 10), W=(size: 3, stride: 1)] is not convertible with BufferShape)",
         "Err(shape WrappedScalarShape is not convertible with BufferShape)",
         "Err(shape BufferStridedShape\n0:[]\n0:[W=4:1]\n0:[]\ntail_shape_alignment: 8 is not convertible with BufferShape)",
         "abort: attempt to calculate the remainder with a divisor of zero",
         "Err(shape [S=2] | [] | [] | [H=3] | [W=4] | [](8) is not convertible with BufferShape)",
         "Err(shape DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] } is not convertible with BufferShape)",
         "Err(shape offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] } is not convertible with BufferShape)",
     }},
    {"to_tagged_shape",
     {
         "Ok([N=2, C=3])",
         "Ok([0_1=2, 1_1=3])",
         "Err(tensor shape(Dynamic[2, 3]) can not be converted into tagged shape.)",
         "Ok([N=2, W=4])",
         "Ok([N=2, H=3, W=4])",
         "Ok([W=3])",
         "Err(tensor shape(Dynamic[W=3]) can not be converted into tagged shape.)",
         "Ok([W=3])",
         "Err(tensor shape(offset: 5, Dynamic[H=(size: 2, stride: 10), W=(size: 3, stride: 1)]) can not be converted into tagged shape.)",
         "Err(tensor shape(WrappedScalarShape) can not be converted into tagged shape.)",
         "Err(tensor shape(BufferStridedShape\n0:[]\n0:[W=4:1]\n0:[]\ntail_shape_alignment: 8) can not be converted into tagged shape.)",
         "Err(tensor shape([ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0)) can not be converted into tagged shape.)",
         "Err(tensor shape([S=2] | [] | [] | [H=3] | [W=4] | [](8)) can not be converted into tagged shape.)",
         "Err(tensor shape(DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }) can not be converted into tagged shape.)",
         "Err(tensor shape(offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }) can not be converted into tagged shape.)",
     }},
    {"to_dynamic_tagged_shape",
     {
         "Err(tensor shape([2x3] NxC) can not be converted into tagged shape.)",
         "Ok(Dynamic[0_1=2, 1_1=3])",
         "Ok(Dynamic[0_1=2, 1_1=3])",
         "Err(tensor shape(0:[N=2:64] | 0:[] | 0:[] | 0:[W=4:1] | 0:[](8)) can not be converted into tagged shape.)",
         "Err(tensor shape([N=2] | [] | [H=3] | [W=4] | [](8)) can not be converted into tagged shape.)",
         "Ok(Dynamic[W=3])",
         "Ok(Dynamic[W=3])",
         "Err(tensor shape(offset: 2, [W=3:4]) can not be converted into tagged shape.)",
         "Err(tensor shape(offset: 5, Dynamic[H=(size: 2, stride: 10), W=(size: 3, stride: 1)]) can not be converted into tagged shape.)",
         "Err(tensor shape(WrappedScalarShape) can not be converted into tagged shape.)",
         "Err(tensor shape(BufferStridedShape\n0:[]\n0:[W=4:1]\n0:[]\ntail_shape_alignment: 8) can not be converted into tagged shape.)",
         "Err(tensor shape([ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0)) can not be converted into tagged shape.)",
         "Err(tensor shape([S=2] | [] | [] | [H=3] | [W=4] | [](8)) can not be converted into tagged shape.)",
         "Err(tensor shape(DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }) can not be converted into tagged shape.)",
         "Err(tensor shape(offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }) can not be converted into tagged shape.)",
     }},
    {"to_multi_shape",
     {
         "Ok([ InSlice: [<>N_1=2<>, <>C_1=3<>] ] (1))",
         "Ok([ InSlice: [<>0_1=2<>, <>1_1=3<>] ] (1))",
         "Ok([ InSlice: [<>dyn_0_1=2<>, <>dyn_1_1=3<>] ] (1))",
         "Ok([ Partitioning: [] | InSlice: [W_1=4, [[]+7]=8] ] (8))",
         "Ok([ Partitioning: [[[H_1=3]+1]=4] | InSlice: [W_1=4, [[]+7]=8] ] (8))",
         "Ok([ InSlice: [<>W_1=3<>] ] (1))",
         "Ok([ InSlice: [<>dyn_W_1=3<>] ] (1))",
         "Ok([ InSlice: [<>W_1=3<>] ] (8), calc_buffer: TileAsStrideZero)",
         "Err(shape offset: 5, Dynamic[H=(size: 2, stride: 10), W=(size: 3, stride: 1)] is not convertible with BufferShape)",
         "Err(shape WrappedScalarShape is not convertible with BufferShape)",
         "Err(shape BufferStridedShape\n0:[]\n0:[W=4:1]\n0:[]\ntail_shape_alignment: 8 is not convertible with BufferShape)",
         "Ok([ Chip: [<>N_1=2<>] | Partitioning: [<>H_1=3<>] | InSlice: [<>W_1=4<>] ] (0))",
         "Err(shape [S=2] | [] | [] | [H=3] | [W=4] | [](8) is not convertible with BufferShape)",
         "Err(shape DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] } is not convertible with BufferShape)",
         "Err(shape offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] } is not convertible with BufferShape)",
     }},
    {"to_dram_shape",
     {
         "Ok(DramShape { inter_chip_axes: [Dummy=1], intra_chip_axes: offset: 0, [N=2:3, C=3:1] })",
         "Ok(DramShape { inter_chip_axes: [Dummy=1], intra_chip_axes: offset: 0, [0_1=2:3, 1_1=3:1] })",
         "Ok(DramShape { inter_chip_axes: [Dummy=1], intra_chip_axes: offset: 0, [0_1=2:3, 1_1=3:1] })",
         "Err(cannot convert into OriginalShape from ProjectionShape { inner: 0:[N=2:64] | 0:[] | 0:[] | 0:[W=4:1] | 0:[](8) })",
         "Err(cannot convert into OriginalShape from BufferShape { inner: [N=2] | [] | [H=3] | [W=4] | [](8) })",
         "Ok(DramShape { inter_chip_axes: [Dummy=1], intra_chip_axes: offset: 0, [W=3:1] })",
         "Ok(DramShape { inter_chip_axes: [Dummy=1], intra_chip_axes: offset: 0, [W=3:1] })",
         "Ok(DramShape { inter_chip_axes: [Dummy=1], intra_chip_axes: offset: 2, [W=3:4] })",
         "Ok(DramShape { inter_chip_axes: [Dummy=1], intra_chip_axes: offset: 5, [H=2:10, W=3:1] })",
         "Err(cannot convert into OriginalShape from WrappedScalarShape)",
         "Err(cannot convert into OriginalShape from BufferStridedShape { inner: BufferStridedShape...",
         "Err(cannot convert into OriginalShape from MultiShape { inner: [ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0) })",
         "Err(cannot convert into OriginalShape from SplitShape { inner: [S=2] | [] | [] | [H=3] | [W=4] | [](8) })",
         "Ok(DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] })",
         "Ok(DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [S=2:24, H=3:4, W=4:1] })",
     }},
    {"split_tactic",
     {
         "Err(unsupported shape variants)",
         "Err(unsupported shape variants)",
         "Err(unsupported shape variants)",
         "Ok([])",
         "Ok([])",
         "Err(unsupported shape variants)",
         "Err(unsupported shape variants)",
         "Err(unsupported shape variants)",
         "Err(unsupported shape variants)",
         "Err(unsupported shape variants)",
         "Err(unsupported shape variants)",
         "Err(unsupported shape variants)",
         "Ok([S=2])",
         "Err(unsupported shape variants)",
         "Ok([S=2])",
     }},
    {"is_lowered_shape",
     {
         "false",
         "false",
         "false",
         "true",
         "true",
         "false",
         "false",
         "false",
         "false",
         "false",
         "true",
         "true",
         "true",
         "abort: not yet implemented",
         "false",
     }},
    {"as_strided",
     {
         "Err(tensor shape([2x3] NxC) should be a strided.)",
         "Err(tensor shape([2, 3]) should be a strided.)",
         "Err(tensor shape(Dynamic[2, 3]) should be a strided.)",
         "Err(tensor shape(0:[N=2:64] | 0:[] | 0:[] | 0:[W=4:1] | 0:[](8)) should be a strided.)",
         "Err(tensor shape([N=2] | [] | [H=3] | [W=4] | [](8)) should be a strided.)",
         "Err(tensor shape([W=3]) should be a strided.)",
         "Err(tensor shape(Dynamic[W=3]) should be a strided.)",
         "Ok(offset: 2, [W=3:4])",
         "Err(tensor shape(offset: 5, Dynamic[H=(size: 2, stride: 10), W=(size: 3, stride: 1)]) should be a strided.)",
         "Err(tensor shape(WrappedScalarShape) should be a strided.)",
         "Err(tensor shape(BufferStridedShape\n0:[]\n0:[W=4:1]\n0:[]\ntail_shape_alignment: 8) should be a strided.)",
         "Err(tensor shape([ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0)) should be a strided.)",
         "Err(tensor shape([S=2] | [] | [] | [H=3] | [W=4] | [](8)) should be a strided.)",
         "Err(tensor shape(DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }) should be a strided.)",
         "Err(tensor shape(offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }) should be a strided.)",
     }},
    {"as_dram",
     {
         "Err(tensor shape([2x3] NxC) should be a dram shape.)",
         "Err(tensor shape([2, 3]) should be a dram shape.)",
         "Err(tensor shape(Dynamic[2, 3]) should be a dram shape.)",
         "Err(tensor shape(0:[N=2:64] | 0:[] | 0:[] | 0:[W=4:1] | 0:[](8)) should be a dram shape.)",
         "Err(tensor shape([N=2] | [] | [H=3] | [W=4] | [](8)) should be a dram shape.)",
         "Err(tensor shape([W=3]) should be a dram shape.)",
         "Err(tensor shape(Dynamic[W=3]) should be a dram shape.)",
         "Err(tensor shape(offset: 2, [W=3:4]) should be a dram shape.)",
         "Err(tensor shape(offset: 5, Dynamic[H=(size: 2, stride: 10), W=(size: 3, stride: 1)]) should be a dram shape.)",
         "Err(tensor shape(WrappedScalarShape) should be a dram shape.)",
         "Err(tensor shape(BufferStridedShape\n0:[]\n0:[W=4:1]\n0:[]\ntail_shape_alignment: 8) should be a dram shape.)",
         "Err(tensor shape([ Chip: [N_1=2] | Partitioning: [H_1=3] | InSlice: [W_1=4] ] (0)) should be a dram shape.)",
         "Err(tensor shape([S=2] | [] | [] | [H=3] | [W=4] | [](8)) should be a dram shape.)",
         "Ok(DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] })",
         "Err(tensor shape(offset: 0, [S=2:24] | DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 0, [H=3:4, W=4:1] }) should be a dram shape.)",
     }},
  };
  // Returning a reference is sound because the table is a function-local static, built on the
  // first call and kept until the program ends. Its string views point at literals, which live
  // just as long.
  return table;
}

bool matches(std::string_view want, const std::string& got) {
  // The length test comes first because want.size() - 3 would wrap around for a shorter text. A
  // wanted text that is exactly "..." leaves an empty prefix and matches anything, and a text that
  // truly ends in three dots can't be compared exactly.
  if (want.size() >= 3 && want.substr(want.size() - 3) == "...") return got.starts_with(want.substr(0, want.size() - 3));
  return got == want;
}

TEST(ShapeQueries, EveryRowOverEveryKind) {
  // Some rows read the global configuration: the Dummy=1 in chip_axes and to_dram_shape is its
  // chip count. The scope object needs a name so that it lives to the end of the test; an unnamed
  // temporary would be destroyed at the end of this statement, before any query ran.
  config::ScopedGlobalConfig scope(config::embedded_config(config::ChipId::SarovindS));
  // This is an ASSERT because the loop indexes expected() by the row number of rows(). With
  // unequal lengths, carrying on could read past the end of the shorter table.
  ASSERT_EQ(rows().size(), expected().size());
  for (std::size_t r = 0; r < rows().size(); ++r) {
    const auto& row = rows()[r];
    // A name mismatch means that the tables are out of step, and every later comparison would be
    // against the wrong query, so the test stops here.
    ASSERT_EQ(row.name, expected()[r].first);
    // The bound equals the length of Outcomes and the number of kinds that kind_fixture builds.
    // Adding a kind means changing all three, and also the same literal in the fallible-form test
    // further down.
    for (std::size_t k = 0; k < 15; ++k) {
      // Each query gets a shape of its own. Queries take a mutable reference, and index_mut hands
      // out access to a size, so a shared shape could carry a change from one row into the next.
      Shape s = kind_fixture(k);
      const std::string got = row.run(s);
      // EXPECT lets the remaining kinds and rows run after a mismatch, so one run reports every
      // differing cell. The message names the query and the kind, which the loop indices alone
      // would not tell.
      EXPECT_TRUE(matches(expected()[r].second[k], got))
          << row.name << " of " << s.kind_name() << ":\n  got  " << got << "\n  want " << expected()[r].second[k];
    }
  }
}

// ---------------------------------------------------------------------------
// Edge cases of single rows.

Shape unlabeled(Sizes sizes) { return Shape(UnlabeledShape{std::move(sizes)}); }

// The fallible volume and layout answer where the aborting forms answer and
// fail with the text they abort with: over every kind and the shapes that
// have no volume or no layout.
TEST(ShapeQueries, FallibleVolumeAndLayoutFailWithTheAbortText) {
  config::ScopedGlobalConfig scope(config::embedded_config(config::ChipId::SarovindS));
  // Translates the outcome of an aborting call into the text its fallible twin should give:
  // "abort: X" becomes "Err(X)", and "6" becomes "Ok(6)". The expected side is thus computed from
  // the other function, so the two forms are held to each other and not to a second copy of the
  // table.
  auto fallible_text = [](const std::string& aborting) {
    const std::string_view prefix = "abort: ";
    if (aborting.starts_with(prefix)) return "Err(" + aborting.substr(prefix.size()) + ")";
    return "Ok(" + aborting + ")";
  };
  // Compares the try_ form with the aborting form of volume and of the layout for one shape. It
  // proves agreement and nothing about the value itself; two forms that are wrong in the same way
  // would pass, which is why the cases below also spell out their texts.
  auto check = [&](const Shape& s) {
    EXPECT_EQ(text(try_volume(s)), fallible_text(outcome([&] { return volume(s); }))) << base::debug_string(s);
    EXPECT_EQ(text(try_to_strided_layout(s)), fallible_text(outcome([&] { return to_strided_layout(s); })))
        << base::debug_string(s);
  };
  for (std::size_t k = 0; k < 15; ++k) check(kind_fixture(k));

  multishape::MultiShape symbolic;
  // The H axis has the variable h as its size, so neither a volume nor a layout can be reduced to
  // numbers, even though W=2 is constant.
  symbolic.shape[AxisClass::InSlice] = {entry("W", 2), MultiShapeAxis::sym_axis("H", c(1), var("h"))};
  multishape::MultiShape huge;
  // Each size fits in 64 bits, but their product is 2^80, so the checked multiplication reports an
  // overflow instead of wrapping to 0.
  huge.shape[AxisClass::InSlice] = {entry("W", 1ULL << 40), entry("H", 1ULL << 40)};
  // Sizes whose product is too large to simplify: 2^18 terms.
  std::vector<SymExpr> sums;
  // Multiplying out n sums of two terms gives 2^n terms. The limit in the expected message is
  // 65536 = 2^16, so 16 factors would just reach it and 18 are clearly beyond, at 262144. The
  // names a0, b0, a1 and so on are distinct, so no terms can merge and bring the count down.
  for (int i = 0; i < 18; ++i)
    sums.push_back(SymExpr::binop(symbolic::BinOpKind::Add, var(fmt::format("a{}", i)), var(fmt::format("b{}", i))));
  // A shape with the full expected text of try_volume and of try_to_strided_layout. The two are
  // stored separately because they can disagree: several cases below fail for the volume and still
  // have a layout, and one has a volume of 0 but no layout.
  struct NoLayout {
    Shape shape;
    std::string volume;
    std::string layout;
  };
  // The prefix that an abort carries when it comes from unwrapping a failed inner result. Cases
  // without it fail with a message of their own, so the difference is part of what is tested.
  const std::string unwrap = "called `Result::unwrap()` on an `Err` value: ";
  // Volume and layout fail for different reasons. With stride INT64_MAX, (3 - 1) * (2^63 - 1) =
  // 2^64 - 2 still fits and the addition then overflows, but the layout just copies the stride.
  // Sizes n and 0 multiply to 0, while a layout needs each size as a number. Two dram sizes of
  // 2^40 overflow as a product, yet their strides 2^40 and 1 fit. The layout of a SplitDramShape
  // uses row-major strides and never reads the split stride of -4.
  const std::vector<NoLayout> cases = {
      {Shape(StridedShape{{sa("W", 3, -1)}, 4}), "Err(Only supports stride >= 0, but got -1)",
       "Err(Only supports stride >= 0, but got -1)"},
      {Shape(StridedShape{{sa("W", 3, INT64_MAX)}, 4}), "Err(attempt to add with overflow)",
       "Ok(StridedLayout { sizes: [3], strides: [9223372036854775807], offset: 4 })"},
      {unlabeled({2, 1ULL << 32, 1ULL << 32}), "Err(attempt to multiply with overflow)",
       "Err(attempt to multiply with overflow)"},
      {Shape(DynamicUnlabeledShape{{var("n"), c(2)}}), "Err(" + unwrap + "SymExpr is not a constant)",
       "Err(" + unwrap + "SymExpr is not a constant)"},
      {Shape(DynamicUnlabeledShape{{var("n"), c(0)}}), "Ok(0)", "Err(" + unwrap + "SymExpr is not a constant)"},
      {Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), var("n")}}}),
       "Err(" + unwrap + "SymExpr is not a constant)", "Err(" + unwrap + "SymExpr is not a constant)"},
      {Shape(DynamicUnlabeledShape{sums}), "Err(symbolic expression too large: more than 65536 terms)",
       "Err(" + unwrap + "SymExpr is not a constant)"},
      {Shape(DynamicStridedShape{{DynamicStridedAxis{lbl("W"), var("n"), c(1)}}, 0}),
       "Err(DynamicStridedShape::volume() is called with non-static axes)",
       "Err(" + unwrap + "SymExpr is not a constant)"},
      {Shape(DynamicStridedShape{{DynamicStridedAxis{lbl("W"), c(3), c(-1)}}, 0}),
       "Err(Only supports stride >= 0, but got -1)",
       "Err(not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape)"},
      {Shape(symbolic), "Err(" + unwrap + "SymExpr is not a constant)",
       "Err(" + unwrap + "SymExpr is not a constant)"},
      {Shape(huge), "Err(attempt to multiply with overflow)", "Err(attempt to multiply with overflow)"},
      {Shape(DramShape{tagged({ta("N", 2)}), StridedShape{{sa("W", 3, -2)}, 0}}),
       "Err(Only supports stride >= 0, but got -2)", "Err(Only supports stride >= 0, but got -2)"},
      {Shape(DramShape{tagged({ta("N", 1ULL << 40)}), StridedShape{{sa("W", 1ULL << 40, 1)}, 0}}),
       "Err(attempt to multiply with overflow)",
       "Ok(StridedLayout { sizes: [1099511627776, 1099511627776], strides: [1099511627776, 1], offset: 0 })"},
      {Shape(SplitDramShape{StridedShape{{sa("S", 2, -4)}, 0}, dram_fixture(), {}}),
       "Err(Only supports stride >= 0, but got -4)",
       "Ok(StridedLayout { sizes: [2, 2, 3, 4], strides: [24, 12, 4, 1], offset: 0 })"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(text(try_volume(k.shape)), k.volume) << base::debug_string(k.shape);
    EXPECT_EQ(text(try_to_strided_layout(k.shape)), k.layout) << base::debug_string(k.shape);
    // The spelled-out texts above pin the fallible forms; this call ties the aborting forms to
    // them for the same shape, so all four functions are covered by each case.
    check(k.shape);
  }
}

TEST(ShapeQueries, SetSizesChecksTheLengthAndWritesEveryPosition) {
  Shape s = unlabeled({1, 2, 3, 4});
  const Sizes three{7, 8, 9};
  auto r = set_sizes(s, three);
  // This must be an ASSERT, because the next line reads the error, which exists just when the call
  // failed.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid new sizes: self.ndim() (4) != sizes.len() (3)");
  // The length is checked before anything is written, so a refused call leaves the shape as it was
  // and not with its first three sizes replaced.
  EXPECT_EQ(s, unlabeled({1, 2, 3, 4}));

  // More axes than an 8-bit position reaches: every axis is written, axis 0
  // keeps its own value.
  Sizes wide(300, 1);
  // The shape starts with all sizes at 1, and the loop below gives axis i the value i + 2. An axis
  // that was skipped would still show 1. An 8-bit position would wrap at axis 256 and put 258 over
  // the 2 of axis 0.
  Shape big = unlabeled(wide);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = i + 2;
  ASSERT_TRUE(set_sizes(big, wide).has_value());
  EXPECT_EQ(sizes(big), wide);

  Shape labeled(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}}});
  const Sizes two{4, 5};
  ASSERT_TRUE(set_sizes(labeled, two).has_value());
  // The new sizes go in by position and the labels stay: the first size belongs to Batch and the
  // second to Channel.
  EXPECT_EQ(labeled, Shape(LabeledShape{AxisSizeMap{{Label::Batch, 4}, {Label::Channel, 5}}}));

  Shape dram(dram_fixture());
  // For a DramShape the positions run through the chip axes first and then the axes within a chip,
  // so N, H and W become 3, 5 and 6 in one call.
  const Sizes chain{3, 5, 6};
  ASSERT_TRUE(set_sizes(dram, chain).has_value());
  EXPECT_EQ(sizes(dram), chain);
  // The bound is the length of the whole chain, one chip axis plus two inner ones, and not that of
  // either part.
  EXPECT_EQ(panic_message([&] { (void)index(dram, 3); }), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(panic_message([] { (void)index(unlabeled({2, 3}), axis::AxisIndex{2}); }),
            "index out of bounds: the len is 2 but the index is 2");
}

TEST(ShapeQueries, StridedVolumeSpansTheElements) {
  // The same numbers as kind 7 of the table: the offset 2 and two steps of 4 put the last element
  // at position 10, so the volume is 11, while the sizes give 3 elements.
  Shape s(StridedShape{{sa("W", 3, 4)}, 2});
  EXPECT_EQ(volume(s), 11u);
  EXPECT_EQ(element_count(s), 3u);
  EXPECT_EQ(sizes_product(s), 3u);
  EXPECT_EQ(symbolic_element_count(s), c(3));
  // A zero size means that no element is reached, so the volume is 0 and the offset of 2 no longer
  // counts. It has to be handled apart from the span formula, where size - 1 has no meaning for an
  // unsigned 0.
  EXPECT_EQ(volume(Shape(StridedShape{{sa("W", 3, 4), sa("H", 0, 1)}, 2})), 0u);
  // Without axes there is still one element, at the offset: position 7 is the last one reached,
  // which gives a volume of 8.
  EXPECT_EQ(volume(Shape(StridedShape{{}, 7})), 8u);
  // A negative stride would give a volume below the elements reached.
  EXPECT_EQ(panic_message([] { (void)volume(Shape(StridedShape{{sa("W", 3, -1)}, 4})); }),
            "Only supports stride >= 0, but got -1");
  // The strides query applies the same check, so a negative stride stops here too and is not
  // returned as a number.
  EXPECT_EQ(panic_message([] { (void)strides(Shape(StridedShape{{sa("W", 3, -1)}, 4})); }),
            "Only supports stride >= 0, but got -1");
}

TEST(ShapeQueries, DynamicVolumesGoThroughTheSymbolicProduct) {
  // The sizes are multiplied as symbols first and made a number afterwards. n * 0 simplifies to 0,
  // so the unknown n does no harm; converting each size by itself would abort on it.
  EXPECT_EQ(volume(Shape(DynamicUnlabeledShape{{var("n"), c(0)}})), 0u);
  EXPECT_EQ(volume(Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), var("n")}, DynamicTaggedAxis{lbl("H"), c(0)}}})),
            0u);
  // Here the product 2 * n still contains n after simplification, so the final conversion to a
  // number is what fails.
  EXPECT_EQ(panic_message([] { (void)volume(Shape(DynamicUnlabeledShape{{var("n"), c(2)}})); }),
            "called `Result::unwrap()` on an `Err` value: SymExpr is not a constant");
  EXPECT_EQ(panic_message([] { (void)volume(Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), var("n")}}})); }),
            "called `Result::unwrap()` on an `Err` value: SymExpr is not a constant");
  // The sizes are given as n, 2 and the result equals 2 * n with the constant in front. The
  // product has one form whatever the order of the axes, which is what lets expressions be
  // compared directly.
  EXPECT_EQ(symbolic_volume(Shape(DynamicUnlabeledShape{{var("n"), c(2)}})), SymExpr::mul(c(2), var("n")));
  // The element count of a tagged shape with a symbolic size is its symbolic
  // product, in the form the unlabeled kind gives for the same sizes.
  const Shape tagged(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), var("n")}, DynamicTaggedAxis{lbl("H"), c(2)}}});
  EXPECT_EQ(symbolic_element_count(tagged), symbolic_element_count(Shape(DynamicUnlabeledShape{{c(2), var("n")}})));
  EXPECT_EQ(symbolic_element_count(tagged), SymExpr::mul(c(2), var("n")));
  // Constant sizes give a constant expression, not an unsimplified product.
  EXPECT_EQ(symbolic_element_count(Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), c(3)}}})), c(3));

  Shape strided(DynamicStridedShape{{DynamicStridedAxis{lbl("W"), var("n"), c(1)}}, 0});
  // The strided kind refuses a symbolic size with a message of its own, where the unlabeled and
  // tagged kinds above fail in the unwrap.
  EXPECT_EQ(panic_message([&] { (void)volume(strided); }), "DynamicStridedShape::volume() is called with non-static axes");
  // (n - 1) * 1 + 0 + 1.
  EXPECT_EQ(symbolic_volume(strided), var("n"));
  EXPECT_EQ(symbolic_element_count(strided), var("n"));
  // The zero size has to win over the span formula here as well. Applied blindly it would give (n
  // - 1) * 1 + (0 - 1) * 4 + 3 + 1 = n - 1, not the 0 elements that the shape really has.
  Shape zero(DynamicStridedShape{{DynamicStridedAxis{lbl("W"), var("n"), c(1)}, DynamicStridedAxis{lbl("H"), c(0), c(4)}}, 3});
  EXPECT_EQ(symbolic_volume(zero), c(0));
  // The symbolic sizes are copied, not made static.
  EXPECT_EQ(to_symbolic_sizes(strided), std::vector<SymExpr>{var("n")});
  EXPECT_EQ(symbolic_size(strided, 0), var("n"));
  // A static size is lifted to a constant expression, so callers can use symbolic_size on static
  // and dynamic kinds alike.
  EXPECT_EQ(symbolic_size(unlabeled({2, 3}), 1), c(3));
}

TEST(ShapeQueries, ByteSizesByElementType) {
  using element::ElementKind;
  using element::ElementType;
  Shape five = unlabeled({5});
  // Sub-byte elements round up over the whole shape and not one by one: 5 * 4 = 20 bits take 3
  // bytes. The odd count is chosen for this, as an even one would divide exactly and show no
  // rounding.
  EXPECT_EQ(size_in_bytes(five, ElementType::quantized(ElementKind::Int4, {}, {})), 3u);
  EXPECT_EQ(size_in_bytes(five, ElementType::plain(ElementKind::RawInt4)), 3u);
  EXPECT_EQ(size_in_bytes(five, ElementType::plain(ElementKind::Float16)), 10u);
  // The packed size is 5 bytes, one for each element; nine bits each would make 45 bits and need 6
  // bytes. The kind's name is therefore not a guide to its packed width.
  EXPECT_EQ(packed_size_in_bytes(five, ElementType::plain(ElementKind::RawInt9)), 5u);
  // Three bytes for five elements fits four bits each, 20 bits rounded up. Five bits each would
  // make 25 bits and need 4 bytes.
  EXPECT_EQ(packed_size_in_bytes(five, ElementType::plain(ElementKind::RawInt5)), 3u);
  EXPECT_EQ(packed_size_in_bytes(five, ElementType::quantized(ElementKind::DoubleInt4, {}, {})), 5u);
  // Int4Decoded takes a whole byte per element, 5 in all, where Int4 with the same shape takes 3.
  EXPECT_EQ(size_in_bytes(five, ElementType::quantized(ElementKind::Int4Decoded, {}, {})), 5u);
  // A MultiShape counts its padding.
  multishape::MultiShape padded;
  // The pack is W=3 with 0 elements of padding on one side and 2 on the other, 5 in total, so it
  // can be held against the unpadded shape of 5 used above.
  padded.shape[AxisClass::InSlice] = {
      MultiShapeAxis::packdram(multishape::PackedSubShape{0, {entry("W", 3)}, 2})};
  EXPECT_EQ(packed_size_in_bytes(Shape(padded), ElementType::plain(ElementKind::RawInt5)), 3u);
  // Five elements of 4 bytes are 20 bytes; leaving out the padding would give 12.
  EXPECT_EQ(packed_size_in_bytes(Shape(padded), ElementType::plain(ElementKind::Float32)), 20u);
  // RawInt9 has a packed size but no plain one. The check asks only that the call aborts, by
  // comparing with the text for a call that did not, and leaves the message open.
  EXPECT_NE(panic_message([&] { (void)size_in_bytes(five, ElementType::plain(ElementKind::RawInt9)); }), "<no abort>");
}

TEST(ShapeQueries, StridesAreRowMajorAndChecked) {
  // Built from the inside out: 1, then 3 * 1 = 3, then 0 * 3 = 0. A zero size in the middle makes
  // the outer stride 0 and is not an error.
  EXPECT_EQ(strides(unlabeled({2, 0, 3})), (Sizes{0, 3, 1}));
  // A position past the last axis gives an empty optional here, unlike index, which aborts on it.
  // Callers of stride have to test the result.
  EXPECT_EQ(stride(unlabeled({2, 0, 3}), 3), std::nullopt);
  // The outermost size never enters a stride.
  const std::uint64_t big = std::uint64_t{1} << 40;
  // The strides need just the two inner sizes: 2 for the middle axis and 2^40 * 2 = 2^41 for the
  // outer one. Multiplying in the outermost size as well would reach 2^81 and report an overflow
  // for a shape whose strides all fit.
  EXPECT_EQ(strides(unlabeled({big, big, 2})), (Sizes{big * 2, 2, 1}));
  // With both large sizes on the inside, the outermost stride itself would be 2^80, so here the
  // overflow is real.
  EXPECT_EQ(panic_message([&] { (void)strides(unlabeled({2, big, big})); }), "attempt to multiply with overflow");
  // Contiguous strides past the signed range break the constructor's check.
  EXPECT_EQ(panic_message([] { (void)to_strided_shape(unlabeled({2, std::uint64_t{1} << 63})); }),
            "called `Result::unwrap()` on an `Err` value: Negative strides are not supported.");
  // A strided shape passes on its own strides and offset as they are, even though 1, 2 is not a
  // row-major order for sizes 2 and 3. Other kinds, as in the next check, get theirs computed from
  // the sizes.
  EXPECT_EQ(to_strided_layout(Shape(StridedShape{{sa("A", 2, 1), sa("B", 3, 2)}, 5})),
            (StridedLayout{{2, 3}, {1, 2}, 5}));
  EXPECT_EQ(to_strided_layout(unlabeled({2, 3, 4})), (StridedLayout{{2, 3, 4}, {12, 4, 1}, 0}));
}

TEST(ShapeQueries, StridedContiguity) {
  // Sizes are fixed at 2 and 3, so the one contiguous form has strides 3 and 1 with offset 0. Each
  // negative case below changes a single one of these three numbers.
  auto strided = [](std::int64_t outer, std::int64_t inner, std::uint64_t offset) {
    return Shape(StridedShape{{sa("A", 2, outer), sa("B", 3, inner)}, offset});
  };
  EXPECT_TRUE(is_contiguous(strided(3, 1, 0)));
  EXPECT_FALSE(is_contiguous(strided(3, 1, 1)));
  EXPECT_FALSE(is_contiguous(strided(3, 2, 0)));
  // A zero stride makes both A positions share the same elements, which does not count as
  // contiguous.
  EXPECT_FALSE(is_contiguous(strided(0, 1, 0)));
  EXPECT_TRUE(is_contiguous(Shape(StridedShape{})));
  // The offset counts even without axes: the empty shape at offset 0 is contiguous, and the same
  // shape at offset 1 is not.
  EXPECT_FALSE(is_contiguous(Shape(StridedShape{{}, 1})));
}

TEST(ShapeQueries, ChipAxesFollowTheConfiguration) {
  // The embedded configuration is taken as a local value and altered before the scope below
  // installs it. The main table shows one chip with the unaltered configuration, so a 2 in the
  // results can only come from this change.
  config::Config two = config::embedded_config(config::ChipId::SarovindS);
  two.num_chips = 2;
  config::ScopedGlobalConfig scope(two);
  EXPECT_EQ(chip_axes(unlabeled({2, 3})), (TaggedShape{{TaggedAxis{AxisTag::dummy(), 2}}}));
  // A shape without any axes is still spread over the chips, so it gets the same Dummy axis as the
  // one above.
  EXPECT_EQ(chip_axes(Shape(StridedShape{})), (TaggedShape{{TaggedAxis{AxisTag::dummy(), 2}}}));
  // The Dummy axis of the configured chip count becomes the inter-chip part, and the unlabeled
  // axis is tagged with its position "0" and stride 1. The size 3 is not divided among the chips.
  EXPECT_EQ(*to_dram_shape(unlabeled({3})),
            (DramShape{TaggedShape{{TaggedAxis{AxisTag::dummy(), 2}}}, StridedShape{{StridedAxis{ls("0", 1), 3, 1}}, 0}}));
  // A shape that names its own chip axes ignores the configuration: N=2 and G=3 come back, 6
  // positions in all, although two chips are configured. The strides 64 and 8 are dropped, as the
  // result holds just tags and sizes.
  EXPECT_EQ(chip_axes(Shape(ProjectionShape{part({sa("N", 2, 64), sa("G", 3, 8)}, 0), {}, {}, {}, {}, 8})),
            tagged({ta("N", 2), ta("G", 3)}));
}

// A MultiShape spreads over its Chip class as the conversion from a buffer
// shape builds it: a chip axis padded to a power of two keeps its valid size,
// a broadcast one comes back as broadcast. Without the class (one chip, or a
// shape made without it) it spreads over one Dummy axis of the chip count.
TEST(ShapeQueries, MultiShapeChipAxesAreItsChipClass) {
  config::Config two = config::embedded_config(config::ChipId::SarovindS);
  two.num_chips = 2;
  config::ScopedGlobalConfig scope(two);
  // Puts the given axes in the chip slot of a BufferShape, converts it to a MultiShape and reads
  // the chip axes back. The H=4 and W=8 parts stay the same in each call, so a difference in the
  // result comes from the chip slot.
  const auto converted = [](TaggedShape chips) {
    BufferShape b{std::move(chips), {}, {}, tagged({ta("H", 4)}), tagged({ta("W", 8)}), 8};
    return chip_axes(Shape(multi_shape::from_buffer_shape(std::move(b))));
  };
  EXPECT_EQ(converted(tagged({ta("N", 2)})), (TaggedShape{{TaggedAxis{ls("N", 1), 2}}}));
  // N=3 is padded to 4 in the conversion, and the expected 3 shows that the answer is the valid
  // size and not the padded one. G=2 is already a power of two and needs no padding.
  EXPECT_EQ(converted(tagged({ta("N", 3), ta("G", 2)})),
            (TaggedShape{{TaggedAxis{ls("N", 1), 3}, TaggedAxis{ls("G", 1), 2}}}));
  EXPECT_EQ(converted(tagged({TaggedAxis{AxisTag::broadcast(), 2}})),
            (TaggedShape{{TaggedAxis{AxisTag::broadcast(), 2}}}));
  // No chip axes going in means none coming out, even with two chips configured. This differs from
  // the shape below, whose Chip class was never filled in and which falls back to the Dummy axis.
  EXPECT_EQ(converted(TaggedShape{}), TaggedShape{});
  multishape::MultiShape no_chip;
  no_chip.shape[AxisClass::InSlice] = {entry("W", 4)};
  EXPECT_EQ(chip_axes(Shape(no_chip)), (TaggedShape{{TaggedAxis{AxisTag::dummy(), 2}}}));
  // The answer is the inter-chip part of the inner DramShape. The split axis S=2 is not a chip
  // axis and doesn't appear, nor does the Dummy axis of the configuration.
  EXPECT_EQ(chip_axes(Shape(SplitDramShape{StridedShape{{sa("S", 2, 24)}, 0}, dram_fixture(), {}})),
            tagged({ta("N", 2)}));
}

TEST(ShapeConversions, TaggedFormsCarryLettersAndPositions) {
  Shape labeled(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}}});
  EXPECT_EQ(*to_tagged_shape(labeled), (TaggedShape{{TaggedAxis{AxisTag::from_label_text("N"), 1},
                                                     TaggedAxis{AxisTag::from_label_text("C"), 3}}}));
  // Axes without names are tagged by their position, "0" and "1", each through ls(..., 1), so they
  // print as 0_1 and 1_1 in the table.
  EXPECT_EQ(*to_tagged_shape(unlabeled({5, 6})),
            (TaggedShape{{TaggedAxis{ls("0", 1), 5}, TaggedAxis{ls("1", 1), 6}}}));
  // The dynamic form keeps n as a symbol, so this conversion succeeds where the strided view below
  // has to refuse the same kind of size.
  EXPECT_EQ(*to_dynamic_tagged_shape(Shape(DynamicUnlabeledShape{{var("n")}})),
            (DynamicTaggedShape{{DynamicTaggedAxis{ls("0", 1), var("n")}}}));
  // Symbolic sizes that are not constants stop the strided view with the
  // conversion's error; constants convert like the static twin.
  EXPECT_EQ(to_strided_shape(Shape(DynamicUnlabeledShape{{c(2), var("n")}})).error().message(),
            "SymExpr is not a constant");
  // Checks the error-free side by comparing with the static twin, so that the labels and the
  // strides 3 and 1 must match along with the sizes.
  EXPECT_EQ(*to_strided_shape(Shape(DynamicUnlabeledShape{{c(2), c(3)}})), *to_strided_shape(unlabeled({2, 3})));
  EXPECT_FALSE(to_strided_shape(Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), var("n")}}})).has_value());
  // The axes carry no tag here, whereas to_strided_shape tags the same shape by position. Code
  // that looks axes up by tag must not swap one conversion for the other.
  EXPECT_EQ(to_strided_axes(unlabeled({2, 3})),
            (StridedAxes{{StridedAxis{AxisTag::none(), 2, 3}, StridedAxis{AxisTag::none(), 3, 1}}, 0}));
  // The offset is unsigned in a StridedShape but has to fit a signed number in StridedAxes. 2^63
  // is the first value that does not fit, so the conversion fails even though there is no axis to
  // convert.
  EXPECT_EQ(panic_message([] { (void)to_strided_axes(Shape(StridedShape{{}, std::uint64_t{1} << 63})); }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

TEST(ShapeConversions, AccessorsNameTheKind) {
  Shape s(StridedShape{{sa("W", 3, 1)}, 0});
  // Asking for the wrong kind gives an error and not an abort. The text holds the shape as
  // displayed and the kind that was wanted, and the wording differs from accessor to accessor, so
  // each is spelled out.
  EXPECT_EQ(as_dynamic_unlabeled(s).error().message(), "tensor shape(offset: 0, [W=3:1]) should be an unlabeled shape.");
  EXPECT_EQ(as_labeled(s).error().message(), "tensor shape(offset: 0, [W=3:1]) should be a labeled shape.");
  EXPECT_EQ(as_projection(s).error().message(), "tensor shape(offset: 0, [W=3:1]) should be a projection.");
  EXPECT_EQ(as_dynamic_strided(s).error().message(), "tensor shape(offset: 0, [W=3:1]) should be a dynamic strided.");
  EXPECT_EQ(as_buffer_shape(s).error().message(), "tensor shape(offset: 0, [W=3:1]) should be a buffer shape.");
  EXPECT_EQ(as_split(s).error().message(), "tensor shape(offset: 0, [W=3:1]) should be a split shape.");
  (*as_strided_mut(s))->offset = 4;
  // The mutable accessor points into s itself, so the offset written through it is seen by a later
  // read. A pointer to a copy would leave the old 0 here.
  EXPECT_EQ((*as_strided(s))->offset, 4u);
  EXPECT_FALSE(as_unlabeled_mut(s).has_value());
}

TEST(ShapeQueries, MultiShapeIndexReadsTheEntrySize) {
  multishape::MultiShape m;
  m.shape[AxisClass::Chip] = {entry("N", 2)};
  // Positions count the entries of all classes in turn: N is 0, the pack around W is 1 and the
  // pack of H and C is 2. A pack takes one position however many axes are inside it.
  m.shape[AxisClass::InSlice] = {MultiShapeAxis::packdram(multishape::PackedSubShape{1, {entry("W", 6)}, 1}),
                                 MultiShapeAxis::packdram({entry("H", 2), entry("C", 3)})};
  Shape s(m);
  EXPECT_EQ(index(s, 0), 2u);
  // A pack of one axis gives that axis's size, without the padding.
  EXPECT_EQ(index(s, 1), 6u);
  // The symbolic form agrees with index and also leaves out the two padding elements, giving 6 and
  // not 8.
  EXPECT_EQ(symbolic_size(s, 1), c(6));
  // A pack of two axes has no single size that could be returned, so index aborts. It doesn't fall
  // back to the product 2 * 3 = 6.
  EXPECT_EQ(panic_message([&] { (void)index(s, 2); }), "cannot get ref valid_size");
  // This position is past the end, which has its own message, unlike position 2, which exists but
  // can't be read.
  EXPECT_EQ(panic_message([&] { (void)index(s, 3); }), "index out of bounds: the len is 3 but the index is 3");
}

TEST(ShapeConversions, SplitDramAcrossChipsAndLowering) {
  // The split part has stride 8 and an offset of 3. The stride matches the inner volume, two chips
  // of 4 elements.
  SplitDramShape split{StridedShape{{sa("S", 2, 8)}, 3},
                       DramShape{tagged({ta("N", 2)}), StridedShape{{sa("W", 4, 1)}, 0}}, {}};
  // The result chains the split axis, the chip axis and the inner axis. S keeps its stride 8, and
  // N gets 4, the extent of W within one chip. The offset 3 of the split part isn't carried over,
  // so the result starts at 0.
  EXPECT_EQ(to_strided_shape_across_chips(Shape(split)),
            (StridedShape{{sa("S", 2, 8), sa("N", 2, 4), sa("W", 4, 1)}, 0}));
  // The split stride is read here, so a negative value reaches the StridedShape check and aborts.
  // The layout query earlier accepts such a shape because it computes its own strides.
  split.split.axes[0].stride = -8;
  EXPECT_EQ(panic_message([&] { (void)to_strided_shape_across_chips(Shape(split)); }),
            "called `Result::unwrap()` on an `Err` value: Negative strides are not supported.");

  multishape::MultiShape m;
  m.shape[AxisClass::Chip] = {entry("N", 2)};
  m.shape[AxisClass::InSlice] = {entry("W", 4)};
  // Chip and InSlice without Partitioning don't count as lowered. Adding the missing class to the
  // same shape below flips the answer, so that class is what decides it here.
  EXPECT_FALSE(is_lowered_shape(Shape(m)));
  m.shape[AxisClass::Partitioning] = {entry("H", 3)};
  EXPECT_TRUE(is_lowered_shape(Shape(m)));
}

}  // namespace
}  // namespace npu::shape
