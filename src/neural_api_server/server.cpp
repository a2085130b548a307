/*
 * Builds the shared server record from the caller's arguments and the environment, and names its
 * operating mode. The record is filled before its pointer is returned, so no other task can see it
 * half set.
 */
#include "neural_api_server/server.hpp"

#include "types/system_paths.hpp"

#include <cstdlib>
#include <utility>

namespace halvex::neural_api_server {

std::string_view to_string(OperatingMode mode) {
  return mode == OperatingMode::Bootstrap ? "Bootstrap" : "Coordinated";
}

namespace {

// FERROX_SOCKET, else "ferrox.sock" in the runtime directory when the system directories resolve.
std::optional<std::filesystem::path> security_socket_from_env() {
  if (const char* value = std::getenv("FERROX_SOCKET")) return std::filesystem::path(value);
  return types::resolve_runtime_dir() / "ferrox.sock";
}

}  // namespace

std::shared_ptr<NeuralApiServer> NeuralApiServer::create(
    std::filesystem::path graphs_dir, std::string family_id, std::filesystem::path socket_path,
    std::shared_ptr<neural_router::NeuralRouter> router) {
  auto server = std::make_shared<NeuralApiServer>();
  // Fixes a relative directory to the present working directory: "graphs" under /srv becomes
  // /srv/graphs. If the working directory cannot be read, the path stays relative.
  if (graphs_dir.is_relative()) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) graphs_dir = cwd / graphs_dir;
  }
  server->graphs_dir = std::move(graphs_dir);
  server->family_id = std::move(family_id);
  server->socket_path = std::move(socket_path);
  server->router = std::move(router);
  server->translations = std::make_shared<capability_translation::SharedTranslationRegistry>();
  // Reads the fields set above, so it must follow them; the handlers get the record's own router
  // and translation registry.
  server->capability_handlers = {server->family_id, server->router, server->translations};
  server->gate_mode = core::method_gate::gate_mode_from_env();
  server->security_provider_socket = security_socket_from_env();
  return server;
}

}  // namespace halvex::neural_api_server
