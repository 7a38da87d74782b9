// Serialized forms: the generic JSON writer and reader of every value.
//
//   write_json(w, value)            appends the value's compact JSON
//   read_json<T>(serial_value)      builds a T or returns a ReadError
//   to_json(value) / from_json<T>(text)
//
// Records, unions and enums take their forms from their declarations
// (fields.hpp); a type whose form differs declares either or both of
//   friend void npu_write_json(npu::base::JsonWriter& w, const T& value);
//   friend npu::base::ReadResult<T> npu_read_json(npu::base::SerialValue v,
//                                                 std::type_identity<T>);
// NPU_JSON_HOOKS(T) inside its definition declares both; NPU_RECORD_HOOKS(T)
// declares them with the debug and display hooks, for a type whose four
// forms are all written out of line.
//
//   read_json_into(serial_value, out)   reads into an existing T in its place
//
// reads records, strings, lists of integers and boxes in place; a type with a
// custom reader is read in place when it also declares (NPU_JSON_READ_INTO_HOOK)
//   friend npu::base::ReadResult<void> npu_read_json_into(npu::base::SerialValue v, T& out);
// and is otherwise read with its reader and moved in. Both readers of a type
// take the same texts and give the same value.
//
// Reading rules: a record must be an object; every field is visited, in
// declaration order, and the failures are gathered as "field errors (...)";
// unknown keys are ignored. A list stops at its first failing element and
// reports it unchanged. A union reads a variant name from a string, or from
// an object the first variant (in declaration order) whose name is a key.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/json_writer.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/base/small_vec.hpp"

// Declares, inside the definition of T, the out-of-line JSON writer and
// reader of T.
#define NPU_JSON_HOOKS(T)                                                  \
  friend void npu_write_json(::npu::base::JsonWriter& w, const T& value); \
  friend ::npu::base::ReadResult<T> npu_read_json(::npu::base::SerialValue v, std::type_identity<T>);

// The same with the debug and display forms: all four written out of line.
#define NPU_RECORD_HOOKS(T) NPU_DEBUG_HOOK(T) NPU_DISPLAY_HOOK(T) NPU_JSON_HOOKS(T)

// Declares, inside the definition of T, its out-of-line reader in place.
#define NPU_JSON_READ_INTO_HOOK(T) \
  friend ::npu::base::ReadResult<void> npu_read_json_into(::npu::base::SerialValue v, T& out);

namespace npu::base {

template <class T>
void write_json(JsonWriter& w, const T& value);
template <class T>
ReadResult<T> read_json(SerialValue v);
// Reads a T into `out`, which holds any T but a moved-from one; on success it
// holds the value `read_json` gives, on failure some valid T.
template <class T>
ReadResult<void> read_json_into(SerialValue v, T& out);

// ---------------------------------------------------------------------------
// Readers of the primitive kinds (also the building blocks of custom readers):
//
//   read_bool, read_string
//   read_u64, read_i64    64-bit unsigned and signed integers, "unsigned
//                         integer" / "integer"
//   read_f64              any number, as a 64-bit float ("number")
//
// Each is inline for its common kind, since these read every leaf of every
// record, and leaves the rest to an out-of-line reader.

namespace detail {
ReadResult<bool> read_bool_other(SerialValue v);
ReadResult<std::string> read_string_other(SerialValue v);
ReadResult<std::uint64_t> read_u64_other(SerialValue v);
ReadResult<std::int64_t> read_i64_other(SerialValue v);
ReadResult<double> read_f64_other(SerialValue v);
}  // namespace detail

inline ReadResult<bool> read_bool(SerialValue v) {
  if (v.is_bool()) [[likely]]
    return v.as_bool();
  return detail::read_bool_other(v);
}
inline ReadResult<std::string> read_string(SerialValue v) {
  if (v.is_string()) [[likely]]
    return ReadResult<std::string>(std::in_place, v.as_string());
  return detail::read_string_other(v);
}
inline ReadResult<std::uint64_t> read_u64(SerialValue v) {
  if (v.kind() == SerialKind::Unsigned) [[likely]]
    return v.as_unsigned();
  return detail::read_u64_other(v);
}
inline ReadResult<std::int64_t> read_i64(SerialValue v) {
  if (v.kind() == SerialKind::Signed) return v.as_signed();
  return detail::read_i64_other(v);
}
inline ReadResult<double> read_f64(SerialValue v) {
  if (v.kind() == SerialKind::Float) return v.as_float();
  return detail::read_f64_other(v);
}

template <std::unsigned_integral U>
ReadResult<U> read_unsigned(SerialValue v) {
  auto wide = read_u64(v);
  if (!wide) return ReadFailure(std::move(wide).error());
  if (*wide > std::numeric_limits<U>::max()) return ReadFailure(ReadError::value_out_of_range());
  return static_cast<U>(*wide);
}

template <std::signed_integral S>
ReadResult<S> read_signed(SerialValue v) {
  auto wide = read_i64(v);
  if (!wide) return ReadFailure(std::move(wide).error());
  if (*wide < std::numeric_limits<S>::min() || *wide > std::numeric_limits<S>::max())
    return ReadFailure(ReadError::value_out_of_range());
  return static_cast<S>(*wide);
}

// The nearest 32-bit float (ties to even); a value beyond the 32-bit range
// (at or past the midpoint between the largest float and 2^128) becomes an
// infinity of its sign.
float narrow_to_f32(double value);

// "an array of length N", the expected kind of a fixed-length list.
std::string fixed_length_text(std::size_t n);

// The object a record or a variant's fields are read from ("object").
ReadResult<SerialValue> expect_object(SerialValue v);
// The array of a list ("array").
ReadResult<SerialValue> expect_array(SerialValue v);

// Reads every element with `read_element`; the first failure is the result.
template <class T, class ReadElement>
ReadResult<std::vector<T>> read_list_with(SerialValue v, ReadElement&& read_element) {
  // Every path returns `result`, so that it is built in place.
  ReadResult<std::vector<T>> result(std::in_place);
  if (!v.is_array()) {
    result = ReadFailure(ReadError::wrong_kind("array"));
    return result;
  }
  result->reserve(v.size());
  for (SerialValue e : v.elements()) {
    auto item = read_element(e);
    if (!item) {
      result = ReadFailure(std::move(item).error());
      break;
    }
    result->push_back(std::move(*item));
  }
  return result;
}

// How many elements a pair's array may hold: at least two (the later ones are
// ignored), or exactly two.
enum class PairLength : std::uint8_t { AtLeastTwo, ExactlyTwo };

// A fixed pair: an array of two elements ("an array of length 2"), or of at
// least two unless `length` asks for exactly two.
template <class A, class B, class ReadA, class ReadB>
ReadResult<std::pair<A, B>> read_pair_with(SerialValue v, ReadA&& read_a, ReadB&& read_b,
                                           PairLength length = PairLength::AtLeastTwo) {
  if (!v.is_array() || v.size() < 2 || (length == PairLength::ExactlyTwo && v.size() != 2))
    return ReadFailure(ReadError::wrong_kind("an array of length 2"));
  auto it = v.elements().begin();
  auto a = read_a(*it);
  if (!a) return ReadFailure(std::move(a).error());
  ++it;
  auto b = read_b(*it);
  if (!b) return ReadFailure(std::move(b).error());
  return std::pair<A, B>(std::move(*a), std::move(*b));
}

// A fixed-length list: an array of at least N elements, of which the first N
// are read ("an array of length N"); the first failing element is the result.
template <class T, std::size_t N, class ReadElement>
ReadResult<std::array<T, N>> read_fixed_with(SerialValue v, ReadElement&& read_element) {
  if (!v.is_array() || v.size() < N) return ReadFailure(ReadError::wrong_kind(fixed_length_text(N)));
  std::array<T, N> out{};
  std::size_t i = 0;
  for (SerialValue e : v.elements()) {
    if (i == N) break;
    auto item = read_element(e);
    if (!item) return ReadFailure(std::move(item).error());
    out[i++] = std::move(*item);
  }
  return out;
}

// Gathers the failures of a record's fields, in the order they are read.
class FieldReader {
 public:
  explicit FieldReader(SerialValue object) : object_(object) {}

  // Reads the required field `name` with `read`; a failure is noted and the
  // returned value is empty.
  template <class T, class Read>
  std::optional<T> required(std::string_view name, Read&& read) {
    auto v = object_.find(name);
    if (!v) {
      fail(name, ReadError::field_absent());
      return std::nullopt;
    }
    return note(name, read(*v));
  }
  template <class T>
  std::optional<T> required(std::string_view name) {
    return required<T>(name, [](SerialValue v) { return read_json<T>(v); });
  }
  // Reads the required field `name` into `out` with `read_into(node, out)`;
  // whether it was read (a failure is noted).
  template <class T, class ReadInto>
  bool required_into(std::string_view name, T& out, ReadInto&& read_into) {
    auto v = object_.find(name);
    if (!v) {
      fail(name, ReadError::field_absent());
      return false;
    }
    ReadResult<void> r = read_into(*v, out);
    if (!r) fail(name, std::move(r).error());
    return r.has_value();
  }
  // Reads `name`, or takes `make_default()` when the key is absent.
  template <class T, class Read, class MakeDefault>
  std::optional<T> defaulted(std::string_view name, Read&& read, MakeDefault&& make_default) {
    auto v = object_.find(name);
    if (!v) return std::optional<T>(make_default());
    return note(name, read(*v));
  }

  void fail(std::string_view name, ReadError error) { failures_.emplace_back(std::string(name), std::move(error)); }
  bool ok() const { return failures_.empty(); }
  // The "field errors (...)" of everything that failed.
  ReadError error() { return ReadError::field_failures(std::move(failures_)); }
  SerialValue object() const { return object_; }

 private:
  template <class T>
  std::optional<T> note(std::string_view name, ReadResult<T>&& r) {
    if (!r) {
      fail(name, std::move(r).error());
      return std::nullopt;
    }
    return std::optional<T>(std::move(*r));
  }
  SerialValue object_;
  std::vector<std::pair<std::string, ReadError>> failures_;
};

// Pair list: a map written as [[key, value], ...]. A repeated key replaces the
// earlier value and keeps the earlier place. `Map` is an insertion-ordered map.
template <class Map, class ReadKey, class ReadValue>
ReadResult<Map> read_pair_list(SerialValue v, ReadKey&& read_key, ReadValue&& read_value) {
  if (!v.is_array()) return ReadFailure(ReadError::wrong_kind("array"));
  Map out;
  for (SerialValue e : v.elements()) {
    if (!e.is_array() || e.size() < 2) return ReadFailure(ReadError::wrong_kind("an array of length 2"));
    auto it = e.elements().begin();
    auto key = read_key(*it);
    if (!key) return ReadFailure(std::move(key).error());
    ++it;
    auto value = read_value(*it);
    if (!value) return ReadFailure(std::move(value).error());
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

template <class Map, class WriteKey, class WriteValue>
void write_pair_list(JsonWriter& w, const Map& map, WriteKey&& write_key, WriteValue&& write_value) {
  w.begin_array();
  for (const auto& [k, v] : map) {
    w.begin_array();
    write_key(w, k);
    write_value(w, v);
    w.end_array();
  }
  w.end_array();
}

// Key-value list: a map written as [{"key": k, "value": v}, ...].
template <class Map, class ReadKey, class ReadValue>
ReadResult<Map> read_key_value_list(SerialValue v, ReadKey&& read_key, ReadValue&& read_value) {
  if (!v.is_array()) return ReadFailure(ReadError::wrong_kind("array"));
  Map out;
  for (SerialValue e : v.elements()) {
    if (!e.is_object()) return ReadFailure(ReadError::wrong_kind("key value pair"));
    auto key_node = e.find("key");
    auto value_node = e.find("value");
    if (!key_node || !value_node) return ReadFailure(ReadError::field_absent());
    auto key = read_key(*key_node);
    if (!key) return ReadFailure(std::move(key).error());
    auto value = read_value(*value_node);
    if (!value) return ReadFailure(std::move(value).error());
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

template <class Map, class WriteKey, class WriteValue>
void write_key_value_list(JsonWriter& w, const Map& map, WriteKey&& write_key, WriteValue&& write_value) {
  w.begin_array();
  for (const auto& [k, v] : map) {
    w.begin_object();
    w.key("key");
    write_key(w, k);
    w.key("value");
    write_value(w, v);
    w.end_object();
  }
  w.end_array();
}

// Decimal-key object: a map keyed by an unsigned 64-bit number (or a
// one-field record of one, such as a tensor index) written as a JSON object
// whose keys are the numbers in decimal, {"7":..,"3":..}, in the map's
// iteration order. Reading needs an object ("map"); each key must be an
// unsigned decimal integer, a leading "+" and leading zeros allowed, or "-0"
// ("invalid value (key expected)" else); a repeated key replaces the earlier
// value (an insertion-ordered map keeps the earlier place); the first failing
// key or value is the result. `write_json`/`read_json` give every such map
// this form.

// The number a key names, or "invalid value (key expected)".
ReadResult<std::uint64_t> read_decimal_key(std::string_view key);

namespace detail {
// The number of a key of at most 19 plain digits (below 10^19, so it cannot
// overflow), or none: the form the writers write, read inline.
inline std::optional<std::uint64_t> plain_decimal_key(std::string_view key) {
  if (key.empty() || key.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : key) {
    unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
    if (d > 9) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}
}  // namespace detail

template <class K>
concept DecimalKey =
    std::same_as<K, std::uint64_t> ||
    (NewtypeRecord<K> &&
     std::same_as<typename std::tuple_element_t<0, decltype(K::npu_fields())>::member_type, std::uint64_t>);

template <DecimalKey K>
constexpr std::uint64_t decimal_key_number(const K& key) {
  if constexpr (std::same_as<K, std::uint64_t>) {
    return key;
  } else {
    return key.*(std::get<0>(K::npu_fields()).member);
  }
}

template <DecimalKey K>
constexpr K decimal_key_from(std::uint64_t n) {
  if constexpr (std::same_as<K, std::uint64_t>) {
    return n;
  } else {
    K key{};
    key.*(std::get<0>(K::npu_fields()).member) = n;
    return key;
  }
}

template <class Map, class WriteValue>
void write_decimal_key_map(JsonWriter& w, const Map& map, WriteValue&& write_value) {
  w.begin_object();
  char digits[20];
  for (const auto& [k, v] : map) {
    auto end = std::to_chars(digits, digits + sizeof digits, decimal_key_number(k)).ptr;
    w.plain_key(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    write_value(w, v);
  }
  w.end_object();
}

namespace detail {
// The number of a member's key, or "invalid value (key expected)".
inline ReadResult<std::uint64_t> member_key_number(std::string_view key) {
  if (auto plain = plain_decimal_key(key)) return *plain;
  return read_decimal_key(key);
}
}  // namespace detail

// Each member of a map stored under decimal keys, in order: `visit(number,
// node)` for each, stopping at the first failure (a member whose key is not a
// number fails as the key's read does).
template <class Visit>
ReadResult<void> visit_decimal_key_map(SerialValue v, Visit&& visit) {
  if (!v.is_object()) return ReadFailure(ReadError::wrong_kind("map"));
  for (auto member : v.members()) {
    auto number = detail::member_key_number(member.key);
    if (!number) return ReadFailure(std::move(number).error());
    if (auto visited = visit(*number, member.value); !visited) return visited;
  }
  return {};
}

template <class Map, class ReadValue>
ReadResult<Map> read_decimal_key_map(SerialValue v, ReadValue&& read_value) {
  using K = typename Map::key_type;
  Map out;
  if constexpr (requires { out.reserve(v.size()); }) {
    if (v.is_object()) out.reserve(v.size());
  }
  auto read = visit_decimal_key_map(v, [&](std::uint64_t number, SerialValue node) -> ReadResult<void> {
    auto value = read_value(node);
    if (!value) return ReadFailure(std::move(value).error());
    out.insert_or_assign(decimal_key_from<K>(number), std::move(*value));
    return {};
  });
  if (!read) return ReadFailure(std::move(read).error());
  return out;
}

namespace detail {
// The `make_value` of a map read in place whose new values are value-initialised
// where they stand (no value made beside the map and moved in).
struct ValueInitialized {};
}  // namespace detail

// The same form read into `out`, emptied first: each value is read by
// `read_value_into(node, value)` in its place in the map, a new key's into
// `make_value()` placed there, a repeated key's into a fresh one that then
// replaces the earlier value. The result is the largest key read (none for
// an empty object); on failure `out` is left partly read.
template <class Map, class ReadValueInto, class MakeValue>
ReadResult<std::optional<std::uint64_t>> read_decimal_key_map_into(SerialValue v, Map& out,
                                                                   ReadValueInto&& read_value_into,
                                                                   MakeValue&& make_value) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  ReadResult<std::optional<std::uint64_t>> largest(std::in_place);  // every path returns it
  if (!v.is_object()) {
    largest = ReadFailure(ReadError::wrong_kind("map"));
    return largest;
  }
  out.clear();
  if constexpr (requires { out.reserve(v.size()); }) out.reserve(v.size());
  for (auto member : v.members()) {
    auto number = detail::member_key_number(member.key);
    if (!number) {
      largest = ReadFailure(std::move(number).error());
      break;
    }
    auto [it, inserted] = [&] {
      if constexpr (std::is_same_v<std::remove_cvref_t<MakeValue>, detail::ValueInitialized>) {
        return out.try_emplace(decimal_key_from<K>(*number));
      } else {
        return out.try_emplace(decimal_key_from<K>(*number), make_value());
      }
    }();
    V* place = nullptr;
    if constexpr (requires { it.value(); }) {
      place = &it.value();
    } else {
      place = &it->second;
    }
    ReadResult<void> read;
    if (inserted) {
      read = read_value_into(member.value, *place);
    } else {
      V fresh = [&] {
        if constexpr (std::is_same_v<std::remove_cvref_t<MakeValue>, detail::ValueInitialized>) {
          return V{};
        } else {
          return make_value();
        }
      }();
      read = read_value_into(member.value, fresh);
      if (read) *place = std::move(fresh);
    }
    if (!read) {
      largest = ReadFailure(std::move(read).error());
      break;
    }
    if (!*largest || *number > **largest) *largest = *number;
  }
  return largest;
}

template <class Map, class ReadValueInto>
ReadResult<std::optional<std::uint64_t>> read_decimal_key_map_into(SerialValue v, Map& out,
                                                                   ReadValueInto&& read_value_into) {
  return read_decimal_key_map_into(v, out, read_value_into, detail::ValueInitialized{});
}

// Whether two maps hold the same keys with equal values, whatever their order.
template <class Map>
bool same_entries(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Generic forms.

namespace detail {

template <class T>
concept HasCustomWrite = requires(JsonWriter& w, const T& v) { npu_write_json(w, v); };
template <class T>
concept HasCustomRead = requires(SerialValue v) {
  { npu_read_json(v, std::type_identity<T>{}) } -> std::same_as<ReadResult<T>>;
};
template <class T>
concept HasCustomReadInto = requires(SerialValue v, T& out) {
  { npu_read_json_into(v, out) } -> std::same_as<ReadResult<void>>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};
template <class T, std::size_t Bytes, std::size_t Align>
struct IsBox<InlineBox<T, Bytes, Align>> : std::true_type {};
template <class T>
struct IsSmallVec : std::false_type {};
template <class T, std::size_t N>
struct IsSmallVec<SmallVec<T, N>> : std::true_type {};

template <class T>
concept DecimalKeyMap = MapLike<T> && DecimalKey<typename T::key_type>;

// Whether every field name of T may be written as a plain key.
template <Record T>
constexpr bool plain_field_names() {
  return std::apply([](const auto&... fields) { return (JsonWriter::is_plain_key(fields.name) && ... && true); },
                    T::npu_fields());
}

template <Record T>
void write_record_fields(JsonWriter& w, const T& value) {
  static_assert(plain_field_names<T>(), "field names are written as plain keys");
  w.begin_object();
  for_each_field<T>([&](const auto& field) {
    w.plain_key(field.name);
    write_json(w, value.*(field.member));
  });
  w.end_object();
}

// The keys of T's fields, in declaration order.
template <Record T>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    T::npu_fields());
}

// The values under the keys of T's fields in the object `v`: at once when
// the object holds exactly those keys in their order (as the writers write
// records), else by one walk over its members, which finds the later of two
// equal keys.
template <Record T, std::size_t N>
void find_fields(SerialValue v, std::array<std::optional<SerialValue>, N>& nodes) {
  static constexpr std::array<std::string_view, N> names = field_names<T>();
  if constexpr (N > 0) {
    if (v.size() == N) {
      auto member = v.members().begin();
      // Each key compared with a name of known length.
      bool in_order = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ([&] {
          auto m = *member;
          if (!same_bytes(m.key, names[I])) return false;
          nodes[I] = m.value;
          ++member;
          return true;
        }() && ...);
      }(std::make_index_sequence<N>{});
      if (in_order) return;
    }
  }
  v.find_each(names, nodes.data());
}

// Reads the fields of the object `v` into `out`, a T that is not moved-from:
// every field in declaration order, each in its place, the failures gathered.
// Each key is looked up once.
template <Record T>
ReadResult<void> read_record_fields_into(SerialValue v, T& out) {
  if (!v.is_object()) return ReadFailure(ReadError::wrong_kind("object"));
  std::array<std::optional<SerialValue>, std::tuple_size_v<decltype(T::npu_fields())>> nodes;
  find_fields<T>(v, nodes);
  std::optional<FieldReader> fields;  // made at the first failure
  auto fail = [&](std::string_view name, ReadError error) {
    if (!fields) fields.emplace(v);
    fields->fail(name, std::move(error));
  };
  std::size_t at = 0;
  for_each_field<T>([&](const auto& field) {
    const std::optional<SerialValue>& node = nodes[at++];
    if (!node) {
      if (field.presence == Presence::Defaulted) {
        out.*(field.member) = field.default_value();
      } else {
        fail(field.name, ReadError::field_absent());
      }
      return;
    }
    if (auto r = read_json_into(*node, out.*(field.member)); !r) fail(field.name, std::move(r).error());
  });
  if (fields) return ReadFailure(fields->error());
  return {};
}

template <Record T>
ReadResult<T> read_record_fields(SerialValue v) {
  static_assert(std::is_default_constructible_v<T>, "records are read into a default-constructed value");
  // Built in the result itself: the record is never moved.
  ReadResult<T> result(std::in_place);
  if (auto read = read_record_fields_into(v, *result); !read) result = ReadFailure(std::move(read).error());
  return result;
}

// A one-field tuple record: its field read from the value itself.
template <NewtypeRecord T>
ReadResult<T> read_newtype(SerialValue v) {
  ReadResult<T> result(std::in_place);
  for_each_field<T>([&](const auto& field) {
    using M = typename std::remove_cvref_t<decltype(field)>::member_type;
    auto inner = read_json<M>(v);
    if (inner) {
      (*result).*(field.member) = std::move(*inner);
    } else {
      result = ReadFailure(std::move(inner).error());
    }
  });
  return result;
}

// Elements that lists read in their place in the list (no element is made
// apart and moved in): records of the generic reader and types with a reader
// in place.
template <class E>
concept ListInPlace = std::is_default_constructible_v<E> &&
                      (HasCustomReadInto<E> || (Record<E> && !NewtypeRecord<E> && !UnionType<E> && !HasCustomRead<E>));

// Reads every element into a new last element of `out`; the first failure is
// the result (the failed element is dropped).
template <class E>
ReadResult<void> read_list_in_place(SerialValue v, std::vector<E>& out) {
  if (!v.is_array()) return ReadFailure(ReadError::wrong_kind("array"));
  out.reserve(v.size());
  for (SerialValue e : v.elements()) {
    if (auto read = read_json_into(e, out.emplace_back()); !read) {
      out.pop_back();
      return read;
    }
  }
  return {};
}

// Integers that lists (sizes, dimensions, tensor indices) read straight from
// the tape: 64-bit integers and one-field records of an unsigned one.
template <class E>
concept TapeInteger = !HasCustomRead<E> &&
                      (std::same_as<E, std::uint64_t> || std::same_as<E, std::int64_t> || DecimalKey<E>);

// The integer of a list element that the generic reader takes as it stands
// (an integer in range), straight from the tape; none for any other.
template <TapeInteger E>
[[gnu::always_inline]] inline std::optional<E> tape_integer(SerialValue e) {
  if (e.kind() == SerialKind::Unsigned) {
    std::uint64_t n = e.as_unsigned();
    if constexpr (std::same_as<E, std::int64_t>) {
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(n);
    } else {
      return decimal_key_from<E>(n);
    }
  }
  if constexpr (std::same_as<E, std::int64_t>) {
    if (e.kind() == SerialKind::Signed) return e.as_signed();
  }
  return std::nullopt;
}

// The elements of an integer list from the first one `out` does not hold
// yet: a tape integer is taken at once, any other element goes to the
// generic reader, which reports it. Out of line, so that the common path
// below keeps no room for an error.
template <class List, TapeInteger E = typename List::value_type>
[[gnu::noinline]] ReadResult<void> read_integer_list_rest(SerialValue v, List& out) {
  const std::size_t done = out.size();
  std::size_t i = 0;
  for (SerialValue e : v.elements()) {
    if (i++ < done) continue;
    if (auto n = tape_integer<E>(e)) {
      out.push_back(*n);
      continue;
    }
    auto item = read_json<E>(e);
    if (!item) return ReadFailure(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return {};
}

[[gnu::noinline]] ReadResult<void> integer_list_not_array();

// A list of such integers (a std::vector or a SmallVec), read into `out`:
// the leading integers of one tape word are taken at once, and at the first
// other element `read_integer_list_rest` goes on.
template <class List, TapeInteger E = typename List::value_type>
ReadResult<void> read_integer_list_into(SerialValue v, List& out) {
  if (!v.is_array()) [[unlikely]]
    return integer_list_not_array();
  out.clear();
  const std::size_t n = v.size();
  out.reserve(n);
  std::size_t taken = 0;
  if constexpr (std::same_as<E, std::int64_t>) {
    taken = v.leading_small_integers<true>([&](std::int64_t x) { out.push_back(x); });
  } else {
    taken = v.leading_small_integers<false>([&](std::uint64_t x) { out.push_back(decimal_key_from<E>(x)); });
  }
  if (taken == n) [[likely]]
    return {};
  return read_integer_list_rest(v, out);
}

template <class T>
concept IntegerList = (IsVector<T>::value || IsSmallVec<T>::value) && TapeInteger<typename T::value_type>;
// A decimal-key map whose values are read in their places.
template <class T>
concept DecimalKeyMapInPlace = DecimalKeyMap<T> && std::is_default_constructible_v<typename T::mapped_type>;

template <TapeInteger E>
ReadResult<std::vector<E>> read_integer_list(SerialValue v) {
  ReadResult<std::vector<E>> result(std::in_place);  // every path returns it
  if (auto read = read_integer_list_into(v, *result); !read) result = ReadFailure(std::move(read).error());
  return result;
}

// The variant names of a union with their positions, in an open-addressing
// hash table: the reader looks each key of an object up once instead of
// trying every name.
struct VariantPositions {
  // Sixteen bytes, so that the table of a large union stays small.
  struct Slot {
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
    const char* name = nullptr;
    std::uint32_t length = 0;
    std::uint32_t position = kEmpty;
  };
  std::vector<Slot> slots;  // a power of two, at most half full
  // The position of the variant named `name`, or none.
  std::optional<std::size_t> find(std::string_view name) const;
  // The smallest position among the keys of `object` that name a variant,
  // with the node under the later of two such equal keys.
  std::optional<std::pair<std::size_t, SerialValue>> first_among(SerialValue object) const;
};
VariantPositions make_variant_positions(std::span<const std::string_view> names);

template <UnionType U>
const VariantPositions& variant_positions() {
  static const VariantPositions table = make_variant_positions(U::variant_names);
  return table;
}

template <UnionType U, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> unit_alternatives(std::index_sequence<I...>) {
  return {UnitAlternative<typename U::template Alternative<I>>...};
}

// Reads a union through `read_alternative(position, content)`, which reads the
// variant at that position from the node under its name (a unit variant
// ignores it). A string names a unit variant ("missing enum variant content"
// for another); an object decides by the earliest variant, in declaration
// order, whose name is one of its keys, and of two equal keys the later one
// is read; no variant name gives "unknown enum variant".
template <UnionType U>
ReadResult<std::pair<std::size_t, SerialValue>> union_variant_of(SerialValue v) {
  using Found = std::pair<std::size_t, SerialValue>;
  constexpr std::size_t n = U::alternative_count;
  static constexpr auto units = unit_alternatives<U>(std::make_index_sequence<n>{});
  const VariantPositions& positions = variant_positions<U>();
  if (v.is_string()) {
    auto position = positions.find(v.as_string());
    if (!position) return ReadFailure(ReadError::variant_unknown());
    if (!units[*position]) return ReadFailure(ReadError::variant_without_content());
    return Found(*position, v);
  }
  if (v.is_object()) {
    if (v.size() == 1) {  // the form the writers write: the variant's name alone
      auto member = *v.members().begin();
      auto position = positions.find(member.key);
      if (!position) return ReadFailure(ReadError::variant_unknown());
      return Found(*position, member.value);
    }
    auto first = positions.first_among(v);
    if (!first) return ReadFailure(ReadError::variant_unknown());
    return *first;
  }
  return ReadFailure(ReadError::wrong_kind("enum variant"));
}

template <UnionType U, class ReadAlternative>
ReadResult<U> read_union_with(SerialValue v, ReadAlternative&& read_alternative) {
  auto found = union_variant_of<U>(v);
  if (!found) return ReadFailure(std::move(found).error());
  return read_alternative(found->first, found->second);
}

// The same read into `out` through `read_alternative_into(position, content,
// out)`, which reads the variant at that position into `out` in its place.
template <UnionType U, class ReadAlternativeInto>
ReadResult<void> read_union_into_with(SerialValue v, U& out, ReadAlternativeInto&& read_alternative_into) {
  if (v.is_object() && v.size() == 1) [[likely]] {  // the form the writers write: the variant's name alone
    auto member = *v.members().begin();
    auto position = variant_positions<U>().find(member.key);
    if (!position) return ReadFailure(ReadError::variant_unknown());
    return read_alternative_into(*position, member.value, out);
  }
  auto found = union_variant_of<U>(v);
  if (!found) return ReadFailure(std::move(found).error());
  return read_alternative_into(found->first, found->second, out);
}

// The record variant at position I, read in its place in the union, which is
// never moved: placed by the union's own constructor (an emplace here would
// cost the large generated unions a compile-time step per variant), and
// returned from the one variable (so that the result is not copied).
template <UnionType U, std::size_t I>
ReadResult<U> read_record_alternative(SerialValue content) {
  ReadResult<U> result(std::in_place, typename U::template Alternative<I>{});
  if (auto read = read_record_fields_into(content, result->template get<I>()); !read)
    result = ReadFailure(std::move(read).error());
  return result;
}

// The generic reader of the variant at position I from the node under its name.
template <UnionType U, std::size_t I>
ReadResult<U> read_union_alternative(SerialValue content) {
  using A = typename U::template Alternative<I>;
  if constexpr (UnitAlternative<A>) {
    (void)content;
    return U(A{});
  } else if constexpr (NewtypeAlternative<A>) {
    auto inner = read_json<decltype(A::value)>(content);
    if (!inner) return ReadFailure(std::move(inner).error());
    return U(A{std::move(*inner)});
  } else {
    return read_record_alternative<U, I>(content);
  }
}

// The generic reader of the variant at position I into `out`: a record
// variant is read in its place in the union (made to hold a default one
// first when it holds another variant, moved straight into its storage).
template <UnionType U, std::size_t I>
ReadResult<void> read_union_alternative_into(SerialValue content, U& out) {
  using A = typename U::template Alternative<I>;
  if constexpr (UnitAlternative<A>) {
    (void)content;
    out = U(A{});
    return {};
  } else if constexpr (NewtypeAlternative<A>) {
    if constexpr (std::is_default_constructible_v<A>) {
      // The content read in its place in the union.
      if (out.index() != I) out.template emplace<I>();
      return read_json_into(content, out.template get<I>().value);
    } else {
      auto inner = read_json<decltype(A::value)>(content);
      if (!inner) return ReadFailure(std::move(inner).error());
      out = U(A{std::move(*inner)});
      return {};
    }
  } else {
    if (out.index() != I) out.template emplace<I>();
    return read_record_fields_into(content, out.template get<I>());
  }
}

template <UnionType U, std::size_t... I>
constexpr auto union_alternative_into_readers(std::index_sequence<I...>) {
  return std::array<ReadResult<void> (*)(SerialValue, U&), sizeof...(I)>{&read_union_alternative_into<U, I>...};
}

// The readers in place of U's variants, by position.
template <UnionType U>
inline constexpr auto kUnionAlternativeIntoReaders =
    union_alternative_into_readers<U>(std::make_index_sequence<U::alternative_count>{});

// Reads a union into `out`, the variant's content in its place in the union
// (the generic rules of `read_union`): the reader in place of the out-of-line
// hooks of union types.
template <UnionType U>
ReadResult<void> read_union_in_place(SerialValue v, U& out) {
  return read_union_into_with<U>(v, out, [](std::size_t position, SerialValue content, U& into) {
    return kUnionAlternativeIntoReaders<U>[position](content, into);
  });
}

template <UnionType U, std::size_t... I>
constexpr auto union_alternative_readers(std::index_sequence<I...>) {
  return std::array<ReadResult<U> (*)(SerialValue), sizeof...(I)>{&read_union_alternative<U, I>...};
}

template <UnionType U>
ReadResult<U> read_union(SerialValue v) {
  static constexpr auto readers =
      union_alternative_readers<U>(std::make_index_sequence<U::alternative_count>{});
  return read_union_with<U>(v, [](std::size_t position, SerialValue content) { return readers[position](content); });
}

template <NamedEnum E>
ReadResult<E> read_enum(SerialValue v) {
  constexpr auto names = npu_enum_names(std::type_identity<E>{});
  if (v.is_string()) {
    std::string_view name = v.as_string();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<E>(i);
    }
    return ReadFailure(ReadError::variant_unknown());
  }
  if (v.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (v.find(names[i])) return static_cast<E>(i);
    }
    return ReadFailure(ReadError::variant_unknown());
  }
  return ReadFailure(ReadError::wrong_kind("enum variant"));
}

// The union form: a unit variant as its name, any other as an object whose
// one key is the variant name. Out-of-line hooks of union types call it (and
// `read_union`) so that their forms stay the generic ones.
template <UnionType U>
void write_union(JsonWriter& w, const U& value) {
  value.visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (RecordAlternative<A>) {
          w.begin_object();
          static_assert(JsonWriter::is_plain_key(variant_name<A>()), "variant names are written as plain keys");
          w.plain_key(variant_name<A>());
          if constexpr (NewtypeRecord<A>) {
            write_json(w, alt);
          } else {
            write_record_fields(w, alt);
          }
          w.end_object();
        } else {
          write_json(w, alt);
        }
      });
}

}  // namespace detail

template <class T>
void write_json(JsonWriter& w, const T& value) {
  if constexpr (detail::HasCustomWrite<T>) {
    npu_write_json(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.bool_value(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.signed_value(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_value(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.float_value(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string_value(std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write_json(w, *value);
    } else {
      w.null_value();
    }
  } else if constexpr (detail::IsBox<T>::value) {
    write_json(w, *value);
  } else if constexpr (detail::IsPair<T>::value) {
    w.begin_array();
    write_json(w, value.first);
    write_json(w, value.second);
    w.end_array();
  } else if constexpr (detail::DecimalKeyMap<T>) {
    write_decimal_key_map(w, value, [](JsonWriter& out, const auto& v) { write_json(out, v); });
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    w.byte_array(value);
  } else if constexpr (detail::IsVector<T>::value || detail::IsStdArray<T>::value || detail::IsSmallVec<T>::value) {
    w.begin_array();
    for (const auto& e : value) write_json(w, e);
    w.end_array();
  } else if constexpr (NamedEnum<T>) {
    w.string_value(enum_name(value));
  } else if constexpr (UnitAlternative<T>) {
    w.string_value(T::npu_variant);
  } else if constexpr (NewtypeAlternative<T>) {
    w.begin_object();
    static_assert(JsonWriter::is_plain_key(T::npu_variant), "variant names are written as plain keys");
    w.plain_key(T::npu_variant);
    write_json(w, value.value);
    w.end_object();
  } else if constexpr (UnionType<T>) {
    detail::write_union(w, value);
  } else if constexpr (NewtypeRecord<T>) {
    for_each_field<T>([&](const auto& field) { write_json(w, value.*(field.member)); });
  } else if constexpr (Record<T>) {
    detail::write_record_fields(w, value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
ReadResult<T> read_json(SerialValue v) {
  if constexpr (detail::HasCustomRead<T>) {
    return npu_read_json(v, std::type_identity<T>{});
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return read_signed<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return read_unsigned<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    auto d = read_f64(v);
    if (!d) return ReadFailure(std::move(d).error());
    return narrow_to_f32(*d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) return T(std::nullopt);
    auto inner = read_json<typename T::value_type>(v);
    if (!inner) return ReadFailure(std::move(inner).error());
    return T(std::move(*inner));
  } else if constexpr (detail::IsBox<T>::value) {
    auto inner = read_json<std::remove_cvref_t<decltype(*std::declval<T>())>>(v);
    if (!inner) return ReadFailure(std::move(inner).error());
    return T(std::move(*inner));
  } else if constexpr (detail::IsPair<T>::value) {
    return read_pair_with<typename T::first_type, typename T::second_type>(
        v, [](SerialValue e) { return read_json<typename T::first_type>(e); },
        [](SerialValue e) { return read_json<typename T::second_type>(e); });
  } else if constexpr (detail::DecimalKeyMap<T>) {
    using V = typename T::mapped_type;
    if constexpr (detail::DecimalKeyMapInPlace<T>) {
      ReadResult<T> result(std::in_place);  // every path returns it
      if (auto read = read_json_into(v, *result); !read) result = ReadFailure(std::move(read).error());
      return result;
    } else {
      return read_decimal_key_map<T>(v, [](SerialValue e) { return read_json<V>(e); });
    }
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (detail::TapeInteger<E>) {
      return detail::read_integer_list<E>(v);
    } else if constexpr (detail::ListInPlace<E>) {
      ReadResult<T> result(std::in_place);  // every path returns it
      if (auto read = detail::read_list_in_place(v, *result); !read) result = ReadFailure(std::move(read).error());
      return result;
    } else {
      return read_list_with<E>(v, [](SerialValue e) { return read_json<E>(e); });
    }
  } else if constexpr (detail::IsSmallVec<T>::value) {
    static_assert(detail::TapeInteger<typename T::value_type>, "a SmallVec is read as a list of integers");
    ReadResult<T> result(std::in_place);  // every path returns it
    if (auto read = detail::read_integer_list_into(v, *result); !read) result = ReadFailure(std::move(read).error());
    return result;
  } else if constexpr (detail::IsStdArray<T>::value) {
    using E = typename T::value_type;
    return read_fixed_with<E, std::tuple_size_v<T>>(v, [](SerialValue e) { return read_json<E>(e); });
  } else if constexpr (NamedEnum<T>) {
    return detail::read_enum<T>(v);
  } else if constexpr (UnionType<T>) {
    return detail::read_union<T>(v);
  } else if constexpr (NewtypeRecord<T>) {
    return detail::read_newtype<T>(v);
  } else if constexpr (Record<T>) {
    return detail::read_record_fields<T>(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <class T>
ReadResult<void> read_json_into(SerialValue v, T& out) {
  if constexpr (detail::HasCustomReadInto<T>) {
    return npu_read_json_into(v, out);
  } else if constexpr (detail::HasCustomRead<T>) {
    auto r = npu_read_json(v, std::type_identity<T>{});
    if (!r) return ReadFailure(std::move(r).error());
    out = std::move(*r);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) [[likely]] {
      out = std::string(v.as_string());  // a fresh string is made faster than one assigned to
      return {};
    }
    auto r = detail::read_string_other(v);
    if (!r) return ReadFailure(std::move(r).error());
    out = std::move(*r);
    return {};
  } else if constexpr (detail::IsBox<T>::value) {
    return read_json_into(v, *out);  // into the box it holds: no second allocation
  } else if constexpr (detail::IntegerList<T>) {
    return detail::read_integer_list_into(v, out);
  } else if constexpr (detail::DecimalKeyMapInPlace<T>) {
    auto read = read_decimal_key_map_into(v, out, [](SerialValue e, auto& value) { return read_json_into(e, value); });
    if (!read) return ReadFailure(std::move(read).error());
    return {};
  } else if constexpr (Record<T> && !NewtypeRecord<T> && !UnionType<T>) {
    return detail::read_record_fields_into(v, out);
  } else {
    auto r = read_json<T>(v);
    if (!r) return ReadFailure(std::move(r).error());
    out = std::move(*r);
    return {};
  }
}

template <class T>
std::string to_json(const T& value) {
  JsonWriter w;
  write_json(w, value);
  return w.take();
}

// Parses `text` and reads a T from it; a syntax error or a ReadError becomes
// a report whose message is its text.
template <class T>
Result<T> from_json(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return Unexpected(std::move(doc).error());
  auto value = read_json<T>(doc->root());
  if (!value) return Unexpected(value.error().to_error());
  return std::move(*value);
}

}  // namespace npu::base
