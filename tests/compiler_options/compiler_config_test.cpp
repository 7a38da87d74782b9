/*
 * Checks the compiler options: the defaults computed from the environment and the chip
 * configuration, and the YAML text they serialize to. Tables of cases drive the two computed
 * defaults, with aborts turned into text so that they fit beside ordinary results. The text tests
 * first fix the section variable and a one-by-one chip, because the defaults depend on both.
 */
#include "npu/compiler_options/compiler_config.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/testing/panic.hpp"
#include "support.hpp"

namespace npu::compiler_options {
namespace {

using testing::chip_with;
using testing::ScopedSections;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The budget, or the abort's text.
std::string budget_or_abort() {
  // Stays empty when the call aborts, as the assignment is then not reached; the caught text
  // decides which of the two is returned.
  std::string budget;
  std::string abort = npu::testing::panic_message([&] { budget = std::to_string(default_instruction_mem_budget()); });
  return abort == "<no abort>" ? budget : "abort: " + abort;
}

// The budget is 1441792 divided by the number of sections, and it must be a multiple of 0x1000.
// Thus 32 gives 45056, which is 11 * 4096, while 64 gives 22528, which is 5.5 * 4096, and aborts.
TEST(CompilerConfig, InstructionMemBudgetFollowsNumMemSections) {
  struct Case {
    std::optional<std::string> value;
    std::string result;
  };
  // Text that is not an unsigned 64-bit number counts like an unset variable; one leading plus is
  // accepted. 18446744073709551616 is one too large and falls back, while the value below it
  // parses and divides down to 0, which passes the alignment check.
  const std::vector<Case> cases = {
      {std::nullopt, "1441792"},
      {"", "1441792"},
      {"abc", "1441792"},
      {" 2", "1441792"},
      {"-2", "1441792"},
      {"2.5", "1441792"},
      {"+", "1441792"},
      {"++2", "1441792"},
      {"18446744073709551616", "1441792"},
      {"\xff\x32", "1441792"},
      {"+2", "720896"},
      {"32", "45056"},
      {"11", "131072"},
      {"352", "4096"},
      {"0002", "720896"},
      {"1441793", "0"},
      {"18446744073709551615", "0"},
      {"0", "abort: attempt to divide by zero"},
      {"3", "abort: memory section size 480597 must be aligned to 0x1000"},
      {"64", "abort: memory section size 22528 must be aligned to 0x1000"},
  };
  for (const auto& c : cases) {
    ScopedSections sections(c.value);
    EXPECT_EQ(budget_or_abort(), c.result) << (c.value ? *c.value : "<unset>");
  }
  // The variable is read on every call.
  ScopedSections sections("0");
  // Building the defaults computes the budget, so zero sections abort here too.
  EXPECT_EQ(npu::testing::panic_message([] { (void)CompilerConfig::defaults(); }), "attempt to divide by zero");
}

// The size is 1000 divided by clusters times chips, rounded down: 8 * 125 gives 1, and 1001 gives
// 0.
TEST(CompilerConfig, InstructionChunkSizeFollowsClustersTimesChips) {
  struct Case {
    std::uint32_t clusters;
    std::uint32_t chips;
    std::string result;
  };
  // The last case needs a product wider than 32 bits. Wrapped to 32 bits it would be 1 and the
  // result 1000 instead of 0.
  const std::vector<Case> cases = {
      {1, 1, "1000"}, {2, 1, "500"}, {8, 125, "1"}, {1001, 1, "0"}, {0, 1, "abort"}, {1, 0, "abort"},
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), "0"},
  };
  for (const auto& c : cases) {
    config::ScopedGlobalConfig scope(chip_with(c.clusters, c.chips));
    std::string size;
    std::string abort = npu::testing::panic_message([&] { size = std::to_string(default_instruction_chunk_size()); });
    if (c.result == "abort") {
      EXPECT_EQ(abort, "attempt to divide by zero") << c.clusters << " " << c.chips;
    } else {
      // After an unexpected abort `size` is still empty, so this comparison fails as it should.
      EXPECT_EQ(size, c.result) << c.clusters << " " << c.chips;
    }
  }
}

TEST(CompilerConfig, DefaultTextListsEveryOptionInOrder) {
  ScopedSections sections(std::nullopt);
  config::ScopedGlobalConfig scope(chip_with(1, 1));
  auto text = CompilerConfig::defaults().serialize();
  ASSERT_TRUE(text) << text.error().long_text();
  // Compares the whole text, so a new, renamed or moved option needs the same change in the YAML
  // file.
  EXPECT_EQ(*text, read_text(NPU_TEST_SOURCE_DIR "/compiler_options/default_config.yaml"));
}

TEST(CompilerConfig, TextOfChangedOptions) {
  ScopedSections sections(std::nullopt);
  config::ScopedGlobalConfig scope(chip_with(1, 1));
  struct Case {
    std::function<void(CompilerConfig&)> change;
    // Most of these start and end with a newline to match whole lines; otherwise "0.8" would also
    // be found in a longer number.
    std::string holds;
  };
  // The float 0.8f has to print in its short form, not with the digits it gets as a double.
  // "hints: a b" is quoted because a colon and a space would read as a mapping, and "yes" because
  // YAML 1.1 reads it as a boolean.
  const std::vector<Case> cases = {
      {[](CompilerConfig& c) { c.scheduler_tagging_hint = {3, 5}; }, "\nscheduler_tagging_hint:\n  - 3\n  - 5\nscheduler_beam_search: true\n"},
      {[](CompilerConfig& c) { c.dma_bridge_threshold_in_bytes = std::numeric_limits<std::uint64_t>::max(); },
       "\ndma_bridge_threshold_in_bytes: 18446744073709551615\n"},
      {[](CompilerConfig& c) { c.dma_preference = std::numeric_limits<float>::infinity(); }, "\ndma_preference: .inf\n"},
      {[](CompilerConfig& c) { c.dma_preference = -std::numeric_limits<float>::infinity(); }, "\ndma_preference: -.inf\n"},
      {[](CompilerConfig& c) { c.dma_preference = std::nanf(""); }, "\ndma_preference: .nan\n"},
      {[](CompilerConfig& c) { c.max_operation_memory_ratio = 0.8f; }, "\nmax_operation_memory_ratio: 0.8\n"},
      {[](CompilerConfig& c) { c.padding_policy = PaddingPolicy(base::Unit<"Default">{}); }, "\npadding_policy: Default\n"},
      {[](CompilerConfig& c) { c.tactic_hint = tactic_hint::Path{"/tmp/hints/a.json"}; },
       "\ntactic_hint:\n  Path: /tmp/hints/a.json\nlocal_population_threshold: 10\n"},
      {[](CompilerConfig& c) { c.tactic_hint = tactic_hint::Path{"hints: a b"}; },
       "\ntactic_hint:\n  Path: \"hints: a b\"\n"},
      {[](CompilerConfig& c) { c.tactic_hint = tactic_hint::SelectedTactics{"yes"}; },
       "\ntactic_hint:\n  SelectedTactics: \"yes\"\n"},
      {[](CompilerConfig& c) { c.progress_mode = ProgressMode::Silence; }, "---\nprogress_mode: Silence\n"},
  };
  for (const auto& c : cases) {
    // Starts from fresh defaults, so a change does not carry over into the next case.
    CompilerConfig config = CompilerConfig::defaults();
    c.change(config);
    auto text = config.serialize();
    ASSERT_TRUE(text) << text.error().long_text();
    EXPECT_NE(text->find(c.holds), std::string::npos) << *text;
  }
}

TEST(CompilerConfig, PathThatIsNotUtf8IsRefused) {
  config::ScopedGlobalConfig scope(chip_with(1, 1));
  // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence that ends too early. Both
  // alternatives of the hint give the same message.
  for (TacticHintConfig hint : {TacticHintConfig(tactic_hint::Path{"/tmp/\xff.json"}),
                                TacticHintConfig(tactic_hint::SelectedTactics{"\xc3"})}) {
    CompilerConfig config = CompilerConfig::defaults();
    config.tactic_hint = hint;
    auto text = config.serialize();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace npu::compiler_options
