// JSON parse and write speed on the two shapes the IR text takes: tensor
// records carrying their bytes as arrays of 0-255, and many small nested
// records. Our parser is measured against simdjson's DOM parser on the same
// text; the writer writes the same documents from their records.
//
// The documents are generated here, deterministically; bytes processed is
// the text size, so the rates are MB/s of JSON text.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "npu/base/json_writer.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial_value.hpp"

namespace {

using npu::base::JsonWriter;

// splitmix64: a fixed sequence, the same on every machine.
struct Random {
  std::uint64_t state;
  // Only the addition changes `state`, wrapping modulo 2^64; the mixing works on the copy `z`. The
  // sequence therefore depends on the seed and the number of calls alone, and adding or moving a
  // draw changes every later value of a document.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// (a) Tensor records: a few small fields and a buffer of 2000-6000 bytes.
struct TensorRecord {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string element_type;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> buffer;
};

// Adds records until their estimated text size reaches the target, so the estimate overshoots by
// less than one record. The real text length is measured later, from the written text.
std::vector<TensorRecord> make_tensors(std::size_t target_bytes) {
  static const char* kTypes[] = {"RawUint8", "RawInt8", "Float32", "Bfloat16"};
  Random rng{1};
  std::vector<TensorRecord> out;
  std::size_t approx = 0;
  std::uint64_t offset = 0;
  while (approx < target_bytes) {
    TensorRecord t;
    t.name = "tensor_" + std::to_string(out.size());
    // 2000 to 6000 inclusive, since `below(4001)` stops at 4000.
    std::size_t size = 2000 + rng.below(4001);
    // The division drops the remainder: a size of 2005 gives {1, 125, 16}.
    t.shape = {1, size / 16, 16};
    t.element_type = kTypes[rng.below(4)];
    t.offset = offset;
    offset += size;
    t.buffer.resize(size);
    for (auto& b : t.buffer) b = static_cast<std::uint8_t>(rng.next() >> 56);
    // The values 0-255 average 2.57 digits (10 of one digit, 90 of two, 156 of three), and a comma
    // makes 3.57 characters per byte; 100 stands for the other fields. A buffer of 4000 bytes
    // counts as 14,380.
    approx += size * 3.57 + 100;
    out.push_back(std::move(t));
  }
  return out;
}

// Appends one object to the caller's writer; each key must come directly before its value, and
// each begin needs its end.
void write_tensors(JsonWriter& w, const std::vector<TensorRecord>& tensors) {
  w.begin_object();
  w.key("tensors");
  w.begin_array();
  for (const auto& t : tensors) {
    w.begin_object();
    w.key("name");
    w.string_value(t.name);
    w.key("shape");
    w.begin_array();
    for (auto d : t.shape) w.unsigned_value(d);
    w.end_array();
    w.key("element_type");
    w.string_value(t.element_type);
    w.key("offset");
    w.unsigned_value(t.offset);
    w.key("buffer");
    w.byte_array(t.buffer);
    w.end_object();
  }
  w.end_array();
  w.key("count");
  w.unsigned_value(tensors.size());
  w.end_object();
}

// (b) Small records: short strings, small integers, a nested object, a short array.
struct Attributes {
  std::uint64_t stride = 0;
  std::string pad;
  std::int64_t bias = 0;
};
struct SmallRecord {
  std::string name;
  std::string kind;
  std::uint64_t index = 0;
  bool fused = false;
  std::vector<std::uint64_t> shape;
  Attributes attrs;
  std::string dtype;
  std::uint64_t group = 0;
};

// Every record counts as a flat 150 bytes, so the target alone fixes their number: 32 MiB gives
// 223,697 records.
std::vector<SmallRecord> make_records(std::size_t target_bytes) {
  static const char* kKinds[] = {"Conv2d", "Einsum", "Aten", "TensorKernel", "SubGraph", "Dma"};
  static const char* kPads[] = {"Zero", "Min", "Same"};
  static const char* kTypes[] = {"Float32", "Bfloat16", "RawInt8", "Int32"};
  Random rng{2};
  std::vector<SmallRecord> out;
  std::size_t approx = 0;
  while (approx < target_bytes) {
    SmallRecord r;
    r.name = "op_" + std::to_string(out.size());
    r.kind = kKinds[rng.below(6)];
    r.index = out.size();
    r.fused = rng.below(2) == 1;
    std::size_t rank = 1 + rng.below(4);
    for (std::size_t i = 0; i < rank; ++i) r.shape.push_back(1 + rng.below(512));
    // Filled by position, so the order must match the fields of `Attributes`. Braces evaluate from
    // left to right, which keeps the order of the three draws fixed. The cast comes before the
    // minus because negating an unsigned value would wrap; the bias runs from -99 to 0.
    r.attrs = {1 + rng.below(4), kPads[rng.below(3)], -static_cast<std::int64_t>(rng.below(100))};
    r.dtype = kTypes[rng.below(4)];
    r.group = rng.below(8);
    approx += 150;
    out.push_back(std::move(r));
  }
  return out;
}

void write_records(JsonWriter& w, const std::vector<SmallRecord>& records) {
  w.begin_array();
  for (const auto& r : records) {
    w.begin_object();
    w.key("name");
    w.string_value(r.name);
    w.key("kind");
    w.string_value(r.kind);
    w.key("index");
    w.unsigned_value(r.index);
    w.key("fused");
    w.bool_value(r.fused);
    w.key("shape");
    w.begin_array();
    for (auto d : r.shape) w.unsigned_value(d);
    w.end_array();
    w.key("attrs");
    w.begin_object();
    w.key("stride");
    w.unsigned_value(r.attrs.stride);
    w.key("pad");
    w.string_value(r.attrs.pad);
    w.key("bias");
    w.signed_value(r.attrs.bias);
    w.end_object();
    w.key("dtype");
    w.string_value(r.dtype);
    w.key("group");
    w.unsigned_value(r.group);
    w.end_object();
  }
  w.end_array();
}

// Built at the first call and kept until exit, so a run filtered to the record benchmarks never
// builds the 100 MiB set. The text and the write benchmark use the same records.
const std::vector<TensorRecord>& tensors() {
  static const auto t = make_tensors(100u << 20);
  return t;
}
const std::vector<SmallRecord>& records() {
  static const auto r = make_records(32u << 20);
  return r;
}
// Written once by our own writer; both parsers then read this same string.
const std::string& tensor_text() {
  static const std::string s = [] {
    JsonWriter w;
    write_tensors(w, tensors());
    return w.take();
  }();
  return s;
}
const std::string& record_text() {
  static const std::string s = [] {
    JsonWriter w;
    write_records(w, records());
    return w.take();
  }();
  return s;
}

// The document is created and destroyed inside the loop, so the time includes freeing it.
void parse_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = npu::base::parse_json(text);
    if (!doc) npu::base::panic(doc.error().message());
    benchmark::DoNotOptimize(doc->root().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_simdjson(benchmark::State& state, const std::string& text) {
  // simdjson may read past the end of its input, so it needs a padded copy; making it here keeps
  // the copy out of the timing.
  simdjson::padded_string padded(text);
  // One parser serves all iterations and reuses its buffers, so their allocation weighs on the
  // first parse only, whereas `parse_ours` makes a new document each time.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) npu::base::panic("simdjson refused the text");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseTensors_Ours(benchmark::State& state) { parse_ours(state, tensor_text()); }
void BM_ParseTensors_Simdjson(benchmark::State& state) { parse_simdjson(state, tensor_text()); }
void BM_ParseRecords_Ours(benchmark::State& state) { parse_ours(state, record_text()); }
void BM_ParseRecords_Simdjson(benchmark::State& state) { parse_simdjson(state, record_text()); }

// A new writer per iteration puts the growth and release of its text into the time. `bytes` keeps
// the last length, which is the same in each iteration because the records do not change.
void BM_WriteTensors(benchmark::State& state) {
  const auto& t = tensors();
  std::size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter w;
    write_tensors(w, t);
    bytes = w.text().size();
    benchmark::DoNotOptimize(w.text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteRecords(benchmark::State& state) {
  const auto& r = records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter w;
    write_records(w, r);
    bytes = w.text().size();
    benchmark::DoNotOptimize(w.text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ParseTensors_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTensors_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRecords_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRecords_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTensors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

}  // namespace
