// The model-rewriter and model-compression payloads: stored forms, texts and
// the tensors they name.
#include <string>
#include <type_traits>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/kernels/kernels.hpp"

namespace npu::kernels {

// Writing and reading go through the same pair of generic union helpers, so a change to the stored
// form of one direction has to be matched in the other.
void npu_write_json(base::JsonWriter& w, const ModelRewriterOp& value) { base::detail::write_union(w, value); }
// The unused type_identity argument selects the overload, since the wanted type otherwise appears
// only in the return type.
base::ReadResult<ModelRewriterOp> npu_read_json(base::SerialValue v, std::type_identity<ModelRewriterOp>) {
  return base::detail::read_union<ModelRewriterOp>(v);
}
void npu_write_json(base::JsonWriter& w, const ModelCompressionOp& value) { base::detail::write_union(w, value); }
base::ReadResult<ModelCompressionOp> npu_read_json(base::SerialValue v, std::type_identity<ModelCompressionOp>) {
  return base::detail::read_union<ModelCompressionOp>(v);
}

namespace {

// std::to_string would print a bool as 1 or 0, so the words are spelled out here.
std::string bool_text(bool value) { return value ? "true" : "false"; }

// Shared text for the select-like payloads; Select must offer npu_name and the six fields read
// below, each printed on its own line.
template <class Select>
void append_select(std::string& out, const Select& v) {
  out += Select::npu_name;
  out += "\n indices: " + base::debug_string(v.indices);
  out += "\n axis: " + std::to_string(v.axis);
  out += "\n dummy_index: " + std::to_string(v.dummy_index);
  out += "\n index_group_size: " + base::display_string(v.index_group_size);
  out += "\n valid_count_tile_size: " + std::to_string(v.valid_count_tile_size);
  out += "\n sparse_ratio: " + base::debug_string(v.sparse_ratio);
}

}  // namespace

void npu_display(std::string& out, const ModelRewriterOp& value) {
  value.visit([&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    // The branches are resolved at compile time, so each one may use fields that only its own
    // payload type has.
    if constexpr (std::is_same_v<V, rewriter::GatherI32>) {
      out += "GatherI32\n - dim: " + std::to_string(v.dim) + "\n - sparse_grad: " + bool_text(v.sparse_grad);
    } else if constexpr (std::is_same_v<V, rewriter::ValidCount>) {
      out += "ValidCount\n - valid_count_tensors: " + base::debug_string(v.valid_count_tensors) +
             "\n - sparse_axes: " + base::debug_string(v.sparse_axes);
    } else {
      // Every remaining alternative lands here, so a new payload type without the select fields
      // stops compiling until it gets its own branch.
      append_select(out, v);
    }
  });
}

// Returns copies in the order for_each_tensor visits them; a tensor visited twice appears twice.
std::vector<tensor::TensorIndex> ModelRewriterOp::tensors() const {
  std::vector<tensor::TensorIndex> out;
  for_each_tensor(*this, [&](const tensor::TensorIndex& t) { out.push_back(t); });
  return out;
}

// The pointers lead to the indices for_each_tensor visits in this op, so writing through them
// changes the op, and they must not outlive it.
std::vector<tensor::TensorIndex*> ModelRewriterOp::tensors_mut() {
  std::vector<tensor::TensorIndex*> out;
  for_each_tensor(*this, [&](tensor::TensorIndex& t) { out.push_back(&t); });
  return out;
}

// Only the two cast payloads print fields; any other alternative is shown by its variant name
// alone.
void npu_display(std::string& out, const ModelCompressionOp& value) {
  if (const auto* in = value.get_if<compression::TypeEmulationCastIn>()) {
    out += "TypeEmulationCastIn\n cast_type: " + base::display_string(in->cast_type) +
           "\n scope: " + base::debug_string(in->scope);
  } else if (const auto* cast_out = value.get_if<compression::TypeEmulationCastOut>()) {
    out += "TypeEmulationCastOut\n scope: " + base::debug_string(cast_out->scope);
  } else {
    out += value.variant();
  }
}

}  // namespace npu::kernels
