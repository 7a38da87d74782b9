// The contraction mapping's stored forms, texts and table, and the scans the
// rules and texts share.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/contraction/tu_contraction.hpp"

namespace npu::contraction {

namespace {

using Tag = TuContractionTag;


// The header of each level's block; the contraction levels carry the mark.
constexpr std::array<std::string_view, kLevelCount> kHeaders{
    "chip", "cluster",    "split",           "slice_dummy", "pe",       "slice",        "gat↓",            "outer_acc",
    "acc↓", "shift_reuse_acc↓", "feed_reuse", "feed_reuse_acc↓", "mac_rows", "dpe_reg_tile", "dpe_elementwise", "lat↓"};

// Whether any axis of the levels satisfies `decides`.
template <class Decides>
bool any_axis_of(const TuContraction& c, std::initializer_list<Tag> levels, Decides decides) {
  for (Tag level : levels)
    for (const TuContractionAxis& a : c.level(level).axes)
      if (decides(a)) return true;
  return false;
}

// The debug form's walk: split, chip, cluster, then the levels below split.
template <class F>
void for_each_axis_split_first(const TuContraction& c, F&& visit) {
  // This order decides which label comes first in the debug form; it differs from the level order,
  // where chip leads.
  for (Tag level : {Tag::Split, Tag::Chip, Tag::Cluster})
    for (const TuContractionAxis& a : c.level(level).axes) visit(a);
  c.for_each_axis_below_split([&](Tag, const TuContractionAxis& a) { visit(a); });
}

std::string tag_text(const axis::AxisTag& tag) { return base::display_string(tag); }

// a * b, or 2^64 - 1 when the product does not fit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Once saturated, a product stays at the maximum through further nonzero sizes, but a size of 0
  // still brings it to 0.
  return base::checked_mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

// -- Stored forms -------------------------------------------------------------------

void npu_write_json(base::JsonWriter& w, const TuContraction& value) { base::detail::write_record_fields(w, value); }

// The type_identity argument carries no data; it only selects the overload by the type to be read.
base::ReadResult<TuContraction> npu_read_json(base::SerialValue v, std::type_identity<TuContraction>) {
  return base::detail::read_record_fields<TuContraction>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, TuContraction& out) {
  return base::detail::read_record_fields_into(v, out);
}

// -- Scans ----------------------------------------------------------------------------

bool any_axis_without_label_stride(const TuContraction& c) {
  // Covers chip, cluster and split too. verify_rules runs this scan first because check_continuity
  // later takes the LabelStride out of the tags.
  for (std::size_t i = 0; i < kLevelCount; ++i)
    for (const TuContractionAxis& a : (c.*TuContraction::kLevels[i]).axes)
      if (!a.tag.is_label_stride()) return true;
  return false;
}

// True means a broken rule. Together with any_non_contraction_axis this covers each level below
// split exactly once, so a level fixes the contraction flag of its axes; a level moved between the
// lists changes what verify accepts.
bool any_contraction_axis(const TuContraction& c) {
  return any_axis_of(c,
                     {Tag::SliceDummy, Tag::Pe, Tag::Slice, Tag::OuterAcc, Tag::MacRows, Tag::FeedReuse,
                      Tag::DpeRegTile, Tag::DpeElementwise},
                     [](const TuContractionAxis& a) { return a.is_contraction; });
}

bool any_non_contraction_axis(const TuContraction& c) {
  return any_axis_of(c, {Tag::Gat, Tag::Acc, Tag::ShiftReuseAcc, Tag::FeedReuseAcc, Tag::Lat},
                     [](const TuContractionAxis& a) { return !a.is_contraction; });
}

// The levels feed_reuse_acc and mac_rows must stay out of this list, since verify_rules demands
// input tiling there.
bool any_input_tile_axis(const TuContraction& c) {
  return any_axis_of(c, {Tag::Acc, Tag::ShiftReuseAcc, Tag::DpeRegTile, Tag::DpeElementwise, Tag::Lat},
                     [](const TuContractionAxis& a) { return a.is_input_tile; });
}

// The level dpe_reg_tile is left out because verify_rules requires its axes to be filter-tiled.
bool any_filter_tile_axis(const TuContraction& c) {
  return any_axis_of(c,
                     {Tag::ShiftReuseAcc, Tag::FeedReuse, Tag::FeedReuseAcc, Tag::MacRows, Tag::DpeElementwise,
                      Tag::Lat},
                     [](const TuContractionAxis& a) { return a.is_filter_tile; });
}

// The four levels are read as one sequence, so a run can cross from one level into the next. An
// axis W in slice with only the filter flag gives [false] for Input and [true] for Filter.
std::vector<bool> tile_flag_runs(const TuContraction& c, TileFlag flag) {
  std::vector<bool> runs;
  for (Tag level : {Tag::SliceDummy, Tag::Pe, Tag::Slice, Tag::Gat}) {
    for (const TuContractionAxis& a : c.level(level).axes) {
      const bool value = flag == TileFlag::Input ? a.is_input_tile : a.is_filter_tile;
      // Neighbouring entries always differ, so the length and the first value describe the whole
      // list; accepted_pattern relies on this.
      if (runs.empty() || runs.back() != value) runs.push_back(value);
    }
  }
  return runs;
}

// Counts every axis of these levels whatever its flags. One slice axis of size 64 gives 1 * 64 =
// 64, which verify_rules compares with the configured number of slices.
std::uint64_t contraction_volume(std::uint64_t start, const TuContraction& c) {
  std::uint64_t product = start;
  for (Tag level : {Tag::SliceDummy, Tag::Pe, Tag::Slice, Tag::Gat})
    for (const TuContractionAxis& a : c.level(level).axes) product = saturating_mul(product, a.size);
  return product;
}

// For a contraction axis of size 4 and a plain one of size 8 in the first list, then a plain one
// of size 2 in the second, the result is 1 * 8 * 2 = 16. check_accumulator reads the 64-bit
// maximum as overflow.
std::uint64_t non_contraction_volume(std::uint64_t start, std::span<const std::span<const TuContractionAxis>> lists) {
  std::uint64_t product = start;
  for (std::span<const TuContractionAxis> list : lists)
    for (const TuContractionAxis& a : list)
      if (!a.is_contraction) product = saturating_mul(product, a.size);
  return product;
}

// -- The debug form's lists -------------------------------------------------------------

std::vector<std::pair<std::string, TileFlags>> contraction_tile_flags(const TuContraction& c) {
  std::vector<std::pair<std::string, TileFlags>> out;
  // Maps a label to its index in out. The keys are views, so the label text must outlive the map,
  // while out holds its own copies.
  std::unordered_map<std::string_view, std::size_t> position;
  for_each_axis_split_first(c, [&](const TuContractionAxis& a) {
    const std::string_view label = axis::detail::required_label(a.tag).text();
    const TileFlags flags{a.is_input_tile, a.is_filter_tile, a.is_contraction};
    // The size is taken before the new entry is appended, so it is the index that entry will get.
    auto [it, added] = position.try_emplace(label, out.size());
    if (added) {
      out.emplace_back(std::string(label), flags);
    } else {
      // Flags are replaced, not combined: a label that is filter-tiled in pe but only a
      // contraction axis in acc ends up with just the contraction flag.
      out[it->second].second = flags;
    }
  });
  return out;
}

std::string output_tile_tags(const TuContraction& c, std::string_view separator) {
  std::string out;
  bool first = true;
  for_each_axis_split_first(c, [&](const TuContractionAxis& a) {
    // Skipped axes leave first untouched, so no separator precedes the first tag written.
    if (!a.is_output_tile) return;
    if (!first) out += separator;
    first = false;
    out += tag_text(a.tag);
  });
  return out;
}

// -- Texts ------------------------------------------------------------------------------

base::TextTable TuContraction::to_table() const {
  // Each level must push the same number of cells onto all six rows, or the columns after it shift
  // against their headers.
  std::array<base::TextTable::Row, 6> rows;
  for (std::size_t i = 0; i < kLevelCount; ++i) {
    const std::vector<TuContractionAxis>& axes = (this->*kLevels[i]).axes;
    // An empty level still takes one column, so a table has at least sixteen columns.
    if (axes.empty()) {
      rows[0].push_back(base::TableCell{std::string(kHeaders[i]), base::CellAlign::Center});
      for (std::size_t r = 1; r < rows.size(); ++r) rows[r].push_back(base::TableCell{});
      continue;
    }
    for (std::size_t k = 0; k < axes.size(); ++k) {
      const TuContractionAxis& a = axes[k];
      constexpr auto centred = [](std::string text) { return base::TableCell{std::move(text), base::CellAlign::Center}; };
      // Only the first axis carries the level name; the blank cells after it make the block's
      // width visible.
      rows[0].push_back(k == 0 ? centred(std::string(kHeaders[i])) : base::TableCell{});
      rows[1].push_back(centred(tag_text(a.tag)));
      rows[2].push_back(centred(std::to_string(a.size)));
      // A letter marks an operand that varies along the axis, so a tiled one is left blank.
      rows[3].push_back(centred(a.is_input_tile ? "" : "I"));
      rows[4].push_back(centred(a.is_filter_tile ? "" : "F"));
      // Follows the contraction flag, since a summed axis is absent from the output; the
      // output-tile flag does not show in the table.
      rows[5].push_back(centred(a.is_contraction ? "" : "O"));
    }
  }
  base::TextTable table;
  for (base::TextTable::Row& row : rows) table.add_cells(std::move(row));
  return table;
}

void npu_display(std::string& out, const TuContraction& value) {
  out += base::display_string(value.dpe_element_type);
  out += '\n';
  out += base::display_string(value.trf_element_type);
  out += '\n';
  out += value.to_table().render(base::TableStyle::box());
}

// For W of size 64 in slice, filter-tiled, and K of size 4 in acc, contracted, the second line
// reads "cast_types: W=DBD, K=DDC" and the level list names Slice and then Acc.
void npu_debug(base::DebugFormatter& f, const TuContraction& value) {
  std::string text = "dpe: " + base::display_string(value.dpe_element_type) +
                     ", trf: " + base::display_string(value.trf_element_type) + "\ncast_types: ";
  bool first = true;
  for (const auto& [label, flags] : contraction_tile_flags(value)) {
    if (!first) text += ", ";
    first = false;
    text += label;
    text += '=';
    // The letters stand in the order input, filter, contraction: B marks a tiled operand, C a
    // summed axis and D the opposite of either.
    text += flags.is_input_tile ? 'B' : 'D';
    text += flags.is_filter_tile ? 'B' : 'D';
    text += flags.is_contraction ? 'C' : 'D';
  }
  text += "\noutput_broadcast: [";
  text += output_tile_tags(value, ", ");
  text += "]\n";
  // Reset because the level list starts its own run of separators.
  first = true;
  for (std::size_t i = 0; i < kLevelCount; ++i) {
    const std::vector<TuContractionAxis>& axes = (value.*TuContraction::kLevels[i]).axes;
    if (axes.empty()) continue;
    // Written before a level rather than after it, so skipped empty levels leave no stray
    // separator.
    if (!first) text += f.alternate() ? "\n" : ", ";
    first = false;
    text += base::enum_name(static_cast<Tag>(i));
    text += "=[";
    for (std::size_t k = 0; k < axes.size(); ++k) {
      if (k > 0) text += ", ";
      text += tag_text(axes[k].tag);
      text += '=';
      text += std::to_string(axes[k].size);
    }
    text += ']';
  }
  text += '\n';
  f.write(text);
}

}  // namespace npu::contraction
