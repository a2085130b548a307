#include "routing/neural_router/provider_liveness.hpp"

#include "base/guarded.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/socket_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <variant>

namespace halvex::neural_router {
namespace {

// One socket file: the identity of the file and the time its inode last changed. A file system
// may give a removed file's inode number to the next file it makes, but that file's change time
// is its own.
struct SocketFileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  long changed_seconds = 0;
  long changed_nanoseconds = 0;

  friend bool operator==(const SocketFileStamp&, const SocketFileStamp&) = default;
};

SocketFileStamp stamp_of(const struct stat& status) {
  return SocketFileStamp{status.st_dev, status.st_ino, static_cast<long>(status.st_ctim.tv_sec),
                         static_cast<long>(status.st_ctim.tv_nsec)};
}

// The socket files found refusing connections, oldest first.
base::Guarded<std::deque<SocketFileStamp>>& refusing_sockets() {
  static base::Guarded<std::deque<SocketFileStamp>> record;
  return record;
}

// How many the record holds, so that while it is empty (nearly always) nobody takes its lock.
std::atomic<std::size_t>& refusing_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

const std::string* unix_path(const types::TransportEndpoint& endpoint) {
  const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address);
  return unix_socket == nullptr ? nullptr : &unix_socket->path;
}

bool is_refusing(const SocketFileStamp& stamp) {
  if (refusing_count().load(std::memory_order_relaxed) == 0) return false;
  return refusing_sockets().read([&](const std::deque<SocketFileStamp>& record) {
    return std::find(record.begin(), record.end(), stamp) != record.end();
  });
}

// Records the socket file at `path`; true when it was not recorded yet.
bool record_refusing(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  const SocketFileStamp stamp = stamp_of(status);
  return refusing_sockets().write([&](std::deque<SocketFileStamp>& record) {
    if (std::find(record.begin(), record.end(), stamp) != record.end()) return false;
    record.push_back(stamp);
    if (record.size() > kMaxRefusingSockets) record.pop_front();
    refusing_count().store(record.size(), std::memory_order_relaxed);
    return true;
  });
}

}  // namespace

bool socket_present(const types::TransportEndpoint& endpoint) {
  const std::string* path = unix_path(endpoint);
  if (path == nullptr) return true;
  struct stat status {};
  if (::stat(path->c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  return !is_refusing(stamp_of(status));
}

bool connection_refused(const types::TransportEndpoint& endpoint, const base::ErrorChain& error) {
  return unix_path(endpoint) != nullptr &&
         error.io_error() == boost::system::errc::connection_refused;
}

bool socket_counts_gone_after(const types::TransportEndpoint& endpoint,
                              const base::ErrorChain& error) {
  return connection_refused(endpoint, error) ||
         (unix_path(endpoint) != nullptr && core::ipc::refused_as_stranger(error));
}

void note_refusing_socket(const types::TransportEndpoint& endpoint) {
  if (const std::string* path = unix_path(endpoint)) record_refusing(*path);
}

std::size_t present_first(std::vector<types::RegisteredCapability>& providers) {
  if (providers.size() < 2) return providers.size();
  const auto absent = std::stable_partition(providers.begin(), providers.end(),
                                            [](const types::RegisteredCapability& provider) {
                                              return socket_present(provider.endpoint);
                                            });
  return static_cast<std::size_t>(absent - providers.begin());
}

bool mark_absent_sockets(std::span<DiscoveredVantle> members) {
  bool newly_refusing = false;
  for (auto& member : members) {
    // The gate's own registration is healthy while the gate serves, which it does as it answers.
    if (!member.healthy || member.own) continue;
    if (!socket_present(member.endpoint)) {
      member.healthy = false;
      continue;
    }
    const std::string* path = unix_path(member.endpoint);
    if (path == nullptr) continue;
    const auto listener = core::ipc::probe_socket_listener(*path);
    if (!listener) continue;
    switch (*listener) {
      case core::ipc::SocketListener::Accepting:
      case core::ipc::SocketListener::Missing:
        continue;
      case core::ipc::SocketListener::Stranger:
        // The socket the user named is theirs to use, whoever serves it.
        if (member.endpoint.named_by_user) continue;
        break;
      case core::ipc::SocketListener::Own:
        // The gate itself is never a vantle; its socket is not marked, for it serves the gate.
        member.healthy = false;
        continue;
      case core::ipc::SocketListener::Refusing:
        break;
    }
    member.healthy = false;
    if (record_refusing(*path)) newly_refusing = true;
  }
  return newly_refusing;
}

bool call_goes_past(const types::TransportEndpoint& endpoint, const base::ErrorChain& error) {
  return connection_refused(endpoint, error) || core::ipc::refused_listener_reason(error);
}

const DiscoveredVantle* next_live_member(std::span<const DiscoveredVantle> members,
                                         std::span<const types::TransportEndpoint* const> tried) {
  for (const auto& member : members) {
    const bool was_tried = std::any_of(
        tried.begin(), tried.end(),
        [&](const types::TransportEndpoint* endpoint) { return *endpoint == member.endpoint; });
    if (!was_tried && member.healthy && socket_present(member.endpoint)) return &member;
  }
  return nullptr;
}

}  // namespace halvex::neural_router
