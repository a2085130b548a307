/*
 * Sends the token out for a verdict and, only once that is true, reads the claims from the token's
 * own payload, not from the answer.
 */
#include "core/method_gate/verifier.hpp"

#include "core/secure_channel/atomic_client.hpp"
#include "host/security_socket.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace halvex::core::method_gate {

boost::asio::awaitable<std::optional<IonicTokenClaims>> verify_ionic_token(
    std::filesystem::path socket, std::string token) {
  const auto client =
      secure_channel::AtomicClient::from_endpoint(host::token_verifier_endpoint(socket))
          .with_timeout(kVerifyTimeout);
  boost::json::object params;
  // Copied, not moved, because the same text is decoded after the call returns.
  params.emplace("token", token);
  std::string method = "auth.verify_ionic";
  boost::json::value request_params = std::move(params);
  // Why a call failed is not the gate's concern: an unconfirmed token counts as no token.
  auto answer = co_await client.call(std::move(method), std::move(request_params));
  if (!answer) co_return std::nullopt;
  const auto* object = answer->if_object();
  if (!object) co_return std::nullopt;
  const auto* valid = object->if_contains("valid");
  // The type is tested before get_bool reads it, so 1 or the string "true" leaves the token
  // unconfirmed.
  if (!valid || !valid->is_bool() || !valid->get_bool()) co_return std::nullopt;
  // Can still be none for a confirmed token whose payload does not decode.
  co_return IonicTokenClaims::decode(token);
}

}  // namespace halvex::core::method_gate
