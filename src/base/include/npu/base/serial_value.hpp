// The parsed JSON value tree that every reader takes.
//
// `parse_json` turns a JSON text into a `SerialDocument`, a flat tape of
// nodes in document order; a `SerialValue` is a cheap view of one node.
// Numbers keep their kind: unsigned (no minus sign, up to 2^64-1), signed (a
// minus sign, down to -2^63) and float (everything else: a fraction or an
// exponent, -0, and integers beyond those ranges). Objects keep their members
// in text order, duplicates included; a lookup finds the later of two equal
// keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/error.hpp"

namespace npu::base {

enum class SerialKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// Human-readable kind names, for messages.
std::string_view serial_kind_name(SerialKind kind);

namespace detail {
// One tape entry. Scalars occupy one node; an array or object node is
// followed by its elements (an object's as key node, value node pairs), and
// `end` is the index one past its last descendant.
struct SerialNode {
  SerialKind kind;
  std::uint32_t length;  // string: byte length; array/object: element count
  union {
    bool boolean;
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    double float_value;
    std::uint64_t string_offset;  // into SerialDocument::strings_
    std::uint64_t end;            // arrays and objects
  };
};
}  // namespace detail

class SerialDocument;

class SerialValue {
 public:
  SerialKind kind() const { return node().kind; }
  bool is_null() const { return kind() == SerialKind::Null; }
  bool is_bool() const { return kind() == SerialKind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == SerialKind::Unsigned || k == SerialKind::Signed || k == SerialKind::Float;
  }
  bool is_string() const { return kind() == SerialKind::String; }
  bool is_array() const { return kind() == SerialKind::Array; }
  bool is_object() const { return kind() == SerialKind::Object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return node().boolean; }
  std::uint64_t as_unsigned() const { return node().unsigned_value; }
  std::int64_t as_signed() const { return node().signed_value; }
  double as_float() const { return node().float_value; }
  std::string_view as_string() const;

  // Number of elements of an array or members of an object.
  std::size_t size() const { return node().length; }

  class ArrayIterator;
  class ObjectIterator;
  struct Member;
  template <class It>
  struct Range {
    It first, last;
    It begin() const { return first; }
    It end() const { return last; }
  };
  // The elements of an array, in order.
  Range<ArrayIterator> elements() const;
  // The members of an object, in text order.
  Range<ObjectIterator> members() const;
  // The value of the last member named `key` of an object.
  std::optional<SerialValue> find(std::string_view key) const;

 private:
  friend class SerialDocument;
  SerialValue(const SerialDocument* doc, std::size_t index) : doc_(doc), index_(index) {}
  const detail::SerialNode& node() const;
  std::size_t next_index() const;  // index of the node after this value
  const SerialDocument* doc_;
  std::size_t index_;
};

struct SerialValue::Member {
  std::string_view key;
  SerialValue value;
};

class SerialValue::ArrayIterator {
 public:
  using value_type = SerialValue;
  using difference_type = std::ptrdiff_t;
  SerialValue operator*() const { return SerialValue(doc_, index_); }
  ArrayIterator& operator++() {
    index_ = SerialValue(doc_, index_).next_index();
    return *this;
  }
  bool operator==(const ArrayIterator& other) const { return index_ == other.index_; }

 private:
  friend class SerialValue;
  ArrayIterator(const SerialDocument* doc, std::size_t index) : doc_(doc), index_(index) {}
  const SerialDocument* doc_;
  std::size_t index_;
};

class SerialValue::ObjectIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  Member operator*() const;
  ObjectIterator& operator++() {
    index_ = SerialValue(doc_, index_ + 1).next_index();
    return *this;
  }
  bool operator==(const ObjectIterator& other) const { return index_ == other.index_; }

 private:
  friend class SerialValue;
  ObjectIterator(const SerialDocument* doc, std::size_t index) : doc_(doc), index_(index) {}
  const SerialDocument* doc_;
  std::size_t index_;  // the key node of the current member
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

class SerialDocument {
 public:
  SerialDocument() = default;
  SerialValue root() const { return SerialValue(this, 0); }

 private:
  friend class SerialValue;
  friend class JsonParser;
  std::vector<detail::SerialNode> nodes_;
  std::string strings_;  // unescaped string contents, back to back
};

// Parses one JSON value; only whitespace may follow it. Arrays and objects
// nest at most 127 deep: an opening bracket at the 128th level fails with
// "recursion limit exceeded". A failure is a report whose message is the
// syntax error's text and whose payload is the `JsonSyntaxError`.
Result<SerialDocument> parse_json(std::string_view text);

// ---------------------------------------------------------------------------

inline const detail::SerialNode& SerialValue::node() const { return doc_->nodes_[index_]; }
inline std::string_view SerialValue::as_string() const {
  const auto& n = node();
  return std::string_view(doc_->strings_).substr(n.string_offset, n.length);
}
inline std::size_t SerialValue::next_index() const {
  const auto& n = node();
  return (n.kind == SerialKind::Array || n.kind == SerialKind::Object) ? n.end : index_ + 1;
}
inline SerialValue::Range<SerialValue::ArrayIterator> SerialValue::elements() const {
  return {ArrayIterator(doc_, index_ + 1), ArrayIterator(doc_, node().end)};
}
inline SerialValue::Range<SerialValue::ObjectIterator> SerialValue::members() const {
  return {ObjectIterator(doc_, index_ + 1), ObjectIterator(doc_, node().end)};
}
inline SerialValue::Member SerialValue::ObjectIterator::operator*() const {
  return Member{SerialValue(doc_, index_).as_string(), SerialValue(doc_, index_ + 1)};
}

}  // namespace npu::base
