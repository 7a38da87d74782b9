// The text dump of a graph (npu/ir/pretty_print.hpp).
#include "npu/ir/pretty_print.hpp"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/primitive/primitive_ops.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/base/graphviz.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/text_table.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/ir/graph.hpp"
#include "npu/shape/queries.hpp"
#include "npu/utils/topo.hpp"

#include "display_internal.hpp"
#include "graph_internal.hpp"

namespace npu::ir {

namespace {

using namespace std::string_view_literals;

using tensor::TensorIndex;
using tensor::TensorLike;

// Ordered byte-wise (char_traits compares as unsigned bytes).
using ClassNames = std::set<std::string, std::less<>>;
using OperatorOrder = std::vector<const Operator*>;

constexpr std::size_t kMaxNameWidth = 65535;
// About what an operator's lines and a tensor's expression take.
constexpr std::size_t kBytesPerOperator = 192;
constexpr std::size_t kBytesPerTensor = 64;
// How many tensors or operators ahead a pass asks for the records it reads.
constexpr std::size_t kPrefetchDistance = 8;
// Argument lists whose items add up to this many bytes or more go one per line.
constexpr std::size_t kArgumentsOnOneLine = 51;

// Fills the `n` bytes from `to` with spaces. Indentation and padding are
// mostly short: two overlapping fixed-size copies instead of a call.
[[gnu::always_inline]] inline void fill_blanks(char* to, std::size_t n) {
  static constexpr char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  if (n >= 8 && n <= 16) {
    std::memcpy(to, kBlanks, 8);
    std::memcpy(to + n - 8, kBlanks, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, kBlanks, 4);
    std::memcpy(to + n - 4, kBlanks, 4);
  } else if (n > 0 && n < 4) {
    to[0] = ' ';
    to[n / 2] = ' ';
    to[n - 1] = ' ';
  } else if (n > 16) {
    std::memset(to, ' ', n);
  }
}

// Copies the `n` bytes at `from` to `to`. Most pieces are short (a tensor's
// expression takes a few dozen bytes): two overlapping fixed-size copies
// instead of a call.
[[gnu::always_inline]] inline void copy_text(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n > 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n > 32 && n <= 64) {
    std::memcpy(to, from, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0 && n < 4) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  } else if (n > 64) {
    std::memcpy(to, from, n);
  }
}
// Copies `text` to `to` and returns the end of the copy.
[[gnu::always_inline]] inline char* put(char* to, std::string_view text) {
  copy_text(to, text.data(), text.size());
  return to + text.size();
}

// The room past a piece of the output that fixed-size copies may write into
// (`Sink::take_padded`), and the readable bytes past every text of a
// function's table: a short piece is copied whole in one fixed-size move, no
// branch on its length, and the next piece overwrites what ran over.
constexpr std::size_t kSlack = 64;
constexpr char kBlanks64[kSlack] = {
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// `n` spaces at `to`, which has `kSlack` bytes of room past them.
[[gnu::always_inline]] inline char* put_blanks(char* to, std::size_t n) {
  if (n <= 32) [[likely]] {
    std::memcpy(to, kBlanks64, 32);
  } else {
    std::memset(to, ' ', n);
  }
  return to + n;
}
// The `n` bytes at `from`, which has `kSlack` readable bytes, to `to`, which
// has `kSlack` bytes of room past them.
[[gnu::always_inline]] inline char* put_padded(char* to, const char* from, std::size_t n) {
  if (n <= kSlack) [[likely]] {
    std::memcpy(to, from, kSlack);
  } else {
    std::memcpy(to, from, n);
  }
  return to + n;
}

// The output as the dump writes it: the string's size runs ahead of the
// text into room claimed in steps, so that an append is a bounds
// check and a copy. On destruction (also when a failure unwinds) the string
// is cut back to the text written.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), next_(out.data() + out.size()), end_(next_) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(used()); }

  // Room for `n` more bytes without copying the text, none claimed yet.
  void reserve(std::size_t n) {
    const std::size_t at = used();
    if (n >= out_.max_size() - at) return;
    out_.reserve(at + n);
    rebase(at);
  }
  // Inlined, so that a literal's copy is fixed at compile time.
  [[gnu::always_inline]] Sink& operator+=(std::string_view text) {
    const std::size_t n = text.size();
    if (n == 0) return *this;
    copy_text(room(n), text.data(), n);
    return *this;
  }
  void spaces(std::size_t n) {
    if (n == 0) return;
    fill_blanks(room(n), n);
  }
  // The decimal digits of `n`, written in place.
  void decimal(std::uint64_t n) {
    const std::size_t len = base::decimal_length(n);
    base::write_decimal_digits(room(len), n, len);
  }
  [[gnu::always_inline]] Sink& operator+=(char c) {
    *room(1) = c;
    return *this;
  }
  // The next `n` bytes of the text, for the caller to fill.
  [[gnu::always_inline]] char* take(std::size_t n) { return room(n); }
  // The same, with `kSlack` bytes of room past them that the caller may
  // write into (they are not text: the next piece or the final cut goes
  // over them). `n` is the size of a piece in memory, so the sum cannot wrap.
  [[gnu::always_inline]] char* take_padded(std::size_t n) {
    if (static_cast<std::size_t>(end_ - next_) < n + kSlack) claim(n + kSlack);
    char* at = next_;
    next_ += n;
    return at;
  }

 private:
  static constexpr std::size_t kStep = 4096;
  std::size_t used() const { return static_cast<std::size_t>(next_ - out_.data()); }
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - next_) < n) claim(n);
    char* at = next_;
    next_ += n;
    return at;
  }
  [[gnu::noinline]] void claim(std::size_t n) {
    const std::size_t at = used();
    if (n > out_.max_size() - at) throw std::length_error("text dump too long");
    // A step within the capacity; past it the string grows as it would.
    // The room is left unset (only text written is ever read or copied: the
    // string is cut back to the text before it may move).
    const std::size_t step = out_.capacity() - at < kStep ? 0 : kStep;
    out_.resize(at);
    out_.resize_and_overwrite(at + std::max(n, step), [](char*, std::size_t size) { return size; });
    rebase(at);
  }
  // After the string moved: the text written ends at `at`.
  void rebase(std::size_t at) {
    next_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  std::string& out_;
  char* next_;  // the end of the text written
  char* end_;   // the end of the room claimed
};

// Appends `n` spaces.
void spaces(Sink& out, std::size_t n) { out.spaces(n); }
void spaces(std::string& out, std::size_t n) {
  static constexpr std::string_view kSpaces = "                                                                ";
  for (; n > kSpaces.size(); n -= kSpaces.size()) out += kSpaces;
  out += kSpaces.substr(0, n);
}
template <class Out>
void indent(Out& out, std::size_t depth) {
  spaces(out, 4 * depth);
}

// Each piece of `text` between line feeds (a final line feed leaves an empty
// piece) on its own line, indented by `depth` and, for comments, after "# ";
// no line feed after the last.
template <class Out>
void prefixed_lines(Out& out, std::string_view text, std::size_t depth, std::string_view prefix) {
  while (true) {
    const std::size_t end = text.find('\n');
    indent(out, depth);
    out += prefix;
    out += text.substr(0, end);
    if (end == std::string_view::npos) return;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}
void comment_lines(Sink& out, std::string_view text, std::size_t depth) {
  prefixed_lines(out, text, depth, "# ");
}

// Writes comment lines as `comment_lines` would of the text appended
// through it, without building that text first.
class CommentWriter {
 public:
  // `started`: the first line's "# " is written already.
  CommentWriter(Sink& out, std::size_t depth, bool started = false) : out_(out), depth_(depth) {
    if (!started) line_start();
  }
  void text(std::string_view piece) {
    for (std::size_t end; (end = piece.find('\n')) != std::string_view::npos;) {
      out_ += piece.substr(0, end + 1);
      line_start();
      piece.remove_prefix(end + 1);
    }
    out_ += piece;
  }
  void line_feed() {
    out_ += '\n';
    line_start();
  }
  void spaces(std::size_t n) { ir::spaces(out_, n); }
  Sink& out() { return out_; }
  // The spaces before a line's "# ".
  std::size_t indentation() const { return 4 * depth_; }

 private:
  void line_start() {
    indent(out_, depth_);
    out_ += "# "sv;
  }
  Sink& out_;
  std::size_t depth_;
};
template <class Out>
void indent_lines(Out& out, std::string_view text, std::size_t depth) {
  prefixed_lines(out, text, depth, "");
}

void append_decimal(Sink& out, std::uint64_t n) { out.decimal(n); }
void append_decimal(std::string& out, std::uint64_t n) { base::append_decimal(out, n); }

template <class Out>
void append_tensor_ref(Out& out, TensorIndex t) {
  out += 't';
  append_decimal(out, t.value);
}

// "t<i>" for one index; "(t<i>, t<j>, ...)" for any other count.
void append_output_list(Sink& out, const std::vector<TensorIndex>& list) {
  if (list.size() == 1) return append_tensor_ref(out, list[0]);
  out += '(';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", "sv;
    append_tensor_ref(out, list[i]);
  }
  out += ')';
}

void append_element_type(std::string& out, const element::ElementType& type) {
  out += type.display_name();
  const element::QuantizationInfo* info = type.quantization_info();
  if (info == nullptr) return;
  out += "(["sv;
  for (std::size_t i = 0; i < info->axes.size(); ++i) {
    if (i > 0) out += ", "sv;
    out += "AxisIndex("sv;
    append_decimal(out, info->axes[i].value);
    out += ')';
  }
  out += "], "sv;
  const auto& parameters = info->quantization_parameters;
  if (parameters.empty()) {
    out += "None"sv;
  } else {
    out += '(';
    base::append_display_float(out, parameters[0].min);
    out += ", "sv;
    base::append_display_float(out, parameters[0].max);
    out += ')';
  }
  out += ", "sv;
  append_decimal(out, parameters.size());
  out += ')';
}

template <class T>
void append_joined(std::string& out, const std::vector<T>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", "sv;
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      append_decimal(out, items[i]);
    } else {
      base::display_fmt(out, items[i]);
    }
  }
}

void append_shape(std::string& out, const shape::Shape& sh) {
  out += sh.kind_name();
  out += '(';
  if (const auto* p = sh.record_if<shape::ProjectionShape>()) {
    out += '"';
    const shape::StridedAxes* parts[] = {&p->chip_shape, &p->cluster_shape, &p->partitioning_shape,
                                         &p->in_slice_shape, &p->tail_shape};
    for (std::size_t i = 0; i < std::size(parts); ++i) {
      if (i > 0) out += " | "sv;
      append_axes_text(out, parts[i]->axes);
    }
    out += " ["sv;
    append_decimal(out, p->tail_shape_alignment);
    out += "]\""sv;
  } else if (sh.record_if<shape::DynamicUnlabeledShape>() != nullptr ||
             sh.record_if<shape::DynamicTaggedShape>() != nullptr ||
             sh.record_if<shape::DynamicStridedShape>() != nullptr) {
    append_joined(out, shape::to_symbolic_sizes(sh));
  } else {
    append_joined(out, shape::dims(sh));
  }
  out += ')';
}

bool holds_data(const TensorLike& tensor) { return tensor.buffer.size() != 0; }

// Whether `a` and `b` print the same expression, as far as a cheap look
// tells: both static shapes of one of the kinds holding only sizes and
// tags, equal, with one element kind that carries no parameters, and both
// with data or both without.
bool same_expression(const TensorLike& a, const TensorLike& b) {
  const shape::Shape& sh = a.shape;
  const bool plain_shape = sh.record_if<shape::UnlabeledShape>() != nullptr ||
                           sh.record_if<shape::StridedShape>() != nullptr ||
                           sh.record_if<shape::TaggedShape>() != nullptr ||
                           sh.record_if<shape::LabeledShape>() != nullptr;
  return plain_shape && !a.element_type.is_quantized() && a.element_type.kind() == b.element_type.kind() &&
         holds_data(a) == holds_data(b) && a.shape == b.shape;
}

void append_tensor_expression(std::string& out, const TensorLike& tensor) {
  out += holds_data(tensor) ? "BufferedTensor("sv : "Tensor("sv;
  append_shape(out, tensor.shape);
  out += ", "sv;
  append_element_type(out, tensor.element_type);
  out += ')';
}

// The quoted source of an input, a braced set of them, or nothing.
void append_source_annotation(std::string& out, const tensor::TensorOrigin& origin) {
  const auto* some = origin.get_if<tensor::TensorOrigin::Some>();
  if (some == nullptr) return;
  const auto& sources = some->tensor_uids;
  const bool braced = sources.size() != 1;
  if (braced) out += '{';
  bool first = true;
  for (const auto& source : sources) {
    if (!first) out += ", "sv;
    first = false;
    out += '"';
    base::display_fmt(out, source);
    out += '"';
  }
  if (braced) out += '}';
}

// The class name of an operator named by its kind alone, none for the kinds
// whose payload names them.
std::optional<std::string_view> kind_class_name(const OperatorOption& option) {
  switch (option.kind()) {
    case OperatorKind::Aten:
    case OperatorKind::Primitive:
    case OperatorKind::SarovindCommand:
    case OperatorKind::TacticKernel:
    case OperatorKind::SymTacticKernel:
      return std::nullopt;
    default:
      return option.kind_name();
  }
}

// Appends the operator's class name.
template <class Out>
void append_class_name(Out& out, const OperatorOption& option) {
  switch (option.kind()) {
    case OperatorKind::Aten:
      out += "Aten_"sv;
      out += option.get<kinds::Aten>().inner->variant();
      return;
    case OperatorKind::Primitive: {
      // The words of the payload's first display line, joined by "_".
      out += "Primitive"sv;
      const std::string text = base::display_string(*option.get<kinds::Primitive>().inner);
      std::string_view line = text;
      line = line.substr(0, line.find('\n'));
      constexpr std::string_view blanks = " \t\f\r";
      for (std::size_t at = line.find_first_not_of(blanks); at != std::string_view::npos;
           at = line.find_first_not_of(blanks, at)) {
        const std::size_t end = std::min(line.find_first_of(blanks, at), line.size());
        out += "_"sv;
        out += line.substr(at, end - at);
        at = end;
      }
      return;
    }
    case OperatorKind::SarovindCommand:
      out += "SarovindCommand"sv;
      return;
    case OperatorKind::TacticKernel:
    case OperatorKind::SymTacticKernel:
      out += option.print_name();
      return;
    default:
      // The kind name, as `print_name` gives it for every other kind.
      out += option.kind_name();
  }
}

// The comment text under an operator's tensors, none when it has nothing to say.
std::optional<std::string> operator_details(const OperatorOption& option) {
  switch (option.kind()) {
    case OperatorKind::Aten: {
      std::string out = "inner:\n";
      indent_lines(out, base::debug_string_alt(*option.get<kinds::Aten>().inner), 1);
      return out;
    }
    case OperatorKind::LowLevelTuContraction: {
      std::string out = "inner:\n";
      out += option.get<kinds::LowLevelTuContraction>().inner->to_table().render(base::TableStyle::box());
      return out;
    }
    case OperatorKind::SarovindCommand: {
      std::string out = "inner:\n";
      indent_lines(out, base::debug_string_alt(*option.get<kinds::SarovindCommand>().inner), 1);
      return out;
    }
    default:
      break;
  }
  // The display text's lines after the first (a final line feed ends the
  // last line rather than starting an empty one); a kind name has one line.
  if (detail::display_is_kind_name(option.kind())) return std::nullopt;
  const std::string text = option.display();
  std::string_view rest = text;
  const std::size_t first_end = rest.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(first_end + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::string out;
  while (true) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line;
    if (end == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(end + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A block's header for no names, one and several, up to the names' column.
class Headers {
 public:
  constexpr Headers(std::string_view none, std::string_view one, std::string_view several) {
    set(0, none);
    set(1, one);
    set(2, several);
  }
  constexpr std::string_view operator[](std::size_t k) const { return {text_[k], sizes_[k]}; }
  // The header `k` at `to`, which has `kSlack` bytes of room past it.
  char* put(char* to, std::size_t k) const {
    std::memcpy(to, text_[k], sizeof text_[k]);
    return to + sizes_[k];
  }

 private:
  constexpr void set(std::size_t k, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) text_[k][i] = text[i];
    sizes_[k] = text.size();
  }
  char text_[3][16] = {};
  std::size_t sizes_[3] = {};
};
constexpr Headers kInputHeaders{"# Inputs: None", "# Input:   ", "# Inputs:  "};
constexpr Headers kOutputHeaders{"# Outputs: None", "# Output:  ", "# Outputs: "};
const Graph& subgraph_of(const Operator& op) { return *op.option.get<kinds::SubGraph>().inner; }
bool is_subgraph(const Operator& op) { return op.option.kind() == OperatorKind::SubGraph; }

// The dump of one graph and the graphs inside it. Each graph's dependency
// order is computed once: the class-name pass reads it (and notes the
// SubGraph operators for the definitions) and so does the text pass.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void write(const Graph& graph) {
    // Room for a usual dump of the outer graph, so that the text is not
    // copied as it grows.
    const std::size_t guess = kBytesPerOperator * graph.operators.size() + kBytesPerTensor * graph.tensors.size();
    out_.reserve(guess);
    ClassNames names;
    // The outer graph's tensors are read once: their class names are taken
    // while their expressions are built. The tensors go first, so that the
    // operators' passes (the order, the class names, the text) follow each
    // other while the operators are still in the cache.
    Context context;
    prepare(context, graph, &names);
    collect_class_names(graph, names, false);
    comment_lines(out_, "Boilerplate classes that exist solely for satisfying the Python linter.", 0);
    out_ += '\n';
    for (const std::string& name : names) write_class(name);
    write_class("Input");
    out_ += '\n';
    comment_lines(out_,
                  "Note: Quantized types have the following representation:\n"
                  "      type(axes, (m, M), num_of_quant_parameters)",
                  0);
    out_ += '\n';
    write_graph_function("graph", graph, 0, &context);
  }

 private:
  // What the operators print of a tensor, so that they need not read the
  // tensor again, in three parts: the entry every tensor has (32 bytes), the
  // span of its expression in the function's texts (shared by a run of
  // tensors alike) and, for the few tensors with a name, a reference too long
  // for the entry or a source annotation, an extra record.
  struct Span {
    std::size_t begin = 0, end = 0;
    bool multiline = false;  // whether the text holds a line feed
  };
  struct Extra {
    const TensorLike* named = nullptr;  // the tensor, when it has a name
    std::size_t chars = 0;              // the name's characters
    std::size_t ref = 0;                // a reference of more than 8 bytes in the texts
    std::size_t annotation = 0, annotation_end = 0;
  };
  struct Entry {
    TensorIndex index;
    char ref[8] = {};  // "t<index>", when it fits (up to index 9,999,999)
    std::uint32_t span = 0;
    std::uint32_t extra = 0;     // 1 + its number among the extras, 0 when it has none
    std::uint8_t ref_bytes = 0;  // at most "t" and 20 digits
  };
  static_assert(sizeof(Entry) <= 32);
  struct Context;
  // How a tensor prints, read from its entry in the function's tables (the
  // tables and their texts stay put while the function is written): its
  // name (or its reference "t<index>" when it has none), its reference, its
  // expression and the source annotation of an argument. Two pointers, so
  // that a list of 100,000 of them stays small.
  class PrintedName {
   public:
    PrintedName(const Entry& e, const Context& context) : e_(&e), c_(&context) {}
    std::size_t bytes() const { return named() ? extra().named->name.size() : e_->ref_bytes; }
    // Characters (not bytes) of UTF-8 text: padding to a width counts what shows.
    std::size_t chars() const { return named() ? extra().chars : e_->ref_bytes; }
    bool named() const { return e_->extra != 0 && extra().named != nullptr; }
    bool multiline() const { return span().multiline; }
    // Read for its name only.
    const TensorLike& tensor() const { return *extra().named; }
    std::string_view ref() const {
      return inline_ref() ? std::string_view(e_->ref, e_->ref_bytes) : std::string_view(texts() + extra().ref, e_->ref_bytes);
    }
    std::string_view type() const { return {texts() + span().begin, span().end - span().begin}; }
    // The reference and the expression at `to`, which has `kSlack` bytes of
    // room past them (the texts have as many readable bytes past each).
    char* put_ref(char* to) const {
      if (inline_ref()) {
        std::memcpy(to, e_->ref, sizeof e_->ref);
        return to + e_->ref_bytes;
      }
      return put_padded(to, texts() + extra().ref, e_->ref_bytes);
    }
    char* put_type(char* to) const {
      const Span& s = span();
      return put_padded(to, texts() + s.begin, s.end - s.begin);
    }
    std::string_view annotation() const {
      if (e_->extra == 0) return {};
      const Extra& x = extra();
      return {texts() + x.annotation, x.annotation_end - x.annotation};
    }
    void append_to(Sink& out) const {
      if (!named()) {
        out += ref();
        return;
      }
      out += tensor().name;
    }

   private:
    bool inline_ref() const { return e_->ref_bytes <= sizeof e_->ref; }
    const Span& span() const { return c_->spans[e_->span]; }
    // Only for an entry with an extra record.
    const Extra& extra() const { return c_->extras[e_->extra - 1]; }
    const char* texts() const { return c_->texts.data(); }
    const Entry* e_;
    const Context* c_;
  };

  // "t<i>" for one printed name; "(t<i>, t<j>, ...)" for any other count.
  static void append_output_refs(Sink& out, std::span<const PrintedName> names) {
    if (names.size() == 1) {
      out += names[0].ref();
      return;
    }
    out += '(';
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", "sv;
      out += names[i].ref();
    }
    out += ')';
  }

  // Per printed function: an entry per tensor, in the graph's (ascending)
  // index order, and what the entries point into.
  struct Context {
    std::string texts;
    std::vector<Span> spans;
    std::vector<Extra> extras;
    std::vector<Entry> entries;
    std::vector<TensorIndex> buffered;  // the tensors holding data, ascending
    std::uint64_t subgraph_counter = 0;
    // The tensor at `t` with its expression, in one lookup; a tensor the
    // graph does not hold aborts as the graph's own lookup does.
    PrintedName name_of(const Graph& graph, TensorIndex t) const {
      const Entry* e = find(t);
      if (e == nullptr) {
        graph.tensors.get(t);
        base::panic("no entry found for key");
      }
      return PrintedName(*e, *this);
    }

   private:
    const Entry* find(TensorIndex t) const {
      // Indices are mostly dense: first the entry the index has without holes.
      if (t.value < entries.size() && entries[t.value].index.value == t.value) return &entries[t.value];
      const auto it = std::lower_bound(entries.begin(), entries.end(), t.value,
                                       [](const Entry& e, std::uint64_t v) { return e.index.value < v; });
      if (it == entries.end() || it->index.value != t.value) return nullptr;
      return &*it;
    }
  };

  // A graph's operators in dependency order and, once the class names are
  // collected, its SubGraph operators among them (in that order).
  struct GraphOrder {
    OperatorOrder ops;
    std::vector<const Operator*> subgraphs;
    bool subgraphs_known = false;
  };

  GraphOrder& order(const Graph& graph) {
    auto [it, inserted] = orders_.try_emplace(&graph);
    if (!inserted) return it->second;
    const OperatorDependencyGraph deps = graph.operator_graph();
    utils::TopologicalOrder walk(deps.nodes.size(), deps.edges);
    OperatorOrder& list = it->second.ops;
    list.reserve(deps.nodes.size());
    // Node k is the operator at position k, as the dependency graph numbers them.
    const auto& ops = graph.operators.operators();
    while (auto node = walk.next()) list.push_back(&ops.nth(*node)->second);
    return it->second;
  }

  // The SubGraph operators of `order`, in its order.
  static const std::vector<const Operator*>& subgraphs(GraphOrder& order) {
    if (!order.subgraphs_known) {
      for (const Operator* op : order.ops) {
        if (is_subgraph(*op)) order.subgraphs.push_back(op);
      }
      order.subgraphs_known = true;
    }
    return order.subgraphs;
  }

  static void add_tensor_names(ClassNames& names, const TensorLike& tensor) {
    if (tensor.element_type.is_quantized()) add_name(names, "AxisIndex");
    if (holds_data(tensor)) {
      add_name(names, "BufferedTensor");
      add_name(names, tensor.shape.kind_name());
      add_name(names, tensor.element_type.display_name());
    }
  }

  // The class names of the graph's operators and of the graphs inside it,
  // and of its own tensors unless `own_tensors` is false.
  void collect_class_names(const Graph& graph, ClassNames& names, bool own_tensors = true) {
    if (own_tensors) {
      for (const auto& [index, tensor] : graph.tensors) add_tensor_names(names, tensor);
    }
    // The SubGraph operators are noted on the way, so that no later pass
    // reads every operator for them.
    GraphOrder& ordered = order(graph);
    std::vector<const Operator*> inner;
    // Neighbours mostly share a kind: one whose class name is the kind's
    // own is looked up only where the kind changes.
    std::optional<OperatorKind> previous;
    for (const Operator* op : ordered.ops) {
      const OperatorKind kind = op->option.kind();
      const bool named_by_payload =
          kind == OperatorKind::Aten || kind == OperatorKind::Primitive || kind == OperatorKind::TacticKernel ||
          kind == OperatorKind::SymTacticKernel;
      if (named_by_payload || kind != previous) {
        scratch_.clear();
        append_class_name(scratch_, op->option);
        add_name(names, scratch_);
      }
      previous = kind;
      if (kind == OperatorKind::SubGraph) inner.push_back(op);
    }
    ordered.subgraphs = inner;
    ordered.subgraphs_known = true;
    for (const Operator* op : inner) collect_class_names(subgraph_of(*op), names);
  }

  static void add_name(ClassNames& names, std::string_view name) {
    if (names.find(name) == names.end()) names.emplace(name);
  }

  void write_class(std::string_view name) {
    out_ += "class "sv;
    out_ += name;
    out_ += ":\n    pass\n"sv;
  }

  // Every tensor's entry and expression into `context`, and the tensors'
  // class names into `names` when given.
  void prepare(Context& context, const Graph& graph, ClassNames* names) {
    context.entries.reserve(graph.tensors.size());
    const TensorLike* previous = nullptr;
    // Each tensor is in a block of its own: the blocks a few steps ahead are
    // asked for while this one is read.
    auto ahead = graph.tensors.begin();
    for (std::size_t k = 0; k < kPrefetchDistance && ahead != graph.tensors.end(); ++k) ++ahead;
    for (auto it = graph.tensors.begin(); it != graph.tensors.end(); ++it) {
      if (ahead != graph.tensors.end()) {
        detail::prefetch_bytes(&ahead->second, sizeof(TensorLike));
        ++ahead;
      }
      const TensorIndex index = it.index();
      const TensorLike& tensor = it->second;
      if (names != nullptr) add_tensor_names(*names, tensor);
      // Runs of tensors alike (the usual case) share the first one's text.
      if (previous == nullptr || !same_expression(tensor, *previous)) {
        Span span;
        span.begin = context.texts.size();
        append_tensor_expression(context.texts, tensor);
        span.end = context.texts.size();
        span.multiline = std::string_view(context.texts).substr(span.begin).find('\n') != std::string_view::npos;
        context.spans.push_back(span);
      }
      previous = &tensor;
      if (holds_data(tensor)) context.buffered.push_back(index);
      Entry& entry = context.entries.emplace_back();
      entry.index = index;
      entry.span = base::strict_narrow<std::uint32_t>(context.spans.size() - 1);
      char ref[21] = {'t'};  // "t" and at most 20 digits
      const std::size_t digits = base::decimal_length(index.value);
      base::write_decimal_digits(ref + 1, index.value, digits);
      entry.ref_bytes = static_cast<std::uint8_t>(1 + digits);
      const bool long_ref = entry.ref_bytes > sizeof entry.ref;
      if (!long_ref) std::memcpy(entry.ref, ref, sizeof entry.ref);
      const bool named = !tensor.name.empty();
      if (!named && !long_ref && tensor.source.get_if<tensor::TensorOrigin::Some>() == nullptr) continue;
      Extra extra;
      if (named) {
        extra.named = &tensor;
        for (const char c : tensor.name) extra.chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }
      extra.ref = context.texts.size();
      if (long_ref) context.texts.append(ref, entry.ref_bytes);
      extra.annotation = context.texts.size();
      append_source_annotation(context.texts, tensor.source);
      extra.annotation_end = context.texts.size();
      context.extras.push_back(extra);
      entry.extra = base::strict_narrow<std::uint32_t>(context.extras.size());
    }
    // Readable bytes past the last text, for the fixed-size copies.
    context.texts.append(kSlack, '\0');
  }

  // `prepared`, when given, holds `prepare`'s work for this graph.
  void write_graph_function(std::string_view name, const Graph& graph, std::size_t depth,
                            Context* prepared = nullptr) {
    Context own;
    if (prepared == nullptr) prepare(own, graph, nullptr);
    Context& context = prepared != nullptr ? *prepared : own;
    indent(out_, depth);
    out_ += "def "sv;
    out_ += name;
    out_ += '(';
    for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
      if (i > 0) out_ += ", "sv;
      append_tensor_ref(out_, graph.inputs[i]);
      out_ += ": Input"sv;
    }
    out_ += "):\n"sv;

    const std::size_t body = depth + 1;
    const bool buffered = !context.buffered.empty();
    if (buffered) {
      indent(out_, body);
      out_ += "# Tensors with valid buffers.\n"sv;
    }
    for (const TensorIndex index : context.buffered) {
      const PrintedName name = context.name_of(graph, index);
      indent(out_, body);
      name.append_to(out_);
      out_ += " = "sv;
      out_ += name.type();
      out_ += '\n';
    }
    if (buffered) out_ += '\n';
    indent(out_, body);
    out_ += "# Operators\n\n"sv;

    GraphOrder& ordered = order(graph);
    std::uint64_t defined = 0;
    for (const Operator* op : subgraphs(ordered)) {
      if (defined == 0) {
        indent(out_, body);
        out_ += "# Inner definitions of `SubGraph` operators.\n\n"sv;
      }
      write_graph_function(fmt::format("subgraph{}", defined++), subgraph_of(*op), body);
      out_ += '\n';
    }
    const OperatorOrder& ops = ordered.ops;
    for (std::size_t k = 0; k < ops.size(); ++k) {
      // The operators a few steps ahead in the order are asked for while
      // this one is written.
      if (k + kPrefetchDistance < ops.size()) detail::prefetch_bytes(ops[k + kPrefetchDistance], sizeof(Operator));
      write_operator(context, graph, *ops[k], body);
    }

    indent(out_, body);
    out_ += "return "sv;
    append_output_list(out_, graph.outputs);
    out_ += '\n';
  }

  void write_operator(Context& context, const Graph& graph, const Operator& op, std::size_t depth) {
    if (!op.name.empty()) {
      // "<indentation># <name>" and a line feed, in one piece.
      const std::size_t indentation = 4 * depth;
      char* to = put_blanks(out_.take_padded(indentation + 2 + op.name.size() + 1), indentation);
      *put(put(to, "# "sv), op.name) = '\n';
    }
    // Every SubGraph operator takes its number, also one printed without a
    // call, so the numbers stay those of the definitions above.
    std::optional<std::uint64_t> function;
    if (is_subgraph(op)) function = context.subgraph_counter++;
    inputs_.clear();
    outputs_.clear();
    op.option.append_inputs(inputs_);
    op.option.append_outputs(outputs_);
    if (inputs_.empty() && outputs_.empty()) return;

    names_.clear();
    std::size_t width = 0;
    for (const auto* list : {&inputs_, &outputs_}) {
      for (const TensorIndex t : *list) {
        names_.push_back(context.name_of(graph, t));
        width = std::max(width, names_.back().bytes());
      }
    }
    if (width > kMaxNameWidth) base::panic("Formatting argument out of range");
    if (!write_plain_blocks(width, depth)) {
      CommentWriter block(out_, depth, true);
      tensor_block(block, inputs_, 0, "Input", width, false);
      tensor_block(block, outputs_, inputs_.size(), "Output", width, true);
      out_ += '\n';
    }

    // The argument items: each input's reference with its source annotation
    // in parentheses when it has one, then a SubGraph's function name; their
    // bytes decide the layout.
    std::size_t item_bytes = 0;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      const std::size_t annotation = names_[i].annotation().size();
      item_bytes += names_[i].ref().size() + (annotation == 0 ? 0 : annotation + 2);
    }
    const std::size_t item_count = inputs_.size() + (function ? 1 : 0);
    if (function) item_bytes += "subgraph"sv.size() + base::decimal_length(*function);
    const auto write_item = [&](auto& out, std::size_t i) {
      if (i == inputs_.size()) {
        out += "subgraph"sv;
        append_decimal(out, *function);
        return;
      }
      out += names_[i].ref();
      const std::string_view annotation = names_[i].annotation();
      if (annotation.empty()) return;
      out += '(';
      out += annotation;
      out += ')';
    };

    if (auto details = operator_details(op.option)) {
      comment_lines(out_, *details, depth);
      out_ += '\n';
    }
    const bool one_line = item_bytes < kArgumentsOnOneLine || item_count == 1;
    const std::optional<std::string_view> class_name = kind_class_name(op.option);
    if (one_line && !function && class_name && !outputs_.empty() && item_bytes == references_bytes(inputs_.size())) {
      write_call_line(*class_name, depth);
      return;
    }
    indent(out_, depth);
    append_output_refs(out_, std::span(names_).subspan(inputs_.size()));
    out_ += " = "sv;
    append_class_name(out_, op.option);
    out_ += '(';
    if (one_line) {
      for (std::size_t i = 0; i < item_count; ++i) {
        if (i > 0) out_ += ", "sv;
        write_item(out_, i);
      }
    } else {
      out_ += '\n';
      const std::size_t indentation = 4 * (depth + 1);
      const std::size_t input_count = inputs_.size();
      const PrintedName* names = names_.data();
      for (std::size_t i = 0; i < item_count; ++i) {
        // A run of usual items (references without annotations), each with
        // the separator before it and its indentation, in one piece.
        std::size_t end = i, bytes = 0;
        for (; end < input_count && names[end].annotation().empty(); ++end) {
          bytes += (end > 0 ? 2 : 0) + indentation + names[end].ref().size();
        }
        if (end > i) {
          char* to = out_.take_padded(bytes);
          for (std::size_t k = i; k < end; ++k) {
            if (k > 0) to = put(to, ",\n"sv);
            to = names[k].put_ref(put_blanks(to, indentation));
          }
          i = end - 1;
          continue;
        }
        if (i > 0) out_ += ",\n"sv;
        // Only an annotation may hold a line feed.
        if (i < inputs_.size()) {
          line_.clear();
          write_item(line_, i);
          indent_lines(out_, line_, depth + 1);
        } else {
          indent(out_, depth + 1);
          write_item(out_, i);
        }
      }
      out_ += '\n';
      indent(out_, depth);
    }
    out_ += ")\n\n"sv;
  }

  // The bytes of the references of `names_` from `first` to `last`.
  std::size_t references_bytes(std::size_t last, std::size_t first = 0) const {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) bytes += names_[i].ref().size();
    return bytes;
  }

  // The usual call line, "<outputs> = <class>(<inputs>)" after its
  // indentation and a blank line, in one piece of the output: the inputs
  // without annotations on one line, the class named by the kind. The
  // outputs and inputs stand in `names_`.
  void write_call_line(std::string_view class_name, std::size_t depth) {
    const std::size_t inputs = inputs_.size();
    const std::size_t outputs = names_.size() - inputs;
    const std::size_t output_bytes =
        references_bytes(names_.size(), inputs) + (outputs == 1 ? 0 : 2 + 2 * (outputs - 1));
    const std::size_t input_bytes = references_bytes(inputs) + (inputs == 0 ? 0 : 2 * (inputs - 1));
    const std::size_t indentation = 4 * depth;
    char* to = out_.take_padded(indentation + output_bytes + 3 + class_name.size() + 1 + input_bytes + 3);
    to = put_blanks(to, indentation);
    if (outputs != 1) *to++ = '(';
    for (std::size_t i = inputs; i < names_.size(); ++i) {
      if (i > inputs) to = put(to, ", "sv);
      to = names_[i].put_ref(to);
    }
    if (outputs != 1) *to++ = ')';
    to = put(to, " = "sv);
    to = put(to, class_name);
    *to++ = '(';
    for (std::size_t i = 0; i < inputs; ++i) {
      if (i > 0) to = put(to, ", "sv);
      to = names_[i].put_ref(to);
    }
    put(to, ")\n\n"sv);
  }

  // Both blocks of an operator whose printed names (in `names_`) are all
  // unnamed references with one-line expressions, as `tensor_block` writes
  // them and the line feed after, in one piece of the output; false, with
  // nothing written, for any other operator.
  bool write_plain_blocks(std::size_t width, std::size_t depth) {
    const std::size_t indentation = 4 * depth;
    // A line after a block's first: a line feed, the indentation, "#" and
    // the names' column.
    const std::size_t next_lead = 1 + indentation + 2 + 9;
    std::size_t bytes = 0;
    for (const PrintedName& name : names_) {
      if (name.named() || name.multiline()) return false;
      bytes += next_lead + name.bytes() + (width - std::min(width, name.chars())) + 3 + name.type().size();
    }
    // Each block's header after its indentation, whose first line stands in
    // place of a next line's lead.
    const auto header = [&](std::size_t count, const Headers& texts) {
      return indentation + texts[std::min<std::size_t>(count, 2)].size() - (count == 0 ? 0 : next_lead);
    };
    bytes += header(inputs_.size(), kInputHeaders) + 1 + header(outputs_.size(), kOutputHeaders) + 1;
    char* to = out_.take_padded(bytes);
    to = write_plain_block(to, 0, inputs_.size(), kInputHeaders, width, indentation);
    *to++ = '\n';
    to = write_plain_block(to, inputs_.size(), names_.size(), kOutputHeaders, width, indentation);
    *to = '\n';
    return true;
  }
  // The block of `names_` from `first` to `last` into room claimed by
  // `write_plain_blocks`; returns the end of what it wrote.
  char* write_plain_block(char* to, std::size_t first, std::size_t last, const Headers& headers, std::size_t width,
                          std::size_t indentation) const {
    to = headers.put(put_blanks(to, indentation), std::min<std::size_t>(last - first, 2));
    const PrintedName* names = names_.data();
    for (std::size_t i = first; i < last; ++i) {
      const PrintedName& name = names[i];
      if (i > first) {
        *to = '\n';
        put_blanks(to + 1, indentation + 11);
        to[1 + indentation] = '#';
        to += 1 + indentation + 11;
      }
      to = put(put_blanks(name.put_ref(to), width - std::min(width, name.chars())), " = "sv);
      to = name.put_type(to);
    }
    return to;
  }

  // The block of `list`, whose printed names stand in `names_` from `first` on.
  // The block starts its own comment line, after a line feed when `new_line`.
  void tensor_block(CommentWriter& block, const std::vector<TensorIndex>& list,
                    std::size_t first, std::string_view label, std::size_t width, bool new_line) {
    // Texts without line feeds go straight into the output.
    Sink& out = block.out();
    {
      // "<indentation># <label>:", or "s:" before several names, or "s: None".
      const std::string_view suffix = list.empty() ? "s: None"sv : list.size() == 1 ? ":"sv : "s:"sv;
      const std::size_t indentation = block.indentation();
      char* to = out.take_padded((new_line ? 1 : 0) + indentation + 2 + label.size() + suffix.size());
      if (new_line) *to++ = '\n';
      to = put(put_blanks(to, indentation), "# "sv);
      put(put(to, label), suffix);
    }
    if (list.empty()) return;
    // The names start in the tenth column of the comment.
    const std::size_t pad = 9 - label.size() - (list.size() == 1 ? 1 : 2);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const PrintedName& name = names_[first + i];
      if (!name.named() && !name.multiline()) {
        // The usual line, "t<index> = <expression>" after its indentation,
        // in one piece of the output.
        const std::size_t lead = i == 0 ? pad : 1 + block.indentation() + 2 + 9;
        const std::size_t padding = width - std::min(width, name.chars());
        char* to = out.take_padded(lead + name.bytes() + padding + 3 + name.type().size());
        if (i == 0) {
          to = put_blanks(to, lead);
        } else {
          to[0] = '\n';
          put_blanks(to + 1, lead - 1);
          to[1 + block.indentation()] = '#';
          to += lead;
        }
        to = put(put_blanks(name.put_ref(to), padding), " = "sv);
        name.put_type(to);
        continue;
      }
      if (i == 0) {
        block.spaces(pad);
      } else {
        block.line_feed();
        block.spaces(9);
      }
      if (!name.named()) {
        out += name.ref();
      } else {
        block.text(name.tensor().name);
      }
      block.spaces(width - std::min(width, name.chars()));
      out += " = "sv;
      if (name.multiline()) {
        block.text(name.type());
      } else {
        out += name.type();
      }
    }
  }

  Sink out_;
  std::unordered_map<const Graph*, GraphOrder> orders_;
  std::string scratch_;
  std::vector<TensorIndex> inputs_;
  std::vector<TensorIndex> outputs_;
  std::vector<PrintedName> names_;
  std::string line_;
};

}  // namespace

void append_axes_text(std::string& out, const std::vector<axis::StridedAxis>& axes) {
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (i > 0) out += ", "sv;
    base::display_fmt(out, axes[i].tag);
    out += '=';
    base::display_fmt(out, axes[i].size);
  }
}

std::string named_axes_text(std::string_view name, const std::vector<axis::StridedAxis>& axes) {
  std::string out(name);
  out += "=["sv;
  append_axes_text(out, axes);
  out += ']';
  return out;
}

void write_pretty(const Graph& graph, std::string& out) { Printer(out).write(graph); }

std::string pretty_print(const Graph& graph) {
  std::string out;
  write_pretty(graph, out);
  return out;
}

}  // namespace npu::ir
