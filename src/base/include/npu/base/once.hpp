// Process-wide state, created once on first use, lock-free to read
// afterwards and never freed.
//
// `Once<T>`, the poisoning flavour: concurrent first users wait for the one
// initialisation; if it aborts (throws), the cell is poisoned and every later
// use aborts with "Once instance has previously been poisoned".
//
// `OnceCell<T>`, the retrying flavour: the initialiser runs without a lock
// (it may call back into Python, which can switch threads); a failure leaves
// the cell empty so the next use tries again, and when two first users race,
// the first value stored wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <source_location>
#include <utility>

#include "npu/base/error.hpp"
#include "npu/base/panic.hpp"

namespace npu::base {

[[noreturn]] void once_poisoned(std::source_location location);

template <class T>
class Once {
 public:
  constexpr Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class Init>
  const T& get_or_init(Init&& init, std::source_location location = std::source_location::current()) {
    if (state_.load(std::memory_order_acquire) == kReady) [[likely]]
      return *std::launder(reinterpret_cast<const T*>(storage_));
    return slow_init(std::forward<Init>(init), location);
  }

  // The value, when initialised.
  const T* get() const {
    if (state_.load(std::memory_order_acquire) != kReady) return nullptr;
    return std::launder(reinterpret_cast<const T*>(storage_));
  }
  bool poisoned() const { return state_.load(std::memory_order_acquire) == kPoisoned; }

 private:
  static constexpr std::uint8_t kEmpty = 0, kReady = 1, kPoisoned = 2;

  template <class Init>
  const T& slow_init(Init&& init, std::source_location location) {
    std::lock_guard lock(mutex_);
    switch (state_.load(std::memory_order_acquire)) {
      case kReady:
        return *std::launder(reinterpret_cast<const T*>(storage_));
      case kPoisoned:
        once_poisoned(location);
      default:
        break;
    }
    try {
      ::new (static_cast<void*>(storage_)) T(init());
    } catch (...) {
      state_.store(kPoisoned, std::memory_order_release);
      throw;
    }
    state_.store(kReady, std::memory_order_release);
    return *std::launder(reinterpret_cast<const T*>(storage_));
  }

  std::atomic<std::uint8_t> state_{kEmpty};
  std::mutex mutex_;
  alignas(T) unsigned char storage_[sizeof(T)];  // never destroyed
};

template <class T>
class OnceCell {
 public:
  constexpr OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  const T* get() const { return value_.load(std::memory_order_acquire); }

  // Returns the stored value, or runs `init` (returning Result<T>) and stores
  // its value; a failure is returned and leaves the cell empty.
  template <class Init>
  Result<const T*> get_or_try_init(Init&& init) {
    if (const T* v = get()) [[likely]]
      return v;
    Result<T> made = init();
    if (!made) return Unexpected(std::move(made).error());
    return set(std::move(*made));
  }

  // Stores `value` unless a value is there already; returns the stored one.
  const T* set(T value) {
    T* fresh = new T(std::move(value));
    const T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return expected;
  }

 private:
  std::atomic<const T*> value_{nullptr};  // never freed once stored
};

}  // namespace npu::base
