// AlignedNum: a number that is a multiple of a hardware alignment, stored as
// its count of alignment units.
//
// The alignment is not stored: it belongs to the kind of the number and is
// read each time it is needed. A kind is a type with
//   using Inner = ...;                                   // the unit count type
//   static std::uint64_t alignment();                    // the alignment unit
//   static std::optional<Inner> inner_from(std::int64_t); // none: does not fit
//   static std::int64_t inner_value(Inner);
//
// Serialized form: the record {"inner": <count>}. Text and debug form:
// "AlignedNum(alignment: <alignment>, inner: <debug form of inner>)".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/panic.hpp"

namespace npu::utils {

namespace align_error {

// "<value> is out of range."
struct OutOfRange {
  std::string value;
  NPU_FIELDS(OutOfRange, value)
  bool operator==(const OutOfRange&) const = default;
};

// "<required> alignment is required."
struct AlignmentError {
  std::uint64_t required = 0;
  NPU_FIELDS(AlignmentError, required)
  bool operator==(const AlignmentError&) const = default;
};

using ApplyError = base::Unit<"ApplyError">;      // "interal application failed."
using TryFromError = base::Unit<"TryFromError">;  // "TryFromError"

}  // namespace align_error

// Why an aligned-number conversion failed. Debug form: the variant name, with
// its field where it has one (AlignmentError { required: 8 }).
struct AlignError : base::Union<align_error::OutOfRange, align_error::ApplyError, align_error::AlignmentError,
                                align_error::TryFromError> {
  using Union::Union;

  std::string text() const;
  // The report whose message is the text form.
  base::Error to_error(std::source_location location = std::source_location::current()) const;

  friend void npu_display(std::string& out, const AlignError& e) { out += e.text(); }
};

template <class Kind>
struct AlignedNum {
  using Inner = typename Kind::Inner;

  // The count of alignment units.
  Inner inner{};

  NPU_FIELDS(AlignedNum, inner)
  bool operator==(const AlignedNum&) const = default;

  // The alignment unit of this kind.
  static std::uint64_t alignment() { return Kind::alignment(); }

  // The aligned number whose value is `value`. A zero alignment aborts with
  // "attempt to calculate the remainder with a divisor of zero"; a value that
  // is no multiple of the alignment gives AlignmentError, a unit count that
  // does not fit `Inner` TryFromError.
  static std::expected<AlignedNum, AlignError> try_new(std::int64_t value) {
    const std::uint64_t a = alignment();
    if (a == 0) base::panic("attempt to calculate the remainder with a divisor of zero");
    // Exact in 128 bits for every 64-bit value and alignment.
    const __int128 wide = value;
    const __int128 quotient = wide / static_cast<__int128>(a);
    const __int128 remainder = wide % static_cast<__int128>(a);
    if (remainder != 0) return std::unexpected(AlignError(align_error::AlignmentError{a}));
    // |quotient| <= |value|, so it fits 64 bits.
    auto count = Kind::inner_from(static_cast<std::int64_t>(quotient));
    if (!count) return std::unexpected(AlignError(align_error::TryFromError{}));
    return AlignedNum{*count};
  }

  // The number itself: inner x alignment, wrapping. An alignment of 2^63 or
  // more is a broken invariant and aborts.
  std::int64_t value() const {
    const auto a = base::strict_narrow<std::int64_t>(alignment());
    return base::wrapping_mul(Kind::inner_value(inner), a);
  }

  friend void npu_display(std::string& out, const AlignedNum& n) {
    out += "AlignedNum(alignment: ";
    out += std::to_string(alignment());
    out += ", inner: ";
    out += base::debug_string(n.inner);
    out += ')';
  }
  friend void npu_debug(base::DebugFormatter& f, const AlignedNum& n) {
    std::string text;
    npu_display(text, n);
    f.write(text);
  }
};

}  // namespace npu::utils
