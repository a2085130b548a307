/*
 * Announces the capabilities of a list of vantles to the discovery provider over its Unix socket,
 * one call per capability. auto_register_capabilities drives the rest: it resolves the provider's
 * name, checks that its socket file exists, then gathers each vantle's list and sends every entry
 * with freshly built params. A missing provider or socket ends the run with a warning, while a
 * failed call is counted and the loop goes on.
 */
#include "cli/modes/nucleus/register.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/socket_discovery/capability_probe.hpp"
#include "host/default_provider.hpp"
#include "host/listener_owner.hpp"
#include "types/vantles.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;

// Shares the log target of procs.cpp, so a filter set on that target covers registration too.
std::shared_ptr<spdlog::logger> register_logger() {
  return base::module_logger(base::log_targets::kModesNucleusProcs);
}

// Whether the file system tells anything about `path`, links followed: a missing file is
// noticed without a connection attempt.
bool has_file_metadata(const fs::path& path) {
  struct stat st {};
  // Any stat failure counts as absent, a dangling link or a directory that may not be searched
  // included.
  return ::stat(path.c_str(), &st) == 0;
}

// The suffix brings its own dot: name "a", family "f1" and ".jsonrpc.sock" give
// "a-f1.jsonrpc.sock". detect_running_vantles looks for the same "-f1.sock" ending, so names must
// keep this shape.
fs::path vantle_file(const fs::path& dir, std::string_view name, std::string_view family_id,
                     std::string_view suffix) {
  return dir / fmt::format("{}-{}{}", name, family_id, suffix);
}

}  // namespace

std::optional<std::string> resolve_discovery_provider() {
  // A value that is not valid UTF-8 is treated as if the variable were unset, and the default
  // provider is asked for.
  if (const char* value = std::getenv("HALVEX_NETWORK_PROVIDER");
      value != nullptr && base::is_valid_utf8(value)) {
    return std::string(value);
  }
  if (auto provider = host::default_provider_for_capability("discovery")) {
    return std::string(*provider);
  }
  return std::nullopt;
}

boost::json::object capability_registration_params(std::string_view capability,
                                                   std::string_view vantle, const fs::path& socket,
                                                   std::string_view family_id) {
  // Boost.JSON objects keep insertion order, so the order of these assignments is the member order
  // on the wire.
  boost::json::object endpoint;
  endpoint["path"] = base::utf8_lossy(socket.native());
  endpoint["type"] = "unix_socket";
  boost::json::object metadata;
  metadata["family_id"] = family_id;
  metadata["source"] = "nucleus-auto-register";
  metadata["vantle"] = vantle;
  boost::json::object params;
  params["capability"] = capability;
  params["endpoint"] = std::move(endpoint);
  params["metadata"] = std::move(metadata);
  return params;
}

// The arguments are taken by value because the coroutine frame must own them while it is suspended
// in the probe.
boost::asio::awaitable<std::vector<std::string>> vantle_capabilities_for_registration(
    std::string vantle, fs::path socket_dir, std::string family_id) {
  const fs::path rpc_socket = vantle_file(socket_dir, vantle, family_id, ".jsonrpc.sock");
  // Another user's file at the JSON-RPC name is passed over for the vantle's other socket.
  const fs::path probe_path = host::usable_derived_socket(rpc_socket)
                                  ? rpc_socket
                                  : vantle_file(socket_dir, vantle, family_id, ".sock");
  if (has_file_metadata(probe_path)) {
    std::vector<std::string> listed =
        co_await core::socket_discovery::probe_capabilities(probe_path.string());
    // An empty list does not tell a failed probe from a vantle that lists nothing; both fall
    // through to the defaults.
    if (!listed.empty()) co_return listed;
  }
  co_return types::default_capabilities_for_vantle(vantle);
}

boost::asio::awaitable<void> auto_register_capabilities(std::vector<std::string> vantles,
                                                        fs::path socket_dir,
                                                        std::string family_id) {
  const std::optional<std::string> provider = resolve_discovery_provider();
  if (!provider) {
    register_logger()->warn("No discovery provider resolved — skipping auto-registration");
    co_return;
  }
  const fs::path provider_socket = vantle_file(socket_dir, *provider, family_id, ".sock");
  // This proves just that a file exists; if nobody answers on it, each call below fails and is
  // counted.
  if (!has_file_metadata(provider_socket)) {
    register_logger()->warn(
        "Discovery provider socket not found at {} — skipping auto-registration",
        base::utf8_lossy(provider_socket.native()));
    co_return;
  }
  // The limit holds per call: 3 vantles with 4 capabilities each can wait up to 12 x 5 s = 60 s on
  // a stuck provider, probes not counted.
  const auto client = core::secure_channel::AtomicClient::unix(provider_socket.string())
                          .with_timeout(kRegistrationCallTimeout);

  std::size_t succeeded = 0;
  std::size_t failed = 0;
  for (const std::string& vantle : vantles) {
    // The provider does not register itself with itself.
    if (vantle == *provider) continue;
    // The endpoint is always the plain socket, the one the vantle was given at launch, even
    // when the listing came from its JSON-RPC socket.
    const fs::path socket = vantle_file(socket_dir, vantle, family_id, ".sock");
    const std::vector<std::string> capabilities =
        co_await vantle_capabilities_for_registration(vantle, socket_dir, family_id);
    for (const std::string& capability : capabilities) {
      // Built anew for each call, since the call below moves it away.
      boost::json::value params =
          capability_registration_params(capability, vantle, socket, family_id);
      const core::secure_channel::CallResult reply =
          co_await client.call("discovery.register_capability", std::move(params));
      if (reply) {
        ++succeeded;
      } else {
        ++failed;
        register_logger()->warn("Failed to register {}/{} with {}: {}", vantle, capability,
                                *provider, reply.error().message());
      }
    }
  }
  // 3 successes and 2 failures log one info line, 0 and 2 a warning, and 0 and 0 nothing, as when
  // the provider is the sole vantle.
  if (succeeded > 0) {
    register_logger()->info("📡 Auto-registered {} capabilities with {} ({} failed)", succeeded,
                            *provider, failed);
  } else if (failed > 0) {
    register_logger()->warn("{} auto-registration: 0 succeeded, {} failed", *provider, failed);
  }
}

}  // namespace halvex::cli
