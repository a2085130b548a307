#pragma once

// The authorization a capability call carries: the caller's resource limits, its bearer token
// and whether the security vantle vouched for that token are written into the call's params, so
// that the capability handler and the provider vantle that finally serves the call see them. Both
// ways into a capability call ("capability.call" and a "domain.operation" name, whose envelope is
// built in envelope.cpp) take them from here. It refuses nothing: admission is the method gate's
// business, and unusable parameters are the capability handler's.

#include "core/method_gate/gate.hpp"

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvex::neural_api_server {

// The members of a capability call's parameters that the enrichment owns. A caller may send
// "_bearer_token" (that is where the dispatcher takes the token from), but the other two are
// only ever set here, so that a provider can trust them.
inline constexpr std::string_view kBearerTokenMember = "_bearer_token";
inline constexpr std::string_view kResourceEnvelopeMember = "_resource_envelope";
inline constexpr std::string_view kTokenVerifiedMember = "_token_verified";

// The parameters a capability call goes on with, given the request's params and the request's
// caller context (whose bearer token the security vantle at `verifier_socket` already judged,
// once, when the context was built):
// - absent params (a JSON null included) become an empty object;
// - params that are not an object are returned unchanged;
// - on an object, caller-sent "_resource_envelope" and "_token_verified" are dropped;
//   "_resource_envelope" is set to the envelope of the context's claims when they carry one;
//   with a bearer token in the context, "_bearer_token" is set to it and "_token_verified" to
//   whether the security vantle confirmed it (the context holds claims; false without a socket,
//   and for every failed or timed-out verification). Every other member is passed on untouched.
// Never fails and asks nobody.
boost::json::value authorize_capability_call(
    const std::optional<std::filesystem::path>& verifier_socket,
    std::optional<boost::json::value> params, core::method_gate::CallerContext context);

}  // namespace halvex::neural_api_server
