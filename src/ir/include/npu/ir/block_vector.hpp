// A sequence in fixed blocks of `kBlock` elements: appending never moves the
// elements already stored, and the blocks are small enough for the heap to
// reuse, where one large array would be fresh (page-faulted) memory each time
// a large graph grows. Random access is by position, as in a vector; an
// insertion or erasure in the middle shifts the elements after it.
//
// The operator group's ordered map keeps its entries in one of these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace npu::ir {

template <class T, std::size_t kBlock = 64>
class BlockVector {
  static_assert(kBlock > 0 && (kBlock & (kBlock - 1)) == 0, "the block size is a power of two");

  template <bool Const>
  class Iter {
    using Owner = std::conditional_t<Const, const BlockVector, BlockVector>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;
    Iter() = default;
    Iter(Owner* owner, std::size_t at) : owner_(owner), at_(at) {}
    operator Iter<true>() const  // NOLINT: implicit, as a container's iterators are
      requires(!Const)
    {
      return Iter<true>(owner_, at_);
    }
    reference operator*() const { return (*owner_)[at_]; }
    pointer operator->() const { return &(*owner_)[at_]; }
    reference operator[](difference_type n) const { return (*owner_)[at_ + static_cast<std::size_t>(n)]; }
    Iter& operator++() {
      ++at_;
      return *this;
    }
    Iter operator++(int) { return Iter(owner_, at_++); }
    Iter& operator--() {
      --at_;
      return *this;
    }
    Iter operator--(int) { return Iter(owner_, at_--); }
    Iter& operator+=(difference_type n) {
      at_ += static_cast<std::size_t>(n);
      return *this;
    }
    Iter& operator-=(difference_type n) {
      at_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator+(difference_type n, Iter it) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.at_ <=> b.at_; }
    std::size_t position() const { return at_; }

   private:
    Owner* owner_ = nullptr;
    std::size_t at_ = 0;
  };

 public:
  using value_type = T;
  using allocator_type = std::allocator<T>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  BlockVector() = default;
  explicit BlockVector(const allocator_type&) {}
  BlockVector(const BlockVector& other) {
    for (const T& value : other) emplace_back(value);
  }
  BlockVector(BlockVector&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {
    other.blocks_.clear();
  }
  BlockVector& operator=(const BlockVector& other) {
    if (this != &other) *this = BlockVector(other);
    return *this;
  }
  BlockVector& operator=(BlockVector&& other) noexcept {
    if (this != &other) {
      release();
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~BlockVector() { release(); }
  friend void swap(BlockVector& a, BlockVector& b) noexcept {
    a.blocks_.swap(b.blocks_);
    std::swap(a.size_, b.size_);
  }
  allocator_type get_allocator() const { return {}; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t max_size() const { return static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T); }
  std::size_t capacity() const { return blocks_.size() * kBlock; }

  T& operator[](std::size_t at) { return blocks_[at / kBlock][at % kBlock]; }
  const T& operator[](std::size_t at) const { return blocks_[at / kBlock][at % kBlock]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity()) blocks_.push_back(allocator_type().allocate(kBlock));
    T* slot = blocks_[size_ / kBlock] + size_ % kBlock;
    std::construct_at(slot, std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() {
    --size_;
    std::destroy_at(&(*this)[size_]);
  }
  // Inserts before `pos`, shifting the elements from there on.
  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const std::size_t at = pos.position();
    emplace_back(std::forward<Args>(args)...);
    std::rotate(begin() + static_cast<difference_type>(at), end() - 1, end());
    return begin() + static_cast<difference_type>(at);
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const std::size_t from = first.position();
    const std::size_t to = last.position();
    std::move(begin() + static_cast<difference_type>(to), end(), begin() + static_cast<difference_type>(from));
    for (std::size_t n = to - from; n > 0; --n) pop_back();
    return begin() + static_cast<difference_type>(from);
  }
  void clear() {
    while (size_ > 0) pop_back();
  }
  // Keeps the elements for which `keep(position, element)` holds, in their
  // order, in one pass: a dropped element is destroyed when it is met, a kept
  // one moves forward into the first free place, after which `moved(place,
  // element)` is told. When a callback throws, the elements not yet visited
  // are dropped too.
  template <class Keep, class Moved>
  void retain(Keep&& keep, Moved&& moved) {
    static_assert(std::is_nothrow_move_constructible_v<T>, "survivors move without a way back");
    std::size_t kept = 0;
    std::size_t at = 0;
    try {
      for (; at < size_; ++at) {
        T& element = (*this)[at];
        if (!keep(at, std::as_const(element))) {
          std::destroy_at(&element);
          continue;
        }
        if (kept != at) {
          T& place = (*this)[kept];
          std::construct_at(&place, std::move(element));
          std::destroy_at(&element);
          moved(kept, std::as_const(place));
        }
        ++kept;
      }
    } catch (...) {
      // [kept, at) are destroyed already; `at` itself is whole.
      for (; at < size_; ++at) std::destroy_at(&(*this)[at]);
      size_ = kept;
      throw;
    }
    size_ = kept;
  }
  // Moves every element, in order, to `take(T&&)` and frees each block once
  // its elements are taken, so that memory allocated meanwhile can reuse it;
  // the vector is left empty. When `take` throws, the elements not yet taken
  // are destroyed.
  template <class Take>
  void drain(Take&& take) {
    std::size_t at = 0;
    try {
      for (; at < size_; ++at) {
        T* slot = blocks_[at / kBlock] + at % kBlock;
        take(std::move(*slot));
        std::destroy_at(slot);
        if (at % kBlock == kBlock - 1) {
          allocator_type().deallocate(blocks_[at / kBlock], kBlock);
          blocks_[at / kBlock] = nullptr;
        }
      }
    } catch (...) {
      for (; at < size_; ++at) std::destroy_at(blocks_[at / kBlock] + at % kBlock);
      size_ = 0;
      release();
      throw;
    }
    size_ = 0;
    release();
  }
  // Frees the blocks past the last element.
  void shrink_to_fit() {
    const std::size_t used = (size_ + kBlock - 1) / kBlock;
    while (blocks_.size() > used) {
      allocator_type().deallocate(blocks_.back(), kBlock);
      blocks_.pop_back();
    }
    blocks_.shrink_to_fit();
  }

 private:
  void release() {
    clear();
    for (T* block : blocks_) {
      if (block != nullptr) allocator_type().deallocate(block, kBlock);
    }
    blocks_.clear();
  }

  std::vector<T*> blocks_;
  std::size_t size_ = 0;
};

}  // namespace npu::ir
