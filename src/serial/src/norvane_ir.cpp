#include "npu/serial/norvane_ir.hpp"

#include <string>
#include <utility>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/serial/ir_buffers.hpp"

namespace npu::serial {

namespace {

template <class Alternative>
base::ReadResult<NorvaneIr> read_variant(base::SerialValue content) {
  auto payload = base::read_json<decltype(Alternative::value)>(content);
  if (!payload) return base::ReadFailure(std::move(payload).error());
  return NorvaneIr(Alternative{std::move(*payload)});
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

base::Result<tensor::Buffer> NorvaneIr::to_bytes() const {
  tensor::Buffer bytes;
  {
    NorvaneIr clone = *this;
    NestedBufferMap root = clone.take_buffers();
    base::JsonWriter w;
    npu_write_json(w, clone);
    std::string json = w.take();
    bytes = NPU_TRY(encode_ir_envelope(json, root));
  }
  NPU_TRY(from_bytes(bytes.as_bytes()));
  return bytes;
}

base::Result<NorvaneIr> NorvaneIr::from_bytes(std::span<const std::uint8_t> bytes) {
  DecodedEnvelope decoded = NPU_TRY(decode_ir_envelope(bytes));
  base::SerialDocument doc = NPU_TRY(base::parse_json(decoded.json));
  auto value = deserialize(doc.root());
  if (!value) return base::Unexpected(value.error().to_error());
  NPU_TRY(value->restore_buffers(std::move(decoded.root)));
  return std::move(*value);
}

base::ReadResult<NorvaneIr> NorvaneIr::deserialize(base::SerialValue v) {
  return base::detail::read_union_with<NorvaneIr>(
      v, [](std::size_t position, base::SerialValue content) -> base::ReadResult<NorvaneIr> {
        switch (position) {
          case 0: return read_variant<Dfg>(content);
          case 1: return read_variant<LoweredDfg>(content);
          case 2: return read_variant<ClusteredDfg>(content);
          case 3: return read_variant<Lir>(content);
          case 4:
            return base::ReadFailure(base::ReadError::message("IR variant ResourceLir is not supported by this build"));
          default: return read_variant<Edf>(content);
        }
      });
}

void npu_write_json(base::JsonWriter& w, const NorvaneIr& value) { base::detail::write_union(w, value); }

base::ReadResult<NorvaneIr> npu_read_json(base::SerialValue v, std::type_identity<NorvaneIr>) {
  return NorvaneIr::deserialize(v);
}

void npu_debug(base::DebugFormatter& f, const NorvaneIr& value) {
  std::visit([&](const auto& alternative) { base::debug_fmt(f, alternative); }, value.as_variant());
}

}  // namespace npu::serial
