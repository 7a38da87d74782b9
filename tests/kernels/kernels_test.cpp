/*
 * Checks how kernel descriptions derive their shapes, print as tables and texts, and travel
 * through JSON. Most shape and table cases are templates over the static and the symbolic form,
 * with Forms<F> turning plain numbers into the sizes of the form under test, so one list of
 * expectations serves both. Two sample kernels feed the table and storage tests: a bare one with
 * two reads and a write, and one built on top of it that fills in the other stages. Reader tests
 * compare exact error texts, so a change of wording in a reader shows up here.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"
#include "npu/vector_ops/testing/programs.hpp"

namespace npu::kernels {
namespace {

using axis::AxisTag;
using element::ElementKind;
using element::ElementType;
using npu::testing::panic_message;
using npu::testing::read;
using npu::testing::read_error;
using symbolic::SymExpr;

// The display text of a tag ends in its stride, so tag("W") appears as W_1 in the expected texts.
AxisTag tag(std::string_view label, std::uint64_t stride = 1) { return AxisTag::label_stride_of(label, stride); }
// A quantized kind with an empty quantization record.
ElementType et(ElementKind kind) {
  return element::is_quantized_kind(kind) ? ElementType::quantized(kind, element::QuantizationInfo{})
                                          : ElementType::plain(kind);
}

// The helpers of one form: sizes given as numbers become constants in the
// symbolic form, a name a variable.
template <class F>
struct Forms;
template <>
struct Forms<StaticForm> {
  static std::uint64_t size(std::uint64_t n) { return n; }
  static shape::TaggedShape shape(std::vector<std::pair<AxisTag, std::uint64_t>> axes) {
    shape::TaggedShape s;
    for (auto& [t, n] : axes) s.inner.push_back({t, n});
    return s;
  }
};
template <>
struct Forms<SymbolicForm> {
  // Constants are signed 64-bit, hence the cast. A size above 2^63 - 1 would turn negative, so
  // tests near the upper limit of the unsigned range use the static form.
  static SymExpr size(std::uint64_t n) { return SymExpr::constant(static_cast<std::int64_t>(n)); }
  static shape::DynamicTaggedShape shape(std::vector<std::pair<AxisTag, std::uint64_t>> axes) {
    shape::DynamicTaggedShape s;
    for (auto& [t, n] : axes) s.inner.push_back({t, size(n)});
    return s;
  }
};

template <class F>
ReadT<F> read_of(std::vector<std::pair<AxisTag, std::uint64_t>> axes, ElementKind kind = ElementKind::Float32) {
  // Just the input descriptor is filled in. Callers append the paddings, slides, strides and tiles
  // they want to test.
  ReadT<F> r;
  r.input = {Forms<F>::shape(std::move(axes)), et(kind)};
  return r;
}

// Sizes of the output shape with their tag texts: "W/f_1=8".
template <class Shape>
std::vector<std::string> axes_text(const Shape& s) {
  // display_string gives a plain count and a constant expression the same text, which is what lets
  // the static and symbolic cases share their expected lists.
  std::vector<std::string> out;
  for (const auto& a : s.inner) out.push_back(base::display_string(a.tag) + "=" + base::display_string(a.size));
  return out;
}

using Texts = std::vector<std::string>;

// Runs one set of reads through output_shape() in the form F. The steps apply in a fixed order
// whatever the order of the push_back calls: padding, slide, stride, tile. Axes keep their input
// order, a slide puts a frame axis and a window axis in the place of the axis it names, and tiles
// are appended.
template <class F>
void expect_read_shapes() {
  using H = Forms<F>;
  const auto W = tag("W");
  const auto C = tag("C");
  struct Case {
    ReadT<F> read;
    Texts axes;
  };
  std::vector<Case> cases;
  {
    // A window of 3 over 10 fits at 10 + 1 - 3 = 8 positions. The window axis follows its frame
    // axis directly, and C passes through untouched.
    auto r = read_of<F>({{W, 10}, {C, 4}});
    r.slides.push_back({W, H::size(3)});
    cases.push_back({r, {"W/f_1=8", "W/w_1=3", "C_1=4"}});
  }
  {
    // Padding comes before the slide: 1 + 10 + 1 = 12, then 12 + 1 - 3 = 10 frames.
    auto r = read_of<F>({{W, 10}});
    r.paddings.push_back({W, H::size(1), H::size(1), element::PadValue::zero()});
    r.slides.push_back({W, H::size(3)});
    cases.push_back({r, {"W/f_1=10", "W/w_1=3"}});
  }
  {
    // A stride rounds up: 10 / 4 gives 3, because the last, partial step still yields an element.
    // A step of 1 keeps the size of 4.
    auto r = read_of<F>({{W, 10}, {C, 4}});
    r.strides.push_back({W, H::size(4)});
    r.strides.push_back({C, H::size(1)});
    cases.push_back({r, {"W_1=3", "C_1=4"}});
  }
  {
    // A stride may name the frame axis of a slide; tiles come last, in order.
    auto r = read_of<F>({{W, 10}, {C, 4}});
    r.slides.push_back({W, H::size(3)});
    // After the slide W is split into frame and window, so the stride has to name the frame tag.
    // The 8 frames become 8 / 2 = 4, while the window axis keeps its 3.
    r.strides.push_back({*W.frame_tag(), H::size(2)});
    r.tiles.push_back({tag("T"), H::size(2)});
    r.tiles.push_back({tag("U"), H::size(5)});
    cases.push_back({r, {"W/f_1=4", "W/w_1=3", "C_1=4", "T_1=2", "U_1=5"}});
  }
  cases.push_back({read_of<F>({{W, 10}, {C, 4}}), {"W_1=10", "C_1=4"}});
  for (const auto& c : cases) EXPECT_EQ(axes_text(c.read.output_shape()), c.axes);

  // The axis exists and is found here, but its tag has stride 2, and a slide accepts stride 1
  // only. The failure is a panic, not a returned error.
  auto bad = read_of<F>({{tag("W", 2), 10}});
  bad.slides.push_back({tag("W", 2), H::size(3)});
  EXPECT_EQ(panic_message([&] { (void)bad.output_shape(); }),
            "slide axis should have stride 1 (axis: " + base::display_string(tag("W", 2)) + ")");
  // A step that names an axis the input lacks panics with the text of the missing tag.
  auto missing = read_of<F>({{W, 10}});
  missing.strides.push_back({C, H::size(2)});
  EXPECT_EQ(panic_message([&] { (void)missing.output_shape(); }), "no axis tagged C_1");
  // A broadcast tag cannot be slid over: it is reported as absent although the input holds an axis
  // with that very tag.
  auto unlabelled = read_of<F>({{AxisTag::broadcast(), 10}});
  unlabelled.slides.push_back({AxisTag::broadcast(), H::size(3)});
  EXPECT_EQ(panic_message([&] { (void)unlabelled.output_shape(); }), "no axis tagged Broadcast");

  // A read widens its elements: the narrow float kinds listed become Float32, while Int8 and Bool
  // become RawInt32. Later stages must therefore be described with the output type of the read,
  // not with its input type.
  const std::pair<ElementKind, ElementKind> types[] = {{ElementKind::Float16, ElementKind::Float32},
                                                       {ElementKind::Bfloat16, ElementKind::Float32},
                                                       {ElementKind::Int8, ElementKind::RawInt32},
                                                       {ElementKind::Bool, ElementKind::RawInt32}};
  for (const auto& [in, out] : types) {
    EXPECT_EQ(read_of<F>({{W, 2}}, in).output_descriptor().element_type, et(out));
  }
}

TEST(ReadShapes, BothForms) {
  expect_read_shapes<StaticForm>();
  expect_read_shapes<SymbolicForm>();
}

TEST(ReadShapes, SymbolicFrameIsSimplified) {
  SymRead r;
  r.input = {shape::DynamicTaggedShape{{{tag("W"), SymExpr::var("n")}}}, et(ElementKind::Float32)};
  r.slides.push_back({tag("W"), SymExpr::constant(3)});
  // The frame size is built as (n + 1) - 3. The constants are folded on construction, so the text
  // shows -2 + n and not the unfolded steps.
  EXPECT_EQ(r.output_shape().inner[0].size, SymExpr::sub(SymExpr::add_int(SymExpr::var("n"), 1), SymExpr::constant(3)));
  EXPECT_EQ(base::display_string(r.output_shape().inner[0].size), "(-2 + n)");
}

TEST(ReadShapes, StaticArithmeticIsChecked) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto W = tag("W");
  // (2^64 - 2) + 1 + 1 is 2^64, one past the range. The static form panics here instead of
  // wrapping to a tiny size.
  auto pad = read_of<StaticForm>({{W, kMax - 1}});
  pad.paddings.push_back({W, 1, 1, element::PadValue::zero()});
  EXPECT_EQ(panic_message([&] { (void)pad.output_shape(); }), "attempt to add with overflow");
  auto stride = read_of<StaticForm>({{W, kMax}});
  stride.strides.push_back({W, 2});
  // kMax is odd, so half of it rounds up to kMax / 2 + 1 = 2^63. Rounding up through size + step -
  // 1 would overflow for this size, so the division must reach the result another way.
  EXPECT_EQ(stride.output_shape().inner[0].size, kMax / 2 + 1);
  // A step of zero reaches the division and panics there.
  stride.strides[0].step = 0;
  EXPECT_EQ(panic_message([&] { (void)stride.output_shape(); }), "attempt to divide by zero");
  // A window of size + 1 leaves an empty frame; a larger one has none.
  auto slide = read_of<StaticForm>({{W, 4}});
  // 4 + 1 - 5 is 0. The 1 has to be added before the window is subtracted, since 4 - 5 would
  // already underflow. With a window of 6 the result would be -1, which is the panic below.
  slide.slides.push_back({W, 5});
  EXPECT_EQ(slide.output_shape().inner[0].size, 0u);
  slide.slides[0].window = 6;
  EXPECT_EQ(panic_message([&] { (void)slide.output_shape(); }), "attempt to subtract with overflow");
}

// -- Kernel table --------------------------------------------------------------------

template <class F>
TensorKernelT<F> two_reads() {
  // Describes a 2x3 by 3x4 product: both reads share K, and the write holds M and N. The einsum
  // and vector stages stay unset, so the table has rows for the reads and the write alone. The
  // write turns Float32 into Bfloat16 so that its two rows can be told apart.
  TensorKernelT<F> k;
  k.reads.push_back(read_of<F>({{tag("M"), 2}, {tag("K"), 3}}));
  k.reads.push_back(read_of<F>({{tag("K"), 3}, {tag("N"), 4}}, ElementKind::RawInt8));
  k.write = {{Forms<F>::shape({{tag("M"), 2}, {tag("N"), 4}}), et(ElementKind::Float32)},
             {Forms<F>::shape({{tag("M"), 2}, {tag("N"), 4}}), et(ElementKind::Bfloat16)}};
  return k;
}

template <class F>
TensorKernelT<F> full_kernel(std::string mul_source, std::string source) {
  using H = Forms<F>;
  // Adds a subtraction and one step of each sort to the second read, then the two middle stages.
  // For that read N goes 4 + 1 + 2 = 7, then 7 + 1 - 3 = 5 frames of 3, and K goes from 3 to 2
  // under the stride of 2.
  auto k = two_reads<F>();
  auto& r = k.reads[1];
  r.subtraction = Subtraction(Subtraction::Single{-8});
  r.paddings.push_back({tag("N"), H::size(1), H::size(2), element::PadValue::zero()});
  r.slides.push_back({tag("N"), H::size(3)});
  r.strides.push_back({tag("K"), H::size(2)});
  r.tiles.push_back({tag("T"), H::size(2)});
  // The einsum input is written out by hand, with K still 3, and is not derived from the strided
  // read. The table and the stored form take it as given. The inner text belongs to the reduction,
  // the outer one to the multiplication.
  k.ein_ops = EinOpsT<F>{{{H::shape({{tag("M"), 2}, {tag("K"), 3}, {tag("N"), 4}}), et(ElementKind::Float32)},
                          {tag("K")},
                          ReduceOp::Add,
                          std::move(source)},
                         std::move(mul_source)};
  using namespace vector_ops::testing;
  // Value 0 is the input of the program and instruction 1 defines value 1, the numbers that the
  // table prints as %0 and %1.
  k.vector_ops = vector_ops::VectorOps{defs({0}), {inst(1, unary(vector_ops::UnaryOp::Exp, t(0)))}};
  return k;
}

TEST(KernelTable, TwoReadsGiveSixRows) {
  // A stage without steps takes two rows, its input and its output, and leaves the first cell of
  // the second row blank. The widest cell sets the column width: the raw_i32 row has 44
  // characters, plus a space on either side, hence 46 dashes.
  const std::string expected =
      "+----------+----------------------------------------------+\n"
      "| INPUT[0] | shape: [M_1=2, K_1=3], element_type: f32     |\n"
      "+----------+----------------------------------------------+\n"
      "|          | shape: [M_1=2, K_1=3], element_type: f32     |\n"
      "+----------+----------------------------------------------+\n"
      "| INPUT[1] | shape: [K_1=3, N_1=4], element_type: raw_i8  |\n"
      "+----------+----------------------------------------------+\n"
      "|          | shape: [K_1=3, N_1=4], element_type: raw_i32 |\n"
      "+----------+----------------------------------------------+\n"
      "| Write    | shape: [M_1=2, N_1=4], element_type: f32     |\n"
      "+----------+----------------------------------------------+\n"
      "|          | shape: [M_1=2, N_1=4], element_type: bf16    |\n"
      "+----------+----------------------------------------------+";
  EXPECT_EQ(two_reads<StaticForm>().to_table().rows(), 6u);
  EXPECT_EQ(two_reads<StaticForm>().table_text(), expected);
}

TEST(KernelTable, EveryStageInBothForms) {
  // Joins the two cells of a row with a bar, so that the expected lists do not depend on column
  // widths or borders.
  const auto rows = [](const auto& k) {
    std::vector<std::string> out;
    // The table is kept in a local because a temporary could die before the loop runs if
    // row_cells() refers into it.
    const auto table = k.to_table();
    for (const auto& row : table.row_cells()) out.push_back(row[0].text + " | " + row[1].text);
    return out;
  };
  // A read lists its steps between the input and output rows, in the order in which they take
  // effect, and a read without subtraction has no sub row. The VectorOps row has an empty text and
  // is followed by its instruction, whose text keeps its trailing newline.
  const Texts static_rows = {
      "INPUT[0] | shape: [M_1=2, K_1=3], element_type: f32",
      " | shape: [M_1=2, K_1=3], element_type: f32",
      "INPUT[1] | shape: [K_1=3, N_1=4], element_type: raw_i8",
      " | sub: Single(-8)",
      " | pad N_1, (1, 2), Zero",
      " | slide N_1, 3",
      " | stride K_1, 2",
      " | tile T_1, 2",
      " | shape: [K_1=2, N/f_1=5, N/w_1=3, T_1=2], element_type: raw_i32",
      "EinOps | shape: [M_1=2, K_1=3, N_1=4], element_type: f32",
      " | (mul source: a * b)",
      " | reduce: + K_1      // sum over k",
      "VectorOps | ",
      "#0 | %1 = exp %0\n",
      "Write | shape: [M_1=2, N_1=4], element_type: f32",
      " | shape: [M_1=2, N_1=4], element_type: bf16"};
  EXPECT_EQ(rows(full_kernel<StaticForm>("a * b", "sum over k")), static_rows);
  Texts sym_rows = static_rows;
  for (auto& row : sym_rows) {
    // The forms differ in the word Dynamic before the bracket and nowhere else. The search text is
    // 8 characters long, which is the length replaced.
    if (row.find("shape: [") != std::string::npos) row.replace(row.find("shape: ["), 8, "shape: Dynamic[");
  }
  EXPECT_EQ(rows(full_kernel<SymbolicForm>("a * b", "sum over k")), sym_rows);
  // Without the sources the einsum stage shows two rows, the reduce row no
  // comment.
  const auto bare = rows(full_kernel<StaticForm>("", ""));
  // The multiplication row disappears, so 16 rows become 15 and the reduce row moves up from index
  // 11 to 10.
  EXPECT_EQ(bare.size(), static_rows.size() - 1);
  EXPECT_EQ(bare[10], " | reduce: + K_1");
}

// -- Stored forms and texts ----------------------------------------------------------------

TEST(KernelReaders, ErrorsAndVariants) {
  struct Case {
    std::string json;
    std::string read;  // the error text, or "<read>"
  };
  // The prefix stops right before the value of the subtraction. Each case supplies that value and
  // the brace that closes the read.
  const std::string sub = R"({"input":{"shape":{"inner":[]},"element_type":"Float32"},"paddings":[],"slides":[],"strides":[],"tiles":[],"subtraction":)";
  // A variant with content cannot be given by name alone, and 2147483648 is 2^31, one past a
  // signed 32-bit value. The content of a variant without payload is ignored, so the 0 after
  // Tensor is accepted. Double needs at least two values, and a third one is tolerated.
  const Case subtraction_cases[] = {
      {sub + R"("Single"})", "field errors (subtraction: missing enum variant content)"},
      {sub + R"({"Single":2147483648}})", "field errors (subtraction: value is out of bounds)"},
      {sub + R"({"Single":-8}})", "<read>"},
      {sub + R"({"Tensor":0}})", "<read>"},
      {sub + R"({"None":1,"Tensor":0}})", "<read>"},
      {sub + R"({"Double":{"values":[1],"axis":0}}})",
       "field errors (subtraction: field errors (values: invalid value (an array of length 2 expected)))"},
      {sub + R"({"Double":{"values":[1,2,3],"axis":0}}})", "<read>"},
  };
  for (const auto& c : subtraction_cases) EXPECT_EQ(read_error<Read>(c.json), c.read) << c.json;
  // With two variant keys in the object the first one decides, so this reads as None and not as
  // Tensor.
  EXPECT_EQ(read<Read>(sub + R"({"None":1,"Tensor":0}})")->subtraction, Subtraction(Subtraction::None{}));
  EXPECT_EQ(read<Read>(sub + R"({"Tensor":0}})")->subtraction, Subtraction(Subtraction::Tensor{}));
}

TEST(KernelReaders, RecordsNamesAndPayloads) {
  const std::string descriptor = R"({"shape":{"inner":[]},"element_type":"Float32"})";
  const std::string write = R"({"input":)" + descriptor + R"(,"output":)" + descriptor + "}";
  const std::string kernel = R"({"reads":[],"ein_ops":null,"vector_ops":null,"write":)" + write + "}";
  // Ends before the mode, so a case has to close both the reduction and the object around it.
  const std::string reduce_head = R"({"reduce":{"input":)" + descriptor + R"(,"axes":[],"source":"","mode":)";
  struct Case {
    std::string read;
    std::string expected;
  };
  // An optional stage may be null but may not be left out: the first case fails on the absent
  // vector_ops. The third fails because the static form takes plain unsigned numbers and refuses a
  // variable as a window. Nested errors name the path field by field, without the index of the
  // list element.
  const Case kernels[] = {
      {R"({"reads":[],"ein_ops":null,"write":)" + write + "}",
       "field errors (vector_ops: missing field)"},
      {kernel, "<read>"},
      {R"({"reads":[{"input":)" + descriptor +
           R"(,"subtraction":"None","paddings":[],"strides":[],"tiles":[],"slides":[{"axis":"Broadcast","window":{"Var":"n"}}]}],"ein_ops":null,"vector_ops":null,"write":)" +
           write + "}",
       "field errors (reads: field errors (slides: field errors (window: invalid value (unsigned integer expected))))"},
      {"[]", "invalid value (object expected)"},
  };
  for (const auto& c : kernels) EXPECT_EQ(read_error<TensorKernel>(c.read), c.expected) << c.read;
  // Variant names are case-sensitive, so max is unknown where Max is read. A variant without
  // payload may be written as a bare name or as an object with null.
  const Case ein_ops[] = {
      {reduce_head + R"({"Max":null}},"mul_source":""})", "<read>"},
      {reduce_head + R"("max"},"mul_source":""})", "field errors (reduce: field errors (mode: unknown enum variant))"},
      {reduce_head + R"("Mul"},"mul_source":7})", "field errors (mul_source: invalid value (string expected))"},
  };
  for (const auto& c : ein_ops) EXPECT_EQ(read_error<EinOps>(c.read), c.expected) << c.read;
  EXPECT_EQ(read<EinOps>(reduce_head + R"({"Max":null}},"mul_source":""})")->reduce.mode, ReduceOp::Max);

  const std::string tactic_head = R"({"inner":)" + kernel + R"(,"sparsity":"None","kind":)";
  // When several fields are absent the reader names them together instead of stopping at the
  // first.
  const Case tactics[] = {
      {tactic_head + R"("EinsumByVe"})", "<read>"},
      {tactic_head + R"({"EinsumByVe":null}})", "<read>"},
      {tactic_head + R"("einsumbyve"})", "field errors (kind: unknown enum variant)"},
      {tactic_head + "5}", "field errors (kind: invalid value (enum variant expected))"},
      {R"({"inner":)" + kernel + "}", "field errors (kind: missing field, sparsity: missing field)"},
  };
  for (const auto& c : tactics) EXPECT_EQ(read_error<TacticKernel>(c.read), c.expected) << c.read;
  EXPECT_EQ(read<TacticKernel>(tactic_head + R"({"EinsumByVe":null}})")->kind, TacticKind::EinsumByVe);

  // The dummy index is a signed 32-bit number: 2^31 is refused and -2^31 is accepted. Sparse axes
  // are unsigned, so -1 is out of bounds there, while a gather dimension of -1 draws no complaint.
  const Case rewriters[] = {
      {R"({"SparseSelect":{"indices":[3],"axis":0,"dummy_index":2147483648,"index_group_size":4}})",
       "field errors (dummy_index: value is out of bounds)"},
      {R"({"SparseSelect":{"indices":[3],"axis":0,"dummy_index":-2147483648,"index_group_size":4}})", "<read>"},
      {R"({"GatherI32":{"dim":-1}})", "field errors (sparse_grad: missing field)"},
      {R"("GatherI32")", "missing enum variant content"},
      {R"({"ValidCount":{"valid_count_tensors":[1],"sparse_axes":[-1]}})", "field errors (sparse_axes: value is out of bounds)"},
  };
  for (const auto& c : rewriters) EXPECT_EQ(read_error<ModelRewriterOp>(c.read), c.expected) << c.read;
  const auto select = read<ModelRewriterOp>(R"({"SparseSelect":{"indices":[3],"axis":0,"dummy_index":-1,"index_group_size":4}})");
  // Guards the dereference below. The reference s points into select, which has to outlive it.
  ASSERT_TRUE(select);
  const auto& s = select->get<rewriter::SparseSelect>();
  // The stored text names neither the tile size nor the ratio. Unlike the missing fields above,
  // these two fall back to defaults: 1, and a sorted ratio of 0.5 and 0.15.
  EXPECT_EQ(s.valid_count_tile_size, 1u);
  EXPECT_EQ(s.sparse_ratio, (shape::SparseRatio{0.5F, 0.15F, true}));
  // Payload-free variants read from a bare name. TypeEmulationCastOut needs an object even though
  // its scope may be empty, and a cast without the scope field is an error.
  const Case compressions[] = {
      {R"("FpToFxp")", "<read>"},
      {R"({"FpToFxp":null})", "<read>"},
      {R"("TypeEmulationCastOut")", "missing enum variant content"},
      {R"({"TypeEmulationCastIn":{"cast_type":"Float8e4m3"}})", "field errors (scope: missing field)"},
      {"7", "invalid value (enum variant expected)"},
  };
  for (const auto& c : compressions) EXPECT_EQ(read_error<ModelCompressionOp>(c.read), c.expected) << c.read;
}

TEST(KernelTexts, StepsSubtractionsAndPayloads) {
  const PaddingT<StaticForm> pad{tag("W"), 1, 2, element::PadValue::zero()};
  EXPECT_EQ(step_text(pad), "pad W_1, (1, 2), Zero");
  // Symbolic amounts print as expressions inside the same pattern, and a custom pad value prints
  // in hexadecimal: 255 is 0xff.
  EXPECT_EQ(step_text(PaddingT<SymbolicForm>{tag("W"), SymExpr::var("n"), SymExpr::constant(0), element::PadValue::custom(255)}),
            "pad W_1, (n, 0), Custom(0xff)");
  EXPECT_EQ(step_text(SlideT<StaticForm>{tag("W"), 3}), "slide W_1, 3");
  EXPECT_EQ(step_text(StrideT<StaticForm>{tag("W"), 4}), "stride W_1, 4");
  EXPECT_EQ(step_text(TileT<StaticForm>{tag("T"), 2}), "tile T_1, 2");
  const std::pair<Subtraction, std::string> subs[] = {
      {Subtraction(Subtraction::None{}), "sub: None"},
      {Subtraction(Subtraction::Single{-8}), "sub: Single(-8)"},
      {Subtraction(Subtraction::Double{{1, 2}, 0}), "sub: Double{values=[1,2],axis=0}"},
      {Subtraction(Subtraction::Tensor{}), "sub: Tensor"}};
  for (const auto& [sub, text] : subs) EXPECT_EQ(base::display_string(sub), text);

  TacticKernel tactic{two_reads<StaticForm>(), TacticKind::EinsumByDpe, shape::SparsityPattern(base::Unit<"None">{})};
  // A tactic without sparsity prints its kind alone, with no sparsity line. Passing true appends
  // the table of the inner kernel.
  EXPECT_EQ(tactic.text(), "kind: EinsumByDpe\n");
  EXPECT_EQ(tactic.text(true), "kind: EinsumByDpe\n" + tactic.inner.table_text());
  const shape::ShapeKey key{axis::AxisTagLabel("W"), 0, 16, 16};
  tactic.sparsity = shape::SparsityPattern(shape::patterns::Sparse{shape::ValidPattern(shape::patterns::Linear{key}), {}, 3});
  EXPECT_EQ(tactic.text(), "kind: EinsumByDpe\nsparsity: " + base::display_string(tactic.sparsity) + "\n");

  // The initializers are positional, in the order in which the fields are printed. The second
  // payload has a value-initialized ratio of 0.0, 0.0 and false, which is not the default that the
  // JSON reader fills in.
  const std::pair<ModelRewriterOp, std::string> rewriters[] = {
      {ModelRewriterOp(rewriter::SparseSelect{{tensor::TensorIndex{3}}, 1, -1, 4, 1, {0.5F, 0.15F, true}}),
       "SparseSelect\n indices: [TensorIndex(3)]\n axis: 1\n dummy_index: -1\n index_group_size: 4\n"
       " valid_count_tile_size: 1\n sparse_ratio: SparseRatio { mean: 0.5, sigma: 0.15, sorted: true }"},
      {ModelRewriterOp(rewriter::SymSparseSelect{{}, 0, 0, SymExpr::var("g"), 2, {}}),
       "SymSparseSelect\n indices: []\n axis: 0\n dummy_index: 0\n index_group_size: g\n"
       " valid_count_tile_size: 2\n sparse_ratio: SparseRatio { mean: 0.0, sigma: 0.0, sorted: false }"},
      {ModelRewriterOp(rewriter::GatherI32{-1, false}), "GatherI32\n - dim: -1\n - sparse_grad: false"},
      {ModelRewriterOp(rewriter::ValidCount{{tensor::TensorIndex{2}}, {0, 1}}),
       "ValidCount\n - valid_count_tensors: [TensorIndex(2)]\n - sparse_axes: [0, 1]"}};
  for (const auto& [payload, text] : rewriters) EXPECT_EQ(base::display_string(payload), text);
  const std::pair<ModelCompressionOp, std::string> compressions[] = {
      {ModelCompressionOp(compression::TypeEmulationCastIn{et(ElementKind::Float8e4m3), "s"}),
       "TypeEmulationCastIn\n cast_type: f8_e4\n scope: Some(\"s\")"},
      {ModelCompressionOp(compression::TypeEmulationCastOut{}), "TypeEmulationCastOut\n scope: None"},
      {ModelCompressionOp(ModelCompressionOp::FpToFxp{}), "FpToFxp"},
      {ModelCompressionOp(ModelCompressionOp::Fp32ToFp8e4{}), "Fp32ToFp8e4"}};
  for (const auto& [payload, text] : compressions) EXPECT_EQ(base::display_string(payload), text);
}

TEST(EinOpsCheck, RulesInOrderAndTheReducedDescriptor) {
  const auto M = tag("M");
  const auto K = tag("K");
  const auto N = tag("N");
  const auto einsum = [&](std::vector<std::pair<AxisTag, std::uint64_t>> axes, std::vector<AxisTag> reduced,
                          ReduceOp mode = ReduceOp::Add, ElementKind kind = ElementKind::Float32) {
    return EinOps{{{Forms<StaticForm>::shape(std::move(axes)), et(kind)}, std::move(reduced), mode, ""}, ""};
  };
  // Takes any einsum type with a check(), so the static and symbolic cases share it. Unlike the
  // shape functions, check() returns its failure.
  const auto checked = [](const auto& e) {
    const auto r = e.check();
    return r ? std::string("ok") : r.error().message();
  };
  // Each reduced tag uses up one input axis: K twice fails with a single K axis and passes with
  // two. An empty list of reduced tags is valid. The tag made from label text alone has no stride
  // and is refused. The kind matters beyond its width, since RawInt32 may be reduced and Int32 may
  // not.
  const std::pair<EinOps, std::string> cases[] = {
      {einsum({{M, 2}, {K, 3}, {N, 4}}, {K}), "ok"},
      {einsum({{M, 2}, {K, 3}, {N, 4}}, {}), "ok"},
      {einsum({{M, 2}, {K, 3}}, {K}, ReduceOp::Mul), "DPE allows only add and max for reducing"},
      {einsum({{AxisTag::from_label_text("M"), 2}, {K, 3}}, {K}), "axis_tag should be label_stride"},
      {einsum({{M, 2}, {K, 3}}, {N}), "reduced tags should exist"},
      {einsum({{M, 2}, {K, 3}}, {K, K}), "reduced tags should exist"},
      {einsum({{K, 2}, {K, 3}}, {K, K}), "ok"},
      {einsum({{M, 2}, {K, 3}}, {K}, ReduceOp::Max, ElementKind::Int32), "unsupported element type for reduce"},
      {einsum({{M, 2}, {K, 3}}, {K}, ReduceOp::Max, ElementKind::RawInt32), "ok"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(checked(e), text) << base::display_string(e.reduce.input.shape);
  // Reducing drops K and leaves the order of the other axes and the element type alone.
  const auto reduced = einsum({{M, 2}, {K, 3}, {N, 4}}, {K}).reduce.output_descriptor();
  EXPECT_EQ(reduced, (TensorDescriptor{Forms<StaticForm>::shape({{M, 2}, {N, 4}}), et(ElementKind::Float32)}));
  // Asking for the reduced descriptor without a successful check() panics when a reduced tag is
  // not among the axes.
  EXPECT_EQ(panic_message([&] { (void)einsum({{M, 2}}, {K}).reduce.output_descriptor(); }), "invalid index");
  SymEinOps sym{{{Forms<SymbolicForm>::shape({{M, 2}, {K, 3}}), et(ElementKind::Float32)}, {K}, ReduceOp::Add, ""}, ""};
  EXPECT_EQ(checked(sym), "ok");
  EXPECT_EQ(sym.reduce.output_descriptor().shape, Forms<SymbolicForm>::shape({{M, 2}}));
  EXPECT_EQ(to_tensor(reduced).shape, shape::Shape(reduced.shape));
}

// Writes a value, reads it back and writes it again. Comparing the second text as well as the
// value also catches a difference that equality of the type might overlook.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = base::to_json(value);
  const auto back = read<T>(text);
  // A failed ASSERT leaves this helper, not the calling test, so the remaining payloads are still
  // tried. It also protects the dereferences that follow.
  ASSERT_TRUE(back) << text << ": " << back.error().text();
  EXPECT_EQ(*back, value) << text;
  EXPECT_EQ(base::to_json(*back), text);
}

TEST(KernelStoredForms, EveryPayloadReadsBackEqual) {
  expect_round_trip(two_reads<StaticForm>());
  expect_round_trip(two_reads<SymbolicForm>());
  expect_round_trip(full_kernel<StaticForm>("m", "s"));
  expect_round_trip(full_kernel<SymbolicForm>("m", "s"));
  const shape::ShapeKey key{axis::AxisTagLabel("W"), 0, 16, 16};
  const shape::SparsityPattern patterns[] = {
      shape::SparsityPattern(base::Unit<"None">{}),
      shape::SparsityPattern(shape::patterns::Sparse{shape::ValidPattern(shape::patterns::Linear{key}), {key}, 3})};
  // Walks the tactic kinds by number, 0 to 5, pairing each with both sparsity patterns. A kind
  // with a higher number is not covered unless the bound is raised.
  for (std::uint8_t k = 0; k < 6; ++k) {
    for (const auto& p : patterns) expect_round_trip(TacticKernel{full_kernel<StaticForm>("", ""), TacticKind(k), p});
  }
  expect_round_trip(SymTacticKernel{full_kernel<SymbolicForm>("", ""), TacticKind::ReduceByVe, patterns[1]});
  for (const auto& r : {ModelRewriterOp(rewriter::SparseSelect{{tensor::TensorIndex{3}}, 1, -1, 4, 2, {0.25F, 0.5F, false}}),
                        ModelRewriterOp(rewriter::SymSparseSelect{{}, 0, 0, SymExpr::var("g"), 1, {}}),
                        ModelRewriterOp(rewriter::GatherI32{-1, true}),
                        ModelRewriterOp(rewriter::ValidCount{{tensor::TensorIndex{2}}, {0, 1}})}) {
    expect_round_trip(r);
  }
  for (const auto& c : {ModelCompressionOp(compression::TypeEmulationCastIn{et(ElementKind::Float8e4m3), "s"}),
                        ModelCompressionOp(compression::TypeEmulationCastOut{}),
                        ModelCompressionOp(ModelCompressionOp::FpToFxp{}),
                        ModelCompressionOp(ModelCompressionOp::Fp32ToFp8e4{})}) {
    expect_round_trip(c);
  }
  // The symbolic form writes a size as a symbolic expression.
  EXPECT_NE(base::to_json(full_kernel<SymbolicForm>("", "")), base::to_json(full_kernel<StaticForm>("", "")));
}

}  // namespace
}  // namespace npu::kernels
