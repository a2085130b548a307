/*
 * Serves a local identity and an evaluation of a peer's trust by asking the family's security
 * provider and re-encoding its answer. Each handler calls query_security_provider, which tries the
 * Neural API first and falls back to the provider's own socket when that call fails or no such
 * socket is found. The JSON that comes back is decoded into a typed record and written again
 * member by member, so a malformed answer ends as an internal error and is not passed on.
 * Evaluation also decodes the caller's body first, and no provider is contacted if that fails.
 */
#include "servers/api/handlers/trust.hpp"

#include "base/json/values.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "clients/neural_api_client/neural_api_client.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/default_provider.hpp"
#include "host/env_settings.hpp"
#include "host/system_paths.hpp"
#include "servers/api/api_error.hpp"
#include "servers/api/json_body.hpp"
#include "servers/api/neural_api_socket.hpp"
#include "types/vantles.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
using json::Decoded;

// Provider calls on the security vantle's own socket get this long, not the client's 30 s.
constexpr std::chrono::seconds kDirectCallLimit{5};

const json::RecordShape kIdentityShape{
    "struct IdentityResponse",
    {"encryption_tag", "capabilities", "family_id", "identity_attestations"},
    4};
// The values index the names in the shape above, so the two lists must keep the same order; adding
// or moving a name in one alone would make the readers fetch the wrong member. The other two pairs
// below follow the same rule.
enum IdentityField : std::size_t { kEncryptionTag, kCapabilities, kFamilyId, kAttestations };

const json::RecordShape kEvaluationRequestShape{
    "struct TrustEvaluationRequest", {"peer_id", "peer_tags"}, 2};
enum EvaluationRequestField : std::size_t { kPeerId, kPeerTags };

const json::RecordShape kEvaluationShape{
    "struct TrustEvaluationResponse",
    {"decision", "confidence", "reason", "trust_level", "metadata"},
    5};
enum EvaluationField : std::size_t { kDecision, kConfidence, kReason, kTrustLevel, kMetadata };

std::shared_ptr<spdlog::logger> trust_logger() {
  return base::module_logger(base::log_targets::kApiHandlersTrust);
}

// A double narrowed to the nearest float under IEEE rounding: beyond the float range it becomes
// an infinity (1e39 does), which the writer then shows as null.
float narrow_to_float(double number) {
  // The midpoint between the largest float and 2^128: from there on the nearest float is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr float kMax = std::numeric_limits<float>::max();
  // NaN compares false with everything, so it would slip through all the range tests below.
  if (std::isnan(number)) return std::numeric_limits<float>::quiet_NaN();
  // The midpoint itself counts as overflow: a tie rounds to the even neighbour, and the largest
  // float's significand is odd.
  if (number >= kOverflow) return std::numeric_limits<float>::infinity();
  if (number <= -kOverflow) return -std::numeric_limits<float>::infinity();
  // Between the largest float and the midpoint the nearest float is still the largest one:
  // 3.4028235e38 lies just above it and becomes it. The clamp is explicit because converting a
  // double outside the float range is undefined in C++.
  if (number > kMax) return kMax;
  if (number < -kMax) return -kMax;
  return static_cast<float>(number);
}

// Any JSON number, unsigned, signed or fractional, as a 32-bit float.
Decoded<float> get_f32(const boost::json::value& value) {
  // Every 64-bit integer is within float range, so no overflow check is needed, but precision is
  // lost above 2^24: 16777217 becomes 16777216.
  if (value.is_uint64()) return static_cast<float>(value.get_uint64());
  if (value.is_int64()) return static_cast<float>(value.get_int64());
  if (value.is_double()) return narrow_to_float(value.get_double());
  // Text is not converted, so "0.9" in quotes is refused, as are null and booleans.
  return json::invalid_type(value, "f32");
}

// Values passed through from the provider are held as JSON values, whose objects keep their
// members in ascending byte order of the names; they are written the same way.
void write_held_value(std::string& out, const boost::json::value& value) {
  json::write(out, value, json::WriteOptions{.sorted_keys = true});
}

// Each element goes through write_string, which quotes and escapes it; an empty list gives "[]".
void write_text_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(out, list[i]);
  }
  out.push_back(']');
}

// The direct path: the security vantle's own socket, FERROX_SOCKET (or the variable of whichever
// vantle provides security by default) when set, else its family socket in the runtime directory.
asio::awaitable<base::Result<boost::json::value>> call_security_vantle(std::string family,
                                                                       std::string method,
                                                                       boost::json::value params) {
  // The name found here decides both the socket's file name and the environment variable looked up
  // below, so the two always refer to the same provider.
  const std::string provider(
      host::default_provider(types::Capability::from_name("security")).value_or("ferrox"));
  // With provider "ferrox" and family "dev" the file is "ferrox-dev.sock" in the runtime
  // directory.
  std::string socket = (host::SystemPaths::with_fallbacks().runtime_dir /
                        fmt::format("{}-{}.sock", provider, family))
                           .string();
  // The variable is the user's word; the family socket in the runtime directory, which others
  // may share, counts only when this user or root serves it (core/ipc's connect).
  bool named_by_user = false;
  if (auto configured = host::env_text(host::vantle_socket_env_var(provider))) {
    socket = std::move(*configured);
    named_by_user = true;
  }
  trust_logger()->debug("📡 Calling security provider at {}: {}", socket, method);
  auto client = core::secure_channel::AtomicClient::unix(socket).with_timeout(kDirectCallLimit);
  // Has to be set before the call, since it travels with the endpoint the client connects to.
  client.endpoint.named_by_user = named_by_user;
  auto calling = client.call(std::move(method), std::move(params));  // g++12 temps
  auto result = co_await std::move(calling);
  if (!result) {
    // Adds which step failed to the client's message, as the handlers put only the message text
    // into their replies.
    co_return base::ErrorChain::because(result.error().message()).context("security provider call");
  }
  co_return std::move(*result);
}

}  // namespace

// Stops at the first member that does not fit and returns that error, so a partly filled record
// never reaches the caller.
Decoded<IdentityResponse> IdentityResponse::from_json(const boost::json::value& value) {
  auto fields = json::record_fields(value, kIdentityShape);
  if (!fields) return fields.error();
  IdentityResponse identity;
  if (auto r = json::read_text_member(*fields, kEncryptionTag, identity.encryption_tag); !r)
    return r.error();
  if (auto r = json::read_text_list_member(*fields, kCapabilities, identity.capabilities); !r) {
    return r.error();
  }
  if (auto r = json::read_text_member(*fields, kFamilyId, identity.family_id); !r) return r.error();
  // The provider's value is copied without looking inside it, since its structure is the
  // provider's own affair.
  if (const auto* attestations = fields->optional(kAttestations)) {
    identity.identity_attestations = *attestations;
  }
  // The attestations are not in this list, so an identity without them is accepted.
  if (auto r = json::require_members(*fields, {kEncryptionTag, kCapabilities, kFamilyId}); !r)
    return r.error();
  return identity;
}

// The members are written by hand in a fixed order, whatever order the provider used. Unlike the
// optional members of the topology reply, missing attestations are written as null and not left
// out.
std::string IdentityResponse::to_json() const {
  std::string out = R"({"encryption_tag":)";
  json::write_string(out, encryption_tag);
  out.append(R"(,"capabilities":)");
  write_text_list(out, capabilities);
  out.append(R"(,"family_id":)");
  json::write_string(out, family_id);
  out.append(R"(,"identity_attestations":)");
  if (identity_attestations) {
    write_held_value(out, *identity_attestations);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

Decoded<TrustEvaluationRequest> TrustEvaluationRequest::from_document(
    const json::Document& document) {
  // Runs on the whole document before any member is read, so a body that names "peer_id" twice is
  // refused instead of one of the two values being picked silently.
  if (auto r = refuse_repeated_members(document, "", kEvaluationRequestShape); !r) {
    return r.error();
  }
  auto fields = json::record_fields(document.value, kEvaluationRequestShape);
  if (!fields) return fields.error();
  TrustEvaluationRequest request;
  if (auto r = json::read_text_member(*fields, kPeerId, request.peer_id); !r) return r.error();
  if (auto r = json::read_text_list_member(*fields, kPeerTags, request.peer_tags); !r)
    return r.error();
  // Both members are required, but an empty tag list counts as present.
  if (auto r = json::require_members(*fields, {kPeerId, kPeerTags}); !r) return r.error();
  return request;
}

// Copies the fields and leaves the request unchanged. A peer "p1" with the tag "a" gives
// {"peer_id":"p1","peer_tags":["a"]}.
boost::json::value TrustEvaluationRequest::to_params() const {
  boost::json::array tags = json::text_array(peer_tags);
  boost::json::object params;
  params.reserve(2);
  params.emplace("peer_id", peer_id);
  params.emplace("peer_tags", std::move(tags));
  return params;
}

Decoded<TrustEvaluationResponse> TrustEvaluationResponse::from_json(
    const boost::json::value& value) {
  auto fields = json::record_fields(value, kEvaluationShape);
  if (!fields) return fields.error();
  TrustEvaluationResponse evaluation;
  if (auto r = json::read_text_member(*fields, kDecision, evaluation.decision); !r)
    return r.error();
  // An absent confidence is passed over here and caught by require_members at the end. An answer
  // with a confidence of the wrong type is therefore reported for that, even if a later member is
  // missing too.
  if (const auto* confidence = fields->get(kConfidence)) {
    auto number = get_f32(*confidence);
    if (!number) return number.error();
    evaluation.confidence = *number;
  }
  if (auto r = json::read_text_member(*fields, kReason, evaluation.reason); !r) return r.error();
  if (auto r = json::read_text_member(*fields, kTrustLevel, evaluation.trust_level); !r)
    return r.error();
  // Any value is taken, null included; only its absence is refused.
  if (const auto* metadata = fields->get(kMetadata)) evaluation.metadata = *metadata;
  if (auto r =
          json::require_members(*fields, {kDecision, kConfidence, kReason, kTrustLevel, kMetadata});
      !r) {
    return r.error();
  }
  return evaluation;
}

// Confidence is written as a float, not widened to a double, which would show digits the float
// does not really carry. Metadata keeps its content but not its order: {"b":1,"a":2} comes out as
// {"a":2,"b":1}.
std::string TrustEvaluationResponse::to_json() const {
  std::string out = R"({"decision":)";
  json::write_string(out, decision);
  out.append(R"(,"confidence":)");
  json::write_float(out, confidence);
  out.append(R"(,"reason":)");
  json::write_string(out, reason);
  out.append(R"(,"trust_level":)");
  json::write_string(out, trust_level);
  out.append(R"(,"metadata":)");
  write_held_value(out, metadata);
  out.push_back('}');
  return out;
}

// Returns the provider's raw JSON and leaves decoding to the handlers. If both routes fail, the
// caller gets the direct route's error; the Neural API's own error is only logged, at debug level.
asio::awaitable<base::Result<boost::json::value>> query_security_provider(
    std::string family, std::string method, boost::json::value params) {
  // Without a socket this route is skipped silently and the direct call is the only attempt.
  if (auto socket = locate_neural_api_socket(family, std::nullopt)) {
    const auto client = neural_api_client::NeuralApiClient::make(*socket);
    // `method` and `params` are passed without a move because the direct call needs them again if
    // this one fails. Moving them here would send that call out empty.
    auto routing = client.route_to_vantle("trust", method, params);  // g++12 temps
    auto routed = co_await std::move(routing);
    // Whatever the security vantle answered through the Neural API is its answer: a result that
    // does not fit the record is not asked for again on the direct path.
    if (routed) co_return std::move(*routed);
    trust_logger()->debug("Neural API trust call failed: {} — trying direct discovery",
                          routed.error().message());
  }
  // The last use of all three, so they can be moved now.
  auto direct = call_security_vantle(std::move(family), std::move(method),
                                     std::move(params));  // g++12 temps
  co_return co_await std::move(direct);
}

asio::awaitable<HttpResponse> trust_identity_handler(RouteCall call) {
  const auto log = trust_logger();
  log->info("📋 Getting local identity");
  auto querying = query_security_provider(call.state->config.family_id, "trust.identity",
                                          boost::json::object());  // g++12 temps
  auto result = co_await std::move(querying);
  // Reached only after both routes were tried, or the direct one alone when no Neural API socket
  // was found.
  if (!result) {
    log->error("   ❌ Identity retrieval failed: {}", result.error().message());
    co_return ApiError::internal(
        fmt::format("Failed to get identity: {}", result.error().message()))
        .into_response();
  }
  auto identity = IdentityResponse::from_json(*result);
  // The provider did answer, but not with a usable record. The separate wording lets a caller tell
  // this from a provider that could not be reached.
  if (!identity) {
    co_return ApiError::internal(
        fmt::format("Failed to parse identity response: {}", identity.error().message))
        .into_response();
  }
  log->info("   ✅ Identity retrieved: {}", identity->encryption_tag);
  co_return HttpResponse::json(200, identity->to_json());
}

// The family comes from the server's own configuration, not from the body, so a caller cannot
// choose which family's provider judges the peer.
asio::awaitable<HttpResponse> trust_evaluate_handler(RouteCall call) {
  auto request =
      read_json_body<TrustEvaluationRequest>(call.request, &TrustEvaluationRequest::from_document);
  // The error is already a complete response, so it is returned as it stands, before the peer is
  // logged or a provider is asked.
  if (!request) co_return std::move(request.error());
  const auto log = trust_logger();
  log->info("🔒 Evaluating trust for peer: {}", request->peer_id);
  auto querying = query_security_provider(call.state->config.family_id, "trust.evaluate",
                                          request->to_params());  // g++12 temps
  auto result = co_await std::move(querying);
  if (!result) {
    log->error("   ❌ Trust evaluation failed: {}", result.error().message());
    co_return ApiError::internal(
        fmt::format("Failed to evaluate trust: {}", result.error().message()))
        .into_response();
  }
  // The decision is not interpreted here: a refusal by the provider is still a 200 with the
  // refusal in the body. Only a failed call or an answer that does not fit becomes an error.
  auto evaluation = TrustEvaluationResponse::from_json(*result);
  if (!evaluation) {
    co_return ApiError::internal(
        fmt::format("Failed to parse trust response: {}", evaluation.error().message))
        .into_response();
  }
  log->info("   ✅ Trust evaluated: {}", evaluation->trust_level);
  co_return HttpResponse::json(200, evaluation->to_json());
}

}  // namespace halvex::api
