#pragma once

// Confirming a bearer token with the security vantle. Claims are trusted only after the vantle
// has judged the token's header and signature; halvex itself reads nothing but the payload.

#include "core/method_gate/ionic.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace halvex::core::method_gate {

// The limit on one verification call: a request with a token waits at most this long for the
// gate to decide.
inline constexpr std::chrono::seconds kVerifyTimeout{2};

// Asks the security vantle at `socket` ("auth.verify_ionic" with {"token": ...}) whether the
// token is good. The token's claims when the answer is an object whose "valid" is true and the
// payload decodes; none for every other answer and for every failed call (no connection, time
// limit, JSON-RPC error, unreadable response). Nothing is cached: each call asks again.
boost::asio::awaitable<std::optional<IonicTokenClaims>> verify_ionic_token(
    std::filesystem::path socket, std::string token);

}  // namespace halvex::core::method_gate
