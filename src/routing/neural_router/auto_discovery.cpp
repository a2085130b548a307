#include "routing/neural_router/auto_discovery.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/listener.hpp"
#include "core/socket_discovery/capability_probe.hpp"
#include "host/env_settings.hpp"
#include "host/vantle_binary.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "routing/neural_router/router.hpp"
#include "types/endpoint.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/buffer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace halvex::neural_router {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kDefaultBindHost = "127.0.0.1";

// The run logs under the server's discovery target, the name operators filter on.
std::shared_ptr<spdlog::logger> auto_discovery_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerDiscoveryInit);
}

// Counts of one discovery run.
struct DiscoveryCounts {
  std::uint64_t vantles = 0;
  std::uint64_t capabilities = 0;
};

// A connection to the vantle at `address` ("host:port"), made within the probe's limit; none
// when the address names no host or port, does not resolve, nobody accepts in time, or core/ipc's
// connect refuses the listener: any local account can listen on a free port of the range, and
// the calls routed to what answers carry bearer tokens.
asio::awaitable<std::optional<core::ipc::IpcStream>> connect_probe(std::string address);

// "capabilities.list" asked on a connected probe, its reply read within the probe's limits.
asio::awaitable<std::vector<std::string>> ask_capabilities(core::ipc::IpcStream& stream);

// The vantle found running is handed to the lifecycle registration: "name", "socket_path" and,
// when its executable is found, "binary_path".
asio::awaitable<void> register_lifecycle(const FoundVantleRegistration& register_found,
                                         const std::string& vantle, std::string socket_path) {
  bj::object params;
  params["name"] = vantle;
  params["socket_path"] = std::move(socket_path);
  const host::VantleBinary binary =
      host::find_vantle_binary(vantle, host::duvidav_bin_search_dirs());
  if (binary.found) params["binary_path"] = binary.path;
  if (!register_found) {
    auto_discovery_logger()->debug("   Lifecycle registration skipped for {}: {}", vantle,
                                   "no lifecycle registration handler in this server");
    co_return;
  }
  const auto registered = co_await register_found(std::move(params));
  if (!registered) {
    auto_discovery_logger()->debug("   Lifecycle registration skipped for {}: {}", vantle,
                                   registered.error().message());
  }
}

asio::awaitable<void> scan_sockets(NeuralRouter& router, const DiscoveryScope& scope,
                                   const FoundVantleRegistration& register_found,
                                   DiscoveryCounts& counts) {
  // A socket reached under several names (a directory listed twice, a link beside it) is one
  // vantle, probed and registered once.
  host::SocketScan scan;
  for (const fs::path& directory : host::socket_dir_candidates()) {
    std::error_code ec;
    fs::directory_iterator entries(directory, ec);
    if (ec) continue;
    // The entries are listed first so that no directory handle is held across the probes.
    std::vector<fs::path> paths;
    for (const fs::directory_entry& entry : entries) paths.push_back(entry.path());
    for (const fs::path& path : paths) {
      const std::optional<std::string> vantle =
          host::vantle_of_socket_file(path.filename().native());
      if (!vantle) continue;
      // Another user's socket under a vantle's name is named, once; the gate's own are passed
      // over in silence.
      if (!scan.may_be_vantle(path)) continue;
      std::string socket_text = base::utf8_lossy(path.native());
      const std::vector<std::string> capabilities =
          co_await core::socket_discovery::probe_capabilities(socket_text);
      if (capabilities.empty()) {
        auto_discovery_logger()->debug("   {} — no capabilities (not responsive?)", *vantle);
        continue;
      }
      std::vector<types::CapabilityRegistration> registrations;
      registrations.reserve(capabilities.size());
      for (const std::string& capability : capabilities) {
        registrations.push_back({capability, *vantle, types::UnixSocket{socket_text},
                                 std::string(kAutoDiscoverySource)});
      }
      co_await router.register_capabilities(std::move(registrations));
      co_await register_lifecycle(register_found, *vantle, socket_text);
      auto_discovery_logger()->info("   🔍 Discovered {} — {} capabilities via {}", *vantle,
                                    capabilities.size(), socket_text);
      counts.capabilities += capabilities.size();
      ++counts.vantles;
    }
  }
}

asio::awaitable<void> scan_ports(NeuralRouter& router,
                                 const FoundVantleRegistration& register_found,
                                 DiscoveryCounts& counts) {
  const std::string host =
      host::env_text("HALVEX_BIND_ADDRESS").value_or(std::string(kDefaultBindHost));
  for (std::uint16_t offset = 0; offset < kDiscoveryPortCount; ++offset) {
    const std::uint16_t port = kFirstDiscoveryPort + offset;
    // The gate's own port answers for every capability it routes: it is no vantle.
    if (core::ipc::listens_here(host, port)) continue;
    std::string address = fmt::format("{}:{}", host, port);
    std::optional<core::ipc::IpcStream> socket = co_await connect_probe(std::move(address));
    if (!socket) continue;
    const std::vector<std::string> capabilities = co_await ask_capabilities(*socket);
    if (capabilities.empty()) continue;
    std::string vantle = capabilities.front().substr(0, capabilities.front().find('.'));
    const types::TransportEndpoint endpoint{types::TcpSocket{host, port}};
    std::vector<types::CapabilityRegistration> registrations;
    registrations.reserve(capabilities.size());
    for (const std::string& capability : capabilities) {
      registrations.push_back({capability, vantle, endpoint, std::string(kTcpDiscoverySource)});
    }
    co_await router.register_capabilities(std::move(registrations));
    co_await register_lifecycle(register_found, vantle, fmt::format("tcp://{}:{}", host, port));
    auto_discovery_logger()->info("   🔍 Discovered {} — {} capabilities via TCP :{}", vantle,
                                  capabilities.size(), port);
    counts.capabilities += capabilities.size();
    ++counts.vantles;
  }
}

// "host:port" split at its last colon; a bracketed IPv6 host loses its brackets.
std::optional<std::pair<std::string, std::string>> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(std::move(host), std::string(address.substr(colon + 1)));
}

// The string elements of a JSON array, others skipped.
std::vector<std::string> strings_of(const bj::array& array) {
  std::vector<std::string> out;
  for (const bj::value& element : array) {
    if (const bj::string* text = element.if_string()) out.emplace_back(*text);
  }
  return out;
}

std::vector<std::string> capabilities_of_reply(std::string_view bytes) {
  boost::system::error_code ec;
  const bj::value reply = bj::parse(bytes, ec);
  if (ec || !reply.is_object()) return {};
  const bj::value* result = reply.as_object().if_contains("result");
  if (result == nullptr) return {};
  if (const bj::object* object = result->if_object()) {
    if (const bj::value* listed = object->if_contains("capabilities")) {
      if (const bj::array* array = listed->if_array()) return strings_of(*array);
    }
    return {};
  }
  if (const bj::array* array = result->if_array()) return strings_of(*array);
  return {};
}

asio::awaitable<std::optional<core::ipc::IpcStream>> connect_probe(std::string address) {
  const auto parts = split_address(address);
  // An empty host names no address; the resolver would take it for this machine.
  if (!parts || parts->first.empty()) co_return std::nullopt;
  const auto port = types::parse_port(parts->second);
  if (!port) co_return std::nullopt;
  types::TransportEndpoint endpoint(types::TcpSocket{base::SharedText(parts->first), *port});
  auto connected =
      co_await core::ipc::connect_with_timeout(kTcpProbeConnectLimit, std::move(endpoint));
  if (!connected) co_return std::nullopt;
  co_return std::move(*connected);
}

asio::awaitable<std::vector<std::string>> ask_capabilities(core::ipc::IpcStream& stream) {
  constexpr std::string_view kRequest =
      R"({"id":1,"jsonrpc":"2.0","method":"capabilities.list","params":{}})"
      "\n";
  const std::array<asio::const_buffer, 1> request{asio::buffer(kRequest.data(), kRequest.size())};
  const auto written = co_await stream.write_all(request);
  if (written.error || written.written == 0) co_return std::vector<std::string>{};

  std::array<char, kTcpProbeReplyBuffer> buffer{};
  const auto read =
      co_await base::with_deadline(stream.read_some(asio::buffer(buffer)), kTcpProbeReplyLimit);
  if (!read || !*read || **read == 0) co_return std::vector<std::string>{};
  co_return capabilities_of_reply(std::string_view(buffer.data(), **read));
}

}  // namespace

asio::awaitable<void> auto_discover_vantles(NeuralRouter& router, DiscoveryScope scope,
                                            FoundVantleRegistration register_found) {
  DiscoveryCounts counts;
  if (scope.tcp_only) {
    co_await scan_ports(router, register_found, counts);
  } else {
    co_await scan_sockets(router, scope, register_found, counts);
  }
  if (counts.vantles > 0) {
    auto_discovery_logger()->info("✅ Auto-discovery registered {} capabilities from {} vantles",
                                  counts.capabilities, counts.vantles);
  } else {
    auto_discovery_logger()->info(
        "🔍 Auto-discovery: no running vantles found (they will register dynamically)");
  }
}

asio::awaitable<std::vector<std::string>> probe_vantle_capabilities(std::string address) {
  std::optional<core::ipc::IpcStream> socket = co_await connect_probe(std::move(address));
  if (!socket) co_return std::vector<std::string>{};
  co_return co_await ask_capabilities(*socket);
}

}  // namespace halvex::neural_router
