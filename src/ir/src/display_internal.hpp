// What the text dump asks of the kinds' display texts without building them.
#pragma once

#include "npu/ir/operator_kinds.hpp"

namespace npu::ir::detail {

// Whether the display text of every operator of `kind` is the kind's name
// alone (`OperatorOption::display` answers those from this list first).
bool display_is_kind_name(OperatorKind kind);

}  // namespace npu::ir::detail
