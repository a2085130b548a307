#pragma once

// The HTTP API's configuration, read once from the environment, and the shared state every
// route handler receives: the configuration, the vantle discovery, the genome store and the
// graph event broadcaster that feeds the event stream and the WebSocket sessions.

#include "core/socket_discovery/composite_discovery.hpp"
#include "graph/graph_documents/graph_events.hpp"
#include "servers/api/genome_store.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace halvex::api {

// A copy of the process environment taken at one moment: name to value, exact names. Entries
// that are not valid UTF-8 are kept as their bytes; nothing the API reads needs them.
using EnvSnapshot = std::map<std::string, std::string, std::less<>>;

// The environment as it is now.
EnvSnapshot env_snapshot();

// The value of `name` in the snapshot; none when it is not set.
const std::string* env_value(const EnvSnapshot& env, std::string_view name);

struct ApiConfig {
  // Where the `api` subcommand serves unless given a socket of its own.
  std::filesystem::path socket_path;
  // HALVEX_STANDALONE_MODE is exactly "true": handlers answer from built-in data, and the health
  // report says "standalone".
  bool standalone_mode = false;
  // The family of the process that serves this API, as it was started: the gate verifies tokens
  // of this family, and the rendezvous, the trust routes and the raw JSON-RPC bridge look for this
  // family's Neural API and vantles. No part of the API reads the family from the environment
  // again, so a family given on the command line holds for the whole process.
  std::string family_id;

  // From the environment now, for the family `family_id`; never fails.
  static ApiConfig from_env(std::string family_id);
  static ApiConfig from_snapshot(const EnvSnapshot& env, std::string family_id);
};

// HALVEX_API_SOCKET unchanged when set; else "halvex-api-{family_id}.sock" in this gate's vantle
// socket directory (host::atomic_client_socket_path, which may create that directory).
std::filesystem::path default_api_socket_path(const EnvSnapshot& env, std::string_view family_id);

// The data directory of the system paths joined with "genomes". Creates nothing.
std::filesystem::path genome_storage_dir();

// The state's own genome store over genome_storage_dir(), made at server start. The genome
// routes work on the process-wide genome_state() instead; this one is kept for the state's users.
using GenomeFactory = GenomeState;

// Why ApiState::make failed: "Discovery service not configured", "Discovery configuration
// error: {}" or "Configuration error: {}". Only the last is produced.
struct ApiStateError {
  enum class Kind { DiscoveryNotConfigured, DiscoveryConfiguration, Configuration };
  Kind kind = Kind::Configuration;
  std::string detail;

  std::string message() const;
};

// Read-only once built; its members that hold changing data synchronise themselves.
struct ApiState {
  ApiConfig config;
  std::shared_ptr<const core::socket_discovery::VantleDiscovery> discovery;
  std::shared_ptr<GenomeFactory> genome_factory;
  graph_documents::GraphEventBroadcaster event_broadcaster{1024};

  // Logs the discovery and genome lines, creates the genome store directory when nothing is at
  // its path, and makes the broadcaster (1024 events). Fails only when that directory cannot be
  // created: "Configuration error: genome storage I/O: {os error}".
  static boost::system::result<ApiState, ApiStateError> make(ApiConfig config);
};

using ApiStateHandle = std::shared_ptr<const ApiState>;

}  // namespace halvex::api
