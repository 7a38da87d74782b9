/*
 * Words the reason an aligned-number conversion failed, chosen by the alternative held, and wraps
 * that text in an error report that carries the given source location.
 */
#include "npu/utils/aligned_num.hpp"

#include <variant>

#include <fmt/format.h>

namespace npu::utils {

std::string AlignError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, align_error::OutOfRange>) {
          return e.value + " is out of range.";
        } else if constexpr (std::is_same_v<E, align_error::ApplyError>) {
          return "interal application failed.";
        } else if constexpr (std::is_same_v<E, align_error::AlignmentError>) {
          return fmt::format("{} alignment is required.", e.required);
        } else {
          // Any alternative not tested above ends here, so a new one needs its own branch.
          return "TryFromError";
        }
      },
      as_variant());
}

base::Error AlignError::to_error(std::source_location location) const { return base::Error(text(), location); }

}  // namespace npu::utils
