/*
 * Tests the parallel copy from the bottom up: first one range with its text and bounds, then the
 * checks of the whole command. The second test runs under two chips in turn and expects the same
 * answers from both. Its cases start from the shared sample copy, change it and pass an overlap
 * flag and a byte offset to `verify`. The table looks for a fragment of each message, and two
 * messages are compared whole at the end.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/builtin.hpp"

namespace npu::chip_commands {
namespace {

using config::ChipId;
using testing::buffer;
using testing::ta;

// Gives "ok" or the error's message, so that passing and failing cases share one expected column.
std::string outcome(const base::Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(CommandParallelCopyRange, TextsAndBounds) {
  // The text shows half-open intervals, each end being offset plus size: 2 + 4 = 6 and 6 + 4 = 10.
  EXPECT_EQ(base::display_string(CommandParallelCopyRange{2, 6, 4}), "(2..6) -> (6..10)");
  EXPECT_EQ(base::display_string(CommandParallelCopyRange{0, 4, 4}), "(0..4) -> (4..8)");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    CommandParallelCopyRange range;
    // Handed to `check` as the size of the source axis and of the destination axis, in this order.
    std::uint64_t s, t;
    std::string expected;
  };
  // A range may end exactly at the axis size: 6 + 4 = 10 passes and 7 + 4 = 11 does not. In 64
  // bits kMax - 1 + 4 would wrap to 2. In the last case the axis size is itself kMax, and kMax + 1
  // would wrap to 0.
  const std::vector<Case> cases = {
      {{6, 0, 4}, 10, 10, "ok"},
      {{7, 0, 4}, 10, 10, "source offset(7) + size(4)) <= source size(10)"},
      {{0, 7, 4}, 10, 10, "destination offset(7) + size(4)) <= destination size(10)"},
      // A sum past 2^64 must not wrap into range.
      {{kMax - 1, 0, 4}, 10, 10, "source offset(18446744073709551614) + size(4)) <= source size(10)"},
      {{0, kMax, 1}, 10, kMax, "destination offset(18446744073709551615) + size(1)) <= destination size(18446744073709551615)"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.range.check(c.s, c.t)), c.expected) << c.expected;
  // The printed end is exact too, beyond the largest 64-bit value.
  EXPECT_EQ(base::display_string(CommandParallelCopyRange{kMax - 1, 0, 4}),
            "(18446744073709551614..18446744073709551618) -> (0..4)");
}

TEST(CommandParallelCopy, VerifyInOrder) {
  for (ChipId chip : {ChipId::Sarovind, ChipId::Keltis}) {
    // Set anew in each round, before the sample is built, so that the copies are made and checked
    // under the same chip.
    config::ScopedGlobalConfig scope(config::embedded_config(chip));
    // Partitioning [P:8], in-slice [H:10, W:4], tail [C:8] aligned to 8:
    // positions 0, 1-2, 3.
    const BufferShape in = testing::parallel_copy().input_shape;
    const std::string in_text = base::display_string(in);
    // Edits a freshly built sample, so that no case sees the change of another.
    auto with = [](auto edit) {
      CommandParallelCopy c = testing::parallel_copy();
      edit(c);
      return c;
    };
    auto out_text = [](const CommandParallelCopy& c) { return base::display_string(c.output_shape); };
    struct Case {
      CommandParallelCopy copy;
      bool overlap;
      std::int64_t offset;
      std::string expected;  // a prefix of the message, "ok" when it passes
    };
    // A row is W * C = 4 * 8 = 32 bytes of RawInt8. With the overlap flag the offset must be a
    // whole number of rows: 64 is two rows, while 3 is refused. On the partitioning axis a move
    // from 3 to 7, a distance of 4, passes, and one from 3 to 6, a distance of 3, does not.
    std::vector<Case> cases = {
        {testing::parallel_copy(), false, 0, "ok"},
        {with([](auto& c) { c.partitioning_axis = AxisIndex{1}; }), false, 0,
         "partitioning_axis (1) must be a partitioning axis"},
        {with([](auto& c) { c.in_slice_axis = AxisIndex{3}; }), false, 0,
         "in_slice_axis (3) must be an in_slice_head axis && outer or equal to major axis (1)"},
        // Past the first in-slice axis above size 1.
        {with([](auto& c) { c.in_slice_axis = AxisIndex{2}; }), false, 0,
         "in_slice_axis (2) must be an in_slice_head axis && outer or equal to major axis (1)"},
        {with([](auto& c) { c.output_shape.cluster_shape.inner = {ta("K", 2)}; }), false, 0, "cluster"},
        {with([](auto& c) { c.output_shape.partitioning_shape.inner.push_back(ta("Q", 2)); }), false, 0,
         "partitioning"},
        {with([](auto& c) { c.output_shape.in_slice_shape.inner.pop_back(); }), false, 0, "in_slice"},
        {with([](auto& c) { c.output_shape.tail_shape.inner.clear(); }), false, 0, "tail"},
        // The in-slice axis may differ in size, a partitioning axis may not.
        {with([](auto& c) { c.output_shape.in_slice_shape.inner[0].size = 12; }), false, 0, "ok"},
        {with([](auto& c) { c.output_shape.partitioning_shape.inner[0].size = 16; }), false, 0,
         "in_slice axes except in_slice_axis (1) should have same size"},
        // Fewer chip axes in the output: the walk runs past its last axis.
        {with([](auto& c) { c.input_shape.chip_shape.inner = {ta("X", 1)}; c.partitioning_axis = AxisIndex{1};
                            // The new chip axis of size 1 moves P to position 1 and H to 2, so
                            // both axis indices have to follow, or the case would fail on its axes
                            // instead.
                            c.in_slice_axis = AxisIndex{2}; }), false, 0,
         "in_slice axes except in_slice_axis (2) should have same size"},
        {with([](auto& c) { c.output_shape.tail_shape_alignment = 16; }), false, 0, "should have same alignment"},
        {with([](auto& c) { c.range_from_input.in_slice_range = {7, 0, 4}; }), false, 0,
         "source offset(7) + size(4)) <= source size(10)"},
        {with([](auto& c) { c.range_from_input.partitioning_range = {3, 7, 1}; }), false, 0, "ok"},
        {with([](auto& c) { c.range_from_input.partitioning_range = {3, 6, 1}; }), false, 0,
         "partitioning range should be next power of two by HW constraint(source: " + in_text +
             ", partitioning_range: CommandParallelCopyRange { source_offset: 3, destination_offset: 6, size: 1 })"},
        // Inside the output: windows that overlap, the in-slice source first.
        {with([](auto& c) { c.ranges_from_output = {{{0, 2, 4}, {0, 2, 4}}}; }), false, 0,
         "unsafe parallel copy command(source: "},
        {with([](auto& c) { c.ranges_from_output = {{{0, 2, 4}, {2, 2, 4}}}; }), false, 0, "ok"},
        {with([](auto& c) { c.ranges_from_output = {{{0, 4, 4}, {0, 2, 4}}}; }), false, 0, "ok"},
        {with([](auto& c) { c.ranges_from_output = {{{0, 4, 4}, {0, 2, 4}}}; c.ranges_from_output.push_back({{0, 1, 2}, {0, 0, 1}}); }),
         false, 0, "ok"},
        // With the overlap flag: the byte offset moves the source window.
        {with([](auto& c) { c.range_from_input = {{0, 2, 4}, {0, 2, 4}}; }), true, 0, "unsafe parallel copy"},
        {with([](auto& c) { c.range_from_input = {{0, 2, 4}, {0, 2, 4}}; }), true, 64, "ok"},
        {with([](auto& c) { c.range_from_input = {{0, 2, 4}, {0, 2, 4}}; }), true, 3,
         "offset (3) is no multiple of the row volume (32)"},
        {with([](auto& c) { c.range_from_input = {{0, 2, 4}, {0, 2, 4}};
                            // An element now has 4 bytes, so an offset of 2 bytes falls inside one
                            // and is refused as such.
                            c.element_type = element::ElementType::plain(element::ElementKind::Float32); }),
         true, 2, "byte offset (2) is no whole number of f32 elements"},
        {with([](auto& c) { c.range_from_input = {{0, 2, 4}, {0, 2, 4}}; c.input_shape.in_slice_shape.inner[0].size = 0;
                            // The output is copied after the edit and the range emptied, so that
                            // sizes and bounds still agree (0 + 0 <= 0). What remains is the
                            // division by an axis size of 0, which must end in an error.
                            c.output_shape = c.input_shape; c.range_from_input.in_slice_range = {0, 0, 0}; }),
         true, 0, "slice volume (0) is no multiple of the in_slice_axis size (0)"},
        // The most negative offset, exactly: no 64-bit product.
        {with([](auto& c) { c.range_from_input = {{0, 2, 4}, {0, 2, 4}}; }), true,
         std::numeric_limits<std::int64_t>::min(), "ok"},
    };
    for (const Case& c : cases) {
      const std::string got = outcome(c.copy.verify(c.overlap, c.offset));
      // A pass is compared exactly. A substring search for "ok" would also accept a failure whose
      // message happens to contain these letters.
      if (c.expected == "ok") {
        EXPECT_EQ(got, "ok");
      } else {
        EXPECT_THAT(got, ::testing::HasSubstr(c.expected)) << base::debug_string(c.copy);
      }
    }
    // The whole message for a case that the table checks only by the word "cluster". It names both
    // shapes, input first.
    const CommandParallelCopy cluster = with([](auto& c) { c.output_shape.cluster_shape.inner = {ta("K", 2)}; });
    EXPECT_EQ(outcome(cluster.verify(false, 0)),
              "input (" + in_text + ") and output(" + out_text(cluster) + ") should have same cluster dimension");
    // The source window 0..4 meets the destination 2..6 on both axes. An offset of -32 is one
    // whole row, so it gets past the row check, and the windows still overlap. The message prints
    // the signed offset as given.
    const CommandParallelCopy unsafe = with([](auto& c) { c.range_from_input = {{0, 2, 4}, {0, 2, 4}}; });
    EXPECT_EQ(outcome(unsafe.verify(true, -32)),
              "unsafe parallel copy command(source: " + in_text + ", dest: " + in_text +
                  ", offset: -32, range: partitioning_range: (0..4) -> (2..6), in_slice_range: (0..4) -> (2..6))");
  }
}

}  // namespace
}  // namespace npu::chip_commands
