// The build identity of the module, fixed when it is built.
#pragma once

#include <string>
#include <string_view>

namespace npu::compiler {

struct BuildIdentity {
  std::string_view version;          // "2026.1.0"
  std::string_view git_short_hash;   // 9 lower-case hexadecimal digits
  std::string_view build_timestamp;  // "2026-01-31T12:00:00Z"
  std::string_view ir_version;       // of the IR data model and its serialized form
  std::string_view ir_git_short_hash;
  std::string_view ir_build_timestamp;
};

const BuildIdentity& build_identity() noexcept;

// "Norvane Runtime <version> (rev: <hash>, built_at: <timestamp>)".
std::string full_version_text();

}  // namespace npu::compiler
