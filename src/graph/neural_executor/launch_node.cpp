#include "graph/neural_executor/launch_node.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "graph/neural_executor/output_forwarding.hpp"
#include "graph/neural_executor/spawner.hpp"
#include "host/neural_api_socket.hpp"
#include "routing/neural_router/post_spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <optional>
#include <string>
#include <utility>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::shared_ptr<spdlog::logger> launch_node_logger() {
  return base::module_logger(base::log_targets::kExecutorNodeHandlers);
}

std::optional<std::string> text_param(const neural_graph::GraphNode& node, std::string_view key) {
  const bj::value* value = node.lookup_param(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Stops a child that never came up: SIGTERM, a grace period, then SIGKILL. The child is reaped
// before this returns, so nothing of it is left once the node has failed.
asio::awaitable<void> stop_child(host::ChildProcess& child, const std::string& vantle_name) {
  launch_node_logger()->warn("   ⚠️ Stopping {} (pid: {}): it did not come up", vantle_name,
                             child.pid());
  if (!child.send_signal(SIGTERM)) co_return;
  auto ended = co_await base::with_deadline(await_child_exit(child), kLaunchStopGrace);
  if (ended) co_return;
  child.send_signal(SIGKILL);
  co_await await_child_exit(child);
}

}  // namespace

asio::awaitable<base::Result<bj::value>> execute_vantle_launch_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context) {
  co_return co_await launch_vantle(node, context, kSpawnWaitAttempts);
}

asio::awaitable<base::Result<bj::value>> launch_vantle(const neural_graph::GraphNode& node,
                                                       const ExecutionContext& context,
                                                       std::uint32_t wait_attempts) {
  const auto vantle_name = text_param(node, "vantle_name");
  if (!vantle_name)
    co_return base::ErrorChain::because("vantle.launch requires 'vantle_name' config");
  // Before anything of the run is touched: a name the gate's own names reserve would be given
  // the server's own socket (or one passed over as a gate's), waited on and reported launched
  // while nothing of it serves.
  if (auto reserved = host::reserved_vantle_name_problem(*vantle_name)) {
    co_return base::ErrorChain::because(std::move(*reserved));
  }
  const std::string mode = text_param(node, "mode").value_or("serve");

  auto assigned = context.socket_path_for(*vantle_name);
  if (!assigned) co_return std::move(assigned).error();
  const std::string socket_path = std::move(*assigned);
  launch_node_logger()->info("🚀 Launching vantle: {} at {}", *vantle_name, socket_path);

  auto spawned = co_await spawn_vantle(*vantle_name, mode, context, node);
  if (!spawned) co_return std::move(spawned.error());
  host::ChildProcess& child = spawned->child;
  const auto tcp_port = spawned->tcp_port;

  // The vantle's output is read from the start: one that writes much before it serves would
  // otherwise block on a full pipe and never come up.
  const auto executor = co_await asio::this_coro::executor;
  using base::log_targets::kExecutorVantleSpawner;
  if (child.has_stdout()) {
    asio::co_spawn(executor,
                   forward_output_lines(child.take_stdout(), *vantle_name, kExecutorVantleSpawner,
                                        spdlog::level::info),
                   asio::detached);
  }
  if (child.has_stderr()) {
    asio::co_spawn(executor,
                   forward_output_lines(child.take_stderr(), *vantle_name, kExecutorVantleSpawner,
                                        spdlog::level::warn),
                   asio::detached);
  }

  // Two plain awaits: g++12 mishandles the result of a co_await inside a conditional operator.
  base::Result<void> ready;
  if (tcp_port) {
    ready = co_await wait_for_tcp_port(*tcp_port, wait_attempts);
  } else {
    ready = co_await wait_for_socket(socket_path, wait_attempts);
  }
  if (!ready) {
    co_await stop_child(child, *vantle_name);
    co_return std::move(ready.error());
  }

  const pid_t pid = child.pid() > 0 ? child.pid() : 0;
  // From here the vantle runs on; its exit is watched and logged.
  spawn_vantle_process(executor, std::move(child), *vantle_name);

  if (const auto& router = context.router()) {
    co_await neural_router::register_after_spawn(*router, *vantle_name, socket_path, tcp_port);
  }

  launch_node_logger()->info("✅ Vantle {} launched successfully (pid: {})", *vantle_name, pid);
  bj::object output;
  output["binary"] = base::utf8_lossy(spawned->binary.native());
  output["socket"] = socket_path;
  output["status"] = "running";
  if (tcp_port) {
    output["tcp_port"] = *tcp_port;
  } else {
    output["tcp_port"] = nullptr;
  }
  output["vantle"] = *vantle_name;
  co_return bj::value(std::move(output));
}

}  // namespace halvex::neural_executor
