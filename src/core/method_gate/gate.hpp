#pragma once

// The method gate: whether a Neural API request may run, judged from the caller's bearer token
// and where the call came from. In enforce mode a protected method without a good token is
// refused; in permissive mode it runs and the refusal is only logged.

#include "core/method_gate/ionic.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::method_gate {

// Where a request came from. The server reports its Unix socket and loopback TCP peers as
// Loopback and every other TCP peer as Remote.
enum class CallerOrigin { Unix, Loopback, Remote };

// "Unix", "Loopback", "Remote".
std::string_view to_string(CallerOrigin origin);

// The operating system's credentials of the connected peer.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::optional<std::int32_t> pid;

  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// What the gate knows about the caller of one request; built per request and dropped with it.
// The token is a secret: it is held only to be verified and reported as present, never logged.
struct CallerContext {
  // Present only when the security vantle confirmed the token and its payload could be read.
  std::optional<IonicTokenClaims> claims;
  std::optional<std::string> bearer_token;
  std::optional<PeerCredentials> peer;
  CallerOrigin origin = CallerOrigin::Loopback;

  // The context of a request that came from `origin` (with the peer's credentials when the
  // connection has them). With a token, it is kept and, when there is a verifier socket, checked
  // with the security vantle; the claims are set only when the vantle confirms it. Without a
  // socket or without a token no call is made.
  static boost::asio::awaitable<CallerContext> from_bearer_token(
      std::optional<std::string> token, std::optional<std::filesystem::path> verifier_socket,
      CallerOrigin origin, std::optional<PeerCredentials> peer = std::nullopt);
};

// The gate's mode, fixed when the server is built.
struct GateMode {
  bool enforce = false;

  // "enforced" or "permissive".
  std::string_view text() const { return enforce ? "enforced" : "permissive"; }

  friend bool operator==(GateMode, GateMode) = default;
};

// Enforce when HALVEX_AUTH_MODE, lower-cased, is exactly "enforce", "enforced" or "strict";
// permissive otherwise, an unset variable included.
GateMode gate_mode_from_env();

struct MethodGate {
  // None when the call to `method` (the name exactly as received) may proceed; otherwise the
  // permission-denied error to answer with. Public methods always pass; "composition.",
  // "graph." and "deploy." methods pass for callers that are not Remote; every other method
  // needs confirmed claims that have not expired, whose scope covers the method and whose
  // resource envelope's allowlist (when it has one) names it. In permissive mode every call
  // passes and each refusal it would have made is logged as a warning. The reason for a refusal
  // goes only to the log.
  static std::optional<types::JsonRpcError> check(GateMode mode, std::string_view method,
                                                  const CallerContext& context);
};

// The result of "auth.mode": {"mode": "enforced" | "permissive"}.
boost::json::value handle_auth_mode(GateMode mode);

// The result of "auth.check": whether the caller sent a token and whether it was confirmed, the
// mode, and for confirmed claims the subject, scope, expiry and resource envelope.
boost::json::value handle_auth_check(GateMode mode, const CallerContext& context);

// The result of "auth.peer_info": the origin, whether a token came, and the peer's uid and pid.
boost::json::value handle_auth_peer_info(const CallerContext& context);

}  // namespace halvex::core::method_gate
