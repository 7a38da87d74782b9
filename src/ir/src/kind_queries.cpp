// The tensor queries of the operator kinds: the rules of the kinds whose
// table entry is "@", the memory maps, inner graphs and scratch pads.
#include "npu/ir/kind_queries.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "npu/alu/window.hpp"
#include "npu/aten/aten_ops.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/error.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/debug.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/isa/params.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/split_operation.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tu_ops/dma.hpp"
#include "npu/tu_ops/tensor_unit.hpp"
#include "npu/utils/align.hpp"

namespace npu::ir {

using shape::BufferType;
using tensor::TensorIndex;

namespace {

// Used where a body graph names an operator its map does not hold, and where a consumer's own
// memory map has no entry for the tensor it is said to read.
constexpr std::string_view kMissingEntry = "no entry found for key";

// Shared by the panic in `spec_command` and the report of `stored_kind_problem`, so the same
// broken spec gives the same text by either route.
constexpr std::string_view kSpecWithoutCommand = "inner must be SarovindCommand";
// Also shared: `repeat_inputs` panics with it and `stored_kind_problem` reports it when a repeat's
// inner graph has no inputs.
constexpr std::string_view kRepeatWithoutInputs = "chunk size must be non-zero";

// A command spec answers for its inner kind, which must be a command.
template <class Spec>
auto& spec_command(Spec& spec) {
  // `Spec` may be const or not and the result follows it. The reference points into the spec's own
  // inner option, so a slot visited through it changes the spec itself and not a copy.
  auto* command = spec.inner->template get_if<kinds::SarovindCommand>();
  if (command == nullptr) base::panic(std::string(kSpecWithoutCommand));
  return *command;
}

// `M` says whether the slots may be written. The operator's own inputs come first and the
// payload's after them; the payload hands out pointers, so they are passed on as they are instead
// of taking their address.
template <bool M, class Aten>
void aten_inputs(Aten& v, SlotVisitor<M> out) {
  for (auto& t : v.inputs) out(&t);
  if constexpr (M) {
    for (TensorIndex* t : v.inner->inputs_mut()) out(t);
  } else {
    for (const TensorIndex* t : v.inner->inputs()) out(t);
  }
}

// The inputs cut into groups of the inner graph's input count, each group
// paired with a sparsity pattern and followed by its valid-length tensor.
template <bool M, class Repeat>
void repeat_inputs(Repeat& v, SlotVisitor<M> out) {
  // With 7 inputs, an inner graph of 3 inputs and 2 patterns, `pairs` is min(7 / 3, 2) = 2: inputs
  // 0 to 2, the first valid length, inputs 3 to 5, the second valid length. Input 6 is not
  // visited. With a single pattern only inputs 0 to 2 are, so the pattern list bounds the walk as
  // much as the inputs do.
  const std::size_t chunk = v.inner->inputs.size();
  // Must come before the division below, which would otherwise divide by zero.
  if (chunk == 0) base::panic(std::string(kRepeatWithoutInputs));
  const std::size_t pairs = std::min(v.inputs.size() / chunk, v.inner_sparsities.size());
  for (std::size_t p = 0; p < pairs; ++p) {
    for (std::size_t i = p * chunk; i < (p + 1) * chunk; ++i) out(&v.inputs[i]);
    auto* valid_len = v.inner_sparsities[p].valid_len_if();
    // `valid_len` points to an optional: the first star reaches the optional, the second its
    // tensor. Taking the address again gives the slot inside the pattern, so a mutable visitor
    // rewrites it in place.
    if (valid_len != nullptr && valid_len->has_value()) out(&**valid_len);
  }
}

// The inputs, then the valid-length tensor of a sparse pattern.
template <bool M, class Tactic>
void tactic_inputs(Tactic& v, SlotVisitor<M> out) {
  for (auto& t : v.inputs) out(&t);
  // Null when the pattern is of a kind without a valid length; an empty optional means the kind
  // has one but no tensor was given. Both add no input.
  auto* valid_len = v.inner->sparsity.valid_len_if();
  if (valid_len != nullptr && valid_len->has_value()) out(&**valid_len);
}

// The inputs, then every tensor the payload names.
template <bool M, class Rewriter>
void rewriter_inputs(Rewriter& v, SlotVisitor<M> out) {
  for (auto& t : v.inputs) out(&t);
  // The payload is walked by a generic lambda because the tensors it names are const or mutable
  // depending on `v`, and one body serves both forms.
  kernels::ModelRewriterOp::for_each_tensor(*v.inner, [&](auto& t) { out(&t); });
}

// The input, its zero-point tensor, the filter, its zero-point tensor (each
// when the zero point is a tensor), then the vector register files.
template <bool M, class Contraction>
void contraction_inputs(Contraction& v, SlotVisitor<M> out) {
  using ZeroPointTensor = tensor::ZeroPointSource::Tensor;
  out(&v.input);
  // A zero point that is not a tensor takes no place in the order. The filter is therefore input 1
  // when the input's zero point is not a tensor and input 2 when it is, so positions in the list
  // cannot be read as fixed roles.
  if (auto* t = v.input_zero_point.template get_if<ZeroPointTensor>()) out(&t->value);
  out(&v.filter);
  if (auto* t = v.filter_zero_point.template get_if<ZeroPointTensor>()) out(&t->value);
  for (auto& t : v.vrfs) out(&t);
}

// The context's tensors in the command's input order.
template <bool M, class Command>
void command_inputs(Command& v, SlotVisitor<M> out) {
  // The walk also gives the memory each tensor is read from, which is dropped here.
  // `try_input_tensor_set` uses the same walk and keeps it, so the input list and the memory map
  // name the same tensors.
  tu_ops::CommandContext::for_each_input(v.context, [&](auto& t, BufferType) { out(&t); });
}

// The main output, the vacc outputs, the branch log.
template <bool M, class Command>
void command_outputs(Command& v, SlotVisitor<M> out) {
  auto& o = v.outputs;
  // Absent outputs leave no gap: without a main output, position 0 is the first vacc output, or
  // the branch log when there are no vacc outputs either. `output` and `output_at` count in this
  // order.
  if (o.main_output) out(&*o.main_output);
  for (auto& t : o.vacc_outputs) out(&t);
  if (o.branch_log_output) out(&*o.branch_log_output);
}

// Where a command's main output is written: where a TuExec commits it, the
// register file a load fills, the memory a Void records, else Sram.
BufferType main_output_memory(const chip_commands::Sarovind& command) {
  using chip_commands::CommitTo;
  using chip_commands::Sarovind;
  if (const auto* tu = command.get_if<Sarovind::TuExec>()) {
    // Only the two register files are singled out; a TuExec that commits to neither counts as
    // writing Sram.
    const CommitTo& to = tu->inner.commit_to;
    if (to.is<CommitTo::Trf>()) return BufferType::Trf;
    if (to.is<CommitTo::Vrf>()) return BufferType::Vrf;
    return BufferType::Sram;
  }
  if (command.is<Sarovind::StoTrf>()) return BufferType::Trf;
  if (command.is<Sarovind::StoVrf>()) return BufferType::Vrf;
  if (const auto* v = command.get_if<Sarovind::Void>()) return v->inner.output_buffer_type;
  return BufferType::Sram;
}

// The visited tensors as a list of their own size: a short list is gathered
// on the stack first, so it costs one allocation.
template <class Walk>
std::vector<TensorIndex> listed(Walk walk) {
  // Lists of up to this many tensors stay in `local` until their length is known.
  constexpr std::size_t kLocal = 8;
  std::array<TensorIndex, kLocal> local{};
  std::size_t count = 0;
  std::vector<TensorIndex> out;
  walk([&](TensorIndex t) {
    if (count < kLocal) {
      local[count] = t;
    } else {
      // Runs once, at the ninth tensor: the eight held locally move to the vector first so the
      // order is kept. From then on `count` is past the limit and each tensor is appended
      // directly.
      if (count == kLocal) out.assign(local.begin(), local.end());
      out.push_back(t);
    }
    ++count;
  });
  // At exactly eight tensors nothing has been moved yet, so the comparison has to include
  // `kLocal`. With nine or more the vector is already complete and must not be overwritten; with
  // none it stays empty.
  if (count <= kLocal) out.assign(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

// The rule for kinds without one of their own: lowered operators work in Sram, the others in Dram.
BufferType default_memory(bool lowered) { return lowered ? BufferType::Sram : BufferType::Dram; }

// A tensor listed twice has one entry in the map, and an entry made earlier for the same tensor is
// replaced.
void map_all(const std::vector<TensorIndex>& tensors, BufferType memory, TensorBufferMap& out) {
  for (TensorIndex t : tensors) out.insert_or_assign(t, memory);
}

void map_paired(const std::vector<TensorIndex>& tensors, const std::vector<BufferType>& memories,
                TensorBufferMap& out) {
  // Pairing stops at the shorter list: 3 tensors with 2 memories give entries for the first two
  // and none for the third. A later lookup of the third finds nothing, which `body_inputs` turns
  // into an error.
  const std::size_t n = std::min(tensors.size(), memories.size());
  for (std::size_t i = 0; i < n; ++i) out.insert_or_assign(tensors[i], memories[i]);
}

// The outer inputs paired with the body graph's inputs: each maps to where the
// first consumer of its inner tensor reads it, Sram when there is none. Each
// consumer's own map is computed once per call, so inner inputs sharing a
// consumer do not multiply the work at every level of nesting.
base::Result<void> body_inputs(const std::vector<TensorIndex>& outer, const Graph& body, TensorBufferMap& out) {
  // Keyed by the consumer in the body graph. If one operator reads three of the body's inputs, its
  // map is built for the first and looked up for the other two.
  std::unordered_map<OperatorIndex, TensorBufferMap, OperatorIndexHash> maps;
  const std::size_t n = std::min(outer.size(), body.inputs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TensorIndex inner = body.inputs[i];
    std::optional<OperatorIndex> consumer = body.first_consumer(inner);
    if (!consumer) {
      out.insert_or_assign(outer[i], BufferType::Sram);
      continue;
    }
    auto it = maps.find(*consumer);
    if (it == maps.end()) {
      // Tested before `operator_at`, so a consumer index that is not in the body's operators comes
      // back as an error to the caller.
      if (!body.operators.contains(*consumer)) NPU_BAIL("{}", kMissingEntry);
      // This is the recursion: a consumer that itself holds a graph calls `body_inputs` on that
      // graph, until an operator states its memory directly. An error at any depth is passed up
      // unchanged.
      it = maps.emplace(*consumer, NPU_TRY(body.operator_at(*consumer).option.try_input_tensor_set())).first;
    }
    // The consumer is known to read `inner`, yet its map can lack it, for example when
    // `map_paired` ran out of memories.
    auto entry = it->second.find(inner);
    if (entry == it->second.end()) NPU_BAIL("{}", kMissingEntry);
    out.insert_or_assign(outer[i], entry->second);
  }
  return {};
}

// Reads the memory recorded on the tensor itself, without asking the operator that writes it. An
// index that is not in the graph becomes an error.
base::Result<BufferType> tensor_memory(const Graph& graph, TensorIndex t) {
  return NPU_TRY(graph.tensors.try_get(t))->buffer_type;
}

// The aborting form of a memory map: its report's text is the abort's.
TensorBufferMap or_abort(base::Result<TensorBufferMap> map) {
  if (!map) base::panic(map.error().message());
  return std::move(*map);
}

// A graph without operators counts as lowered, since `all_of` holds for an empty range. Operators
// with inner graphs answer through `is_lowered` again, so one operator that is not lowered, at any
// depth, makes the whole graph not lowered.
bool graph_lowered(const Graph& graph) {
  return std::all_of(graph.operators.operators().begin(), graph.operators.operators().end(),
                     [](const auto& entry) { return entry.second.option.is_lowered(); });
}

}  // namespace

// -- The kinds with rules of their own ---------------------------------------

void kind_inputs(const kinds::LowLevelTuContraction& v, SlotVisitor<false> out) { contraction_inputs<false>(v, out); }
// These overloads only choose between the read-only and the writable instance of one template.
// Keeping a single body for both guarantees that slot i of the writable walk is tensor i of the
// read-only one.
void kind_inputs(const kinds::SarovindCommand& v, SlotVisitor<false> out) { command_inputs<false>(v, out); }
void kind_inputs(kinds::SarovindCommand& v, SlotVisitor<true> out) { command_inputs<true>(v, out); }
void kind_outputs(const kinds::SarovindCommand& v, SlotVisitor<false> out) { command_outputs<false>(v, out); }
void kind_outputs(kinds::SarovindCommand& v, SlotVisitor<true> out) { command_outputs<true>(v, out); }
void kind_inputs(kinds::LowLevelTuContraction& v, SlotVisitor<true> out) { contraction_inputs<true>(v, out); }
void kind_inputs(const kinds::Aten& v, SlotVisitor<false> out) { aten_inputs<false>(v, out); }
void kind_inputs(kinds::Aten& v, SlotVisitor<true> out) { aten_inputs<true>(v, out); }
void kind_inputs(const kinds::Repeat& v, SlotVisitor<false> out) { repeat_inputs<false>(v, out); }
void kind_inputs(kinds::Repeat& v, SlotVisitor<true> out) { repeat_inputs<true>(v, out); }
void kind_inputs(const kinds::TacticKernel& v, SlotVisitor<false> out) { tactic_inputs<false>(v, out); }
void kind_inputs(kinds::TacticKernel& v, SlotVisitor<true> out) { tactic_inputs<true>(v, out); }
void kind_inputs(const kinds::SymTacticKernel& v, SlotVisitor<false> out) { tactic_inputs<false>(v, out); }
void kind_inputs(kinds::SymTacticKernel& v, SlotVisitor<true> out) { tactic_inputs<true>(v, out); }
void kind_inputs(const kinds::ModelRewriter& v, SlotVisitor<false> out) { rewriter_inputs<false>(v, out); }
void kind_inputs(kinds::ModelRewriter& v, SlotVisitor<true> out) { rewriter_inputs<true>(v, out); }
// A spec has no tensors of its own: it forwards to the command inside it and panics when there is
// none, so a spec read from storage has to pass `stored_kind_problem` before its inputs are
// walked.
void kind_inputs(const kinds::SarovindCommandSpec& v, SlotVisitor<false> out) { kind_inputs(spec_command(v), out); }
void kind_inputs(kinds::SarovindCommandSpec& v, SlotVisitor<true> out) { kind_inputs(spec_command(v), out); }
void kind_outputs(const kinds::SarovindCommandSpec& v, SlotVisitor<false> out) { kind_outputs(spec_command(v), out); }
void kind_outputs(kinds::SarovindCommandSpec& v, SlotVisitor<true> out) { kind_outputs(spec_command(v), out); }

// Finds the two malformed payloads that the walks above would panic on and returns them as a read
// error on the field `inner`. No value means that neither was found; other properties of the
// payload are not examined.
std::optional<base::ReadError> stored_kind_problem(const OperatorOption& op) {
  std::string_view problem;
  if (const auto* repeat = op.get_if<kinds::Repeat>(); repeat != nullptr && repeat->inner->inputs.empty()) {
    problem = kRepeatWithoutInputs;
  } else if (const auto* spec = op.get_if<kinds::SarovindCommandSpec>();
             spec != nullptr && spec->inner->get_if<kinds::SarovindCommand>() == nullptr) {
    problem = kSpecWithoutCommand;
  } else {
    return std::nullopt;
  }
  return base::ReadError::field_failure("inner", base::ReadError::message(std::string(problem)));
}

// The inputs, then the reserved areas' tensors in memory-kind order.
template <bool M, class Scheduled>
void scheduled_inputs(Scheduled& v, SlotVisitor<M> out) {
  // The reserved areas are visited as inputs here and returned again by
  // `compile_time_scratchpads`, so the same tensor is both an input and a scratch pad of the
  // operator.
  for (auto& t : v.inputs) out(&t);
  for (auto& entry : v.reserved_area) out(&entry.second);
}

void kind_inputs(const kinds::ScheduledSubGraph& v, SlotVisitor<false> out) { scheduled_inputs<false>(v, out); }
void kind_inputs(kinds::ScheduledSubGraph& v, SlotVisitor<true> out) { scheduled_inputs<true>(v, out); }

// -- Lists --------------------------------------------------------------------

bool OperatorOption::is_lowered() const {
  // The class settles most kinds at once. Only the kinds of class Inner go on to the second
  // switch, where the answer depends on what they hold.
  switch (kind_class(kind())) {
    case KindClass::High:
      return false;
    case KindClass::Lowered:
      return true;
    case KindClass::Inner:
      break;
  }
  switch (kind()) {
    case OperatorKind::SubGraph:
      return graph_lowered(*get<kinds::SubGraph>().inner);
    case OperatorKind::Repeat:
      return graph_lowered(*get<kinds::Repeat>().inner);
    case OperatorKind::RepeatedContraction:
      return graph_lowered(*get<kinds::RepeatedContraction>().inner);
    case OperatorKind::SplitOperation:
      return get<kinds::SplitOperation>().operation->is_lowered();
    default:
      // Reached only by a kind of class Inner without a case above, so a new kind of that class
      // needs a case here.
      base::unreachable();
  }
}

void OperatorOption::for_each_input(TensorVisitor visit) const {
  input_refs(*this, [&](TensorSlot<false> slot) { visit(slot.get()); });
}

void OperatorOption::for_each_output(TensorVisitor visit) const {
  output_refs(*this, [&](TensorSlot<false> slot) { visit(slot.get()); });
}

void OperatorOption::for_each_input_slot(SlotVisitor<true> visit) { input_refs(*this, visit); }

void OperatorOption::for_each_output_slot(SlotVisitor<true> visit) { output_refs(*this, visit); }

// Appends without clearing, so a caller can gather several operators in one vector and remember
// where each begins, as `Graph::validate` does. A caller reusing a vector for one operator clears
// it first, as `Graph::operator_graph` does.
void OperatorOption::append_inputs(std::vector<TensorIndex>& out) const {
  input_refs(*this, [&](TensorSlot<false> slot) { out.push_back(slot.get()); });
}

void OperatorOption::append_outputs(std::vector<TensorIndex>& out) const {
  output_refs(*this, [&](TensorSlot<false> slot) { out.push_back(slot.get()); });
}

std::vector<TensorIndex> OperatorOption::inputs() const { return listed([&](TensorVisitor v) { for_each_input(v); }); }

// The slots refer to the indexes stored in this option and not to copies. They must not be used
// after the option is destroyed or one of the lists they point into is resized.
std::vector<TensorSlot<true>> OperatorOption::inputs_mut() {
  TensorRefs<true> refs;
  input_refs(*this, [&](TensorSlot<true> slot) { refs.push_back(slot); });
  return refs;
}

std::vector<TensorIndex> OperatorOption::outputs() const {
  return listed([&](TensorVisitor v) { for_each_output(v); });
}

std::vector<TensorSlot<true>> OperatorOption::outputs_mut() {
  TensorRefs<true> refs;
  output_refs(*this, [&](TensorSlot<true> slot) { refs.push_back(slot); });
  return refs;
}

// An output is found by its place in the order of `for_each_output`. A position past the end,
// including position 0 of an operator without outputs, is an error with the same text on both
// paths.
base::Result<TensorIndex> OperatorOption::output_at(std::uint64_t position) const {
  auto pick = [&](const std::vector<TensorIndex>& list) -> base::Result<TensorIndex> {
    if (position >= list.size()) NPU_BAIL("invalid output index#{}", position);
    return list[position];
  };
  // These two kinds keep their outputs in a plain vector, so the position is looked up directly
  // instead of walking what can be a long list.
  if (const auto* v = get_if<kinds::SubGraph>()) return pick(v->outputs);
  if (const auto* v = get_if<kinds::Repeat>()) return pick(v->outputs);
  std::optional<TensorIndex> found;
  std::uint64_t seen = 0;
  for_each_output([&](TensorIndex t) {
    // The visitor cannot stop the walk, so `seen` keeps counting after the match. For position 1
    // of three outputs, only the second visit, when `seen` is 1, stores its tensor.
    if (seen++ == position) found = t;
  });
  if (!found) NPU_BAIL("invalid output index#{}", position);
  return *found;
}

// The first output, for callers that know there is one; an operator without outputs panics here.
TensorIndex OperatorOption::output() const {
  auto out = output_at(0);
  if (!out) base::panic(std::string(out.error().message()));
  return *out;
}

// -- Memory maps --------------------------------------------------------------

TensorBufferMap OperatorOption::input_tensor_set() const { return or_abort(try_input_tensor_set()); }

TensorBufferMap OperatorOption::output_tensor_set() const { return or_abort(try_output_tensor_set()); }

// Maps each input to the memory the operator reads it from. The map has one entry per tensor, so a
// tensor read in two roles keeps the memory assigned last. Errors come from the kinds that have to
// look into a body graph.
base::Result<TensorBufferMap> OperatorOption::try_input_tensor_set() const {
  TensorBufferMap out;
  switch (kind()) {
    // These kinds read Dram whether or not they count as lowered, so they must not fall through to
    // the default rule.
    case OperatorKind::Coalesce:
    case OperatorKind::LowLevelLower:
    case OperatorKind::View:
    case OperatorKind::TacticRestride:
    case OperatorKind::LowLevelRestride:
      map_all(inputs(), BufferType::Dram, out);
      break;
    case OperatorKind::LegacyScheduledSubGraph:
      map_paired(inputs(), get<kinds::LegacyScheduledSubGraph>().input_buffer_types, out);
      break;
    case OperatorKind::ScheduledSubGraph:
      // `inputs()` lists the reserved areas after the plain inputs, so `input_buffer_types` is
      // matched in that same order. Tensors beyond its end get no entry.
      map_paired(inputs(), get<kinds::ScheduledSubGraph>().input_buffer_types, out);
      break;
    case OperatorKind::SubGraph: {
      const auto& v = get<kinds::SubGraph>();
      NPU_TRY(body_inputs(v.inputs, *v.inner, out));
      break;
    }
    case OperatorKind::RepeatedContraction: {
      const auto& v = get<kinds::RepeatedContraction>();
      NPU_TRY(body_inputs(v.inputs, *v.inner, out));
      break;
    }
    case OperatorKind::Repeat: {
      const auto& v = get<kinds::Repeat>();
      NPU_TRY(body_inputs(v.inputs, *v.inner, out));
      if (!v.inner_sparsities.empty()) {
        const auto* valid_len = v.inner_sparsities.front().valid_len_if();
        if (valid_len != nullptr && valid_len->has_value()) {
          out.insert_or_assign(TensorIndex{**valid_len}, BufferType::Spm);
        }
      }
      break;
    }
    case OperatorKind::SarovindCommandSpec:
      // A temporary option built from the inner command answers, so a spec and its command give
      // the same map. The map is returned by value and does not depend on the temporary.
      return OperatorOption(spec_command(get<kinds::SarovindCommandSpec>())).try_input_tensor_set();
    case OperatorKind::DmaCommandGather: {
      const auto& v = get<kinds::DmaCommandGather>();
      out.insert_or_assign(v.input, BufferType::Dram);
      out.insert_or_assign(v.indices, BufferType::Dram);
      if (v.sparsity) out.insert_or_assign(*v.sparsity, BufferType::Spm);
      // The shared input is already in Sram, where `aliased_inputs` places it at offset 0 of the
      // output.
      if (v.shared_input) out.insert_or_assign(*v.shared_input, BufferType::Sram);
      break;
    }
    case OperatorKind::DmaCommandScatter: {
      const auto& v = get<kinds::DmaCommandScatter>();
      // The table is read in Dram, and the output map puts the result in Dram too:
      // `aliased_inputs` gives both the same start. Only the updates come from Sram.
      out.insert_or_assign(v.table, BufferType::Dram);
      out.insert_or_assign(v.updates, BufferType::Sram);
      out.insert_or_assign(v.indices, BufferType::Dram);
      break;
    }
    case OperatorKind::DmaCommandDramToSpm:
      out.insert_or_assign(get<kinds::DmaCommandDramToSpm>().input, BufferType::Dram);
      break;
    case OperatorKind::SyncSpmTensor:
      out.insert_or_assign(get<kinds::SyncSpmTensor>().input, BufferType::Spm);
      break;
    case OperatorKind::ClusterSync: {
      const auto& v = get<kinds::ClusterSync>();
      out.insert_or_assign(v.input, v.buffer_type);
      break;
    }
    case OperatorKind::SplitOperation: {
      // A loop without a body graph reads every input from Sram.
      const auto& v = get<kinds::SplitOperation>();
      const Graph* body = v.operation->body_graph();
      if (body == nullptr) {
        map_all(v.inputs, BufferType::Sram, out);
      } else {
        NPU_TRY(body_inputs(v.inputs, *body, out));
      }
      break;
    }
    case OperatorKind::DmaCommand: {
      const auto& v = get<kinds::DmaCommand>();
      out.insert_or_assign(v.input, v.inner->input_type);
      // The shared input is read from the memory the command writes, not the one it reads, because
      // it occupies the output's storage; `aliased_inputs` relies on the same `output_type`.
      if (v.shared_input) out.insert_or_assign(*v.shared_input, v.inner->output_type);
      break;
    }
    case OperatorKind::SarovindCommand:
      tu_ops::CommandContext::for_each_input(get<kinds::SarovindCommand>().context,
                                             [&](TensorIndex t, BufferType memory) { out.insert_or_assign(t, memory); });
      break;
    default:
      // The remaining kinds read all their inputs from one memory. For kinds of class High this is
      // Dram, for kinds of class Lowered Sram.
      map_all(inputs(), default_memory(is_lowered()), out);
      break;
  }
  return out;
}

// Maps each output to the memory it is written to. Kinds with a body graph mostly take it from the
// buffer type recorded on the inner output tensor, whereas the input map asks the inner consumers.
base::Result<TensorBufferMap> OperatorOption::try_output_tensor_set() const {
  TensorBufferMap out;
  switch (kind()) {
    case OperatorKind::Coalesce:
    // The input map fixes LowLevelLower to Dram and this one LowLevelUnlower: each has one side in
    // Dram by rule, and its other side follows the default.
    case OperatorKind::LowLevelUnlower:
    case OperatorKind::View:
    case OperatorKind::TacticRestride:
    case OperatorKind::LowLevelRestride:
    case OperatorKind::DmaCommandScatter:
      map_all(outputs(), BufferType::Dram, out);
      break;
    case OperatorKind::LegacyScheduledSubGraph: {
      const auto& v = get<kinds::LegacyScheduledSubGraph>();
      map_paired(v.outputs, v.output_buffer_types, out);
      break;
    }
    case OperatorKind::ScheduledSubGraph: {
      const auto& v = get<kinds::ScheduledSubGraph>();
      map_paired(v.outputs, v.output_buffer_types, out);
      break;
    }
    case OperatorKind::SubGraph: {
      const auto& v = get<kinds::SubGraph>();
      const Graph& inner = *v.inner;
      // Every outer output needs its inner one, so a length mismatch is an error here, while
      // SplitOperation below pairs up to the shorter list.
      if (v.outputs.size() != inner.outputs.size()) NPU_BAIL("assertion failed: outputs.len() == inner.outputs.len()");
      for (std::size_t i = 0; i < v.outputs.size(); ++i) {
        out.insert_or_assign(v.outputs[i], NPU_TRY(tensor_memory(inner, inner.outputs[i])));
      }
      break;
    }
    case OperatorKind::Repeat: {
      const auto& v = get<kinds::Repeat>();
      const Graph& inner = *v.inner;
      const std::size_t per_run = inner.outputs.size();
      // The product is checked because a wrapped one could equal the output count by chance. An
      // inner graph without outputs gives 0, so the operator must have no outputs either; the loop
      // below then does not run and its `% per_run` never divides by zero.
      const auto expected = base::checked_mul<std::uint64_t>(per_run, v.repeat_count);
      if (!expected || *expected != v.outputs.size())
        NPU_BAIL("assertion failed: outputs.len() == inner.outputs.len() * repeat_count");
      for (std::size_t i = 0; i < v.outputs.size(); ++i) {
        // The outputs are laid out run after run. With 2 inner outputs and 3 runs there are 6
        // outputs, and output 5 takes the memory of inner output 5 % 2 = 1.
        out.insert_or_assign(v.outputs[i], NPU_TRY(tensor_memory(inner, inner.outputs[i % per_run])));
      }
      break;
    }
    case OperatorKind::RepeatedContraction: {
      const auto& v = get<kinds::RepeatedContraction>();
      const Graph& inner = *v.inner;
      // Guards the `front()` calls that follow, which are undefined on an empty list.
      if (inner.outputs.empty()) NPU_BAIL("assertion failed: !inner.outputs.is_empty()");
      std::optional<OperatorIndex> producer = inner.producer(inner.outputs.front());
      // The memory depends on the operator that writes the first inner output, so an inner output
      // nobody produces, such as one that is also a graph input, has no answer.
      if (!producer) NPU_BAIL("inner output tensor {} has no producer", inner.outputs.front().value);
      if (!inner.operators.contains(*producer)) NPU_BAIL("{}", kMissingEntry);
      // Unlike the other kinds with a body, the result comes from whether the producer is lowered
      // and not from the buffer type recorded on the inner tensor.
      out.insert_or_assign(v.output, default_memory(inner.operator_at(*producer).option.is_lowered()));
      break;
    }
    case OperatorKind::SarovindCommandSpec:
      return OperatorOption(spec_command(get<kinds::SarovindCommandSpec>())).try_output_tensor_set();
    case OperatorKind::SplitOperation: {
      // Each output is written where the body graph's paired output lives.
      const auto& v = get<kinds::SplitOperation>();
      const Graph* body = v.operation->body_graph();
      if (body == nullptr) {
        map_all(v.outputs, BufferType::Sram, out);
        break;
      }
      // Outputs without a partner in the body graph get no entry in the map.
      const std::size_t n = std::min(v.outputs.size(), body->outputs.size());
      for (std::size_t i = 0; i < n; ++i) {
        out.insert_or_assign(v.outputs[i], NPU_TRY(tensor_memory(*body, body->outputs[i])));
      }
      break;
    }
    case OperatorKind::SarovindCommand: {
      const auto& v = get<kinds::SarovindCommand>();
      // Only the main output's memory depends on the kind of command; the vacc outputs and the
      // branch log each have a fixed one.
      if (v.outputs.main_output) out.insert_or_assign(*v.outputs.main_output, main_output_memory(*v.inner));
      map_all(v.outputs.vacc_outputs, BufferType::VAcc, out);
      if (v.outputs.branch_log_output) out.insert_or_assign(*v.outputs.branch_log_output, BufferType::Vrf);
      break;
    }
    default:
      map_all(outputs(), default_memory(is_lowered()), out);
      break;
  }
  return out;
}

// -- Inner graphs and scratch pads --------------------------------------------

std::vector<const Graph*> OperatorOption::inner_graphs() const {
  // The pointers refer to graphs owned by the operator and are valid only as long as it keeps
  // them. Only direct inner graphs are listed; a caller that needs deeper ones goes through their
  // operators.
  if (const auto* v = get_if<kinds::SubGraph>()) return {&*v->inner};
  if (const auto* v = get_if<kinds::Repeat>()) return {&*v->inner};
  if (const auto* v = get_if<kinds::RepeatedContraction>()) return {&*v->inner};
  if (const auto* v = get_if<kinds::SplitOperation>()) return v->operation->graphs();
  return {};
}

// Despite its name it returns graphs, the writable form of `inner_graphs` with the same kinds in
// the same order. `Graph::inner_graphs_mut` is built on it.
std::vector<Graph*> OperatorOption::inner_operators() {
  if (auto* v = get_if<kinds::SubGraph>()) return {&*v->inner};
  if (auto* v = get_if<kinds::Repeat>()) return {&*v->inner};
  if (auto* v = get_if<kinds::RepeatedContraction>()) return {&*v->inner};
  if (auto* v = get_if<kinds::SplitOperation>()) return v->operation->graphs_mut();
  return {};
}

std::vector<TensorIndex> OperatorOption::compile_time_scratchpads() const {
  switch (kind()) {
    case OperatorKind::SarovindCommandSpec:
      return OperatorOption(spec_command(get<kinds::SarovindCommandSpec>())).compile_time_scratchpads();
    case OperatorKind::SarovindCommand: {
      // A TuExec or Void command's register-file scratch pads.
      const auto& v = get<kinds::SarovindCommand>();
      using chip_commands::Sarovind;
      // Other commands report no scratch pads here even when their context holds one of these
      // tensors.
      if (!v.inner->is<Sarovind::TuExec>() && !v.inner->is<Sarovind::Void>()) return {};
      std::vector<TensorIndex> out;
      if (v.context.vrf_cache_scratchpad) out.push_back(*v.context.vrf_cache_scratchpad);
      if (v.context.trf_scratchpad) out.push_back(*v.context.trf_scratchpad);
      return out;
    }
    case OperatorKind::ScheduledSubGraph: {
      // The reserved areas, in memory-kind order.
      std::vector<TensorIndex> out;
      for (const auto& entry : get<kinds::ScheduledSubGraph>().reserved_area) out.push_back(entry.second);
      return out;
    }
    default:
      return {};
  }
}

std::vector<TensorIndex> OperatorOption::runtime_scratchpads() const {
  switch (kind()) {
    case OperatorKind::SarovindCommandSpec:
      return OperatorOption(spec_command(get<kinds::SarovindCommandSpec>())).runtime_scratchpads();
    case OperatorKind::LowLevelTuOps: {
      // Each unit's inputs follow the previous unit's; its auxiliary ones
      // close its run.
      const auto& v = get<kinds::LowLevelTuOps>();
      std::vector<TensorIndex> out;
      // The end of the current unit's run in `v.inputs`. Two units with 3 inputs, 1 of them
      // auxiliary, and 2 inputs, both auxiliary, move it to 3 and then 5, which picks inputs [2,
      // 3) and [3, 5).
      std::uint64_t p = 0;
      for (const tu_ops::TensorUnit& unit : *v.inner) {
        const std::uint64_t auxiliary = unit.auxiliary_input_count();
        p = base::strict_add(p, unit.input_count());
        // Tested before the iterators are formed, since advancing one past the end of the vector
        // is undefined. Inputs left over after the last unit are not an error here.
        if (p > v.inputs.size())
          NPU_PANIC("range end index {} out of range for slice of length {}", p, v.inputs.size());
        out.insert(out.end(), v.inputs.begin() + static_cast<std::ptrdiff_t>(p - auxiliary),
                   v.inputs.begin() + static_cast<std::ptrdiff_t>(p));
      }
      return out;
    }
    case OperatorKind::SarovindCommand: {
      // A TuExec command's bases, padding and zero points, the lookup table
      // of a fetch that indexes through it, and the snoop bitmaps.
      const auto& v = get<kinds::SarovindCommand>();
      const auto* tu = v.inner->get_if<chip_commands::Sarovind::TuExec>();
      if (tu == nullptr) return {};
      const tu_ops::CommandContext& c = v.context;
      std::vector<TensorIndex> out;
      // The four are optionals of the same type, so one loop over their addresses covers them in
      // this order and skips the empty ones.
      for (const auto* t : {&c.fetch_custom_base, &c.commit_custom_base, &c.custom_padding, &c.zero_points}) {
        if (*t) out.push_back(**t);
      }
      // The query can fail, and this method has no error to return, so a failure panics. Success
      // without a tensor means the fetch does not index indirectly, and the lookup table is then
      // left out.
      auto indices = tu->inner.fetch_unit.fetch_sequencer.indirect_indices_tensor(false);
      if (!indices) base::panic(indices.error().message());
      if (indices->has_value()) out.insert(out.end(), c.lookup_table.begin(), c.lookup_table.end());
      out.insert(out.end(), c.custom_snoop_bitmap.begin(), c.custom_snoop_bitmap.end());
      return out;
    }
    default:
      return {};
  }
}

// Runtime scratch pads first, then compile-time ones, each tensor once. Both parts pass through
// unordered sets, so the order within a part is unspecified and callers should test membership, as
// `Graph::is_scratchpad_tensor` does, and not rely on positions.
std::vector<TensorIndex> OperatorOption::scratchpads() const {
  std::vector<TensorIndex> runtime = runtime_scratchpads();
  std::vector<TensorIndex> compile_time = compile_time_scratchpads();
  std::unordered_set<TensorIndex, TensorIndexHash> seen(runtime.begin(), runtime.end());
  std::unordered_set<TensorIndex, TensorIndexHash> compile_set(compile_time.begin(), compile_time.end());
  // The two groups must be disjoint. This check is also what makes joining them below free of
  // duplicates.
  for (TensorIndex t : compile_set) {
    if (seen.contains(t)) base::panic("runtime scratchpads and compile time scratchpads don't overlap.");
  }
  std::vector<TensorIndex> out(seen.begin(), seen.end());
  out.insert(out.end(), compile_set.begin(), compile_set.end());
  return out;
}

}  // namespace npu::ir

namespace npu::ir {

// -- Aliased inputs -------------------------------------------------------------

TensorOffsetMap OperatorOption::aliased_inputs(const tensor::TensorMap& tensors, BufferType memory) const {
  // Maps an input to its start in bytes relative to the start of the output whose storage it
  // shares. Most cases answer only for the memory in which the sharing takes place; an empty map
  // means no input shares storage there.
  TensorOffsetMap out;
  switch (kind()) {
    case OperatorKind::Coalesce: {
      if (memory != BufferType::Dram) break;
      const auto& v = get<kinds::Coalesce>();
      const element::ElementType& type = tensors.get(v.output).element_type;
      // The two lists are paired by position in the loop, so a shorter offset list would be read
      // past its end.
      NPU_ASSERT_EQ(v.inputs.size(), v.offset.size());
      for (std::size_t i = 0; i < v.inputs.size(); ++i) {
        // The stored offsets count elements and the map holds bytes: with a 4-byte element type,
        // offset 10 becomes 40.
        out.insert_or_assign(v.inputs[i], base::strict_narrow<std::int64_t>(type.size_in_bytes_with_length(v.offset[i])));
      }
      break;
    }
    case OperatorKind::LowLevelReshape:
      // A reshape in Sram leaves the data in place, so input and output start together.
      if (memory == BufferType::Sram) out.insert_or_assign(get<kinds::LowLevelReshape>().input, 0);
      break;
    case OperatorKind::LowLevelConcatenation: {
      // The inputs lie back to back in the output: packed sizes of 64, 32 and 16 bytes give the
      // offsets 0, 64 and 96. The sizes are not rounded to pages, because the parts share one
      // block.
      std::int64_t offset = 0;
      for (TensorIndex t : get<kinds::LowLevelConcatenation>().inputs) {
        out.insert_or_assign(t, offset);
        const tensor::TensorLike& tensor = tensors.get(t);
        offset = base::strict_add(
            offset, base::strict_narrow<std::int64_t>(shape::packed_size_in_bytes(tensor.shape, tensor.element_type)));
      }
      break;
    }
    case OperatorKind::SarovindCommandSpec:
      // Answered for any inner kind, following nested specs.
      return get<kinds::SarovindCommandSpec>().inner->aliased_inputs(tensors, memory);
    case OperatorKind::View: {
      if (memory != BufferType::Dram) break;
      const auto& v = get<kinds::View>();
      // The view starts inside its input, so seen from the output the input starts earlier and the
      // offset is negative: a view 16 bytes in gives -16. `aliased_extent` handles this by also
      // tracking the lowest offset.
      out.insert_or_assign(v.input, -base::strict_narrow<std::int64_t>(v.offset_in_bytes));
      break;
    }
    case OperatorKind::SyncSpmTensor:
      if (memory == BufferType::Spm) out.insert_or_assign(get<kinds::SyncSpmTensor>().input, 0);
      break;
    case OperatorKind::ClusterSync: {
      const auto& v = get<kinds::ClusterSync>();
      if (memory == v.buffer_type) out.insert_or_assign(v.input, 0);
      break;
    }
    case OperatorKind::DmaCommand: {
      const auto& v = get<kinds::DmaCommand>();
      if (v.shared_input && memory == v.inner->output_type) out.insert_or_assign(*v.shared_input, 0);
      break;
    }
    case OperatorKind::SarovindCommand: {
      const auto& v = get<kinds::SarovindCommand>();
      const auto& shared = v.context.shared_input;
      if (const auto* concat = v.inner->get_if<chip_commands::Sarovind::Concat>()) {
        // A Concat describes its sharing through its own offsets. The combination is rejected
        // before the memory is looked at, so it panics whichever memory is asked about.
        if (shared) base::panic("shared_input should not be used in Sarovind::Concat");
        if (memory != BufferType::Sram) break;
        const auto& inputs = v.context.sram_inputs;
        const auto& offsets = concat->inner.offsets;
        // Offset i belongs to Sram input i, so the lists must have the same length before they are
        // indexed together.
        NPU_ASSERT_EQ(inputs.size(), offsets.size());
        for (std::size_t i = 0; i < inputs.size(); ++i)
          out.insert_or_assign(inputs[i], base::strict_narrow<std::int64_t>(offsets[i]));
        break;
      }
      // The shared input records its own memory and counts only when that is the one asked about.
      // Its stored offset is scaled by `mul_total_slices_x8` before it joins the byte offsets of
      // the map.
      if (shared && shared->buffer_type == memory)
        out.insert_or_assign(shared->inner, isa::mul_total_slices_x8(shared->offset.inner));
      break;
    }
    case OperatorKind::DmaCommandGather: {
      const auto& v = get<kinds::DmaCommandGather>();
      if (memory == BufferType::Sram && v.shared_input) out.insert_or_assign(*v.shared_input, 0);
      break;
    }
    case OperatorKind::DmaCommandScatter:
      if (memory == BufferType::Dram) out.insert_or_assign(get<kinds::DmaCommandScatter>().table, 0);
      break;
    case OperatorKind::ScheduledSubGraph:
      // The map gives offsets from a single output, which cannot describe an operator whose inputs
      // share storage with several.
      base::unreachable(
          "ScheduledSubGraph should be handled by OperatorOption::block_group() for handling multiple outputs.");
    default:
      break;
  }
  return out;
}

// -- The footprint ------------------------------------------------------------------

namespace {

// The packed size without page rounding; callers that need the space taken in a memory pass it
// through `memory_amount`.
std::uint64_t tensor_bytes(const tensor::TensorMap& tensors, TensorIndex t) {
  const tensor::TensorLike& tensor = tensors.get(t);
  return shape::packed_size_in_bytes(tensor.shape, tensor.element_type);
}

// The tensors of `map` accessed in `memory`, in the map's order.
std::vector<TensorIndex> accessed_in(const TensorBufferMap& map, BufferType memory) {
  std::vector<TensorIndex> out;
  for (const auto& [t, m] : map) {
    if (m == memory) out.push_back(t);
  }
  return out;
}

// The largest footprint of the operators of `graph`, 0 without operators; the
// first failing operator's report.
base::Result<std::uint64_t> max_inner_footprint(const Graph& graph, BufferType memory) {
  // The maximum and not the sum: the result is the need of the single most demanding operator.
  // Each operator may hold graphs of its own, which are searched in the same way.
  std::uint64_t most = 0;
  for (const auto& [index, op] : graph.operators.operators()) {
    most = std::max(most, NPU_TRY(op.option.check_no_dynamic_shape(graph.tensors, memory)));
  }
  return most;
}

}  // namespace

// Sram is handed out in whole pages, so sizes are rounded up there and left exact elsewhere. With
// a page of 256 bytes, 300 becomes 512, while 256 and 0 stay as they are.
std::uint64_t memory_amount(std::uint64_t size, BufferType memory) {
  if (memory != BufferType::Sram) return size;
  return utils::align_up(size, config::global_config().sram_page_size());
}

// Adds to `start` the space of each candidate once, leaving out those that share the output's
// storage. Rounding is per tensor: with 256-byte Sram pages, two tensors of 300 bytes take 512 +
// 512 = 1024 and not the 768 their joint size would need.
std::uint64_t distinct_tensor_bytes(std::uint64_t start, std::span<const TensorIndex> candidates,
                                    const TensorOffsetMap& aliased, const tensor::TensorMap& tensors,
                                    BufferType memory) {
  std::unordered_set<TensorIndex, TensorIndexHash> taken;
  std::uint64_t total = start;
  for (TensorIndex t : candidates) {
    // The insertion comes first so that it records every candidate; a repeat fails to insert and
    // is skipped.
    if (!taken.insert(t).second || aliased.contains(t)) continue;
    total = base::strict_add(total, memory_amount(tensor_bytes(tensors, t), memory));
  }
  return total;
}

// Counts every entry of the list, repeats included, so the caller passes distinct tensors.
// `check_no_dynamic_shape` takes them from the keys of a map.
std::uint64_t tensor_bytes_sum(std::uint64_t start, std::span<const TensorIndex> list,
                               const tensor::TensorMap& tensors, BufferType memory) {
  std::uint64_t total = start;
  for (TensorIndex t : list) total = base::strict_add(total, memory_amount(tensor_bytes(tensors, t), memory));
  return total;
}

std::uint64_t aliased_extent(TensorIndex output, const TensorOffsetMap& aliased, const tensor::TensorMap& tensors) {
  // The span of the output together with everything placed relative to it. An output of 8 bytes
  // viewing a 64-byte input at offset -16 gives top = max(8, -16 + 64) = 48 and bottom = -16, so
  // 64 bytes: the whole input. Without aliased inputs the result is the output's own size.
  std::int64_t top = base::strict_narrow<std::int64_t>(tensor_bytes(tensors, output));
  std::int64_t bottom = 0;
  for (const auto& [t, offset] : aliased) {
    top = std::max(top, base::strict_add(offset, base::strict_narrow<std::int64_t>(tensor_bytes(tensors, t))));
    bottom = std::min(bottom, offset);
  }
  // `bottom` is at most 0 and `top` at least the output's size, so the difference cannot be
  // negative.
  return base::strict_narrow<std::uint64_t>(base::strict_sub(top, bottom));
}

// Besides rejecting dynamic shapes, this returns the bytes the operator needs in `memory`.
// Operators with inner graphs answer with the largest need inside them and do not count their own
// outer tensors.
base::Result<std::uint64_t> OperatorOption::check_no_dynamic_shape(const tensor::TensorMap& tensors,
                                                                   BufferType memory) const {
  switch (kind()) {
    case OperatorKind::SubGraph:
      return max_inner_footprint(*get<kinds::SubGraph>().inner, memory);
    case OperatorKind::Repeat:
      return max_inner_footprint(*get<kinds::Repeat>().inner, memory);
    case OperatorKind::RepeatedContraction:
      return max_inner_footprint(*get<kinds::RepeatedContraction>().inner, memory);
    case OperatorKind::SplitOperation: {
      std::uint64_t most = 0;
      for (const Graph* g : get<kinds::SplitOperation>().operation->graphs()) {
        most = std::max(most, NPU_TRY(max_inner_footprint(*g, memory)));
      }
      return most;
    }
    default:
      break;
  }
  // Operators that are not lowered need nothing, and their shapes are not examined, so a dynamic
  // shape is reported only for lowered ones.
  if (!is_lowered()) return std::uint64_t{0};
  const std::vector<TensorIndex> reads = accessed_in(input_tensor_set(), memory);
  const std::vector<TensorIndex> writes = accessed_in(output_tensor_set(), memory);
  // Both lists are checked before any size is computed, because the sizes below only mean
  // something for static shapes. Tensors accessed in other memories may still be dynamic. A tensor
  // missing from the map is returned as an error here.
  for (const auto* list : {&reads, &writes}) {
    for (TensorIndex t : *list) {
      const tensor::TensorLike* tensor = NPU_TRY(tensors.try_get(t));
      if (shape::is_dynamic_shape(tensor->shape)) NPU_BAIL("has dynamic shape:\n{}", base::debug_string(*this));
    }
  }
  const TensorOffsetMap aliased = aliased_inputs(tensors, memory);
  std::uint64_t total = distinct_tensor_bytes(0, reads, aliased, tensors, memory);
  if (!writes.empty()) {
    // The first output and the inputs sharing its storage are counted as one block, which is why
    // `distinct_tensor_bytes` left those inputs out. An output of 128 bytes with a shared input of
    // 128 bytes at offset 0 adds 128 and not 256.
    total = base::strict_add(total, memory_amount(aliased_extent(writes.front(), aliased, tensors), memory));
    total = tensor_bytes_sum(total, std::span(writes).subspan(1), tensors, memory);
  }
  return total;
}

// -- Convolution output shapes ------------------------------------------------

namespace {

// The padding, kernel, stride and dilation lists of a convolution must cover
// every spatial axis of the input, and each dilated window must fit its
// padded axis.
base::Result<void> check_conv_lists(const shape::UnlabeledShape& input, std::span<const std::uint64_t> kernel,
                                    std::span<const shape::GeneralPadding> padding,
                                    std::span<const std::uint64_t> stride, std::span<const std::uint64_t> dilation) {
  const std::size_t rank = input.sizes.size();
  if (rank < 2) NPU_BAIL("convolution input should have at least 2 axes, but got {}", rank);
  // The first two axes of the input are not spatial, so a shape of 1, 3, 32, 32 has two spatial
  // axes. The test above keeps this subtraction from wrapping.
  const std::size_t spatial = rank - 2;
  const std::pair<std::string_view, std::size_t> lists[] = {
      {"kernel sizes", kernel.size()}, {"general_padding", padding.size()},
      {"general_stride", stride.size()}, {"general_dilation", dilation.size()}};
  for (const auto& [name, length] : lists) {
    // Longer lists are accepted; the loop below reads only the first `spatial` entries of each,
    // and this check is what makes that indexing valid.
    if (length < spatial)
      NPU_BAIL("convolution {} has {} entries for {} spatial axes of the input", name, length, spatial);
  }
  for (std::size_t i = 0; i < spatial; ++i) {
    // Both additions are checked, since a wrapped sum would be compared with the window as if the
    // axis were tiny. The checks run in sequence, so an overflow in the first skips the second.
    const auto padded = base::checked_add(input.sizes[i + 2], padding[i].begin)
                            .and_then([&](std::uint64_t v) { return base::checked_add(v, padding[i].end); });
    if (!padded) NPU_BAIL("convolution padding overflows axis {}", i + 2);
    // An axis of 5 padded by 1 on both sides is 7 long. A kernel of 3 with dilation 2 spans 5 and
    // fits; with dilation 4 it spans 9 and is rejected. The usual output size formula subtracts
    // the window from the padded size, which would wrap in unsigned numbers.
    const std::uint64_t window = alu::dilated_window_size(kernel[i], dilation[i]);
    if (*padded < window)
      NPU_BAIL("convolution window {} is larger than the padded input {} of axis {}", window, *padded, i + 2);
  }
  return {};
}

}  // namespace

// The output sizes of a general convolution, computed from the shapes without changing a tensor.
// Another kind of operator, a missing tensor or a labeled shape is an error.
base::Result<std::vector<std::uint64_t>> OperatorOption::conv_shapes(const tensor::TensorMap& tensors) const {
  const auto* conv = get_if<kinds::Conv>();
  if (conv == nullptr) NPU_BAIL("Not a convolution operator:\n{}", base::debug_string(*this));
  const shape::UnlabeledShape& input = *NPU_TRY(shape::as_unlabeled(NPU_TRY(tensors.try_get(conv->input))->shape));
  const shape::UnlabeledShape& filter = *NPU_TRY(shape::as_unlabeled(NPU_TRY(tensors.try_get(conv->filter))->shape));
  // Needed for `filter.sizes.front()` in the final call.
  if (filter.sizes.empty()) NPU_BAIL("convolution filter should have at least 1 axis");
  // The kernel is what follows the filter's first two sizes: 8, 3, 5, 5 gives 5, 5. A filter with
  // one or two axes gives an empty kernel, taken as a separate case because `subspan(2)` is
  // undefined on a single entry. It passes the check below only for an input without spatial axes.
  const std::span<const std::uint64_t> kernel =
      filter.sizes.size() > 2 ? std::span(filter.sizes).subspan(2) : std::span<const std::uint64_t>();
  // Runs before the shape is computed, so mismatched lists and oversized windows end as errors and
  // do not reach the arithmetic.
  NPU_TRY(check_conv_lists(input, kernel, conv->general_padding, conv->general_stride, conv->general_dilation));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> padding;
  padding.reserve(conv->general_padding.size());
  for (const shape::GeneralPadding& p : conv->general_padding) padding.emplace_back(p.begin, p.end);
  return shape::unlabeled_shape::conv_output_shape(input, kernel, filter.sizes.front(), conv->general_stride, padding,
                                                   conv->general_dilation)
      .sizes;
}

base::Result<shape::LabeledShape> OperatorOption::conv2d_shapes(const tensor::TensorMap& tensors) const {
  const auto* conv = get_if<kinds::Conv2d>();
  if (conv == nullptr) NPU_BAIL("Not a convolution operator:\n{}", base::debug_string(*this));
  const shape::LabeledShape& input = *NPU_TRY(shape::as_labeled(NPU_TRY(tensors.try_get(conv->input))->shape));
  const shape::LabeledShape& filter = *NPU_TRY(shape::as_labeled(NPU_TRY(tensors.try_get(conv->filter))->shape));
  // Sizes are looked up by label, so the order of the filter's axes does not matter, and a filter
  // lacking one of the three labels is an error.
  const std::uint64_t height = NPU_TRY(filter.axis_size_map.size_of(shape::Label::Height));
  const std::uint64_t width = NPU_TRY(filter.axis_size_map.size_of(shape::Label::Width));
  // The filter's Batch axis counts its filters, and each filter yields one channel of the output.
  const std::uint64_t out_channels = NPU_TRY(filter.axis_size_map.size_of(shape::Label::Batch));
  return shape::labeled_shape::conv2d_output_shape(input, height, width, out_channels, conv->stride, conv->padding,
                                                   conv->dilation);
}

}  // namespace npu::ir
