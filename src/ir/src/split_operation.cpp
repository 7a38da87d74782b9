// The loop operator's record: its stored form, texts and the graphs it holds.
#include "npu/ir/split_operation.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/operator.hpp"

namespace npu::ir {

std::string loop_text(const shape::TaggedShape& loop) { return base::debug_string(loop.inner); }

namespace split_op {

namespace {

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
      out.push_back(&v.inner);
    }
  });
  return out;
}

}  // namespace

std::vector<const Graph*> SplitOperation::graphs() const { return held_graphs<const SplitOperation, const Graph>(*this); }
std::vector<Graph*> SplitOperation::graphs_mut() { return held_graphs<SplitOperation, Graph>(*this); }

const Graph* SplitOperation::body_graph() const {
  if (const auto* v = get_if<split_op::Repeat>()) return v->graphs.empty() ? nullptr : &v->graphs.front();
  if (const auto* v = get_if<split_op::Seq>()) return v->inner.empty() ? nullptr : &v->inner.front().inner;
  if (const auto* v = get_if<split_op::Chain>()) return &v->inner;
  if (const auto* v = get_if<split_op::Contraction>()) return &v->inner;
  if (const auto* v = get_if<split_op::Fold>()) return &v->inner;
  return nullptr;
}

bool SplitOperation::is_lowered() const {
  for (const Graph* g : graphs()) {
    for (const auto& [index, op] : g->operators.operators()) {
      if (!op.option.is_lowered()) return false;
    }
  }
  return true;
}

}  // namespace npu::ir
