/*
 * Keeps a process-wide record of the socket files this process serves and answers whether a path,
 * a file identity or an endpoint leads to one. Each live OwnSocketClaim holds one entry in the
 * guarded list and one count in an atomic beside it. The queries read the count first and go on to
 * stat and the lock only when it is not zero. Path queries also accept a gate's default socket
 * names, which need no claim.
 */
#include "host/own_sockets.hpp"

#include "base/guarded.hpp"
#include "base/unicode_text.hpp"
#include "host/internal/own_socket_names.hpp"
#include "host/neural_api_socket.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::host {
namespace fs = std::filesystem;
namespace {

// One entry per claim: two claims of one file (a socket bound again while its first listener is
// still going) stay until both have gone.
base::Guarded<std::vector<FileIdentity>>& own_sockets() {
  static base::Guarded<std::vector<FileIdentity>> record;
  return record;
}

// How many claims live, so that a process that serves nothing (a client command's scan) spends
// no stat on asking.
std::atomic<std::size_t>& claim_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace

bool internal::names_own_socket(std::string_view file_name) {
  if (names_neural_api_socket(file_name)) return true;
  return file_name.starts_with("halvex-api-") && file_name.ends_with(".sock");
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

OwnSocketClaim::OwnSocketClaim(FileIdentity socket_file) : socket_file_(socket_file) {
  own_sockets().write([&](std::vector<FileIdentity>& record) { record.push_back(socket_file); });
  claim_count().fetch_add(1, std::memory_order_relaxed);
}

OwnSocketClaim::OwnSocketClaim(const fs::path& path) {
  // The assignment moves the identity out of the temporary, whose destructor then has nothing to
  // release, so one entry and one count remain.
  if (const auto identity = file_identity(path)) *this = OwnSocketClaim(*identity);
}

// A moved-from optional would still hold a value, and both claims would then release the entry.
// The exchange empties the source.
OwnSocketClaim::OwnSocketClaim(OwnSocketClaim&& other) noexcept
    : socket_file_(std::exchange(other.socket_file_, std::nullopt)) {}

OwnSocketClaim& OwnSocketClaim::operator=(OwnSocketClaim&& other) noexcept {
  // Without this test a self-move would release the claim and leave the object empty.
  if (this != &other) {
    release();
    socket_file_ = std::exchange(other.socket_file_, std::nullopt);
  }
  return *this;
}

OwnSocketClaim::~OwnSocketClaim() { release(); }

void OwnSocketClaim::release() noexcept {
  if (!socket_file_) return;
  own_sockets().write([&](std::vector<FileIdentity>& record) {
    // Erases one match only: with two claims on device 8, inode 42, the first release leaves the
    // other entry, and the file stays the gate's own.
    const auto found = std::find(record.begin(), record.end(), *socket_file_);
    if (found != record.end()) record.erase(found);
  });
  // Counted down after the erase, so the count does not reach zero on this claim's account while
  // its entry is still recorded.
  claim_count().fetch_sub(1, std::memory_order_relaxed);
  socket_file_.reset();
}

bool is_own_socket(const fs::path& path) {
  // The name alone decides here, before any stat, so it holds even when nothing exists at the
  // path.
  if (internal::names_own_socket(path.filename().native())) return true;
  if (claim_count().load(std::memory_order_relaxed) == 0) return false;
  const auto identity = file_identity(path);
  return identity && is_own_socket_file(*identity);
}

bool is_own_socket_file(FileIdentity identity) {
  if (claim_count().load(std::memory_order_relaxed) == 0) return false;
  return own_sockets().read([&](const std::vector<FileIdentity>& record) {
    return std::find(record.begin(), record.end(), identity) != record.end();
  });
}

std::optional<std::string> own_socket_refusal(const types::TransportEndpoint& endpoint) {
  const auto* socket = std::get_if<types::UnixSocket>(&endpoint.address);
  // Names are not judged here: a "neural-api" socket that another process serves is not refused.
  // Addresses other than Unix socket paths have no file to compare and pass as well.
  if (socket == nullptr || claim_count().load(std::memory_order_relaxed) == 0) return std::nullopt;
  const auto identity = file_identity(socket->path);
  if (!identity || !is_own_socket_file(*identity)) return std::nullopt;
  return fmt::format("Socket {} is this gate's own socket, not a vantle",
                     base::utf8_lossy(socket->path));
}

}  // namespace halvex::host
