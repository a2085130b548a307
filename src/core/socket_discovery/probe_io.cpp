#include "core/socket_discovery/internal/probe_io.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace halvex::core::socket_discovery::probe_io {
namespace {

namespace asio = boost::asio;

// File reads leave the I/O threads free; the files are small, so two threads serve every probe.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

std::optional<std::string> read_text_file_now(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO in a manifest's place must not hold a pool thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > kMaxDiscoveryFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

asio::awaitable<std::optional<std::string>> read_on_pool(std::filesystem::path path) {
  co_return read_text_file_now(path);
}

}  // namespace

asio::awaitable<ConnectOutcome> connect_within(std::chrono::nanoseconds limit,
                                               types::TransportEndpoint endpoint) {
  auto outcome = co_await base::with_deadline(ipc::connect_unix_socket(std::move(endpoint)), limit);
  ConnectOutcome out;
  if (!outcome) {
    out.timed_out = true;
    co_return out;
  }
  auto& connected = *outcome;
  if (connected) {
    out.stream.emplace(std::move(*connected));
  } else {
    out.error = connected.error();
  }
  co_return out;
}

asio::awaitable<std::optional<std::string>> read_text_file(std::filesystem::path path) {
  co_return co_await asio::co_spawn(blocking_pool(), read_on_pool(std::move(path)),
                                    asio::use_awaitable);
}

bool exists_at(const std::filesystem::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::string display(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

std::shared_ptr<spdlog::logger> probes_logger() {
  return base::module_logger(base::log_targets::kSocketDiscoveryEngineProbes);
}

std::shared_ptr<spdlog::logger> cap_probe_logger() {
  return base::module_logger(base::log_targets::kSocketDiscoveryCapProbe);
}

}  // namespace halvex::core::socket_discovery::probe_io
