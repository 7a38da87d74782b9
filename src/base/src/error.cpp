/*
 * Implements an error as an immutable, shared record of message, payload, optional cause and
 * source location. Adding context builds a new outer error with the old one as its cause, leaving
 * the old one untouched; the text functions walk that chain from the outside in. System error
 * codes become a message plus a payload holding the number.
 */
#include "npu/base/error.hpp"

#include <cstring>

namespace npu::base {

Error::Error(std::string message, std::source_location location)
    : Error(std::move(message), std::any(), std::nullopt, location) {}

Error::Error(std::string message, std::any payload, std::optional<Error> cause, std::source_location location)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(payload), std::move(cause), location})) {}

Error Error::context(std::string message, std::source_location location) const {
  return Error(std::move(message), std::any(), *this, location);
}

std::vector<std::string> Error::cause_messages() const {
  std::vector<std::string> out;
  // Starts at the cause, so this error's own message is left out; the outermost cause comes first.
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::location_text() const {
  const auto& loc = location();
  return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

namespace {
// Appends `text` with every line after the first indented by `indent`, and
// the first line prefixed by `first`.
void append_indented(std::string& out, std::string_view first, std::string_view indent, std::string_view text) {
  out += first;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}
}  // namespace

std::string Error::long_text() const {
  std::string out = message();
  if (const Error* first = cause()) {
    out += "\n\nCaused by:";
    // Numbers appear only from two causes on; a lone cause is just indented.
    const bool numbered = first->cause() != nullptr;
    std::size_t n = 0;
    for (const Error* e = first; e != nullptr; e = e->cause(), ++n) {
      out += '\n';
      if (numbered) {
        // Four columns plus colon and blank make six, the width of the continuation indent, so
        // later lines of a message align under its first.
        std::string label = fmt::format("{:>4}: ", n);
        append_indented(out, label, "      ", e->message());
      } else {
        append_indented(out, "    ", "    ", e->message());
      }
    }
  }
  out += "\n\nLocation:\n    ";
  out += location_text();
  return out;
}

Error os_error(int code, std::string_view what, std::source_location location) {
  std::string message;
  if (!what.empty()) {
    message += what;
    message += ": ";
  }
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* text = strerror_r(code, buf, sizeof buf);
  message += fmt::format("{} (os error {})", text, code);
  return Error::with_payload(std::move(message), OsError{code}, location);
}

}  // namespace npu::base
