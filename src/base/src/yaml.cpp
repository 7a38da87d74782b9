#include "npu/base/yaml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <spanstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "npu/base/float_text.hpp"
#include "npu/base/utf8.hpp"

namespace npu::base {

// ---------------------------------------------------------------------------
// The value tree.

YamlValue::YamlValue() = default;
YamlValue::YamlValue(const YamlValue&) = default;
YamlValue::YamlValue(YamlValue&&) noexcept = default;
YamlValue& YamlValue::operator=(const YamlValue&) = default;
YamlValue& YamlValue::operator=(YamlValue&&) noexcept = default;
YamlValue::~YamlValue() = default;

YamlValue YamlValue::plain(std::string text) {
  YamlValue v;
  v.kind_ = Kind::Scalar;
  v.plain_ = true;
  v.text_ = std::move(text);
  return v;
}

YamlValue YamlValue::string(std::string text) {
  YamlValue v;
  v.kind_ = Kind::Scalar;
  v.plain_ = false;
  v.text_ = std::move(text);
  return v;
}

YamlValue YamlValue::integer(std::uint64_t value) { return plain(fmt::format("{}", value)); }
YamlValue YamlValue::integer(std::int64_t value) { return plain(fmt::format("{}", value)); }
YamlValue YamlValue::boolean(bool value) { return plain(value ? "true" : "false"); }

namespace {

template <class F>
YamlValue yaml_float_of(F value) {
  if (std::isnan(value)) return YamlValue::plain(".nan");
  if (std::isinf(value)) return YamlValue::plain(value < 0 ? "-.inf" : ".inf");
  std::string text = display_float(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return YamlValue::plain(std::move(text));
}

}  // namespace

YamlValue yaml_float(double value) { return yaml_float_of(value); }
YamlValue yaml_float(float value) { return yaml_float_of(value); }

YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  return v;
}

YamlValue YamlValue::mapping() { return mapping(std::vector<Entry>{}); }

YamlValue YamlValue::mapping(std::vector<Entry> entries) {
  YamlValue v;
  v.kind_ = Kind::Mapping;
  v.entries_ = std::move(entries);
  return v;
}

YamlValue&& YamlValue::tagged(std::string tag) && {
  if (kind_ != Kind::Null) tag_ = std::move(tag);
  return std::move(*this);
}

const std::vector<YamlValue::Entry>& YamlValue::entries() const { return entries_; }
std::vector<YamlValue::Entry>& YamlValue::entries() { return entries_; }

const YamlValue* YamlValue::find(std::string_view key) const {
  const YamlValue* found = nullptr;
  for (const auto& e : entries_) {
    if (e.key.is_scalar() && e.key.text() == key) found = &e.value;
  }
  return found;
}

void YamlValue::set(std::string_view key, YamlValue value) {
  if (!is_mapping()) return;
  for (auto& e : entries_) {
    if (e.key.is_scalar() && e.key.text() == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back(Entry{YamlValue::string(std::string(key)), std::move(value)});
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  return a.kind_ == b.kind_ && a.plain_ == b.plain_ && a.text_ == b.text_ && a.tag_ == b.tag_ &&
         a.items_ == b.items_ && a.entries_ == b.entries_;
}

void npu_debug(DebugFormatter& f, const YamlValue& value) {
  if (!value.tag().empty()) {
    f.write("!<");
    f.write(value.tag());
    f.write("> ");
  }
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      f.write("None");
      return;
    case YamlValue::Kind::Scalar:
      debug_str(f, value.text());
      return;
    case YamlValue::Kind::Sequence: {
      DebugSeq s(f, '[', ']');
      for (const auto& item : value.items()) s.entry(item);
      s.finish();
      return;
    }
    case YamlValue::Kind::Mapping: {
      DebugMap m(f);
      for (const auto& e : value.entries()) m.entry(e.key, e.value);
      m.finish();
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// How a plain scalar reads.

namespace {

using u128 = unsigned __int128;

struct Resolved {
  enum class Kind { Null, Bool, Unsigned, Signed, BigUnsigned, BigSigned, Float, String } kind = Kind::String;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  u128 magnitude = 0;  // the big kinds: the absolute value
  double float_value = 0;
};

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool starts_with_sign(std::string_view s) { return !s.empty() && (s.front() == '+' || s.front() == '-'); }

// Leading zeros followed by digits only: text, not a number.
bool digits_but_not_number(std::string_view s) {
  if (starts_with_sign(s)) s.remove_prefix(1);
  if (s.size() <= 1 || s.front() != '0') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A non-empty run of digits of `radix`, at most `max`.
std::optional<u128> digits_value(std::string_view s, unsigned radix, u128 max) {
  if (s.empty()) return std::nullopt;
  u128 value = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    if (value > (max - d) / radix) return std::nullopt;
    value = value * radix + d;
  }
  return value;
}

// An integer with an optional sign, as a signed parse of the digits sees it.
struct SignedDigits {
  bool negative;
  u128 magnitude;
};
std::optional<SignedDigits> signed_digits(std::string_view s, unsigned radix, u128 max_positive) {
  bool negative = false;
  if (starts_with_sign(s)) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto v = digits_value(s, radix, max_positive + (negative ? 1 : 0));
  if (!v) return std::nullopt;
  return SignedDigits{negative, *v};
}

constexpr std::string_view kRadixPrefixes[] = {"0x", "0o", "0b"};
constexpr std::string_view kNegativeRadixPrefixes[] = {"-0x", "-0o", "-0b"};
constexpr unsigned kRadixes[] = {16, 8, 2};

// A non-negative integer up to `max`: an optional "+", then 0x/0o/0b digits
// or decimal digits without leading zeros.
std::optional<u128> parse_unsigned_int(std::string_view scalar, u128 max) {
  std::string_view unpositive = scalar;
  if (!unpositive.empty() && unpositive.front() == '+') unpositive.remove_prefix(1);
  for (std::size_t i = 0; i < 3; ++i) {
    if (unpositive.starts_with(kRadixPrefixes[i])) {
      std::string_view rest = unpositive.substr(2);
      if (starts_with_sign(rest)) return std::nullopt;
      if (auto v = digits_value(rest, kRadixes[i], max)) return v;
    }
  }
  if (starts_with_sign(unpositive)) return std::nullopt;
  if (digits_but_not_number(scalar)) return std::nullopt;
  return digits_value(unpositive, 10, max);
}

// A negative integer down to -(max_positive + 1) (decimal digits may also
// give a non-negative value).
std::optional<SignedDigits> parse_negative_int(std::string_view scalar, u128 max_positive) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (scalar.starts_with(kNegativeRadixPrefixes[i])) {
      std::string_view rest = scalar.substr(3);
      if (starts_with_sign(rest)) continue;
      if (auto v = digits_value(rest, kRadixes[i], max_positive + 1)) return SignedDigits{true, *v};
    }
  }
  if (digits_but_not_number(scalar)) return std::nullopt;
  return signed_digits(scalar, 10, max_positive);
}

// A decimal float ("1.5", ".5", "1.", "2e10"), or ".inf" / ".nan" forms.
std::optional<double> parse_float(std::string_view scalar) {
  std::string_view unpositive = scalar;
  if (!unpositive.empty() && unpositive.front() == '+') {
    unpositive.remove_prefix(1);
    if (starts_with_sign(unpositive)) return std::nullopt;
  }
  if (unpositive == ".inf" || unpositive == ".Inf" || unpositive == ".INF") return HUGE_VAL;
  if (scalar == "-.inf" || scalar == "-.Inf" || scalar == "-.INF") return -HUGE_VAL;
  if (scalar == ".nan" || scalar == ".NaN" || scalar == ".NAN") return std::nan("");
  // sign? (digits [. digits?] | . digits) ([eE] sign? digits)?
  std::string_view s = unpositive;
  bool negative = false;
  if (starts_with_sign(s)) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is no float (it reads as text); too small is zero.
    std::string copy(s);
    double approx = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx)) return std::nullopt;
    value = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

Resolved resolve(const YamlValue& v) {
  Resolved r;
  if (v.is_null()) {
    r.kind = Resolved::Kind::Null;
    return r;
  }
  if (!v.is_plain()) return r;  // text
  std::string_view s = v.text();
  if (is_null_text(s)) {
    r.kind = Resolved::Kind::Null;
    return r;
  }
  if (auto b = bool_text(s)) {
    r.kind = Resolved::Kind::Bool;
    r.boolean = *b;
    return r;
  }
  constexpr u128 u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr u128 i64_max = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
  constexpr u128 u128_max = ~static_cast<u128>(0);
  constexpr u128 i128_max = u128_max >> 1;
  if (auto u = parse_unsigned_int(s, u64_max)) {
    r.kind = Resolved::Kind::Unsigned;
    r.unsigned_value = static_cast<std::uint64_t>(*u);
    return r;
  }
  if (auto n = parse_negative_int(s, i64_max)) {
    r.kind = Resolved::Kind::Signed;
    // The magnitude is at most 2^63: negate in unsigned arithmetic.
    std::uint64_t m = static_cast<std::uint64_t>(n->magnitude);
    r.signed_value = n->negative ? static_cast<std::int64_t>(~m + 1) : static_cast<std::int64_t>(m);
    return r;
  }
  if (auto u = parse_unsigned_int(s, u128_max)) {
    r.kind = Resolved::Kind::BigUnsigned;
    r.magnitude = *u;
    return r;
  }
  if (auto n = parse_negative_int(s, i128_max)) {
    r.kind = n->negative ? Resolved::Kind::BigSigned : Resolved::Kind::BigUnsigned;
    r.magnitude = n->magnitude;
    return r;
  }
  if (!digits_but_not_number(s)) {
    if (auto f = parse_float(s)) {
      r.kind = Resolved::Kind::Float;
      r.float_value = *f;
      return r;
    }
  }
  return r;
}

std::string u128_text(u128 v) {
  char buf[40];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

std::string float_unexpected_text(double value) {
  std::string text = display_float(value);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string yaml_unexpected_text(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Sequence:
      return "sequence";
    case YamlValue::Kind::Mapping:
      return "map";
    case YamlValue::Kind::Null:
    case YamlValue::Kind::Scalar:
      break;
  }
  Resolved r = resolve(value);
  switch (r.kind) {
    case Resolved::Kind::Null:
      return "unit value";
    case Resolved::Kind::Bool:
      return fmt::format("boolean `{}`", r.boolean);
    case Resolved::Kind::Unsigned:
      return fmt::format("integer `{}`", r.unsigned_value);
    case Resolved::Kind::Signed:
      return fmt::format("integer `{}`", r.signed_value);
    case Resolved::Kind::BigUnsigned:
      return "integer `" + u128_text(r.magnitude) + "`";
    case Resolved::Kind::BigSigned:
      return "integer `-" + u128_text(r.magnitude) + "`";
    case Resolved::Kind::Float:
      return "floating point `" + float_unexpected_text(r.float_value) + "`";
    case Resolved::Kind::String:
      return "string " + debug_string(value.text());
  }
  return "string " + debug_string(value.text());
}

// ---------------------------------------------------------------------------
// Errors.

YamlError YamlError::message(std::string text) { return YamlError(std::move(text)); }
YamlError YamlError::duplicate_field(std::string_view key) { return YamlError(fmt::format("duplicate field `{}`", key)); }
YamlError YamlError::missing_field(std::string_view key) { return YamlError(fmt::format("missing field `{}`", key)); }
YamlError YamlError::invalid_type(const YamlValue& found, std::string_view expected) {
  return YamlError(fmt::format("invalid type: {}, expected {}", yaml_unexpected_text(found), expected));
}
YamlError YamlError::invalid_value(const YamlValue& found, std::string_view expected) {
  return YamlError(fmt::format("invalid value: {}, expected {}", yaml_unexpected_text(found), expected));
}
YamlError YamlError::invalid_length(std::size_t length, std::string_view expected) {
  return YamlError(fmt::format("invalid length {}, expected {}", length, expected));
}

Error YamlError::to_error(std::source_location location) const { return Error::with_payload(text_, *this, location); }

void npu_debug(DebugFormatter& f, const YamlError& error) {
  f.write("Error(");
  debug_str(f, error.text());
  f.write(')');
}

namespace detail {
std::string yaml_array_expected(std::size_t n) { return fmt::format("an array of length {}", n); }
std::string yaml_record_length_expected(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} elements", name, n);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Field readers.

YamlResult<std::uint64_t> read_yaml_unsigned(const YamlValue& v, std::uint64_t max, std::string_view expected) {
  if (!v.is_scalar() && !v.is_null()) return YamlFailure(YamlError::invalid_type(v, expected));
  Resolved r = resolve(v);
  switch (r.kind) {
    case Resolved::Kind::Unsigned:
      if (r.unsigned_value > max) return YamlFailure(YamlError::invalid_value(v, expected));
      return r.unsigned_value;
    case Resolved::Kind::Signed:
      if (r.signed_value < 0 || static_cast<std::uint64_t>(r.signed_value) > max)
        return YamlFailure(YamlError::invalid_value(v, expected));
      return static_cast<std::uint64_t>(r.signed_value);
    case Resolved::Kind::BigUnsigned:
    case Resolved::Kind::BigSigned:
      return YamlFailure(YamlError::invalid_value(v, expected));
    default:
      return YamlFailure(YamlError::invalid_type(v, expected));
  }
}

YamlResult<std::int64_t> read_yaml_signed(const YamlValue& v, std::int64_t min, std::int64_t max,
                                          std::string_view expected) {
  if (!v.is_scalar() && !v.is_null()) return YamlFailure(YamlError::invalid_type(v, expected));
  Resolved r = resolve(v);
  switch (r.kind) {
    case Resolved::Kind::Unsigned:
      if (r.unsigned_value > static_cast<std::uint64_t>(max)) return YamlFailure(YamlError::invalid_value(v, expected));
      return static_cast<std::int64_t>(r.unsigned_value);
    case Resolved::Kind::Signed:
      if (r.signed_value < min || r.signed_value > max) return YamlFailure(YamlError::invalid_value(v, expected));
      return r.signed_value;
    case Resolved::Kind::BigUnsigned:
    case Resolved::Kind::BigSigned:
      return YamlFailure(YamlError::invalid_value(v, expected));
    default:
      return YamlFailure(YamlError::invalid_type(v, expected));
  }
}

YamlResult<bool> read_yaml_bool(const YamlValue& v) {
  Resolved r = resolve(v);
  if (v.is_scalar() && r.kind == Resolved::Kind::Bool) return r.boolean;
  return YamlFailure(YamlError::invalid_type(v, "a boolean"));
}

YamlResult<std::string> read_yaml_string(const YamlValue& v) {
  if (v.is_scalar()) return v.text();
  return YamlFailure(YamlError::invalid_type(v, "a string"));
}

YamlResult<std::string_view> read_yaml_field_key(const YamlValue& key) {
  // A null key ("~", or nothing) names no field.
  if (key.is_scalar() || key.is_null()) return std::string_view(key.text());
  return YamlFailure(YamlError::invalid_type(key, "field identifier"));
}

// ---------------------------------------------------------------------------
// Parsing: yaml-cpp's events build the tree.

namespace {

constexpr std::size_t kMaxDepth = 128;

// Ends a parse from inside the event handler.
struct Refusal {
  std::string message;
};

std::size_t node_count(const YamlValue& v) {
  std::size_t n = 1;
  for (const auto& item : v.items()) n += node_count(item);
  for (const auto& e : v.entries()) n += node_count(e.key) + node_count(e.value);
  return n;
}

std::size_t node_depth(const YamlValue& v) {
  std::size_t d = 0;
  for (const auto& item : v.items()) d = std::max(d, node_depth(item));
  for (const auto& e : v.entries()) d = std::max({d, node_depth(e.key), node_depth(e.value)});
  return (v.is_sequence() || v.is_mapping()) ? d + 1 : d;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the line break at text[at] ("\r\n", "\r" or "\n"); 0 for
// none.
std::size_t break_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\n') return 1;
  if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  return 0;
}

// From just after a line break: skips the blanks that start the next lines
// and the empty lines among them; the number of empty lines.
std::size_t skip_empty_lines(std::string_view text, std::size_t& at) {
  std::size_t lines = 0;
  for (;;) {
    std::size_t i = at;
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t n = break_length(text, i);
    at = i + n;
    if (n == 0) return lines;
    ++lines;
  }
}

// The escape after a backslash of a double-quoted scalar, from text[at]
// (moved past it), appended; false for an escape YAML does not have.
bool append_escape(std::string_view text, std::size_t& at, std::string& out) {
  if (at >= text.size()) return false;
  const char c = text[at++];
  std::size_t digits = 0;
  switch (c) {
    case '0': out += '\0'; return true;
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 't':
    case '\t': out += '\t'; return true;
    case 'n': out += '\n'; return true;
    case 'v': out += '\v'; return true;
    case 'f': out += '\f'; return true;
    case 'r': out += '\r'; return true;
    case 'e': out += '\x1b'; return true;
    case ' ':
    case '"':
    case '/':
    case '\\': out += c; return true;
    case 'N': append_utf8(out, 0x85); return true;
    case '_': append_utf8(out, 0xA0); return true;
    case 'L': append_utf8(out, 0x2028); return true;
    case 'P': append_utf8(out, 0x2029); return true;
    case 'x': digits = 2; break;
    case 'u': digits = 4; break;
    case 'U': digits = 8; break;
    default: return false;
  }
  if (text.size() - at < digits) return false;
  auto value = digits_value(text.substr(at, digits), 16, 0x10FFFF);
  if (!value || (*value >= 0xD800 && *value <= 0xDFFF)) return false;
  at += digits;
  append_utf8(out, static_cast<char32_t>(*value));
  return true;
}

// The text of the quoted scalar whose opening quote is text[start], as YAML
// reads it: a line break inside folds, with the blanks around it, into a
// space, or into the empty lines that follow it; a single-quoted scalar
// doubles its quote; a double-quoted one has escapes, and an escaped line
// break reads as nothing. None when the scalar does not end or holds an
// escape YAML does not have.
std::optional<std::string> decode_quoted_scalar(std::string_view text, std::size_t start) {
  const char quote = text[start];
  const bool single = quote == '\'';
  std::string out;
  std::size_t blanks_from = 0, blanks = 0;  // blanks seen and not yet kept
  auto keep_blanks = [&] {
    out.append(text.substr(blanks_from, blanks));
    blanks = 0;
  };
  for (std::size_t i = start + 1; i < text.size();) {
    const char c = text[i];
    if (is_blank(c)) {
      if (blanks == 0) blanks_from = i;
      ++blanks;
      ++i;
    } else if (const std::size_t n = break_length(text, i)) {
      blanks = 0;
      i += n;
      const std::size_t empty = skip_empty_lines(text, i);
      if (empty == 0) {
        out += ' ';
      } else {
        out.append(empty, '\n');
      }
    } else if (c == quote) {
      keep_blanks();
      if (!single || i + 1 >= text.size() || text[i + 1] != '\'') return out;
      out += '\'';
      i += 2;
    } else if (c == '\\' && !single) {
      keep_blanks();
      ++i;
      if (const std::size_t n = break_length(text, i)) {
        i += n;
        out.append(skip_empty_lines(text, i), '\n');
      } else if (!append_escape(text, i, out)) {
        return std::nullopt;
      }
    } else {
      keep_blanks();
      out += c;
      ++i;
    }
  }
  return std::nullopt;
}

// yaml-cpp reads the line breaks that end a multi-line quoted scalar as a
// block scalar's "clip" would (one kept, the others dropped), and the
// escapes "\N" and "\_" as single bytes rather than as UTF-8: a quoted
// scalar's text is read here again from the document. yaml-cpp gives a
// node's position as the byte offset (after a UTF-8 byte order mark) of the
// node's first property, or of its content when it has none; the properties
// (tags, anchors) are passed over on their line.
class QuotedScalars {
 public:
  explicit QuotedScalars(std::string_view text) {
    // yaml-cpp takes a text with a 0 byte among its first four, or a UTF-16
    // byte order mark, for UTF-16 or UTF-32: its positions are not offsets
    // into this text then.
    if (text.substr(0, 4).find('\0') != std::string_view::npos || text.starts_with("\xfe\xff") ||
        text.starts_with("\xff\xfe"))
      return;
    text_ = text;
    if (text_.starts_with("\xef\xbb\xbf")) text_.remove_prefix(3);
  }

  // The text of the quoted scalar at `mark`; none when the node there is no
  // quoted scalar (a block scalar, say).
  std::optional<std::string> at(const YAML::Mark& mark) const {
    if (mark.pos < 0) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(mark.pos);
    while (i < text_.size() && (text_[i] == '!' || text_[i] == '&')) {
      if (text_.substr(i).starts_with("!<")) {
        const std::size_t close = text_.find('>', i);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 1;
      } else {
        while (i < text_.size() && !is_blank(text_[i]) && break_length(text_, i) == 0 &&
               std::string_view(",[]{}").find(text_[i]) == std::string_view::npos)
          ++i;
      }
      while (i < text_.size() && is_blank(text_[i])) ++i;
    }
    if (i >= text_.size() || (text_[i] != '\'' && text_[i] != '"')) return std::nullopt;
    return decode_quoted_scalar(text_, i);
  }

 private:
  std::string_view text_;
};

class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text) : quoted_(text) {}
  std::optional<YamlValue> take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {
    if (++documents_ > 1) throw Refusal{"deserializing from YAML containing more than one document is not supported"};
  }
  void OnDocumentEnd() override { anchors_.clear(); }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(YamlValue(), anchor); }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchor < anchors_.size() ? &anchors_[anchor] : nullptr;
    if (it == nullptr || !it->value) throw Refusal{"alias of a node that is not complete"};
    // Expanding aliases copies nodes: keep the total near the text's size.
    expanded_ += it->nodes;
    if (expanded_ > 100 * direct_ + 1000) throw Refusal{"repetition limit exceeded"};
    if (stack_.size() + it->depth > kMaxDepth) throw Refusal{"recursion limit exceeded"};
    attach(*it->value, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Plain scalars carry the non-specific tag "?", quoted ones (and those
    // written with "!") the tag "!"; any other tag was written explicitly.
    if (tag == "?") {
      add(YamlValue::plain(value), anchor);
    } else {
      std::optional<std::string> quoted = quoted_.at(mark);
      add(YamlValue::string(quoted ? std::move(*quoted) : value).tagged(explicit_tag(tag)), anchor);
    }
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlValue::sequence().tagged(explicit_tag(tag)), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlValue::mapping().tagged(explicit_tag(tag)), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // The non-specific tags "?" and "!" say nothing beyond the node's kind.
  static std::string explicit_tag(const std::string& tag) { return tag == "?" || tag == "!" ? std::string() : tag; }

  struct Frame {
    YamlValue value;
    YAML::anchor_t anchor;
    std::optional<YamlValue> pending_key;
  };
  struct Anchored {
    std::optional<YamlValue> value;
    std::size_t nodes = 0;
    std::size_t depth = 0;
  };

  void open(YamlValue collection, YAML::anchor_t anchor) {
    if (stack_.size() >= kMaxDepth) throw Refusal{"recursion limit exceeded"};
    ++direct_;
    remember_open(anchor);
    stack_.push_back(Frame{std::move(collection), anchor, std::nullopt});
  }

  void close() {
    if (stack_.empty()) throw Refusal{"unbalanced collection events"};
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    attach(std::move(frame.value), frame.anchor);
  }

  void add(YamlValue value, YAML::anchor_t anchor) {
    ++direct_;
    remember_open(anchor);
    attach(std::move(value), anchor);
  }

  // An anchor is known from its node's start; its value once complete.
  void remember_open(YAML::anchor_t anchor) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor] = Anchored{};
  }

  void attach(YamlValue value, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor && anchor < anchors_.size())
      anchors_[anchor] = Anchored{value, node_count(value), node_depth(value)};
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_sequence()) {
      top.value.items().push_back(std::move(value));
    } else if (!top.pending_key) {
      top.pending_key = std::move(value);
    } else {
      top.value.entries().push_back(YamlValue::Entry{std::move(*top.pending_key), std::move(value)});
      top.pending_key.reset();
    }
  }

  QuotedScalars quoted_;
  std::vector<Frame> stack_;
  std::vector<Anchored> anchors_;
  std::optional<YamlValue> root_;
  std::size_t documents_ = 0;
  std::size_t direct_ = 0;
  std::size_t expanded_ = 0;
};

}  // namespace

YamlResult<YamlValue> parse_yaml(std::string_view text) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  TreeBuilder builder(text);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const Refusal& r) {
    return YamlFailure(YamlError::message(r.message));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return YamlFailure(YamlError::message(e.msg));
    return YamlFailure(
        YamlError::message(fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1)));
  }
  auto root = builder.take_root();
  if (!root) return YamlValue();
  return std::move(*root);
}

// ---------------------------------------------------------------------------
// Emitting.

namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '+' || c == '-' || c == '/' || c == '~';
}

// Texts that stand as a plain scalar without any quoting question.
bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!plain_char(c)) return false;
  }
  // "-" alone, or "- x", would start a sequence entry; "---" and "..." at
  // the start of a line mark a document's start and end.
  return !(s.front() == '-' && s.size() == 1) && !s.starts_with("---") && !s.starts_with("...");
}

// Code points beyond ASCII that are escaped: the C1 controls (U+0085 is a
// line break to YAML 1.1 readers), the line and paragraph separators (line
// breaks to them too), the byte order mark and the two non-characters that
// YAML does not allow in a text.
bool escaped_code_point(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const char ch = s[i];
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // Bytes that are no UTF-8 are kept as they are.
      const auto decoded = utf8_code_point_at(s, i);
      const std::size_t length = decoded ? decoded->length : 1;
      if (decoded && escaped_code_point(decoded->code_point)) {
        const auto code = static_cast<std::uint32_t>(decoded->code_point);
        out += code <= 0xFF ? fmt::format("\\x{:02x}", code) : fmt::format("\\u{:04x}", code);
      } else {
        out.append(s.substr(i, length));
      }
      i += length;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Words that YAML 1.1 readers take for booleans besides "true" and "false".
constexpr std::string_view kYaml11BooleanWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                    "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};

std::string scalar_text(const YamlValue& v) {
  if (v.is_null()) return "null";
  const std::string& t = v.text();
  if (v.is_plain()) return plain_safe(t) ? t : double_quoted(t);
  // Text written plain must read back as text, also for readers of YAML
  // 1.1: anything that starts like a number, and the words such readers take
  // for booleans, are quoted, as is all that reads otherwise here.
  const bool number_like = !t.empty() && ((t.front() >= '0' && t.front() <= '9') || t.front() == '+' ||
                                          t.front() == '-' || t.front() == '.');
  const bool boolean_word =
      std::ranges::find(kYaml11BooleanWords, std::string_view(t)) != std::end(kYaml11BooleanWords);
  if (plain_safe(t) && !number_like && !boolean_word && resolve(YamlValue::plain(t)).kind == Resolved::Kind::String)
    return t;
  return double_quoted(t);
}

// Characters a tag is written with as they are; others are %-escaped. A
// verbatim tag (!<...>) also takes "!", "," and brackets.
bool tag_char(char c, bool verbatim) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-#;/?:@&=+$_.~*'()%").find(c) != std::string_view::npos ||
         (verbatim && std::string_view("!,[]").find(c) != std::string_view::npos);
}

std::string tag_escaped(std::string_view text, bool verbatim = false) {
  std::string out;
  for (char c : text) {
    if (tag_char(c, verbatim)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// The tag as written before its node, with the blank or line end after it
// left to the caller; empty for an untagged value.
std::string tag_text(const YamlValue& v) {
  std::string_view tag = v.tag();
  std::string out;
  if (tag.empty()) return out;
  if (tag.starts_with(kStandardTagPrefix) && tag.size() > kStandardTagPrefix.size()) {
    out = "!!";
    out += tag_escaped(tag.substr(kStandardTagPrefix.size()));
  } else if (tag.size() > 1 && tag.front() == '!' && tag[1] != '!' && tag[1] != '<') {
    out = "!";
    out += tag_escaped(tag.substr(1));
  } else {
    out = "!<";
    out += tag_escaped(tag, true);
    out += '>';
  }
  return out;
}

bool is_block(const YamlValue& v) {
  return (v.is_sequence() && !v.items().empty()) || (v.is_mapping() && !v.entries().empty());
}

// Flow form, for complex keys and empty collections.
// Readers take an implicit key (`key: value`) of at most 1024 characters; a
// longer one is written as an explicit key (`? key`), which has no limit.
constexpr std::size_t kMaxImplicitKey = 1024;

void emit_flow(const YamlValue& v, std::string& out) {
  if (std::string tag = tag_text(v); !tag.empty()) {
    out += tag;
    out += ' ';
  }
  if (v.is_sequence()) {
    out += '[';
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      if (i != 0) out += ", ";
      emit_flow(v.items()[i], out);
    }
    out += ']';
  } else if (v.is_mapping()) {
    out += '{';
    for (std::size_t i = 0; i < v.entries().size(); ++i) {
      if (i != 0) out += ", ";
      std::string key;
      emit_flow(v.entries()[i].key, key);
      if (key.size() > kMaxImplicitKey) out += "? ";
      out += key;
      out += ": ";
      emit_flow(v.entries()[i].value, out);
    }
    out += '}';
  } else {
    out += scalar_text(v);
  }
}

void emit_block_untagged(const YamlValue& v, std::size_t indent, bool first_line_indented, const YamlEmitOptions& options,
                         std::string& out);

void emit_entries(const YamlValue& v, std::size_t indent, bool first_line_indented, const YamlEmitOptions& options,
                  std::string& out) {
  bool first = true;
  for (const auto& e : v.entries()) {
    if (!first || first_line_indented) out.append(indent, ' ');
    first = false;
    std::string key;
    emit_flow(e.key, key);
    // Readers take an implicit key of at most 1024 characters; a longer one
    // is written as an explicit key ("? key", then ": value" on a line of
    // its own).
    const bool explicit_key = key.size() > kMaxImplicitKey;
    if (explicit_key) {
      out += "? ";
      out += key;
      out += '\n';
      out.append(indent, ' ');
    } else {
      out += key;
    }
    out += ':';
    if (is_block(e.value)) {
      if (std::string tag = tag_text(e.value); !tag.empty()) {
        out += ' ';
        out += tag;
      }
      out += '\n';
      // A sequence under a key is not indented, unless the key is explicit
      // or the options ask for it.
      const bool indented = e.value.is_mapping() || explicit_key || options.indented_sequences;
      emit_block_untagged(e.value, indented ? indent + 2 : indent, true, options, out);
    } else {
      out += ' ';
      emit_flow(e.value, out);
      out += '\n';
    }
  }
}

void emit_items(const YamlValue& v, std::size_t indent, bool first_line_indented, const YamlEmitOptions& options,
                std::string& out) {
  bool first = true;
  for (const auto& item : v.items()) {
    if (!first || first_line_indented) out.append(indent, ' ');
    first = false;
    out += '-';
    if (std::string tag = tag_text(item); is_block(item) && !tag.empty()) {
      out += ' ';
      out += tag;
      out += '\n';
      emit_block_untagged(item, indent + 2, true, options, out);
    } else if (is_block(item)) {
      out += ' ';
      emit_block_untagged(item, indent + 2, false, options, out);
    } else {
      out += ' ';
      emit_flow(item, out);
      out += '\n';
    }
  }
}

// A block collection without its tag (the caller wrote it), or a flow node.
void emit_block_untagged(const YamlValue& v, std::size_t indent, bool first_line_indented, const YamlEmitOptions& options,
                         std::string& out) {
  if (v.is_mapping() && !v.entries().empty()) {
    emit_entries(v, indent, first_line_indented, options, out);
  } else if (v.is_sequence() && !v.items().empty()) {
    emit_items(v, indent, first_line_indented, options, out);
  } else {
    if (first_line_indented) out.append(indent, ' ');
    emit_flow(v, out);
    out += '\n';
  }
}

}  // namespace

std::string emit_yaml(const YamlValue& value, const YamlEmitOptions& options) {
  std::string out;
  if (options.document_start) out += "---\n";
  if (std::string tag = tag_text(value); is_block(value) && !tag.empty()) {
    out += tag;
    out += '\n';
  }
  emit_block_untagged(value, 0, true, options, out);
  return out;
}

}  // namespace npu::base
