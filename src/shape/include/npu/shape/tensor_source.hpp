// Where a buffer lives and where a tensor came from.
//
//   BufferType     Dram, Spm, Sram, Trf, Vrf, Acc, VAcc; JSON the bare name,
//                  display form the lower-case name ("dram", "vacc").
//   TensorSource   Onnx {name} | Tflite {subgraph, tensor} | PyTorch {node, index};
//                  JSON {"Tflite":{"subgraph":0,"tensor":12}}; display form the
//                  name, "(0, 12)" or "(x, 0)".
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/json_writer.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/serial_value.hpp"

namespace npu::shape {

NPU_ENUM(BufferType, std::uint8_t, Dram, Spm, Sram, Trf, Vrf, Acc, VAcc)

void npu_write_json(base::JsonWriter& w, const BufferType& value);
base::ReadResult<BufferType> npu_read_json(base::SerialValue v, std::type_identity<BufferType>);
void npu_display(std::string& out, const BufferType& value);

namespace sources {

struct Onnx {
  std::string name;
  NPU_FIELDS(Onnx, name)
  friend bool operator==(const Onnx&, const Onnx&) = default;
};

struct Tflite {
  std::uint64_t subgraph = 0;
  std::uint64_t tensor = 0;
  NPU_FIELDS(Tflite, subgraph, tensor)
  friend bool operator==(const Tflite&, const Tflite&) = default;
};

struct PyTorch {
  std::string node;
  std::uint64_t index = 0;
  NPU_FIELDS(PyTorch, node, index)
  friend bool operator==(const PyTorch&, const PyTorch&) = default;
};

}  // namespace sources

class TensorSource : public base::Union<sources::Onnx, sources::Tflite, sources::PyTorch> {
 public:
  using Union::Union;
  using Onnx = sources::Onnx;
  using Tflite = sources::Tflite;
  using PyTorch = sources::PyTorch;
  TensorSource() : Union(Onnx{}) {}

  NPU_DISPLAY_HOOK(TensorSource)
  NPU_JSON_HOOKS(TensorSource)
};

}  // namespace npu::shape
