// The rows of the convolution, the embeddings and grid sampling.
#include <gtest/gtest.h>

#include "row_cases.hpp"

#include "npu/importer/dispatch.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// aten::convolution (input, weight, bias, [1, 1], [0, 0], [1, 1], False, [0, 0]), groups left to the caller.
NodeBuilder convolution(fx::Argument bias) {
  // The eight arguments fill positions 0 to 7, so the next positional argument a caller chains on
  // is groups at position 8. Adding or dropping one here would shift groups in each case that uses
  // this helper.
  return row("aten::convolution")
      .arg(node_ref("x"))
      .arg(node_ref("y"))
      .arg(std::move(bias))
      .arg(ints_arg({1, 1}))
      .arg(ints_arg({0, 0}))
      .arg(ints_arg({1, 1}))
      .arg(bool_arg(false))
      .arg(ints_arg({0, 0}));
}

// aten::_embedding_bag (weight, indices, offsets) and keywords.
NodeBuilder embedding_bag() {
  // The three tensors fill positions 0 to 2; a fourth positional argument is therefore
  // scale_grad_by_freq.
  return row("aten::_embedding_bag").arg(node_ref("x")).arg(node_ref("y")).arg(node_ref("z"));
}

TEST(ConvolutionRows, Convolution) {
  // These are the fields that print after bias for the arguments set by the helper, with groups 1;
  // the two have to change together.
  const std::string fields = "stride: [1, 1], padding: [0, 0], dilation: [1, 1], transposed: false, "
                             "output_padding: [0, 0], groups: 1";
  // A bias node is stored in the operator as Some(TensorIndex(2)) and does not join the inputs,
  // which stay 0 and 1. Arguments are read in order and the first bad one is reported: with stride
  // an integer, padding and the rest are absent too, yet the text names the stride. A None weight
  // and a list as input give different errors, because None has a message of its own.
  expect_rows({
      {"bias None", convolution(none_arg()).arg(int_arg(1)),
       aten_import({0, 1}, {4}, "Convolution { bias: None, " + fields + " }")},
      {"bias a node", convolution(node_ref("z")).arg(int_arg(1)),
       aten_import({0, 1}, {4}, "Convolution { bias: Some(TensorIndex(2)), " + fields + " }")},
      {"eight positional", convolution(none_arg()), "failed to find argument"},
      {"groups by keyword", convolution(none_arg()).kwarg("groups", int_arg(1)),
       aten_import({0, 1}, {4}, "Convolution { bias: None, " + fields + " }")},
      {"one-entry lists unchanged",
       row("aten::convolution").arg(node_ref("x")).arg(node_ref("y")).arg(none_arg()).arg(ints_arg({1}))
           .arg(ints_arg({0})).arg(ints_arg({1})).arg(bool_arg(true)).arg(empty_list_arg()).arg(int_arg(2)),
       aten_import({0, 1}, {4},
                   "Convolution { bias: None, stride: [1], padding: [0], dilation: [1], transposed: true, "
                   "output_padding: [], groups: 2 }")},
      {"without bias", row("aten::convolution").arg(node_ref("x")).arg(node_ref("y")), "failed to find argument"},
      {"stride an integer",
       row("aten::convolution").arg(node_ref("x")).arg(node_ref("y")).arg(none_arg()).arg(int_arg(1)),
       "incompatible argument type for Vec<i64>, input is Int(1)"},
      {"transposed an integer",
       row("aten::convolution").arg(node_ref("x")).arg(node_ref("y")).arg(none_arg()).arg(ints_arg({1}))
           .arg(ints_arg({0})).arg(ints_arg({1})).arg(int_arg(0)),
       "incompatible argument type for bool, input is Int(0)"},
      {"weight None", row("aten::convolution").arg(node_ref("x")).arg(none_arg()), "failed to get tensor index"},
      {"input a list", row("aten::convolution").arg(ints_arg({1})),
       "Failed to transform torch_gm_rs::Argument VecInt([1]) to TensorIndex!"},
  });
}

TEST(ConvolutionRows, Embeddings) {
  // The defaults for an absent argument, apart from per_sample_weights, which has to be given even
  // if it is None.
  const std::string bag_defaults = "scale_grad_by_freq: false, mode: 0, sparse: false, per_sample_weights: None, "
                                   "include_last_offset: false, padding_idx: -1";
  // Two bag cases together pin down the required argument: with per_sample_weights as a None
  // keyword the other options may be left out, but with the first six positions filled and no
  // keywords the import fails, so per_sample_weights is what it misses. Its tensor goes into the
  // operator and not into the inputs. The bag takes four outputs, 4 to 7; with three registered,
  // output 3 is reported before the None at scale_grad_by_freq is read. embedding_dense_backward
  // has no default for scale_grad_by_freq, although embedding has one.
  expect_rows({
      {"embedding defaults", row("aten::embedding").arg(node_ref("x")).arg(node_ref("y")),
       aten_import({0, 1}, {4}, "Embedding { padding_idx: -1, scale_grad_by_freq: false, sparse: false }")},
      {"embedding given", row("aten::embedding").arg(node_ref("x")).arg(node_ref("y")).arg(int_arg(0))
                              .arg(bool_arg(true)).kwarg("sparse", bool_arg(true)),
       aten_import({0, 1}, {4}, "Embedding { padding_idx: 0, scale_grad_by_freq: true, sparse: true }")},
      {"embedding_dense_backward",
       row("aten::embedding_dense_backward").arg(node_ref("x")).arg(node_ref("y")).arg(int_arg(10)).arg(int_arg(-1))
           .arg(bool_arg(false)),
       aten_import({0, 1}, {4}, "EmbeddingDenseBackward { num_weights: 10, padding_idx: -1, scale_grad_by_freq: false }")},
      {"embedding_dense_backward without scale_grad_by_freq",
       row("aten::embedding_dense_backward").arg(node_ref("x")).arg(node_ref("y")).arg(int_arg(10)).arg(int_arg(-1)),
       "failed to find argument"},
      {"bag, per_sample_weights a None keyword", embedding_bag().kwarg("per_sample_weights", none_arg()),
       aten_import({0, 1, 2}, {4, 5, 6, 7}, "EmbeddingBag { " + bag_defaults + " }")},
      {"bag through sparse, no keywords",
       embedding_bag().arg(bool_arg(false)).arg(int_arg(0)).arg(bool_arg(false)), "failed to find argument"},
      {"bag, all nine",
       embedding_bag().arg(bool_arg(true)).arg(int_arg(2)).arg(bool_arg(false)).arg(node_ref("w")).arg(bool_arg(true))
           .arg(int_arg(3)),
       aten_import({0, 1, 2}, {4, 5, 6, 7},
                   "EmbeddingBag { scale_grad_by_freq: true, mode: 2, sparse: false, "
                   "per_sample_weights: Some(TensorIndex(3)), include_last_offset: true, padding_idx: 3 }")},
      {"bag, output 3 missing", embedding_bag().arg(none_arg()), "failed to get tensor (PyTorch { node: \"n\", index: 3 })", 3},
      {"bag, offsets None", row("aten::_embedding_bag").arg(node_ref("x")).arg(node_ref("y")).arg(none_arg()),
       "failed to get tensor index"},
  });
}

TEST(ConvolutionRows, GridSampler) {
  // The two modes pass through as plain integers. Positional and keyword arguments may be mixed,
  // as long as align_corners is given in one of the two ways; it has no default.
  expect_rows({
      {"grid_sampler_2d", row("aten::grid_sampler_2d").arg(node_ref("x")).arg(node_ref("y")).arg(int_arg(0))
                              .arg(int_arg(0)).arg(bool_arg(false)),
       aten_import({0, 1}, {4}, "GridSampler2d { interpolation_mode: 0, padding_mode: 0, align_corners: false }")},
      {"grid_sampler_2d by keyword", row("aten::grid_sampler_2d").arg(node_ref("x")).arg(node_ref("y")).arg(int_arg(1))
                                         .kwarg("padding_mode", int_arg(2)).kwarg("align_corners", bool_arg(true)),
       aten_import({0, 1}, {4}, "GridSampler2d { interpolation_mode: 1, padding_mode: 2, align_corners: true }")},
      {"grid_sampler_2d without align_corners",
       row("aten::grid_sampler_2d").arg(node_ref("x")).arg(node_ref("y")).arg(int_arg(0)).arg(int_arg(0)),
       "failed to find argument"},
  });
}

}  // namespace
}  // namespace npu::importer
