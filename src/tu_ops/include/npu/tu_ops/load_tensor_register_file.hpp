// The tensor register file: its load (a register-file load whose data is
// spread over MAC rows) and its sequencer, which reads the file back as the
// dot-product engine's filter stream.
//
//   LoadTensorRegisterFile       load_register_file, mac_rows_axes (absent:
//                                none), output_shape, execution_context
//                                (absent: Main without dual channel)
//   TensorRegisterFileSequencer  sequencer, mac_rows_axes, reg_read_cache_mode
//                                (absent: RegReadCacheRandomMode),
//                                int4_to_int8 (absent: false)
#pragma once

#include <cstdint>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/isa/dma.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/load_register_file.hpp"
#include "npu/tu_ops/sequencer.hpp"
#include "npu/tu_ops/vocabulary.hpp"
#include "npu/tu_ops/widths.hpp"

namespace npu::tu_ops {

// The product of the axis sizes, 1 for none; beyond 64 bits is a report.
base::Result<std::uint64_t> mac_rows_of(const std::vector<axis::TaggedAxis>& axes);

struct LoadTensorRegisterFile {
  LoadRegisterFile load_register_file;
  std::vector<axis::TaggedAxis> mac_rows_axes;
  multishape::MultiShape output_shape;
  ExecutionContext execution_context = ExecutionContext::Main{false};
  NPU_RECORD_NAME(LoadTensorRegisterFile)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = LoadTensorRegisterFile;
    using base::field;
    return std::make_tuple(
        field("load_register_file", &S::load_register_file),
        field("mac_rows_axes", &S::mac_rows_axes).defaulted([] { return std::vector<axis::TaggedAxis>{}; }),
        field("output_shape", &S::output_shape),
        field("execution_context", &S::execution_context).defaulted([] {
          return ExecutionContext{ExecutionContext::Main{false}};
        }));
  }
  bool operator==(const LoadTensorRegisterFile&) const = default;
  // The load, the output shape, the MAC-row count and the context.
  NPU_DEBUG_HOOK(LoadTensorRegisterFile)

  base::Result<std::uint64_t> mac_rows() const { return mac_rows_of(mac_rows_axes); }
  // Valid bytes per MAC row, in fetch-network words; a count that does not
  // divide, or 0 rows, is a report.
  base::Result<std::uint64_t> words_per_mac_row() const;
  // `rf_size` in whole rows of aligned fetch-network words, the words of a
  // channel in whole interleaving groups per row, then the load's checks.
  base::Result<void> verify() const;
  base::Result<void> check_register_file_size(const ExecutionContext& context) const;
  // The same amount against the file, halved for either half.
  base::Result<void> verify_trf_mode(isa::TrfMode mode) const;
  // Whether the fetch walks its source densely.
  bool has_plain_fetch() const;
  base::Result<std::uint64_t> words_per_packet() const { return load_register_file.fetch_network.words_per_packet(); }
  base::Result<std::uint64_t> flits_per_packet() const { return load_register_file.fetch_network.flits_per_packet(); }
  base::Result<std::uint64_t> dim0_chunk_size() const { return load_register_file.fetch_network.dim0_chunk_size(); }
};

NPU_ENUM(RegReadCacheMode, std::uint8_t, RegReadCacheNormalMode, RegReadCacheBypassMode, RegReadCacheRandomMode)

struct TensorRegisterFileSequencer {
  Sequencer sequencer;
  std::vector<axis::TaggedAxis> mac_rows_axes;
  RegReadCacheMode reg_read_cache_mode = RegReadCacheMode::RegReadCacheRandomMode;
  bool int4_to_int8 = false;
  NPU_RECORD_NAME(TensorRegisterFileSequencer)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = TensorRegisterFileSequencer;
    using base::field;
    return std::make_tuple(
        field("sequencer", &S::sequencer),
        field("mac_rows_axes", &S::mac_rows_axes).defaulted([] { return std::vector<axis::TaggedAxis>{}; }),
        field("reg_read_cache_mode", &S::reg_read_cache_mode).defaulted([] {
          return RegReadCacheMode::RegReadCacheRandomMode;
        }),
        field("int4_to_int8", &S::int4_to_int8).defaulted([] { return false; }));
  }
  bool operator==(const TensorRegisterFileSequencer&) const = default;
  // The sequencer, the computed output shape (a failing one as
  // Err("<message>")) and the MAC-row count.
  NPU_DEBUG_HOOK(TensorRegisterFileSequencer)

  // The type the filter sees; a type the file cannot hold is a report.
  base::Result<element::ElementType> output_element_type() const;
  // The sequencer's projection; widened double-int4 contents step twice as
  // far and gain an innermost "type" axis of 2.
  base::Result<shape::StridedAxes> projection() const;
  // The first k from the innermost end whose inner axes fill whole MAC rows.
  base::Result<std::size_t> tail_split_index() const;
  // The projection split at `tail_split_index`, the MAC-row axes after the
  // in-slice part when they count more than one row.
  base::Result<shape::BufferShape> output_shape() const;
};

}  // namespace npu::tu_ops
