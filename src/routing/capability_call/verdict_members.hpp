#pragma once

// The members of a call's arguments through which a provider learns what halvex made of the
// caller: the limits of its token's claims and whether the security vantle confirmed the token.
// A provider trusts them, so only halvex ever writes them: whatever else a request carries under
// those names, from a client or from a graph, is replaced or removed before it is sent.

#include <boost/json/value.hpp>

#include <string_view>

namespace halvex::capability_call {

inline constexpr std::string_view kResourceEnvelopeMember = "_resource_envelope";
inline constexpr std::string_view kTokenVerifiedMember = "_token_verified";

// When `args` is an object: "_resource_envelope" set to a copy of `envelope` and
// "_token_verified" to a copy of `verified`, each removed instead when halvex has none (null
// pointer). Arguments of any other kind are left as they are.
void keep_own_verdict(boost::json::value& args, const boost::json::value* envelope,
                      const boost::json::value* verified);

}  // namespace halvex::capability_call
