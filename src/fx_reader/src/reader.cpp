/*
 * Provides the groundwork for reading Python objects into fx values: the shared name strings,
 * failure handling, attribute and iteration steps, checked conversions and class names. Each
 * public function at the end gets the name table, makes a Reader and runs one read with it.
 * Failures travel as Result, and while quiet_ is set ordinary ones shrink to one shared error
 * without detail. Two caches keyed by type and version tag spare repeated type lookups. As
 * everything here works on live Python objects, the caller must hold the GIL.
 */
#include "reader.hpp"

#include <cstdint>
#include <utility>

#include "npu/base/once.hpp"
#include "npu/fx_reader/reader.hpp"

namespace npu::fx_reader {
namespace detail {
namespace {

struct NameEntry {
  PyRef Names::*member;
  const char* text;
};

// names() fills its string members from this table alone, so a member without an entry would stay
// an empty reference. Member and text may differ: `parameters` is read as "_parameters" and
// `op_name` as "_name".
constexpr NameEntry kNames[] = {
    {&Names::class_, "__class__"},
    {&Names::name_, "__name__"},
    {&Names::module_, "__module__"},
    {&Names::name, "name"},
    {&Names::op_name, "_name"},
    {&Names::args, "args"},
    {&Names::kwargs, "kwargs"},
    {&Names::meta, "meta"},
    {&Names::users, "users"},
    {&Names::keys, "keys"},
    {&Names::op, "op"},
    {&Names::target, "target"},
    {&Names::stack_trace, "stack_trace"},
    {&Names::nodes, "nodes"},
    {&Names::graph, "graph"},
    {&Names::parameters, "_parameters"},
    {&Names::buffers, "_buffers"},
    {&Names::shape, "shape"},
    {&Names::dtype, "dtype"},
    {&Names::requires_grad, "requires_grad"},
    {&Names::stride, "stride"},
    {&Names::memory_format, "memory_format"},
    {&Names::is_quantized, "is_quantized"},
    {&Names::qparams, "qparams"},
    {&Names::storage_offset, "storage_offset"},
    {&Names::element_size, "element_size"},
    {&Names::untyped_storage, "untyped_storage"},
    {&Names::data_ptr, "data_ptr"},
    {&Names::nbytes, "nbytes"},
    {&Names::node, "node"},
    {&Names::expr, "expr"},
    {&Names::val, "val"},
    {&Names::tensor_meta, "tensor_meta"},
    {&Names::type, "type"},
    {&Names::index, "index"},
    {&Names::int_method, "__int__"},
    {&Names::str_method, "__str__"},
    {&Names::repr, "repr"},
    {&Names::builtins, "builtins"},
    {&Names::torch, "torch"},
    {&Names::layout, "layout"},
    {&Names::device, "device"},
    {&Names::get, "get"},
    {&Names::int_, "int"},
    {&Names::str_, "str"},
    {&Names::list_, "list"},
    {&Names::tuple_, "tuple"},
    {&Names::float_, "float"},
    {&Names::bool_, "bool"},
    {&Names::dict_, "dict"},
    {&Names::none_type, "NoneType"},
    {&Names::Node, "Node"},
    {&Names::SymInt, "SymInt"},
    {&Names::Add, "Add"},
    {&Names::Mul, "Mul"},
    {&Names::Pow, "Pow"},
    {&Names::One, "One"},
    {&Names::Integer, "Integer"},
    {&Names::Symbol, "Symbol"},
    {&Names::OpOverload, "OpOverload"},
    {&Names::builtin_function_or_method, "builtin_function_or_method"},
    {&Names::TensorMetadata, "TensorMetadata"},
    {&Names::immutable_list, "immutable_list"},
};

}  // namespace

// The table is built once and shared by the readers. The strings are interned so that names can
// mostly be compared by pointer.
Result<const Names*> names() {
  static base::OnceCell<Names> cell;
  return cell.get_or_try_init([]() -> Result<Names> {
    Names made;
    for (const NameEntry& entry : kNames)
      made.*entry.member = NPU_TRY(pyboundary::check(PyUnicode_InternFromString(entry.text)));
    // The index is the numeric value of fx::Op; Reader::op casts a matching index straight back to
    // the enum, so the two must stay in step.
    for (std::size_t i = 0; i < made.op_texts.size(); ++i) {
      const std::string_view text = fx::op_text(static_cast<fx::Op>(i));
      PyObject* str =
          NPU_TRY(pyboundary::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))))
              .release();
      // Interning may swap the pointer for an equal string that already exists, dropping the old
      // reference and giving one to the new. That is why the reference is released from its owner
      // before and taken back after.
      PyUnicode_InternInPlace(&str);
      made.op_texts[i] = PyRef::steal(str);
    }
    // These lookups return borrowed pointers and set no exception, hence the explicit null check.
    // plain_type compares against them to see whether a type still uses the built-in `__class__`,
    // `__name__` and `__module__`.
    made.object_class = _PyType_Lookup(&PyBaseObject_Type, made.class_.get());
    made.type_name = _PyType_Lookup(&PyType_Type, made.name_.get());
    made.type_module = _PyType_Lookup(&PyType_Type, made.module_.get());
    if (made.object_class == nullptr || made.type_name == nullptr || made.type_module == nullptr)
      base::panic("the interpreter's object and type attributes are missing");
    return made;
  });
}

// One error serves every dropped failure, so a quiet attempt that fails often does not build a
// message each time.
base::Error Reader::dropped() {
  static const base::Error error("dropped failure of an attempt");
  return error;
}

base::Error Reader::python_failure(std::source_location location) {
  // A quiet scope drops an ordinary exception (or a failure that set none)
  // without fetching it; any other is fetched to reach the caller.
  if (quiet_ && (PyErr_Occurred() == nullptr || pyboundary::clear_ordinary_exception())) return dropped();
  return pyboundary::fetch_error(location);
}

// For callers to whom a failure is an answer, such as a node without metadata. Unlike
// python_failure it ignores quiet_: an ordinary exception is cleared and counts as success, any
// other is returned as an error.
Result<void> Reader::drop_failure(std::source_location location) {
  if (PyErr_Occurred() == nullptr || pyboundary::clear_ordinary_exception()) return {};
  return base::Unexpected(pyboundary::fetch_error(location));
}

// The quiet check comes first so that no message is built for an error about to be dropped. No
// Python exception needs to be set here.
base::Error Reader::conversion_failure(PyObject* object, std::string_view target, std::source_location location) {
  if (quiet_) return dropped();
  return pyboundary::conversion_error({}, object, target, location);
}

// Returns a new reference, or null with the Python exception still set, so a caller can choose
// between attr's error and drop_failure.
PyObject* Reader::get_attr(PyObject* object, const PyRef& name) {
  // The generic attribute read first asks the type (its MRO) for the name,
  // and a data descriptor found there answers alone, whatever the
  // instance's dict holds. What the type finds stays the same while it keeps
  // its version tag (tags are never reused, and every change to a type or
  // its bases takes its tag away), so a data descriptor found once is called
  // straight away, held for the call as the generic read holds it.
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_getattro == PyObject_GenericGetAttr && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
    // The shifts remove low bits that alignment makes alike. Two pairs may still share a slot;
    // since type, version and name are all compared, a collision only costs a new lookup.
    const std::uintptr_t key =
        (reinterpret_cast<std::uintptr_t>(type) >> 4) ^ (reinterpret_cast<std::uintptr_t>(name.get()) >> 3);
    FoundAttribute& found = found_attributes_[key % found_attributes_.size()];
    if (found.type != type || found.version != type->tp_version_tag || found.name != name.get()) {
      PyObject* descriptor = _PyType_Lookup(type, name.get());
      // The lookup may have given the type a fresh tag or left it without one. Without a valid tag
      // nothing would reveal a later change to the type, so the result is not kept.
      if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return PyObject_GetAttr(object, name.get());
      const bool data = descriptor != nullptr && Py_TYPE(descriptor)->tp_descr_get != nullptr &&
                        Py_TYPE(descriptor)->tp_descr_set != nullptr;
      // A null descriptor is worth keeping too: it records that this type has no data descriptor
      // of that name, so later reads skip the lookup and go to PyObject_GetAttr.
      found = {type, type->tp_version_tag, name.get(), data ? descriptor : nullptr};
    }
    if (found.descriptor != nullptr) {
      // The cache holds only a borrowed pointer. The getter may run Python code that changes the
      // type and frees the descriptor, so a reference is kept during the call.
      const LockedRef held = LockedRef::borrow(found.descriptor);
      return Py_TYPE(held.get())->tp_descr_get(held.get(), object, reinterpret_cast<PyObject*>(type));
    }
  }
  return PyObject_GetAttr(object, name.get());
}

Result<LockedRef> Reader::attr(PyObject* object, const PyRef& name) {
  PyObject* value = get_attr(object, name);
  if (value == nullptr) return base::Unexpected(python_failure());
  return LockedRef::steal(value);
}

Result<LockedRef> Reader::call_method(PyObject* object, const PyRef& name) {
  // Reads the attribute and calls it, without making a bound method object
  // when the attribute is a plain method.
  PyObject* result = PyObject_CallMethodNoArgs(object, name.get());
  if (result == nullptr) return base::Unexpected(python_failure());
  return LockedRef::steal(result);
}

Result<LockedRef> Reader::iterate(PyObject* object) {
  PyObject* iterator = PyObject_GetIter(object);
  if (iterator == nullptr) return base::Unexpected(python_failure());
  return LockedRef::steal(iterator);
}

Result<LockedRef> Reader::next(PyObject* iterator) {
  // An iterator of the caller's may never end, and one written in C runs no
  // bytecode that would take a pending Ctrl-C: each step looks for it.
  if (PyErr_CheckSignals() < 0) return base::Unexpected(python_failure());
  PyObject* item = PyIter_Next(iterator);
  // A null item means either the end or an error, and only the pending exception tells them apart.
  // The end is returned as a success holding an empty reference, which callers test to leave their
  // loop.
  if (item == nullptr && PyErr_Occurred()) return base::Unexpected(python_failure());
  return LockedRef::steal(item);
}

Result<PyObject*> Reader::str(PyObject* object) {
  if (!PyUnicode_Check(object)) return base::Unexpected(conversion_failure(object, "PyString"));
  return object;
}

// The view points into a buffer owned by the string object, so it is valid only while that object
// lives; text() copies it. A string with a lone surrogate has no UTF-8 form and fails.
Result<std::string_view> Reader::utf8(PyObject* object) {
  if (!PyUnicode_Check(object)) return base::Unexpected(conversion_failure(object, "PyString"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return base::Unexpected(python_failure());
  return std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::string> Reader::text(PyObject* object) { return std::string(NPU_TRY(utf8(object))); }

// Accepts True and False alone: the integer 1 is refused, not read as true.
Result<bool> Reader::boolean(PyObject* object) {
  if (!PyBool_Check(object)) return base::Unexpected(conversion_failure(object, "PyBool"));
  return object == Py_True;
}

// Takes an int, or an object with `__index__`; a float such as 2.0 has none and fails. No
// exception may be pending on entry, or a real -1 would be taken for a failure.
Result<std::int64_t> Reader::i64(PyObject* object) {
  LockedRef index;
  if (!PyLong_Check(object)) {
    index = LockedRef::steal(PyNumber_Index(object));
    if (!index) return base::Unexpected(python_failure());
    // `index` owns the converted number and is declared outside the block so that it outlives the
    // conversion below.
    object = index.get();
  }
  const long long value = PyLong_AsLongLong(object);
  // -1 is both a value and the error mark. The int -1 comes back as -1, while 2**63 overflows,
  // sets an exception and fails.
  if (value == -1 && PyErr_Occurred()) return base::Unexpected(python_failure());
  return static_cast<std::int64_t>(value);
}

Result<std::uint64_t> Reader::u64(PyObject* object) {
  LockedRef index;
  if (!PyLong_Check(object)) {
    index = LockedRef::steal(PyNumber_Index(object));
    if (!index) return base::Unexpected(python_failure());
    object = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The largest value doubles as the error mark: 2**64 - 1 is returned, since no exception is set,
  // whereas -1 and 2**64 set one and fail.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return base::Unexpected(python_failure());
  return static_cast<std::uint64_t>(value);
}

// An exact float is read directly; anything else goes through Python's conversion, so the int 3
// gives 3.0. As with the integers, -1.0 is an error only with an exception set.
Result<double> Reader::f64(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return base::Unexpected(python_failure());
  return value;
}

// Returns the same borrowed pointer, with no new reference. Subclasses pass this check, as they do
// in tuple and list below.
Result<PyObject*> Reader::dict(PyObject* object) {
  if (!PyDict_Check(object)) return base::Unexpected(conversion_failure(object, "PyDict"));
  return object;
}

Result<PyObject*> Reader::tuple(PyObject* object) {
  if (!PyTuple_Check(object)) return base::Unexpected(conversion_failure(object, "PyTuple"));
  return object;
}

Result<PyObject*> Reader::list(PyObject* object) {
  if (!PyList_Check(object)) return base::Unexpected(conversion_failure(object, "PyList"));
  return object;
}

// `name` must be an interned string, as those in Names are: the early false below relies on it.
// The class name itself is either a Python string in object_ or, for a static type, C text in
// view_.
bool ClassName::is(const PyRef& name) const {
  if (object_ != nullptr) {
    if (object_ == name.get()) return true;
    // Two interned strings are equal only when they are one object.
    if (PyUnicode_CheckExact(object_) && PyUnicode_CHECK_INTERNED(object_)) return false;
    // Reached by a name that is not interned or belongs to a str subclass, where different objects
    // can still hold equal text.
    return PyUnicode_Compare(object_, name.get()) == 0;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);  // an ASCII constant: never fails
  return utf8 != nullptr && view_ == std::string_view(utf8, static_cast<std::size_t>(size));
}

// Returns the object's type if reading `__class__` and then the class's name would give the type's
// own answers, so class_name can skip those reads; otherwise null.
PyTypeObject* Reader::plain_type(PyObject* object) const {
  PyTypeObject* type = Py_TYPE(object);
  // Instances of these built-in types (none has subclasses here) are plain.
  if (PyLong_CheckExact(object) || PyUnicode_CheckExact(object) || PyTuple_CheckExact(object) ||
      PyList_CheckExact(object) || PyFloat_CheckExact(object) || PyBool_Check(object) || PyDict_CheckExact(object) ||
      object == Py_None)
    return type;
  // The answer depends on the type's and its metatype's attribute reads and
  // MRO lookups alone, which stay the same while both keep their version
  // tags; the metatype is compared too (a class's `__class__` can be set).
  PyTypeObject* meta = Py_TYPE(type);
  // A function, not a stored flag, because the lookups below can assign a tag: a type untagged at
  // the first test may be tagged when the verdict is saved.
  const auto versioned = [&] {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && PyType_HasFeature(meta, Py_TPFLAGS_VALID_VERSION_TAG);
  };
  PlainVerdict& kept = plain_verdicts_[(reinterpret_cast<std::uintptr_t>(type) >> 4) % plain_verdicts_.size()];
  if (versioned() && kept.type == type && kept.version == type->tp_version_tag && kept.meta == meta &&
      kept.meta_version == meta->tp_version_tag)
    return kept.plain ? type : nullptr;
  // A class that defines its own `__class__` property fails the second test, since the lookup
  // finds that property instead of object's. A metaclass other than type passes only if it leaves
  // attribute reading, `__name__` and `__module__` as type has them.
  const bool plain =
      type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, n.class_.get()) == n.object_class &&
      (meta == &PyType_Type ||
       (meta->tp_getattro == PyType_Type.tp_getattro && _PyType_Lookup(meta, n.name_.get()) == n.type_name &&
        _PyType_Lookup(meta, n.module_.get()) == n.type_module));
  // Negative verdicts are kept as well. Without valid tags on both types the slot is left alone
  // and the question is worked out again next time.
  if (versioned()) kept = {type, type->tp_version_tag, meta, meta->tp_version_tag, plain};
  return plain ? type : nullptr;
}

namespace {

// What type's `__name__` gives for a type that is not a heap type: the part
// of its C name after the last dot.
std::string_view static_type_name(const PyTypeObject* type) {
  std::string_view name(type->tp_name);
  const std::size_t dot = name.rfind('.');
  // "collections.deque" gives "deque"; a name without a dot, such as "int", is returned whole.
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

// Call it only with a type that plain_type returned: it reads the name from the type structure and
// would miss an overridden `__class__` or `__name__`.
ClassName Reader::plain_class_name(PyTypeObject* type) const {
  ClassName out;
  // The most common built-in types by their interned names.
  const PyRef* known = type == &PyLong_Type      ? &n.int_
                       : type == &PyTuple_Type   ? &n.tuple_
                       : type == &PyUnicode_Type ? &n.str_
                       : type == &PyList_Type    ? &n.list_
                       : type == &PyFloat_Type   ? &n.float_
                       : type == &PyBool_Type    ? &n.bool_
                       : type == &PyDict_Type    ? &n.dict_
                       : type == Py_TYPE(Py_None) ? &n.none_type
                                                  : nullptr;
  if (known != nullptr) {
    // No reference is taken, as the name table keeps this string alive.
    out.object_ = known->get();
  } else if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    // Held: Python code run before the name is compared may rename the type.
    out.owner_ = LockedRef::borrow(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
    out.object_ = out.owner_.get();
  } else {
    out.view_ = static_type_name(type);
  }
  return out;
}

// The slow path asks Python as `object.__class__.__name__` would, so it may run the object's own
// code and fail. A `__name__` that is not a string is refused.
Result<ClassName> Reader::class_name(PyObject* object) {
  if (PyTypeObject* type = plain_type(object)) return plain_class_name(type);
  ClassName out;
  LockedRef cls = NPU_TRY(attr(object, n.class_));
  LockedRef name = NPU_TRY(attr(cls.get(), n.name_));
  NPU_TRY(str(name.get()));
  // The pointer is copied before the move empties `name`; owner_ then keeps the string alive for
  // as long as the ClassName.
  out.object_ = name.get();
  out.owner_ = std::move(name);
  return out;
}

Result<std::string> Reader::text(const ClassName& name) {
  if (name.object_ != nullptr) return text(name.object_);
  return std::string(name.view_);
}

}  // namespace detail

namespace {

using detail::Reader;

// Runs one read with a fresh reader.
template <class F>
auto read(F&& f, ReadOptions options = {}) -> decltype(f(std::declval<Reader&>())) {
  // If the name table cannot be made, its error is returned from here, so `f` must itself return a
  // Result.
  const detail::Names* names = NPU_TRY(detail::names());
  Reader reader(*names, options);
  return std::forward<F>(f)(reader);
}

}  // namespace

base::Result<fx::GraphModule> extract_graph_module(PyObject* gm) {
  return read([&](Reader& r) { return r.graph_module(gm); });
}
// The caller's options decide whether each node keeps its `meta` entries; with keep_meta off they
// are only checked.
base::Result<fx::Graph> extract_graph(PyObject* graph, ReadOptions options) {
  return read([&](Reader& r) { return r.graph(graph); }, options);
}
base::Result<fx::Node> extract_node(PyObject* node) {
  return read([&](Reader& r) { return r.node(node); });
}
// A node without a `meta` attribute gives an empty map, not an error.
base::Result<fx::TextMap<fx::ObjectHandle>> extract_node_meta(PyObject* node) {
  return read([&](Reader& r) { return r.node_meta(node); });
}
// Accepts a single TensorMetadata or a list or tuple of them. An unreadable entry in a sequence is
// normally left out with a warning, while an unreadable single value fails the call.
base::Result<std::vector<fx::TensorMeta>> extract_tensor_meta_list(PyObject* value) {
  return read([&](Reader& r) { return r.tensor_meta_list(value); });
}
base::Result<fx::TensorMeta> extract_tensor_meta(PyObject* value) {
  return read([&](Reader& r) { return r.tensor_meta(value); });
}
base::Result<fx::TextMap<fx::TensorBytes>> extract_tensor_bytes(PyObject* dict) {
  return read([&](Reader& r) -> base::Result<fx::TextMap<fx::TensorBytes>> {
    // tensor_bytes takes the dict's size without checking the type, so the check has to come
    // first.
    NPU_TRY(r.dict(dict));
    return r.tensor_bytes(dict);
  });
}
base::Result<fx::Op> extract_op(PyObject* op) {
  return read([&](Reader& r) { return r.op(op); });
}
base::Result<fx::Target> extract_target(PyObject* target) {
  return read([&](Reader& r) { return r.target(target); });
}
base::Result<fx::Argument> extract_argument(PyObject* value) {
  return read([&](Reader& r) { return r.argument(value); });
}
base::Result<std::optional<std::string>> extract_node_name(PyObject* value) {
  return read([&](Reader& r) { return r.node_name(value); });
}
base::Result<bool> is_torch_type(PyObject* value, std::string_view name) {
  return read([&](Reader& r) -> base::Result<bool> {
    // The reader takes a Python string, and `text` holds it until the check has returned.
    pyboundary::PyRef text = NPU_TRY(pyboundary::new_str(name));
    return r.is_torch_type(value, text);
  });
}
base::Result<fx::Dtype> extract_dtype(PyObject* value) {
  return read([&](Reader& r) { return r.dtype(value); });
}
base::Result<fx::Layout> extract_layout(PyObject* value) {
  return read([&](Reader& r) { return r.layout(value); });
}
base::Result<fx::Device> extract_device(PyObject* value) {
  return read([&](Reader& r) { return r.device(value); });
}
base::Result<fx::MemoryFormat> extract_memory_format(PyObject* value) {
  return read([&](Reader& r) { return r.memory_format(value); });
}
base::Result<fx::SymExpr> extract_sym_expr(PyObject* value) {
  return read([&](Reader& r) { return r.sym_expr(value); });
}
base::Result<fx::SymExpr> sym_expr_from_sympy(PyObject* expression) {
  return read([&](Reader& r) { return r.from_sympy(expression); });
}

}  // namespace npu::fx_reader
