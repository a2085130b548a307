#include "core/socket_discovery/internal/probe_io.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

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
  // Manifests and registries lie in directories others can write: a FIFO in a manifest's place
  // must not hold a pool thread, and nothing is read past the bound.
  auto text = base::read_outside_file(path, {kMaxDiscoveryFileBytes, base::Links::follow});
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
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
