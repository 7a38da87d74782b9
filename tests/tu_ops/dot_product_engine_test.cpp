/*
 * Checks the filter, output and element types a DotProductEngine derives from its input, and the
 * stored and debug forms of the engine, its modes and the enclosing OperationUnit. The helpers
 * build an engine with one feature switched on at a time, and tables compare the derived shape, or
 * the text of the report, with the expected one. Shapes are checked against the installed
 * configuration, so each test that derives one installs a chip first; the output table runs on two
 * chips because the tail alignment depends on gat_data_width.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "npu/tu_ops/dot_product_engine.hpp"
#include "stage_fixture.hpp"

namespace npu::tu_ops::dot_product_engine_testing {
namespace {

using namespace stage_testing;
using HeadAdd = HeadContractionMode::ContractionByAdd;
using HeadMax = HeadContractionMode::ContractionByMax;
using TailAdd = TailContractionMode::ContractionByAdd;

// Contraction modes, MAC rows and the accumulation order stay at their defaults, so a case built
// from this alone shows the plain path.
DotProductEngine engine(std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> tail, std::uint64_t alignment = 64,
                        ElementKind input = ElementKind::Int8, ElementKind filter = ElementKind::Int8) {
  DotProductEngine e;
  e.input_shape = slices_shape(std::move(in_slice), std::move(tail), alignment);
  e.input_element_type = type(input);
  e.filter_element_type = type(filter);
  return e;
}

// Takes the engine by value and returns the edited copy, so one base engine can serve several
// cases without their edits adding up.
template <class Edit>
DotProductEngine with(DotProductEngine e, Edit&& edit) {
  edit(e);
  return e;
}

// Four different sizes, so the result shows which axis was removed and not just how many.
const std::vector<TaggedAxis> kAbcd = {ta("A", 2), ta("B", 3), ta("C", 4), ta("D", 5)};

TEST(DotProductEngineModes, ReadAndWriteByVariantName) {
  // A bare name or an object holding a variant name as a key (its value
  // not looked at); written back as the bare name.
  EXPECT_EQ(*read<AccMajorMode>(R"("ColMajor")"), AccMajorMode::ColMajor);
  EXPECT_EQ(*read<AccMajorMode>(R"({"RowMajor": 5})"), AccMajorMode::RowMajor);
  // An unknown key is passed over as long as a known variant name is found. An object with only
  // unknown keys is refused, as the Truncate case below shows.
  EXPECT_EQ(*read<AccMajorMode>(R"({"Other": 1, "ColMajor": null})"), AccMajorMode::ColMajor);
  EXPECT_EQ(*read<FxpShiftRoundingMode>(R"("KeepSticky")"), FxpShiftRoundingMode::KeepSticky);
  EXPECT_EQ(*read<FxpShiftRoundingMode>(R"({"ToNearestEven": {}})"), FxpShiftRoundingMode::ToNearestEven);
  EXPECT_EQ(base::to_json(AccMajorMode::ColMajor), R"("ColMajor")");
  EXPECT_EQ(base::to_json(FxpShiftRoundingMode::AwayFromZero), R"("AwayFromZero")");
  EXPECT_EQ(base::debug_string(FxpShiftRoundingMode::ToNearestEven), "ToNearestEven");

  EXPECT_THAT(read_error<AccMajorMode>(R"("DiagonalMajor")"), HasSubstr("unknown enum variant"));
  EXPECT_THAT(read_error<FxpShiftRoundingMode>(R"({"Truncate": 1})"), HasSubstr("unknown enum variant"));
  // A number is neither a name nor an object, so it is refused even though enums are often stored
  // that way.
  EXPECT_THAT(read_error<AccMajorMode>("1"), HasSubstr("enum variant"));
}

// The shape as an outcome text.
std::string shaped(std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> tail, std::uint64_t alignment) {
  // Wraps the shape in a Result so that it prints as outcome() prints a success. Expected shapes
  // and expected reports can then share one string column.
  return outcome(base::Result<shape::BufferShape>(slices_shape(std::move(in_slice), std::move(tail), alignment)));
}

// A 4-bit input against a `DoubleInt4` filter (or `input` against it).
DotProductEngine packed(std::vector<TaggedAxis> tail, std::uint64_t alignment,
                        ElementKind input = ElementKind::RawInt5) {
  // The default input is RawInt5. Halving needs that type together with the DoubleInt4 filter;
  // with RawInt8 the filter shape stays that of the input.
  return engine({ta("C", 2)}, std::move(tail), alignment, input, ElementKind::DoubleInt4);
}

DotProductEngine head(HeadContractionMode mode) {
  // Positions are worked off from the end of the list, each counting the axes still left. For {2,
  // 0} on A, B, C, D, position 0 removes A, and position 2 of the remaining B, C, D is D, leaving
  // B and C.
  return with(engine(kAbcd, {ta("W", 12)}), [&](auto& e) { e.head_contraction_mode = std::move(mode); });
}

// The count says how many innermost tail axes are contracted: 1 on [H, W] leaves [H]. A count
// beyond the list, such as 3 for two axes, removes nothing. Input and filter get the same type,
// which lets the DoubleInt4 cases show the extra axis of 2 that appears only with a count of 0.
DotProductEngine tail(std::vector<TaggedAxis> axes, std::uint64_t contracted, ElementKind kind = ElementKind::Int8) {
  return with(engine({}, std::move(axes), 64, kind, kind),
              [&](auto& e) { e.tail_contraction_mode = TailAdd{contracted}; });
}

// RowMajor keeps the MAC rows in the slice and W in the tail, while ColMajor moves W into the
// slice and makes the MAC rows the tail. ColMajor also drops an in-slice axis equal to a MAC-row
// axis, comparing size as well as tag: with R=4 as the row axis, R=4 goes and R=2 stays.
DotProductEngine rows(std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> mac_rows, AccMajorMode mode) {
  return with(engine(std::move(in_slice), {ta("W", 3)}), [&](auto& e) {
    e.mac_rows_axes = std::move(mac_rows);
    e.acc_major_mode = mode;
  });
}

TEST(DotProductEngine, FilterShape) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  const DotProductEngine plain = engine({ta("C", 2)}, {ta("W", 5)});
  struct Case {
    const char* what;
    DotProductEngine engine;
    std::string outcome;
  };
  // The halved tail rounds up, so W goes from 5 to 3 while the alignment goes from 64 to exactly
  // 32. An alignment has to divide evenly, which is why 33 is refused and not rounded. MAC-row
  // axes whose sizes multiply to 1 are left out of the shape altogether.
  const std::vector<Case> cases = {
      {"no MAC rows: the input", plain, shaped({ta("C", 2)}, {ta("W", 5)}, 64)},
      {"MAC rows of one row: the input", with(plain, [](auto& e) { e.mac_rows_axes = {ta("R", 1), ta("S", 1)}; }),
       shaped({ta("C", 2)}, {ta("W", 5)}, 64)},
      {"MAC rows after the in-slice axes", with(plain, [](auto& e) { e.mac_rows_axes = {ta("R", 2), ta("S", 3)}; }),
       shaped({ta("C", 2), ta("R", 2), ta("S", 3)}, {ta("W", 5)}, 64)},
      {"RawInt5 against DoubleInt4 halves the tail",
       with(packed({ta("W", 5)}, 64), [](auto& e) { e.mac_rows_axes = {ta("R", 2)}; }),
       shaped({ta("C", 2), ta("R", 2)}, {ta("W", 3)}, 32)},
      {"an empty tail halves the alignment", packed({}, 64), shaped({ta("C", 2)}, {}, 32)},
      {"an odd alignment cannot be halved", packed({ta("W", 5)}, 33),
       "tail_shape_alignment 33 should be multiple of scale factor 2"},
      {"the filter type alone changes nothing", packed({ta("W", 5)}, 64, ElementKind::RawInt8),
       shaped({ta("C", 2)}, {ta("W", 5)}, 64)},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.engine.filter_shape()), c.outcome) << c.what;
  // Index 5 is the odd alignment case, so a row inserted before it would silently change what is
  // tested. The output shape has to fail with the same report as the filter shape.
  EXPECT_EQ(outcome(cases[5].engine.output_shape()), cases[5].outcome);
}

TEST(DotProductEngine, OutputShapesOnBothChips) {
  constexpr AccMajorMode kRow = AccMajorMode::RowMajor;
  constexpr AccMajorMode kCol = AccMajorMode::ColMajor;
  constexpr ElementKind kDouble = ElementKind::DoubleInt4;
  struct Case {
    const char* what;
    DotProductEngine engine;
    std::vector<TaggedAxis> in_slice, tail;
    // The tail alignment on sarovind (gat_data_width 8) and keltis (2).
    std::uint64_t sarovind, keltis;
  };
  // For row-major engines the alignment is the tail volume rounded up to a multiple of
  // gat_data_width: 12 becomes 16 with a width of 8 and stays 12 with a width of 2; 3 becomes 8
  // and 4. Column-major engines use the width itself, which is why a tail of 4 MAC rows still
  // expects 2 on keltis. An empty row-major tail counts as volume 1.
  const std::vector<Case> cases = {
      {"head [0, 2] removes C then A", head(HeadAdd{{0, 2}}), {ta("B", 3), ta("D", 5)}, {ta("W", 12)}, 16, 12},
      {"head [2, 0] removes A then the new C", head(HeadMax{{2, 0}}), {ta("B", 3), ta("C", 4)}, {ta("W", 12)}, 16, 12},
      {"head [0, 0] removes A then B", head(HeadAdd{{0, 0}}), {ta("C", 4), ta("D", 5)}, {ta("W", 12)}, 16, 12},
      {"tail 1 on [H, W]", tail({ta("H", 3), ta("W", 4)}, 1), {}, {ta("H", 3)}, 8, 4},
      {"tail 3 on [H, W] changes nothing", tail({ta("H", 3), ta("W", 4)}, 3), {}, {ta("H", 3), ta("W", 4)}, 16, 12},
      {"an empty output tail", tail({ta("W", 12)}, 1), {}, {}, 8, 2},
      {"DoubleInt4 gains its two values", tail({ta("W", 3)}, 0, kDouble), {}, {ta("W", 3), untagged(2)}, 8, 6},
      {"DoubleInt4 with a tail contraction does not", tail({ta("H", 3), ta("W", 4)}, 1, kDouble), {}, {ta("H", 3)},
       8, 4},
      {"RowMajor keeps the MAC rows in the slice", rows({ta("C", 2)}, {ta("R", 4)}, kRow), {ta("C", 2), ta("R", 4)},
       {ta("W", 3)}, 8, 4},
      {"ColMajor puts the MAC rows in the tail", rows({ta("C", 2)}, {ta("R", 4)}, kCol), {ta("C", 2), ta("W", 3)},
       {ta("R", 4)}, 8, 2},
      {"ColMajor of one MAC row has an empty tail", rows({ta("C", 2)}, {ta("R", 1)}, kCol), {ta("C", 2), ta("W", 3)},
       {}, 8, 2},
      {"ColMajor removes an input axis equal to a MAC-row axis",
       rows({ta("R", 4), ta("C", 2), ta("R", 2)}, {ta("R", 4)}, kCol), {ta("C", 2), ta("R", 2), ta("W", 3)},
       {ta("R", 4)}, 8, 2},
  };
  for (const ChipId chip : kChips) {
    // Set once for each chip, before the expected shapes are built, so that both sides of the
    // comparison see the same configuration.
    config::ScopedGlobalConfig scope(config::embedded_config(chip));
    for (const Case& c : cases) {
      const auto out = c.engine.output_shape();
      ASSERT_TRUE(out) << chip_name(chip) << ": " << c.what << ": " << out.error().long_text();
      // Any chip other than Sarovind is compared with the keltis column, so a third entry in
      // kChips would need its own column.
      EXPECT_EQ(*out, slices_shape(c.in_slice, c.tail, chip == ChipId::Sarovind ? c.sarovind : c.keltis))
          << chip_name(chip) << ": " << c.what << "\n" << base::display_string(*out);
    }
  }
}

TEST(DotProductEngine, RefusedEnginesAndResultTypes) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  // Positions count from 0, so 4 is the first one past the four axes. The report gives the number
  // of axes at the time of failure, which the next case shows to shrink.
  EXPECT_EQ(outcome(head(HeadAdd{{4}}).output_shape()),
            "head contraction position 4 is out of range of the 4 in-slice axes");
  // Position 1 goes first, then 3 is past the three left.
  EXPECT_EQ(outcome(head(HeadMax{{0, 3, 1}}).output_shape()),
            "head contraction position 3 is out of range of the 3 in-slice axes");

  // The partitioning of 64 slices passes on sarovind and fails on the chip
  // of 256.
  const DotProductEngine e = engine({ta("C", 2)}, {ta("W", 8)});
  EXPECT_TRUE(e.output_shape());
  {
    // The engine was built for 64 slices and is only reinterpreted here. Its debug text must still
    // be produced, with the failed shape printed as an Err in place.
    config::ScopedGlobalConfig four(config::embedded_config(ChipId::Sarovind4pe));
    EXPECT_THAT(outcome(e.output_shape()), HasSubstr("invalid partitioning shape volume"));
    EXPECT_THAT(base::debug_string(e), HasSubstr("output_shape: Err("));
  }
  {
    // A zero adder-tree width divides only the row-major alignment.
    config::ScopedGlobalConfig zero(chip_with(ChipId::Sarovind, [](config::Config& c) { c.gat_data_width = 0; }));
    EXPECT_EQ(outcome(e.output_shape()), "the configured gat_data_width is 0");
    // Column-major order uses the width without dividing by it, so the same engine succeeds and
    // simply carries an alignment of 0.
    EXPECT_EQ(outcome(with(e, [](auto& x) { x.acc_major_mode = AccMajorMode::ColMajor; }).output_shape()),
              "ok " + base::display_string(slices_shape({ta("C", 2), ta("W", 8)}, {}, 0)));
  }

  struct Case {
    ElementKind input;
    std::string outcome;
  };
  // Integer inputs accumulate in RawInt32 and the two accepted float types in Float32. Float16 has
  // no result type and comes back as an error value, so the loop goes on.
  for (const Case& c : {Case{ElementKind::Int8, "RawInt32"}, Case{ElementKind::DoubleInt4, "RawInt32"},
                        Case{ElementKind::RawInt5, "RawInt32"}, Case{ElementKind::Bfloat16, "Float32"},
                        Case{ElementKind::Float8e5m2, "Float32"},
                        Case{ElementKind::Float16, "internal error: entered unreachable code: the dot-product engine "
                                                   "has no output type for Float16"}}) {
    // Empty shapes are enough, because the type is chosen from the input element type alone in
    // these cases.
    const auto out = engine({}, {}, 64, c.input).output_element_type();
    EXPECT_EQ(out ? base::debug_string(out->kind()) : out.error().message(), c.outcome);
  }
}

TEST(DotProductEngine, StoredFormAndDebugForm) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  // Each optional setting differs from its default, since a setting lost in storage would
  // otherwise be read back as the same value and go unnoticed.
  const DotProductEngine full = with(engine({ta("C", 2)}, {ta("W", 3)}), [](auto& e) {
    e.head_contraction_mode = HeadMax{{0}};
    e.tail_contraction_mode = TailAdd{1};
    e.mac_rows_axes = {ta("R", 4)};
    e.acc_major_mode = AccMajorMode::ColMajor;
    e.fp_ieee_nan_multiplication = true;
    e.fxp_shift_rounding_mode = FxpShiftRoundingMode::KeepSticky;
  });
  const std::string json = base::to_json(full);
  EXPECT_THAT(json, HasSubstr(R"("head_contraction_mode":{"ContractionByMax":{"axes":[0]}},)"
                              R"("tail_contraction_mode":{"ContractionByAdd":{"num_axes":1}},)"
                              R"("mac_rows_axes":[{"tag":{"Label":{"inner":{"inner":"R"}}},"size":4}],)"
                              R"("acc_major_mode":"ColMajor",)"
                              R"("fp_ieee_nan_multiplication":true,"fxp_shift_rounding_mode":"KeepSticky"})"));
  const auto back = read<DotProductEngine>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(base::to_json(*back), json);

  // The last four keys may be absent.
  const std::string head = json.substr(0, json.find(R"(,"mac_rows_axes")"));
  // The text was cut where mac_rows_axes begins, and that key and the three after it are the last
  // ones stored. Adding the brace therefore gives valid JSON without just those four.
  const auto defaults = read<DotProductEngine>(head + "}");
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_TRUE(defaults->mac_rows_axes.empty());
  EXPECT_EQ(defaults->acc_major_mode, AccMajorMode::RowMajor);
  EXPECT_FALSE(defaults->fp_ieee_nan_multiplication);
  EXPECT_EQ(defaults->fxp_shift_rounding_mode, FxpShiftRoundingMode::AwayFromZero);
  // A flag has to be stored as true or false; the number 1 is not converted.
  EXPECT_THAT(read_error<DotProductEngine>(head + R"(,"fp_ieee_nan_multiplication":1})"),
              HasSubstr("fp_ieee_nan_multiplication"));
  // None carries no content, so it may be a bare name or a key whose value is ignored. The
  // contraction variants need their content and are refused as bare names.
  EXPECT_TRUE(read<HeadContractionMode>(R"({"None": 7})")->is<HeadContractionMode::None>());
  EXPECT_TRUE(read<TailContractionMode>(R"("None")")->is<TailContractionMode::None>());
  EXPECT_THAT(read_error<HeadContractionMode>(R"("ContractionByAdd")"), HasSubstr("missing enum variant content"));
  EXPECT_THAT(read_error<TailContractionMode>(R"("ContractionByMax")"), HasSubstr("missing enum variant content"));
  // The two modes store different content under the same variant name: the head mode a list of
  // axes, the tail mode a count. A head-style object must not be read as a tail mode.
  EXPECT_THAT(read_error<TailContractionMode>(R"({"ContractionByAdd": {"axes": [1]}})"), HasSubstr("num_axes"));
  EXPECT_THAT(read_error<HeadContractionMode>(R"("ContractionBySum")"), HasSubstr("unknown enum variant"));

  // Computed fields in place; the NaN choice left out.
  const std::string debug = base::debug_string(full);
  EXPECT_THAT(debug, HasSubstr("DotProductEngine { input_shape: "));
  EXPECT_THAT(debug, HasSubstr(", input_element_type: Int8"));
  EXPECT_THAT(debug, HasSubstr(", filter_shape: "));
  // The MAC rows appear as their number, 4, where the stored form lists the axes themselves.
  EXPECT_THAT(debug, HasSubstr(", head_contraction_mode: ContractionByMax { axes: [0] }, tail_contraction_mode: "
                               "ContractionByAdd { num_axes: 1 }, mac_rows: 4, acc_major_mode: ColMajor, "
                               "fxp_shift_rounding_mode: KeepSticky, output_shape: "));
  EXPECT_THAT(debug, ::testing::Not(HasSubstr("fp_ieee")));
}

// Fills each stage just enough to be stored and compared; the shapes of the stages are not matched
// to one another here.
TEST(OperationUnit, StoredFormAndOutputShape) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  OperationUnit unit;
  unit.feed_buffer.input_shape = slices_shape({}, {ta("W", 8)}, 1);
  unit.feed_buffer.element_type = type(ElementKind::Int8);
  unit.feed_buffer.operations = {FeedBufferOperation::Slice{0}};
  unit.tensor_register_file_sequencer.sequencer.element_type = type(ElementKind::Int8);
  unit.dot_product_engine = engine({ta("C", 2)}, {ta("W", 8)});
  const std::string json = base::to_json(unit);
  const auto back = read<OperationUnit>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, unit);
  EXPECT_EQ(base::to_json(*back), json);
  // The unit's output is that of its last stage, the engine, so the two are compared as outcome
  // texts, which also covers a failure on both sides.
  EXPECT_EQ(outcome(unit.output_shape()), outcome(unit.dot_product_engine.output_shape()));

  // Cuts from the engine's key to the end and closes the object again, leaving the engine as the
  // missing part. It has no default, unlike the engine's own trailing settings.
  const std::string without_engine = json.substr(0, json.find(R"(,"dot_product_engine")")) + "}";
  EXPECT_THAT(read_error<OperationUnit>(without_engine), HasSubstr("dot_product_engine"));
}

}  // namespace
}  // namespace npu::tu_ops::dot_product_engine_testing
