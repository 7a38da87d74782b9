/*
 * Formats the version, revision and build time from build_identity() as one line of text.
 */
#include "npu/compiler/build_identity.hpp"

#include <fmt/format.h>

namespace npu::compiler {

std::string full_version_text() {
  const BuildIdentity& id = build_identity();
  return fmt::format("Norvane Runtime {} (rev: {}, built_at: {})", id.version, id.git_short_hash,
                     id.build_timestamp);
}

}  // namespace npu::compiler
