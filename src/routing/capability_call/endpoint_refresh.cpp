#include "routing/capability_call/internal/endpoint_refresh.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/utc_time.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "routing/neural_router/vantle_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace halvex::capability_call {

namespace {

// The refresh belongs to the router's discovery and logs there.
constexpr std::string_view kSocketSuffix = ".sock";

// Only a socket of this user's may take over a provider's calls: in a directory that others
// can write to, anyone could otherwise put a socket under the provider's name and receive them.
// A socket met before in the pass (`scan`) under another name has been tried already.
bool may_take_over(const std::filesystem::path& path, host::SocketScan& scan) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
         scan.may_be_vantle(path);
}

// The socket files of `provider` in `directory`, in listing order, but those met before in the
// pass; none when it cannot be read.
std::vector<std::filesystem::path> provider_sockets_in(const std::filesystem::path& directory,
                                                       std::string_view provider,
                                                       host::SocketScan& scan) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator entries(directory, ec);
  if (ec) return found;
  for (const auto end = std::filesystem::directory_iterator(); entries != end;
       entries.increment(ec)) {
    if (ec) break;
    const std::string name = entries->path().filename().string();
    if (is_provider_socket_name(name, provider) && may_take_over(entries->path(), scan)) {
      found.push_back(entries->path());
    }
  }
  return found;
}

}  // namespace

bool is_provider_socket_name(std::string_view file_name, std::string_view provider) {
  if (!file_name.ends_with(kSocketSuffix) || !base::is_valid_utf8(file_name)) return false;
  const std::string_view stem = file_name.substr(0, file_name.size() - kSocketSuffix.size());
  if (stem == provider) return true;
  if (stem.size() <= provider.size() || !stem.starts_with(provider)) return false;
  const char separator = stem[provider.size()];
  return separator == '-' || separator == '.';
}

boost::asio::awaitable<std::optional<types::TransportEndpoint>> refresh_endpoint(
    neural_router::NeuralRouter& router, std::string provider) {
  host::SocketScan scan;
  for (const auto& directory : host::socket_dir_candidates()) {
    for (const auto& socket : provider_sockets_in(directory, provider, scan)) {
      types::TransportEndpoint candidate(types::UnixSocket{socket.string()});
      types::TransportEndpoint probed = candidate;
      if (!co_await neural_router::health_check_vantle(std::move(probed))) continue;

      base::module_logger(base::log_targets::kNeuralRouterDiscovery)
          ->debug("   🔄 Refreshed stale endpoint for {}: {}", provider, socket.string());
      router.update_discovery_cache([&](neural_router::DiscoveryCache& cache) {
        cache.refresh(provider, candidate, base::now_utc(),
                      neural_router::DiscoveryCache::Clock::now());
      });
      const auto capabilities = router.with_capabilities([&](const auto& registry) {
        std::vector<std::string> names;
        for (const auto& [capability, entries] : registry) {
          for (const auto& entry : entries) {
            if (entry.vantle_name == provider) {
              names.push_back(capability);
              break;
            }
          }
        }
        return names;
      });
      std::vector<types::CapabilityRegistration> registrations;
      registrations.reserve(capabilities.size());
      for (const auto& capability : capabilities) {
        registrations.push_back({capability, provider, candidate, "endpoint-refresh"});
      }
      co_await router.register_capabilities(std::move(registrations));
      co_return candidate;
    }
  }
  co_return std::nullopt;
}

}  // namespace halvex::capability_call
