/*
 * Asks a gossip peer over its Unix socket who advertised a capability and turns the reply into a
 * gate and vantle pair. The coroutine finds the socket, sends one pooled JSON-RPC query and hands
 * the result document to the parser, which does no I/O and can be called on its own. Neither keeps
 * state between calls, so each lookup queries afresh.
 */
#include "routing/neural_router/discovery_gossip.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "host/env_settings.hpp"
#include "host/neural_api_socket.hpp"
#include "host/provider_socket.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

namespace halvex::neural_router {
namespace {

// Serves both as the query's key filter and as the text cut from a matching key; its trailing
// colon makes the remainder start at the gate.
constexpr std::string_view kAdvertisePrefix = "capability.advertise:";
constexpr std::chrono::seconds kGossipTimeout{2};

}  // namespace

std::optional<GossipHit> parse_gossip_reply(std::string_view capability,
                                            const boost::json::value& result) {
  const auto* reply = result.if_object();
  if (reply == nullptr) return std::nullopt;
  const auto* entries_value = reply->if_contains("entries");
  if (entries_value == nullptr || !entries_value->is_array()) return std::nullopt;

  // For "storage.put" the domain is "storage"; with no dot, find gives npos and substr keeps the
  // whole capability.
  const std::string_view domain = capability.substr(0, capability.find('.'));
  for (const auto& entry : entries_value->as_array()) {
    const auto* fields = entry.if_object();
    const auto* key = fields != nullptr ? fields->if_contains("key") : nullptr;
    // A malformed entry ends the whole search, even if a later one would match; only a well-formed
    // entry that mentions neither text is skipped.
    if (key == nullptr || !key->is_string()) return std::nullopt;
    const auto* value = fields->if_contains("value");
    if (value == nullptr) return std::nullopt;
    const std::string_view text =
        value->is_string() ? std::string_view(value->as_string()) : std::string_view();
    if (text.find(capability) == std::string_view::npos &&
        text.find(domain) == std::string_view::npos) {
      continue;
    }

    // The first advertisement that mentions the capability decides.
    const std::string_view key_text = key->as_string();
    if (!key_text.starts_with(kAdvertisePrefix)) return std::nullopt;
    const std::string_view rest = key_text.substr(kAdvertisePrefix.size());
    // Only the first colon splits: "g1:store:a" gives gate "g1" and vantle "store:a".
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    GossipHit hit{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)),
                  std::string(capability)};
    base::module_logger(base::log_targets::kNeuralRouterDiscoveryGossip)
        ->debug("Gossip hit: {} → {} @ {}", hit.capability, hit.vantle, hit.gate);
    return hit;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<GossipHit>> discover_via_gossip(NeuralRouter& router,
                                                                     std::string capability) {
  const auto log = base::module_logger(base::log_targets::kNeuralRouterDiscoveryGossip);
  const std::string family_id = host::family_id_from_env().value_or("");
  // A derived socket file counts only when it is this user's or root's; the one KELLISAR_SOCKET
  // names is the user's word.
  auto found = host::existing_vantle_socket("kellisar", family_id);
  if (!found) {
    // Where it was looked for is worked out again only for a trace line that shows it.
    if (!log->should_log(spdlog::level::trace)) co_return std::nullopt;
    const std::string expected = host::resolve_vantle_socket("kellisar", family_id);
    if (expected.empty()) {
      log->trace("kellisar socket not resolved, skipping gossip lookup");
    } else {
      log->trace("kellisar socket not present at {}, skipping gossip lookup", expected);
    }
    co_return std::nullopt;
  }
  // Refers into found, so it must not be read once found is moved into endpoint below.
  const std::string& socket_path = std::get<types::UnixSocket>(found->address).path;

  // Sockets of halvex's own Neural API expect the kavrel connection signal.
  const bool kavrel = host::names_neural_api_socket(socket_path);
  // A router limit of 500 ms stays 500 ms, while one of 30 s is cut to 2 s.
  const std::chrono::nanoseconds timeout =
      std::min<std::chrono::nanoseconds>(kGossipTimeout, router.request_timeout());

  boost::json::object params;
  params["key_prefix"] = kAdvertisePrefix;
  params["topic"] = "tower";
  params["value_contains"] = capability;

  // The forward takes endpoint and method by reference and reads them until it ends, so both live
  // in this frame across the co_await.
  const types::TransportEndpoint endpoint = std::move(*found);
  const std::string method = "gossip.query";
  const boost::json::value params_value(std::move(params));
  auto reply =
      co_await forward_pooled_jsonrpc(router, endpoint, method, params_value, timeout, kavrel);
  // A time-out, an error answer from the provider and a null result all arrive here as errors.
  if (!reply) {
    log->debug("kellisar gossip.query failed: {}", reply.error().full());
    co_return std::nullopt;
  }
  co_return parse_gossip_reply(capability, std::move(*reply).document());
}

}  // namespace halvex::neural_router
