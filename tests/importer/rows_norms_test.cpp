// The rows of the normalizations and the softmax functions.
#include <gtest/gtest.h>

#include "row_cases.hpp"

#include "npu/importer/dispatch.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// Checks the import of group, layer and batch normalization and of the two softmax functions, as
// tables of nodes with the expected operator or error. Normalizations list the data tensor and any
// running statistics as inputs, while weight and bias are kept as optional tensor indices inside
// the operator. Each successful normalization has three outputs, 4 to 6. Rows with more than one
// fault fix the order of the steps, outputs before arguments and statistics before weight. The
// softmax rows are generated in a loop, since both functions share one argument layout.
TEST(NormRows, GroupAndLayerNorm) {
  // Keyword names are matched by case: the row with N differs from the one before it only in that
  // letter and fails, because n is then not found. Weight and bias may be None but must be given.
  // An integer is not widened to a float, so eps 0 is refused. In the last row self is None and
  // the other arguments are absent, yet the error names output 2, as only outputs 0 and 1 are
  // registered.
  expect_rows({
      {"group norm, eight positional",
       row("aten::native_group_norm").arg(node_ref("x")).arg(none_arg()).arg(none_arg()).arg(int_arg(2)).arg(int_arg(4))
           .arg(int_arg(9)).arg(int_arg(2)).arg(float_arg(1e-5)),
       aten_import({0}, {4, 5, 6},
                   "NativeGroupNorm { weight: None, bias: None, n: 2, c: 4, hxw: 9, group: 2, eps: 1e-5 }")},
      {"group norm, keywords",
       row("aten::native_group_norm").arg(node_ref("x")).arg(node_ref("y")).kwarg("bias", node_ref("z"))
           .kwarg("n", int_arg(1)).kwarg("c", int_arg(2)).kwarg("hxw", int_arg(3)).kwarg("group", int_arg(1))
           .kwarg("eps", float_arg(0.5)),
       aten_import({0}, {4, 5, 6},
                   "NativeGroupNorm { weight: Some(TensorIndex(1)), bias: Some(TensorIndex(2)), n: 1, c: 2, hxw: 3, "
                   "group: 1, eps: 0.5 }")},
      {"group norm, keyword N",
       row("aten::native_group_norm").arg(node_ref("x")).arg(node_ref("y")).kwarg("bias", node_ref("z"))
           .kwarg("N", int_arg(1)).kwarg("c", int_arg(2)).kwarg("hxw", int_arg(3)).kwarg("group", int_arg(1))
           .kwarg("eps", float_arg(0.5)),
       "failed to find argument"},
      {"layer norm",
       row("aten::native_layer_norm").arg(node_ref("x")).arg(ints_arg({8})).arg(node_ref("y")).arg(node_ref("z"))
           .arg(float_arg(1e-5)),
       aten_import({0}, {4, 5, 6},
                   "NativeLayerNorm { normalized_shape: [8], weight: Some(TensorIndex(1)), bias: Some(TensorIndex(2)), "
                   "eps: 1e-5 }")},
      {"layer norm without bias",
       row("aten::native_layer_norm").arg(node_ref("x")).arg(ints_arg({8})).arg(node_ref("y")).kwarg("eps", float_arg(1e-5)),
       "failed to find argument"},
      {"layer norm bias None",
       row("aten::native_layer_norm").arg(node_ref("x")).arg(ints_arg({8})).arg(node_ref("y")).kwarg("bias", none_arg())
           .kwarg("eps", float_arg(1e-5)),
       aten_import({0}, {4, 5, 6},
                   "NativeLayerNorm { normalized_shape: [8], weight: Some(TensorIndex(1)), bias: None, eps: 1e-5 }")},
      {"layer norm eps 0",
       row("aten::native_layer_norm").arg(node_ref("x")).arg(ints_arg({8})).arg(none_arg()).arg(none_arg()).arg(int_arg(0)),
       "incompatible argument type for f64, input is Int(0)"},
      {"layer norm without normalized_shape", row("aten::native_layer_norm").arg(node_ref("x")), "failed to find argument"},
      {"layer norm, output 2 missing", row("aten::native_layer_norm").arg(none_arg()),
       "failed to get tensor (PyTorch { node: \"n\", index: 2 })", 2},
  });
}

// The inputs {0, 3, 0} are input x, running_mean w and running_var x again. Two rows use the
// unregistered name q as weight: with running_mean None the statistics error comes first, and with
// both statistics valid the error moves on to q.
TEST(NormRows, BatchNorms) {
  // (input, weight, bias, running_mean, running_var, ...): x, y, z, w, then the stored w and x.
  auto with_stats = [](const char* target) {
    // Positions 0 to 4 are filled here, so the next argument is training for the legit form but
    // momentum for the no_training form.
    return row(target).arg(node_ref("x")).arg(node_ref("y")).arg(node_ref("z")).arg(node_ref("w")).arg(node_ref("x"));
  };
  // Without statistics the later arguments move up: training is at position 3, momentum at 4 and
  // eps at 5, and x is the single input left.
  expect_rows({
      {"legit", with_stats("aten::_native_batch_norm_legit").arg(bool_arg(true)).arg(float_arg(0.1)).arg(float_arg(1e-5)),
       aten_import({0, 3, 0}, {4, 5, 6},
                   "NativeBatchNormLegit { weight: Some(TensorIndex(1)), bias: Some(TensorIndex(2)), training: true, "
                   "momentum: 0.1, eps: 1e-5 }")},
      {"legit, only outputs 0 and 1", row("aten::_native_batch_norm_legit").arg(none_arg()),
       "failed to get tensor (PyTorch { node: \"n\", index: 2 })", 2},
      {"legit: running_mean before weight",
       row("aten::_native_batch_norm_legit").arg(node_ref("x")).arg(node_ref("q")).arg(none_arg()).arg(none_arg()),
       "failed to get tensor index"},
      {"legit: weight after the statistics",
       row("aten::_native_batch_norm_legit").arg(node_ref("x")).arg(node_ref("q")).arg(none_arg()).arg(node_ref("w"))
           .arg(node_ref("w")),
       "failed to get tensor (PyTorch { node: \"q\", index: 0 })"},
      {"legit momentum an Int",
       with_stats("aten::_native_batch_norm_legit").arg(bool_arg(false)).arg(int_arg(0)).arg(float_arg(1e-5)),
       "incompatible argument type for f64, input is Int(0)"},
      {"no_training, seven positional",
       with_stats("aten::_native_batch_norm_legit_no_training").arg(float_arg(0.1)).arg(float_arg(1e-3)),
       aten_import({0, 3, 0}, {4, 5, 6},
                   "NativeBatchNormLegitNoTraining { weight: Some(TensorIndex(1)), bias: Some(TensorIndex(2)), "
                   "momentum: 0.1, eps: 0.001 }")},
      {"no_training without eps", with_stats("aten::_native_batch_norm_legit_no_training").arg(float_arg(0.1)),
       "failed to find argument"},
      {"no_stats",
       row("aten::_native_batch_norm_legit.no_stats").arg(node_ref("x")).arg(none_arg()).arg(none_arg())
           .arg(bool_arg(true)).arg(float_arg(0.1)).arg(float_arg(1e-5)),
       aten_import({0}, {4, 5, 6},
                   "NativeBatchNormLegitNoStats { weight: None, bias: None, training: true, momentum: 0.1, eps: 1e-5 }")},
      {"no_stats without training",
       row("aten::_native_batch_norm_legit.no_stats").arg(node_ref("x")).arg(none_arg()).arg(none_arg()),
       "failed to find argument"},
      {"no_stats training None",
       row("aten::_native_batch_norm_legit.no_stats").arg(node_ref("x")).arg(none_arg()).arg(none_arg()).arg(none_arg()),
       "incompatible argument type for bool, input is None"},
      {"no_stats without bias", row("aten::_native_batch_norm_legit.no_stats").arg(node_ref("x")).arg(none_arg()),
       "failed to find argument"},
  });
}

TEST(NormRows, Softmax) {
  // Pairs each target with the operator name expected in the import; a new entry gets the same
  // four rows.
  const FamilyMember members[] = {{"aten::_softmax", "Softmax"}, {"aten::_log_softmax", "LogSoftmax"}};
  std::vector<RowCase> cases;
  for (const auto& m : members) {
    // A std::string is needed here so that the label suffixes below can be joined to it with +.
    std::string t = m.target;
    // The negative dimension is kept as -1 and not turned into a position counted from the front.
    cases.push_back({t, row(t).arg(node_ref("x")).arg(int_arg(-1)).arg(bool_arg(false)),
                     aten_import({0}, {4}, std::string(m.inner) + " { dim: -1, half_to_float: false }")});
    cases.push_back({t + " half_to_float", row(t).arg(node_ref("x")).arg(int_arg(1)).arg(bool_arg(true)),
                     aten_import({0}, {4}, std::string(m.inner) + " { dim: 1, half_to_float: true }")});
    // Neither argument has a default: half_to_float is required here even though dim is present,
    // and dim is required in the next row.
    cases.push_back({t + " without half_to_float", row(t).arg(node_ref("x")).arg(int_arg(1)), "failed to find argument"});
    cases.push_back({t + " without dim", row(t).arg(node_ref("x")), "failed to find argument"});
  }
  // The table is not used again after this, so it can be moved.
  expect_rows(std::move(cases));
}

}  // namespace
}  // namespace npu::importer
