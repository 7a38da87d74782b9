/*
 * Reads serial values and object keys into C++ types, narrows doubles to floats, and finds variant
 * names through a hash table with linear probing. A value that does not fit comes back as a
 * ReadFailure, not as an exception. For variants, make_variant_positions() fills the table first;
 * find() then probes it, and first_among() uses find() on the members of an object.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::base {

namespace detail {

ReadResult<bool> read_bool_other(SerialValue v) {
  if (!v.is_bool()) return ReadFailure(ReadError::wrong_kind("bool"));
  return v.as_bool();
}

ReadResult<std::string> read_string_other(SerialValue v) {
  if (!v.is_string()) return ReadFailure(ReadError::wrong_kind("string"));
  return std::string(v.as_string());
}

ReadResult<std::uint64_t> read_u64_other(SerialValue v) {
  // The failures are kept apart: -1 is out of range, 1.0 has no conversion although it is whole,
  // and a string is the wrong kind.
  switch (v.kind()) {
    case SerialKind::Unsigned:
      return v.as_unsigned();
    case SerialKind::Signed:
      if (v.as_signed() < 0) return ReadFailure(ReadError::value_out_of_range());
      return static_cast<std::uint64_t>(v.as_signed());
    case SerialKind::Float:
      return ReadFailure(ReadError::no_conversion());
    default:
      return ReadFailure(ReadError::wrong_kind("unsigned integer"));
  }
}

ReadResult<std::int64_t> read_i64_other(SerialValue v) {
  switch (v.kind()) {
    case SerialKind::Unsigned:
      // The limit is cast to unsigned so that both sides compare as unsigned: 2^63 - 1 is the last
      // value to pass, 2^63 the first refused.
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return ReadFailure(ReadError::value_out_of_range());
      return static_cast<std::int64_t>(v.as_unsigned());
    case SerialKind::Signed:
      return v.as_signed();
    case SerialKind::Float:
      return ReadFailure(ReadError::no_conversion());
    default:
      return ReadFailure(ReadError::wrong_kind("integer"));
  }
}

ReadResult<double> read_f64_other(SerialValue v) {
  switch (v.kind()) {
    case SerialKind::Unsigned:
      // Integers beyond 2^53 may be rounded here, as a double has 53 significant bits; they are
      // not refused.
      return static_cast<double>(v.as_unsigned());
    case SerialKind::Signed:
      return static_cast<double>(v.as_signed());
    case SerialKind::Float:
      return v.as_float();
    default:
      return ReadFailure(ReadError::wrong_kind("number"));
  }
}

ReadResult<void> integer_list_not_array() { return ReadFailure(ReadError::wrong_kind("array")); }

}  // namespace detail

ReadResult<std::uint64_t> read_decimal_key(std::string_view key) {
  // The key as an unsigned decimal integer (a leading "+" allowed), else as
  // a signed one, which only "-0" passes; a float never does.
  if (auto plain = detail::plain_decimal_key(key)) return *plain;
  std::string_view digits = key;
  // std::from_chars takes no leading plus, so one is dropped by hand. What follows may not have a
  // sign of its own, which keeps "++7" and "+-0" out of the parse below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.front() != '-' && digits.front() != '+') {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end check refuses trailing text such as "12x"; the error code refuses values above 2^64
    // - 1.
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  if (key.size() > 1 && key.front() == '-') {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    if (ec == std::errc() && end == key.data() + key.size() && n == 0) return std::uint64_t{0};
  }
  return ReadFailure(ReadError::wrong_kind("key"));
}

std::string fixed_length_text(std::size_t n) { return fmt::format("an array of length {}", n); }

ReadResult<SerialValue> expect_object(SerialValue v) {
  if (!v.is_object()) return ReadFailure(ReadError::wrong_kind("object"));
  return v;
}

ReadResult<SerialValue> expect_array(SerialValue v) {
  if (!v.is_array()) return ReadFailure(ReadError::wrong_kind("array"));
  return v;
}

}  // namespace npu::base

namespace npu::base {

float narrow_to_f32(double value) {
  // 2^128 - 2^103: the midpoint between the largest float and 2^128, from
  // which round-to-nearest gives an infinity.
  constexpr double overflow = 340282356779733661637539395458142568448.0;
  constexpr double largest = std::numeric_limits<float>::max();
  // Comparisons with a NaN are false, so it would slip past the range test below. The sign and
  // payload of the input are not kept.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  double magnitude = std::fabs(value);
  if (magnitude > largest) {
    // C++ leaves the cast of a double beyond the float range undefined, so such values are rounded
    // by hand: 3.4028235e38 lies below the midpoint and gives the largest float, 1e39 gives
    // infinity.
    float out = magnitude >= overflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return value < 0 ? -out : out;
  }
  return static_cast<float>(value);  // within range: rounds to nearest
}

namespace detail {

namespace {

// Mixes the length with the first and the last (up to) eight bytes: variant
// names differ there, and the probe compares the whole name.
std::size_t name_hash(std::string_view name) {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t n = name.size();
  // From 8 to 15 bytes the two reads overlap, so every byte counts. Beyond 16 the middle bytes
  // play no part, and names that differ only there collide.
  if (n >= 8) {
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, name.data(), 4);
    std::memcpy(&b, name.data() + n - 4, 4);
    head = a;
    tail = b;
  } else {
    for (char c : name) head = (head << 8) | static_cast<unsigned char>(c);
  }
  std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ n) * 0xBF58476D1CE4E5B9ULL;
  // The multiplication gathers its mixing in the high bits, while the table index uses the low
  // ones; the shift folds the high bits down.
  return static_cast<std::size_t>(h ^ (h >> 31));
}

}  // namespace

VariantPositions make_variant_positions(std::span<const std::string_view> names) {
  VariantPositions table;
  // The size stays a power of two, so that size - 1 serves as a mask, and at least twice the
  // number of names, so that a probe always meets an empty slot. Five names need 10 slots and get
  // 16.
  std::size_t size = 8;
  while (size < 2 * names.size()) size *= 2;
  table.slots.resize(size);
  NPU_ASSERT(names.size() < VariantPositions::Slot::kEmpty, "a union of fewer than 2^32 - 1 variants");
  for (std::size_t i = 0; i < names.size(); ++i) {
    NPU_ASSERT(names[i].size() <= 0xFFFFFFFF, "a variant name below 4 GiB");
    std::size_t at = name_hash(names[i]) & (size - 1);
    auto same = [&](const VariantPositions::Slot& slot) {
      return std::string_view(slot.name, slot.length) == names[i];
    };
    while (table.slots[at].position != VariantPositions::Slot::kEmpty && !same(table.slots[at])) at = (at + 1) & (size - 1);
    if (table.slots[at].position != VariantPositions::Slot::kEmpty) continue;  // a name given twice keeps its first position
    // The slot points at the caller's characters and holds no copy, so the text of the names must
    // outlive the table.
    table.slots[at] = {names[i].data(), static_cast<std::uint32_t>(names[i].size()), static_cast<std::uint32_t>(i)};
  }
  return table;
}

// Probes from the same start and in the same steps as the builder, so an empty slot proves the
// name absent. The table must have been built: with no slots, the mask would wrap around.
std::optional<std::size_t> VariantPositions::find(std::string_view name) const {
  std::size_t mask = slots.size() - 1;
  for (std::size_t at = name_hash(name) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots[at];
    if (slot.position == Slot::kEmpty) return std::nullopt;
    if (slot.length == name.size() && same_bytes(std::string_view(slot.name, slot.length), name)) return slot.position;
  }
}

std::optional<std::pair<std::size_t, SerialValue>> VariantPositions::first_among(SerialValue object) const {
  std::optional<std::pair<std::size_t, SerialValue>> first;
  if (object.size() == 1) {  // the common form: the variant's name alone
    auto member = *object.members().begin();
    if (auto position = find(member.key)) first.emplace(*position, member.value);
    return first;
  }
  for (auto member : object.members()) {
    auto position = find(member.key);
    // The "<=" lets a later member with the same position win, so a repeated key gives its last
    // value. Members at positions 2, 0, 0 yield position 0 with the third member's value.
    if (position && (!first || *position <= first->first)) first.emplace(*position, member.value);
  }
  return first;
}

}  // namespace detail
}  // namespace npu::base
