/*
 * Produces the process-wide configuration from a YAML file or a built-in chip. The environment
 * supplies a selection, which is tried first as a file path and then as an NPU id; with no
 * selection the SarovindS document is used. A file need not be complete, since its top-level keys
 * are laid over that same document before the fields are read. Read and parse errors travel back
 * as results, so the id can still be tried, while an incompatible version aborts at once. The
 * relations between fields are checked only at the end of the global initialisation, so a direct
 * caller of the loader gets an unchecked Config.
 */
#include "npu/config/load.hpp"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/files.hpp"
#include "npu/base/log.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/utf8.hpp"
#include "npu/base/yaml.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config_yaml.hpp"

namespace npu::config {

namespace {

using base::Error;
using base::Unexpected;
using base::YamlValue;
using u64 = std::uint64_t;

constexpr std::string_view kLogTarget = "npu_config::config";

// A configuration file is a few kilobytes; anything far larger is refused
// instead of read.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// The file's text. What is not a regular file is refused before it is opened
// (a FIFO named here would block the open for good, with no way to break
// it); a directory reads as the OS reports reading one.
base::Result<std::string> read_text_file(std::string_view path) {
  // The operating system ends a path at its first NUL, so the rest of such a name would be
  // ignored.
  if (path.find('\0') != std::string_view::npos) return Unexpected(Error("file name contained an unexpected NUL byte"));
  const std::string p(path);
  std::string data;
  // The callback can refuse a size only by returning an empty span, so the reason is kept here and
  // tested before the read result.
  bool too_large = false;
  auto read = base::read_regular_file(p, nullptr, [&](std::size_t size) -> std::span<std::uint8_t> {
    if (size > kMaxFileBytes) {
      too_large = true;
      return {};
    }
    // The returned span points into data, which must not be resized again while the read is
    // filling it.
    data.resize(size);
    return {reinterpret_cast<std::uint8_t*>(data.data()), size};
  });
  if (too_large) return Unexpected(Error(fmt::format("file is larger than {} bytes", kMaxFileBytes)));
  if (!read) {
    const auto* os = read.error().payload<base::OsError>();
    if (os != nullptr && os->code == EISDIR) return Unexpected(base::os_error(EISDIR));
    return Unexpected(read.error());
  }
  if (!base::is_valid_utf8(data)) return Unexpected(Error("stream did not contain valid UTF-8"));
  return data;
}

// The file's top-level mapping with text keys; a repeated key keeps the
// later value.
base::Result<YamlValue> read_file_mapping(const std::string& content) {
  auto tree = base::parse_yaml(content);
  if (!tree) return Unexpected(tree.error().to_error());
  if (!tree->is_mapping()) return Unexpected(base::YamlError::invalid_type(*tree, "a map").to_error());
  YamlValue mapping = YamlValue::mapping();
  for (auto& entry : tree->entries()) {
    // Sequences and mappings cannot serve as keys; a null key passes and is stored under its text.
    if (!entry.key.is_scalar() && !entry.key.is_null())
      return Unexpected(base::YamlError::invalid_type(entry.key, "a string").to_error());
    mapping.set(entry.key.text(), std::move(entry.value));
  }
  return mapping;
}

// Steps of the file attempt that report errors; a rejected version aborts.
base::Result<Config> load_file(std::string_view path) {
  std::string content = NPU_TRY(read_text_file(path));
  YamlValue file = NPU_TRY(read_file_mapping(content));
  // A file without a version counts as 1.0.0, which passes the version check below.
  if (file.find("version") == nullptr)
    file.set("version", YamlValue::sequence({YamlValue::integer(u64{1}), YamlValue::integer(u64{0}),
                                             YamlValue::integer(u64{0})}));
  // A malformed version is returned as an error, so config_load still goes on to the id; only a
  // well-formed but incompatible one aborts.
  auto version = base::read_yaml<std::array<std::uint32_t, 3>>(*file.find("version"));
  if (!version) return Unexpected(version.error().to_error());
  // Set in the file's own mapping, so 184 also replaces the embedded chip's value in the merge
  // below.
  if (file.find("valid_length") == nullptr) file.set("valid_length", YamlValue::integer(u64{184}));
  check_config_version((*version)[0], (*version)[1], (*version)[2]);

  // The base is SarovindS whatever chip the file describes, so a key left out of the file takes
  // that chip's value.
  YamlValue merged = config_to_yaml_value(embedded_config(ChipId::SarovindS));
  // The overlay is one level deep: a nested mapping in the file replaces the embedded one whole,
  // without merging their inner keys.
  for (auto& entry : file.entries()) merged.set(entry.key.text(), std::move(entry.value));
  auto config = config_from_yaml_value(merged);
  if (!config) return Unexpected(config.error().to_error());
  return *config;
}

// The value of an environment variable, when set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, which lets init_global_config move on to its
  // next choice.
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The relations between fields that the rest of the system relies on, in
// this order; the first that fails aborts.
void check_global_config(const Config& c) {
  NPU_ASSERT(c.num_pe >= 1, "self.num_pe >= 1");
  NPU_ASSERT(std::has_single_bit(c.num_slices), "self.num_slices.is_power_of_two()");
  NPU_ASSERT(std::has_single_bit(c.num_operands), "self.num_operands.is_power_of_two()");
  // Zero passes this test, so the lower bound in the next check is still needed; together they
  // make the width at least 4.
  NPU_ASSERT_EQ(c.mac_width % 4, 0u);
  NPU_ASSERT(c.mac_width >= 1 && c.mac_width <= c.shift_register_width,
             "self.mac_width >= 1 && self.mac_width <= self.shift_register_width");
  // The lower bound must come before the remainders and divisions below, which use this width as
  // divisor.
  NPU_ASSERT(c.sram_access_width >= 1 && c.sram_access_width <= c.mac_width,
             "self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width");
  NPU_ASSERT_EQ(base::strict_rem(c.mac_width, c.sram_access_width), 0u);
  NPU_ASSERT(std::has_single_bit(c.mac_height), "self.mac_height.is_power_of_two()");
  NPU_ASSERT_EQ(base::strict_rem(c.fetch_network_width, c.sram_access_width), 0u);
  // Counts both widths in SRAM accesses. With a MAC width of 32 and an access width of 8, a fetch
  // width of 16 gives 4 % 2 = 0 and passes, while 64 gives 4 % 8 = 4 and aborts.
  NPU_ASSERT_EQ(base::strict_rem(base::strict_div(c.mac_width, c.sram_access_width),
                                 base::strict_div(c.fetch_network_width, c.sram_access_width)),
                0u);
  NPU_ASSERT_EQ(base::strict_rem(c.num_slices, c.num_data_memory_networks), 0u);
  (void)c.is_s_variant();  // aborts for the first-generation chip and unknown ids
  // The page size times the virtual pages: a slice of 1024 with 4 physical and 8 virtual pages
  // needs an address space of 256 * 8 = 2048.
  NPU_ASSERT_EQ(u64{c.size_sram_slice_address_space},
                u64{base::strict_div(c.size_actual_sram_slice, c.physical_pages)} * u64{c.virtual_pages});
  NPU_ASSERT_EQ(base::strict_rem(c.num_slices, c.num_slices_per_pe), 0u);
  NPU_ASSERT(c.size_dram_bulk <= c.max_dram_access_width, "self.size_dram_bulk() <= self.max_dram_access_width()");
  if (c.num_clusters >= 2) NPU_ASSERT(c.num_fused_pe() % 4 == 0, "self.num_fused_pe() % 4 == 0");
}

}  // namespace

// The patch number is printed but not judged: 1.0.7 passes, while 1.1.0 and 2.0.0 abort.
void check_config_version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  std::string message = fmt::format(
      "The given configuration file (w/ version {}.{}.{}) is not compatible with the current version(1.0.0).", major,
      minor, patch);
  NPU_ASSERT_EQ(fmt::format("{}", major), std::string("1"), message);
  if (minor != 0) base::panic(message);
}

base::Result<Config> config_load(std::string_view text) {
  // The file attempt comes first, so a readable configuration file whose name equals an NPU id
  // wins over the built-in chip.
  auto from_file = load_file(text);
  if (from_file) return *from_file;
  // Kept until the id lookup has failed too, so that the final error explains both attempts; a
  // matching id discards it.
  Error file_error = from_file.error().context(std::string(text)).context("cannot load config from a file.");
  if (const Config* builtin = config_by_npu_id(text)) return *builtin;
  return Unexpected(file_error.context("cannot load config by npu id."));
}

Config init_global_config() {
  std::optional<std::string> selection = env_text("NPU_GLOBAL_CONFIG_PATH");
  if (!selection) selection = env_text("KVX_CONFIG_PATH");
  Config config;
  if (selection) {
    auto loaded = config_load(*selection);
    if (!loaded) {
      Error e = loaded.error().context(fmt::format("'{}' is specified, but failed to load config", *selection));
      // A selection that fails to load ends the process instead of falling back to the default
      // chip.
      base::panic(e.long_text());
    }
    config = *loaded;
  } else {
    config = embedded_config(ChipId::SarovindS);
  }
  NPU_LOG_DEBUG(kLogTarget, "num_slices: {}", config.num_slices);
  NPU_LOG_DEBUG(kLogTarget, "global config:\n{}", base::debug_string_alt(config));
  // Runs after the logging, so the debug log already holds the values when a check aborts.
  check_global_config(config);
  return config;
}

}  // namespace npu::config
