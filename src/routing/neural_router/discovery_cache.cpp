/*
 * Keeps vantles in a list ordered by time of storing, with a hash index from name to list node.
 * The list, the index and the byte total change together, through store and remove. Nothing sweeps
 * expired entries; they go when looked up, replaced, erased or pushed out for room.
 */
#include "routing/neural_router/discovery_cache.hpp"

#include <utility>

namespace halvex::neural_router {
namespace {

// An entry's room beside its texts: the record, its list node and its index node, rounded up.
constexpr std::size_t kEntryRoomBytes = 256;

}  // namespace

std::size_t DiscoveryCache::entry_bytes(const DiscoveredVantle& vantle) {
  std::size_t bytes = kEntryRoomBytes + vantle.name.size() + vantle.endpoint.to_uri().size();
  for (const auto& capability : vantle.capabilities) bytes += capability.size() + sizeof capability;
  return bytes;
}

std::optional<DiscoveredVantle> DiscoveryCache::find(std::string_view name, Clock::time_point now) {
  const auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  const Order::iterator entry = found->second;
  // An entry aged exactly the lifetime has expired: with 60 s it is answered at 59 s but not at 60
  // s.
  if (now - entry->stored >= limits_.lifetime) {
    remove(entry);
    return std::nullopt;
  }
  return entry->vantle;
}

void DiscoveryCache::store(DiscoveredVantle vantle, Clock::time_point now) {
  erase(vantle.name.view());
  const std::size_t bytes = entry_bytes(vantle);
  // The old entry of that name is gone by now, even if the new one is refused.
  if (bytes > limits_.bytes || limits_.entries == 0) return;
  while (!order_.empty() && (index_.size() >= limits_.entries || bytes_ + bytes > limits_.bytes)) {
    remove(order_.begin());
  }
  order_.push_back(Entry{std::move(vantle), now, bytes});
  const Order::iterator entry = std::prev(order_.end());
  index_.emplace(entry->vantle.name.view(), entry);
  bytes_ += bytes;
}

void DiscoveryCache::refresh(std::string_view name, const types::TransportEndpoint& endpoint,
                             base::UtcTime discovered_at, Clock::time_point now) {
  const auto found = index_.find(name);
  if (found == index_.end()) return;
  // A copy, because store erases the old entry before it adds the new one.
  DiscoveredVantle vantle = found->second->vantle;
  vantle.endpoint = endpoint;
  vantle.healthy = true;
  vantle.discovered_at = discovered_at;
  store(std::move(vantle), now);
}

void DiscoveryCache::erase(std::string_view name) {
  const auto found = index_.find(name);
  if (found != index_.end()) remove(found->second);
}

void DiscoveryCache::remove(Order::iterator entry) {
  // The index key is a view of the entry's name, so it goes before the list node does.
  index_.erase(entry->vantle.name.view());
  bytes_ -= entry->bytes;
  order_.erase(entry);
}

}  // namespace halvex::neural_router
