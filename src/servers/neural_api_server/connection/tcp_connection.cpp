#include "servers/neural_api_server/connection/tcp_connection.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/connection/handshake_relay.hpp"
#include "servers/neural_api_server/connection/session_loop.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
using core::method_gate::CallerOrigin;

std::shared_ptr<spdlog::logger> tcp_connection_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerConnection);
}

}  // namespace

CallerOrigin origin_of_peer(const asio::ip::address& address) {
  if (address.is_v4()) {
    return address.to_v4().is_loopback() ? CallerOrigin::Loopback : CallerOrigin::Remote;
  }
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return CallerOrigin::Loopback;
  if (v6.is_v4_mapped()) {
    const auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    if (v4.is_loopback()) return CallerOrigin::Loopback;
  }
  return CallerOrigin::Remote;
}

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

bool tcp_enforces_zrqn(const NeuralApiServer& server) {
  return !server.zrqn_optional && core::secure_channel::zrqn_enforced();
}

asio::awaitable<base::Result<void>> run_tcp_connection(ServerHandle server,
                                                       core::ipc::IpcStream stream,
                                                       asio::ip::tcp::endpoint peer) {
  const auto log = tcp_connection_logger();
  const auto origin = origin_of_peer(peer.address());
  BufferedConnection connection(std::move(stream), server->client_limits.reply_write);
  // A failed or late first read only means that no signal came.
  (void)co_await connection.fill_once(server->client_limits.first_bytes);
  const auto signal = parse_kavrel_signal(connection.buffered());
  if (!signal) {
    log->debug("Connection without kavrel signal — protocol negotiation fallback (Wave 113)");
    if (!server->zrqn_optional) co_return base::Result<void>{};
    log->debug("Accepting plain JSON-RPC TCP connection (ZRQN not enforced)");
    auto lines = serve_json_rpc_lines(connection, server, origin);
    co_return co_await std::move(lines);
  }
  connection.consume(2);
  log->debug("kavrel signal: tier={} version={}", to_string(signal->tier), signal->version);

  if (signal->tier != KavrelTier::Clear) {
    if (!co_await validate_mito_tag(connection, *server)) {
      log->warn("TCP Tier 2 mito-tag validation failed — dropping connection");
      co_return base::Result<void>{};
    }
  }
  if (!tcp_enforces_zrqn(*server)) {
    auto lines = serve_json_rpc_lines(connection, server, origin);
    co_return co_await std::move(lines);
  }
  // Under enforcement the signal opens the handshake, never a way around it.
  auto admission = admit_signalled_connection(connection, server, true, origin);
  auto admitted = co_await std::move(admission);
  if (!admitted) co_return admitted.error();
  if (*admitted == Admission::Closed) co_return base::Result<void>{};
  auto serving = serve_after_handshake(connection, server, origin);
  co_return co_await std::move(serving);
}

asio::awaitable<void> serve_tcp_connection(ServerHandle server, core::ipc::IpcStream stream,
                                           asio::ip::tcp::endpoint peer) {
  try {
    auto running = run_tcp_connection(std::move(server), std::move(stream), peer);
    auto outcome = co_await std::move(running);
    if (!outcome) {
      tcp_connection_logger()->error("TCP connection error from {}: {}", peer_text(peer),
                                     outcome.error().message());
    }
  } catch (const std::exception& error) {
    // A bug in one connection must not take the server down with it.
    tcp_connection_logger()->error("TCP connection error from {}: {}", peer_text(peer),
                                   error.what());
  }
}

}  // namespace halvex::neural_api_server
