// Argument values of FX nodes and the torch enumeration objects.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "npu/fx_reader/handle.hpp"
#include "reader.hpp"

namespace npu::fx_reader::detail {
namespace {

// A linear search for the whole text, case included; the first match wins and an unlisted text
// gives no value.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view text) {
  for (const auto& [name, value] : table)
    if (name == text) return value;
  return std::nullopt;
}

// Keys are complete repr texts with the "torch." prefix. Aliases share a value: "torch.half" and
// "torch.float16" both give Float16.
constexpr std::array<std::pair<std::string_view, fx::Dtype>, 20> kDtypes{{
    {"torch.float32", fx::Dtype::Float32},     {"torch.float", fx::Dtype::Float32},
    {"torch.float64", fx::Dtype::Float64},     {"torch.double", fx::Dtype::Float64},
    {"torch.complex64", fx::Dtype::Complex64}, {"torch.cfloat", fx::Dtype::Complex64},
    {"torch.complex128", fx::Dtype::Complex128}, {"torch.cdouble", fx::Dtype::Complex128},
    {"torch.float16", fx::Dtype::Float16},     {"torch.half", fx::Dtype::Float16},
    {"torch.bfloat16", fx::Dtype::Bfloat16},   {"torch.uint8", fx::Dtype::Uint8},
    {"torch.int8", fx::Dtype::Int8},           {"torch.int16", fx::Dtype::Int16},
    {"torch.short", fx::Dtype::Int16},         {"torch.int32", fx::Dtype::Int32},
    {"torch.int", fx::Dtype::Int32},           {"torch.int64", fx::Dtype::Int64},
    {"torch.long", fx::Dtype::Int64},          {"torch.bool", fx::Dtype::Bool},
}};

constexpr std::array<std::pair<std::string_view, fx::MemoryFormat>, 4> kMemoryFormats{{
    {"torch.contiguous_format", fx::MemoryFormat::ContiguousFormat},
    {"torch.channels_last", fx::MemoryFormat::ChannelsLast},
    {"torch.channels_last_3d", fx::MemoryFormat::ChannelsLast3d},
    {"torch.preserve_format", fx::MemoryFormat::PreserveFormat},
}};

constexpr std::array<std::pair<std::string_view, fx::Layout>, 2> kLayouts{{
    {"torch.strided", fx::Layout::Strided},
    {"torch.sparse_coo", fx::Layout::SparseCoo},
}};

// Enumeration objects read before, by identity. A built-in type's repr of
// one object never changes, so while builtins.repr is the interpreter's own
// the text need not be made again. Entries hold their objects, so an address
// is never reused; the cache is only touched with the interpreter lock held.
template <class E>
class EnumCache {
 public:
  using Value = E;
  // Compares addresses only and runs no Python code, so a lookup cannot raise.
  std::optional<E> find(PyObject* object) const {
    for (std::size_t i = 0; i < size_; ++i)
      if (entries_[i].first == object) return entries_[i].second;
    return std::nullopt;
  }
  // A full cache ignores the new entry, which costs only speed: that object's repr is made again
  // at each read. Duplicates are not looked for, because `enum_by_repr` inserts only after its own
  // `find` has missed.
  void insert(PyObject* object, E value) {
    if (size_ == entries_.size()) return;
    Py_INCREF(object);  // kept for the life of the process
    entries_[size_++] = {object, value};
  }

 private:
  // 32 slots are more than the 20 names of the longest table, `kDtypes`; only the first `size_`
  // are filled.
  std::array<std::pair<PyObject*, E>, 32> entries_{};
  std::size_t size_ = 0;
};

// One cache for each enumeration, so that a hit also tells which enumeration the object belongs
// to.
EnumCache<fx::Dtype> dtype_cache;
EnumCache<fx::MemoryFormat> memory_format_cache;
EnumCache<fx::Layout> layout_cache;

// The node names of a tuple or list as they are read: straight into the list
// of names while every item is a node, into optional names from the first
// None on.
class NodeNames {
 public:
  // Room for `expected` names is taken with the first name, so that a read
  // that fails at its first item allocates nothing.
  explicit NodeNames(std::size_t expected) : expected_(expected) {}

  // Adding a, None, b goes: a into `present_`; at None, a moves over to `optional_` and an empty
  // entry follows; b then goes to `optional_` as well. The switch happens once and is never
  // undone.
  void add(std::optional<std::string> name) {
    if (present_.capacity() == 0 && optional_.capacity() == 0) present_.reserve(expected_);
    if (name && !any_none_) {
      present_.push_back(std::move(*name));
      return;
    }
    if (!any_none_) {
      any_none_ = true;
      // Has to be read before `present_` is cleared; it remembers whether a name came before the
      // first None.
      any_name_ = !present_.empty();
      optional_.reserve(present_.capacity());
      for (std::string& earlier : present_) optional_.emplace_back(std::move(earlier));
      present_.clear();
    }
    any_name_ = any_name_ || name.has_value();
    optional_.push_back(std::move(name));
  }

  std::size_t size() const { return any_none_ ? optional_.size() : present_.size(); }

  // The argument: the names when no item was None, the count of items when
  // every one was, the optional names otherwise.
  template <class Names, class Nones, class OptionalNames>
  fx::Argument finish() && {
    // (a, b) gives the names, (None, None) the count 2, and (a, None) the optional names. With no
    // items at all `any_none_` is still false, so the result is an empty list of names.
    if (!any_none_) return Names{std::move(present_)};
    if (!any_name_) return Nones{optional_.size()};
    return OptionalNames{std::move(optional_)};
  }

 private:
  std::vector<std::string> present_;
  std::vector<std::optional<std::string>> optional_;
  std::size_t expected_;
  bool any_none_ = false;
  bool any_name_ = false;  // once optional: whether any name is present
};

}  // namespace

namespace {

// The version tag of a dict, which every change to it moves (PEP 509), where
// the interpreter keeps one; none otherwise.
std::optional<std::uint64_t> version_tag(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
  (void)dict;
  // Without tags `keep` stores nothing and `still_holds` is false, so `builtin_repr` looks the
  // function up at every call.
  return std::nullopt;
#endif
}

}  // namespace

// The tag of sys.modules shows that it still maps to the same builtins module, the tag of that
// module's dict that its `repr` is unchanged. The exact-type check is repeated because a module's
// class can be reassigned without a change to either dict.
bool Reader::ReprSeen::still_holds(PyObject* current_modules) const {
  if (function == nullptr || current_modules != modules || !PyModule_CheckExact(module)) return false;
  const std::optional<std::uint64_t> now_modules = version_tag(modules);
  const std::optional<std::uint64_t> now_dict = version_tag(dict);
  return now_modules && now_dict && *now_modules == modules_version && *now_dict == dict_version;
}

// Stores all fields or none: if either dict has no tag, the earlier record stays as it is.
void Reader::ReprSeen::keep(PyObject* modules_dict, PyObject* builtins, PyObject* builtins_dict, PyObject* repr,
                            bool is_own) {
  const std::optional<std::uint64_t> modules_tag = version_tag(modules_dict);
  const std::optional<std::uint64_t> dict_tag = builtins_dict != nullptr ? version_tag(builtins_dict) : std::nullopt;
  if (!modules_tag || !dict_tag) return;
  modules = modules_dict;
  modules_version = *modules_tag;
  module = builtins;
  dict = builtins_dict;
  dict_version = *dict_tag;
  function = repr;
  own = is_own;
}

// Gives the function that `repr` names at present and whether it is the interpreter's own. Callers
// use the flag to decide if cached enumeration values may stand in for a call.
Result<std::pair<LockedRef, bool>> Reader::builtin_repr() {
  // builtins as imported: the module in sys.modules, else a fresh import.
  PyObject* modules = PyImport_GetModuleDict();
  if (repr_seen_.still_holds(modules))
    return std::pair<LockedRef, bool>(LockedRef::borrow(repr_seen_.function), repr_seen_.own);
  // A null result has two meanings here: with an exception set the lookup failed, without one the
  // name is just absent.
  LockedRef builtins = LockedRef::borrow(PyDict_Check(modules) ? PyDict_GetItemWithError(modules, n.builtins.get()) : nullptr);
  const bool from_modules = static_cast<bool>(builtins);
  if (!builtins) {
    if (PyErr_Occurred()) return base::Unexpected(python_failure());
    builtins = LockedRef::steal(PyImport_Import(n.builtins.get()));
    if (!builtins) return base::Unexpected(python_failure());
  }
  // A plain module's attribute read finds what its dict holds (neither the
  // module type nor object has a `repr` attribute, and built-in types cannot
  // gain one), so the dict answers first; a name the dict lacks goes the
  // attribute read's way (a module `__getattr__`, the AttributeError).
  LockedRef repr_function;
  PyObject* dict = nullptr;
  if (PyModule_CheckExact(builtins.get())) {
    dict = PyModule_GetDict(builtins.get());
    repr_function = LockedRef::borrow(dict != nullptr ? PyDict_GetItemWithError(dict, n.repr.get()) : nullptr);
    if (!repr_function && PyErr_Occurred()) return base::Unexpected(python_failure());
  }
  const bool from_dict = static_cast<bool>(repr_function);
  if (!repr_function) repr_function = NPU_TRY(attr(builtins.get(), n.repr));
  // Three conditions make it the interpreter's own: it is a C function, it is bound to this
  // builtins module, and its method table calls it "repr". A Python replacement fails the first;
  // `builtins.repr = builtins.print` passes the first two and fails the last.
  const bool own = PyCFunction_Check(repr_function.get()) &&
                   PyCFunction_GET_SELF(repr_function.get()) == builtins.get() &&
                   std::string_view(reinterpret_cast<PyCFunctionObject*>(repr_function.get())->m_ml->ml_name) ==
                       "repr";
  // The record is kept only when both lookups were answered by dicts, since the tags can vouch for
  // nothing else. A fresh import, a module `__getattr__` or a dict subclass as sys.modules is
  // therefore asked again each time.
  if (from_modules && from_dict && PyDict_CheckExact(modules)) repr_seen_.keep(modules, builtins.get(), dict, repr_function.get(), own);
  return std::pair<LockedRef, bool>(std::move(repr_function), own);
}

// The shortcut past the type check and the repr call. The cheap address search goes first, and a
// hit counts only while `repr` is the interpreter's own; otherwise the result is empty and the
// caller takes the full way, which calls the replacement.
template <class Cache>
Result<std::optional<typename Cache::Value>> Reader::known_enum(PyObject* value, const Cache& cache) {
  const std::optional<typename Cache::Value> known = cache.find(value);
  if (!known || !NPU_TRY(builtin_repr()).second) return std::nullopt;
  return known;
}

// Calls the current `repr` on the value and looks the text up in `table`. A failing call is an
// error, while an unlisted text is an empty result, for which each caller makes its own message.
template <class Cache, class E, std::size_t N>
Result<std::optional<E>> Reader::enum_by_repr(PyObject* value,
                                             const std::array<std::pair<std::string_view, E>, N>& table,
                                             Cache& cache) {
  auto [repr_function, own] = NPU_TRY(builtin_repr());
  // A heap type can be given another `__repr__` from Python, so the text of its objects may change
  // and must not be remembered.
  const bool cacheable = own && !PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_HEAPTYPE);
  if (cacheable) {
    if (std::optional<E> known = cache.find(value)) return known;
  }
  PyObject* text_object = PyObject_CallOneArg(repr_function.get(), value);
  if (text_object == nullptr) return base::Unexpected(python_failure());
  LockedRef owned = LockedRef::steal(text_object);
  Py_ssize_t size = 0;
  // A replaced `repr` may return something other than a str, so this is checked before the text is
  // read as UTF-8.
  NPU_TRY(str(owned.get()));
  const char* utf8 = PyUnicode_AsUTF8AndSize(owned.get(), &size);
  if (utf8 == nullptr) return base::Unexpected(python_failure());
  // The view points into the str object, so `owned` must live until the lookup is done.
  std::optional<E> found = lookup(table, std::string_view(utf8, static_cast<std::size_t>(size)));
  // Unlisted texts are not cached; such an object goes through the call again next time.
  if (found && cacheable) cache.insert(value, *found);
  return found;
}

Result<std::optional<std::string>> Reader::node_name(PyObject* value) {
  // An empty name is a success and means None, which differs from the failure given for an object
  // that is no node. None is answered before any class name is read.
  if (value == Py_None) return std::optional<std::string>();
  const ClassName cls = NPU_TRY(class_name(value));
  return node_name(value, cls);
}

Result<std::optional<std::string>> Reader::node_name(PyObject* value, const ClassName& cls) {
  if (value == Py_None) return std::optional<std::string>();
  if (!cls.is(n.Node)) return base::Unexpected(type_error([] { return "not an Node"; }));
  LockedRef name = NPU_TRY(attr(value, n.name));
  return std::optional<std::string>(NPU_TRY(text(name.get())));
}

Result<fx::Argument> Reader::argument(PyObject* value) {
  if (PyTuple_Check(value)) return tuple_argument(value);
  if (PyList_Check(value)) return list_argument(value);
  if (PyBool_Check(value)) return fx::arg::Bool{value == Py_True};
  if (PyLong_Check(value)) return fx::arg::Int{NPU_TRY(i64(value))};
  if (PyFloat_Check(value)) return fx::arg::Float{NPU_TRY(f64(value))};
  return other_argument(value);
}

// A tuple is read only as node names and Nones: (a, None) works, whereas a tuple with a plain
// number such as (a, 2) fails as a whole. The empty tuple becomes an empty NodeTuple.
Result<fx::Argument> Reader::tuple_argument(PyObject* tuple) {
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  NodeNames names(static_cast<std::size_t>(size));
  bool named = true;
  {
    // The guard covers only the attempts; its scope ends before the deciding error is made.
    Quiet quiet(*this);
    for (Py_ssize_t i = 0; named && i < size; ++i) {
      Result<std::optional<std::string>> name = node_name(PyTuple_GET_ITEM(tuple, i));
      if (!name) {
        // A failure that may not be dropped leaves the method here; after any other the loop ends
        // through `named`.
        NPU_TRY(droppable(name));
        named = false;
      } else {
        names.add(std::move(*name));
      }
    }
  }
  if (!named)
    return base::Unexpected(
        type_error([&] { return "PyTuple, but none of NodeTuple, OptionalNodeTuple, NoneTuple, " + repr(tuple); }));
  return std::move(names).finish<fx::arg::NodeTuple, fx::arg::NoneTuple, fx::arg::OptionalNodeTuple>();
}

// The first reading that succeeds decides, so the order matters: symbolic integer, node, dtype,
// layout, device, memory format. A node that computes a SymInt therefore becomes a Sym and not a
// Node. Whatever none of them accepts is kept as a handle to the object itself, so an unknown type
// is no error here.
Result<fx::Argument> Reader::other_argument(PyObject* value) {
  // None and str reach the end of the attempts below; they are common enough
  // to skip them.
  if (value == Py_None) return fx::arg::None{};
  // Only an exact str takes this shortcut; an instance of a str subclass goes through the
  // attempts.
  if (PyUnicode_CheckExact(value)) return fx::arg::Value{new_handle(value)};
  {
    Quiet quiet(*this);
    // A plain type's class name reads the same every time: read it once.
    PyTypeObject* plain = plain_type(value);
    const std::optional<ClassName> cls = plain ? std::optional<ClassName>(plain_class_name(plain)) : std::nullopt;
    Result<fx::SymExpr> sym = cls ? sym_expr(value, *cls) : sym_expr(value);
    if (sym) return fx::arg::Sym{std::move(*sym)};
    NPU_TRY(droppable(sym));
    Result<std::optional<std::string>> name = cls ? node_name(value, *cls) : node_name(value);
    // Both tests are needed: the read must have succeeded and must have given a name, as an empty
    // one stands for None.
    if (name && *name) return fx::arg::Node{std::move(**name)};
    NPU_TRY(droppable(name));
    Result<fx::Dtype> dt = dtype(value);
    if (dt) return fx::arg::Dtype{*dt};
    NPU_TRY(droppable(dt));
    Result<fx::Layout> l = layout(value);
    if (l) return fx::arg::Layout{*l};
    NPU_TRY(droppable(l));
    Result<fx::Device> d = device(value);
    if (d) return fx::arg::Device{std::move(*d)};
    NPU_TRY(droppable(d));
    Result<fx::MemoryFormat> m = memory_format(value);
    if (m) return fx::arg::MemoryFormat{*m};
    NPU_TRY(droppable(m));
  }
  return fx::arg::Value{new_handle(value)};
}

// Tries whole-list readings in turn: names, symbolic integers in place of names, bools, ints,
// floats, symbolic integers. Each attempt starts again at the first item with its own vector, so
// the part gathered by a failed attempt never reaches the result.
Result<fx::Argument> Reader::list_argument(PyObject* list) {
  // This asks the object for its length, which a list subclass can override with `__len__`; the
  // capacities below use the list's real size instead.
  const Py_ssize_t length = PyObject_Size(list);
  if (length < 0) return base::Unexpected(python_failure());
  if (length == 0) return fx::arg::EmptyList{};

  {
    Quiet quiet(*this);
    NodeNames names(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    Result<void> named = for_each_list_item(list, [&](PyObject* item) -> Result<void> {
      names.add(NPU_TRY(node_name(item)));
      return {};
    });
    // All items are nodes or None. If every one also reads as a symbolic integer the list becomes
    // a VecSym; a single item that does not brings back the names gathered before, so [a, b] with
    // only a computing a SymInt stays a NodeList.
    if (named) {
      // Nodes that compute symbolic integers read as the integers.
      std::vector<fx::SymExpr> syms;
      syms.reserve(names.size());
      Result<void> symbolic = for_each_list_item(list, [&](PyObject* item) -> Result<void> {
        syms.push_back(NPU_TRY(sym_expr(item)));
        return {};
      });
      if (symbolic) return fx::arg::VecSym{std::move(syms)};
      NPU_TRY(droppable(symbolic));
      return std::move(names).finish<fx::arg::NodeList, fx::arg::NoneList, fx::arg::OptionalNodeList>();
    }
    NPU_TRY(droppable(named));

    // Bools come before ints for the same reason as in `argument`: [True, False] should stay a
    // list of bools.
    std::vector<bool> bools;
    Result<void> all_bools = for_each_list_item(list, [&](PyObject* item) -> Result<void> {
      bools.push_back(NPU_TRY(boolean(item)));
      return {};
    });
    if (all_bools) return fx::arg::VecBool{std::move(bools)};
    // Ints come before floats, so that [1, 2] keeps its integers.
    std::vector<std::int64_t> ints;
    ints.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    Result<void> all_ints = for_each_list_item(list, [&](PyObject* item) -> Result<void> {
      ints.push_back(NPU_TRY(i64(item)));
      return {};
    });
    if (all_ints) return fx::arg::VecInt{std::move(ints)};
    NPU_TRY(droppable(all_ints));
    std::vector<double> floats;
    Result<void> all_floats = for_each_list_item(list, [&](PyObject* item) -> Result<void> {
      floats.push_back(NPU_TRY(f64(item)));
      return {};
    });
    if (all_floats) return fx::arg::VecFloat{std::move(floats)};
    NPU_TRY(droppable(all_floats));
    // Reached when some item is neither a node nor None. `sym_expr` takes plain ints as well as
    // torch.SymInt objects, so a list that mixes the two can still be read here.
    std::vector<fx::SymExpr> syms;
    Result<void> all_syms = for_each_list_item(list, [&](PyObject* item) -> Result<void> {
      syms.push_back(NPU_TRY(sym_expr(item)));
      return {};
    });
    if (all_syms) return fx::arg::VecSym{std::move(syms)};
    NPU_TRY(droppable(all_syms));
  }
  return base::Unexpected(type_error([&] {
    return "PyList, but none of EmptyList, NodeList, OptionalNodeList, NoneList, VecBool, VecInt, VecFloat, "
           "VecSymExpr: " +
           repr(list);
  }));
}

// Compares the class's module with "torch" and its name with `name`. Plain types are answered from
// the type object without running Python code; the attribute reads at the end serve the other
// objects and also produce the proper Python error when a part is missing.
Result<bool> Reader::is_torch_type(PyObject* value, const PyRef& name) {
  if (PyTypeObject* type = plain_type(value)) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
      // A built-in type's module and name are the parts of its C name.
      const std::string_view full(type->tp_name);
      // Splits at the last dot: "torch.dtype" gives "torch" and "dtype", "torch.foo.dtype" gives
      // the module "torch.foo" and does not match, and "int" without a dot belongs to builtins.
      const std::size_t dot = full.rfind('.');
      const std::string_view module =
          dot == std::string_view::npos ? std::string_view("builtins") : full.substr(0, dot);
      const std::string_view type_name = dot == std::string_view::npos ? full : full.substr(dot + 1);
      Py_ssize_t size = 0;
      const char* wanted = PyUnicode_AsUTF8AndSize(name.get(), &size);
      if (wanted == nullptr) return base::Unexpected(python_failure());
      return module == "torch" && type_name == std::string_view(wanted, static_cast<std::size_t>(size));
    }
    // The reference is borrowed, and a null may also be a failed lookup, which is why the
    // exception is checked further down.
    PyObject* module = PyDict_GetItemWithError(type->tp_dict, n.module_.get());
    if (module != nullptr && PyUnicode_Check(module)) {
      PyObject* type_name = reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
      return same(module, n.torch) && same(type_name, name);
    }
    if (PyErr_Occurred()) return base::Unexpected(python_failure());
    // No module or not a str: the reads below fail as they should.
  }
  // Reads `__class__` through the object, which may answer with another class than its real type.
  // Both texts must be str before they are compared.
  LockedRef cls = NPU_TRY(attr(value, n.class_));
  LockedRef module = NPU_TRY(attr(cls.get(), n.module_));
  NPU_TRY(str(module.get()));
  LockedRef type_name = NPU_TRY(attr(cls.get(), n.name_));
  NPU_TRY(str(type_name.get()));
  return same(module.get(), n.torch) && same(type_name.get(), name);
}

// A cache hit may skip the type check because objects enter the cache only after passing it.
// Otherwise the class is checked before the text, so an object of another class whose repr happens
// to be "torch.float32" is still refused.
Result<fx::Dtype> Reader::dtype(PyObject* value) {
  if (auto known = NPU_TRY(known_enum(value, dtype_cache))) return *known;
  if (!NPU_TRY(is_torch_type(value, n.dtype)))
    return base::Unexpected(type_error([&] { return "Not a torch.dtype type, " + repr(value); }));
  if (auto dtype = NPU_TRY(enum_by_repr(value, kDtypes, dtype_cache))) return *dtype;
  return base::Unexpected(type_error([&] { return "Unknown type of tensor, " + repr(value); }));
}

// Takes the same steps as `dtype`, with its own table and cache.
Result<fx::MemoryFormat> Reader::memory_format(PyObject* value) {
  if (auto known = NPU_TRY(known_enum(value, memory_format_cache))) return *known;
  if (!NPU_TRY(is_torch_type(value, n.memory_format)))
    return base::Unexpected(type_error([&] { return "Not a torch.memory_format type, " + repr(value); }));
  if (auto format = NPU_TRY(enum_by_repr(value, kMemoryFormats, memory_format_cache))) return *format;
  return base::Unexpected(type_error([] { return "unsupported type ob memory format"; }));
}

// Follows `dtype` too; a layout missing from `kLayouts` is an error even though its class is
// right.
Result<fx::Layout> Reader::layout(PyObject* value) {
  if (auto known = NPU_TRY(known_enum(value, layout_cache))) return *known;
  if (!NPU_TRY(is_torch_type(value, n.layout)))
    return base::Unexpected(type_error([&] { return "Not a torch.layout type, " + repr(value); }));
  if (auto layout = NPU_TRY(enum_by_repr(value, kLayouts, layout_cache))) return *layout;
  return base::Unexpected(type_error([&] { return "Unknown tensor layout, " + repr(value); }));
}

// Reads the kind and the index from attributes and not from the repr, and uses no cache. For
// example "cuda:1" gives Cuda(1), and "cuda" without a number gives Cuda with no index.
Result<fx::Device> Reader::device(PyObject* value) {
  if (!NPU_TRY(is_torch_type(value, n.device)))
    return base::Unexpected(type_error([&] { return "Not a torch.device type, " + repr(value); }));
  LockedRef type = NPU_TRY(attr(value, n.type));
  const std::string type_text = NPU_TRY(text(type.get()));
  std::optional<std::uint64_t> index;
  // Two cases leave the index empty: the attribute cannot be read and that failure may be dropped,
  // or its value is not an int, as with None. An int that does not convert fails the whole read,
  // even before the device kind is looked at.
  LockedRef index_object = LockedRef::steal(get_attr(value, n.index));
  if (!index_object) {
    NPU_TRY(drop_failure());  // no index
  } else if (PyLong_Check(index_object.get())) {
    index = NPU_TRY(u64(index_object.get()));
  }
  if (type_text == "cpu") return fx::Device::Cpu{index};
  if (type_text == "cuda") return fx::Device::Cuda{index};
  if (type_text == "mps") return fx::Device::Mps{index};
  return base::Unexpected(type_error([&] { return "Unknown device type, " + repr(value); }));
}

}  // namespace npu::fx_reader::detail
