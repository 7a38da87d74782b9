/*
 * Turns typed error messages into text and attaches them to an existing error. Wrapping renders
 * the message for the new outer error and keeps the typed message together with the source as its
 * payload, so the kind is not lost once the text is made; the debug form renders both from that
 * payload.
 */
#include "npu/base/error_context.hpp"

#include <fmt/format.h>

namespace npu::base {

namespace {
std::string insufficient(std::string_view what, std::uint64_t required, std::uint64_t available) {
  return fmt::format("insufficient {} (required: {} bytes, available: {} bytes)", what, required, available);
}
}  // namespace

std::string ErrorMessage::text() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, WithDetail>) {
          return m.message + "\n" + m.detail;
        } else if constexpr (std::is_same_v<M, Validation>) {
          return m.text;
        } else if constexpr (std::is_same_v<M, UnknownNpuId>) {
          return fmt::format("unknown NPU ID: '{}'. Use either keltis or keltis-2pe", m.id);
        } else if constexpr (std::is_same_v<M, Insufficient<Resource::Dram>>) {
          return insufficient("DRAM", m.required, m.available);
        } else if constexpr (std::is_same_v<M, Insufficient<Resource::Sram>>) {
          return insufficient("SRAM", m.required, m.available);
        } else if constexpr (std::is_same_v<M, Insufficient<Resource::InstructionMemory>>) {
          return insufficient("instruction memory", m.required, m.available);
        } else if constexpr (std::is_same_v<M, Insufficient<Resource::Vrf>>) {
          return insufficient("VRF", m.required, m.available);
        } else if constexpr (std::is_same_v<M, Insufficient<Resource::Trf>>) {
          return insufficient("TRF", m.required, m.available);
        } else if constexpr (std::is_same_v<M, WithHint>) {
          // An absent hint leaves the message alone, with no "hint:" line.
          return m.hint ? m.message + "\nhint: " + *m.hint : m.message;
        } else {
          // A kind without a branch above lands here and must have a `text` member, or the visitor
          // does not compile.
          return m.text;  // the plain kinds
        }
      },
      kind);
}

void npu_debug(DebugFormatter& f, const ErrorContext& e) {
  // Both texts are written raw, without quotes or escapes, so line breaks in them stay line
  // breaks.
  DebugStruct(f, "Error")
      .field_with("msg", [&](DebugFormatter& inner) { inner.write(e.msg.text()); })
      .field_with("source", [&](DebugFormatter& inner) { inner.write(e.source.long_text()); })
      .finish();
}

Error wrap_error(const Error& source, ErrorMessage msg, std::source_location location) {
  // Rendered before `msg` is moved into the payload below; afterwards its contents may be gone.
  std::string text = msg.text();
  return source.context_with_payload(std::move(text), ErrorContext{std::move(msg), source}, location);
}

}  // namespace npu::base
