// YAML text through the hardware configuration loader.
//
// The text is read three ways: as a YAML tree (written back, the text reads
// to a tree that writes the same text again); as a configuration record
// (which writes and reads back equal); and as a configuration file, through
// the loader that lays it over the built-in "sarovind-s" configuration (the
// file is a memory file named by its /proc path). A loaded configuration also
// writes and reads back equal.
//
// Errors are allowed outcomes, and so is the loader's one documented abort,
// a file version other than 1.0.x. Every other abort escapes and is a
// finding, as is anything the sanitizers see.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/yaml.hpp"
#include "npu/config/config.hpp"
#include "npu/config/config_yaml.hpp"
#include "npu/config/load.hpp"

namespace {

using namespace npu;

void check_round_trip(const config::Config& config) {
  (void)base::debug_string(config);
  (void)base::debug_string_alt(config);
  const std::string text = config::config_to_yaml_str(config);
  auto back = config::config_from_yaml_str(text);
  if (!back) fuzz::fail("a written configuration does not read back", text + "\n" + base::debug_string(back.error()));
  if (!(*back == config)) fuzz::fail("a written configuration reads back unequal", text);
}

void check_tree(std::string_view text) {
  auto tree = base::parse_yaml(text);
  if (!tree) {
    (void)base::debug_string(tree.error());
    return;
  }
  const std::string written = base::emit_yaml(*tree);
  auto back = base::parse_yaml(written);
  if (!back) fuzz::fail("a written tree does not parse", written + "\n" + base::debug_string(back.error()));
  const std::string again = base::emit_yaml(*back);
  if (again != written) fuzz::fail("a written tree parses to another text", written + "\n" + again);
}

// The memory file the loader reads, and its name.
struct MemoryFile {
  int fd = -1;
  std::string path;
};

const MemoryFile& memory_file() {
  static const MemoryFile file = [] {
    MemoryFile made;
    made.fd = memfd_create("npu-config", MFD_CLOEXEC);
    if (made.fd < 0) fuzz::fail("memfd_create failed", "");
    made.path = "/proc/self/fd/" + std::to_string(made.fd);
    return made;
  }();
  return file;
}

void check_file(std::string_view text) {
  const MemoryFile& file = memory_file();
  if (ftruncate(file.fd, 0) != 0) fuzz::fail("ftruncate failed", "");
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = pwrite(file.fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n <= 0) fuzz::fail("pwrite failed", "");
    written += static_cast<std::size_t>(n);
  }
  try {
    auto loaded = config::config_load(file.path);
    if (loaded) check_round_trip(*loaded);
  } catch (const base::Panic& panic) {
    if (panic.message().find("is not compatible with the current version(1.0.0)") == std::string::npos) throw;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_tree(text);
  if (auto config = npu::config::config_from_yaml_str(text)) check_round_trip(*config);
  check_file(text);
  return 0;
}
