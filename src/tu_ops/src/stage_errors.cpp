/*
 * Turns stage failures into errors: text() formats the message from the record's own number, and
 * to_error() attaches the record as payload, so a caller can get at the number without parsing the
 * message.
 */
#include "npu/tu_ops/stage_errors.hpp"

#include <fmt/format.h>

namespace npu::tu_ops {

std::string UnsupportedBroadcastKind::text() const {
  return fmt::format("unsupported broadcast kind, words_per_packet = {}", words_per_packet);
}

base::Error UnsupportedBroadcastKind::to_error(std::source_location location) const {
  return base::Error::with_payload(text(), *this, location);
}

std::string InsufficientRegisterFile::text() const {
  return fmt::format("insufficient register file: required {}", required);
}

base::Error InsufficientRegisterFile::to_error(std::source_location location) const {
  return base::Error::with_payload(text(), *this, location);
}

}  // namespace npu::tu_ops
