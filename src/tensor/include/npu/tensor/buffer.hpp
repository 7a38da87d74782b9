// Tensor data: shared, reference-counted memory blocks and windows on them.
//
//   MemoryBlock      storage of `capacity` bytes: 4096-aligned from the aligned
//                    allocation, adopted from a vector as it is, borrowed from
//                    memory an owner keeps alive, or the empty block (address
//                    4096, no storage)
//   Buffer           {mem, offset, size}: a byte window on a shared block;
//                    copying a buffer shares the block, the first write to a
//                    shared block copies the whole block once
//   ShapeWithStride  {shape, stride}: sizes and element strides of an
//                    n-dimensional view
//
// JSON: the window bytes, [0,255,7]. Debug text: the window bytes in lines of
// 20, at most BUFFER_TRACE_LINE_LIMIT lines (default 1000000), "......" when
// cut; "empty" for an empty window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/json_writer.hpp"
#include "npu/base/ndarray.hpp"
#include "npu/base/serial.hpp"

namespace npu::tensor {

inline constexpr std::uint64_t kBlockAlignment = 4096;
// The largest capacity the aligned allocation accepts.
inline constexpr std::uint64_t kMaxBlockCapacity = 9223372036854771712ULL;

class MemoryBlock {
 public:
  // Storage adopted from a vector; destroying the block releases it.
  using Adopted = std::variant<std::monostate, std::vector<std::uint8_t>, std::vector<std::uint16_t>,
                               std::vector<std::uint64_t>>;

  // The empty block.
  MemoryBlock() = default;
  // `capacity` bytes from the aligned allocation, not cleared.
  static std::shared_ptr<MemoryBlock> allocate(std::uint64_t capacity);
  // Takes over a vector's storage without copying it.
  static std::shared_ptr<MemoryBlock> adopt(Adopted storage);
  // A new aligned block holding a copy of all capacity bytes.
  std::shared_ptr<MemoryBlock> clone() const;

  // The owner of borrowed memory: `release(object)` runs once when the block
  // goes (it must not throw; a Python owner queues its drop when the
  // interpreter lock is not held).
  struct Owner {
    void* object = nullptr;
    void (*release)(void* object) noexcept = nullptr;
  };
  // A block over `length` bytes at `address` that the owner keeps alive. The
  // block never writes or frees them: a write through a buffer copies the
  // block first, however many buffers share it.
  static std::shared_ptr<MemoryBlock> borrow(const void* address, std::uint64_t length, Owner owner);
  bool is_borrowed() const { return owner_.release != nullptr; }

  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  ~MemoryBlock();

  unsigned char* address() const { return address_; }
  std::uint64_t capacity() const { return capacity_; }
  // Whether the storage came from the aligned allocation.
  bool is_aligned_allocation() const { return aligned_; }

 private:
  unsigned char* address_ = reinterpret_cast<unsigned char*>(kBlockAlignment);  // NOLINT
  std::uint64_t capacity_ = 0;
  bool aligned_ = false;
  Adopted adopted_;
  Owner owner_;
};

struct ShapeWithStride {
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> stride;
  NPU_FIELDS(ShapeWithStride, shape, stride)
  friend bool operator==(const ShapeWithStride&, const ShapeWithStride&) = default;

  // The elements the layout reaches from its first element, or none when the
  // count does not fit 64 bits. Sizes and strides of different lengths abort.
  std::optional<std::uint64_t> checked_span() const;
  // The same; a count that does not fit aborts.
  std::uint64_t span() const;
  // The strides a view walks: the stride list, or the row-major strides of
  // the shape when the list is empty. Sizes and strides of different lengths
  // abort.
  std::vector<std::uint64_t> view_strides() const;
};

class Buffer {
 public:
  // The empty buffer.
  Buffer();
  static Buffer empty() { return Buffer(); }
  // A new aligned block of `capacity` bytes, window [0, capacity); the bytes
  // are not cleared. A capacity above 2^63 - 4096 aborts.
  static Buffer with_capacity(std::uint64_t capacity);
  // Adopts the vector's storage: window [0, length x width).
  static Buffer from_vec(std::vector<std::uint8_t> bytes);
  static Buffer from_vec(std::vector<std::uint16_t> values);
  static Buffer from_vec(std::vector<std::uint64_t> values);
  // A new aligned block holding a copy of `bytes`.
  static Buffer from_bytes(std::span<const std::uint8_t> bytes);
  // A window [offset, offset + size) on a shared block; beyond the block
  // aborts.
  static Buffer on_block(std::shared_ptr<MemoryBlock> block, std::uint64_t offset, std::uint64_t size);

  std::uint64_t offset() const { return offset_; }
  std::uint64_t size() const { return size_; }
  // The block; an empty buffer that was never written through has none of
  // its own and shows the empty block.
  const MemoryBlock& block() const { return mem_ ? *mem_ : empty_block(); }
  // How many buffers share the block (1 for an empty buffer without one).
  long use_count() const { return mem_ ? mem_.use_count() : 1; }

  // The window bytes; a window beyond the block aborts.
  std::span<const std::uint8_t> as_bytes() const;
  // Flat views of the window as elements of width 1, 2, 4 or 8; an offset,
  // size or capacity that the width does not divide aborts, as does a window
  // beyond the block. Block addresses are 4096-aligned or come from the
  // general allocator (16-aligned), so with the offset a multiple of the
  // width the elements are aligned; a borrowed block's address may be any,
  // and a window whose first element is not aligned aborts (the n-dimensional
  // views below read through memcpy and take any address).
  template <class T>
  std::span<const T> data() const;
  template <class T>
  std::span<T> data_mut();
  // Exclusive access to the block: a shared or borrowed block is first
  // copied whole.
  MemoryBlock& block_mut();

  // n-dimensional views of elements of T, the first element `element_offset`
  // elements into the window. A layout reaching past the window fails with
  // "shape range(<end>) exceeds the buffer(<size>):\n<layout>".
  template <class T>
  base::Result<base::NdView<T>> array_view(ShapeWithStride layout, std::uint64_t element_offset) const;
  template <class T>
  base::Result<base::NdViewMut<T>> array_view_mut(ShapeWithStride layout, std::uint64_t element_offset);

  // Sets the window size; beyond the block aborts.
  void set_size(std::uint64_t size);
  // Drops the block: the empty buffer, offset and size 0.
  void clear();
  // A window [offset, offset + size) on this buffer's block (shares it).
  Buffer window(std::uint64_t offset, std::uint64_t size) const;

  // Equal window bytes.
  friend bool operator==(const Buffer& a, const Buffer& b);
  NPU_DEBUG_HOOK(Buffer)
  NPU_JSON_HOOKS(Buffer)

 private:
  Buffer(std::shared_ptr<MemoryBlock> mem, std::uint64_t offset, std::uint64_t size)
      : mem_(std::move(mem)), offset_(offset), size_(size) {}
  // The block every empty buffer without one shows: made once, never freed.
  static const MemoryBlock& empty_block();
  // The window as a byte range checked against the block, for width k.
  std::uint64_t checked_elements(std::uint64_t k) const;
  // The byte at which a view starts, or the range error.
  base::Result<std::uint64_t> view_start(const ShapeWithStride& layout, std::uint64_t element_offset,
                                         std::uint64_t width) const;

  // Null for the empty buffer, which allocates nothing: most tensors of a
  // graph have no data. Writing through it makes its own empty block.
  std::shared_ptr<MemoryBlock> mem_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

// The window bytes written as an array of decimal integers.
void serialize_buffer_bytes(base::JsonWriter& w, const Buffer& buffer);

// ---------------------------------------------------------------------------

template <class T>
std::span<const T> Buffer::data() const {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  std::uint64_t n = checked_elements(sizeof(T));
  return std::span<const T>(reinterpret_cast<const T*>(block().address() + offset_), n);  // NOLINT
}

template <class T>
std::span<T> Buffer::data_mut() {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  checked_elements(sizeof(T));  // offset and size first, as before the copy
  block_mut();
  std::uint64_t n = checked_elements(sizeof(T));
  return std::span<T>(reinterpret_cast<T*>(mem_->address() + offset_), n);  // NOLINT
}

template <class T>
base::Result<base::NdView<T>> Buffer::array_view(ShapeWithStride layout, std::uint64_t element_offset) const {
  auto start = NPU_TRY(view_start(layout, element_offset, sizeof(T)));
  auto strides = layout.view_strides();
  return base::NdView<T>(block().address() + start, std::move(layout.shape), std::move(strides));
}

template <class T>
base::Result<base::NdViewMut<T>> Buffer::array_view_mut(ShapeWithStride layout, std::uint64_t element_offset) {
  auto start = NPU_TRY(view_start(layout, element_offset, sizeof(T)));
  auto strides = layout.view_strides();
  block_mut();
  return base::NdViewMut<T>(mem_->address() + start, std::move(layout.shape), std::move(strides));
}

}  // namespace npu::tensor
