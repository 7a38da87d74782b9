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
// next. The braced tables of `expect_rows` hold four inputs, x, y, z and w
// (tensors 0 to 3), so the outputs of "n" start at TensorIndex(4) there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/importer/dispatch.hpp"
#include "npu/importer/testing/fixture.hpp"

namespace npu::importer::testing {

inline fx::Argument sym_arg(std::string var) { return fx::Argument(fx::arg::Sym{fx::SymExpr::var(std::move(var))}); }
inline fx::Argument syms_arg(std::vector<fx::SymExpr> v) { return fx::Argument(fx::arg::VecSym{std::move(v)}); }
inline fx::Argument empty_list_arg() { return fx::Argument(fx::arg::EmptyList{}); }
inline fx::Argument dtype_arg(fx::Dtype d) { return fx::Argument(fx::arg::Dtype{d}); }
inline fx::Argument node_list_arg(std::vector<std::string> names) {
  return fx::Argument(fx::arg::NodeList{std::move(names)});
}

// A call node named "n" calling `target`.
inline NodeBuilder row(std::string target) { return NodeBuilder("n", std::move(target)); }

struct RowContext {
  ImportFixture f;
  // Registers `inputs` (tensors 0, 1, ...), then outputs 0 .. outputs-1 of "n".
  explicit RowContext(std::size_t outputs = 1, std::initializer_list<const char*> inputs = {"x", "y"}) {
    for (const char* name : inputs) f.output(name);
    for (std::size_t i = 0; i < outputs; ++i) f.output("n", i);
  }
  base::Result<AtenImport> run(const fx::Node& node) { return aten_op_import_dispatch(node, "n", f.context); }
};

// The debug form of the import, or its error message.
inline std::string import_text(const fx::Node& node, std::size_t outputs = 1,
                               std::initializer_list<const char*> inputs = {"x", "y"}) {
  RowContext cx(outputs, inputs);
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

// The debug form of an AtenImport over tensor indices.
inline std::string aten_import(std::initializer_list<std::uint32_t> inputs,
                               std::initializer_list<std::uint32_t> outputs, std::string_view inner) {
  auto list = [](std::initializer_list<std::uint32_t> indices) {
    std::string out;
    for (std::uint32_t i : indices) out += fmt::format("{}TensorIndex({})", out.empty() ? "" : ", ", i);
    return out;
  };
  return fmt::format("AtenImport {{ inputs: [{}], outputs: [{}], inner: {} }}", list(inputs), list(outputs), inner);
}

// One case of a braced table (x, y, z, w registered, outputs of "n" from
// TensorIndex(4)). Cases copy cheaply (the node is shared).
struct RowCase {
  RowCase(std::string what, NodeBuilder&& node, std::string expect, std::size_t outputs = 4)
      : what(std::move(what)),
        node(std::make_shared<const fx::Node>(node.build())),
        expect(std::move(expect)),
        outputs(outputs) {}
  std::string what;
  std::shared_ptr<const fx::Node> node;
  std::string expect;
  std::size_t outputs;  // how many outputs of "n" are registered
};

inline void expect_rows(const std::vector<RowCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(import_text(*c.node, c.outputs, {"x", "y", "z", "w"}), c.expect) << c.what;
}

// An overload of a family that imports as one procedure, and the debug form
// of the operator it builds.
struct FamilyMember {
  const char* target;
  const char* inner;
};

}  // namespace npu::importer::testing
