/*
 * Holds the launch-profile document as text in the program, which LaunchProfileSet::load() parses
 * through built_in_launch_profiles(). An edit is checked only when it is read: a missing [default]
 * or a value of the wrong type makes the whole document give way to the fallback, and a misspelt
 * key is dropped without a message. The empty tables have an effect, since removing one would give
 * that vantle the default's socket variable. As an example, lyrion takes "--socket" from [default]
 * and turns the family id flag off, yet still names the family id under FAMILY_ID.
 */
#include "graph/neural_executor/internal/launch_profile_document.hpp"

namespace halvex::neural_executor::internal {

namespace {

// Vantles differ in how they want to be told where to listen and whom to talk to; each
// difference is a line here instead of a branch on the vantle's name in the code.
constexpr std::string_view kBuiltInLaunchProfiles = R"toml(# Launch profiles of vantles.
#
# [default] serves every vantle without a table of its own under [profiles.<vantle>].
# A vantle with a profile takes socket_flag and pass_family_id from its profile, else from
# [default]; the other keys apply only as its profile gives them.
#
#   socket_flag      flag followed by the vantle's own socket path ("--socket" when unset)
#   pass_family_id   whether "--family-id <family id>" is passed (true when unset)
#   env_socket       variable that carries the own socket path; only [default]'s is used, and
#                    only for vantles without a profile
#   tcp_listen_flag  in TCP-only mode, flag followed by the vantle's listen address
#                    127.0.0.1:<port>, given instead of the socket flag
#   extra_env        variables set to their values exactly as written
#   env_sockets      variable = vantle whose socket path (in TCP-only mode its address
#                    tcp://127.0.0.1:<port>, when it has a port) becomes the value;
#                    "$family_id" gives the family id instead
#   cli_sockets      flag = vantle whose socket path (or TCP address) follows the flag
#
# "neural-api" names the Neural API server.

[default]
socket_flag = "--socket"
pass_family_id = true
env_socket = "VANTLE_SOCKET"

[profiles.ferrox]

[profiles.vimble]
pass_family_id = false

[profiles.vimble.env_sockets]
SERVICE_MESH_ENDPOINT = "neural-api"

[profiles.lyrion]
pass_family_id = false
tcp_listen_flag = "--listen"

[profiles.lyrion.cli_sockets]
"--ferrox-socket" = "ferrox"

[profiles.lyrion.extra_env]
FERROX_MODE = "direct"
LYRION_SECURITY_PROVIDER = "ferrox"

[profiles.lyrion.env_sockets]
FERROX_SOCKET = "ferrox"
SECURITY_PROVIDER_SOCKET = "ferrox"
CRYPTO_PROVIDER_SOCKET = "ferrox"
NEURAL_API_SOCKET = "neural-api"
FAMILY_ID = "$family_id"

[profiles.corlath]

[profiles.grubwick]
)toml";

}  // namespace

// The view refers to a string literal, which lives as long as the program, so callers may keep it
// without copying.
std::string_view built_in_launch_profiles() { return kBuiltInLaunchProfiles; }

}  // namespace halvex::neural_executor::internal
