#pragma once

// The remote shadow of the routing perceptron: the same feature vectors scored by a remote
// scorer (the provider of `ml.mlp_infer`, reached through a Neural API server's
// "capability.call"), and a log line where its pick differs from the perceptron's. Like the
// perceptron it never changes a routing decision, changes no counter and stores nothing.
//
// It runs only when the perceptron's `remote_infer` names a socket. The remote shadow awaits
// nothing but the one atomic-client call, so no routing decision can run on its task while it
// is in flight and it can never start another remote shadow.

#include "routing/learned_routing/perceptron.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvex::learned_routing {

// The limit on the whole remote scorer call; the routing decision waits for it.
inline constexpr std::chrono::seconds kRemoteShadowTimeout{30};

// The params of the "capability.call" request: capability "ml", operation "mlp_infer", and
// "args" {"features": one array of 36 numbers per candidate, "mode": "routing_perceptron"}.
boost::json::object mlp_infer_params(std::span<const FeatureVector> features);

// The index of the largest element of "scores": a non-number counts as minus infinity, and each
// later element that is greater than or equal to the pick so far (or unordered with it, a NaN)
// takes the pick; 0 for an empty or one-element array.
std::size_t remote_pick(const boost::json::array& scores);

// The remote pick out of the scorer's result, or none when the result is not an object with a
// "scores" array.
std::optional<std::size_t> remote_pick_from_result(const boost::json::value& result);

// One remote shadow comparison: sends the features to the scorer at `endpoint` (a Unix socket,
// plain transport, bounded by `timeout`), and logs at info level when its pick differs from
// `local_pick` on the decision numbers the perceptron logs every decision for (the first 100,
// then multiples of 500), reading the number from `predictions`. A failed call or a result
// without scores ends in a debug line. Never fails. `predictions` is the perceptron's counter,
// which outlives every routing decision.
boost::asio::awaitable<void> mlp_infer_shadow(
    std::string endpoint, std::vector<FeatureVector> features, std::size_t local_pick,
    const std::atomic<std::uint64_t>& predictions, std::string capability,
    std::chrono::nanoseconds timeout = kRemoteShadowTimeout);

}  // namespace halvex::learned_routing
