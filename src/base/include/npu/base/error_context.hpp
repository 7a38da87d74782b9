// The error context record: a report wrapped with a message of a known kind.
//
// `wrap_error(source, msg)` makes a report whose message is the text form of
// `msg`, whose first cause is `source` and whose payload is the `ErrorContext`
// {msg, source}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"

namespace npu::base {

struct ErrorMessage {
  struct WithDetail {
    std::string message;
    std::string detail;
    bool operator==(const WithDetail&) const = default;
  };
  // The plain-text kinds 1, 2, 3, 9 and 10 carry one text printed unchanged.
  template <int Kind>
  struct Plain {
    std::string text;
    bool operator==(const Plain&) const = default;
  };
  struct Validation {
    std::string text;
    bool operator==(const Validation&) const = default;
  };
  struct UnknownNpuId {
    std::string id;
    bool operator==(const UnknownNpuId&) const = default;
  };
  // Kinds that report a required and an available byte count.
  enum class Resource { Dram, Sram, InstructionMemory, Vrf, Trf };
  template <Resource R>
  struct Insufficient {
    std::uint64_t required = 0;
    std::uint64_t available = 0;
    bool operator==(const Insufficient&) const = default;
  };
  struct WithHint {
    std::string message;
    std::optional<std::string> hint;
    bool operator==(const WithHint&) const = default;
  };

  // In kind order: the kind number is the position.
  using Kind = std::variant<WithDetail, Plain<1>, Plain<2>, Plain<3>, Validation, UnknownNpuId,
                            Insufficient<Resource::Dram>, Insufficient<Resource::Sram>,
                            Insufficient<Resource::InstructionMemory>, Plain<9>, Plain<10>, WithHint,
                            Insufficient<Resource::Vrf>, Insufficient<Resource::Trf>>;
  Kind kind;

  std::size_t kind_number() const { return kind.index(); }
  std::string text() const;
  bool operator==(const ErrorMessage&) const = default;
};

struct ErrorContext {
  ErrorMessage msg;
  Error source;
};

// Debug form: Error { msg: <text>, source: <long text of the source> }.
void npu_debug(DebugFormatter& f, const ErrorContext& e);

Error wrap_error(const Error& source, ErrorMessage msg,
                 std::source_location location = std::source_location::current());

}  // namespace npu::base
