// SmallVec: a vector of trivially copyable values that keeps up to N of them
// in place and moves to the heap beyond that. For the short lists that
// records hold by the thousand (an operator's tensors): most never allocate.
//
// It has the std::vector members those lists use (iteration, indexing,
// front/back, push_back, emplace_back, pop_back, insert and erase of one
// element, clear, reserve, resize) and converts from and to std::vector.
// Debug, equality and JSON forms are a vector's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "npu/base/panic.hpp"

namespace npu::base {

template <class T, std::size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T> && N > 0, "a SmallVec holds trivially copyable values in place");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVec() noexcept {}
  SmallVec(std::initializer_list<T> items) { assign(items.begin(), items.size()); }
  SmallVec(const std::vector<T>& items) { assign(items.data(), items.size()); }  // NOLINT(google-explicit-constructor)
  template <class It>
    requires(!std::is_integral_v<It>)
  SmallVec(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  SmallVec(const SmallVec& other) { assign(other.data(), other.size_); }
  SmallVec(SmallVec&& other) noexcept { take(other); }
  SmallVec& operator=(const SmallVec& other) {
    if (this != &other) {
      size_ = 0;
      assign(other.data(), other.size_);
    }
    return *this;
  }
  SmallVec& operator=(SmallVec&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  SmallVec& operator=(std::initializer_list<T> items) {
    size_ = 0;
    assign(items.begin(), items.size());
    return *this;
  }
  ~SmallVec() { release(); }

  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT(google-explicit-constructor)

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return capacity_; }
  T* data() noexcept { return on_heap() ? heap_ : reinterpret_cast<T*>(local_); }
  const T* data() const noexcept { return on_heap() ? heap_ : reinterpret_cast<const T*>(local_); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  // Indexing checks its bound (a wrong index aborts, as at() does).
  T& operator[](size_type i) { return data()[checked(i)]; }
  const T& operator[](size_type i) const { return data()[checked(i)]; }
  T& at(size_type i) { return data()[checked(i)]; }
  const T& at(size_type i) const { return data()[checked(i)]; }
  T& front() { return data()[checked(0)]; }
  const T& front() const { return data()[checked(0)]; }
  T& back() { return data()[checked(size_ - 1)]; }
  const T& back() const { return data()[checked(size_ - 1)]; }

  void clear() noexcept { size_ = 0; }
  void reserve(size_type n) {
    if (n > capacity_) grow_to(n);
  }
  void resize(size_type n) { resize(n, T{}); }
  void resize(size_type n, const T& value) {
    reserve(n);
    if (n > size_) std::uninitialized_fill(data() + size_, data() + n, value);
    size_ = n;
  }
  void push_back(const T& value) {
    T copy = value;  // `value` may live in this list
    if (size_ == capacity_) grow_to(next_capacity());
    std::construct_at(data() + size_, copy);
    ++size_;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    push_back(T{std::forward<Args>(args)...});
    return back();
  }
  void pop_back() {
    (void)checked(size_ - 1);
    --size_;
  }
  iterator insert(const_iterator pos, const T& value) {
    const size_type at = offset(pos);
    T copy = value;
    if (size_ == capacity_) grow_to(next_capacity());
    T* d = data();
    std::memmove(static_cast<void*>(d + at + 1), d + at, (size_ - at) * sizeof(T));
    std::construct_at(d + at, copy);
    ++size_;
    return d + at;
  }
  iterator erase(const_iterator pos) {
    const size_type at = offset(pos);
    (void)checked(at);
    T* d = data();
    std::memmove(static_cast<void*>(d + at), d + at + 1, (size_ - at - 1) * sizeof(T));
    --size_;
    return d + at;
  }

  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallVec& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool on_heap() const noexcept { return capacity_ > N; }
  size_type checked(size_type i) const {
    if (i >= size_) index_out_of_bounds(size_, i);
    return i;
  }
  size_type offset(const_iterator pos) const {
    const const_iterator first = begin();
    if (pos < first || pos > end()) index_out_of_bounds(size_, static_cast<size_type>(pos - first));
    return static_cast<size_type>(pos - first);
  }
  size_type next_capacity() const {
    if (capacity_ > max_size() / 2) panic("capacity overflow");
    return 2 * capacity_;
  }
  static constexpr size_type max_size() { return static_cast<size_type>(-1) / (2 * sizeof(T)); }
  // Room for `n` (more than the capacity) on the heap, the values kept.
  void grow_to(size_type n) {
    if (n > max_size()) panic("capacity overflow");
    T* fresh = std::allocator<T>().allocate(n);
    if (size_ > 0) std::memcpy(static_cast<void*>(fresh), data(), size_ * sizeof(T));
    release();
    heap_ = fresh;
    capacity_ = n;
  }
  // Appends `n` values to an empty list.
  void assign(const T* items, size_type n) {
    reserve(n);
    if (n > 0) std::memcpy(static_cast<void*>(data()), items, n * sizeof(T));
    size_ = n;
  }
  // Takes the values of `other`, which becomes empty; this list holds no heap block.
  void take(SmallVec& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else if (size_ > 0) {
      std::memcpy(static_cast<void*>(local_), other.local_, size_ * sizeof(T));
    }
    other.size_ = 0;
    other.capacity_ = N;
  }
  void release() noexcept {
    if (on_heap()) std::allocator<T>().deallocate(heap_, capacity_);
    capacity_ = N;
  }

  size_type size_ = 0;
  size_type capacity_ = N;  // above N: the values are on the heap
  union {
    alignas(T) unsigned char local_[N * sizeof(T)];  // the values while there are at most N
    T* heap_;
  };
};

}  // namespace npu::base
