/*
 * Checks the rules a kernel has to meet before it can be used, from single reads and writes up to
 * whole tactic kernels. Small helpers build valid descriptions, a case then breaks one rule, and
 * error_of() turns the outcome into a text to compare with the expected message. Because a check
 * stops at its first failure, many cases use the message of a later rule as proof that an earlier
 * one passed. Rules that exist in both size forms run through templates over StaticForm and
 * SymbolicForm. The tactic cases rest on a builder that derives the write from the preceding
 * stages, so that the type check inside verify() does not hide the rule under test.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/shape/kind_ops.hpp"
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

// Gives the text ok for a success and otherwise the top message of the error. Causes are left out,
// so a test that needs them has to ask for them itself.
template <class R>
std::string error_of(const R& result) {
  return result ? std::string("ok") : result.error().message();
}

// -- The write check ----------------------------------------------------------------

const std::string kWriteLeft = "self.input_shape().iter().filter(|x| x.size !=\nT::one()).sorted().collect_vec()";
// Both texts must match the message of the checker to the character, including the line break in
// the middle.
const std::string kWriteRight = "self.output_shape().iter().filter(|x| x.size !=\nT::one()).sorted().collect_vec()";

template <class F>
void expect_write_checks() {
  const auto W = tag("W"), C = tag("C"), N = tag("N");
  struct Case {
    WriteT<F> write;
    std::string expected;
  };
  // Takes the input side first and the output side second, the direction in which the conversion
  // is judged.
  const auto write = [](const Axes& in, ElementKind a, const Axes& out, ElementKind b) {
    return WriteT<F>{desc<F>(in, a), desc<F>(out, b)};
  };
  const auto f32 = ElementKind::Float32;
  const Axes w4c1{{W, 4}, {C, 1}};
  const Axes c1w4n1{{C, 1}, {W, 4}, {N, 1}};
  // Axes of size 1 are ignored, so W=4, C=1 matches C=1, W=4, N=1: both come down to W=4.
  // Conversions have a direction, as Int32 may be stored as RawInt16 but not the reverse. Float64
  // is refused as a type before any pair is considered, and a broadcast tag is refused even when
  // both sides are identical.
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
    // The message lists the axes sorted, so C comes before W. That is why the second axis of the
    // input is put first here.
    const std::vector<Axis> left{w.input.shape.inner[1], w.input.shape.inner[0]};
    const std::vector<Axis> right{w.output.shape.inner[0]};
    cases.push_back({w, kWriteLeft + " (" + base::debug_string(left) + ") != " + kWriteRight + " (" +
                            base::debug_string(right) + ")"});
  }
  // Other quantization ranges play no part.
  {
    // The input gets a range of -1 to 3, unlike the one et() supplies, and the conversion is still
    // accepted.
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
  // Just the constant 1 counts as trivial. The size n might turn out to be 1, but it is kept in
  // the comparison, so the write fails until the output gets the same axis.
  w.input.shape.inner.push_back({tag("C"), SymExpr::var("n")});
  EXPECT_NE(error_of(SymTensorKernel::check_write(w)), "ok");
  w.output.shape.inner.push_back({tag("C"), SymExpr::var("n")});
  EXPECT_EQ(error_of(SymTensorKernel::check_write(w)), "ok");
}

// -- Labels and reductions ----------------------------------------------------------

TEST(ReadLabelSet, SharedLabelsOnceAndUnlabelledTagsNamed) {
  // The second C has stride 4 and is a different tag, yet it has the same label, so the set holds
  // C once.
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
  // Builds a reduction of position 0 of the operand whose result is the value numbered def.
  const auto red = [](std::uint64_t def, vector_ops::Operand operand) {
    return vt::inst(def, vt::reduce(LocalReduceOp::LocalReduceAddF, ReduceAxes(ReduceAxes::Position{{0}}),
                                    std::move(operand)));
  };
  // Values 0 and 1 are possible operands with the same shape but different types. Values 2 and 3
  // are the results, with an empty shape because their one axis is reduced away.
  vector_ops::TypeEnv env;
  env[vector_ops::DefId{0}] = vtype({{tag("W"), 4}}, ElementKind::Float32);
  env[vector_ops::DefId{1}] = vtype({{tag("W"), 4}}, ElementKind::RawInt32);
  env[vector_ops::DefId{2}] = vtype({}, ElementKind::Float32);
  env[vector_ops::DefId{3}] = vtype({}, ElementKind::Float32);
  // The rule compares pairs of operand type and result type. Here the pair is W=4 of Float32 and a
  // Float32 without axes. The instruction named same has an equal pair although it defines another
  // value.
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
  // The list is walked from the front and compared with its first entry. A constant operand has no
  // tensor type and fails on its own, but behind a mismatch it goes unnoticed.
  const std::vector<Case> cases = {
      {{}, "there should be at least one reduce instruction"},
      {{&a}, "ok"},
      {{&a, &same}, "ok"},
      {{&a, &b}, differ},
      {{&a, &b, &constant}, differ},  // the third is never looked up
      {{&constant}, "should be tensor"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_reduce_instructions(env, c.reduces)), c.expected);

  // Value 9 has no entry in the environment. This is a panic, not an error: callers must pass
  // instructions whose values have already been typed.
  const auto missing = red(9, vt::t(0));
  EXPECT_EQ(panic_message([&] { (void)reduce_value_types(env, missing); }), "no entry found for key");
  // Passing an instruction that is no reduction breaks the precondition of the function and panics
  // as well.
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
  // The read has two axes of distinct tags, so apart from the subtraction and the element kind
  // nothing in it can fail.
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
  // The value subtracted must fit the element type: 4 signed bits reach from -8 to 7, so 7 passes
  // and 8 fails, and for 8 bits -128 passes and 128 fails. Other types refuse a subtraction
  // altogether, even of 0. Float64 fails because a read has to be lowerable to f32 or i32.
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
    // The slide replaces W by its frame and window axes. A stride on the frame tag is therefore
    // valid, while the later one on W itself no longer finds its axis.
    r.strides.push_back({*W.frame_tag(), 2});
    cases.push_back({r, "ok"});
    r.strides.push_back({W, 2});
    cases.push_back({r, "axis should be contained in the given shape"});
  }
  {
    auto r = read_of<StaticForm>({{W, 10}});
    // The list is cleared between the cases so that one step at a time is at fault. The slide
    // message names the tag, the padding message does not.
    r.paddings.push_back({C, 1, 1, element::PadValue::zero()});
    cases.push_back({r, "axis should be contained in the given shape"});
    r.paddings.clear();
    r.slides.push_back({C, 3});
    cases.push_back({r, "axis(C_1) should be contained in the given shape"});
    r.slides.clear();
    // A tile adds a new axis, so its tag must not be in the shape already. The input has a W,
    // which makes the tag a duplicate.
    r.tiles.push_back({W, 2});
    cases.push_back({r, "all axis tags should be unique"});
  }
  {
    // The read asks for a tensor to subtract, but the loop below passes nullptr, meaning that
    // there is none.
    auto r = with_sub(ElementKind::RawInt8, S{S::Tensor{}});
    cases.push_back({r, "Condition failed: `!self.has_subtraction_tensor()`"});
  }
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read.check(nullptr)), c.expected);
}

TEST(ReadCheck, SubtractionTensorCases) {
  const auto W = tag("W"), C = tag("C");
  // The main read stays the same for the whole test. The cases vary the second read, whose data is
  // to be subtracted from it.
  auto main = read_of<StaticForm>({{W, 4}, {C, 2}}, ElementKind::RawInt8);
  main.subtraction = Subtraction{Subtraction::Tensor{}};
  const auto sub_of = [&](ElementKind kind) { return read_of<StaticForm>({{W, 4}, {C, 2}}, kind); };
  struct Case {
    Read sub;
    std::string expected;
  };
  // The element type is tested in two steps: it must be one of the two raw kinds, then equal to
  // that of the main read. Float32 fails at the first step, and RawInt4 passes it and fails at the
  // second.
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
    // The output of the second read is compared with the input of the main read. The tile adds T=2
    // to the output, so the shapes differ.
    auto s = sub_of(ElementKind::RawInt8);
    s.tiles.push_back({tag("T"), 2});
    cases.push_back({s, "&subtraction_tensor.output_shape() (" + base::debug_string(s.output_shape()) +
                            ") != self.input_shape() (" + base::debug_string(main.input.shape) + ")"});
  }
  {
    // These steps are refused for being there, not for their effect: a padding of 0 and 0 and a
    // stride of 1 change no size and fail all the same. Each is cleared before the next is added,
    // so a case has a single cause.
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

// Walks the kernel from its reads to its write: the grouping of the reads, the einsum, the vector
// program, then the comparison of the last result with the write. Blocks that alter one kernel
// several times store a copy in the list after each change, so later edits leave the earlier cases
// alone.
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
  // The write takes C=4 of Float32, exactly what a plain read produces, so a single plain read
  // passes without any middle stage.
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
  // A read that subtracts a tensor expects it in the read that follows, so it cannot be the last
  // one. A fixed subtraction is reserved for the inputs of an einsum, and the last case has none.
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
    // The einsum takes the first two inputs. The third read lies outside it and therefore may not
    // have a subtraction, even though the kernel does have an einsum.
    k.reads = {plain(), plain(), sub_read(S{S::Single{1}})};
    cases.push_back({k, "Only ein_ops inputs can have zero point"});
    k.reads = {plain(), plain()};
    cases.push_back({k, "ok"});
  }
  {
    // Int8 reads deliver RawInt32, whereas the einsum declares Int32. The kinds must be identical;
    // an equal width is not enough.
    const auto i32 = et(ElementKind::Int32);
    auto k = kernel({plain(ElementKind::Int8), plain(ElementKind::Int8)});
    k.ein_ops = ein_ops_over({{C, 4}}, ElementKind::Int32, {});
    cases.push_back({k, "Type mismatch between Read output and EinOps input: &read_output_type (RawInt32) != "
                        "einops_input_type (" + base::debug_string(i32) + ")"});
  }
  {
    // Without an einsum each of the two reads is an input of the program, but the program declares
    // one. Dropping a read makes the counts agree.
    auto k = kernel({plain(), plain()});
    k.vector_ops = vector_ops::VectorOps{vt::defs({0}), {vt::inst(1, vt::identity(vt::t(0)))}};
    cases.push_back({k, "input_descriptors.len() (2) != vector_ops.inputs.len() (1)"});
    k.reads = {plain()};
    cases.push_back({k, "ok"});
  }
  {
    auto k = kernel({plain()});
    // The read produces Float32, so a write that takes Float16 does not fit. The stored type is
    // not involved in this comparison.
    k.write.input.element_type = et(ElementKind::Float16);
    cases.push_back({k, "&self.write.input().element_type (Float16) != &output.element_type (Float32)"});
  }
  {
    // The read delivers C and W, and W=2 is not trivial, so it has to appear in the input of the
    // write, which holds C alone.
    auto k = kernel({read_of<StaticForm>({{C, 4}, {W, 2}})});
    cases.push_back({k, "self.write.input().shape.iter_non_trivial_tags().collect_vec() (" +
                            base::debug_string(std::vector<AxisTag>{C}) +
                            ") != output.shape.iter_non_trivial_tags().collect_vec() (" +
                            base::debug_string(std::vector<AxisTag>{C, W}) + ")"});
  }
  {
    // Only the tags of the sizes other than 1 are compared, then the write.
    auto k = kernel({read_of<StaticForm>({{C, 16}})});
    // The read yields C=16 and the write takes C=8 beside N=1. Both sides come down to the one tag
    // C, so they match. The next case fails in the write check, which shows that it runs after
    // this comparison.
    k.write = {desc<StaticForm>({{N, 1}, {C, 8}}), desc<StaticForm>({{C, 8}})};
    cases.push_back({k, "ok"});
    k.write.output.element_type = et(ElementKind::Float64);
    cases.push_back({k, "unsupported type: f64"});
  }
  for (const auto& c : cases) EXPECT_EQ(error_of(c.kernel.type_check()), c.expected);

  // Groups keep the order of the reads.
  const auto k = kernel({sub_read(S{S::Tensor{}}), plain(ElementKind::RawInt8), plain()});
  // The first read subtracts a tensor and so claims the second as its partner. Three reads thus
  // form two groups. The groups hold pointers into k.reads, which must not be resized or destroyed
  // while they are in use.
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
  // Without an einsum the three reads give one descriptor apiece.
  EXPECT_EQ(k.input_descriptors()->size(), 3U);
  k.ein_ops = ein_ops_over({{C, 4}, {K, 3}}, ElementKind::Float32, {K});
  // The einsum consumes the first two reads and puts its own result in front: C=4, with K summed
  // away. The third read follows with its output type, Int8 widened to RawInt32.
  const auto d = *k.input_descriptors();
  ASSERT_EQ(d.size(), 2U);
  EXPECT_EQ(d[0], desc<StaticForm>({{C, 4}}));
  EXPECT_EQ(d[1], desc<StaticForm>({{C, 4}}, ElementKind::RawInt32));
}

// -- The input and output match ------------------------------------------------------

template <class F>
void expect_io_matches() {
  // Sets up one read of 2 x 3 elements and a write of 4, then offers tensors with other tags or
  // sizes. Tensors are given by pointer, so the locals must stay alive until the last call.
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
  // An input fits when its element count and type agree: X=6 is accepted for H=2, W=3 although no
  // tag is shared. The output tensor of type Int8 has the right count of 4 and fails on its type
  // alone. A surplus input is reported by count, not as a mismatch.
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
  // 2^40 times 2^40 is 2^80, which would wrap to 0 in 64 bits. The check returns an error that
  // names the descriptor instead of comparing a wrapped volume.
  const std::uint64_t big = std::uint64_t{1} << 40;
  k.reads = {read_of<StaticForm>({{tag("H"), big}, {tag("W"), big}})};
  const tensor::TensorLike t(shape::Shape(Forms<StaticForm>::shape({{tag("X"), 6}})), et(ElementKind::Float32));
  const std::vector<const tensor::TensorLike*> in{&t};
  EXPECT_EQ(error_of(k.verify_io(in, t)),
            "the volume of the descriptor (" + k.reads[0].input.text() + ") overflows");
}

}  // namespace
}  // namespace npu::kernels::rule_tests

namespace npu::kernels::rule_tests {
namespace {

// -- Tactic kernels -----------------------------------------------------------------

using vector_ops::BinaryOp;
using vector_ops::LocalReduceOp;
using vector_ops::ReduceAxes;

// A tactic kernel whose write stores what its stages produce, unchanged.
template <class F>
TacticKernelT<F> tactic(TacticKind kind, std::vector<ReadT<F>> reads,
                        std::optional<vector_ops::VectorOps> program = std::nullopt) {
  // Needs at least one read. Without a program the write takes the output of the first read; with
  // one it takes the type computed for the program. Anything that changes the output of these
  // stages afterwards calls for a new build, or the write no longer matches.
  TacticKernelT<F> k;
  k.kind = kind;
  k.inner.reads = std::move(reads);
  k.inner.vector_ops = std::move(program);
  TensorDescriptorT<F> out = k.inner.reads[0].output_descriptor();
  if (k.inner.vector_ops) {
    // The result is dereferenced unchecked, so the reads must form valid groups.
    const auto inputs = *k.inner.input_descriptors();
    std::vector<vector_ops::ValueType> types;
    for (const auto& d : inputs) types.push_back({shape::Shape(d.shape), d.element_type});
    const auto result = k.inner.vector_ops->output_type(types);
    // If the program cannot be typed, the write keeps the output of the first read and the failure
    // is left for verify() to report.
    if (result) {
      // The two forms rebuild their tagged shape through different functions, and the result has a
      // different type, so the choice must be made at compile time.
      if constexpr (std::is_same_v<F, StaticForm>) {
        out = {*shape::tagged_shape::try_from_shape(result->shape), result->element_type};
      } else {
        out = {*shape::dynamic_tagged_shape::try_from_shape(result->shape), result->element_type};
      }
    }
  }
  // The same descriptor on both sides means that the write neither converts nor reshapes.
  k.inner.write = {out, out};
  return k;
}

// Sums over the axis labelled W. The axis is named by tag, so its position in the operand does not
// matter.
vector_ops::Instruction reduce_w(std::uint64_t def, std::uint64_t operand) {
  return vt::inst(def, vt::reduce(LocalReduceOp::LocalReduceAddF, ReduceAxes(ReduceAxes::Tag{{"W"}}), vt::t(operand)));
}
vector_ops::Instruction add(std::uint64_t def, std::uint64_t lhs, std::uint64_t rhs) {
  return vt::inst(def, vt::binary(BinaryOp::AddF, vt::t(lhs), vt::t(rhs)));
}

// The rules tested here look at the labels of the batch axes, so the other numbers of the keys
// stay the same throughout.
shape::SparsityPattern sparse_over(std::vector<std::string> batch_labels) {
  shape::patterns::Sparse sparse{shape::ValidPattern(base::Unit<"NonZero">{}), {}, std::nullopt};
  for (auto& l : batch_labels) sparse.batch_axes.push_back({axis::AxisTagLabel(l), 0, 4, 4});
  return shape::SparsityPattern(std::move(sparse));
}

// Collects named cases for each tactic kind and runs verify() on them in one loop at the end.
// Kernels that pass the rule of interest but lack a later stage are expected to fail with the
// message about that stage.
template <class F>
void expect_tactic_rules() {
  using H = Forms<F>;
  const auto C = tag("C"), W = tag("W"), N = tag("N");
  struct Case {
    std::string name;
    TacticKernelT<F> kernel;
    std::string expected;
  };
  std::vector<Case> cases;
  const auto two = [&](ElementKind a, ElementKind b) {
    return std::vector<ReadT<F>>{read_of<F>({{C, 4}}, a), read_of<F>({{C, 4}}, b)};
  };
  // Element types, the einsum-by-DPE kind: the next rule shows the pair passed.
  cases.push_back({"dpe f32/i9", tactic<F>(TacticKind::EinsumByDpe, two(ElementKind::Float32, ElementKind::RawInt9)),
                   "EinsumByDpe should have ein_ops"});
  cases.push_back({"dpe i8/bf16", tactic<F>(TacticKind::EinsumByDpe, two(ElementKind::Int8, ElementKind::Bfloat16)),
                   "EinsumByDpe should have ein_ops"});
  // RawInt9 is accepted beside Float32 above but not paired with itself, so the rule judges the
  // two types together and not one at a time.
  cases.push_back({"dpe i9/i9", tactic<F>(TacticKind::EinsumByDpe, two(ElementKind::RawInt9, ElementKind::RawInt9)),
                   "unsupported input/filter element types for EinsumByDpe"});
  cases.push_back({"dpe one read", tactic<F>(TacticKind::EinsumByDpe, std::vector<ReadT<F>>{read_of<F>({{C, 4}})}),
                   "EinsumByDpe requires at least two inputs"});
  cases.push_back({"operation", tactic<F>(TacticKind::TensorOperation, two(ElementKind::Float32, ElementKind::Float32)),
                   "ok"});
  // Tiles of the einsum-by-VE kind: the product may not exceed 3.
  const auto tiled = [&](TacticKind kind, std::vector<std::uint64_t> sizes, std::size_t on = 0) {
    // Puts the given tile sizes on the read chosen by on, with the tags T, U and so on. Distinct
    // letters keep the tiles clear of the rule that tags must be unique.
    auto reads = two(ElementKind::Float32, ElementKind::Float32);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      reads[on].tiles.push_back({tag(std::string(1, static_cast<char>('T' + i))), H::size(sizes[i])});
    }
    return tactic<F>(kind, std::move(reads));
  };
  // 3 * 1 is 3, the largest product allowed, so the check moves on to the missing program. A
  // product of 0 passes as well, 2 * 2 = 4 does not, and having no tile at all is a separate
  // error.
  cases.push_back({"ve tiles 3x1", tiled(TacticKind::EinsumByVe, {3, 1}), "EinsumByVe should have vector_ops"});
  cases.push_back({"ve tile 0", tiled(TacticKind::EinsumByVe, {0}), "EinsumByVe should have vector_ops"});
  cases.push_back({"ve tiles 2x2", tiled(TacticKind::EinsumByVe, {2, 2}), "Currently unsupported tile size"});
  cases.push_back({"ve no tile", tiled(TacticKind::EinsumByVe, {}), "EinsumByVe should have tile"});
  cases.push_back({"reduce tile on first", tiled(TacticKind::ReduceByVe, {2}), "ReduceByVe should not have tile"});
  // A tile is forbidden on the first read but not on the second, so this kernel gets as far as the
  // missing program.
  cases.push_back({"reduce tile on second", tiled(TacticKind::ReduceByVe, {2}, 1), "ReduceByVe should have vector_ops"});
  // Sparsity: the subset rule first, then each read's steps in order.
  {
    auto reads = two(ElementKind::Float32, ElementKind::Float32);
    reads[0].paddings.push_back({C, H::size(1), H::size(1), element::PadValue::zero()});
    auto k = tactic<F>(TacticKind::TensorOperation, reads);
    // No read has an axis labelled Z, so the label set of the pattern is not contained in that of
    // the reads.
    k.sparsity = sparse_over({"Z"});
    cases.push_back({"sparse subset", k, "Condition failed: `sparse_axis_labels.is_subset(&read_labels)`"});
    reads[0].paddings.clear();
    reads[0].strides.push_back({tag("C"), H::size(1)});
    reads[1].strides.push_back({tag("C"), H::size(2)});
    // Gives the second read a further axis of size 4, copied from C of the first read and then
    // retagged as W. That makes W a known label which no step touches, while C is strided.
    reads[1].input.shape.inner.push_back(reads[0].input.shape.inner[0]);
    reads[1].input.shape.inner[1].tag = W;
    // The reads have changed, so the kernel is built anew. That also resets the sparsity, which
    // has to be set again.
    k = tactic<F>(TacticKind::TensorOperation, reads);
    k.sparsity = sparse_over({"W"});
    cases.push_back({"sparse other label", k, "ok"});
    k.sparsity = sparse_over({"C"});
    cases.push_back({"sparse strided", k, "sparse axis should not be strided"});
  }
  // Interleaving wants one same-shape binary and no reduction.
  {
    const std::vector<ReadT<F>> reads{read_of<F>({{C, 4}, {W, 2}}), read_of<F>({{C, 4}, {W, 2}})};
    // Values 0 and 1 stand for the two reads, and the addition defines value 2. With equal shapes
    // and no reduction this is the one arrangement here that interleaving accepts.
    cases.push_back({"interleaving", tactic<F>(TacticKind::Interleaving, reads, vector_ops::VectorOps{vt::defs({0, 1}), {add(2, 0, 1)}}), "ok"});
    cases.push_back({"interleaving reduce",
                     tactic<F>(TacticKind::Interleaving, reads, vector_ops::VectorOps{vt::defs({0, 1}), {add(2, 0, 1), reduce_w(3, 2)}}),
                     "Interleaving TacticKernel: there should be no reduce instruction"});
    // A single read with a unary operation leaves the program without a binary instruction, where
    // exactly one is required.
    cases.push_back({"interleaving no binary",
                     tactic<F>(TacticKind::Interleaving, {reads[0]}, vector_ops::VectorOps{vt::defs({0}), {vt::inst(1, vt::unary(vector_ops::UnaryOp::Exp, vt::t(0)))}}),
                     "Interleaving TacticKernel: there should be exactly one binary instruction"});
    cases.push_back({"interleaving no program", tactic<F>(TacticKind::Interleaving, reads),
                     "Interleaving should have vector_ops"});
    // Reductions: at least one; the mainstream may not be the smaller.
    cases.push_back({"reduce", tactic<F>(TacticKind::ReduceByVe, reads, vector_ops::VectorOps{vt::defs({0, 1}), {add(2, 0, 1), reduce_w(3, 2)}}), "ok"});
    cases.push_back({"reduce none", tactic<F>(TacticKind::ReduceByVe, reads, vector_ops::VectorOps{vt::defs({0, 1}), {add(2, 0, 1)}}),
                     "there should be at least one reduce instruction"});
    // A substream whose tags are not among the mainstream's, nor the reverse.
    const std::vector<ReadT<F>> apart{read_of<F>({{C, 4}}), read_of<F>({{W, 1}})};
    const auto reduce_c = vt::inst(3, vt::reduce(LocalReduceOp::LocalReduceAddF, ReduceAxes(ReduceAxes::Tag{{"C"}}), vt::t(2)));
    cases.push_back({"reduce apart", tactic<F>(TacticKind::ReduceByVe, apart, vector_ops::VectorOps{vt::defs({0, 1}), {add(2, 0, 1), reduce_c}}),
                     "all non-reduce instructions should be elementwise instruction"});
    // The first operand holds 4 elements and the second 4 * 2 = 8. The first is the mainstream and
    // may not be the smaller one.
    const std::vector<ReadT<F>> smaller{read_of<F>({{C, 4}}), read_of<F>({{C, 4}, {W, 2}})};
    cases.push_back({"mainstream smaller", tactic<F>(TacticKind::ReduceByVe, smaller, vector_ops::VectorOps{vt::defs({0, 1}), {add(2, 0, 1), reduce_w(3, 2)}}),
                     "vector_ops mainstream input volume should be greater than or equal to substream input volume"});
  }
  // Elementwise: the axes of a size other than 1 in any order.
  {
    auto k = tactic<F>(TacticKind::Elementwise, std::vector<ReadT<F>>{read_of<F>({{N, 1}, {C, 8}, {W, 4}})});
    // The read gives N=1, C=8, W=4 and the output stores W=4, C=8. Dropping the size of 1 and
    // sorting makes them equal, so a transposition still counts as elementwise.
    k.inner.write.output = desc<F>({{W, 4}, {C, 8}});
    cases.push_back({"elementwise reordered", k, "ok"});
    auto strided = read_of<F>({{C, 8}, {W, 4}});
    // The stride cuts W from 4 to 2, so the input and output of the kernel really differ: C=8, W=4
    // against C=8, W=2.
    strided.strides.push_back({W, H::size(2)});
    k = tactic<F>(TacticKind::Elementwise, std::vector<ReadT<F>>{strided});
    using Axis = typename decltype(strided.input.shape.inner)::value_type;
    // The axes were listed with C before W, which is already the sorted order that the message
    // uses.
    const std::vector<Axis> in{strided.input.shape.inner[0], strided.input.shape.inner[1]};
    const std::vector<Axis> out{k.inner.write.output.shape.inner[0], k.inner.write.output.shape.inner[1]};
    cases.push_back({"elementwise differ", k,
                     "Elementwise TacticKernel: input and output shapes should be same: "
                     "self.input_tensors()[0].shape.iter().filter(|x| x.size !=\nT::one()).cloned().sorted()."
                     "collect::<Vec<_>>() (" + base::debug_string(in) +
                         ") != self.output_tensor().shape.iter().filter(|x| x.size !=\nT::one()).cloned().sorted()."
                         "collect::<Vec<_>>() (" + base::debug_string(out) + ")"});
  }
  // A type-check failure comes under the kernel's table.
  {
    auto k = tactic<F>(TacticKind::TensorOperation, two(ElementKind::Float32, ElementKind::Float32));
    // Changed after the build on purpose, so that the write no longer fits the Float32 that the
    // stages deliver.
    k.inner.write.input.element_type = et(ElementKind::Float16);
    const auto r = k.verify();
    // If this fails, the helper returns here and the collected cases below are not run.
    ASSERT_FALSE(r);
    // The message on top is the table of the kernel, and the rule that was broken is found among
    // the causes. error_of() would show the table alone.
    EXPECT_EQ(r.error().message(), k.inner.table_text());
    EXPECT_EQ(r.error().cause_messages(),
              std::vector<std::string>{"&self.write.input().element_type (Float16) != &output.element_type (Float32)"});
  }
  // Several cases share an expected message, so the name is what identifies a failing one.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.kernel.verify()), c.expected) << c.name;
}

TEST(TacticRules, StaticCases) { expect_tactic_rules<StaticForm>(); }
TEST(TacticRules, SymbolicCases) { expect_tactic_rules<SymbolicForm>(); }

TEST(TacticRules, TileProducts) {
  // A static product that wraps is refused, not taken modulo 2^64.
  auto k = tactic<StaticForm>(TacticKind::EinsumByVe, std::vector<Read>{read_of<StaticForm>({{tag("C"), 4}})});
  // 2^32 * 2^32 is 2^64, which wraps to 0. A product of 0 is within the limit, so without overflow
  // detection this kernel would pass the tile rule.
  k.inner.reads[0].tiles = {{tag("T"), std::uint64_t{1} << 32}, {tag("U"), std::uint64_t{1} << 32}};
  // Built again from the tiled reads, so that the write matches their new output.
  k = tactic<StaticForm>(TacticKind::EinsumByVe, k.inner.reads);
  EXPECT_EQ(error_of(k.verify()), "Currently unsupported tile size");
  // A lone variable cannot be placed below 3.
  auto s = tactic<SymbolicForm>(TacticKind::EinsumByVe, std::vector<SymRead>{read_of<SymbolicForm>({{tag("C"), 4}})});
  // The limit needs a product known to be at most 3. Nothing bounds n, so the kernel is refused
  // with the same message as a product that is too large.
  s.inner.reads[0].tiles = {{tag("T"), SymExpr::var("n")}};
  s = tactic<SymbolicForm>(TacticKind::EinsumByVe, s.inner.reads);
  EXPECT_EQ(error_of(verify_sym_tactic_kernel(s)), "Currently unsupported tile size");
}

}  // namespace
}  // namespace npu::kernels::rule_tests
