// The bytes of the built-in chip documents, in the order of `ChipId`
// (the source is generated at build time from chips/*.yaml).
#pragma once

#include <cstddef>
#include <string_view>

namespace npu::config::detail {

std::size_t embedded_document_count();
// Empty for an index past the last document.
std::string_view embedded_document_text(std::size_t index);

}  // namespace npu::config::detail
