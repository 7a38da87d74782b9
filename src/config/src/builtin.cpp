#include "npu/config/builtin.hpp"

#include <string>

#include <fmt/format.h>

#include "embedded.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/once.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/utf8.hpp"
#include "npu/config/config_yaml.hpp"

namespace npu::config {

namespace {

struct ChipEntry {
  std::string_view npu_id;
  std::string_view file_name;
};

constexpr std::array<ChipEntry, kChipIds.size()> kChips = {{
    {"keltis", "keltis.yaml"},
    {"keltis-2pe", "keltis-2pe.yaml"},
    {"sarovind", "sarovind.yaml"},
    {"sarovind-2pe", "sarovind-2pe.yaml"},
    {"sarovind-4pe", "sarovind-4pe.yaml"},
    {"sarovind-8pe", "sarovind-8pe.yaml"},
    {"sarovind-s", "sarovind-s.yaml"},
    {"sarovind-s-2pe", "sarovind-s-2pe.yaml"},
    {"sarovind-s-4pe", "sarovind-s-4pe.yaml"},
}};

const ChipEntry& entry(ChipId chip) { return base::at(kChips, static_cast<std::size_t>(chip)); }

std::array<base::Once<Config>, kChipIds.size()> g_embedded;

// The text lower-cased with the full Unicode mapping, as far as it can
// matter here: the ids are ASCII, and the only other character whose lower
// case is ASCII is the Kelvin sign (to "k"). Any other non-ASCII character
// lower-cases to non-ASCII text, which matches no id; such texts give none.
std::optional<std::string> lower_ascii_id(std::string_view text) {
  auto code_points = base::decode_utf8(text);
  if (!code_points) return std::nullopt;
  std::string out;
  out.reserve(code_points->size());
  for (char32_t c : *code_points) {
    if (c >= U'A' && c <= U'Z') {
      out += static_cast<char>(c - U'A' + U'a');
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == U'\u212A') {
      out += 'k';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string_view npu_id(ChipId chip) { return entry(chip).npu_id; }
std::string_view document_file_name(ChipId chip) { return entry(chip).file_name; }

std::string_view embedded_document(ChipId chip) {
  return detail::embedded_document_text(static_cast<std::size_t>(chip));
}

const Config& embedded_config(ChipId chip) {
  auto& cell = base::at(g_embedded, static_cast<std::size_t>(chip));
  return cell.get_or_init([chip] {
    auto config = config_from_yaml_str(embedded_document(chip));
    if (!config) NPU_PANIC("fail to embed {}: {}", document_file_name(chip), base::debug_string(config.error()));
    return *config;
  });
}

const Config* config_by_npu_id(std::string_view text) {
  auto lowered = lower_ascii_id(text);
  if (!lowered) return nullptr;
  for (ChipId chip : kChipIds) {
    if (npu_id(chip) == *lowered) return &embedded_config(chip);
  }
  return nullptr;
}

}  // namespace npu::config
