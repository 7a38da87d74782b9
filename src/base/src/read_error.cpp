/*
 * Builds a tree of read failures and renders it as text. An error is either a leaf or a list of
 * child errors, held through a shared pointer to a const vector. append_text() walks the tree
 * depth first into one string; text() starts that walk, and to_error() passes its result on
 * together with the error itself.
 */
#include "npu/base/read_error.hpp"

#include <fmt/format.h>

namespace npu::base {

ReadError ReadError::field_failures(std::vector<std::pair<std::string, ReadError>> entries) {
  ReadError e(Kind::FieldFailures);
  // append_text() dereferences this pointer for the kind without a null check, so the two must be
  // set together.
  e.fields_ = std::make_shared<const std::vector<std::pair<std::string, ReadError>>>(std::move(entries));
  return e;
}

ReadError ReadError::element_failures(std::vector<std::pair<std::size_t, ReadError>> entries) {
  ReadError e(Kind::ElementFailures);
  e.elements_ = std::make_shared<const std::vector<std::pair<std::size_t, ReadError>>>(std::move(entries));
  return e;
}

void ReadError::append_text(std::string& out) const {
  switch (kind_) {
    case Kind::ValueOutOfRange:
      out += "value is out of bounds";
      return;
    case Kind::NoConversion:
      out += "conversion not supported";
      return;
    case Kind::FieldAbsent:
      out += "missing field";
      return;
    case Kind::VariantUnknown:
      out += "unknown enum variant";
      return;
    case Kind::VariantWithoutContent:
      out += "missing enum variant content";
      return;
    case Kind::WrongKind:
      out += "invalid value (";
      out += text_;
      out += " expected)";
      return;
    case Kind::FieldFailures: {
      out += "field errors (";
      bool first = true;
      // A missing field "a" and a non-boolean "b" give "field errors (a: missing field, b: invalid
      // value (bool expected))".
      for (const auto& [name, error] : *fields_) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        error.append_text(out);
      }
      out += ')';
      return;
    }
    case Kind::ElementFailures: {
      // The wording is the same as for fields, with the position in place of the name.
      out += "field errors (";
      bool first = true;
      for (const auto& [position, error] : *elements_) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: ", position);
        error.append_text(out);
      }
      out += ')';
      return;
    }
    case Kind::Message:
      out += text_;
      return;
  }
}

std::string ReadError::text() const {
  std::string out;
  append_text(out);
  return out;
}

Error ReadError::to_error(std::source_location location) const {
  return Error::with_payload(text(), *this, location);
}

}  // namespace npu::base
