// The flat containers under the graph's indexes and its operator group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "npu/ir/block_vector.hpp"
#include "npu/ir/index_table.hpp"
#include "npu/testing/panic.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using Lists = TensorTable<std::vector<OperatorIndex>>;

std::vector<std::uint64_t> table_keys(const Lists& table) {
  std::vector<std::uint64_t> keys;
  for (const auto& [key, list] : table) keys.push_back(key.value);
  return keys;
}

TEST(TensorTable, DenseAndHostileKeysLiveSideBySide) {
  Lists table;
  const std::uint64_t far = std::uint64_t{1} << 63;
  table[T(far)] = {O(1)};
  table[T(2)] = {};
  EXPECT_TRUE(table.try_emplace(T(0), std::vector<OperatorIndex>{O(3)}).second);
  EXPECT_FALSE(table.try_emplace(T(0), std::vector<OperatorIndex>{O(4)}).second);
  ASSERT_EQ(table.size(), 3u);
  // An entry holding an empty list is present; a missing one is not.
  EXPECT_TRUE(table.contains(T(2)));
  EXPECT_FALSE(table.contains(T(1)));
  EXPECT_EQ(table.at(T(far)), std::vector<OperatorIndex>{O(1)});
  EXPECT_EQ(table.at(T(0)), std::vector<OperatorIndex>{O(3)});
  EXPECT_EQ(table_keys(table), (std::vector<std::uint64_t>{0, 2, far}));
  EXPECT_EQ(npu::testing::panic_message([&] { (void)table.at(T(1)); }), "no entry found for key");
  EXPECT_EQ(table.erase(T(far)), 1u);
  EXPECT_EQ(table.erase(T(far)), 0u);
  EXPECT_EQ(table.erase(T(2)), 1u);
  EXPECT_EQ(table_keys(table), std::vector<std::uint64_t>{0});
}

TEST(TensorTable, KeysAboveTheArrayMoveInWhenItGrowsOverThem) {
  Lists table;
  table[T(5000)] = {O(7)};  // beyond the array of an empty table
  for (std::uint64_t t = 0; t < 2000; ++t) table[T(t)].push_back(O(t));
  ASSERT_EQ(table.size(), 2001u);
  EXPECT_EQ(table.at(T(5000)), std::vector<OperatorIndex>{O(7)});
  EXPECT_EQ(table.at(T(1999)), std::vector<OperatorIndex>{O(1999)});
  std::uint64_t previous = 0, visited = 0;
  for (const auto& [key, list] : table) {
    if (visited++ > 0) {
      EXPECT_LT(previous, key.value);
    }
    previous = key.value;
  }
  EXPECT_EQ(visited, 2001u);
}

TEST(TensorTable, AFillFromTheTopEndsInTheArray) {
  // Activation down a chain meets its highest tensor first: those keys start
  // in the hash table and move into the array as the entry count grows.
  Lists table;
  for (std::uint64_t t = 100000; t-- > 0;) table[T(t)] = {O(t)};
  EXPECT_GE(table.capacity(), 100000u);
  const std::vector<std::uint64_t> keys = table_keys(table);
  ASSERT_EQ(keys.size(), 100000u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(table.at(T(99999)), std::vector<OperatorIndex>{O(99999)});
  // A far key stays in the hash table whatever the count.
  const std::uint64_t far = std::uint64_t{1} << 63;
  table[T(far)] = {O(1)};
  for (std::uint64_t t = 100000; t < 300000; ++t) table[T(t)] = {};
  EXPECT_EQ(table_keys(table).back(), far);
  EXPECT_EQ(table.at(T(far)), std::vector<OperatorIndex>{O(1)});
}

TEST(TensorTable, EqualityIgnoresWhereEntriesLive) {
  Lists grown, sparse;
  for (std::uint64_t t = 0; t < 3000; ++t) grown[T(t)] = {O(t)};
  for (std::uint64_t t = 3000; t-- > 0;) sparse[T(t)] = {O(t)};  // the high keys start in the hash table
  EXPECT_EQ(grown, sparse);
  Lists copy;
  copy = sparse;
  EXPECT_EQ(copy, grown);
  copy[T(17)].push_back(O(1));
  EXPECT_NE(copy, grown);
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.begin(), copy.end());
}

TEST(TensorTable, KeysBetweenTheFilledSlotsAndTheBoundAreAbsent) {
  // The bound runs ahead of the keys filled so far; the keys between are
  // absent until filled, in the table and in its copy; a table moved from
  // takes entries again once cleared.
  Lists table;
  for (std::uint64_t t = 0; t < 10; ++t) table[T(t)] = {O(t)};
  for (std::uint64_t t = 10; t < 40; ++t) {
    EXPECT_FALSE(table.contains(T(t))) << t;
    EXPECT_EQ(table.erase(T(t)), 0u) << t;
  }
  table[T(20)] = {O(20)};
  EXPECT_EQ(table_keys(table), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20}));
  Lists copy = table;
  EXPECT_EQ(copy, table);
  EXPECT_GE(copy.capacity(), 21u);
  EXPECT_FALSE(copy.contains(T(15)));
  copy[T(15)] = {};
  EXPECT_EQ(table_keys(copy), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 20}));
  Lists moved = std::move(table);
  EXPECT_EQ(moved.at(T(20)), std::vector<OperatorIndex>{O(20)});
  table.clear();
  table[T(7000)] = {O(1)};  // beyond the array of an empty table
  table[T(3)] = {O(3)};
  EXPECT_EQ(table_keys(table), (std::vector<std::uint64_t>{3, 7000}));
  EXPECT_EQ(table.at(T(7000)), std::vector<OperatorIndex>{O(1)});
}

TEST(TensorTable, AnErasedOrFailedSlotIsAbsent) {
  // Key 0 sits in slot 0 like any other; an erased slot takes a new entry
  // with only the new value; a value whose making throws leaves its slot
  // absent and the table as it was.
  Lists table;
  table[T(0)] = {O(5)};
  table[T(1)] = {O(6)};
  EXPECT_EQ(table.erase(T(0)), 1u);
  EXPECT_FALSE(table.contains(T(0)));
  EXPECT_EQ(table_keys(table), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(table[T(0)].empty());
  EXPECT_EQ(table.size(), 2u);
  EXPECT_THROW((void)table.try_emplace(T(2), SIZE_MAX), std::length_error);
  EXPECT_FALSE(table.contains(T(2)));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table_keys(table), (std::vector<std::uint64_t>{0, 1}));
  table[T(2)].push_back(O(7));
  EXPECT_EQ(table.at(T(2)), std::vector<OperatorIndex>{O(7)});
}

TEST(TensorTable, KeysFilledOneByOneBesideAFarKey) {
  // A table filled key by key makes its slots as the keys come; keys past
  // the filled ones are absent, in the table and in its copy, whose room
  // holds the same keys, and a far key stays in the hash table throughout.
  Lists table;
  const std::uint64_t far = std::uint64_t{1} << 63;
  table[T(far)] = {O(1)};
  for (std::uint64_t t = 0; t < 5000; ++t) table[T(t)] = {O(t)};
  ASSERT_EQ(table.size(), 5001u);
  const std::size_t room = table.capacity();
  EXPECT_GE(room, 5000u);
  EXPECT_FALSE(table.contains(T(5000)));
  EXPECT_FALSE(table.contains(T(room - 1)));
  Lists copy = table;
  EXPECT_EQ(copy.capacity(), room);
  EXPECT_EQ(copy, table);
  EXPECT_FALSE(copy.contains(T(room - 1)));
  EXPECT_EQ(copy.erase(T(room - 1)), 0u);
  copy[T(room - 1)] = {O(2)};
  std::vector<std::uint64_t> keys = table_keys(copy);
  ASSERT_EQ(keys.size(), 5002u);
  EXPECT_EQ(keys[4999], 4999u);
  EXPECT_EQ(keys[5000], room - 1);
  EXPECT_EQ(keys[5001], far);
  EXPECT_EQ(table_keys(table).size(), 5001u);
  Lists moved = std::move(copy);
  EXPECT_EQ(moved.at(T(room - 1)), std::vector<OperatorIndex>{O(2)});
  EXPECT_EQ(moved.at(T(far)), std::vector<OperatorIndex>{O(1)});
}

TEST(BlockVector, KeepsOrderAcrossBlocks) {
  BlockVector<std::string, 4> v;
  for (int i = 0; i < 10; ++i) v.emplace_back(std::to_string(i));
  const std::string* first = &v[0];
  v.emplace_back("10");
  EXPECT_EQ(first, &v[0]);  // appending never moves the stored elements
  v.emplace(v.begin() + 2, "x");
  v.erase(v.begin() + 5);
  v.erase(v.begin(), v.begin() + 1);
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()),
            (std::vector<std::string>{"1", "x", "2", "3", "5", "6", "7", "8", "9", "10"}));
  BlockVector<std::string, 4> copy = v;
  v.clear();
  v.shrink_to_fit();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(copy.size(), 10u);
  EXPECT_EQ(copy.back(), "10");
  EXPECT_EQ(copy.end() - copy.begin(), 10);
}

}  // namespace
}  // namespace npu::ir
