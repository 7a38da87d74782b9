// The chip commands of the second-generation tensor unit.
//
//   Sarovind       one command: TuExec | StoTrf | StoVrf | StoTab |
//                  ParallelCopy | ParallelMemSet | Concat | Void, each the
//                  one-field record `inner`; JSON {"TuExec":{"inner":{...}}}
//   CommandTuExec  one pass through the stage chain: fetch, then the optional
//                  dot-product, adder-tree, vector-engine, cast and transpose
//                  stages, and where the result goes (`CommitTo`)
//   CommitTo       Sram {commit_unit} | Trf {write_to_tensor_register_file} |
//                  Vrf {write_to_vector_register_file} | None
//   CommandStoTrf  a load of the tensor register file
//   CommandStoVrf  a fetch written into the vector register file
//   CommandStoTab  a fetch committed as a table
//   CommandConcat  a concatenation: shape, type, axis and part offsets
//   CommandVoid    a cycle count with the output it stands for
//
// Checks (checks.cpp, store_checks.cpp): `CommandTuExec::check_shapes` links
// the stages by byte size and applies the rules across stages;
// `CommandStoTrf::verify` and `CommandStoVrf::verify` apply the load limits.
// `CommandTuExec::output_tensors` gives the tensors the command writes.
//
// Stored forms come from the declarations: every key is required (null for
// an empty optional), except `context_id` of `CommandTuExec`, which an absent
// key reads as `Random`. Debug forms likewise; `Sarovind`, `CommandTuExec`,
// `CommandStoTrf` and `CommandConcat` also have text forms (command_text.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/chip_commands/parallel.hpp"
#include "npu/isa/params.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tu_ops/cast_compaction.hpp"
#include "npu/tu_ops/commit_unit.hpp"
#include "npu/tu_ops/dot_product_engine.hpp"
#include "npu/tu_ops/fetch_unit.hpp"
#include "npu/tu_ops/global_adder_tree.hpp"
#include "npu/tu_ops/load_register_file.hpp"
#include "npu/tu_ops/load_tensor_register_file.hpp"
#include "npu/tu_ops/transpose_engine.hpp"
#include "npu/tu_ops/vocabulary.hpp"
#include "npu/ve_passes/ve_pass.hpp"

namespace npu::chip_commands {

using multishape::MultiShape;
using tu_ops::ContextId;
using tu_ops::ExecutionContext;

namespace commit_to {
struct Sram {
  tu_ops::CommitUnit commit_unit;
  NPU_FIELDS(Sram, commit_unit)
  bool operator==(const Sram&) const = default;
};
struct Trf {
  tu_ops::WriteToTensorRegisterFile write_to_tensor_register_file;
  NPU_FIELDS(Trf, write_to_tensor_register_file)
  bool operator==(const Trf&) const = default;
};
struct Vrf {
  tu_ops::WriteToVectorRegisterFile write_to_vector_register_file;
  NPU_FIELDS(Vrf, write_to_vector_register_file)
  bool operator==(const Vrf&) const = default;
};
using None = base::Unit<"None">;
}  // namespace commit_to

struct CommitTo : base::Union<commit_to::Sram, commit_to::Trf, commit_to::Vrf, commit_to::None> {
  using Union::Union;
  using Sram = commit_to::Sram;
  using Trf = commit_to::Trf;
  using Vrf = commit_to::Vrf;
  using None = commit_to::None;
  CommitTo() : Union(None{}) {}
  bool operator==(const CommitTo&) const = default;
};

// Where a vector-engine pass leaves its result: the stream goes on to the
// later stages, into the vector register file, into a blocking local
// reduction's store, or nowhere (a filter passing no branch).
NPU_ENUM(PassEnd, std::uint8_t, Commit, Vrf, Vacc, AllFiltered)

// The tensors a `CommandTuExec` writes: new tensors with empty buffers, of
// which only shape, element type and buffer type mean anything. `vacc` is
// always empty.
struct TuExecOutputs {
  std::optional<tensor::TensorLike> main;
  std::vector<tensor::TensorLike> vacc;
  std::optional<tensor::TensorLike> branch_log;
};

struct CommandTuExec {
  tu_ops::FetchUnit fetch_unit;
  std::optional<tu_ops::OperationUnit> operation_unit;
  std::optional<tu_ops::GlobalAdderTree> global_adder_tree;
  std::optional<ve_passes::VePass> pass_op;
  std::optional<tu_ops::CastCompaction> cast_compaction;
  std::optional<tu_ops::TransposeEngine> transpose_engine;
  CommitTo commit_to;
  MultiShape output_shape;
  ExecutionContext context;
  ContextId context_id;
  std::uint64_t num_exec = 1;
  std::vector<axis::TaggedAxis> loop_axes;
  bool fill_output_zero = false;

  NPU_RECORD_NAME(CommandTuExec)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = CommandTuExec;
    using base::field;
    return std::make_tuple(field("fetch_unit", &S::fetch_unit), field("operation_unit", &S::operation_unit),
                           field("global_adder_tree", &S::global_adder_tree), field("pass_op", &S::pass_op),
                           field("cast_compaction", &S::cast_compaction),
                           field("transpose_engine", &S::transpose_engine), field("commit_to", &S::commit_to),
                           field("output_shape", &S::output_shape), field("context", &S::context),
                           field("context_id", &S::context_id).defaulted([] { return ContextId(); }),
                           field("num_exec", &S::num_exec), field("loop_axes", &S::loop_axes),
                           field("fill_output_zero", &S::fill_output_zero));
  }
  bool operator==(const CommandTuExec&) const = default;
  // Compiled once, in command.cpp.
  NPU_JSON_HOOKS(CommandTuExec)
  NPU_JSON_READ_INTO_HOOK(CommandTuExec)
  NPU_DISPLAY_HOOK(CommandTuExec)

  // The data leaving each enabled stage fits the next one (equal bytes), the
  // command and its fetch network agree on the channels, the pass end and the
  // commit target on the vector register file, and the units on the context;
  // the first failure is the result (a stage operation's report unchanged).
  base::Result<void> check_shapes() const;
  // None without a pass; otherwise read from the pass's last node.
  std::optional<PassEnd> pass_end() const;
  // The type of the result, by commit target: the commit unit's output type,
  // the register-file write's type, the pass's output type (a failing one is
  // the report) or else the fetch network's, or the type the fetch reads.
  base::Result<ElementType> output_element_type() const;
  // `output_shape` with an "exec" axis of size `num_exec` first in its
  // InSlice level when `num_exec` exceeds 1 (no InSlice level: the class
  // report).
  base::Result<MultiShape> output_shape_with_exec() const;
  // The pass's register-file tensor for a `Vrf` pass end, none for `Vacc` and
  // `AllFiltered`, else the output tensor in the commit target's memory.
  base::Result<std::optional<tensor::TensorLike>> main_output() const;
  // The main output, then the branch log of a pass with `write_log`.
  base::Result<TuExecOutputs> output_tensors() const;
};

struct CommandStoTrf {
  tu_ops::LoadTensorRegisterFile load_tensor_register_file;
  NPU_FIELDS(CommandStoTrf, load_tensor_register_file)
  bool operator==(const CommandStoTrf&) const = default;
  NPU_JSON_HOOKS(CommandStoTrf)
  NPU_JSON_READ_INTO_HOOK(CommandStoTrf)
  NPU_DISPLAY_HOOK(CommandStoTrf)

  // A sub-context load within the packet limits, a plain fetch whose
  // packets hold whole SRAM accesses (not checked on the S variant), then
  // the load's own checks.
  base::Result<void> verify() const;
};

struct CommandStoVrf {
  tu_ops::FetchSequencer fetch_sequencer;
  tu_ops::FetchNetwork fetch_network;
  MultiShape fn_output_shape;
  ElementType vrf_element_type;
  isa::FetchNetworkAlignedU32Num vrf_address;
  std::uint64_t write_skip_flit_count = 0;
  std::uint64_t write_row_stride = 0;
  std::uint64_t write_row_offset = 0;
  std::uint64_t write_row_count = 0;
  MultiShape output_shape;
  ExecutionContext execution_context;
  NPU_FIELDS(CommandStoVrf, fetch_sequencer, fetch_network, fn_output_shape, vrf_element_type, vrf_address,
             write_skip_flit_count, write_row_stride, write_row_offset, write_row_count, output_shape,
             execution_context)
  bool operator==(const CommandStoVrf&) const = default;
  NPU_JSON_HOOKS(CommandStoVrf)
  NPU_JSON_READ_INTO_HOOK(CommandStoVrf)

  // The fetch network, the register-file room for the rows written (sums in
  // 128 bits), whole fetch-network words, and the input's tail alignment of
  // one flit of elements.
  base::Result<void> verify() const;
  // `fetch_network_width`, doubled for a dual-channel main context.
  std::uint64_t flit_size() const;
};

struct CommandStoTab {
  tu_ops::FetchSequencer fetch_sequencer;
  tu_ops::FetchNetwork fetch_network;
  tu_ops::CommitUnit commit_unit;
  std::uint64_t table_dup_count = 0;
  ElementType key_element_type;
  NPU_FIELDS(CommandStoTab, fetch_sequencer, fetch_network, commit_unit, table_dup_count, key_element_type)
  bool operator==(const CommandStoTab&) const = default;
  NPU_JSON_HOOKS(CommandStoTab)
  NPU_JSON_READ_INTO_HOOK(CommandStoTab)
};

struct CommandConcat {
  BufferShape output_shape;
  ElementType element_type;
  AxisIndex axis;
  std::vector<std::uint64_t> offsets;
  NPU_FIELDS(CommandConcat, output_shape, element_type, axis, offsets)
  bool operator==(const CommandConcat&) const = default;
  NPU_DISPLAY_HOOK(CommandConcat)
};

struct CommandVoid {
  std::uint64_t num_cycle = 0;
  shape::ProjectionShape output_shape;
  shape::BufferType output_buffer_type = shape::BufferType::Sram;
  ElementType output_element_type;
  ExecutionContext execution_context;
  NPU_FIELDS(CommandVoid, num_cycle, output_shape, output_buffer_type, output_element_type, execution_context)
  bool operator==(const CommandVoid&) const = default;
};

// The variants of `Sarovind`: each holds its record as `inner`.
namespace sarovind {
#define NPU_SAROVIND_VARIANT_(Name, Inner)               \
  struct Name {                                          \
    Inner inner;                                         \
    NPU_FIELDS(Name, inner)                              \
    bool operator==(const Name&) const = default;        \
  };
NPU_SAROVIND_VARIANT_(TuExec, CommandTuExec)
NPU_SAROVIND_VARIANT_(StoTrf, CommandStoTrf)
NPU_SAROVIND_VARIANT_(StoVrf, CommandStoVrf)
NPU_SAROVIND_VARIANT_(StoTab, CommandStoTab)
NPU_SAROVIND_VARIANT_(ParallelCopy, std::vector<std::optional<CommandParallelCopy>>)
NPU_SAROVIND_VARIANT_(ParallelMemSet, std::vector<std::optional<CommandParallelMemSet>>)
NPU_SAROVIND_VARIANT_(Concat, CommandConcat)
NPU_SAROVIND_VARIANT_(Void, CommandVoid)
#undef NPU_SAROVIND_VARIANT_
}  // namespace sarovind

struct Sarovind : base::Union<sarovind::TuExec, sarovind::StoTrf, sarovind::StoVrf, sarovind::StoTab,
                              sarovind::ParallelCopy, sarovind::ParallelMemSet, sarovind::Concat, sarovind::Void> {
  using Union::Union;
  using TuExec = sarovind::TuExec;
  using StoTrf = sarovind::StoTrf;
  using StoVrf = sarovind::StoVrf;
  using StoTab = sarovind::StoTab;
  using ParallelCopy = sarovind::ParallelCopy;
  using ParallelMemSet = sarovind::ParallelMemSet;
  using Concat = sarovind::Concat;
  using Void = sarovind::Void;
  friend bool operator==(const Sarovind&, const Sarovind&);
  // Compiled once, in command.cpp.
  NPU_JSON_HOOKS(Sarovind)
  NPU_JSON_READ_INTO_HOOK(Sarovind)
  NPU_DEBUG_HOOK(Sarovind)
  // The variant name, then for TuExec, StoTrf and Concat a newline and the
  // record's text. A TuExec whose fetch size or adder-tree output shape
  // cannot be computed aborts.
  NPU_DISPLAY_HOOK(Sarovind)
};

// The text of a command, or none when a value it shows cannot be computed
// (the pieces before it are then in `out`).
bool write_text(std::string& out, const Sarovind& command);
bool write_text(std::string& out, const CommandTuExec& command);

}  // namespace npu::chip_commands
