#include "vantle_sdk/health_service.hpp"

#include "base/asio/deadline.hpp"
#include "base/asio/strand.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "vantle_sdk/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace halvex::vantle_sdk {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> service_logger() {
  return base::module_logger(base::log_targets::kVantleSdkHealthService);
}

}  // namespace

HealthRpc::Reply health_reply(const HealthRpc::Call& call, ConnectionContext context,
                              Clock::time_point now) {
  switch (call.index()) {
    case 0: {
      const auto elapsed =
          now > context.started
              ? std::chrono::duration_cast<std::chrono::seconds>(now - context.started).count()
              : 0;
      return HealthCheckReply{true, fmt::format("{} healthy", context.name),
                              static_cast<std::uint64_t>(elapsed)};
    }
    case 1:
      return HealthMetricsReply{true, 0.0F, 0, 0, 0, 0, 0};
    default:
      return VersionReply{
          std::string(kHealthServiceVersion), std::nullopt, std::nullopt, {"jsonrpc", "tarpc"}};
  }
}

asio::awaitable<void> execute_health_request(InFlightRequest request, ConnectionContext context,
                                             ReplyQueue& queue) {
  const auto now = Clock::now();
  if (request.aborted || request.deadline <= now) {
    service_logger()->debug("tarpc request {} ({}) aborted before it ran; no reply",
                            request.request.id,
                            HealthRpc::kRequestNames[request.request.call.index()]);
    co_return;
  }
  BinaryResponse<HealthRpc::Reply> response{
      request.request.id, health_reply(request.request.call, std::move(context), now)};
  queue.push(encode_response<HealthRpc>(response));
}

namespace {

// "30", "0.5": a limit in seconds for a log line.
double seconds_of(std::chrono::milliseconds limit) {
  return std::chrono::duration<double>(limit).count();
}

}  // namespace

asio::awaitable<void> serve_tarpc_connection(core::ipc::IpcStream stream, ConnectionContext context,
                                             std::string already_read,
                                             host::ClientWaitLimits limits) {
  auto log = service_logger();
  FrameReader frames(std::move(already_read));
  ReplyQueue queue;
  for (;;) {
    // Each frame, the first one too, must come whole in time: a peer that connects and never
    // asks, or sends a frame a byte at a time, would otherwise hold its place for as long as it
    // likes.
    auto reading = frames.next(stream);  // g++12 temps
    auto next = co_await base::with_deadline(std::move(reading), limits.tarpc_frame);
    if (!next) {
      log->warn("tarpc connection failed: no request within {} s", seconds_of(limits.tarpc_frame));
      break;
    }
    auto frame = std::move(*next);
    if (!frame) {
      log->warn("tarpc connection failed: {}", frame.error().full());
      break;
    }
    if (!*frame) break;  // the peer closed between frames
    auto message = decode_client_message<HealthRpc>(**frame);
    if (!message) {
      log->warn("tarpc connection failed: {}", message.error().full());
      break;
    }
    // Requests run to completion before the next frame is read, so a Cancel can only name a
    // request that is no longer in progress: nothing to abort.
    if (const auto* cancel = std::get_if<CancelRequest>(&*message)) {
      log->debug("tarpc cancel for request {} that is not in progress", cancel->request_id);
      continue;
    }
    auto& request = std::get<0>(*message);
    const auto received = Clock::now();
    auto deadline = deadline_from(request.context.deadline, received);
    if (!deadline) {
      log->warn("tarpc connection failed: {}", deadline.error().full());
      break;
    }
    InFlightRequest in_flight{std::move(request), *deadline, false};
    co_await execute_health_request(std::move(in_flight), context, queue);
    bool written = true;
    for (auto& reply : queue.drain()) {
      // A peer that does not read its replies is let go once one of them has waited this long.
      auto writing = write_frame(stream, reply);  // g++12 temps
      auto sent = co_await base::with_deadline(std::move(writing), limits.reply_write);
      if (!sent) {
        log->warn("tarpc connection failed: reply not taken within {} s",
                  seconds_of(limits.reply_write));
        written = false;
        break;
      }
      if (!*sent) {
        log->warn("tarpc connection failed: {}", sent->error().full());
        written = false;
        break;
      }
    }
    if (!written) break;
  }
  stream.close();
}

asio::awaitable<void> serve_tarpc_listener(core::ipc::IpcListener listener,
                                           ConnectionContext context, std::size_t max_connections,
                                           host::ClientWaitLimits limits) {
  auto log = service_logger();
  auto executor = co_await asio::this_coro::executor;
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  auto backoff = std::chrono::milliseconds(10);
  asio::steady_timer pause(executor);
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) {
      if (accepted.error() == asio::error::operation_aborted) co_return;
      // A failing accept (out of descriptors, say) must not spin.
      log->warn("tarpc accept failed: {}; retrying in {} ms", accepted.error().message(),
                backoff.count());
      pause.expires_after(backoff);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(10);
    if (open->load() >= max_connections) {
      log->warn("{} tarpc connections open; refusing another", open->load());
      continue;  // the stream closes as it goes out of scope
    }
    ++*open;
    asio::co_spawn(asio_support::own_strand(executor),
                   serve_tarpc_connection(std::move(*accepted), context, {}, limits),
                   [open, log](std::exception_ptr failure) {
                     --*open;
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log->error("tarpc connection task failed: {}", e.what());
                     }
                   });
  }
}

asio::awaitable<base::Result<core::ipc::IpcListener>> prepare_tarpc_socket(
    std::filesystem::path socket_path) {
  // The directory is the Neural API socket's, which someone chose: it is never made here, so a
  // server whose socket directory is missing fails to start instead of finding it made by its
  // sidecar. The bind replaces only a socket that refuses connections: a live server at the
  // path, or a file that is not a socket, is never removed.
  auto bound = co_await core::ipc::IpcListener::bind(socket_path);
  if (!bound) {
    const core::ipc::BindError& error = bound.error();
    auto cause = base::ErrorChain::from_io(error.error, error.message());
    // A live server at the path was never a stale socket: its address is simply in use.
    if (error.kind != core::ipc::BindError::Kind::NotASocket) {
      co_return std::move(cause).context(
          fmt::format("Failed to listen on tarpc socket: {}", socket_path.string()));
    }
    co_return std::move(cause).context(
        fmt::format("Failed to remove stale socket: {}", socket_path.string()));
  }
  service_logger()->info("tarpc socket path prepared socket={}", socket_path.string());
  co_return std::move(*bound);
}

asio::awaitable<base::Result<void>> serve_tarpc_health(std::filesystem::path socket_path,
                                                       ConnectionContext context) {
  std::filesystem::path path = socket_path;
  auto listener = co_await prepare_tarpc_socket(std::move(path));
  if (!listener) co_return std::move(listener.error());
  service_logger()->info("tarpc HealthRpc server listening socket={}", socket_path.string());
  // The socket goes with the sidecar, unless another server's has taken the path meanwhile.
  const core::ipc::SocketFileRemover removes_socket(listener->socket_file());
  co_await serve_tarpc_listener(std::move(*listener), std::move(context), kMaxTarpcConnections,
                                host::client_wait_limits_from_env());
  co_return base::Result<void>{};
}

}  // namespace halvex::vantle_sdk
