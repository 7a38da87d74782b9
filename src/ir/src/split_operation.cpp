// The loop operator's record: its stored form, texts, the graphs it holds
// and its verification.
#include "npu/ir/split_operation.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/operator.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tensor/tensor_map.hpp"
#include "graph_internal.hpp"

namespace npu::ir {

// Prints the axis list alone, without the `TaggedShape` around it. The debug form of `Seq` and
// `Fold` and the reports of `loop_tile_volume` share this text, so a change here shows in both.
std::string loop_text(const shape::TaggedShape& loop) { return base::debug_string(loop.inner); }

namespace split_op {

namespace {

// One body serves `Seq` and `Fold`, whose loop member has a different name in each; the caller
// therefore passes both the printed name and the loop itself, while the other two fields are read
// from `v`.
template <class Loop>
void debug_loop(base::DebugFormatter& f, std::string_view name, std::string_view loop_name, const Loop& v,
                const shape::TaggedShape& loop) {
  base::DebugStruct s(f, name);
  s.field_with(loop_name, [&](base::DebugFormatter& out) { out.write(loop_text(loop)); });
  s.field("tiled_loop_indices", v.tiled_loop_indices);
  s.field("inner", v.inner);
  s.finish();
}

}  // namespace

void npu_debug(base::DebugFormatter& f, const Seq& v) { debug_loop(f, "Seq", "outer_loop", v, v.outer_loop); }
void npu_debug(base::DebugFormatter& f, const Fold& v) { debug_loop(f, "Fold", "fold_loop", v, v.fold_loop); }

}  // namespace split_op

void npu_write_json(base::JsonWriter& w, const SplitOperation& value) { base::detail::write_union(w, value); }
base::ReadResult<SplitOperation> npu_read_json(base::SerialValue v, std::type_identity<SplitOperation>) {
  return base::detail::read_union<SplitOperation>(v);
}

// Appends to `out` and keeps what is already there. `Repeat` and `Contraction` add indented detail
// lines; for the other variants the text stops after the variant name. Both detailed forms end
// with `kClose`, so whatever the caller appends next starts on a new line, 16 spaces in.
void npu_display(std::string& out, const SplitOperation& value) {
  constexpr std::string_view kField = "\n                    ";  // 20 spaces
  constexpr std::string_view kClose = "\n                ";      // 16 spaces
  out += "SplitOperation::";
  out += SplitOperation::variant_names[value.index()];
  if (const auto* v = value.get_if<split_op::Repeat>()) {
    out += kField;
    out += "num_graphs: " + std::to_string(v->graphs.size());
    out += kField;
    out += "input_broadcasts: " + base::debug_string(v->input_broadcasts);
    out += kField;
    out += "slice: " + base::debug_string(v->slice);
    out += kClose;
  } else if (const auto* c = value.get_if<split_op::Contraction>()) {
    out += kField;
    out += "mode: ";
    out += base::enum_name(c->mode);
    out += kClose;
  }
}

namespace {

// Collects pointers to the graphs inside the active variant, in stored order; a variant without
// graphs gives an empty vector. `Self` and `G` are both const or both mutable, so one body serves
// both accessors. The pointers aim into the operation itself and dangle once it is destroyed or
// its lists of graphs reallocate.
template <class Self, class G>
std::vector<G*> held_graphs(Self& self) {
  std::vector<G*> out;
  self.visit([&](auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<V, split_op::Repeat>) {
      for (auto& g : v.graphs) out.push_back(&g);
    } else if constexpr (std::is_same_v<V, split_op::Seq>) {
      for (auto& step : v.inner) out.push_back(&step.inner);
    } else if constexpr (requires { v.inner; }) {
      // `Seq` has a member `inner` too, but there it is the list of steps, so its own branch must
      // come before this general one. Here `inner` is the graph itself.
      out.push_back(&v.inner);
    }
  });
  return out;
}

}  // namespace

std::vector<const Graph*> SplitOperation::graphs() const { return held_graphs<const SplitOperation, const Graph>(*this); }
std::vector<Graph*> SplitOperation::graphs_mut() { return held_graphs<SplitOperation, Graph>(*this); }

// Picks one graph to stand for the operation: the first one of `Repeat` or `Seq`, the single body
// of `Chain`, `Contraction` or `Fold`. The answer is null when the list is empty or the variant
// holds no graph, so callers must test it. For `Seq` this is just the first step, not the whole
// loop body.
const Graph* SplitOperation::body_graph() const {
  if (const auto* v = get_if<split_op::Repeat>()) return v->graphs.empty() ? nullptr : &v->graphs.front();
  if (const auto* v = get_if<split_op::Seq>()) return v->inner.empty() ? nullptr : &v->inner.front().inner;
  if (const auto* v = get_if<split_op::Chain>()) return &v->inner;
  if (const auto* v = get_if<split_op::Contraction>()) return &v->inner;
  if (const auto* v = get_if<split_op::Fold>()) return &v->inner;
  return nullptr;
}

// Stops at the first operator that is not lowered. An operation that holds no graphs, or whose
// graphs have no operators, counts as lowered.
bool SplitOperation::is_lowered() const {
  for (const Graph* g : graphs()) {
    for (const auto& [index, op] : g->operators.operators()) {
      if (!op.option.is_lowered()) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Verification. Each variant's rules run in order and the first failure is
// returned; reports of the shape conversions and of `Graph::validate` come
// back unchanged. Products and sums that could pass 64 bits are checked: an
// overflow fails the rule that uses the value.

namespace {

using tensor::TensorIndex;
using tensor::TensorLike;
using Tensors = std::span<const TensorLike* const>;
namespace sk = shape::kinds;

// Drops the tags and keeps the order, so comparing two results asks whether the sizes agree axis
// by axis, whatever the axes are called.
std::vector<std::uint64_t> sizes_of(std::span<const axis::TaggedAxis> axes) {
  std::vector<std::uint64_t> out;
  out.reserve(axes.size());
  for (const auto& a : axes) out.push_back(a.size);
  return out;
}

// The exact product of the numbers (1 for none; 0 when one is 0), or none
// beyond 64 bits.
template <class Range, class Number>
std::optional<std::uint64_t> exact_product(const Range& items, Number&& number) {
  std::uint64_t product = 1;
  // Zeros are looked for before multiplying, because a partial product may overflow ahead of a
  // zero: for 2^40, 2^40, 0 the exact product is 0, yet the first two alone pass 64 bits. `number`
  // is called more than once per item, so it must give the same answer each time.
  for (const auto& item : items) {
    if (number(item) == 0) return 0;
  }
  for (const auto& item : items) {
    auto next = base::checked_mul<std::uint64_t>(product, number(item));
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

// An empty axis list has volume 1, which makes a loop without axes count as one iteration.
std::optional<std::uint64_t> checked_volume(std::span<const axis::TaggedAxis> axes) {
  return exact_product(axes, [](const axis::TaggedAxis& a) { return a.size; });
}

// Multiplies the split axes alone, which gives the number of pieces and leaves the layout of a
// piece out. An overflow becomes a report in which `what` names the value.
base::Result<std::uint64_t> split_volume(const shape::SplitShape& shape, std::string_view what) {
  auto volume = checked_volume(shape.split.inner);
  if (!volume) NPU_BAIL("{} does not fit 64 bits", what);
  return *volume;
}

// The verifiers that call this read `inputs[0]` afterwards without another check, so the call has
// to stay ahead of that access.
base::Result<void> one_input(Tensors inputs) {
  NPU_ENSURE_EQ(inputs.size(), std::size_t{1}, "inputs.len()", "1");
  return {};
}

base::Result<void> one_output(Tensors outputs) {
  NPU_ENSURE_EQ(outputs.size(), std::size_t{1}, "outputs.len()", "1");
  return {};
}

// Inputs are checked first: when both counts are wrong, the report speaks of the inputs.
base::Result<void> one_input_one_output(Tensors inputs, Tensors outputs) {
  NPU_TRY(one_input(inputs));
  return one_output(outputs);
}

// Compares each item's key with that of the first item. For an empty range the predicate never
// runs, so `first` is not dereferenced and the answer is true; a caller that needs at least one
// item must check that itself.
template <class Range, class Key>
bool all_equal_by(const Range& items, Key&& key) {
  const auto first = std::begin(items);
  return std::all_of(first, std::end(items), [&](const auto& item) { return key(item) == key(*first); });
}

// The tensors of a graph's list, in order; a missing index is a report.
base::Result<std::vector<const TensorLike*>> interface_tensors(const Graph& g, std::span<const TensorIndex> list) {
  return tensor::try_tensor_refs(g.tensors, list);
}

// Asks for every tensor of `g` to be fetched into the cache: a loop over
// thousands of small graphs has the next graph's on their way while it works
// on this one.
void prefetch_all_tensors(const Graph& g) {
  for (auto it = g.tensors.begin(); it != g.tensors.end(); ++it) detail::prefetch_tensor(g.tensors, it.index());
}

// Finding the address and length of the axis list reads the shape record itself, so this pays off
// only when that record was asked for some time before.
void prefetch_axes(const shape::TaggedShape& axes) {
  if (!axes.inner.empty()) detail::prefetch_bytes(axes.inner.data(), axes.inner.size() * sizeof(axis::TaggedAxis));
}
void prefetch_axes(const shape::BufferShape& b) {
  for (const shape::TaggedShape* part :
       {&b.chip_shape, &b.cluster_shape, &b.partitioning_shape, &b.in_slice_shape, &b.tail_shape}) {
    prefetch_axes(*part);
  }
}

// The levels of blocks a validation of a step graph reads, asked for a few
// steps ahead, one level per step, so that each level's addresses come from
// blocks already in the cache: first the tensor blocks, the operator entries
// and the producer and consumer tables; a step later the shape records the
// tensor blocks point to; another step later those records' axis lists.
void prefetch_step_blocks(const Graph& g) {
  prefetch_all_tensors(g);
  for (const auto& entry : g.operators.operators()) detail::prefetch_bytes(&entry, sizeof entry);
  g.producer_map.prefetch();
  g.consumer_map.prefetch();
}
// Reads the tensor blocks to find the shape records, hence its place one step after
// `prefetch_step_blocks`. Shapes other than `BufferShape` are passed over. The prefetch functions
// give nothing back to the checks, so a badly chosen distance costs time and does not change the
// outcome.
void prefetch_step_records(const Graph& g) {
  for (const auto& [index, t] : g.tensors) {
    if (const auto* b = t.shape.record_if<shape::BufferShape>()) detail::prefetch_bytes(b, sizeof *b);
  }
}
void prefetch_step_axes(const Graph& g) {
  for (const auto& [index, t] : g.tensors) {
    if (const auto* b = t.shape.record_if<shape::BufferShape>()) prefetch_axes(*b);
  }
}

// Looks ahead over graphs whose interface tensors a loop compares one graph
// after another. Each tensor sits at the end of a chain of blocks (the graph
// record, its interface lists and tensor slots, the tensor's block, the
// shape record a large shape kind keeps out of line, that record's axis
// lists). Each step asks for one level of some later graphs, a graph's next
// level two steps after the level its addresses come from, so that a step
// seldom waits for memory and a graph is mostly in the cache when the loop
// reaches it.
class InterfaceLookahead {
 public:
  // Keeps a view, not a copy: the graphs must outlive this object and stay where they are while it
  // is used.
  explicit InterfaceLookahead(std::span<const Graph> graphs) : graphs_(graphs) {}

  // Asks for the levels the steps before graph `first` would have asked for.
  void start(std::ptrdiff_t first) {
    // Ten steps are replayed, enough for graph `first` to get its five levels. With `first` = 1
    // they run from -9 to 0, and graph 1 is asked for at -9, -7, -5, -3 and -1, one level deeper
    // each time. The early steps are negative, which is why positions are signed and `at` answers
    // null below 0.
    for (std::ptrdiff_t g = first - 5 * kSpacing; g < first; ++g) before(g);
  }
  // Called before the loop reads graph `g`: asks for a level each of graphs
  // g + 2, g + 4, ..., g + 10, the nearest one the deepest.
  void before(std::ptrdiff_t g) {
    if (const Graph* h = at(g + 5 * kSpacing)) {
      detail::prefetch_bytes(&h->tensors, sizeof h->tensors);
      detail::prefetch_bytes(&h->inputs, sizeof h->inputs);
      detail::prefetch_bytes(&h->outputs, sizeof h->outputs);
    }
    if (const Graph* h = at(g + 4 * kSpacing)) {
      for (const IndexedTensorList* list : {&h->inputs, &h->outputs}) {
        if (!list->empty()) detail::prefetch_bytes(list->entries().data(), list->size() * sizeof(TensorIndex));
      }
      h->tensors.prefetch_slots();
    }
    if (const Graph* h = at(g + 3 * kSpacing)) {
      // The slot still holds the tensors of the graph eight places earlier, so its count is reset
      // before it is filled again.
      Found& found = found_[slot(g + 3 * kSpacing)];
      found.count = 0;
      for (const IndexedTensorList* list : {&h->inputs, &h->outputs}) {
        for (TensorIndex t : *list) {
          // The room is shared by inputs and outputs, inputs first. With six inputs and four
          // outputs, the last two outputs are not looked ahead for, which costs speed alone. A
          // missing index is skipped without a report here; `interface_tensors` reports it when
          // the loop reaches the graph.
          if (found.count == kTensors) break;
          const TensorLike* tensor = h->tensors.find(t);
          if (tensor == nullptr) continue;
          detail::prefetch_bytes(tensor, sizeof(TensorLike));
          found.tensors[found.count++] = tensor;
        }
      }
    }
    // The slot was filled two calls earlier, when this graph was six places ahead. `before` must
    // therefore be called for consecutive positions, after `start`.
    if (at(g + 2 * kSpacing) != nullptr) {
      for (const TensorLike* t : found_[slot(g + 2 * kSpacing)].view()) {
        if (const auto* b = t->shape.record_if<shape::BufferShape>()) detail::prefetch_bytes(b, sizeof *b);
        if (const auto* s = t->shape.record_if<shape::SplitShape>()) detail::prefetch_bytes(s, sizeof *s);
      }
    }
    if (at(g + 1 * kSpacing) != nullptr) {
      for (const TensorLike* t : found_[slot(g + 1 * kSpacing)].view()) {
        if (const auto* b = t->shape.record_if<shape::BufferShape>()) prefetch_axes(*b);
        if (const auto* s = t->shape.record_if<shape::SplitShape>()) {
          prefetch_axes(s->split);
          prefetch_axes(s->inner);
        }
      }
    }
  }

 private:
  // The steps between two levels of one graph.
  static constexpr std::ptrdiff_t kSpacing = 2;
  // Room for the tensors found of the graphs from 3 * kSpacing ahead down to
  // the one read next.
  static constexpr std::size_t kInFlight = 8;
  // The interface tensors looked ahead for, per graph.
  static constexpr std::size_t kTensors = 8;
  // What was found for one graph, kept so that the two deeper levels need no second lookup in the
  // tensor map. A slot not yet filled has count 0 and gives an empty view.
  struct Found {
    const TensorLike* tensors[kTensors] = {};
    std::size_t count = 0;
    std::span<const TensorLike* const> view() const { return {tensors, count}; }
  };
  // Answers null on both sides of the list, so the steps before the first graph and those near the
  // end need no bounds of their own.
  const Graph* at(std::ptrdiff_t g) const {
    return g >= 0 && static_cast<std::size_t>(g) < graphs_.size() ? &graphs_[static_cast<std::size_t>(g)] : nullptr;
  }
  // Only called for a graph `at` answers.
  static std::size_t slot(std::ptrdiff_t g) { return static_cast<std::size_t>(g) % kInFlight; }
  std::span<const Graph> graphs_;
  // A ring indexed by position modulo 8. Graph 10 is written to slot 2 by `before(4)` and read by
  // `before(6)` and `before(8)`; graph 18 takes the slot over in `before(12)`, after the last
  // read. A larger `kSpacing` stretches these distances, so `kInFlight` must stay above twice its
  // value.
  Found found_[kInFlight];
};

// Checks the outputs' split and the slice against the number of graphs, then that the graphs have
// equal interfaces, then the first graph against the operation's tensors, and last the broadcasts.
// The two emptiness tests come first because `outputs[0]` and `graphs.front()` are used from there
// on.
base::Result<void> verify_repeat(const split_op::Repeat& v, Tensors inputs, Tensors outputs) {
  NPU_ENSURE(!v.graphs.empty(), "!graphs.is_empty()");
  NPU_ENSURE(!outputs.empty(), "!outputs.is_empty()");
  // The split sizes of the first output are the reference: the other outputs must match them, and
  // the axis numbers in `slice` and `input_broadcasts` are positions in this list.
  const std::vector<std::uint64_t> output_split = sizes_of(NPU_TRY(shape::split_tactic(outputs[0]->shape)).inner);
  for (const TensorLike* output : outputs) {
    const std::vector<std::uint64_t> ith_output_split = sizes_of(NPU_TRY(shape::split_tactic(output->shape)).inner);
    NPU_ENSURE_EQ(output_split, ith_output_split, "output_split", "ith_output_split");
  }
  // One graph is expected for each combination of slice pieces: two sizes on one axis and three on
  // another need 2 * 3 = 6 graphs. An empty slice needs exactly one. An entry with no sizes makes
  // the product 0, which cannot match, since the graph list is not empty.
  const auto num_graphs = exact_product(v.slice, [](const auto& entry) { return entry.second.size(); });
  if (!num_graphs) NPU_BAIL("num_graphs does not fit 64 bits");
  NPU_ENSURE_EQ(std::uint64_t{v.graphs.size()}, *num_graphs, "graphs.len()", "num_graphs");
  for (const auto& [axis, sizes] : v.slice) {
    NPU_ENSURE(axis.value < output_split.size(), "slice.iter().all(|(axis, _)| axis.0 < output_split.len())");
    // Once an addition overflows, the sum stays empty for the remaining sizes and the rule below
    // fails. The sizes may cover less than the axis: for an axis of size 8, sizes 4 and 2 pass
    // with sum 6, while 4 and 5 fail with 9.
    std::optional<std::uint64_t> sum = 0;
    for (std::uint64_t size : sizes) sum = sum ? base::checked_add(*sum, size) : std::nullopt;
    NPU_ENSURE(sum && *sum <= output_split[axis.value],
               "slice.iter().all(|(axis, sizes)| sizes.iter().sum() <= output_split[axis.0])");
  }
  const Graph& inner = v.graphs.front();
  // Puts a graph's input tensors and then its output tensors into one list, so that a single index
  // walks the whole interface. A missing index in either list is returned as a report.
  const auto inner_tensors = [&](const Graph& g) -> base::Result<std::vector<const TensorLike*>> {
    std::vector<const TensorLike*> out = NPU_TRY(interface_tensors(g, g.inputs));
    for (const TensorLike* t : NPU_TRY(interface_tensors(g, g.outputs))) out.push_back(t);
    return out;
  };
  if (v.graphs.size() > 1) {
    const std::vector<const TensorLike*> reference = NPU_TRY(inner_tensors(inner));
    InterfaceLookahead ahead(v.graphs);
    ahead.start(1);
    for (std::size_t g = 1; g < v.graphs.size(); ++g) {
      const Graph& other = v.graphs[g];
      ahead.before(static_cast<std::ptrdiff_t>(g));
      // Both counts are compared before the joined lists are. Two inputs with one output and one
      // input with two outputs both give three tensors, and would otherwise be matched across
      // roles.
      NPU_ENSURE_EQ(inner.inputs.size(), other.inputs.size(), "inner.inputs.len()", "other.inputs.len()");
      NPU_ENSURE_EQ(inner.outputs.size(), other.outputs.size(), "inner.outputs.len()", "other.outputs.len()");
      const std::vector<const TensorLike*> others = NPU_TRY(inner_tensors(other));
      for (std::size_t k = 0; k < reference.size(); ++k) {
        // The tensors are compared by value. Their indices may differ from graph to graph, because
        // each graph looks them up in its own map.
        NPU_ENSURE_EQ(*reference[k], *others[k], "inner[*inner_tensor]", "other[*other_tensor]");
      }
    }
  }
  // From here on the first graph speaks for all of them, as their interface tensors were found
  // equal. The equal counts also allow one index to walk the operation's tensors and the body's
  // lists together below.
  NPU_ENSURE_EQ(inputs.size(), inner.inputs.size(), "inputs.len()", "inner.inputs.len()");
  NPU_ENSURE_EQ(outputs.size(), inner.outputs.size(), "outputs.len()", "inner.outputs.len()");
  // Has to run before `paired`, which knows these two shape kinds only and would compare no shape
  // at all for another one.
  const auto split_kind = [](const TensorLike* t) -> base::Result<void> {
    NPU_ENSURE(t->shape.is<sk::SplitShape>() || t->shape.is<sk::SplitDramShape>(),
               "tensor.shape.is_split() || tensor.shape.is_split_dram()");
    return {};
  };
  for (const TensorLike* t : inputs) NPU_TRY(split_kind(t));
  for (const TensorLike* t : outputs) NPU_TRY(split_kind(t));
  // Ties one tensor of the operation to its counterpart in the body: the layout inside the split
  // must equal the body tensor's own shape, as a buffer shape or as a DRAM shape depending on the
  // kind, and the element types must match.
  const auto paired = [&](const TensorLike& tensor, TensorIndex inner_index) -> base::Result<void> {
    const TensorLike* body = NPU_TRY(inner.tensors.try_get(inner_index));
    if (const auto* split = tensor.shape.record_if<shape::SplitShape>()) {
      NPU_ENSURE_EQ(split->inner, NPU_TRY(shape::to_buffer_shape(body->shape)), "split_shape.inner()",
                    "&inner[*inner_index].shape.to_buffer_shape()?");
    } else if (const auto* dram = tensor.shape.record_if<shape::SplitDramShape>()) {
      NPU_ENSURE_EQ(dram->inner, *NPU_TRY(shape::as_dram(body->shape)), "split_dram_shape.inner()",
                    "inner[*inner_index].shape.as_dram()?");
    }
    NPU_ENSURE_EQ(tensor.element_type, body->element_type, "tensor.element_type",
                  "inner[*inner_index].element_type");
    return {};
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) NPU_TRY(paired(*inputs[i], inner.inputs[i]));
  for (std::size_t i = 0; i < outputs.size(); ++i) NPU_TRY(paired(*outputs[i], inner.outputs[i]));
  // The positions are copied and sorted so that repeats become neighbours: 2, 0, 2 turns into 0,
  // 2, 2 and fails. The order of `input_broadcasts` itself does not matter and is left as it is.
  std::vector<std::uint64_t> positions;
  positions.reserve(v.input_broadcasts.size());
  for (const auto& entry : v.input_broadcasts) positions.push_back(entry.first);
  std::sort(positions.begin(), positions.end());
  NPU_ENSURE(std::adjacent_find(positions.begin(), positions.end()) == positions.end(),
             "input_broadcasts.iter().map(|(input, _)| input).all_unique()");
  for (const auto& [input, broadcast] : v.input_broadcasts) {
    NPU_ENSURE(input < inputs.size(), "*input < inputs.len()");
    // Together with the next rule this demands strictly ascending axes: 0, 2 passes, 2, 0 fails
    // here and 1, 1 fails there. The neighbour test finds all repeats only because the order was
    // checked first.
    NPU_ENSURE(std::is_sorted(broadcast.begin(), broadcast.end()), "broadcast.is_sorted()");
    NPU_ENSURE(std::adjacent_find(broadcast.begin(), broadcast.end()) == broadcast.end(),
               "broadcast.iter().all_unique()");
    NPU_ENSURE(std::all_of(broadcast.begin(), broadcast.end(),
                           [&](axis::AxisIndex a) { return a.value < output_split.size(); }),
               "broadcast.iter().all(|axis| axis.0 < output_split.len())");
  }
  return {};
}

// The body turns one input piece into several outputs of the same kind, which the operation's
// output gathers along one extra split axis at the end. Since the body outputs are all equal,
// comparing the first with the operation's output covers the rest.
base::Result<void> verify_chain(const split_op::Chain& v, Tensors inputs, Tensors outputs) {
  const Graph& inner = v.inner;
  NPU_TRY(one_input_one_output(inputs, outputs));
  NPU_ENSURE_EQ(inner.inputs.size(), std::size_t{1}, "inner.inputs.len()", "1");
  const std::vector<const TensorLike*> inner_outputs = NPU_TRY(interface_tensors(inner, inner.outputs));
  // The lambda returns a reference, so whole tensors are compared by value without being copied.
  // No outputs at all pass this rule and are caught further down.
  NPU_ENSURE(all_equal_by(inner_outputs, [](const TensorLike* t) -> const TensorLike& { return *t; }),
             "inner.outputs.iter().map(|t| &inner[*t]).all_equal()");
  const shape::SplitShape* input_shape = NPU_TRY(shape::as_split(inputs[0]->shape));
  std::vector<std::uint64_t> split_sizes = sizes_of(input_shape->split.inner);
  // The number of body outputs becomes the last split axis: input split sizes 4, 2 with three body
  // outputs require an output split of 4, 2, 3.
  split_sizes.push_back(inner.outputs.size());
  const shape::SplitShape* output_shape = NPU_TRY(shape::as_split(outputs[0]->shape));
  NPU_ENSURE_EQ(split_sizes, sizes_of(output_shape->split.inner), "split_sizes",
                "outputs[0].shape.as_split()?.split.to_sizes()");
  const TensorLike* inner_input = NPU_TRY(inner.tensors.try_get(inner.inputs[0]));
  NPU_ENSURE_EQ(input_shape->inner, NPU_TRY(shape::to_buffer_shape(inner_input->shape)),
                "inputs[0].shape.as_split()?.inner()", "&inner[inner.inputs[0]].shape.to_buffer_shape()?");
  NPU_ENSURE_EQ(inputs[0]->element_type, inner_input->element_type, "inputs[0].element_type",
                "inner[inner.inputs[0]].element_type");
  // The split sizes agree with no body outputs only when the output's last
  // split axis is empty; there is no output to compare then.
  NPU_ENSURE(!inner_outputs.empty(), "!inner.outputs.is_empty()");
  const TensorLike* inner_output = inner_outputs.front();
  NPU_ENSURE_EQ(output_shape->inner, NPU_TRY(shape::to_buffer_shape(inner_output->shape)),
                "outputs[0].shape.as_split()?.inner()", "&inner[inner.outputs[0]].shape.to_buffer_shape()?");
  NPU_ENSURE_EQ(outputs[0]->element_type, inner_output->element_type, "outputs[0].element_type",
                "inner[inner.outputs[0]].element_type");
  return {};
}

// An axis of size 1 does not change the number of pieces, so splits of 4, 1, 2 and 4, 2 come out
// alike when their other axes agree. Tags are kept, unlike in `sizes_of`.
std::vector<axis::TaggedAxis> without_unit_axes(const shape::TaggedShape& split) {
  std::vector<axis::TaggedAxis> out;
  for (const auto& a : split.inner) {
    if (a.size != 1) out.push_back(a);
  }
  return out;
}

// Checks the two splits against each other, then the body's layouts and element types against the
// operation's. `Group` ends there; `Fold` also needs a body with two inputs and the same layout
// and element type on both sides.
base::Result<void> verify_contraction(const split_op::Contraction& v, Tensors inputs, Tensors outputs) {
  const Graph& inner = v.inner;
  NPU_TRY(one_input_one_output(inputs, outputs));
  NPU_ENSURE_EQ(inner.outputs.size(), std::size_t{1}, "inner.outputs.len()", "1");
  if (v.mode == ContractionMode::Fold) NPU_ENSURE_EQ(inner.inputs.size(), std::size_t{2}, "inner.inputs.len()", "2");
  const shape::SplitShape& input_shape = *NPU_TRY(shape::as_split(inputs[0]->shape));
  const shape::SplitShape& output_shape = *NPU_TRY(shape::as_split(outputs[0]->shape));
  std::vector<axis::TaggedAxis> input_split = without_unit_axes(input_shape.split);
  const std::vector<axis::TaggedAxis> output_split = without_unit_axes(output_shape.split);
  // Cuts the input's axes along the output's, so that one coarse input axis can be compared with
  // several finer output axes. The output's axes are not cut.
  refine_split_axes(input_split, output_split);
  // Just the leading axes that both lists have are compared, tags included: with three axes
  // against two, the third is not looked at. The smaller length also keeps `std::equal` within
  // both lists.
  const std::size_t common = std::min(input_split.size(), output_split.size());
  NPU_ENSURE(std::equal(input_split.begin(), input_split.begin() + static_cast<std::ptrdiff_t>(common),
                        output_split.begin()),
             "input_shape.split.iter().zip(output_shape.split.iter()).all(|(a, b)| a == b)");
  const std::vector<const TensorLike*> inner_inputs = NPU_TRY(interface_tensors(inner, inner.inputs));
  const std::vector<const TensorLike*> inner_outputs = NPU_TRY(interface_tensors(inner, inner.outputs));
  const std::vector<shape::BufferShape> inner_input_shapes = NPU_TRY(tensor::try_buffer_shapes(inner.tensors, inner.inputs));
  // `front()` relies on the body having exactly one output, as checked at the start.
  const shape::BufferShape inner_output_shape = NPU_TRY(shape::to_buffer_shape(inner_outputs.front()->shape));
  // Each body input must have the layout of one piece of the operation's input. For `Group` the
  // number of body inputs is open, and none at all passes.
  NPU_ENSURE(std::all_of(inner_input_shapes.begin(), inner_input_shapes.end(),
                         [&](const shape::BufferShape& s) { return s == input_shape.inner; }),
             "once(input_shape.inner()).chain(inner_input_shapes.iter()).all_equal()");
  NPU_ENSURE_EQ(output_shape.inner, inner_output_shape, "output_shape.inner()", "&inner_output_shape");
  const auto same_type_as = [](const TensorLike* first, const std::vector<const TensorLike*>& rest) {
    return std::all_of(rest.begin(), rest.end(),
                       [&](const TensorLike* t) { return t->element_type == first->element_type; });
  };
  NPU_ENSURE(same_type_as(inputs[0], inner_inputs),
             "once(inputs[0].element_type).chain(inner.inputs.iter().map(|t| inner[*t].element_type)).all_equal()");
  NPU_ENSURE(same_type_as(outputs[0], inner_outputs),
             "once(outputs[0].element_type).chain(inner.outputs.iter().map(|t| inner[*t].element_type)).all_equal()");
  // A `Group` body may change the layout and the element type between input and output, so the two
  // rules below are for `Fold` alone.
  if (v.mode == ContractionMode::Group) return {};
  NPU_ENSURE_EQ(input_shape.inner, output_shape.inner, "input_shape.inner()", "output_shape.inner()");
  NPU_ENSURE_EQ(inputs[0]->element_type, outputs[0]->element_type, "inputs[0].element_type",
                "outputs[0].element_type");
  return {};
}

// The number of pieces and the aligned volume of a piece must each stay the same; one cannot be
// traded for the other. Four pieces of volume 8 do not become two of volume 16, although both hold
// 32. How the axes are arranged within either part is free.
base::Result<void> verify_reshape(Tensors inputs, Tensors outputs) {
  NPU_TRY(one_input_one_output(inputs, outputs));
  NPU_ENSURE_EQ(inputs[0]->element_type, outputs[0]->element_type, "inputs[0].element_type",
                "outputs[0].element_type");
  const shape::SplitShape& input_shape = *NPU_TRY(shape::as_split(inputs[0]->shape));
  const shape::SplitShape& output_shape = *NPU_TRY(shape::as_split(outputs[0]->shape));
  NPU_ENSURE_EQ(NPU_TRY(split_volume(input_shape, "input_shape.split().volume()")),
                NPU_TRY(split_volume(output_shape, "output_shape.split().volume()")), "input_shape.split().volume()",
                "output_shape.split().volume()");
  NPU_ENSURE_EQ(shape::buffer_shape::aligned_volume(input_shape.inner),
                shape::buffer_shape::aligned_volume(output_shape.inner), "input_shape.inner().volume()",
                "output_shape.inner().volume()");
  return {};
}

// The texts of the rules that `Split` and `Join` share, the one splitting a
// tensor into pieces, the other gathering them.
struct PieceRules {
  std::string_view count;       // the number of pieces
  std::string_view volume;      // the split volume of the whole
  std::string_view same_type;   // the element types all equal
  std::string_view inner;       // the whole's piece layout
  std::string_view piece;       // a piece's buffer shape
};

// Serves both directions: `whole` is the split tensor and `pieces` the tensors on the other side.
// A whole split 2 by 3 needs six pieces, and one with a split axis of size 0 needs none. The
// pieces must all have the whole's inner layout and element type; `rules` supplies just the texts
// of the reports.
base::Result<void> verify_pieces(const TensorLike& whole, Tensors pieces, const PieceRules& rules) {
  const shape::SplitShape& shape = *NPU_TRY(shape::as_split(whole.shape));
  NPU_ENSURE_EQ(std::uint64_t{pieces.size()}, NPU_TRY(split_volume(shape, rules.volume)), rules.count, rules.volume);
  NPU_ENSURE(std::all_of(pieces.begin(), pieces.end(),
                         [&](const TensorLike* t) { return t->element_type == whole.element_type; }),
             rules.same_type);
  for (const TensorLike* piece : pieces) {
    NPU_ENSURE_EQ(shape.inner, NPU_TRY(shape::to_buffer_shape(piece->shape)), rules.inner, rules.piece);
  }
  return {};
}

base::Result<void> verify_split(Tensors inputs, Tensors outputs) {
  NPU_TRY(one_input(inputs));
  // The texts fill `PieceRules` by position: count, volume, same type, inner, piece. Reordering
  // its members would mix up the reports without an error from the compiler.
  return verify_pieces(*inputs[0], outputs,
                       {"outputs.len()", "input_shape.split().volume()",
                        "once(inputs[0].element_type).chain(outputs.iter().map(|t| t.element_type)).all_equal()",
                        "input_shape.inner()", "&output.shape.to_buffer_shape()?"});
}

base::Result<void> verify_join(Tensors inputs, Tensors outputs) {
  NPU_TRY(one_output(outputs));
  // The mirror of `verify_split`: the single output is the whole and the inputs are the pieces.
  return verify_pieces(*outputs[0], inputs,
                       {"inputs.len()", "output_shape.split().volume()",
                        "inputs.iter().map(|t| t.element_type).chain(once(outputs[0].element_type)).all_equal()",
                        "output_shape.inner()", "&input.shape.to_buffer_shape()?"});
}

// The volumes of the pieces each tiled input feeds one iteration, for as
// many inputs as there are position lists.
base::Result<std::vector<std::uint64_t>> tile_volumes(Tensors inputs, const shape::TaggedShape& loop,
                                                      const std::vector<std::vector<std::uint64_t>>& tiled) {
  // Lists beyond the last input are ignored, and inputs beyond the last list get no volume. A
  // caller therefore has to check an index against the size of the result before using it.
  const std::size_t n = std::min(inputs.size(), tiled.size());
  std::vector<std::uint64_t> tiles;
  tiles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) tiles.push_back(NPU_TRY(loop_tile_volume(*inputs[i], loop.inner, tiled[i])));
  return tiles;
}

// Walks the steps in order and checks each body input against its source, either an input of the
// operation or the output of an earlier step. The last step's output, taken once per iteration,
// must then make up the operation's output.
base::Result<void> verify_seq(const split_op::Seq& v, Tensors inputs, Tensors outputs) {
  const std::vector<std::uint64_t> tiles = NPU_TRY(tile_volumes(inputs, v.outer_loop, v.tiled_loop_indices));
  NPU_ENSURE(!v.inner.empty(), "!inner.is_empty()");
  // The output tensor of each step so far, read in its own graph.
  std::vector<const TensorLike*> produced;
  produced.reserve(v.inner.size());
  // Gives the first steps the levels that earlier rounds of the loop would have asked for. From
  // then on the loop keeps the distances: step 3 has its blocks asked for at step 0, its records
  // at step 1 and its axis lists at step 2.
  for (std::size_t s = 0; s < v.inner.size() && s < 3; ++s) prefetch_step_blocks(v.inner[s].inner);
  for (std::size_t s = 0; s < v.inner.size() && s < 2; ++s) prefetch_step_records(v.inner[s].inner);
  for (std::size_t s = 0; s < v.inner.size(); ++s) {
    const GraphWithSource& step = v.inner[s];
    const Graph& inner = step.inner;
    if (s + 3 < v.inner.size()) prefetch_step_blocks(v.inner[s + 3].inner);
    if (s + 2 < v.inner.size()) prefetch_step_records(v.inner[s + 2].inner);
    if (s + 1 < v.inner.size()) prefetch_step_axes(v.inner[s + 1].inner);
    // Comes before the tensors are read, because `get` below relies on the interface indices being
    // present in the map.
    NPU_TRY(inner.validate());
    if (inner.outputs.size() != 1) NPU_BAIL("multi-outputs is not yet supported");
    NPU_ENSURE_EQ(inner.inputs.size(), step.sources.size(), "inner.inputs.len()", "sources.len()");
    for (std::size_t i = 0; i < step.sources.size(); ++i) {
      const GraphSource& source = step.sources[i];
      std::uint64_t expected_volume = 0;
      const element::ElementType* expected_type = nullptr;
      if (const auto* external = source.get_if<base::Newtype<"External", std::uint64_t>>()) {
        const std::uint64_t k = external->value;
        // Two separate limits: the input must exist, and it must have a list of tiled positions,
        // since without one there is no tile volume to compare with.
        if (k >= inputs.size()) NPU_BAIL("{}-th external input is not defined", k);
        if (k >= tiles.size()) NPU_BAIL("{}-th external input has no tiled loop indices", k);
        expected_volume = tiles[k];
        expected_type = &inputs[k]->element_type;
      } else {
        const std::uint64_t k = source.get<base::Newtype<"Internal", std::uint64_t>>().value;
        // Each finished step has added one tensor, so at step 2 the internal sources 0 and 1 are
        // valid. A step that names itself or a later step fails here.
        if (k >= produced.size()) NPU_BAIL("{}-th internal input is not defined", k);
        // An earlier step's output already belongs to a single iteration, so its full volume is
        // expected, whereas an external input was divided by its iterations in `tile_volumes`.
        expected_volume = NPU_TRY(shape::try_volume(produced[k]->shape));
        expected_type = &produced[k]->element_type;
      }
      // The graph passed validation: its inputs are in its tensor map.
      const TensorIndex t = inner.inputs[i];
      const TensorLike& tensor = inner.tensors.get(t);
      // Volume and element type decide, not the layout: a body input may arrange the same number
      // of elements along other axes than its source.
      if (NPU_TRY(shape::try_volume(tensor.shape)) != expected_volume || !(tensor.element_type == *expected_type)) {
        NPU_BAIL("inner tensor (T#{}) should be compatible to source({})", t.value,
                 GraphSource::variant_names[source.index()]);
      }
    }
    produced.push_back(&inner.tensors.get(inner.outputs[0]));
  }
  if (outputs.size() != 1) NPU_BAIL("multi-outputs is not yet supported");
  const shape::TaggedShape output_split = NPU_TRY(shape::split_tactic(outputs[0]->shape));
  // The output must be split exactly as the loop runs, in the same order: a loop of 4, 2 needs
  // split sizes 4, 2 and not 2, 4 or 8. Tags are not compared.
  NPU_ENSURE_EQ_MSG(sizes_of(output_split.inner), sizes_of(v.outer_loop.inner),
                    "outputs[0].shape.split_tactic()?.to_sizes()", "outer_loop.to_sizes()",
                    "split tactic should be compatible to loop for output tensor");
  // There is at least one entry, because the step list is not empty and a step that passes adds
  // one.
  const TensorLike& last = *produced.back();
  const std::uint64_t output_volume = NPU_TRY(shape::try_volume(outputs[0]->shape));
  const std::uint64_t last_volume = NPU_TRY(shape::try_volume(last.shape));
  // last's volume times the loop's, exactly: none only beyond 64 bits.
  std::optional<std::uint64_t> expected = 0;
  // With a last volume of 0 the expected volume is 0 even if the loop's own product passes 64
  // bits, so the multiplication is skipped. Otherwise a last volume of 24 and a loop of 4, 2
  // expect 24 * 8 = 192.
  if (last_volume != 0) {
    const auto loop_volume = checked_volume(v.outer_loop.inner);
    expected = loop_volume ? base::checked_mul(last_volume, *loop_volume) : std::nullopt;
  }
  if (!expected || *expected != output_volume || !(last.element_type == outputs[0]->element_type)) {
    NPU_BAIL("output of loop body should be compatible to output");
  }
  return {};
}

// The first `g` inputs are tiled over the loop and the remaining ones are the accumulators'
// initial values. The body takes all of them and returns one output per accumulator: five inputs
// with two tiled lists leave three accumulators, so the body needs five inputs and three outputs.
base::Result<void> verify_fold(const split_op::Fold& v, Tensors inputs, Tensors outputs) {
  const Graph& inner = v.inner;
  const std::size_t g = v.tiled_loop_indices.size();
  // Must come before `subspan`, which has undefined behaviour for an offset past the end. It also
  // guarantees that `tiles` gets one entry for each of the first `g` inputs.
  NPU_ENSURE(g <= inputs.size(), "tiled_loop_indices.len() <= inputs.len()");
  const Tensors initial_tensors = inputs.subspan(g);
  for (const TensorLike* t : initial_tensors) {
    // `is_lowered_shape` does not answer for a DRAM shape.
    const bool lowered = !t->shape.is<sk::DramShape>() && !t->shape.is<sk::SplitShape>() &&
                         shape::is_lowered_shape(t->shape);
    if (!lowered) NPU_BAIL("accumulating tensor should be lowered shape");
  }
  const std::vector<std::uint64_t> tiles = NPU_TRY(tile_volumes(inputs, v.fold_loop, v.tiled_loop_indices));
  NPU_TRY(inner.validate());
  NPU_ENSURE_EQ(inner.inputs.size(), inputs.size(), "inner.inputs().len()", "inputs.len()");
  NPU_ENSURE_EQ(inner.outputs.size(), initial_tensors.size(), "inner.outputs().len()", "initial_tensors.len()");
  // The body passed validation: its interface tensors are in its map.
  for (std::size_t j = 0; j < inner.inputs.size(); ++j) {
    const TensorLike& body = inner.tensors.get(inner.inputs[j]);
    // A tiled input enters the body one tile at a time, an accumulator with its full volume in
    // each iteration.
    const std::uint64_t expected = j < g ? tiles[j] : NPU_TRY(shape::try_volume(inputs[j]->shape));
    if (NPU_TRY(shape::try_volume(body.shape)) != expected || !(body.element_type == inputs[j]->element_type)) {
      NPU_BAIL("inputs of fold body should be compatible to given input");
    }
  }
  NPU_ENSURE_EQ(outputs.size(), inner.outputs.size(), "outputs.len()", "inner.outputs().len()");
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    const TensorLike& body = inner.tensors.get(inner.outputs[j]);
    // The volumes are compared directly, without the loop's factor that `verify_seq` applies: a
    // fold hands out its final accumulators, not one piece per iteration.
    if (NPU_TRY(shape::try_volume(body.shape)) != NPU_TRY(shape::try_volume(outputs[j]->shape)) ||
        !(body.element_type == outputs[j]->element_type)) {
      NPU_BAIL("outputs of fold body should be compatible to given output");
    }
  }
  return {};
}

}  // namespace

// Changes `first` in place: for each axis of `second`, the first axis that can be carved by it is
// replaced with the resulting pieces, and an axis that carves nothing leaves the list alone. Later
// axes see the pieces made by earlier ones. `second` must not view `first`, whose elements move
// during the call.
void refine_split_axes(std::vector<axis::TaggedAxis>& first, std::span<const axis::TaggedAxis> second) {
  for (const axis::TaggedAxis& o : second) {
    for (std::size_t i = 0; i < first.size(); ++i) {
      std::optional<std::vector<axis::TaggedAxis>> pieces = first[i].carve(o);
      if (!pieces) continue;
      // `o` is put back beside the pieces that `carve` returned, so two pieces and `o` make three
      // axes. An `o` of size 1 is left out, as `verify_contraction` compares lists without unit
      // axes.
      if (o.size != 1) pieces->push_back(o);
      // Every axis here carries a `LabelStride` tag.
      std::stable_sort(pieces->begin(), pieces->end(), [](const axis::TaggedAxis& a, const axis::TaggedAxis& b) {
        return a.tag.stride() < b.tag.stride();
      });
      // The pieces take the place of the axis they came from, so its neighbours keep their order.
      // If there are no pieces, the axis simply disappears. Leaving the inner loop afterwards
      // means that one `o` carves at most one axis.
      first.erase(first.begin() + static_cast<std::ptrdiff_t>(i));
      first.insert(first.begin() + static_cast<std::ptrdiff_t>(i), pieces->begin(), pieces->end());
      break;
    }
  }
}

// Gives the share of the tensor's volume that belongs to one iteration. The loop axes at the
// positions in `tiled` are left out; the remaining ones must match the tensor's leading split
// sizes. For a loop of 4, 5 with position 1 listed and a tensor split 4, 3 of volume 96, the axis
// of size 4 remains and the result is 96 / 4 = 24.
base::Result<std::uint64_t> loop_tile_volume(const tensor::TensorLike& tensor, std::span<const axis::TaggedAxis> loop,
                                             std::span<const std::uint64_t> tiled) {
  const shape::TaggedShape t = NPU_TRY(shape::split_tactic(tensor.shape));
  std::vector<bool> left_out(loop.size(), false);
  for (std::uint64_t position : tiled) {
    // Positions past the end of the loop are ignored, and a repeated position sets the same flag
    // again, so neither shifts the other axes.
    if (position < loop.size()) left_out[position] = true;
  }
  shape::TaggedShape l;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    if (!left_out[i]) l.inner.push_back(loop[i]);
  }
  // The length test must come first, as `std::equal` would otherwise read past the tensor's axes.
  // Sizes alone are compared, so tags may differ. If no loop axis remains, the comparison holds
  // trivially and the tensor counts whole.
  const bool leads = t.inner.size() >= l.inner.size() &&
                     std::equal(l.inner.begin(), l.inner.end(), t.inner.begin(),
                                [](const axis::TaggedAxis& a, const axis::TaggedAxis& b) { return a.size == b.size; });
  if (!leads) NPU_BAIL("loop for tensor({}) should contain loop for operation({})", loop_text(t), loop_text(l));
  const auto iterations = checked_volume(l.inner);
  if (!iterations) NPU_BAIL("the volume of loop for operation({}) does not fit 64 bits", loop_text(l));
  // Keeps the division below from dividing by zero; one remaining axis of size 0 is enough to make
  // the product 0.
  if (*iterations == 0) NPU_BAIL("loop for operation({}) should have no axis of size 0", loop_text(l));
  return NPU_TRY(shape::try_volume(tensor.shape)) / *iterations;
}

// Hands the tensors to the rules of the active variant; the pointers must not be null, because the
// rules dereference them. A new variant needs its own line here, since without one the lambda
// would reach its end with no value to return. `Reshape`, `Split` and `Join` are judged by the
// tensors alone.
base::Result<void> SplitOperation::verify(std::span<const tensor::TensorLike* const> inputs,
                                          std::span<const tensor::TensorLike* const> outputs) const {
  return visit([&](const auto& v) -> base::Result<void> {
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<V, split_op::Repeat>) return verify_repeat(v, inputs, outputs);
    if constexpr (std::is_same_v<V, split_op::Chain>) return verify_chain(v, inputs, outputs);
    if constexpr (std::is_same_v<V, split_op::Contraction>) return verify_contraction(v, inputs, outputs);
    if constexpr (std::is_same_v<V, split_op::Reshape>) return verify_reshape(inputs, outputs);
    if constexpr (std::is_same_v<V, split_op::Split>) return verify_split(inputs, outputs);
    if constexpr (std::is_same_v<V, split_op::Join>) return verify_join(inputs, outputs);
    if constexpr (std::is_same_v<V, split_op::Seq>) return verify_seq(v, inputs, outputs);
    if constexpr (std::is_same_v<V, split_op::Fold>) return verify_fold(v, inputs, outputs);
  });
}

}  // namespace npu::ir
