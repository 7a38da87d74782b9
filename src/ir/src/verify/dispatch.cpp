// The dispatcher: the context text, the checks every kind shares, and the
// shared type and dimension checks.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

namespace sk = shape::kinds;

// The shape kinds a lowered operator's tensors must have.
bool is_lowered_kind(const shape::Shape& s) {
  return s.is<sk::ProjectionShape>() || s.is<sk::BufferShape>() || s.is<sk::MultiShape>() ||
         s.is<sk::SplitShape>() || s.is<sk::SplitDramShape>();
}

// A tensor's byte count in the context text (`packed_size_in_bytes`, 0 for a dynamic shape), or none when it
// does not fit 64 bits. The sizes may be a caller's model's, and the text explains a failed check: it
// must not abort in its place.
std::optional<std::uint64_t> context_byte_count(const tensor::TensorLike& t) {
  if (shape::is_dynamic_shape(t.shape)) return 0;
  if (t.shape.is<sk::MultiShape>()) return shape::packed_size_in_bytes(t.shape, t.element_type);
  const base::Result<std::uint64_t> volume = shape::try_volume(t.shape);
  if (!volume) return std::nullopt;
  // No element takes more than 8 bytes, and one of at most a byte takes no more bytes than there are
  // elements; a wider one takes its width in whole bytes.
  const std::uint64_t bits = t.element_type.codegen_bit_width();
  if (bits <= 8 || *volume <= UINT64_MAX / 8) return shape::packed_size_in_bytes(t.shape, t.element_type);
  return base::checked_mul(*volume, bits / 8);
}

// A byte count of the context text; one past 64 bits as such.
std::string byte_count_text(std::optional<std::uint64_t> bytes) {
  return bytes ? fmt::format("{}", *bytes) : fmt::format("more than {}", UINT64_MAX);
}

void write_section(std::string& out, const tensor::TensorMap& tensors, std::string_view label,
                   const std::vector<tensor::TensorIndex>& indices) {
  out += fmt::format("{} tensors: {}", label, indices.size());
  std::optional<std::uint64_t> total = 0;
  for (tensor::TensorIndex index : indices) {
    auto found = tensors.try_get(index);
    if (!found.has_value()) {
      out += fmt::format("\n  {} tensor {}: not found", label, index.value);
      continue;
    }
    const tensor::TensorLike& t = **found;
    const std::optional<std::uint64_t> bytes = context_byte_count(t);
    total = total && bytes ? base::checked_add(*total, *bytes) : std::nullopt;
    out += fmt::format("\n  {} tensor {}: {}, {} B, {}", label, index.value, t.shape, byte_count_text(bytes),
                       t.element_type);
    out += fmt::format("\n  source: {}", t.source);
  }
  out += fmt::format("\n  total bytes: {}", byte_count_text(total));
}

}  // namespace

bool has_dynamic_shape_tensor(std::span<const tensor::TensorLike* const> inputs,
                              std::span<const tensor::TensorLike* const> outputs) {
  const auto dynamic = [](const tensor::TensorLike* t) { return shape::is_dynamic_shape(t->shape); };
  return std::ranges::any_of(inputs, dynamic) || std::ranges::any_of(outputs, dynamic);
}

bool is_checked_quantized_kind(element::ElementKind kind) {
  using element::ElementKind;
  switch (kind) {
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int32:
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
      return true;
    default:
      return false;
  }
}

bool has_quantized_tensor(std::span<const tensor::TensorIndex> indices, std::optional<tensor::TensorIndex> extra,
                          const tensor::TensorMap& tensors) {
  const auto quantized = [&](tensor::TensorIndex index) {
    return is_checked_quantized_kind(tensors.get(index).element_type.kind());
  };
  return std::ranges::any_of(indices, quantized) || (extra.has_value() && quantized(*extra));
}

std::uint64_t dram_transfer_volume(std::uint64_t start, const shape::DramShape& shape) {
  std::uint64_t volume = start;
  const auto counts = [](const axis::AxisTag& tag) {
    return !tag.is_broadcast() && !tag.is_dummy();
  };
  for (const auto& a : shape.inter_chip_axes.inner) {
    if (counts(a.tag)) volume = base::wrapping_mul(volume, a.size);
  }
  for (const auto& a : shape.intra_chip_axes.axes) {
    if (counts(a.tag)) volume = base::wrapping_mul(volume, a.size);
  }
  return volume;
}

bool sizes_equal(const shape::Shape& a, std::size_t i, const shape::Shape& b, std::size_t j) {
  const bool dynamic_a = shape::is_dynamic_shape(a);
  const bool dynamic_b = shape::is_dynamic_shape(b);
  if (!dynamic_a && !dynamic_b) return shape::index(a, i) == shape::index(b, j);
  if (!dynamic_b) return size_equals(a, i, shape::symbolic_size(b, j));
  return size_equals(b, j, shape::symbolic_size(a, i));
}

bool size_equals(const shape::Shape& s, std::size_t i, const symbolic::SymExpr& e) {
  if (shape::is_dynamic_shape(s)) return shape::symbolic_size(s, i) == e;
  const auto value = e.as_const();
  return value.has_value() && *value >= 0 && static_cast<std::uint64_t>(*value) == shape::index(s, i);
}

base::Result<std::vector<symbolic::SymExpr>> symbolic_sizes_of(const shape::Shape& s) {
  if (shape::is_dynamic_shape(s)) return shape::to_symbolic_sizes(s);
  return symbolic::SymExpr::from_usizes(shape::dims(s));
}

base::Result<symbolic::SymExpr> symbolic_size_of(const shape::Shape& s, std::size_t i) {
  if (shape::is_dynamic_shape(s)) return shape::symbolic_size(s, i);
  return symbolic::SymExpr::from_usize(shape::index(s, i));
}

base::Result<symbolic::SymExpr> symbolic_volume_of(const shape::Shape& s) {
  if (shape::is_dynamic_shape(s)) return shape::symbolic_volume(s);
  return symbolic::SymExpr::from_usize(NPU_TRY(shape::try_volume(s)));
}

void npu_display(std::string& out, const VerifyContext& cx) {
  out += Operator::display_of(cx.name, cx.option);
  out += '\n';
  write_section(out, cx.tensors, "input", cx.option.inputs());
  out += '\n';
  write_section(out, cx.tensors, "output", cx.option.outputs());
}

namespace {

// The checks every kind shares. A lowered operator whose tensor maps cannot
// be made fails with their report and sets `maps_failed`.
base::Result<void> shared_steps(const VerifyContext& cx, bool& maps_failed) {
  const OperatorOption& option = cx.option;
  std::vector<tensor::TensorIndex> outputs = option.outputs();
  // Lowered operators use lowered tensors, except those read from or written
  // to DRAM or SPM.
  if (option.is_lowered()) {
    auto inputs_map = option.try_input_tensor_set();
    auto outputs_map = inputs_map ? option.try_output_tensor_set() : base::Result<TensorBufferMap>();
    for (const auto* map : {&inputs_map, &outputs_map}) {
      if (map->has_value()) continue;
      maps_failed = true;
      return base::Unexpected(map->error());
    }
    std::unordered_set<tensor::TensorIndex, TensorIndexHash> exempt;
    for (const TensorBufferMap* set : {&*inputs_map, &*outputs_map}) {
      for (const auto& [index, type] : *set) {
        if (type == shape::BufferType::Dram || type == shape::BufferType::Spm) exempt.insert(index);
      }
    }
    std::vector<tensor::TensorIndex> all = option.inputs();
    all.insert(all.end(), outputs.begin(), outputs.end());
    for (tensor::TensorIndex index : all) {
      if (exempt.contains(index)) continue;
      const tensor::TensorLike* t = NPU_TRY(cx.tensors.try_get(index));
      if (!is_lowered_kind(t->shape)) NPU_BAIL("low level operators should use lowered tensors");
    }
  }
  // Outputs are written by the operator: they hold no data yet.
  for (tensor::TensorIndex index : outputs) {
    const tensor::TensorLike* t = NPU_TRY(cx.tensors.try_get(index));
    if (t->buffer.size() != 0) NPU_BAIL("output tensor({}) should have the empty buffer", *t);
  }
  return {};
}

}  // namespace

base::Result<void> verify_common(const VerifyContext& cx) {
  bool maps_failed = false;
  return shared_steps(cx, maps_failed);
}

base::Result<void> verify_operator(const VerifyContext& cx) {
  bool maps_failed = false;
  auto shared = shared_steps(cx, maps_failed);
  if (!shared.has_value()) {
    // The memory maps of a kind holding a graph pair its tensors with the
    // graph's. A read operator whose counts disagree with its graph has no
    // maps: its kind's own check reports that, and the maps' report stands
    // where that check passes.
    if (maps_failed) NPU_TRY(verify_kind(cx, cx.option));
    return shared;
  }
  return verify_kind(cx, cx.option);
}

base::Result<void> verify_operator_in_context(const tensor::TensorMap& tensors, const Operator& op) {
  return verify_operator_in_context(tensors, op.name, op.option);
}

base::Result<void> verify_operator_in_context(const tensor::TensorMap& tensors, const std::string& name,
                                              const OperatorOption& option) {
  VerifyContext cx(tensors, name, option);
  auto result = verify_operator(cx);
  if (!result.has_value()) {
    return base::Unexpected(result.error().context(fmt::format("verification of operator failed:\n{}", cx)));
  }
  return {};
}

base::Result<void> ensure_same_type(const tensor::TensorMap& tensors, tensor::TensorIndex a, tensor::TensorIndex b) {
  const tensor::TensorLike* ta = NPU_TRY(tensors.try_get(a));
  const tensor::TensorLike* tb = NPU_TRY(tensors.try_get(b));
  if (!(ta->element_type == tb->element_type)) {
    NPU_BAIL("tensor{}({}) should have the same type with that of tensor{}({})", a.value,
             base::debug_string(ta->element_type), b.value, base::debug_string(tb->element_type));
  }
  return {};
}

base::Result<void> ensure_same_dimension(const tensor::TensorMap& tensors, tensor::TensorIndex a,
                                         tensor::TensorIndex b) {
  const tensor::TensorLike* ta = NPU_TRY(tensors.try_get(a));
  const tensor::TensorLike* tb = NPU_TRY(tensors.try_get(b));
  if (shape::is_dynamic_shape(ta->shape) && shape::is_dynamic_shape(tb->shape)) return {};
  std::vector<std::uint64_t> sa = shape::sizes(ta->shape);
  std::vector<std::uint64_t> sb = shape::sizes(tb->shape);
  if (sa != sb) {
    NPU_BAIL("tensor{}({}) should have a same dimension with that of tensor{}({})", a.value, base::debug_string(sa),
             b.value, base::debug_string(sb));
  }
  return {};
}

}  // namespace npu::ir
