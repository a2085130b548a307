/*
 * Finds the Neural API socket and builds the endpoints by which it is reached. The lookup goes
 * from what the user named to names derived from the family id, and returns the first that passes
 * its test. The endpoint builders then mark the address with what the caller knows: whether the
 * listener may be this process, and whether the user chose it.
 */
#include "host/neural_api_socket.hpp"

#include "host/env_settings.hpp"
#include "host/internal/path_checks.hpp"
#include "host/listener_owner.hpp"
#include "host/system_paths.hpp"
#include "host/vantle_socket_dirs.hpp"

#include <fmt/format.h>

namespace halvex::host {
namespace fs = std::filesystem;
namespace {

using internal::check_tmp_dir;
using internal::exists_at;
using internal::fits_in_file_name;
using internal::kTmpSocketDir;
using internal::TmpDirStatus;

// Whether NEURAL_API_SOCKET names `socket`: then the user named the Neural API socket.
bool neural_api_socket_named_by_user(const fs::path& socket) {
  const auto named = env_text("NEURAL_API_SOCKET");
  // Paths are compared as text by component, so "/run//a.sock" equals "/run/a.sock", but a link to
  // the same socket under another name does not match.
  return named && fs::path(*named) == socket;
}

}  // namespace

bool names_neural_api_socket(std::string_view path_or_name) {
  return path_or_name.find("neural-api") != std::string_view::npos ||
         path_or_name.find("halvex-neural") != std::string_view::npos;
}

std::optional<std::string> reserved_vantle_name_problem(std::string_view name) {
  // The test looks anywhere in the name, so "my-neural-api-2" is refused as well.
  if (!names_neural_api_socket(name)) return std::nullopt;
  return fmt::format("Vantle name '{}' is reserved for this gate's own Neural API", name);
}

types::TransportEndpoint executor_endpoint(const std::string& path, bool own_server) {
  types::TransportEndpoint endpoint(types::UnixSocket{path});
  if (own_server) return types::own_server(std::move(endpoint));
  return endpoint;
}

types::TransportEndpoint neural_api_endpoint(const fs::path& socket, bool given_by_flag) {
  const std::string& native = socket.native();
  types::TransportEndpoint endpoint =
      !native.empty() && native.front() == '\0'
          ? types::TransportEndpoint(types::AbstractSocket{native.substr(1)})
          : types::TransportEndpoint(types::UnixSocket{native});
  return types::own_server(std::move(endpoint),
                           given_by_flag || neural_api_socket_named_by_user(socket));
}

std::optional<fs::path> neural_api_socket_path(std::string_view family_id,
                                               const std::optional<fs::path>& explicit_path) {
  // Paths given by the user need only exist, whoever owns them. One where nothing exists is passed
  // over, and the search goes on instead of failing.
  if (explicit_path && exists_at(*explicit_path)) return *explicit_path;
  if (auto from_env = env_text("NEURAL_API_SOCKET"); from_env && exists_at(*from_env)) {
    return fs::path(*from_env);
  }
  // A family id with "/" or NUL in it would leave the directory when put into a file name, so the
  // names built from it are skipped.
  const bool family_fits = fits_in_file_name(family_id);
  const std::string family_socket = fmt::format("neural-api-{}", family_id);
  // Where a server of this gate puts the socket by default, HALVEX_SOCKET_DIR first.
  if (family_fits) {
    if (auto path = socket_path_in(resolve_runtime_dir(), family_socket);
        usable_derived_socket(path)) {
      return path;
    }
  }
  // Asked only after the runtime directory gave nothing, so a refused directory is not warned
  // about when it is not needed.
  if (check_tmp_dir(kTmpSocketDir) == TmpDirStatus::kUsable) {
    if (family_fits) {
      if (auto path = socket_path_in(kTmpSocketDir, family_socket); usable_derived_socket(path)) {
        return path;
      }
    }
    // This name holds no family id, so it is tried even when the id does not fit in a file name.
    if (auto path = socket_path_in(kTmpSocketDir, "neural-api"); usable_derived_socket(path)) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace halvex::host
