/*
 * Turns the built-in TOML document into a LaunchProfileSet and answers from it what one launch
 * uses. Reading is strict about types and lenient about names: read_launch_profiles stops at the
 * first value of a wrong type but passes over keys it does not know. load_launch_profiles hands
 * out either the complete set or fallback(), never a partly read one. The pointer that find()
 * returns, null included, is what socket_flag, pass_family_id and socket_variable take to combine
 * a vantle's own profile with the default.
 */
#include "graph/neural_executor/launch_profiles.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "graph/neural_executor/internal/launch_profile_document.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <utility>

namespace halvex::neural_executor {

namespace internal {

namespace {

using Read = boost::system::result<void, LaunchProfileError>;

// `message` with the key path it concerns and the place of `node` in the document.
LaunchProfileError at(std::string message, const toml::node& node, std::string_view key_path) {
  // Either suffix may be left out, when the path or the position is empty. For `profiles = 3` the
  // text ends in "expected a map for key `profiles`", followed by the position if there is one.
  if (!key_path.empty()) message += fmt::format(" for key `{}`", key_path);
  const std::string position = base::toml_position(node.source());
  if (!position.empty()) message += fmt::format(" at {}", position);
  return LaunchProfileError{std::move(message)};
}

LaunchProfileError invalid_type(const toml::node& node, std::string_view expected,
                                std::string_view key_path) {
  return at(fmt::format("invalid type: {}, expected {}", base::describe_toml_value(node), expected),
            node, key_path);
}

Read read_text(const toml::node& node, std::string_view path, std::optional<std::string>& out) {
  if (!node.is_string()) return invalid_type(node, "a string", path);
  // The type check above guarantees that value_exact holds a value here, so it can be
  // dereferenced.
  out = *node.value_exact<std::string>();
  return {};
}

Read read_text_map(const toml::node& node, std::string_view path,
                   std::map<std::string, std::string>& out) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "a map", path);
  // One value that is not a string refuses the whole map, and the error names that entry rather
  // than the map.
  for (const auto& [key, value] : *table) {
    if (!value.is_string())
      return invalid_type(value, "a string", base::toml_key_path(path, key.str()));
    out.insert_or_assign(std::string(key.str()), *value.value_exact<std::string>());
  }
  return {};
}

boost::system::result<LaunchProfile, LaunchProfileError> read_profile(const toml::node& node,
                                                                      std::string_view path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "struct LaunchProfile", path);
  LaunchProfile profile;
  for (const auto& [key, value] : *table) {
    const std::string_view name = key.str();
    const std::string key_path = base::toml_key_path(path, name);
    // Starts out as success, so the branches that never assign it, the boolean and the unknown
    // key, pass the check at the end of the loop.
    Read read;
    if (name == "socket_flag") {
      read = read_text(value, key_path, profile.socket_flag);
    } else if (name == "env_socket") {
      read = read_text(value, key_path, profile.env_socket);
    } else if (name == "tcp_listen_flag") {
      read = read_text(value, key_path, profile.tcp_listen_flag);
    } else if (name == "pass_family_id") {
      if (!value.is_boolean()) return invalid_type(value, "a boolean", key_path);
      profile.pass_family_id = *value.value_exact<bool>();
    } else if (name == "extra_env") {
      read = read_text_map(value, key_path, profile.extra_env);
    } else if (name == "env_sockets") {
      read = read_text_map(value, key_path, profile.env_sockets);
    } else if (name == "cli_sockets") {
      read = read_text_map(value, key_path, profile.cli_sockets);
    }
    // Any other key is skipped, so a misspelt key costs only its own value.
    if (!read) return read.error();
  }
  return profile;
}

}  // namespace

boost::system::result<LaunchProfileSet, LaunchProfileError> read_launch_profiles(
    std::string_view document) {
  // The TOML reader itself refuses a key given twice at one level.
  auto root = base::parse_toml(document, "launch profiles");
  if (!root) return LaunchProfileError{std::move(root.error().description)};

  LaunchProfileSet set;
  // Tracked apart from the profile itself, because an empty [default] table is accepted and leaves
  // default_profile looking just as if the table were absent.
  bool has_default = false;
  for (const auto& [key, value] : *root) {
    if (key.str() == "default") {
      auto profile = read_profile(value, "default");
      if (!profile) return profile.error();
      set.default_profile = std::move(*profile);
      has_default = true;
    } else if (key.str() == "profiles") {
      const toml::table* profiles = value.as_table();
      if (profiles == nullptr) return invalid_type(value, "a map", "profiles");
      for (const auto& [vantle, profile_node] : *profiles) {
        auto profile = read_profile(profile_node, base::toml_key_path("profiles", vantle.str()));
        if (!profile) return profile.error();
        // An empty table is stored too, so find() returns a profile with nothing set instead of
        // null.
        set.profiles.insert_or_assign(std::string(vantle.str()), std::move(*profile));
      }
    }
  }
  if (!has_default) return LaunchProfileError{"missing field `default`"};
  return set;
}

// One wrong value costs every profile, not just its own table, because the error carries no
// partial set.
LaunchProfileSet load_launch_profiles(std::string_view document) {
  auto set = read_launch_profiles(document);
  if (set) return std::move(*set);
  base::module_logger(base::log_targets::kExecutorLaunchProfiles)
      ->warn("Failed to parse vantle launch profiles: {}", set.error().message);
  return LaunchProfileSet::fallback();
}

}  // namespace internal

LaunchProfileSet LaunchProfileSet::load() {
  // Read on every launch and never cached: the document is small, and a launch never sees a set
  // that another launch changed.
  return internal::load_launch_profiles(internal::built_in_launch_profiles());
}

LaunchProfileSet LaunchProfileSet::fallback() {
  LaunchProfileSet set;
  set.default_profile.socket_flag = "--socket";
  // The other two values equal the built-in ones of the accessors, but socket_variable has none:
  // without this line no vantle would get a variable for its socket.
  set.default_profile.env_socket = "VANTLE_SOCKET";
  set.default_profile.pass_family_id = true;
  return set;
}

// The transparent comparator of the map lets a string_view be looked up without building a string.
// The result points into this set, so the set must outlive it and keep that entry.
const LaunchProfile* LaunchProfileSet::find(std::string_view vantle) const {
  const auto found = profiles.find(vantle);
  return found == profiles.end() ? nullptr : &found->second;
}

std::string LaunchProfileSet::socket_flag(const LaunchProfile* profile) const {
  if (profile != nullptr && profile->socket_flag) return *profile->socket_flag;
  return default_profile.socket_flag.value_or("--socket");
}

bool LaunchProfileSet::pass_family_id(const LaunchProfile* profile) const {
  // Tests whether the profile made a choice, not what it chose: the `false` of vimble wins over
  // the `true` of [default], while ferrox, which sets nothing, gets the default's `true`.
  if (profile != nullptr && profile->pass_family_id) return *profile->pass_family_id;
  return default_profile.pass_family_id.value_or(true);
}

std::optional<std::string> LaunchProfileSet::socket_variable(const LaunchProfile* profile) const {
  // A profile's own env_socket is not consulted. With the built-in document, ferrox gets no
  // variable because its empty table counts as a profile, while a name without a table gets
  // VANTLE_SOCKET.
  if (profile != nullptr) return std::nullopt;
  return default_profile.env_socket;
}

}  // namespace halvex::neural_executor
