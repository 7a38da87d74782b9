// The stored forms of operators, operator kinds, operator groups and the
// sparsity records the kinds carry.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "npu/testing/serial.hpp"

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/tu_ops/dma.hpp"
#include "npu/tu_ops/segment_info.hpp"
#include "npu/tu_ops/tensor_unit.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/ir/split_operation.hpp"
#include "npu/ve_passes/ve_pass.hpp"
#include "npu/vector_ops/vector_ops.hpp"
#include "npu/primitive/primitive_ops.hpp"

namespace npu::ir {
namespace {

using base::debug_string;
using base::to_json;
using testing::T;
using testing::Ts;

// Turns a read into one string: the value written back after "read ", or the error text. The
// tables below can thus hold successes and failures side by side. Inside this function T is the
// type parameter, not the tensor index helper of the same name.
template <class T>
std::string outcome(std::string_view text) {
  auto r = npu::testing::read<T>(text);
  if (r) return "read " + to_json(*r);
  return r.error().text();
}

// Builds the label through its stored form. The text is pasted between quotes without escaping, so
// it must hold no quote or backslash.
axis::AxisTagLabel label(std::string text) {
  auto r = npu::testing::read<axis::AxisTagLabel>("{\"inner\":\"" + text + "\"}");
  EXPECT_TRUE(r.has_value());
  return *r;
}

// Offset, size and original size get three neighbouring but different numbers, so that a mix-up
// between them shows in the text: 1 gives 1, 2 and 3.
shape::ShapeKey shape_key(std::string name, std::uint64_t n) { return shape::ShapeKey{label(name), n, n + 1, n + 2}; }

// One value of each kind that is stored, with every field away from its
// default (optional fields present).
std::vector<OperatorOption> stored_kinds() {
  // Within an operator the tensor indices and most other numbers differ from one another. Equal
  // values would let two swapped fields read back without a difference.
  std::vector<OperatorOption> out;
  out.push_back(testing::noop(0, 1));
  {
    // The dimension is negative so that the sign has to survive the round trip as well.
    kinds::Aten v{Ts({1, 2}), Ts({3}), aten::AtenOperator(aten::ops::Softmax{-1, true})};
    out.push_back(std::move(v));
  }
  // 255 is the largest axis the reader takes; the reader cases below show 256 being refused as out
  // of bounds.
  out.push_back(kinds::Concatenation{Ts({1, 2}), T(3), axis::AxisIndex{255}});
  // The offsets are unsigned and the steps signed, so a negative number appears in the steps. The
  // reader cases refuse -1 as an offset.
  out.push_back(kinds::Slice{T(1), T(2), {0, 4}, {-1, 2}});
  // One constant and one variable, so that both forms of a symbolic expression pass through the
  // writer and the reader.
  out.push_back(kinds::SymSlice{T(1), T(2), {symbolic::SymExpr::constant(1)}, {symbolic::SymExpr::var("s")}});
  out.push_back(kinds::Coalesce{Ts({1}), T(2), {3}, {{{label("a"), 4}}}, true});
  {
    kinds::Gather v{T(1), T(2), T(3), 1, std::nullopt};
    out.push_back(v);
  }
  out.push_back(kinds::LowLevelUnlower{T(1), T(2), {{label("b"), 7}}});
  out.push_back(kinds::LowLevelSlice{T(1), T(2), {1, 2}, axis::AxisIndex{3}});
  out.push_back(kinds::View{T(1), T(2), 64});
  // The six numbers of the slide are all different, and so is the original axis size 9, which
  // guards against fields changing places.
  out.push_back(kinds::HaloExchange{T(1), T(2), LoweredSlide{1, 2, 3, 4, 5, 6}, 9});
  {
    // The fields are set by name, which keeps the four plain numbers at the end readable and lets
    // each have its own value.
    kinds::LegacyScheduledSubGraph v;
    v.inputs = Ts({1});
    v.outputs = Ts({2});
    v.input_buffer_types = {shape::BufferType::Dram};
    v.output_buffer_types = {shape::BufferType::Sram};
    v.schedule_id = 3;
    v.subgraph_id = 4;
    v.cycles = 5;
    v.required_sram_pages = 6;
    out.push_back(v);
  }
  out.push_back(kinds::LowLevelSplit{T(1), T(2), 3, axis::AxisIndex{4}});
  out.push_back(kinds::ScatterKernel{T(1), T(2), T(3), T(4), 5, 6});
  out.push_back(kinds::ClusterSync{T(1), T(2), shape::BufferType::Vrf});
  out.push_back(kinds::BcqLinear{T(1), T(2), T(3), T(4), T(5)});
  out.push_back(kinds::SingleDimRepartition{T(1), T(2), label("c"), 8});
  out.push_back(kinds::LowLevelTailCrop{T(1), T(2), {1}, {axis::AxisIndex{2}}});
  // The chips are listed out of numerical order, so a reader that sorted them would not give back
  // an equal value.
  out.push_back(kinds::ChipShuffle{T(1), T(2), {ChipIndex{1}, ChipIndex{0}}});
  out.push_back(kinds::Einsum{Ts({1, 2}), T(3), {"ab", "bc"}, "ac", T(4), "c"});
  {
    kinds::BcqConv v{T(1), T(2), T(3), T(4), T(5), {{1, 2}}, {2}, {1}, shape::Clipping{0, 6}, 1};
    out.push_back(v);
    // -0.5 and 6.5 have exact binary forms, so the comparison after reading does not depend on how
    // decimals are rounded.
    kinds::Conv c{T(1), T(2), T(3), T(4), {{1, 1}, {0, 2}}, {1, 2}, {1, 1}, shape::Clipping{-0.5, 6.5}, 3};
    out.push_back(c);
    kinds::Conv2d d{T(1), T(2), T(3), T(4), shape::Padding{1, 2, 3, 4}, shape::HeightWidth{2, 1},
                    shape::HeightWidth{1, 3}, shape::Clipping{0, 6}, 2};
    out.push_back(d);
    kinds::LowLevelLastMask m{T(1), T(2),
                              shape::PadInfo{element::PadValue::custom(255),
                                             shape::PadAxisInfos{{shape::PadAxisInfo{4, 2, {0, 8}}}}}};
    out.push_back(m);
  }
  {
    // A spec within a spec: the kind holds another operator kind through a box, so writer and
    // reader have to recurse. The inner one has no mode and the outer one has Full, which covers
    // both states of the optional field.
    kinds::SarovindCommandSpec inner{std::nullopt, base::Box<OperatorOption>(OperatorOption(testing::noop(1, 2)))};
    kinds::SarovindCommandSpec outer{isa::TrfMode::Full, base::Box<OperatorOption>(OperatorOption(inner))};
    out.push_back(outer);
  }
  return out;
}

// Two comparisons are made for a reason. Equal values show that nothing was lost in reading, and
// equal texts show that the written form is stable, down to details such as the order of the
// fields.
TEST(OperatorJson, StoredKindsReadBackAndWriteTheSameText) {
  for (const auto& option : stored_kinds()) {
    Operator op{"layer/op", option};
    std::string text = to_json(op);
    auto back = npu::testing::read<Operator>(text);
    // Stops before the empty result is dereferenced, and prints the text that could not be read
    // with its error.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    EXPECT_EQ(*back, op) << text;
    EXPECT_EQ(to_json(*back), text);
  }
}

// Every kind with its fields at their defaults. The three holding a graph
// hold the empty one, Primitive a Noop.
template <std::size_t... I>
std::vector<OperatorOption> default_kinds(std::index_sequence<I...>) {
  // The fold over the index sequence below appends one value-initialised alternative per position,
  // in the order of the positions. The position is also the only thing that names the kind here,
  // so nothing has to be listed by hand.
  std::vector<OperatorOption> out;
  (out.emplace_back(OperatorOption::Alternative<I>{}), ...);
  return out;
}

TEST(OperatorJson, EveryKindAtItsDefaultsReadsBack) {
  // The count comes from the kinds themselves, so a kind added later is tested here without a
  // change to this file. It then needs a default value that can be written and read back.
  auto all = default_kinds(std::make_index_sequence<kOperatorKindCount>{});
  for (const auto& option : all) {
    std::string text = to_json(option);
    auto back = npu::testing::read<OperatorOption>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    EXPECT_EQ(*back, option) << text;
    EXPECT_EQ(to_json(*back), text);
  }
}

TEST(OperatorJson, WrittenForms) {
  EXPECT_EQ(to_json(OperatorOption(testing::noop(0, 1))), R"({"Noop":{"input":0,"output":1}})");
  EXPECT_EQ(to_json(Operator{"n", testing::noop(0, 1)}), R"({"name":"n","option":{"Noop":{"input":0,"output":1}}})");
  // JSON has no NaN, so the mask value is written as null. The way back is closed: the reader
  // wants a number there and reports the field. A trim with a NaN mask can be written but not read
  // again.
  kinds::LowLevelTrim trim{T(1), T(2), axis::AxisTag{}, 3, std::numeric_limits<float>::quiet_NaN()};
  std::string text = to_json(OperatorOption(trim));
  EXPECT_NE(text.find("\"mask_value\":null"), std::string::npos) << text;
  EXPECT_EQ(outcome<OperatorOption>(text), "field errors (mask_value: invalid value (number expected))");
  // A graph-valued field holds the graph's stored form.
  kinds::SubGraph sub;
  // Just the inputs are set, so the expected text also shows how the empty parts look: the inner
  // graph is written out in full with its empty tables, and the absent id as null.
  sub.inputs = Ts({1});
  EXPECT_EQ(to_json(OperatorOption(std::move(sub))),
            R"({"SubGraph":{"inputs":[1],"outputs":[],"inner":{"tensors":{"inner":{}},"inputs":[],"outputs":[],)"
            R"("operators":{"operators":{},"next_operator_index":0},"hidden_outputs":[]},"subgraph_id":null}})");
}

// The fields are views and own nothing, so a case has to be made of string literals, which last
// for the whole run. Texts put together at run time need a case type that owns them, as in the
// group test.
struct JsonCase {
  std::string_view text;
  std::string_view expected;  // an error text, or "read " and the text written back
};

// Errors are gathered rather than ended at the first: an object names its bad fields together, in
// the order the fields are declared, and an error further in is wrapped once per level. A list is
// the exception in detail: [1,"x"] is reported under its field, without the position of the bad
// element.
TEST(OperatorJson, KindReaderCases) {
  // An unknown field is dropped, and of a repeated key the last value counts. When two kinds are
  // present, their order in the declaration decides and not their order in the text: with Aten
  // first and Noop second, Noop is read and the unusable Aten is not even reported. A bare string
  // that names a kind with fields lacks its content; one that names no kind is unknown. Integer
  // fields refuse 1.0 as well as 1.5, while float fields take 6 and write it back as 6.0.
  const JsonCase cases[] = {
      {R"({"Noop":{"input":0,"output":1}})", R"(read {"Noop":{"input":0,"output":1}})"},
      {R"({"Noop":{"input":0,"output":1},"Aten":{}})", R"(read {"Noop":{"input":0,"output":1}})"},
      {R"({"Aten":{},"Noop":{"input":0,"output":1}})", R"(read {"Noop":{"input":0,"output":1}})"},
      {R"({"Noop":{"output":1,"input":0,"extra":true}})", R"(read {"Noop":{"input":0,"output":1}})"},
      {R"({"Noop":{"input":0,"output":1},"Noop":{"input":2,"output":3}})", R"(read {"Noop":{"input":2,"output":3}})"},
      {R"({})", "unknown enum variant"},
      {R"({"Nothing":{}})", "unknown enum variant"},
      {R"("Noop")", "missing enum variant content"},
      {R"("Nothing")", "unknown enum variant"},
      {R"(null)", "invalid value (enum variant expected)"},
      {R"(1)", "invalid value (enum variant expected)"},
      {R"(true)", "invalid value (enum variant expected)"},
      {R"([])", "invalid value (enum variant expected)"},
      {R"({"Noop":null})", "invalid value (object expected)"},
      {R"({"Noop":{"input":-1,"output":1.5}})", "field errors (input: value is out of bounds, output: conversion not supported)"},
      {R"({"Noop":{"input":0}})", "field errors (output: missing field)"},
      {R"({"Concatenation":{"inputs":[1],"output":2,"axis":255}})", R"(read {"Concatenation":{"inputs":[1],"output":2,"axis":255}})"},
      {R"({"Concatenation":{"inputs":[1],"output":2,"axis":256}})", "field errors (axis: value is out of bounds)"},
      {R"({"Concatenation":{"inputs":[1,"x"],"output":2,"axis":0}})", "field errors (inputs: invalid value (unsigned integer expected))"},
      {R"({"Slice":{"input":0,"output":1,"offset":[],"steps":[-1,2]}})", R"(read {"Slice":{"input":0,"output":1,"offset":[],"steps":[-1,2]}})"},
      {R"({"Slice":{"input":0,"output":1,"offset":[],"steps":[1.0]}})", "field errors (steps: conversion not supported)"},
      {R"({"Slice":{"input":0,"output":1,"offset":[-1],"steps":[]}})", "field errors (offset: value is out of bounds)"},
      {R"({"HaloExchange":{"input":0,"output":1,"lowered_slide":{"frame_per_partition":1,"stride":1,"window":1,"dilation":1,"lpad":0},"original_axis_size":2}})",
       "field errors (lowered_slide: field errors (rpad: missing field))"},
      {R"({"Conv2d":{"input":0,"filter":1,"bias":2,"output":3,"padding":{"top":1,"left":0,"bottom":1,"right":0},"stride":{"height":2,"width":1},"dilation":{"height":1,"width":1},"clipping":{"min":0,"max":6},"groups":1}})",
       R"(read {"Conv2d":{"input":0,"filter":1,"bias":2,"output":3,"padding":{"top":1,"left":0,"bottom":1,"right":0},"stride":{"height":2,"width":1},"dilation":{"height":1,"width":1},"clipping":{"min":0.0,"max":6.0},"groups":1}})"},
      {R"({"LowLevelLastMask":{"input":0,"output":1,"pad_info":{"pad_value":"Custom","pad_axis_infos":[]}}})",
       "field errors (pad_info: field errors (pad_value: missing enum variant content))"},
      {R"({"Conv":{"input":0,"filter":1,"bias":2,"output":3,"general_padding":[[1,1]],"general_stride":[],"general_dilation":[],"clipping":{"min":null,"max":1},"groups":1}})",
       "field errors (general_padding: invalid value (object expected), clipping: field errors (min: invalid value (number expected)))"},
      {R"({"LowLevelTuContraction":{}})",
       "field errors (input: missing field, filter: missing field, vrfs: missing field, output: missing field, inner: "
       "missing field, tail_padding: missing field, reduce_mode: missing field, slidings: missing field, vector_ops: "
       "missing field, acc_major_mode: missing field, input_zero_point: missing field, filter_zero_point: missing "
       "field, segment_info: missing field)"},
      {R"({"SarovindCommand":{}})", "field errors (inner: missing field, context: missing field, outputs: missing field)"},
      {R"({"SarovindCommand":{"inner":"Void","context":{},"outputs":{}}})",
       "field errors (inner: missing enum variant content, context: field errors (sram_inputs: missing field, trf: "
       "missing field, ve_rhs_scalar_reg_srams: missing field, ve_rhs_vrfs: missing field, ve_rhs_vacc: missing "
       "field, lookup_table: missing field, fetch_custom_base: missing field, commit_custom_base: missing field, "
       "custom_snoop_bitmap: missing field, custom_padding: missing field, branch_log: missing field, "
       "vrf_cache_scratchpad: missing field, trf_scratchpad: missing field, shared_input: missing field, "
       "zero_points: missing field), outputs: field errors (main_output: missing field, vacc_outputs: missing "
       "field, branch_log_output: missing field))"},
      {R"({"LowLevelVePassOps":{"inputs":[0],"output":1,"execution_context":"Sub"}})",
       "field errors (inner: missing field)"},
      {R"({"LowLevelVectorOps":{"inputs":[0],"output":1,"inner":{"inputs":[0],"insts":[{"def":1,"expr":{"Unary":{"operator":"Exp","operand":{"Tensor":0}}},"source":""}]}}})",
       R"(read {"LowLevelVectorOps":{"inputs":[0],"output":1,"inner":{"inputs":[0],"insts":[{"def":1,"expr":{"Unary":{"operator":"Exp","operand":{"Tensor":0}}},"source":""}]}}})"},
      {R"({"LowLevelVectorOps":{"inputs":[0],"output":1,"inner":{"inputs":[0]}}})",
       "field errors (inner: field errors (insts: missing field))"},
      {R"({"LowLevelBinaryOp":{"lhs":0,"rhs":1,"vrfs":[],"output":2,"lhs_pre_process":{"inputs":[],"insts":[]},"rhs_pre_process":{"inputs":[],"insts":[]},"bin_op":{"def":3,"expr":"Binary","source":""},"post_process":null}})",
       "field errors (bin_op: field errors (expr: missing enum variant content), post_process: invalid value (object expected))"},
      {R"({"SubGraph":{"inputs":[],"outputs":[],"inner":{"inputs":[]},"subgraph_id":null}})",
       "field errors (inner: field errors (tensors: missing field, outputs: missing field, operators: missing field, "
       "hidden_outputs: missing field))"},
      {R"({"Repeat":1})", "invalid value (object expected)"},
      {R"({"RepeatedContraction":{"inputs":[],"output":0}})", "field errors (inner: missing field)"},
      {R"({"RepeatedContraction":{"inputs":[],"output":0,"inner":[]}})", "field errors (inner: invalid value (object expected))"},
      // The earlier kind in declaration order decides.
      {R"({"DramToHost":{"input":0,"output":1},"Primitive":{}})",
       "field errors (inputs: missing field, output: missing field, inner: missing field)"},
      {R"({"SarovindCommandSpec":{"trf_mode":null,"inner":{"SarovindCommandSpec":{"trf_mode":null,"inner":{"Noop":{"input":0}}}}}})",
       "field errors (inner: field errors (inner: field errors (output: missing field)))"},
      {R"({"Aten":{"inputs":[],"outputs":[],"inner":{"AnyDim":{"dim":1.5,"keepdim":true}}}})",
       "field errors (inner: field errors (dim: conversion not supported))"},
  };
  // The input text is attached to the message, since the line of the failure is the same for the
  // whole table.
  for (const auto& c : cases) EXPECT_EQ(outcome<OperatorOption>(c.text), c.expected) << c.text;
}

// The wrapper around a kind follows the same rules: a missing name does not keep the option from
// being read, so both errors appear in one text. A graph inside an operator has no optional parts
// either, and leaving out hidden_outputs is an error three levels down.
TEST(OperatorJson, OperatorReaderCases) {
  const JsonCase cases[] = {
      {R"({"option":{"Concatenation":{"inputs":[1,2],"output":3,"axis":300}}})",
       "field errors (name: missing field, option: field errors (axis: value is out of bounds))"},
      {R"({"name":"p","option":{"SarovindCommand":{}}})",
       "field errors (option: field errors (inner: missing field, context: missing field, outputs: missing field))"},
      {R"({"name":"p","option":{"SubGraph":{"inputs":[],"outputs":[],"inner":{"tensors":{"inner":{}},"inputs":[],"outputs":[],"operators":{"operators":{},"next_operator_index":0}},"subgraph_id":null}}})",
       "field errors (option: field errors (inner: field errors (hidden_outputs: missing field)))"},
      {R"({"name":3,"option":{"Noop":{"input":0,"output":1}}})", "field errors (name: invalid value (string expected))"},
      {R"([])", "invalid value (object expected)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Operator>(c.text), c.expected) << c.text;
}

TEST(OperatorJson, FloatFieldsReadAnyNumberAndNarrowExplicitly) {
  // Pastes one value into an otherwise valid trim. The axis is taken from the writer so that its
  // form is right by construction, and mask_value is left as the one field that can fail.
  auto trim = [](std::string_view value) {
    return outcome<OperatorOption>(std::string(R"({"LowLevelTrim":{"input":0,"output":1,"axis":)") +
                                   to_json(axis::AxisTag{}) + R"(,"valid_size":1,"mask_value":)" + std::string(value) +
                                   "}}");
  };
  // An integer is accepted for a float field and comes back with a decimal point.
  EXPECT_NE(trim("1").find("\"mask_value\":1.0"), std::string::npos);
  EXPECT_EQ(trim("null"), "field errors (mask_value: invalid value (number expected))");
  // Doubles beyond the range of a float become an infinity with their sign kept; they are not
  // clamped to the largest float.
  EXPECT_EQ(base::narrow_to_f32(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(base::narrow_to_f32(-1e39), -std::numeric_limits<float>::infinity());
  // This decimal lies slightly above the largest float, which is about 3.40282347e38, but well
  // below the midpoint, so it rounds down to it.
  EXPECT_EQ(base::narrow_to_f32(3.4028235e38), std::numeric_limits<float>::max());
  // Round to nearest: up to the midpoint between the largest float and 2^128
  // the result is the largest float, from it on an infinity.
  constexpr double midpoint = 340282356779733661637539395458142568448.0;
  // The closest double below the midpoint must still give the largest float, while the midpoint
  // itself goes up. In a tie the even neighbour wins, and the largest float has an odd last digit.
  // The pair pins the boundary to a single step.
  EXPECT_EQ(base::narrow_to_f32(std::nextafter(midpoint, 0.0)), std::numeric_limits<float>::max());
  EXPECT_EQ(base::narrow_to_f32(midpoint), std::numeric_limits<float>::infinity());
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(base::narrow_to_f32(std::numeric_limits<double>::quiet_NaN())));
}

// A group is stored as its operators by index and the counter for the next index. The test covers
// the order of the entries, the choice of the next index, and the reader's answers to repeated and
// malformed entries.
TEST(OperatorGroupJson, FormAndReader) {
  OperatorGroup empty;
  EXPECT_EQ(to_json(empty), R"({"operators":{},"next_operator_index":0})");
  auto read_empty = npu::testing::read<OperatorGroup>(R"({"operators":{},"next_operator_index":0})");
  ASSERT_TRUE(read_empty.has_value());
  EXPECT_TRUE(read_empty->empty());

  const std::string noop = R"({"name":"a","option":{"Noop":{"input":0,"output":1}}})";
  const std::string other = R"({"name":"b","option":{"Noop":{"input":2,"output":3}}})";
  // The larger key comes first on purpose. A container that sorted its keys would give 2 before 5
  // and fail the order check, and the text written back would differ as well.
  std::string text = R"({"operators":{"5":)" + noop + R"(,"2":)" + other + R"(},"next_operator_index":6})";
  auto group = npu::testing::read<OperatorGroup>(text);
  ASSERT_TRUE(group.has_value()) << group.error().text();
  std::vector<std::uint64_t> order;
  // The walk over the group shows the order it keeps in memory; the text comparison after it shows
  // that the writer keeps the same order.
  for (const auto& entry : group->operators()) order.push_back(entry.first.value);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{5, 2}));
  EXPECT_EQ(to_json(*group), text);
  // A counter not above the stored keys: the next insert passes them.
  auto low = npu::testing::read<OperatorGroup>(R"({"operators":{"5":)" + noop + R"(},"next_operator_index":0})");
  ASSERT_TRUE(low.has_value());
  // The stored counter is 0 while key 5 is taken, so the new operator gets 6. Using the counter as
  // it stands would hand out indices that can run into stored ones.
  EXPECT_EQ(low->insert(Operator{"c", testing::noop(4, 5)}).value, 6u);
  auto largest_first =
      npu::testing::read<OperatorGroup>(R"({"operators":{"9":)" + noop + R"(,"2":)" + other + R"(},"next_operator_index":3})");
  ASSERT_TRUE(largest_first.has_value());
  // The counter 3 lies above the last key 2 but below the key 9. The next index has to follow the
  // largest key, wherever it stands in the text, and so it is 10.
  EXPECT_EQ(largest_first->insert(Operator{"c", testing::noop(4, 5)}).value, 10u);

  // The fields own their text because the cases below are joined from several pieces at run time;
  // views into those temporary strings would dangle once the table is built.
  struct GroupCase {
    std::string text;
    std::string expected;
  };
  // A repeated key keeps its first place and takes its last value, so 5 still comes before 2 but
  // holds the second operator. The last value must be readable too: an array there fails the
  // field, although the first one was fine. A key that is not a number is reported as such even
  // though its value is also wrong. Errors inside the map do not name the key, and the counter is
  // checked regardless of them.
  const GroupCase cases[] = {
      {R"({"operators":{"5":)" + noop + R"(,"2":)" + other + R"(,"5":)" + other + R"(},"next_operator_index":6})",
       R"(read {"operators":{"5":)" + other + R"(,"2":)" + other + R"(},"next_operator_index":6})"},
      {R"({"operators":{"5":)" + noop + R"(,"5":[]},"next_operator_index":6})",
       "field errors (operators: invalid value (object expected))"},
      {R"({"operators":[],"next_operator_index":0})", "field errors (operators: invalid value (map expected))"},
      {R"({"next_operator_index":-1})", "field errors (operators: missing field, next_operator_index: value is out of bounds)"},
      {R"({"operators":{"x":1},"next_operator_index":0.5})",
       "field errors (operators: invalid value (key expected), next_operator_index: conversion not supported)"},
      {R"({"operators":{"1":[],"2":3},"next_operator_index":"0"})",
       "field errors (operators: invalid value (object expected), next_operator_index: invalid value (unsigned integer expected))"},
      {R"([])", "invalid value (object expected)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<OperatorGroup>(c.text), c.expected) << c.text;
}

TEST(SparsityJson, Forms) {
  // A pattern without fields is stored as a bare string with its name, where Sparse below is an
  // object with the name as its key.
  shape::SparsityPattern none = base::Unit<"None">{};
  EXPECT_EQ(to_json(none), R"("None")");
  shape::patterns::Sparse sparse;
  // With shape_key's numbering, q holds 1, 2, 3, k holds 2, 3, 4 and the batch axis b holds 3, 4,
  // 5. The two axes of the square can therefore not be exchanged unnoticed in the expected text.
  sparse.valid_pattern = shape::patterns::FullSquare{shape_key("q", 1), shape_key("k", 2)};
  sparse.batch_axes = {shape_key("b", 3)};
  sparse.valid_len = 7;
  shape::SparsityPattern pattern = sparse;
  std::string text = to_json(pattern);
  // The full text is compared before it is read back, so a writer and a reader that agree on a
  // changed form would still fail here.
  EXPECT_EQ(text,
            R"({"Sparse":{"valid_pattern":{"FullSquare":{"axis1":{"key":{"inner":"q"},"offset":1,"size":2,"original_size":3},)"
            R"("axis2":{"key":{"inner":"k"},"offset":2,"size":3,"original_size":4}}},)"
            R"("batch_axes":[{"key":{"inner":"b"},"offset":3,"size":4,"original_size":5}],"valid_len":7}})");
  auto back = npu::testing::read<shape::SparsityPattern>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, pattern);
  // valid_len may be null but not absent: the first case reads null and writes it back, while
  // leaving the field out is an error. NonZero needs no content and is read from a bare string;
  // Linear carries an axis, so its bare name is refused. The last case shows the nesting, from the
  // pattern through the axis to the missing original_size.
  const JsonCase cases[] = {
      {R"({"Sparse":{"valid_pattern":"NonZero","batch_axes":[],"valid_len":null}})",
       R"(read {"Sparse":{"valid_pattern":"NonZero","batch_axes":[],"valid_len":null}})"},
      {R"({"Sparse":{"valid_pattern":"NonZero","batch_axes":[],"valid_len":-1}})", "field errors (valid_len: value is out of bounds)"},
      {R"({"Sparse":{"valid_pattern":"Linear","batch_axes":[]}})",
       "field errors (valid_pattern: missing enum variant content, valid_len: missing field)"},
      {R"({"Sparse":{"valid_pattern":{"Linear":{"axis":{"key":{"inner":"a"},"offset":0,"size":1}}},"batch_axes":[],"valid_len":null}})",
       "field errors (valid_pattern: field errors (axis: field errors (original_size: missing field)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<shape::SparsityPattern>(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace npu::ir
