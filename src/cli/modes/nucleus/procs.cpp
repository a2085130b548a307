#include "cli/modes/nucleus/procs.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "cli/modes/nucleus/launch.hpp"
#include "core/ipc/socket_probe.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/socket_permissions.hpp"
#include "host/vantle_socket_dirs.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace halvex::cli {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace {

constexpr mode_t kDirMode = 0770;
constexpr mode_t kFileMode = 0660;

std::shared_ptr<spdlog::logger> procs_logger() {
  return base::module_logger(base::log_targets::kModesNucleusProcs);
}

// Like create_directories, but each directory made gets `mode` (before the umask) rather than
// 0777: a VEZERAR's directories are for its group only. Existing ones are left as they are.
boost::system::error_code make_directories(const fs::path& dir, mode_t mode) {
  boost::system::error_code ec;
  if (dir.empty()) return ec;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) ec.assign(ENOTDIR, boost::system::system_category());
    return ec;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_directories(dir.parent_path(), mode)) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    ec.assign(errno, boost::system::system_category());
  }
  return ec;
}

bool is_socket_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether something may still serve the socket at `path`: only a socket file nobody listens on
// any more (or nothing at all) is stale. Whatever else the probe meets (a listener of any user, a
// listener with a full backlog, a path too long for a socket address, an error of the connect)
// counts as alive, since removing a live server's socket is the worse mistake.
bool someone_listens(const fs::path& path) {
  const auto found = core::ipc::probe_socket_listener(path);
  return !found || (*found != core::ipc::SocketListener::Refusing &&
                    *found != core::ipc::SocketListener::Missing);
}

// Others of the socket group may write the socket directory: its files are opened without
// blocking and without following a link at their names, and logs/, which halvex makes, is not
// followed when it is a link. The socket directory itself is taken as the user named it.
constexpr base::OutsideWrite kSocketDirFile{kFileMode, base::Links::follow};
constexpr base::OutsideWrite kLogFile{kFileMode, base::Links::refuse};

}  // namespace

fs::path nucleus_pid_file(const fs::path& socket_dir, std::string_view name,
                          std::string_view family_id) {
  return socket_dir / fmt::format("{}-{}.pid", name, family_id);
}

base::Result<host::ChildProcess> spawn_nucleus_vantle(
    std::string_view name, const fs::path& executable, const fs::path& socket_path,
    std::string_view family_id, std::string_view node_id, const fs::path& socket_dir) {
  // A socket left by an earlier run of this vantle is replaced; anything else at the path (a
  // file, a link) is not ours to remove.
  if (is_socket_no_follow(socket_path)) ::unlink(socket_path.c_str());

  const NucleusLaunchCommand command =
      build_launch_command(name, executable, socket_dir, family_id, node_id);
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  for (const auto& removed : command.env_removed) changes.emplace_back(removed, std::nullopt);
  for (const auto& [variable, value] : command.env) changes.emplace_back(variable, value);

  host::ChildLaunch launch;
  launch.program = command.program;
  launch.args = command.args;
  launch.env = host::environment_with(changes);

  const fs::path logs = socket_dir / "logs";
  make_directories(logs, kDirMode);  // a failure shows as log files that cannot be opened
  const fs::path out = logs / fmt::format("{}.stdout.log", name);
  const fs::path err = logs / fmt::format("{}.stderr.log", name);
  auto out_file = base::open_outside_file_for_writing(out, kLogFile);
  auto err_file = base::open_outside_file_for_writing(err, kLogFile);
  if (out_file && err_file) {
    launch.stdout_ = host::StdioDescriptor{out_file->get()};
    launch.stderr_ = host::StdioDescriptor{err_file->get()};
  } else {
    procs_logger()->warn("Could not create log files for {}, output discarded", name);
    launch.stdout_ = host::StdioNull{};
    launch.stderr_ = host::StdioNull{};
  }

  auto child = host::ChildProcess::spawn(launch);
  if (!child) return std::move(child).error().context(fmt::format("Failed to spawn {}", name));
  return std::move(*child);
}

void write_nucleus_pid_file(const fs::path& socket_dir, std::string_view name,
                            std::string_view family_id, pid_t pid) {
  const fs::path path = nucleus_pid_file(socket_dir, name, family_id);
  const std::string text = std::to_string(pid);
  auto written = base::write_outside_file(path, text, kSocketDirFile);
  if (!written) {
    procs_logger()->warn("Failed to write PID file for {}: {}", name, written.error().reason);
  }
}

asio::awaitable<base::Result<void>> wait_for_vantle_socket(fs::path path,
                                                           std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) {
      co_return base::ErrorChain::because(fmt::format("Socket {} did not appear within {}",
                                                      path.string(), base::debug_duration(limit)));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) co_return base::Result<void>();
    timer.expires_after(kVantleSocketPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<base::Result<void>> check_vantle_health(fs::path socket) {
  const auto client = core::secure_channel::AtomicClient::unix(socket.string())
                          .with_timeout(kVantleHealthCallTimeout);
  auto health = co_await client.call("health", boost::json::object());
  if (health) co_return base::Result<void>();
  auto status = co_await client.call("health.status", boost::json::object());
  if (status) co_return base::Result<void>();
  co_return base::ErrorChain::because(status.error().message()).context("Health check RPC failed");
}

asio::awaitable<bool> wait_for_vantle_health(fs::path socket) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t attempt = 0; attempt <= std::size(kVantleHealthPauses); ++attempt) {
    if (attempt > 0) {
      timer.expires_after(kVantleHealthPauses[attempt - 1]);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto probe = co_await check_vantle_health(socket);
    if (probe) co_return true;
  }
  co_return false;
}

asio::awaitable<VantleReadiness> settle_spawned_vantle(std::string name, std::optional<pid_t> pid,
                                                       fs::path socket_dir, std::string family_id,
                                                       fs::path health_socket) {
  if (pid) write_nucleus_pid_file(socket_dir, name, family_id, *pid);
  auto appeared = co_await wait_for_vantle_socket(health_socket, kVantleSocketWait);
  if (!appeared) {
    procs_logger()->warn(
        "{} socket did not appear within timeout — vantle may be running in TCP-only mode "
        "(SELinux/Android substrate)",
        name);
    co_return VantleReadiness::NoSocket;
  }
  if (co_await wait_for_vantle_health(health_socket)) {
    procs_logger()->info("  {} healthy (PID: {})", name,
                         pid ? fmt::format("Some({})", *pid) : std::string("None"));
    co_return VantleReadiness::Healthy;
  }
  procs_logger()->warn("{} health check failed after retries (incubating)", name);
  co_return VantleReadiness::Unhealthy;
}

base::Result<void> cleanup_stale_sockets(const fs::path& socket_dir) {
  if (auto ec = host::create_socket_dir(socket_dir, kDirMode)) {
    return base::ErrorChain::from_io(ec, fmt::format("cannot create the socket directory {}: {}",
                                                     socket_dir.string(), ec.message()));
  }
  std::error_code ec;
  fs::directory_iterator listing(socket_dir, ec);
  if (ec) return {};
  std::uint32_t removed = 0;
  // Removing entries while listing is fine: an entry already gone is simply not found.
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) {
    const fs::path path = socket_dir / listing->path().filename();
    const fs::path extension = path.extension();
    if (extension == ".sock") {
      // Only a socket is judged, and it is not followed through a link: a file or a link that
      // happens to end in .sock is not ours to remove.
      if (!is_socket_no_follow(path) || someone_listens(path)) continue;
      if (::unlink(path.c_str()) == 0) {
        ++removed;
        procs_logger()->info("  Removed stale socket: {}", path.string());
      }
      fs::path pid = path;
      pid.replace_extension("pid");
      ::unlink(pid.c_str());
    } else if (extension == ".pid") {
      fs::path socket = path;
      socket.replace_extension("sock");
      if (!exists_no_follow(socket)) ::unlink(path.c_str());
    }
  }
  if (removed != 0) {
    procs_logger()->info("  Cleaned up {} stale socket(s) from {}", removed, socket_dir.string());
  }
  return {};
}

asio::awaitable<std::optional<std::vector<std::string>>> detect_running_vantles(
    fs::path socket_dir, std::string family_id) {
  std::error_code ec;
  if (!fs::exists(socket_dir, ec)) co_return std::nullopt;
  const std::string suffix = fmt::format("-{}.sock", family_id);
  fs::directory_iterator listing(socket_dir, ec);
  if (ec) co_return std::nullopt;
  std::vector<std::string> active;
  host::SocketScan scan;
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) {
    const std::string file = listing->path().filename().string();
    if (file.size() < suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string candidate = file.substr(0, file.size() - suffix.size());
    if (candidate.find('.') != std::string::npos) continue;
    if (!scan.may_be_vantle(socket_dir / file)) continue;
    auto probe = co_await check_vantle_health(socket_dir / file);
    if (probe) {
      procs_logger()->info("  Detected active {}", candidate);
      active.push_back(std::move(candidate));
    } else {
      procs_logger()->info("  Stale socket for {} (will replace)", candidate);
    }
  }
  if (active.empty()) co_return std::nullopt;
  co_return active;
}

}  // namespace halvex::cli
