/*
 * Answers which repositories a gate is responsible for. The handler settles the manifest's path,
 * then the gate id, each from the environment and the request's params, though in opposite order
 * of preference. With both in hand, the manifest is read and parsed, the gate is looked up, and
 * each name in its list is joined with the repository table. Fallback values are filled in during
 * that join, so clients receive them already resolved.
 */
#include "handlers/manifest/gate_profile.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "handlers/manifest/ecosystem_manifest.hpp"
#include "host/env_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <system_error>
#include <utility>

namespace halvex::manifest_handlers {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Log lines carry the module path of this handler family.

constexpr int kSearchedDirectories = 8;

// Any kind of entry counts; a dangling link or a path that cannot be examined does not.
bool names_entry(const fs::path& path) {
  // The error_code overload reports failure through `ec` instead of throwing, so an unreadable
  // path merely counts as absent.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Null stands for both params that are no object and an absent key, so callers need a single
// check.
const bj::value* member(const bj::value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  return params.as_object().if_contains(key);
}

// A value of another type counts as absent: {"gate_id": 7} falls through to the environment
// variable instead of failing.
std::optional<std::string> string_member(const bj::value& params, std::string_view key) {
  const bj::value* value = member(params, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

bj::value repo_object(const std::string& name, const RepoEntry& entry,
                      const EcosystemManifest& manifest, const std::string& gate_branch) {
  // The entry's own source wins, then the sync section's default, then "github". With an empty
  // entry and a default of "forgejo" the row says "forgejo"; without a sync section it says
  // "github".
  std::string sync_source = entry.sync_source;
  if (sync_source.empty() && manifest.sync) sync_source = manifest.sync->default_source;
  if (sync_source.empty()) sync_source = "github";
  // Members in ascending key order, as every reply of this server writes them.
  return bj::object{
      {"category", entry.category},
      {"default_branch", entry.default_branch.empty() ? gate_branch : entry.default_branch},
      {"description", entry.description},
      {"forgejo_repo", entry.forgejo_repo},
      {"github_repo", entry.github_repo},
      {"local_path", entry.local_path},
      {"name", name},
      {"org", entry.org},
      {"sync_priority", entry.sync_priority},
      {"sync_source", sync_source},
      {"vellix", entry.vellix},
  };
}

std::string quoted_gate_ids(const EcosystemManifest& manifest) {
  std::string list = "[";
  for (const auto& [gate, profile] : manifest.gates) {
    // The opening bracket alone has size 1, so a larger size means an id was already written. No
    // gates give "[]". The map is unordered, so the ids come in no fixed order.
    if (list.size() > 1) list += ", ";
    list += base::debug_quoted(gate);
  }
  return list + "]";
}

}  // namespace

std::optional<std::string> resolve_manifest_path(const bj::value& params) {
  // A variable that is set but names no entry is passed over without an error, and the search
  // moves on to the params and then the directories.
  if (auto from_env = host::env_text("HALVEX_ECOSYSTEM_MANIFEST");
      from_env && names_entry(*from_env)) {
    return from_env;
  }
  if (auto from_params = string_member(params, "manifest_path");
      from_params && names_entry(*from_params)) {
    return from_params;
  }
  std::error_code ec;
  fs::path directory = fs::current_path(ec);
  if (ec) return std::nullopt;
  // The working directory counts as the first of the eight. Starting in /a/b/c, the loop tries
  // /a/b/c, /a/b, /a and /, then stops after four, because the parent of / is / again.
  for (int searched = 0; searched < kSearchedDirectories; ++searched) {
    fs::path candidate = directory / kManifestRelativePath;
    if (names_entry(candidate)) return candidate.string();
    if (!directory.has_relative_path()) break;  // the root has no parent
    directory = directory.parent_path();
  }
  return std::nullopt;
}

std::optional<std::string> gate_id_from_params(const bj::value& params) {
  // A string in the params wins even when empty, so an empty id goes on to the gate lookup and the
  // environment is not consulted.
  if (auto from_params = string_member(params, "gate_id")) return from_params;
  return host::env_text("HALVEX_GATE_ID");
}

base::Result<bj::value> gate_profile_from_manifest(std::string_view path,
                                                   std::string_view gate_id) {
  auto text = base::read_utf8_file(std::string(path));
  if (!text) {
    const std::string message = fmt::format("failed to read {}", path);
    // An I/O error is kept as the cause itself; any other read failure has just its message to
    // pass on. Both get the same context line.
    if (text.error().io) {
      return base::ErrorChain::from_io(text.error().io).context(message);
    }
    return base::ErrorChain::because(text.error().message).context(message);
  }
  auto manifest = EcosystemManifest::deserialize(*text);
  if (!manifest) {
    return std::move(manifest.error()).context("failed to parse ecosystem_manifest.toml");
  }

  const auto gate = manifest->gates.find(std::string(gate_id));
  if (gate == manifest->gates.end()) {
    return base::ErrorChain::because(fmt::format("gate '{}' not found in manifest (available: {})",
                                                 gate_id, quoted_gate_ids(*manifest)));
  }
  // An empty default branch of the sync section is passed on as written.
  const std::string gate_branch = manifest->sync ? manifest->sync->default_branch : "main";

  bj::array repos;
  // The gate's order and repeats are kept, and an unknown name becomes an error row rather than
  // failing the call. A list of a, b, a with b unknown gives three rows and a repo_count of 3.
  for (const std::string& name : gate->second.repos) {
    const auto entry = manifest->repos.find(name);
    if (entry == manifest->repos.end()) {
      repos.push_back(bj::object{{"error", "repo not found in manifest"}, {"name", name}});
    } else {
      repos.push_back(repo_object(name, entry->second, *manifest, gate_branch));
    }
  }
  // Without a sync section the reply holds null here. The section's default branch and source are
  // not listed, as they were already applied to the rows.
  bj::value sync = nullptr;
  if (manifest->sync) {
    sync = bj::object{{"forgejo_base_url", manifest->sync->forgejo_base_url},
                      {"forgejo_host", manifest->sync->forgejo_host},
                      {"forgejo_ssh", manifest->sync->forgejo_ssh}};
  }
  // Taken before `repos` is moved into the reply, so the count does not depend on the state of a
  // moved-from array.
  const std::size_t repo_count = repos.size();
  return bj::value(bj::object{
      {"gate_id", gate_id},
      {"generated", manifest->meta.generated},
      {"manifest_version", manifest->meta.version},
      {"repo_count", repo_count},
      {"repos", std::move(repos)},
      {"sync", std::move(sync)},
      {"total_repos_in_manifest", manifest->meta.total_repos},
      {"wave", manifest->meta.wave},
  });
}

boost::asio::awaitable<base::Result<bj::value>> handle_manifest_gate_profile(
    const ManifestHandlers& /*handlers*/, bj::value params) {
  // The path is settled before the gate id, so a call lacking both reports the missing manifest.
  const auto path = resolve_manifest_path(params);
  if (!path) {
    co_return base::ErrorChain::because(
        "ecosystem_manifest.toml not found — set HALVEX_ECOSYSTEM_MANIFEST or pass manifest_path");
  }
  const auto gate_id = gate_id_from_params(params);
  if (!gate_id) {
    co_return base::ErrorChain::because(
        "gate ID not resolved — set HALVEX_GATE_ID or pass gate_id param");
  }
  base::module_logger(base::log_targets::kHandlersManifest)
      ->debug("resolving gate profile gate={} manifest={}", *gate_id, *path);
  // Nothing is awaited, so reading and parsing the file run to the end on the thread that resumed
  // this coroutine.
  co_return gate_profile_from_manifest(*path, *gate_id);
}

}  // namespace halvex::manifest_handlers
