/*
 * Manages the bytes behind tensors: memory blocks that are allocated, taken over from a vector or
 * borrowed, and buffers that each show a window, an offset and a size, of a block. Buffers can
 * share a block; mutable access first gives a buffer its own copy if the block is shared or
 * borrowed. Before elements are reached, the checks here make sure that window, layout and
 * alignment fit the storage. A default or cleared buffer holds no block and reads as empty. Debug
 * text and JSON work on the bytes of the window, and reading JSON fills a new block directly.
 */
#include "npu/tensor/buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/pages.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/utf8.hpp"

namespace npu::tensor {

// ---------------------------------------------------------------------------
// Blocks

std::shared_ptr<MemoryBlock> MemoryBlock::allocate(std::uint64_t capacity) {
  if (capacity > kMaxBlockCapacity) base::panic(fmt::format("invalid allocation layout: {} bytes", capacity));
  auto block = std::make_shared<MemoryBlock>();
  void* storage = nullptr;
  // Large blocks are mapped for huge pages (see base::map_pages): filling
  // one faults once per 2 MiB instead of once per 4 KiB, which is most of
  // the cost of writing a new block.
  const bool mapped = capacity >= base::kMappedFrom;
  if (mapped) {
    storage = base::map_pages(static_cast<std::size_t>(capacity));
  } else {
    // posix_memalign may return null for size 0; ask for one byte then.
    std::size_t request = capacity == 0 ? 1 : static_cast<std::size_t>(capacity);
    // On failure posix_memalign reports through its return value and need not set the pointer, so
    // it is reset to null for the common test below.
    if (posix_memalign(&storage, kBlockAlignment, request) != 0) storage = nullptr;
  }
  if (storage == nullptr) base::panic(fmt::format("memory allocation of {} bytes failed", capacity));
  // Set only once the storage exists. From here on aligned_ makes the destructor release address_,
  // and capacity_ decides how, so neither may change later.
  block->address_ = static_cast<unsigned char*>(storage);
  block->capacity_ = capacity;
  block->aligned_ = true;  // mapped when large (see the destructor)
  return block;
}

// Takes over the vector's storage without copying. The vector lives on inside the block and frees
// its own memory, so aligned_ is not set.
std::shared_ptr<MemoryBlock> MemoryBlock::adopt(Adopted storage) {
  auto block = std::make_shared<MemoryBlock>();
  block->adopted_ = std::move(storage);
  std::visit(
      [&](auto& vec) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(vec)>, std::monostate>) {
          using Elem = typename std::remove_cvref_t<decltype(vec)>::value_type;
          // The block counts the vector's capacity, not its size: 3 values of 16 bits in a vector
          // with room for 4 give 8 bytes. The from_vec functions limit the window to the values
          // present.
          block->capacity_ = static_cast<std::uint64_t>(vec.capacity()) * sizeof(Elem);
          // An empty vector has no storage of its own: keep the empty address.
          if (vec.data() != nullptr) block->address_ = reinterpret_cast<unsigned char*>(vec.data());  // NOLINT
        }
      },
      block->adopted_);
  return block;
}

// Copies the full capacity, not just one buffer's window, so the offset of the buffer that asked
// for it stays valid. The copy is an allocated block whatever kind the source was.
std::shared_ptr<MemoryBlock> MemoryBlock::clone() const {
  auto copy = allocate(capacity_);
  if (capacity_ != 0) std::memcpy(copy->address_, address_, static_cast<std::size_t>(capacity_));
  return copy;
}

// Wraps memory that someone else owns; the owner's release function runs when the last holder lets
// go of the block.
std::shared_ptr<MemoryBlock> MemoryBlock::borrow(const void* address, std::uint64_t length, Owner owner) {
  auto block = std::make_shared<MemoryBlock>();
  // Never written through: Buffer::block_mut copies a borrowed block first.
  if (address != nullptr) block->address_ = static_cast<unsigned char*>(const_cast<void*>(address));  // NOLINT
  // A null address counts as no storage, whatever length was passed.
  block->capacity_ = address == nullptr ? 0 : length;
  block->owner_ = owner;
  // An owner that needs no notice gets a function that does nothing, so every block made here has
  // a release function.
  if (block->owner_.release == nullptr) block->owner_.release = [](void*) noexcept {};
  return block;
}

// The threshold must match the one in allocate, as pages from map_pages cannot go to std::free.
// Blocks that were adopted or borrowed skip both branches: the vector member frees the former, the
// release function deals with the latter.
MemoryBlock::~MemoryBlock() {
  if (aligned_ && capacity_ >= base::kMappedFrom) {
    base::unmap_pages(address_, static_cast<std::size_t>(capacity_));
  } else if (aligned_) {
    std::free(address_);
  }
  if (owner_.release != nullptr) owner_.release(owner_.object);
}

// ---------------------------------------------------------------------------
// Layouts

std::optional<std::uint64_t> ShapeWithStride::checked_span() const {
  // The number of elements from the first up to and including the farthest one reached, or nullopt
  // if that overflows. Without strides the layout is dense and the product of the sizes serves,
  // which is 1 for an empty shape. Sizes 3 and 4 with strides 5 and 1 give 1 + 2 * 5 + 3 * 1 = 14.
  if (stride.empty()) {
    std::uint64_t n = 1;
    for (auto s : shape) {
      auto next = base::checked_mul(n, s);
      if (!next) return std::nullopt;
      n = *next;
    }
    return n;
  }
  // Has to come before the sum below, where shape[k] - 1 would wrap around for a size of 0.
  for (auto s : shape)
    if (s == 0) return 0;
  NPU_ASSERT_EQ(shape.size(), stride.size());
  std::uint64_t span = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    auto term = base::checked_mul(shape[k] - 1, stride[k]);
    if (!term) return std::nullopt;
    auto next = base::checked_add(span, *term);
    if (!next) return std::nullopt;
    span = *next;
  }
  return span;
}

std::uint64_t ShapeWithStride::span() const {
  auto span = checked_span();
  if (!span) base::panic(fmt::format("span of {} does not fit 64 bits", base::debug_string(*this)));
  return *span;
}

std::vector<std::uint64_t> ShapeWithStride::view_strides() const {
  if (!stride.empty() || shape.empty()) {
    NPU_ASSERT_EQ(shape.size(), stride.size());
    return stride;
  }
  // Row-major. A product past 64 bits means some size is 0 (the span
  // fits), so no element is ever reached and any stride serves.
  std::vector<std::uint64_t> out(shape.size());
  // Filled from the last axis to the first: sizes 2, 3, 4 give strides 12, 4, 1. The loop test
  // decrements after comparing, so the unsigned index stops at 0 without wrapping.
  std::uint64_t step = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    out[k] = step;
    step = base::checked_mul(step, shape[k]).value_or(0);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Buffers


Buffer::Buffer() = default;

// Never deleted, so it stays valid for buffers that are still read while the program shuts down.
const MemoryBlock& Buffer::empty_block() {
  static const MemoryBlock* const empty = new MemoryBlock();
  return *empty;
}

Buffer Buffer::with_capacity(std::uint64_t capacity) { return Buffer(MemoryBlock::allocate(capacity), 0, capacity); }

Buffer Buffer::from_vec(std::vector<std::uint8_t> bytes) {
  // Read before the vector is moved from, after which its size is no longer known.
  std::uint64_t size = bytes.size();
  return Buffer(MemoryBlock::adopt(std::move(bytes)), 0, size);
}
Buffer Buffer::from_vec(std::vector<std::uint16_t> values) {
  // Sizes are in bytes throughout, so 3 values make a window of 6.
  std::uint64_t size = values.size() * 2ULL;
  return Buffer(MemoryBlock::adopt(std::move(values)), 0, size);
}
Buffer Buffer::from_vec(std::vector<std::uint64_t> values) {
  std::uint64_t size = values.size() * 8ULL;
  return Buffer(MemoryBlock::adopt(std::move(values)), 0, size);
}

// Copies the input, unlike from_vec. The new block has a single holder, so data_mut need not clone
// it.
Buffer Buffer::from_bytes(std::span<const std::uint8_t> bytes) {
  Buffer buffer = with_capacity(bytes.size());
  auto window = buffer.data_mut<std::uint8_t>();
  if (!bytes.empty()) std::memcpy(window.data(), bytes.data(), bytes.size());
  return buffer;
}

// The sum is checked for overflow first, since a wrapped end could pass the comparison with the
// capacity.
Buffer Buffer::on_block(std::shared_ptr<MemoryBlock> block, std::uint64_t offset, std::uint64_t size) {
  auto end = base::checked_add(offset, size);
  if (!end || *end > block->capacity())
    base::panic(fmt::format("range end index {} out of range for slice of length {}",
                            end ? fmt::format("{}", *end) : std::string("(overflow)"), block->capacity()));
  return Buffer(std::move(block), offset, size);
}

// The range is tested at each call, because window() passes on its offset and size as given.
std::span<const std::uint8_t> Buffer::as_bytes() const {
  const MemoryBlock& mem = block();
  auto end = base::checked_add(offset_, size_);
  if (!end || *end > mem.capacity())
    base::panic(fmt::format("range end index {} out of range for slice of length {}",
                            end ? fmt::format("{}", *end) : std::string("(overflow)"), mem.capacity()));
  return std::span<const std::uint8_t>(mem.address() + offset_, static_cast<std::size_t>(size_));
}

// Returns how many k-byte elements the window holds, after making sure that offset, size, capacity
// and address are all multiples of k. Offset 4 and size 12 with k = 4 give first = 1 and count =
// 3.
std::uint64_t Buffer::checked_elements(std::uint64_t k) const {
  NPU_ASSERT(offset_ % k == 0, "self.offset % k == 0");
  NPU_ASSERT(size_ % k == 0, "self.size % k == 0");
  const MemoryBlock& mem = block();
  NPU_ASSERT_EQ(mem.capacity() % k, std::uint64_t{0});
  // Only a borrowed block can start off the element width.
  NPU_ASSERT(reinterpret_cast<std::uintptr_t>(mem.address()) % k == 0, "self.mem.address % k == 0");
  std::uint64_t first = offset_ / k;
  std::uint64_t count = size_ / k;
  std::uint64_t len = mem.capacity() / k;
  // Subtracting avoids a sum that could wrap, and testing first > len beforehand keeps the
  // subtraction from going below zero.
  if (first > len || count > len - first)
    base::panic(fmt::format("range end index {} out of range for slice of length {}", first + count, len));
  return count;
}

// Gives the buffer a block of its own before a write, so other holders never see the change. Spans
// taken earlier may still refer to the block left behind, so take them again after this call.
MemoryBlock& Buffer::block_mut() {
  if (!mem_) mem_ = std::make_shared<MemoryBlock>();  // what the empty buffer shows, now its own
  else if (mem_.use_count() != 1 || mem_->is_borrowed()) mem_ = mem_->clone();
  return *mem_;
}

// Checks that the layout fits the window and returns the byte position of its first element within
// the block. With span 12, element_offset 2 and width 4 the window needs (2 + 12) * 4 = 56 bytes,
// and an offset_ of 8 gives 8 + 2 * 4 = 16. A layout that is too large is an ordinary error.
base::Result<std::uint64_t> Buffer::view_start(const ShapeWithStride& layout, std::uint64_t element_offset,
                                               std::uint64_t width) const {
  auto span = layout.checked_span();
  std::optional<std::uint64_t> end;
  if (span) {
    auto elements = base::checked_add(element_offset, *span);
    if (elements) end = base::checked_mul(*elements, width);
  }
  if (!end || size_ < *end) {
    std::string end_text = end ? fmt::format("{}", *end) : std::string("(overflow)");
    return base::Unexpected(
        NPU_ERR("shape range({}) exceeds the buffer({}):\n{}", end_text, size_, base::debug_string(layout)));
  }
  // A window that reaches past its block would let the view reach outside
  // the storage: a broken invariant, so abort rather than trust it.
  (void)as_bytes();
  // Cannot overflow: the product is at most size_, and as_bytes has just checked offset_ + size_.
  return offset_ + element_offset * width;
}

// Moves only the end of the window, which may also grow up to the block's capacity; bytes gained
// that way hold whatever the block had there.
void Buffer::set_size(std::uint64_t size) {
  auto end = base::checked_add(offset_, size);
  NPU_ASSERT(end && *end <= block().capacity(), "self.offset + size <= self.mem.capacity");
  size_ = size;
}

// Gives up this buffer's share of the block; others that hold it keep their data.
void Buffer::clear() {
  mem_.reset();
  offset_ = 0;
  size_ = 0;
}

// Shares the block instead of copying it. The offset counts from the start of the block, not of
// this window: on a buffer at offset 8, window(4, 4) shows bytes 4 to 7 of the block.
Buffer Buffer::window(std::uint64_t offset, std::uint64_t size) const { return Buffer(mem_, offset, size); }

// Compares contents, so buffers on different blocks can be equal. Empty windows are settled
// without memcmp, whose pointers must be valid even for length 0.
bool operator==(const Buffer& a, const Buffer& b) {
  auto x = a.as_bytes();
  auto y = b.as_bytes();
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

namespace {

// The line limit of the debug text, read at every call.
std::uint64_t trace_line_limit() {
  const char* raw = std::getenv("BUFFER_TRACE_LINE_LIMIT");
  if (raw == nullptr) return 1000000;
  std::string_view value(raw);
  if (!base::is_valid_utf8(value)) base::panic("value of BUFFER_TRACE_LINE_LIMIT is not a string");
  auto fail = [&](std::string_view kind) -> std::uint64_t {
    base::panic(fmt::format("BUFFER_TRACE_LINE_LIMIT:{} cannot be parsed: ParseIntError {{ kind: {} }}", value, kind));
  };
  // One leading plus sign is allowed. An empty value is reported as Empty, a lone plus sign as
  // InvalidDigit.
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (value.empty()) return fail("Empty");
  if (digits.empty()) return fail("InvalidDigit");
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("InvalidDigit");
    // Keeps scanning after an overflow, so a stray character further on is still reported as
    // InvalidDigit instead of PosOverflow.
    if (overflow) continue;
    auto next = base::checked_mul(n, std::uint64_t{10});
    if (next) next = base::checked_add(*next, static_cast<std::uint64_t>(c - '0'));
    if (!next) overflow = true;
    else n = *next;
  }
  if (overflow) return fail("PosOverflow");
  return n;
}

}  // namespace

void npu_debug(base::DebugFormatter& f, const Buffer& buffer) {
  if (buffer.size() == 0) {
    f.write("empty");
    return;
  }
  // Read after the empty case, so a malformed variable makes no difference to buffers without
  // data.
  std::uint64_t limit = trace_line_limit();
  auto bytes = buffer.as_bytes();
  std::string out;
  std::uint64_t lines = 0;
  std::size_t pos = 0;
  while (pos < bytes.size() && lines < limit) {
    // Twenty bytes a line: 45 bytes give lines of 20, 20 and 5. With a limit of 2 the third line
    // is replaced by the dots, and with a limit of 0 only the dots remain.
    std::size_t end = std::min(bytes.size(), pos + 20);
    out += '[';
    for (std::size_t i = pos; i < end; ++i) {
      if (i != pos) out += ", ";
      out += fmt::format("{}", bytes[i]);
    }
    out += "]\n";
    pos = end;
    ++lines;
  }
  if (pos < bytes.size()) out += "......\n";
  f.write(out);
}

void serialize_buffer_bytes(base::JsonWriter& w, const Buffer& buffer) { w.byte_array(buffer.as_bytes()); }

void npu_write_json(base::JsonWriter& w, const Buffer& buffer) { serialize_buffer_bytes(w, buffer); }

// Binaries of many MiB travel this way: the leading byte elements are
// copied off the tape in bulk straight into the block (allocated, not
// zeroed: every byte is written before the buffer is returned); from the
// first element that is not a byte on, each goes through the general
// reader, for its message.
base::ReadResult<Buffer> npu_read_json(base::SerialValue v, std::type_identity<Buffer>) {
  if (!v.is_array()) return base::ReadFailure(base::ReadError::wrong_kind("array"));
  // Most tensors of a stored graph have no data: no block for them.
  if (v.size() == 0) return Buffer::empty();
  Buffer bytes = Buffer::with_capacity(v.size());
  // Points straight into the new block, so `bytes` must not be shared or replaced until the last
  // element is written.
  std::uint8_t* next = bytes.data_mut<std::uint8_t>().data();
  const std::size_t copied = v.leading_bytes(next);
  if (copied == v.size()) return bytes;
  next += copied;
  auto rest = v.elements().begin();
  // Steps past the elements already copied, so that `rest` and `next` stand at the same position.
  for (std::size_t i = 0; i < copied; ++i) ++rest;
  for (auto it = rest; it != v.elements().end(); ++it) {
    base::SerialValue e = *it;
    if (e.kind() == base::SerialKind::Unsigned) {
      std::uint64_t n = e.as_unsigned();
      if (n <= 0xFF) {
        *next++ = static_cast<std::uint8_t>(n);
        continue;
      }
    }
    auto byte = base::read_unsigned<std::uint8_t>(e);
    if (!byte) return base::ReadFailure(std::move(byte).error());
    *next++ = *byte;
  }
  return bytes;
}

}  // namespace npu::tensor
