#include "servers/api/handlers/vantles.hpp"

#include "base/asio/blocking.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/atomic_client_socket.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "servers/api/responses.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace discovery = core::socket_discovery;

// A vantle that takes longer than this to answer "health" is reported unreachable; the probe
// asks one socket after another, so a directory of dead sockets costs this much per socket.
constexpr std::chrono::seconds kHealthProbeLimit{2};

std::shared_ptr<spdlog::logger> vantles_logger() {
  return base::module_logger(base::log_targets::kApiHandlersVantles);
}

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t request_time_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

DiscoveredVantle from_discovery(const discovery::DiscoveredVantle& found, std::uint64_t now) {
  DiscoveredVantle vantle;
  vantle.id = found.id.str();
  vantle.name = found.name;
  vantle.vantle_type = discovery::lower_name(found.vantle_type);
  vantle.version = found.version.to_string();
  vantle.health = std::string(discovery::to_string(found.health));
  vantle.capabilities = found.capabilities;
  vantle.endpoint = found.endpoint;
  vantle.last_seen = now;
  // A vantle that names its family was placed by this gate's family; one that does not is only
  // known to be reachable.
  vantle.trust_level = found.family_id ? 3 : 1;
  if (found.family_id) vantle.family_id = found.family_id->str();
  vantle.allowed_capabilities = std::vector<std::string>{"*"};
  vantle.denied_capabilities = std::vector<std::string>{};
  return vantle;
}

// One socket file the probe asks, as the listing found it.
struct ProbeTarget {
  std::string path_text;  // the socket's path, invalid UTF-8 shown as U+FFFD
  std::string name;       // the file stem up to its first "-"
};

struct ProbeListing {
  std::vector<ProbeTarget> targets;
  std::uint64_t last_seen = 0;
};

// The directory of the family's sockets, the request time and the directory's socket files, in
// this order. Blocking: it may create the runtime directory and list it.
ProbeListing list_probe_targets(const std::string& family) {
  ProbeListing listing;
  const fs::path probe_socket = host::atomic_client_socket_path("_discovery_probe", family);
  const fs::path parent = probe_socket.parent_path();
  const std::string dir =
      parent.empty() ? std::string("/tmp/vellix") : base::utf8_lossy(parent.native());
  listing.last_seen = request_time_seconds();

  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) {
    vantles_logger()->debug("Socket dir {} not readable: {}", dir, error.message());
    return listing;
  }
  host::SocketScan scan;
  // An entry that cannot be read ends the listing at that point: the iterator cannot go past it.
  for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
    const fs::path& path = entries->path();
    // The extension rule of the file name: the part after its last ".", where a name whose only
    // "." is its first character has none.
    if (path.extension() != ".sock") continue;
    // The gate's own sockets are no vantles: the Neural API server answers for every capability
    // it routes, and the HTTP API drops a probe that does not open with its signal. Only sockets
    // of this user's are asked: in a directory others can write to, anyone could put a socket
    // there and have its answer listed as one of this gate's vantles.
    if (!scan.may_be_vantle(path)) continue;
    std::string stem = base::utf8_lossy(path.stem().native());
    std::string name = stem.substr(0, stem.find('-'));
    listing.targets.push_back(ProbeTarget{base::utf8_lossy(path.native()), std::move(name)});
  }
  return listing;
}

// The reply's "version", "status" and "capabilities", read when it is an object.
void read_health_reply(const boost::json::value& reply, DiscoveredVantle& vantle) {
  const boost::json::object* members = reply.if_object();
  if (members == nullptr) return;
  if (const auto* status = members->if_contains("status"); status && status->is_string()) {
    vantle.health = std::string(status->get_string());
  }
  if (const auto* version = members->if_contains("version"); version && version->is_string()) {
    vantle.version = std::string(version->get_string());
  }
  if (const auto* capabilities = members->if_contains("capabilities");
      capabilities && capabilities->is_array()) {
    for (const auto& capability : capabilities->get_array()) {
      if (capability.is_string()) vantle.capabilities.emplace_back(capability.get_string());
    }
  }
}

asio::awaitable<DiscoveredVantle> probe_socket(ProbeTarget target, std::uint64_t last_seen) {
  DiscoveredVantle vantle;
  vantle.id = target.name + "-probed";
  vantle.name = target.name;
  vantle.vantle_type = "probed";
  vantle.version = "unknown";
  vantle.health = "unknown";
  vantle.endpoint = "unix://" + target.path_text;
  vantle.last_seen = last_seen;
  vantle.trust_level = 1;

  const auto client =
      core::secure_channel::AtomicClient::unix(target.path_text).with_timeout(kHealthProbeLimit);
  auto calling = client.call("health", boost::json::object{});  // g++12 temps
  const core::secure_channel::CallResult reply = co_await std::move(calling);
  if (reply) {
    read_health_reply(*reply, vantle);
  } else {
    std::string message = "health probe failed: " + reply.error().message();
    vantles_logger()->warn("Socket probe {}: {}", target.path_text, message);
    vantle.health = "unreachable";
    vantle.error = std::move(message);
  }
  vantles_logger()->info("   Probed socket: {} → {}", target.name, target.path_text);
  co_return vantle;
}

// Every socket of the runtime directory of the API's family, asked one after another.
asio::awaitable<std::vector<DiscoveredVantle>> probe_socket_dir(std::string family) {
  auto listing_work =
      base::on_blocking_pool([family = std::move(family)] { return list_probe_targets(family); });
  ProbeListing listing = co_await std::move(listing_work);
  std::vector<DiscoveredVantle> vantles;
  vantles.reserve(listing.targets.size());
  for (auto& target : listing.targets) {
    auto probing = probe_socket(std::move(target), listing.last_seen);
    vantles.push_back(co_await std::move(probing));
  }
  co_return vantles;
}

HttpResponse discovered_vantles_response(const std::vector<DiscoveredVantle>& vantles,
                                         std::string_view mode) {
  std::string body = "{\"vantles\":[";
  body.reserve(64 + vantles.size() * 256);
  for (std::size_t i = 0; i < vantles.size(); ++i) {
    if (i > 0) body.push_back(',');
    serialize_discovered_vantle(body, vantles[i]);
  }
  body += "],\"count\":";
  body += std::to_string(vantles.size());
  body += ",\"mode\":\"";
  body += mode;
  body += "\"}";
  return HttpResponse::json(200, std::move(body));
}

}  // namespace

asio::awaitable<HttpResponse> discover_vantles_handler(RouteCall call) {
  const auto log = vantles_logger();
  log->info("🔍 Discovering vantles...");
  const bool standalone = call.state->config.standalone_mode;
  log->info("   Discovery mode: {}", standalone ? "standalone_probe" : "live");

  auto discovering = call.state->discovery->discover_all();
  discovery::DiscoveryOutcome<std::vector<discovery::DiscoveredVantle>> found =
      co_await std::move(discovering);
  if (found) {
    log->info("   Discovered {} vantles via modern discovery", found->size());
    const std::uint64_t now = request_time_seconds();
    std::vector<DiscoveredVantle> vantles;
    vantles.reserve(found->size());
    for (const auto& vantle : *found) vantles.push_back(from_discovery(vantle, now));
    co_return discovered_vantles_response(vantles, "live");
  }

  log->warn("   Trait-based discovery failed: {}", found.error().message());
  if (!standalone) co_return discovered_vantles_response({}, "live_failed");
  log->info("   Falling back to socket probe discovery (standalone mode)");
  auto probing = probe_socket_dir(call.state->config.family_id);
  const std::vector<DiscoveredVantle> probed = co_await std::move(probing);
  co_return discovered_vantles_response(probed, "socket_probe");
}

}  // namespace halvex::api
