#include "npu/serial/envelope.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <sys/mman.h>

#include "npu/base/checked.hpp"
#include "npu/base/error.hpp"
#include "npu/base/pages.hpp"
#include "npu/base/panic.hpp"

namespace npu::serial {

namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

std::uint64_t to_little(std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
  return value;
}

base::Error end_of_input() { return NPU_ERR("io error: unexpected end of file"); }
base::Error too_deep() { return NPU_ERR("recursion limit exceeded"); }

// The smallest encodings: a buffer entry (key, L), a nested entry (key, K)
// and a map (B, M).
constexpr std::uint64_t kMinEntryBytes = 16;
constexpr std::uint64_t kMinMapBytes = 16;

base::Result<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  auto sum = base::checked_add(a, b);
  if (!sum) NPU_BAIL("the envelope does not fit 64 bits");
  return *sum;
}

// Copies of 64 MiB and more whose destination lies a little way past the
// source's place in its page ((dst - src) mod 4096 below 2048) run glibc's
// four-page non-temporal loop into 4K-aliasing stalls, three to four times
// slower than other placements; the envelope's largest buffer is placed to
// keep the source's place (see Layout).
constexpr std::uint64_t kLargeCopy = 64ULL << 20;
constexpr std::uint64_t kPage = 4096;
// The text's pieces copied before their pages are handed back.
constexpr std::size_t kReleasePiece = std::size_t{1} << 20;

// Copies into storage that is mostly fresh (a new block, a new Python byte
// string). A copy of two steps or more goes a step (2 MiB) at a time, each
// step's pages faulted in first in one call: without huge pages that is
// about 1.5 times faster than faulting them one by one, with them the same.
// Steps of this size stay below the sizes of glibc's non-temporal loop
// (9 MiB here), away from the placement above.
void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (n < 2 * base::kPopulateStep) {
    if (n != 0) std::memcpy(to, from, n);
    return;
  }
  while (n != 0) {
    const std::size_t piece = n < base::kPopulateStep ? n : base::kPopulateStep;
    base::populate_pages(to, piece);
    std::memcpy(to, from, piece);
    to += piece;
    from += piece;
    n -= piece;
  }
}

// The envelope's size, and where its largest buffer lands: the envelope is
// placed in its block so that this buffer's copy keeps the source's place in
// the page (the fast placement above).
struct Layout {
  std::uint64_t end = 0;  // position after the last byte laid out so far
  std::uint64_t largest = 0;
  std::uint64_t largest_at = 0;
  std::uintptr_t largest_from = 0;
};

base::Result<void> lay_out(Layout& layout, const NestedBufferMap& map, std::size_t depth) {
  if (depth > kMaxNestedDepth) return base::Unexpected(too_deep());
  layout.end = NPU_TRY(add(layout.end, 8));
  for (const auto& [key, buffer] : map.buffers) {
    layout.end = NPU_TRY(add(layout.end, 16));
    if (buffer.size() > layout.largest) {
      layout.largest = buffer.size();
      layout.largest_at = layout.end;
      layout.largest_from = reinterpret_cast<std::uintptr_t>(buffer.as_bytes().data());  // NOLINT
    }
    layout.end = NPU_TRY(add(layout.end, buffer.size()));
  }
  layout.end = NPU_TRY(add(layout.end, 8));
  for (const auto& [key, maps] : map.nested) {
    layout.end = NPU_TRY(add(layout.end, 16));
    for (const auto& inner : maps) NPU_TRY(lay_out(layout, inner, depth + 1));
  }
  return {};
}

void write_map(ByteWriter& out, const NestedBufferMap& map) {
  write_buffer_map(out, map.buffers);
  write_nested_buffer_map(out, map.nested);
}

}  // namespace

// ---------------------------------------------------------------------------
// Cursors

void ByteWriter::u64(std::uint64_t value) {
  if (left() < 8) base::panic("internal error: envelope writer overrun");
  std::uint64_t le = to_little(value);
  std::memcpy(next_, &le, 8);
  next_ += 8;
}

void ByteWriter::bytes(std::span<const std::uint8_t> data) {
  if (left() < data.size()) base::panic("internal error: envelope writer overrun");
  copy_bytes(next_, data.data(), data.size());
  next_ += data.size();
}

base::Result<std::uint64_t> ByteReader::u64() {
  if (in_.size() < 8) return base::Unexpected(end_of_input());
  std::uint64_t le = 0;
  std::memcpy(&le, in_.data(), 8);
  in_ = in_.subspan(8);
  return to_little(le);
}

base::Result<std::span<const std::uint8_t>> ByteReader::bytes(std::uint64_t n) {
  if (in_.size() < n) return base::Unexpected(end_of_input());
  auto taken = in_.first(static_cast<std::size_t>(n));
  in_ = in_.subspan(static_cast<std::size_t>(n));
  return taken;
}

// ---------------------------------------------------------------------------
// Writing

base::Result<std::uint64_t> encoded_size(const NestedBufferMap& map) {
  Layout layout;
  NPU_TRY(lay_out(layout, map, 0));
  return layout.end;
}

void write_buffer_map(ByteWriter& out, const BufferMap& buffers) {
  out.u64(buffers.size());
  for (const auto& [key, buffer] : buffers) {
    auto data = buffer.as_bytes();
    out.u64(key);
    out.u64(data.size());
    out.bytes(data);
  }
}

void write_nested_buffer_map(ByteWriter& out, const NestedMaps& nested) {
  out.u64(nested.size());
  for (const auto& [key, maps] : nested) {
    out.u64(key);
    out.u64(maps.size());
    for (const auto& inner : maps) write_map(out, inner);
  }
}

namespace {

base::Result<Layout> lay_out_envelope(std::string_view json, const NestedBufferMap& root) {
  Layout layout;
  layout.end = NPU_TRY(add(8, json.size()));
  NPU_TRY(lay_out(layout, root, 0));
  return layout;
}

void write_envelope(ByteWriter& w, std::string_view json, const NestedBufferMap& root) {
  w.u64(json.size());
  w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));  // NOLINT
  write_map(w, root);
  if (w.left() != 0) base::panic("internal error: envelope size mismatch");
}

}  // namespace

base::Result<std::uint64_t> envelope_size(std::string_view json, const NestedBufferMap& root) {
  return NPU_TRY(lay_out_envelope(json, root)).end;
}

void write_ir_envelope(std::span<std::uint8_t> out, std::string json, std::size_t text_at,
                       const NestedBufferMap& root) {
  if (text_at > json.size()) base::panic("internal error: the text starts past its end");
  const std::string_view text = std::string_view(json).substr(text_at);
  ByteWriter w(out);
  w.u64(text.size());
  // In pieces, each piece's whole pages handed back once copied (a hint: a
  // kernel that refuses keeps them until the string goes). Whatever a page
  // handed back holds afterwards reads as zeros, and nothing reads it again.
  const auto* from = reinterpret_cast<const std::uint8_t*>(text.data());  // NOLINT
  std::uintptr_t released = (reinterpret_cast<std::uintptr_t>(from) + kPage - 1) / kPage * kPage;  // NOLINT
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t piece = std::min<std::size_t>(text.size() - at, kReleasePiece);
    w.bytes(std::span(from + at, piece));
    at += piece;
    const std::uintptr_t copied = reinterpret_cast<std::uintptr_t>(from + at) / kPage * kPage;  // NOLINT
    if (copied > released) {
      (void)::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);  // NOLINT
      released = copied;
    }
  }
  json = std::string();
  write_map(w, root);
  if (w.left() != 0) base::panic("internal error: envelope size mismatch");
}

base::Result<tensor::Buffer> encode_ir_envelope(std::string_view json, const NestedBufferMap& root) {
  Layout layout = NPU_TRY(lay_out_envelope(json, root));
  std::uint64_t total = layout.end;
  // Blocks start on a page boundary; the envelope starts `shift` bytes in.
  std::uint64_t shift = layout.largest >= kLargeCopy ? (layout.largest_from - layout.largest_at) % kPage : 0;
  if (total > tensor::kMaxBlockCapacity - shift || total > std::numeric_limits<std::size_t>::max() - shift)
    NPU_BAIL("the envelope does not fit in memory");
  tensor::Buffer block = tensor::Buffer::with_capacity(total + shift);  // not cleared: every byte is written
  ByteWriter w(block.data_mut<std::uint8_t>().subspan(static_cast<std::size_t>(shift)));
  write_envelope(w, json, root);
  return block.window(shift, total);
}

// ---------------------------------------------------------------------------
// Reading

base::Result<tensor::Buffer> deserialize_buffer_bytes(ByteReader& in) {
  std::uint64_t length = NPU_TRY(in.u64());
  auto data = NPU_TRY(in.bytes(length));
  if (const tensor::Buffer* shared = in.shared()) {
    auto whole = shared->as_bytes();
    // `window` takes a place in the block, not in the shared window.
    return shared->window(shared->offset() + static_cast<std::uint64_t>(data.data() - whole.data()), length);
  }
  // Most tensors have no data: no block for them (a new block starts on a
  // page of its own).
  if (length == 0) return tensor::Buffer::empty();
  // A block of exactly these bytes, as Buffer::from_bytes makes it.
  tensor::Buffer buffer = tensor::Buffer::with_capacity(length);
  copy_bytes(buffer.data_mut<std::uint8_t>().data(), data.data(), data.size());
  return buffer;
}

base::Result<BufferMap> read_buffer_map(ByteReader& in) {
  std::uint64_t count = NPU_TRY(in.u64());
  BufferMap buffers;
  buffers.reserve(static_cast<std::size_t>(first_reservation(count, kMaxReservedEntries, in.left(), kMinEntryBytes)));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t key = NPU_TRY(in.u64());
    buffers.insert_or_assign(key, NPU_TRY(deserialize_buffer_bytes(in)));
  }
  return buffers;
}

base::Result<NestedMaps> read_nested_buffer_maps(ByteReader& in, std::size_t depth) {
  std::uint64_t count = NPU_TRY(in.u64());
  NestedMaps nested;
  nested.reserve(static_cast<std::size_t>(first_reservation(count, kMaxReservedEntries, in.left(), kMinEntryBytes)));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t key = NPU_TRY(in.u64());
    std::uint64_t length = NPU_TRY(in.u64());
    nested.insert_or_assign(key, NPU_TRY(NestedBufferMap::deserialize(in, length, depth + 1)));
  }
  return nested;
}

base::Result<std::vector<NestedBufferMap>> NestedBufferMap::deserialize(ByteReader& in, std::uint64_t count,
                                                                         std::size_t depth) {
  std::vector<NestedBufferMap> maps;
  maps.reserve(static_cast<std::size_t>(first_reservation(count, kMaxReservedMaps, in.left(), kMinMapBytes)));
  for (std::uint64_t k = 0; k < count; ++k) maps.push_back(NPU_TRY(read_nested_buffer_map(in, depth)));
  return maps;
}

base::Result<NestedBufferMap> read_nested_buffer_map(ByteReader& in, std::size_t depth) {
  if (depth > kMaxNestedDepth) return base::Unexpected(too_deep());
  NestedBufferMap map;
  map.buffers = NPU_TRY(read_buffer_map(in));
  map.nested = NPU_TRY(read_nested_buffer_maps(in, depth));
  return map;
}

namespace {

base::Result<DecodedEnvelope> decode_from(ByteReader& in) {
  std::uint64_t length = NPU_TRY(in.u64());
  auto text = NPU_TRY(in.bytes(length));
  DecodedEnvelope out;
  out.json = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());  // NOLINT
  out.root = NPU_TRY(read_nested_buffer_map(in, 0));
  return out;
}

}  // namespace

base::Result<DecodedEnvelope> decode_ir_envelope(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  return decode_from(in);
}

base::Result<DecodedEnvelope> decode_ir_envelope_shared(const tensor::Buffer& bytes) {
  ByteReader in(bytes);
  return decode_from(in);
}

}  // namespace npu::serial
