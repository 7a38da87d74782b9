// Register-file loading: a fetch sequencer reads SRAM, the fetch network
// delivers the data slice by slice, and a register-file write cuts the
// delivered bytes into flits and writes a periodic subset of them at an
// offset. All quantities are bytes; a flit is `flit_size` bytes.
//
//   RegisterFileType           TensorRegisterFile | VectorRegisterFile |
//                              MockTensorRegisterFile (offset and flit rules
//                              of the tensor file, no capacity rule)
//   WriteToRegisterFile        the write; JSON an object of its ten keys
//   LoadRegisterFile           fetch sequencer, fetch network, write, buffer
//   LoadVectorRegisterFile     {load_register_file}
//   WriteToTensorRegisterFile  commit payload "Trf": write, mac_rows, shape
//   WriteToVectorRegisterFile  commit payload "Vrf": offsets, size, rows
//
// Records come from stored IR, so a zero flit size or period, a byte count
// that is no whole number of elements, a zero divisor of the configuration
// and a sum or product beyond 64 bits are reports, never a trap.
#pragma once

#include <cstdint>
#include <optional>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/isa/dma.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tensor/buffer.hpp"
#include "npu/tu_ops/fetch_network.hpp"
#include "npu/tu_ops/fetch_sequencer.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {

NPU_ENUM(RegisterFileType, std::uint8_t, TensorRegisterFile, VectorRegisterFile, MockTensorRegisterFile)

struct WriteToRegisterFile {
  RegisterFileType register_file_type = RegisterFileType::TensorRegisterFile;
  multishape::MultiShape source_shape;
  element::ElementType element_type;
  std::uint64_t data_offset = 0;
  std::uint64_t rf_offset = 0;
  std::uint64_t rf_size = 0;
  std::uint64_t write_flits_per_period = 0;
  std::uint64_t write_valid_flits_per_period = 0;
  std::uint64_t interleaving_flit_count = 0;
  std::uint64_t flit_size = 0;
  NPU_FIELDS(WriteToRegisterFile, register_file_type, source_shape, element_type, data_offset, rf_offset, rf_size,
             write_flits_per_period, write_valid_flits_per_period, interleaving_flit_count, flit_size)
  bool operator==(const WriteToRegisterFile&) const = default;
  // The fields with the computed output shape after the input shape (a
  // failing one as Err("<message>")); the flit size is not shown.
  NPU_DEBUG_HOOK(WriteToRegisterFile)

  // Bytes stored: whole flits of `rf_size`, of each period the first
  // `write_valid_flits_per_period`.
  base::Result<std::uint64_t> valid_bytes() const;
  // The offset rule of the file, its capacity, the flit-period rule (tensor
  // and mock files), whole fetch-network words, and a tail alignment of one
  // flit of elements; the first failure is the result.
  base::Result<void> verify() const;
  // The source as a buffer shape when the whole of it lands unchanged, else
  // one untagged tail axis of the valid elements.
  base::Result<shape::BufferShape> output_shape() const;
};

// Valid bytes plus `rows` times the offset against `register_file_size`,
// halved in a main context.
base::Result<void> check_tensor_register_file_size(const WriteToRegisterFile& write, std::uint64_t rows,
                                                   const ExecutionContext& context);
// The same amount against `register_file_size`, halved for either half.
base::Result<void> check_trf_mode_size(const WriteToRegisterFile& write, std::uint64_t rows, isa::TrfMode mode);

struct LoadRegisterFile {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  WriteToRegisterFile write_to_rf;
  // Read in bulk from its byte array; copies share the block.
  std::optional<tensor::Buffer> buffer;
  NPU_FIELDS(LoadRegisterFile, fetch_sequencer, fetch_network, write_to_rf, buffer)
  bool operator==(const LoadRegisterFile&) const = default;
  // Compiled once, in load_register_file.cpp.
  NPU_JSON_HOOKS(LoadRegisterFile)
  NPU_JSON_READ_INTO_HOOK(LoadRegisterFile)

  // The broadcast kinds a register file can take, the chunk rules, the read
  // window against the slice, then the network's and the write's checks.
  base::Result<void> verify() const;
  // The network's output with the sequencer's source tail when whole slices
  // land, else the write's output shape.
  base::Result<shape::BufferShape> output_shape() const;
};

struct LoadVectorRegisterFile {
  LoadRegisterFile load_register_file;
  NPU_FIELDS(LoadVectorRegisterFile, load_register_file)
  bool operator==(const LoadVectorRegisterFile&) const = default;

  base::Result<shape::BufferShape> output_shape() const { return load_register_file.output_shape(); }
};

struct WriteToTensorRegisterFile {
  WriteToRegisterFile write_to_register_file;
  std::uint64_t mac_rows = 0;
  multishape::MultiShape output_shape;
  NPU_FIELDS(WriteToTensorRegisterFile, write_to_register_file, mac_rows, output_shape)
  bool operator==(const WriteToTensorRegisterFile&) const = default;
  // Three lines: the source shape and element type, the interleaving and
  // flit pattern, the output shape.
  NPU_DISPLAY_HOOK(WriteToTensorRegisterFile)

  base::Result<void> check_register_file_size(const ExecutionContext& context) const {
    return check_tensor_register_file_size(write_to_register_file, mac_rows, context);
  }
  base::Result<void> verify_trf_mode(isa::TrfMode mode) const {
    return check_trf_mode_size(write_to_register_file, mac_rows, mode);
  }
};

struct WriteToVectorRegisterFile {
  std::uint64_t data_offset = 0;
  std::uint64_t rf_size = 0;
  std::uint64_t write_row_offset = 0;
  std::uint64_t write_row_stride = 0;
  NPU_FIELDS(WriteToVectorRegisterFile, data_offset, rf_size, write_row_offset, write_row_stride)
  bool operator==(const WriteToVectorRegisterFile&) const = default;
};

// Elements in `bytes` bytes of `type`; a count that is no whole number of
// elements is a report.
base::Result<std::uint64_t> elements_in_bytes(const element::ElementType& type, std::uint64_t bytes);

}  // namespace npu::tu_ops
