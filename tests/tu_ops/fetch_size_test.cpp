/*
 * Checks what the fetch sequencer derives for its loops and tables: the size of one fetch, the
 * axes that must be preserved, and the tensor built from indirect indices. Results and errors are
 * mostly turned into text first, so that success and failure go through the same comparison. The
 * expected index tensor comes from a separate, simple model in expected_table, which places a row
 * for each slice bit by bit. The chip in the global config decides word sizes and slice counts, so
 * a config scope has to be open before the sizes, axes or tensors are asked for.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetch_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tu_ops/fetch_sequencer.hpp"

namespace npu::tu_ops {
namespace {

using axis::AxisSelector;
using axis::AxisTag;
using axis::TaggedAxis;
using config::ChipId;
using config::embedded_config;
using element::ElementKind;
using fetch_testing::fetch_sequencer;
using fetch_testing::label;
using fetch_testing::type;
using ::testing::HasSubstr;

// Gives the size as digits or the error's message, so one comparison covers both outcomes and a
// failing test prints the reason.
std::string fetch_size_text(const FetchSequencer& f) {
  const auto size = f.fetch_size();
  return size ? std::to_string(*size) : size.error().message();
}

// Outside the main context the size follows from the types, and a custom size is accepted only if
// it equals that size. Widening Int4 to Int32 gives 4 bytes, so a custom 8 is refused and a custom
// 4 passes.
TEST(FetchSize, SubContextsFetchTheirOneSize) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  FetchSequencer widen = fetch_sequencer(64, {16}, {1}, 8, ElementKind::Int4);
  widen.is_main_context = false;
  widen.conversion = fetch::DequantizePerTensor{{}, type(ElementKind::Int32)};
  EXPECT_EQ(fetch_size_text(widen), "4");
  widen.fetch_size_mode = fetch::CustomFetchSize{8};
  EXPECT_EQ(fetch_size_text(widen), "sub fetch unit should have 4B fetch size, but 8B given");
  widen.fetch_size_mode = fetch::CustomFetchSize{4};
  EXPECT_EQ(fetch_size_text(widen), "4");

  FetchSequencer half = fetch_sequencer(64, {16}, {1}, 8, ElementKind::Float16);
  half.is_main_context = false;
  EXPECT_EQ(fetch_size_text(half), "8");
}

TEST(FetchSize, MainContextsTakeTheLargestSizeThatDividesTheRun) {
  struct Case {
    ChipId chip;
    std::uint64_t run;
    std::string size;
  };
  // The size is the largest power of two that divides the run, capped at the chip's word. 24 = 8 *
  // 3 gives 8, 48 = 16 * 3 gives 16, and an odd run such as 7 falls back to 1. A run of 32 reaches
  // the cap on both chips.
  const Case cases[] = {
      {ChipId::Sarovind, 24, "8"}, {ChipId::Sarovind, 48, "16"}, {ChipId::Sarovind, 7, "1"},
      {ChipId::Sarovind, 32, "32"}, {ChipId::Keltis, 32, "16"},  // fetch-network words of 32 and 16 bytes
  };
  for (const Case& c : cases) {
    config::ScopedGlobalConfig scope(embedded_config(c.chip));
    EXPECT_EQ(fetch_size_text(fetch_sequencer(64, {c.run}, {1}, 1)), c.size) << c.run << " " << c.size;
  }

  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  FetchSequencer custom = fetch_sequencer(64, {24}, {1}, 1);
  // In the main context a custom size is used as given: 3 divides the run of 24 but is not a power
  // of two.
  custom.fetch_size_mode = fetch::CustomFetchSize{3};
  EXPECT_EQ(fetch_size_text(custom), "3");

  // The mode's alignment check comes first; the fixture's source tail is
  // aligned to 32.
  FetchSequencer aligned = fetch_sequencer(64, {24}, {1}, 64);
  aligned.fetch_size_mode = base::Unit<"PreserveTailAlignmentAndFetchDummy">{};
  EXPECT_EQ(fetch_size_text(aligned),
            "self.target_tail_shape_alignment() (64) != self.input_shape().tail_shape_alignment() (32)");
  aligned.fetch_size_mode = fetch::TargetTailAlignment{32};
  EXPECT_EQ(fetch_size_text(aligned), "self.target_tail_shape_alignment() (64) != alignment (32)");
  aligned.fetch_size_mode = fetch::TargetTailAlignment{64};
  EXPECT_EQ(fetch_size_text(aligned), "32");  // the run padded to 64 bytes

  // A DoubleInt4 output from another input has no ratio of sizes.
  FetchSequencer packing = fetch_sequencer(64, {24}, {1}, 1, ElementKind::RawInt4);
  // The size is refused for this pair because it is derived from a ratio between input and output
  // elements.
  packing.conversion = fetch::DequantizePerTensor{{}, type(ElementKind::DoubleInt4)};
  EXPECT_EQ(fetch_size_text(packing), "a DoubleInt4 output needs a DoubleInt4 input");
}

// A failure takes the place of the list in the text, so an unexpected error appears in the
// mismatch with its full report.
std::string selectors(const base::Result<std::vector<AxisSelector>>& keep) {
  return keep ? base::debug_string(*keep) : keep.error().long_text();
}

// Each case changes one aspect of the same plain record and lists the selectors expected. They are
// compared as printed text, so their order matters as well as their content.
TEST(FetchSequencer, AxesToPreserve) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // Target shape: in-slice [a: 4], tail [b: 8].
  const FetchSequencer plain = fetch_sequencer(64, {4, 8}, {8, 1}, 8);
  const auto tag_of = [](const AxisTag& t) { return AxisSelector::tag(t); };
  struct Case {
    FetchSequencer f;
    std::vector<AxisSelector> keep;
  };
  std::vector<Case> cases;
  cases.push_back({plain, {}});
  {
    FetchSequencer f = plain;
    f.interleave = true;
    cases.push_back({f, {tag_of(AxisTag::label_stride_of("interleave", 1))}});
  }
  {
    FetchSequencer f = plain;
    f.padding = fetch::AllSlice{fetch::LastAxisPad{0, label("W"), {}, {}, {}, false}};
    cases.push_back({f, {tag_of(label("W")), AxisSelector::last()}});
  }
  {
    // Each slice's padding, a valid-count axis, and a per-axis dequantization
    // of an axis that is not innermost in the slice.
    FetchSequencer f = plain;
    // The slice without padding adds nothing. The other adds its padded axis and then its
    // valid-count axis; the dequantized axis follows, and the selector for the innermost loop
    // comes last.
    f.padding = fetch::PerSlice{
        {fetch::SlicePadding{}, fetch::LastAxisPad{0, label("W"), label("H"), {}, {}, false}}};
    f.conversion = fetch::DequantizePerAxis{type(ElementKind::Float32), label("a")};
    cases.push_back({f, {tag_of(label("W")), tag_of(label("H")), tag_of(label("a")), AxisSelector::last()}});
  }
  {
    // The innermost indirect axis keeps the innermost loop.
    FetchSequencer f = plain;
    f.fetch_mode = fetch::IndirectLoop{label("b"), {}};
    cases.push_back({f, {tag_of(label("b")), AxisSelector::last()}});
    // Axis a lies outside b in the slice, so it is kept by its tag alone, without the innermost
    // loop.
    f.fetch_mode = fetch::IndirectLoop{label("a"), {}};
    cases.push_back({f, {tag_of(label("a"))}});
  }
  {
    FetchSequencer f = plain;
    f.fetch_mode = fetch::MultipleTableLookUp{{}, type(ElementKind::RawInt8), label("b"), 1};
    const AxisTag sparse = AxisTag::sparse_label_stride(axis::SparseAxis{}, axis::AxisTagLabel("s"), 1);
    // Inserting the sparse axis at the front moves a to position 1 and b to position 2. That is
    // why the lookup axis b is expected as index 2, followed by the sparse axis itself.
    f.sequencer.projection.axes.insert(f.sequencer.projection.axes.begin(), axis::StridedAxis{sparse, 1, 64});
    cases.push_back({f, {AxisSelector::index(2), tag_of(sparse)}});
  }
  {
    // Zero points over the target's tail; another tail keeps the innermost loop.
    FetchSequencer f = plain;
    fetch::TensorLoopWithZeropoints loop{type(ElementKind::RawInt9), {}, {}};
    // This tail equals the target's, so only the position of b, index 1, is kept. With the tail of
    // 4 set below, the tails differ; a is then kept by its index 0 and the innermost loop is
    // added.
    loop.zero_points_shape.tail_shape.inner = {TaggedAxis{label("b"), 8}};
    f.fetch_mode = loop;
    cases.push_back({f, {AxisSelector::index(1)}});
    loop.zero_points_shape.tail_shape.inner = {TaggedAxis{label("b"), 4}};
    loop.zero_points_shape.in_slice_shape.inner = {TaggedAxis{label("a"), 4}};
    f.fetch_mode = loop;
    cases.push_back({f, {AxisSelector::index(0), AxisSelector::last()}});
  }
  for (const Case& c : cases) EXPECT_EQ(selectors(c.f.axes_to_preserve()), base::debug_string(c.keep));

  // What the projection or the target slice lacks is a report.
  FetchSequencer missing = plain;
  missing.fetch_mode = fetch::MultipleTableLookUp{{}, type(ElementKind::RawInt8), label("z"), 1};
  EXPECT_THAT(selectors(missing.axes_to_preserve()), HasSubstr("is not an axis of the projection"));
  missing.fetch_mode = fetch::IndirectLoop{label("z"), {}};
  EXPECT_THAT(selectors(missing.axes_to_preserve()), HasSubstr("is not an axis of the target slice"));
  missing.fetch_mode = fetch::IndirectLoop{label("a"), {}};
  // An indirect loop over a is valid on the first chip, as the cases above show, so the error here
  // comes from deriving the target shape on the second one.
  config::ScopedGlobalConfig other(embedded_config(ChipId::Sarovind4pe));
  EXPECT_THAT(selectors(missing.axes_to_preserve()), HasSubstr("invalid partitioning shape volume"));
}

// ---------------------------------------------------------------------------
// The index table.

fetch::IndirectIndices indices(std::uint64_t bitmap, std::vector<std::vector<std::uint16_t>> rows) {
  return fetch::IndirectIndices{{bitmap}, std::move(rows)};
}

// The largest index sets the width for the whole table. With indices up to 4, a row of two takes 2
// bytes; a single 300 does not fit a byte, so the rows take 2 * 2 = 4 bytes. Having no rows and
// having only empty rows are reported separately.
TEST(IndirectIndices, RowBytes) {
  EXPECT_EQ(*indices(0, {{1, 2}, {3, 4}}).row_bytes(), 2u);
  EXPECT_EQ(*indices(0, {{1, 300}, {3, 4}}).row_bytes(), 4u);
  EXPECT_EQ(indices(0, {}).row_bytes().error().message(), "indirect indices hold no row");
  EXPECT_EQ(indices(0, {{}, {}}).row_bytes().error().message(), "indirect indices hold only empty rows");
}

// The table as the levels describe it: level i of n is 1 when bit n - 1 - i
// of the bitmap is set, else 2, the rows fill the levels of 2 in row-major
// order and a level of 1 repeats; each slice's row padded to `word`.
std::vector<std::uint8_t> expected_table(std::uint64_t bitmap, unsigned levels,
                                         const std::vector<std::vector<std::uint16_t>>& rows, std::uint64_t width,
                                         std::uint64_t row_bytes, std::uint64_t word) {
  // The indices are flattened first, low byte before high byte, so the row boundaries of the input
  // no longer matter.
  std::vector<std::uint8_t> stream;
  for (const auto& row : rows) {
    for (std::uint16_t index : row) {
      stream.push_back(static_cast<std::uint8_t>(index & 0xFF));
      if (width == 2) stream.push_back(static_cast<std::uint8_t>(index >> 8));
    }
  }
  // Rounds the row up to whole words: 9 bytes with a word of 8 give (9 + 7) / 8 * 8 = 16.
  const std::uint64_t slot = (row_bytes + word - 1) / word * word;
  std::vector<std::uint8_t> out;
  for (std::uint64_t s = 0; s < (std::uint64_t{1} << levels); ++s) {
    // The row number is made of the slice's bits at the levels that are not shared, outermost
    // first. With 6 levels and bitmap 0b000101, bits 2 and 0 are skipped, so slices 10, 11, 14 and
    // 15 all read row 3.
    std::uint64_t row = 0;
    for (unsigned i = 0; i < levels; ++i) {
      const unsigned bit = levels - 1 - i;
      if ((bitmap >> bit & 1) == 0) row = row * 2 + (s >> bit & 1);
    }
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(row * row_bytes),
               stream.begin() + static_cast<std::ptrdiff_t>((row + 1) * row_bytes));
    // The row has just been appended, so growing by slot - row_bytes zeros ends the output on a
    // word boundary for the next slice.
    out.resize(out.size() + slot - row_bytes, 0);
  }
  return out;
}

TEST(IndirectIndices, ToTensorLaysTheRowsOverTheSlices) {
  struct Case {
    ChipId chip;
    unsigned levels;
    // Clusters times slices must equal 2 to the power of `levels`: 1 * 64 for 6 levels and 2 * 256
    // for 9.
    std::uint64_t clusters, slices;
    std::uint64_t bitmap;
    std::vector<std::vector<std::uint16_t>> rows;
    std::uint64_t width, row_bytes;
  };
  // n rows of `length` indices counting up from `first`, modulo `modulus`.
  const auto count_rows = [](std::size_t n, std::size_t length, std::size_t first, std::size_t modulus) {
    std::vector<std::vector<std::uint16_t>> rows(n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t k = 0; k < length; ++k)
        rows[r].push_back(static_cast<std::uint16_t>((first + r * length + k) % modulus));
    return rows;
  };
  // The number of rows is 2 to the power of the unshared levels, for example 2^4 = 16 in the first
  // case. Starting at 290 keeps each of its indices above 255 and so forces two bytes, while the
  // moduli 251 and 256 keep the others within one.
  const Case cases[] = {
      // levels 3 and 5 shared: 16 rows of two 2-byte indices
      {ChipId::Sarovind, 6, 1, 64, 0b000101, count_rows(16, 2, 290, 65536), 2, 4},
      // nothing shared: a row of one byte per slice, over two clusters
      {ChipId::Sarovind8pe, 9, 2, 256, 0, count_rows(512, 1, 0, 251), 1, 1},
      // the outermost and innermost of nine levels shared, and a bit beyond
      // the levels, which no level reads
      {ChipId::Sarovind8pe, 9, 2, 256, 0b1100000001, count_rows(128, 9, 7, 256), 1, 9},
      // rows of uneven lengths run on as one stream of rows of two
      {ChipId::Sarovind, 6, 1, 64, 0b111100, {{1, 2}, {3}, {4, 5, 6}, {7, 8}}, 1, 2},
  };
  for (const Case& c : cases) {
    config::ScopedGlobalConfig scope(embedded_config(c.chip));
    const fetch::IndirectIndices table = indices(c.bitmap, c.rows);
    const auto tensor = table.to_tensor(true);
    ASSERT_TRUE(tensor) << tensor.error().long_text();
    const auto shape = shape::as_buffer_shape(tensor->shape);
    ASSERT_TRUE(shape) << shape.error().message();
    const auto untagged = [](std::uint64_t size) {
      return shape::TaggedShape{{TaggedAxis{AxisTag::none(), size}}};
    };
    // The tail is the unpadded row size, with the padding expressed only by the alignment of 8. A
    // row of 9 bytes thus has a tail of 9 although it takes 16 bytes in the buffer.
    EXPECT_EQ(**shape, (shape::BufferShape{untagged(1), untagged(c.clusters), untagged(c.slices), {},
                                          untagged(c.row_bytes), 8}));
    EXPECT_EQ(tensor->element_type, type(ElementKind::RawInt8));
    const auto bytes = tensor->buffer.as_bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
              expected_table(c.bitmap, c.levels, c.rows, c.width, c.row_bytes, 8))
        << c.levels << " levels, bitmap " << c.bitmap;

    // Without the data the shape must stay the same and only the buffer is empty, so callers can
    // plan with the shape before the bytes are built.
    const auto shape_only = table.to_tensor(false);
    ASSERT_TRUE(shape_only);
    EXPECT_EQ(shape_only->shape, tensor->shape);
    EXPECT_EQ(shape_only->buffer.size(), 0u);
  }

  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  // Four of the six levels are shared, which leaves 2^2 = 4 rows. At two indices each they need 8,
  // and the input holds 3.
  EXPECT_EQ(indices(0b111100, {{1, 2}, {3}}).to_tensor(true).error().message(),
            "indirect indices hold 3 indices, but 4 rows of 2 indices fill the slices");
  EXPECT_EQ(indices(0, {{}}).to_tensor(false).error().message(), "indirect indices hold only empty rows");
  // 48 is not a power of two, so it cannot be split into levels of 2. The error comes even when
  // only the shape is asked for.
  const auto odd_slices = [](config::Config& k) { k.num_slices = 48; };
  config::ScopedGlobalConfig odd(fetch_testing::chip_with(ChipId::Sarovind, odd_slices));
  EXPECT_THAT(indices(0, {{1}}).to_tensor(false).error().message(), HasSubstr("invalid partitioning shape volume"));
}

}  // namespace
}  // namespace npu::tu_ops
