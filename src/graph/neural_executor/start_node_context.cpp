/*
 * Connects the capability-based start to a live graph run. The starter builds a fresh set of run
 * operations and a spawner for each node, takes the executor from the coroutine it runs in, and
 * awaits the handler with them. The operations that need the run capture their own copy of the
 * execution context, while the handler sees only plain function objects.
 */
#include "graph/neural_executor/start_node_context.hpp"

#include "graph/neural_executor/launch_command.hpp"
#include "graph/neural_executor/output_forwarding.hpp"
#include "graph/neural_executor/spawner.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace halvex::neural_executor {

namespace asio = boost::asio;

VantleRunContext vantle_run_context(ExecutionContext context) {
  VantleRunContext run;
  run.environment = context.env();
  run.tcp_only = context.tcp_only();
  // The captured context lives in the function object, not in the coroutine frame, so the
  // VantleRunContext must outlive each awaitable obtained from it. The name is a by-value
  // parameter and is therefore kept in the frame.
  run.socket_path_for =
      [context](std::string vantle) -> asio::awaitable<base::Result<std::string>> {
    co_return context.socket_path_for(vantle);
  };
  run.allocate_tcp_port = [context] { return context.allocate_tcp_port(); };
  // The recording itself does not suspend; the coroutine form only meets the required signature.
  // An Asio awaitable starts when it is awaited, so nothing is recorded if the caller drops the
  // result.
  run.record_tcp_port = [context](std::string vantle, std::uint16_t port) -> asio::awaitable<void> {
    context.record_tcp_port(vantle, port);
    co_return;
  };
  run.build_launch_args = [context](std::string vantle, std::string socket_path,
                                    std::string family_id,
                                    VantleCommand& command) -> asio::awaitable<void> {
    // The launch context is derived when this runs, not when the operations are bundled, and thus
    // after the start has recorded its TCP port.
    co_await build_launch_args(command, std::move(vantle), std::move(socket_path),
                               std::move(family_id), launch_context_of(context));
  };
  run.expand_env_references = [](std::string_view text) {
    return expand_env_references(std::string(text));
  };
  run.wait_for_tcp_port = [](std::uint16_t port, std::uint32_t attempts) -> asio::awaitable<bool> {
    // The handler needs a plain yes or no, so the result of the wait is narrowed to bool here.
    co_return static_cast<bool>(co_await wait_for_tcp_port(port, attempts));
  };
  return run;
}

VantleSpawner vantle_spawner(asio::any_io_executor executor) {
  return [executor](const VantleCommand& command,
                    std::string_view vantle_name) -> base::Result<std::uint32_t> {
    auto child = start_vantle_command(command);
    if (!child) return std::move(child).error();
    // The process id must be read before the child is moved into the output forwarding on the next
    // line. The name is copied into a string there, because the view belongs to the caller and
    // need not last as long as the child.
    const auto pid = static_cast<std::uint32_t>(child->pid());
    spawn_vantle_process(executor, std::move(*child), std::string(vantle_name));
    return pid;
  };
}

VantleStarter capability_vantle_starter() {
  // The node arrives by reference and is copied only when the handler is called below, so the
  // caller must keep it alive at least until then. The lambda captures nothing, so its coroutine
  // does not depend on the returned function object staying alive.
  return [](const neural_graph::GraphNode& node,
            ExecutionContext context) -> asio::awaitable<base::Result<boost::json::value>> {
    // A local of this coroutine, which stays suspended while the handler runs; that keeps the
    // reference the handler holds valid to its end.
    VantleRunContext run = vantle_run_context(context);
    auto executor = co_await asio::this_coro::executor;
    co_return co_await start_vantle_by_capability(node, run, vantle_spawner(std::move(executor)));
  };
}

}  // namespace halvex::neural_executor
