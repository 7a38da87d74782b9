// The bodies of native_compiler's option presets: create_llm_compiler_config
// (its arguments converted in parameter order: the id and the block as str,
// the four counts as non-negative 64-bit integers), create_vision_compiler_config
// and create_default_compiler_config. Each returns the preset's YAML text as
// a str; an unknown block and a failed write raise RuntimeError with the
// message alone, an abort while the defaults are built PanicException.
#pragma once

#include "npu/base/error.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::compile_api {

inline constexpr pyboundary::Param kLlmCompilerConfigParams[] = {
    {"pretrained_id"}, {"num_pe"}, {"batch_size"}, {"attention_size"}, {"input_ids_size"}, {"block"}};

base::Result<pyboundary::PyRef> create_llm_compiler_config(const pyboundary::Arguments& args);
base::Result<pyboundary::PyRef> create_vision_compiler_config(const pyboundary::Arguments& args);
base::Result<pyboundary::PyRef> create_default_compiler_config(const pyboundary::Arguments& args);

}  // namespace npu::compile_api
