#include "handlers/cleanup/stale_sockets.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "types/endpoint.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace halvex::cleanup_handlers {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Log lines carry the module path of this handler family.

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kHandlersCleanup);
}

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

// `path` is `dir` itself or lies below it, compared component by component.
bool lies_within(const fs::path& path, const fs::path& dir) {
  const auto [in_dir, in_path] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  // A trailing separator of `dir` shows as one empty last component.
  return in_dir == dir.end() || (std::next(in_dir) == dir.end() && in_dir->empty());
}

// The caller names the directory, so it may only point into this gate's own socket
// directories: resolved, links and ".." cannot lead out of them.
bool inside_socket_dirs(const fs::path& resolved) {
  for (const fs::path& candidate : host::socket_dir_candidates()) {
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(candidate, ec);
    if (!ec && lies_within(resolved, dir)) return true;
  }
  return false;
}

bool is_socket_entry(const fs::path& path) {
  std::error_code ec;
  return fs::is_socket(fs::symlink_status(path, ec)) && !ec;
}

struct Swept {
  bj::array active;
  bj::array removed;
  // Each socket is probed once, under the first name the sweep meets it by.
  host::SocketScan scan;
};

// Deletes a socket nobody accepts on and, when it is a regular file, its process-id file.
void remove_dead_socket(const fs::path& socket, Swept& swept) {
  std::error_code ec;
  // Checked again right before the deletion: only a socket is ever deleted here.
  if (!is_socket_entry(socket) || !fs::remove(socket, ec)) {
    logger()->warn("Failed to remove stale socket: {}", path_text(socket));
    return;
  }
  swept.removed.emplace_back(path_text(socket));
  logger()->info("Removed stale socket: {}", path_text(socket));
  fs::path pid_file = socket;
  pid_file.replace_extension("pid");
  if (fs::is_regular_file(fs::symlink_status(pid_file, ec)) && !ec) fs::remove(pid_file, ec);
}

// The entries of `dir` that may be sockets to sweep, by name; none for a directory that is not
// there.
base::Result<std::vector<fs::path>> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
  if (ec) {
    return base::ErrorChain::from_io(ec).context(
        fmt::format("Failed to read socket directory {}", path_text(dir)));
  }
  std::vector<fs::path> named;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    if (listing->path().extension() == ".sock") named.push_back(listing->path());
  }
  return named;
}

boost::asio::awaitable<void> sweep_listing(const std::vector<fs::path>& listing, Swept& swept) {
  Swept here;
  for (const fs::path& path : listing) {
    if (!is_socket_entry(path)) continue;
    // The gate's own sockets are neither a vantle's leftovers nor its live ones: they are not
    // probed (the HTTP API takes a bare connection for a client that skipped its signal), and
    // not listed. Nor is another user's socket, which is no vantle of this user's to probe or
    // delete: it is named.
    if (!swept.scan.may_be_vantle(path)) continue;
    // Named, not a temporary of the co_await expression: the compiler frees such temporaries
    // twice.
    types::TransportEndpoint endpoint{types::UnixSocket{path.string()}};
    auto probe = co_await core::ipc::connect_with_timeout(kSocketProbeLimit, std::move(endpoint));
    if (probe) {
      // Accepting is the answer; the connection is closed unused.
      here.active.emplace_back(path_text(path));
    } else if (probe.error().io_error() == std::errc::connection_refused) {
      remove_dead_socket(path, here);
    }
  }
  for (auto& path : here.active) swept.active.push_back(std::move(path));
  for (auto& path : here.removed) swept.removed.push_back(std::move(path));
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> handle_cleanup_sockets(
    const CleanupHandlers& /*handlers*/, bj::value params) {
  auto dirs = host::socket_dirs_from_params(&params);
  if (!dirs) co_return base::ErrorChain::because(dirs.error().message());

  const bj::value* given =
      params.is_object() ? params.as_object().if_contains("socket_dir") : nullptr;
  if (given != nullptr && given->is_string()) {
    const fs::path dir = dirs->front();
    std::error_code ec;
    if (!fs::exists(fs::status(dir, ec)))
      co_return bj::value(bj::object{{"active", bj::array()}, {"removed", bj::array()}});
    const fs::path resolved = fs::canonical(dir, ec);
    if (ec || !inside_socket_dirs(resolved)) {
      co_return base::ErrorChain::because(fmt::format(
          "socket_dir '{}' is not inside a socket directory of this gate", path_text(dir)));
    }
    // The directory that was checked is the one scanned, whatever its links point to later.
    *dirs = {resolved};
  }

  // Every directory is read before anything is removed: one that cannot be read refuses the
  // sweep with nothing changed in the others.
  std::vector<std::vector<fs::path>> listings;
  for (const fs::path& dir : *dirs) {
    auto listing = list_directory(dir);
    if (!listing) co_return std::move(listing).error();
    listings.push_back(std::move(*listing));
  }
  Swept swept;
  for (const auto& listing : listings) co_await sweep_listing(listing, swept);
  co_return bj::value(
      bj::object{{"active", std::move(swept.active)}, {"removed", std::move(swept.removed)}});
}

}  // namespace halvex::cleanup_handlers
