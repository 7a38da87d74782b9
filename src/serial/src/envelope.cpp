#include "npu/serial/envelope.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "npu/base/checked.hpp"
#include "npu/base/error.hpp"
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

base::Result<std::uint64_t> size_at(const NestedBufferMap& map, std::size_t depth) {
  if (depth > kMaxNestedDepth) return base::Unexpected(too_deep());
  std::uint64_t n = 16;
  for (const auto& [key, buffer] : map.buffers) n = NPU_TRY(add(n, NPU_TRY(add(16, buffer.size()))));
  for (const auto& [key, maps] : map.nested) {
    n = NPU_TRY(add(n, 16));
    for (const auto& inner : maps) n = NPU_TRY(add(n, NPU_TRY(size_at(inner, depth + 1))));
  }
  return n;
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
  if (!data.empty()) std::memcpy(next_, data.data(), data.size());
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

base::Result<std::uint64_t> encoded_size(const NestedBufferMap& map) { return size_at(map, 0); }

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

base::Result<EnvelopeBytes> encode_ir_envelope(std::string_view json, const NestedBufferMap& root) {
  std::uint64_t total = NPU_TRY(add(NPU_TRY(add(8, json.size())), NPU_TRY(encoded_size(root))));
  EnvelopeBytes out;
  if (total > out.max_size()) NPU_BAIL("the envelope does not fit in memory");
  out.resize(static_cast<std::size_t>(total));  // not cleared: every byte is written below
  ByteWriter w(out);
  w.u64(json.size());
  w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));  // NOLINT
  write_map(w, root);
  if (w.left() != 0) base::panic("internal error: envelope size mismatch");
  return out;
}

// ---------------------------------------------------------------------------
// Reading

base::Result<tensor::Buffer> deserialize_buffer_bytes(ByteReader& in) {
  std::uint64_t length = NPU_TRY(in.u64());
  auto data = NPU_TRY(in.bytes(length));
  return tensor::Buffer::from_bytes(data);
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
    std::vector<NestedBufferMap> maps;
    maps.reserve(static_cast<std::size_t>(first_reservation(length, kMaxReservedMaps, in.left(), kMinMapBytes)));
    for (std::uint64_t k = 0; k < length; ++k) maps.push_back(NPU_TRY(read_nested_buffer_map(in, depth + 1)));
    nested.insert_or_assign(key, std::move(maps));
  }
  return nested;
}

base::Result<NestedBufferMap> read_nested_buffer_map(ByteReader& in, std::size_t depth) {
  if (depth > kMaxNestedDepth) return base::Unexpected(too_deep());
  NestedBufferMap map;
  map.buffers = NPU_TRY(read_buffer_map(in));
  map.nested = NPU_TRY(read_nested_buffer_maps(in, depth));
  return map;
}

base::Result<DecodedEnvelope> decode_ir_envelope(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  std::uint64_t length = NPU_TRY(in.u64());
  auto text = NPU_TRY(in.bytes(length));
  DecodedEnvelope out;
  out.json = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());  // NOLINT
  out.root = NPU_TRY(read_nested_buffer_map(in, 0));
  return out;
}

}  // namespace npu::serial
