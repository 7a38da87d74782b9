// Conversion of a body's arguments by parameter position, each named after
// its entry in the body's parameter table (the name the binding texts quote).
// Every read stores into `out` only when the caller passed the argument (for
// the optional ones: passed and not None), so `out` keeps its default
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/function.hpp"

namespace npu::compile_api {

class ArgumentReader {
 public:
  ArgumentReader(const pyboundary::Arguments& args, std::span<const pyboundary::Param> params)
      : args_(args), params_(params) {}

  std::string_view name(std::size_t p) const { return p < params_.size() ? params_[p].name : std::string_view(); }

  base::Result<void> text(std::size_t p, std::string& out) const {
    if (args_[p] != nullptr) out = NPU_TRY(pyboundary::extract_str(args_[p], name(p)));
    return {};
  }
  base::Result<void> optional_text(std::size_t p, std::optional<std::string>& out) const {
    if (!pyboundary::is_absent(args_[p])) out = NPU_TRY(pyboundary::extract_str(args_[p], name(p)));
    return {};
  }
  base::Result<void> optional_dict(std::size_t p, PyObject*& out) const {
    if (!pyboundary::is_absent(args_[p])) out = NPU_TRY(pyboundary::extract_dict(args_[p], name(p)));
    return {};
  }
  base::Result<void> optional_u64(std::size_t p, std::optional<std::uint64_t>& out) const {
    if (!pyboundary::is_absent(args_[p])) out = NPU_TRY(pyboundary::extract_u64(args_[p], name(p)));
    return {};
  }
  base::Result<void> switch_value(std::size_t p, bool& out) const {
    if (args_[p] != nullptr) out = NPU_TRY(pyboundary::extract_bool(args_[p], name(p)));
    return {};
  }

 private:
  const pyboundary::Arguments& args_;
  std::span<const pyboundary::Param> params_;
};

}  // namespace npu::compile_api
