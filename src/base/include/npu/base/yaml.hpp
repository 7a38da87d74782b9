// YAML: value trees, their text, and the record reader and writer.
//
//   auto tree = parse_yaml(text);                 // one document -> YamlValue
//   auto cfg = read_yaml_record<Config>(*tree);   // fields from the declaration
//   std::string out = emit_yaml(write_yaml_record(cfg));
//
// A `YamlValue` is null, a scalar (its text, and whether it was written
// plain, i.e. unquoted), a sequence, or a mapping whose entries keep document
// order and duplicates. Scalars and collections may carry an explicit tag
// ("tag:yaml.org,2002:binary" for "!!binary", "!local" for "!local"), kept
// as the parser resolved it and written back; the readers below ignore it. A
// tagged scalar counts as quoted: its text is its text. A plain scalar reads by its text: "~", "null" and the
// empty text are null, "true"/"false" (also capitalised or in capitals) are
// booleans, decimal integers (optionally signed, no leading zeros) and 0x, 0o
// and 0b integers are integers, decimal floats and ".inf"/".nan" are floats;
// everything else, and every quoted scalar, is text.
//
// The record reader (`read_yaml_record<T>`, over a record declared with
// NPU_FIELDS) takes a mapping: unknown keys are skipped whatever their value;
// a key repeated for a field fails with "duplicate field `k`"; after the
// last entry the first absent required field, in declaration order, fails
// with "missing field `k`" and absent defaulted fields take their defaults.
// The first failing entry ends the read. It also takes a sequence of values
// in declaration order. Field values read as:
//   unsigned / signed integers  a plain integer in the type's range
//   bool                        a plain boolean
//   std::string                 any scalar's text
//   std::array<T, N>            a sequence of exactly N elements
//   std::vector<T>              a sequence
//   records                     a mapping (or a sequence), as above
// The failures are
//   "invalid type: <found>, expected <what>"     (a value of another kind)
//   "invalid value: <found>, expected <what>"    (an integer out of range)
//   "invalid length <n>, expected <what>"        (a sequence of another length)
// where <found> is "integer `5`", "floating point `1.5`", "boolean `true`",
// "string \"text\"", "unit value" (null), "sequence" or "map", and <what> is
// "u32", "i64", "a boolean", "a string", "an array of length 3",
// "a sequence" or "struct Name".
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"

namespace npu::base {

class YamlValue {
 public:
  enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };
  struct Entry;

  YamlValue();  // null
  YamlValue(const YamlValue&);
  YamlValue(YamlValue&&) noexcept;
  YamlValue& operator=(const YamlValue&);
  YamlValue& operator=(YamlValue&&) noexcept;
  ~YamlValue();

  // A plain (unquoted) scalar: it reads by its text.
  static YamlValue plain(std::string text);
  // A quoted scalar: always text.
  static YamlValue string(std::string text);
  // A plain scalar holding the decimal text of the integer.
  static YamlValue integer(std::uint64_t value);
  static YamlValue integer(std::int64_t value);
  static YamlValue boolean(bool value);
  static YamlValue sequence(std::vector<YamlValue> items = {});
  // (An overload rather than a default argument: Entry is incomplete here.)
  static YamlValue mapping();
  static YamlValue mapping(std::vector<Entry> entries);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_scalar() const { return kind_ == Kind::Scalar; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }

  // A scalar's text (empty for the other kinds) and whether it was plain.
  const std::string& text() const { return text_; }
  bool is_plain() const { return plain_; }
  // The explicit tag, resolved (empty when none was written).
  const std::string& tag() const { return tag_; }
  // This value with the tag `tag`; a null value cannot carry one (no effect).
  YamlValue&& tagged(std::string tag) &&;
  // A sequence's items and a mapping's entries (empty for the other kinds).
  const std::vector<YamlValue>& items() const { return items_; }
  const std::vector<Entry>& entries() const;
  std::vector<YamlValue>& items() { return items_; }
  std::vector<Entry>& entries();

  // Mapping: the value of the last entry whose key is the scalar `key`.
  const YamlValue* find(std::string_view key) const;
  // Mapping: gives the entry whose key is the scalar `key` the value
  // `value` (the first such entry), or appends an entry. No effect on other
  // kinds.
  void set(std::string_view key, YamlValue value);

  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  Kind kind_ = Kind::Null;
  bool plain_ = false;
  std::string text_;
  std::string tag_;
  std::vector<YamlValue> items_;
  std::vector<Entry> entries_;
};

struct YamlValue::Entry {
  YamlValue key;
  YamlValue value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Debug form of a tree: null as None, scalars as quoted texts, sequences as
// lists and mappings as maps; a tagged value has its tag and a blank before
// it (!<tag:yaml.org,2002:binary> "aGk=").
void npu_debug(DebugFormatter& f, const YamlValue& value);

// Why a YAML text or tree was refused: one message.
class YamlError {
 public:
  static YamlError message(std::string text);
  // "duplicate field `key`"
  static YamlError duplicate_field(std::string_view key);
  // "missing field `key`"
  static YamlError missing_field(std::string_view key);
  // "invalid type: <found>, expected <expected>"
  static YamlError invalid_type(const YamlValue& found, std::string_view expected);
  // "invalid value: <found>, expected <expected>"
  static YamlError invalid_value(const YamlValue& found, std::string_view expected);
  // "invalid length <length>, expected <expected>"
  static YamlError invalid_length(std::size_t length, std::string_view expected);

  const std::string& text() const { return text_; }
  // A report whose message is the text and whose payload is this error.
  Error to_error(std::source_location location = std::source_location::current()) const;
  friend bool operator==(const YamlError&, const YamlError&) = default;

 private:
  explicit YamlError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Debug form: Error("<text>").
void npu_debug(DebugFormatter& f, const YamlError& error);

template <class T>
using YamlResult = std::expected<T, YamlError>;
using YamlFailure = std::unexpected<YamlError>;

// Parses one YAML document (an empty text is null). Malformed text, more
// than one document, nesting deeper than 128 levels and aliases that expand
// to far more nodes than the text holds are refused. Quoted scalars read as
// YAML reads them, line folding and escapes included.
YamlResult<YamlValue> parse_yaml(std::string_view text);

// Block-style text of a tree, every line ending with a line feed: mappings as
// "key: value" lines, sequences as "- item" lines (a sequence under a key is
// not indented), empty collections as "[]" and "{}", null as "null". Plain
// scalars are written plain where they can stand so; quoted ones where that
// reads back as the same text, also to YAML 1.1 readers (no "yes", "off" or
// number-like text); everything else double-quoted, escaping what YAML 1.1
// readers take for line breaks or refuse (C1 controls, U+2028, U+2029,
// U+FEFF, U+FFFE, U+FFFF). Tags
// go before their node: "!!suffix" for the standard prefix "tag:yaml.org,2002:",
// "!local" for local tags, "!<tag>" otherwise.
struct YamlEmitOptions {
  // The text starts with the line "---".
  bool document_start = false;
  // A sequence under a key is indented by two blanks ("key:\n  - 3").
  bool indented_sequences = false;
};
std::string emit_yaml(const YamlValue& value, const YamlEmitOptions& options = {});

// "integer `5`", "string \"a\"", "map", ...: how a failure names a value.
std::string yaml_unexpected_text(const YamlValue& value);

// Readers of the field kinds. `expected` names the type in messages.
YamlResult<std::uint64_t> read_yaml_unsigned(const YamlValue& v, std::uint64_t max, std::string_view expected);
YamlResult<std::int64_t> read_yaml_signed(const YamlValue& v, std::int64_t min, std::int64_t max,
                                          std::string_view expected);
YamlResult<bool> read_yaml_bool(const YamlValue& v);
YamlResult<std::string> read_yaml_string(const YamlValue& v);
// The text of a mapping key that names a field ("field identifier").
YamlResult<std::string_view> read_yaml_field_key(const YamlValue& key);

template <class T>
YamlResult<T> read_yaml(const YamlValue& v);
// The tree of a value. Besides the kinds the reader takes: a named enum as its
// name, plain; a union's unit variant as its name, and a variant with data as
// a mapping of one entry, the name to the data; a float as its display text
// with ".0" added to whole numbers (1.0, 1.2, 100000000000000000000.0), and
// ".inf", "-.inf" and ".nan" for the special values (never an exponent: YAML
// 1.1 readers take "1e20" for text).
template <class T>
YamlValue write_yaml(const T& value);
// The plain scalar of a float, as above.
YamlValue yaml_float(double value);
YamlValue yaml_float(float value);

namespace detail {

template <class T>
struct IsYamlArray : std::false_type {};
template <class T, std::size_t N>
struct IsYamlArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsYamlVector : std::false_type {};
template <class T, class A>
struct IsYamlVector<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr std::string_view yaml_integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else static_assert(sizeof(T) == 0, "no YAML form for this integer type");
}

// "an array of length N"
std::string yaml_array_expected(std::size_t n);
// "struct Name with N elements"
std::string yaml_record_length_expected(std::string_view name, std::size_t n);

template <Record T>
constexpr std::size_t yaml_field_count() {
  return std::tuple_size_v<decltype(T::npu_fields())>;
}

template <Record T>
YamlResult<T> read_yaml_record_impl(const YamlValue& v) {
  constexpr std::size_t n = yaml_field_count<T>();
  T out{};
  std::array<bool, n> seen{};
  // Reads `value` into the field at `position`.
  auto read_field_at = [&](std::size_t position, const YamlValue& value) -> YamlResult<bool> {
    std::size_t i = 0;
    std::optional<YamlError> failure;
    for_each_field<T>([&](const auto& field) {
      if (i++ != position) return;
      using M = typename std::remove_cvref_t<decltype(field)>::member_type;
      auto r = read_yaml<M>(value);
      if (r) {
        out.*(field.member) = std::move(*r);
      } else {
        failure.emplace(std::move(r).error());
      }
    });
    if (failure) return YamlFailure(std::move(*failure));
    seen[position] = true;
    return true;
  };
  auto position_of = [](std::string_view key) -> std::size_t {
    std::size_t i = 0, found = n;
    for_each_field<T>([&](const auto& field) {
      if (found == n && field.name == key) found = i;
      ++i;
    });
    return found;
  };

  std::size_t values_read = 0;
  if (v.is_mapping()) {
    for (const auto& entry : v.entries()) {
      auto key = read_yaml_field_key(entry.key);
      if (!key) return YamlFailure(std::move(key).error());
      std::size_t position = position_of(*key);
      if (position == n) continue;  // not a field: skipped with its value
      if (seen[position]) return YamlFailure(YamlError::duplicate_field(*key));
      auto r = read_field_at(position, entry.value);
      if (!r) return YamlFailure(std::move(r).error());
    }
  } else if (v.is_sequence()) {
    if (v.items().size() > n)
      return YamlFailure(YamlError::invalid_length(v.items().size(), yaml_record_length_expected(T::npu_name, n)));
    for (const auto& item : v.items()) {
      auto r = read_field_at(values_read, item);
      if (!r) return YamlFailure(std::move(r).error());
      ++values_read;
    }
  } else {
    return YamlFailure(YamlError::invalid_type(v, std::string("struct ") + std::string(T::npu_name)));
  }

  std::optional<YamlError> failure;
  std::size_t i = 0;
  for_each_field<T>([&](const auto& field) {
    if (failure || seen[i++]) return;
    if (field.presence == Presence::Defaulted) {
      out.*(field.member) = field.default_value();
    } else if (v.is_sequence()) {
      failure.emplace(YamlError::invalid_length(values_read, yaml_record_length_expected(T::npu_name, n)));
    } else {
      failure.emplace(YamlError::missing_field(field.name));
    }
  });
  if (failure) return YamlFailure(std::move(*failure));
  return out;
}

}  // namespace detail

// A record from a mapping of its fields (or a sequence of its values).
template <Record T>
YamlResult<T> read_yaml_record(const YamlValue& v) {
  return detail::read_yaml_record_impl<T>(v);
}

// A record as a mapping of all its fields, in declaration order.
template <Record T>
YamlValue write_yaml_record(const T& value) {
  std::vector<YamlValue::Entry> entries;
  entries.reserve(detail::yaml_field_count<T>());
  for_each_field<T>([&](const auto& field) {
    entries.push_back(YamlValue::Entry{YamlValue::string(std::string(field.name)), write_yaml(value.*(field.member))});
  });
  return YamlValue::mapping(std::move(entries));
}

template <class T>
YamlResult<T> read_yaml(const YamlValue& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_yaml_bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = read_yaml_unsigned(v, std::numeric_limits<T>::max(), detail::yaml_integer_name<T>());
    if (!r) return YamlFailure(std::move(r).error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = read_yaml_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                              detail::yaml_integer_name<T>());
    if (!r) return YamlFailure(std::move(r).error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_yaml_string(v);
  } else if constexpr (detail::IsYamlArray<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    if (!v.is_sequence()) return YamlFailure(YamlError::invalid_type(v, detail::yaml_array_expected(n)));
    if (v.items().size() != n)
      return YamlFailure(YamlError::invalid_length(v.items().size(), detail::yaml_array_expected(n)));
    T out{};
    for (std::size_t i = 0; i < n; ++i) {
      auto e = read_yaml<typename T::value_type>(v.items()[i]);
      if (!e) return YamlFailure(std::move(e).error());
      out[i] = std::move(*e);
    }
    return out;
  } else if constexpr (detail::IsYamlVector<T>::value) {
    if (!v.is_sequence()) return YamlFailure(YamlError::invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
      auto e = read_yaml<typename T::value_type>(item);
      if (!e) return YamlFailure(std::move(e).error());
      out.push_back(std::move(*e));
    }
    return out;
  } else if constexpr (Record<T>) {
    return read_yaml_record<T>(v);
  } else {
    static_assert(sizeof(T) == 0, "no YAML reader for this type");
  }
}

template <class T>
YamlValue write_yaml(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return YamlValue::boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return YamlValue::integer(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return YamlValue::integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return yaml_float(value);
  } else if constexpr (NamedEnum<T>) {
    return YamlValue::plain(std::string(enum_name(value)));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return YamlValue::string(std::string(std::string_view(value)));
  } else if constexpr (UnionType<T>) {
    return value.visit([&]<class A>(const A& alternative) {
      std::string name(value.variant());
      if constexpr (UnitAlternative<A>) {
        return YamlValue::plain(std::move(name));
      } else {
        YamlValue data;
        if constexpr (NewtypeAlternative<A>) {
          data = write_yaml(alternative.value);
        } else {
          data = write_yaml_record(alternative);
        }
        std::vector<YamlValue::Entry> entries;
        entries.push_back(YamlValue::Entry{YamlValue::string(std::move(name)), std::move(data)});
        return YamlValue::mapping(std::move(entries));
      }
    });
  } else if constexpr (detail::IsYamlArray<T>::value || detail::IsYamlVector<T>::value) {
    std::vector<YamlValue> items;
    items.reserve(value.size());
    for (const auto& e : value) items.push_back(write_yaml(e));
    return YamlValue::sequence(std::move(items));
  } else if constexpr (Record<T>) {
    return write_yaml_record(value);
  } else {
    static_assert(sizeof(T) == 0, "no YAML writer for this type");
  }
}

}  // namespace npu::base
