/*
 * Learns who owns a listener and decides whether that owner counts as this user's side. Connected
 * Unix sockets are asked through their peer credentials, TCP ports through the kernel's socket
 * tables, and socket files through stat. Each answer becomes a ListenerOwner, whose trusted()
 * applies the same rule everywhere.
 */
#include "host/listener_owner.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "host/tcp_listeners.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace halvex::host {
namespace {

bool trusted_uid(std::uint32_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

// An owner the kernel did not tell is never trusted.
bool ListenerOwner::trusted() const { return uid && trusted_uid(*uid); }

std::string ListenerOwner::describe() const {
  return uid ? fmt::format("uid {}", *uid) : std::string("an unknown user");
}

ListenerOwner unix_peer_owner(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // A failed call or a short answer gives an owner with neither uid nor pid.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return {};
  }
  return {credentials.uid, credentials.pid};
}

bool is_this_process(const ListenerOwner& owner) { return owner.pid && *owner.pid == ::getpid(); }

ListenerOwner tcp_port_owner(std::uint16_t port) {
  const std::vector<std::uint32_t> owners = tcp_listener_owners(port);
  if (owners.empty()) return {};
  // With effective uid 1000, owners {1000, 0, 65534} give 65534, while {0, 1000} hold no stranger
  // and give 0, the first listed.
  const auto stranger = std::find_if(owners.begin(), owners.end(),
                                     [](std::uint32_t uid) { return !trusted_uid(uid); });
  return {stranger != owners.end() ? *stranger : owners.front(), std::nullopt};
}

bool usable_derived_socket(const std::filesystem::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
  const ListenerOwner owner{info.st_uid, std::nullopt};
  if (owner.trusted()) return true;
  base::module_logger(base::log_targets::kHostListenerOwner)
      ->warn("Skipping socket {}: it belongs to {}, not this user", base::utf8_lossy(path.native()),
             owner.describe());
  return false;
}

}  // namespace halvex::host
