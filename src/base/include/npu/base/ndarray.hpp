// N-dimensional arrays of dynamic rank.
//
//   NdView<T>        a read-only view over existing memory: sizes and element
//                    strides per axis, outermost first; copies nothing
//   NdViewMut<T>     the writable twin
//   NdArray<T>       an owned row-major array of the same shape
//
// Elements are reached through memcpy, so views over memory of any alignment
// (bytes adopted from a vector) read and write correctly. The views trust the
// memory they are given: the code that forms them checks the range first.
// A type whose storage patterns are not all values (it names them
// `checked_bits` and builds itself with `from_bits`, which refuses a pattern
// that is no value) is read through `from_bits`, so stored bytes never yield
// a value outside its range.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/base/panic.hpp"

namespace npu::base {

// Element types read from their stored bits through a checking `from_bits`.
template <class T>
concept CheckedStorage = requires(typename T::checked_bits bits) {
  { T::from_bits(bits) } -> std::same_as<T>;
};

namespace detail {

// The flat element position of `index` under `strides`; an index past an
// axis's size aborts.
inline std::uint64_t nd_position(std::span<const std::uint64_t> sizes, std::span<const std::uint64_t> strides,
                                 std::span<const std::uint64_t> index) {
  if (index.size() != sizes.size()) index_out_of_bounds(sizes.size(), index.size());
  std::uint64_t pos = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    if (index[k] >= sizes[k]) index_out_of_bounds(sizes[k], index[k]);
    pos += index[k] * strides[k];
  }
  return pos;
}

// Row-major strides of `sizes`.
inline std::vector<std::uint64_t> row_major_strides(std::span<const std::uint64_t> sizes) {
  std::vector<std::uint64_t> strides(sizes.size(), 1);
  std::uint64_t run = 1;
  for (std::size_t k = sizes.size(); k-- > 0;) {
    strides[k] = run;
    run *= sizes[k];
  }
  return strides;
}

// Calls fn(position) for every element in row-major order, the innermost
// axis fastest.
template <class Fn>
void nd_for_each_position(std::span<const std::uint64_t> sizes, std::span<const std::uint64_t> strides, Fn&& fn) {
  for (std::uint64_t s : sizes)
    if (s == 0) return;
  std::vector<std::uint64_t> index(sizes.size(), 0);
  std::uint64_t pos = 0;
  while (true) {
    fn(pos);
    std::size_t k = sizes.size();
    while (k > 0) {
      --k;
      if (++index[k] < sizes[k]) {
        pos += strides[k];
        break;
      }
      pos -= (sizes[k] - 1) * strides[k];
      index[k] = 0;
      if (k == 0) return;
    }
    if (sizes.empty()) return;
  }
}

}  // namespace detail

template <class T>
class NdArray;

template <class T, class Byte>
class NdViewBase {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  NdViewBase(Byte* data, std::vector<std::uint64_t> sizes, std::vector<std::uint64_t> strides)
      : data_(data), sizes_(std::move(sizes)), strides_(std::move(strides)) {}

  const std::vector<std::uint64_t>& sizes() const { return sizes_; }
  const std::vector<std::uint64_t>& strides() const { return strides_; }
  std::size_t ndim() const { return sizes_.size(); }
  // The number of elements.
  std::uint64_t len() const {
    std::uint64_t n = 1;
    for (auto s : sizes_) n *= s;
    return n;
  }

  T get(std::span<const std::uint64_t> index) const { return load(detail::nd_position(sizes_, strides_, index)); }
  T get(std::initializer_list<std::uint64_t> index) const {
    return get(std::span<const std::uint64_t>(index.begin(), index.size()));
  }

  // Calls fn(element) for every element in row-major order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    if (!sizes_.empty() && strides_.back() == 1) {
      std::uint64_t run = sizes_.back();
      if (run == 0) return;
      std::span<const std::uint64_t> outer_sizes(sizes_.data(), sizes_.size() - 1);
      std::span<const std::uint64_t> outer_strides(strides_.data(), strides_.size() - 1);
      detail::nd_for_each_position(outer_sizes, outer_strides, [&](std::uint64_t pos) {
        for (std::uint64_t i = 0; i < run; ++i) fn(load(pos + i));
      });
      return;
    }
    detail::nd_for_each_position(sizes_, strides_, [&](std::uint64_t pos) { fn(load(pos)); });
  }

  // The elements in row-major order.
  std::vector<T> to_vec() const {
    std::vector<T> out;
    if constexpr (!std::is_same_v<T, bool> && !CheckedStorage<T>) {
      if (!sizes_.empty() && strides_.back() == 1) {
        // Dense innermost runs: copy each run at once.
        std::uint64_t n = len();
        out.resize(n);
        if (n == 0) return out;
        std::uint64_t run = sizes_.back();
        std::span<const std::uint64_t> outer_sizes(sizes_.data(), sizes_.size() - 1);
        std::span<const std::uint64_t> outer_strides(strides_.data(), strides_.size() - 1);
        std::size_t at = 0;
        detail::nd_for_each_position(outer_sizes, outer_strides, [&](std::uint64_t pos) {
          std::memcpy(out.data() + at, data_ + pos * sizeof(T), run * sizeof(T));
          at += run;
        });
        return out;
      }
    }
    out.reserve(len());
    detail::nd_for_each_position(sizes_, strides_, [&](std::uint64_t pos) { out.push_back(load(pos)); });
    return out;
  }
  NdArray<T> to_owned() const;

 protected:
  T load(std::uint64_t pos) const {
    if constexpr (std::is_same_v<T, bool>) {
      return data_[pos] != 0;  // any non-zero byte reads as true
    } else if constexpr (CheckedStorage<T>) {
      typename T::checked_bits bits;
      static_assert(sizeof(bits) == sizeof(T));
      std::memcpy(&bits, data_ + pos * sizeof(T), sizeof(T));
      return T::from_bits(bits);
    } else {
      T value;
      std::memcpy(&value, data_ + pos * sizeof(T), sizeof(T));
      return value;
    }
  }
  Byte* data_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::uint64_t> strides_;
};

template <class T>
class NdView : public NdViewBase<T, const unsigned char> {
 public:
  using NdViewBase<T, const unsigned char>::NdViewBase;
};

template <class T>
class NdViewMut : public NdViewBase<T, unsigned char> {
 public:
  using NdViewBase<T, unsigned char>::NdViewBase;

  void set(std::span<const std::uint64_t> index, T value) {
    store(detail::nd_position(this->sizes_, this->strides_, index), value);
  }
  void set(std::initializer_list<std::uint64_t> index, T value) {
    set(std::span<const std::uint64_t>(index.begin(), index.size()), value);
  }
  // Sets every element to `value`.
  void fill(T value) {
    detail::nd_for_each_position(this->sizes_, this->strides_, [&](std::uint64_t pos) { store(pos, value); });
  }
  // Writes `values` in row-major order; the count must equal len().
  void assign(std::span<const T> values) {
    if (values.size() != this->len()) index_out_of_bounds(values.size(), this->len());
    std::size_t i = 0;
    detail::nd_for_each_position(this->sizes_, this->strides_, [&](std::uint64_t pos) { store(pos, values[i++]); });
  }

 private:
  void store(std::uint64_t pos, T value) { std::memcpy(this->data_ + pos * sizeof(T), &value, sizeof(T)); }
};

// An owned row-major array.
template <class T>
class NdArray {
 public:
  NdArray(std::vector<std::uint64_t> sizes, std::vector<T> data) : sizes_(std::move(sizes)), data_(std::move(data)) {
    std::uint64_t n = 1;
    for (auto s : sizes_) n *= s;
    if (n != data_.size()) index_out_of_bounds(data_.size(), n);
  }
  const std::vector<std::uint64_t>& sizes() const { return sizes_; }
  std::size_t ndim() const { return sizes_.size(); }
  const std::vector<T>& data() const { return data_; }
  std::vector<T>& data() { return data_; }
  T get(std::initializer_list<std::uint64_t> index) const {
    auto strides = detail::row_major_strides(sizes_);
    return data_[detail::nd_position(sizes_, strides,
                                     std::span<const std::uint64_t>(index.begin(), index.size()))];
  }
  friend bool operator==(const NdArray&, const NdArray&) = default;

 private:
  std::vector<std::uint64_t> sizes_;
  std::vector<T> data_;
};

template <class T, class Byte>
NdArray<T> NdViewBase<T, Byte>::to_owned() const {
  return NdArray<T>(sizes_, to_vec());
}

}  // namespace npu::base
