// The IR value: what the compile API, the compile cache, compiled graphs and
// the compiler bridge hand each other.
//
//   NorvaneIr  Dfg(Graph) | LoweredDfg | ClusteredDfg | Lir | ResourceLir | Edf
//
// JSON: one member named after the variant, {"Dfg":<stored graph>},
// {"LoweredDfg":{"graph":..}}, {"ClusteredDfg":..}, ...; reading tries the
// keys in that order and the first present decides; the payload's error is
// returned unchanged.
//
// Bytes: the envelope of npu/serial/envelope.hpp, the JSON text with every
// tensor's data taken out, then the side table of npu/serial/ir_buffers.hpp.
//
//   to_bytes    clones the value (tensor blocks shared, not copied), takes
//               the clone's data out, writes the JSON once and the envelope
//               at its exact size (a DFG whose operators hold no graphs is
//               not cloned: its JSON is written with each tensor's buffer
//               left out and its buffers are shared into the side table,
//               which gives the same bytes), then reads the result back as
//               `from_bytes` does (its buffers windows on the result, not
//               copies) and returns that read's error, if any, instead of
//               the bytes (a DFG is not built: its tensors are read one at
//               a time and dropped, and its producer and consumer indexes
//               are not rebuilt). A DFG written as it stands whose every
//               tensor is of the forms whose text reads back as written
//               (a static strided shape of untagged axes, an element kind
//               without quantization, UTF-8 names) has only the text after
//               its tensors read back, and its side table placed against
//               its tensors; whatever that does not pass is read back
//               whole, for from_bytes' error. The value is left as it was.
//   from_bytes  decodes the envelope (each buffer copied once into a block
//               of its own at offset 0), parses the JSON (only whitespace may
//               follow), reads the value and puts the data back.
//
// `dfg_to_bytes` and `write_dfg_bytes` give the bytes of a Dfg of a graph the
// caller holds, written over that graph rather than over a copy of it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/graph.hpp"
#include "npu/lir/dfg_payloads.hpp"
#include "npu/lir/edf.hpp"
#include "npu/lir/lir.hpp"
#include "npu/serial/envelope.hpp"
#include "npu/tensor/buffer.hpp"

namespace npu::serial {

namespace ir_variants {
using Dfg = base::Newtype<"Dfg", ir::Graph>;
using LoweredDfg = base::Newtype<"LoweredDfg", lir::LoweredDfg>;
using ClusteredDfg = base::Newtype<"ClusteredDfg", lir::ClusteredDfg>;
using Lir = base::Newtype<"Lir", lir::Lir>;
using ResourceLir = base::Newtype<"ResourceLir", lir::ResourceLir>;
using Edf = base::Newtype<"Edf", lir::Edf>;
}  // namespace ir_variants

struct NorvaneIr : base::Union<ir_variants::Dfg, ir_variants::LoweredDfg, ir_variants::ClusteredDfg,
                               ir_variants::Lir, ir_variants::ResourceLir, ir_variants::Edf> {
  using Union::Union;
  using Dfg = ir_variants::Dfg;
  using LoweredDfg = ir_variants::LoweredDfg;
  using ClusteredDfg = ir_variants::ClusteredDfg;
  using Lir = ir_variants::Lir;
  using ResourceLir = ir_variants::ResourceLir;
  using Edf = ir_variants::Edf;

  // An empty Dfg.
  NorvaneIr();

  // The envelope: a window of exactly its length on one new block (it may
  // start a few bytes into the block, see encode_ir_envelope).
  base::Result<tensor::Buffer> to_bytes() const;
  // The same into storage the caller provides: `allocate` is called once,
  // with the envelope's exact size, and returns storage of that size (or an
  // error, which `write_bytes` returns); the read-back check then runs over
  // that storage. On failure the storage's content is unspecified.
  using Allocate = std::function<base::Result<std::span<std::uint8_t>>(std::uint64_t size)>;
  base::Result<void> write_bytes(const Allocate& allocate) const;
  // The bytes of NorvaneIr(Dfg{graph}), written over the graph itself rather
  // than over a copy of it (but for a graph whose operators hold graphs,
  // which is cloned once, as to_bytes clones it).
  static base::Result<tensor::Buffer> dfg_to_bytes(const ir::Graph& graph);
  static base::Result<void> write_dfg_bytes(const ir::Graph& graph, const Allocate& allocate);
  static base::Result<NorvaneIr> from_bytes(std::span<const std::uint8_t> bytes);
  // As `from_bytes`, but every tensor's data is a window on the block of
  // `bytes`, which the value then shares, instead of a copy.
  static base::Result<NorvaneIr> from_shared_bytes(const tensor::Buffer& bytes);
  // The writers' read-back check alone over bytes already written: succeeds
  // exactly when from_bytes would, with its error (the benchmarks time it).
  static base::Result<void> check_bytes(const tensor::Buffer& bytes);
  // The thread time in seconds that the read-back check of this thread's
  // last write took, its part of the writing included (the benchmarks
  // read it).
  static double last_check_seconds();

  // Moves every tensor's data out into the side table (each tensor left with
  // an empty buffer), and puts a side table's data back.
  NestedBufferMap take_buffers();
  base::Result<void> restore_buffers(NestedBufferMap root);

  // The JSON form alone, with the data as they are (tensor buffers as byte
  // arrays); reading rebuilds every graph with Graph::from_serialized.
  static base::ReadResult<NorvaneIr> deserialize(base::SerialValue v);
  NPU_JSON_HOOKS(NorvaneIr)
  NPU_DEBUG_HOOK(NorvaneIr)

 private:
  // Parses the text, reads the value and restores the side table's data.
  static base::Result<NorvaneIr> read_decoded(DecodedEnvelope decoded);
  // The read-back check of the writers: succeeds exactly when read_decoded
  // would, with its error, but builds no DFG.
  static base::Result<void> check_decoded(DecodedEnvelope decoded);
  // The clone's JSON text and side table.
  struct Written;
  Written written() const;
  // A DFG's, written as it stands; its operators hold no graphs.
  static Written written_dfg(const ir::Graph& graph);
  // A copy's, its data taken out.
  static Written written_taken(NorvaneIr clone);
  // The envelope of a written value, checked; the text and side table are
  // dropped before the check.
  static base::Result<tensor::Buffer> encode_checked(Written written);
  static base::Result<void> write_checked(Written written, const Allocate& allocate);
  // The read-back check of the envelope of `written` (its text and side
  // table already dropped); `storage` is the same bytes, writable: the check
  // may change some of them while it runs and puts them back.
  static base::Result<void> check_written(const Written& written, const tensor::Buffer& bytes,
                                          std::span<std::uint8_t> storage);
};

}  // namespace npu::serial
