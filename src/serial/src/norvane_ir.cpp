#include "npu/serial/norvane_ir.hpp"

#include <optional>
#include <string>
#include <utility>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/serial_value.hpp"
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

// The variant at `position` of the union.
base::ReadResult<NorvaneIr> read_alternative(std::size_t position, base::SerialValue content) {
  switch (position) {
    case 0: return read_variant<NorvaneIr::Dfg>(content);
    case 1: return read_variant<NorvaneIr::LoweredDfg>(content);
    case 2: return read_variant<NorvaneIr::ClusteredDfg>(content);
    case 3: return read_variant<NorvaneIr::Lir>(content);
    case 4: return base::ReadFailure(base::ReadError::message("IR variant ResourceLir is not supported by this build"));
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
  std::string json;
  NestedBufferMap root;
};

namespace {

// Whether some operator holds graphs of its own (their data go into nested
// maps of the side table).
bool holds_inner_graphs(const ir::Graph& graph) {
  for (const auto& [index, op] : graph.operators.operators())
    if (!op.option.inner_graphs().empty()) return true;
  return false;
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
  Written out;
  out.root = clone.take_buffers();
  base::JsonWriter w;
  npu_write_json(w, clone);
  out.json = w.take();
  return out;
}

NorvaneIr::Written NorvaneIr::written_dfg(const ir::Graph& graph) {
  Written out;
  out.root.buffers = tensor_buffers(graph.tensors);
  base::JsonWriter w;
  w.begin_object();
  w.key(base::variant_name<Dfg>());
  graph.write_stored_with(w, &write_tensors_without_data);
  w.end_object();
  out.json = w.take();
  return out;
}

// The read-back check reads everything from_bytes reads (see check_decoded);
// the buffers it restores are windows on the envelope itself, since the value
// read is dropped.
base::Result<tensor::Buffer> NorvaneIr::encode_checked(Written written) {
  tensor::Buffer bytes;
  {
    const Written w = std::move(written);
    bytes = NPU_TRY(encode_ir_envelope(w.json, w.root));
  }
  NPU_TRY(check_decoded(NPU_TRY(decode_ir_envelope_shared(bytes))));
  return bytes;
}

base::Result<void> NorvaneIr::write_checked(Written written, const Allocate& allocate) {
  std::span<std::uint8_t> out;
  {
    const Written w = std::move(written);
    std::uint64_t size = NPU_TRY(envelope_size(w.json, w.root));
    out = NPU_TRY(allocate(size));
    if (out.size() != size) base::panic("internal error: storage of the wrong size for the envelope");
    write_ir_envelope(out, w.json, w.root);
  }
  // The caller's storage, seen as a block that never frees it, so that the
  // check takes windows on it; nothing of the check outlives this call.
  tensor::MemoryBlock::Owner keep{nullptr, [](void*) noexcept {}};
  tensor::Buffer view = tensor::Buffer::on_block(tensor::MemoryBlock::borrow(out.data(), out.size(), keep), 0, out.size());
  NPU_TRY(check_decoded(NPU_TRY(decode_ir_envelope_shared(view))));
  return {};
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

base::Result<NorvaneIr> NorvaneIr::read_decoded(DecodedEnvelope decoded) {
  base::SerialDocument doc = NPU_TRY(base::parse_json(decoded.json));
  auto value = deserialize(doc.root());
  if (!value) return base::Unexpected(value.error().to_error());
  NPU_TRY(value->restore_buffers(std::move(decoded.root)));
  return std::move(*value);
}

// What from_bytes does but rebuild a DFG's producer and consumer indexes,
// which cannot fail on a stored graph that reads: a DFG is read into its
// stored form and its data are put back there. Any other value is read and
// restored as from_bytes does. The errors are from_bytes' own, in its order.
base::Result<void> NorvaneIr::check_decoded(DecodedEnvelope decoded) {
  base::SerialDocument doc = NPU_TRY(base::parse_json(decoded.json));
  std::optional<ir::SerializedGraph> stored;
  auto value = base::detail::read_union_with<NorvaneIr>(
      doc.root(), [&](std::size_t position, base::SerialValue content) -> base::ReadResult<NorvaneIr> {
        if (position != 0) return read_alternative(position, content);
        auto graph = ir::SerializedGraph::read_listable(content);
        if (!graph) return base::ReadFailure(std::move(graph).error());
        stored.emplace(std::move(*graph));
        return NorvaneIr();
      });
  if (!value) return base::Unexpected(value.error().to_error());
  if (stored) return restore_graph_buffers(*stored, std::move(decoded.root));
  return value->restore_buffers(std::move(decoded.root));
}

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
