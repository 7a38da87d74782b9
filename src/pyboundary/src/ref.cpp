#include "npu/pyboundary/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace npu::pyboundary {
namespace {

// How many boundary entries of this thread hold the interpreter lock.
thread_local int lock_depth = 0;

// References dropped without the lock, released the next time it is taken.
// Never freed: drops may happen until the very end of the process.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> any{false};
};

PendingReleases& pending() {
  static PendingReleases* releases = new PendingReleases;
  return *releases;
}

void release_pending() noexcept {
  PendingReleases& p = pending();
  if (!p.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(p.mutex);
    objects.swap(p.objects);
    p.any.store(false, std::memory_order_release);
  }
  // Outside the mutex: a release may run finalizers that drop more references.
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace

void drop_reference(PyObject* object) noexcept {
  if (lock_depth > 0) {
    Py_DECREF(object);
    return;
  }
  PendingReleases& p = pending();
  std::lock_guard lock(p.mutex);
  try {
    p.objects.push_back(object);
  } catch (...) {
    // Out of memory: the object is leaked rather than released without the lock.
    return;
  }
  p.any.store(true, std::memory_order_release);
}

bool holds_gil() noexcept { return lock_depth > 0; }

std::size_t pending_releases() noexcept {
  PendingReleases& p = pending();
  std::lock_guard lock(p.mutex);
  return p.objects.size();
}

GilGuard::GilGuard() noexcept : state_(PyGILState_Ensure()) {
  ++lock_depth;
  release_pending();
}

GilGuard::~GilGuard() {
  --lock_depth;
  PyGILState_Release(state_);
}

namespace detail {

LockScope::LockScope() noexcept {
  ++lock_depth;
  release_pending();
}

LockScope::~LockScope() { --lock_depth; }

}  // namespace detail
}  // namespace npu::pyboundary
