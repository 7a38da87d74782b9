/*
 * Converts buffer types and tensor sources to display text and JSON, and reads them back from
 * JSON. A buffer type is a single string in JSON; a tensor source is an object whose one key names
 * the variant and whose value holds that variant's fields. Display text is for people only: it has
 * no reader here and leaves out the variant name.
 */
#include "npu/shape/tensor_source.hpp"

#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::shape {

// Writes the enumerator's name, which is not the lower-case text of npu_display; the reader below
// goes through the enum helpers too.
void npu_write_json(base::JsonWriter& w, const BufferType& value) { w.string_value(base::enum_name(value)); }

void npu_display(std::string& out, const BufferType& value) {
  switch (value) {
    case BufferType::Dram: out += "dram"; return;
    case BufferType::Spm: out += "spm"; return;
    case BufferType::Sram: out += "sram"; return;
    case BufferType::Trf: out += "trf"; return;
    case BufferType::Vrf: out += "vrf"; return;
    case BufferType::Acc: out += "acc"; return;
    case BufferType::VAcc: out += "vacc"; return;
  }
  // Every case returns, so only a value outside the listed enumerators gets here. A new enumerator
  // needs its own case above.
  base::unreachable();
}

base::ReadResult<BufferType> npu_read_json(base::SerialValue v, std::type_identity<BufferType>) {
  return base::detail::read_enum<BufferType>(v);
}

void npu_display(std::string& out, const TensorSource& source) {
  std::visit(
      [&](const auto& s) {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, sources::Onnx>) {
          out += s.name;
        } else if constexpr (std::is_same_v<S, sources::Tflite>) {
          // Subgraph 0 and tensor 5 read "(0, 5)". The PyTorch branch uses the same pair form, so
          // the text alone does not tell the two apart.
          fmt::format_to(std::back_inserter(out), "({}, {})", s.subgraph, s.tensor);
        } else {
          fmt::format_to(std::back_inserter(out), "({}, {})", s.node, s.index);
        }
      },
      source.as_variant());
}

void npu_write_json(base::JsonWriter& w, const TensorSource& source) {
  std::visit(
      [&](const auto& s) {
        using S = std::remove_cvref_t<decltype(s)>;
        // The visitor is instantiated for each alternative, so one unsuitable variant name stops
        // the build.
        static_assert(base::JsonWriter::is_plain_key(S::npu_name), "variant names are written as plain keys");
        w.begin_object();
        w.plain_key(S::npu_name);
        base::detail::write_record_fields(w, s);
        w.end_object();
      },
      source.as_variant());
}

// A PyTorch source, the one of every imported tensor, is taken at once in the
// form the writer writes, {"PyTorch":{"node":..,"index":..}}; any other form
// goes to the union reader, which reads it or reports it.
base::ReadResult<TensorSource> npu_read_json(base::SerialValue v, std::type_identity<TensorSource>) {
  using base::detail::same_bytes;
  // The size tests come before the iterators are read: one outer member makes *begin() valid, and
  // two inner ones make the single increment valid.
  if (v.is_object() && v.size() == 1) {
    const auto outer = *v.members().begin();
    if (same_bytes(outer.key, "PyTorch") && outer.value.is_object() && outer.value.size() == 2) {
      auto member = outer.value.members().begin();
      const auto node = *member;
      const auto index = *++member;
      // Order matters on this path: "index" before "node" falls through to the union reader, as
      // does an index that is not an unsigned number. The kinds are tested before as_string and
      // as_unsigned are called.
      if (same_bytes(node.key, "node") && same_bytes(index.key, "index") && node.value.is_string() &&
          index.value.kind() == base::SerialKind::Unsigned)
        return TensorSource(sources::PyTorch{std::string(node.value.as_string()), index.value.as_unsigned()});
    }
  }
  return base::detail::read_union<TensorSource>(v);
}

}  // namespace npu::shape
