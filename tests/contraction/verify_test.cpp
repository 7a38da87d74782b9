// The rules of a contraction mapping, one fixture per rule, on the 64-slice
// chip and on the 256-slice, two-cluster one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/log.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/contraction/testing/mappings.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/testing/panic.hpp"

namespace npu::contraction {
namespace {

using kernels::ReduceOp;
using testing::ax;
using testing::empty;

// Twice (kHalf + n) is 2^64 + 2n, which wraps to 2n in 64 bits; the overflow cases build on this
// so that a wrapped product would pass.
constexpr std::uint64_t kHalf = 1ULL << 63;

TuContraction valid() { return testing::spread_w_accumulate_k(); }

// `valid` with a shift-reuse window: the window H/w in shift_reuse_acc, its
// frame H/f in the register tile.
TuContraction shifted() {
  TuContraction c = valid();
  c.shift_reuse_acc.axes = {ax("H/w", 1, 3, "c")};
  c.dpe_reg_tile.axes = {ax("H/f", 1, 4, "f")};
  return c;
}

// A pass becomes `ok` and a failure its message, so one table column covers both. An abort is not
// caught here and would leave the test as an exception.
std::string outcome(const TuContraction& c, bool col_major = false, ReduceOp reduce = ReduceOp::Add) {
  auto r = c.verify(col_major ? tu_ops::AccMajorMode::ColMajor : tu_ops::AccMajorMode::RowMajor, reduce);
  return r ? "ok" : r.error().message();
}

// Each row says how to change a fresh mapping and what verify must answer. The defaulted members
// come last, so a row can stop after three values; reaching col_major means naming the reduce
// operation, and reaching `base` means naming both.
struct Case {
  std::string name;
  std::function<void(TuContraction&)> edit;
  std::string expected;
  ReduceOp reduce = ReduceOp::Add;
  bool col_major = false;
  std::function<TuContraction()> base = valid;
};

void run(const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    TuContraction c = k.base();
    k.edit(c);
    EXPECT_EQ(outcome(c, k.col_major, k.reduce), k.expected) << k.name;
  }
}

class TuContractionVerify : public ::testing::Test {
 protected:
  // verify takes no configuration, so its limits come from the global one, which this member sets
  // before the test body and holds until the fixture goes.
  config::ScopedGlobalConfig chip{config::embedded_config(config::ChipId::Sarovind)};
};

TEST_F(TuContractionVerify, LevelKinds) {
  const std::string pattern = "invalid broadcasting patterns for input partitioning shape";
  // The run rows place the flag pattern over slice axes whose sizes still multiply to 64, such as
  // 4 * 4 * 2 * 2, with strides that follow on, so neither the slice count nor continuity can be
  // the cause. Runs of equal flags count once: `f`, `if`, `if`, `f` gives the input false, true,
  // false, which passes, while true, false, true does not.
  run({
      {"valid", [](TuContraction&) {}, "ok"},
      {"shifted", [](TuContraction&) {}, "ok", ReduceOp::Add, false, shifted},
      {"label tag", [](TuContraction& c) { c.chip.axes = {{axis::AxisTag::from_label_text("N"), 2}}; },
       "TuContractionAxis should have LabelStride tag"},
      {"hadamard", [](TuContraction& c) { c.slice.axes[0].is_contraction = true; }, "invalid hadamard axes"},
      {"cluster output", [](TuContraction& c) { c.cluster.axes = {ax("N", 1, 2, "co")}; }, "ok"},
      {"contraction", [](TuContraction& c) { c.gat.axes = {ax("G", 1, 1)}; }, "invalid contraction axes"},
      {"input tiled", [](TuContraction& c) { c.mac_rows.axes = {ax("M", 1, 2)}; }, "input should be tiled"},
      {"input not tiled", [](TuContraction& c) { c.acc.axes[0].is_input_tile = true; }, "input should not be tiled"},
      {"filter tiled", [](TuContraction& c) { c.dpe_reg_tile.axes = {ax("R", 1, 2)}; }, "filter should be tiled"},
      {"filter not tiled", [](TuContraction& c) { c.lat.axes = {ax("L", 1, 2, "fc")}; },
       "filter should not be tiled"},
      // Step 9 on no partitioning axis at all.
      {"empty", [](TuContraction& c) { c = empty(); }, pattern},
      {"input runs false true false",
       [](TuContraction& c) { c.slice.axes = {ax("W", 1, 4, "f"), ax("W", 4, 4, "if"), ax("W", 16, 2, "if"), ax("W", 32, 2, "f")}; },
       "ok"},
      {"input runs true false true",
       [](TuContraction& c) { c.slice.axes = {ax("W", 1, 4, "if"), ax("W", 4, 8, "f"), ax("W", 32, 2, "if")}; },
       pattern},
      {"filter runs true false true",
       [](TuContraction& c) { c.slice.axes = {ax("W", 1, 4, "f"), ax("W", 4, 8), ax("W", 32, 2, "f")}; }, pattern},
      // A filter run pattern of (false, true): the filter judged apart.
      {"filter runs false true",
       [](TuContraction& c) { c.slice.axes = {ax("W", 1, 4), ax("W", 4, 16, "f")}; }, "ok"},
      // Before the slices, the accumulator and the continuity rules.
      {"two shift axes",
       [](TuContraction& c) {
         // This row breaks other rules too, and the message shows that the shift count is checked
         // before them: 32 slices are only half, and the first K axis reaches 4 * 2 = 8 where the
         // next begins at 16.
         c.shift_reuse_acc.axes = {ax("K", 4, 2, "c"), ax("K", 16, 2, "c")};
         c.slice.axes[0].size = 32;
       },
       "len of shift reuse is at most 1"},
  });
}

TEST_F(TuContractionVerify, ClusterAxesShowTheirLevel) {
  TuContraction c = valid();
  c.cluster.axes = {ax("N", 1, 2, "c")};
  EXPECT_EQ(outcome(c),
            "contraction axes in cluster should be broadcasted in output (" + base::debug_string(c.cluster) + ")");
  // The form is pinned as literal text too, since the check above builds its expectation with the
  // same function and would follow a change in it.
  EXPECT_EQ(base::debug_string(c.cluster),
            "Axes { axes: [TuContractionAxis { tag: LabelStride { label: AxisTagLabel { inner: \"N\" }, stride: 1 }, "
            "size: 2, is_input_tile: false, is_filter_tile: false, is_contraction: true, is_output_tile: false }] }");
}

TEST_F(TuContractionVerify, Limits) {
  const std::string acc = "insufficient accumulator size";
  // The demand limits are inclusive. In row-major order a demand of 8 fits the 32 groups; in
  // column-major order it exceeds the 4 entries, while a demand of 4 just fits. Max with its
  // capacity of 1 already fails at 2.
  run({
      // Half the slices, a chip axis not counting.
      {"half the slices",
       [](TuContraction& c) {
         // 32 * 2 would reach 64 if the chip axis counted, so the failure shows that it does not.
         c.slice.axes[0].size = 32;
         c.chip.axes = {ax("N", 1, 2)};
       },
       "invalid partitioning axes"},
      {"slices over levels", [](TuContraction& c) {
         c.slice.axes[0].size = 16;
         c.pe.axes = {ax("W", 16, 4, "f")};
       }, "ok"},
      {"tail", [](TuContraction& c) { c.dpe_elementwise.axes = {ax("E", 1, 64)}; }, "invalid tail axes"},
      {"tail at the width", [](TuContraction& c) { c.dpe_elementwise.axes = {ax("E", 1, 32)}; }, "ok"},
      // Max: a capacity of 1 against the feed_reuse axis after the first
      // contraction axis; Add: 32 row-major groups of one MAC row, 4
      // column-major entries.
      {"max demand 2", [](TuContraction& c) { c.feed_reuse.axes = {ax("M", 1, 2)}; }, acc, ReduceOp::Max},
      {"add demand 2", [](TuContraction& c) { c.feed_reuse.axes = {ax("M", 1, 2)}; }, "ok"},
      {"add demand 8 row major", [](TuContraction& c) { c.feed_reuse.axes = {ax("M", 1, 8)}; }, "ok"},
      {"add demand 8 col major", [](TuContraction& c) { c.feed_reuse.axes = {ax("M", 1, 8)}; }, acc, ReduceOp::Add,
       true},
      {"add demand 4 col major", [](TuContraction& c) { c.feed_reuse.axes = {ax("M", 1, 4)}; }, "ok", ReduceOp::Add,
       true},
      // The non-contraction axis before the first contraction axis (in
      // feed_reuse_acc) does not count: a demand of 1.
      {"demand 1",
       [](TuContraction& c) {
         c.acc.axes.clear();
         c.feed_reuse.axes = {ax("M", 1, 2)};
         c.feed_reuse_acc.axes = {ax("K", 1, 4, "ic")};
       },
       "ok", ReduceOp::Max},
      // Two MAC rows leave 16 row-major groups.
      {"mac rows", [](TuContraction& c) {
         c.mac_rows.axes = {ax("R", 1, 2, "i")};
         // A demand of 32 would fill the 32 groups of a single row exactly; with two rows it is
         // twice what is left.
         c.feed_reuse.axes = {ax("M", 1, 32)};
       }, acc},
  });
}

TEST_F(TuContractionVerify, Continuity) {
  // The lambda copies `axes`, as it runs after the argument is gone, and appends so that the
  // base's own acc axes stay.
  const auto in_acc = [](std::vector<TuContractionAxis> axes) {
    return [axes](TuContraction& c) { c.acc.axes.insert(c.acc.axes.end(), axes.begin(), axes.end()); };
  };
  // The pairs are (stride, size), sorted before the test: each stride has to equal the previous
  // stride times its size. The gap row is given as 8 then 1 and reported as (1, 4), (8, 2),
  // because 1 * 4 is 4 and not 8. A unit piece sorts ahead of (1, 4), and 1 * 1 leads on to stride
  // 1.
  run({
      {"start", in_acc({ax("C", 2, 4, "c")}), "Axes should start stride 1, but C: [(2, 4)] does not"},
      {"continuous", in_acc({ax("C", 1, 4, "c"), ax("C", 4, 2, "c")}), "ok"},
      {"gap", in_acc({ax("C", 8, 2, "c"), ax("C", 1, 4, "c")}),
       "Axes (label: C) should be continuous, but [(1, 4), (8, 2)] are not"},
      {"twice", in_acc({ax("C", 1, 4, "c"), ax("C", 1, 4, "c")}),
       "Axes (label: C) should be continuous, but [(1, 4), (1, 4)] are not"},
      {"unit piece first", in_acc({ax("C", 1, 4, "c"), ax("C", 1, 1, "c")}), "ok"},
      // The full label text groups: C/o is a label of its own.
      {"labels apart", in_acc({ax("C", 1, 4, "c"), ax("C/o", 1, 2, "c")}), "ok"},
      // The split level and above take no part.
      {"split apart", [](TuContraction& c) { c.split.axes = {ax("W", 64, 2)}; }, "ok"},
  });
}

TEST_F(TuContractionVerify, ShiftReuse) {
  const std::string wrong = "Wrong shift_reuse_acc patterns";
  const std::string one_axis = "At most one axis can be assigned to dpe_reg_tile";
  // Rows based on `shifted` vary a working pair of window H/w and frame H/f. The last two use the
  // plain mapping and only test the tile: A and B are two labels, while W/f and W/w share the base
  // W and may stand together.
  run({
      {"frame as shift axis",
       [](TuContraction& c) {
         c.shift_reuse_acc.axes[0].tag = axis::AxisTag::label_stride_of("H/f", 1);
         c.dpe_reg_tile.axes[0].tag = axis::AxisTag::label_stride_of("H/w", 1);
       },
       wrong, ReduceOp::Add, false, shifted},
      {"no register tile", [](TuContraction& c) { c.dpe_reg_tile.axes.clear(); }, wrong, ReduceOp::Add, false,
       shifted},
      {"tile not a partner", [](TuContraction& c) { c.dpe_reg_tile.axes[0].tag = axis::AxisTag::label_stride_of("W/f", 1); },
       wrong, ReduceOp::Add, false, shifted},
      // lat times dpe_elementwise within the 15 of an 8-bit type.
      {"span", [](TuContraction& c) { c.lat.axes = {ax("L", 1, 16, "c")}; }, wrong, ReduceOp::Add, false, shifted},
      {"span at the limit", [](TuContraction& c) { c.lat.axes = {ax("L", 1, 15, "c")}; }, "ok", ReduceOp::Add, false,
       shifted},
      // Every inner axis matches the shift axis and two outer_acc axes are
      // its frames.
      {"frames outside",
       [](TuContraction& c) { c.outer_acc.axes = {ax("H/f", 4, 2), ax("H/f", 8, 2)}; }, wrong, ReduceOp::Add, false,
       shifted},
      {"one frame outside", [](TuContraction& c) { c.outer_acc.axes = {ax("H/f", 4, 2)}; }, "ok", ReduceOp::Add,
       false, shifted},
      {"tile of two bases", [](TuContraction& c) { c.dpe_reg_tile.axes = {ax("A", 1, 2, "f"), ax("B", 1, 2, "f")}; },
       one_axis},
      {"frame and window", [](TuContraction& c) { c.dpe_reg_tile.axes = {ax("W/f", 1, 2, "f"), ax("W/w", 1, 2, "f")}; },
       "ok"},
  });
}

// Products compared with a limit never wrap: each of these wraps to a value
// that would pass.
TEST_F(TuContractionVerify, Overflow) {
  // With wrapping, the slices would come to 2 * (2^63 + 32) = 64, the tail and the shift span to
  // 2, and the demand to 0.
  run({
      {"slices", [](TuContraction& c) { c.slice.axes = {ax("W", 1, 2, "f"), ax("W", 2, kHalf + 32, "f")}; },
       "invalid partitioning axes"},
      {"tail", [](TuContraction& c) { c.dpe_elementwise.axes = {ax("E", 1, 2), ax("E", 2, kHalf + 1)}; },
       "invalid tail axes"},
      {"demand", [](TuContraction& c) { c.feed_reuse.axes = {ax("M", 1, 2), ax("M", 2, kHalf)}; },
       "insufficient accumulator size"},
      {"continuity",
       [](TuContraction& c) {
         // 3 * (2^63 + 1) wraps to 2^63 + 3, exactly the stride of the next piece, so wrapping
         // arithmetic would call the list continuous.
         c.acc.axes.push_back(ax("C", 1, 3, "c"));
         c.acc.axes.push_back(ax("C", 3, kHalf + 1, "c"));
         c.acc.axes.push_back(ax("C", kHalf + 3, 1, "c"));
       },
       "Axes (label: C) should be continuous, but [(1, 3), (3, 9223372036854775809), (9223372036854775811, 1)] are not"},
      {"shift span", [](TuContraction& c) { c.lat.axes = {ax("L", 1, 2, "c"), ax("L", 2, kHalf + 1, "c")}; },
       "Wrong shift_reuse_acc patterns", ReduceOp::Add, false, shifted},
  });
}

TEST_F(TuContractionVerify, EightProcessingElements) {
  // This guard nests inside the fixture's and takes over until the test ends. The chip has 256
  // slices, so the 64 of the base fall short until the pe axis multiplies them by 4.
  config::ScopedGlobalConfig pe8(*config::config_by_npu_id("sarovind-8pe"));
  TuContraction c = valid();
  EXPECT_EQ(outcome(c), "invalid partitioning axes");
  c.pe.axes = {ax("N", 1, 4, "f")};
  EXPECT_EQ(outcome(c), "ok");
}

TEST_F(TuContractionVerify, UndefinedTypesAbort) {
  TuContraction c = valid();
  c.dpe_element_type = element::ElementType::plain(element::ElementKind::Float16);
  // An element type without a defined width aborts instead of returning an error. The row-major
  // call here stops at max_acc_width and the column-major one below at mac_width, so each lookup
  // is provoked by a type that lacks it.
  EXPECT_EQ(npu::testing::panic_message([&] { (void)c.verify(tu_ops::AccMajorMode::RowMajor, ReduceOp::Add); }),
            "internal error: entered unreachable code: max_acc_width is not defined for Float16");
  c.dpe_element_type = element::ElementType::plain(element::ElementKind::Float32);
  EXPECT_EQ(npu::testing::panic_message([&] { (void)c.verify(tu_ops::AccMajorMode::ColMajor, ReduceOp::Add); }),
            "internal error: entered unreachable code: mac_width is not defined for Float32");
  // Max asks for no capacity.
  EXPECT_EQ(outcome(c, true, ReduceOp::Max), "ok");
  c = shifted();
  c.dpe_element_type = element::ElementType::plain(element::ElementKind::Float32);
  EXPECT_EQ(npu::testing::panic_message([&] { (void)c.verify(tu_ops::AccMajorMode::RowMajor, ReduceOp::Add); }),
            "internal error: entered unreachable code");
}

TEST_F(TuContractionVerify, FailuresAreLogged) {
  base::log::CapturingSink sink(base::log::Level::Debug);
  EXPECT_EQ(outcome(valid()), "ok");
  EXPECT_TRUE(sink.events().empty());
  TuContraction c = valid();
  c.slice.axes[0].size = 32;
  EXPECT_EQ(outcome(c), "invalid partitioning axes");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Debug);
  EXPECT_EQ(events[0].target, "npu_ir::tu_contraction");
  // The event carries the whole mapping in its debug form; the failed rule is only in the returned
  // error.
  EXPECT_EQ(events[0].message, base::debug_string(c));
}

}  // namespace
}  // namespace npu::contraction
