/*
 * Probes a vantle's socket in two depths: a file look that never connects, and a coroutine that
 * calls its health method and times the reply. Both report an unhealthy vantle as an ordinary
 * result, so the caller reads the flags as well as the error state. The monitoring cycle runs the
 * file look first and pings only an active vantle whose socket passed; the ping's result then
 * replaces the first one.
 */
#include "graph/lifecycle_manager/health_checker.hpp"

#include "base/elapsed.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/atomic_client.hpp"

#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace halvex::lifecycle_manager {

base::Result<HealthCheckResult> HealthChecker::check_socket(
    const std::filesystem::path& socket_path) const {
  struct stat status {};
  if (::stat(socket_path.c_str(), &status) != 0) {
    // Left at its defaults apart from the message: both socket flags false, latency and
    // responsiveness absent.
    HealthCheckResult missing;
    missing.message = "Socket not found: " + socket_path.string();
    return missing;
  }
  // Read again for the type: a file that vanished in between is a failed check, not a missing
  // socket, since it was there a moment ago.
  if (::stat(socket_path.c_str(), &status) != 0) {
    // errno is taken straight after the failed stat, before another call can overwrite it.
    return base::ErrorChain::from_io(
               boost::system::error_code(errno, boost::system::system_category()))
        .context("Failed to get socket metadata");
  }
  HealthCheckResult found;
  found.socket_exists = true;
  if (S_ISSOCK(status.st_mode)) {
    found.healthy = true;
    found.socket_valid = true;
    found.message = "Socket operational";
  } else {
    found.message = "Path exists but is not a socket";
  }
  return found;
}

// Both parameters are taken by value, so the coroutine keeps its own copies while it is suspended.
boost::asio::awaitable<HealthCheckResult> HealthChecker::ping_vantle(
    std::filesystem::path socket_path, std::string method) const {
  const auto log = base::module_logger(base::log_targets::kHealthCheck);
  const auto start = std::chrono::steady_clock::now();
  const auto client =
      core::secure_channel::AtomicClient::unix(socket_path.string()).with_timeout(timeout);

  // g++12 temps
  std::string plain_method = method;
  boost::json::value plain_params = boost::json::object{};
  auto answer = co_await client.call(std::move(plain_method), std::move(plain_params));
  std::string failure;
  if (!answer) {
    log->debug("Plain JSON-RPC ping failed on {}, trying ZRQN: {}", socket_path.string(),
               answer.error().message());
    // A vantle that insists on the secure channel refuses the plain call; the same call through
    // the channel tells such a vantle apart from one that is down.
    std::string secure_method = method;
    boost::json::value secure_params = boost::json::object{};
    answer = co_await client.call_secure(std::move(secure_method), std::move(secure_params));
    if (!answer) failure = "Health ping failed (both plain JSON-RPC and ZRQN)";
  }

  // Covers both attempts: a plain call that runs out its 5 s and a channel answer 20 ms later give
  // about 5020.
  const std::uint64_t latency = base::whole_ms_since(start);
  HealthCheckResult result;
  // Set without a look at the file, because this result replaces the one from check_socket.
  result.socket_exists = true;
  result.socket_valid = true;
  result.latency_ms = latency;
  if (answer) {
    log->debug("💚 RPC ping succeeded: {} ({}ms)", socket_path.string(), latency);
    result.healthy = true;
    result.rpc_responsive = true;
    // Any answer counts as healthy; without a string "message" in it, the message stays absent.
    if (const auto* object = answer->if_object()) {
      if (const auto* message = object->if_contains("message"); message && message->is_string()) {
        result.message = std::string(message->get_string());
      }
    }
  } else {
    log->warn("🔴 RPC ping failed: {} - {} ({}ms)", socket_path.string(), failure, latency);
    result.rpc_responsive = false;
    result.message = "RPC ping failed: " + failure;
  }
  co_return result;
}

}  // namespace halvex::lifecycle_manager
