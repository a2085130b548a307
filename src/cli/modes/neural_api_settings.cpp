/*
 * Settles the family id and the Neural API socket path for server modes and client commands, with
 * an explicit argument taking precedence over discovery. Servers get a path computed from the
 * family alone, while clients first look for a socket and fall back to that same computed path, so
 * both meet there when they share a family and a runtime directory.
 */
#include "cli/modes/neural_api_settings.hpp"

#include "host/env_settings.hpp"
#include "host/family_id.hpp"
#include "host/neural_api_socket.hpp"
#include "host/system_paths.hpp"

#include <fmt/format.h>

namespace halvex::cli {

std::optional<std::string> socket_dir_override(std::optional<std::string> directory) {
  if (directory) return directory;
  return host::env_text("HALVEX_SOCKET_DIR");
}

std::filesystem::path socket_path_in_dir(std::string_view name,
                                         const std::optional<std::string>& directory) {
  // An empty string still counts as a given directory and yields a relative path, so the name "a"
  // gives "a.sock"; only an absent value selects the runtime directory.
  const std::filesystem::path dir =
      directory ? std::filesystem::path(*directory) : host::resolve_runtime_dir();
  return dir / fmt::format("{}.sock", name);
}

std::filesystem::path family_neural_api_socket_path(
    const std::optional<std::filesystem::path>& socket, std::string_view family_id) {
  if (socket) return *socket;
  return host::resolve_runtime_dir() / fmt::format("neural-api-{}.sock", family_id);
}

NeuralApiSettings resolve_neural_api_settings(std::filesystem::path graphs_dir,
                                              const std::optional<std::filesystem::path>& socket,
                                              const std::optional<std::string>& family_id) {
  std::string family = family_id ? *family_id : host::discover_family_id();
  // Built before the family is moved into the result, because the file name is taken from that
  // string.
  std::filesystem::path socket_path = family_neural_api_socket_path(socket, family);
  return {std::move(graphs_dir), std::move(family), std::move(socket_path)};
}

std::pair<std::filesystem::path, std::string> find_family_neural_api_socket(
    const std::optional<std::filesystem::path>& socket,
    const std::optional<std::string>& family_id) {
  std::string family = family_id ? *family_id : host::discover_family_id();
  if (socket) return {*socket, std::move(family)};
  if (auto found = host::neural_api_socket_path(family, std::nullopt)) {
    return {std::move(*found), std::move(family)};
  }
  std::filesystem::path fallback = family_neural_api_socket_path(std::nullopt, family);
  return {std::move(fallback), std::move(family)};
}

}  // namespace halvex::cli
