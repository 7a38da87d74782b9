// One whole tensor-unit pass: the pipeline of stages from the fetch out of
// SRAM to the commit of the result, with the check that neighbouring stages
// agree on what they hand on.
//
//   TensorUnit               the sixteen fields below; JSON an object of all
//                            sixteen keys, every one required but
//                            `context_id` (absent: `Random`); an absent stage
//                            is null under its key
//   TensorRegisterFileWrite  None | Some {write_to_register_file, mac_rows}
//
// `verify` builds the chain of (shape, element type) entries the stages
// consume and produce, in pipeline order, and compares them pairwise by byte
// size; it also applies the rules that span stages (the blocking-flit hang,
// the vector-stage combinations). It reads neither the register-file load or
// write nor the context.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/cast_compaction.hpp"
#include "npu/tu_ops/commit_unit.hpp"
#include "npu/tu_ops/dot_product_engine.hpp"
#include "npu/tu_ops/fetch_network.hpp"
#include "npu/tu_ops/fetch_sequencer.hpp"
#include "npu/tu_ops/global_adder_tree.hpp"
#include "npu/tu_ops/load_register_file.hpp"
#include "npu/tu_ops/load_tensor_register_file.hpp"
#include "npu/tu_ops/local_vector_reduce_tree.hpp"
#include "npu/tu_ops/optional_part.hpp"
#include "npu/tu_ops/transpose_engine.hpp"
#include "npu/tu_ops/vector_engine.hpp"
#include "npu/tu_ops/vector_register_file_sequencer.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {

namespace tensor_unit {
struct RegisterFileWrite {
  WriteToRegisterFile write_to_register_file;
  std::uint64_t mac_rows = 0;
  NPU_FIELDS(RegisterFileWrite, write_to_register_file, mac_rows)
  bool operator==(const RegisterFileWrite&) const = default;
};
}  // namespace tensor_unit

using TensorRegisterFileWrite = OptionalPart<tensor_unit::RegisterFileWrite>;

struct TensorUnit {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  std::optional<LoadTensorRegisterFile> load_tensor_register_file;
  std::optional<OperationUnit> operation_unit;
  std::optional<GlobalAdderTree> global_adder_tree;
  std::optional<VectorRegisterFileUnit> vector_register_file_unit;
  std::optional<VectorEngine> vector_engine;
  std::optional<LocalVectorReduceTree> local_vector_reduce_tree;
  std::optional<CastCompaction> cast_compaction;
  std::optional<TransposeEngine> transpose_engine;
  CommitUnit commit_unit;
  shape::BufferShape output_shape;
  // The global adder tree runs after the vector engine instead of before it.
  bool gat_after_ve = false;
  ExecutionContext context;
  ContextId context_id;
  TensorRegisterFileWrite write_to_tensor_register_file;

  NPU_RECORD_NAME(TensorUnit)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = TensorUnit;
    using base::field;
    return std::make_tuple(
        field("fetch_sequencer", &S::fetch_sequencer), field("fetch_network", &S::fetch_network),
        field("load_tensor_register_file", &S::load_tensor_register_file),
        field("operation_unit", &S::operation_unit), field("global_adder_tree", &S::global_adder_tree),
        field("vector_register_file_unit", &S::vector_register_file_unit),
        field("vector_engine", &S::vector_engine), field("local_vector_reduce_tree", &S::local_vector_reduce_tree),
        field("cast_compaction", &S::cast_compaction), field("transpose_engine", &S::transpose_engine),
        field("commit_unit", &S::commit_unit), field("output_shape", &S::output_shape),
        field("gat_after_ve", &S::gat_after_ve), field("context", &S::context),
        field("context_id", &S::context_id).defaulted([] { return ContextId{}; }),
        field("write_to_tensor_register_file", &S::write_to_tensor_register_file));
  }
  bool operator==(const TensorUnit&) const = default;
  // Compiled once, in tensor_unit.cpp; the debug form is the record form.
  NPU_JSON_HOOKS(TensorUnit)
  NPU_JSON_READ_INTO_HOOK(TensorUnit)
  NPU_DEBUG_HOOK(TensorUnit)

  // The stage chain and the cross-stage rules; the first failure is the
  // result (a stage operation's report unchanged).
  base::Result<void> verify() const;

  // The operator's inputs this unit consumes: the fetched tensor, the tensor
  // register file's and the vector register file's sources when loaded, then
  // the auxiliary ones.
  std::uint64_t input_count() const;
  // The auxiliary operands at the end of the unit's inputs: tables, custom
  // bases of fetch and commit, the snoop bitmap of a custom dim1 broadcast
  // and the per-slice padding when the slices differ.
  std::uint64_t auxiliary_input_count() const;
};

// A shape in the chain, where it came from named by a fixed text (only
// messages read it).
struct ShapeCheckEntry {
  shape::BufferShape shape;
  element::ElementType element_type;
  std::string_view expression;
};

// One side of a failed size comparison, as the report shows it.
struct IncompatibleSide {
  std::string_view expression;
  std::string shape_text;
  const element::ElementType& element_type;
  std::uint64_t size_in_bytes = 0;
};
// "incompatible shape\n<expr>: <shape>, type <type>\n<expr>: <shape>, type
// <type>\n <size> vs. <size>": the one text of every stage chain's failed
// comparison.
base::Error incompatible_shape_error(const IncompatibleSide& a, const IncompatibleSide& b,
                                     std::source_location location = std::source_location::current());
// Equal byte sizes pass, whatever the axes; otherwise "incompatible shape"
// with both entries and both sizes.
base::Result<void> ensure_compatible_shape(const ShapeCheckEntry& a, const ShapeCheckEntry& b);

// The hang of a fetch network sending more continuous flits than the next
// stage can take: `HangByBlockingFlits` with the count. Without an operation
// unit the bound is 18 flits; with one, 8 x its feed buffer's fetch count + 2
// may pass. Only the broadcasts that hold flits back toward a global adder
// tree are checked.
base::Result<void> check_hang_by_blocking_flits(const FetchNetwork& fetch_network,
                                                const GlobalAdderTree* global_adder_tree,
                                                const OperationUnit* operation_unit);

}  // namespace npu::tu_ops
