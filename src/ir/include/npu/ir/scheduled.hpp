// The contents a ScheduledSubGraph operator holds beside its tensor lists, and
// the shared cell it holds them in.
//
//   Lifetime        {begin, end}: the span of one tensor in a schedule; also
//                   the element of an LIR execution's `lifetimes`
//   AddressInterval [begin, end], stored as an array of two
//   PhysicalArea    {areas: [[key, [begin, end]], ...], page_size}
//   TensorAlloc     {tensor_index, size, begin, end (null for none), area}
//   TensorAllocMap  tensor index -> TensorAlloc, stored as an object keyed by
//                   the index in decimal, ascending
//   ReservedArea    memory kind -> tensor index, ascending by memory kind;
//                   stored as an object keyed by the memory kind's name,
//                   {"Spm":3,"Trf":4}; a key naming no memory kind is "unknown
//                   enum variant", and of two equal keys the later is kept
//   Shared<T>       a value several operators hold at once: a copy shares it
//                   (the count is atomic), equality and the debug form look at
//                   the content, the stored form is the content and a read
//                   makes a cell of its own. The content is read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/shape/tensor_source.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::ir {

struct Lifetime {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  NPU_FIELDS(Lifetime, begin, end)
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

struct AddressInterval {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  NPU_FIELDS(AddressInterval, begin, end)
  friend bool operator==(const AddressInterval&, const AddressInterval&) = default;
  NPU_JSON_HOOKS(AddressInterval)
};

struct PhysicalArea {
  std::vector<std::pair<std::uint64_t, AddressInterval>> areas;
  std::uint64_t page_size = 0;
  NPU_FIELDS(PhysicalArea, areas, page_size)
  friend bool operator==(const PhysicalArea&, const PhysicalArea&) = default;
};

struct TensorAlloc {
  std::uint64_t tensor_index = 0;
  std::uint64_t size = 0;
  std::uint64_t begin = 0;
  std::optional<std::uint64_t> end;
  PhysicalArea area;
  NPU_FIELDS(TensorAlloc, tensor_index, size, begin, end, area)
  friend bool operator==(const TensorAlloc&, const TensorAlloc&) = default;
};

using TensorAllocMap = std::map<tensor::TensorIndex, TensorAlloc>;

struct ReservedArea : std::map<shape::BufferType, tensor::TensorIndex> {
  using map::map;
  NPU_JSON_HOOKS(ReservedArea)
};

template <class T>
class Shared {
 public:
  Shared() : ptr_(std::make_shared<T>()) {}
  Shared(T value) : ptr_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit, as a Box is
  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  // How many holders the cell has.
  long use_count() const { return ptr_.use_count(); }
  // Whether two holders share one cell.
  bool shares_with(const Shared& other) const { return ptr_ == other.ptr_; }

  friend bool operator==(const Shared& a, const Shared& b) { return a.ptr_ == b.ptr_ || *a.ptr_ == *b.ptr_; }
  friend void npu_debug(base::DebugFormatter& f, const Shared& s) { base::debug_fmt(f, *s.ptr_); }
  friend void npu_write_json(base::JsonWriter& w, const Shared& s) { base::write_json(w, *s.ptr_); }
  friend base::ReadResult<Shared> npu_read_json(base::SerialValue v, std::type_identity<Shared>) {
    auto read = base::read_json<T>(v);
    if (!read) return base::ReadFailure(std::move(read).error());
    return Shared(std::move(*read));
  }

 private:
  std::shared_ptr<const T> ptr_;  // never null, except in a moved-from cell
};

}  // namespace npu::ir
