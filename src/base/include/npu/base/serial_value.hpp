// The parsed JSON value tree that every reader takes.
//
// `parse_json` turns a JSON text into a `SerialDocument`, a flat tape of
// 64-bit words in document order; a `SerialValue` is a cheap view of one
// value. Numbers keep their kind: unsigned (no minus sign, up to 2^64-1),
// signed (a minus sign, down to -2^63) and float (everything else: a fraction
// or an exponent, -0, and integers beyond those ranges). Objects keep their
// members in text order, duplicates included; a lookup finds the later of two
// equal keys.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "npu/base/error.hpp"

namespace npu::base {

enum class SerialKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// Human-readable kind names, for messages.
std::string_view serial_kind_name(SerialKind kind);

namespace detail {
// The tape. Every value starts with a word whose low byte is its tag; most
// values are that one word:
//   Null, False, True            the tag alone
//   UnsignedSmall                the value (below 2^56) in the upper 56 bits
//   SignedSmall                  the value (from -2^55) in the upper 56 bits
//   String                       bits 8-31 the byte length (below 2^24),
//                                bits 32-63 the offset into the string bytes
// Two words: UnsignedWide, SignedWide, Float (the tag word, then the value's
// bits), StringLong (the offset in bits 32-63, then the length), and Array
// and Object (the element count in the upper 56 bits, then the number of
// words of the whole subtree, these two included). An object's elements are
// key and value pairs, keys being strings.
enum Tag : std::uint8_t {
  kTagNull,
  kTagFalse,
  kTagTrue,
  kTagUnsignedSmall,
  kTagUnsignedWide,
  kTagSignedSmall,
  kTagSignedWide,
  kTagFloat,
  kTagString,
  kTagStringLong,
  kTagArray,
  kTagObject,
};
inline constexpr std::array<SerialKind, 12> kKindOfTag = {
    SerialKind::Null,   SerialKind::Bool,   SerialKind::Bool,  SerialKind::Unsigned,
    SerialKind::Unsigned, SerialKind::Signed, SerialKind::Signed, SerialKind::Float,
    SerialKind::String, SerialKind::String, SerialKind::Array, SerialKind::Object};
// Words of a value that is not an array or object.
inline constexpr std::array<std::uint8_t, 12> kScalarWords = {1, 1, 1, 1, 2, 1, 2, 2, 1, 2, 0, 0};

inline Tag tag_of(const std::uint64_t* w) { return static_cast<Tag>(*w & 0xFF); }
// The word after a value and its subtree.
inline const std::uint64_t* skip_value(const std::uint64_t* w) {
  Tag t = tag_of(w);
  return t >= kTagArray ? w + w[1] : w + kScalarWords[t];
}
inline std::string_view string_at(const std::uint64_t* w, const char* strings) {
  if (tag_of(w) == kTagString) return std::string_view(strings + (*w >> 32), (*w >> 8) & 0xFFFFFF);
  return std::string_view(strings + (*w >> 32), w[1]);
}

// Whether two byte strings are equal: inline, for the short keys of objects.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    std::uint64_t u;
    std::uint64_t v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return false;
  }
  if (n >= 4) {  // the first four bytes left and the last four, overlapping
    std::uint32_t u[2];
    std::uint32_t v[2];
    std::memcpy(&u[0], x, 4);
    std::memcpy(&u[1], x + n - 4, 4);
    std::memcpy(&v[0], y, 4);
    std::memcpy(&v[1], y + n - 4, 4);
    return u[0] == v[0] && u[1] == v[1];
  }
  for (; n > 0; --n, ++x, ++y) {
    if (*x != *y) return false;
  }
  return true;
}

// Aborts the current operation: an accessor was used on a value of another kind.
[[noreturn]] void serial_kind_mismatch(SerialKind expected, SerialKind actual);

// Frees a tape or string block (malloc'ed, or mapped when large).
struct BlockDeleter {
  std::size_t mapped_bytes = 0;  // 0: from malloc
  void operator()(void* p) const noexcept;
};
}  // namespace detail

class SerialDocument;

class SerialValue {
 public:
  SerialKind kind() const { return detail::kKindOfTag[tag()]; }
  bool is_null() const { return kind() == SerialKind::Null; }
  bool is_bool() const { return kind() == SerialKind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == SerialKind::Unsigned || k == SerialKind::Signed || k == SerialKind::Float;
  }
  bool is_string() const { return kind() == SerialKind::String; }
  bool is_array() const { return kind() == SerialKind::Array; }
  bool is_object() const { return kind() == SerialKind::Object; }

  // Accessors; each requires the matching kind and aborts otherwise.
  bool as_bool() const {
    check(SerialKind::Bool);
    return tag() == detail::kTagTrue;
  }
  std::uint64_t as_unsigned() const {
    check(SerialKind::Unsigned);
    return tag() == detail::kTagUnsignedSmall ? *word_ >> 8 : word_[1];
  }
  std::int64_t as_signed() const {
    check(SerialKind::Signed);
    return tag() == detail::kTagSignedSmall ? std::bit_cast<std::int64_t>(*word_) >> 8
                                            : std::bit_cast<std::int64_t>(word_[1]);
  }
  double as_float() const {
    check(SerialKind::Float);
    return std::bit_cast<double>(word_[1]);
  }
  std::string_view as_string() const {
    check(SerialKind::String);
    return detail::string_at(word_, strings_);
  }

  // Number of elements of an array or members of an object, a string's byte
  // length, 0 for the other kinds.
  std::size_t size() const {
    switch (tag()) {
      case detail::kTagString: return (*word_ >> 8) & 0xFFFFFF;
      case detail::kTagStringLong: return word_[1];
      case detail::kTagArray:
      case detail::kTagObject: return *word_ >> 8;
      default: return 0;
    }
  }

  class ArrayIterator;
  class ObjectIterator;
  struct Member;
  template <class It>
  struct Range {
    It first, last;
    It begin() const { return first; }
    It end() const { return last; }
  };
  // The elements of an array, in order (empty for any other kind).
  Range<ArrayIterator> elements() const;
  // The members of an object, in text order (empty for any other kind).
  Range<ObjectIterator> members() const;
  // The leading elements of an array that are unsigned integers up to 255,
  // stored in order into `out` (room for `size()` bytes); returns how many.
  // Fewer than `size()` means the element at that index is something else.
  // 0 for any other kind. Byte arrays of many MiB are read this way.
  std::size_t leading_bytes(std::uint8_t* out) const;
  // The leading elements of an array that are integers of one tape word
  // (unsigned below 2^56; with `Signed`, also signed from -2^55, all handed
  // as std::int64_t), each handed to `take` in order; returns how many, as
  // `leading_bytes` does. Lists of sizes and tensor indices are read this way.
  template <bool Signed, class Take>
  std::size_t leading_small_integers(Take&& take) const {
    if (tag() != detail::kTagArray) return 0;
    const std::uint64_t* w = word_ + 2;
    const std::uint64_t* const end = word_ + word_[1];
    std::size_t n = 0;
    for (; w != end; ++w, ++n) {
      const detail::Tag t = detail::tag_of(w);
      if (t == detail::kTagUnsignedSmall) {
        if constexpr (Signed) {
          take(static_cast<std::int64_t>(*w >> 8));
        } else {
          take(*w >> 8);
        }
        continue;
      }
      if constexpr (Signed) {
        if (t == detail::kTagSignedSmall) {
          take(std::bit_cast<std::int64_t>(*w) >> 8);
          continue;
        }
      }
      break;
    }
    return n;
  }
  // The value of the last member named `key` of an object (none for any
  // other kind).
  std::optional<SerialValue> find(std::string_view key) const;
  // `find` of every one of `keys` (distinct) in one walk over the members:
  // `found[i]` becomes the value of the last member named `keys[i]`, or none.
  // Members that come in the order of `keys` cost one comparison each.
  // `found` holds at least `keys.size()` entries.
  void find_each(std::span<const std::string_view> keys, std::optional<SerialValue>* found) const;

 private:
  friend class SerialDocument;
  SerialValue(const std::uint64_t* word, const char* strings) : word_(word), strings_(strings) {}
  detail::Tag tag() const { return detail::tag_of(word_); }
  void check(SerialKind expected) const {
    if (kind() != expected) [[unlikely]]
      detail::serial_kind_mismatch(expected, kind());
  }
  const std::uint64_t* word_;  // the value's first tape word
  const char* strings_;        // the document's string bytes
};

struct SerialValue::Member {
  std::string_view key;
  SerialValue value;
};

class SerialValue::ArrayIterator {
 public:
  using value_type = SerialValue;
  using difference_type = std::ptrdiff_t;
  SerialValue operator*() const { return SerialValue(word_, strings_); }
  [[gnu::always_inline]] ArrayIterator& operator++() {
    word_ = detail::skip_value(word_);
    return *this;
  }
  bool operator==(const ArrayIterator& other) const { return word_ == other.word_; }

 private:
  friend class SerialValue;
  ArrayIterator(const std::uint64_t* word, const char* strings) : word_(word), strings_(strings) {}
  const std::uint64_t* word_;
  const char* strings_;
};

class SerialValue::ObjectIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  [[gnu::always_inline]] Member operator*() const {
    return Member{detail::string_at(word_, strings_), SerialValue(detail::skip_value(word_), strings_)};
  }
  [[gnu::always_inline]] ObjectIterator& operator++() {
    word_ = detail::skip_value(detail::skip_value(word_));
    return *this;
  }
  bool operator==(const ObjectIterator& other) const { return word_ == other.word_; }

 private:
  friend class SerialValue;
  ObjectIterator(const std::uint64_t* word, const char* strings) : word_(word), strings_(strings) {}
  const std::uint64_t* word_;  // the key of the current member
  const char* strings_;
};

// The syntax error of a JSON text: the message and its position. Lines and
// columns count from 1 at the offending character; the empty text is line 1,
// column 0.
struct JsonSyntaxError {
  std::string message;  // e.g. "EOF while parsing a value"
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line L column C"
  std::string text() const;
};

// The tape of one parsed text and the bytes of its strings. Values stay valid
// while the document lives, also when it is moved; a copy is deep.
class SerialDocument {
 public:
  SerialDocument() = default;  // a document holding one null
  SerialDocument(const SerialDocument& other);
  SerialDocument& operator=(const SerialDocument& other);
  SerialDocument(SerialDocument&&) noexcept = default;
  SerialDocument& operator=(SerialDocument&&) noexcept = default;

  SerialValue root() const;

 private:
  friend class JsonParser;
  std::unique_ptr<std::uint64_t, detail::BlockDeleter> words_;
  std::size_t word_count_ = 0;
  std::unique_ptr<char, detail::BlockDeleter> strings_;
  std::size_t string_bytes_ = 0;
};

// Parses one JSON value; only whitespace may follow it. Arrays and objects
// nest at most 127 deep: an opening bracket at the 128th level fails with
// "recursion limit exceeded". A syntax failure is a report whose message is
// the syntax error's text and whose payload is the `JsonSyntaxError`. A text
// of 4 GiB or more is refused with a report of its own, without that payload
// (the tape keeps string offsets and lengths in 32 bits).
Result<SerialDocument> parse_json(std::string_view text);

// ---------------------------------------------------------------------------

inline SerialValue::Range<SerialValue::ArrayIterator> SerialValue::elements() const {
  if (tag() != detail::kTagArray) return {ArrayIterator(word_, strings_), ArrayIterator(word_, strings_)};
  return {ArrayIterator(word_ + 2, strings_), ArrayIterator(word_ + word_[1], strings_)};
}
inline SerialValue::Range<SerialValue::ObjectIterator> SerialValue::members() const {
  if (tag() != detail::kTagObject) return {ObjectIterator(word_, strings_), ObjectIterator(word_, strings_)};
  return {ObjectIterator(word_ + 2, strings_), ObjectIterator(word_ + word_[1], strings_)};
}

}  // namespace npu::base
