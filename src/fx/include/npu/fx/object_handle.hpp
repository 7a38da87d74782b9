// A counted reference to a Python object, held by the FX records.
//
// The records name Python objects without depending on the interpreter: a
// handle carries the object's address and the function that gives its one
// reference back. The FX reader makes every handle (its release function
// queues the drop when the interpreter lock is not held); the records only
// keep, move and drop them. Handles are move-only: adding a reference needs the
// interpreter lock, so it is the reader's business, never a copy's.
//
// Debug form: Py(0x7f3a5c2e1b40).
#pragma once

#include <cstdint>
#include <utility>

#include "npu/base/debug.hpp"

// The interpreter's object type, declared here as the interpreter declares it
// (`typedef struct _object PyObject`), so that handles are typed without its
// headers.
struct _object;

namespace npu::fx {

using PyObjectPtr = ::_object*;

class ObjectHandle {
 public:
  // Gives one reference back; runs when a non-empty handle is dropped.
  using Release = void (*)(PyObjectPtr object) noexcept;

  constexpr ObjectHandle() noexcept = default;
  // Takes over one reference to `object` (null makes an empty handle).
  ObjectHandle(PyObjectPtr object, Release release) noexcept
      : object_(object), release_(object == nullptr ? nullptr : release) {}

  ObjectHandle(const ObjectHandle&) = delete;
  ObjectHandle& operator=(const ObjectHandle&) = delete;
  ObjectHandle(ObjectHandle&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), release_(std::exchange(other.release_, nullptr)) {}
  ObjectHandle& operator=(ObjectHandle&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~ObjectHandle() { reset(); }

  PyObjectPtr get() const noexcept { return object_; }
  Release release_function() const noexcept { return release_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // The object's address, as the debug form shows it.
  std::uintptr_t address() const noexcept { return reinterpret_cast<std::uintptr_t>(object_); }

  // Gives the reference up to the caller, leaving the handle empty.
  [[nodiscard]] PyObjectPtr take() noexcept {
    release_ = nullptr;
    return std::exchange(object_, nullptr);
  }
  void reset() noexcept {
    if (PyObjectPtr object = std::exchange(object_, nullptr)) std::exchange(release_, nullptr)(object);
  }

  // Handles are equal when they name the same object.
  friend bool operator==(const ObjectHandle& a, const ObjectHandle& b) noexcept { return a.object_ == b.object_; }
  NPU_DEBUG_HOOK(ObjectHandle)

 private:
  PyObjectPtr object_ = nullptr;
  Release release_ = nullptr;
};

}  // namespace npu::fx
