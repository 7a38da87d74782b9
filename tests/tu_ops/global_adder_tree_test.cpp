/*
 * Checks the shape a global adder tree gives its output, the records it refuses, and its JSON and
 * debug text. The shape rule works on two axis lists: the innermost partitioning axes are
 * contracted, the promoted in-slice axes move into the partitioning, and padding widens what is
 * left. The promotion info decides whether contracted positions vanish or stay where no promoted
 * axis is put. Each tree starts from one builder, so the shape cases differ only in these four
 * inputs and share the same tail.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "npu/tu_ops/global_adder_tree.hpp"
#include "stage_fixture.hpp"

namespace npu::tu_ops::global_adder_tree_testing {
namespace {

using shape::testing::lbl;
using namespace stage_testing;

const std::vector<TaggedAxis> kPartitioning = {ta("A", 4), ta("B", 2), ta("C", 8)};
const std::vector<TaggedAxis> kInSlice = {ta("X", 16), ta("Y", 32)};

// Partitioning [A:4, B:2, C:8], in-slice [X:16, Y:32], tail [W:8].
GlobalAdderTree tree(std::uint64_t contracted, std::vector<std::uint64_t> promoted, PromotionInfo info = {},
                     std::vector<OutputPadding> padding = {}) {
  GlobalAdderTree t;
  t.input_shape = slices_shape(kInSlice, {ta("W", 8)}, 8, kPartitioning);
  t.element_type = type(ElementKind::RawInt32);
  // Counted from the end of the partitioning: 2 takes B and C and leaves A.
  t.num_contraction_axes = contracted;
  // Zero-based positions in the in-slice list, so 0 is X and 1 is Y. Their order matters, because
  // a partial broadcast pairs them one by one with its destinations.
  t.promoted_axes = std::move(promoted);
  t.promotion_info = std::move(info);
  t.output_padding = std::move(padding);
  return t;
}

// Destinations count from the start of the whole partitioning, not from the first contracted axis:
// 1 is B's place and 2 is C's.
PromotionInfo broadcast_to(std::vector<std::uint64_t> destinations) {
  return PromotionInfo::PartialBroadcast{std::move(destinations)};
}

TEST(GlobalAdderTree, OutputShapes) {
  struct Case {
    const char* what;
    GlobalAdderTree tree;
    std::vector<TaggedAxis> partitioning, in_slice;
  };
  // With 2 contracted axes and Y sent to 2, A and B stay and Y takes C's place. Promoting {1, 0}
  // to {1, 2} puts Y at 1 and X at 2. Sending both to 2 keeps B, and X precedes Y although Y is
  // listed first. Padding adds both ends to the size: A becomes 4 + 1 + 2 = 7, or 4 + 3 + 3 = 10
  // with two entries. The zero entry for C finds its axis because the empty broadcast leaves C in
  // place.
  const std::vector<Case> cases = {
      {"the contracted axes give way to the promoted one", tree(2, {1}), {ta("A", 4), ta("Y", 32)}, {ta("X", 16)}},
      {"a partial broadcast keeps the contracted positions it does not fill", tree(2, {1}, broadcast_to({2})),
       {ta("A", 4), ta("B", 2), ta("Y", 32)}, {ta("X", 16)}},
      {"fewer destinations: the unpaired axis leaves the slice all the same", tree(2, {0, 1}, broadcast_to({2})),
       {ta("A", 4), ta("B", 2), ta("X", 16)}, {}},
      {"destinations covering every contracted position", tree(2, {1, 0}, broadcast_to({1, 2})),
       {ta("A", 4), ta("Y", 32), ta("X", 16)}, {}},
      {"one position for two axes: ordered by tag", tree(2, {1, 0}, broadcast_to({2, 2})),
       {ta("A", 4), ta("B", 2), ta("X", 16), ta("Y", 32)}, {}},
      {"no contraction: the promoted axes come last", tree(0, {0}), {ta("A", 4), ta("B", 2), ta("C", 8), ta("X", 16)},
       {ta("Y", 32)}},
      {"padding only drops the contracted axes", tree(2, {}, {}, {{lbl("A"), 1, 2}}), {ta("A", 7)}, kInSlice},
      {"two paddings of one tag add to the first axis of it",
       tree(1, {}, broadcast_to({}), {{lbl("A"), 1, 2}, {lbl("C"), 0, 0}, {lbl("A"), 3, 0}}),
       {ta("A", 10), ta("B", 2), ta("C", 8)}, kInSlice},
  };
  for (const Case& c : cases) {
    const auto out = c.tree.output_shape();
    ASSERT_TRUE(out) << c.what << ": " << out.error().long_text();
    EXPECT_EQ(*out, slices_shape(c.in_slice, {ta("W", 8)}, 8, c.partitioning)) << c.what << "\n"
                                                                               << base::display_string(*out);
  }
  // Without promoted axes and padding the input comes back, whatever the
  // number of contracted axes.
  for (const std::uint64_t contracted : {0, 2, 3, 7}) {
    // A count of 7 exceeds the 3 partitioning axes and still passes: the range check that
    // RefusedRecords expects applies only once there is an axis to promote or a padding to add.
    const GlobalAdderTree t = tree(contracted, {}, broadcast_to({0}));
    EXPECT_EQ(outcome(t.output_shape()), outcome(base::Result<shape::BufferShape>(t.input_shape))) << contracted;
  }
}

TEST(GlobalAdderTree, RefusedRecords) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    GlobalAdderTree tree;
    std::string message;
  };
  // Padding looks at the partitioning after contraction, so B is already gone and the message
  // lists A alone. A count of 4 is refused for a promotion and for a padding alike. The last case
  // adds 4 + (2^64 - 1) + 1, which would wrap round to 4 if the sum were not checked.
  for (const Case& c : {
           Case{tree(2, {}, {}, {{lbl("B"), 1, 1}}),
                "cannot find padding target axis B in output partitioning ([A=4])"},
           Case{tree(2, {2}), "promoted axis position 2 is out of range of the 2 in-slice axes"},
           Case{tree(2, {1, 0, 1}), "promoted axis position 1 is listed twice"},
           Case{tree(4, {0}), "num_contraction_axes 4 exceeds the 3 partitioning axes"},
           Case{tree(4, {}, {}, {{lbl("A"), 1, 1}}), "num_contraction_axes 4 exceeds the 3 partitioning axes"},
           Case{tree(0, {}, {}, {{lbl("A"), kMax, 1}}),
                "padding A=4 by 18446744073709551615 and 1 gives a size beyond 64 bits"},
       }) {
    EXPECT_EQ(outcome(c.tree.output_shape()), c.message);
  }
}

TEST(GlobalAdderTree, StoredFormAndDebugForm) {
  // The padding, promotion info, valid count, context and context id all differ from their
  // defaults, so the round trip below cannot pass by dropping one of them.
  GlobalAdderTree full = tree(2, {1}, broadcast_to({2}), {{lbl("A"), 1, 2}});
  full.contraction_mode = GatContractionMode::GatAddSat;
  full.valid_count = GatValidCount::OriginalShape{tagged({ta("A", 3)})};
  full.context = ExecutionContext::Sub{};
  full.context_id = ContextId::Id{7};
  const std::string json = base::to_json(full);
  // The adjoining literals form one string, which pins the order of the keys as well as their
  // values. A variant with content is stored as an object with one key, one without content as a
  // bare string.
  EXPECT_THAT(json, HasSubstr(R"("contraction_mode":"GatAddSat","num_contraction_axes":2,"promoted_axes":[1],)"
                              R"("output_padding":[[{"Label":{"inner":{"inner":"A"}}},1,2]],)"
                              R"("promotion_info":{"PartialBroadcast":{"destinations":[2]}},)"
                              R"("valid_count":{"OriginalShape":{"shape":{"inner":[)"));
  EXPECT_THAT(json, HasSubstr(R"("context":"Sub","context_id":{"Id":{"inner":7}}})"));
  const auto back = read<GlobalAdderTree>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(base::to_json(*back), json);

  // Everything after "promoted_axes" may be absent.
  const std::string head = json.substr(0, json.find(R"(,"output_padding")"));
  // The cut falls just after the value of promoted_axes, so a closing brace is enough to make the
  // record valid again.
  const auto defaults = read<GlobalAdderTree>(head + "}");
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_TRUE(defaults->output_padding.empty());
  EXPECT_TRUE(defaults->promotion_info.is<PromotionInfo::None>());
  EXPECT_TRUE(defaults->valid_count.is<GatValidCount::None>());
  EXPECT_EQ(defaults->context, ExecutionContext(ExecutionContext::Main{false}));
  EXPECT_TRUE(defaults->context_id.is<ContextId::Random>());
  // A variant without content may also be stored as an object holding null.
  EXPECT_EQ(*read<GatContractionMode>(R"({"GatMin": null})"), GatContractionMode::GatMin);

  // This cut removes the count and the promoted axes. The record then has a count of the wrong
  // type and no promoted_axes, and one error must report both.
  const std::string stem = head.substr(0, head.find(R"(,"num_contraction_axes")"));
  const std::string refused = read_error<GlobalAdderTree>(stem + R"(,"num_contraction_axes":"2"})");
  EXPECT_THAT(refused, HasSubstr("num_contraction_axes"));
  EXPECT_THAT(refused, HasSubstr("unsigned integer"));
  EXPECT_THAT(refused, HasSubstr("promoted_axes"));
  // Missing content and content without its key are told apart: the first error speaks of the
  // variant, the next two name the absent key.
  EXPECT_THAT(read_error<PromotionInfo>(R"("PartialBroadcast")"), HasSubstr("missing enum variant content"));
  EXPECT_THAT(read_error<PromotionInfo>(R"({"PartialBroadcast": {}})"), HasSubstr("destinations"));
  EXPECT_THAT(read_error<GatValidCount>(R"({"OriginalShape": {}})"), HasSubstr("shape"));
  // A padding is stored as an array of label and two amounts, so a short array fails on its length
  // and a full one on the type of its last element.
  EXPECT_THAT(read_error<OutputPadding>(R"(["None", 1])"), HasSubstr("an array of length 3"));
  EXPECT_THAT(read_error<OutputPadding>(R"(["None", 1, "2"])"), HasSubstr("unsigned integer"));

  // Debug text spells out the label's wrappers here, while the shape inside valid_count below
  // prints in the short form [A=3].
  const std::string padding = R"([(Label { inner: AxisTagLabel { inner: "A" } }, 1, 2)])";
  EXPECT_EQ(base::debug_string(full.output_padding), padding);
  const std::string debug = base::debug_string(full);
  EXPECT_THAT(debug, HasSubstr("GlobalAdderTree { input_shape: "));
  EXPECT_THAT(debug, HasSubstr(", contraction_mode: GatAddSat, num_contraction_axes: 2, promoted_axes: [1], "
                               "output_padding: " + padding +
                               ", promotion_info: PartialBroadcast { destinations: [2] }, valid_count: "
                               "OriginalShape { shape: [A=3] }"));
  // The closing brace in the expected text makes context_id the last field.
  EXPECT_THAT(debug, HasSubstr(", context: Sub, context_id: Id { inner: 7 } }"));
}

}  // namespace
}  // namespace npu::tu_ops::global_adder_tree_testing
