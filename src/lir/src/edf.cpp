/*
 * Writes and reads the EDF records as JSON and counts the nodes of an Edf by kind. While a
 * NotedBinaryTexts object is alive on a thread, the NpuBinary writer also appends to its spans the
 * place of each buffer's text, finding the object through a thread-local pointer. Without one, the
 * writer takes the generic record path. EdfNode is written by hand but read through the generic
 * union reader.
 */
#include "npu/lir/edf.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::lir {

namespace {
// Null while no NotedBinaryTexts is alive on this thread. Writes made on another thread add no
// spans, and the object has to be destroyed on the thread that created it.
thread_local NotedBinaryTexts* noted_binaries = nullptr;
}  // namespace

NotedBinaryTexts::NotedBinaryTexts() {
  // Only one object can be registered at a time, since the destructor resets the pointer to null
  // and does not restore a previous one.
  if (noted_binaries != nullptr) base::panic("internal error: binary texts noted twice at once");
  noted_binaries = this;
}

NotedBinaryTexts::~NotedBinaryTexts() { noted_binaries = nullptr; }

void npu_write_json(base::JsonWriter& w, const NpuBinary& value) {
  if (noted_binaries == nullptr) {
    base::detail::write_record_fields(w, value);
    return;
  }
  // write_record_fields, noting where the binary's text lies.
  w.begin_object();
  // Keys, order and values have to match what write_record_fields emits, or the text would change
  // with noting switched on.
  base::for_each_field<NpuBinary>([&](const auto& field) {
    w.plain_key(field.name);
    // Taken after the key, so the span covers the value alone: a value of 30 bytes starting at 120
    // is noted as {120, 150}, end exclusive.
    const std::size_t begin = w.size();
    base::write_json(w, value.*(field.member));
    // Chosen at compile time by the field's type, not its name.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value.*(field.member))>, tensor::Buffer>)
      noted_binaries->spans.push_back({begin, w.size()});
  });
  w.end_object();
}

base::ReadResult<NpuBinary> npu_read_json(base::SerialValue v, std::type_identity<NpuBinary>) {
  return base::detail::read_record_fields<NpuBinary>(v);
}

void npu_write_json(base::JsonWriter& w, const NpuTask& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<NpuTask> npu_read_json(base::SerialValue v, std::type_identity<NpuTask>) {
  return base::detail::read_record_fields<NpuTask>(v);
}

void npu_write_json(base::JsonWriter& w, const CopyTask& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<CopyTask> npu_read_json(base::SerialValue v, std::type_identity<CopyTask>) {
  return base::detail::read_record_fields<CopyTask>(v);
}

// Written by hand: the generic union writer would write each alternative
// through write_json, whose lookup finds this very writer (every alternative
// converts to EdfNode) and recurses.
void npu_write_json(base::JsonWriter& w, const EdfNode& value) {
  std::visit(
      [&](const auto& alternative) {
        w.begin_object();
        w.key(alternative.npu_variant);
        base::write_json(w, alternative.value);
        w.end_object();
      },
      value.as_variant());
}

base::ReadResult<EdfNode> npu_read_json(base::SerialValue v, std::type_identity<EdfNode>) {
  return base::detail::read_union<EdfNode>(v);
}

void npu_write_json(base::JsonWriter& w, const Edf& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<Edf> npu_read_json(base::SerialValue v, std::type_identity<Edf>) {
  return base::detail::read_record_fields<Edf>(v);
}

// Scans the nodes on every call, so the count follows any edit to them; no nodes gives 0.
std::uint64_t Edf::npu_task_num() const {
  return static_cast<std::uint64_t>(
      std::count_if(nodes.begin(), nodes.end(), [](const EdfNode& n) { return n.is<EdfNode::Npu>(); }));
}

std::uint64_t Edf::cpu_task_num() const {
  return static_cast<std::uint64_t>(
      std::count_if(nodes.begin(), nodes.end(), [](const EdfNode& n) { return n.is<EdfNode::Cpu>(); }));
}

}  // namespace npu::lir
