// The contraction mapping's stored forms, texts, table and scans.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/contraction/testing/mappings.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"

namespace npu::contraction {
namespace {

using testing::ax;
using testing::empty;

// The stored form of `c` with `from` replaced by `to` once.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is replaced. A text without `from` fails the test but comes back
  // unchanged, because EXPECT does not stop and replace() at npos would throw.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}
std::string edited(const TuContraction& c, std::string_view from, std::string_view to) {
  return edited(base::to_json(c), from, to);
}

TEST(TuContractionRecord, ReadsAndWrites) {
  const TuContraction all_empty = empty(element::ElementKind::Float32);
  const std::string text = base::to_json(all_empty);
  // This pins the stored form: the two element types, then the levels in a fixed key order, with
  // empty levels written out and not left out.
  EXPECT_EQ(text,
            R"({"dpe_element_type":"Float32","trf_element_type":"Float32","chip":{"axes":[]},"cluster":{"axes":[]},)"
            R"("split":{"axes":[]},"slice_dummy":{"axes":[]},"pe":{"axes":[]},"slice":{"axes":[]},"gat":{"axes":[]},)"
            R"("outer_acc":{"axes":[]},"acc":{"axes":[]},"shift_reuse_acc":{"axes":[]},"feed_reuse":{"axes":[]},)"
            R"("feed_reuse_acc":{"axes":[]},"mac_rows":{"axes":[]},"dpe_reg_tile":{"axes":[]},)"
            R"("dpe_elementwise":{"axes":[]},"lat":{"axes":[]}})");
  auto back = npu::testing::read<TuContraction>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, all_empty);

  TuContraction one = all_empty;
  one.acc.axes = {ax("C", 1, 4, "c")};
  const std::string axis_text =
      R"({"tag":{"LabelStride":{"label":{"inner":"C"},"stride":1}},"size":4,"is_input_tile":false,)"
      R"("is_filter_tile":false,"is_contraction":true,"is_output_tile":false})";
  EXPECT_NE(base::to_json(one).find(R"("acc":{"axes":[)" + axis_text + "]}"), std::string::npos);
  // Keys that are not fields are ignored, in all three records, and not
  // written back.
  std::string extra = edited(one, R"("size":4,)", R"("size":4,"note":1,)");
  // The first edit put a key into the axis record; reading and writing it back here drops that
  // key. The pattern with `[{` matches only a level that holds an axis, which is acc, so `x` lands
  // in the level record. The insert at 1 then goes right after the opening brace, into the
  // outermost record.
  extra = edited(npu::testing::read<TuContraction>(extra).value(), R"({"axes":[{)", R"({"x":[],"axes":[{)");
  extra.insert(1, R"("comment":"c",)");
  auto read = npu::testing::read<TuContraction>(extra);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, one);
  EXPECT_EQ(base::to_json(*read), base::to_json(one));
}

TEST(TuContractionRecord, ReaderFailures) {
  TuContraction c = empty(element::ElementKind::Float32);
  c.acc.axes = {ax("C", 1, 4, "c")};
  // Errors nest one `field errors (...)` per record, from the mapping through the level to the
  // axis, and the list position is not named. The closing parentheses in each row match that
  // depth.
  const std::string nested = "field errors (acc: field errors (axes: field errors ";
  struct Case {
    std::string text;
    std::string error;
  };
  // Two missing fields are reported together, in field order. Renaming `axes` to `axis` gives only
  // a missing field, as the renamed key is ignored like other unknown ones. The row with `y` turns
  // `axes` into an object and hands the original list to an ignored key, which keeps the text
  // well-formed JSON.
  const Case cases[] = {
      {edited(c, R"(,"lat":{"axes":[]})", ""), "field errors (lat: missing field)"},
      {edited(edited(c, R"(,"lat":{"axes":[]})", ""), R"("chip":{"axes":[]},)", ""),
       "field errors (chip: missing field, lat: missing field)"},
      {edited(c, R"("size":4)", R"("size":-1)"), nested + "(size: value is out of bounds)))"},
      {edited(c, R"("size":4)", R"("size":1.5)"), nested + "(size: conversion not supported)))"},
      {edited(c, R"("size":4)", R"("size":"4")"), nested + "(size: invalid value (unsigned integer expected))))"},
      {edited(c, R"("is_contraction":true)", R"("is_contraction":0)"),
       nested + "(is_contraction: invalid value (bool expected))))"},
      {edited(c, R"("acc":{"axes":[)", R"("acc":{"axis":[)"), "field errors (acc: field errors (axes: missing field))"},
      {edited(c, R"("acc":{"axes":)", R"("acc":{"axes":{},"y":)"),
       "field errors (acc: field errors (axes: invalid value (array expected)))"},
      {edited(c, R"("lat":{"axes":[]})", R"("lat":[])"), "field errors (lat: invalid value (object expected))"},
  };
  for (const Case& k : cases) EXPECT_EQ(npu::testing::read_error<TuContraction>(k.text), k.error) << k.text;
}

// The table's rendered lines, the frame's rules left out.
std::vector<std::string> content_lines(const TuContraction& c) {
  std::vector<std::string> lines;
  const std::string text = c.to_table().render(base::TableStyle::box());
  std::size_t at = 0;
  // The bound is inclusive so that the piece after the last newline, even an empty one, is still
  // taken; setting `at` to end + 1 then ends the loop.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.starts_with("│")) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

TEST(TuContractionTable, AllLevelsEmpty) {
  const std::string top =
      "┌──────┬─────────┬───────┬─────────────┬────┬───────┬──────┬───────────┬──────┬──────────────────┬────────────┬"
      "─────────────────┬──────────┬──────────────┬─────────────────┬──────┐";
  const std::string rule =
      "├──────┼─────────┼───────┼─────────────┼────┼───────┼──────┼───────────┼──────┼──────────────────┼────────────┼"
      "─────────────────┼──────────┼──────────────┼─────────────────┼──────┤";
  const std::string bottom =
      "└──────┴─────────┴───────┴─────────────┴────┴───────┴──────┴───────────┴──────┴──────────────────┴────────────┴"
      "─────────────────┴──────────┴──────────────┴─────────────────┴──────┘";
  const std::string header =
      "│ chip │ cluster │ split │ slice_dummy │ pe │ slice │ gat↓ │ outer_acc │ acc↓ │ shift_reuse_acc↓ │ feed_reuse │ "
      "feed_reuse_acc↓ │ mac_rows │ dpe_reg_tile │ dpe_elementwise │ lat↓ │";
  const std::string blank =
      "│      │         │       │             │    │       │      │           │      │                  │            │ "
      "                │          │              │                 │      │";
  std::string expected = top + "\n" + header;
  // The five body rows stay even with no axis: tag, size, and one each for input, filter and
  // output. Each column is as wide as its level name.
  for (int row = 0; row < 5; ++row) expected += "\n" + rule + "\n" + blank;
  expected += "\n" + bottom;
  EXPECT_EQ(empty().to_table().render(base::TableStyle::box()), expected);
}

TEST(TuContractionTable, AxisColumns) {
  TuContraction c = empty();
  // Three axes in one level: three columns, the header in the first only.
  c.slice.axes = {ax("C", 1, 4), ax("W", 1, 16, "if"), ax("H", 1, 2, "co")};
  // Row 6 follows is_contraction, whatever is_output_tile says.
  c.acc.axes = {ax("C", 4, 8, "co")};
  c.lat.axes = {ax("K", 1, 3, "o")};
  const std::vector<std::string> lines = content_lines(c);
  ASSERT_EQ(lines.size(), 6u);
  const std::string blocks = "│ chip │ cluster │ split │ slice_dummy │ pe │";
  EXPECT_EQ(lines[0], blocks + " slice │     │     │ gat↓ │ outer_acc │ acc↓ │ shift_reuse_acc↓ │ feed_reuse │ "
                               "feed_reuse_acc↓ │ mac_rows │ dpe_reg_tile │ dpe_elementwise │ lat↓ │");
  const std::string lead = "│      │         │       │             │    │";
  const std::string between = "      │           │";
  const std::string after = "                  │            │                 │          │              │                 │";
  EXPECT_EQ(lines[1], lead + "  C_1  │ W_1 │ H_1 │" + between + " C_4  │" + after + " K_1  │");
  EXPECT_EQ(lines[2], lead + "   4   │ 16  │  2  │" + between + "  8   │" + after + "  3   │");
  EXPECT_EQ(lines[3], lead + "   I   │     │  I  │" + between + "  I   │" + after + "  I   │");
  EXPECT_EQ(lines[4], lead + "   F   │     │  F  │" + between + "  F   │" + after + "  F   │");
  EXPECT_EQ(lines[5], lead + "   O   │  O  │     │" + between + "      │" + after + "  O   │");
  // A tag of another kind shows its own text form.
  c.slice.axes = {TuContractionAxis{axis::AxisTag::from_label_text("N"), 2, true, true, false, false}};
  // The offset and length count bytes: seven for the cell, which is as wide as `slice` and its two
  // spaces, and three for the UTF-8 bar.
  EXPECT_EQ(content_lines(c)[1].substr(lead.size(), 10), "   N   │");
}

TEST(TuContractionText, DebugAndTextForms) {
  TuContraction c = empty(element::ElementKind::Float32);
  c.slice.axes = {ax("C", 1, 4)};
  EXPECT_EQ(base::debug_string(c), "dpe: f32, trf: f32\ncast_types: C=DDD\noutput_broadcast: []\nSlice=[C_1=4]\n");
  EXPECT_EQ(base::display_string(c), "f32\nf32\n" + c.to_table().render(base::TableStyle::box()));

  // The last axis of a label visited gives its code: acc comes after split.
  c = empty(element::ElementKind::RawInt8);
  c.trf_element_type = element::ElementType::plain(element::ElementKind::RawInt4);
  c.split.axes = {ax("C", 1, 2)};
  c.acc.axes = {ax("C", 2, 4, "c")};
  c.pe.axes = {ax("W", 1, 8, "ifo")};
  c.chip.axes = {ax("H", 1, 2, "o")};
  // In each code the first two letters are B when the input or filter tile flag is set and D
  // otherwise, and the third is C for a contraction axis and D otherwise. C reads DDC from its acc
  // axis, although the split axis visited earlier has no flag; W (`ifo`) reads BBD. The output
  // flag shows only in output_broadcast.
  EXPECT_EQ(base::debug_string(c),
            "dpe: raw_i8, trf: raw_i4\ncast_types: C=DDC, H=DDD, W=BBD\noutput_broadcast: [H_1, W_1]\n"
            "Chip=[H_1=2], Split=[C_1=2], Pe=[W_1=8], Acc=[C_2=4]\n");
  EXPECT_EQ(base::debug_string_alt(c),
            "dpe: raw_i8, trf: raw_i4\ncast_types: C=DDC, H=DDD, W=BBD\noutput_broadcast: [H_1, W_1]\n"
            "Chip=[H_1=2]\nSplit=[C_1=2]\nPe=[W_1=8]\nAcc=[C_2=4]\n");
}

TEST(TuContractionScans, LevelScans) {
  const TuContraction none = empty();
  EXPECT_FALSE(any_axis_without_label_stride(none));
  EXPECT_FALSE(any_contraction_axis(none));
  EXPECT_FALSE(any_non_contraction_axis(none));
  EXPECT_FALSE(any_input_tile_axis(none));
  EXPECT_FALSE(any_filter_tile_axis(none));
  // No axis at all gives no runs, unlike axes that all lack the flag, which give a single false
  // run in the next test. The volume of an empty mapping is the starting value passed in, here 7.
  EXPECT_TRUE(tile_flag_runs(none, TileFlag::Input).empty());
  EXPECT_EQ(contraction_volume(7, none), 7u);

  TuContraction c = empty();
  c.slice.axes = {ax("C", 1, 4, "c")};
  EXPECT_TRUE(any_contraction_axis(c));
  // Moving the same axis from slice to acc hides it from the contraction scan, so that scan does
  // not cover acc.
  c.acc.axes = c.slice.axes;
  c.slice.axes.clear();
  EXPECT_FALSE(any_contraction_axis(c));
  EXPECT_FALSE(any_non_contraction_axis(c));
  c.gat.axes = {ax("W", 1, 2)};
  EXPECT_TRUE(any_non_contraction_axis(c));
  c.chip.axes = {TuContractionAxis{axis::AxisTag::from_label_text("N"), 2, false, false, false, false}};
  EXPECT_TRUE(any_axis_without_label_stride(c));
  c = empty();
  c.lat.axes = {ax("K", 1, 2, "i")};
  EXPECT_TRUE(any_input_tile_axis(c));
  EXPECT_FALSE(any_filter_tile_axis(c));
  c.lat.axes[0].is_filter_tile = true;
  EXPECT_TRUE(any_filter_tile_axis(c));
}

TEST(TuContractionScans, RunsAndVolumes) {
  struct Case {
    std::vector<bool> flags;
    std::vector<bool> runs;
  };
  const Case cases[] = {
      {{true, true, true}, {true}},
      {{true, false, true}, {true, false, true}},
      {{false, false, true, true, false}, {false, true, false}},
  };
  for (const Case& k : cases) {
    TuContraction c = empty();
    // Spread over the four partitioning levels in order: slice_dummy, pe,
    // slice, then gat for the rest.
    for (std::size_t i = 0; i < k.flags.size(); ++i) {
      // Equal neighbours merge across level borders: in the last case the first false is in
      // slice_dummy and the second in pe, yet they make one run. The first true is in slice and
      // the second in gat.
      Axes& level = i == 0 ? c.slice_dummy : i == 1 ? c.pe : i == 2 ? c.slice : c.gat;
      level.axes.push_back(ax("C", 1, 2, k.flags[i] ? "f" : ""));
    }
    EXPECT_EQ(tile_flag_runs(c, TileFlag::Filter), k.runs);
    EXPECT_EQ(tile_flag_runs(c, TileFlag::Input), std::vector<bool>{false});
  }
  const std::vector<TuContractionAxis> axes{ax("C", 1, 4, "c"), ax("W", 1, 8), ax("H", 1, 2)};
  const std::array<std::span<const TuContractionAxis>, 2> lists{std::span(axes).first(1), std::span(axes).subspan(1)};
  // The first list holds only a contraction axis and adds nothing; the second gives 1 * 8 * 2 =
  // 16. Both spans view `axes`, which has to outlive them.
  EXPECT_EQ(non_contraction_volume(1, lists), 16u);
  // Products saturate instead of wrapping: 2^32 * 2^32 is not 0.
  TuContraction big = empty();
  // Neither axis carries the contraction flag, yet both sizes count towards this volume.
  big.pe.axes = {ax("C", 1, 1ULL << 32), ax("C", 1ULL << 32, 1ULL << 32)};
  EXPECT_EQ(contraction_volume(1, big), std::numeric_limits<std::uint64_t>::max());
}

TEST(TuContractionScans, DebugFormLists) {
  TuContraction c = empty();
  c.slice.axes = {ax("C", 1, 4), ax("W", 1, 2, "o"), ax("H", 1, 2, "o")};
  EXPECT_EQ(output_tile_tags(c, ", "), "W_1, H_1");
  c.chip.axes = {ax("N", 1, 2, "o")};
  c.split.axes = {ax("G", 1, 2, "o")};
  // split is visited before chip here, so G_1 comes before N_1 although chip is stored first.
  // Within a level the axes keep their order.
  EXPECT_EQ(output_tile_tags(c, "|"), "G_1|N_1|W_1|H_1");
  EXPECT_EQ(output_tile_tags(empty(), ", "), "");

  c = empty();
  c.split.axes = {ax("K", 1, 2, "c")};
  c.lat.axes = {ax("K", 2, 2, "if")};
  c.chip.axes = {ax("M", 1, 2, "i")};
  // The flags stand for input, filter and output tile. K gets its two from the lat axis, as the
  // split axis has only the contraction letter.
  const std::vector<std::pair<std::string, TileFlags>> expected{{"K", {true, true, false}}, {"M", {true, false, false}}};
  EXPECT_EQ(contraction_tile_flags(c), expected);
  c.cluster.axes = {TuContractionAxis{axis::AxisTag::broadcast(), 2, false, false, false, false}};
  // A broadcast tag has no label to list the flags under, so the call aborts instead of skipping
  // the axis.
  EXPECT_EQ(npu::testing::panic_message([&] { (void)contraction_tile_flags(c); }),
            "called `Option::unwrap()` on a `None` value");
}

}  // namespace
}  // namespace npu::contraction
