/*
 * Asks beacon providers to decrypt a token and takes a successful decryption as proof that the
 * token is good. The routed call is tried first when a Neural API socket is given; without one, or
 * when it yields nothing, the family's sockets are scanned and asked in sorted order. Both ways
 * send the same parameters and read the reply through the same strict parser. Provider error texts
 * pass through a masking step before they are logged.
 */
#include "servers/api/beacon_verification.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "clients/neural_api_client/neural_api_client.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/system_paths.hpp"
#include "host/vantle_socket_dirs.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// A family socket that does not answer within this is passed over for the next one.
constexpr std::chrono::seconds kBeaconSocketTimeout{5};

std::shared_ptr<spdlog::logger> beacon_verification_logger() {
  return base::module_logger(base::log_targets::kApiBeaconVerification);
}

bj::value decrypt_params(const std::string& family_id, const std::string& token) {
  return bj::object{{"family_id", family_id}, {"ciphertext", token}};
}

// A provider's error text as it may be logged: a provider that echoes the ciphertext in its
// error message must not put the token into our logs.
std::string without_token(std::string text, const std::string& token) {
  // An empty token would be found at every position, so the loop below would insert masks without
  // end.
  if (token.empty()) return text;
  constexpr std::string_view kMask = "[REDACTED]";
  // The search resumes behind the inserted mask, so a token that is itself part of the mask, such
  // as "RED", is not found again. With token "abc", the text "bad abc!" matches at 4, becomes "bad
  // [REDACTED]!" and is searched on from 14.
  for (auto at = text.find(token); at != std::string::npos;
       at = text.find(token, at + kMask.size())) {
    text.replace(at, token.size(), kMask);
  }
  return text;
}

}  // namespace

asio::awaitable<std::optional<BeaconVerification>> verify_beacon_token(
    std::string family_id, std::string token, std::optional<std::string> neural_api_socket) {
  if (neural_api_socket) {
    // Family id and token are copied into this call because the socket fallback below may still
    // need them; only the last call moves them.
    auto via_neural_api = verify_via_neural_api(*neural_api_socket, family_id, token);
    std::optional<BeaconVerification> verified = co_await std::move(via_neural_api);
    if (verified) co_return verified;
    beacon_verification_logger()->debug(
        "🌲 Neural API verification failed, trying direct socket discovery");
  }
  auto via_sockets = verify_via_beacon_sockets(std::move(family_id), std::move(token));
  co_return co_await std::move(via_sockets);
}

asio::awaitable<std::optional<BeaconVerification>> verify_via_neural_api(std::string socket,
                                                                         std::string family_id,
                                                                         std::string token) {
  const auto client = neural_api_client::NeuralApiClient::make(std::move(socket));
  auto routing =
      client.route_to_vantle("beacon", "pyrrhen.decrypt", decrypt_params(family_id, token));
  neural_api_client::CallResult result = co_await std::move(routing);
  if (!result) {
    beacon_verification_logger()->warn("🌲 Neural API verification failed: {}",
                                       without_token(result.error().message(), token));
    co_return std::nullopt;
  }
  co_return parse_beacon_reply(*result, family_id);
}

asio::awaitable<std::optional<BeaconVerification>> verify_via_beacon_sockets(std::string family_id,
                                                                             std::string token) {
  const auto log = beacon_verification_logger();
  const std::filesystem::path runtime_dir = host::SystemPaths::with_fallbacks().runtime_dir;
  // The sockets are asked one at a time, so silent ones add up: three of them can hold the caller
  // for about 15 seconds before the answer is none.
  for (const std::filesystem::path& path : find_family_sockets(runtime_dir, family_id)) {
    const std::string path_text = base::utf8_lossy(path.native());
    const auto client =
        core::secure_channel::AtomicClient::unix(path_text).with_timeout(kBeaconSocketTimeout);
    auto calling = client.call("pyrrhen.decrypt", decrypt_params(family_id, token));
    core::secure_channel::CallResult result = co_await std::move(calling);
    if (!result) {
      log->debug("🌲 {} decrypt failed: {} — trying next", path_text,
                 without_token(result.error().message(), token));
      continue;
    }
    // A reply that arrives but does not verify the token does not end the search either; the next
    // socket is asked.
    if (std::optional<BeaconVerification> verified = parse_beacon_reply(*result, family_id)) {
      log->debug("🌲 Token verified via {} (socket fallback)", path_text);
      co_return verified;
    }
  }
  log->warn("🌲 No beacon provider could verify token");
  co_return std::nullopt;
}

std::optional<BeaconVerification> parse_beacon_reply(const bj::value& reply,
                                                     const std::string& default_family) {
  const bj::object* object = reply.if_object();
  if (object == nullptr) return std::nullopt;
  const bj::value* success = object->if_contains("success");
  // Only the JSON boolean true counts: a missing member, the number 1 or the string "true" is
  // refused.
  if (success == nullptr || !success->is_bool() || !success->get_bool()) return std::nullopt;
  const bj::value* plaintext = object->if_contains("plaintext");
  if (plaintext == nullptr || !plaintext->is_string() || plaintext->get_string().empty()) {
    return std::nullopt;
  }
  BeaconVerification verified;
  const bj::value* family = object->if_contains("family_id");
  // A "family_id" of another type, null included, does not spoil the verification; the family
  // asked about is used instead.
  verified.family_id =
      family != nullptr && family->is_string() ? std::string(family->get_string()) : default_family;
  verified.plaintext = std::string(plaintext->get_string());
  return verified;
}

std::vector<std::filesystem::path> find_family_sockets(const std::filesystem::path& dir,
                                                       const std::string& family_id) {
  // The leading dash makes the id match as a whole last part: for family "abc", "beacon-abc.sock"
  // matches while "abc.sock" and "beacon-xabc.sock" do not.
  const std::string suffix = "-" + family_id + ".sock";
  std::vector<std::filesystem::path> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return found;
  host::SocketScan scan;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    // A read error in mid-scan ends the listing but keeps the sockets found so far.
    if (error) break;
    // The kind of file is not looked at: whatever carries a family socket's name is asked,
    // unless it is one of the gate's own sockets or another user's, once under each socket's
    // first name.
    const std::string name = entries->path().filename().native();
    if (!base::is_valid_utf8(name)) continue;
    if (name.ends_with(suffix) && scan.may_be_vantle(dir / name)) {
      found.push_back(dir / name);
    }
  }
  // Directory order is unspecified; sorting makes the order in which providers are asked
  // repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace halvex::api
