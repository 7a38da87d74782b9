/*
 * Checks the JSON form of Backtrace in both directions: exact output text, reading back to an
 * equal value, and the error text for bad members. The rule cases start from one valid text;
 * with_member swaps a single member's value in it, so a reported error can come only from that
 * member. The swapped text goes through read_error when the message matters and through read when
 * the resulting value does.
 */
#include "npu/lir/backtrace.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"

namespace npu::lir {
namespace {

using npu::testing::read;
using npu::testing::read_error;
using tensor::TensorIndex;

// The base text must stay valid and flat, because the end of a value is found by searching for
// punctuation rather than by parsing.
std::string with_member(const std::string& key, const std::string& value) {
  std::string text =
      R"({"input_tensors":[1,2],"output_tensors":[],"backtrace_target":"Task","executed_context":null,)"
      R"("notes":"","profile_uid":0,"cycle_estimation":null,"profile_level":"Info"})";
  auto at = text.find("\"" + key + "\":");
  EXPECT_NE(at, std::string::npos) << key;
  // The 3 covers the key's two quotes and the colon: for profile_uid the value starts 11 + 3 = 14
  // characters after the match.
  auto start = at + key.size() + 3;
  // An array value is skipped to its closing bracket first; otherwise [1,2] would be cut at its
  // inner comma.
  auto end = text.find_first_of(",}", text[start] == '[' ? text.find(']', start) : start);
  text.replace(start, end - start, value);
  return text;
}

TEST(Backtrace, WritesAndReadsBack) {
  Backtrace none;
  none.input_tensors = {TensorIndex{1}, TensorIndex{2}};
  none.profile_level = LogLevel::Info;
  std::string text = base::to_json(none);
  EXPECT_EQ(text, R"({"input_tensors":[1,2],"output_tensors":[],"backtrace_target":"Task","executed_context":null,)"
                  R"("notes":"","profile_uid":0,"cycle_estimation":null,"profile_level":"Info"})");
  EXPECT_EQ(read<Backtrace>(text).value(), none);

  // The initializers follow member order. This value covers the forms the first one lacks: a
  // target with content, which becomes a one-key object instead of a bare string, an escaped
  // quote, and 65535, the largest profile_uid accepted.
  Backtrace full{{},
                 {TensorIndex{4}},
                 BacktraceTarget(BacktraceTarget::AsyncLoadStore{9}),
                 isa::ExecutedContext::Sub,
                 "dma \"in\"",
                 65535,
                 1234,
                 LogLevel::Trace};
  std::string full_text = base::to_json(full);
  EXPECT_EQ(full_text, R"({"input_tensors":[],"output_tensors":[4],"backtrace_target":{"AsyncLoadStore":9},)"
                       R"("executed_context":"Sub","notes":"dma \"in\"","profile_uid":65535,"cycle_estimation":1234,)"
                       R"("profile_level":"Trace"})");
  EXPECT_EQ(read<Backtrace>(full_text).value(), full);
  EXPECT_EQ(base::to_json(BacktraceTarget(BacktraceTarget::LirInstruction{3})), R"({"LirInstruction":3})");
}

TEST(Backtrace, MemberRules) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"profile_uid", "65536", "field errors (profile_uid: value is out of bounds)"},
           {"profile_uid", "-1", "field errors (profile_uid: value is out of bounds)"},
           {"profile_uid", "1.5", "field errors (profile_uid: conversion not supported)"},
           {"profile_uid", "65535", "<read>"},
           {"backtrace_target", R"({"Task":[1,2]})", "<read>"},
           {"backtrace_target", R"("LirInstruction")", "field errors (backtrace_target: missing enum variant content)"},
           {"backtrace_target", R"({"LirInstruction":-3})", "field errors (backtrace_target: value is out of bounds)"},
           {"backtrace_target", R"({"Other":1})", "field errors (backtrace_target: unknown enum variant)"},
           {"backtrace_target", "7", "field errors (backtrace_target: invalid value (enum variant expected))"},
           {"executed_context", R"({"Sub":0,"Main":1})", "<read>"},
           {"executed_context", R"("Side")", "field errors (executed_context: unknown enum variant)"},
           {"notes", "3", "field errors (notes: invalid value (string expected))"},
           {"profile_level", R"("Warn")", "<read>"},
           {"profile_level", R"("Warning")", "field errors (profile_level: unknown enum variant)"},
       })
    EXPECT_EQ(read_error<Backtrace>(with_member(c.key, c.value)), c.error) << c.key << " " << c.value;

  auto task = read<Backtrace>(with_member("backtrace_target", R"({"Task":null})"));
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->backtrace_target.is<BacktraceTarget::Task>());
  // With two variant keys present the later one decides, so the result is Main and not Sub.
  auto main = read<Backtrace>(with_member("executed_context", R"({"Sub":0,"Main":1})"));
  ASSERT_TRUE(main);
  EXPECT_EQ(main->executed_context, isa::ExecutedContext::Main);

  // The nullable keys are still required.
  std::string text = with_member("cycle_estimation", "null");
  // The erased piece, leading comma included, is exactly 24 characters, which leaves valid JSON
  // without the key.
  text.erase(text.find(R"(,"cycle_estimation":null)"), 24);
  EXPECT_EQ(read_error<Backtrace>(text), "field errors (cycle_estimation: missing field)");
}

}  // namespace
}  // namespace npu::lir
