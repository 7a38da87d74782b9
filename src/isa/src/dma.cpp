/*
 * Turns DMA descriptors into text and reads them from their serialized form, and builds the errors
 * for the sequencer and tensor-unit records. Each record's `text()` is also its error message, so
 * the display form and the report stay the same.
 */
#include "npu/isa/dma.hpp"

#include <fmt/format.h>

#include "npu/base/serial.hpp"

namespace npu::isa {
namespace {

template <std::size_t N>
void append_loop_pairs(std::string& out, const std::array<std::uint16_t, N>& limits,
                       const std::array<std::int32_t, N>& strides) {
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}:{}", limits[i], strides[i]);
  }
}

}  // namespace

base::ReadResult<DmaDescriptor> DmaDescriptor::deserialize(base::SerialValue v) {
  return base::read_json<DmaDescriptor>(v);
}

void npu_display(std::string& out, const DmaDescriptor& d) {
  // Shows only the low three bits of `indirect_access`: a stored 13 prints as 5.
  out += fmt::format("indirect_index,metadata = {},{}\n", d.indirect_access & 7, d.metadata);
  out += fmt::format("src = {}:[", d.source_base);
  append_loop_pairs(out, d.source_limits, d.source_strides);
  out += "]\n";
  out += fmt::format("dst = {}:[", d.destination_base);
  append_loop_pairs(out, d.destination_limits, d.destination_strides);
  out += ']';
}

// The fields add up without padding: 24 bytes before the bases, 16 for them, 48 for each side's
// limits and strides, and 128 for the indirect indices. A new or reordered field that changes the
// size stops the build here.
static_assert(sizeof(DmaDescriptor) == 256, "a DMA descriptor fills 256 bytes");

std::string InsufficientSequencerEntries::text() const {
  return fmt::format("insufficient sequencer entries: required {}", required);
}

base::Error InsufficientSequencerEntries::to_error(std::source_location location) const {
  return base::Error::with_payload(text(), *this, location);
}

std::string HangByBlockingFlits::text() const {
  return fmt::format(
      "large continuous flits ({}) which are not broadcasted to next slice will cause TensorUnit hang",
      blocking_flit_counts);
}

base::Error HangByBlockingFlits::to_error(std::source_location location) const {
  return base::Error::with_payload(text(), *this, location);
}

}  // namespace npu::isa
