/*
 * Connects the LIR records and the LirOp union to the generic JSON helpers, and gives LirOp its
 * debug output. Records pass through the record helpers field by field, while LirOp passes through
 * the union helpers. The debug printer sorts the alternatives at compile time: those wrapping a
 * LirTuple are printed element by element, the others by their own debug format.
 */
#include "npu/lir/lir.hpp"

#include <tuple>
#include <type_traits>

#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::lir {

void npu_write_json(base::JsonWriter& w, const MemoryMap& map) { base::detail::write_record_fields(w, map); }

base::ReadResult<MemoryMap> npu_read_json(base::SerialValue v, std::type_identity<MemoryMap>) {
  return base::detail::read_record_fields<MemoryMap>(v);
}

void npu_write_json(base::JsonWriter& w, const DramAddressMap& map) { base::detail::write_record_fields(w, map); }

base::ReadResult<DramAddressMap> npu_read_json(base::SerialValue v, std::type_identity<DramAddressMap>) {
  return base::detail::read_record_fields<DramAddressMap>(v);
}

void npu_write_json(base::JsonWriter& w, const LirExecution& execution) {
  base::detail::write_record_fields(w, execution);
}

base::ReadResult<LirExecution> npu_read_json(base::SerialValue v, std::type_identity<LirExecution>) {
  return base::detail::read_record_fields<LirExecution>(v);
}

namespace {

// The variants that hold a tuple.
template <class T>
struct IsTupleVariant : std::false_type {};
// Matches only a Newtype whose payload is a LirTuple, with any name, length text and element
// types. Partial specialisation does not look through const or references, so the caller strips
// them first.
template <base::FixedString Name, base::FixedString Length, class... E>
struct IsTupleVariant<base::Newtype<Name, lir_ops::LirTuple<Length, E...>>> : std::true_type {};

}  // namespace

// The generic union writer serves here as long as write_json on an alternative does not resolve
// back to this overload, the recursion that makes EdfNode's writer handwritten.
void npu_write_json(base::JsonWriter& w, const LirOp& op) { base::detail::write_union(w, op); }

base::ReadResult<LirOp> npu_read_json(base::SerialValue v, std::type_identity<LirOp>) {
  return base::detail::read_union<LirOp>(v);
}

void npu_debug(base::DebugFormatter& f, const LirOp& op) {
  op.visit([&](const auto& alternative) {
    using A = std::remove_cvref_t<decltype(alternative)>;
    // The branch not taken is discarded for each alternative, so `value.elements` has to exist
    // only on the tuple ones.
    if constexpr (IsTupleVariant<A>::value) {
      base::DebugTuple t(f, A::npu_variant);
      // The comma fold runs left to right, so elements (a, b, c) become field(a), field(b),
      // field(c) directly under the variant's name, with no extra level for the LirTuple. An empty
      // tuple adds no field.
      std::apply([&](const auto&... e) { (t.field(e), ...); }, alternative.value.elements);
      t.finish();
    } else {
      base::debug_fmt(f, alternative);
    }
  });
}

void npu_write_json(base::JsonWriter& w, const ResourceLirExecution& execution) {
  base::detail::write_record_fields(w, execution);
}

base::ReadResult<ResourceLirExecution> npu_read_json(base::SerialValue v, std::type_identity<ResourceLirExecution>) {
  return base::detail::read_record_fields<ResourceLirExecution>(v);
}

void npu_write_json(base::JsonWriter& w, const Lir& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<Lir> npu_read_json(base::SerialValue v, std::type_identity<Lir>) {
  return base::detail::read_record_fields<Lir>(v);
}

void npu_write_json(base::JsonWriter& w, const ResourceLir& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<ResourceLir> npu_read_json(base::SerialValue v, std::type_identity<ResourceLir>) {
  return base::detail::read_record_fields<ResourceLir>(v);
}

}  // namespace npu::lir
