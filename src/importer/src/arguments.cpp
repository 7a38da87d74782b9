// The argument readers and the import context.
#include "npu/importer/arguments.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "npu/base/debug.hpp"

namespace npu::importer {

// ---------------------------------------------------------------------------
// The import context.

std::size_t SourceHash::operator()(const TensorSource& source) const noexcept {
  // Goes through the OutputKey overload so that a stored source and a borrowed key for the same
  // output hash alike; without that, a lookup by key would miss entries that exist. Any other
  // alternative hashes to its variant index alone, so sources of one such alternative all collide
  // and only equality separates them.
  if (const auto* p = source.get_if<TensorSource::PyTorch>()) return (*this)(OutputKey{p->node, p->index});
  return source.index();
}

// Lets the registry be searched with a borrowed name, without building a TensorSource. A source of
// another alternative never matches a key. The integer index is compared before the name, so a
// mismatch there costs no string comparison.
bool SourceEqual::operator()(const OutputKey& a, const TensorSource& b) const noexcept {
  const auto* p = b.get_if<TensorSource::PyTorch>();
  return p != nullptr && p->index == a.index && p->node == a.node;
}

// Registering the same node and output again replaces the earlier tensor index. The name is copied
// into the key, so the caller's view need not outlive the call.
void ImportContext::register_output(std::string_view node, std::uint64_t output, TensorIndex index) {
  registry.insert_or_assign(TensorSource(TensorSource::PyTorch{std::string(node), output}), index);
}

namespace {

// The lookup under every reader of node outputs, inlined into the readers of
// this file (three per node on average).
[[gnu::always_inline]] inline const TensorIndex* registered_tensor(const TensorRegistry& registry,
                                                                   std::string_view node, std::uint64_t output,
                                                                   std::size_t node_hash) {
  // The hash is built from the node's hash and the output number, and it must equal what
  // SourceHash gives for the same OutputKey, or the search looks in the wrong place. The result
  // points into the registry entry itself and is null when there is none.
  auto it = registry.find(OutputKey{node, output}, SourceHash::with_index(node_hash, output));
  return it == registry.end() ? nullptr : &it->second;
}

}  // namespace

const TensorIndex* ImportContext::find_output(std::string_view node, std::uint64_t output) const {
  return registered_tensor(registry, node, output, SourceHash::of_node(node));
}

// For callers that ask about several outputs of one node and want to hash its name once.
// `node_hash` must be SourceHash::of_node of this same `node`; nothing here checks it.
const TensorIndex* ImportContext::find_output(std::string_view node, std::uint64_t output,
                                              std::size_t node_hash) const {
  return registered_tensor(registry, node, output, node_hash);
}

// ---------------------------------------------------------------------------
// Locating.

const fx::Argument* locate_argument(const fx::Node& node, std::uint64_t position, std::string_view name) {
  // The positional argument wins and the keyword is then not looked at. With args (x, 2), position
  // 1 gives 2, while position 2 is past the end and falls through to the keyword `name`.
  if (position < node.args.size()) return &node.args[static_cast<std::size_t>(position)];
  // Most nodes have no keyword arguments: no need to hash the name.
  if (node.kwargs.empty()) return nullptr;
  // Null means only that the argument is absent. A None that was written out comes back as a
  // pointer to that None, and the readers below depend on the difference.
  auto it = node.kwargs.find(name);
  return it == node.kwargs.end() ? nullptr : &it->second;
}

// There are three outcomes: an error when the argument is absent, a successful null when it is an
// explicit None, and otherwise a pointer into `node`, which must outlive its use.
base::Result<const fx::Argument*> find_argument(const fx::Node& node, std::uint64_t position, std::string_view name) {
  const fx::Argument* argument = locate_argument(node, position, name);
  if (argument == nullptr) NPU_BAIL("failed to find argument");
  if (argument->is<fx::arg::None>()) return nullptr;
  return argument;
}

// ---------------------------------------------------------------------------
// Conversions.

namespace {

// The hooks are process-wide and start unset. Each user loads its hook once into a local and tests
// and calls that copy, so a concurrent setter cannot change the pointer between the test and the
// call.
std::atomic<ValueTextReader> value_text_reader{nullptr};
std::atomic<ValueTypeReader> value_type_reader{nullptr};
std::atomic<NodeMetaReader> node_meta_reader{nullptr};

// The type names used in error messages. The last branch is a catch-all, so a type added to the
// readers needs a branch of its own here, or it would be reported as Vec<SymExpr>.
template <class T>
constexpr std::string_view type_word() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, std::string>) return "String";
  else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) return "Vec<i64>";
  else if constexpr (std::is_same_v<T, std::vector<double>>) return "Vec<f64>";
  else if constexpr (std::is_same_v<T, aten::AtenScalar>) return "Scalar";
  else if constexpr (std::is_same_v<T, aten::TorchDtype>) return "Kind";
  else if constexpr (std::is_same_v<T, symbolic::SymExpr>) return "SymExpr";
  else return "Vec<SymExpr>";
}

template <class T>
base::Error incompatible(const fx::Argument& argument) {
  return NPU_ERR("incompatible argument type for {}, input is {}", type_word<T>(), base::debug_string(argument));
}

// The conversion consumes its input, and the argument belongs to a const node, so a copy is handed
// over and the node keeps its expression.
symbolic::SymExpr sym_of(const fx::SymExpr& e) {
  fx::SymExpr copy = e;
  return symbolic::SymExpr::from_fx_sym_expr(std::move(copy));
}

}  // namespace

void set_value_text_reader(ValueTextReader reader) noexcept { value_text_reader.store(reader); }
void set_value_type_reader(ValueTypeReader reader) noexcept { value_type_reader.store(reader); }
void set_node_meta_reader(NodeMetaReader reader) noexcept { node_meta_reader.store(reader); }

namespace {

// Shared path of the host_* readers. The reader must answer with the alternative that `want` calls
// for: host_text, host_u64 and host_i32 unpack it with std::get, which throws on any other.
base::Result<HostScalar> read_host(const fx::Argument& argument, HostWant want) {
  const auto* value = argument.get_if<fx::arg::Value>();
  if (value == nullptr) NPU_BAIL("Argument {} is not Py value", base::debug_string(argument));
  ValueTextReader reader = value_text_reader.load();
  if (reader == nullptr) NPU_BAIL("can't extract value from {} : no host reader", base::debug_string(argument));
  auto read = reader(value->value, want);
  // The host's own message is kept and prefixed with the argument, so the error shows both which
  // value failed and why.
  if (!read) NPU_BAIL("can't extract value from {} : {}", base::debug_string(argument), read.error().message());
  return std::move(*read);
}

}  // namespace

base::Result<std::string> host_text(const fx::Argument& argument) {
  return std::get<std::string>(NPU_TRY(read_host(argument, HostWant::Text)));
}

base::Result<std::optional<std::string>> host_optional_text(const fx::Argument& argument) {
  HostScalar read = NPU_TRY(read_host(argument, HostWant::OptionalText));
  // An answer that holds no string, as for the host's None, becomes an empty optional. A failed
  // read has already returned as an error, so the two are not confused.
  if (auto* text = std::get_if<std::string>(&read)) return std::optional(std::move(*text));
  return std::nullopt;
}

base::Result<std::uint64_t> host_u64(const fx::Argument& argument) {
  return std::get<std::uint64_t>(NPU_TRY(read_host(argument, HostWant::U64)));
}

base::Result<std::int32_t> host_i32(const fx::Argument& argument) {
  return std::get<std::int32_t>(NPU_TRY(read_host(argument, HostWant::I32)));
}

std::string describe_argument(const fx::Argument& argument) {
  const auto* value = argument.get_if<fx::arg::Value>();
  ValueTypeReader reader = value_type_reader.load();
  // The handle is tested before the call because the type reader requires one that is not empty.
  if (value == nullptr || reader == nullptr || !value->value) return base::debug_string(argument);
  return fmt::format("a value of type '{}'", reader(value->value));
}

std::string describe_node(const fx::Node& node) {
  NodeMetaReader reader = node_meta_reader.load();
  // A record that already has meta entries is printed as it is, and the second read is spent only
  // on one that has none. The origin is tested first because the reader needs it to find the node.
  if (reader == nullptr || !node.origin || !node.meta.empty()) return base::debug_string(node);
  const std::optional<fx::TextMap<fx::ObjectHandle>> meta = reader(node);
  if (!meta) return base::debug_string(node);
  // The record's own debug form with the entries read again in place of its `meta`.
  std::string out;
  base::DebugFormatter f(out, false);
  base::DebugStruct s(f, fx::Node::npu_name);
  // Walks the reflected fields instead of naming them, so a field added to the reflection of
  // fx::Node shows up here without a change.
  base::for_each_field<fx::Node>([&](const auto& field) {
    // The type test has to be at compile time, since comparing member pointers of unrelated types
    // would not compile. The pointer comparison inside then singles out `meta` from any other
    // field of the same type.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::member_type, fx::TextMap<fx::ObjectHandle>>) {
      if (field.member == &fx::Node::meta) {
        s.field(field.name, *meta);
        return;
      }
    }
    s.field(field.name, node.*(field.member));
  });
  s.finish();
  return out;
}

// Converts by exact variant, with no widening between kinds: Int 2 read as a double, or Bool read
// as an i64, is an error. Each branch returns on a match, and whatever is left falls to the single
// incompatible-type error at the end. None has no branch, so callers that allow it must test for
// it first.
template <class T>
base::Result<T> from_argument(const fx::Argument& a) {
  using namespace fx::arg;
  if constexpr (std::is_same_v<T, bool>) {
    if (const auto* v = a.get_if<Bool>()) return v->value;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (const auto* v = a.get_if<Int>()) return v->value;
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* v = a.get_if<Float>()) return v->value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // A node reference reads as the name of the node it refers to.
    if (const auto* v = a.get_if<Node>()) return v->value;
    if (const auto* v = a.get_if<Value>()) {
      // Without a reader a Value falls through to the incompatible-type error. With one, TextIfStr
      // gives no text for an object that is not a str, which ends in the same error, while a
      // failure of the host itself is passed on unchanged.
      if (ValueTextReader reader = value_text_reader.load()) {
        HostScalar read = NPU_TRY(reader(v->value, HostWant::TextIfStr));
        if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
      }
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
    if (const auto* v = a.get_if<VecInt>()) return v->value;
    // An empty list is a variant of its own, with no element type, so each vector reader accepts
    // it as an empty vector.
    if (a.is<EmptyList>()) return T{};
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    if (const auto* v = a.get_if<VecFloat>()) return v->value;
    if (a.is<EmptyList>()) return T{};
  } else if constexpr (std::is_same_v<T, aten::AtenScalar>) {
    // The scalar keeps the kind it was written with, so Int 1, Float 1.0 and Bool true give three
    // different scalars.
    if (const auto* v = a.get_if<Int>()) return aten::AtenScalar::integer(v->value);
    if (const auto* v = a.get_if<Float>()) return aten::AtenScalar::floating(v->value);
    if (const auto* v = a.get_if<Bool>()) return aten::AtenScalar::boolean(v->value);
  } else if constexpr (std::is_same_v<T, aten::TorchDtype>) {
    if (const auto* v = a.get_if<Dtype>()) return fx_dtype_to_torch_dtype(v->value);
  } else if constexpr (std::is_same_v<T, symbolic::SymExpr>) {
    // A plain integer is accepted as a constant expression, so callers need not care whether a
    // size was traced as a number or as a symbol.
    if (const auto* v = a.get_if<Int>()) return symbolic::SymExpr::constant(v->value);
    if (const auto* v = a.get_if<Sym>()) return sym_of(v->value);
  } else {
    // Holds the catch-all branch to this one type: instantiating the reader for an unlisted type
    // fails to compile here.
    static_assert(std::is_same_v<T, std::vector<symbolic::SymExpr>>);
    // A list of plain integers is lifted element by element, so [2, 3] gives two constant
    // expressions in the same order.
    if (const auto* v = a.get_if<VecInt>()) {
      T out;
      out.reserve(v->value.size());
      for (std::int64_t x : v->value) out.push_back(symbolic::SymExpr::constant(x));
      return out;
    }
    if (const auto* v = a.get_if<VecSym>()) {
      T out;
      out.reserve(v->value.size());
      for (const auto& x : v->value) out.push_back(sym_of(x));
      return out;
    }
    if (a.is<EmptyList>()) return T{};
  }
  return base::Unexpected(incompatible<T>(a));
}

// Separates absent from None. An absent argument gives an empty outer optional; with `nullable`,
// an explicit None gives {true, nothing} and Int 3 gives {true, 3}.
template <class T>
base::Result<std::optional<Nullability<T>>> lookup_argument(const fx::Node& node, std::uint64_t position,
                                                            std::string_view name, bool nullable) {
  const fx::Argument* a = locate_argument(node, position, name);
  if (a == nullptr) return std::nullopt;
  if (nullable) {
    if (a->is<fx::arg::None>()) return Nullability<T>{true, std::nullopt};
    return Nullability<T>{true, NPU_TRY(from_argument<T>(*a))};
  }
  // When not nullable, an explicit None goes to from_argument like any other value and is rejected
  // there as an incompatible type.
  return Nullability<T>{false, NPU_TRY(from_argument<T>(*a))};
}

// The fallback stands in only for an absent argument. An explicit None or a value of the wrong
// type is still an error, even when a fallback is given.
template <class T>
base::Result<T> get_argument(const fx::Node& node, std::uint64_t position, std::string_view name,
                             std::optional<T> fallback) {
  const fx::Argument* a = locate_argument(node, position, name);
  if (a == nullptr) {
    if (!fallback) NPU_BAIL("failed to find argument");
    return std::move(*fallback);
  }
  return from_argument<T>(*a);
}

// The outer optional of `fallback` says whether there is a default, the inner one whether that
// default is itself None. Passing no fallback makes the argument required; passing an empty inner
// optional makes it default to None.
template <class T>
base::Result<std::optional<T>> get_optional_argument(const fx::Node& node, std::uint64_t position,
                                                     std::string_view name,
                                                     std::optional<std::optional<T>> fallback) {
  const fx::Argument* a = locate_argument(node, position, name);
  if (a == nullptr) {
    if (!fallback) NPU_BAIL("failed to find argument");
    return std::move(*fallback);
  }
  // A written None overrides the fallback: with a fallback of 1, None gives nothing, and only
  // leaving the argument out gives 1.
  if (a->is<fx::arg::None>()) return std::optional<T>{};
  return std::optional<T>(NPU_TRY(from_argument<T>(*a)));
}

// The template bodies live in this source file, so other units can link only against the types
// instantiated here. A new type needs a line below, a branch in from_argument and a name in
// type_word.
#define NPU_IMPORTER_READERS(T)                                                                                  \
  template base::Result<T> from_argument<T>(const fx::Argument&);                                               \
  template base::Result<std::optional<Nullability<T>>> lookup_argument<T>(const fx::Node&, std::uint64_t,       \
                                                                          std::string_view, bool);              \
  template base::Result<T> get_argument<T>(const fx::Node&, std::uint64_t, std::string_view, std::optional<T>); \
  template base::Result<std::optional<T>> get_optional_argument<T>(const fx::Node&, std::uint64_t,              \
                                                                   std::string_view, std::optional<std::optional<T>>);

NPU_IMPORTER_READERS(bool)
NPU_IMPORTER_READERS(std::int64_t)
NPU_IMPORTER_READERS(double)
NPU_IMPORTER_READERS(std::string)
NPU_IMPORTER_READERS(std::vector<std::int64_t>)
NPU_IMPORTER_READERS(std::vector<double>)
NPU_IMPORTER_READERS(aten::AtenScalar)
NPU_IMPORTER_READERS(aten::TorchDtype)
NPU_IMPORTER_READERS(symbolic::SymExpr)
NPU_IMPORTER_READERS(std::vector<symbolic::SymExpr>)
#undef NPU_IMPORTER_READERS

// ---------------------------------------------------------------------------
// Tensors.

namespace {

// The owning TensorSource is built only for the message, so a successful lookup allocates nothing.
base::Result<TensorIndex> tensor_of_output(const ImportContext& context, std::string_view node, std::uint64_t index,
                                           std::size_t node_hash) {
  if (const TensorIndex* found = registered_tensor(context.registry, node, index, node_hash)) return *found;
  NPU_BAIL("failed to get tensor ({})",
           base::debug_string(TensorSource(TensorSource::PyTorch{std::string(node), index})));
}

}  // namespace

base::Result<TensorIndex> tensor_of_output(const ImportContext& context, std::string_view node, std::uint64_t index) {
  return tensor_of_output(context, node, index, SourceHash::of_node(node));
}

// Requires outputs 0 to count - 1 to be registered and fails at the first that is not: with 0 and
// 1 registered, a count of 3 fails on output 2. The name is hashed once for the whole run.
base::Result<std::vector<TensorIndex>> output_tensors(const ImportContext& context, std::string_view node,
                                                      std::uint64_t count) {
  std::vector<TensorIndex> out;
  out.reserve(count);
  const std::size_t hash = SourceHash::of_node(node);
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(NPU_TRY(tensor_of_output(context, node, i, hash)));
  return out;
}

// For callers that do not know the count. It stops at the first gap, so outputs 0, 1 and 3 yield
// two tensors, and an unknown node yields an empty list, not an error.
std::vector<TensorIndex> registered_outputs(const ImportContext& context, std::string_view node) {
  std::vector<TensorIndex> out;
  const std::size_t hash = SourceHash::of_node(node);
  // Ends by the registry's size at the latest: each index found is a distinct entry.
  for (std::uint64_t i = 0;; ++i) {
    const TensorIndex* found = registered_tensor(context.registry, node, i, hash);
    if (found == nullptr) return out;
    out.push_back(*found);
  }
}

namespace {

// A new 0-d constant tensor holding the 8 little-endian bytes of `bits`.
base::Result<TensorIndex> constant_tensor(ImportContext& context, element::ElementKind kind, std::uint64_t bits) {
  std::uint8_t bytes[8];
  // Shifting makes the layout independent of the machine's byte order: 258 becomes 2, 1 and then
  // six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  // The default shape has rank 0 and so one element, which means `kind` must be an element type of
  // eight bytes to match the buffer.
  auto tensor = NPU_TRY(tensor::TensorLike::make(tensor::Shape(), element::ElementType::plain(kind),
                                                 tensor::Buffer::from_bytes(bytes)));
  // Nothing is shared between calls: reading the same literal twice inserts two tensors, and
  // neither is entered in the registry.
  return context.tensors.insert_new(std::move(tensor));
}

}  // namespace

base::Result<std::optional<TensorIndex>> tensor_index_of_argument(const fx::Argument* a, ImportContext& context) {
  using namespace fx::arg;
  // Null, None and an opaque host value all mean "no tensor" and not an error; callers that need a
  // tensor must turn the empty result into a failure themselves.
  if (a == nullptr || a->is<Value>() || a->is<None>()) return std::nullopt;
  // A bare node reference stands for output 0 of that node, which must be registered before its
  // users are read.
  if (const auto* v = a->get_if<Node>()) return std::optional(NPU_TRY(tensor_of_output(context, v->value, 0)));
  // The cast keeps the two's-complement bits, so -1 is stored as eight 0xFF bytes.
  if (const auto* v = a->get_if<Int>())
    return std::optional(
        NPU_TRY(constant_tensor(context, element::ElementKind::RawInt64, static_cast<std::uint64_t>(v->value))));
  // The bit pattern is taken, not the numeric value: 1.0 becomes 0x3FF0000000000000, where a plain
  // cast would store the integer 1.
  if (const auto* v = a->get_if<Float>())
    return std::optional(
        NPU_TRY(constant_tensor(context, element::ElementKind::Float64, std::bit_cast<std::uint64_t>(v->value))));
  NPU_BAIL("Failed to transform torch_gm_rs::Argument {} to TensorIndex!", base::debug_string(*a));
}

// Needs an actual tensor. An absent argument already fails in find_argument; None and a host value
// come back empty and fail here. A number literal succeeds and adds a constant tensor to the
// context.
base::Result<TensorIndex> get_tensor_argument(const fx::Node& node, std::uint64_t position, std::string_view name,
                                              ImportContext& context) {
  const fx::Argument* a = NPU_TRY(find_argument(node, position, name));
  auto index = NPU_TRY(tensor_index_of_argument(a, context));
  if (!index) NPU_BAIL("failed to get tensor index");
  return *index;
}

// Optional refers to the value, not to the argument's presence: None gives an empty result, but an
// argument found neither by position nor by name is still an error.
base::Result<std::optional<TensorIndex>> get_optional_tensor_argument(const fx::Node& node, std::uint64_t position,
                                                                      std::string_view name,
                                                                      ImportContext& context) {
  const fx::Argument* a = NPU_TRY(find_argument(node, position, name));
  return tensor_index_of_argument(a, context);
}

base::Result<std::optional<std::vector<TensorIndex>>> tensor_list_of_argument(const fx::Argument* a,
                                                                              const ImportContext& context) {
  if (a == nullptr || a->is<fx::arg::None>()) return std::nullopt;
  const auto* list = a->get_if<fx::arg::NodeList>();
  if (list == nullptr)
    NPU_BAIL("Failed to transform torch_gm_rs::Argument {} to Vec<TensorIndex>!", base::debug_string(*a));
  std::vector<TensorIndex> out;
  out.reserve(list->value.size());
  // Each name gives the tensor of its output 0, with order and repeats kept. One unregistered name
  // fails the whole list.
  for (const auto& name : list->value) out.push_back(NPU_TRY(tensor_of_output(context, name, 0)));
  return out;
}

base::Result<std::vector<TensorIndex>> get_tensor_list_argument(const fx::Node& node, std::uint64_t position,
                                                                std::string_view name, ImportContext& context) {
  const fx::Argument* a = NPU_TRY(find_argument(node, position, name));
  auto list = NPU_TRY(tensor_list_of_argument(a, context));
  // The list is empty as an optional only for None, which is refused here; a node list without
  // entries passes and gives an empty vector.
  if (!list) NPU_BAIL("failed to get tensor list");
  return std::move(*list);
}

// The outer optional is empty when the whole argument is null or None; an inner one is empty when
// a single entry is None.
base::Result<std::optional<std::vector<std::optional<TensorIndex>>>> optional_tensor_list_of_argument(
    const fx::Argument* a, const ImportContext& context) {
  if (a == nullptr || a->is<fx::arg::None>()) return std::nullopt;
  std::vector<std::optional<TensorIndex>> out;
  // A list in which no entry is None arrives as a plain node list and is accepted too, with every
  // entry filled.
  if (const auto* list = a->get_if<fx::arg::NodeList>()) {
    out.reserve(list->value.size());
    for (const auto& name : list->value) out.emplace_back(NPU_TRY(tensor_of_output(context, name, 0)));
    return out;
  }
  if (const auto* list = a->get_if<fx::arg::OptionalNodeList>()) {
    out.reserve(list->value.size());
    for (const auto& name : list->value) {
      // A None entry keeps its place, so [a, None, b] gives three entries with the middle one
      // empty, and the positions still match the original list.
      if (name) out.emplace_back(NPU_TRY(tensor_of_output(context, *name, 0)));
      else out.emplace_back(std::nullopt);
    }
    return out;
  }
  NPU_BAIL("Failed to transform torch_gm_rs::Argument {} to Vec<Option<TensorIndex>>!", base::debug_string(*a));
}

// As with the single optional tensor, an absent argument is an error and only an explicit None
// gives an empty result.
base::Result<std::optional<std::vector<std::optional<TensorIndex>>>> get_optional_tensor_list_argument(
    const fx::Node& node, std::uint64_t position, std::string_view name, ImportContext& context) {
  const fx::Argument* a = NPU_TRY(find_argument(node, position, name));
  return optional_tensor_list_of_argument(a, context);
}

// ---------------------------------------------------------------------------
// Element types.

aten::TorchDtype fx_dtype_to_torch_dtype(fx::Dtype dtype) {
  using D = fx::Dtype;
  using T = aten::TorchDtype;
  // There is no default case, so a compiler that checks switches over enums can point here when a
  // dtype is added. The call after the switch is reached only by a value outside the listed ones.
  switch (dtype) {
    case D::Float32: return T::Float;
    case D::Float64: return T::Double;
    case D::Complex64: return T::ComplexFloat;
    case D::Complex128: return T::ComplexDouble;
    case D::Float16: return T::Half;
    case D::Bfloat16: return T::BFloat16;
    case D::Uint8: return T::Uint8;
    case D::Int8: return T::Int8;
    case D::Int16: return T::Int16;
    case D::Int32: return T::Int;
    case D::Int64: return T::Int64;
    case D::Bool: return T::Bool;
  }
  base::unreachable("fx dtype out of range");
}

// Meant for nodes with exactly one output. Missing metadata and a list of the wrong length give
// different errors, so an empty list is reported as length 0.
base::Result<aten::TensorOptions> dtype_of_tensor_meta(const fx::Node& node) {
  if (!node.tensor_meta) NPU_BAIL("empty tensor_meta");
  if (node.tensor_meta->size() != 1)
    NPU_BAIL("expected length of tensor_meta is 1, but got {}", node.tensor_meta->size());
  // Only the dtype comes from the node; the device is the default-constructed one, whatever the
  // node ran on.
  return aten::TensorOptions{fx_dtype_to_torch_dtype(node.tensor_meta->front().dtype), aten::TorchDevice()};
}

}  // namespace npu::importer
