/*
 * Runs the coroutine that turns accepted sockets into served connections. Each round picks a loop,
 * waits for an accept bound to it, asks the connection table for a slot and spawns the serving
 * task with that slot. The table, the client limits and the backoff are made once, before the
 * first accept, and serve the whole run.
 */
#include "servers/api/accept_loop.hpp"

#include "base/asio/event_loops.hpp"
#include "base/asio/strand.hpp"
#include "base/logging.hpp"
#include "core/serving/accept_backoff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvex::api {

namespace asio = boost::asio;

asio::awaitable<void> accept_api_connections(core::ipc::IpcListener listener, RouterHandle router,
                                             ConnectionTask serve, std::string_view log_target) {
  const auto log = base::module_logger(log_target);
  const auto executor = co_await asio::this_coro::executor;
  auto connections = core::serving::OpenConnections::create(kMaxApiConnections);
  const host::ClientWaitLimits limits = host::client_wait_limits_from_env();
  core::serving::AcceptBackoff backoff;
  asio::steady_timer pause(executor);
  for (;;) {
    // The connection's I/O is bound to the loop that will serve it, dealt in turn.
    const auto loop = base::next_loop_or(executor);
    auto accepted = co_await listener.accept(loop);
    if (!accepted) {
      // Cancelled: the server is being stopped.
      if (accepted.error() == boost::asio::error::operation_aborted) co_return;
      log->warn("Failed to accept connection: {}", accepted.error().message());
      pause.expires_after(backoff.next());
      // as_tuple hands the wait's error back as a value, so an aborted pause does not throw from
      // the timer.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.reset();
    core::ipc::IpcStream stream = std::move(*accepted);
    const auto task_executor = asio_support::own_strand(loop);
    auto slot = connections->admit(stream.native_handle(), task_executor,
                                   core::serving::OpenConnections::WhenFull::MakeRoom);
    if (!slot) {
      log->warn("Closing new connection: {} connections are open", connections->count());
      continue;  // the stream closes here
    }
    // Calling `serve` only builds the coroutine; its body starts once spawned. `first_bytes()`
    // must be read here, before the next line moves the slot away.
    auto task = serve(std::move(stream), router, slot->first_bytes(), limits);
    core::serving::spawn_admitted(task_executor, std::move(task), std::move(*slot), log);
  }
}

}  // namespace halvex::api
