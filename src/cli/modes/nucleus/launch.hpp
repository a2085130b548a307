#pragma once

// How nucleus start launches one vantle: the launch profiles (data, not code: a built-in TOML
// document with a [default] profile and one table per vantle that needs something else) and the
// command they make of a vantle's name.

#include "base/error_chain.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

// One profile. An unset field falls back to [default], then to the built-in default.
struct NucleusLaunchProfile {
  std::optional<std::string> subcommand;  // the empty text: no subcommand argument
  std::optional<bool> pass_socket_flag;
  std::optional<bool> pass_family_id_flag;
  std::optional<bool> pass_ai_model;
  std::optional<bool> pass_ai_providers;
  std::optional<bool> generate_jwt_secret;
  std::map<std::string, std::string> env_vars;            // variable -> value template
  std::map<std::string, std::string> capability_sockets;  // variable -> capability name

  friend bool operator==(const NucleusLaunchProfile&, const NucleusLaunchProfile&) = default;
};

struct NucleusLaunchProfileSet {
  NucleusLaunchProfile default_profile;
  std::map<std::string, NucleusLaunchProfile> profiles;  // by vantle name, byte for byte

  // A profile document; the error is the reader's message, which names the place in the text.
  static base::Result<NucleusLaunchProfileSet> parse(std::string_view text);
  // The built-in document, read anew on each call; when it cannot be read, a warning and the
  // fallback set ("server", the socket flag, nothing else).
  static NucleusLaunchProfileSet builtin();
  static NucleusLaunchProfileSet fallback();
};

// The built-in profile document, as compiled in.
std::string_view builtin_nucleus_launch_profiles();

// An unstarted vantle command. The child inherits halvex's environment with `env` set on top and
// the variables of `env_removed` taken out; working directory and streams are the spawner's.
struct NucleusLaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::map<std::string, std::string> env;
  std::vector<std::string> env_removed;
};

// The variables that carry AI provider keys. Only a profile that passes the providers on lets
// its vantle inherit them.
inline constexpr std::string_view kAiProviderKeyVars[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"};

// "<dir>/<name>-<family>.sock": a vantle's socket, and the socket of a capability's provider.
std::filesystem::path nucleus_vantle_socket(const std::filesystem::path& socket_dir,
                                            std::string_view name, std::string_view family_id);

// The command for one vantle. Carries a fresh JWT secret for profiles that generate one: never
// log `env` as it is.
NucleusLaunchCommand build_launch_command(std::string_view vantle,
                                          const std::filesystem::path& executable,
                                          const std::filesystem::path& socket_dir,
                                          std::string_view family_id, std::string_view node_id);
// The same with a given profile set in place of the built-in one.
NucleusLaunchCommand build_launch_command(const NucleusLaunchProfileSet& profiles,
                                          std::string_view vantle,
                                          const std::filesystem::path& executable,
                                          const std::filesystem::path& socket_dir,
                                          std::string_view family_id, std::string_view node_id);

// One env_vars value expanded: "$NAME" (upper-case letters and '_' only) is the whole variable
// from halvex's environment, none when unset; otherwise $family_id and $node_id are replaced,
// then each ${NAME} (empty when unset); any other '$' stays.
std::optional<std::string> expand_nucleus_env_value(std::string_view template_text,
                                                    std::string_view family_id,
                                                    std::string_view node_id);

}  // namespace halvex::cli
