#include "npu/shape/sparsity.hpp"

#include "npu/base/serial.hpp"

namespace npu::shape {

#define NPU_SPARSITY_JSON_(Type)                                                        \
  void npu_write_json(base::JsonWriter& w, const Type& value) {                         \
    base::detail::write_record_fields(w, value);                                        \
  }                                                                                     \
  base::ReadResult<Type> npu_read_json(base::SerialValue v, std::type_identity<Type>) { \
    return base::detail::read_record_fields<Type>(v);                                   \
  }

NPU_SPARSITY_JSON_(SparseRatio)
NPU_SPARSITY_JSON_(Sparsity)
NPU_SPARSITY_JSON_(LoweredSparsity)

#undef NPU_SPARSITY_JSON_

}  // namespace npu::shape
