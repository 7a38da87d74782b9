// The reader's working state and its small Python helpers, shared by the
// reader's sources.
//
// A `Reader` runs one read. Attempts whose failures their caller drops run in
// a quiet scope: inside it no failure builds a message or fetches an exception
// object (an ordinary Python error is cleared, an own error is the one shared
// "dropped" report), which keeps the tried-and-dropped readings of every
// argument cheap. Only ordinary exceptions are ever dropped (see
// `pyboundary::is_ordinary_exception`): a KeyboardInterrupt or MemoryError
// raised inside an attempt or a lenient read is fetched and reaches the caller
// unchanged, so every caller that drops a failure first passes it through
// `droppable`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"
#include "npu/fx/sym_expr.hpp"
#include "npu/fx_reader/reader.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::fx_reader::detail {

using base::Result;
using pyboundary::PyRef;

// Every read runs on the calling thread with the interpreter lock held and
// drops its references before it returns, so its temporaries are
// `LockedRef`s. What outlives a read (the process-wide names, the handles in
// the records) is held otherwise.
using pyboundary::LockedRef;

// The Python strings the reader uses as attribute names, keys and class
// names, interned once per process.
struct Names {
  // Attributes and keys.
  PyRef class_, name_, module_, name, op_name, args, kwargs, meta, users, keys, op, target, stack_trace, nodes,
      graph, parameters, buffers, shape, dtype, requires_grad, stride, memory_format, is_quantized, qparams,
      storage_offset, element_size, untyped_storage, data_ptr, nbytes, node, expr, val, tensor_meta, type, index,
      int_method, str_method, repr, builtins, torch, layout, device, get;
  // Class names.
  PyRef int_, str_, list_, tuple_, float_, bool_, dict_, none_type, Node, SymInt, Add, Mul, Pow, One, Integer, Symbol,
      OpOverload, builtin_function_or_method, TensorMetadata, immutable_list;
  // The op texts of a node, interned, in the order of `fx::Op`.
  std::array<PyRef, 6> op_texts;
  // The descriptors of object's `__class__` and of type's `__name__` and
  // `__module__` (borrowed: built-in types live as long as the process).
  PyObject* object_class = nullptr;
  PyObject* type_name = nullptr;
  PyObject* type_module = nullptr;
};

Result<const Names*> names();

// The name of an object's class, as `__class__.__name__` reads it: the str
// read, or the name part of a built-in type's own name.
class ClassName {
 public:
  // Whether the name is `name` (an interned constant).
  bool is(const PyRef& name) const;

 private:
  friend class Reader;
  // The str: one of the interned constants (which live for the process), or
  // the read or a heap type's name, held by `owner_`.
  PyObject* object_ = nullptr;
  LockedRef owner_;
  std::string_view view_;  // the text, when there is no str
};

class Reader {
 public:
  explicit Reader(const Names& names, ReadOptions options = {}) : n(names), options_(options) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Names& n;

  // Failures inside a quiet scope are dropped by the code that opened it.
  class Quiet {
   public:
    explicit Quiet(Reader& r, bool quiet = true) : r_(r), saved_(r.quiet_) { r.quiet_ = quiet; }
    ~Quiet() { r_.quiet_ = saved_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    Reader& r_;
    bool saved_;
  };
  bool quiet() const { return quiet_; }

  // --- failures ---------------------------------------------------------------

  // The pending Python exception.
  base::Error python_failure(std::source_location location = std::source_location::current());
  // A TypeError whose text `message()` makes.
  template <class F>
  base::Error type_error(F&& message, std::source_location location = std::source_location::current()) {
    return error(PyExc_TypeError, std::forward<F>(message), location);
  }
  // An exception of `type` whose text `message()` makes.
  template <class F>
  base::Error error(PyObject* type, F&& message, std::source_location location = std::source_location::current()) {
    if (quiet_) return dropped();
    return pyboundary::python_error(type, std::forward<F>(message)(), location);
  }
  // The binding layer's TypeError for `object` where `target` is needed.
  base::Error conversion_failure(PyObject* object, std::string_view target,
                                 std::source_location location = std::source_location::current());
  // The reports of a quiet scope: one shared report without text.
  static base::Error dropped();
  // After a lenient read failed (its failure only sizes or defaults
  // something): drops an ordinary pending exception, or answers any other.
  static Result<void> drop_failure(std::source_location location = std::source_location::current());
  // Success when `attempt` succeeded or failed with a failure that may be
  // dropped; the failure itself when it must reach the caller.
  template <class T>
  static Result<void> droppable(const Result<T>& attempt) {
    if (attempt || pyboundary::is_droppable(attempt.error())) return {};
    return base::Unexpected(attempt.error());
  }

  // --- Python steps -----------------------------------------------------------

  Result<LockedRef> attr(PyObject* object, const PyRef& name);
  // The same read as PyObject_GetAttr: a new reference, or null with the
  // exception set.
  PyObject* get_attr(PyObject* object, const PyRef& name);
  // Reads the method and calls it without arguments.
  Result<LockedRef> call_method(PyObject* object, const PyRef& name);
  // Iterates with the iteration protocol: `next` gives the next item or an empty reference at the end.
  Result<LockedRef> iterate(PyObject* object);
  Result<LockedRef> next(PyObject* iterator);

  // Conversions.
  Result<std::string> text(PyObject* object);
  // The UTF-8 text of a str, held by the str; fails as `text` fails.
  Result<std::string_view> utf8(PyObject* object);
  // The str `object` checked to be a str (the object itself, borrowed).
  Result<PyObject*> str(PyObject* object);
  Result<bool> boolean(PyObject* object);
  Result<std::int64_t> i64(PyObject* object);
  Result<std::uint64_t> u64(PyObject* object);
  Result<double> f64(PyObject* object);
  Result<PyObject*> dict(PyObject* object);
  Result<PyObject*> tuple(PyObject* object);
  Result<PyObject*> list(PyObject* object);
  // The repr text, for messages.
  std::string repr(PyObject* object) { return pyboundary::repr_text(object); }

  // The class name of an object: `__class__.__name__`, a str.
  Result<ClassName> class_name(PyObject* object);
  Result<std::string> text(const ClassName& name);
  // Whether the str `text` is `name`.
  static bool same(PyObject* text, const PyRef& name) {
    return text == name.get() || PyUnicode_Compare(text, name.get()) == 0;
  }

  // --- readers ----------------------------------------------------------------

  Result<fx::GraphModule> graph_module(PyObject* gm);
  Result<fx::Graph> graph(PyObject* graph);
  Result<fx::Node> node(PyObject* node);
  // The same, filling `out` (a default record) in place.
  Result<void> node_into(PyObject* node, fx::Node& out);
  // The same but for the name, which `out` already holds.
  Result<void> fields_into(PyObject* node, fx::Node& out);
  Result<fx::TextMap<fx::TensorBytes>> tensor_bytes(PyObject* dict);
  // Every entry of a node's meta dict, unconverted; none without a meta attribute.
  Result<fx::TextMap<fx::ObjectHandle>> node_meta(PyObject* node);
  Result<fx::TextMap<fx::ObjectHandle>> meta_map(PyObject* meta);
  Result<fx::Op> op(PyObject* op);
  Result<fx::Target> target(PyObject* target);
  Result<std::vector<fx::TensorMeta>> tensor_meta_list(PyObject* value);
  Result<fx::TensorMeta> tensor_meta(PyObject* value);
  // The same, filling `out` (a default record) in place.
  Result<void> tensor_meta_into(PyObject* value, fx::TensorMeta& out);

  Result<fx::Argument> argument(PyObject* value);
  Result<std::optional<std::string>> node_name(PyObject* value);
  // The same with the class name of `value` already read.
  Result<std::optional<std::string>> node_name(PyObject* value, const ClassName& cls);
  Result<bool> is_torch_type(PyObject* value, const PyRef& name);
  Result<fx::Dtype> dtype(PyObject* value);
  Result<fx::Layout> layout(PyObject* value);
  Result<fx::Device> device(PyObject* value);
  Result<fx::MemoryFormat> memory_format(PyObject* value);

  Result<fx::SymExpr> sym_expr(PyObject* value);
  Result<fx::SymExpr> sym_expr(PyObject* value, const ClassName& cls);
  Result<fx::SymExpr> from_sympy(PyObject* expression);
  // A sequence of symbolic integers other than str.
  Result<std::vector<fx::SymExpr>> sym_exprs(PyObject* value);

 private:
  // The entry of `table` named by the repr text of `value` through
  // builtins.repr, read anew on every call; `cache` keeps what the
  // interpreter's own repr gave.
  template <class Cache, class E, std::size_t N>
  Result<std::optional<E>> enum_by_repr(PyObject* value, const std::array<std::pair<std::string_view, E>, N>& table,
                                        Cache& cache);
  // The entry `cache` kept for this very object, while builtins.repr is
  // the interpreter's own; none otherwise. It answers what the reading by
  // class and repr answers: only instances of built-in types are kept, and
  // neither their class nor its name and module can change.
  template <class Cache>
  Result<std::optional<typename Cache::Value>> known_enum(PyObject* value, const Cache& cache);
  // builtins.repr as the module in use holds it, and whether it is the
  // interpreter's own function.
  Result<std::pair<LockedRef, bool>> builtin_repr();
  // What the last `builtin_repr` found through the dicts alone (sys.modules,
  // then the plain builtins module's own dict), kept while neither dict has
  // changed since: a dict's version tag moves with every change to it, and
  // a module's dict is its own for life, so an unchanged pair of dicts (and
  // a module still of the plain module type) finds the same function again.
  // The function is borrowed: the unchanged dict holds it.
  struct ReprSeen {
    PyObject* modules = nullptr;
    std::uint64_t modules_version = 0;
    PyObject* module = nullptr;
    PyObject* dict = nullptr;
    std::uint64_t dict_version = 0;
    PyObject* function = nullptr;
    bool own = false;

    bool still_holds(PyObject* current_modules) const;
    void keep(PyObject* modules_dict, PyObject* builtins, PyObject* builtins_dict, PyObject* repr, bool is_own);
  };
  ReprSeen repr_seen_;
  Result<fx::SymExpr> binop(fx::SymExprOp op, fx::SymExpr left, fx::SymExpr right);
  // Adds `count` nodes to the work of the conversion being read, failing
  // beyond `kMaxSymExprNodes`.
  Result<void> count_sym_nodes(std::uint64_t count);
  Result<fx::Argument> list_argument(PyObject* list);
  Result<fx::Argument> tuple_argument(PyObject* tuple);
  Result<fx::Argument> other_argument(PyObject* value);
  // A conversion of the TensorMetadata attribute `attribute`: its failure
  // becomes "failed to extract field TensorMeta.<attribute>" with the failure
  // as its cause.
  template <class T>
  Result<T> meta_field(Result<T> converted, std::string_view attribute);

  // The object's type, when `object.__class__` and that type's `__name__`
  // and `__module__` are certain to be the type and its own name and module:
  // the object's attribute lookup is the generic one and finds object's own
  // `__class__`, and the metatype's finds type's own `__name__` and
  // `__module__`. Null when Python code could answer otherwise.
  PyTypeObject* plain_type(PyObject* object) const;
  // What `plain_type` answered for a type, valid while the type and its
  // metatype keep the version tags they had then.
  struct PlainVerdict {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyTypeObject* meta = nullptr;
    unsigned int meta_version = 0;
    bool plain = false;
  };
  // By type, one entry per slot.
  mutable std::array<PlainVerdict, 16> plain_verdicts_{};
  // The class name of a plain type's instances.
  ClassName plain_class_name(PyTypeObject* type) const;

  // The TensorMetadata field `i` of `value` (in the order of `kMetaFields`):
  // the tuple's item itself where its type finds the name to the tuple's own
  // item getter of a position inside the tuple, else the attribute read.
  Result<LockedRef> meta_item(PyObject* value, std::size_t i);

  // What a tuple type's fields read, learnt from its first instance: the
  // position each name's item getter takes, or -1 where the name finds
  // anything else. Valid while the type keeps its version tag (any change
  // to it or its bases gives it a new one).
  struct TupleFields {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    std::array<Py_ssize_t, 7> position{};
  };
  // The fields of `type`, learnt anew when it is not the one kept.
  const TupleFields& tuple_fields(PyTypeObject* type);
  TupleFields meta_fields_;

  // A data descriptor an attribute read found on a type with the generic
  // attribute read, or none (null: the read is the general one), valid while
  // the type keeps the version tag it had then. The descriptor is borrowed:
  // the type holds it while it keeps that tag.
  struct FoundAttribute {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* name = nullptr;
    PyObject* descriptor = nullptr;
  };
  // By type and name, one entry per slot.
  std::array<FoundAttribute, 64> found_attributes_{};

  ReadOptions options_;
  bool quiet_ = false;
  std::uint32_t sym_depth_ = 0;  // nesting of the sympy expression being read
  std::uint64_t sym_nodes_ = 0;  // nodes visited and built by that conversion so far
};

// The most entries a length reported by a Python object (`__len__`,
// `__length_hint__`) reserves: a length is a hint, the list grows past it as
// the items arrive.
inline constexpr std::size_t kMaxReservedEntries = 4096;

// The most records a graph's reported node count reserves: far above any
// real model's graph, so that a real graph's node records are allocated once
// at their final size (no growth that moves them and leaves up to half the
// list unused), while a length that lies reserves at most this many.
inline constexpr std::size_t kMaxReservedNodes = std::size_t{1} << 18;

// The entries to reserve for a reported length (a negative one is none), at
// most `cap`.
inline std::size_t reserved_entries(Py_ssize_t length, std::size_t cap = kMaxReservedEntries) {
  if (length <= 0) return 0;
  return static_cast<std::size_t>(length) < cap ? static_cast<std::size_t>(length) : cap;
}

// Calls `f(item)` for every item of a list, by position while the position
// is below both the list's current length and its length at the start.
template <class F>
Result<void> for_each_list_item(PyObject* list, F&& f) {
  const Py_ssize_t initial = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
    LockedRef item = LockedRef::borrow(PyList_GET_ITEM(list, i));
    NPU_TRY(f(item.get()));
  }
  return {};
}

}  // namespace npu::fx_reader::detail
