// The per-cluster DFG: operator import, the in-place rewrite, the tensors the
// operators use, the graph, pruning and validation.
#include "npu/importer/cluster_dfg.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/log.hpp"
#include "npu/importer/arguments.hpp"
#include "npu/importer/node_import.hpp"
#include "npu/ir/pretty_print.hpp"
#include "references.hpp"

namespace npu::importer {

namespace {

namespace ops = aten::ops;

// The tensors every operator reads or writes, ascending, each once.
std::vector<TensorIndex> operator_tensors(const std::vector<ir::Operator>& operators) {
  std::vector<TensorIndex> out;
  for (const ir::Operator& op : operators) {
    // Indices are gathered here with repeats, since one tensor is often the output of one operator
    // and the input of several others.
    op.option.append_inputs(out);
    op.option.append_outputs(out);
  }
  // std::unique drops equal neighbours only, so the sort has to come first: 5, 2, 5 becomes 2, 5,
  // 5 and then 2, 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The registered output 0 of every named node, in order.
base::Result<std::vector<TensorIndex>> outputs_zero(const ImportContext& context, const NameSet& names) {
  std::vector<TensorIndex> out;
  out.reserve(names.size());
  // The result lines up with the iteration order of the set, which cluster_graph relies on when it
  // pairs output bindings with these tensors. The first name without a registered output ends the
  // whole call with its error.
  for (const std::string& name : names) out.push_back(NPU_TRY(tensor_of_output(context, name, 0)));
  return out;
}

// Guards the positional reads of inputs[0], inputs[1] and outputs[0] in the in-place rewrite,
// which index the vectors without a check of their own.
base::Result<void> check_operands(const ir::kinds::Aten& aten, std::size_t inputs, std::string_view what) {
  if (aten.inputs.size() < inputs || aten.outputs.empty())
    NPU_BAIL("{} needs {} inputs and an output, has {} and {}", what, inputs, aten.inputs.size(), aten.outputs.size());
  return {};
}

}  // namespace

// Puts b into the group of a and points the whole group at q, or at b when no q is given. After
// record(1, 2, none) both 1 and 2 resolve to 2; after a further record(2, 3, none) 1, 2 and 3
// resolve to 3. Calls must follow execution order, because the latest one decides the target.
void AliasTracker::record(TensorIndex a, TensorIndex b, std::optional<TensorIndex> q) {
  std::size_t group = 0;
  if (auto it = group_of_.find(a); it != group_of_.end()) {
    group = it->second;
  } else {
    // The group number is the slot about to be pushed, so the size is read before push_back. The
    // value a stored there is a placeholder that the last line of the method overwrites.
    group = target_.size();
    target_.push_back(a);
    group_of_.emplace(a, group);
  }
  // A b that already sat in another group moves to this one; the other members of its old group
  // stay where they are.
  group_of_.insert_or_assign(b, group);
  // Members hold a group number instead of a target, so this single write redirects each of them.
  target_[group] = q.value_or(b);
}

// Returns nothing for a tensor that was never recorded. The lookup takes one step and does not
// resolve the target again: after record(1, 2, 7) and record(7, 8, none), 1 still gives 7, the
// value that was copied, not the later 8.
std::optional<TensorIndex> AliasTracker::replacement(TensorIndex t) const {
  auto it = group_of_.find(t);
  if (it == group_of_.end()) return std::nullopt;
  return target_[it->second];
}

NameSet cluster_output_names(const fx::Graph& graph, const ClusteredNode& cluster) {
  NameSet out;
  for (const std::string& consumer : cluster.consumers) {
    const fx::Node* node = graph.node(consumer);
    if (node == nullptr) continue;  // a consumer outside the graph refers to nothing here
    // A consumer may also refer to nodes outside this cluster, so membership is tested for each
    // reference. A node read by two consumers is entered once.
    detail::for_each_node_reference(*node, [&](const std::string& r) {
      if (cluster.node_names.contains(r) && !out.contains(r)) out.insert(r);
    });
  }
  return out;
}

// Operators come out in the order of node_names, and the alias rewrite in build_cluster_dfg
// depends on that order. The reserved size is a guess, as a call may append more or fewer
// operators than one.
base::Result<std::vector<ir::Operator>> import_cluster_operators(const fx::Graph& graph, const ClusteredNode& cluster,
                                                                 ImportContext& context) {
  std::vector<ir::Operator> out;
  out.reserve(cluster.node_names.size());
  for (const std::string& name : cluster.node_names) {
    const fx::Node* node = graph.node(name);
    if (node == nullptr) NPU_BAIL("Failed to get node: {}", name);
    // An attribute node computes nothing and yields no operator. Any other kind apart from a
    // function call fails the whole cluster.
    if (node->op == fx::Op::GetAttr) continue;
    if (node->op != fx::Op::CallFunction) NPU_BAIL("Support only CallFunction node");
    NPU_TRY(append_call_operators(*node, name, context, out));
  }
  return out;
}

// Turns an in-place operator into its functional form and returns false when the operator is to be
// dropped. The tracker carries the aliases from one call to the next, so operators must be passed
// in execution order.
base::Result<bool> rewrite_inplace_operator(ir::Operator& op, AliasTracker& tracker,
                                            const tensor::TensorMap& tensors) {
  // Inputs are redirected before this operator records its own write, so it reads the value left
  // by earlier writes. For add_(1, x) giving 2 and then add_(1, y) giving 3, the second reads 2,
  // and afterwards 1, 2 and 3 all resolve to 3.
  op.option.for_each_input_slot([&](ir::TensorSlot<true> slot) {
    if (auto r = tracker.replacement(slot.get())) slot.set(*r);
  });

  auto* aten = op.option.get_if<ir::kinds::Aten>();
  if (aten == nullptr) return true;
  aten::AtenOperator& inner = *aten->inner;
  if (const auto* add = inner.get_if<ops::Add_Tensor>()) {
    NPU_TRY(check_operands(*aten, 2, "aten::add_.Tensor"));
    tracker.record(aten->inputs[0], aten->outputs[0], std::nullopt);
    // The add pointer looks into inner. The new operator is built in full, alpha included, before
    // the assignment replaces what add points to.
    inner = aten::AtenOperator(ops::AddTensor{add->alpha});
    return true;
  }
  if (const auto* copy = inner.get_if<ops::Copy_>()) {
    NPU_TRY(check_operands(*aten, 2, "aten::copy_"));
    const TensorIndex destination = aten->inputs[0];
    const TensorIndex result = aten->outputs[0];
    // The source has already been redirected above, so a copy of a copy resolves to the first
    // source.
    const TensorIndex source = aten->inputs[1];
    const tensor::TensorLike* d = NPU_TRY(tensors.try_get(destination));
    const tensor::TensorLike* s = NPU_TRY(tensors.try_get(source));
    // With equal type and shape the copy would only repeat its source, so later readers of the
    // destination or the result go to the source and the operator disappears. Otherwise it
    // converts or broadcasts, and has to stay as a functional copy with its own result.
    if (d->element_type == s->element_type && d->shape == s->shape) {
      tracker.record(destination, result, source);
      return false;
    }
    tracker.record(destination, result, std::nullopt);
    inner = aten::AtenOperator(ops::Copy{copy->non_blocking});
    return true;
  }
  return true;
}

// An IndexPut result that nobody reads would be removed as dead, so its first output is made a
// hidden output before the removal. Hidden outputs that turn out to have a reader are released
// afterwards.
void prune_cluster_graph(ir::Graph& graph) {
  std::vector<TensorIndex> keep = graph.all_outputs();
  // Sorted for the binary search below, which keeps a tensor that is already an output from being
  // added again.
  std::sort(keep.begin(), keep.end());
  std::vector<TensorIndex> selected;
  for (const auto& [index, op] : graph.operators.operators()) {
    const auto* aten = op.option.get_if<ir::kinds::Aten>();
    // The model-rewriter ValidCount is kept the same way once that kind can be made.
    if (aten != nullptr && aten->inner->is<ops::IndexPut>() && !aten->outputs.empty())
      selected.push_back(aten->outputs.front());
  }
  for (TensorIndex t : selected)
    if (!std::binary_search(keep.begin(), keep.end(), t)) (void)graph.add_hidden_output(t);
  (void)graph.remove_dead_operators();
  // A copy, because remove_hidden_output changes the list that the loop would otherwise be
  // walking.
  const std::vector<TensorIndex> hidden = graph.hidden_outputs;
  for (TensorIndex t : hidden)
    if (graph.first_consumer(t)) graph.remove_hidden_output(t);
}

base::Result<ir::Graph> build_cluster_dfg(const fx::Graph& graph, const ClusteredNode& cluster,
                                          ImportContext& context) {
  return build_cluster_dfg(graph, cluster, cluster_output_names(graph, cluster), context);
}

// With ContextTensors::Take the tensors leave the context, so a later build that needs one of them
// would fail. Use it for the last build on a context.
base::Result<ir::Graph> build_cluster_dfg(const fx::Graph& graph, const ClusteredNode& cluster,
                                          const NameSet& output_names, ImportContext& context, ContextTensors use) {
  if (cluster.kind != ClusterKind::Acceleratable) NPU_BAIL("clustered_node must be Acceleratable");
  NPU_LOG_DEBUG(kImportLogTarget, "Build dfg::Graph from clustered node: {}", base::debug_string(cluster));
  std::vector<ir::Operator> operators = NPU_TRY(import_cluster_operators(graph, cluster, context));

  std::vector<TensorIndex> inputs;
  inputs.reserve(cluster.producers.size());
  for (const std::string& p : cluster.producers) {
    const fx::Node* node = graph.node(p);
    // Attributes are not passed in as graph inputs. A producer that is not in the graph is still
    // looked up in the context, and fails there if it has no tensor.
    if (node != nullptr && node->op == fx::Op::GetAttr) continue;
    inputs.push_back(NPU_TRY(tensor_of_output(context, p, 0)));
  }
  std::vector<TensorIndex> outputs = NPU_TRY(outputs_zero(context, output_names));

  const std::vector<TensorIndex> used = operator_tensors(operators);
  NPU_LOG_DEBUG(kImportLogTarget, "operator tensors: {}", base::debug_string(used));
  tensor::TensorMap tensors;
  if (use == ContextTensors::Take) {
    // Each index is checked before extract, so a missing tensor is reported while the context is
    // still whole.
    for (TensorIndex t : used) (void)NPU_TRY(context.tensors.try_get(t));
    tensors = context.tensors.extract(used);
  } else {
    tensors.reserve(used.size());
    for (TensorIndex t : used) tensors.insert(t, *NPU_TRY(context.tensors.try_get(t)));
  }
  NPU_LOG_DEBUG(kImportLogTarget, "Creating dfg, inputs: {}, outputs: {}, tensors: {}", base::debug_string(inputs),
                base::debug_string(outputs), base::debug_string(tensors));

  // Rewritten where they stand; the copies that disappear close up.
  AliasTracker tracker;
  // Counts the operators kept so far and is also the next slot to fill. For A, copy, B with the
  // copy dropped, B at k = 2 moves to slot 1 and the erase below trims one element.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < operators.size(); ++k) {
    if (!NPU_TRY(rewrite_inplace_operator(operators[k], tracker, tensors))) continue;
    if (kept != k) operators[kept] = std::move(operators[k]);
    ++kept;
  }
  operators.erase(operators.begin() + static_cast<std::ptrdiff_t>(kept), operators.end());
  // Outputs were looked up before the rewrite and may name a tensor that was written in place or
  // whose copy was dropped. This waits for the end of the loop, when the tracker holds the final
  // targets.
  for (TensorIndex& t : outputs)
    if (auto r = tracker.replacement(t)) t = *r;

  ir::Graph g = NPU_TRY(ir::Graph::from_parts(std::move(tensors), std::move(inputs), std::move(outputs),
                                              std::move(operators)));
  // Validation is a function of the graph alone: when pruning removed
  // nothing and left the hidden outputs as they were, the graph is the one
  // `from_parts` validated, and its verdict stands.
  const std::size_t operator_count = g.operators.size();
  const std::size_t tensor_count = g.tensors.size();
  prune_cluster_graph(g);
  const bool pruned = g.operators.size() != operator_count || g.tensors.size() != tensor_count ||
                      !g.hidden_outputs.empty();
  // The text is built only when a sink takes the event.
  NPU_LOG_DEBUG(kImportLogTarget, "to dfg:\n{}", ir::pretty_print(g));
  if (pruned) NPU_TRY(g.validate());
  return g;
}

}  // namespace npu::importer
