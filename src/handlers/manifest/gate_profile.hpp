#pragma once

// "manifest.gate_profile": the repositories the ecosystem manifest assigns to one gate, each with
// its entry joined in, with the manifest's meta data and Forgejo sync settings. Nothing is
// cached: the file is found and read anew on every call.

#include "base/error_chain.hpp"
#include "handlers/manifest/manifest_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::manifest_handlers {

// Where the manifest is looked for below the working directory and its ancestors.
inline constexpr std::string_view kManifestRelativePath = "infra/brackmere/ecosystem_manifest.toml";

// The first that names an existing entry (status readable, links followed):
// HALVEX_ECOSYSTEM_MANIFEST, the params' "manifest_path" string, then kManifestRelativePath under
// the working directory and up to 7 of its ancestors. `params` may be any JSON value.
std::optional<std::string> resolve_manifest_path(const boost::json::value& params);

// The params' "gate_id" string (empty included), else HALVEX_GATE_ID (empty included).
std::optional<std::string> gate_id_from_params(const boost::json::value& params);

// Reads the manifest at `path` and answers {"gate_id", "generated", "manifest_version",
// "repo_count", "repos", "sync", "total_repos_in_manifest", "wave"}. Fails with
// "failed to read {path}", "failed to parse ecosystem_manifest.toml" (the reader's message as
// cause) or "gate '{id}' not found in manifest (available: [\"a\", \"b\"])".
base::Result<boost::json::value> gate_profile_from_manifest(std::string_view path,
                                                            std::string_view gate_id);

// resolve_manifest_path, gate_id_from_params, then gate_profile_from_manifest. Without a manifest
// fails with "ecosystem_manifest.toml not found — set HALVEX_ECOSYSTEM_MANIFEST or pass
// manifest_path"; without a gate id with "gate ID not resolved — set HALVEX_GATE_ID or pass
// gate_id param".
boost::asio::awaitable<base::Result<boost::json::value>> handle_manifest_gate_profile(
    const ManifestHandlers& handlers, boost::json::value params);

}  // namespace halvex::manifest_handlers
