/*
 * Works out two defaults for instruction memory and turns a finished configuration into YAML text.
 * The memory budget depends on the environment, the chunk size on the process-wide hardware
 * configuration. Both are computed afresh on each call.
 */
#include "npu/compiler_options/compiler_config.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/utf8.hpp"
#include "npu/base/yaml.hpp"
#include "npu/config/config.hpp"

namespace npu::compiler_options {
namespace {

constexpr std::uint64_t kInstructionMemory = 1441792;
constexpr std::uint64_t kSectionAlignment = 0x1000;
constexpr std::uint64_t kInstructionChunks = 1000;

// An optional "+" and one or more decimal digits within u64; none otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against the u64 limit before computing it, since the product itself
    // would wrap unnoticed.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An unset, non-UTF-8 or malformed variable counts as one section, but "0" parses and reaches the
// division as 0.
std::uint64_t section_count() {
  const char* raw = std::getenv("NUM_MEM_SECTIONS");
  if (raw == nullptr) return 1;
  const std::string_view text(raw);
  if (!base::is_valid_utf8(text)) return 1;
  return parse_count(text).value_or(1);
}

}  // namespace

std::uint64_t default_instruction_mem_budget() {
  const std::uint64_t size = base::strict_div(kInstructionMemory, section_count());
  // Two sections give 720896, a multiple of 0x1000; three give 480597, which leaves 1365 and
  // panics.
  if (size % kSectionAlignment != 0)
    base::panic(fmt::format("memory section size {} must be aligned to {:#x}", size, kSectionAlignment));
  return size;
}

std::uint64_t default_instruction_chunk_size() {
  const config::Config& hw = config::global_config();
  // Widened first, so the product of two 32-bit counts cannot overflow; 2 clusters on 4 chips give
  // 1000 / 8 = 125.
  const std::uint64_t units = std::uint64_t{hw.num_clusters} * std::uint64_t{hw.num_chips};
  return base::strict_div(kInstructionChunks, units);
}

base::Result<std::string> CompilerConfig::serialize() const {
  // Stays null for hints that carry no path, which skips the UTF-8 check.
  const std::string* path = nullptr;
  if (const auto* hint = tactic_hint.get_if<tactic_hint::Path>()) path = &hint->value;
  if (const auto* hint = tactic_hint.get_if<tactic_hint::SelectedTactics>()) path = &hint->value;
  if (path != nullptr && !base::is_valid_utf8(*path)) NPU_BAIL("path contains invalid UTF-8 characters");
  return base::emit_yaml(base::write_yaml(*this), {.document_start = true, .indented_sequences = true});
}

}  // namespace npu::compiler_options
