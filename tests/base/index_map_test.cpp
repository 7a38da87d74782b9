/*
 * Checks maps whose keys are written as decimal strings in JSON, both the insertion-ordered map
 * and a sorted standard map. The key reader is tested alone first, then whole maps are written,
 * read back and compared, and last come the error texts and equality.
 */
#include "npu/base/index_map.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"

namespace npu::base {
namespace {

// A one-field record that serves as a map key through its number. std::map needs the defaulted
// ordering, which also supplies equality.
struct Slot {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(Slot, value)
  friend auto operator<=>(const Slot&, const Slot&) = default;
};

using Counts = IndexMap<std::uint64_t, std::uint64_t>;

TEST(DecimalKeyMap, KeyRule) {
  for (const char* key : {"7", "+7", "007"}) EXPECT_EQ(read_decimal_key(key).value(), 7u) << key;
  // A minus sign is accepted only in front of zero; -1 is among the refused keys below.
  EXPECT_EQ(read_decimal_key("-0").value(), 0u);
  EXPECT_EQ(read_decimal_key("18446744073709551615").value(), 18446744073709551615ULL);
  // Nineteen digits always fit in 64 bits. With twenty the value decides: 18446744073709551615 is
  // read and 18446744073709551616 is refused. Leading zeros do not count towards that length.
  EXPECT_EQ(read_decimal_key("9999999999999999999").value(), 9999999999999999999ULL);
  EXPECT_EQ(read_decimal_key("000000000000000000000007").value(), 7u);
  for (const char* key : {"-1", "1.5", "x", "", "+", "+-1", "18446744073709551616", " 1", "1e2"}) {
    auto r = read_decimal_key(key);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().text(), "invalid value (key expected)");
  }
}

TEST(DecimalKeyMap, WritesInIterationOrderAndReadsInInputOrder) {
  Counts counts;
  counts.insert_or_assign(7, 1);
  counts.insert_or_assign(3, 2);
  counts.insert_or_assign(10, 3);
  EXPECT_EQ(to_json(counts), R"({"7":1,"3":2,"10":3})");

  // A repeated key takes the later value in the earlier place, so read then
  // write gives the input text back.
  auto read = testing::read<Counts>(R"({"7":1,"3":9,"10":3,"+3":2})");
  ASSERT_TRUE(read);
  // The key +3 reads as 3, so its value 2 replaces the 9 and stays in second place, before 10.
  EXPECT_EQ(to_json(*read), R"({"7":1,"3":2,"10":3})");
  EXPECT_EQ(*read, counts);

  // Keys of a sorted map of one-field records: written in key order.
  std::map<Slot, std::string> sorted{{Slot{10}, "b"}, {Slot{2}, "a"}};
  // The order is numeric: as text, "10" would come before "2".
  EXPECT_EQ(to_json(sorted), R"({"2":"a","10":"b"})");
  auto back = testing::read<std::map<Slot, std::string>>(R"({"10":"b","2":"a"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sorted);
  EXPECT_EQ(debug_string(counts), "{7: 1, 3: 2, 10: 3}");
}

TEST(DecimalKeyMap, ReadErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The first two rows fail on the container, the next two on a key and the last three on a value.
  for (const auto& c : std::vector<Case>{{"[]", "invalid value (map expected)"},
                                         {"null", "invalid value (map expected)"},
                                         {R"({"a":1})", "invalid value (key expected)"},
                                         {R"({"1":1,"-2":1})", "invalid value (key expected)"},
                                         {R"({"1":-1})", "value is out of bounds"},
                                         {R"({"1":1.5})", "conversion not supported"},
                                         {R"({"1":"x"})", "invalid value (unsigned integer expected)"}})
    EXPECT_EQ(testing::read_error<Counts>(c.json), c.error) << c.json;
}

TEST(DecimalKeyMap, EqualityIgnoresOrder) {
  Counts a;
  a.insert_or_assign(1, 10);
  a.insert_or_assign(2, 20);
  Counts b;
  b.insert_or_assign(2, 20);
  b.insert_or_assign(1, 10);
  EXPECT_EQ(a, b);
  // Only the value of key 1 differs here. It is put back before key 3 is added, so each inequality
  // has a single cause.
  b.insert_or_assign(1, 11);
  EXPECT_NE(a, b);
  b.insert_or_assign(1, 10);
  b.insert_or_assign(3, 30);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace npu::base
