// An operator of a graph: a name and its kind with the kind's payload.
//
// The kinds (OperatorOption, 79 of them in a fixed order) are generated from
// src/ir/operator_kinds.table into npu/ir/operator_kinds.hpp; their special
// members, equality, debug and text forms and tensor queries are compiled
// once, in the component's sources. A kind holding a graph keeps it boxed
// (npu/ir/graph.hpp completes it).
#pragma once

#include <string>
#include <string_view>

#include "npu/base/fields.hpp"
#include "npu/ir/operator_kinds.hpp"

namespace npu::ir {

struct Operator {
  std::string name;
  OperatorOption option;
  NPU_FIELDS(Operator, name, option)
  friend bool operator==(const Operator&, const Operator&) = default;
  // Stored form {"name":..,"option":..}, compiled once, out of line; also
  // read in place.
  NPU_JSON_HOOKS(Operator)
  NPU_JSON_READ_INTO_HOOK(Operator)

  // The kind's text form and a line break, then the name split at "/": the
  // first piece as "name: <piece>", every further one as "  /<piece>", each on
  // its own line.
  std::string display() const;
  // The same text for a kind and a name held apart.
  static std::string display_of(std::string_view name, const OperatorOption& option);
};

}  // namespace npu::ir
