/*
 * Hands preset compiler configurations to Python as str objects. The entry points get their text
 * from compiler_options and pass it through preset_str, which makes the str or turns the failure
 * into a RuntimeError.
 */
#include "npu/compile_api/presets.hpp"

#include <string>

#include "npu/compiler_options/presets.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::compile_api {
namespace {

namespace py = pyboundary;

base::Result<py::PyRef> preset_str(const base::Result<std::string>& text) {
  if (!text) return base::Unexpected(py::runtime_error_message(text.error()));
  return py::new_str(*text);
}

}  // namespace

// Each argument is paired by position with its entry in kLlmCompilerConfigParams, whose name goes
// to the extractor. The order here must therefore match that table. The first argument that fails
// to convert ends the call, before any text is built.
base::Result<py::PyRef> create_llm_compiler_config(const py::Arguments& args) {
  const auto& p = kLlmCompilerConfigParams;
  const std::string id = NPU_TRY(py::extract_str(args[0], p[0].name));
  const std::uint64_t num_pe = NPU_TRY(py::extract_u64(args[1], p[1].name));
  const std::uint64_t batch_size = NPU_TRY(py::extract_u64(args[2], p[2].name));
  const std::uint64_t attention_size = NPU_TRY(py::extract_u64(args[3], p[3].name));
  const std::uint64_t input_ids_size = NPU_TRY(py::extract_u64(args[4], p[4].name));
  const std::string block = NPU_TRY(py::extract_str(args[5], p[5].name));
  return preset_str(
      compiler_options::llm_compiler_config_text(id, num_pe, batch_size, attention_size, input_ids_size, block));
}

base::Result<py::PyRef> create_vision_compiler_config(const py::Arguments&) {
  return preset_str(compiler_options::vision_compiler_config_text());
}

base::Result<py::PyRef> create_default_compiler_config(const py::Arguments&) {
  return preset_str(compiler_options::default_compiler_config_text());
}

}  // namespace npu::compile_api
