// The debug field of a computed value: the value, or Err("<message>") when
// its computation fails. Shared by the stage modules' debug forms.
#pragma once

#include <string_view>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"

namespace npu::tu_ops::detail {

template <class T>
void debug_result(base::DebugStruct& d, std::string_view name, const base::Result<T>& value) {
  if (value) {
    d.field(name, *value);
    return;
  }
  d.field_with(name, [&](base::DebugFormatter& out) {
    out.write("Err(");
    base::debug_fmt(out, value.error().message());
    out.write(")");
  });
}

}  // namespace npu::tu_ops::detail
