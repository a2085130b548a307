/*
 * Turns the process environment into the API's configuration and builds the state its handlers
 * share. The environment is copied once into a map, and every lookup here works on that copy, so
 * one configuration cannot mix values from two moments. ApiState::make then takes the finished
 * configuration and prepares the genome directory before it assembles the state.
 */
#include "servers/api/state.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "host/atomic_client_socket.hpp"
#include "host/system_paths.hpp"

#include <fmt/format.h>

#include <system_error>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace halvex::api {
namespace {

std::shared_ptr<spdlog::logger> state_logger() {
  return base::module_logger(base::log_targets::kApiState);
}

}  // namespace

const std::string* env_value(const EnvSnapshot& env, std::string_view name) {
  auto found = env.find(name);
  // The pointer refers into `env`, so it is valid only while that snapshot lives; a variable set
  // to an empty value still gives a non-null pointer.
  return found == env.end() ? nullptr : &found->second;
}

EnvSnapshot env_snapshot() {
  EnvSnapshot env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first '=' only: "A=b=c" becomes the name "A" with the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace keeps the first entry when a name occurs twice.
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

ApiConfig ApiConfig::from_env(std::string family_id) {
  return from_snapshot(env_snapshot(), std::move(family_id));
}

ApiConfig ApiConfig::from_snapshot(const EnvSnapshot& env, std::string family_id) {
  ApiConfig config;
  const std::string* standalone = env_value(env, "HALVEX_STANDALONE_MODE");
  config.standalone_mode = standalone != nullptr && *standalone == "true";
  // HALVEX_API_SOCKET_PATH wins over HALVEX_API_SOCKET, which default_api_socket_path consults
  // before it derives a path from the family.
  if (const std::string* path = env_value(env, "HALVEX_API_SOCKET_PATH")) {
    config.socket_path = *path;
  } else {
    config.socket_path = default_api_socket_path(env, family_id);
  }
  // Moved last, because the default socket path above still reads it.
  config.family_id = std::move(family_id);
  return config;
}

std::filesystem::path default_api_socket_path(const EnvSnapshot& env, std::string_view family_id) {
  if (const std::string* path = env_value(env, "HALVEX_API_SOCKET")) return *path;
  return host::atomic_client_socket_path("halvex-api", family_id);
}

std::filesystem::path genome_storage_dir() {
  return host::SystemPaths::with_fallbacks().data_dir / "genomes";
}

std::string ApiStateError::message() const {
  switch (kind) {
    case Kind::DiscoveryNotConfigured:
      return "Discovery service not configured";
    case Kind::DiscoveryConfiguration:
      return fmt::format("Discovery configuration error: {}", detail);
    case Kind::Configuration:
      return fmt::format("Configuration error: {}", detail);
  }
  return detail;
}

boost::system::result<ApiState, ApiStateError> ApiState::make(ApiConfig config) {
  const auto log = state_logger();
  log->info("📡 Creating default composite discovery (Unix socket based)");
  log->info("   Use /api/v1/discovery/live for active vantle discovery");
  auto discovery = std::make_shared<const core::socket_discovery::CompositeDiscovery>();

  log->info("🧬 Initializing default genome factory");
  std::filesystem::path store = genome_storage_dir();
  std::error_code ec;
  (void)std::filesystem::status(store, ec);
  // A missing path also sets `ec`, so this branch covers the first start; create_directories makes
  // missing parents too.
  if (ec) {
    std::error_code created;
    std::filesystem::create_directories(store, created);
    if (created) {
      return ApiStateError{ApiStateError::Kind::Configuration,
                           fmt::format("genome storage I/O: {}", created.message())};
    }
  }

  ApiState state{std::move(config), std::move(discovery),
                 std::make_shared<GenomeFactory>(std::move(store)),
                 graph_documents::GraphEventBroadcaster(1024)};
  return state;
}

}  // namespace halvex::api
