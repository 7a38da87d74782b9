#include "npu/serial/norvane_ir.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>

#include <time.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/base/utf8.hpp"
#include "npu/ir/kind_queries.hpp"
#include "npu/ir/serialized_graph.hpp"
#include "npu/serial/ir_buffers.hpp"
#include "npu/serial/tensor_buffers.hpp"

namespace npu::serial {

namespace {

template <class Alternative>
base::ReadResult<NorvaneIr> read_variant(base::SerialValue content) {
  auto payload = base::read_json<decltype(Alternative::value)>(content);
  if (!payload) return base::ReadFailure(std::move(payload).error());
  return NorvaneIr(Alternative{std::move(*payload)});
}

// A failed read as the value's error; both readers report it from here, so
// the check's error is from_bytes' own, location included.
base::Error read_failure(const base::ReadError& error) { return error.to_error(); }

// The variant at `position` of the union.
base::ReadResult<NorvaneIr> read_alternative(std::size_t position, base::SerialValue content) {
  switch (position) {
    case 0: return read_variant<NorvaneIr::Dfg>(content);
    case 1: return read_variant<NorvaneIr::LoweredDfg>(content);
    case 2: return read_variant<NorvaneIr::ClusteredDfg>(content);
    case 3: return read_variant<NorvaneIr::Lir>(content);
    case 4: return read_variant<NorvaneIr::ResourceLir>(content);
    default: return read_variant<NorvaneIr::Edf>(content);
  }
}

}  // namespace

NorvaneIr::NorvaneIr() : Union(Dfg{}) {}

NestedBufferMap NorvaneIr::take_buffers() {
  return std::visit(
      [](auto& alternative) -> NestedBufferMap {
        using A = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<A, Dfg>) {
          return take_graph_buffers(alternative.value);
        } else if constexpr (std::is_same_v<A, LoweredDfg>) {
          return take_graph_buffers(alternative.value.graph);
        } else if constexpr (std::is_same_v<A, ClusteredDfg>) {
          return take_cdfg_buffers(alternative.value);
        } else if constexpr (std::is_same_v<A, Edf>) {
          return take_edf_buffers(alternative.value);
        } else {
          return take_lir_buffers(alternative.value);
        }
      },
      as_variant());
}

base::Result<void> NorvaneIr::restore_buffers(NestedBufferMap root) {
  return std::visit(
      [&](auto& alternative) -> base::Result<void> {
        using A = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<A, Dfg>) {
          return restore_graph_buffers(alternative.value, std::move(root));
        } else if constexpr (std::is_same_v<A, LoweredDfg>) {
          return restore_graph_buffers(alternative.value.graph, std::move(root));
        } else if constexpr (std::is_same_v<A, ClusteredDfg>) {
          return restore_cdfg_buffers(alternative.value, std::move(root));
        } else if constexpr (std::is_same_v<A, Edf>) {
          return restore_edf_buffers(alternative.value, std::move(root));
        } else {
          return restore_lir_buffers(alternative.value, std::move(root));
        }
      },
      as_variant());
}

struct NorvaneIr::Written {
  // The JSON text from `text_at` on; with `text_at` 8, the room in front
  // takes the envelope's length (see envelope_in_place).
  std::string json;
  std::size_t text_at = 0;
  NestedBufferMap root;
  // A DFG written as it stands (see written_dfg): the graph, where its
  // tensors' text ends, and whether every tensor is of the forms whose
  // stored text reads back as written (see text_reads_back).
  const ir::Graph* dfg = nullptr;
  std::size_t tensors_end = 0;
  bool tensors_read_back = false;
  // Where the text of each NPU binary lies in `json` (see binaries_read_back).
  std::vector<lir::NotedBinaryTexts::Span> binaries;

  std::string_view text() const { return std::string_view(json).substr(text_at); }
};

namespace {

// Whether some operator holds graphs of its own (their data go into nested
// maps of the side table).
bool holds_inner_graphs(const ir::Graph& graph) {
  for (const auto& [index, op] : graph.operators.operators())
    if (!op.option.inner_graphs().empty()) return true;
  return false;
}

bool text_reads_back(const tensor::TensorLike& t);

// Where the tensors' text of the DFG this thread writes ends, and whether
// every tensor is of the forms whose text reads back as written (asked of
// each as it is written, while it is at hand): the stored graph's writer
// takes a plain function for them.
thread_local std::size_t tensors_text_end = 0;
thread_local bool tensors_text_reads_back = false;

void write_tensors_noting_end(base::JsonWriter& w, const tensor::TensorMap& tensors) {
  tensors_text_reads_back = write_tensors_without_data(w, tensors, &text_reads_back);
  tensors_text_end = w.text().size();
}

// The thread time the read-back check of this thread's last write took.
thread_local double check_seconds = 0;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Adds the time of its scope to check_seconds.
struct CheckClock {
  double start = thread_seconds();
  CheckClock() = default;
  CheckClock(const CheckClock&) = delete;
  CheckClock& operator=(const CheckClock&) = delete;
  ~CheckClock() { check_seconds += thread_seconds() - start; }
};

// Whether the stored text of `t` (its data left out) reads back as it was
// written, whatever its values: a static strided shape whose axes carry no
// tag, an unlabeled shape or a wrapped scalar, an element kind without
// quantization, and names and sources whose strings are UTF-8. Their
// readers take every value of these forms that the writer writes; any other
// form (quantization parameters, which may be written as null; tags,
// symbolic sizes and the other shape kinds, whose readers check more) is
// read back from the text.
bool text_reads_back(const tensor::TensorLike& t) {
  if (t.element_type.is_quantized() || !base::is_valid_utf8(t.name)) return false;
  if (const auto* strided = t.shape.get_if<shape::kinds::StridedShape>()) {
    for (const auto& axis : strided->inner.axes)
      if (!axis.tag.is_none()) return false;
  } else if (!t.shape.is<shape::kinds::UnlabeledShape>() && !t.shape.is<shape::kinds::WrappedScalarShape>()) {
    return false;
  }
  const auto* some = t.source.get_if<tensor::TensorOrigin::Some>();
  if (some == nullptr) return true;  // None or Unknown
  for (const auto& source : some->tensor_uids) {
    const bool utf8 = std::visit(
        [](const auto& s) {
          using S = std::remove_cvref_t<decltype(s)>;
          if constexpr (std::is_same_v<S, shape::sources::Onnx>) {
            return base::is_valid_utf8(s.name);
          } else if constexpr (std::is_same_v<S, shape::sources::PyTorch>) {
            return base::is_valid_utf8(s.node);
          } else {
            return true;
          }
        },
        source.as_variant());
    if (!utf8) return false;
  }
  return true;
}

// The binaries' text from which an EDF is written in place.
constexpr std::size_t kInPlaceFrom = std::size_t{1} << 20;

// The envelope of `written`'s text and side table, built in the text's own
// storage: the length goes into the room in front of the text and the side
// table after it. The buffer's block borrows the string and frees it when
// it goes.
base::Result<tensor::Buffer> envelope_in_place(std::string json, const NestedBufferMap& root) {
  if (json.size() < 8) base::panic("internal error: no room for the envelope's length");
  const std::uint64_t text_size = json.size() - 8;
  const std::uint64_t table = NPU_TRY(encoded_size(root));
  const auto total = base::checked_add<std::uint64_t>(json.size(), table);
  if (!total || *total > json.max_size()) NPU_BAIL("the envelope does not fit in memory");
  const std::size_t table_at = json.size();
  json.resize(static_cast<std::size_t>(*total));
  auto* bytes = reinterpret_cast<std::uint8_t*>(json.data());  // NOLINT
  ByteWriter length(std::span<std::uint8_t>(bytes, 8));
  length.u64(text_size);
  ByteWriter w(std::span<std::uint8_t>(bytes + table_at, static_cast<std::size_t>(table)));
  write_buffer_map(w, root.buffers);
  write_nested_buffer_map(w, root.nested);
  if (w.left() != 0) base::panic("internal error: envelope size mismatch");
  auto holder = std::make_unique<std::string>(std::move(json));
  const tensor::MemoryBlock::Owner owner{holder.get(),
                                         [](void* object) noexcept { delete static_cast<std::string*>(object); }};
  auto block = tensor::MemoryBlock::borrow(holder->data(), holder->size(), owner);
  (void)holder.release();  // the block owns it now
  return tensor::Buffer::on_block(std::move(block), 0, *total);
}

// The most text the EDF's binaries take, and room for the rest (0 if that
// does not fit).
std::size_t binary_text_room(const lir::Edf& edf) {
  std::size_t bytes = 0;
  for (const auto& node : edf.nodes) {
    const auto* npu = node.get_if<lir::EdfNode::Npu>();
    if (npu == nullptr) continue;
    for (const auto& binary : npu->value.binaries) {
      auto sum = base::checked_add<std::size_t>(bytes, binary.binary.size());
      if (!sum) return 0;
      bytes = *sum;
    }
  }
  auto text = base::checked_mul<std::size_t>(bytes, 4);
  return text ? base::checked_add<std::size_t>(*text, 4096).value_or(0) : 0;
}

}  // namespace

// A DFG whose data all sit in its tensor map is written as it stands, its
// buffers shared into the side table; any other value is cloned (tensor
// blocks shared) and its data taken out of the clone.
NorvaneIr::Written NorvaneIr::written() const {
  if (const auto* dfg = get_if<Dfg>(); dfg != nullptr && !holds_inner_graphs(dfg->value))
    return written_dfg(dfg->value);
  return written_taken(*this);
}

NorvaneIr::Written NorvaneIr::written_taken(NorvaneIr clone) {
  check_seconds = 0;
  Written out;
  out.root = clone.take_buffers();
  // An EDF holding binaries is written after room for the envelope's
  // length, with room for the binaries' text at once (at most 4 characters a
  // byte) and for the side table, so that a text of many MiB is neither
  // copied as it grows nor into the envelope.
  const std::size_t binaries_room = clone.is<Edf>() ? binary_text_room(clone.get_if<Edf>()->value) : 0;
  const auto table = encoded_size(out.root);
  const bool in_place = binaries_room > kInPlaceFrom && table.has_value();
  base::JsonWriter w(std::string(in_place ? 8 : 0, '\0'));
  if (in_place) w.reserve(base::checked_add<std::size_t>(binaries_room, *table).value_or(0));
  lir::NotedBinaryTexts noted;
  npu_write_json(w, clone);
  out.json = w.take();
  out.text_at = in_place ? 8 : 0;
  out.binaries = std::move(noted.spans);
  for (auto& span : out.binaries) {
    span.begin -= out.text_at;
    span.end -= out.text_at;
  }
  return out;
}

NorvaneIr::Written NorvaneIr::written_dfg(const ir::Graph& graph) {
  check_seconds = 0;
  Written out;
  out.root.buffers = tensor_buffers(graph.tensors);
  base::JsonWriter w;
  // Room for the whole text at once, so that it is never copied as it
  // grows: a tensor takes about 280 bytes and an operator about 115 in the
  // common forms. A larger text grows as usual.
  const auto tensor_room = base::checked_mul<std::size_t>(graph.tensors.size(), 288);
  const auto operator_room = base::checked_mul<std::size_t>(graph.operators.size(), 128);
  if (tensor_room && operator_room) w.reserve(base::checked_add(*tensor_room, *operator_room).value_or(0));
  tensors_text_reads_back = false;
  w.begin_object();
  w.key(base::variant_name<Dfg>());
  graph.write_stored_with(w, &write_tensors_noting_end);
  w.end_object();
  out.json = w.take();
  out.dfg = &graph;
  out.tensors_end = tensors_text_end;
  out.tensors_read_back = tensors_text_reads_back;
  return out;
}

// The read-back check runs over the envelope (see check_written); the
// buffers it restores are windows on the envelope itself, since the value
// read is dropped. The text and the side table are dropped first.
base::Result<tensor::Buffer> NorvaneIr::encode_checked(Written written) {
  tensor::Buffer bytes;
  if (written.text_at == 0) {
    bytes = NPU_TRY(encode_ir_envelope(written.json, written.root));
  } else {
    bytes = NPU_TRY(envelope_in_place(std::move(written.json), written.root));
  }
  written.json = std::string();
  written.root = NestedBufferMap();
  // The block is this call's own, new and not shared yet: the check may
  // write into it (and puts back what it writes).
  const std::span<const std::uint8_t> own = bytes.as_bytes();
  NPU_TRY(check_written(written, bytes,
                        std::span<std::uint8_t>(const_cast<std::uint8_t*>(own.data()), own.size())));  // NOLINT
  return bytes;
}

base::Result<void> NorvaneIr::write_checked(Written written, const Allocate& allocate) {
  std::uint64_t size = NPU_TRY(envelope_size(written.text(), written.root));
  std::span<std::uint8_t> out = NPU_TRY(allocate(size));
  if (out.size() != size) base::panic("internal error: storage of the wrong size for the envelope");
  write_ir_envelope(out, std::move(written.json), written.text_at, written.root);
  written.root = NestedBufferMap();
  // The caller's storage, seen as a block that never frees it, so that the
  // check takes windows on it; nothing of the check outlives this call.
  tensor::MemoryBlock::Owner keep{nullptr, [](void*) noexcept {}};
  tensor::Buffer view = tensor::Buffer::on_block(tensor::MemoryBlock::borrow(out.data(), out.size(), keep), 0, out.size());
  return check_written(written, view, out);
}

base::Result<tensor::Buffer> NorvaneIr::to_bytes() const { return encode_checked(written()); }

base::Result<void> NorvaneIr::write_bytes(const Allocate& allocate) const { return write_checked(written(), allocate); }

base::Result<tensor::Buffer> NorvaneIr::dfg_to_bytes(const ir::Graph& graph) {
  return encode_checked(holds_inner_graphs(graph) ? written_taken(Dfg{graph}) : written_dfg(graph));
}

base::Result<void> NorvaneIr::write_dfg_bytes(const ir::Graph& graph, const Allocate& allocate) {
  return write_checked(holds_inner_graphs(graph) ? written_taken(Dfg{graph}) : written_dfg(graph), allocate);
}

base::Result<NorvaneIr> NorvaneIr::from_bytes(std::span<const std::uint8_t> bytes) {
  return read_decoded(NPU_TRY(decode_ir_envelope(bytes)));
}

base::Result<NorvaneIr> NorvaneIr::from_shared_bytes(const tensor::Buffer& bytes) {
  return read_decoded(NPU_TRY(decode_ir_envelope_shared(bytes)));
}

base::Result<void> NorvaneIr::check_bytes(const tensor::Buffer& bytes) {
  return check_decoded(NPU_TRY(decode_ir_envelope_shared(bytes)));
}

base::Result<NorvaneIr> NorvaneIr::read_decoded(DecodedEnvelope decoded) {
  base::SerialDocument doc = NPU_TRY(base::parse_json(decoded.json));
  auto value = deserialize(doc.root());
  if (!value) return base::Unexpected(read_failure(value.error()));
  NPU_TRY(value->restore_buffers(std::move(decoded.root)));
  return std::move(*value);
}

namespace {

// What the check keeps of a stored graph's tensors: their indices, the rule
// their data keep and, for each that fails it, the quantization check that
// putting its data back runs (it depends on the element type alone). Each
// tensor is read as from_bytes reads it, then dropped.
struct SeenTensors {
  struct Seen {
    tensor::TensorIndex index;
    tensor::BufferRule rule;
    std::optional<base::Error> quantization;  // the check's failure
  };
  std::vector<Seen> seen;  // ascending, each index once (the later kept)

  // The error from_bytes gives putting `length` bytes back as `index`'s data,
  // if any.
  base::Result<void> restore(tensor::TensorIndex index, std::uint64_t length) const {
    auto it = std::lower_bound(seen.begin(), seen.end(), index,
                               [](const Seen& s, tensor::TensorIndex i) { return s.index < i; });
    // The map's own failure for an index it does not hold.
    if (it == seen.end() || it->index != index) return base::Unexpected(tensor::TensorMap().try_get(index).error());
    NPU_TRY(check_restored_length(index, it->rule, length));
    if (it->quantization) return base::Unexpected(*it->quantization);
    return {};
  }
};

base::ReadResult<SeenTensors> npu_read_json(base::SerialValue v, std::type_identity<SeenTensors>) {
  SeenTensors out;
  bool ascending = true;
  auto read = tensor::TensorMap::read_each(v, [&](tensor::TensorIndex index, tensor::TensorLike&& t) {
    std::optional<base::Error> failure;
    if (auto checked = t.check_quantization(); !checked) failure = std::move(checked).error();
    ascending = ascending && (out.seen.empty() || out.seen.back().index < index);
    out.seen.push_back({index, t.buffer_rule(), std::move(failure)});
  });
  if (!read) return base::ReadFailure(std::move(read).error());
  if (!ascending) {
    // By index, then by place in the text; the later of a repeated index
    // kept, as the map's reader does.
    std::vector<std::size_t> order(out.seen.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return out.seen[a].index < out.seen[b].index || (out.seen[a].index == out.seen[b].index && a < b);
    });
    std::vector<SeenTensors::Seen> unique;
    for (std::size_t i : order) {
      if (!unique.empty() && unique.back().index == out.seen[i].index) {
        unique.back() = std::move(out.seen[i]);
      } else {
        unique.push_back(std::move(out.seen[i]));
      }
    }
    out.seen = std::move(unique);
  }
  return out;
}

// A stored graph as the check reads it: the fields of ir::SerializedGraph,
// its tensors only seen.
struct CheckedGraph {
  SeenTensors tensors;
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  ir::OperatorGroup operators;
  std::vector<tensor::TensorIndex> hidden_outputs;
  NPU_FIELDS(CheckedGraph, tensors, inputs, outputs, operators, hidden_outputs)
};

template <class T>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    T::npu_fields());
}
static_assert(field_names<CheckedGraph>() == field_names<ir::SerializedGraph>(), "the check reads the stored graph's fields");

// SerializedGraph::read_listable, the tensors only seen.
base::ReadResult<CheckedGraph> read_checked_graph(base::SerialValue v) {
  auto graph = base::detail::read_record_fields<CheckedGraph>(v);
  if (!graph) return graph;
  if (auto problem = ir::SerializedGraph::unlistable_operator(graph->operators))
    return base::ReadFailure(std::move(*problem));
  return graph;
}

// restore_graph_buffers on the graph read.
base::Result<void> restore_checked_graph(CheckedGraph& graph, NestedBufferMap root) {
  for (const auto& [key, buffer] : root.buffers) NPU_TRY(graph.tensors.restore(tensor::TensorIndex{key}, buffer.size()));
  NestedBufferMap operators;
  operators.nested = std::move(root.nested);
  return restore_operator_buffers(graph.operators, std::move(operators));
}

}  // namespace

// What from_bytes does but build a DFG: its tensors are read one by one and
// dropped, keeping what putting their data back checks, and its producer and
// consumer indexes (which cannot fail on a stored graph that reads) are not
// built. Any other value is read and restored as from_bytes does. The errors
// are from_bytes' own, in its order.
base::Result<void> NorvaneIr::check_decoded(DecodedEnvelope decoded) {
  base::SerialDocument doc = NPU_TRY(base::parse_json(decoded.json));
  std::optional<CheckedGraph> stored;
  auto value = base::detail::read_union_with<NorvaneIr>(
      doc.root(), [&](std::size_t position, base::SerialValue content) -> base::ReadResult<NorvaneIr> {
        if (position != 0) return read_alternative(position, content);
        auto graph = read_checked_graph(content);
        if (!graph) return base::ReadFailure(std::move(graph).error());
        stored.emplace(std::move(*graph));
        return NorvaneIr();
      });
  if (!value) return base::Unexpected(read_failure(value.error()));
  if (stored) return restore_checked_graph(*stored, std::move(decoded.root));
  return value->restore_buffers(std::move(decoded.root));
}

namespace {

// A stored operator group as the shorter road of the check reads it: each
// operator read as the group's reader reads it (in a value-initialised
// operator), its tensors checked to be listable, then dropped; no map is
// built. It reads wherever the group's reader and the listable check both
// pass, and fails wherever either fails.
struct SeenOperators {};

base::ReadResult<SeenOperators> npu_read_json(base::SerialValue v, std::type_identity<SeenOperators>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  SeenOperators seen;
  fields.required_into("operators", seen, [](base::SerialValue node, SeenOperators&) -> base::ReadResult<void> {
    return base::visit_decimal_key_map(node, [](std::uint64_t, base::SerialValue stored) -> base::ReadResult<void> {
      ir::Operator op{};
      if (auto read = base::read_json_into(stored, op); !read) return read;
      if (auto problem = ir::stored_kind_problem(op.option)) return base::ReadFailure(std::move(*problem));
      return {};
    });
  });
  (void)fields.required<ir::OperatorIndex>("next_operator_index");
  if (!fields.ok()) return base::ReadFailure(fields.error());
  return seen;
}

// The stored graph's members after its tensors, as the check reads them.
struct CheckedTail {
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  SeenOperators operators;
  std::vector<tensor::TensorIndex> hidden_outputs;
  NPU_FIELDS(CheckedTail, inputs, outputs, operators, hidden_outputs)
};

// The check of the envelope of a DFG written as it stands, every tensor of
// which reads back as written (text_reads_back): the tensors' text is taken
// as written, the rest of the text is read back as from_bytes reads it, and
// the side table is walked in place, each entry's length placed against the
// rule of the graph's tensor it names. True only where check_decoded
// succeeds; false where this check cannot tell.
bool dfg_reads_back(const ir::Graph& graph, std::size_t tensors_end, std::span<std::uint8_t> bytes) {
  ByteReader in(bytes);
  const auto length = in.u64();
  if (!length) return false;
  const auto text_bytes = in.bytes(*length);
  if (!text_bytes) return false;
  const std::string_view json(reinterpret_cast<const char*>(text_bytes->data()), text_bytes->size());  // NOLINT
  // The parser refuses texts of 4 GiB and more.
  if (json.size() >= (std::uint64_t{1} << 32) || tensors_end == 0 || tensors_end >= json.size()) return false;
  const std::string_view tail = json.substr(tensors_end);  // ,"inputs":...}}
  if (tail.size() < 3 || tail.front() != ',' || !tail.ends_with("}}")) return false;
  {
    // The members in one object inside an array, so that every value lies
    // as deep as it does in the whole text: the text is read where it lies,
    // from the byte before the tail on, with "}," at its start made "[{" and
    // the "}}" at its end "}]" for the read, then put back.
    char* first = reinterpret_cast<char*>(bytes.data()) + 8 + (tensors_end - 1);  // NOLINT
    char* last = first + tail.size();  // the final }
    const std::array<char, 3> kept{first[0], first[1], *last};
    first[0] = '[';
    first[1] = '{';
    *last = ']';
    const std::string_view text(first, tail.size() + 1);
    bool read = false;
    {
      auto doc = base::parse_json(text);
      if (doc) {
        const base::SerialValue root = doc->root();
        read = root.is_array() && root.size() == 1 &&
               base::detail::read_record_fields<CheckedTail>(*root.elements().begin()).has_value();
      }
    }
    first[0] = kept[0];
    first[1] = kept[1];
    *last = kept[2];
    if (!read) return false;
  }
  // The root map: every entry names a tensor of the graph and holds no
  // data or data its rule takes (the forms of text_reads_back carry no
  // quantization to check); no nested maps, since no operator holds graphs.
  // The writer files the data in the order of the graph's tensors, so each
  // entry is held against the next tensor rather than looked up.
  const auto count = in.u64();
  if (!count) return false;
  auto next = graph.tensors.begin();
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto key = in.u64();
    const auto size = key ? in.u64() : key;
    if (!size || !in.bytes(*size)) return false;
    if (next == graph.tensors.end() || next->first.value != *key) return false;
    if (*size != 0 && next->second.buffer_rule().expected(*size)) return false;
    ++next;
  }
  const auto nested = in.u64();
  return nested && *nested == 0;
}

// The check of an envelope whose text holds NPU binaries at the places
// noted as it was written: each binary's array (bytes written as numbers
// 0-255, which the binary's reader takes whatever they are) is read as an
// empty one, and the rest of the text as from_bytes reads it. The arrays
// keep their depth, and the whole text's length is what the parser's limit
// weighs. True only where check_decoded succeeds; false where this check
// cannot tell.
bool binaries_read_back(const std::vector<lir::NotedBinaryTexts::Span>& binaries, const tensor::Buffer& bytes,
                        base::Result<void> (*check)(DecodedEnvelope)) {
  auto decoded = decode_ir_envelope_shared(bytes);
  if (!decoded) return false;
  const std::string_view json = decoded->json;
  if (json.size() >= (std::uint64_t{1} << 32)) return false;
  std::string text;
  std::size_t at = 0;
  for (const auto& span : binaries) {
    if (span.begin < at || span.end > json.size() || span.end - span.begin < 2 || json[span.begin] != '[' ||
        json[span.end - 1] != ']')
      return false;
    text.append(json, at, span.begin - at);
    text += "[]";
    at = span.end;
  }
  text.append(json, at);
  decoded->json = text;
  return check(std::move(*decoded)).has_value();
}

}  // namespace

base::Result<void> NorvaneIr::check_written(const Written& written, const tensor::Buffer& bytes,
                                            std::span<std::uint8_t> storage) {
  const CheckClock clock;
  if (written.dfg != nullptr && written.tensors_read_back &&
      dfg_reads_back(*written.dfg, written.tensors_end, storage))
    return {};
  if (!written.binaries.empty() && binaries_read_back(written.binaries, bytes, &NorvaneIr::check_decoded)) return {};
  return check_decoded(NPU_TRY(decode_ir_envelope_shared(bytes)));
}

double NorvaneIr::last_check_seconds() { return check_seconds; }

base::ReadResult<NorvaneIr> NorvaneIr::deserialize(base::SerialValue v) {
  return base::detail::read_union_with<NorvaneIr>(v, &read_alternative);
}

void npu_write_json(base::JsonWriter& w, const NorvaneIr& value) { base::detail::write_union(w, value); }

base::ReadResult<NorvaneIr> npu_read_json(base::SerialValue v, std::type_identity<NorvaneIr>) {
  return NorvaneIr::deserialize(v);
}

void npu_debug(base::DebugFormatter& f, const NorvaneIr& value) {
  std::visit([&](const auto& alternative) { base::debug_fmt(f, alternative); }, value.as_variant());
}

}  // namespace npu::serial
