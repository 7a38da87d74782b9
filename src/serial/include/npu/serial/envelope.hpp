// The IR byte envelope: how an IR value crosses the process boundary (bridge
// request and reply, cache file, serialized compiled graph).
//
//   N (8)  JSON text (N bytes)  root NestedBufferMap
//
// A NestedBufferMap is the side table of the tensors' raw bytes:
//
//   B (8), then B entries: key (8), L (8), the L bytes of the buffer
//   M (8), then M entries: key (8), K (8), K NestedBufferMaps
//
// Every integer is unsigned 64-bit little-endian; nothing is padded. The keys
// of `buffers` are tensor indices, those of `nested` the operator, cluster or
// node that owns the inner maps. Both maps keep their insertion order (the
// take functions insert in ascending tensor index, the reader in input
// order), and a repeated key read from the bytes takes the later entry in
// the earlier place, so decode then encode gives the same bytes. Maps compare
// as maps, whatever their order.
//
// Reading is hostile-input safe: a length that the bytes left cannot back
// fails with "io error: unexpected end of file" before anything is allocated
// for it, and a count reserves no more than 32,768 map entries or 16,384
// maps, nor more than the bytes left can hold, before its entries arrive; a
// map nested more than 128 levels below the root fails with "recursion limit
// exceeded" (the writer refuses such a map too); bytes after the root map are
// ignored. A failed read returns nothing of what it had read. The JSON text
// of a decoded envelope is a view into the input; each buffer is copied once,
// into a block of its own holding exactly its bytes at offset 0 (an empty one
// is the empty buffer, no block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/index_map.hpp"
#include "npu/tensor/buffer.hpp"

namespace npu::serial {

struct NestedBufferMap;

// Tensor index -> the tensor's data.
using BufferMap = base::IndexMap<std::uint64_t, tensor::Buffer>;
// Owner index -> the maps of its inner graphs, in their order.
using NestedMaps = base::IndexMap<std::uint64_t, std::vector<NestedBufferMap>>;

class ByteReader;

struct NestedBufferMap {
  BufferMap buffers;
  NestedMaps nested;
  NPU_FIELDS(NestedBufferMap, buffers, nested)

  // `count` maps one after the other, each `depth` levels below the root.
  static base::Result<std::vector<NestedBufferMap>> deserialize(ByteReader& in, std::uint64_t count,
                                                                std::size_t depth);
  // Equal as maps, buffers byte for byte.
  friend bool operator==(const NestedBufferMap&, const NestedBufferMap&) = default;
};

// Deepest nesting of a map below the root map.
inline constexpr std::size_t kMaxNestedDepth = 128;
// First reservations on the strength of a count read from the input. (Byte
// strings need none: N and L are checked against the bytes left, and a
// buffer's block is then allocated at its exact length.)
inline constexpr std::uint64_t kMaxReservedEntries = 32768;
inline constexpr std::uint64_t kMaxReservedMaps = 16384;

// The writing end: a window of preallocated bytes, filled from the front.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : next_(out.data()), end_(out.data() + out.size()) {}
  void u64(std::uint64_t value);
  void bytes(std::span<const std::uint8_t> data);
  std::size_t left() const { return static_cast<std::size_t>(end_ - next_); }

 private:
  std::uint8_t* next_;
  std::uint8_t* end_;
};

// The reading end: the bytes not read yet; every read takes from the front.
// A reader over a buffer's window (`ByteReader(buffer)`) hands out the
// buffers it reads as windows on that buffer's block instead of copies.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> in) : in_(in) {}
  explicit ByteReader(const tensor::Buffer& shared) : in_(shared.as_bytes()), shared_(&shared) {}
  base::Result<std::uint64_t> u64();
  // The next `n` bytes, as a view into the input.
  base::Result<std::span<const std::uint8_t>> bytes(std::uint64_t n);
  std::uint64_t left() const { return in_.size(); }
  // The buffer the input is a window of, if any.
  const tensor::Buffer* shared() const { return shared_; }

 private:
  std::span<const std::uint8_t> in_;
  const tensor::Buffer* shared_ = nullptr;
};

// The encoded size of one map, or an error when it does not fit 64 bits or
// the map nests deeper than a reader accepts.
base::Result<std::uint64_t> encoded_size(const NestedBufferMap& map);

// Writers of a map's two halves; `out` must have room (see encoded_size).
void write_buffer_map(ByteWriter& out, const BufferMap& buffers);
void write_nested_buffer_map(ByteWriter& out, const NestedMaps& nested);

// Readers of one map and of its two halves; `depth` is the map's level below
// the root (0 for the root map).
base::Result<NestedBufferMap> read_nested_buffer_map(ByteReader& in, std::size_t depth = 0);
base::Result<BufferMap> read_buffer_map(ByteReader& in);
base::Result<NestedMaps> read_nested_buffer_maps(ByteReader& in, std::size_t depth = 0);
// One buffer: L, then L bytes copied into a block of exactly L bytes (a
// window on the input's block when the reader reads a buffer).
base::Result<tensor::Buffer> deserialize_buffer_bytes(ByteReader& in);

// The envelope of `json` and `root`: a window of exactly its size on one new
// block, sized before writing, allocated once and not cleared (every byte is
// written), each buffer window copied into it once. The window starts up to
// 4095 bytes into the block, so that the largest buffer's copy keeps its
// source's offset in the page (long copies run fastest so).
base::Result<tensor::Buffer> encode_ir_envelope(std::string_view json, const NestedBufferMap& root);
// The same in two steps, for storage the caller provides: the envelope's
// exact size (or the error of one that does not fit 64 bits or nests too
// deep), then the envelope written into `out`, which must be that size. The
// text is `json` from `text_at` on, and the writer takes its storage: the
// pages of the text already copied are given back to the system as the copy
// goes, and the storage is freed before the side table is written, so that
// the text and the envelope never both hold the whole text.
base::Result<std::uint64_t> envelope_size(std::string_view json, const NestedBufferMap& root);
void write_ir_envelope(std::span<std::uint8_t> out, std::string json, std::size_t text_at,
                       const NestedBufferMap& root);

struct DecodedEnvelope {
  std::string_view json;  // a view into the decoded bytes
  NestedBufferMap root;
};
base::Result<DecodedEnvelope> decode_ir_envelope(std::span<const std::uint8_t> bytes);
// The same over an envelope held in a buffer, copying nothing: every buffer
// read is a window on `bytes`' block (the read-back check of a fresh
// envelope, whose result is dropped).
base::Result<DecodedEnvelope> decode_ir_envelope_shared(const tensor::Buffer& bytes);

// The first reservation for `count` items of at least `min_item_bytes` each
// when `left` bytes remain: never above `cap`, nor above what the bytes left
// can hold.
constexpr std::uint64_t first_reservation(std::uint64_t count, std::uint64_t cap, std::uint64_t left,
                                          std::uint64_t min_item_bytes) {
  std::uint64_t n = count < cap ? count : cap;
  std::uint64_t backed = left / min_item_bytes;
  return n < backed ? n : backed;
}

}  // namespace npu::serial
