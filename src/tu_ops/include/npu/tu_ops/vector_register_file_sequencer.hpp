// The vector register file unit: the load that fills the vector register file
// and the sequencer whose indexers read it back into the vector engine (and
// write it). Each indexer wraps a `Sequencer` with the ALU module it serves,
// a read mode and tile axes; the delivered shape is cut so that its tail is a
// whole number of vector-engine access widths (`ve_max_access_width`).
//
//   VectorRegisterFileUnit       {load_vector_register_file,
//                                vector_register_file_sequencer}
//   VectorRegisterFileSequencer  {read_indexer: [null | indexer], write_indexer:
//                                null | indexer}; only the present read
//                                indexers take part in its queries
//   VectorRegisterFileIndexer    {sequencer, indexer_module, read_mode
//                                (ContiguousRead), tile_axis_size ([])}
//   TileAxisSize                 {index, size}
//
// The sequencer's three queries report no present read indexer, indexers that
// disagree and a failing indexer output shape, with the texts of the broken
// invariants ("assertion failed: !input_shapes.is_empty()", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/load_register_file.hpp"
#include "npu/tu_ops/sequencer.hpp"
#include "npu/tu_ops/vector_engine.hpp"

namespace npu::tu_ops {

NPU_ENUM(VrfReadMode, std::uint8_t, ContiguousRead, BroadcastRead)

struct TileAxisSize {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  NPU_FIELDS(TileAxisSize, index, size)
  bool operator==(const TileAxisSize&) const = default;
};

struct VectorRegisterFileIndexer {
  Sequencer sequencer;
  SarovindAlu indexer_module = SarovindAlu::Keltis;
  VrfReadMode read_mode = VrfReadMode::ContiguousRead;
  std::vector<TileAxisSize> tile_axis_size;

  NPU_RECORD_NAME(VectorRegisterFileIndexer)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = VectorRegisterFileIndexer;
    return std::make_tuple(
        base::field("sequencer", &S::sequencer), base::field("indexer_module", &S::indexer_module),
        base::field("read_mode", &S::read_mode).defaulted([] { return VrfReadMode::ContiguousRead; }),
        base::field("tile_axis_size", &S::tile_axis_size).defaulted([] { return std::vector<TileAxisSize>{}; }));
  }
  bool operator==(const VectorRegisterFileIndexer&) const = default;

  // The projection with the tile axes ("tile_axis", stride 0) inserted at
  // index + k, or appended past the end, and for a broadcast read a
  // "broadcast_read" axis of the access width (half of it for FpFma to
  // FpMul1), split before the shortest innermost run whose volume is a
  // multiple of the width ("invalid output tail shape" when none is; with a
  // width of 0 the run's volume must be 0), over the source's partitioning
  // on the configured chips and clusters, the tail aligned to the width.
  base::Result<shape::BufferShape> output_shape() const;
};

struct VectorRegisterFileSequencer {
  std::vector<std::optional<VectorRegisterFileIndexer>> read_indexer;
  std::optional<VectorRegisterFileIndexer> write_indexer;
  NPU_FIELDS(VectorRegisterFileSequencer, read_indexer, write_indexer)
  bool operator==(const VectorRegisterFileSequencer&) const = default;

  // The source shape, output shape and element type of the present read
  // indexers, which must agree.
  base::Result<shape::BufferShape> input_shape() const;
  base::Result<shape::BufferShape> output_shape() const;
  base::Result<element::ElementType> element_type() const;
};

struct VectorRegisterFileUnit {
  LoadVectorRegisterFile load_vector_register_file;
  VectorRegisterFileSequencer vector_register_file_sequencer;
  NPU_FIELDS(VectorRegisterFileUnit, load_vector_register_file, vector_register_file_sequencer)
  bool operator==(const VectorRegisterFileUnit&) const = default;
};

}  // namespace npu::tu_ops
