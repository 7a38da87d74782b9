// Case tables for the importer rows: a hand-built call node named "n" and
// what importing it gives, as the debug form of the AtenImport or the error
// message.
//
//   expect_row("amax defaults", NodeBuilder("n", "aten::amax").arg(node_ref("x")),
//              "AtenImport { inputs: [TensorIndex(0)], outputs: [TensorIndex(2)], inner: Amax { dim: [0], keepdim: false } }");
//
// Every case runs in a new context holding x = TensorIndex(0),
// y = TensorIndex(1) and the first `outputs` outputs of "n" (TensorIndex(2),
// TensorIndex(3), ...); a constant tensor made for a number literal comes
// next.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/importer/dispatch.hpp"
#include "npu/importer/testing/fixture.hpp"

namespace npu::importer::testing {

inline fx::Argument sym_arg(std::string var) { return fx::Argument(fx::arg::Sym{fx::SymExpr::var(std::move(var))}); }
inline fx::Argument syms_arg(std::vector<fx::SymExpr> v) { return fx::Argument(fx::arg::VecSym{std::move(v)}); }
inline fx::Argument empty_list_arg() { return fx::Argument(fx::arg::EmptyList{}); }
inline fx::Argument dtype_arg(fx::Dtype d) { return fx::Argument(fx::arg::Dtype{d}); }

struct RowContext {
  ImportFixture f;
  explicit RowContext(std::size_t outputs = 1) {
    f.output("x");
    f.output("y");
    for (std::size_t i = 0; i < outputs; ++i) f.output("n", i);
  }
  base::Result<AtenImport> run(const fx::Node& node) { return aten_op_import_dispatch(node, "n", f.context); }
};

// The debug form of the import, or its error message.
inline std::string import_text(const fx::Node& node, std::size_t outputs = 1) {
  RowContext cx(outputs);
  auto r = cx.run(node);
  return r ? base::debug_string(*r) : r.error().message();
}

// One row of a case table: importing `node` in a new context gives `expected`.
inline void expect_row(const char* what, NodeBuilder node, const std::string& expected, std::size_t outputs = 1) {
  EXPECT_EQ(import_text(node.build(), outputs), expected) << what;
}

// "AtenImport { inputs: [TensorIndex(0)], outputs: [TensorIndex(2)], inner: <inner> }".
inline std::string on_x(const std::string& inner) {
  return "AtenImport { inputs: [TensorIndex(0)], outputs: [TensorIndex(2)], inner: " + inner + " }";
}

}  // namespace npu::importer::testing
