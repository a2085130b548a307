#pragma once

// Where the server modes put the Neural API socket and where client modes look for a running
// server. Everything is computed from the runtime socket directory (HALVEX_SOCKET_DIR, else
// XDG_RUNTIME_DIR/vellix, else /run/vellix), read afresh at each call; nothing is created.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::cli {

struct NeuralApiSettings {
  std::filesystem::path graphs_dir;
  std::string family_id;
  std::filesystem::path socket_path;
};

// The given directory, else HALVEX_SOCKET_DIR, else none.
std::optional<std::string> socket_dir_override(std::optional<std::string> directory);

// "<name>.sock" in `directory`, else in the runtime directory.
std::filesystem::path socket_path_in_dir(std::string_view name,
                                         const std::optional<std::string>& directory);

// The given path, else "neural-api-<family>.sock" in the runtime directory.
std::filesystem::path family_neural_api_socket_path(
    const std::optional<std::filesystem::path>& socket, std::string_view family_id);

// The family (given, else discovered) first, then the socket path for it.
NeuralApiSettings resolve_neural_api_settings(std::filesystem::path graphs_dir,
                                              const std::optional<std::filesystem::path>& socket,
                                              const std::optional<std::string>& family_id);

// The socket a client command should reach, and the family: a given path unchanged; else the
// first existing well-known Neural API socket; else the family's socket in the runtime directory.
std::pair<std::filesystem::path, std::string> find_family_neural_api_socket(
    const std::optional<std::filesystem::path>& socket,
    const std::optional<std::string>& family_id);

}  // namespace halvex::cli
