// The nine built-in chip configurations, embedded as YAML documents and each
// parsed on its first use.
//
//   const Config* cfg = config_by_npu_id("Sarovind-8PE");   // ids ignore case
//   const Config& s = embedded_config(ChipId::SarovindS);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "npu/base/fields.hpp"
#include "npu/config/config.hpp"

namespace npu::config {

// The chip ids, in the order the module keeps them.
NPU_ENUM(ChipId, std::uint8_t, Keltis, Keltis2pe, Sarovind, Sarovind2pe, Sarovind4pe, Sarovind8pe, SarovindS,
         SarovindS2pe, SarovindS4pe)

inline constexpr std::array<ChipId, 9> kChipIds = {
    ChipId::Keltis,      ChipId::Keltis2pe, ChipId::Sarovind,     ChipId::Sarovind2pe,  ChipId::Sarovind4pe,
    ChipId::Sarovind8pe, ChipId::SarovindS, ChipId::SarovindS2pe, ChipId::SarovindS4pe};

// "keltis", "keltis-2pe", "sarovind", ..., "sarovind-s-4pe".
std::string_view npu_id(ChipId chip);
// The document's file name: the id and ".yaml".
std::string_view document_file_name(ChipId chip);
// The embedded YAML text, byte for byte.
std::string_view embedded_document(ChipId chip);

// The process-wide configuration of the chip, parsed from its document on
// first use (concurrent first users wait for the one parse) and the same
// instance afterwards. A document that fails to parse aborts with
// "fail to embed <file name>: <debug form of the reader's error>".
const Config& embedded_config(ChipId chip);

// The built-in configuration whose id equals the text after lower-casing
// (no blanks trimmed), or null.
const Config* config_by_npu_id(std::string_view text);

}  // namespace npu::config
