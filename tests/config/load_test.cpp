/*
 * Checks how a configuration is found, read, version-checked and chosen from the environment.
 * config_load takes a path or a chip id and returns either a Config or an error chain, which the
 * tests compare message by message. Calls that abort go through abort_message, which turns the
 * thrown panic into its text. init_global_config reads the environment on each call, so its
 * fixture sets both variables and calls it in-process. global_config settles on its first use in a
 * process, so its cases pair a _Child test with a parent test that starts it with the wanted
 * variables.
 */
#include "npu/config/load.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/log.hpp"
#include "npu/config/builtin.hpp"
#include "npu/testing/child_process.hpp"
#include "support.hpp"

namespace npu::config {
namespace {

using testing::abort_message;
using testing::s_config;
using testing::ScopedEnv;
using testing::TempDir;

// The error and its causes, outermost first.
std::vector<std::string> chain(const base::Error& e) {
  std::vector<std::string> out{e.message()};
  for (const auto& m : e.cause_messages()) out.push_back(m);
  return out;
}

// Runs in the working directory `dir` for a scope.
class ScopedCwd {
 public:
  // previous_ is taken in the initializer list, before the body changes the directory; read any
  // later, it would name `dir` itself.
  explicit ScopedCwd(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(ConfigLoad, FileKeysAreLaidOverSarovindS) {
  TempDir dir;
  auto r = config_load(dir.write("one.yaml", "num_pe: 4\n"));
  ASSERT_TRUE(r) << r.error().long_text();
  // The expected value starts from the built-in configuration and names each field that must
  // differ. A file without version gets 1.0.0 and not the built-in 1.0.3, and one without
  // valid_length gets 184, so both are set next to the num_pe the file gives.
  Config want = s_config();
  want.num_pe = 4;
  want.version = {1, 0, 0};
  want.valid_length = 184;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->int_acc_width, 32u);  // the built-in value, not the field default

  auto kept = config_load(dir.write("two.yaml", "version: [1, 0, 7]\nvalid_length: 216\nnum_pe: 2\nnum_pe: 6\n"
                                                "extra: [a, [b]]\nnum_clusters: 1\n"));
  ASSERT_TRUE(kept) << kept.error().long_text();
  EXPECT_EQ(kept->version, (std::array<std::uint32_t, 3>{1, 0, 7}));
  EXPECT_EQ(kept->valid_length, 216u);
  EXPECT_EQ(kept->num_pe, 6u);  // the later of two equal keys
}

TEST(ConfigLoad, AFileNamedLikeAChipIdWinsOverTheChip) {
  TempDir dir;
  // Relative names below resolve inside the temporary directory. The guard is declared after
  // `dir`, so it is destroyed first and the process leaves the directory before the TempDir goes.
  ScopedCwd cwd(dir.path());
  // No file of this name exists yet, so the name falls through to the chip ids, which match
  // without regard to case.
  auto by_id = config_load("SAROVIND-2PE");
  ASSERT_TRUE(by_id) << by_id.error().long_text();
  EXPECT_EQ(*by_id, embedded_config(ChipId::Sarovind2pe));
  dir.write("sarovind-2pe", "num_pe: 3\n");
  auto by_file = config_load("sarovind-2pe");
  ASSERT_TRUE(by_file) << by_file.error().long_text();
  EXPECT_EQ(by_file->num_pe, 3u);
  EXPECT_EQ(by_file->num_slices, 64u);  // the "sarovind-s" base
}

TEST(ConfigLoad, AFailedLoadGivesTheWholeChain) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    std::string cause;  // empty: any text (the parser's own)
  };
  const std::string missing = (dir.path() / "absent.yaml").string();
  // Neither is opened: a FIFO's open would wait for a writer for good.
  const std::string fifo = (dir.path() / "fifo.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The rows fail at different stages: the kind of file, the open or read, the decoding, the YAML
  // syntax, the top-level shape or a single field. The byte \xe9 opens a multi-byte UTF-8 sequence
  // that the newline after it breaks. 4294967296 is 2^32, one more than the largest u32, so it is
  // refused by value, while `eight` is refused by type.
  const std::vector<Case> cases = {
      {"FIFO", fifo, fifo + ": not a regular file"},
      {"device", "/dev/zero", "/dev/zero: not a regular file"},
      {"missing file", missing, "No such file or directory (os error 2)"},
      {"directory", dir.path().string(), "Is a directory (os error 21)"},
      {"not UTF-8", dir.write("latin1.yaml", "num_pe: \xe9\n"), "stream did not contain valid UTF-8"},
      {"malformed", dir.write("bad.yaml", "num_pe: [1, 2\n"), ""},
      {"empty", dir.write("empty.yaml", ""), "invalid type: unit value, expected a map"},
      {"top-level list", dir.write("list.yaml", "- 1\n- 2\n"), "invalid type: sequence, expected a map"},
      {"complex key", dir.write("key.yaml", "? [a]\n: 1\n"), "invalid type: sequence, expected a string"},
      {"version shape", dir.write("version.yaml", "version: 1\n"),
       "invalid type: integer `1`, expected an array of length 3"},
      {"version length", dir.write("version2.yaml", "version: [1, 0]\n"),
       "invalid length 2, expected an array of length 3"},
      {"wrong type", dir.write("type.yaml", "num_pe: eight\n"), "invalid type: string \"eight\", expected u32"},
      {"out of range", dir.write("range.yaml", "mac_width: 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative", dir.write("negative.yaml", "num_pe: -1\n"), "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = config_load(c.path);
    ASSERT_FALSE(r) << c.name;
    auto messages = chain(r.error());
    // Every row must give four entries: two fixed wrappers, the path, then the cause. This has to
    // be an ASSERT, since the lines below index up to 3.
    ASSERT_EQ(messages.size(), 4u) << c.name << ": " << r.error().long_text();
    EXPECT_EQ(messages[0], "cannot load config by npu id.") << c.name;
    EXPECT_EQ(messages[1], "cannot load config from a file.") << c.name;
    EXPECT_EQ(messages[2], c.path) << c.name;
    if (c.cause.empty()) {
      EXPECT_FALSE(messages[3].empty()) << c.name;
    } else {
      EXPECT_EQ(messages[3], c.cause) << c.name;
    }
  }
  ASSERT_FALSE(config_load(missing));
  // The system error stays reachable as a typed payload from the outermost error. The pointer is
  // compared within the same expression, while the temporary result is still alive.
  EXPECT_NE(config_load(missing).error().find_payload<base::OsError>(), nullptr);
}

TEST(ConfigVersion, OnlyMajorOneMinorZeroPasses) {
  check_config_version(1, 0, 0);
  check_config_version(1, 0, 7);
  // A wrong major number fails an equality check, which adds the left and right values to the
  // text; a wrong minor number aborts with the sentence alone.
  EXPECT_EQ(abort_message([] { check_config_version(2, 0, 0); }),
            "assertion `left == right` failed: The given configuration file (w/ version 2.0.0) is not compatible "
            "with the current version(1.0.0).\n  left: \"2\"\n right: \"1\"");
  EXPECT_EQ(abort_message([] { check_config_version(1, 1, 0); }),
            "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0).");
}

TEST(ConfigVersion, ARejectedFileVersionAbortsTheLoad) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // Named like a chip: the rejected version does not fall back to the id.
  dir.write("sarovind", "version: [1, 1, 0]\n");
  EXPECT_EQ(abort_message([] { (void)config_load("sarovind"); }),
            "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0).");
}

// init_global_config reads the environment on each call; these cases set it
// for a scope and call it directly.
class InitGlobalConfig : public ::testing::Test {
 protected:
  // Passing nullopt unsets the variable, which differs from setting it to an empty string. The
  // returned Config is built before the guards are destroyed, and the old values come back even
  // when the call aborts, because the panic unwinds through them.
  Config init_with(const std::optional<std::string>& npu, const std::optional<std::string>& kvx) {
    ScopedEnv a("NPU_GLOBAL_CONFIG_PATH", npu);
    ScopedEnv b("KVX_CONFIG_PATH", kvx);
    return init_global_config();
  }
  std::string abort_with(const std::optional<std::string>& npu, const std::optional<std::string>& kvx = std::nullopt) {
    return abort_message([&] { (void)init_with(npu, kvx); });
  }
  TempDir dir_;
};

TEST_F(InitGlobalConfig, ChoosesByTheFirstVariableSet) {
  EXPECT_EQ(init_with(std::nullopt, std::nullopt), s_config());
  EXPECT_EQ(init_with("sarovind-4pe", "sarovind-2pe"), embedded_config(ChipId::Sarovind4pe));
  EXPECT_EQ(init_with(std::nullopt, "Sarovind-2pe"), embedded_config(ChipId::Sarovind2pe));
  // A value that is not UTF-8 counts as unset.
  EXPECT_EQ(init_with("sarovind-\xff", "sarovind-s-4pe"), embedded_config(ChipId::SarovindS4pe));
  EXPECT_EQ(init_with(dir_.write("c.yaml", "num_pe: 4\n"), std::nullopt).num_pe, 4u);
}

TEST_F(InitGlobalConfig, LogsTheChoiceBeforeChecking) {
  base::log::CapturingSink sink;
  (void)init_with(std::nullopt, std::nullopt);
  std::string rejected = dir_.write("r.yaml", "num_pe: 0\nnum_slices: 128\n");
  EXPECT_EQ(abort_with(rejected), "assertion failed: self.num_pe >= 1");
  auto events = sink.events();
  // Two loads with two events each. The rejected one logs both as well, so logging comes before
  // the checks. The exact count also guards the indexing below.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, base::log::Level::Debug);
    EXPECT_EQ(e.target, "npu_config::config");
  }
  EXPECT_EQ(events[0].message, "num_slices: 64");
  EXPECT_EQ(events[1].message, "global config:\n" + base::debug_string_alt(s_config()));
  EXPECT_EQ(events[2].message, "num_slices: 128");
  EXPECT_TRUE(events[3].message.starts_with("global config:\nConfig {\n    num_pe: 0,\n")) << events[3].message;
}

TEST_F(InitGlobalConfig, EachCheckAbortsWithItsMessage) {
  struct Case {
    std::string file;
    std::string message;
  };
  const std::string eq = "assertion `left == right` failed\n  left: ";
  // Each row overrides one or two keys of the built-in base, so the text names the check that the
  // override trips. In the `eq` rows left is the value found and right the one required, for
  // instance a remainder against 0: num_slices_per_pe 48 leaves 16 of the base's 64 slices. A zero
  // divisor aborts with the arithmetic's own message and not with an assertion.
  const std::vector<Case> cases = {
      {"num_pe: 0", "assertion failed: self.num_pe >= 1"},
      {"num_slices: 96", "assertion failed: self.num_slices.is_power_of_two()"},
      {"num_slices: 0", "assertion failed: self.num_slices.is_power_of_two()"},
      {"num_operands: 6", "assertion failed: self.num_operands.is_power_of_two()"},
      {"mac_width: 66", eq + "2\n right: 0"},
      {"mac_width: 100", "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width"},
      {"mac_width: 0", "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width"},
      {"sram_access_width: 0",
       "assertion failed: self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width"},
      {"sram_access_width: 24", eq + "16\n right: 0"},
      {"mac_height: 6", "assertion failed: self.mac_height.is_power_of_two()"},
      {"fetch_network_width: 36", eq + "4\n right: 0"},
      {"fetch_network_width: 24", eq + "2\n right: 0"},
      {"fetch_network_width: 0", "attempt to calculate the remainder with a divisor of zero"},
      {"num_data_memory_networks: 3", eq + "1\n right: 0"},
      {"num_data_memory_networks: 0", "attempt to calculate the remainder with a divisor of zero"},
      {"architecture_id: 2", "not implemented: keltis is deprecated"},
      {"architecture_id: 7", "invalid architecture id: 7"},
      {"virtual_pages: 64", eq + "4194304\n right: 2097152"},
      {"physical_pages: 0", "attempt to divide by zero"},
      {"num_slices_per_pe: 48", eq + "16\n right: 0"},
      {"num_slices_per_pe: 0", "attempt to calculate the remainder with a divisor of zero"},
      {"size_dram_bulk: 512", "assertion failed: self.size_dram_bulk() <= self.max_dram_access_width()"},
      {"num_clusters: 2\nnum_slices: 128", "assertion failed: self.num_fused_pe() % 4 == 0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = dir_.write(fmt::format("check{}.yaml", i), cases[i].file + "\n");
    EXPECT_EQ(abort_with(path), cases[i].message) << cases[i].file;
  }
  // The last relation holds with enough fused PEs.
  EXPECT_EQ(init_with(dir_.write("ok.yaml", "num_clusters: 2\nnum_slices: 256\n"), std::nullopt).num_fused_pe(), 4u);
  EXPECT_EQ(abort_with("keltis"), "not implemented: keltis is deprecated");
}

TEST_F(InitGlobalConfig, AnEmptyValueIsLoadedAsItIs) {
  // The second variable names a chip, yet the message quotes the first, so the choice depends on
  // whether a variable is set and not on whether it loads.
  std::string message = abort_with("", "sarovind");
  EXPECT_TRUE(message.starts_with("'' is specified, but failed to load config\n")) << message;
}

TEST_F(InitGlobalConfig, AFailedLoadAbortsWithTheLongForm) {
  const std::string path = (dir_.path() / "nowhere.yaml").string();
  std::string message = abort_with(path);
  EXPECT_TRUE(message.starts_with("'" + path + "' is specified, but failed to load config\n\nCaused by:\n")) << message;
  std::size_t at = 0;
  // Each search starts where the previous part was found, which proves the order as well as the
  // presence. The path needs this: it also stands in the opening line, and starting from the
  // wrapper messages finds the one in the chain.
  for (std::string part : {std::string("cannot load config by npu id."), std::string("cannot load config from a file."),
                           path, std::string("No such file or directory (os error 2)"), std::string("Location:")}) {
    at = message.find(part, at);
    ASSERT_NE(at, std::string::npos) << part << " in " << message;
  }
}

// --- The first use of global_config(), one fresh process per case.

// Each child reports its checks through the test's own result.
void expect_child_passes(const std::string& name, const std::map<std::string, std::string>& env) {
  // Both variables are named here first, so a value in the environment of the test run does not
  // decide a case that leaves one out; the case's own entries then overwrite these.
  std::map<std::string, std::string> full = {{"NPU_GLOBAL_CONFIG_PATH", ""}, {"KVX_CONFIG_PATH", ""}};
  for (const auto& [k, v] : env) full[k] = v;
  auto r = npu::testing::run_child("GlobalConfigChild." + name, full);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // An exit code of 0 alone proves little, because a run whose filter matches no test can also end
  // with it. The summary line confirms that one test ran and passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(GlobalConfigChild, Default_Child) {
  NPU_CHILD_ONLY();
  const Config& c = global_config();
  EXPECT_EQ(c, s_config());
  EXPECT_EQ(&global_config(), &c);
  EXPECT_EQ(c.version, (std::array<std::uint32_t, 3>{1, 0, 3}));
}
TEST(GlobalConfig, DefaultIsSarovindS) { expect_child_passes("Default_Child", {}); }

TEST(GlobalConfigChild, ChipId_Child) {
  NPU_CHILD_ONLY();
  EXPECT_EQ(global_config(), embedded_config(ChipId::Sarovind2pe));
}
TEST(GlobalConfig, ChipIdInAnyCase) {
  expect_child_passes("ChipId_Child", {{"NPU_GLOBAL_CONFIG_PATH", "SAROVIND-2PE"}});
  // Choosing keltis would abort, so a pass shows that the second variable is not used once the
  // first is set.
  expect_child_passes("ChipId_Child", {{"NPU_GLOBAL_CONFIG_PATH", "sarovind-2pe"}, {"KVX_CONFIG_PATH", "keltis"}});
  expect_child_passes("ChipId_Child", {{"KVX_CONFIG_PATH", "Sarovind-2pe"}});
}

TEST(GlobalConfigChild, File_Child) {
  NPU_CHILD_ONLY();
  EXPECT_EQ(global_config().num_pe, 4u);
  EXPECT_EQ(global_config().valid_length, 184u);
  EXPECT_EQ(global_config().num_slices, 64u);
}
TEST(GlobalConfig, FileMergedOntoSarovindS) {
  TempDir dir;
  expect_child_passes("File_Child", {{"NPU_GLOBAL_CONFIG_PATH", dir.write("c.yaml", "num_pe: 4\n")}});
}

// After an aborted first use, later uses abort without reading the
// environment again.
void expect_poisoned_after(const std::string& first_message) {
  std::string first = abort_message([] { (void)global_config(); });
  // A trailing `...` marks the rest as a prefix: for `abc...` only `abc` must open the message. It
  // serves texts whose tail, such as a source location, is not pinned.
  if (first_message.ends_with("...")) {
    EXPECT_TRUE(first.starts_with(first_message.substr(0, first_message.size() - 3))) << first;
  } else {
    EXPECT_EQ(first, first_message);
  }
  ::setenv("NPU_GLOBAL_CONFIG_PATH", "sarovind", 1);
  // The variable now names a chip, so a fresh attempt would not give this message; the abort shows
  // that none is made. The second call shows that aborting here does not clear the state. The
  // variable is not restored, because the child process runs only this test.
  EXPECT_EQ(abort_message([] { (void)global_config(); }), "Once instance has previously been poisoned");
  EXPECT_EQ(abort_message([] { (void)global_config(); }), "Once instance has previously been poisoned");
}

TEST(GlobalConfigChild, Keltis_Child) {
  NPU_CHILD_ONLY();
  expect_poisoned_after("not implemented: keltis is deprecated");
}
TEST(GlobalConfig, KeltisAbortsAndPoisons) { expect_child_passes("Keltis_Child", {{"NPU_GLOBAL_CONFIG_PATH", "keltis"}}); }

TEST(GlobalConfigChild, Version2_Child) {
  NPU_CHILD_ONLY();
  expect_poisoned_after(
      "assertion `left == right` failed: The given configuration file (w/ version 2.0.0) is not compatible with the "
      "current version(1.0.0).\n  left: \"2\"\n right: \"1\"");
}
TEST(GlobalConfig, Version2FileAbortsAndPoisons) {
  TempDir dir;
  // Set through the second variable, so this also covers a file reached by the fallback. Here the
  // abort starts inside config_load, before there is a Config to check.
  expect_child_passes("Version2_Child", {{"KVX_CONFIG_PATH", dir.write("v2.yaml", "version: [2, 0, 0]\n")}});
}

TEST(GlobalConfigChild, Missing_Child) {
  NPU_CHILD_ONLY();
  expect_poisoned_after("'/nonexistent/npu.yaml' is specified, but failed to load config...");
}
TEST(GlobalConfig, MissingFileAbortsAndPoisons) {
  expect_child_passes("Missing_Child", {{"NPU_GLOBAL_CONFIG_PATH", "/nonexistent/npu.yaml"}});
}

}  // namespace
}  // namespace npu::config
