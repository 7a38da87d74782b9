// Python classes whose instances each hold one native value.
//
//   using Class = NativeClass<Record>;
//   PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&call)}, {0, nullptr}};
//   PyRef type = NPU_TRY(Class::create_type("Record", slots));
//   PyRef object = NPU_TRY(Class::new_instance(type.get(), std::move(record)));
//
// The class is based on the plain object type, has no docstring and no
// constructor: calling it fails with TypeError "No constructor defined for
// <name>", so only native code makes instances. Slot functions read the value
// through a `Borrow`, which counts the shared borrows in progress with atomic
// operations. Releasing an instance destroys the value, then frees the object
// through the type's deallocation. Everything here needs the interpreter lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/module.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::pyboundary {

template <class T>
class NativeClass {
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  // The instance layout: the object header, the borrow counter, the value.
  struct Object {
    PyObject ob_base;
    std::atomic<std::uint32_t> borrows;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // A new class named `name` with the given slots (ending with {0, nullptr}
  // or not) and the deallocation and constructor slots of this template.
  static base::Result<PyRef> create_type(const char* name, std::span<const PyType_Slot> slots) {
    std::vector<PyType_Slot> all;
    for (const PyType_Slot& slot : slots)
      if (slot.slot != 0) all.push_back(slot);
    all.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
    all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
    all.push_back({0, nullptr});
    PyType_Spec spec{name, static_cast<int>(sizeof(Object)), 0, Py_TPFLAGS_DEFAULT, all.data()};
    return check(PyType_FromSpec(&spec));
  }

  // A new instance of `type` (made by `create_type`) holding `value`.
  static base::Result<PyRef> new_instance(PyObject* type, T value) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyRef object = NPU_TRY(check(tp->tp_alloc(tp, 0)));
    Object* self = reinterpret_cast<Object*>(object.get());
    ::new (static_cast<void*>(&self->borrows)) std::atomic<std::uint32_t>(0);
    ::new (static_cast<void*>(self->storage)) T(std::move(value));
    return object;
  }

  // A shared borrow of an instance's value for the scope.
  class Borrow {
   public:
    explicit Borrow(PyObject* self) noexcept : self_(reinterpret_cast<Object*>(self)) {
      self_->borrows.fetch_add(1, std::memory_order_acquire);
    }
    ~Borrow() { self_->borrows.fetch_sub(1, std::memory_order_release); }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(self_->storage)); }
    // Shared borrows of the value in progress, this one included.
    std::uint32_t count() const noexcept { return self_->borrows.load(std::memory_order_relaxed); }

   private:
    Object* self_;
  };

 private:
  static void dealloc(PyObject* object) noexcept {
    // The interpreter holds the lock here: references the value drops go at once.
    detail::LockScope scope;
    Object* self = reinterpret_cast<Object*>(object);
    std::launder(reinterpret_cast<T*>(self->storage))->~T();
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
  }
};

}  // namespace npu::pyboundary
