/*
 * Builds the closing report of a start as a list of text lines, and separately asks the Neural API
 * to rescan its topology. The report is returned, not printed, so the caller decides where it
 * goes. The rescan logs its own outcome and returns nothing, so a failure there does not reach
 * whoever started it.
 */
#include "cli/modes/nucleus/summary.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/default_provider.hpp"
#include "host/neural_api_socket.hpp"
#include "types/vantles.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::vector<std::string> print_nucleus_started(const std::vector<StartedVantle>& started,
                                               const fs::path& socket_dir,
                                               std::string_view family_id, std::string_view node_id,
                                               NucleusMode mode, std::string_view start_kind) {
  const std::string dir = base::path_text(socket_dir);
  std::vector<std::string> lines;
  // The 10 are the fixed lines, blank ones included; with 3 vantles the list has 13. Adjust it
  // when a fixed line is added or removed.
  lines.reserve(10 + started.size());
  lines.emplace_back();
  lines.push_back(fmt::format("VEZERAR started ({} mode, {})", debug_form(mode), start_kind));
  lines.push_back(fmt::format("  Family:  {}", family_id));
  lines.push_back(fmt::format("  Node:    {}", node_id));
  lines.push_back(fmt::format("  Sockets: {}", dir));
  lines.push_back(fmt::format("  Logs:    {}/logs/", dir));
  // Fixed text: the operator is told monitoring runs, not its configured interval.
  lines.emplace_back("  Health:  monitoring active (10s interval)");
  lines.emplace_back();
  for (const auto& [name, pid] : started) {
    // The socket given at spawn, also for a vantle whose health went through its .jsonrpc.sock.
    lines.push_back(
        fmt::format("  {} (PID {}) -> {}", name, pid,
                    base::path_text(socket_dir / fmt::format("{}-{}.sock", name, family_id))));
  }
  lines.emplace_back();
  // The sample command aims at the default provider of "security"; without one the socket name is
  // built from "unknown", so the line is still present.
  const auto provider = host::default_provider_for_capability("security");
  const std::string_view provider_name = provider ? *provider : std::string_view("unknown");
  // Doubled braces are fmt's escape for literal ones, so {{}} prints as {}; the single pair near
  // the end takes the socket path.
  lines.push_back(fmt::format(
      R"(Health check: echo '{{"jsonrpc":"2.0","method":"health","params":{{}},"id":1}}' | nc -U {} -w 2 -q 1)",
      base::path_text(socket_dir / fmt::format("{}-{}.sock", provider_name, family_id))));
  return lines;
}

std::uint64_t rescanned_capability_count(const boost::json::value& result) {
  const auto* object = result.if_object();
  if (object == nullptr) return 0;
  const auto* count = object->if_contains("total_capabilities");
  if (count == nullptr) return 0;
  // Boost.JSON parses an ordinary count such as 12 as int64 and uses uint64 only beyond that
  // range, so both kinds are tried; a negative, fractional or text value ends at 0.
  if (const auto* unsigned_count = count->if_uint64()) return *unsigned_count;
  if (const auto* signed_count = count->if_int64(); signed_count != nullptr && *signed_count >= 0) {
    return static_cast<std::uint64_t>(*signed_count);
  }
  return 0;
}

// The path is held by value in the coroutine frame, as a detached run may outlast the caller's own
// copy.
boost::asio::awaitable<void> topology_rescan_task(fs::path neural_api_socket) {
  const auto log = base::module_logger(base::log_targets::kModesNucleusProcs);
  // The server is this very process's own.
  const auto client = core::secure_channel::AtomicClient::from_endpoint(
                          host::neural_api_endpoint(neural_api_socket))
                          .with_timeout(kTopologyRescanTimeout);
  // One attempt, no pause before it: a server that has not bound yet only costs a warning, and
  // the router learns on its first capability call anyway.
  const core::secure_channel::CallResult reply =
      co_await client.call("topology.rescan", boost::json::object{});
  if (reply) {
    log->info("Neural API rescan complete: {} capabilities registered",
              rescanned_capability_count(*reply));
  } else {
    log->warn("Neural API rescan failed (will retry on first capability.call): {}",
              reply.error().message());
  }
}

}  // namespace halvex::cli
