// Element types as the IR serializer meets them: every tensor record writes
// and reads one. Reading a plain kind, a per-tensor and a per-axis quantized
// kind from a parsed document; writing them; and the pad pattern of a fill.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"

namespace {

using npu::element::ElementKind;
using npu::element::ElementType;
using npu::element::PadValue;
using npu::element::QuantizationParameter;

ElementType sample(int which) {
  switch (which) {
    case 0:
      return ElementType::plain(ElementKind::Bfloat16);
    case 1:
      return ElementType::quantized(ElementKind::Int8, {QuantizationParameter{-2.0, 6.0}});
    default: {
      std::vector<QuantizationParameter> per_channel;
      for (int i = 0; i < 64; ++i) per_channel.push_back({-1.0 - i * 0.125, 1.0 + i * 0.25});
      return ElementType::quantized(ElementKind::Int8, std::move(per_channel), {npu::axis::AxisIndex{1}});
    }
  }
}

void BM_ReadElementType(benchmark::State& state) {
  const std::string json = npu::base::to_json(sample(static_cast<int>(state.range(0))));
  auto doc = npu::base::parse_json(json).value();
  for (auto _ : state) {
    auto type = npu::base::read_json<ElementType>(doc.root());
    benchmark::DoNotOptimize(type);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ReadElementType)->Arg(0)->Arg(1)->Arg(2);

void BM_WriteElementType(benchmark::State& state) {
  const ElementType type = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    npu::base::JsonWriter w;
    npu::base::write_json(w, type);
    benchmark::DoNotOptimize(w.text());
  }
}
BENCHMARK(BM_WriteElementType)->Arg(0)->Arg(1)->Arg(2);

void BM_PadZeroPattern(benchmark::State& state) {
  const ElementType type = sample(1);
  const PadValue zero = PadValue::zero();
  for (auto _ : state) benchmark::DoNotOptimize(type.pad_value_bits_u8(zero));
}
BENCHMARK(BM_PadZeroPattern);

}  // namespace
