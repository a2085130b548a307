#pragma once

// Calls to the vantle behind a semantic capability: the translation's method at its socket, with
// the parameters renamed as the translation prescribes, through the zrqn secure channel where the
// socket belongs to a family. The table only names the provider; the call is made here.

#include "base/error_chain.hpp"
#include "routing/capability_translation/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace halvex::capability_call {

// Calls the vantle that provides `capability` in `registry`: its method at its socket, with the
// top-level members of `params` (an object) renamed by the record's parameter mapping, and
// answers the provider's result. A family-scoped socket is called through the zrqn secure channel
// when a family id is configured and the security vantle's socket exists; a plain call follows
// only when zrqn is not enforced and the secure attempt failed before the request left this
// process, so a provider never runs a request twice. Errors: "No provider for capability:
// {capability}" (nothing logged, nothing sent) and "Provider {provider} error for {capability}:
// {call error}". The record is looked up, and what the call needs copied out of it, when this is
// called: a caller can look up under the registry's lock and await the call after releasing it.
boost::asio::awaitable<base::Result<boost::json::value>> call_capability_provider(
    const capability_translation::TranslationRegistry& registry, std::string_view capability,
    boost::json::value params);

}  // namespace halvex::capability_call
