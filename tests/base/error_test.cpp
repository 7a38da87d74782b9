/*
 * Follows errors from where they arise to how they print. Small functions returning Result drive
 * NPU_BAIL, which returns an error, and the NPU_TRY macros, which yield the value or return the
 * error from the function around them. Adding context makes a new error whose cause is the old
 * one, and long_text, cause_messages and find_payload walk that chain from the outside in. The
 * ErrorContext tests fix the number and text of each listed message and how wrapping attaches it.
 */
#include "npu/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "npu/base/error_context.hpp"

namespace npu::base {
namespace {

Result<int> parse_positive(int v) {
  // Zero is refused as well, so a successful result is at least 1.
  if (v <= 0) NPU_BAIL("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // Used as an expression: on success it is the int, on failure `doubled` returns here and the
  // product is never computed.
  int x = NPU_TRY(parse_positive(v));
  return 2 * x;
}

Result<int> doubled_with_context(int v) {
  // On failure the formatted text becomes the outer message and the original error its cause;
  // without a failure the context leaves no trace.
  int x = NPU_TRY_CONTEXT(parse_positive(v), "fail to double {}", v);
  return 2 * x;
}

Result<void> nothing(bool fail) {
  if (fail) NPU_BAIL("no");
  return {};
}

Result<int> after_nothing(bool fail) {
  // Result<void> has no value to yield, so the macro stands as a statement, and its error still
  // passes into a Result<int>.
  NPU_TRY(nothing(fail));
  return 1;
}

TEST(Error, TryPropagatesValueAndError) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto e = doubled(-1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "value -1 is not positive");
  EXPECT_EQ(e.error().cause(), nullptr);
  EXPECT_EQ(after_nothing(false).value(), 1);
  EXPECT_EQ(after_nothing(true).error().message(), "no");
}

TEST(Error, LocationIsRepositoryRelative) {
  // `auto` copies the error out, so it outlives the temporary Result.
  auto e = doubled(0).error();
  std::string file = e.location().file_name();
  EXPECT_EQ(file, "tests/base/error_test.cpp");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the line after the colon is left open.
  EXPECT_EQ(e.location_text().rfind("tests/base/error_test.cpp:", 0), 0u) << e.location_text();
}

TEST(Error, LongTextWithOneCause) {
  auto e = doubled_with_context(-3).error();
  EXPECT_EQ(e.message(), "fail to double -3");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "value -3 is not positive");
  // A single cause is indented but not numbered, and the location printed is that of the outermost
  // error.
  EXPECT_EQ(e.long_text(), "fail to double -3\n\nCaused by:\n    value -3 is not positive\n\nLocation:\n    " +
                               e.location_text());
}

TEST(Error, LongTextNumbersSeveralCausesAndIndentsTheirLines) {
  Error root("root\nsecond line");
  Error mid = root.context("middle");
  Error top = mid.context("top");
  // The list starts with the nearest cause and leaves out the message of `top` itself.
  EXPECT_EQ(top.cause_messages(), (std::vector<std::string>{"middle", "root\nsecond line"}));
  // Several causes are numbered from 0, and a further line of one cause is indented by six spaces,
  // the width of "   1: ", to line up with its text.
  EXPECT_EQ(top.long_text(),
            "top\n\nCaused by:\n   0: middle\n   1: root\n      second line\n\nLocation:\n    " + top.location_text());
}

TEST(Error, LongTextWithoutCause) {
  Error e("alone");
  EXPECT_EQ(e.long_text(), "alone\n\nLocation:\n    " + e.location_text());
}

struct Payload {
  int n;
};

TEST(Error, PayloadsAreFoundAlongTheChain) {
  Error inner = Error::with_payload("inner", Payload{7});
  Error outer = inner.context("outer");
  // payload looks at this error alone, while find_payload goes on through the causes and finds the
  // 7 one level down. The match is by type: asking for int finds nothing, although Payload
  // contains one.
  EXPECT_EQ(outer.payload<Payload>(), nullptr);
  ASSERT_NE(outer.find_payload<Payload>(), nullptr);
  EXPECT_EQ(outer.find_payload<Payload>()->n, 7);
  EXPECT_EQ(outer.find_payload<int>(), nullptr);
}

TEST(Error, OsErrorCarriesErrno) {
  // The system's text and the number are appended to the message, and the code is also kept as a
  // payload, so callers can test it without parsing text.
  Error e = os_error(ENOENT, "cannot open config.yaml");
  EXPECT_EQ(e.message(), "cannot open config.yaml: No such file or directory (os error 2)");
  ASSERT_NE(e.payload<OsError>(), nullptr);
  EXPECT_EQ(e.payload<OsError>()->code, ENOENT);
}

TEST(ErrorContext, MessageKindTexts) {
  using M = ErrorMessage;
  struct Case {
    ErrorMessage msg;
    std::size_t kind;
    std::string text;
  };
  // Plain takes its number as a template argument, while for Insufficient the resource decides
  // both the number and the name in the text. A missing hint drops its whole line.
  std::vector<Case> cases = {
      {{M::WithDetail{"m", "d"}}, 0, "m\nd"},
      {{M::Plain<2>{"plain"}}, 2, "plain"},
      {{M::Validation{"tensor 3 failed to pass the validity check"}}, 4, "tensor 3 failed to pass the validity check"},
      {{M::UnknownNpuId{"x1"}}, 5, "unknown NPU ID: 'x1'. Use either keltis or keltis-2pe"},
      {{M::Insufficient<M::Resource::Dram>{10, 5}}, 6, "insufficient DRAM (required: 10 bytes, available: 5 bytes)"},
      {{M::Insufficient<M::Resource::Sram>{4096, 1024}}, 7,
       "insufficient SRAM (required: 4096 bytes, available: 1024 bytes)"},
      {{M::Insufficient<M::Resource::InstructionMemory>{1, 0}}, 8,
       "insufficient instruction memory (required: 1 bytes, available: 0 bytes)"},
      {{M::WithHint{"m", std::nullopt}}, 11, "m"},
      {{M::WithHint{"m", "h"}}, 11, "m\nhint: h"},
      {{M::Insufficient<M::Resource::Vrf>{2, 1}}, 12, "insufficient VRF (required: 2 bytes, available: 1 bytes)"},
      {{M::Insufficient<M::Resource::Trf>{2, 1}}, 13, "insufficient TRF (required: 2 bytes, available: 1 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.kind_number(), c.kind) << c.text;
    EXPECT_EQ(c.msg.text(), c.text);
  }
}

TEST(ErrorContext, WrappingPutsTheContextFirst) {
  Error cause("bad shape");
  Error wrapped = wrap_error(cause, ErrorMessage{ErrorMessage::Validation{"operator 'mm' at index 2 failed to pass the validity check"}});
  EXPECT_EQ(wrapped.message(), "operator 'mm' at index 2 failed to pass the validity check");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "bad shape");
  // The message stays available as a payload, so its kind number can still be read after wrapping.
  const auto* ctx = wrapped.payload<ErrorContext>();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->msg.kind_number(), 4u);
  // The debug form embeds the long text of the source, so the location shown belongs to `cause`,
  // not to `wrapped`.
  EXPECT_EQ(debug_string(*ctx),
            "Error { msg: operator 'mm' at index 2 failed to pass the validity check, source: bad shape\n\nLocation:\n    " +
                cause.location_text() + " }");
}

}  // namespace
}  // namespace npu::base
