#include "servers/neural_api_server/dispatch/authorization.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/method_gate/verifier.hpp"

#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <string>
#include <utility>

namespace halvex::neural_api_server {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kLearnedRoutingEnrichment);
}

}  // namespace

boost::asio::awaitable<boost::json::value> authorize_capability_call(
    std::optional<std::filesystem::path> verifier_socket, std::optional<boost::json::value> params,
    core::method_gate::CallerContext context) {
  // A params member holding null is read as no params at all.
  boost::json::value enriched =
      params && !params->is_null() ? std::move(*params) : boost::json::value(boost::json::object{});
  // Only an object has room for the members; anything else is the capability handler's to refuse.
  if (!enriched.is_object()) co_return enriched;
  auto& members = enriched.as_object();

  // A caller could claim limits or a verdict of its own; only what is worked out below counts.
  members.erase(kResourceEnvelopeMember);
  members.erase(kTokenVerifiedMember);

  if (context.claims && context.claims->resources) {
    members[kResourceEnvelopeMember] = context.claims->resources->to_json();
  }
  if (!context.bearer_token) co_return enriched;

  std::string token = std::move(*context.bearer_token);
  members[kBearerTokenMember] = token;

  bool verified = false;
  if (verifier_socket) {
    std::filesystem::path socket = std::move(*verifier_socket);
    const auto claims =
        co_await core::method_gate::verify_ionic_token(std::move(socket), std::move(token));
    verified = claims.has_value();
    // The token itself is a secret: only the verdict is worth a line.
    if (!verified) {
      logger()->debug("capability call: bearer token not confirmed by the security vantle");
    }
  } else {
    logger()->debug("capability call: no token verifier socket, bearer token left unconfirmed");
  }
  members[kTokenVerifiedMember] = verified;
  co_return enriched;
}

}  // namespace halvex::neural_api_server
