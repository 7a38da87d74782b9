/*
 * Makes a `BridgeError` from an errno and turns errors into their display text and report.
 */
#include "npu/bridge/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace npu::bridge {

BridgeError BridgeError::from_errno(int code) {
  // Takes precedence over the system's text, so every ENOENT passed here reads as a missing
  // compiler.
  if (code == ENOENT) return compiler_not_found();
  BridgeError error = io(base::os_error(code).message());
  error.os_code = code;
  return error;
}

std::string BridgeError::display() const {
  switch (kind) {
    case BridgeErrorKind::CompilerNotFound:
      return "norvane-compiler not found";
    case BridgeErrorKind::Compile:
      // The fallback covers a code outside the text table.
      return std::string(error_code_text(code).value_or("Other error"));
    case BridgeErrorKind::NonUtf8Path:
      return "Every string in the configuration should be UTF-8";
    case BridgeErrorKind::Io:
      return detail;
    case BridgeErrorKind::InvalidConfig:
      return "Failed to parse a YAML compiler config, " + detail;
    case BridgeErrorKind::IncompatibleCompiler:
      return fmt::format("Incompatible Compiler: {} required, but {} found.", required, found);
    // Both kinds show the same text; a decode detail stays in the payload.
    case BridgeErrorKind::Decode:
    case BridgeErrorKind::MissingResponse:
      break;
  }
  return "Failed to decode the compiler response";
}

base::Error BridgeError::to_error(std::source_location location) const {
  return base::Error::with_payload(display(), *this, location);
}

}  // namespace npu::bridge
