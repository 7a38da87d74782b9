/*
 * Checks the output shape of a local vector reduction, and the stored and debug forms of its
 * settings. reduce builds a tree over one fixed input, and output_shape then replaces the input's
 * axes with untagged ones sized by the accumulator groups and the group size, or returns the input
 * as it is when a rounding mode is set. The sizes depend on the chip, so the shape tests put a
 * configuration in force before they ask for a shape.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu/tu_ops/local_vector_reduce_tree.hpp"
#include "stage_fixture.hpp"

namespace npu::tu_ops::local_vector_reduce_tree_testing {
namespace {

using namespace stage_testing;

// The alignment of 16 carries over to the reduced shapes, which is why the expected shapes below
// repeat it.
const shape::BufferShape kInput = slices_shape({ta("C", 3), ta("H", 5)}, {ta("W", 8)}, 16);

// The contraction mode, the context and its id are not set here and keep their defaults.
LocalVectorReduceTree reduce(std::optional<std::uint64_t> group_size, std::optional<std::uint64_t> acc_groups,
                             std::optional<FxpShiftRoundingMode> rounding = std::nullopt) {
  LocalVectorReduceTree t;
  t.input_shape = kInput;
  t.original_shape = tagged({ta("C", 3), ta("H", 5), ta("W", 8)});
  t.element_type = type(ElementKind::RawInt32);
  t.group_size = group_size;
  t.acc_groups = acc_groups;
  t.fxp_shift_rounding_mode = rounding;
  return t;
}

TEST(LocalVectorReduceTree, OutputShapesOnBothChips) {
  struct Case {
    const char* what;
    LocalVectorReduceTree tree;
    // In-slice and tail sizes of untagged axes on sarovind (H = 4) and
    // keltis (H = 1); no in-slice size: none.
    std::optional<std::uint64_t> in_slice;
    std::uint64_t sarovind, keltis;
  };
  // The tail is H / group_size rounded down: 4 / 2 = 2 on one chip and 1 / 2 = 0 on the other, and
  // a group of 5 gives 0 on both. Without a group_size the group is as wide as H, so the tail is
  // 1. A tail of 0 is still a result here and not an error.
  const std::vector<Case> cases = {
      {"acc_groups 2", reduce(std::nullopt, 2), 2, 1, 1},
      {"group_size 2", reduce(2, 2), 2, 2, 0},
      {"no acc_groups: no in-slice axes", reduce(std::nullopt, std::nullopt), std::nullopt, 1, 1},
      {"a group wider than H: a tail of size 0", reduce(5, 1), 1, 0, 0},
  };
  for (const ChipId chip : kChips) {
    config::ScopedGlobalConfig scope(config::embedded_config(chip));
    for (const Case& c : cases) {
      const std::uint64_t tail = chip == ChipId::Sarovind ? c.sarovind : c.keltis;
      // C, H and W do not survive the reduction, so the expected axes carry no tags. Without
      // acc_groups the list stays empty; an axis of size 1 would be a different shape.
      std::vector<TaggedAxis> in_slice;
      if (c.in_slice) in_slice.push_back(untagged(*c.in_slice));
      EXPECT_EQ(outcome(c.tree.output_shape()),
                outcome(base::Result<shape::BufferShape>(slices_shape(in_slice, {untagged(tail)}, 16))))
          << chip_name(chip) << ": " << c.what;
    }
    // A rounding mode keeps the input, whatever the groups hold.
    for (const std::optional<std::uint64_t> size : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}})
      EXPECT_EQ(outcome(reduce(size, 3, FxpShiftRoundingMode::ToNearestEven).output_shape()),
                outcome(base::Result<shape::BufferShape>(kInput)));
  }
}

TEST(LocalVectorReduceTree, GroupsOfNoElementsAreRefused) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  // A group of 0 elements would be a division by zero in the tail size, so it comes back as an
  // error that names both settings.
  EXPECT_EQ(outcome(reduce(0, 2).output_shape()),
            "the local reduce groups hold 0 elements (group_size Some(0), ve_max_access_width 8)");
  // This second scope takes over from the first until the test ends. H is 4 at an access width of
  // 8 and 0 at a width of 1, so here the default group is empty although no group_size was given.
  config::ScopedGlobalConfig narrow(chip_with(ChipId::Sarovind, [](config::Config& c) { c.ve_max_access_width = 1; }));
  EXPECT_EQ(outcome(reduce(std::nullopt, 2).output_shape()),
            "the local reduce groups hold 0 elements (group_size None, ve_max_access_width 1)");
  // A group of one element is accepted on the same narrow chip, so it is the empty group that is
  // refused and not the width.
  EXPECT_TRUE(reduce(1, 2).output_shape());
}

TEST(LocalVectorReduceTree, StoredFormAndDebugForm) {
  // The optional fields are all set, so each has to survive the round trip with its own value.
  LocalVectorReduceTree full = reduce(2, 4, FxpShiftRoundingMode::KeepSticky);
  full.contraction_mode = LvContractionMode::LvMin;
  full.context_id = ContextId::Id{3};
  const std::string json = base::to_json(full);
  EXPECT_THAT(json, HasSubstr(R"("contraction_mode":"LvMin","group_size":2,"acc_groups":4,)"
                              R"("fxp_shift_rounding_mode":"KeepSticky","context":{"Main":{"dual_channel":false}},)"
                              R"("context_id":{"Id":{"inner":3}}})"));
  const auto back = read<LocalVectorReduceTree>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(base::to_json(*back), json);

  // The counts and the rounding mode may be absent or null; the context and
  // its id may be absent.
  const std::string head = json.substr(0, json.find(R"(,"group_size")"));
  const auto absent = read<LocalVectorReduceTree>(head + "}");
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(absent->group_size, std::nullopt);
  EXPECT_EQ(absent->acc_groups, std::nullopt);
  EXPECT_EQ(absent->fxp_shift_rounding_mode, std::nullopt);
  EXPECT_EQ(absent->context, ExecutionContext(ExecutionContext::Main{false}));
  EXPECT_TRUE(absent->context_id.is<ContextId::Random>());
  const auto null =
      read<LocalVectorReduceTree>(head + R"(,"group_size":null,"acc_groups":null,"fxp_shift_rounding_mode":null})");
  ASSERT_TRUE(null) << null.error().text();
  EXPECT_EQ(*null, *absent);
  // A variant without content may also be written as an object with the variant as its key.
  EXPECT_EQ(*read<LvContractionMode>(R"({"LvAddSat": 0})"), LvContractionMode::LvAddSat);

  // Both values are wrong at once. A number in quotes is not taken as a count, and the reader goes
  // on to report the unknown rounding mode as well.
  const std::string refused =
      read_error<LocalVectorReduceTree>(head + R"(,"group_size":"2","fxp_shift_rounding_mode":"Nearest"})");
  EXPECT_THAT(refused, HasSubstr("group_size"));
  EXPECT_THAT(refused, HasSubstr("unsigned integer"));
  EXPECT_THAT(refused, HasSubstr("fxp_shift_rounding_mode"));
  // An empty input_shape object does not keep the reader from naming the missing original_shape.
  EXPECT_THAT(read_error<LocalVectorReduceTree>(R"({"input_shape": {}})"), HasSubstr("original_shape"));

  EXPECT_THAT(base::debug_string(full),
              HasSubstr(", element_type: RawInt32, contraction_mode: LvMin, group_size: Some(2), acc_groups: Some(4), "
                        "fxp_shift_rounding_mode: Some(KeepSticky), context: Main { dual_channel: false }, "
                        "context_id: Id { inner: 3 } }"));
}

}  // namespace
}  // namespace npu::tu_ops::local_vector_reduce_tree_testing
