/*
 * Renders values as debug text, on one line or, in alternate mode, with one entry per line. The
 * struct, tuple, sequence and map helpers emit their punctuation through a shared formatter, which
 * indents lines by nesting depth. An entry needs its begin call, the value's own writes, then its
 * end call, with finish last, because the flag set by the end call decides between opening and
 * separator.
 */
#include "npu/base/debug.hpp"

#include <charconv>

#include <fmt/format.h>

namespace npu::base {

// Indentation is added when text arrives after a line break, not at the break itself, so a dedent
// in between still counts and closing brackets land at the outer level. At depth 2 such a line
// gets 8 blanks; an empty line inside nesting gets them too.
void DebugFormatter::write(std::string_view text) {
  if (text.empty()) return;
  if (depth_ == 0) {
    out_ += text;
    on_newline_ = text.back() == '\n';
    return;
  }
  // Like a line-padding adapter: every line start inside nesting is indented.
  while (!text.empty()) {
    if (on_newline_) out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
    auto nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    out_ += line;
    on_newline_ = line.back() == '\n';
    text.remove_prefix(line.size());
  }
}

// Struct form: "Name { a: 1, b: 2 }", alternate "Name {\n    a: 1,\n}".
void DebugStruct::begin_field(std::string_view name) {
  if (f_.alternate()) {
    if (!has_fields_) f_.write(" {\n");
    f_.indent();
  } else {
    f_.write(has_fields_ ? ", " : " { ");
  }
  f_.write(name);
  f_.write(": ");
}
void DebugStruct::end_field() {
  if (f_.alternate()) {
    f_.write(",\n");
    f_.dedent();
  }
  has_fields_ = true;
}
void DebugStruct::finish() {
  // Without fields nothing is written, so an empty struct shows no braces.
  if (has_fields_) f_.write(f_.alternate() ? "}" : " }");
}

// Tuple form: "Name(1, 2)", alternate "Name(\n    1,\n)".
void DebugTuple::begin_field() {
  if (f_.alternate()) {
    if (!has_fields_) f_.write("(\n");
    f_.indent();
  } else {
    f_.write(has_fields_ ? ", " : "(");
  }
}
void DebugTuple::end_field() {
  if (f_.alternate()) {
    f_.write(",\n");
    f_.dedent();
  }
  has_fields_ = true;
}
void DebugTuple::finish() {
  if (has_fields_) f_.write(')');
}

void DebugSeq::begin_entry() {
  if (f_.alternate()) {
    // The line break waits for the first entry, so an empty sequence stays on one line.
    if (!has_entries_) f_.write('\n');
    f_.indent();
  } else if (has_entries_) {
    f_.write(", ");
  }
}
void DebugSeq::end_entry() {
  if (f_.alternate()) {
    f_.write(",\n");
    f_.dedent();
  }
  has_entries_ = true;
}
void DebugSeq::finish() { f_.write(close_); }

void DebugMap::begin_entry() {
  if (f_.alternate()) {
    if (!has_entries_) f_.write('\n');
    f_.indent();
  } else if (has_entries_) {
    f_.write(", ");
  }
}
void DebugMap::end_entry() {
  if (f_.alternate()) {
    f_.write(",\n");
    f_.dedent();
  }
  has_entries_ = true;
}
void DebugMap::finish() { f_.write('}'); }

void debug_str(DebugFormatter& f, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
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
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080..U+009F) are escaped too.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  // Line breaks are escaped by now, so the formatter cannot put indentation inside the quoted
  // text.
  f.write(out);
}

namespace detail {
void debug_integer(DebugFormatter& f, std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits, so the conversion cannot run out of
  // room and its error code is ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  f.write(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}
void debug_integer(DebugFormatter& f, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  f.write(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}
}  // namespace detail

}  // namespace npu::base
