// The `api` mode's TCP listener: accepts, bounds the open connections, tells HTTP/2 from
// HTTP/1.1 by the first bytes and serves each connection on a task of its own.

#include "servers/api/tcp_server.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "servers/api/accept_loop.hpp"
#include "servers/api/first_bytes.hpp"
#include "servers/api/http1.hpp"
#include "servers/api/http2.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <utility>

namespace halvex::api {

namespace asio = boost::asio;
using base::ErrorChain;
using tcp = asio::ip::tcp;

namespace {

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

// The peer's address for log lines.
std::string peer_text(core::ipc::IpcStream& stream) {
  boost::system::error_code error;
  const tcp::socket* socket = stream.tcp_socket();
  if (socket == nullptr) return "?";
  const tcp::endpoint peer = socket->remote_endpoint(error);
  return error ? std::string("?") : endpoint_text(peer);
}

asio::awaitable<void> serve_connection(core::ipc::IpcStream stream, RouterHandle router,
                                       core::serving::OpenConnections::FirstBytes first_bytes,
                                       host::ClientWaitLimits limits) {
  const std::string peer = peer_text(stream);
  // Read until the bytes decide: a client that sends the HTTP/2 preface a few bytes at a time is
  // still an HTTP/2 client.
  std::string first;
  const auto deadline = std::chrono::steady_clock::now() + limits.first_bytes;
  while (tcp_protocol(first) == ConnectionProtocol::Undecided) {
    const std::size_t start = first.size();
    first.resize(start + kFirstRead);
    auto read = stream.read_some(asio::buffer(first.data() + start, kFirstRead));
    auto bounded = base::with_deadline(std::move(read), deadline);  // g++12 temps
    auto got = co_await std::move(bounded);
    if (!got) {
      connection_logger()->debug("Closing API TCP connection from {}: nothing received within {} s",
                                 peer, std::chrono::duration<double>(limits.first_bytes).count());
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
  first_bytes.arrived();

  base::Result<void> served;
  if (tcp_protocol(first) == ConnectionProtocol::Http2) {
    auto serving = serve_http2(std::move(stream), std::move(first), std::move(router), limits);
    served = co_await std::move(serving);
  } else {
    auto serving =
        serve_http1(std::move(stream), std::move(first), std::move(router), true, limits);
    served = co_await std::move(serving);
  }
  if (!served) {
    connection_logger()->warn("Error serving API TCP connection from {}: {}", peer,
                              served.error().message());
  }
}

}  // namespace

asio::awaitable<base::Result<void>> serve_api_tcp(tcp::endpoint address, RouterHandle router) {
  const auto executor = co_await asio::this_coro::executor;
  auto listener = core::ipc::IpcListener::bind_tcp(executor, address);
  if (!listener) {
    co_return ErrorChain::from_io(listener.error())
        .context(fmt::format("Failed to bind TCP on {}", endpoint_text(address)));
  }
  // The bound address: the one asked for, with the port the system chose when it was 0.
  const tcp::endpoint bound = listener->tcp_local_endpoint().value_or(address);
  server_logger()->info("API TCP listener bound: {}", endpoint_text(bound));

  // Accepts until the task is cancelled, which is the only way this loop ends.
  auto accepting = accept_api_connections(std::move(*listener), std::move(router),
                                          &serve_connection, base::log_targets::kApi);
  co_await std::move(accepting);
  co_return ErrorChain::from_io(asio::error::operation_aborted).context("API TCP server error");
}

}  // namespace halvex::api
