// The cache of vantles found by name: bounded in entries and bytes, the entry stored longest ago
// giving way first, and each entry answered only for its lifetime.

#include "routing/neural_router/discovery_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

using namespace std::chrono_literals;
using Clock = DiscoveryCache::Clock;

const Clock::time_point kT0{};

DiscoveredVantle vantle(const std::string& name, const std::string& socket = "/run/v.sock") {
  DiscoveredVantle found;
  found.name = base::SharedText(name);
  found.endpoint = types::UnixSocket{socket};
  return found;
}

std::vector<std::string> names_held(DiscoveryCache& cache, const std::vector<std::string>& names,
                                    Clock::time_point now) {
  std::vector<std::string> held;
  for (const auto& name : names) {
    if (cache.find(name, now)) held.push_back(name);
  }
  return held;
}

TEST(DiscoveryCache, PastItsEntriesOrBytesTheEntryStoredFirstGivesWay) {
  DiscoveryCache by_count({.entries = 3, .bytes = 1 << 20, .lifetime = 60s});
  for (const char* name : {"a", "b", "c", "d"}) by_count.store(vantle(name), kT0);
  EXPECT_EQ(names_held(by_count, {"a", "b", "c", "d"}, kT0),
            (std::vector<std::string>{"b", "c", "d"}));
  // Storing a name again makes it the newest.
  by_count.store(vantle("b", "/run/b2.sock"), kT0 + 1s);
  by_count.store(vantle("e"), kT0 + 1s);
  EXPECT_EQ(names_held(by_count, {"b", "c", "d", "e"}, kT0 + 1s),
            (std::vector<std::string>{"b", "d", "e"}));
  EXPECT_EQ(by_count.find("b", kT0 + 1s)->endpoint,
            types::TransportEndpoint(types::UnixSocket{"/run/b2.sock"}));

  const std::string long_name(1'000, 'n');
  const std::size_t one = DiscoveryCache::entry_bytes(vantle(long_name + "1"));
  DiscoveryCache by_bytes({.entries = 100, .bytes = 2 * one + one / 2, .lifetime = 60s});
  for (const char* suffix : {"1", "2", "3"}) by_bytes.store(vantle(long_name + suffix), kT0);
  EXPECT_EQ(by_bytes.size(), 2u);
  EXPECT_LE(by_bytes.bytes(), 2 * one + one / 2);
  EXPECT_FALSE(by_bytes.find(long_name + "1", kT0));
  // An entry larger than the whole bound is not stored, and pushes nothing out.
  by_bytes.store(vantle(std::string(3 * one, 'x')), kT0);
  EXPECT_EQ(by_bytes.size(), 2u);

  // At the default bounds the largest names fill the bytes before the count.
  DiscoveryCache defaults;
  for (int i = 0; i < 2'000; ++i) defaults.store(vantle(std::to_string(i) + long_name), kT0);
  EXPECT_LE(defaults.bytes(), kMaxDiscoveryCacheBytes);
  EXPECT_LE(defaults.size(), kMaxDiscoveryCacheEntries);
  EXPECT_TRUE(defaults.find("1999" + long_name, kT0));
}

TEST(DiscoveryCache, AnEntryIsAnsweredForItsLifetimeAndARefreshRenewsIt) {
  DiscoveryCache cache({.entries = 10, .bytes = 1 << 20, .lifetime = 60s});
  cache.store(vantle("a"), kT0);
  cache.store(vantle("b"), kT0);
  EXPECT_TRUE(cache.find("a", kT0 + 59s));
  const base::UtcTime found_again{std::chrono::seconds(1714564800)};
  cache.refresh("b", types::UnixSocket{"/run/b-new.sock"}, found_again, kT0 + 30s);
  cache.refresh("missing", types::UnixSocket{"/run/m.sock"}, found_again, kT0 + 30s);
  EXPECT_FALSE(cache.find("a", kT0 + 60s)) << "an entry as old as the lifetime is a miss";
  EXPECT_EQ(cache.size(), 1u) << "and goes";
  const auto b = cache.find("b", kT0 + 89s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->endpoint, types::TransportEndpoint(types::UnixSocket{"/run/b-new.sock"}));
  EXPECT_EQ(b->discovered_at, found_again);
  EXPECT_TRUE(b->healthy);
  EXPECT_FALSE(cache.find("missing", kT0 + 30s));
  cache.erase("b");
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace halvex::neural_router
