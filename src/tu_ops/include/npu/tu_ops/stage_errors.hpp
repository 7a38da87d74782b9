// The error records of the stage checks that find a configuration asking
// more of a hardware resource than it gives. Each travels inside an error
// report (`to_error`), where `payload<T>()` finds it again; none is ever
// stored. The flit hang is the ISA model's `isa::HangByBlockingFlits`.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/isa/dma.hpp"

namespace npu::tu_ops {

using isa::HangByBlockingFlits;

// A fetch-network packet whose size in SRAM access words the hardware cannot
// express (0, or more than 16 bits).
struct UnsupportedBroadcastKind {
  std::uint64_t words_per_packet = 0;
  NPU_FIELDS(UnsupportedBroadcastKind, words_per_packet)
  bool operator==(const UnsupportedBroadcastKind&) const = default;

  std::string text() const;
  base::Error to_error(std::source_location location = std::source_location::current()) const;
  friend void npu_display(std::string& out, const UnsupportedBroadcastKind& e) { out += e.text(); }
};

// A register-file load or write that needs more room than the file has.
struct InsufficientRegisterFile {
  std::uint64_t required = 0;
  NPU_FIELDS(InsufficientRegisterFile, required)
  bool operator==(const InsufficientRegisterFile&) const = default;

  std::string text() const;
  base::Error to_error(std::source_location location = std::source_location::current()) const;
  friend void npu_display(std::string& out, const InsufficientRegisterFile& e) { out += e.text(); }
};

}  // namespace npu::tu_ops
