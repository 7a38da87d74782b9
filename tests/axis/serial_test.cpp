// JSON forms of tags, labels, axis indices, axis records and selectors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/axis/axis.hpp"
#include "npu/axis/axis_index.hpp"
#include "npu/axis/axis_tag.hpp"

namespace npu::axis {
namespace {

using namespace testing;

TEST(AxisTagJson, EveryKindWritesAndReadsBack) {
  // Kinds without content are written as a bare name, the others as an object with the name as its
  // key. Label shows "inner" twice because the variant and the label record each have a field of
  // that name. The last text is longer than the in-place capacity and contains quotes, so it
  // covers heap storage and escaping together.
  const std::vector<std::pair<AxisTag, std::string>> cases = {
      {AxisTag::none(), R"("None")"},
      {lbl("W"), R"({"Label":{"inner":{"inner":"W"}}})"},
      {ls("W", 4), R"({"LabelStride":{"label":{"inner":"W"},"stride":4}})"},
      {sym("W", var("n")), R"({"LabelSymbolicStride":{"inner":{"label":{"inner":"W"},"stride":{"Var":"n"}}}})"},
      {sparse("s", 2, "W", 4, 3),
       R"({"SparseLabelStride":{"inner":{"sparse_axis":{"symbol":{"inner":"s"},"valid_length":3,"stride":2},)"
       R"("label":{"inner":"W"},"stride":4}}})"},
      {AxisTag::broadcast(), R"("Broadcast")"},
      {AxisTag::dummy(), R"("Dummy")"},
      {lbl("a \"quoted\" label, long enough"), R"({"Label":{"inner":{"inner":"a \"quoted\" label, long enough"}}})"},
  };
  for (const auto& [tag, json] : cases) {
    SCOPED_TRACE(json);
    // The text is compared exactly, so the order of the fields is part of the format.
    EXPECT_EQ(base::to_json(tag), json);
    auto back = read<AxisTag>(json);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, tag);
  }
}

TEST(AxisTagJson, ReadingRules) {
  struct Case {
    std::string json;
    std::optional<AxisTag> tag;  // none: the error below
    std::string error;
  };
  // A bare name is enough only for a kind without content. In an object, such a kind ignores its
  // value, and unknown keys are skipped. When several known keys are present, one is chosen and
  // only its content is read: with Broadcast and Label together, Label wins and its bad content is
  // the error. Numbers must be written as unsigned integers, so 1.0 and -0 are refused as well as
  // -1. Errors in several fields of one record are reported together.
  const std::vector<Case> cases = {
      {R"("LabelStride")", std::nullopt, "missing enum variant content"},
      {R"("Label")", std::nullopt, "missing enum variant content"},
      {R"("LabelSymbolicStride")", std::nullopt, "missing enum variant content"},
      {R"("SparseLabelStride")", std::nullopt, "missing enum variant content"},
      {R"("none")", std::nullopt, "unknown enum variant"},
      {R"({"Dummy":5})", AxisTag::dummy(), ""},
      {R"({"Dummy":7,"Broadcast":null})", AxisTag::broadcast(), ""},
      {R"({"Broadcast":null,"Label":7})", std::nullopt, "invalid value (object expected)"},
      // Keys are tried in variant order, not text order.
      {R"({"Label":{"inner":{"inner":"W"}},"None":0})", AxisTag::none(), ""},
      {R"({"Other":1,"LabelStride":{"label":{"inner":"W"},"stride":2,"extra":[]}})", ls("W", 2), ""},
      {R"({})", std::nullopt, "unknown enum variant"},
      {R"({"label":{}})", std::nullopt, "unknown enum variant"},
      {"7", std::nullopt, "invalid value (enum variant expected)"},
      {"null", std::nullopt, "invalid value (enum variant expected)"},
      {R"(["None"])", std::nullopt, "invalid value (enum variant expected)"},
      {R"({"Label":3})", std::nullopt, "invalid value (object expected)"},
      {R"({"LabelStride":"W"})", std::nullopt, "invalid value (object expected)"},
      {R"({"LabelStride":{"label":{"inner":"W"},"stride":-1}})", std::nullopt,
       "field errors (stride: value is out of bounds)"},
      {R"({"LabelStride":{"label":{"inner":"W"},"stride":1.0}})", std::nullopt,
       "field errors (stride: conversion not supported)"},
      {R"({"LabelStride":{"label":{"inner":"W"},"stride":"4"}})", std::nullopt,
       "field errors (stride: invalid value (unsigned integer expected))"},
      {R"({"LabelStride":{"label":{"inner":"W"}}})", std::nullopt, "field errors (stride: missing field)"},
      {R"({"LabelStride":{"label":{"inner":5},"stride":-0}})", std::nullopt,
       "field errors (label: field errors (inner: invalid value (string expected)), stride: conversion not "
       "supported)"},
      // A label is itself a record.
      {R"({"Label":{"inner":"W"}})", std::nullopt, "field errors (inner: invalid value (object expected))"},
      {R"({"LabelSymbolicStride":{"inner":{"label":{"inner":"W"},"stride":"Var"}}})", std::nullopt,
       "field errors (inner: field errors (stride: missing enum variant content))"},
      {R"({"SparseLabelStride":{"inner":{"sparse_axis":{"symbol":{"inner":"s"},"stride":1},"label":{"inner":"W"},)"
       R"("stride":1}}})",
       std::nullopt, "field errors (inner: field errors (sparse_axis: field errors (valid_length: missing field)))"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    auto r = read<AxisTag>(k.json);
    // A case without a tag expects a failure, and the full error text is compared, including the
    // path of nested fields.
    if (k.tag) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *k.tag);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), k.error);
    }
  }
}

TEST(AxisTagLabelJson, IsARecordWithOneField) {
  EXPECT_EQ(base::to_json(AxisTagLabel("W/o")), R"({"inner":"W/o"})");
  // Unknown fields are ignored, but the record wrapper is required: the bare string in the next
  // check is refused.
  EXPECT_EQ(read<AxisTagLabel>(R"({"inner":"W","other":1})"), AxisTagLabel("W"));
  EXPECT_EQ(read_error<AxisTagLabel>(R"("W")"), "invalid value (object expected)");
  EXPECT_EQ(read_error<AxisTagLabel>(R"({})"), "field errors (inner: missing field)");
  EXPECT_EQ(base::debug_string(AxisTagLabel("W")), R"(AxisTagLabel { inner: "W" })");
}

TEST(LayoutLetterJson, ReadsVariantNames) {
  EXPECT_EQ(base::to_json(Label::HeightOuter), R"("HeightOuter")");
  EXPECT_EQ(read<Label>(R"("Batch")"), Label::Batch);
  // Both names are known, and Width is chosen although GroupOuter stands first in the text. As
  // with tags, the order of the variants decides.
  EXPECT_EQ(read<Label>(R"({"x":1,"GroupOuter":null,"Width":1})"), Label::Width);
  // Reading goes by the variant name. The short letter that appears in axis labels is not
  // accepted.
  EXPECT_EQ(read_error<Label>(R"("W")"), "unknown enum variant");
  EXPECT_EQ(read_error<Label>(R"({"W":1})"), "unknown enum variant");
  EXPECT_EQ(read_error<Label>("1"), "invalid value (enum variant expected)");
}

TEST(AxisIndexJson, BareUnsignedByte) {
  // JSON holds only the number, while the debug form below also names the type.
  EXPECT_EQ(base::to_json(AxisIndex{7}), "7");
  EXPECT_EQ(base::to_json(std::vector<AxisIndex>{AxisIndex{0}, AxisIndex{255}}), "[0,255]");
  EXPECT_EQ(read<AxisIndex>("255"), AxisIndex{255});
  // The value has to fit one byte, 0 to 255. An integer outside that range, a number with a
  // fraction part and a string give three different errors.
  EXPECT_EQ(read_error<AxisIndex>("256"), "value is out of bounds");
  EXPECT_EQ(read_error<AxisIndex>("-1"), "value is out of bounds");
  EXPECT_EQ(read_error<AxisIndex>("1.0"), "conversion not supported");
  EXPECT_EQ(read_error<AxisIndex>(R"("1")"), "invalid value (unsigned integer expected)");
  EXPECT_EQ(base::debug_string(AxisIndex{3}), "AxisIndex(3)");
  EXPECT_EQ(base::debug_string(std::vector<AxisIndex>{AxisIndex{0}, AxisIndex{2}}), "[AxisIndex(0), AxisIndex(2)]");
  EXPECT_LT(AxisIndex{1}, AxisIndex{2});
}

TEST(AxisRecordJson, WritesFieldsInOrder) {
  EXPECT_EQ(base::to_json(TaggedAxis{lbl("W"), 4}), R"({"tag":{"Label":{"inner":{"inner":"W"}}},"size":4})");
  EXPECT_EQ(base::to_json(StridedAxis{AxisTag::dummy(), 4, -2}), R"({"tag":"Dummy","size":4,"stride":-2})");
  // An untagged axis is written in one piece, the same text.
  EXPECT_EQ(base::to_json(std::vector<StridedAxis>{{AxisTag::none(), UINT64_MAX, INT64_MIN}, {AxisTag::none(), 0, 7}}),
            R"([{"tag":"None","size":18446744073709551615,"stride":-9223372036854775808},)"
            R"({"tag":"None","size":0,"stride":7}])");
  // A symbolic size is an object that says whether it is a constant or a variable, so the number 3
  // is written as {"Const":3} and not as a bare 3.
  EXPECT_EQ(base::to_json(DynamicTaggedAxis{AxisTag::none(), var("n")}), R"({"tag":"None","size":{"Var":"n"}})");
  EXPECT_EQ(base::to_json(DynamicStridedAxis{AxisTag::broadcast(), c(3), c(-1)}),
            R"({"tag":"Broadcast","size":{"Const":3},"stride":{"Const":-1}})");
  EXPECT_EQ(base::to_json(std::vector<TaggedAxis>{{ls("0", 1), 2}}),
            R"([{"tag":{"LabelStride":{"label":{"inner":"0"},"stride":1}},"size":2}])");
}

TEST(AxisRecordJson, ReadingRules) {
  EXPECT_EQ(read<StridedAxis>(R"({"tag":"Dummy","size":4,"stride":-2})"), (StridedAxis{AxisTag::dummy(), 4, -2}));
  // The same text reads as either record. For the tagged form the stride is just an unknown field
  // and is dropped.
  EXPECT_EQ(read<TaggedAxis>(R"({"tag":"Dummy","size":4,"stride":-2})"), (TaggedAxis{AxisTag::dummy(), 4}));
  EXPECT_EQ(read<StridedAxis>(R"({"tag":"None","size":0,"stride":9223372036854775807})"),
            (StridedAxis{AxisTag::none(), 0, INT64_MAX}));
  EXPECT_EQ(read<DynamicStridedAxis>(R"({"tag":"None","size":{"Var":"n"},"stride":{"Const":1}})"),
            (DynamicStridedAxis{AxisTag::none(), var("n"), c(1)}));

  struct Case {
    std::string json;
    // Each text is read as both records. "<read>" stands for a text that reads without an error,
    // as when only the stride is bad and the tagged form does not look at it.
    std::string tagged, strided;
  };
  // Errors are listed in the order tag, size, stride, whatever the others are. 9223372036854775808
  // is one above INT64_MAX and so out of bounds for a stride.
  const std::vector<Case> cases = {
      {R"({"tag":"Dummy","size":-1,"stride":1})", "field errors (size: value is out of bounds)",
       "field errors (size: value is out of bounds)"},
      {R"({"tag":"Dummy","size":1,"stride":1.5})", "<read>", "field errors (stride: conversion not supported)"},
      {R"({"tag":"Dummy","size":1,"stride":9223372036854775808})", "<read>",
       "field errors (stride: value is out of bounds)"},
      {R"({"tag":"Dummy","size":1,"stride":"1"})", "<read>", "field errors (stride: invalid value (integer expected))"},
      {R"({"tag":7,"size":"a"})", "field errors (tag: invalid value (enum variant expected), size: invalid value "
                                  "(unsigned integer expected))",
       "field errors (tag: invalid value (enum variant expected), size: invalid value (unsigned integer "
       "expected), stride: missing field)"},
      {R"({"size":1})", "field errors (tag: missing field)", "field errors (tag: missing field, stride: missing field)"},
      {R"([1])", "invalid value (object expected)", "invalid value (object expected)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    EXPECT_EQ(read_error<TaggedAxis>(k.json), k.tagged);
    EXPECT_EQ(read_error<StridedAxis>(k.json), k.strided);
    // An untagged axis is read at once when it reads, else as any other.
    std::string untagged = k.json;
    // Only the texts with a Dummy tag change here; the others are read a second time as they are.
    // The expected errors stay the same, so the quick way for untagged axes must not change a
    // message.
    if (auto at = untagged.find("Dummy"); at != std::string::npos) untagged.replace(at, 5, "None");
    EXPECT_EQ(read_error<StridedAxis>(untagged), k.strided);
  }
  EXPECT_EQ(read<StridedAxis>(R"({"tag":"None","size":18446744073709551615,"stride":-9223372036854775808})"),
            (StridedAxis{AxisTag::none(), UINT64_MAX, INT64_MIN}));
  // The keys may come in another order than the one used for writing.
  EXPECT_EQ(read<StridedAxis>(R"({"stride":-1,"size":2,"tag":"None"})"), (StridedAxis{AxisTag::none(), 2, -1}));
  // A bare number is not a symbolic size, even though it is how the static form writes one.
  EXPECT_EQ(read_error<DynamicTaggedAxis>(R"({"tag":"None","size":3})"),
            "field errors (size: invalid value (enum variant expected))");
  // A list stops at its first bad element: the missing tag of the third is not reported. Within
  // one record the errors are gathered instead.
  EXPECT_EQ(read_error<std::vector<TaggedAxis>>(R"([{"tag":"None","size":1},{"tag":"None"},{"size":1}])"),
            "field errors (size: missing field)");
}

TEST(AxisSelectorJson, TaggedByVariantName) {
  // Last and End carry no value and are bare names; the others wrap their value under the variant
  // name, and Tag contains the complete form of a tag.
  const std::vector<std::pair<AxisSelector, std::string>> cases = {
      {AxisSelector::index(2), R"({"Index":2})"},
      {AxisSelector::tag(ls("W", 1)), R"({"Tag":{"LabelStride":{"label":{"inner":"W"},"stride":1}}})"},
      {AxisSelector::last(), R"("Last")"},
      {AxisSelector::from_back(1), R"({"FromBack":1})"},
      {AxisSelector::end(), R"("End")"},
  };
  for (const auto& [selector, json] : cases) {
    EXPECT_EQ(base::to_json(selector), json);
    auto back = read<AxisSelector>(json);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // The value read back is written again and the texts are compared, so the round trip is judged
    // by its JSON and not by operator==.
    EXPECT_EQ(base::to_json(*back), json);
  }
  EXPECT_EQ(base::debug_string(AxisSelector::index(2)), "Index(2)");
  EXPECT_EQ(base::debug_string(AxisSelector::tag(lbl("H"))), "Tag(Label { inner: AxisTagLabel { inner: \"H\" } })");
}

}  // namespace
}  // namespace npu::axis
