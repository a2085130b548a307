#pragma once

// Capability discovery: which vantle provides a capability and where it is reached. Sources are
// tried in a fixed order and the first that answers wins: the registry with learned scoring, a
// one-time rescan of the socket directories, a scan of the registry by name prefix, then a
// dispatch on the name (secure HTTP / storage / compute composites, capability categories, and
// otherwise the capability-domain table with a lookup of the vantle by name). Wherever a source
// has several providers to choose among, those whose Unix socket is gone are listed last, not
// healthy, and chosen only when no provider's socket is there.

#include "base/error_chain.hpp"
#include "routing/neural_router/discovery_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvex::neural_router {

class NeuralRouter;

// The provider of `capability` (used exactly as given, case included), or the error of the
// source that had the last word.
boost::asio::awaitable<base::Result<DiscoveryResult>> discover_capability(NeuralRouter& router,
                                                                          std::string capability);

// discover_capability in two steps, for a caller that should not await when it need not: the
// discovery's log line and the registry's answer when it has one at once (nearly every call),
// else the rest of the discovery, to await.
using DiscoveryRest = boost::asio::awaitable<base::Result<DiscoveryResult>>;
std::variant<DiscoveryResult, DiscoveryRest> begin_discovery(NeuralRouter& router,
                                                             std::string capability);

// Probes every "*.sock" in the socket directories once and registers what the vantles report
// (source "lazy-rescan"); the number of registrations made. Runs at most once until
// `lazy_rescan_done` is cleared again; later calls answer 0 at once. Never fails.
boost::asio::awaitable<std::size_t> lazy_rescan(NeuralRouter& router);

// Providers registered under "<capability>.<anything>", one per vantle, with the learned choice
// as primary endpoint; none when there is no such registration.
boost::asio::awaitable<std::optional<DiscoveryResult>> discover_by_prefix(NeuralRouter& router,
                                                                          std::string capability);

// Providers registered under the category of `capability` (see category_for_capability) or under
// "<category>.<anything>", with the learned choice as primary endpoint.
boost::asio::awaitable<base::Result<DiscoveryResult>> discover_by_category(NeuralRouter& router,
                                                                           std::string capability);

// The category of a capability name ("crypto" -> "security", "rng" -> "math", ...), compared
// exactly; none for names outside the category table.
std::optional<std::string_view> category_for_capability(std::string_view capability);

}  // namespace halvex::neural_router
