// The hardware DMA descriptor, the instruction-set enumerations that lower IR
// levels store, and the error records of sequencer and tensor-unit checks.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include <array>

#include "npu/base/serial.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial_value.hpp"

namespace npu::isa {

// One hardware DMA descriptor: its fields, packed in declaration order, fill
// exactly the descriptor's 256 bytes. Loop lists run innermost level first.
//
// Serialized as a field-named record; the loop lists as arrays of which the
// reader takes the first 8 (32 for `indirect_indices`) and refuses shorter
// ones. Text form, three lines:
//   indirect_index,metadata = 5,0
//   src = 0:[1:64, 1:0, ...]
//   dst = 4096:[...]
struct DmaDescriptor {
  std::uint64_t metadata = 0;
  std::uint16_t indirect_access = 0;  // its low 3 bits are the indirect index
  std::uint16_t _reserved = 0;
  std::uint32_t indirect_descriptor_access_count = 0;
  std::uint64_t source_base = 0;
  std::uint64_t destination_base = 0;
  std::array<std::uint16_t, 8> source_limits{};
  std::array<std::int32_t, 8> source_strides{};
  std::array<std::uint16_t, 8> destination_limits{};
  std::array<std::int32_t, 8> destination_strides{};
  std::array<std::uint32_t, 32> indirect_indices{};

  NPU_FIELDS(DmaDescriptor, metadata, indirect_access, _reserved, indirect_descriptor_access_count, source_base,
             destination_base, source_limits, source_strides, destination_limits, destination_strides,
             indirect_indices)
  bool operator==(const DmaDescriptor&) const = default;

  static base::ReadResult<DmaDescriptor> deserialize(base::SerialValue v);
  NPU_DISPLAY_HOOK(DmaDescriptor)
};

// One processing element: the chip, the cluster inside it and the element
// inside that; where a DMA request of a gather or scatter runs. Stored as
// {"chip":0,"cluster":1,"pe":2}.
struct PeLocation {
  std::uint64_t chip = 0;
  std::uint64_t cluster = 0;
  std::uint64_t pe = 0;
  NPU_FIELDS(PeLocation, chip, cluster, pe)
  bool operator==(const PeLocation&) const = default;
};

// Which part of the tensor register file an operation uses.
NPU_ENUM(TrfMode, std::uint8_t, FirstHalf, SecondHalf, Full)

// The context an LIR instruction was executed in.
NPU_ENUM(ExecutedContext, std::uint8_t, Main, Sub)

// One bit per slice, 256 bits.
struct SliceBitmap {
  std::array<std::uint32_t, 8> bitmap{};
  NPU_FIELDS(SliceBitmap, bitmap)
  bool operator==(const SliceBitmap&) const = default;
};

// A sequencer needs more entries than the hardware has.
// Text "insufficient sequencer entries: required 9".
struct InsufficientSequencerEntries {
  std::uint64_t required = 0;
  NPU_FIELDS(InsufficientSequencerEntries, required)
  bool operator==(const InsufficientSequencerEntries&) const = default;

  std::string text() const;
  // The report with the text as its message and this record as its payload.
  base::Error to_error(std::source_location location = std::source_location::current()) const;
  friend void npu_display(std::string& out, const InsufficientSequencerEntries& e) { out += e.text(); }
};

// A tensor-unit configuration that would stall the hardware.
struct HangByBlockingFlits {
  std::uint64_t blocking_flit_counts = 0;
  NPU_FIELDS(HangByBlockingFlits, blocking_flit_counts)
  bool operator==(const HangByBlockingFlits&) const = default;

  std::string text() const;
  base::Error to_error(std::source_location location = std::source_location::current()) const;
  friend void npu_display(std::string& out, const HangByBlockingFlits& e) { out += e.text(); }
};

}  // namespace npu::isa
