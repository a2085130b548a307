#pragma once

// The trust routes: GET /api/v1/trust/identity and POST /api/v1/trust/evaluate, relays to the
// security vantle (through the Neural API's "trust" routing first, then its own socket).

#include "base/error_chain.hpp"
#include "base/json/decode.hpp"
#include "servers/api/route_call.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace halvex::api {

struct IdentityResponse {
  std::string encryption_tag;
  std::vector<std::string> capabilities;
  std::string family_id;
  std::optional<boost::json::value> identity_attestations;  // none: written as null

  static json::Decoded<IdentityResponse> from_json(const boost::json::value& value);
  std::string to_json() const;
};

struct TrustEvaluationRequest {
  std::string peer_id;
  std::vector<std::string> peer_tags;

  static json::Decoded<TrustEvaluationRequest> from_document(const json::Document& document);
  boost::json::value to_params() const;
};

struct TrustEvaluationResponse {
  std::string decision;
  float confidence = 0.0f;
  std::string reason;
  std::string trust_level;
  boost::json::value metadata;

  static json::Decoded<TrustEvaluationResponse> from_json(const boost::json::value& value);
  std::string to_json() const;
};

// The result of `method` as the security vantle of the family `family_id` answers it; errors
// carry "security provider call" as their outermost message when the direct call failed.
boost::asio::awaitable<base::Result<boost::json::value>> query_security_provider(
    std::string family_id, std::string method, boost::json::value params);

boost::asio::awaitable<HttpResponse> trust_identity_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> trust_evaluate_handler(RouteCall call);

}  // namespace halvex::api
