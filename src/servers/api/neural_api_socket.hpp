#pragma once

// Where the Dark Forest gate and the trust and rendezvous handlers find the family's Neural API
// socket.

#include <optional>
#include <string>

namespace halvex::api {

// The family's Neural API socket: the explicit path when it exists (else, with no explicit
// path, NEURAL_API_SOCKET of the environment now when it exists), then
// "neural-api-{family}.sock" in the runtime directory, then in /tmp/vellix; none when nothing
// exists. Existence is all that is tested, and for the two names derived here that the file is
// this user's or root's (host::usable_derived_socket).
std::optional<std::string> locate_neural_api_socket(
    const std::string& family_id, const std::optional<std::string>& explicit_path);

}  // namespace halvex::api
