// The class CompiledGraph and the compiled-IR capsule.
#include "npu/compile_api/compiled_graph.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "npu/base/log.hpp"
#include "npu/base/once.hpp"
#include "npu/compiler/build_identity.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/native_class.hpp"

namespace npu::compile_api {
namespace {

namespace py = pyboundary;
using base::Result;
using compiler::CompiledIr;
using py::PyRef;

// Instances hold the value behind a pointer: the class machinery needs a
// value whose move cannot throw.
using Held = std::unique_ptr<const CompiledIr>;
using Class = py::NativeClass<Held>;

// The hash follows kCapsulePrefix in a capsule's name. make_compiled_ir_capsule writes it and
// extract_compiled_ir compares it, so both must take it from here.
std::string_view own_hash() { return compiler::build_identity().git_short_hash; }

// The value of a CompiledGraph method's object.
template <class F>
Result<PyRef> with_value(const py::Arguments& args, F&& body) {
  // The borrow lasts until `body` has returned, so `body` must not keep the reference it is given.
  Class::Borrow borrow(args.self());
  return std::forward<F>(body)(*borrow.get());
}

// The task count `count` of an EDF, None for every other IR.
template <std::uint64_t (lir::Edf::*Count)() const>
Result<PyRef> edf_count(const py::Arguments& args) {
  return with_value(args, [](const CompiledIr& value) -> Result<PyRef> {
    const auto* edf = value.ir.get_if<serial::NorvaneIr::Edf>();
    if (edf == nullptr) return PyRef::none();
    // Count is a template argument, so each instantiation is a plain function whose address fits
    // the `body` field of a constexpr FunctionSpec.
    return py::new_int((edf->value.*Count)());
  });
}

// The envelope is written straight into the bytes object.
Result<PyRef> serialize(const CompiledIr& value) {
  PyRef bytes;
  // write_bytes calls back with the size; the callback allocates a bytes object of that size and
  // lends its storage. The outer `bytes` keeps the object alive while it is filled, and drops it
  // if writing fails.
  auto written = value.ir.write_bytes([&](std::uint64_t size) -> Result<std::span<std::uint8_t>> {
    std::span<std::uint8_t> storage;
    bytes = NPU_TRY(py::new_bytes_for_writing(size, storage));
    return storage;
  });
  if (!written) {
    // A failure of the interpreter (no memory for the bytes) is its own.
    if (written.error().payload<py::PythonException>() != nullptr) return base::Unexpected(written.error());
    return base::Unexpected(
        py::runtime_error_message(base::Error(fmt::format("fail to serialize: {}", written.error().message()))));
  }
  return bytes;
}

constexpr py::FunctionSpec kIsEdf{
    .name = "is_edf",
    .doc = NPU_PY_SIGNATURE("is_edf($self)"),
    .body = [](const py::Arguments& args) -> Result<PyRef> {
      return with_value(args, [](const CompiledIr& value) -> Result<PyRef> {
        return py::new_bool(value.ir.is<serial::NorvaneIr::Edf>());
      });
    },
};
constexpr py::FunctionSpec kTaskNum{
    .name = "task_num",
    .doc = NPU_PY_SIGNATURE("task_num($self)"),
    .body = &edf_count<&lir::Edf::task_num>,
};
constexpr py::FunctionSpec kNpuTaskNum{
    .name = "npu_task_num",
    .doc = NPU_PY_SIGNATURE("npu_task_num($self)"),
    .body = &edf_count<&lir::Edf::npu_task_num>,
};
constexpr py::FunctionSpec kCpuTaskNum{
    .name = "cpu_task_num",
    .doc = NPU_PY_SIGNATURE("cpu_task_num($self)"),
    .body = &edf_count<&lir::Edf::cpu_task_num>,
};
constexpr py::FunctionSpec kSerialize{
    .name = "serialize",
    .doc = NPU_PY_SIGNATURE("serialize($self)"),
    .body = [](const py::Arguments& args) -> Result<PyRef> { return with_value(args, &serialize); },
};
constexpr py::Param kDeserializeParams[] = {{"bytes"}, {"tag"}};
constexpr py::FunctionSpec kDeserialize{
    .name = "deserialize",
    .doc = NPU_PY_SIGNATURE("deserialize(bytes, tag)"),
    .params = kDeserializeParams,
    .body = [](const py::Arguments& args) -> Result<PyRef> {
      const std::span<const std::uint8_t> bytes = NPU_TRY(py::extract_bytes(args[0], "bytes"));
      std::string tag = NPU_TRY(py::extract_str(args[1], "tag"));
      // A decoding failure becomes a runtime error here, while decode_ir_bytes in from_path.cpp
      // turns the same failure into a value error.
      auto ir = serial::NorvaneIr::from_bytes(bytes);
      if (!ir)
        return base::Unexpected(
            py::runtime_error_message(base::Error(fmt::format("fail to deserialize: {}", ir.error().message()))));
      return create_compiled_graph(CompiledIr{std::move(*ir), std::move(tag)});
    },
};
constexpr py::FunctionSpec kEncapsulate{
    .name = "encapsulate",
    .doc = NPU_PY_SIGNATURE("encapsulate($self)"),
    .body = [](const py::Arguments& args) -> Result<PyRef> {
      // make_compiled_ir_capsule takes its argument by value, so the IR is copied here. The graph
      // stays usable, and each call gives a capsule with its own payload.
      return with_value(args, [](const CompiledIr& value) { return make_compiled_ir_capsule(value); });
    },
};

// The method table, in order; `deserialize` is static.
PyMethodDef* methods() {
  // Static because CPython's method descriptors keep pointers to these entries while the class
  // lives. Seven methods plus the null entry that ends the list make 8.
  static std::array<PyMethodDef, 8> table = [] {
    std::array<PyMethodDef, 8> t{{
        py::method_def<kIsEdf>(),
        py::method_def<kTaskNum>(),
        py::method_def<kNpuTaskNum>(),
        py::method_def<kCpuTaskNum>(),
        py::method_def<kSerialize>(),
        py::method_def<kDeserialize>(),
        py::method_def<kEncapsulate>(),
        {nullptr, nullptr, 0, nullptr},
    }};
    // Counting from 0, `deserialize` is entry 5, after is_edf, the three counts and serialize.
    // Adding or moving an entry before it must change this index, or another method becomes
    // static.
    t[5].ml_flags |= METH_STATIC;
    return t;
  }();
  return table.data();
}

// --- the capsule ---------------------------------------------------------------

// What the capsule's pointer designates: the payload until it is taken, and
// the capsule's name.
struct CapsuleHolder {
  // Null once the payload is taken. Whoever exchanges the pointer out owns the payload, so
  // extraction and the destructor cannot both delete it.
  std::atomic<CompiledIr*> slot;
  // PyCapsule_New stores only the pointer to the name, so this string must live as long as the
  // capsule.
  std::string name;
};

// Runs when the capsule's last reference goes. No caller is there to receive an error, so a
// failure ends the process.
void destroy_capsule(PyObject* capsule) noexcept {
  try {
    const char* name = PyCapsule_GetName(capsule);
    auto* holder = static_cast<CapsuleHolder*>(PyCapsule_GetPointer(capsule, name));
    if (holder == nullptr) std::abort();
    // After a successful extract_compiled_ir the slot holds null, and deleting null does nothing.
    delete holder->slot.exchange(nullptr, std::memory_order_acq_rel);
    // The holder goes last: it contains the slot and the text behind `name`.
    delete holder;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "releasing a CompiledIr capsule failed: %s\n", failure.what());
    std::abort();
  } catch (...) {
    std::abort();
  }
}

// The interned method name, made once per process.
Result<PyObject*> encapsulate_name() {
  // The cell owns the reference; callers get a borrowed pointer and must not release it.
  static base::OnceCell<PyRef> cell;
  const PyRef* name = NPU_TRY(cell.get_or_try_init([]() -> Result<PyRef> {
    return py::check(PyUnicode_InternFromString("encapsulate"));
  }));
  return name->get();
}

}  // namespace

Result<PyObject*> compiled_graph_type() {
  static base::OnceCell<PyRef> cell;
  const PyRef* type = NPU_TRY(cell.get_or_try_init([]() -> Result<PyRef> {
    const std::array<PyType_Slot, 1> slots{{{Py_tp_methods, static_cast<void*>(methods())}}};
    // The class is not qualified by a module name. Created under a module
    // name (an unqualified one draws a DeprecationWarning, an import error
    // under -W error), which then goes again.
    PyRef created = NPU_TRY(Class::create_type("builtins.CompiledGraph", slots));
    auto* tp = reinterpret_cast<PyTypeObject*>(created.get());
    NPU_TRY(py::check_status(PyDict_DelItemString(tp->tp_dict, "__module__")));
    // tp_name is a bare pointer, so it needs text that outlives the class, as a string literal
    // does.
    tp->tp_name = "CompiledGraph";
    // CPython caches attribute lookups per type. After a direct change to tp_dict the caches must
    // be invalidated, or a stale `__module__` could still be found.
    PyType_Modified(tp);
    return created;
  }));
  return type->get();
}

Result<PyRef> create_compiled_graph(CompiledIr value) {
  PyObject* type = NPU_TRY(compiled_graph_type());
  // The value moves to the heap as const, so the methods can read the IR but not change it.
  return Class::new_instance(type, std::make_unique<const CompiledIr>(std::move(value)));
}

// Until PyCapsule_New succeeds the two unique_ptrs own payload and holder, so an early return
// frees both. Afterwards destroy_capsule is responsible for them, and both pointers are released.
Result<PyRef> make_compiled_ir_capsule(CompiledIr value) {
  auto holder = std::make_unique<CapsuleHolder>();
  holder->name = fmt::format("{}{}", kCapsulePrefix, own_hash());
  auto payload = std::make_unique<CompiledIr>(std::move(value));
  holder->slot.store(payload.get(), std::memory_order_release);
  PyRef capsule = NPU_TRY(py::check(PyCapsule_New(holder.get(), holder->name.c_str(), &destroy_capsule)));
  payload.release();
  holder.release();
  return capsule;
}

// Any object with an `encapsulate` method is let in; the capsule it returns is what gets checked.
// The payload is taken only after type, prefix, hash and destructor have passed.
Result<CompiledIr> extract_compiled_ir(PyObject* object) {
  PyObject* name = NPU_TRY(encapsulate_name());
  PyRef capsule = NPU_TRY(py::check(PyObject_CallMethodNoArgs(object, name)));
  if (!PyCapsule_CheckExact(capsule.get()))
    return base::Unexpected(py::conversion_error({}, capsule.get(), "PyCapsule"));
  const char* capsule_name = PyCapsule_GetName(capsule.get());
  if (capsule_name == nullptr) {
    // PyCapsule_GetName returns null both on an error and for a capsule without a name; only a
    // pending exception tells them apart.
    if (PyErr_Occurred() != nullptr) return base::Unexpected(py::fetch_error());
    return base::Unexpected(py::type_error("Capsule name is null"));
  }
  const std::string_view text(capsule_name);
  if (!text.starts_with(kCapsulePrefix)) return base::Unexpected(py::type_error("Unexpected capsule name"));
  const std::string_view hash = text.substr(kCapsulePrefix.size());
  // Called before the refusal below, so the log can show both hashes while the caller's error only
  // calls the name unexpected.
  check_capsule_version(hash);
  // Another build's payload is a record of that build: it is never read.
  // Nor is the pointer of a capsule that this library did not make.
  if (hash != own_hash() || PyCapsule_GetDestructor(capsule.get()) != &destroy_capsule)
    return base::Unexpected(py::type_error("Unexpected capsule name"));
  auto* holder = static_cast<CapsuleHolder*>(PyCapsule_GetPointer(capsule.get(), capsule_name));
  if (holder == nullptr) return base::Unexpected(py::fetch_error());
  // Taking the pointer and leaving null is one atomic step: of two callers holding the same
  // capsule, one gets the payload and the other the error below.
  std::unique_ptr<CompiledIr> payload(holder->slot.exchange(nullptr, std::memory_order_acq_rel));
  if (!payload) return base::Unexpected(py::python_error(PyExc_ValueError, "This capsule has been already used"));
  return std::move(*payload);
}

// Only logs; refusing the capsule is left to the caller. A hash seen a second time is not inserted
// again, so `first` stays false and no second warning appears.
void check_capsule_version(std::string_view hash) {
  const std::string_view own = own_hash();
  if (hash == own) return;
  // Every foreign hash already reported; never freed.
  static auto* reported = new std::set<std::string, std::less<>>();
  static auto* lock = new std::mutex();
  bool first = false;
  {
    // The lock covers only the set; the warning is logged after it is released.
    std::lock_guard guard(*lock);
    first = reported->emplace(hash).second;
  }
  if (first)
    NPU_LOG_WARN("norvane_compiler_ir", "CompiledIr capsule was made with a different compiler version: expected {}, got {}",
                 own, hash);
}

}  // namespace npu::compile_api
