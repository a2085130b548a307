/*
 * Follows the order of a map bounded by a capacity, listed from the newest use to the oldest.
 * Inserting, replacing and touch bring an entry to the front, find does not, and adding a new key
 * to a full map removes the entry at the back. The tests list the keys after such steps to see
 * both the order and what was removed.
 */
#include "base/lru_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace halvex::base {
namespace {

std::vector<std::string> keys(const LruMap<std::string, int>& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(LruMap, AtCapacityTheLeastRecentlyUsedEntryMakesRoom) {
  LruMap<std::string, int> map(3);
  map.insert_or_assign("a", 1);
  map.insert_or_assign("b", 2);
  map.insert_or_assign("c", 3);
  EXPECT_EQ(keys(map), (std::vector<std::string>{"c", "b", "a"}));

  // A plain lookup leaves the order alone; touching and replacing are uses.
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(keys(map), (std::vector<std::string>{"c", "b", "a"}));
  ASSERT_NE(map.touch("a"), nullptr);
  map.insert_or_assign("b", 20);
  // Touching a gives a, c, b; replacing b then brings it to the front.
  EXPECT_EQ(keys(map), (std::vector<std::string>{"b", "a", "c"}));

  map.insert_or_assign("d", 4);
  EXPECT_EQ(keys(map), (std::vector<std::string>{"d", "b", "a"}));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("c"), nullptr);
  EXPECT_EQ(map.touch("c"), nullptr);
  EXPECT_EQ(map.at("b"), 20);
  EXPECT_THROW(map.at("c"), std::out_of_range);

  // A moved map keeps its entries and its order.
  LruMap<std::string, int> moved(std::move(map));
  // The capacity of 3 moves along too, so adding e to d, b, a drops a.
  moved.insert_or_assign("e", 5);
  EXPECT_EQ(keys(moved), (std::vector<std::string>{"e", "d", "b"}));
}

TEST(LruMap, ACapacityOfZeroKeepsTheNewestEntry) {
  LruMap<std::string, int> map(0);
  EXPECT_EQ(map.capacity(), 1u);
  map.insert_or_assign("a", 1);
  map.insert_or_assign("b", 2);
  EXPECT_EQ(keys(map), (std::vector<std::string>{"b"}));
}

TEST(LruMap, TheOldestEntryAndAnyNamedOneCanBeTakenOut) {
  LruMap<std::string, int> map(4);
  EXPECT_EQ(map.oldest(), nullptr);
  map.pop_oldest();
  map.insert_or_assign("a", 1);
  map.insert_or_assign("b", 2);
  map.insert_or_assign("c", 3);
  // The order becomes a, c, b, which leaves b as the oldest although a was inserted first.
  ASSERT_NE(map.touch("a"), nullptr);
  ASSERT_NE(map.oldest(), nullptr);
  EXPECT_EQ(map.oldest()->first, "b");
  map.pop_oldest();
  map.erase("a");
  // Erasing a key that was never inserted changes nothing.
  map.erase("x");
  EXPECT_EQ(keys(map), (std::vector<std::string>{"c"}));
  map.insert_or_assign("b", 20);
  EXPECT_EQ(keys(map), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace halvex::base
