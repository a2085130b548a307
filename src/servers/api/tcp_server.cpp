// The `api` mode's TCP listener: accepts, bounds the open connections, tells HTTP/2 from
// HTTP/1.1 by the first bytes and serves each connection on a task of its own.

#include "servers/api/transport.hpp"

#include "base/asio/deadline.hpp"
#include "base/asio/event_loops.hpp"
#include "base/asio/strand.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/serving/accept_backoff.hpp"
#include "core/serving/connection_bound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace halvex::api {

namespace asio = boost::asio;
using base::ErrorChain;
using tcp = asio::ip::tcp;

namespace {

// Open connections past this are closed as soon as they are accepted.
constexpr std::size_t kMaxOpenConnections = 4096;
// A connection must send its first bytes within this time.
constexpr std::chrono::seconds kFirstBytesLimit{30};
constexpr std::size_t kFirstRead = 8192;

std::shared_ptr<spdlog::logger> server_logger() {
  return base::module_logger(base::log_targets::kApi);
}

std::shared_ptr<spdlog::logger> connection_logger() {
  return base::module_logger(base::log_targets::kApiTransport);
}

// "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<void> serve_connection(core::ipc::IpcStream stream, RouterHandle router,
                                       std::string peer) {
  // Read until the bytes decide: a client that sends the HTTP/2 preface a few bytes at a time is
  // still an HTTP/2 client.
  std::string first;
  const auto deadline = std::chrono::steady_clock::now() + kFirstBytesLimit;
  while (first.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(first)) {
    const std::size_t start = first.size();
    first.resize(start + kFirstRead);
    auto read = stream.read_some(asio::buffer(first.data() + start, kFirstRead));
    auto bounded = base::with_deadline(std::move(read), deadline);  // g++12 temps
    auto got = co_await std::move(bounded);
    if (!got) {
      connection_logger()->debug("Closing API TCP connection from {}: nothing received within {} s",
                                 peer, kFirstBytesLimit.count());
      co_return;
    }
    if (!*got) {
      connection_logger()->debug("API TCP connection from {} failed: {}", peer,
                                 got->error().message());
      co_return;
    }
    first.resize(start + **got);
    if (**got == 0) co_return;  // closed before sending anything that decides
  }

  base::Result<void> served;
  if (first.starts_with(kHttp2Preface)) {
    auto serving = serve_http2(std::move(stream), std::move(first), std::move(router));
    served = co_await std::move(serving);
  } else {
    auto serving = serve_http1(std::move(stream), std::move(first), std::move(router), true);
    served = co_await std::move(serving);
  }
  if (!served) {
    connection_logger()->warn("Error serving API TCP connection from {}: {}", peer,
                              served.error().message());
  }
}

// The body of a connection task: the slot leaves the count when the task ends.
asio::awaitable<void> run_tracked(asio::awaitable<void> task,
                                  core::serving::OpenConnections::Slot slot) {
  co_await std::move(task);
  (void)slot;
}

void spawn_connection(const asio::any_io_executor& executor, asio::awaitable<void> task,
                      core::serving::OpenConnections::Slot slot) {
  auto tracked = run_tracked(std::move(task), std::move(slot));
  auto done = [](std::exception_ptr failure) {
    // A fault ends only its own connection.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      connection_logger()->error("API TCP connection task failed: {}", error.what());
    } catch (...) {
      connection_logger()->error("API TCP connection task failed with an unknown exception");
    }
  };
  asio::co_spawn(executor, std::move(tracked), std::move(done));
}

}  // namespace

asio::awaitable<base::Result<void>> serve_api_tcp(tcp::endpoint address, RouterHandle router) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(address.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(address, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    co_return ErrorChain::from_io(error).context(
        fmt::format("Failed to bind TCP on {}", endpoint_text(address)));
  }
  // The bound address: the one asked for, with the port the system chose when it was 0.
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  server_logger()->info("API TCP listener bound: {}", endpoint_text(error ? address : bound));

  const auto connections = core::serving::OpenConnections::create(kMaxOpenConnections);
  core::serving::AcceptBackoff backoff;
  for (;;) {
    // The connection's I/O is bound to the loop that will serve it, dealt in turn.
    const auto loop = base::next_loop_or(executor);
    tcp::endpoint peer;
    auto [accept_error, socket] =
        co_await acceptor.async_accept(loop, peer, asio::as_tuple(asio::use_awaitable));
    if (accept_error == asio::error::operation_aborted) {
      co_return ErrorChain::from_io(accept_error).context("API TCP server error");
    }
    if (accept_error) {
      server_logger()->warn("Failed to accept API TCP connection: {}", accept_error.message());
      asio::steady_timer pause(executor, backoff.next());
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.reset();
    core::ipc::IpcStream stream(std::move(socket));
    const auto task_executor = asio_support::own_strand(loop);
    auto slot = connections->admit(stream.native_handle(), task_executor);
    if (!slot) {
      server_logger()->warn("Closing new API TCP connection from {}: connection limit reached ({})",
                            endpoint_text(peer), connections->limit());
      continue;  // the stream closes here
    }
    auto task = serve_connection(std::move(stream), router, endpoint_text(peer));
    spawn_connection(task_executor, std::move(task), std::move(*slot));
  }
}

}  // namespace halvex::api
