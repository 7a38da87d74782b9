/*
 * Table-driven checks of expected_output_shapes for tensors whose sizes are plain integers. A row
 * pairs an operator with the sizes of its inputs and either the output sizes it must give or the
 * exact error text. The run helper turns a row into a TensorMap plus a list of input indices,
 * calls the rule and compares. Tensors that an operator names in its own fields live in the same
 * map, at indices kept apart from the inputs. Cases that a row cannot express, such as an absent
 * input, a limit on the output count and a sweep over the whole operator fixture, build their maps
 * by hand.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/shape_rules.hpp"
#include "npu/aten/testing/aten_ops_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/element/element_type.hpp"

namespace npu::aten {
namespace {

using base::debug_string;
using element::ElementKind;
using element::ElementType;
using tensor::TensorIndex;
using tensor::TensorLike;
using tensor::TensorMap;
using OptTensors = std::vector<std::optional<TensorIndex>>;
using Expect = std::variant<std::vector<SizeList>, std::string>;

// 2^63 still fits in 64 bits, but twice it does not. The Cat row adds two of these and the View
// row multiplies one by 2, so both reach exactly 2^64, one past the largest value.
constexpr std::uint64_t kBig = std::uint64_t{1} << 63;

// The element type is fixed at Float32 because the rows compare sizes alone. An empty list makes a
// rank 0 tensor, which is not the same as a tensor with a size of 0.
TensorLike tensor_of(SizeList sizes) {
  return TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}),
                                ElementType::plain(ElementKind::Float32));
}

// The inputs are tensors 0, 1, ...; the field tensors (Cat, IndexTensor)
// are tensors 10, 11, ...
struct Case {
  AtenOperator op;
  // The position in this list is the tensor's index in the map. An empty outer list means no
  // inputs, while a single empty inner list means one input of rank 0.
  std::vector<SizeList> inputs;
  // The alternative held decides what is checked: a vector means success with one size list per
  // output, and a string means failure with exactly that message. An empty vector is a success
  // with no outputs, as in the UnbindCopyInt row over an axis of size 0.
  Expect expect;
  // Entry i is stored at index 10 + i, where t(i) points. A row may name a t(v) that has no entry
  // here to provoke the lookup error: t(5) without a sixth entry gives "no tensor exists for 15".
  std::vector<SizeList> fields = {};
};

// The offset of 10 keeps field tensors clear of the inputs, which count up from 0, as long as a
// row has at most ten inputs. With more, an input and a field would share an index.
TensorIndex t(std::uint64_t v) { return TensorIndex{10 + v}; }

// Checks the rows in order. The ASSERT macros return from this function, so a row that succeeds
// where it should fail, or the reverse, ends its table and leaves the later rows unchecked. A mere
// mismatch of sizes or text uses EXPECT and lets the loop go on.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new map for each row keeps tensors of an earlier row from answering a lookup that this row
    // expects to fail.
    TensorMap map;
    std::vector<TensorIndex> inputs;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      map.insert(TensorIndex{i}, tensor_of(c.inputs[i]));
      inputs.push_back(TensorIndex{i});
    }
    for (std::size_t i = 0; i < c.fields.size(); ++i) map.insert(t(i), tensor_of(c.fields[i]));
    // The optional fourth argument, a limit on the number of outputs, is left at its default here;
    // OutputCountFromASizeIsBoundedByTheOperator passes it.
    const auto got = expected_output_shapes(c.op, inputs, map);
    // Rows carry no name, so the printed operator and input sizes are what identifies a failing
    // one.
    const auto what = debug_string(c.op) + " on " + debug_string(c.inputs);
    if (const auto* sizes = std::get_if<std::vector<SizeList>>(&c.expect)) {
      // This has to be an ASSERT because the next line dereferences the result. The error text
      // after it is evaluated only when the check fails, which is when an error exists.
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      EXPECT_EQ(*got, *sizes) << what;
    } else {
      ASSERT_FALSE(got.has_value()) << what << " gave " << debug_string(*got);
      // The whole text is compared, so rewording a message in the rules means changing the rows
      // that quote it.
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expect)) << what;
    }
  }
}

// A bare brace list gives the variant in Case no type to choose by, so expected sizes pass through
// here to become a vector. For example, out({{}}) is one output of rank 0, and out({{2}, {2}}) is
// two outputs.
std::vector<SizeList> out(std::initializer_list<SizeList> lists) { return lists; }
// Shorthand for integer scalars. The rows that expect "should be an integer" spell out floating or
// boolean scalars instead, since even 0.0 and 1.0 are refused by kind and not by value.
AtenScalar i(std::int64_t v) { return AtenScalar::integer(v); }
using IntList = std::vector<std::int64_t>;

// Broadcasting lines sizes up from the right and stretches only a 1: {3, 1} with {4} gives {3, 4},
// and {0} with {1} gives {0}, but {0} with {3} is refused. For the reductions, an empty axis list
// and no axis list differ: over {2, 3}, SumDimIntList with an empty list keeps {2, 3}, while
// nullopt reduces everything to rank 0. Operators such as MaxDim give two outputs of the same
// size.
TEST(AtenShapeRules, ElementwiseReductionCreationProducts) {
  // Kept in a variable because its row needs it twice: as the operator under test and inside the
  // expected message, which quotes the operator's debug text with its fields.
  const ops::Full full_with_input{{2}, i(1), {}};
  // Arange lengths are the span divided by the step, rounded up: 0 to 10 by 3 visits 0, 3, 6 and
  // 9, so 4, and 10 to 0 by -3 also gives 4. The span from the lowest to the highest int64 is 2^64
  // - 1, which fits only as an unsigned value, so it must not be computed in signed arithmetic.
  // Cat adds up the sizes on its axis, counting a negative axis from the end: {2, 3} and {4, 3}
  // give {6, 3} on axis 0 and {2, 6} on axis -1.
  run({
      // A, and the arity.
      {ops::Relu{}, {{2, 3}}, out({{2, 3}})},
      {ops::Nonzero{}, {{4, 0}}, out({{4, 0}})},
      {ops::Relu{}, {{2}, {2}}, "could not convert slice to array"},
      {ops::Relu{}, {}, "could not convert slice to array"},
      // B.
      {ops::AddTensor{}, {{3, 1}, {4}}, out({{3, 4}})},
      {ops::MulTensor{}, {{0}, {1}}, out({{0}})},
      {ops::MulTensor{}, {{}, {2, 3}}, out({{2, 3}})},
      {ops::SubTensor{}, {{0}, {3}}, "incompatible shapes: [0],  [3]"},
      {ops::AddTensor{}, {{2, 3}, {3, 2}}, "incompatible shapes: [2, 3],  [3, 2]"},
      {ops::WhereSelf{}, {{2, 1}, {1, 3}, {1}}, out({{2, 3}})},
      {ops::WhereSelf{}, {{2}, {3}, {1}}, "incompatible shapes: [2],  [3], [1]"},
      {ops::WhereSelf{}, {{2}, {2}}, "could not convert slice to array"},
      // C.
      {ops::Mean{}, {{2, 3}, {4}}, out({{}})},
      {ops::Max{}, {}, out({{}})},
      {ops::ScalarTensor{}, {}, out({{}})},
      {ops::ScalarTensor{}, {{1}}, "Input tensors of `Aten::ScalarTensor` must be empty"},
      // D.
      {ops::Full{{2, 3}, i(1), {}}, {}, out({{2, 3}})},
      {ops::Full{{2, -3}, i(1), {}}, {}, "out of range integral type conversion attempted"},
      {full_with_input, {{2}}, "Input tensors of `" + debug_string(AtenOperator(full_with_input)) + "` must be empty"},
      {ops::Randperm{5, {}}, {{7}}, out({{5}})},
      {ops::Randperm{-1, {}}, {}, "out of range integral type conversion attempted"},
      {ops::Arange{i(5), {}}, {}, out({{5}})},
      {ops::ArangeStartStep{i(0), i(10), i(3), {}}, {}, out({{4}})},
      {ops::ArangeStartStep{i(10), i(0), i(-3), {}}, {}, out({{4}})},
      {ops::ArangeStartStep{i(3), i(3), i(-1), {}}, {}, out({{0}})},
      {ops::ArangeStartStep{i(std::numeric_limits<std::int64_t>::min()), i(std::numeric_limits<std::int64_t>::max()),
                            i(1), {}},
       {},
       out({{std::numeric_limits<std::uint64_t>::max()}})},
      {ops::ArangeStartStep{AtenScalar::floating(0.0), i(10), i(1), {}}, {}, "start should be an integer"},
      {ops::ArangeStart{i(0), AtenScalar::boolean(true), {}}, {}, "end should be an integer"},
      {ops::ArangeStartStep{i(0), i(10), AtenScalar::floating(1.0), {}}, {}, "step should be an integer"},
      {ops::ArangeStartStep{i(0), i(10), i(0), {}}, {}, "arange step should not be 0"},
      {ops::ArangeStartStep{i(0), i(10), i(-1), {}}, {}, "arange length is negative: start 0, end 10, step -1"},
      // E.
      {ops::MaxDim{1, false}, {{2, 3}}, out({{2}, {2}})},
      {ops::MinDim{-1, true}, {{2, 3}}, out({{2, 1}, {2, 1}})},
      {ops::AnyDim{0, false}, {{}}, "index 0 is out of range 0"},
      {ops::Argmax{std::nullopt, false}, {{2, 3}}, out({{}})},
      {ops::Argmin{std::nullopt, true}, {{2, 3}}, out({{1, 1}})},
      {ops::Argmax{0, false}, {{2, 3}}, out({{3}})},
      // F.
      {ops::SumDimIntList{IntList{}, false, {}}, {{2, 3}}, out({{2, 3}})},
      {ops::SumDimIntList{IntList{}, true, {}}, {{2, 3}}, out({{2, 3}})},
      {ops::SumDimIntList{std::nullopt, false, {}}, {{2, 3}}, out({{}})},
      {ops::SumDimIntList{IntList{-1}, true, {}}, {{2, 3}}, out({{2, 1}})},
      {ops::Amax{{0, 2}, false}, {{2, 3, 4}}, out({{3}})},
      {ops::VarMeanCorrection{std::nullopt, std::nullopt, false}, {{2, 3}}, out({{}, {}})},
      {ops::MeanDim{IntList{0, 0}, false, {}}, {{2}}, "reduction axis 0 is repeated beyond the rank 0 of [2]"},
      {ops::MeanDim{IntList{2}, false, {}}, {{2, 3}}, "index 2 is out of range 2"},
      // G.
      {ops::Mm{}, {{2, 3}, {3, 4}}, out({{2, 4}})},
      {ops::Mm{}, {{2, 3}, {4, 5}}, "lhs_shape[1] (3) != rhs_shape[0] (4)"},
      {ops::Mm{}, {{2, 3, 4}, {3, 4}}, "lhs_shape.len() (3) != 2 (2)"},
      {ops::Mm{}, {{2, 3}, {3}}, "rhs_shape.len() (1) != 2 (2)"},
      {ops::Bmm{}, {{8, 2, 3}, {8, 3, 4}}, out({{8, 2, 4}})},
      {ops::Bmm{}, {{8, 2, 3}, {7, 3, 4}}, "lhs_shape[0] (8) != rhs_shape[0] (7)"},
      {ops::Bmm{}, {{8, 2, 3}, {8, 4, 4}}, "lhs_shape[2] (3) != rhs_shape[1] (4)"},
      // H.
      {ops::Cat{{t(0), t(1)}, 0}, {}, out({{6, 3}}), {{2, 3}, {4, 3}}},
      {ops::Cat{{t(0), t(1)}, -1}, {}, out({{2, 6}}), {{2, 3}, {4, 3}}},
      {ops::Cat{{t(0)}, 0}, {{2, 3}}, "Input tensors of `Aten::Cat` must be empty", {{2, 3}}},
      {ops::Cat{{}, 0}, {}, "Cat tensors should not be empty"},
      {ops::Cat{{t(0), t(5)}, 0}, {}, "no tensor exists for 15", {{2, 3}}},
      {ops::Cat{{t(0), t(1)}, 1}, {}, "Cat tensor 1 has 1 dimensions, fewer than the concatenation axis 1 needs",
       {{2, 3}, {4}}},
      {ops::Cat{{t(0), t(1)}, 0}, {}, "Cat size sum overflows 64 bits", {{kBig}, {kBig}}},
      // P.
      {ops::Copy{}, {{2, 3}, {3}}, out({{2, 3}})},
      {ops::Copy_{}, {{3}, {2, 3}}, "incompatible shape: [3], [2, 3]"},
      {ops::SliceScatter{}, {{4, 5}, {9}}, out({{4, 5}})},
      // Q and the twins.
      {ops::Addmm{}, {{2, 3}, {2, 4}, {4, 3}}, "not yet implemented"},
      {ops::NativeLayerNorm{}, {{2, 3}}, "not yet implemented"},
      {ops::SymView{}, {{2, 3}}, "internal error: entered unreachable code"},
  });
}

// The run helper inserts a tensor for each input it lists, so an input absent from the map needs
// its own test. Relu gets the one input it wants, which lets the call pass the arity check and
// fail at the lookup, with the index in the message.
TEST(AtenShapeRules, MissingInputTensor) {
  TensorMap map;
  const TensorIndex inputs[] = {TensorIndex{4}};
  const auto got = expected_output_shapes(ops::Relu{}, inputs, map);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no tensor exists for 4");
}

// A single -1 in View is inferred from the element count: {2, 3, 4} holds 24, so {4, -1} gives {4,
// 6}, and {-1, 5} fails because 5 does not divide 24. The sizes {-2, -12} also multiply to 24, yet
// are refused for being negative. Splitting an axis of 10 by 3 gives 3, 3, 3 and a shorter last
// piece of 1.
TEST(AtenShapeRules, ViewsIndexingSplitting) {
  // Slice bounds are optional, and nullopt stands for the axis's own end. Negative bounds count
  // from the end and the result is clamped: on an axis of 5, a start of -1 leaves 1 entry, -10 to
  // 10 leaves all 5, and a start of 3 with an end of 1 leaves 0.
  const auto opt = [](std::int64_t v) { return std::optional<std::int64_t>(v); };
  // IndexTensor broadcasts its index tensors together and puts the result in place of the axes
  // they index. Over {5, 6, 7}, a nullopt followed by indices of {2, 3} and {3} keeps the 5 and
  // replaces the 6 and 7 by {2, 3}. Indices of {4} on axes 0 and 2 leave only the 6, giving {4,
  // 6}. Axes past the end of the list are kept, so one index of {4} gives {4, 6, 7}.
  run({
      {ops::View{{4, -1}}, {{2, 3, 4}}, out({{4, 6}})},
      {ops::View{{-1, -1}}, {{2, 3, 4}}, "View size should have at most one value of -1"},
      {ops::ViewCopy{{5, 5}}, {{2, 3, 4}},
       "View size should have the same number of elements as the input tensor: input_size (24) != "
       "size.iter().copied().product::<i64>() as usize (25)"},
      {ops::View{{24}}, {{2, 3, 4}}, out({{24}})},
      {ops::View{{1}}, {{}}, out({{1}})},
      {ops::View{{-1, 0}}, {{2, 0}},
       "View size cannot infer -1: input_size (0) is not a multiple of the other sizes' product (0)"},
      {ops::View{{-1, 5}}, {{2, 3, 4}},
       "View size cannot infer -1: input_size (24) is not a multiple of the other sizes' product (5)"},
      {ops::View{{-2, -12}}, {{2, 3, 4}}, "out of range integral type conversion attempted"},
      {ops::View{{-1}}, {{kBig, 2}}, "View input volume overflows 64 bits"},
      {ops::Expand{{2, -1, 4}, false}, {{3, 1}}, out({{2, 3, 4}})},
      {ops::ExpandCopy{{4}, false}, {{3, 1}}, "Expand size has 1 entries, fewer than the input's 2 dimensions"},
      {ops::Permute{{1, 0}}, {{2, 3}}, out({{3, 2}})},
      {ops::Permute{{1}}, {{2, 3}}, out({{3, 0}})},
      {ops::PermuteCopy{{2, 0}}, {{2, 3}}, "Permute dims entry 2 is outside 0..2"},
      {ops::Permute{{-1, 0}}, {{2, 3}}, "Permute dims entry -1 is outside 0..2"},
      {ops::Permute{{0, 1, 2}}, {{2, 3}}, "Permute dims has 3 entries, more than the input's 2 dimensions"},
      {ops::TCopy{}, {{2}}, out({{2}})},
      {ops::TCopy{}, {{2, 3}}, out({{3, 2}})},
      {ops::TCopy{}, {{}}, "TCopy input should have 1 or 2 dimensions"},
      {ops::TransposeCopyInt{0, -1}, {{2, 3, 4}}, out({{4, 3, 2}})},
      {ops::Unsqueeze{-1}, {{2, 3}}, out({{2, 3, 1}})},
      {ops::Unsqueeze{2}, {{2, 3}}, out({{2, 3, 1}})},
      {ops::UnsqueezeCopy{0}, {{2, 3}}, out({{1, 2, 3}})},
      {ops::SqueezeDims{{0, -1}}, {{1, 3, 1}}, out({{3}})},
      {ops::SqueezeDims{{1, 1}}, {{2, 1}}, "SqueezeDims axis 1 is repeated beyond the rank 1"},
      {ops::SqueezeDim{1}, {{2, 3}}, out({{2, 3}})},
      {ops::SqueezeCopyDim{1}, {{2, 1}}, out({{2}})},
      {ops::SelectInt{1, 7}, {{2, 3, 4}}, out({{2, 4}})},
      {ops::SelectCopyInt{0, 0}, {{}}, "index 0 is out of range 0"},
      {ops::SliceTensor{0, opt(-1), std::nullopt, 1}, {{5}}, out({{1}})},
      {ops::SliceTensor{0, opt(3), opt(1), 1}, {{5}}, out({{0}})},
      {ops::SliceTensor{0, std::nullopt, std::nullopt, 2}, {{5}}, out({{3}})},
      {ops::SliceCopyTensor{0, opt(-10), opt(10), 1}, {{5}}, out({{5}})},
      {ops::SliceTensor{0, std::nullopt, std::nullopt, 0}, {{5}}, "Slice step should not be 0"},
      {ops::SliceTensor{0, std::nullopt, std::nullopt, -1}, {{5}}, "out of range integral type conversion attempted"},
      {ops::SliceTensor{0, std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::max()}, {{5}}, out({{1}})},
      {ops::IndexTensor{OptTensors{std::nullopt, t(0), t(1)}}, {{5, 6, 7}}, out({{5, 2, 3}}), {{2, 3}, {3}}},
      {ops::IndexTensor{OptTensors{t(0), std::nullopt, t(1)}}, {{5, 6, 7}}, out({{4, 6}}), {{4}, {4}}},
      {ops::IndexTensor{OptTensors{t(0)}}, {{5, 6, 7}}, out({{4, 6, 7}}), {{4}}},
      {ops::IndexTensor{std::nullopt}, {{5, 6, 7}}, out({{5, 6, 7}})},
      {ops::IndexTensor{OptTensors{std::nullopt, std::nullopt}}, {{5, 6, 7}}, "incompatible shapes: []"},
      {ops::IndexTensor{OptTensors{t(0), t(1)}}, {{5, 6, 7}}, "incompatible shapes: [[2, 3], [4]]", {{2, 3}, {4}}},
      {ops::IndexTensor{OptTensors{t(0), t(0)}}, {{5}}, "IndexTensor has 2 indices, more than the input's 1 dimensions",
       {{2}}},
      {ops::IndexTensor{OptTensors{t(3)}}, {{5}}, "no tensor exists for 13"},
      {ops::Topk{2, -1, true, true}, {{3, 5}}, out({{3, 2}, {3, 2}})},
      {ops::Topk{-2, -1, true, true}, {{3, 5}}, "out of range integral type conversion attempted"},
      {ops::Sort{9, false}, {{3, 5}}, out({{3, 5}, {3, 5}})},
      {ops::IndexSelect{0}, {{5, 4}, {3}}, out({{3, 4}})},
      {ops::IndexSelect{0}, {{5, 4}, {}}, "IndexSelect index should have at least 1 dimension"},
      {ops::Gather{1, false}, {{5, 4}, {2, 2}}, out({{2, 2}})},
      {ops::SplitWithSizes{{2, 3}, 0}, {{5, 4}}, out({{2, 4}, {3, 4}})},
      {ops::SplitWithSizesCopy{{9}, 0}, {{5, 4}}, out({{9, 4}})},
      {ops::SplitWithSizes{{-1}, 0}, {{5, 4}}, "out of range integral type conversion attempted"},
      {ops::SplitCopyTensor{3, 0}, {{10}}, out({{3}, {3}, {3}, {1}})},
      {ops::SplitCopyTensor{5, 0}, {{10}}, out({{5}, {5}})},
      {ops::SplitCopyTensor{0, 0}, {{10}}, "SplitCopyTensor split_size should not be 0"},
      {ops::SplitCopyTensor{-3, 0}, {{10}}, "out of range integral type conversion attempted"},
      {ops::UnbindCopyInt{0}, {{0, 2}}, std::vector<SizeList>{}},
      {ops::UnbindCopyInt{1}, {{2, 3}}, out({{2}, {2}, {2}})},
  });
}

// The fourth argument of expected_output_shapes is the number of outputs the operator has. The two
// operators here derive their output count from an axis size, so a huge axis would otherwise mean
// a huge list.
TEST(AtenShapeRules, OutputCountFromASizeIsBoundedByTheOperator) {
  // A traced axis of 2^40: the count is refused before any list is built.
  TensorMap map;
  // 2^40 is 1099511627776, the count quoted in both messages. It is a valid size in itself, so the
  // refusal comes from the limit and not from overflow.
  map.insert(TensorIndex{0}, tensor_of({std::uint64_t{1} << 40, 2}));
  const TensorIndex inputs[] = {TensorIndex{0}};
  // Unbinding gives one output per entry of the axis, hence 2^40 of them against a limit of 3.
  const auto unbind = expected_output_shapes(ops::UnbindCopyInt{0}, inputs, map, 3);
  ASSERT_FALSE(unbind.has_value());
  EXPECT_EQ(unbind.error().message(), "UnbindCopyInt gives 1099511627776 outputs, more than the operator's 3");
  // A split size of 1 makes as many pieces as the axis has entries, which brings the second
  // operator to the same count.
  const auto split = expected_output_shapes(ops::SplitCopyTensor{1, 0}, inputs, map, 3);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().message(), "SplitCopyTensor gives 1099511627776 outputs, more than the operator's 3");
  // Inserting at index 0 again has to replace the 2^40 tensor, as the call below goes through the
  // same index and would otherwise still be refused.
  map.insert(TensorIndex{0}, tensor_of({3, 2}));
  // A count equal to the limit is accepted; only more than that is an error.
  EXPECT_EQ(expected_output_shapes(ops::UnbindCopyInt{0}, inputs, map, 3)->size(), 3u);
}

// A pad list holds before and after pairs starting from the last axis. On {4, 5}, {1, 1, 2, 2}
// turns the 5 into 5 + 1 + 1 = 7 and the 4 into 4 + 2 + 2 = 8. Negative entries crop, so {-3, -3}
// would leave 5 - 6 = -1 and is reported.
TEST(AtenShapeRules, PaddingConvolutionPooling) {
  // Builds a convolution with dilation 1. A list of one entry serves all spatial axes, so a stride
  // of {2} covers both axes of a 32 by 32 input: (32 + 2 * 1 - 3) / 2 rounds down to 15, plus 1
  // gives 16.
  const auto conv = [](IntList stride, IntList padding, bool transposed, IntList output_padding, std::int64_t groups) {
    // A transposed convolution inverts that formula: size 5, stride 2, padding 1 and filter 3 give
    // (5 - 1) * 2 - 2 + 3 = 9, and an output padding of 1 makes it 10. Its output channels are the
    // filter's second size times the groups, so {8, 2, 3, 3} with 2 groups gives 4.
    return ops::Convolution{std::nullopt, std::move(stride), std::move(padding), {1}, transposed,
                            std::move(output_padding), groups};
  };
  // Only the rounding varies here. Kernel 2 and stride 2 on an axis of 5 give 3 / 2 + 1, which is
  // 2 windows rounding down and 3 rounding up.
  const auto avg2d = [](bool ceil) { return ops::AvgPool2d{{2}, {2}, {0}, ceil, false, std::nullopt}; };
  // Rounding up can rescue a kernel larger than its axis. Kernel 5 with stride 2 on size 4
  // overhangs by 1, less than a stride, so one window remains; on size 2 it overhangs by 3 and is
  // reported. Dilation widens the kernel first: 3 with dilation 2 spans 2 * 2 + 1 = 5, too much
  // for an axis of 4. Adaptive pooling takes its sizes from output_size, and a single entry is
  // repeated for each pooled axis.
  run({
      {ops::ConstantPadNd{{1, 2}, i(0)}, {{4, 5}}, out({{4, 8}})},
      {ops::ConstantPadNd{{1, 2, 3}, i(0)}, {{4, 5}}, out({{4, 8}})},
      {ops::ConstantPadNd{{1, 1, 2, 2}, i(0)}, {{4, 5}}, out({{8, 7}})},
      {ops::ConstantPadNd{{1, 1, 1, 1, 1}, i(0)}, {{4, 5}},
       "Length of pad should be no more than twice the number of dimensions of the input"},
      {ops::ConstantPadNd{{-3, -3}, i(0)}, {{4, 5}}, "ConstantPadNd makes the size of axis 1 negative (-1)"},
      {conv({2}, {1}, false, {}, 1), {{1, 3, 32, 32}, {8, 3, 3, 3}}, out({{1, 8, 16, 16}})},
      {conv({1}, {1}, false, {}, 1), {{1, 3, 32, 32}, {8, 3, 3, 3}}, out({{1, 8, 32, 32}})},
      {conv({2}, {1}, true, {1, 1}, 2), {{1, 4, 5, 5}, {4, 2, 3, 3}}, out({{1, 4, 10, 10}})},
      // A short output_padding pads the later axes by 0.
      {conv({2}, {1}, true, {1}, 2), {{1, 4, 5, 5}, {4, 2, 3, 3}}, out({{1, 4, 10, 9}})},
      // A transposed filter in torch's layout, [in, out / groups, ...], with
      // fewer or more output channels than input channels.
      {conv({2}, {1}, true, {1, 1}, 1), {{1, 32, 5, 5}, {32, 16, 3, 3}}, out({{1, 16, 10, 10}})},
      {conv({2}, {1}, true, {1, 1}, 2), {{1, 8, 5, 5}, {8, 2, 3, 3}}, out({{1, 4, 10, 10}})},
      {conv({1}, {0}, true, {}, 1), {{1, 4, 8}, {4, 8, 3}}, out({{1, 8, 10}})},
      {conv({1}, {0}, true, {}, 2), {{1, 5, 8}, {4, 2, 3}}, "input_shape[1] (5) != filter_shape[1] * *groups as usize (4)"},
      {conv({1}, {0}, false, {}, 1), {{1, 4, 8}, {4, 8, 3}}, "input_shape[1] (4) != filter_shape[1] * *groups as usize (8)"},
      {conv({1}, {0}, false, {}, 1), {{1, 4, 8}, {2, 3, 3}}, "input_shape[1] (4) != filter_shape[1] * *groups as usize (3)"},
      {conv({0}, {0}, false, {}, 1), {{1, 3, 8}, {2, 3, 3}}, "Convolution stride should not be 0"},
      {conv({}, {0}, false, {}, 1), {{1, 3, 8}, {2, 3, 3}}, "Convolution stride, padding and dilation should not be empty"},
      {conv({1}, {0}, false, {}, 1), {{1}, {2, 3, 3}}, "Convolution input and filter should have at least 2 dimensions"},
      {conv({1}, {0}, false, {}, 1), {{1, 3, 8}, {2, 3}}, "Convolution filter has 2 dimensions, fewer than the input's 3"},
      {conv({1}, {0}, false, {}, 1), {{1, 3, 2}, {2, 3, 5}}, "out of range integral type conversion attempted"},
      {conv({1}, {0}, false, {}, -1), {{1, 3, 2}, {2, 3, 5}}, "out of range integral type conversion attempted"},
      {conv({1}, {std::numeric_limits<std::int64_t>::max()}, false, {}, 1), {{1, 3, 8}, {2, 3, 3}},
       "Convolution size arithmetic overflows 64 bits"},
      {conv({1}, {0}, false, {}, 1), {{1, 3, 8}}, "could not convert slice to array"},
      {avg2d(false), {{1, 3, 5, 5}}, out({{1, 3, 2, 2}})},
      {avg2d(true), {{1, 3, 5, 5}}, out({{1, 3, 3, 3}})},
      {ops::MaxPool2dWithIndices{{2}, {2}, {0}, {1}, false}, {{1, 3, 5, 5}}, out({{1, 3, 2, 2}, {1, 3, 2, 2}})},
      {ops::AvgPool1d{{3}, {1}, {1}, false, true}, {{2, 4, 10}}, out({{2, 4, 10}})},
      {ops::AvgPool3d{{2}, {1}, {0}, false, false, std::nullopt}, {{4, 4}}, "AvgPool3d input should have at least 3 dimensions"},
      {ops::AvgPool1d{{}, {1}, {1}, false, true}, {{2, 4, 10}}, "AvgPool1d kernel_size, stride, padding should not be empty"},
      {ops::AvgPool1d{{3}, {0}, {1}, false, true}, {{2, 4, 10}}, "AvgPool1d stride should be positive at pooled axis 0"},
      {ops::MaxPool3dWithIndices{{3}, {1}, {0}, {2}, false}, {{1, 4, 4, 4}},
       "MaxPool3dWithIndices pooled axis 0 of padded size 4 is below the dilated kernel 5"},
      // A kernel overhanging the axis by less than a stride gives one window when rounding up.
      {ops::AvgPool2d{{1280}, {1280}, {0}, true, true, std::nullopt}, {{1, 8, 2, 2}}, out({{1, 8, 1, 1}})},
      {ops::AvgPool2d{{1280}, {1280}, {0}, false, true, std::nullopt}, {{1, 8, 2, 2}},
       "AvgPool2d pooled axis 0 of padded size 2 is below the dilated kernel 1280"},
      {ops::AvgPool2d{{5}, {2}, {0}, true, true, std::nullopt}, {{1, 8, 2, 2}},
       "AvgPool2d pooled axis 0 of padded size 2 is below the dilated kernel 5"},
      {ops::AvgPool2d{{5}, {2}, {0}, true, true, std::nullopt}, {{1, 8, 4, 4}}, out({{1, 8, 1, 1}})},
      {ops::AdaptiveAvgPool2d{{7}}, {{1, 64, 32, 32}}, out({{1, 64, 7, 7}})},
      {ops::AdaptiveAvgPool2d{{7}}, {{64, 32, 32}}, out({{64, 7, 7}})},
      {ops::AdaptiveAvgPool2d{{1, 2, 3}}, {}, "AdaptiveAvgPool2d output_size should have 1 or 2 elements"},
      {ops::AdaptiveAvgPool2d{{7}}, {}, "could not convert slice to array"},
      {ops::AdaptiveAvgPool2d{{7}}, {{32, 32}}, "AdaptiveAvgPool2d input should have 3 or 4 dimensions"},
      {ops::AdaptiveAvgPool1d{{3}}, {{2, 10}}, out({{2, 3}})},
      {ops::AdaptiveAvgPool1d{{3, 3}}, {{2, 10}}, "AdaptiveAvgPool1d output_size should have 1 element"},
      {ops::AdaptiveAvgPool1d{{-3}}, {{2, 10}}, "out of range integral type conversion attempted"},
      {ops::AdaptiveAvgPool3d{{2, 3, 4}}, {{1, 8, 8, 8, 8}}, out({{1, 8, 2, 3, 4}})},
      {ops::AdaptiveAvgPool3d{{2, 3}}, {{1, 8, 8, 8, 8}}, "AdaptiveAvgPool3d output_size should have 1 or 3 elements"},
      {ops::AdaptiveAvgPool3d{{2}}, {{8, 8, 8}}, "AdaptiveAvgPool3d input should have 4 or 5 dimensions"},
  });
}

// Every variant of the generated fixture reaches its family's rule, with
// any count of inputs of any rank: the rows without a rule give their
// report, the others an output or a report of their own rule; none aborts.
TEST(AtenShapeRules, EveryVariantReachesItsRule) {
  // These names are matched against op.name(). Giving one of them a rule means removing it here
  // and lowering the count below. A misspelled entry shows up too, because the real variant then
  // falls into the last branch and fails there.
  const std::set<std::string> no_rule = {
      "NativeDropout", "AsStrided", "Baddbmm", "ClampTensor", "Embedding", "EmbeddingDenseBackward", "EmbeddingBag",
      "EmptyStrided", "GridSampler2d", "NativeGroupNorm", "NativeLayerNorm", "NativeBatchNormLegit",
      "NativeBatchNormLegitNoTraining", "NativeBatchNormLegitNoStats", "CdistForward", "PixelShuffle", "Repeat",
      "Addmm", "ScatterSrc", "ScatterValue", "ScatterAdd", "ScatterReduceTwo", "AdaptiveAvgPool2dBackward",
      "AvgPool2dBackward", "MaxPool2dWithIndicesBackward", "ReflectionPad1d", "ReflectionPad2d", "ReflectionPad3d",
      "ReplicationPad2d", "ReplicationPad3d", "UpsampleBilinear2dVec", "UpsampleNearest2dVec", "Col2im"};
  // A set drops duplicates, so this count also catches a name entered twice.
  ASSERT_EQ(no_rule.size(), 33u);
  TensorMap map;
  // One rank 4 tensor is stored at each index from 0 to 19, so an operator field that names any of
  // these indices finds a tensor.
  for (std::uint64_t k = 0; k < 20; ++k) map.insert(TensorIndex{k}, tensor_of({2, 3, 4, 5}));
  // Index 30 holds a rank 0 tensor. Passed as the first input, it drives the rules into their rank
  // and axis checks.
  map.insert(TensorIndex{30}, tensor_of({}));
  for (bool optionals : {true, false}) {
    const auto fixture = aten_fixture(optionals);
    // If an operator is added without a fixture entry, the sweep would skip it silently; comparing
    // with the variant count stops that.
    ASSERT_EQ(fixture.size(), kAtenVariantCount);
    for (const auto& op : fixture) {
      const std::string name(op.name());
      // A rule may reject a wrong number of inputs before doing anything else. The flag records
      // that at least one of the tried calls got past that arity report, so the variant's own rule
      // really ran.
      bool reached = false;
      for (std::size_t count = 0; count <= 3; ++count) {
        for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{30}}) {
          std::vector<TensorIndex> inputs(count, TensorIndex{1});
          // The other inputs stay at tensor 1 and only the first one varies. With a count of 0
          // there is no first element to write to.
          if (count) inputs[0] = TensorIndex{first};
          const auto got = expected_output_shapes(op, inputs, map);
          // Success is turned into an empty message, which differs from all the texts compared
          // below and therefore counts as reaching the rule.
          const std::string message = got ? "" : got.error().message();
          if (no_rule.contains(name)) {
            // This must hold for every count and rank tried, so the answer may not depend on an
            // arity check that runs earlier.
            EXPECT_EQ(message, "not yet implemented") << name;
          } else if (concrete_twin(op.kind())) {
            // An operator with a concrete twin, such as SymView, has no rule of its own for
            // concrete sizes and must give this text for all inputs tried.
            EXPECT_EQ(message, "internal error: entered unreachable code") << name;
          } else {
            EXPECT_NE(message, "not yet implemented") << name;
            EXPECT_NE(message, "internal error: entered unreachable code") << name;
            reached = reached || message != "could not convert slice to array";
          }
        }
      }
      // The other two groups never set the flag, so only variants with a rule of their own are
      // asked for it.
      if (!no_rule.contains(name) && !concrete_twin(op.kind())) {
        EXPECT_TRUE(reached) << name;
      }
    }
  }
}

}  // namespace
}  // namespace npu::aten
