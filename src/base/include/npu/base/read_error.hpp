// ReadError: why a typed reader refused a value tree.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "npu/base/error.hpp"

namespace npu::base {

class ReadError {
 public:
  enum class Kind {
    ValueOutOfRange,        // "value is out of bounds"
    NoConversion,           // "conversion not supported"
    FieldAbsent,            // "missing field"
    VariantUnknown,         // "unknown enum variant"
    VariantWithoutContent,  // "missing enum variant content"
    WrongKind,              // "invalid value (<expected> expected)"
    FieldFailures,          // "field errors (<name>: <error>, ...)"
    ElementFailures,        // "field errors (<position>: <error>, ...)"
    Message,                // the text itself
  };

  static ReadError value_out_of_range() { return ReadError(Kind::ValueOutOfRange); }
  static ReadError no_conversion() { return ReadError(Kind::NoConversion); }
  static ReadError field_absent() { return ReadError(Kind::FieldAbsent); }
  static ReadError variant_unknown() { return ReadError(Kind::VariantUnknown); }
  static ReadError variant_without_content() { return ReadError(Kind::VariantWithoutContent); }
  static ReadError wrong_kind(std::string expected) {
    ReadError e(Kind::WrongKind);
    e.text_ = std::move(expected);
    return e;
  }
  static ReadError message(std::string text) {
    ReadError e(Kind::Message);
    e.text_ = std::move(text);
    return e;
  }
  static ReadError field_failures(std::vector<std::pair<std::string, ReadError>> entries);
  // "field errors (<name>: <cause>)": one failed field, as a record reader
  // reports it (for the checks a custom reader makes after reading).
  static ReadError field_failure(std::string name, ReadError cause) {
    std::vector<std::pair<std::string, ReadError>> entries;
    entries.emplace_back(std::move(name), std::move(cause));
    return field_failures(std::move(entries));
  }
  static ReadError element_failures(std::vector<std::pair<std::size_t, ReadError>> entries);

  Kind kind() const { return kind_; }
  // The expected kind of WrongKind, or the text of Message.
  const std::string& detail() const { return text_; }
  const std::vector<std::pair<std::string, ReadError>>& fields() const { return *fields_; }
  const std::vector<std::pair<std::size_t, ReadError>>& elements() const { return *elements_; }

  std::string text() const;
  void append_text(std::string& out) const;

  // A report whose message is the text and whose payload is this error.
  Error to_error(std::source_location location = std::source_location::current()) const;

  friend bool operator==(const ReadError& a, const ReadError& b) { return a.text() == b.text() && a.kind_ == b.kind_; }

 private:
  explicit ReadError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::shared_ptr<const std::vector<std::pair<std::string, ReadError>>> fields_;
  std::shared_ptr<const std::vector<std::pair<std::size_t, ReadError>>> elements_;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

using ReadFailure = std::unexpected<ReadError>;

}  // namespace npu::base

// NPU_READ_TRY(expr) is NPU_TRY for ReadResults.
#define NPU_READ_TRY(...)                                                \
  ({                                                                     \
    auto npu_read_result_ = (__VA_ARGS__);                               \
    if (!npu_read_result_.has_value())                                   \
      return ::npu::base::ReadFailure(std::move(npu_read_result_).error()); \
    std::move(*npu_read_result_);                                        \
  })
