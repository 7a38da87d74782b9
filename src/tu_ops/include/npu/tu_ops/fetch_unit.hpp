// The fetch unit: the fetch sequencer (either kind) and the fetch network
// with which a tensor-unit command reads SRAM. JSON {"fetch_sequencer": ...,
// "fetch_network": ...}; both keys are required, their errors gathered in
// that order, other keys ignored.
#pragma once

#include <cstdint>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/fetch_network.hpp"
#include "npu/tu_ops/multi_shape_fetch_sequencer.hpp"

namespace npu::tu_ops {

struct FetchUnit {
  BaseOrMultiFetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  NPU_FIELDS(FetchUnit, fetch_sequencer, fetch_network)
  bool operator==(const FetchUnit&) const = default;
  // Compiled once, in fetch_unit.cpp.
  NPU_JSON_HOOKS(FetchUnit)
  NPU_JSON_READ_INTO_HOOK(FetchUnit)

  base::Result<std::uint64_t> fetch_size() const { return fetch_sequencer.fetch_size(); }
  const element::ElementType& output_element_type() const { return fetch_sequencer.output_element_type(); }
  // Whether the sequencer interleaves two inputs.
  bool find_interleave_axis() const { return fetch_sequencer.has_interleave(); }
  // A base sequencer's output shape, or the multi-shape output as a buffer
  // shape.
  base::Result<shape::BufferShape> common_fetch_output_shape() const;
  // The sequencer's projection.
  const shape::StridedAxes& projection() const;
};

}  // namespace npu::tu_ops
