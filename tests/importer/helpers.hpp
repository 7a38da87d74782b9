// Small helpers shared by the importer tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/importer/dispatch.hpp"
#include "npu/importer/testing/fixture.hpp"

namespace npu::importer::testing {

// The message of a result that must have failed.
std::string error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? std::string() : result.error().message();
}

// A call node named "n" calling `target`.
inline NodeBuilder row(std::string target) { return NodeBuilder("n", std::move(target)); }

inline fx::Argument node_list(std::vector<std::string> names) {
  return fx::Argument(fx::arg::NodeList{std::move(names)});
}
inline fx::Argument empty_list() { return fx::Argument(fx::arg::EmptyList{}); }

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

// One hand-built node of a row table and what importing it gives: the
// AtenImport's debug form, or the failure's message. Cases copy cheaply (the
// node is shared), so tables can be braced lists.
struct RowCase {
  RowCase(std::string what, NodeBuilder&& node, std::string expect, std::uint64_t outputs = 4)
      : what(std::move(what)),
        node(std::make_shared<const fx::Node>(node.build())),
        expect(std::move(expect)),
        outputs(outputs) {}
  std::string what;
  std::shared_ptr<const fx::Node> node;
  std::string expect;
  std::uint64_t outputs;  // how many outputs of "n" are registered
};

// The context of one case: x, y, z and w are tensors 0 to 3, the registered
// outputs of "n" come next (4, 5, ...), the constants made for literals after
// them.
struct RowContext {
  ImportFixture f;
  explicit RowContext(std::uint64_t outputs) {
    for (const char* name : {"x", "y", "z", "w"}) f.output(name);
    for (std::uint64_t i = 0; i < outputs; ++i) f.output("n", i);
  }
  base::Result<AtenImport> run(const fx::Node& node) { return aten_op_import_dispatch(node, "n", f.context); }
};

inline void expect_rows(const std::vector<RowCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RowContext cx(c.outputs);
    auto r = cx.run(*c.node);
    EXPECT_EQ(r ? base::debug_string(*r) : r.error().message(), c.expect);
  }
}

// An overload of a family that imports as one procedure, and the debug form
// of the operator it builds.
struct FamilyMember {
  const char* target;
  const char* inner;
};

}  // namespace npu::importer::testing
