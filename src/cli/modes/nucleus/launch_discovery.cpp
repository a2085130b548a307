/*
 * Turns a mode into an ordered list of vantle names, and a list of names into executable paths.
 * resolve_launch_set begins with the mode's built-in set, looks for a manifest on disk and lets
 * its boot order, or failing that its compositions, change the order; when neither yields a usable
 * name the built-in set stands. resolve_vantle_binary is a separate second step that takes the
 * names its caller still wants started. Only constant tables outlive a call: manifest, environment
 * and directories are looked at anew each time, and relative paths depend on the current working
 * directory.
 */
#include "cli/modes/nucleus/launch_discovery.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_case.hpp"
#include "host/env_settings.hpp"
#include "host/vantle_binary.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <utility>

namespace halvex::cli {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> discovery_logger() {
  return base::module_logger(base::log_targets::kModesNucleusLaunchDiscovery);
}

// The executable search reports with the rest of the vantle processes' work.
std::shared_ptr<spdlog::logger> launch_discovery_logger() {
  return base::module_logger(base::log_targets::kModesNucleusProcs);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// stat follows symbolic links, so a link to a regular file counts. Any failure, such as a missing
// file or a directory that cannot be entered, reads as "not there".
bool is_regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// --- reading the manifest -------------------------------------------------------------------

base::ErrorChain shape_error(std::string_view where, std::string_view expected,
                             const toml::node& found) {
  return base::ErrorChain::because(fmt::format("invalid type: {}, expected {} for key `{}`",
                                               base::describe_toml_value(found), expected, where));
}

// The first element that is not a string fails the whole list; an empty array is a valid empty
// list. Whether the texts can name vantles is not checked here but later, in usable_names.
base::Result<std::vector<std::string>> string_list(const toml::node& node, std::string_view where) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return shape_error(where, "a sequence", node);
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return shape_error(where, "a string", element);
    out.push_back(text->get());
  }
  return out;
}

// A profile without members is accepted and stays empty. `where` is the composition's own key and
// appears only when the node is neither table nor array; a bad member list is reported under
// `vantles`.
base::Result<CompositionProfile> read_profile(const toml::node& node, std::string_view where) {
  CompositionProfile profile;
  const toml::node* members = nullptr;
  if (const toml::table* table = node.as_table()) {
    members = table->get("vantles");
  } else if (const toml::array* array = node.as_array()) {
    // The first element is itself the member list: [["ferrox", "lyrion"]] gives two members, while
    // ["ferrox", "lyrion"] fails, because its first element is a string. Further elements are
    // ignored.
    if (!array->empty()) members = array->get(0);
  } else {
    return shape_error(where, "struct CompositionProfile", node);
  }
  if (members != nullptr) {
    auto list = string_list(*members, "vantles");
    if (!list) return list.error();
    profile.vantles = std::move(*list);
  }
  return profile;
}

// Stricter than read_profile: an empty table or array is an error here, since the sequence is
// required. The strategy may be absent and then keeps the struct's default, but when present it
// must be a string.
base::Result<BootOrderConfig> read_boot_order(const toml::node& node) {
  const toml::node* sequence = nullptr;
  const toml::node* strategy = nullptr;
  if (const toml::table* table = node.as_table()) {
    sequence = table->get("sequence");
    strategy = table->get("strategy");
  } else if (const toml::array* array = node.as_array()) {
    if (!array->empty()) sequence = array->get(0);
    if (array->size() > 1) strategy = array->get(1);
  } else {
    return shape_error("boot_order", "struct BootOrderConfig", node);
  }
  // This error fails the whole parse, so a boot order without a sequence also makes the manifest's
  // compositions unavailable.
  if (sequence == nullptr) {
    return base::ErrorChain::because("missing field `sequence` in `boot_order`");
  }
  BootOrderConfig config;
  auto list = string_list(*sequence, "sequence");
  if (!list) return list.error();
  config.sequence = std::move(*list);
  if (strategy != nullptr) {
    const auto* text = strategy->as_string();
    if (text == nullptr) return shape_error("strategy", "a string", *strategy);
    config.strategy = text->get();
  }
  return config;
}

// The manifest at `path`, read and parsed afresh; why it cannot be used does not matter here.
std::optional<LaunchManifest> read_manifest(const fs::path& path) {
  auto text = base::read_utf8_file(path.string());
  if (!text) return std::nullopt;
  auto manifest = LaunchManifest::parse(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// The usable vantle names of a manifest list, in order, each once (a vantle is started once).
std::vector<std::string> usable_names(const std::vector<std::string>& entries,
                                      std::vector<std::string> names = {}) {
  // `names` seeds the result, so calls can be chained: a later list is appended to an earlier one
  // and checked against it for repeats. The comparison is made after lower-casing, so "Lyrion"
  // followed by "lyrion" leaves one entry.
  for (const auto& entry : entries) {
    if (auto name = manifest_vantle_name(entry); name && !contains(names, *name)) {
      names.push_back(std::move(*name));
    }
  }
  return names;
}

// --- executables ----------------------------------------------------------------------------

std::vector<fs::path> candidate_dirs() {
  // The order of this list is the search priority, as find_executable takes the first hit.
  const host::EnvMap env = host::collect_env_map();
  std::optional<std::string> env_dir;
  // Being set is what decides: once the first variable is there, the second is not consulted, even
  // if no executable is found under the first one's directory.
  if (auto it = env.find("NORVANE_DUVIDAV_BIN"); it != env.end()) {
    env_dir = it->second;
  } else if (auto other = env.find("HALVEX_DUVIDAV_BIN_DIR"); other != env.end()) {
    env_dir = other->second;
  }
  const fs::path arch(std::string(host::target_arch_name()));
  std::vector<fs::path> dirs;
  if (env_dir) {
    dirs.push_back(fs::path(*env_dir) / "vantles");
    dirs.emplace_back(*env_dir);
  }
  // From here on the directories are relative and resolve against the working directory at the
  // moment each file is checked.
  dirs.emplace_back("verovorIre");
  dirs.push_back(fs::path("verovorIre/optimized") / arch);
  dirs.emplace_back("../../verovorIre/vantles");
  dirs.emplace_back("../../verovorIre");
  dirs.push_back(fs::path("livespore-usb") / arch / "vantles");
  dirs.emplace_back("livespore-usb/vantles");
  return dirs;
}

// PATH split at every ':', empty pieces kept: an empty piece is the working directory.
std::vector<fs::path> search_path_dirs() {
  std::vector<fs::path> dirs;
  const auto value = host::env_text("PATH");
  if (!value) return dirs;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // Without a further colon, substr takes all that is left, so the last piece is added before
    // the loop ends. "/usr/bin::/bin" gives "/usr/bin", "" and "/bin"; joining a name to the empty
    // piece leaves the bare relative name.
    dirs.emplace_back(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

// Every candidate directory is tried before the search path, so a local build wins over an
// installed one. For lyrion in "verovorIre" the order is "verovorIre/lyrion", then
// "verovorIre/lyrion/lyrion".
std::optional<fs::path> find_executable(const std::string& name,
                                        const std::vector<fs::path>& candidates,
                                        const std::vector<fs::path>& search_path) {
  for (const auto& dir : candidates) {
    // A vantle may also live in a directory of its own name.
    for (fs::path path : {dir / name, dir / name / name}) {
      if (host::is_executable_file(path)) return path;
    }
  }
  for (const auto& dir : search_path) {
    if (fs::path path = dir / name; host::is_executable_file(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

// One list per kind of VEZERAR, in the order of NucleusMode's variants.
using ListPerMode = std::array<std::vector<std::string>, 5>;

// The enum's numeric value is the row index, with no range check: rows must follow the order of
// the variants, and a new variant needs its own row and a larger ListPerMode. The reference stays
// valid for the rest of the program.
const std::vector<std::string>& bootstrap_launch_set(NucleusMode mode) {
  static const ListPerMode kSets{{
      {"ferrox", "lyrion", "dravik", "kellisar"},
      {"ferrox", "lyrion", "dravik", "kellisar", "grubwick", "ombrel", "kestrum"},
      {"ferrox", "lyrion", "dravik", "kellisar", "corlath", "zelphin", "turvex", "quenmar",
       "vimble"},
      {"ferrox", "lyrion", "kellisar", "corlath", "grubwick", "vimble"},
      {"ferrox", "lyrion", "dravik", "kellisar", "grubwick", "ombrel", "kestrum", "corlath",
       "zelphin", "turvex", "quenmar", "vimble", "wistrel"},
  }};
  return kSets[static_cast<std::size_t>(mode)];
}

// Indexed like the table above. An empty row makes resolve_launch_set skip the compositions step;
// a row left out at the end would silently act the same, as the array fills it with an empty list.
const std::vector<std::string>& composition_candidates(NucleusMode mode) {
  static const ListPerMode kCandidates{{
      {"tower"},
      {"tower", "compute"},
      {"tower", "nest"},
      {},
      {"full"},
  }};
  return kCandidates[static_cast<std::size_t>(mode)];
}

// Both tables are optional: without `compositions` the map stays empty, and without `boot_order`
// the field stays unset, which sends resolve_launch_set on to the compositions.
base::Result<LaunchManifest> LaunchManifest::parse(std::string_view text) {
  auto document = base::parse_toml(text, "ecosystem_manifest.toml");
  if (!document) return base::ErrorChain::because(document.error().description);
  LaunchManifest manifest;
  if (const toml::node* compositions = document->get("compositions")) {
    const toml::table* table = compositions->as_table();
    if (table == nullptr) return shape_error("compositions", "a map", *compositions);
    for (const auto& [key, value] : *table) {
      auto profile = read_profile(value, key.str());
      if (!profile) return profile.error();
      manifest.compositions.emplace(std::string(key.str()), std::move(*profile));
    }
  }
  if (const toml::node* boot_order = document->get("boot_order")) {
    auto config = read_boot_order(*boot_order);
    if (!config) return config.error();
    manifest.boot_order = std::move(*config);
  }
  return manifest;
}

std::optional<fs::path> locate_ecosystem_manifest() {
  if (auto named = host::env_text("HALVEX_ECOSYSTEM_MANIFEST")) {
    // A variable that names something other than a regular file is passed over silently, and the
    // search below goes on as if it were unset.
    if (fs::path path(*named); is_regular_file_at(path)) return path;
  }
  std::error_code error;
  // The error_code form does not throw when the working directory cannot be determined, for
  // instance because it was deleted.
  fs::path dir = fs::current_path(error);
  if (error || dir.empty()) return std::nullopt;
  // The working directory and its seven nearest ancestors: a checkout's tools run a few levels
  // below its root, and the search must not wander over the whole file system.
  for (int checked = 0; checked < 8; ++checked) {
    if (fs::path candidate = dir / "infra/brackmere/ecosystem_manifest.toml";
        is_regular_file_at(candidate)) {
      return candidate;
    }
    // The root is its own parent, which ends the climb early: from /a/b the directories checked
    // are /a/b, /a and /.
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = std::move(parent);
  }
  return std::nullopt;
}

std::optional<std::string> manifest_vantle_name(std::string_view entry) {
  std::string name = base::to_lower_full(entry);
  if (name == "halvex") return std::nullopt;
  // The test runs on the lower-cased text, so "Ferrox" passes as "ferrox". Emptiness needs its own
  // check because all_of is true for an empty range.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!plain) {
    // The entry is logged as written and quoted, since it may hold any characters.
    discovery_logger()->warn("Ignoring ecosystem manifest entry {}: not a plain vantle name",
                             base::debug_quoted(entry));
    return std::nullopt;
  }
  return name;
}

std::vector<std::string> resolve_launch_set(NucleusMode mode) {
  const std::vector<std::string>& bootstrap = bootstrap_launch_set(mode);
  const auto manifest_path = locate_ecosystem_manifest();
  if (!manifest_path) return bootstrap;
  const auto log = discovery_logger();
  const std::string shown = manifest_path->string();

  if (auto manifest = read_manifest(*manifest_path); manifest && manifest->boot_order) {
    const std::vector<std::string> sequence = usable_names(manifest->boot_order->sequence);
    // One usable name is enough to settle the order here, even if the mode does not start it: the
    // result is then the bootstrap set unchanged, and the compositions are not looked at. A
    // sequence with no usable name counts as no boot order.
    if (!sequence.empty()) {
      log->debug(
          "drovane boot_order consumed — overrides bootstrap launch order strategy={} count={}",
          manifest->boot_order->strategy, sequence.size());
      log->debug(
          "using drovane boot_order as authoritative launch sequence manifest={} mode={} count={}",
          shown, debug_form(mode), sequence.size());
      // The boot order only reorders: names the mode does not start are left out.
      std::vector<std::string> launch;
      // With the bootstrap set ferrox, lyrion, dravik, kellisar and the sequence kellisar,
      // wistrel, ferrox, this loop yields kellisar, ferrox and the next one adds lyrion, dravik;
      // wistrel is dropped.
      for (const auto& name : sequence) {
        if (contains(bootstrap, name)) launch.push_back(name);
      }
      for (const auto& name : bootstrap) {
        if (!contains(launch, name)) launch.push_back(name);
      }
      return launch;
    }
  }

  const auto& candidates = composition_candidates(mode);
  if (!candidates.empty()) {
    if (auto manifest = read_manifest(*manifest_path);
        manifest && !manifest->compositions.empty()) {
      std::vector<std::string> members;
      // Profiles add up in candidate order rather than the first match winning. Keys are matched
      // exactly, case included, unlike the member names.
      for (const auto& candidate : candidates) {
        if (auto it = manifest->compositions.find(candidate); it != manifest->compositions.end()) {
          members = usable_names(it->second.vantles, std::move(members));
        }
      }
      if (!members.empty()) {
        log->debug(
            "resolved launch set from ecosystem manifest compositions manifest={} mode={} "
            "count={}",
            shown, debug_form(mode), members.size());
        // Members first, then the rest of the mode's own set, then members it does not know
        // (in the order the profiles name them).
        std::vector<std::string> launch;
        // Looping over the bootstrap set keeps its order among the members, whatever order the
        // manifest uses. Bootstrap ferrox, lyrion, dravik, kellisar with members wistrel,
        // kellisar, ferrox gives ferrox, kellisar, lyrion, dravik, wistrel; unlike the boot order,
        // this step can add a name.
        for (const auto& name : bootstrap) {
          if (contains(members, name)) launch.push_back(name);
        }
        for (const auto& name : bootstrap) {
          if (!contains(members, name)) launch.push_back(name);
        }
        for (const auto& name : members) {
          if (!contains(bootstrap, name)) launch.push_back(name);
        }
        return launch;
      }
    }
  }

  // Also reached when the manifest could not be read or parsed, and for a mode that has no
  // composition candidates.
  log->debug(
      "ecosystem manifest found but no composition profile matched — using bootstrap order "
      "manifest={} mode={}",
      shown, debug_form(mode));
  return bootstrap;
}

// A name without an executable is no error here, merely absent from the map. bring_up fails on it
// only when its turn comes, after the vantles ahead of it have been started.
std::unordered_map<std::string, fs::path> resolve_vantle_binary(
    const std::vector<std::string>& names) {
  std::unordered_map<std::string, fs::path> found;
  if (names.empty()) return found;
  const std::vector<fs::path> candidates = candidate_dirs();
  const std::vector<fs::path> search_path = search_path_dirs();
  std::unordered_set<std::string> missing;
  for (const auto& name : names) {
    // Remembering the failures as well keeps a repeated name from being searched for and warned
    // about twice.
    if (found.count(name) != 0 || missing.count(name) != 0) continue;
    // The name becomes a path component: one that could climb out of a directory finds nothing.
    std::optional<fs::path> path;
    // A name that is not plain leaves `path` empty and so gets the same warning as one that was
    // searched for in vain.
    if (base::is_plain_name(name)) path = find_executable(name, candidates, search_path);
    if (path) {
      found.emplace(name, std::move(*path));
    } else {
      launch_discovery_logger()->warn("Binary not found for {}", name);
      missing.insert(name);
    }
  }
  return found;
}

}  // namespace halvex::cli
