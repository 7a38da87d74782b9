// Every value a reader accepts prints, compares and serializes.
//
// The corpus is the JSON the readers' tests already hold (every string literal
// of the test sources that parses as JSON) and the forms of values built
// here; each input, and a few thousand random mutations of them drawn with a
// fixed seed, is read as each record type. Whatever reads must give its
// display form (where it has one), its debug forms, equal itself, and write
// JSON that reads back equal and writes the same text again. An abort
// anywhere is a failure naming the type and the input.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../shape/helpers.hpp"
#include "npu/axis/axis.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/json_writer.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::tensor {
namespace {

// ---------------------------------------------------------------------------
// A mutable JSON tree.

struct Node {
  // Selects which of the fields below counts; the others keep their defaults. A mutation that
  // changes the kind assigns a whole new Node, so no stale field remains.
  base::SerialKind kind = base::SerialKind::Null;
  bool flag = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;                  // a string's text
  // Runs parallel to `items` for an object and is empty for other kinds. Whoever inserts, erases
  // or swaps items must do the same here. As a plain list it can hold a key twice, which the
  // mutations make use of.
  std::vector<std::string> keys;  // an object's keys, one per item
  std::vector<Node> items;        // array elements or object values
};

// Copies the parsed document recursively, strings included, so the tree does not depend on the
// document's lifetime and can be edited freely.
Node tree_of(base::SerialValue v) {
  Node n;
  n.kind = v.kind();
  switch (n.kind) {
    case base::SerialKind::Null: break;
    case base::SerialKind::Bool: n.flag = v.as_bool(); break;
    // Unsigned, signed and floating numbers stay apart, so that write_tree can hand each one to
    // the matching writer call.
    case base::SerialKind::Unsigned: n.u = v.as_unsigned(); break;
    case base::SerialKind::Signed: n.i = v.as_signed(); break;
    case base::SerialKind::Float: n.f = v.as_float(); break;
    case base::SerialKind::String: n.s = std::string(v.as_string()); break;
    case base::SerialKind::Array:
      for (base::SerialValue e : v.elements()) n.items.push_back(tree_of(e));
      break;
    case base::SerialKind::Object:
      for (auto m : v.members()) {
        n.keys.emplace_back(m.key);
        n.items.push_back(tree_of(m.value));
      }
      break;
  }
  return n;
}

// The inverse of tree_of. Duplicate or unknown keys are written as they stand, because malformed
// records are wanted as reader input.
void write_tree(base::JsonWriter& w, const Node& n) {
  switch (n.kind) {
    case base::SerialKind::Null: w.null_value(); break;
    case base::SerialKind::Bool: w.bool_value(n.flag); break;
    case base::SerialKind::Unsigned: w.unsigned_value(n.u); break;
    case base::SerialKind::Signed: w.signed_value(n.i); break;
    case base::SerialKind::Float: w.float_value(n.f); break;
    case base::SerialKind::String: w.string_value(n.s); break;
    case base::SerialKind::Array:
      w.begin_array();
      for (const Node& e : n.items) write_tree(w, e);
      w.end_array();
      break;
    case base::SerialKind::Object:
      w.begin_object();
      // Indexes `keys` by the positions of `items`, so an object must have a key for each item.
      for (std::size_t k = 0; k < n.items.size(); ++k) {
        w.key(n.keys[k]);
        write_tree(w, n.items[k]);
      }
      w.end_object();
      break;
  }
}

std::string text_of(const Node& n) {
  base::JsonWriter w;
  write_tree(w, n);
  return w.take();
}

// Lists the node itself and then its descendants, so the result is never empty. The pointers lead
// into the tree and may dangle once a node is assigned or its items change; use one for a single
// edit and collect again.
void collect_nodes(Node& n, std::vector<Node*>& out) {
  out.push_back(&n);
  for (Node& e : n.items) collect_nodes(e, out);
}

// Gathers string values and object keys alike, so a mutation can put a key where a value belongs
// and the reverse. The set drops duplicates and gives a sorted order.
void collect_words(const Node& n, std::set<std::string>& out) {
  if (n.kind == base::SerialKind::String) out.insert(n.s);
  for (const auto& k : n.keys) out.insert(k);
  for (const Node& e : n.items) collect_words(e, out);
}

// ---------------------------------------------------------------------------
// The corpus.

// The string literals of a C++ source: raw strings R"(...)" and ordinary
// strings with their escapes undone.
std::vector<std::string> string_literals(const std::string& src) {
  // A light scan, not a C++ lexer: comments are scanned like code, and a quote directly after an
  // apostrophe is taken for a character literal and skipped. Stray pieces do little harm, since
  // the caller keeps only text that parses as JSON.
  std::vector<std::string> out;
  for (std::size_t p = 0; p < src.size(); ++p) {
    // Tested before the ordinary quote, and only for raw strings without a delimiter word. The
    // text ends at the first closing parenthesis followed by a quote.
    if (src.compare(p, 3, "R\"(") == 0) {
      std::size_t end = src.find(")\"", p + 3);
      if (end == std::string::npos) break;
      out.push_back(src.substr(p + 3, end - p - 3));
      // Stops on the closing quote; the loop's increment then steps past it.
      p = end + 1;
    } else if (src[p] == '"' && (p == 0 || src[p - 1] != '\'')) {
      std::string text;
      std::size_t q = p + 1;
      // Also ends at a line break, so an unpaired quote costs the rest of its line and not the
      // rest of the source.
      for (; q < src.size() && src[q] != '"' && src[q] != '\n'; ++q) {
        if (src[q] == '\\' && q + 1 < src.size()) {
          ++q;
          // Only \n is translated. Any other escaped character stands for itself, which is right
          // for the escaped quotes and backslashes common in JSON text.
          text += src[q] == 'n' ? '\n' : src[q];
        } else {
          text += src[q];
        }
      }
      out.push_back(std::move(text));
      p = q;
    }
  }
  return out;
}

// The documents of the readers' tests: each literal of the test sources
// that parses as JSON and is an object, an array or a string.
std::vector<std::string> test_documents() {
  std::vector<std::string> out;
  const std::filesystem::path root(NPU_TEST_SOURCE_DIR);
  for (const char* component : {"axis", "symbolic", "element", "multishape", "shape", "tensor"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / component)) {
      // Leaves this test's own source out, so its literals, the mutation words among them, do not
      // enter the corpus as documents.
      if (entry.path().extension() != ".cpp" || entry.path().filename() == "readers_property_test.cpp") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      for (auto& literal : string_literals(text.str())) {
        auto doc = base::parse_json(literal);
        // Failing to parse is the ordinary case for literals such as names and messages, so it is
        // passed over silently.
        if (!doc) continue;
        const auto kind = doc->root().kind();
        // Drops bare numbers, booleans and null. A string counts only when the literal carries
        // JSON quotes of its own.
        if (kind == base::SerialKind::Object || kind == base::SerialKind::Array || kind == base::SerialKind::String)
          out.push_back(std::move(literal));
      }
    }
  }
  return out;
}

// The forms of values built here: every shape kind, every element type, a
// MultiShape with every axis variant and a packing, tensors and origins.
std::vector<std::string> built_documents() {
  using multishape::MultiShapeAxis;
  using multishape::MultiShapeAxisKind;
  std::vector<std::string> out;
  for (const Shape& s : shape::testing::every_kind()) out.push_back(base::to_json(s));

  auto tag = [](std::string_view l, std::uint64_t stride) { return axis::AxisTag::label_stride_of(l, stride); };
  auto axis_of = [&](std::string_view l, std::uint64_t stride, std::uint64_t size) {
    return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), tag(l, stride), 0, size);
  };
  multishape::MultiShape m;
  m.shape.insert_or_assign(
      multishape::AxisClass::InSlice,
      std::vector<MultiShapeAxis>{
          axis_of("C", 1, 8).with_inner_alias("i"),
          MultiShapeAxis::packdram(multishape::PackedSubShape{1, {axis_of("W", 1, 4), axis_of("H", 4, 2)}, 2}),
          MultiShapeAxis::unslide(multishape::UnSlideWindows{{axis_of("H/f", 1, 3), axis_of("H/w", 1, 2)}, {1, 2}}),
          MultiShapeAxis::sym_axis("N", symbolic::SymExpr::var("s"), symbolic::SymExpr::var("n")),
          MultiShapeAxis::axis(MultiShapeAxisKind::pack_alias(4), tag("G", 8), 1, 2),
          MultiShapeAxis::axis(MultiShapeAxisKind::tile(), tag("#", 1), 0, 5)});
  // A class with an empty axis list, to see that it survives the round trip as well.
  m.shape.insert_or_assign(multishape::AxisClass::Access, std::vector<MultiShapeAxis>{});
  m.packing.map.emplace(tag("G", 4), MultiShapeAxis::packdram({axis_of("G", 1, 4)}));
  m.tail_alignment = 32;
  out.push_back(base::to_json(m));
  out.push_back(base::to_json(Shape(m)));

  // Walks the enum by number, which relies on its values running from 0 to kElementKindCount - 1
  // without gaps.
  for (std::size_t k = 0; k < element::kElementKindCount; ++k) {
    const auto kind = static_cast<ElementKind>(k);
    out.push_back(base::to_json(element::is_quantized_kind(kind)
                                    ? ElementType::quantized(kind, {element::QuantizationParameter{-1.5, 2.0}}, {})
                                    : ElementType::plain(kind)));
  }

  // Each axis variant alone in a shape, and every shape kind in a tensor.
  for (const auto& [cls, axes] : m.shape) {
    for (const auto& a : axes) {
      // Isolates one axis in a shape without packing, so a failure points at that variant. The
      // axis is also written bare, as input for the MultiShapeAxis reader.
      multishape::MultiShape one;
      one.shape.insert_or_assign(cls, std::vector<MultiShapeAxis>{a});
      out.push_back(base::to_json(one));
      out.push_back(base::to_json(a));
    }
  }
  for (const Shape& s : shape::testing::every_kind()) {
    TensorLike x = TensorLike::from_shape(s, ElementType::plain(ElementKind::RawInt9));
    x.buffer = Buffer::from_vec(std::vector<std::uint8_t>{1, 0});
    out.push_back(base::to_json(x));
  }
  for (const TensorSource& s : {TensorSource(TensorSource::Onnx{"x"}), TensorSource(TensorSource::Tflite{1, 2}),
                                TensorSource(TensorSource::PyTorch{"n", 3})})
    out.push_back(base::to_json(s));

  TensorLike t = TensorLike::from_shape(Shape(shape::UnlabeledShape{{1}}), ElementType::plain(ElementKind::Float32));
  t.buffer = Buffer::from_vec(std::vector<std::uint8_t>{0, 0, 128, 63});
  t.name = "a/b";
  // Puts all three kinds of source into one set, so that reading and comparing the origin covers a
  // mixed collection.
  t.source = TensorOrigin::Some{TensorSourceSet{TensorSource::Onnx{"x"}, TensorSource::Tflite{0, 3},
                                                TensorSource::PyTorch{"n", 1}}};
  out.push_back(base::to_json(t));
  TensorLike q = TensorLike::from_shape(Shape(m), ElementType::quantized(ElementKind::Int8, {{-1.0, 1.0}}, {}));
  q.buffer_type = BufferType::Dram;
  q.buffer = Buffer::from_vec(std::vector<std::uint8_t>{1});
  out.push_back(base::to_json(q));
  return out;
}

// ---------------------------------------------------------------------------
// Mutations.

class Mutator {
 public:
  // Keeps a reference to the corpus, which must outlive the mutator and stay unchanged. Its words
  // are joined with fixed ones, among them the empty string, control characters and non-ASCII
  // text, which exercise escaping.
  Mutator(const std::vector<Node>& corpus, std::uint64_t seed) : corpus_(corpus), rng_(seed) {
    for (const Node& n : corpus) collect_words(n, words_);
    for (const char* w : {"", "#", "Pack", "Packdram", "None", "Dummy", "Broadcast", "Label", "LabelStride", "a\nb",
                          "\t", "\xc3\xa9", "\x01", "W/o", "H/f", "dummy"})
      words_.insert(w);
    // A vector allows picking by index, and the sorted order of the set makes the same seed choose
    // the same words.
    word_list_.assign(words_.begin(), words_.end());
  }

  // Takes its document by value, so the corpus stays as it was. One or two steps are applied: 1 +
  // pick(2), where pick(2) is 0 or 1.
  Node mutate(Node n) {
    const int steps = 1 + static_cast<int>(pick(2));
    for (int k = 0; k < steps; ++k) step(n);
    return n;
  }

 private:
  // Returns a number from 0 to n - 1. n must not be zero, as n - 1 would wrap to the largest
  // value; callers check for empty lists first. The standard does not fix the distribution's
  // algorithm, so another library may draw other values from the same seed.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  // Collects the nodes afresh each time, because the previous step may have invalidated pointers.
  // A step that does not apply to the chosen node, such as a new key for a number, leaves the tree
  // as it is.
  void step(Node& root) {
    std::vector<Node*> nodes;
    collect_nodes(root, nodes);
    Node& n = *nodes[pick(nodes.size())];
    switch (pick(8)) {
      case 0: {  // another number
        // Built once, on first use. The values sit at edges where readers tend to differ: zero,
        // powers of two, the ends of the 64-bit ranges, a negative zero and a float with an
        // integral value.
        static const std::vector<Node> numbers = [] {
          std::vector<Node> v;
          for (std::uint64_t u : {0ULL, 1ULL, 2ULL, 3ULL, 4ULL, 7ULL, 8ULL, 16ULL, 255ULL, 256ULL, 1ULL << 32,
                                  1ULL << 63, ~0ULL}) {
            Node x;
            x.kind = base::SerialKind::Unsigned;
            x.u = u;
            v.push_back(x);
          }
          for (std::int64_t i : {std::int64_t{-1}, std::int64_t{-2}, std::int64_t{-16}, INT64_MIN}) {
            Node x;
            x.kind = base::SerialKind::Signed;
            x.i = i;
            v.push_back(x);
          }
          for (double f : {0.5, -0.0, 2.0, 1e300}) {
            Node x;
            x.kind = base::SerialKind::Float;
            x.f = f;
            v.push_back(x);
          }
          return v;
        }();
        // Replaces the whole node. If it was an object or an array, its contents go with it.
        n = numbers[pick(numbers.size())];
        break;
      }
      case 1: {  // another string
        Node x;
        x.kind = base::SerialKind::String;
        x.s = word_list_[pick(word_list_.size())];
        n = std::move(x);
        break;
      }
      case 2:  // another key
        // The new name may equal another key of the object, which gives the readers a duplicate
        // member.
        if (!n.keys.empty()) n.keys[pick(n.keys.size())] = word_list_[pick(word_list_.size())];
        break;
      case 3:  // one member or element less
        if (!n.items.empty()) {
          const std::size_t at = pick(n.items.size());
          n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(at));
          // The same index is removed from both lists to keep them parallel; arrays have no keys,
          // hence the check.
          if (!n.keys.empty()) n.keys.erase(n.keys.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 4:  // one member or element twice
        if (!n.items.empty()) {
          const std::size_t at = pick(n.items.size());
          n.items.push_back(n.items[at]);
          if (!n.keys.empty()) n.keys.push_back(n.keys[at]);
        }
        break;
      case 5: {  // a piece of another document
        std::vector<Node*> others;
        // The donor is copied because collect_nodes needs a mutable tree. The piece is copied out
        // of it in turn, and may be a whole document when the root is picked.
        Node donor = corpus_[pick(corpus_.size())];
        collect_nodes(donor, others);
        Node piece = *others[pick(others.size())];
        n = std::move(piece);
        break;
      }
      case 6: {  // a trivial value
        Node x;
        // With the other fields at their defaults these give null, false, [] and {}.
        x.kind = std::array{base::SerialKind::Null, base::SerialKind::Bool, base::SerialKind::Array,
                            base::SerialKind::Object}[pick(4)];
        n = std::move(x);
        break;
      }
      default:  // two elements swapped
        if (n.items.size() >= 2) {
          // Both picks may be equal, which changes nothing. For an object the key moves with its
          // value, so only the order of members changes.
          const std::size_t a = pick(n.items.size());
          const std::size_t b = pick(n.items.size());
          std::swap(n.items[a], n.items[b]);
          if (!n.keys.empty()) std::swap(n.keys[a], n.keys[b]);
        }
        break;
    }
  }

  const std::vector<Node>& corpus_;
  std::mt19937_64 rng_;
  std::set<std::string> words_;
  std::vector<std::string> word_list_;
};

// ---------------------------------------------------------------------------
// The checks.

template <class T>
concept HasDisplay = requires(std::string& out, const T& v) { npu_display(out, v); };

// For tensors a plain == would let a reader lose the buffer or the name unnoticed, so the fields
// it leaves out are compared one by one. The branch is chosen at compile time because other types
// lack these members.
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, TensorLike>) {
    // Tensor equality leaves out buffer, name, origin and buffer type.
    return a == b && a.shape == b.shape && a.buffer == b.buffer && a.name == b.name && a.source == b.source &&
           a.buffer_type == b.buffer_type;
  } else {
    return a == b;
  }
}

// `accepted` counts per type name how many inputs were read; `inputs` counts each text once,
// however many readers tried it.
struct Tally {
  std::map<std::string, std::uint64_t> accepted;
  std::uint64_t inputs = 0;
};

// Text that does not parse, or that the reader refuses, is no failure: the checks only concern
// values a reader accepted. Those are counted before being checked.
template <class T>
void check_as(std::string_view type, const std::string& json, Tally& tally) {
  auto doc = base::parse_json(json);
  if (!doc) return;
  auto value = base::read_json<T>(doc->root());
  if (!value) return;
  ++tally.accepted[std::string(type)];
  try {
    if constexpr (HasDisplay<T>) (void)base::display_string(*value);
    (void)base::debug_string(*value);
    (void)base::debug_string_alt(*value);
    EXPECT_TRUE(same(*value, *value)) << type << " is not equal to itself: " << json;
    const std::string written = base::to_json(*value);
    auto back = base::from_json<T>(written);
    // The assertion leaves only this function, but it marks the test as fatally failed, which ends
    // the mutation loop.
    ASSERT_TRUE(back.has_value()) << type << " " << json << " wrote " << written
                                  << " which does not read: " << back.error().message();
    EXPECT_TRUE(same(*back, *value)) << type << " " << json << " reads back different from " << written;
    // Compared with the first written text and not with the input, since the input may spell the
    // same value differently.
    EXPECT_EQ(base::to_json(*back), written) << type << " " << json;
  } catch (const base::Panic& p) {
    ADD_FAILURE() << type << " read from " << json << " aborts: " << p.message();
  }
}

// Each input goes through every reader, not just the one it was meant for, as a text written for
// one type may also be accepted by another.
void check_all(const std::string& json, Tally& tally) {
  ++tally.inputs;
  check_as<axis::AxisTag>("AxisTag", json, tally);
  check_as<symbolic::SymExpr>("SymExpr", json, tally);
  check_as<axis::TaggedAxis>("TaggedAxis", json, tally);
  check_as<axis::StridedAxis>("StridedAxis", json, tally);
  check_as<axis::DynamicStridedAxis>("DynamicStridedAxis", json, tally);
  check_as<multishape::MultiShapeAxis>("MultiShapeAxis", json, tally);
  check_as<multishape::MultiShape>("MultiShape", json, tally);
  check_as<Shape>("Shape", json, tally);
  check_as<ElementType>("ElementType", json, tally);
  check_as<TensorSource>("TensorSource", json, tally);
  check_as<TensorOrigin>("TensorOrigin", json, tally);
  check_as<TensorLike>("TensorLike", json, tally);
}

TEST(ReadersProperty, WhatReadsPrintsComparesAndRoundTrips) {
  std::vector<std::string> documents = test_documents();
  // Counted before the built documents are added, so the check below cannot be satisfied by them
  // alone.
  const std::size_t from_tests = documents.size();
  for (auto& d : built_documents()) documents.push_back(std::move(d));
  ASSERT_GT(from_tests, 100u) << "the corpus of the readers' tests was not found under " << NPU_TEST_SOURCE_DIR;

  std::vector<Node> corpus;
  // The parse result is used unchecked: these texts either parsed in test_documents or were
  // written by to_json. The temporary document lasts until tree_of has copied it.
  for (const auto& d : documents) corpus.push_back(tree_of(base::parse_json(d)->root()));

  Tally tally;
  for (const auto& d : documents) check_all(d, tally);
  // The seed repeats a run only while the documents come in the same order, because base documents
  // and donors are picked by index.
  Mutator mutator(corpus, 0x5eed1e5);
  constexpr int kMutations = 20000;
  // Ordinary failures let the loop go on and collect more cases; a fatal one stops it.
  for (int k = 0; k < kMutations && !HasFatalFailure(); ++k) {
    // Goes round the corpus in turn, so each document is mutated about equally often.
    const Node& base_doc = corpus[static_cast<std::size_t>(k) % corpus.size()];
    check_all(text_of(mutator.mutate(base_doc)), tally);
  }

  // The corpus reaches every reader, and mutations keep many inputs readable.
  std::string summary;
  for (const auto& [type, n] : tally.accepted) summary += type + ": " + std::to_string(n) + "\n";
  // TaggedAxis, StridedAxis and DynamicStridedAxis are counted but have no minimum here. Indexing
  // the map gives zero for a type that was never read, so a missing type fails the check.
  for (const char* type : {"AxisTag", "SymExpr", "MultiShapeAxis", "MultiShape", "Shape", "ElementType", "TensorSource",
                           "TensorOrigin", "TensorLike"})
    EXPECT_GE(tally.accepted[type], 20u) << type << " is hardly reached:\n" << summary;
  // Puts the counts into the test report, so a drop in coverage shows even while the minimums
  // hold.
  RecordProperty("inputs", static_cast<int>(tally.inputs));
  for (const auto& [type, n] : tally.accepted) RecordProperty("read_as_" + type, static_cast<int>(n));
}

}  // namespace
}  // namespace npu::tensor
