// The local vector reduce tree's output shape and stored form.
#include "npu/tu_ops/local_vector_reduce_tree.hpp"

#include "npu/config/config.hpp"

namespace npu::tu_ops {

using axis::AxisTag;
using axis::TaggedAxis;

// Stores the local vector reduce tree as a plain record and derives its output shape, which keeps
// the input's outer parts and rebuilds the rest from the group settings and the configured vector
// width.
void npu_write_json(base::JsonWriter& w, const LocalVectorReduceTree& value) {
  base::detail::write_record_fields(w, value);
}

base::ReadResult<LocalVectorReduceTree> npu_read_json(base::SerialValue v,
                                                      std::type_identity<LocalVectorReduceTree>) {
  return base::detail::read_record_fields<LocalVectorReduceTree>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, LocalVectorReduceTree& out) {
  return base::detail::read_record_fields_into(v, out);
}

base::Result<shape::BufferShape> LocalVectorReduceTree::output_shape() const {
  // A set rounding mode passes the input shape through, and the group settings are not looked at.
  if (fxp_shift_rounding_mode) return input_shape;
  const std::uint64_t half_width = config::global_config().ve_max_access_width / 2;
  const std::uint64_t group = group_size.value_or(half_width);
  if (group == 0)
    NPU_BAIL("the local reduce groups hold 0 elements (group_size {}, ve_max_access_width {})",
             base::debug_string(group_size), config::global_config().ve_max_access_width);
  shape::BufferShape out{input_shape.chip_shape, input_shape.cluster_shape, input_shape.partitioning_shape,
                         {}, {}, input_shape.tail_shape_alignment};
  if (acc_groups) out.in_slice_shape.inner.push_back(TaggedAxis{AxisTag::none(), *acc_groups});
  // One element per group: with ve_max_access_width 32 and group_size 4 the tail holds 16 / 4 = 4
  // elements, and without a group_size it holds 1.
  out.tail_shape.inner.push_back(TaggedAxis{AxisTag::none(), half_width / group});
  return out;
}

}  // namespace npu::tu_ops
