// The test module of the chip commands: a sample command's stored form and
// the display form of a stored command, so that Python sees a command's
// abort as the boundary raises it.
#include <string>

#include "command_fixture.hpp"
#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/serial.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/module.hpp"
#include "npu/pyboundary/ref.hpp"

namespace {

namespace py = npu::pyboundary;
namespace base = npu::base;
namespace chip = npu::chip_commands;
namespace config = npu::config;
using base::Result;
using py::Arguments;
using py::FunctionSpec;
using py::Param;
using py::PyRef;

// The stored form of a fetch-only `TuExec` (tests/chip_commands/command_fixture.hpp).
constexpr FunctionSpec kSampleCommand{
    .name = "sample_command",
    .doc = NPU_PY_SIGNATURE("sample_command()"),
    .body = [](const Arguments&) -> Result<PyRef> {
      config::ScopedGlobalConfig chip(config::embedded_config(config::ChipId::Sarovind));
      return py::new_str(base::to_json(chip::Sarovind(chip::Sarovind::TuExec{chip::testing::fetch_only()})));
    },
};

// The display form of the command stored in `text`, on sarovind.
constexpr Param kText[] = {{"text"}};
constexpr FunctionSpec kDisplayCommand{
    .name = "display_command",
    .doc = NPU_PY_SIGNATURE("display_command(text)"),
    .params = kText,
    .body = [](const Arguments& args) -> Result<PyRef> {
      const std::string text = NPU_TRY(py::extract_str(args[0], "text"));
      const chip::Sarovind command = NPU_TRY(base::from_json<chip::Sarovind>(text));
      config::ScopedGlobalConfig chip(config::embedded_config(config::ChipId::Sarovind));
      return py::new_str(base::display_string(command));
    },
};

Result<void> fill(PyObject* m) {
  NPU_TRY(py::add_function<kSampleCommand>(m));
  NPU_TRY(py::add_function<kDisplayCommand>(m));
  return {};
}

py::ModuleSlot slot("_npu_chip_testing", "Functions that exercise the chip commands.", &fill);

}  // namespace

NPU_PY_EXPORT PyObject* npu_chip_testing_init() { return slot.init(); }
