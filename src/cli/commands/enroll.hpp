/*
 * Describes one subcommand as a plain record plus a declaration that tells the parser how to fill
 * it. Each row of the declaration pairs an argument with a pointer to the member that receives it,
 * so a new option needs both a member and a row. Four of the rows also name an environment
 * variable as a fallback. The command tree uses this record directly as one of its alternatives,
 * so the declaration here serves the tree as well.
 */
#pragma once

// The `enroll` command: deriving a device's lineage seed from the family root. Each record with its
// declaration (cli/command_declaration.hpp), in help order.

#include "cli/command_declaration.hpp"
#include "cli/commands/shared_rows.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvex::cli {

struct EnrollArgs {
  std::string family_id{};
  std::string node_id{};
  // Stays empty when neither the option nor its variable is given; the defaults named in the help
  // text are not filled in here.
  std::optional<std::string> device_id{};
  // Repeats the default given in the declaration below; change both together, or the help and a
  // default record disagree.
  std::filesystem::path family_seed = ".family.seed";
  std::filesystem::path lineage_seed = ".lineage.seed";
  // Spelled `--security-provider-socket` on the command line.
  std::optional<std::string> security_socket{};
  bool force = false;
  bool operator==(const EnrollArgs&) const = default;
};

inline CommandDeclaration<EnrollArgs> declaration(std::type_identity<EnrollArgs>) {
  using R = EnrollArgs;
  using namespace rows;
  // Made before the list because the row needs one more change: its option name differs from its
  // id.
  Argument<R> security_socket = optional(&R::security_socket, "security_socket", ValueKind::Text,
                                         "Security provider socket path (for seed derivation)");
  security_socket.decl.long_name = "security-provider-socket";
  return {"enroll",
          "Enroll device - Derive unique lineage seed from family root",
          {from_env(required(&R::family_id, "family_id", ValueKind::Text,
                             "Family ID (e.g., \"1894e909e454\")"),
                    "FAMILY_ID"),
           from_env(required(&R::node_id, "node_id", ValueKind::Text,
                             "Node ID - human-friendly name (e.g., \"tower\", \"pixel8a\")"),
                    "NODE_ID"),
           from_env(optional(&R::device_id, "device_id", ValueKind::Text,
                             "Device ID - unique hardware identifier Defaults to "
                             "/etc/machine-id content or generated UUID"),
                    "DEVICE_ID"),
           defaulted(&R::family_seed, "family_seed", ValueKind::Path, "Path to family seed file",
                     ".family.seed"),
           defaulted(&R::lineage_seed, "lineage_seed", ValueKind::Path,
                     "Path to output lineage seed file", ".lineage.seed"),
           from_env(std::move(security_socket), "SECURITY_PROVIDER_SOCKET"),
           flag(&R::force, "force", "Force re-enrollment even if lineage already exists")}};
}

}  // namespace halvex::cli
