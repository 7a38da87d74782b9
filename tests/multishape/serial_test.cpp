// Serialized forms of the MultiShape records.
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::multishape {
namespace {

using namespace testing;

// The exact text that the writer gives for ax("C", 1, 8), with no spaces and the fields in their
// fixed order. Other tests place it inside larger texts or cut its body out by position, so its
// start must stay as it is.
constexpr const char* kAxisC = R"({"Axis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"C"},"stride":1}},"offset":0,"size":8},"aliases":[]}})";

TEST(MultiShapeJson, AxesWriteAndReadBack) {
  auto aliased = ax("C", 1, 8);
  // The aliases are written in list order, each under the name of its side.
  aliased.aliases() = {MultiShapeAlias::outer("o"), MultiShapeAlias::inner("i")};
  // Kinds without content are written as plain strings, and PackAlias as an object that holds its
  // packed stride. Numbers of a symbolic axis are expressions, written as Const or Var objects,
  // while its constant stride is written as a plain number in the tag.
  const std::vector<std::pair<MultiShapeAxis, std::string>> cases = {
      {ax("C", 1, 8), kAxisC},
      {MultiShapeAxis::axis(MultiShapeAxisKind::pack_alias(4), ls("C", 8), 2, 3),
       R"({"Axis":{"kind":{"PackAlias":{"packed_stride":4}},"axis":{"tag":{"LabelStride":{"label":{"inner":"C"},"stride":8}},"offset":2,"size":3},"aliases":[]}})"},
      {MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls("C", 1), 0, 8),
       R"({"Axis":{"kind":"Tile","axis":{"tag":{"LabelStride":{"label":{"inner":"C"},"stride":1}},"offset":0,"size":8},"aliases":[]}})"},
      {aliased,
       R"({"Axis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"C"},"stride":1}},"offset":0,"size":8},"aliases":[{"Outer":{"inner":"o"}},{"Inner":{"inner":"i"}}]}})"},
      {pack(0, {}, 0), R"({"Packdram":{"sub_shape":{"lpad":0,"axes":[],"rpad":0},"aliases":[]}})"},
      {pack(1, {ax("C", 1, 8)}, 2),
       std::string(R"({"Packdram":{"sub_shape":{"lpad":1,"axes":[)") + kAxisC + R"(],"rpad":2},"aliases":[]}})"},
      {unslide({ax("C", 1, 8)}, {3}),
       std::string(R"({"UnSlide":{"windows":{"axes":[)") + kAxisC + R"(],"window_strides":[3]},"aliases":[]}})"},
      {MultiShapeAxis::sym_axis("C", c(1), var("n")),
       R"({"SymAxis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"C"},"stride":1}},"offset":{"Const":0},"size":{"Var":"n"}},"aliases":[]}})"},
  };
  for (const auto& [axis, json] : cases) {
    SCOPED_TRACE(json);
    // Both directions are compared with fixed values, so a writer and a reader that are wrong in
    // the same way would still fail.
    EXPECT_EQ(base::to_json(axis), json);
    EXPECT_EQ(read_ok<MultiShapeAxis>(json), axis);
  }
}

TEST(MultiShapeJson, ShapeRoundTripKeepsClassOrderAndSortsPacking) {
  MultiShape s;
  // Access goes in first and holds no axes: an empty class must be written and read back, not
  // dropped.
  s.shape.insert_or_assign(AxisClass::Access, std::vector<MultiShapeAxis>{});
  s.shape.insert_or_assign(AxisClass::Chip, std::vector<MultiShapeAxis>{ax("C", 1, 8)});
  // W goes in before C, so the text below, with C first, shows that the entries are written by key
  // order and not by insertion.
  s.packing.map.emplace(ls("W", 1), sized(2));
  s.packing.map.emplace(ls("C", 8), sized(3));
  s.tail_alignment = 16;
  s.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  std::string json = base::to_json(s);
  EXPECT_EQ(json, std::string(R"({"shape":[["Access",[]],["Chip",[)") + kAxisC +
                      R"(]]],"packing":{"map":[{"key":{"LabelStride":{"label":{"inner":"C"},"stride":8}},"value":)" +
                      base::to_json(sized(3)) + R"(},{"key":{"LabelStride":{"label":{"inner":"W"},"stride":1}},"value":)" +
                      base::to_json(sized(2)) + R"(}]},"tail_alignment":16,"calculation_buffer_config":"TileAsStrideZero"})");
  auto back = read_ok<MultiShape>(json);
  EXPECT_EQ(back, s);
  // Writing the shape again must give the same text, which also covers the order of the classes.
  EXPECT_EQ(base::to_json(back), json);
  EXPECT_EQ(back.tail_alignment, 16u);
  EXPECT_EQ(back.calculation_buffer_config, CalculationBufferConfig::TileAsStrideZero);
  ASSERT_EQ(back.shape.size(), 2u);
  EXPECT_EQ(back.shape.begin()->first, AxisClass::Access);

  // A default shape writes its four fields in full. The reader needs them, since it reports a
  // missing field as an error.
  EXPECT_EQ(base::to_json(MultiShape{}),
            R"({"shape":[],"packing":{"map":[]},"tail_alignment":0,"calculation_buffer_config":"NoConfig"})");
  EXPECT_EQ(read_ok<MultiShape>(base::to_json(MultiShape{})), MultiShape{});
}

std::string shape_json(std::string_view shape, std::string_view packing = R"({"map":[]})",
                       std::string_view tail = "0", std::string_view config = R"("NoConfig")") {
  // The arguments go in as raw JSON, so a string value must bring its own quotes. Doubled braces
  // stand for single ones in the format text.
  return fmt::format(R"({{"shape":{},"packing":{},"tail_alignment":{},"calculation_buffer_config":{}}})", shape,
                     packing, tail, config);
}

TEST(MultiShapeJson, LenientReading) {
  // Unknown keys, extra class elements, object-form unit variants.
  auto s = read_ok<MultiShape>(
      shape_json(fmt::format(R"([["InSlice",[{},{}],"extra"]])", kAxisC, kAxisC), R"({"map":[],"x":1})", "16",
                 R"({"TileAsStrideZero":null})"));
  EXPECT_EQ(s.tail_alignment, 16u);
  EXPECT_EQ(s.calculation_buffer_config, CalculationBufferConfig::TileAsStrideZero);
  // Both axes are kept and the third element of the class entry is passed over. An entry with
  // fewer than two elements is an error, though.
  EXPECT_EQ(s.shape.at(AxisClass::InSlice).size(), 2u);

  // A repeated class keeps its first place and takes the last list.
  auto r = read_ok<MultiShape>(shape_json(fmt::format(R"([["Chip",[]],["Access",[]],["Chip",[{}]]])", kAxisC)));
  // The three entries give two classes. Chip stays in front of Access, and its one axis shows that
  // the later list replaced the empty one.
  ASSERT_EQ(r.shape.size(), 2u);
  EXPECT_EQ(r.shape.begin()->first, AxisClass::Chip);
  EXPECT_EQ(r.shape.begin()->second.size(), 1u);

  // A repeated packing key keeps the last value.
  auto key = base::to_json(ls("C", 1));
  auto p = read_ok<MultiShape>(shape_json(
      "[]", fmt::format(R"({{"map":[{{"key":{},"value":{}}},{{"key":{},"value":{}}}]}})", key,
                        base::to_json(sized(2)), key, base::to_json(sized(5)))));
  ASSERT_EQ(p.packing.map.size(), 1u);
  // The size 5 comes from the second entry; the first one had 2.
  EXPECT_EQ(p.packing.map.begin()->second, sized(5));

  // The first variant key in declaration order wins, whatever the text order.
  auto both = fmt::format(R"({{"Packdram":{{"sub_shape":{{"lpad":0,"axes":[],"rpad":0}},"aliases":[]}},"Axis":{}}})",
                          std::string_view(kAxisC).substr(8, std::string_view(kAxisC).size() - 9));
  EXPECT_EQ(read_ok<MultiShapeAxis>(both), ax("C", 1, 8));
  // For variants without content the value beside the key is not looked at, so 1 and 0 pass as
  // well as null. Chip wins although Split stands first in the text.
  EXPECT_EQ(read_ok<AxisClass>(R"({"Split":1,"Chip":0})"), AxisClass::Chip);
  EXPECT_EQ(read_ok<MultiShapeAxisKind>(R"("Tile")"), MultiShapeAxisKind::tile());
  EXPECT_EQ(read_ok<MultiShapeAxisKind>(R"({"Tile":null})"), MultiShapeAxisKind::tile());
  EXPECT_EQ(read_ok<MultiShapeAxisKind>(R"("Orig")"), MultiShapeAxisKind::orig());
}

// A failure is wrapped in the name of the field that holds it, once per object on the way up, and
// elements of an array add no index. The fields of one object are all tried, so several failures
// can stand side by side.
TEST(MultiShapeJson, AxisReadErrors) {
  // A known variant given as a bare string lacks its content, while an unknown name is a different
  // error. For unsigned fields -1 is out of bounds, but 0.5 counts as a conversion that is not
  // supported. A wrong alias in a list is reported on the list's field.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Axis")", "missing enum variant content"},
      {R"("Packdram")", "missing enum variant content"},
      {R"("Pack")", "missing enum variant content"},
      {R"({"Pack":{}})", "field errors (sub_shape: missing field, aliases: missing field)"},
      {R"("Packed")", "unknown enum variant"},
      {"3", "invalid value (enum variant expected)"},
      {R"({"Axis":{"kind":"Orig","axis":{"tag":"Dummy","offset":0}}})",
       "field errors (axis: field errors (size: missing field), aliases: missing field)"},
      {R"({"Packdram":[]})", "invalid value (object expected)"},
      {R"({"Packdram":{"sub_shape":{"lpad":-1,"axes":{},"rpad":0.5},"aliases":[]}})",
       "field errors (sub_shape: field errors (lpad: value is out of bounds, axes: invalid value (array expected), "
       "rpad: conversion not supported))"},
      {R"({"UnSlide":{"windows":{"axes":[],"window_strides":[1,2.5]},"aliases":[]}})",
       "field errors (windows: field errors (window_strides: conversion not supported))"},
      {R"({"Axis":{"kind":{"PackAlias":{}},"axis":{"tag":"Dummy","offset":0,"size":1},"aliases":[]}})",
       "field errors (kind: field errors (packed_stride: missing field))"},
      {R"({"Axis":{"kind":"Orig","axis":{"tag":"Dummy","offset":0,"size":1},"aliases":[{"Outer":{"inner":"a"}},{"Side":{}}]}})",
       "field errors (aliases: unknown enum variant)"},
      {R"({"SymAxis":{"kind":"Orig","axis":{"tag":"Dummy","offset":{"Const":0},"size":"Var"},"aliases":[]}})",
       "field errors (axis: field errors (size: missing enum variant content))"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    // read_error gives the error's text, or "<read>" when the value could be read, so a case that
    // is wrongly accepted fails as well.
    EXPECT_EQ(read_error<MultiShapeAxis>(json), text);
  }
  // Tile and Orig may stand as bare strings, but PackAlias has a packed stride to carry and may
  // not.
  EXPECT_EQ(read_error<MultiShapeAxisKind>(R"("PackAlias")"), "missing enum variant content");
  EXPECT_EQ(read_error<MultiShapeAxisKind>(R"({"PackAlias":{"packed_stride":-1}})"),
            "field errors (packed_stride: value is out of bounds)");
  // Variant names are matched with their case: InSlice reads and inslice does not.
  EXPECT_EQ(read_error<AxisClass>(R"("inslice")"), "unknown enum variant");
  EXPECT_EQ(read_error<MultiShapeAlias>(R"({"Outer":{"inner":3}})"), "field errors (inner: invalid value (string expected))");
}

TEST(MultiShapeJson, ShapeReadErrors) {
  // Quoted numbers are not converted, so "16" is refused where 16 is read. A packing entry that is
  // an object without a value is a missing field, while one that is no object at all is not a key
  // value pair. The last case breaks the four fields at once and expects four messages in field
  // order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "invalid value (object expected)"},
      {"{}",
       "field errors (shape: missing field, packing: missing field, tail_alignment: missing field, "
       "calculation_buffer_config: missing field)"},
      {shape_json("{}"), "field errors (shape: invalid value (array expected))"},
      {shape_json(R"([["Chip"]])"), "field errors (shape: invalid value (an array of length 2 expected))"},
      {shape_json(R"([["Chap",[]]])"), "field errors (shape: unknown enum variant)"},
      {shape_json("[]", "[]"), "field errors (packing: invalid value (object expected))"},
      {shape_json("[]", "{}"), "field errors (packing: field errors (map: missing field))"},
      {shape_json("[]", R"({"map":{}})"), "field errors (packing: field errors (map: invalid value (array expected)))"},
      {shape_json("[]", R"({"map":[[]]})"),
       "field errors (packing: field errors (map: invalid value (key value pair expected)))"},
      {shape_json("[]", R"({"map":[{"key":"Dummy"}]})"), "field errors (packing: field errors (map: missing field))"},
      {shape_json("[]", R"({"map":[]})", "-1"), "field errors (tail_alignment: value is out of bounds)"},
      {shape_json("[]", R"({"map":[]})", "1.5"), "field errors (tail_alignment: conversion not supported)"},
      {shape_json("[]", R"({"map":[]})", R"("16")"),
       "field errors (tail_alignment: invalid value (unsigned integer expected))"},
      {shape_json("[]", R"({"map":[]})", "16", R"("Tile")"),
       "field errors (calculation_buffer_config: unknown enum variant)"},
      {shape_json("[]", R"({"map":[]})", "16", "1"),
       "field errors (calculation_buffer_config: invalid value (enum variant expected))"},
      {shape_json(R"(1)", "2", "-1", "3"),
       "field errors (shape: invalid value (array expected), packing: invalid value (object expected), "
       "tail_alignment: value is out of bounds, calculation_buffer_config: invalid value (enum variant expected))"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<MultiShape>(json), text);
  }
}

// "Pack" is the packed variant's other name: it reads as `Packdram`, after
// "Packdram" and before "UnSlide"; the writer keeps "Packdram".
TEST(MultiShapeJson, PackReadsAsPackdram) {
  // The padding of 1 and 2 and the single axis make this body differ from the empty one below, so
  // the result shows which key was read.
  const std::string body = std::string(R"({"sub_shape":{"lpad":1,"axes":[)") + kAxisC + R"(],"rpad":2},"aliases":[]})";
  const MultiShapeAxis expected = pack(1, {ax("C", 1, 8)}, 2);
  EXPECT_EQ(read_ok<MultiShapeAxis>(R"({"Pack":)" + body + "}"), expected);
  EXPECT_EQ(read_ok<MultiShapeAxis>(R"({"Packdram":)" + body + "}"), expected);
  // The other name is lost on the way: what was read as "Pack" is written as "Packdram", so the
  // text does not round trip but the value does.
  EXPECT_EQ(base::to_json(read_ok<MultiShapeAxis>(R"({"Pack":)" + body + "}")), R"({"Packdram":)" + body + "}");
  // Among several variant keys the order decides: Axis, Packdram, Pack, UnSlide.
  const std::string other = R"({"sub_shape":{"lpad":0,"axes":[],"rpad":0},"aliases":[]})";
  // "Pack" comes first in the text and still loses, which gives the empty pack.
  EXPECT_EQ(read_ok<MultiShapeAxis>(R"({"Pack":)" + body + R"(,"Packdram":)" + other + "}"), pack(0, {}, 0));
  // Cuts the leading {"Axis": of 8 characters and the final brace off kAxisC. That is 9 characters
  // in all and leaves the bare body of the variant.
  const std::string axis_body(std::string_view(kAxisC).substr(8, std::string_view(kAxisC).size() - 9));
  EXPECT_EQ(read_ok<MultiShapeAxis>(R"({"Pack":)" + body + R"(,"Axis":)" + axis_body + "}"), ax("C", 1, 8));
  // Here "Pack" comes last in the text and wins over "UnSlide".
  EXPECT_EQ(read_ok<MultiShapeAxis>(R"({"UnSlide":{"windows":{"axes":[],"window_strides":[]},"aliases":[]},"Pack":)" +
                                    body + "}"),
            expected);
  // Nested and as a packing value alike.
  auto s = read_ok<MultiShape>(shape_json(R"([["InSlice",[{"Pack":)" + body + "}]]]"));
  EXPECT_EQ(s.shape.at(AxisClass::InSlice).front(), expected);
}

// A value that reads prints: what the printed form cannot do with is refused
// on reading, on the field that holds it.
TEST(MultiShapeJson, UnprintableAxesAreRefused) {
  // Tag and size are raw JSON, so a case can put in a value that the constructors would abort on.
  auto axis_json = [](std::string_view tag, std::string_view size = "1") {
    return fmt::format(R"({{"Axis":{{"kind":"Orig","axis":{{"tag":{},"offset":0,"size":{}}},"aliases":[]}}}})", tag,
                       size);
  };
  // The size of a symbolic axis is an expression object, not a number as in axis_json.
  auto sym_json = [](std::string_view tag, std::string_view size) {
    return fmt::format(R"({{"SymAxis":{{"kind":"Orig","axis":{{"tag":{},"offset":{{"Const":0}},"size":{}}},"aliases":[]}}}})",
                       tag, size);
  };
  // The two lists are filled in separately so that their lengths can differ.
  auto unslide_json = [](std::string_view axes, std::string_view strides) {
    return fmt::format(R"({{"UnSlide":{{"windows":{{"axes":[{}],"window_strides":[{}]}},"aliases":[]}}}})", axes, strides);
  };
  auto pack_json = [](std::string_view axes) {
    return fmt::format(R"({{"Packdram":{{"sub_shape":{{"lpad":0,"axes":[{}],"rpad":0}},"aliases":[]}}}})", axes);
  };
  // In this test c is the JSON text of a valid tag and hides the helper c(), so constant
  // expressions are written out as JSON below.
  const std::string c = base::to_json(ls("C", 1));
  const std::string labelled = "invalid value (labelled axis tag expected)";
  // The error lies on the field that breaks the rule. A window of size 0 is reported on its own
  // size, but a pack used as a window gets its size from its parts, 0 + 0 + 0 = 0, so there the
  // error lies on the list of axes. A symbolic or negative size fails only inside a packed or
  // un-slid axis, whose extent has to be worked out from it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {axis_json(R"("None")"), "field errors (axis: field errors (tag: " + labelled + "))"},
      {axis_json(R"("Broadcast")"), "field errors (axis: field errors (tag: " + labelled + "))"},
      {sym_json(R"("Dummy")", R"({"Const":1})"), "field errors (axis: field errors (tag: " + labelled + "))"},
      {pack_json(axis_json(R"("Dummy")")),
       "field errors (sub_shape: field errors (axes: field errors (axis: field errors (tag: " + labelled + "))))"},
      // Window axes and window strides pair up.
      {unslide_json(axis_json(c) + "," + axis_json(c), "1"),
       "field errors (windows: field errors (window_strides: invalid value (an array of length 2 expected)))"},
      {unslide_json("", "1"),
       "field errors (windows: field errors (window_strides: invalid value (an array of length 0 expected)))"},
      // The extent of an un-slid axis needs every window's size, at least 1.
      {unslide_json(axis_json(c, "0"), "1"),
       "field errors (windows: field errors (axes: field errors (axis: field errors (size: value is out of bounds))))"},
      {unslide_json(pack_json(axis_json(c, "0")), "1"),
       "field errors (windows: field errors (axes: value is out of bounds))"},
      {unslide_json(sym_json(c, R"({"Var":"n"})"), "1"),
       "field errors (windows: field errors (axes: field errors (axis: field errors (size: invalid value "
       "(non-negative constant expected)))))"},
      // The printed extent of a packed axis multiplies its axes' sizes.
      {pack_json(sym_json(c, R"({"Const":-2})")),
       "field errors (sub_shape: field errors (axes: field errors (axis: field errors (size: invalid value "
       "(non-negative constant expected)))))"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<MultiShapeAxis>(json), text);
  }
  // In a shape, the failure names the class list and the packing key.
  EXPECT_EQ(read_error<MultiShape>(shape_json(fmt::format(R"([["Access",[{}]]])", axis_json(R"("Dummy")")))),
            "field errors (shape: field errors (axis: field errors (tag: " + labelled + ")))");
  // The value of this entry is a valid axis, so the message shows that the key is checked by
  // itself: it needs a label just as an axis tag does.
  EXPECT_EQ(read_error<MultiShape>(shape_json(
                "[]", fmt::format(R"({{"map":[{{"key":"Dummy","value":{}}}]}})", axis_json(c)))),
            "field errors (packing: field errors (map: field errors (key: " + labelled + ")))");

  // What stays accepted prints: a symbolic size outside any packed or un-slid
  // axis, a window of size 1, a padding-only packing.
  for (const std::string& json :
       {sym_json(c, R"({"Var":"n"})"), unslide_json(axis_json(c), "0"), pack_json(""), pack_json(sym_json(c, R"({"Const":3})"))}) {
    // A window stride of 0 is among the accepted values: for a window of size 1 the extent is (1 -
    // 1) * 0 + 1 = 1.
    SCOPED_TRACE(json);
    auto axis = read_ok<MultiShapeAxis>(json);
    // Printing works out the extents, so this is the step that the refusals above exist for.
    EXPECT_FALSE(base::display_string(axis).empty());
    EXPECT_EQ(read_ok<MultiShapeAxis>(base::to_json(axis)), axis);
  }
}

// The text is well formed and a single level of it would be read, so what makes the read fail is
// the depth. No message or exact limit is fixed here.
TEST(MultiShapeJson, DeepNestingIsRefused) {
  std::string json;
  // Each round opens three objects and one array, so 200 packs make 800 levels of JSON.
  for (int i = 0; i < 200; ++i) json += R"({"Packdram":{"sub_shape":{"lpad":0,"axes":[)";
  json += kAxisC;
  // Must run as often as the loop above. Otherwise the text would be refused for its syntax and
  // the test would prove nothing about depth.
  for (int i = 0; i < 200; ++i) json += R"(],"rpad":0},"aliases":[]}})";
  EXPECT_NE(read_error<MultiShapeAxis>(json), "<read>");
}

// The debug form spells out type and field names, unlike the short form of display_string. The
// whole text is compared, so renaming or reordering a field changes the expected string.
TEST(MultiShapeDebug, AxesUseTheRecordForm) {
  // The PackAlias kind and the inner alias are there so that a variant with fields and one with a
  // plain value both show up in the nested output.
  auto a = MultiShapeAxis::axis(MultiShapeAxisKind::pack_alias(2), ls("C", 1), 0, 8).with_inner_alias("x");
  EXPECT_EQ(base::debug_string(pack(0, {a}, 1)),
            "Packdram { sub_shape: PackedSubShape { lpad: 0, axes: [Axis { kind: PackAlias { packed_stride: 2 }, "
            "axis: OffsetAxis { tag: LabelStride { label: AxisTagLabel { inner: \"C\" }, stride: 1 }, offset: 0, "
            "size: 8 }, aliases: [Inner(AxisTagLabel { inner: \"x\" })] }], rpad: 1 }, aliases: [] }");
}

}  // namespace
}  // namespace npu::multishape
