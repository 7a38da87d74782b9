// Counted references to Python objects.
//
// A `PyRef` owns one reference. It may be dropped anywhere: with the
// interpreter lock held by this thread the reference is released at once,
// otherwise it is queued and released the next time the lock is taken through
// the boundary (a call from Python, a `GilGuard`). Taking a new reference
// (`borrow`, `clone`) needs the lock.
#pragma once

#include <cstddef>
#include <utility>

#include "npu/pyboundary/python.hpp"

namespace npu::pyboundary {

class PyRef {
 public:
  constexpr PyRef() noexcept = default;
  // Takes over a new reference; null stays empty.
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object (needs the interpreter lock).
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  // A new reference to None.
  static PyRef none() noexcept { return borrow(Py_None); }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Gives the reference up to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // Another reference to the same object (needs the interpreter lock).
  PyRef clone() const noexcept { return borrow(object_); }
  void reset() noexcept;

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// A counted reference for code that runs wholly with the interpreter lock
// held by this thread and drops its references before it returns: a drop is
// a plain decrement (a `PyRef` first asks whether this thread holds the lock,
// a thread-local read each time).
class LockedRef {
 public:
  constexpr LockedRef() noexcept = default;
  static LockedRef steal(PyObject* object) noexcept { return LockedRef(object); }
  static LockedRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return LockedRef(object);
  }
  LockedRef(const LockedRef&) = delete;
  LockedRef& operator=(const LockedRef&) = delete;
  LockedRef(LockedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  LockedRef& operator=(LockedRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~LockedRef() { reset(); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  LockedRef clone() const noexcept { return borrow(object_); }
  void reset() noexcept { Py_XDECREF(std::exchange(object_, nullptr)); }
  // The reference as a `PyRef`, for what keeps it past the read.
  PyRef share() && noexcept { return PyRef::steal(release()); }

 private:
  explicit LockedRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Releases one reference now when this thread holds the interpreter lock
// through the boundary, else queues it.
void drop_reference(PyObject* object) noexcept;

// Whether this thread runs inside the boundary with the interpreter lock.
bool holds_gil() noexcept;

// References queued by drops without the lock and not yet released.
std::size_t pending_releases() noexcept;

// Takes the interpreter lock for a thread that may not hold it (and releases
// the queued references); gives it back at the end of the scope.
class GilGuard {
 public:
  GilGuard() noexcept;
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

namespace detail {
// Marks this thread as holding the lock for the scope of one boundary entry
// (the lock is already held) and releases the queued references.
class LockScope {
 public:
  LockScope() noexcept;
  ~LockScope();
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
};
}  // namespace detail

inline void PyRef::reset() noexcept {
  if (PyObject* object = std::exchange(object_, nullptr)) drop_reference(object);
}

}  // namespace npu::pyboundary
