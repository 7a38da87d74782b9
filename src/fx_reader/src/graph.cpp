// Modules, graphs, nodes, targets, tensor metadata and parameter bytes.
#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/log.hpp"
#include "npu/fx_reader/handle.hpp"
#include "npu/fx_reader/reader.hpp"
#include "npu/pyboundary/convert.hpp"
#include "reader.hpp"

namespace npu::fx_reader::detail {
namespace {

// The bytes from the tensor's first element to the end of its storage. The
// product and the start are checked: a storage offset at or past the end of
// the storage (where a legal empty tensor may sit) gives an empty view at the
// storage's start instead of a length that wraps around.
fx::TensorBytes byte_view(std::uint64_t data, std::uint64_t element_size, std::uint64_t storage_offset,
                          std::uint64_t nbytes) {
  const std::optional<std::uint64_t> skip = base::checked_mul(element_size, storage_offset);
  if (!skip || *skip >= nbytes) return {data, 0};
  const std::optional<std::uint64_t> start = base::checked_add(data, *skip);
  if (!start) return {data, 0};
  return {*start, nbytes - *skip};
}

}  // namespace

template <class T>
Result<T> Reader::meta_field(Result<T> converted, std::string_view attribute) {
  // Exceptions that no lenient read drops (KeyboardInterrupt, MemoryError)
  // are no conversion failure: they pass unchanged.
  if (converted || quiet_ || !pyboundary::is_droppable(converted.error())) return converted;
  return base::Unexpected(pyboundary::python_error_with_cause(
      PyExc_TypeError, fmt::format("failed to extract field TensorMeta.{}", attribute), converted.error()));
}

Result<fx::GraphModule> Reader::graph_module(PyObject* gm) {
  fx::GraphModule out;
  LockedRef parameters = NPU_TRY(attr(gm, n.parameters));
  NPU_TRY(dict(parameters.get()));
  out.parameters = NPU_TRY(tensor_bytes(parameters.get()));
  LockedRef buffers = NPU_TRY(attr(gm, n.buffers));
  NPU_TRY(dict(buffers.get()));
  out.buffers = NPU_TRY(tensor_bytes(buffers.get()));
  LockedRef graph_object = NPU_TRY(attr(gm, n.graph));
  out.graph = NPU_TRY(graph(graph_object.get()));
  out.origin = new_handle(gm);
  return out;
}

Result<fx::TextMap<fx::TensorBytes>> Reader::tensor_bytes(PyObject* dict) {
  fx::TextMap<fx::TensorBytes> out;
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  pyboundary::DictItems items(dict);
  PyRef key, value;
  while (items.next(key, value)) {
    std::string name = NPU_TRY(text(key.get()));
    const std::uint64_t storage_offset = NPU_TRY(u64(NPU_TRY(call_method(value.get(), n.storage_offset)).get()));
    const std::uint64_t element_size = NPU_TRY(u64(NPU_TRY(call_method(value.get(), n.element_size)).get()));
    LockedRef storage = NPU_TRY(call_method(value.get(), n.untyped_storage));
    const std::uint64_t data = NPU_TRY(u64(NPU_TRY(call_method(storage.get(), n.data_ptr)).get()));
    const std::uint64_t nbytes = NPU_TRY(u64(NPU_TRY(call_method(storage.get(), n.nbytes)).get()));
    out.insert_or_assign(std::move(name), byte_view(data, element_size, storage_offset, nbytes));
  }
  return out;
}

Result<fx::Graph> Reader::graph(PyObject* graph) {
  fx::Graph out;
  LockedRef nodes = NPU_TRY(attr(graph, n.nodes));
  // The hint only sizes the first allocation, up to a cap.
  const Py_ssize_t hint = PyObject_LengthHint(nodes.get(), 0);
  if (hint < 0) NPU_TRY(drop_failure());
  out.named_nodes.reserve(reserved_entries(hint, kMaxReservedNodes));
  LockedRef iterator = NPU_TRY(iterate(nodes.get()));
  while (true) {
    LockedRef item = NPU_TRY(next(iterator.get()));
    if (!item) break;
    LockedRef name_object = NPU_TRY(attr(item.get(), n.name));
    std::string name = NPU_TRY(text(name_object.get()));
    // The record is read in place. A name met again keeps its first position
    // and takes the later node.
    auto [entry, inserted] = out.named_nodes.try_emplace(name);
    fx::Node& record = entry.value();
    if (!inserted) record = fx::Node{};
    record.name = std::move(name);
    NPU_TRY(fields_into(item.get(), record));
  }
  out.origin = new_handle(graph);
  return out;
}

Result<fx::Node> Reader::node(PyObject* node) {
  fx::Node out;
  NPU_TRY(node_into(node, out));
  return out;
}

Result<void> Reader::node_into(PyObject* node, fx::Node& out) {
  LockedRef name = NPU_TRY(attr(node, n.name));
  out.name = NPU_TRY(text(name.get()));
  return fields_into(node, out);
}

Result<void> Reader::fields_into(PyObject* node, fx::Node& out) {
  LockedRef op_object = NPU_TRY(attr(node, n.op));
  out.op = NPU_TRY(op(op_object.get()));
  LockedRef target_object = NPU_TRY(attr(node, n.target));
  out.target = NPU_TRY(target(target_object.get()));

  LockedRef args = NPU_TRY(attr(node, n.args));
  if (PyUnicode_Check(args.get()))
    return base::Unexpected(type_error([] { return "Can't extract `str` to `Vec`"; }));
  if (!PySequence_Check(args.get())) return base::Unexpected(conversion_failure(args.get(), "Sequence"));
  if (PyTuple_Check(args.get()) && Py_TYPE(args.get())->tp_iter == PyTuple_Type.tp_iter) {
    // A tuple iterated by the tuple's own iterator: read by index.
    const Py_ssize_t size = PyTuple_GET_SIZE(args.get());
    out.args.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) out.args.push_back(NPU_TRY(argument(PyTuple_GET_ITEM(args.get(), i))));
  } else {
    // The length only sizes the list, up to a cap.
    const Py_ssize_t size = PySequence_Size(args.get());
    if (size < 0) NPU_TRY(drop_failure());
    out.args.reserve(reserved_entries(size));
    LockedRef iterator = NPU_TRY(iterate(args.get()));
    while (true) {
      LockedRef item = NPU_TRY(next(iterator.get()));
      if (!item) break;
      out.args.push_back(NPU_TRY(argument(item.get())));
    }
  }

  LockedRef kwargs = NPU_TRY(attr(node, n.kwargs));
  NPU_TRY(dict(kwargs.get()));
  if (PyDict_GET_SIZE(kwargs.get()) > 0) {
    out.kwargs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(kwargs.get())));
    pyboundary::DictItems items(kwargs.get());
    PyRef key, value;
    while (items.next(key, value)) {
      std::string key_text = NPU_TRY(text(key.get()));
      out.kwargs.insert_or_assign(std::move(key_text), NPU_TRY(argument(value.get())));
    }
  }

  LockedRef stack_trace = NPU_TRY(attr(node, n.stack_trace));
  if (stack_trace.get() != Py_None) out.stack_trace = to_handle(std::move(stack_trace).share());

  if (LockedRef meta = LockedRef::steal(get_attr(node, n.meta))) {
    if (LockedRef item = LockedRef::steal(PyObject_GetItem(meta.get(), n.tensor_meta.get()))) {
      Result<std::vector<fx::TensorMeta>> tensor_meta = [&] {
        Quiet quiet(*this);
        return tensor_meta_list(item.get());
      }();
      if (tensor_meta) {
        out.tensor_meta = std::move(*tensor_meta);
      } else {
        NPU_TRY(droppable(tensor_meta));
        NPU_LOG_DEBUG(kLogTarget, "Failed to extract tensor_meta, probably it is gm before 'shape_prop' called.");
      }
    } else {
      NPU_TRY(drop_failure());  // no "tensor_meta" entry
    }
    if (options_.keep_meta) {
      out.meta = NPU_TRY(meta_map(meta.get()));
    } else {
      // Checked as the map's read checks it; nothing kept. Reading a key's
      // text runs no Python code, so the dict cannot change under the walk
      // and its keys stay alive without references of their own.
      NPU_TRY(dict(meta.get()));
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(meta.get(), &position, &key, &value) != 0) NPU_TRY(utf8(key));
    }
  } else {
    NPU_TRY(drop_failure());  // no metadata at all
  }

  LockedRef users = NPU_TRY(attr(node, n.users));
  // The keys of a plain dict iterate as the dict itself does.
  LockedRef keys = PyDict_CheckExact(users.get()) ? users.clone() : NPU_TRY(call_method(users.get(), n.keys));
  out.users.reserve(PyDict_CheckExact(users.get()) ? static_cast<std::size_t>(PyDict_GET_SIZE(users.get())) : 0);
  LockedRef iterator = NPU_TRY(iterate(keys.get()));
  while (true) {
    LockedRef user = NPU_TRY(next(iterator.get()));
    if (!user) break;
    LockedRef user_name = NPU_TRY(attr(user.get(), n.name));
    out.users.push_back(NPU_TRY(text(user_name.get())));
  }

  out.origin = new_handle(node);
  return {};
}

Result<fx::TextMap<fx::ObjectHandle>> Reader::meta_map(PyObject* meta) {
  NPU_TRY(dict(meta));
  fx::TextMap<fx::ObjectHandle> out;
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(meta)));
  pyboundary::DictItems items(meta);
  PyRef key, value;
  while (items.next(key, value)) {
    std::string key_text = NPU_TRY(text(key.get()));
    out.insert_or_assign(std::move(key_text), to_handle(std::move(value)));
  }
  return out;
}

Result<fx::TextMap<fx::ObjectHandle>> Reader::node_meta(PyObject* node) {
  LockedRef meta = LockedRef::steal(get_attr(node, n.meta));
  if (!meta) {
    NPU_TRY(drop_failure());  // no metadata at all
    return fx::TextMap<fx::ObjectHandle>{};
  }
  return meta_map(meta.get());
}

Result<fx::Op> Reader::op(PyObject* op) {
  // The texts FX writes are literals, interned: found by identity.
  for (std::size_t i = 0; i < n.op_texts.size(); ++i)
    if (op == n.op_texts[i].get()) return static_cast<fx::Op>(i);
  const std::string op_text = NPU_TRY(text(op));
  if (std::optional<fx::Op> kind = fx::op_from_text(op_text)) return *kind;
  return base::Unexpected(type_error([&] { return "unsupported op type, " + op_text; }));
}

Result<fx::Target> Reader::target(PyObject* target) {
  ClassName cls = NPU_TRY(class_name(target));
  if (cls.is(n.str_)) return fx::target::Str{NPU_TRY(text(target))};
  if (cls.is(n.builtin_function_or_method)) {
    LockedRef name = NPU_TRY(attr(target, n.name_));
    return fx::BuiltinFn{NPU_TRY(text(name.get())), new_handle(target)};
  }
  if (cls.is(n.OpOverload)) {
    LockedRef name = NPU_TRY(attr(target, n.op_name));
    return fx::TorchOp{NPU_TRY(text(name.get())), new_handle(target)};
  }
  if (PyCallable_Check(target)) return fx::target::Callable{new_handle(target)};
  if (quiet_) return base::Unexpected(dropped());
  const std::string class_text = NPU_TRY(text(cls));
  return base::Unexpected(
      type_error([&] { return "Unsupported class of target, and not callable, cls: " + class_text; }));
}

Result<std::vector<fx::TensorMeta>> Reader::tensor_meta_list(PyObject* value) {
  ClassName cls = NPU_TRY(class_name(value));
  std::vector<fx::TensorMeta> out;
  if (cls.is(n.TensorMetadata)) {
    NPU_TRY(tensor_meta_into(value, out.emplace_back()));
    return out;
  }
  // An entry that cannot be read is left out.
  auto lenient = [&](PyObject* item) -> Result<void> {
    const bool report = base::log::current_sink_for(base::log::Level::Warn, kLogTarget) != nullptr;
    // Read in place; an entry that fails is taken off again.
    Result<void> meta = [&] {
      Quiet quiet(*this, !report);
      return tensor_meta_into(item, out.emplace_back());
    }();
    if (!meta) {
      out.pop_back();
      NPU_TRY(droppable(meta));
      NPU_LOG_WARN(kLogTarget, "Failed to extract TensorMeta with error {}", meta.error().message());
    }
    return {};
  };
  if (cls.is(n.list_) || cls.is(n.immutable_list)) {
    NPU_TRY(list(value));
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value)));
    NPU_TRY(for_each_list_item(value, lenient));
    return out;
  }
  if (cls.is(n.tuple_)) {
    NPU_TRY(tuple(value));
    out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(value)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) NPU_TRY(lenient(PyTuple_GET_ITEM(value, i)));
    return out;
  }
  if (quiet_) return base::Unexpected(dropped());
  const std::string class_text = NPU_TRY(text(cls));
  return base::Unexpected(type_error([&] { return "Unknown format of tensor meta: " + class_text; }));
}

namespace {

// TensorMetadata's fields in its order.
constexpr PyRef Names::*kMetaFields[] = {&Names::shape,  &Names::dtype,        &Names::requires_grad, &Names::stride,
                                         &Names::memory_format, &Names::is_quantized, &Names::qparams};
static_assert(std::size(kMetaFields) == 7);

// The type of collections.namedtuple's item getters, from the module as
// imported (no import runs, so no Python code), or null where it cannot be
// found (then no field is read by position).
LockedRef item_getter_type() {
  LockedRef name = LockedRef::steal(PyUnicode_FromString("_collections"));
  LockedRef module = name ? LockedRef::steal(PyImport_GetModule(name.get())) : LockedRef();
  PyObject* dict = module && PyModule_Check(module.get()) ? PyModule_GetDict(module.get()) : nullptr;
  LockedRef type = LockedRef::borrow(dict != nullptr ? PyDict_GetItemString(dict, "_tuplegetter") : nullptr);
  if (PyErr_Occurred()) PyErr_Clear();
  return type && PyType_Check(type.get()) ? std::move(type) : LockedRef();
}

// The position an item getter of collections.namedtuple takes (its
// `__reduce__` gives `(type, (position, doc))`), or -1 for any other object.
Py_ssize_t item_getter_position(PyObject* descriptor, const LockedRef& getter_type) {
  if (!getter_type || Py_TYPE(descriptor) != reinterpret_cast<PyTypeObject*>(getter_type.get())) return -1;
  LockedRef reduced = LockedRef::steal(PyObject_CallMethod(descriptor, "__reduce__", nullptr));
  Py_ssize_t position = -1;
  if (reduced && PyTuple_CheckExact(reduced.get()) && PyTuple_GET_SIZE(reduced.get()) == 2) {
    PyObject* state = PyTuple_GET_ITEM(reduced.get(), 1);
    if (PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) >= 1 && PyLong_CheckExact(PyTuple_GET_ITEM(state, 0)))
      position = PyLong_AsSsize_t(PyTuple_GET_ITEM(state, 0));
  }
  if (PyErr_Occurred()) PyErr_Clear();  // an answer we do not read: the attribute read decides
  return position < 0 ? -1 : position;
}

}  // namespace

const Reader::TupleFields& Reader::tuple_fields(PyTypeObject* type) {
  if (meta_fields_.type == type && meta_fields_.version == type->tp_version_tag &&
      PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
    return meta_fields_;
  TupleFields fields;
  fields.position.fill(-1);
  // The item getters are data descriptors: with the generic attribute read
  // they answer before any instance dict.
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    const LockedRef getter_type = item_getter_type();
    for (std::size_t i = 0; i < std::size(kMetaFields); ++i) {
      PyObject* found = _PyType_Lookup(type, (n.*kMetaFields[i]).get());
      if (found != nullptr) {
        LockedRef held = LockedRef::borrow(found);
        fields.position[i] = item_getter_position(held.get(), getter_type);
      }
    }
  }
  // The lookups give the type a version tag where it can have one; a type
  // without a valid tag is learnt again at every read.
  if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
    fields.type = type;
    fields.version = type->tp_version_tag;
  }
  meta_fields_ = fields;
  return meta_fields_;
}

Result<LockedRef> Reader::meta_item(PyObject* value, std::size_t i) {
  if (PyTuple_Check(value)) {
    const Py_ssize_t position = tuple_fields(Py_TYPE(value)).position[i];
    if (position >= 0 && position < PyTuple_GET_SIZE(value)) return LockedRef::borrow(PyTuple_GET_ITEM(value, position));
  }
  return attr(value, n.*kMetaFields[i]);
}

Result<fx::TensorMeta> Reader::tensor_meta(PyObject* value) {
  fx::TensorMeta out;
  NPU_TRY(tensor_meta_into(value, out));
  return out;
}

Result<void> Reader::tensor_meta_into(PyObject* value, fx::TensorMeta& out) {
  LockedRef shape = NPU_TRY(meta_item(value, 0));
  out.shape = NPU_TRY(meta_field(sym_exprs(shape.get()), "shape"));
  LockedRef dtype_object = NPU_TRY(meta_item(value, 1));
  out.dtype = NPU_TRY(meta_field(dtype(dtype_object.get()), "dtype"));
  LockedRef requires_grad = NPU_TRY(meta_item(value, 2));
  out.requires_grad = NPU_TRY(meta_field(boolean(requires_grad.get()), "requires_grad"));
  LockedRef stride = NPU_TRY(meta_item(value, 3));
  out.stride = NPU_TRY(meta_field(sym_exprs(stride.get()), "stride"));
  LockedRef format = NPU_TRY(meta_item(value, 4));
  if (format.get() != Py_None) out.memory_format = NPU_TRY(meta_field(memory_format(format.get()), "memory_format"));
  LockedRef is_quantized = NPU_TRY(meta_item(value, 5));
  out.is_quantized = NPU_TRY(meta_field(boolean(is_quantized.get()), "is_quantized"));
  LockedRef qparams = NPU_TRY(meta_item(value, 6));
  // An empty dict (nearly every tensor's) reads as the empty map `out` holds.
  if (PyDict_Check(qparams.get()) && PyDict_GET_SIZE(qparams.get()) == 0) return {};
  out.qparams = NPU_TRY(meta_field(
      [&]() -> Result<fx::TextMap<fx::ObjectHandle>> {
        NPU_TRY(dict(qparams.get()));
        fx::TextMap<fx::ObjectHandle> map;
        pyboundary::DictItems items(qparams.get());
        PyRef key, item;
        while (items.next(key, item)) {
          std::string key_text = NPU_TRY(text(key.get()));
          map.insert_or_assign(std::move(key_text), to_handle(std::move(item)));
        }
        return map;
      }(),
      "qparams"));
  return {};
}

}  // namespace npu::fx_reader::detail
