#pragma once

// The vantles the lookup by name found, by name (vantle_lookup.hpp). Any client can have names
// looked up (a health check names any target), so the cache is bounded in entries and in bytes,
// the entry stored longest ago giving way first, and an entry is answered only for a while
// after it was stored: a vantle that moved or went is searched for again. A lookup or a store
// costs its own name, never a copy of the other entries.

#include "routing/neural_router/discovery_types.hpp"

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace halvex::neural_router {

// The most entries the cache holds.
inline constexpr std::size_t kMaxDiscoveryCacheEntries = 1'024;
// The most bytes its entries take together, as DiscoveryCache::entry_bytes counts them: 1 MiB at
// the bound, whatever the names.
inline constexpr std::size_t kMaxDiscoveryCacheBytes = std::size_t{1} << 20;
// How long after it was stored an entry is answered.
inline constexpr std::chrono::seconds kDiscoveryCacheLifetime{60};

class DiscoveryCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t entries = kMaxDiscoveryCacheEntries;
    std::size_t bytes = kMaxDiscoveryCacheBytes;
    Clock::duration lifetime = kDiscoveryCacheLifetime;
  };

  DiscoveryCache() = default;
  explicit DiscoveryCache(Limits limits) : limits_(limits) {}
  // Entries refer to one another's names: a copy would refer to the original's.
  DiscoveryCache(const DiscoveryCache&) = delete;
  DiscoveryCache& operator=(const DiscoveryCache&) = delete;

  // A copy of the entry stored under `name` (exact text) less than the lifetime before `now`;
  // none otherwise, and an entry that has outlived it goes.
  std::optional<DiscoveredVantle> find(std::string_view name, Clock::time_point now);
  // Stores `vantle` under its name as of `now`, replacing any entry of that name; the entries
  // stored longest ago give way until the bounds hold. An entry larger than the byte bound on
  // its own is not stored.
  void store(DiscoveredVantle vantle, Clock::time_point now);
  // The entry of `name`, if there is one, found again at `endpoint` at `discovered_at`: healthy,
  // and answered for another lifetime from `now`.
  void refresh(std::string_view name, const types::TransportEndpoint& endpoint,
               base::UtcTime discovered_at, Clock::time_point now);
  // Removes the entry of `name`, if there is one.
  void erase(std::string_view name);

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // The bytes the entries take together.
  std::size_t bytes() const { return bytes_; }

  // What one entry counts for against the byte bound: its texts (name, endpoint, capabilities)
  // and the fixed room of an entry, its list and index nodes.
  static std::size_t entry_bytes(const DiscoveredVantle& vantle);

 private:
  struct Entry {
    DiscoveredVantle vantle;
    Clock::time_point stored;
    std::size_t bytes = 0;
  };
  using Order = std::list<Entry>;

  void remove(Order::iterator entry);

  Limits limits_{};
  Order order_;  // stored longest ago first
  // Keyed by the text of each entry's own name, which lives as long as the entry.
  std::unordered_map<std::string_view, Order::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace halvex::neural_router
