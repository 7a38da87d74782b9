// The verifier arms of the indirect DMA kinds: TensorDmaGather and
// DmaCommandGather read the table rows an index tensor names, TensorDmaScatter
// and DmaCommandScatter write update rows into a table. Both check the element
// types, the chip-level load (store) rule, the index tensor and the one index
// axis of the data; a scatter's split table must fit inside its table.
#include <fmt/format.h>

#include <cstdint>

#include "npu/base/check.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

// The label of the index axis of a data shape.
constexpr std::string_view kIndexLabel = "I";

// A tag for which label_if gives null carries no label and so is not an index axis. The label text
// must equal the constant in full.
bool is_index_axis(const axis::AxisTag& tag) {
  const axis::AxisTagLabel* label = tag.label_if();
  return label != nullptr && label->text() == kIndexLabel;
}

// Whether a value of the type fills whole bytes. RawInt5 and RawInt9 (5 and
// 9 bits) have no byte size of their own, so their bit width is not asked.
bool fills_whole_bytes(const element::ElementType& type) {
  const element::ElementKind k = type.kind();
  if (k == element::ElementKind::RawInt5 || k == element::ElementKind::RawInt9) return false;
  return type.bit_width() % 8 == 0;
}

}  // namespace

// Shared by both directions. A gather passes its output as `values` and asks for the tail check; a
// scatter passes its updates as `values`, the split table's shape as `data`, and turns the tail
// check off.
base::Result<void> verify_indirect_dma(const shape::DramShape& data, const shape::DramShape& indices,
                                       const shape::Shape& values, const element::ElementType& values_type,
                                       const element::ElementType& indices_type, bool check_tail) {
  if (indices_type.kind() != element::ElementKind::RawInt32) NPU_BAIL("index tensor should have i32.");
  // A 4-bit type leaves 4 % 8 = 4 and is refused; RawInt5 and RawInt9 end up with the same
  // message.
  if (!fills_whole_bytes(values_type)) NPU_BAIL("TODO: support indirect dma with 4 bits data type");
  // The index tensor must not be divided among the chips: a chip axis passes if it has size 1 or
  // is a broadcast.
  for (const axis::TaggedAxis& a : indices.inter_chip_axes.inner) {
    if (a.size != 1 && !a.tag.is_broadcast()) NPU_BAIL("disallowed indices_shape {}", base::debug_string(indices));
  }
  // The index axis may sit at chip level or inside the chip, so both lists feed one counter. No
  // such axis and two of them both fail the equality.
  std::size_t index_axes = 0;
  for (const axis::TaggedAxis& a : data.inter_chip_axes.inner) index_axes += is_index_axis(a.tag) ? 1 : 0;
  for (const axis::StridedAxis& a : data.intra_chip_axes.axes) index_axes += is_index_axis(a.tag) ? 1 : 0;
  NPU_ENSURE_EQ(index_axes, std::size_t{1}, "index_axis.len()", "1");
  // This conversion comes before the early return, so a scatter's updates must have a projection
  // form too, although their tail is not looked at.
  const shape::ProjectionShape* projection = NPU_TRY(shape::as_projection(values));
  if (!check_tail) return {};
  const std::vector<axis::StridedAxis>& tail = projection->tail_shape.axes;
  // An empty tail has to leave here because back() on an empty vector is undefined.
  if (tail.empty()) NPU_BAIL("values shape should be not empty");
  NPU_ENSURE_EQ(tail.back().stride, std::int64_t{1}, "values_tail_axis.stride", "1");
  return {};
}

// The input is the table and the output receives the rows, so the chip-level rule runs with its
// load flag set to true.
base::Result<void> verify_tensor_dma_gather(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                            tensor::TensorIndex indices, tensor::TensorIndex output) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  NPU_TRY(verify_chip_axes_load_store(tensors, input, output, true));
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* index = NPU_TRY(tensors.try_get(indices));
  // Each dram_form call gets its own storage at function scope, because the returned pointer may
  // refer to it and is read until the last line.
  shape::DramShape data_storage;
  shape::DramShape index_storage;
  const shape::DramShape* data = NPU_TRY(dram_form(in->shape, data_storage));
  const shape::DramShape* index_shape = NPU_TRY(dram_form(index->shape, index_storage));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  // Passing the input's element type is enough, since the first check has already tied it to the
  // output's.
  return verify_indirect_dma(*data, *index_shape, out->shape, in->element_type, index->element_type, true);
}

base::Result<void> verify_tensor_dma(const tensor::TensorMap& tensors, tensor::TensorIndex table,
                                     tensor::TensorIndex updates, tensor::TensorIndex indices,
                                     tensor::TensorIndex output, const shape::DramShape& split_table_shape) {
  // Updates and output are both compared with the table, so the table's element type stands for
  // all three in the final call.
  NPU_TRY(ensure_same_type(tensors, table, updates));
  NPU_TRY(ensure_same_type(tensors, table, output));
  NPU_TRY(ensure_same_dimension(tensors, table, output));
  NPU_TRY(verify_chip_axes_load_store(tensors, table, updates, false));
  const tensor::TensorLike* data = NPU_TRY(tensors.try_get(table));
  const tensor::TensorLike* index = NPU_TRY(tensors.try_get(indices));
  // A failed as_dram returns through NPU_TRY before the dereference. The references point at
  // shapes owned by the tensors in the map, so nothing is copied.
  const shape::DramShape& table_shape = *NPU_TRY(shape::as_dram(data->shape));
  const shape::DramShape& index_shape = *NPU_TRY(shape::as_dram(index->shape));
  // The split table must be spread over the chips exactly as the table is; only sizes inside the
  // chip may shrink.
  NPU_ENSURE_EQ(table_shape.inter_chip_axes.inner, split_table_shape.inter_chip_axes.inner,
                "table_shape.inter_chip_axes", "split_table_shape.inter_chip_axes");
  // Both volumes exact: a product beyond 64 bits fails rather than wraps.
  const std::uint64_t split_volume = NPU_TRY(shape::try_volume(shape::Shape(split_table_shape)));
  const std::uint64_t table_volume = NPU_TRY(shape::try_volume(data->shape));
  NPU_ENSURE(split_volume <= table_volume, "split_table_shape.volume() <= table_shape.volume()");
  const auto& axes = table_shape.intra_chip_axes.axes;
  const auto& split_axes = split_table_shape.intra_chip_axes.axes;
  // Equal lengths are required first because the loop is bounded by the table's axes and indexes
  // the split axes with the same i.
  NPU_ENSURE_EQ(axes.size(), split_axes.size(), "table_shape.intra_chip_axes.len()",
                "split_table_shape.intra_chip_axes.len()");
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const axis::StridedAxis& axis = axes[i];
    const axis::StridedAxis& split_axis = split_axes[i];
    NPU_ENSURE_EQ(axis.tag, split_axis.tag, "axis.tag", "split_axis.tag");
    NPU_ENSURE_EQ(axis.stride, split_axis.stride, "axis.stride", "split_axis.stride");
    // The volume test alone is not enough: a split of 2 by 8 has fewer elements than a table of 8
    // by 4, yet it fails here on the second axis.
    NPU_ENSURE(axis.size >= split_axis.size, "axis.size >= split_axis.size");
  }
  const tensor::TensorLike* values = NPU_TRY(tensors.try_get(updates));
  // The index axis is counted in the split table, not the full one. With the tail check off,
  // updates may have an empty tail or a last stride other than 1.
  return verify_indirect_dma(split_table_shape, index_shape, values->shape, data->element_type,
                             index->element_type, false);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::TensorDmaGather& v) {
  return verify_tensor_dma_gather(cx.tensors, v.input, v.indices, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::DmaCommandGather& v) {
  return verify_tensor_dma_gather(cx.tensors, v.input, v.indices, v.output);
}

// The split table is a shape held by the operator, not a tensor of the map, so it is handed over
// directly while the other operands go as indices.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::TensorDmaScatter& v) {
  return verify_tensor_dma(cx.tensors, v.table, v.updates, v.indices, v.output, v.split_table_shape);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::DmaCommandScatter& v) {
  return verify_tensor_dma(cx.tensors, v.table, v.updates, v.indices, v.output, v.split_table_shape);
}

}  // namespace npu::ir
