#pragma once

// Dark Forest token verification: the token is handed, as ciphertext with the family id, to the
// family's beacon provider ("pyrrhen.decrypt"), first through the Neural API's capability routing
// ("beacon"), then directly on each of the family's sockets in the runtime directory, one after
// the other, until one verifies it. The token is never logged.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::api {

struct BeaconVerification {
  // The provider's "family_id" when it gave one as a string, else the family asked about.
  std::string family_id;
  std::string plaintext;  // never empty

  friend bool operator==(const BeaconVerification&, const BeaconVerification&) = default;
};

// A verification of `token` for `family_id`, or none; every failure on the way is logged and
// ends in none.
boost::asio::awaitable<std::optional<BeaconVerification>> verify_beacon_token(
    std::string family_id, std::string token, std::optional<std::string> neural_api_socket);

boost::asio::awaitable<std::optional<BeaconVerification>> verify_via_neural_api(
    std::string socket, std::string family_id, std::string token);
boost::asio::awaitable<std::optional<BeaconVerification>> verify_via_beacon_sockets(
    std::string family_id, std::string token);

// A provider's result read as a verification: an object with "success" exactly true and a
// non-empty string "plaintext"; the family is its string "family_id", else `default_family`.
std::optional<BeaconVerification> parse_beacon_reply(const boost::json::value& reply,
                                                     const std::string& default_family);

// The entries of `dir` whose names end in "-{family_id}.sock" and that may be vantles' sockets
// (host::may_be_vantle_socket), whatever kind of file they are, sorted; empty when the directory
// cannot be read.
std::vector<std::filesystem::path> find_family_sockets(const std::filesystem::path& dir,
                                                       const std::string& family_id);

}  // namespace halvex::api
