#pragma once

// The `enroll` subcommand: gives this device a lineage of its own inside its family. The security
// vantle derives the device's lineage seed from the family seed, through the Neural API when its
// socket exists on this gate, else straight at the security vantle's socket (given, or found by a
// fixed search); the seed and its record are stored beside each other. A device already enrolled
// keeps its enrollment unless --force is given.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::cli {

// Why an enrollment may not go on.
enum class EnrollError {
  AlreadyEnrolled,     // "Device already enrolled. Use --force to re-enroll"
  FamilySeedNotFound,  // "Family seed not found"
};
std::string_view enroll_error_message(EnrollError error);

// AlreadyEnrolled when something exists at the lineage seed path and `force` is off; else
// FamilySeedNotFound when nothing exists at the family seed path. Symbolic links are followed, and
// a path that cannot be examined counts as absent. Opens neither file.
boost::system::result<void, EnrollError> check_enrollment(const std::filesystem::path& lineage_seed,
                                                          const std::filesystem::path& family_seed,
                                                          bool force);

// The machine id of `file` (by default /etc/machine-id) trimmed of white space; none when it
// cannot be read as UTF-8 text or is blank.
std::optional<std::string> read_machine_id(const std::filesystem::path& file = "/etc/machine-id");

// A given id that is not empty, as given; else the machine id; else a fresh random UUID (version
// 4, hyphenated lower case). Throws std::runtime_error only when the system's random source fails.
std::string resolve_device_id(const std::optional<std::string>& given);

// The security vantle's socket as an environment variable names it, the user's word:
// ENCRYPTION_PROVIDER_SOCKET, else FERROX_SOCKET (the default provider's variable, not under
// HALVEX_STRICT_DISCOVERY); none when neither is set.
std::optional<std::string> named_security_socket();

// The security vantle's socket when no Neural API socket exists, first that applies:
// ENCRYPTION_PROVIDER_SOCKET; FERROX_SOCKET (the default provider's variable, not under
// HALVEX_STRICT_DISCOVERY); the encryption and provider socket names in HALVEX_SOCKET_DIR, then in
// $XDG_RUNTIME_DIR/vellix; the same names in `tmp_socket_dir` suffixed "-<family>" when
// HALVEX_FAMILY_ID (else FAMILY_ID) names a family, else in `tmp_socket_dir` itself, and there
// only when that directory belongs to this user and others cannot write to it (the seed must not
// reach another user's socket); the "encryption" member of
// $XDG_RUNTIME_DIR/vellix/socket-registry.json. Variables are taken untested; a socket file found
// by its name counts only when it is this user's or root's (host::capability_socket_candidates).
std::optional<std::string> discover_security_socket(
    const std::filesystem::path& tmp_socket_dir = "/tmp/vellix");

// The Neural API socket of this gate that an enrollment goes through, when one exists as this
// user's or root's (another user's file is passed over, host::usable_derived_socket): the
// family's "neural-api-<family>.sock" in the runtime directory, else "neural-api.sock" there.
std::optional<std::string> enrollment_neural_api_socket(std::string_view family_id);

// The mode. Its report goes to the log; an error carries the route's failure message over the
// spore error that caused it.
boost::asio::awaitable<base::Result<void>> run_enroll(EnrollArgs args);

}  // namespace halvex::cli
