#pragma once

// Pieces shared by the probes of this module: a connect raced with its deadline, the bounded
// read of a small file on the blocking pool, and the loggers of the probe modules.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "types/endpoint.hpp"

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace halvex::core::socket_discovery::probe_io {

// The largest manifest or registry file read: beyond it the file counts as unreadable.
inline constexpr std::size_t kMaxDiscoveryFileBytes = 16 * 1024 * 1024;

// How a bounded connect ended: a stream, an error, or the deadline first.
struct ConnectOutcome {
  std::optional<ipc::IpcStream> stream;
  base::ErrorChain error;
  bool timed_out = false;
};

// Connects to the endpoint, giving up when `limit` passes first (the half-made connection is
// then closed).
boost::asio::awaitable<ConnectOutcome> connect_within(std::chrono::nanoseconds limit,
                                                      types::TransportEndpoint endpoint);

// The whole text of a regular file, read on the blocking pool; none when it cannot be opened or
// read, is not a regular file, is larger than kMaxDiscoveryFileBytes or is not valid UTF-8.
boost::asio::awaitable<std::optional<std::string>> read_text_file(std::filesystem::path path);

// Something exists at the path, following symbolic links.
bool exists_at(const std::filesystem::path& path);

// The path as a message shows it: its bytes as UTF-8, invalid sequences as U+FFFD.
std::string display(const std::filesystem::path& path);

// The logger of the engine's probes and of the capability probe.
std::shared_ptr<spdlog::logger> probes_logger();
std::shared_ptr<spdlog::logger> cap_probe_logger();

}  // namespace halvex::core::socket_discovery::probe_io
