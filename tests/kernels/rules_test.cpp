#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/shape/shape.hpp"
#include "npu/testing/panic.hpp"
#include "npu/vector_ops/testing/programs.hpp"
#include "npu/vector_ops/type_checker.hpp"

namespace npu::kernels::rule_tests {
namespace {

using axis::AxisTag;
using element::ElementKind;
using element::ElementType;
using npu::testing::panic_message;
using symbolic::SymExpr;
namespace vt = vector_ops::testing;

AxisTag tag(std::string_view label) { return AxisTag::label_stride_of(label, 1); }
// A quantized kind with one parameter.
ElementType et(ElementKind kind) {
  return element::is_quantized_kind(kind) ? ElementType::quantized(kind, element::QuantizationInfo{{{-1.0, 1.0}}, {}})
                                          : ElementType::plain(kind);
}
using Axes = std::vector<std::pair<AxisTag, std::uint64_t>>;

template <class F>
struct Forms;
template <>
struct Forms<StaticForm> {
  static std::uint64_t size(std::uint64_t n) { return n; }
  static shape::TaggedShape shape(const Axes& axes) {
    shape::TaggedShape s;
    for (const auto& [t, n] : axes) s.inner.push_back({t, n});
    return s;
  }
};
template <>
struct Forms<SymbolicForm> {
  static SymExpr size(std::uint64_t n) { return SymExpr::constant(static_cast<std::int64_t>(n)); }
  static shape::DynamicTaggedShape shape(const Axes& axes) {
    shape::DynamicTaggedShape s;
    for (const auto& [t, n] : axes) s.inner.push_back({t, size(n)});
    return s;
  }
};

template <class F>
TensorDescriptorT<F> desc(const Axes& axes, ElementKind kind = ElementKind::Float32) {
  return {Forms<F>::shape(axes), et(kind)};
}
template <class F>
ReadT<F> read_of(const Axes& axes, ElementKind kind = ElementKind::Float32) {
  ReadT<F> r;
  r.input = desc<F>(axes, kind);
  return r;
}

template <class R>
std::string error_of(const R& result) {
  return result ? std::string("ok") : result.error().message();
}

// -- The write check ----------------------------------------------------------------

const std::string kWriteLeft = "self.input_shape().iter().filter(|x| x.size !=\nT::one()).sorted().collect_vec()";
const std::string kWriteRight = "self.output_shape().iter().filter(|x| x.size !=\nT::one()).sorted().collect_vec()";

template <class F>
void expect_write_checks() {
  const auto W = tag("W"), C = tag("C"), N = tag("N");
  struct Case {
    WriteT<F> write;
    std::string expected;
  };
  const auto write = [](const Axes& in, ElementKind a, const Axes& out, ElementKind b) {
    return WriteT<F>{desc<F>(in, a), desc<F>(out, b)};
  };
  const auto f32 = ElementKind::Float32;
  const Axes w4c1{{W, 4}, {C, 1}};
  const Axes c1w4n1{{C, 1}, {W, 4}, {N, 1}};
  std::vector<Case> cases = {
      {write(w4c1, f32, c1w4n1, f32), "ok"},
      {write(w4c1, f32, w4c1, ElementKind::Float16), "ok"},
      {write(w4c1, f32, w4c1, ElementKind::Int8),
       "Unsupported conversion in commit unit: f32 -> " + base::display_string(et(ElementKind::Int8))},
      {write(w4c1, f32, w4c1, ElementKind::Float64), "unsupported type: f64"},
      {write(w4c1, ElementKind::Int32, w4c1, ElementKind::RawInt16), "ok"},
      {write(w4c1, ElementKind::RawInt16, w4c1, ElementKind::Int32),
       "Unsupported conversion in commit unit: " + base::display_string(et(ElementKind::RawInt16)) + " -> " +
           base::display_string(et(ElementKind::Int32))},
      {write({{AxisTag::broadcast(), 4}}, f32, {{AxisTag::broadcast(), 4}}, f32), "axis_tag should be label_stride"},
  };
  // The sorted axes of a size other than 1 differ: the two-line comparison.
  {
    auto w = write({{W, 4}, {C, 2}}, f32, {{W, 4}}, f32);
    using Axis = typename decltype(w.input.shape.inner)::value_type;
    const std::vector<Axis> left{w.input.shape.inner[1], w.input.shape.inner[0]};
    const std::vector<Axis> right{w.output.shape.inner[0]};
    cases.push_back({w, kWriteLeft + " (" + base::debug_string(left) + ") != " + kWriteRight + " (" +
                            base::debug_string(right) + ")"});
  }
  // Other quantization ranges play no part.
  {
    auto w = write(w4c1, ElementKind::Uint8, w4c1, ElementKind::RawUint8);
    w.input.element_type = ElementType::quantized(ElementKind::Uint8, element::QuantizationInfo{{{-1.0, 3.0}}, {}});
    cases.push_back({w, "ok"});
  }
  for (const auto& c : cases) EXPECT_EQ(error_of(TensorKernelT<F>::check_write(c.write)), c.expected);
}

TEST(WriteCheck, StaticCases) { expect_write_checks<StaticForm>(); }
TEST(WriteCheck, SymbolicCases) { expect_write_checks<SymbolicForm>(); }

TEST(WriteCheck, SymbolicSizeOtherThanConstOneTakesPart) {
  WriteT<SymbolicForm> w{desc<SymbolicForm>({{tag("W"), 4}}), desc<SymbolicForm>({{tag("W"), 4}})};
  w.input.shape.inner.push_back({tag("C"), SymExpr::var("n")});
  EXPECT_NE(error_of(SymTensorKernel::check_write(w)), "ok");
  w.output.shape.inner.push_back({tag("C"), SymExpr::var("n")});
  EXPECT_EQ(error_of(SymTensorKernel::check_write(w)), "ok");
}

// -- Labels and reductions ----------------------------------------------------------

TEST(ReadLabelSet, SharedLabelsOnceAndUnlabelledTagsNamed) {
  const std::vector<Read> reads{read_of<StaticForm>({{tag("C"), 2}, {tag("W"), 3}}),
                                read_of<StaticForm>({{AxisTag::label_stride_of("C", 4), 2}})};
  EXPECT_EQ(*read_label_set<StaticForm>(reads), (std::set<std::string>{"C", "W"}));
  const std::vector<Read> bad{read_of<StaticForm>({{AxisTag::broadcast(), 2}})};
  EXPECT_EQ(error_of(read_label_set<StaticForm>(bad)),
            "the axis tag " + base::display_string(AxisTag::broadcast()) + " has no label");
}

vector_ops::ValueType vtype(const Axes& axes, ElementKind kind) {
  return {shape::Shape(Forms<StaticForm>::shape(axes)), et(kind)};
}

TEST(ReduceRule, PairsComparedWithTheFirstInOrder) {
  using vector_ops::LocalReduceOp;
  using vector_ops::ReduceAxes;
  const auto red = [](std::uint64_t def, vector_ops::Operand operand) {
    return vt::inst(def, vt::reduce(LocalReduceOp::LocalReduceAddF, ReduceAxes(ReduceAxes::Position{{0}}),
                                    std::move(operand)));
  };
  vector_ops::TypeEnv env;
  env[vector_ops::DefId{0}] = vtype({{tag("W"), 4}}, ElementKind::Float32);
  env[vector_ops::DefId{1}] = vtype({{tag("W"), 4}}, ElementKind::RawInt32);
  env[vector_ops::DefId{2}] = vtype({}, ElementKind::Float32);
  env[vector_ops::DefId{3}] = vtype({}, ElementKind::Float32);
  const auto a = red(2, vt::t(0));
  const auto b = red(3, vt::t(1));  // same result, operand of another type
  const auto same = red(3, vt::t(0));
  const auto constant = red(2, vt::f(1.0F));
  using List = std::vector<const vector_ops::Instruction*>;
  const std::string differ = "all reduce instructions should have same input shape and output shape";
  struct Case {
    List reduces;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "there should be at least one reduce instruction"},
      {{&a}, "ok"},
      {{&a, &same}, "ok"},
      {{&a, &b}, differ},
      {{&a, &b, &constant}, differ},  // the third is never looked up
      {{&constant}, "should be tensor"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_reduce_instructions(env, c.reduces)), c.expected);

  const auto missing = red(9, vt::t(0));
  EXPECT_EQ(panic_message([&] { (void)reduce_value_types(env, missing); }), "no entry found for key");
  const auto not_reduce = vt::inst(2, vt::identity(vt::t(0)));
  EXPECT_EQ(panic_message([&] { (void)reduce_value_types(env, not_reduce); }),
            "internal error: entered unreachable code");
}

}  // namespace
}  // namespace npu::kernels::rule_tests

namespace npu::kernels::rule_tests {
namespace {

// -- Read rules ---------------------------------------------------------------------

TEST(ReadCheck, Cases) {
  const auto W = tag("W"), C = tag("C");
  using S = Subtraction;
  const auto with_sub = [&](ElementKind kind, S sub) {
    auto r = read_of<StaticForm>({{W, 4}, {C, 2}}, kind);
    r.subtraction = std::move(sub);
    return r;
  };
  const S double12{S::Double{{1, 2}, 0}};
  struct Case {
    Read read;
    std::string expected;
  };
  std::vector<Case> cases = {
      {with_sub(ElementKind::RawInt4, S{S::Single{7}}), "ok"},
      {with_sub(ElementKind::RawInt4, S{S::Single{8}}), "subtraction value should be i4"},
      {with_sub(ElementKind::RawInt8, S{S::Single{-128}}), "ok"},
      {with_sub(ElementKind::RawInt8, S{S::Single{128}}), "subtraction value should be i8"},
      {with_sub(ElementKind::Float32, S{S::Single{0}}), "subtraction is only supported with RawInt4 and RawInt8"},
      {read_of<StaticForm>({{W, 4}, {W, 2}}), "all axis tags should be unique"},
      {read_of<StaticForm>({{AxisTag::broadcast(), 4}}), "axis_tag should be label_stride"},
      {read_of<StaticForm>({{W, 4}}, ElementKind::Float64), "type passed to tensor kernel should be lowerable to f32 or i32"},
  };
  {
    auto r = with_sub(ElementKind::RawInt8, double12);
    r.tiles.push_back({tag("T"), 2});
    cases.push_back({r, "ok"});
    r.paddings.push_back({W, 1, 1, element::PadValue::zero()});
    cases.push_back({r, "subtraction with double values is not supported with padding, sliding, and tiling"});
  }
  {
    auto r = read_of<StaticForm>({{W, 10}});
    r.slides.push_back({W, 3});
    r.strides.push_back({*W.frame_tag(), 2});
    cases.push_back({r, "ok"});
    r.strides.push_back({W, 2});
    cases.push_back({r, "axis should be contained in the given shape"});
  }
  {
    auto r = read_of<StaticForm>({{W, 10}});
    r.paddings.push_back({C, 1, 1, element::PadValue::zero()});
    cases.push_back({r, "axis should be contained in the given shape"});
    r.paddings.clear();
    r.slides.push_back({C, 3});
    cases.push_back({r, "axis(C_1) should be contained in the given shape"});
    r.slides.clear();
    r.tiles.push_back({W, 2});
    cases.push_back({r, "all axis tags should be unique"});
  }
  {
    auto r = with_sub(ElementKind::RawInt8, S{S::Tensor{}});
    cases.push_back({r, "Condition failed: `!self.has_subtraction_tensor()`"});
  }
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read.check(nullptr)), c.expected);
}

TEST(ReadCheck, SubtractionTensorCases) {
  const auto W = tag("W"), C = tag("C");
  auto main = read_of<StaticForm>({{W, 4}, {C, 2}}, ElementKind::RawInt8);
  main.subtraction = Subtraction{Subtraction::Tensor{}};
  const auto sub_of = [&](ElementKind kind) { return read_of<StaticForm>({{W, 4}, {C, 2}}, kind); };
  struct Case {
    Read sub;
    std::string expected;
  };
  std::vector<Case> cases = {
      {sub_of(ElementKind::RawInt8), "ok"},
      {sub_of(ElementKind::Float32),
       "Condition failed: `matches!(subtraction_tensor.input.element_type, ElementType::RawInt4 |\n"
       "ElementType::RawInt8)`"},
      {sub_of(ElementKind::RawInt4), "self.input().element_type (" + base::debug_string(et(ElementKind::RawInt8)) +
                                         ") != subtraction_tensor.input().element_type (" +
                                         base::debug_string(et(ElementKind::RawInt4)) + ")"},
  };
  {
    auto s = sub_of(ElementKind::RawInt8);
    s.tiles.push_back({tag("T"), 2});
    cases.push_back({s, "&subtraction_tensor.output_shape() (" + base::debug_string(s.output_shape()) +
                            ") != self.input_shape() (" + base::debug_string(main.input.shape) + ")"});
  }
  {
    auto s = sub_of(ElementKind::RawInt8);
    s.paddings.push_back({W, 0, 0, element::PadValue::zero()});
    cases.push_back({s, "Condition failed: `subtraction_tensor.paddings.is_empty()`"});
    s.paddings.clear();
    s.slides.push_back({W, 1});
    cases.push_back({s, "Condition failed: `subtraction_tensor.slides.is_empty()`"});
    s.slides.clear();
    s.strides.push_back({W, 1});
    cases.push_back({s, "Condition failed: `subtraction_tensor.strides.is_empty()`"});
    s.strides.clear();
    s.subtraction = Subtraction{Subtraction::Single{1}};
    cases.push_back({s, "Condition failed: `subtraction_tensor.subtraction == Subtraction::None`"});
  }
  for (const auto& c : cases) EXPECT_EQ(error_of(main.check(&c.sub)), c.expected);
  // A main read that subtracts no tensor is given one.
  const auto plain = sub_of(ElementKind::RawInt8);
  EXPECT_EQ(error_of(plain.check(&plain)), "Condition failed: `self.has_subtraction_tensor()`");
}

// -- The type check -----------------------------------------------------------------

EinOps ein_ops_over(const Axes& axes, ElementKind kind, std::vector<AxisTag> reduced) {
  EinOps e;
  e.reduce.input = desc<StaticForm>(axes, kind);
  e.reduce.axes = std::move(reduced);
  return e;
}

TEST(TypeCheck, Cases) {
  const auto W = tag("W"), C = tag("C"), N = tag("N");
  using S = Subtraction;
  const auto f32 = ElementKind::Float32;
  const auto plain = [&](ElementKind kind = ElementKind::Float32) { return read_of<StaticForm>({{C, 4}}, kind); };
  const auto sub_read = [&](S sub) {
    auto r = plain(ElementKind::RawInt8);
    r.subtraction = std::move(sub);
    return r;
  };
  const auto kernel = [&](std::vector<Read> reads) {
    TensorKernel k;
    k.reads = std::move(reads);
    k.write = {desc<StaticForm>({{C, 4}}), desc<StaticForm>({{C, 4}})};
    return k;
  };
  struct Case {
    TensorKernel kernel;
    std::string expected;
  };
  std::vector<Case> cases = {
      {kernel({}), "At least one input should be given"},
      {kernel({plain(), sub_read(S{S::Tensor{}})}), "next read for subtraction tensor should be exist"},
      {kernel({plain()}), "ok"},
      {kernel({sub_read(S{S::Single{1}})}), "Only ein_ops inputs can have zero point"},
  };
  {
    auto k = kernel({plain()});
    k.ein_ops = ein_ops_over({{C, 4}}, f32, {});
    cases.push_back({k, "At least two inputs should be given"});
    k.reads = {plain(), plain(), sub_read(S{S::Single{1}})};
    cases.push_back({k, "Only ein_ops inputs can have zero point"});
    k.reads = {plain(), plain()};
    cases.push_back({k, "ok"});
  }
  {
    const auto i32 = et(ElementKind::Int32);
    auto k = kernel({plain(ElementKind::Int8), plain(ElementKind::Int8)});
    k.ein_ops = ein_ops_over({{C, 4}}, ElementKind::Int32, {});
    cases.push_back({k, "Type mismatch between Read output and EinOps input: &read_output_type (RawInt32) != "
                        "einops_input_type (" + base::debug_string(i32) + ")"});
  }
  {
    auto k = kernel({plain(), plain()});
    k.vector_ops = vector_ops::VectorOps{vt::defs({0}), {vt::inst(1, vt::identity(vt::t(0)))}};
    cases.push_back({k, "input_descriptors.len() (2) != vector_ops.inputs.len() (1)"});
    k.reads = {plain()};
    cases.push_back({k, "ok"});
  }
  {
    auto k = kernel({plain()});
    k.write.input.element_type = et(ElementKind::Float16);
    cases.push_back({k, "&self.write.input().element_type (Float16) != &output.element_type (Float32)"});
  }
  {
    auto k = kernel({read_of<StaticForm>({{C, 4}, {W, 2}})});
    cases.push_back({k, "self.write.input().shape.iter_non_trivial_tags().collect_vec() (" +
                            base::debug_string(std::vector<AxisTag>{C}) +
                            ") != output.shape.iter_non_trivial_tags().collect_vec() (" +
                            base::debug_string(std::vector<AxisTag>{C, W}) + ")"});
  }
  {
    // Only the tags of the sizes other than 1 are compared, then the write.
    auto k = kernel({read_of<StaticForm>({{C, 16}})});
    k.write = {desc<StaticForm>({{N, 1}, {C, 8}}), desc<StaticForm>({{C, 8}})};
    cases.push_back({k, "ok"});
    k.write.output.element_type = et(ElementKind::Float64);
    cases.push_back({k, "unsupported type: f64"});
  }
  for (const auto& c : cases) EXPECT_EQ(error_of(c.kernel.type_check()), c.expected);

  // Groups keep the order of the reads.
  const auto k = kernel({sub_read(S{S::Tensor{}}), plain(ElementKind::RawInt8), plain()});
  const auto groups = *k.input_groups();
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups[0].main, &k.reads[0]);
  EXPECT_EQ(groups[0].subtraction_tensor, &k.reads[1]);
  EXPECT_EQ(groups[1].main, &k.reads[2]);
  EXPECT_EQ(groups[1].subtraction_tensor, nullptr);
}

TEST(InputDescriptors, EinsumOutputThenTheGroupsItDoesNotTake) {
  const auto C = tag("C"), K = tag("K");
  TensorKernel k;
  k.reads = {read_of<StaticForm>({{C, 4}, {K, 3}}), read_of<StaticForm>({{K, 3}}),
             read_of<StaticForm>({{C, 4}}, ElementKind::Int8)};
  EXPECT_EQ(k.input_descriptors()->size(), 3U);
  k.ein_ops = ein_ops_over({{C, 4}, {K, 3}}, ElementKind::Float32, {K});
  const auto d = *k.input_descriptors();
  ASSERT_EQ(d.size(), 2U);
  EXPECT_EQ(d[0], desc<StaticForm>({{C, 4}}));
  EXPECT_EQ(d[1], desc<StaticForm>({{C, 4}}, ElementKind::RawInt32));
}

// -- The input and output match ------------------------------------------------------

template <class F>
void expect_io_matches() {
  TensorKernelT<F> k;
  k.reads = {read_of<F>({{tag("H"), 2}, {tag("W"), 3}})};
  k.write = {desc<F>({{tag("C"), 4}}), desc<F>({{tag("C"), 4}})};
  const tensor::TensorLike six(shape::Shape(Forms<StaticForm>::shape({{tag("X"), 6}})), et(ElementKind::Float32));
  const tensor::TensorLike four(shape::Shape(Forms<StaticForm>::shape({{tag("C"), 4}})), et(ElementKind::Float32));
  const tensor::TensorLike four_i8(shape::Shape(Forms<StaticForm>::shape({{tag("C"), 4}})), et(ElementKind::Int8));
  using In = std::vector<const tensor::TensorLike*>;
  struct Case {
    In inputs;
    const tensor::TensorLike* output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{&six}, &four, "ok"},
      {{&four}, &four, "Input tensor mismatch"},
      {{&four_i8}, &four, "Input tensor mismatch"},
      {{&six}, &four_i8, "Output tensor mismatch"},
      {{&six, &six}, &four, "inputs.len() (2) != self.reads.len() (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(k.verify_io(c.inputs, *c.output)), c.expected);
}

TEST(VerifyIo, StaticCases) { expect_io_matches<StaticForm>(); }
TEST(VerifyIo, SymbolicCases) { expect_io_matches<SymbolicForm>(); }

TEST(VerifyIo, AStaticVolumeBeyond64BitsIsReported) {
  TensorKernel k;
  const std::uint64_t big = std::uint64_t{1} << 40;
  k.reads = {read_of<StaticForm>({{tag("H"), big}, {tag("W"), big}})};
  const tensor::TensorLike t(shape::Shape(Forms<StaticForm>::shape({{tag("X"), 6}})), et(ElementKind::Float32));
  const std::vector<const tensor::TensorLike*> in{&t};
  EXPECT_EQ(error_of(k.verify_io(in, t)),
            "the volume of the descriptor (" + k.reads[0].input.text() + ") overflows");
}

}  // namespace
}  // namespace npu::kernels::rule_tests
