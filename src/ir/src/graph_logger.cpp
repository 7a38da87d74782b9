/*
 * Draws graphs as Graphviz text and gathers the drawings into one dot file. GraphLogger::log asks
 * the graph for a cluster and appends it to text held in a State that several handles may share,
 * under that State's lock. Nothing reaches the disk until flush, or until a handle is destroyed or
 * assigned another State; each such write sends the head, all text so far and the tail. The
 * drawing half first indexes the interface tensors in InterfaceRoles, then write_group_cluster
 * walks the operators and emits their nodes, tensor nodes and edges. A cluster name prefixes every
 * node id, which keeps graphs in one file apart.
 */
#include "npu/ir/graph_logger.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/files.hpp"
#include "npu/base/float_text.hpp"
#include "npu/base/graphviz.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/graphviz.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {
namespace {

constexpr std::string_view kDotHead = "digraph DAG {\nrankdir=TB;\n";
constexpr std::string_view kDotTail = "}\n";

// Writes all of `bytes` to `fd`; the errno of the first failing write, or 0.
int write_whole(int fd, std::span<const char> bytes) {
  // One write may take only part of the bytes, so the loop goes on with the rest: if 4 of 10 bytes
  // are taken, the span shrinks to the last 6. Empty input makes no system call and returns 0.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal that interrupts the call before any byte is written is not a failure; the same
      // span is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

// The dot file of `inner`; nothing at all before the first logged graph.
base::Result<void> write_dot_file(const GraphLoggerInner& inner) {
  // The index counts the graphs logged so far, so a logger that was never used, or is disabled,
  // leaves no empty file or directory behind.
  if (inner.graph_index == 0) return {};
  std::filesystem::path parent = std::filesystem::path(inner.filepath).parent_path();
  // A bare file name such as "graphs.dot" has an empty parent path and needs no directory.
  if (!parent.empty()) {
    // A failure shows at the open below when the directory is really missing.
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  int fd = base::open_for_writing(inner.filepath, 0666);
  if (fd < 0) return base::Unexpected(base::os_error(errno));
  const std::span<const char> text(reinterpret_cast<const char*>(inner.text.data()), inner.text.size());
  // After a failure the later parts are skipped but control still reaches the close, so the
  // descriptor does not leak. The errno is kept in `code` because the close may overwrite the
  // global one.
  int code = write_whole(fd, kDotHead);
  if (code == 0) code = write_whole(fd, text);
  if (code == 0) code = write_whole(fd, kDotTail);
  ::close(fd);
  if (code != 0) return base::Unexpected(base::os_error(code));
  return {};
}

}  // namespace

GraphLogger GraphLogger::new_disabled() { return GraphLogger(std::make_shared<State>()); }

// Touches no file: the path is only stored, and the first write after a logged graph opens it.
GraphLogger GraphLogger::with_filepath(std::string filepath) {
  auto state = std::make_shared<State>();
  state->inner.filepath = std::move(filepath);
  state->inner.enabled = true;
  return GraphLogger(std::move(state));
}

GraphLogger& GraphLogger::operator=(const GraphLogger& other) {
  // Handles on the same State have nothing to exchange, so neither the write nor the switch takes
  // place; this covers self-assignment too.
  if (state_ != other.state_) {
    release();
    state_ = other.state_;
  }
  return *this;
}

GraphLogger& GraphLogger::operator=(GraphLogger&& other) noexcept {
  if (this != &other) {
    // The old State is written out before this handle lets go of it. The source is left with a
    // null state_, which is why the other methods test for null first.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

GraphLogger::~GraphLogger() { release(); }

GraphLogger::State::~State() {
  // The last handle is gone: no one else can hold the lock.
  (void)write_dot_file(inner);
}

// Writes the file but leaves state_ in place; the destructor or the assignment drops it
// afterwards. The guard therefore ends while this handle still keeps the State, and with it the
// mutex, alive. Write errors are discarded here because no caller could receive them; flush is the
// way to see them.
void GraphLogger::release() noexcept {
  if (state_ == nullptr) return;
  std::lock_guard guard(state_->lock);
  (void)write_dot_file(state_->inner);
}

void GraphLogger::log(const Graph& graph, std::string_view label) {
  if (state_ == nullptr) return;
  std::lock_guard guard(state_->lock);
  GraphLoggerInner& inner = state_->inner;
  if (!inner.enabled) return;
  std::string cluster;
  // The index gives each graph its own cluster name, graph0, then graph1 and so on. It goes up
  // only after the text is stored, so numbers and stored clusters stay in step.
  graph.write_graphviz_cluster_into(cluster, fmt::format("graph{}", inner.graph_index), label);
  inner.text.insert(inner.text.end(), cluster.begin(), cluster.end());
  ++inner.graph_index;
}

base::Result<void> GraphLogger::flush() {
  if (state_ == nullptr) return {};
  std::lock_guard guard(state_->lock);
  return write_dot_file(state_->inner);
}

GraphLoggerInner GraphLogger::snapshot() const {
  if (state_ == nullptr) return {};
  std::lock_guard guard(state_->lock);
  // The copy is made while the guard is held, so npu_debug can format it afterwards without
  // blocking other handles.
  return state_->inner;
}

void npu_debug(base::DebugFormatter& f, const GraphLogger& logger) {
  GraphLoggerInner inner = logger.snapshot();
  base::DebugStruct s(f, "GraphLogger");
  s.field("inner", inner);
  s.finish();
}

// -- The drawing ------------------------------------------------------------------

namespace {

using namespace std::string_view_literals;

using tensor::TensorIndex;
using tensor::TensorRole;

// The places of every interface tensor, found in one pass over the three
// lists (what `find_index_positions` answers for one tensor): each position
// goes straight into its tensor's role, in list order.
class InterfaceRoles {
 public:
  // The lists are read in a fixed order, since each loop decides by the kind the earlier ones
  // left. A tensor at input 0 and output 2 ends as InputsAndOutputs with first = [0] and second =
  // [2]; one only at outputs 1 and 3 ends as Outputs with first = [1, 3].
  explicit InterfaceRoles(const Graph& graph) {
    using Kind = TensorRole::Kind;
    const std::vector<TensorIndex>& inputs = graph.inputs.entries();
    const std::vector<TensorIndex>& outputs = graph.outputs.entries();
    const std::vector<TensorIndex>& hidden = graph.hidden_outputs.entries();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      TensorRole& role = roles_[inputs[i]];
      role.kind = Kind::Inputs;
      role.first.push_back(i);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      TensorRole& role = roles_[outputs[i]];
      if (role.kind == Kind::None) role.kind = Kind::Outputs;
      if (role.kind == Kind::Inputs) role.kind = Kind::InputsAndOutputs;
      (role.kind == Kind::Outputs ? role.first : role.second).push_back(i);
    }
    // Hidden-output places count only for a tensor in neither other list.
    for (std::size_t i = 0; i < hidden.size(); ++i) {
      TensorRole& role = roles_[hidden[i]];
      // A tensor already marked by the inputs or outputs keeps its kind, and the next test then
      // drops its hidden position. A repeated hidden tensor passes both times and collects both
      // places.
      if (role.kind == Kind::None) role.kind = Kind::HiddenOutputs;
      if (role.kind == Kind::HiddenOutputs) role.first.push_back(i);
    }
  }
  // The reference points into this object, either at a table entry or at the shared empty role, so
  // it must not outlive the object.
  const TensorRole& of(TensorIndex t) const {
    auto it = roles_.find(t);
    return it == roles_.end() ? none_ : it->second;
  }

 private:
  TensorTable<TensorRole> roles_;
  TensorRole none_;
};

// "<prefix>_<what><n>".
void node_id(std::string& out, std::string_view prefix, std::string_view what, std::uint64_t n) {
  out.assign(prefix);
  out += '_';
  out += what;
  base::append_decimal(out, n);
}

constexpr std::string_view kDeadEdge = " [style=\"dotted\" color=\"gray\"];\n";

void draw_tensor(std::string& out, const tensor::TensorMap& tensors, const InterfaceRoles& roles, TensorIndex t,
                 const TensorColour* colour, std::string_view name) {
  write_tensor_node(TensorNodeInfo{t, tensors.get(t), roles.of(t), colour}, out, name);
}

// Appends the group's cluster to `out`.
base::Result<void> write_group_cluster(std::string& out, const OperatorGroup& group, const tensor::TensorMap& tensors,
                                       const Graph& graph, const InterfaceRoles& roles, const GraphvizNotes* notes,
                                       std::string_view label, std::string_view name,
                                       const TensorColour* tensor_colour, const OperatorColour* operator_colour,
                                       TensorNodeNames* names) {
  // Most of a drawing is its operator nodes and their tensor nodes, some
  // 1.5 kB per operator: room for that, so that a large drawing is not moved.
  out.reserve(out.size() + group.size() * 2048);
  // Both callers pass a string of their own as `out`, so the half-written cluster left by an early
  // error return is dropped with it.
  fmt::format_to(std::back_inserter(out), "subgraph cluster_{} {{\n", name);
  auto sink = std::back_inserter(out);
  std::string tensor_node;
  std::string op_node;
  // A tensor is drawn again at every operator that reads or writes it, as the
  // same text: without a fill colour to ask, later drawings copy the bytes of
  // its first (start and length in `out`).
  TensorTable<std::pair<std::size_t, std::size_t>> drawn;
  // A colour callback must be asked at each drawing, so copying is allowed only without one.
  const bool reuse = tensor_colour == nullptr;
  for (const auto& [index, op] : group.operators()) {
    node_id(op_node, name, "operator", index.value);
    // When no size can be given, for instance because of a dynamic shape, the operator is drawn
    // with 0 bytes.
    const std::uint64_t bytes = op.option.check_no_dynamic_shape(tensors, shape::BufferType::Sram).value_or(0);
    NPU_TRY(write_operator_node(OperatorNode{op, index, bytes, operator_colour}, out, op_node));
    // Leaves the node id in tensor_node even when it returns early on a copy; the edge code after
    // each call relies on that.
    const auto draw = [&](TensorIndex t) {
      node_id(tensor_node, name, "tensor", t.value);
      if (names != nullptr) names->insert_or_assign(t, tensor_node);
      if (reuse) {
        if (auto it = drawn.find(t); it != drawn.end()) {
          // Offsets are stored instead of pointers because `out` may move as it grows; std::string
          // allows appending a part of itself.
          out.append(out, it->second.first, it->second.second);
          return;
        }
      }
      const std::size_t start = out.size();
      draw_tensor(out, tensors, roles, t, tensor_colour, tensor_node);
      if (reuse) drawn.insert_or_assign(t, std::pair(start, out.size() - start));
    };
    std::size_t k = 0;
    op.option.for_each_input([&](TensorIndex t) {
      draw(t);
      out += tensor_node;
      out += " -> "sv;
      out += op_node;
      out += ":Input"sv;
      base::append_decimal(out, k++);
      // The edge follows the operator's own input list, while its style asks the graph: if the
      // graph does not count this operator as a consumer of the tensor, the edge is dotted gray.
      out += graph.is_consumer(t, index) ? std::string_view(";\n") : kDeadEdge;
    });
    // Port numbers restart, so the first output is Output0 however many inputs came before.
    k = 0;
    op.option.for_each_output([&](TensorIndex t) {
      draw(t);
      out += op_node;
      out += ":Output"sv;
      base::append_decimal(out, k++);
      out += " -> "sv;
      out += tensor_node;
      out += graph.producer(t) == index ? std::string_view(";\n") : kDeadEdge;
    });
    if (notes != nullptr) {
      if (auto note = notes->find(index); note != notes->end()) {
        const GraphvizNote& n = note->second;
        out += base::display_string(base::GraphvizNode{n.name, n.label});
        fmt::format_to(sink, "{} -> {} [style=\"invis\"]\n{} -> {} [style=\"dotted\" arrowhead=\"none\"]\n", op_node,
                       n.name, n.name, op_node);
      }
    }
  }
  fmt::format_to(sink, "  label = \"{}\";\n}}\n", label);
  return {};
}

}  // namespace

void write_tensor_node(const TensorNodeInfo& info, std::string& out, std::string_view name) {
  const tensor::TensorLike& t = info.tensor;
  std::string trf;
  if (t.buffer_type == shape::BufferType::Trf) {
    const config::Config& cfg = config::global_config();
    const std::uint64_t usage = shape::packed_size_in_bytes(t.shape, t.element_type);
    using base::wrapping_mul;
    // The product of chips, clusters, slices and register file size wraps modulo 2^64 on overflow.
    // With a usage of 512 and a capacity of 2048, the percentage below is 25.
    const std::uint64_t capacity = wrapping_mul<std::uint64_t>(
        wrapping_mul<std::uint64_t>(wrapping_mul<std::uint64_t>(cfg.num_chips, cfg.num_clusters), cfg.num_slices),
        cfg.register_file_size);
    trf = fmt::format("trf effective usage: {} / {} (", tensor::group_thousands(usage),
                      tensor::group_thousands(capacity));
    base::append_display_float(trf, static_cast<double>(usage) / static_cast<double>(capacity) * 100.0);
    trf += "%)\\l";
  }
  // A dynamic shape has no fixed packed size, so 0 is shown in its place.
  const std::string size = tensor::group_thousands(
      shape::is_dynamic_shape(t.shape) ? 0 : shape::packed_size_in_bytes(t.shape, t.element_type));
  std::optional<std::string> chosen;
  // Both the pointer and the callable behind it may be empty. If no colour results, the default
  // depends on whether the tensor's buffer holds anything.
  if (info.fill_colour != nullptr && *info.fill_colour) chosen = (*info.fill_colour)(t);
  const std::string colour = chosen ? std::move(*chosen) : std::string(t.buffer.size() == 0 ? "Snow1" : "Snow3");
  out += name;
  out += " [label=\"T"sv;
  base::append_decimal(out, info.tensor_index.value);
  out += "] "sv;
  npu_display(out, info.positions);
  out += "  \\l"sv;
  base::append_graphviz_label(out, base::display_string(t));
  out += trf;
  out += "\"\n  xlabel=\""sv;
  out += size;
  out += " B / "sv;
  out += size;
  out += " B\"\n  shape=\"box\"\n  style=\"filled, "sv;
  if (info.positions.kind != TensorRole::Kind::None) out += "bold"sv;
  out += "\"\n  fillcolor=\""sv;
  out += colour;
  out += "\"];\n\n"sv;
}

base::Result<std::string> OperatorGroup::write_graphviz_cluster(const tensor::TensorMap& tensors, const Graph& graph,
                                                                const GraphvizNotes* notes, std::string_view label,
                                                                std::string_view name,
                                                                const TensorColour* tensor_colour,
                                                                const OperatorColour* operator_colour,
                                                                TensorNodeNames* names) const {
  std::string out;
  NPU_TRY(write_group_cluster(out, *this, tensors, graph, InterfaceRoles(graph), notes, label, name, tensor_colour,
                              operator_colour, names));
  return out;
}

base::Result<std::string> Graph::write_graphviz_cluster(std::string_view name, std::string_view label,
                                                        const GraphvizNotes* notes,
                                                        const OperatorColour* colour) const {
  std::string out = fmt::format("subgraph cluster_{} {{\n", name);
  const std::string prefix = fmt::format("{}_subgraph0", name);
  const InterfaceRoles roles(*this);
  for (const auto& [t, tensor] : tensors) {
    // The operator walk reaches a tensor only through an operator that lists it, so tensors with
    // neither producer nor consumer are drawn here. They take the same id form as the others, such
    // as graph0_subgraph0_tensor7.
    if (producer(t) || first_consumer(t)) continue;
    draw_tensor(out, tensors, roles, t, nullptr, fmt::format("{}_tensor{}", prefix, t.value));
  }
  NPU_TRY(write_group_cluster(out, operators, tensors, *this, roles, notes, "", prefix, nullptr, colour, nullptr));
  fmt::format_to(std::back_inserter(out), "  label = \"{}\";\n}}\n", label);
  return out;
}

void Graph::write_graphviz_cluster_into(std::string& out, std::string_view name, std::string_view label) const {
  auto cluster = write_graphviz_cluster(name, label, nullptr, nullptr);
  // The signature has no way to return an error, so a failed drawing panics before anything is
  // added to `out`.
  if (!cluster) base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: {}", cluster.error().long_text()));
  out += *cluster;
}

}  // namespace npu::ir
