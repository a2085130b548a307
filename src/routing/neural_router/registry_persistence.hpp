#pragma once

// Keeping the capability registry honest and durable: the prune sweep removes the registrations
// of vantles that failed three health checks in a row, and the registry is written to
// "capability-registry.json" so that a restarted server registers the same providers again.

#include "routing/neural_router/registry_bound.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace halvex::neural_router {

class NeuralRouter;

// Consecutive failed sweeps after which a vantle counts as dead and loses its registrations.
inline constexpr std::uint8_t PRUNE_STRIKE_THRESHOLD = 3;

// The file of the persisted registry, in the directory the server names.
inline constexpr std::string_view kCapabilityRegistryFile = "capability-registry.json";
// What that file may hold, for its writer and its reader alike: every registration the registry
// may hold (kMaxCapabilityRegistrations), each as large as its persisted form can be at the
// entry bounds: three names (capability, vantle, source) and an endpoint, every byte of them
// written as a six-byte escape at worst, and the members' fixed text. The registry's bounds thus
// never make a text the reader would not take; a registry whose text would still be larger is
// not written (the last file stays), and one read back larger is set aside.
inline constexpr std::size_t kMaxPersistedRegistrationBytes =
    6 * (3 * types::kMaxRegisteredNameBytes + types::kMaxRegisteredEndpointBytes) + 256;
inline constexpr std::size_t kMaxPersistedRegistryBytes =
    kMaxCapabilityRegistrations * kMaxPersistedRegistrationBytes;

// The source of the registrations read back from that file.
inline constexpr std::string_view kPersistedSource = "persisted";

inline constexpr std::string_view kCapabilityPruneMethod = "capability.prune";

// What one sweep did: the distinct (vantle, endpoint) pairs it probed and the registrations it
// removed.
struct PruneCounts {
  std::size_t probed = 0;
  std::size_t pruned = 0;

  friend bool operator==(const PruneCounts&, const PruneCounts&) = default;
};

// One stale prune sweep: health-checks every registered vantle (one at a time, no lock held
// while waiting), counts strikes per vantle name, and unregisters every vantle whose count
// reaches PRUNE_STRIKE_THRESHOLD. Never fails.
boost::asio::awaitable<PruneCounts> prune_stale(NeuralRouter& router);

// Writes the whole registry to `dir`/capability-registry.json (replaced atomically: a temporary
// file beside it, flushed, then renamed over it), its entries in the order they first came, at
// most `cap` bytes. An empty registry writes
// nothing; a failure, a text past the cap included, is logged and changes nothing. Never fails.
boost::asio::awaitable<void> persist(const NeuralRouter& router, std::filesystem::path dir,
                                     std::size_t cap = kMaxPersistedRegistryBytes);

// The start-up read-back of `dir`/capability-registry.json, whole, up to `cap` bytes: every
// entry is registered again, in the file's order, with the source "persisted" (its stored source
// and time are not carried over), without checking the vantle. A missing file is skipped silently;
// one that cannot be read back (past the cap, not a regular file, unreadable) or does not parse is
// reported and set aside beside itself, so that the next persist does not replace it unseen.
// Returns the number registered. Never fails.
boost::asio::awaitable<std::size_t> load_persisted_registry(
    NeuralRouter& router, std::filesystem::path dir, std::size_t cap = kMaxPersistedRegistryBytes);

// The result of "capability.prune": {"probed": n, "pruned": m}.
boost::json::object prune_result(const PruneCounts& counts);

// "capability.prune": runs one sweep and answers with its counts. Params are ignored.
boost::asio::awaitable<boost::json::object> handle_capability_prune(NeuralRouter& router);

}  // namespace halvex::neural_router
