#pragma once

// Deployment outcomes published on the family's gossip mesh. This gate does not know the gossip
// provider: the semantic method "gossip.advertise" goes to whichever vantle the translation
// registry names. Publishing is best effort: no provider, a refusal or an unreachable provider
// shape the answer and never fail the caller.

#include "base/error_chain.hpp"
#include "base/version.hpp"
#include "handlers/composition/composition_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::composition_handlers {

// The version text every published payload carries.
inline constexpr std::string_view kPublishedVersion = base::kProgramVersion;

// How long a best-effort provider call may take, connection and secure channel included.
inline constexpr std::chrono::seconds kBestEffortCallLimit{30};

// What a best-effort call to the provider of a semantic method came to.
struct BestEffortOutcome {
  enum class Kind { kNoProvider, kAnswered, kFailed };
  Kind kind = Kind::kNoProvider;
  boost::json::value result;  // kAnswered: the provider's result, unchanged
  std::string error;          // kFailed: the error's text
};

// Calls the provider that `translations` names for `method` with `params`, for at most
// kBestEffortCallLimit. The translation is copied out when the call begins, so a registration
// arriving meanwhile neither waits for the call nor changes where it goes. Never fails.
boost::asio::awaitable<BestEffortOutcome> call_best_effort(
    const capability_translation::SharedTranslationRegistry& translations, std::string_view method,
    boost::json::value params);

// The current time as the published payloads write it: UTC, "+00:00", a fraction only when not
// zero.
std::string published_timestamp();

// A deployment result as a caller reports it.
struct DeployResult {
  std::string composition;
  std::vector<std::string> tiers;
  bool success = true;
  std::optional<std::string> error;

  friend bool operator==(const DeployResult&, const DeployResult&) = default;
};

// The result "deploy.result" params describe: "composition" (text, else "unknown"), "success"
// (boolean, else true), "error" (text, else none), "tiers" (the texts of an array, in order,
// other elements skipped). Params that are no object count as an empty one.
DeployResult read_deploy_result(const boost::json::value& params);

// The payload published for `result`: {"composition", "error" (null when none), "gate",
// "node_id" (NODE_ID when set and text, else the family id), "success", "tiers_deployed",
// "timestamp", "version"}.
boost::json::object deploy_result_payload(const std::string& family_id, const DeployResult& result,
                                          std::string timestamp);

// Publishes a deployment result under "deploy.result:{family}:{composition}" (ttl 600 s). The
// value is the compact, name-sorted JSON text of {"composition", "error" (null when none),
// "gate", "node_id" (NODE_ID, else the family id), "success", "tiers_deployed", "timestamp",
// "version"}. Answers {"reason": "gossip.advertise not available", "status": "skipped"},
// {"result", "status": "emitted"} or {"error", "status": "unavailable"}. Never fails.
boost::asio::awaitable<boost::json::value> emit_deploy_result(const CompositionHandlers& handlers,
                                                              std::string composition,
                                                              std::vector<std::string> tiers,
                                                              bool success,
                                                              std::optional<std::string> error);

// "deploy.result": publishes read_deploy_result of the params and answers what
// emit_deploy_result answers. Fails only with "Missing parameters" when the request has none.
boost::asio::awaitable<base::Result<boost::json::value>> handle_deploy_result(
    const CompositionHandlers& handlers, boost::json::value params);

}  // namespace halvex::composition_handlers
