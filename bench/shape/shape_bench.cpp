// JSON write and read of 10,000 shapes of mixed kinds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "npu/base/serial.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/shape/shape.hpp"

namespace {

using namespace npu::shape;

// Times the JSON round trip of one fixed list of shapes in three parts: writing it, parsing plus
// reading it, and reading it from a tree parsed beforehand. mixed_shapes builds the list by
// position and fixture keeps it for the whole process, so the benchmarks work on the same data.
// The two read benchmarks make their text before the timed loop, and the gap between them shows
// what parsing costs. All three report throughput in bytes of JSON text.
StridedAxis strided(const char* label, std::uint64_t size, std::int64_t stride) {
  return StridedAxis{AxisTag::from_label_text(label), size, stride};
}
TaggedAxis tagged(const char* label, std::uint64_t size) { return TaggedAxis{AxisTag::from_label_text(label), size}; }

// A deterministic mix: plain, tagged, strided, symbolic and hardware-level
// kinds, with sizes that vary with the position.
std::vector<Shape> mixed_shapes(std::size_t n) {
  std::vector<Shape> shapes;
  shapes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Sizes run from 1 to 97. 97 and 8 share no factor, so a pair of kind and size comes back only
    // after 776 shapes.
    std::uint64_t k = i % 97 + 1;
    // 10,000 shapes give 1,250 of each kind.
    switch (i % 8) {
      case 0:
        shapes.emplace_back(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, k}, {Label::Height, 224},
                                                     {Label::Width, 224}}});
        break;
      case 1: shapes.emplace_back(UnlabeledShape{{k, 3, 224, 224}}); break;
      case 2: shapes.emplace_back(TaggedShape{{tagged("N", 1), tagged("C", k), tagged("H", 56), tagged("W", 56)}}); break;
      case 3:
        // H has a negative stride, -48 for k = 3. The cast keeps the product signed; without it
        // -16 would be converted to unsigned.
        shapes.emplace_back(StridedShape{{strided("C", 16, 1), strided("W", k, 16), strided("H", 8, -16 * static_cast<std::int64_t>(k))}, k});
        break;
      case 4:
        // The one kind here with symbolic variables: n is a size on one axis and a stride on the
        // other, beside constants.
        shapes.emplace_back(DynamicStridedShape{
            {DynamicStridedAxis{AxisTag::from_label_text("W"), SymExpr::var("n"), SymExpr::constant(1)},
             DynamicStridedAxis{AxisTag::label_stride_of("H", 2), SymExpr::constant(static_cast<std::int64_t>(k)),
                                SymExpr::var("n")}},
            0});
        break;
      case 5:
        shapes.emplace_back(BufferShape{TaggedShape{}, TaggedShape{}, TaggedShape{{tagged("H", 4), tagged("C", 16)}},
                                        TaggedShape{{tagged("W", k)}}, TaggedShape{{TaggedAxis{AxisTag::label_stride_of("C", 16), 8}}},
                                        32});
        break;
      case 6: {
        // C/i covers 8 elements and C, stepping by 8, covers 16, while W steps by 32, so half of
        // each W step stays unused.
        StridedAxes p{{strided("H", 4, 1024)}, 0};
        StridedAxes s{{strided("W", k, 32), strided("C", 2, 8)}, 64};
        StridedAxes t{{strided("C/i", 8, 1)}, 0};
        shapes.emplace_back(ProjectionShape{StridedAxes{}, StridedAxes{}, p, s, t, 16});
        break;
      }
      default:
        shapes.emplace_back(DramShape{TaggedShape{{tagged("N", 2)}},
                                      StridedShape{{strided("C", 16, 1), strided("W", k, 16)}, 0}});
        break;
    }
  }
  return shapes;
}

const std::vector<Shape>& fixture() {
  // Built on the first call, which each benchmark makes before its timed loop.
  static const std::vector<Shape> shapes = mixed_shapes(10000);
  return shapes;
}

void BM_WriteShapes(benchmark::State& state) {
  const auto& shapes = fixture();
  // Kept outside the loop for the rate below. The shapes do not change, so the last length stands
  // for every iteration.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = npu::base::to_json(shapes);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteShapes)->Unit(benchmark::kMillisecond);

// Parsing the text and reading the shapes from the tree.
void BM_ReadShapes(benchmark::State& state) {
  const std::string json = npu::base::to_json(fixture());
  for (auto _ : state) {
    auto doc = npu::base::parse_json(json);
    // Must come before doc->root(), which needs a parsed document. The return ends the run after
    // the error is reported.
    if (!doc) {
      state.SkipWithError("parse failed");
      return;
    }
    auto shapes = npu::base::read_json<std::vector<Shape>>(doc->root());
    // The count must match the one in fixture, or every run is reported as failed.
    if (!shapes || shapes->size() != 10000) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(shapes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(json.size()) * state.iterations());
}
BENCHMARK(BM_ReadShapes)->Unit(benchmark::kMillisecond);

// Reading alone, from an already parsed tree.
void BM_ReadShapesFromTree(benchmark::State& state) {
  const std::string json = npu::base::to_json(fixture());
  auto doc = npu::base::parse_json(json);
  for (auto _ : state) {
    auto shapes = npu::base::read_json<std::vector<Shape>>(doc->root());
    benchmark::DoNotOptimize(shapes->data());
  }
  // Counts the bytes of the text although this loop reads only the tree, so that the rate compares
  // directly with BM_ReadShapes.
  state.SetBytesProcessed(static_cast<std::int64_t>(json.size()) * state.iterations());
}
BENCHMARK(BM_ReadShapesFromTree)->Unit(benchmark::kMillisecond);

}  // namespace
