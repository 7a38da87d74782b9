// The targets of the stage models' debug events: "tu_ops::sarovind::" and
// the stage's module, one per module of the second chip's stages, declared
// once in NPU_TU_STAGE_MODULES.
//
//   NPU_LOG_DEBUG(events::fetch_network, "FetchNetwork input_shape={}", ...);
#pragma once

#include <string_view>

#define NPU_TU_STAGE_MODULES(X)                                                                                  \
  X(fetch_sequencer) X(fetch_sequencer_common) X(multi_shape_fetch_sequencer) X(fetch_network) X(segment_info) \
  X(feed_buffer) X(load_register_file) X(load_tensor_register_file) X(tensor_register_file_sequencer)             \
  X(dot_product_engine) X(global_adder_tree) X(vector_engine) X(vector_register_file_sequencer)                  \
  X(local_vector_reduce_tree) X(cast_compaction) X(commit_unit) X(dma) X(tensor_unit)

namespace npu::tu_ops::events {

#define NPU_TU_STAGE_TARGET_(module) inline constexpr std::string_view module = "tu_ops::sarovind::" #module;
NPU_TU_STAGE_MODULES(NPU_TU_STAGE_TARGET_)
#undef NPU_TU_STAGE_TARGET_

}  // namespace npu::tu_ops::events
