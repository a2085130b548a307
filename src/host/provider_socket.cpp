#include "host/provider_socket.hpp"

#include "base/plain_name.hpp"
#include "base/unicode_case.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/found_socket.hpp"
#include "host/listener_owner.hpp"
#include "host/system_paths.hpp"
#include "host/vantle_socket_dirs.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

struct ProviderRow {
  std::string_view capability;
  std::string_view vantle;
};

// The capabilities whose default provider may also listen under the capability's own name.
constexpr ProviderRow kDefaultCapabilityProviders[] = {
    {"compute", "grubwick"}, {"storage", "corlath"}, {"crypto", "ferrox"},
    {"relay", "lyrion"},     {"defense", "dravik"},  {"gossip", "kellisar"},
};

std::optional<std::string_view> capability_alias(std::string_view vantle) {
  for (const auto& row : kDefaultCapabilityProviders) {
    if (row.vantle == vantle) return row.capability;
  }
  return std::nullopt;
}

// These two only ever serve their JSON-RPC socket under their own family-scoped name.
bool serves_only_jsonrpc_socket(std::string_view vantle) {
  return vantle == "grubwick" || vantle == "kellisar";
}

std::string answer(const fs::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace

std::string resolve_vantle_socket(std::string_view vantle_name, std::string_view family_id) {
  if (auto explicit_path = host::env_text(base::upper_case_full(vantle_name) + "_SOCKET")) {
    return std::move(*explicit_path);
  }
  // Every file name below holds the vantle name or the family id; when neither can lead out of
  // the directory, the family-scoped one is a plain name.
  const std::string scoped = fmt::format("{}-{}", vantle_name, family_id);
  if (!base::is_plain_name(scoped)) return {};

  const fs::path dir = host::SystemPaths::with_fallbacks().runtime_dir;
  const auto in_dir = [&dir](std::string_view base, std::string_view suffix) {
    return dir / fmt::format("{}{}", base, suffix);
  };

  if (auto capability = capability_alias(vantle_name)) {
    const std::string capability_scoped = fmt::format("{}-{}", *capability, family_id);
    for (const auto& candidate :
         {in_dir(capability_scoped, ".jsonrpc.sock"), in_dir(capability_scoped, ".sock")}) {
      if (usable_derived_socket(candidate)) return answer(candidate);
    }
    if (serves_only_jsonrpc_socket(vantle_name)) return answer(in_dir(scoped, ".jsonrpc.sock"));
  }
  for (const auto& candidate :
       {in_dir(scoped, ".jsonrpc.sock"), in_dir(scoped, ".sock"),
        in_dir(vantle_name, ".jsonrpc.sock"), host::socket_path_in(dir, vantle_name)}) {
    if (usable_derived_socket(candidate)) return answer(candidate);
  }
  return answer(in_dir(scoped, ".sock"));
}

std::optional<types::TransportEndpoint> existing_vantle_socket(std::string_view vantle_name,
                                                               std::string_view family_id) {
  std::string socket = resolve_vantle_socket(vantle_name, family_id);
  if (socket.empty()) return std::nullopt;
  return internal::found_socket(vantle_endpoint(vantle_name, socket, types::UnixSocket{socket}),
                                socket);
}

types::TransportEndpoint vantle_endpoint(std::string_view vantle_name, std::string_view socket,
                                         types::TransportEndpoint endpoint) {
  // "<NAME>_SOCKET" naming the socket, as step 1 takes it, is the user's word.
  const auto named = host::env_text(base::upper_case_full(vantle_name) + "_SOCKET");
  endpoint.named_by_user = named && *named == socket;
  return endpoint;
}

}  // namespace halvex::host
