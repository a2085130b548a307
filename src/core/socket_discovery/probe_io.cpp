#include "core/socket_discovery/internal/probe_io.hpp"

#include "base/asio/blocking.hpp"
#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/unicode_text.hpp"

#include <sys/stat.h>

#include <utility>

namespace halvex::core::socket_discovery::probe_io {
namespace {

namespace asio = boost::asio;

std::optional<std::string> read_text_file_now(const std::filesystem::path& path) {
  // Manifests and registries lie in directories others can write: a FIFO in a manifest's place
  // must not hold a pool thread, and nothing is read past the bound.
  auto text = base::read_outside_file(path, {kMaxDiscoveryFileBytes, base::Links::follow});
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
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

// File reads leave the I/O threads free. They run on the blocking pool, whose hand-off keeps
// the caller's loop busy until the caller has resumed: a task awaiting a co_spawn onto another
// pool could find its loop returned from run() before it was resumed.
asio::awaitable<std::optional<std::string>> read_text_file(std::filesystem::path path) {
  co_return co_await base::on_blocking_pool([&path] { return read_text_file_now(path); });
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
