// N-dimensional arrays of dynamic rank.
//
//   NdView<T>        a read-only view over existing memory: sizes and element
//                    strides per axis, outermost first; copies nothing
//   NdViewMut<T>     the writable twin
//   NdArray<T>       an owned row-major array of the same shape (a bool array
//                    keeps one byte per element, so views can lie over it)
//
//   NdViewMut::assign_broadcast  writes a view into another, broadcasting it
//   concatenate                  joins views along an axis into a new array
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
#include <expected>
#include <limits>
#include <span>
#include <string>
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

// Calls fn(a, b) for the first element of every innermost line, a and b
// its positions under the two stride lists; the innermost axis is the
// caller's to walk. Rank 0 calls fn(0, 0) once; a zero size calls nothing.
template <class Fn>
void nd_for_each_line(std::span<const std::uint64_t> sizes, std::span<const std::uint64_t> strides_a,
                      std::span<const std::uint64_t> strides_b, Fn&& fn) {
  for (std::uint64_t s : sizes)
    if (s == 0) return;
  if (sizes.size() <= 1) {
    fn(std::uint64_t{0}, std::uint64_t{0});
    return;
  }
  const std::size_t outer = sizes.size() - 1;
  std::vector<std::uint64_t> index(outer, 0);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  while (true) {
    fn(a, b);
    std::size_t k = outer;
    while (true) {
      --k;
      if (++index[k] < sizes[k]) {
        a += strides_a[k];
        b += strides_b[k];
        break;
      }
      a -= (sizes[k] - 1) * strides_a[k];
      b -= (sizes[k] - 1) * strides_b[k];
      index[k] = 0;
      if (k == 0) return;
    }
  }
}

// The text of a size list: [2, 3].
inline std::string nd_sizes_text(std::span<const std::uint64_t> sizes) {
  std::string out = "[";
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    if (k != 0) out += ", ";
    out += std::to_string(sizes[k]);
  }
  out += "]";
  return out;
}

// Elements that are copied as their bytes: every pattern is a value.
template <class T>
inline constexpr bool nd_plain_bytes = !std::is_same_v<T, bool> && !CheckedStorage<T>;

// The element at position `pos` of memory holding elements of T.
template <class T>
T nd_load(const unsigned char* data, std::uint64_t pos) {
  if constexpr (std::is_same_v<T, bool>) {
    return data[pos] != 0;  // any non-zero byte reads as true
  } else if constexpr (CheckedStorage<T>) {
    typename T::checked_bits bits;
    static_assert(sizeof(bits) == sizeof(T));
    std::memcpy(&bits, data + pos * sizeof(T), sizeof(T));
    return T::from_bits(bits);
  } else {
    T value;
    std::memcpy(&value, data + pos * sizeof(T), sizeof(T));
    return value;
  }
}

template <class T>
void nd_store(unsigned char* data, std::uint64_t pos, T value) {
  std::memcpy(data + pos * sizeof(T), &value, sizeof(T));
}

}  // namespace detail

template <class T>
class NdArray;
template <class T>
class NdView;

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

  // The memory of the first element.
  Byte* bytes() const { return data_; }

 protected:
  T load(std::uint64_t pos) const { return detail::nd_load<T>(data_, pos); }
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

  // Writes `source` into this view, broadcast to its sizes: sizes are
  // matched from the last one backwards, the source may have fewer axes,
  // and a source axis of size 1 repeats across the view's size (equal sizes
  // copy element by element, no axes at all fill the view). A source that
  // cannot be broadcast so aborts before anything is written, naming both
  // shapes.
  void assign_broadcast(const NdView<T>& source);

 private:
  void store(std::uint64_t pos, T value) { detail::nd_store<T>(this->data_, pos, value); }
};

// What a failed array operation reports: its kind and its text.
struct ShapeError {
  enum class Kind : std::uint8_t { IncompatibleShape, OutOfBounds, Unsupported, Overflow };
  Kind kind = Kind::IncompatibleShape;
  std::string message;
  friend bool operator==(const ShapeError&, const ShapeError&) = default;
};

// An owned row-major array. Its elements are stored as `Stored` (T, one
// byte 0 or 1 for bool).
template <class T>
class NdArray {
 public:
  using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;

  NdArray(std::vector<std::uint64_t> sizes, std::vector<Stored> data)
      : sizes_(std::move(sizes)), data_(std::move(data)) {
    std::uint64_t n = 1;
    for (auto s : sizes_) n *= s;
    if (n != data_.size()) index_out_of_bounds(data_.size(), n);
  }
  NdArray(std::vector<std::uint64_t> sizes, const std::vector<bool>& data)
    requires std::is_same_v<T, bool>
      : NdArray(std::move(sizes), std::vector<std::uint8_t>(data.begin(), data.end())) {}
  const std::vector<std::uint64_t>& sizes() const { return sizes_; }
  std::size_t ndim() const { return sizes_.size(); }
  const std::vector<Stored>& data() const { return data_; }
  std::vector<Stored>& data() { return data_; }
  T get(std::initializer_list<std::uint64_t> index) const {
    auto strides = detail::row_major_strides(sizes_);
    return static_cast<T>(data_[detail::nd_position(sizes_, strides,
                                                    std::span<const std::uint64_t>(index.begin(), index.size()))]);
  }
  // Row-major views over the elements.
  NdView<T> view() const;
  NdViewMut<T> view_mut();
  friend bool operator==(const NdArray&, const NdArray&) = default;

 private:
  std::vector<std::uint64_t> sizes_;
  std::vector<Stored> data_;
};

template <class T, class Byte>
NdArray<T> NdViewBase<T, Byte>::to_owned() const {
  return NdArray<T>(sizes_, to_vec());
}

template <class T>
NdView<T> NdArray<T>::view() const {
  return NdView<T>(reinterpret_cast<const unsigned char*>(data_.data()), sizes_,  // NOLINT
                   detail::row_major_strides(sizes_));
}

template <class T>
NdViewMut<T> NdArray<T>::view_mut() {
  return NdViewMut<T>(reinterpret_cast<unsigned char*>(data_.data()), sizes_,  // NOLINT
                      detail::row_major_strides(sizes_));
}

template <class T>
void NdViewMut<T>::assign_broadcast(const NdView<T>& source) {
  const auto& sizes = this->sizes_;
  const std::size_t n = sizes.size();
  const std::size_t m = source.ndim();
  // The source's stride under each axis of this view: 0 where it repeats.
  std::vector<std::uint64_t> from(n, 0);
  bool fits = m <= n;
  for (std::size_t k = 0; fits && k < m; ++k) {
    const std::size_t mine = n - m + k;
    if (source.sizes()[k] == sizes[mine]) from[mine] = source.strides()[k];
    else if (source.sizes()[k] != 1) fits = false;
  }
  if (!fits)
    panic("could not broadcast array from shape: " + detail::nd_sizes_text(source.sizes()) +
          " to: " + detail::nd_sizes_text(sizes));
  const std::uint64_t run = n == 0 ? 1 : sizes.back();
  const std::uint64_t to_step = n == 0 ? 0 : this->strides_.back();
  const std::uint64_t from_step = n == 0 ? 0 : from.back();
  unsigned char* to = this->data_;
  const unsigned char* src = source.bytes();
  detail::nd_for_each_line(sizes, this->strides_, from, [&](std::uint64_t at, std::uint64_t read) {
    if constexpr (detail::nd_plain_bytes<T>) {
      if (to_step == 1 && from_step == 1) {
        std::memcpy(to + at * sizeof(T), src + read * sizeof(T), run * sizeof(T));
        return;
      }
    }
    if (from_step == 0) {
      const T value = detail::nd_load<T>(src, read);
      for (std::uint64_t i = 0; i < run; ++i) detail::nd_store<T>(to, at + i * to_step, value);
      return;
    }
    for (std::uint64_t i = 0; i < run; ++i)
      detail::nd_store<T>(to, at + i * to_step, detail::nd_load<T>(src, read + i * from_step));
  });
}

namespace detail {

inline ShapeError nd_shape_error(ShapeError::Kind kind, std::string message) {
  return ShapeError{kind, std::move(message)};
}

inline std::expected<void, ShapeError> nd_check_axis(std::size_t axis, std::size_t rank) {
  if (axis >= rank)
    return std::unexpected(nd_shape_error(ShapeError::Kind::OutOfBounds,
                                          "out-of-bounds indexing: axis " + std::to_string(axis) +
                                              " of an array of " + std::to_string(rank) + " axes"));
  return {};
}

inline ShapeError nd_concat_overflow(std::size_t axis) {
  return nd_shape_error(ShapeError::Kind::Overflow, "arithmetic overflow: the concatenation along axis " +
                                                        std::to_string(axis) + " holds more elements than fit");
}

// The result of a concatenation of these sizes, zero-filled, once the
// product of its non-zero sizes (the bound on every allocation) and its byte
// count fit a signed 64-bit word.
template <class T>
std::expected<NdArray<T>, ShapeError> nd_concat_result(std::size_t axis, std::vector<std::uint64_t> sizes) {
  std::uint64_t count = 1;
  for (std::uint64_t s : sizes)
    if (s != 0 && __builtin_mul_overflow(count, s, &count)) return std::unexpected(nd_concat_overflow(axis));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{sizeof(T)}, &bytes) ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(nd_concat_overflow(axis));
  std::uint64_t total = 1;
  for (std::uint64_t s : sizes) total *= s;  // at most `count`
  return NdArray<T>(std::move(sizes), std::vector<typename NdArray<T>::Stored>(total));
}

// Writes `view` into the result at `along` positions of `axis`.
template <class T>
void nd_concat_place(NdArray<T>& out, std::size_t axis, std::span<const std::uint64_t> strides, std::uint64_t along,
                     const NdView<T>& view) {
  auto* base = reinterpret_cast<unsigned char*>(out.data().data());  // NOLINT
  NdViewMut<T>(base + along * strides[axis] * sizeof(T), view.sizes(),
               std::vector<std::uint64_t>(strides.begin(), strides.end()))
      .assign_broadcast(view);
}

}  // namespace detail

// The views joined along `axis` into a new row-major array: every view has
// the rank and the sizes of the first except along `axis`, where the result
// takes the sum of their sizes and holds the whole of each view in turn. No
// view is an unsupported operation, an axis past the rank an out-of-bounds
// index, other ranks or sizes an incompatible shape, and a result whose
// element count (or byte count) does not fit a signed 64-bit word an
// overflow.
template <class T>
std::expected<NdArray<T>, ShapeError> concatenate(std::size_t axis, std::span<const NdView<T>> views) {
  if (views.empty())
    return std::unexpected(
        detail::nd_shape_error(ShapeError::Kind::Unsupported, "unsupported operation: concatenation of no arrays"));
  const std::vector<std::uint64_t>& first = views.front().sizes();
  if (auto in = detail::nd_check_axis(axis, first.size()); !in) return std::unexpected(std::move(in).error());
  std::vector<std::uint64_t> sizes = first;
  sizes[axis] = 0;
  for (const NdView<T>& v : views) {
    const std::vector<std::uint64_t>& s = v.sizes();
    bool same = s.size() == first.size();
    for (std::size_t k = 0; same && k < s.size(); ++k) same = k == axis || s[k] == first[k];
    if (!same)
      return std::unexpected(detail::nd_shape_error(
          ShapeError::Kind::IncompatibleShape, "incompatible shapes: " + detail::nd_sizes_text(first) + " and " +
                                                   detail::nd_sizes_text(s) + " along axis " + std::to_string(axis)));
    if (__builtin_add_overflow(sizes[axis], s[axis], &sizes[axis]))
      return std::unexpected(detail::nd_concat_overflow(axis));
  }
  auto out = detail::nd_concat_result<T>(axis, sizes);
  if (!out || out->data().empty()) return out;
  const std::vector<std::uint64_t> strides = detail::row_major_strides(sizes);
  std::uint64_t along = 0;
  for (const NdView<T>& v : views) {
    detail::nd_concat_place(*out, axis, strides, along, v);
    along += v.sizes()[axis];
  }
  return out;
}

// The same for the list of `times` copies of one view: the view follows
// itself `times` times along `axis`. The list is never built, so its length
// costs nothing before the checks.
template <class T>
std::expected<NdArray<T>, ShapeError> concatenate(std::size_t axis, const NdView<T>& view, std::uint64_t times) {
  if (times == 0)
    return std::unexpected(
        detail::nd_shape_error(ShapeError::Kind::Unsupported, "unsupported operation: concatenation of no arrays"));
  if (auto in = detail::nd_check_axis(axis, view.ndim()); !in) return std::unexpected(std::move(in).error());
  std::vector<std::uint64_t> sizes = view.sizes();
  if (__builtin_mul_overflow(sizes[axis], times, &sizes[axis]))
    return std::unexpected(detail::nd_concat_overflow(axis));
  auto out = detail::nd_concat_result<T>(axis, sizes);
  if (!out || out->data().empty()) return out;
  // Non-empty: `times` is at most the result's element count.
  const std::vector<std::uint64_t> strides = detail::row_major_strides(sizes);
  const std::uint64_t step = view.sizes()[axis];
  for (std::uint64_t i = 0; i < times; ++i) detail::nd_concat_place(*out, axis, strides, i * step, view);
  return out;
}

}  // namespace npu::base
