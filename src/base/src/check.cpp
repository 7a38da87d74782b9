/*
 * Builds the message for a failed condition, quoting its text in backquotes.
 */
#include "npu/base/check.hpp"

namespace npu::base::detail {

std::string condition_failed_text(std::string_view condition) {
  std::string out = "Condition failed: `";
  out += condition;
  out += '`';
  return out;
}

}  // namespace npu::base::detail
