/*
 * Checks that the stages of a tensor unit fit together, and counts the inputs the unit takes.
 * Verification follows the data from the fetch through the optional engines to the commit unit,
 * and compares neighbouring shapes by their size in bytes. Side branches, such as the filter or
 * the vector register file, are compared on the spot, while the main path is collected in a chain
 * and compared in pairs at the end. A separate check looks for fetch patterns whose flits would
 * block the unit. The first failure ends the verification.
 */
#include "npu/tu_ops/tensor_unit.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/stage_errors.hpp"
#include "stage_views.hpp"

namespace npu::tu_ops {

namespace {

// Where the shapes of the chain come from, as the messages name them.
enum class Expression : std::uint8_t {
  // The enumerators index the text table below, so their order must match it entry by entry. A new
  // one needs its text at the same place and a larger array size; a missing text would compile and
  // print as empty.
  FetchSequencerOutput,
  FetchNetworkInput,
  FetchNetworkOutput,
  FeedBufferInput,
  FeedBufferOutput,
  DotProductEngineInput,
  TensorRegisterFileSequencerOutput,
  DotProductEngineFilter,
  DotProductEngineOutput,
  GlobalAdderTreeInput,
  GlobalAdderTreeOutput,
  LocalVectorReduceTreeInput,
  LocalVectorReduceTreeOutput,
  LoadVectorRegisterFileOutput,
  VectorRegisterFileSequencerInput,
  VectorRegisterFileSequencerOutput,
  // The vector engine's input has two entries because the messages word it differently: this one
  // is for the direct comparison with the register file sequencer, the next one for the chain.
  VectorEngineInput,
  VectorEngineChainInput,
  VectorEngineOutput,
  CastCompactionInput,
  CastCompactionOutput,
  TransposeEngineInput,
  TransposeEngineOutput,
  CommitUnitInput,
  CommitUnitOutput,
  UnitOutput,
};

constexpr std::array<std::string_view, 26> kExpressions{
    "self.fetch_sequencer.output_shape()",
    "self.fetch_network.input_shape_as_buffer_shape()",
    "self.fetch_network.output_shape_as_buffer_shape()",
    "feed_buffer.input_shape()",
    "feed_buffer.output_shape()",
    "dot_product_engine.input_shape()",
    "tensor_register_file_sequencer.output_shape()?",
    "dot_product_engine.filter_shape()",
    "dot_product_engine.output_shape()",
    "global_adder_tree.input_shape().clone()",
    "global_adder_tree.output_shape()?",
    "local_vector_reduce_tree.input_shape().clone()",
    "local_vector_reduce_tree.output_shape()",
    "load_vector_register_file.output_shape()",
    "vector_register_file_sequencer.input_shape()",
    "vector_register_file_sequencer.output_shape()",
    "vector_engine.input_shape()",
    "vector_engine.input_shape().clone()",
    "vector_engine.output_shape()",
    "cast_compaction.input_shape().clone().try_into()?",
    "cast_compaction.output_shape_as_buffer_shape()?",
    "transpose_engine.input_shape_as_buffer_shape()?",
    "transpose_engine.output_shape_as_buffer_shape()?",
    "self.commit_unit.input_shape_as_buffer_shape()?",
    "self.commit_unit.output_shape_as_buffer_shape()?",
    "self.output_shape().clone()",
};

std::string_view text(Expression e) { return kExpressions[static_cast<std::size_t>(e)]; }

// One entry of the chain: the shape and type read in place (a stage's field)
// or kept in the chain's own room (a stage operation's result).
struct Link {
  // Neither pointer is owned, and both must be set before the link is compared, since comparing
  // dereferences them without a test.
  const shape::BufferShape* shape = nullptr;
  const element::ElementType* type = nullptr;
  Expression expression{};
};

// Equal byte sizes pass; the message is built only on failure.
base::Result<void> check_sizes(const shape::BufferShape& a_shape, const element::ElementType& a_type,
                               std::string_view a_text, const shape::BufferShape& b_shape,
                               const element::ElementType& b_type, std::string_view b_text) {
  // Only the byte counts have to agree. Axes, tags and element types may differ between the two
  // sides, and the shape texts, which are costlier to build, are made only for the error.
  const std::uint64_t a_size = shape::buffer_shape::size_in_bytes(a_shape, a_type);
  const std::uint64_t b_size = shape::buffer_shape::size_in_bytes(b_shape, b_type);
  if (a_size == b_size) return {};
  return base::Unexpected(incompatible_shape_error({a_text, base::display_string(a_shape), a_type, a_size},
                                                   {b_text, base::display_string(b_shape), b_type, b_size}));
}

base::Result<void> compare(const Link& a, const Link& b) {
  return check_sizes(*a.shape, *a.type, text(a.expression), *b.shape, *b.type, text(b.expression));
}

// The chain with room for every entry a unit can produce (the front, two per
// stage of steps 4 to 8, the commit input) and for the results it holds.
class Chain {
 public:
  // The adder tree enters either before or after the vector engine, never both, and the vector
  // step adds one pair at most. The longest chain is therefore 1 + 2 + 2 + 2 + 2 + 1 = 10 entries.
  // Nothing checks the bound when appending, so a new stage must be counted here.
  static constexpr std::size_t kRoom = 12;

  // A shape and type that outlive the chain.
  Link at(const shape::BufferShape& shape, const element::ElementType& type, Expression e) const {
    // Stores addresses only. A local shape may be passed when the link is compared at once, but
    // not when it is appended, because the pairs are read at the end of the verification.
    return Link{&shape, &type, e};
  }
  // A computed shape (and type), kept here.
  Link keep(shape::BufferShape shape, const element::ElementType& type, Expression e) {
    // The slots sit in a fixed array and never move, so the address stays good while more shapes
    // are added; a growing vector would break earlier links. The type is still only referenced and
    // must outlive the chain. Copying or moving a filled chain would leave its links pointing into
    // the old one.
    return Link{&shapes_[kept_shapes_++].emplace(std::move(shape)), &type, e};
  }
  Link keep_both(shape::BufferShape shape, element::ElementType type, Expression e) {
    // The type has to be stored first: a link to the parameter itself would dangle as soon as this
    // function returns.
    const element::ElementType& t = keep_type(std::move(type));
    return keep(std::move(shape), t, e);
  }
  const element::ElementType& keep_type(element::ElementType type) {
    return types_[kept_types_++].emplace(std::move(type));
  }

  void append(const Link& link) { links_[size_++] = link; }

  // Entries 1 and 2, 3 and 4, ...: a last one without a partner is left.
  base::Result<void> check_pairs() const {
    // The entries run front, input, output, input, output and so on, so each pair joins one
    // stage's output to the next stage's input. With a front, one adder tree and a commit unit the
    // pairs are (front, tree input) and (tree output, commit input). A stage that appended a
    // single entry would shift every pair after it.
    for (std::size_t i = 0; i + 1 < size_; i += 2) NPU_TRY(compare(links_[i], links_[i + 1]));
    return {};
  }

 private:
  // Slots are filled in order and not reused. The optionals let them start empty, without a
  // default shape or type being built.
  std::array<std::optional<shape::BufferShape>, kRoom + 8> shapes_;
  std::array<std::optional<element::ElementType>, kRoom + 8> types_;
  std::array<Link, kRoom> links_{};
  std::size_t kept_shapes_ = 0;
  std::size_t kept_types_ = 0;
  std::size_t size_ = 0;
};

// The input is linked in place, so the tree must outlive the chain; the output is a computed value
// and moves into the chain. The caller computes it so that its error can be returned from there.
void append_global_adder_tree(Chain& chain, const GlobalAdderTree& tree, shape::BufferShape output) {
  chain.append(chain.at(tree.input_shape, tree.element_type, Expression::GlobalAdderTreeInput));
  chain.append(chain.keep(std::move(output), tree.element_type, Expression::GlobalAdderTreeOutput));
}

// An indirect loop brings one extra operand, both table look-up modes bring two, and other modes
// none.
std::uint64_t fetch_mode_operands(const fetch::FetchMode& mode) {
  if (mode.is<fetch::IndirectLoop>()) return 1;
  if (mode.is<fetch::TableLookUp>() || mode.is<fetch::MultipleTableLookUp>()) return 2;
  return 0;
}

// Each entry is compared with the first one, which is enough to find any difference. Padding that
// is not per slice, an empty list and a single entry all give false.
bool slices_pad_differently(const fetch::FetchPadding& padding) {
  const auto* per_slice = padding.get_if<fetch::PerSlice>();
  if (per_slice == nullptr || per_slice->value.empty()) return false;
  for (const fetch::SlicePadding& p : per_slice->value) {
    if (!(p == per_slice->value.front())) return true;
  }
  return false;
}

}  // namespace

base::Error incompatible_shape_error(const IncompatibleSide& a, const IncompatibleSide& b,
                                     std::source_location location) {
  // Each side gets its own line with expression, shape and type; the last line holds the two sizes
  // after a space, such as " 64 vs. 32".
  std::string message = "incompatible shape\n";
  for (const IncompatibleSide* side : {&a, &b}) {
    message += side->expression;
    message += ": ";
    message += side->shape_text;
    message += ", type ";
    base::display_fmt(message, side->element_type);
    message += '\n';
  }
  message += ' ';
  message += std::to_string(a.size_in_bytes);
  message += " vs. ";
  message += std::to_string(b.size_in_bytes);
  return base::Error(std::move(message), location);
}

// The same check as inside the chain, for callers that bring their own expression texts.
base::Result<void> ensure_compatible_shape(const ShapeCheckEntry& a, const ShapeCheckEntry& b) {
  return check_sizes(a.shape, a.element_type, a.expression, b.shape, b.element_type, b.expression);
}

// Decides in two steps: whether the broadcast pattern calls for a check at all, then whether the
// flits of a packet exceed the limit. Both pointers may be null, meaning the unit lacks that
// stage. Without a global adder tree the check passes for every pattern.
base::Result<void> check_hang_by_blocking_flits(const FetchNetwork& fetch_network,
                                                const GlobalAdderTree* global_adder_tree,
                                                const OperationUnit* operation_unit) {
  const shape::BroadcastPattern pattern = fetch_network.broadcast_description();
  const std::uint64_t v = pattern.dim0_volume;
  bool checked = false;
  bool scaled = false;
  switch (pattern.kind) {
    case shape::BroadcastPatternKind::Dim1Broadcast:
    case shape::BroadcastPatternKind::Transpose:
    case shape::BroadcastPatternKind::InterTranspose:
    case shape::BroadcastPatternKind::Custom:
      // A first dimension of volume 0 or 1 needs no check for these four kinds.
      checked = global_adder_tree != nullptr && v >= 2;
      break;
    case shape::BroadcastPatternKind::TransposedDim1Broadcast:
      checked = global_adder_tree != nullptr;
      // This kind is checked whatever the volume, and its flit count is multiplied by that volume
      // before the comparison.
      scaled = true;
      break;
    default:
      break;
  }
  if (!checked) return {};
  // The limit and the flit count are needed only by a check that is made.
  std::optional<std::uint64_t> limit;
  if (operation_unit != nullptr) {
    // The limit grows with the feed buffer's tail fetches: 2 fetches give 8 * 2 + 2 = 18, so 18
    // flits pass and 19 fail. Without an operation unit there is no limit value and 18 flits
    // already fail.
    const std::uint8_t fetches = NPU_TRY(operation_unit->feed_buffer.tail_fetch_count());
    const auto times_eight = base::checked_mul<std::uint64_t>(8, fetches);
    limit = times_eight ? base::checked_add<std::uint64_t>(*times_eight, 2) : std::nullopt;
    // A limit beyond 64 bits holds back no count.
    if (!limit) return {};
  }
  std::uint64_t f = NPU_TRY(fetch_network.flits_per_packet());
  // An overflowing product is held at the largest value, so that it fails the comparison; a
  // wrapped one could look small and pass.
  if (scaled) f = base::checked_mul(f, v).value_or(std::numeric_limits<std::uint64_t>::max());
  const bool hangs = limit ? f > *limit : f >= 18;
  if (hangs) return base::Unexpected(HangByBlockingFlits{f}.to_error());
  return {};
}

// The steps must stay in the order of the data, since the chain pairs entries purely by position.
// Comparisons made on the spot and errors from computing a shape are reported before any mismatch
// within the chain, which is looked at last.
base::Result<void> TensorUnit::verify() const {
  Chain chain;
  // 1. The fetch.
  {
    shape::BufferShape out = NPU_TRY(fetch_sequencer.output_shape());
    shape::BufferShape in = NPU_TRY(fetch_network.input_shape_as_buffer_shape());
    // Both shapes are locals of this block. That is enough because the links are compared here and
    // never appended.
    NPU_TRY(compare(chain.at(out, fetch_sequencer.output_element_type(), Expression::FetchSequencerOutput),
                    chain.at(in, fetch_network.element_type, Expression::FetchNetworkInput)));
  }
  // 2. The front of the chain.
  {
    shape::BufferShape fetched = NPU_TRY(fetch_network.output_shape_as_buffer_shape());
    if (!operation_unit) {
      // Without an operation unit the network's output feeds the next stage directly and becomes
      // the single front entry.
      chain.append(chain.keep(std::move(fetched), fetch_network.element_type, Expression::FetchNetworkOutput));
    } else {
      const FeedBuffer& feed = operation_unit->feed_buffer;
      const DotProductEngine& engine = operation_unit->dot_product_engine;
      // With an operation unit the network's output is settled here against the feed buffer, and
      // the dot product engine's output becomes the front instead.
      NPU_TRY(compare(chain.at(fetched, fetch_network.element_type, Expression::FetchNetworkOutput),
                      chain.at(feed.input_shape, feed.element_type, Expression::FeedBufferInput)));
      shape::BufferShape fed = NPU_TRY(feed.output_shape());
      NPU_TRY(compare(chain.at(fed, feed.element_type, Expression::FeedBufferOutput),
                      chain.at(engine.input_shape, engine.input_element_type, Expression::DotProductEngineInput)));
      const TensorRegisterFileSequencer& trf = operation_unit->tensor_register_file_sequencer;
      shape::BufferShape read = NPU_TRY(trf.output_shape());
      element::ElementType read_type = NPU_TRY(trf.output_element_type());
      shape::BufferShape filter = NPU_TRY(engine.filter_shape());
      // The filter arrives beside the main path, from the tensor register file, so it is compared
      // here and has no place in the chain.
      NPU_TRY(compare(chain.at(read, read_type, Expression::TensorRegisterFileSequencerOutput),
                      chain.at(filter, engine.filter_element_type, Expression::DotProductEngineFilter)));
      shape::BufferShape produced = NPU_TRY(engine.output_shape());
      element::ElementType produced_type = NPU_TRY(engine.output_element_type());
      chain.append(chain.keep_both(std::move(produced), std::move(produced_type), Expression::DotProductEngineOutput));
    }
  }
  // 3. The flits the fetch network may hold back.
  NPU_TRY(check_hang_by_blocking_flits(fetch_network, global_adder_tree ? &*global_adder_tree : nullptr,
                                       operation_unit ? &*operation_unit : nullptr));
  // 4. The global adder tree before the vector engine.
  if (global_adder_tree && !gat_after_ve)
    append_global_adder_tree(chain, *global_adder_tree, NPU_TRY(global_adder_tree->output_shape()));
  // 5. The vector stages.
  if (!vector_register_file_unit && !vector_engine) {
    if (local_vector_reduce_tree) {
      const LocalVectorReduceTree& tree = *local_vector_reduce_tree;
      chain.append(chain.at(tree.input_shape, tree.element_type, Expression::LocalVectorReduceTreeInput));
      chain.append(
          chain.keep(NPU_TRY(tree.output_shape()), tree.element_type, Expression::LocalVectorReduceTreeOutput));
    }
  } else {
    // Reached with a register file unit, a vector engine or both; a register file unit alone is
    // refused.
    if (!vector_engine) NPU_BAIL("invalid VE configuration");
    const VectorEngine& engine = *vector_engine;
    if (vector_register_file_unit) {
      const VectorRegisterFileSequencer& sequencer = vector_register_file_unit->vector_register_file_sequencer;
      const element::ElementType& t = chain.keep_type(NPU_TRY(sequencer.element_type()));
      // The loaded shape is compared with the sequencer's input only when exactly one read indexer
      // is set. With none or several, this comparison is skipped and the load's output shape is
      // not computed.
      std::size_t present = 0;
      for (const auto& indexer : sequencer.read_indexer) present += indexer.has_value() ? 1 : 0;
      if (present == 1) {
        const LoadVectorRegisterFile& load = vector_register_file_unit->load_vector_register_file;
        shape::BufferShape loaded = NPU_TRY(load.output_shape());
        shape::BufferShape in = NPU_TRY(sequencer.input_shape());
        NPU_TRY(compare(chain.at(loaded, load.load_register_file.fetch_network.element_type,
                                 Expression::LoadVectorRegisterFileOutput),
                        chain.at(in, t, Expression::VectorRegisterFileSequencerInput)));
      }
      // With quantization parameters present, the sequencer's output is not held against the
      // engine's input.
      if (!engine.quantization_parameters.is_some()) {
        shape::BufferShape out = NPU_TRY(sequencer.output_shape());
        NPU_TRY(compare(chain.at(out, t, Expression::VectorRegisterFileSequencerOutput),
                        chain.at(engine.input_shape, engine.element_type, Expression::VectorEngineInput)));
      }
    }
    // A contraction engine drops the innermost axis in its output shape and
    // takes its place in the chain like every other operation: an
    // input/output pair, so the stages after it keep their pairing.
    chain.append(chain.at(engine.input_shape, engine.element_type, Expression::VectorEngineChainInput));
    chain.append(chain.keep(NPU_TRY(engine.output_shape()), engine.element_type, Expression::VectorEngineOutput));
    // Both stages would fill the same step of the chain, so having them together is an error.
    if (local_vector_reduce_tree) NPU_BAIL("local vector reduce tree cannot be used together with vector engine");
  }
  // 6. The global adder tree after the vector engine.
  if (global_adder_tree && gat_after_ve)
    append_global_adder_tree(chain, *global_adder_tree, NPU_TRY(global_adder_tree->output_shape()));
  // 7. Cast compaction.
  if (cast_compaction) {
    // The conversion fails if the input has no tail alignment, and the text given here names the
    // stage in that message.
    shape::BufferShape in = NPU_TRY(detail::stage_buffer_shape(cast_compaction->input_shape, "input shape of the cast compaction"));
    element::ElementType in_type = NPU_TRY(cast_compaction->input_element_type());
    chain.append(chain.keep_both(std::move(in), std::move(in_type), Expression::CastCompactionInput));
    chain.append(chain.keep(NPU_TRY(cast_compaction->output_shape_as_buffer_shape()),
                            cast_compaction->output_element_type, Expression::CastCompactionOutput));
  }
  // 8. Transpose engine.
  if (transpose_engine) {
    chain.append(chain.keep(NPU_TRY(transpose_engine->input_shape_as_buffer_shape()), transpose_engine->element_type,
                            Expression::TransposeEngineInput));
    chain.append(chain.keep(NPU_TRY(transpose_engine->output_shape_as_buffer_shape()),
                            transpose_engine->element_type, Expression::TransposeEngineOutput));
  }
  // 9. The commit unit, unless it keeps no tail alignment.
  if (commit_unit.output_tail_shape_alignment != 0) {
    // The commit input is the partner of the last stage's output. When this step is skipped, that
    // output stays unpaired and is not compared.
    chain.append(chain.keep(NPU_TRY(commit_unit.input_shape_as_buffer_shape()), commit_unit.input_element_type,
                            Expression::CommitUnitInput));
    shape::BufferShape committed = NPU_TRY(commit_unit.output_shape_as_buffer_shape());
    // One type serves both sides of the next comparison, so a mismatch there can only come from
    // the shapes.
    const element::ElementType& committed_type = chain.keep_type(commit_unit.output_element_type());
    NPU_TRY(compare(chain.at(committed, committed_type, Expression::CommitUnitOutput),
                    chain.at(output_shape, committed_type, Expression::UnitOutput)));
  }
  // 10. Every output against the input that follows it.
  return chain.check_pairs();
}

// Adds the operands of the fetch mode and one input for each further feature in use. A table
// look-up with custom bases on both the fetch and the commit side gives 2 + 1 + 1 = 4.
std::uint64_t TensorUnit::auxiliary_input_count() const {
  std::uint64_t count = fetch_mode_operands(fetch_sequencer.fetch_mode);
  if (fetch_sequencer.custom_bases) ++count;
  if (commit_unit.custom_bases) ++count;
  if (fetch_network.broadcast_description().kind == shape::BroadcastPatternKind::Custom) ++count;
  if (slices_pad_differently(fetch_sequencer.padding)) ++count;
  return count;
}

// The leading 1 is counted for every unit. Loading the tensor register file, a vector register
// file unit and an indirect loop together give 1 + 1 + 1 + 1 = 4.
std::uint64_t TensorUnit::input_count() const {
  return 1 + (load_tensor_register_file ? 1 : 0) + (vector_register_file_unit ? 1 : 0) + auxiliary_input_count();
}

void npu_write_json(base::JsonWriter& w, const TensorUnit& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<TensorUnit> npu_read_json(base::SerialValue v, std::type_identity<TensorUnit>) {
  return base::detail::read_record_fields<TensorUnit>(v);
}

// Reads into the caller's object, where the function above returns a new one.
base::ReadResult<void> npu_read_json_into(base::SerialValue v, TensorUnit& out) {
  return base::detail::read_record_fields_into(v, out);
}

void npu_debug(base::DebugFormatter& f, const TensorUnit& unit) { base::DebugAdapter<TensorUnit>::write(f, unit); }

}  // namespace npu::tu_ops
