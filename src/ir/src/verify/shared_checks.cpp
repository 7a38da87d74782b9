// The checks several verifier arms share.
#include "npu/base/error.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

base::Result<shape::BufferShape> lowered_buffer_shape(const shape::Shape& shape) {
  auto buffer = shape::to_buffer_shape(shape);
  if (!buffer) return base::Unexpected(buffer.error().context("TensorShape should be convertible to BufferShape"));
  return std::move(*buffer);
}

}  // namespace npu::ir
