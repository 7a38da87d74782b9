// Numeric shape queries over mixed kinds: time and heap allocations per call.
// Target: no allocation in ndim, index, volume, size_in_bytes and
// is_contiguous. Each query runs over the kinds it serves (it aborts on the
// others); the counters report ns_per_call and allocs_per_call.
//
//   taskset -c 4 build/dev/bench/shape/bench_shape --benchmark_filter=Query
//
// The hardware-level kinds: volume, index and packed byte size of a
// ProjectionShape and a BufferStridedShape against a StridedShape of as many
// axes (target: no allocation, within 2x of the strided time), and the
// conversion of a lowered MultiShape into a BufferShape per in-slice axis at
// 8 and 64 axes (target: within 2x of each other).
//
//   taskset -c 10 build/dev/bench/shape/bench_shape --benchmark_filter='Hardware|MultiToBuffer'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"

#include "../alloc_counter.hpp"

namespace {

using namespace npu::shape;
using npu::multishape::AxisClass;
using npu::multishape::MultiShapeAxis;
using npu::multishape::MultiShapeAxisKind;

// Times shape queries over vectors of 1,000 shapes and reports averages per call. make builds one
// shape of a kind from a size k, mix cycles a list of kinds through it, and run times a query over
// the resulting vector and sets the counters. The hardware benchmarks go through the same run, but
// over shapes of a single kind that hardware_mix picks from the benchmark argument. The MultiShape
// conversion has its own timing loop and reports per axis, with a global config held in scope
// while it runs.
StridedAxis strided(const char* label, std::uint64_t size, std::int64_t stride) {
  return StridedAxis{AxisTag::from_label_text(label), size, stride};
}
TaggedAxis tagged(const char* label, std::uint64_t size) { return TaggedAxis{AxisTag::from_label_text(label), size}; }
SymExpr c(std::int64_t v) { return SymExpr::constant(v); }

// A new kind needs its own case in make; without one it would quietly come out as a wrapped
// scalar.
enum Kind : unsigned {
  kLabeled, kUnlabeled, kDynUnlabeled, kBuffer, kTagged, kDynTagged, kStrided, kDynStrided,
  kScalar, kMulti, kSplit, kDram, kSplitDram
};

// k sets the size of one axis and, in some strided kinds, also a stride or the trailing number.
// kScalar ignores it.
Shape make(Kind kind, std::uint64_t k) {
  const auto ks = static_cast<std::int64_t>(k);
  switch (kind) {
    case kLabeled:
      return Shape(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, k}, {Label::Height, 56}, {Label::Width, 56}}});
    case kUnlabeled: return Shape(UnlabeledShape{{k, 3, 224, 224}});
    // The sizes of the dynamic kinds are symbolic constants, so no variable enters the queries.
    case kDynUnlabeled: return Shape(DynamicUnlabeledShape{{c(ks), c(3), c(224)}});
    case kBuffer:
      return Shape(BufferShape{TaggedShape{}, TaggedShape{}, TaggedShape{{tagged("H", 4)}}, TaggedShape{{tagged("W", k)}},
                               TaggedShape{}, 32});
    case kTagged: return Shape(TaggedShape{{tagged("N", 1), tagged("C", k), tagged("H", 56), tagged("W", 56)}});
    case kDynTagged: return Shape(DynamicTaggedShape{{DynamicTaggedAxis{AxisTag::from_label_text("W"), c(ks)}}});
    // The strides nest without gaps: with k = 3, C covers 16 elements, W steps by 16 and covers
    // 48, and H steps by 48.
    case kStrided: return Shape(StridedShape{{strided("H", 8, 16 * ks), strided("W", k, 16), strided("C", 16, 1)}, k});
    case kDynStrided:
      return Shape(DynamicStridedShape{{DynamicStridedAxis{AxisTag::from_label_text("W"), c(ks), c(2)}}, 1});
    case kScalar: return Shape::wrapped_scalar();
    case kMulti: {
      npu::multishape::MultiShape m;
      m.shape[AxisClass::InSlice] = {
          MultiShapeAxis::axis(MultiShapeAxisKind::orig(), AxisTag::label_stride_of("W", 1), 0, k)};
      return Shape(std::move(m));
    }
    case kSplit:
      return Shape(SplitShape{TaggedShape{{tagged("S", 2)}},
                              BufferShape{TaggedShape{}, TaggedShape{}, TaggedShape{}, TaggedShape{{tagged("W", k)}},
                                          TaggedShape{}, 8}});
    case kDram:
      return Shape(DramShape{TaggedShape{{tagged("N", 2)}}, StridedShape{{strided("W", k, 16), strided("C", 16, 1)}, 0}});
    case kSplitDram:
      // S steps by four times what W covers, which leaves a gap: with k = 3, W covers 48 and S
      // steps by 192.
      return Shape(SplitDramShape{StridedShape{{strided("S", 2, 64 * ks)}, 0},
                                  DramShape{TaggedShape{{tagged("N", 2)}}, StridedShape{{strided("W", k, 16)}, 0}}, {}});
  }
  // Reached only for a value that matches no case.
  return Shape::wrapped_scalar();
}

// 1,000 shapes cycling through the kinds.
std::vector<Shape> mix(std::initializer_list<Kind> kinds) {
  std::vector<Shape> out;
  // An initializer_list has no subscript, hence the copy. The list must not be empty, since its
  // size is the divisor below.
  const std::vector<Kind> list(kinds);
  // Sizes run from 1 to 97 and are never zero. 97 is prime and larger than the lists used here, so
  // kind and size drift against each other: with 5 kinds a pair comes back only after 485 shapes.
  for (std::size_t i = 0; i < 1000; ++i) out.push_back(make(list[i % list.size()], i % 97 + 1));
  return out;
}

// Runs the query on every shape once per iteration. The clock is read twice per pass, not per
// call, so its cost is spread over the whole vector.
template <class F>
void run(benchmark::State& state, const std::vector<Shape>& shapes, F&& query) {
  std::uint64_t allocations = 0;
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    // Counting by difference leaves out earlier allocations, such as those that built the shapes.
    // The counter is read outside the two clock readings, so reading it is not timed.
    const std::uint64_t before = npu::bench::allocations();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& s : shapes) benchmark::DoNotOptimize(query(s));
    elapsed += std::chrono::steady_clock::now() - start;
    allocations += npu::bench::allocations() - before;
  }
  // Read after the loop, when the iteration count is final. 500 iterations over 1,000 shapes make
  // 500,000 calls. The division is done in double, so one allocating kind among 13 still shows as
  // about 0.08 allocations per call instead of rounding to zero. An empty vector would divide by
  // zero.
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(shapes.size());
  state.counters["ns_per_call"] = static_cast<double>(elapsed.count()) / calls;
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / calls;
}

void BM_QueryNdim(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the shapes are then built once.
  static const auto shapes = mix({kLabeled, kUnlabeled, kDynUnlabeled, kBuffer, kTagged, kDynTagged, kStrided,
                                  kDynStrided, kScalar, kMulti, kSplit, kDram, kSplitDram});
  run(state, shapes, [](const Shape& s) { return ndim(s); });
}
BENCHMARK(BM_QueryNdim);

void BM_QueryIndex(benchmark::State& state) {
  static const auto shapes = mix({kLabeled, kUnlabeled, kTagged, kStrided, kDram});
  run(state, shapes, [](const Shape& s) { return index(s, 1); });
}
BENCHMARK(BM_QueryIndex);

void BM_QueryVolume(benchmark::State& state) {
  // kBuffer and kSplit are in the ndim list but not here, because volume does not serve them.
  static const auto shapes = mix({kLabeled, kUnlabeled, kDynUnlabeled, kTagged, kDynTagged, kStrided, kDynStrided,
                                  kScalar, kMulti, kDram, kSplitDram});
  run(state, shapes, [](const Shape& s) { return volume(s); });
}
BENCHMARK(BM_QueryVolume);

void BM_QuerySizeInBytes(benchmark::State& state) {
  static const auto shapes = mix({kLabeled, kUnlabeled, kDynUnlabeled, kTagged, kDynTagged, kStrided, kDynStrided,
                                  kScalar, kMulti, kDram, kSplitDram});
  // Built once, outside the timed calls. Static storage also lets the lambda use it without a
  // capture.
  static const auto type = npu::element::ElementType::plain(npu::element::ElementKind::Float16);
  run(state, shapes, [](const Shape& s) { return size_in_bytes(s, type); });
}
BENCHMARK(BM_QuerySizeInBytes);

void BM_QueryIsContiguous(benchmark::State& state) {
  static const auto shapes = mix({kLabeled, kUnlabeled, kDynUnlabeled, kBuffer, kTagged, kStrided, kScalar, kSplit});
  run(state, shapes, [](const Shape& s) { return is_contiguous(s); });
}
BENCHMARK(BM_QueryIsContiguous);

// Six axes over the five levels, and a strided shape of six axes.
template <class R>
R six_axis_parts(std::uint64_t k) {
  // Only W depends on k; the strides are fixed. The sizes multiply to 256 * k, so k = 3 gives 768.
  // The 3 beside W and C matches the trailing 3 of the kSixStrided shape, which lists the same
  // axes in one group.
  return R{StridedAxes{{strided("N", 2, 4096)}, 0},
           StridedAxes{{strided("G", 1, 2048)}, 0},
           StridedAxes{{strided("H", 4, 512)}, 0},
           StridedAxes{{strided("W", k, 32), strided("C", 2, 16)}, 3},
           StridedAxes{{strided("C/i", 16, 1)}, 0},
           16};
}

// The values are the benchmark arguments, so reordering them changes which kind each reported
// number belongs to, and a new one needs a wider DenseRange.
enum HardwareKind : unsigned { kProjection, kBufferStrided, kSixStrided };

// Each kind gets the same k at the same position, so the three timings cover equal sizes and can
// be set against each other.
std::vector<Shape> hardware_mix(HardwareKind kind) {
  std::vector<Shape> out;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    const std::uint64_t k = i % 97 + 1;
    switch (kind) {
      case kProjection: out.push_back(Shape(six_axis_parts<ProjectionShape>(k))); break;
      case kBufferStrided: out.push_back(Shape(six_axis_parts<BufferStridedShape>(k))); break;
      case kSixStrided:
        out.push_back(Shape(StridedShape{{strided("N", 2, 4096), strided("G", 1, 2048), strided("H", 4, 512),
                                          strided("W", k, 32), strided("C", 2, 16), strided("C/i", 16, 1)},
                                         3}));
        break;
    }
  }
  return out;
}

void BM_HardwareVolume(benchmark::State& state) {
  // Not static, unlike the mixes above: the kind comes from the argument, and a static would keep
  // the first argument's shapes for the later ones.
  const auto shapes = hardware_mix(static_cast<HardwareKind>(state.range(0)));
  run(state, shapes, [](const Shape& s) { return volume(s); });
}
void BM_HardwareIndex(benchmark::State& state) {
  const auto shapes = hardware_mix(static_cast<HardwareKind>(state.range(0)));
  run(state, shapes, [](const Shape& s) { return index(s, 3); });
}
void BM_HardwarePackedSizeInBytes(benchmark::State& state) {
  const auto shapes = hardware_mix(static_cast<HardwareKind>(state.range(0)));
  static const auto type = npu::element::ElementType::plain(npu::element::ElementKind::Float16);
  run(state, shapes, [](const Shape& s) { return packed_size_in_bytes(s, type); });
}
// 0: ProjectionShape, 1: BufferStridedShape, 2: StridedShape.
BENCHMARK(BM_HardwareVolume)->DenseRange(0, 2);
BENCHMARK(BM_HardwareIndex)->DenseRange(0, 2);
BENCHMARK(BM_HardwarePackedSizeInBytes)->DenseRange(0, 2);

// A lowered MultiShape of one partitioning axis over every slice and n
// in-slice axes of size 2 (distinct labels), tail alignment 4.
void BM_MultiToBufferShape(benchmark::State& state) {
  npu::config::Config config = npu::config::embedded_config(npu::config::ChipId::SarovindS);
  config.num_chips = 1;
  config.num_clusters = 1;
  // Lives until the function returns, so both the check and the timed conversions run under this
  // config. Changes to config belong above this line.
  npu::config::ScopedGlobalConfig scope(config);
  const auto n = static_cast<std::size_t>(state.range(0));
  npu::multishape::MultiShape m;
  m.shape[AxisClass::Partitioning] = {MultiShapeAxis::axis(MultiShapeAxisKind::orig(), AxisTag::label_stride_of("P", 1),
                                                           0, config.num_slices)};
  auto& in_slice = m.shape[AxisClass::InSlice];
  // The index in the label keeps the axes distinct. The sizes multiply to 2^n: 256 for 8 axes, but
  // 2^64 for 64 axes, one more than an unsigned 64-bit integer can hold.
  for (std::size_t i = 0; i < n; ++i)
    in_slice.push_back(MultiShapeAxis::axis(MultiShapeAxisKind::orig(),
                                            AxisTag::label_stride_of("A" + std::to_string(i), 1), 0, 2));
  m.tail_alignment = 4;
  const Shape shape(std::move(m));
  // Checked once before timing, so that a failed conversion is not measured as a fast one.
  // SkipWithError does not leave the function; it makes the loop below end without running.
  if (!to_buffer_shape(shape)) state.SkipWithError("the shape does not convert");
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    // Here the clock is read around each single conversion, so its cost is part of the figure and
    // weighs more on the 8-axis case.
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(to_buffer_shape(shape));
    elapsed += std::chrono::steady_clock::now() - start;
  }
  // n counts the in-slice axes and leaves out P. A conversion of 6,400 ns at 64 axes reports 100.
  state.counters["ns_per_axis"] =
      static_cast<double>(elapsed.count()) / (static_cast<double>(state.iterations()) * static_cast<double>(n));
}
BENCHMARK(BM_MultiToBufferShape)->Arg(8)->Arg(64);

}  // namespace
