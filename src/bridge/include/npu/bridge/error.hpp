// The error of every bridge operation.
//
// A failed bridge operation returns a report whose message is the error's
// display text and whose payload is the `BridgeError`, so callers can tell
// the kinds apart (`report.payload<BridgeError>()`). A report without that
// payload comes from the caller's own interrupt check (process.hpp) and is
// passed on unchanged.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/bridge/messages.hpp"

namespace npu::bridge {

NPU_ENUM(BridgeErrorKind, std::uint8_t, CompilerNotFound, Compile, NonUtf8Path, Io, InvalidConfig, Decode,
         IncompatibleCompiler, MissingResponse)

struct BridgeError {
  BridgeErrorKind kind = BridgeErrorKind::MissingResponse;
  // Compile: the code the bridge answered.
  ErrorCode code = ErrorCode::OtherError;
  // Io: the errno, or 0 for a failure of no system call (an early end of
  // the reply, "failed to fill whole buffer").
  int os_code = 0;
  // Io: the operating-system error's text; InvalidConfig: the YAML writer's
  // text; Decode: the decoder's detail (never shown).
  std::string detail;
  // IncompatibleCompiler: the IR this build reads and the one the bridge made.
  std::string required;
  std::string found;

  static BridgeError of(BridgeErrorKind kind) {
    BridgeError error;
    error.kind = kind;
    return error;
  }
  static BridgeError compiler_not_found() { return of(BridgeErrorKind::CompilerNotFound); }
  static BridgeError compile(ErrorCode code) {
    BridgeError error = of(BridgeErrorKind::Compile);
    error.code = code;
    return error;
  }
  static BridgeError non_utf8_path() { return of(BridgeErrorKind::NonUtf8Path); }
  // The errno `code` of a failed system call: CompilerNotFound for ENOENT,
  // else Io with the system's text ("Broken pipe (os error 32)").
  static BridgeError from_errno(int code);
  // Io with `text` and no errno.
  static BridgeError io(std::string text) { return with_detail(BridgeErrorKind::Io, std::move(text)); }
  // Io for a reply that ended early.
  static BridgeError unexpected_end() { return io("failed to fill whole buffer"); }
  static BridgeError invalid_config(std::string text) {
    return with_detail(BridgeErrorKind::InvalidConfig, std::move(text));
  }
  static BridgeError decode(std::string detail) { return with_detail(BridgeErrorKind::Decode, std::move(detail)); }
  static BridgeError incompatible_compiler(std::string required, std::string found) {
    BridgeError error = of(BridgeErrorKind::IncompatibleCompiler);
    error.required = std::move(required);
    error.found = std::move(found);
    return error;
  }
  static BridgeError missing_response() { return of(BridgeErrorKind::MissingResponse); }

  // What users read: "norvane-compiler not found", "Out of SRAM", ...
  std::string display() const;
  // The report: message = display(), payload = this error.
  base::Error to_error(std::source_location location = std::source_location::current()) const;

 private:
  static BridgeError with_detail(BridgeErrorKind kind, std::string detail) {
    BridgeError error = of(kind);
    error.detail = std::move(detail);
    return error;
  }
};

}  // namespace npu::bridge
