/*
 * Gives the sparsity records their JSON form and the keys and patterns their display text. The
 * JSON side is one pair of functions per record, stamped out by a macro. The display side nests: a
 * sparsity pattern prints its valid pattern, which prints its shape keys. Each step appends to the
 * caller's string and leaves what is already there.
 */
#include "npu/shape/sparsity.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "npu/base/serial.hpp"

namespace npu::shape {

// Defines the writer and reader of one record together, both driven by the record's own field
// list, so the two directions stay in step.
#define NPU_SPARSITY_JSON_(Type)                                                        \
  void npu_write_json(base::JsonWriter& w, const Type& value) {                         \
    base::detail::write_record_fields(w, value);                                        \
  }                                                                                     \
  base::ReadResult<Type> npu_read_json(base::SerialValue v, std::type_identity<Type>) { \
    return base::detail::read_record_fields<Type>(v);                                   \
  }

NPU_SPARSITY_JSON_(SparseRatio)
NPU_SPARSITY_JSON_(Sparsity)
NPU_SPARSITY_JSON_(LoweredSparsity)

#undef NPU_SPARSITY_JSON_

void npu_display(std::string& out, const ShapeKey& value) {
  base::display_fmt(out, value.key);
  out += '=';
  base::display_fmt(out, value.original_size);
  // A key covering its whole axis stops here. With key k and original size 8, offset 0 and size 8
  // give "k=8", while offset 2 and size 3 give "k=8[2..5]", the end being exclusive.
  if (value.offset == 0 && value.size == value.original_size) return;
  out += '[';
  base::display_fmt(out, value.offset);
  out += "..";
  // The end may pass 2^64 only in a malformed key; it is then shown as such.
  if (value.size > UINT64_MAX - value.offset) {
    // Widened before adding, or the sum would wrap: offset 2^64 - 1 with size 2 prints
    // 18446744073709551617 as its end.
    out += fmt::format("{}", static_cast<unsigned __int128>(value.offset) + value.size);
  } else {
    base::display_fmt(out, value.offset + value.size);
  }
  out += ']';
}

namespace {
void square(std::string& out, std::string_view name, const ShapeKey& axis1, const ShapeKey& axis2) {
  out += name;
  out += '(';
  npu_display(out, axis1);
  out += ", ";
  npu_display(out, axis2);
  out += ')';
}
}  // namespace

void npu_display(std::string& out, const ValidPattern& value) {
  if (const auto* p = value.get_if<patterns::Linear>()) {
    out += "Linear(";
    npu_display(out, p->axis);
    out += ')';
  } else if (const auto* p = value.get_if<patterns::FullSquare>()) {
    square(out, "FullSquare", p->axis1, p->axis2);
  } else if (const auto* p = value.get_if<patterns::CausalSquare>()) {
    square(out, "CausalSquare", p->axis1, p->axis2);
  } else {
    // Catches every alternative not tested above, so a new pattern prints as "NonZero" until it
    // gets its own branch.
    out += "NonZero";
  }
}

void npu_display(std::string& out, const SparsityPattern& value) {
  const auto* sparse = value.get_if<patterns::Sparse>();
  if (sparse == nullptr) {
    out += "None";
    return;
  }
  // For example, a linear pattern over k=8 with one batch axis b=4 and no valid length reads
  // "Linear(k=8)/batches:[b=4]/-".
  npu_display(out, sparse->valid_pattern);
  out += "/batches:[";
  for (std::size_t i = 0; i < sparse->batch_axes.size(); ++i) {
    if (i > 0) out += ", ";
    npu_display(out, sparse->batch_axes[i]);
  }
  out += "]/";
  if (sparse->valid_len) {
    base::display_fmt(out, *sparse->valid_len);
  } else {
    out += '-';
  }
}

}  // namespace npu::shape
