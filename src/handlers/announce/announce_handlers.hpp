#pragma once

// What the announce handler needs of the server: the router (capabilities and routing weights),
// the translation registry, the lifecycle registration and the security vantle that confirms a
// presented token. A vantle that has started tells the server in one request who it is and what
// it offers, and the handler turns that into everything the server keeps about a vantle.

#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "core/method_gate/ionic.hpp"
#include "handlers/family_seams.hpp"
#include "routing/capability_translation/registry.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::announce_handlers {

// The source label of every registry entry an announcement makes.
inline constexpr std::string_view kAnnounceSource = "vantle.announce";

// Handles {"name", "pid", "socket_path"} exactly as a "lifecycle.register" request (a named
// seam).
using LifecycleRegistration = handlers::LifecycleRegistration;

// Asks the security vantle at the socket whether the token is good: its claims, or none.
using TokenVerification =
    std::function<boost::asio::awaitable<std::optional<core::method_gate::IonicTokenClaims>>(
        std::filesystem::path, std::string)>;

// core::method_gate::verify_ionic_token.
TokenVerification ionic_token_verification();

struct AnnounceHandlers {
  std::shared_ptr<neural_router::NeuralRouter> router;
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations =
      std::make_shared<capability_translation::SharedTranslationRegistry>();
  // Empty in a server without lifecycle handlers: the announcement then goes on as after a
  // failed registration.
  LifecycleRegistration lifecycle_register;
  // Where tokens are confirmed; without one no attestation is ever verified.
  std::optional<std::filesystem::path> security_socket;
  TokenVerification verify_token = ionic_token_verification();
};

// The answer of an announcement: what was registered.
struct AnnounceResult {
  std::string vantle;
  std::uint64_t capabilities_registered = 0;
  std::uint64_t methods_registered = 0;
  std::vector<std::string> signal_tiers_joined;
  bool attestation_verified = false;

  // {"attestation_verified", "capabilities_registered", "methods_registered",
  // "signal_tiers_joined", "vantle"}.
  boost::json::value to_json() const;
};

// The announced tier names that are signal tiers (exact, case-sensitive), in the given order,
// repeats kept.
std::vector<std::string> announce_collect_tiers(const std::vector<std::string>& tiers);

// "vantle.announce": fails only for missing params ("Missing parameters") or a payload that is
// not an announcement ("Invalid vantle.announce payload", the reader's message as its cause), a
// member of it given twice in the request's text included. Everything after that is best effort:
// a failed lifecycle registration or an unconfirmed token is logged and the announcement goes on.
boost::asio::awaitable<base::Result<boost::json::value>> handle_vantle_announce(
    const AnnounceHandlers& handlers, json::Document params);

}  // namespace halvex::announce_handlers
