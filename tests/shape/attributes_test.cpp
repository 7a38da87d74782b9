// The operator attribute records: stored forms, readers, text forms and the
// slice-range check of the last-axis paddings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/attributes.hpp"

namespace npu::shape {
namespace {

using namespace npu::shape::testing;

template <class T>
void expect_round_trip(const std::string& json) {
  auto value = read<T>(json);
  ASSERT_TRUE(value) << json << ": " << value.error().text();
  EXPECT_EQ(base::to_json(*value), json);
}

TEST(AttributeJson, StoredFormsWriteBackUnchanged) {
  expect_round_trip<element::PadValue>(R"("Zero")");
  expect_round_trip<element::PadValue>(R"("Min")");
  expect_round_trip<element::PadValue>(R"({"Custom":18446744073709551615})");
  expect_round_trip<PadAxisInfo>(R"({"offset":3,"size":5,"slices_to_pad":{"start":0,"end":4}})");
  expect_round_trip<PadAxisInfos>(R"([{"offset":0,"size":1,"slices_to_pad":{"start":6,"end":8}}])");
  expect_round_trip<PadAxisInfos>("[]");
  expect_round_trip<PadInfo>(
      R"({"pad_value":{"Custom":255},"pad_axis_infos":[{"offset":1,"size":2,"slices_to_pad":{"start":0,"end":1}}]})");
  expect_round_trip<GeneralPadding>(R"({"begin":1,"end":2})");
  expect_round_trip<Padding>(R"({"top":1,"left":2,"bottom":3,"right":4})");
  expect_round_trip<HeightWidth>(R"({"height":2,"width":1})");
  expect_round_trip<Clipping>(R"({"min":-0.5,"max":6.0})");
}

TEST(AttributeJson, ReaderRules) {
  struct Case {
    std::string json;
    std::string read_back;  // the text written back, or the error
  };
  auto outcome = []<class T>(std::type_identity<T>, const std::string& json) {
    auto r = read<T>(json);
    return r ? base::to_json(*r) : r.error().text();
  };
  const std::vector<Case> pad_values = {
      {R"({"Zero":[1,2]})", R"("Zero")"},
      {R"({"Min":null})", R"("Min")"},
      {R"({"Custom":255})", R"({"Custom":255})"},
      {R"("Custom")", "missing enum variant content"},
      {R"({"Custom":-1})", "value is out of bounds"},
      {R"({"Custom":1.5})", "conversion not supported"},
      {R"("Max")", "unknown enum variant"},
      {"3", "invalid value (enum variant expected)"},
  };
  for (const auto& c : pad_values) EXPECT_EQ(outcome(std::type_identity<element::PadValue>{}, c.json), c.read_back) << c.json;
  const std::vector<Case> clippings = {
      {R"({"min":0,"max":6.5})", R"({"min":0.0,"max":6.5})"},
      {R"({"min":-3,"max":18446744073709551615})", R"({"min":-3.0,"max":1.8446744073709552e19})"},
      {R"({"min":null,"max":6})", "field errors (min: invalid value (number expected))"},
      {R"({"max":6})", "field errors (min: missing field)"},
      {R"([0,6])", "invalid value (object expected)"},
  };
  for (const auto& c : clippings) EXPECT_EQ(outcome(std::type_identity<Clipping>{}, c.json), c.read_back) << c.json;
  const std::vector<Case> infos = {
      {R"([{"offset":1,"size":2,"slices_to_pad":{"start":0,"end":1},"extra":true}])",
       R"([{"offset":1,"size":2,"slices_to_pad":{"start":0,"end":1}}])"},
      {R"({"infos":[]})", "invalid value (array expected)"},
      {R"([{"offset":-1,"size":"2","slices_to_pad":{"start":0}}])",
       "field errors (offset: value is out of bounds, size: invalid value (unsigned integer expected), "
       "slices_to_pad: field errors (end: missing field))"},
  };
  for (const auto& c : infos) EXPECT_EQ(outcome(std::type_identity<PadAxisInfos>{}, c.json), c.read_back) << c.json;
  EXPECT_EQ(outcome(std::type_identity<PadInfo>{}, R"({"pad_value":"Zero"})"),
            "field errors (pad_axis_infos: missing field)");
}

TEST(AttributeJson, ClippingBoundsThatAreNoNumberAreWrittenAsNull) {
  const Clipping open{-std::numeric_limits<double>::infinity(), std::nan("")};
  const std::string json = base::to_json(open);
  EXPECT_EQ(json, R"({"min":null,"max":null})");
  EXPECT_FALSE(read<Clipping>(json).has_value());
}

TEST(AttributeText, DisplayAndDebugForms) {
  EXPECT_EQ(base::display_string(Clipping{0, 6}), "(Min: 0, Max: 6)");
  EXPECT_EQ(base::display_string(Clipping{-0.25, 1e20}), "(Min: -0.25, Max: 100000000000000000000)");
  EXPECT_EQ(base::display_string(Clipping{-std::numeric_limits<double>::infinity(), std::nan("")}),
            "(Min: -inf, Max: NaN)");
  EXPECT_EQ(base::display_string(HeightWidth{2, 1}), "(H: 2, W: 1)");
  EXPECT_EQ(base::debug_string(Clipping{0, 6}), "Clipping { min: 0.0, max: 6.0 }");
  EXPECT_EQ(base::debug_string(Padding{1, 2, 3, 4}), "Padding { top: 1, left: 2, bottom: 3, right: 4 }");
  EXPECT_EQ(base::debug_string(PadInfo{element::PadValue::custom(255), PadAxisInfos{{PadAxisInfo{1, 2, {0, 4}}}}}),
            "PadInfo { pad_value: Custom(0xff), pad_axis_infos: PadAxisInfos([PadAxisInfo { offset: 1, size: 2, "
            "slices_to_pad: SliceRange { start: 0, end: 4 } }]) }");
}

TEST(PadAxisInfosCheck, SliceRangesAgainstEightSlices) {
  config::Config eight = config::embedded_config(config::ChipId::SarovindS);
  eight.num_slices = 8;
  config::ScopedGlobalConfig scope(eight);
  struct Case {
    std::vector<SliceRange> ranges;
    std::string outcome;  // "ok" or the message
  };
  const std::string empty = "PadAxisInfos: explicitly specified LastAxisPad should be applied to at least one slice";
  const std::string exceeds = "PadAxisInfos: slices_to_pad should not exceed num_slices";
  const std::string overlap = "PadAxisInfos: slices_to_pad should not overlap";
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{{0, 4}, {4, 8}}, "ok"},
      {{{6, 8}, {0, 2}}, "ok"},
      {{{0, 4}, {3, 8}}, overlap},
      {{{3, 8}, {0, 4}}, overlap},
      {{{0, 9}}, exceeds},
      {{{0, 4}, {2, 10}}, exceeds},
      {{{5, 5}}, empty},
      {{{9, 9}}, empty},
      {{{6, 5}}, empty},
      // Entries with the same start keep their list order: the first decides.
      {{{1, 3}, {0, 2}, {1, 1}}, overlap},
      {{{1, 1}, {1, 3}, {0, 2}}, empty},
  };
  for (const Case& c : cases) {
    PadAxisInfos infos;
    for (const SliceRange& r : c.ranges) infos.infos.push_back(PadAxisInfo{0, 1, r});
    const PadAxisInfos before = infos;
    auto r = infos.validate();
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << base::debug_string(infos);
    EXPECT_EQ(infos, before);
  }
}

}  // namespace
}  // namespace npu::shape
