/*
 * Turns a vantle's name into the command that would launch it: the program, its arguments, the
 * variables to set and the names of those to take away. Launch settings are TOML text held here,
 * parsed into one default profile and a map of named ones, and a field that the text leaves out
 * stays without a value until a command is built. Building a command then settles each field,
 * works out socket paths from the directory and family id, and fills templates from the
 * environment as it is at that moment. Parsing reports errors to its caller, while the built-in
 * set replaces a failed parse with plain defaults. No process is started here.
 */
#include "cli/modes/nucleus/launch.hpp"

#include "base/encoding.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "core/secure_channel/crypto.hpp"
#include "graph/neural_executor/spawner.hpp"
#include "host/default_provider.hpp"
#include "host/env_settings.hpp"
#include "types/vantles.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace halvex::cli {
namespace fs = std::filesystem;
namespace {

// The profiles are the only source of vantle launch settings; no file or variable replaces them.
constexpr std::string_view kBuiltinProfiles =
    R"(# Nucleus launch profiles: how nucleus start launches each vantle.
#
# [default] serves every vantle without a table of its own under [profiles]. A field a profile
# leaves out is taken from [default], then from these defaults:
#   subcommand          = "server"  first argument; "" passes none
#   pass_socket_flag    = true      --socket <dir>/<name>-<family>.sock
#   pass_family_id_flag = false     --family-id <family>
#   pass_ai_model       = false     forward AI_DEFAULT_MODEL
#   pass_ai_providers   = false     set AI_HTTP_PROVIDERS (and keep the provider keys)
#   generate_jwt_secret = false     a fresh CORLATH_JWT_SECRET per launch
#   env_vars            = {}        variable -> value ("$NAME", "$family_id", "$node_id", "${NAME}")
#   capability_sockets  = {}        variable -> capability whose default provider's socket it names
# The two tables are taken whole from the vantle's own profile, never merged with [default].

[default]
subcommand = "server"
pass_socket_flag = true
pass_family_id_flag = false
pass_ai_model = false
pass_ai_providers = false
generate_jwt_secret = false

[profiles.lyrion]
subcommand = "server"
pass_family_id_flag = false

[profiles.lyrion.env_vars]
LYRION_FEDERATION_PORT = "$LYRION_FEDERATION_PORT"
LYRION_PEERS = "$LYRION_PEERS"
LYRION_NODE_ID = "$node_id"
LYRION_PRODUCTION_BIND_ADDRESS = "0.0.0.0"

[profiles.lyrion.capability_sockets]
LYRION_SECURITY_PROVIDER = "security"
HALVEX_SECURITY_SOCKET = "security"
FERROX_SOCKET = "security"

[profiles.corlath]
subcommand = "daemon"
pass_socket_flag = false
pass_family_id_flag = true
generate_jwt_secret = true

[profiles.corlath.env_vars]
# The name of the variable that holds the secret, not the secret.
CORLATH_JWT_SECRET_KEY = "CORLATH_JWT_SECRET"

[profiles.grubwick]
subcommand = "server"

[profiles.grubwick.env_vars]
GRUBWICK_FAMILY_ID = "$family_id"

[profiles.vimble]
subcommand = "server"
pass_ai_model = true
pass_ai_providers = true

[profiles.vimble.capability_sockets]
HALVEX_DISCOVERY_SOCKET = "discovery"

[profiles.kellisar]
subcommand = ""
pass_socket_flag = false
pass_family_id_flag = false

[profiles.kellisar.env_vars]
HALVEX_RUNTIME_DIR = "${XDG_RUNTIME_DIR}/vellix"

[profiles.kellisar.capability_sockets]
LYRION_SOCKET = "discovery"
FERROX_SOCKET = "security"
)";

// The corlath profile above passes this same name on in CORLATH_JWT_SECRET_KEY, so a rename has to
// change both places.
constexpr std::string_view kJwtSecretVar = "CORLATH_JWT_SECRET";
constexpr std::size_t kJwtSecretBytes = 48;  // 64 base64 characters, no padding

std::shared_ptr<spdlog::logger> launch_logger() {
  return base::module_logger(base::log_targets::kModesNucleusProcs);
}

// The " at " belongs to the result, so a caller appends it unconditionally and a node without a
// position leaves no dangling word in the message.
std::string where(const toml::node& node) {
  const std::string at = base::toml_position(node.source());
  return at.empty() ? std::string() : " at " + at;
}

base::ErrorChain wrong_type(std::string_view key, std::string_view expected,
                            const toml::node& found) {
  return base::ErrorChain::because(fmt::format("invalid type: {}, expected {} for key `{}`{}",
                                               base::describe_toml_value(found), expected, key,
                                               where(found)));
}

// Copies a TOML table of strings into a map and stops at the first value that is not a string.
// That error names the entry inside the table, not `key`, which is named only when the node is no
// table at all. An empty table gives an empty map.
base::Result<std::map<std::string, std::string>> text_map(std::string_view key,
                                                          const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return wrong_type(key, "a map", node);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : *table) {
    const auto* text = value.as_string();
    if (text == nullptr) return wrong_type(name.str(), "a string", value);
    out.emplace(std::string(name.str()), text->get());
  }
  return out;
}

// Reads [default] and the named profiles alike. A field missing from the table stays without a
// value, which is how build_launch_command knows to look further. That differs from a field set to
// nothing: kellisar's subcommand = "" is a value and stops the search.
base::Result<NucleusLaunchProfile> read_profile(std::string_view name, const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return wrong_type(name, "struct NucleusLaunchProfile", node);
  NucleusLaunchProfile profile;
  // Pairs each boolean key with the member it fills. A new flag needs a row here, since a key that
  // matches no row is passed over without an error.
  const std::pair<std::string_view, std::optional<bool> NucleusLaunchProfile::*> flags[] = {
      {"pass_socket_flag", &NucleusLaunchProfile::pass_socket_flag},
      {"pass_family_id_flag", &NucleusLaunchProfile::pass_family_id_flag},
      {"pass_ai_model", &NucleusLaunchProfile::pass_ai_model},
      {"pass_ai_providers", &NucleusLaunchProfile::pass_ai_providers},
      {"generate_jwt_secret", &NucleusLaunchProfile::generate_jwt_secret},
  };
  for (const auto& [key, value] : *table) {
    const std::string_view field = key.str();
    if (field == "subcommand") {
      const auto* text = value.as_string();
      if (text == nullptr) return wrong_type(field, "a string", value);
      profile.subcommand = text->get();
      continue;
    }
    if (field == "env_vars" || field == "capability_sockets") {
      auto map = text_map(field, value);
      if (!map) return map.error();
      (field == "env_vars" ? profile.env_vars : profile.capability_sockets) = std::move(*map);
      continue;
    }
    for (const auto& [flag, member] : flags) {
      if (flag != field) continue;
      const auto* boolean = value.as_boolean();
      if (boolean == nullptr) return wrong_type(field, "a boolean", value);
      profile.*member = boolean->get();
    }
    // Any other key is no concern of a launch profile.
  }
  return profile;
}

// Accepts capitals and underscores only. The lower-case "$family_id" and "$node_id" therefore fail
// this test and reach the text replacement in expand_nucleus_env_value instead of being looked up
// in the environment.
bool is_whole_variable_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool env_is_set(std::string_view name) { return host::env_text(name).has_value(); }

}  // namespace

std::string_view builtin_nucleus_launch_profiles() { return kBuiltinProfiles; }

// [default] is required, [profiles] is not; without it every vantle runs on the default. The first
// error abandons the whole parse, so one bad profile yields no set at all rather than a set
// lacking that profile.
base::Result<NucleusLaunchProfileSet> NucleusLaunchProfileSet::parse(std::string_view text) {
  auto document = base::parse_toml(text, "nucleus launch profiles");
  if (!document) return base::ErrorChain::because(document.error().description);
  NucleusLaunchProfileSet set;
  const toml::node* default_node = document->get("default");
  if (default_node == nullptr) return base::ErrorChain::because("missing field `default`");
  auto default_profile = read_profile("default", *default_node);
  if (!default_profile) return default_profile.error();
  set.default_profile = std::move(*default_profile);
  if (const toml::node* profiles = document->get("profiles")) {
    const toml::table* table = profiles->as_table();
    if (table == nullptr) return wrong_type("profiles", "a map", *profiles);
    for (const auto& [name, node] : *table) {
      auto profile = read_profile(name.str(), node);
      if (!profile) return profile.error();
      set.profiles.emplace(std::string(name.str()), std::move(*profile));
    }
  }
  return set;
}

// Repeats the values of [default] in the built-in text and holds no named profiles, so under this
// set corlath would be started with "server" and --socket instead of "daemon" and --family-id. A
// changed default belongs in both places.
NucleusLaunchProfileSet NucleusLaunchProfileSet::fallback() {
  NucleusLaunchProfileSet set;
  set.default_profile.subcommand = "server";
  set.default_profile.pass_socket_flag = true;
  set.default_profile.pass_family_id_flag = false;
  set.default_profile.pass_ai_model = false;
  set.default_profile.pass_ai_providers = false;
  set.default_profile.generate_jwt_secret = false;
  return set;
}

// Parses the text anew on each call and always hands back a usable set; a parse failure shows only
// as a warning in the log.
NucleusLaunchProfileSet NucleusLaunchProfileSet::builtin() {
  auto set = parse(kBuiltinProfiles);
  if (set) return std::move(*set);
  launch_logger()->warn("Failed to parse nucleus launch profiles: {}", set.error().full());
  return fallback();
}

// A vantle's own socket and the provider sockets handed to other vantles both come from here, so
// they agree on the form: name "lyrion" and family "abc" give lyrion-abc.sock in the directory.
fs::path nucleus_vantle_socket(const fs::path& socket_dir, std::string_view name,
                               std::string_view family_id) {
  return socket_dir / fmt::format("{}-{}.sock", name, family_id);
}

// Has no value only when the whole template is one "$NAME" and that variable has none;
// build_launch_command then leaves the entry out. Any other template yields text, in which a
// ${NAME} without a value becomes empty.
std::optional<std::string> expand_nucleus_env_value(std::string_view template_text,
                                                    std::string_view family_id,
                                                    std::string_view node_id) {
  // The size check keeps a lone "$" out of this branch, so it comes back unchanged as ordinary
  // text.
  if (template_text.size() > 1 && template_text.front() == '$' &&
      is_whole_variable_name(template_text.substr(1))) {
    return host::env_text(template_text.substr(1));
  }
  std::string text(template_text);
  replace_all(text, "$family_id", family_id);
  replace_all(text, "$node_id", node_id);
  // ${NAME} references, left to right. A value put in is not scanned again, so a variable whose
  // value names itself cannot make the expansion go on for ever.
  std::size_t from = 0;
  // For "${XDG_RUNTIME_DIR}/vellix", open is 0 and close is 17, so the name is the 15 characters
  // between the braces. If its value is "/run/user/1000", those 18 characters give way to 14 and
  // the search goes on from 14, at "/vellix".
  for (;;) {
    const std::size_t open = text.find("${", from);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('}', open + 2);
    // A "${" that is never closed ends the expansion and stays in the text as written.
    if (close == std::string::npos) break;
    const std::string value =
        host::env_text(std::string_view(text).substr(open + 2, close - open - 2)).value_or("");
    text.replace(open, close - open + 1, value);
    from = open + value.size();
  }
  return text;
}

NucleusLaunchCommand build_launch_command(std::string_view vantle, const fs::path& executable,
                                          const fs::path& socket_dir, std::string_view family_id,
                                          std::string_view node_id) {
  return build_launch_command(NucleusLaunchProfileSet::builtin(), vantle, executable, socket_dir,
                              family_id, node_id);
}

// Entries written to command.env later replace earlier ones of the same name, so the order of the
// steps is the order of precedence: the vantle's own socket, capability sockets, env_vars, the
// generated secret, the AI settings, and last the family, node and socket directory.
NucleusLaunchCommand build_launch_command(const NucleusLaunchProfileSet& set,
                                          std::string_view vantle, const fs::path& executable,
                                          const fs::path& socket_dir, std::string_view family_id,
                                          std::string_view node_id) {
  // Either key is enough. With neither, `providers` stays without a value and AI_HTTP_PROVIDERS is
  // not set below, even for a profile that asks for it.
  const bool provider_key = env_is_set(kAiProviderKeyVars[0]) || env_is_set(kAiProviderKeyVars[1]);
  std::optional<std::string> providers;
  if (provider_key) providers = host::env_text("AI_HTTP_PROVIDERS").value_or("anthropic,openai");

  const fs::path socket = nucleus_vantle_socket(socket_dir, vantle, family_id);
  NucleusLaunchCommand command;
  command.program = executable;
  // Set whatever pass_socket_flag says, so a vantle that gets no --socket, such as corlath, still
  // has its path in the environment.
  command.env[host::vantle_socket_env_var(vantle)] = socket.string();

  const NucleusLaunchProfile* own = nullptr;
  if (auto it = set.profiles.find(std::string(vantle)); it != set.profiles.end()) own = &it->second;
  const NucleusLaunchProfile& fallback = set.default_profile;
  // Looks in the vantle's own profile, then in the default one, then takes `built_in`. For
  // corlath, subcommand is its own "daemon", while pass_ai_model comes from [default]. All three
  // returns must have the same type, which is why the caller passes std::string("server") and not
  // a bare literal.
  const auto setting = [&](auto member, auto built_in) {
    if (own != nullptr && (own->*member).has_value()) return *(own->*member);
    if ((fallback.*member).has_value()) return *(fallback.*member);
    return built_in;
  };
  const std::string subcommand = setting(&NucleusLaunchProfile::subcommand, std::string("server"));
  const bool socket_flag = setting(&NucleusLaunchProfile::pass_socket_flag, true);
  const bool family_flag = setting(&NucleusLaunchProfile::pass_family_id_flag, false);
  const bool ai_model = setting(&NucleusLaunchProfile::pass_ai_model, false);
  const bool ai_providers = setting(&NucleusLaunchProfile::pass_ai_providers, false);
  const bool jwt_secret = setting(&NucleusLaunchProfile::generate_jwt_secret, false);
  // One profile supplies both maps. Vimble has no env_vars table, so it gets none from a profile,
  // even if [default] were given some.
  const NucleusLaunchProfile& maps = own != nullptr ? *own : fallback;

  // An empty subcommand adds no argument at all, not an empty one; kellisar, with both flags off
  // as well, is launched with no arguments.
  if (!subcommand.empty()) command.args.push_back(subcommand);
  if (socket_flag) {
    command.args.emplace_back("--socket");
    command.args.push_back(socket.string());
  }
  if (family_flag) {
    command.args.emplace_back("--family-id");
    command.args.emplace_back(family_id);
  }

  // Each entry goes from capability to default provider to that provider's socket path. A
  // capability without a default provider still sets the variable, to the path for the name
  // "unknown". The path is only computed; nothing checks that a socket exists there.
  for (const auto& [variable, capability] : maps.capability_sockets) {
    const auto provider = host::default_provider(types::Capability::from_name(capability));
    command.env[variable] =
        nucleus_vantle_socket(socket_dir, provider.value_or("unknown"), family_id).string();
  }
  for (const auto& [variable, template_text] : maps.env_vars) {
    if (auto value = expand_nucleus_env_value(template_text, family_id, node_id)) {
      command.env[variable] = std::move(*value);
    }
  }
  // Drawn afresh for each command, so two commands built for the same vantle carry different
  // secrets. Coming after env_vars, it replaces an entry of that name from the profile.
  if (jwt_secret) {
    command.env[std::string(kJwtSecretVar)] =
        base::base64_encode(core::secure_channel::random_bytes(kJwtSecretBytes));
  }
  if (ai_model) {
    if (auto model = host::env_text("AI_DEFAULT_MODEL")) command.env["AI_DEFAULT_MODEL"] = *model;
  }
  if (ai_providers && providers) command.env["AI_HTTP_PROVIDERS"] = *providers;
  // halvex's own signing secret is no vantle's business: nucleus start withholds it as the
  // spawner does.
  for (std::string_view secret : neural_executor::kWithheldVariables) {
    command.env_removed.emplace_back(secret);
  }
  // A vantle that is not meant to call AI providers does not inherit their keys either.
  if (!ai_providers) {
    for (std::string_view key : kAiProviderKeyVars) command.env_removed.emplace_back(key);
  }
  // Written last so that no profile entry can give the vantle a different family, node or socket
  // directory from the ones this command was built for.
  command.env["FAMILY_ID"] = std::string(family_id);
  command.env["NODE_ID"] = std::string(node_id);
  command.env["HALVEX_SOCKET_DIR"] = socket_dir.string();
  return command;
}

}  // namespace halvex::cli
