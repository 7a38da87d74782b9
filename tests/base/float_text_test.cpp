/*
 * Pins the decimal text produced for doubles and floats in debug, display, JSON and exponent form.
 * Two tables of literal values fix where a form switches between plain digits and an exponent,
 * while the other tests cover the float overloads and parse texts back to the original number. The
 * tests share no state and can run in any order.
 */
#include "npu/base/float_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

namespace npu::base {
namespace {

struct Case64 {
  double value;
  const char* debug;
  // A null pointer skips the display check for that row. Display writes plain digits, so -2.5e-300
  // would need a literal with about 300 zeros.
  const char* display;
  const char* json;  // nullptr: not finite, the writer puts null
};

TEST(FloatText, DoubleForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rows sit on both sides of each switch. Debug leaves plain digits between 1e-4 and 1e-5, JSON
  // between 1e-5 and 1.5e-7; both still spell out 1e15 but use an exponent at 1e16.
  const Case64 cases[] = {
      {1.0, "1.0", "1", "1.0"},
      {0.5, "0.5", "0.5", "0.5"},
      {-0.0, "-0.0", "-0", "-0.0"},
      {0.0, "0.0", "0", "0.0"},
      {128.0, "128.0", "128", "128.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1e-5, "1e-5", "0.00001", "0.00001"},
      {1.5e-7, "1.5e-7", "0.00000015", "1.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000", "1e16"},
      {1.5e16, "1.5e16", "15000000000000000", "1.5e16"},
      {1e20, "1e20", "100000000000000000000", "1e20"},
      {-2.5e-300, "-2.5e-300", nullptr, "-2.5e-300"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {inf, "inf", "inf", nullptr},
      {-inf, "-inf", "-inf", nullptr},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_float(c.value), c.debug) << c.debug;
    if (c.display) {
      EXPECT_EQ(display_float(c.value), c.display) << c.debug;
    }
    if (c.json) {
      std::string json;
      append_json_float(json, c.value);
      EXPECT_EQ(json, c.json) << c.debug;
    }
  }
}

TEST(FloatText, FloatsUseTheShortestTextOfTheirOwnWidth) {
  EXPECT_EQ(debug_float(0.1f), "0.1");  // not 0.10000000149011612
  EXPECT_EQ(display_float(0.1f), "0.1");
  EXPECT_EQ(debug_float(16777216.0f), "16777216.0");
  EXPECT_EQ(debug_float(1e16f), "1e16");
  EXPECT_EQ(debug_float(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(debug_float(1e-5f), "1e-5");
  EXPECT_EQ(display_float(-0.0f), "-0");
  std::string json;
  // For a float the JSON form turns to an exponent earlier than for a double: 1e13f already has
  // one, while the double 1e15 is still written out.
  append_json_float(json, 1e13f);
  EXPECT_EQ(json, "1e13");
  json.clear();
  append_json_float(json, 1e12f);
  EXPECT_EQ(json, "1000000000000.0");
}

TEST(FloatText, ExponentFormKeepsTheShortestSignificand) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1e0"},       {0.5f, "5e-1"},       {150.0f, "1.5e2"},   {0.0f, "0e0"},
      {-0.0f, "-0e0"},     {-2.25f, "-2.25e0"},  {0.1f, "1e-1"},      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},   {inf, "inf"},         {-inf, "-inf"},      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(exponent_float(value), text) << text;
    // NaN compares unequal even to itself, so it must stay out of the read-back.
    if (std::isfinite(value)) {
      EXPECT_EQ(std::strtof(text, nullptr), value) << text;
    }
  }
}

TEST(FloatText, EveryTextReadsBackToTheSameValue) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already 2^53 when the
  // loop sees it.
  const double samples[] = {5e-324, 2.2250738585072014e-308, 0.3, 2.0 / 3.0, 1e100, 9007199254740993.0,
                            1.7976931348623157e308};
  for (double v : samples) {
    EXPECT_EQ(std::strtod(debug_float(v).c_str(), nullptr), v) << debug_float(v);
    EXPECT_EQ(std::strtod(display_float(v).c_str(), nullptr), v) << display_float(v);
  }
}

}  // namespace
}  // namespace npu::base
