#pragma once

// When the zrqn secure channel is required, where the security vantle listens, and the start-up
// guard and posture line that go with them. Every operation reads the environment afresh: the
// answers follow the variables (and, for paths, the file system) at the moment of the call.

#include "core/secure_channel/zrqn_error.hpp"
#include "types/endpoint.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace halvex::core::secure_channel {

// The family id by its precedence: FAMILY_ID whenever it is set (even when empty), else
// HALVEX_FAMILY_ID. Unusable values ("" and "default") are returned as they are.
std::optional<std::string> family_id_from_env();

// True when the family id is set, not empty and not exactly "default".
bool family_id_configured();

// True when a family id is configured and HALVEX_ZRQN_ENFORCE is not exactly "false" or "0".
bool zrqn_enforced();

// True when HALVEX_INSECURE is exactly "true" or "1".
bool insecure_requested();

// HALVEX_SECURITY_PROVIDER unchanged (the empty text too), else the default provider of the
// "security" capability, else "ferrox".
std::string security_provider_name();

// The path of an existing socket of the security vantle: HALVEX_SECURITY_SOCKET, then
// SECURITY_PROVIDER_SOCKET, then "{name}-{family}.sock" and "{name}.sock" in HALVEX_SOCKET_DIR
// (else in <XDG_RUNTIME_DIR>/vellix when that directory exists), the last two only when they are
// this user's or root's (host::usable_derived_socket). None when nothing exists.
std::optional<std::filesystem::path> resolve_security_provider_socket();
// The same as an endpoint, named by the user (types::TransportEndpoint::named_by_user) when one
// of the two variables gave it.
std::optional<types::TransportEndpoint> security_provider_endpoint();

// True when the path's file name ends with ".sock" and the part before it is not empty and holds
// a "-" (ferrox-fam1.sock, neural-api.sock).
bool is_family_scoped_socket(const std::filesystem::path& path);

// True when the strict switch (FERROX_UDS_REQUIRE_ZRQN, else ZRQN_STRICT_MODE, trimmed, "1") is
// on and the path is the security vantle's socket: the caller must run the consumer handshake on
// it before any JSON-RPC.
bool socket_requires_zrqn(const std::filesystem::path& path);

// Refuses a start with a configured family id and HALVEX_INSECURE on: a production family never
// runs unauthenticated. Logs nothing.
boost::system::result<void, ZrqnError> check_insecure_guard();

// Logs the one line that states the security posture: authentication required (with the family
// id), insecure development mode, or standalone mode.
void log_zrqn_posture();

// Whether two paths name the same place component by component, so that repeated separators and
// a trailing separator do not count. Nothing is resolved on the file system.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace halvex::core::secure_channel
