/*
 * Reads a graph module and writes its graph's debug text to the C stdout as one line buffer,
 * flushing at once so that a write error shows here.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/fx_reader/reader.hpp"

namespace npu::fx_reader {

base::Result<void> print_graph_module(PyObject* gm) {
  const fx::GraphModule module = NPU_TRY(extract_graph_module(gm));
  std::string line = "gm: ";
  line += base::debug_string(module.graph);
  line += '\n';
  // The process's own stream, not Python's sys.stdout.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    // Saved first, because strerror and the formatting may change errno.
    const int code = errno;
    NPU_PANIC("failed printing to stdout: {} (os error {})", std::strerror(code), code);
  }
  return {};
}

}  // namespace npu::fx_reader
