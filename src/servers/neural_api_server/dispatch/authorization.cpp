#include "servers/neural_api_server/dispatch/authorization.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <string>
#include <utility>

namespace halvex::neural_api_server {
namespace {

std::shared_ptr<spdlog::logger> authorization_logger() {
  return base::module_logger(base::log_targets::kLearnedRoutingEnrichment);
}

}  // namespace

boost::json::value authorize_capability_call(
    const std::optional<std::filesystem::path>& verifier_socket,
    std::optional<boost::json::value> params, core::method_gate::CallerContext context) {
  // A params member holding null is read as no params at all.
  boost::json::value enriched =
      params && !params->is_null() ? std::move(*params) : boost::json::value(boost::json::object{});
  // Only an object has room for the members; anything else is the capability handler's to refuse.
  if (!enriched.is_object()) return enriched;
  auto& members = enriched.as_object();

  // A caller could claim limits or a verdict of its own; only what is worked out below counts.
  members.erase(kResourceEnvelopeMember);
  members.erase(kTokenVerifiedMember);

  if (context.claims && context.claims->resources) {
    members[kResourceEnvelopeMember] = context.claims->resources->to_json();
  }
  if (!context.bearer_token) return enriched;

  members[kBearerTokenMember] = std::move(*context.bearer_token);

  // The security vantle judged the token once, when the request's caller context was built: its
  // claims are there exactly when it confirmed the token and the payload could be read.
  bool verified = false;
  if (verifier_socket) {
    verified = context.claims.has_value();
    // The token itself is a secret: only the verdict is worth a line.
    if (!verified) {
      authorization_logger()->debug(
          "capability call: bearer token not confirmed by the security vantle");
    }
  } else {
    authorization_logger()->debug(
        "capability call: no token verifier socket, bearer token left unconfirmed");
  }
  members[kTokenVerifiedMember] = verified;
  return enriched;
}

}  // namespace halvex::neural_api_server
