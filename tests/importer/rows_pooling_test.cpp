// The rows of pooling, padding, upsampling and col2im.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "row_cases.hpp"

#include "npu/importer/dispatch.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// Checks how pooling, padding, upsampling and col2im nodes are imported, with the forward pools
// and two of their backward forms side by side. Small helpers fill the leading arguments that many
// rows share, and a row then adds the ones it is about. Tensors become input indices, and sizes,
// flags and factors become fields of the operator. Most rows are written out in one table; the
// paddings differ in name alone, so a loop adds theirs before expect_rows() takes the whole table.
fx::Argument floats_arg(std::vector<double> v) { return fx::Argument(fx::arg::VecFloat{std::move(v)}); }

// Puts x at position 0, so the first argument a row adds is at position 1: the output or kernel
// size for most targets, but self for the adaptive backward pool.
NodeBuilder pool_x(const char* target) { return row(target).arg(node_ref("x")); }

// A backward pool over (grad_output x, self y, kernel_size, stride [2, 2], padding [0, 0]).
NodeBuilder backward_pool(const char* target) {
  // Positions 0 to 4 are taken, and what comes next depends on the target. For avg_pool2d_backward
  // position 5 is ceil_mode, 6 count_include_pad and 7 divisor_override. For
  // max_pool2d_with_indices_backward position 5 is dilation, 6 ceil_mode and 7 indices.
  return row(target).arg(node_ref("x")).arg(node_ref("y")).arg(ints_arg({2, 2})).arg(ints_arg({2, 2}))
      .arg(ints_arg({0, 0}));
}

// An omitted argument, a None and an empty list are three separate cases here. A forward
// avg_pool2d without a stride gets [0, 0], but a stride given as None is refused, while
// divisor_override accepts None. In the upsampling rows, leaving out scale_factors fails, None
// imports as None, and an empty list imports as Some([]). Lists are not converted between number
// types either: scale factors [2, 2] given as integers are refused where [2.0, 2.0] is accepted.
TEST(PoolingRows, PoolingPaddingUpsamplingAndCol2im) {
  // These are the defaults of the two-dimensional average pool and fit rows that give a kernel
  // size but no stride, padding or flags. The text stops before divisor_override so that each row
  // can add its own. The avg_pool3d row needs three zeros in each list and so spells out its
  // fields.
  const std::string avg_fields = "stride: [0, 0], padding: [0, 0], ceil_mode: false, count_include_pad: true";
  // Mirrors the kernel size, stride and padding that backward_pool() puts in the node. The average
  // and the max backward rows both use it, so a change in either place must be made in the other.
  const std::string backward_fields = "kernel_size: [2, 2], stride: [2, 2], padding: [0, 0]";
  // The table is kept in a variable because the padding rows are added to it further down. Two
  // rows settle the order of reading. In the max_pool2d_with_indices row with one registered
  // output, self is None as well, yet the error names output 1, so outputs are looked up first. In
  // the backward row with indices None and no dilation, the tensor error comes before the missing
  // argument. The upsampling row with input given by name uses y, so its input index is 1 instead
  // of 0.
  std::vector<RowCase> cases = {
      {"_adaptive_avg_pool2d", pool_x("aten::_adaptive_avg_pool2d").arg(ints_arg({2, 2})),
       aten_import({0}, {4}, "AdaptiveAvgPool2d { output_size: [2, 2] }")},
      {"_adaptive_avg_pool3d", pool_x("aten::_adaptive_avg_pool3d").arg(ints_arg({1, 2, 2})),
       aten_import({0}, {4}, "AdaptiveAvgPool3d { output_size: [1, 2, 2] }")},
      {"_adaptive_avg_pool2d without output_size", pool_x("aten::_adaptive_avg_pool2d"), "failed to find argument"},
      {"_adaptive_avg_pool2d_backward", pool_x("aten::_adaptive_avg_pool2d_backward").arg(node_ref("y")),
       aten_import({0, 1}, {4}, "AdaptiveAvgPool2dBackward")},
      {"_adaptive_avg_pool2d_backward self None", pool_x("aten::_adaptive_avg_pool2d_backward").arg(none_arg()),
       "failed to get tensor index"},

      // Strides and paddings default to zeros, not to the kernel size.
      {"avg_pool2d (x, [3, 3])", pool_x("aten::avg_pool2d").arg(ints_arg({3, 3})),
       aten_import({0}, {4}, "AvgPool2d { kernel_size: [3, 3], " + avg_fields + ", divisor_override: None }")},
      {"avg_pool2d divisor 4",
       pool_x("aten::avg_pool2d").arg(ints_arg({2, 2})).arg(ints_arg({1, 1})).arg(ints_arg({1, 1}))
           .arg(bool_arg(true)).arg(bool_arg(false)).arg(int_arg(4)),
       aten_import({0}, {4}, "AvgPool2d { kernel_size: [2, 2], stride: [1, 1], padding: [1, 1], ceil_mode: true, "
                             "count_include_pad: false, divisor_override: Some(4) }")},
      {"avg_pool2d divisor None",
       pool_x("aten::avg_pool2d").arg(ints_arg({3, 3})).kwarg("divisor_override", none_arg()),
       aten_import({0}, {4}, "AvgPool2d { kernel_size: [3, 3], " + avg_fields + ", divisor_override: None }")},
      {"avg_pool2d stride None", pool_x("aten::avg_pool2d").arg(ints_arg({3, 3})).arg(none_arg()),
       "incompatible argument type for Vec<i64>, input is None"},
      {"avg_pool3d (x, [2, 2, 2])", pool_x("aten::avg_pool3d").arg(ints_arg({2, 2, 2})),
       aten_import({0}, {4}, "AvgPool3d { kernel_size: [2, 2, 2], stride: [0, 0, 0], padding: [0, 0, 0], "
                             "ceil_mode: false, count_include_pad: true, divisor_override: None }")},
      // The backward pool has no defaults; its divisor must be given, None allowed.
      {"avg_pool2d_backward, divisor None",
       backward_pool("aten::avg_pool2d_backward").arg(bool_arg(false)).arg(bool_arg(true)).arg(none_arg()),
       aten_import({0, 1}, {4}, "AvgPool2dBackward { " + backward_fields +
                                    ", ceil_mode: false, count_include_pad: true, divisor_override: None }")},
      {"avg_pool2d_backward, divisor 3 by keyword",
       backward_pool("aten::avg_pool2d_backward").arg(bool_arg(false)).arg(bool_arg(true))
           .kwarg("divisor_override", int_arg(3)),
       aten_import({0, 1}, {4}, "AvgPool2dBackward { " + backward_fields +
                                    ", ceil_mode: false, count_include_pad: true, divisor_override: Some(3) }")},
      {"avg_pool2d_backward without divisor_override",
       backward_pool("aten::avg_pool2d_backward").arg(bool_arg(false)).arg(bool_arg(true)), "failed to find argument"},
      {"avg_pool2d_backward without ceil_mode", backward_pool("aten::avg_pool2d_backward"), "failed to find argument"},

      {"max_pool2d_with_indices (x, [2, 2])", pool_x("aten::max_pool2d_with_indices").arg(ints_arg({2, 2})),
       aten_import({0}, {4, 5}, "MaxPool2dWithIndices { kernel_size: [2, 2], stride: [0, 0], padding: [0, 0], "
                                "dilation: [1, 1], ceil_mode: false }")},
      {"max_pool2d_with_indices, output 1 missing", row("aten::max_pool2d_with_indices").arg(none_arg()),
       "failed to get tensor (PyTorch { node: \"n\", index: 1 })", 1},
      {"max_pool3d_with_indices (x, [2, 2, 2], [1, 1, 1])",
       pool_x("aten::max_pool3d_with_indices").arg(ints_arg({2, 2, 2})).arg(ints_arg({1, 1, 1})),
       aten_import({0}, {4, 5}, "MaxPool3dWithIndices { kernel_size: [2, 2, 2], stride: [1, 1, 1], "
                                "padding: [0, 0, 0], dilation: [1, 1, 1], ceil_mode: false }")},
      // indices (position 7) is read right after the other two tensors, here by name.
      {"max_pool2d_with_indices_backward, keyword indices",
       backward_pool("aten::max_pool2d_with_indices_backward").arg(ints_arg({1, 1})).arg(bool_arg(false))
           .kwarg("indices", node_ref("z")),
       aten_import({0, 1, 2}, {4}, "MaxPool2dWithIndicesBackward { " + backward_fields +
                                       ", dilation: [1, 1], ceil_mode: false }")},
      {"max_pool2d_with_indices_backward without indices",
       backward_pool("aten::max_pool2d_with_indices_backward").arg(ints_arg({1, 1})).arg(bool_arg(false)),
       "failed to find argument"},
      {"max_pool2d_with_indices_backward indices None, no dilation",
       backward_pool("aten::max_pool2d_with_indices_backward").kwarg("indices", none_arg()),
       "failed to get tensor index"},

      // Size arguments must be given, each a list or None.
      {"upsample_nearest2d.vec (x, None, [2.0, 2.0])",
       pool_x("aten::upsample_nearest2d.vec").arg(none_arg()).arg(floats_arg({2.0, 2.0})),
       aten_import({0}, {4}, "UpsampleNearest2dVec { output_size: None, scale_factors: Some([2.0, 2.0]) }")},
      {"upsample_nearest2d.vec both lists",
       pool_x("aten::upsample_nearest2d.vec").arg(ints_arg({8, 8})).arg(floats_arg({1.5, 2.0})),
       aten_import({0}, {4}, "UpsampleNearest2dVec { output_size: Some([8, 8]), scale_factors: Some([1.5, 2.0]) }")},
      {"upsample_nearest2d.vec scale factors [2, 2]",
       pool_x("aten::upsample_nearest2d.vec").arg(none_arg()).arg(ints_arg({2, 2})),
       "incompatible argument type for Vec<f64>, input is VecInt([2, 2])"},
      {"upsample_nearest2d.vec without scale_factors", pool_x("aten::upsample_nearest2d.vec").arg(none_arg()),
       "failed to find argument"},
      {"upsample_bilinear2d.vec (x, [4, 4], True, None)",
       pool_x("aten::upsample_bilinear2d.vec").arg(ints_arg({4, 4})).arg(bool_arg(true)).arg(none_arg()),
       aten_import({0}, {4}, "UpsampleBilinear2dVec { output_size: Some([4, 4]), align_corners: true, "
                             "scale_factors: None }")},
      {"upsample_bilinear2d.vec without align_corners",
       pool_x("aten::upsample_bilinear2d.vec").arg(none_arg()).kwarg("scale_factors", floats_arg({2.0})),
       "failed to find argument"},
      {"upsample_bilinear2d.vec input by name",
       row("aten::upsample_bilinear2d.vec").kwarg("input", node_ref("y")).kwarg("output_size", none_arg())
           .kwarg("align_corners", bool_arg(false)).kwarg("scale_factors", empty_list_arg()),
       aten_import({1}, {4},
                   "UpsampleBilinear2dVec { output_size: None, align_corners: false, scale_factors: Some([]) }")},

      {"col2im", pool_x("aten::col2im").arg(ints_arg({4, 4})).arg(ints_arg({2, 2})).arg(ints_arg({1, 1}))
                     .arg(ints_arg({0, 0})).arg(ints_arg({2, 2})),
       aten_import({0}, {4}, "Col2im { output_size: [4, 4], kernel_size: [2, 2], dilation: [1, 1], padding: [0, 0], "
                             "stride: [2, 2] }")},
      {"col2im without stride", pool_x("aten::col2im").arg(ints_arg({4, 4})).arg(ints_arg({2, 2})).arg(ints_arg({1, 1}))
                                    .arg(ints_arg({0, 0})),
       "failed to find argument"},
  };
  // The paddings take a list of any length, unchecked.
  const FamilyMember pads[] = {
      {"aten::reflection_pad1d", "ReflectionPad1d"},   {"aten::reflection_pad2d", "ReflectionPad2d"},
      {"aten::reflection_pad3d", "ReflectionPad3d"},   {"aten::replication_pad2d", "ReplicationPad2d"},
      {"aten::replication_pad3d", "ReplicationPad3d"},
  };
  // Adds two rows for each of the five paddings, one that imports and one that fails.
  for (const auto& p : pads) {
    // The same four numbers go to the 1d, 2d and 3d forms, and each must come back unchanged. A
    // length check added to the import, such as two numbers for 1d, would make some of these rows
    // fail.
    cases.push_back({p.target, pool_x(p.target).arg(ints_arg({1, 1, 2, 2})),
                     aten_import({0}, {4}, std::string(p.inner) + " { padding: [1, 1, 2, 2] }")});
    // The padding list has no default, so x alone is not enough.
    cases.push_back({std::string(p.target) + " without padding", pool_x(p.target), "failed to find argument"});
  }
  // This has to come after the loop, or the padding rows would not be checked.
  expect_rows(cases);
}

}  // namespace
}  // namespace npu::importer
