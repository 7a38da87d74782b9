#include "npu/shape/tensor_source.hpp"

#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "npu/base/serial.hpp"

namespace npu::shape {

void npu_write_json(base::JsonWriter& w, const BufferType& value) { w.string_value(base::enum_name(value)); }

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
        w.begin_object();
        w.key(S::npu_name);
        base::detail::write_record_fields(w, s);
        w.end_object();
      },
      source.as_variant());
}

base::ReadResult<TensorSource> npu_read_json(base::SerialValue v, std::type_identity<TensorSource>) {
  return base::detail::read_union<TensorSource>(v);
}

}  // namespace npu::shape
