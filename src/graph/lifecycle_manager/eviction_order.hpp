#pragma once

// The order in which a full registry gives up its records for new names. Registration is open to
// every client, so a registry that only refused past its bound would, once a client had filled it,
// shut out every vantle that came later, those halvex needs included. So a dead record gives way
// first, then, of the vantles halvex did not start, the one seen alive least recently: one never
// seen alive before any that was, the earliest registered first among those, so that names
// nothing answers for are given up before a vantle that answers. A vantle that halvex started
// and supervises never gives way, nor does one whose process halvex holds or is starting (the
// record is where that process is found again to be stopped), and a new name is refused only
// when every record is such a vantle. A vantle is seen alive when a health check finds it healthy,
// or when discovery meets it answering; a client's word that it is there is no sighting.
//
// The order is kept as records change, so that finding the record that gives way, and every
// change of a record's place, costs a logarithm of the registry's size, never a pass over it.

#include "graph/lifecycle_manager/managed_vantle.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

namespace halvex::lifecycle_manager {

// How readily a record gives way, the most readily first.
enum class EvictionRank : std::uint8_t {
  kDead,
  kUnsupervised,  // among these, the one seen alive least recently goes first
  kSupervised,    // never gives way
};

// The rank of `record` as it stands: one under which halvex holds a process it started, or for
// which a resurrection is under way, is supervised in any state; else a Dead record is dead; one
// that halvex started and still supervises (not dying, not given up after its resurrection
// attempts) is supervised.
EvictionRank eviction_rank(const ManagedVantle& record);

// Single-owner: the manager keeps it behind a lock taken only inside the vantle map's own.
class EvictionOrder {
 public:
  // `name` has a new record, with `rank`, not seen alive yet.
  void registered(const std::string& name, EvictionRank rank);
  // `name` was seen alive just now, with `rank`; a name not placed is placed as registered now.
  void seen_alive(const std::string& name, EvictionRank rank);
  // `name` takes `rank` and keeps when it was last seen alive; a name not placed is left alone.
  void rerank(const std::string& name, EvictionRank rank);
  void remove(const std::string& name);

  // The name that gives way next, taken out of the order, or none when every name left is
  // supervised. `rank_now(name)` gives the rank of the name's record as it is now, or none when it
  // has no record: the record has the last word, so a name placed by an out-of-date rank first
  // moves to its place (and one without a record leaves) before the next name is considered.
  template <class RankNow>
  std::optional<std::string> take_next_to_give_way(RankNow rank_now) {
    while (!order_.empty() && std::get<0>(order_.begin()->first) != EvictionRank::kSupervised) {
      const auto first = order_.begin();
      const std::string name = first->second;
      const std::optional<EvictionRank> now = rank_now(name);
      if (now == std::get<0>(first->first)) {
        remove(name);
        return name;
      }
      if (now) {
        rerank(name, *now);
      } else {
        remove(name);
      }
    }
    return std::nullopt;
  }

 private:
  struct Place {
    EvictionRank rank = EvictionRank::kUnsupervised;
    std::uint64_t seen = 0;        // the last sighting's number; 0: never seen alive
    std::uint64_t registered = 0;  // the registration's number, distinct for every record
  };
  using Key = std::tuple<EvictionRank, std::uint64_t, std::uint64_t>;
  static Key key_of(const Place& place) { return {place.rank, place.seen, place.registered}; }

  void place(const std::string& name, Place place);

  // Numbers the registrations and the sightings: a later one has a larger number.
  std::uint64_t events_ = 0;
  std::unordered_map<std::string, Place> places_;
  // Each placed name under its rank, its last sighting and its registration, the next to give way
  // first.
  std::map<Key, std::string> order_;
};

}  // namespace halvex::lifecycle_manager
