/*
 * Turns a graph node that names a capability into a running process and describes the outcome as
 * JSON. The handler resolves the capability to a provider name and that name to an executable,
 * then fills one command in layers: mode, TCP listener, launch profile, family, the node's own
 * variables. The order of the layers decides which value wins, so it must be kept. Once the
 * process is spawned, the handler waits for its socket path or its TCP port, and a wait that runs
 * out still counts as a start.
 */
#include "graph/neural_executor/start_node.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/redact.hpp"
#include "host/default_provider.hpp"
#include "host/family_id.hpp"
#include "types/endpoint.hpp"
#include "types/vantles.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

namespace halvex::neural_executor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// 30 checks with a 100 ms pause after each miss come to about 3 seconds, the figure that the
// warning text below states; change the two together.
constexpr std::uint32_t kSocketWaitAttempts = 30;
// The tries of the run's TCP wait are 100 ms apart, so 300 of them allow about 30 seconds of
// pauses, ten times what a socket path gets.
constexpr std::uint32_t kTcpWaitAttempts = 300;
constexpr std::string_view kEndpointWarning = "Socket not detected within 3 seconds";

// An absent member and one of another JSON type both give none, so a numeric "mode" falls back to
// "server" just as a missing one does. An empty string counts as given: a "family_id" of "" is
// kept and does not start the family discovery.
std::optional<std::string> string_param(const bj::object& params, std::string_view name) {
  if (const bj::value* member = params.if_contains(name); member && member->is_string()) {
    return std::string(member->get_string());
  }
  return std::nullopt;
}

// The first operation of the run a start cannot do without, or none when all are there.
std::optional<std::string_view> missing_launch_service(const VantleRunContext& context,
                                                       const VantleSpawner& spawner) {
  // Calling an empty std::function throws std::bad_function_call, so the handler tests them all
  // here before it uses the first. Only the first gap is named: with the spawner and the socket
  // assignment both absent, the message ends in "no process spawner". An operation that the
  // handler newly calls needs its own test here. The TCP operations are required even when the run
  // uses Unix sockets.
  if (!spawner) return "process spawner";
  if (!context.socket_path_for) return "socket assignment";
  if (!context.allocate_tcp_port) return "TCP port allocation";
  if (!context.record_tcp_port) return "TCP port record";
  if (!context.build_launch_args) return "launch profiles";
  if (!context.expand_env_references) return "environment expansion";
  if (!context.wait_for_tcp_port) return "TCP endpoint wait";
  return std::nullopt;
}

// stat follows links, so a link whose target is gone counts as absent, and so does a path that
// cannot be examined for another reason. The kind of file is not looked at.
bool exists_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Result objects are written with their members in ascending order of their names; each shape
// below inserts them in that order.
bj::value not_started(std::string_view capability, std::string error,
                      std::optional<std::string_view> vantle) {
  bj::object out;
  out["capability"] = capability;
  out["error"] = std::move(error);
  out["started"] = false;
  // A JSON object keeps its members in insertion order, so this one goes in last to keep the names
  // ascending. It is left out when no provider was found, as there is no name to report then.
  if (vantle) out["vantle"] = *vantle;
  return out;
}

}  // namespace

// The path is taken by value because the coroutine outlives the expression that calls it and keeps
// the copy in its own frame. Each miss is followed by a pause, the last one too, so 30 misses take
// 30 × 100 ms = 3 seconds before false comes back. With 0 attempts the result is false without a
// look at the path.
boost::asio::awaitable<bool> wait_for_socket_path(fs::path path, std::uint32_t attempts) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (exists_following_links(path)) {
      base::module_logger(base::log_targets::kCapabilityHandlersVantleStart)
          ->debug("   Socket available after {}00ms", attempt);
      co_return true;
    }
    // The timer has to be set anew in each round, since waiting on one that has already expired
    // completes at once. The wait suspends only this coroutine and leaves the thread to other
    // work. If the wait is cancelled, the co_await throws, so the caller sees an exception and not
    // false.
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

// The node and the spawner are held by value in the coroutine frame, but the context is a
// reference: the caller must keep it alive until the awaitable has finished.
boost::asio::awaitable<base::Result<bj::value>> start_vantle_by_capability(
    neural_graph::GraphNode node, VantleRunContext& context, VantleSpawner spawner) {
  const auto log = base::module_logger(base::log_targets::kCapabilityHandlersVantleStart);
  log->info("🚀 Starting vantle via capability-based discovery");

  // The first test guards the second, so a node without a vantle section and one whose section
  // names no capability give the same error.
  if (!node.vantle || !node.vantle->by_capability) {
    co_return base::ErrorChain::because("Missing vantle.by_capability");
  }
  if (!node.operation) co_return base::ErrorChain::because("Missing operation");
  const std::string capability = *node.vantle->by_capability;
  const neural_graph::Operation& operation = *node.operation;

  const std::string mode = string_param(operation.params, "mode").value_or("server");
  std::string family_id;
  if (auto given = string_param(operation.params, "family_id")) {
    family_id = std::move(*given);
  } else {
    // Reached only when the node gives no text "family_id". A given one is used as written,
    // because this handler expands references in the environment values alone.
    family_id = host::discover_family_id();
  }
  log->debug("   Capability: {}", capability);
  log->debug("   Mode: {}", mode);
  log->debug("   Family ID: {}", family_id);

  const auto provider = host::default_provider_for_capability(capability);
  if (!provider) {
    log->warn("Unknown capability '{}', skipping", capability);
    co_return not_started(capability, fmt::format("Unknown capability: {}", capability),
                          std::nullopt);
  }
  const std::string vantle(*provider);

  auto binary = discover_binary_for_run(vantle, context.environment);
  if (!binary) {
    log->warn("   Binary discovery failed for {}: {}", vantle, binary.error().message());
    co_return not_started(capability, fmt::format("Binary not found: {}", binary.error().message()),
                          vantle);
  }
  // A file name need not be valid UTF-8, so this converted text serves the log only. The command
  // gets the original path, which still names the file when the conversion had to replace bytes.
  const std::string binary_text = base::utf8_lossy(binary->native());
  log->info("   Discovered: {} → {}", vantle, binary_text);

  // Without a way to start the process nothing of the run is touched: no socket is assigned and
  // no port drawn for a start that cannot happen, and the node fails rather than reporting one.
  if (auto missing = missing_launch_service(context, spawner)) {
    const std::string message =
        fmt::format("Cannot start vantle {}: the run provides no {}", vantle, *missing);
    log->error("   {}", message);
    co_return base::ErrorChain::because(message);
  }

  std::string socket_vantle = vantle;
  // Asked for in a TCP-only run as well, because the path is also handed to the launch profile and
  // reported as "socket" in the result.
  auto assigned = co_await context.socket_path_for(std::move(socket_vantle));
  if (!assigned) {
    log->warn("   {}", assigned.error().message());
    co_return not_started(capability, assigned.error().message(), vantle);
  }
  const std::string socket_path = std::move(*assigned);

  VantleCommand command;
  command.program = *binary;
  // The mode goes in before the TCP listener and the launch profile get hold of the command, which
  // makes it the first argument.
  command.args.push_back(mode);

  // Besides holding the port, this tells the later steps which transport is in use: when it is set
  // they wait for the port and report it, when it is empty they wait for the socket path and
  // report a null port.
  std::optional<std::uint16_t> tcp_port;
  if (context.tcp_only) {
    const std::uint16_t port = context.allocate_tcp_port();
    tcp_port = port;
    add_tcp_listen(command, port);
    log->info("   📡 TCP-only cascade: {} will bind TCP :{}", vantle, port);
    // Before the launch arguments: the profile's listen flag reads the recorded port.
    std::string port_vantle = vantle;
    co_await context.record_tcp_port(std::move(port_vantle), port);
  }

  {
    // The callee gets copies of its own because the originals are needed again for the log and the
    // result. The command goes by reference and is filled in place, so it has to stay alive until
    // this co_await returns.
    std::string profile_vantle = vantle;
    std::string profile_socket = socket_path;
    std::string profile_family = family_id;
    co_await context.build_launch_args(std::move(profile_vantle), std::move(profile_socket),
                                       std::move(profile_family), command);
  }

  // After the profile, so the run's family wins over a profile default.
  command.env["FAMILY_ID"] = family_id;
  // Read from halvex's own process environment, not from the run's variables; unset and empty are
  // treated alike. Set here, it replaces a value from the launch profile, and the node's variables
  // below can still replace it.
  if (const char* key_log = std::getenv("SSLKEYLOGFILE"); key_log && *key_log) {
    command.env["SSLKEYLOGFILE"] = key_log;
    // The file receives session secrets; where it is stays out of the log.
    log->info("   🔐 Passing SSLKEYLOGFILE to vantle: {}", "***");
  }

  log->info("   Starting: {} {} (socket: {})", vantle, mode, socket_path);

  if (operation.environment) {
    log->info("   🔧 Passing {} environment variables to vantle", operation.environment->size());
    // Applied last: the node's own variables override everything set before.
    for (const auto& [name, value] : *operation.environment) {
      std::string expanded = context.expand_env_references(value);
      // A value taken from a secret is as secret as the variable it came from.
      const bool masked = core::ipc::names_a_secret(name) || core::ipc::refers_to_a_secret(value);
      log->info("   Setting env: {}={}", name,
                masked ? core::ipc::kMasked : std::string_view(expanded));
      // Moved only after the log line, which looks at the same string without copying it.
      command.env[name] = std::move(expanded);
    }
  }

  // From here on a process may exist, so the command must be complete: nothing added to it later
  // would reach the child.
  auto pid = spawner(command, vantle);
  if (!pid) {
    log->error("   Failed to spawn process: {}", pid.error().message());
    co_return not_started(capability, fmt::format("Failed to spawn: {}", pid.error().message()),
                          vantle);
  }
  log->info("   Process started: PID {}", *pid);

  // The process is already running, so the outcome of the wait does not turn the start into a
  // failure: "started" stays true and "socket_confirmed" carries the answer.
  bool confirmed = false;
  if (tcp_port) {
    confirmed = co_await context.wait_for_tcp_port(*tcp_port, kTcpWaitAttempts);
  } else {
    fs::path wait_path(socket_path);
    confirmed = co_await wait_for_socket_path(std::move(wait_path), kSocketWaitAttempts);
  }

  bj::object out;
  out["capability"] = capability;
  out["family_id"] = family_id;
  out["mode"] = mode;
  out["pid"] = *pid;
  out["socket"] = socket_path;
  out["socket_confirmed"] = confirmed;
  out["started"] = true;
  // "vantle" is added separately in each of the two endings, because a confirmed result must first
  // take "tcp_port", which sorts before it.
  if (!confirmed) {
    log->warn("   ⚠️  Endpoint not available after timeout: {}", socket_path);
    out["vantle"] = vantle;
    out["warning"] = kEndpointWarning;
    co_return bj::value(std::move(out));
  }

  // Serves the log lines only; the result carries the socket path and the port as members of their
  // own.
  const std::string endpoint =
      tcp_port ? types::tcp_endpoint_uri("127.0.0.1", *tcp_port) : socket_path;
  log->info("   ✅ Endpoint available: {}", endpoint);
  if (!node.capabilities.empty()) {
    log->info("   📝 Registering {} capabilities...", node.capabilities.size());
    for (const auto& provided : node.capabilities) {
      log->info("      - {} → {} @ {}", provided, vantle, endpoint);
    }
  }
  if (tcp_port) {
    out["tcp_port"] = *tcp_port;
  } else {
    // Written as an explicit null so that a confirmed result has the same members for both
    // transports.
    out["tcp_port"] = nullptr;
  }
  out["vantle"] = vantle;
  co_return bj::value(std::move(out));
}

}  // namespace halvex::neural_executor
