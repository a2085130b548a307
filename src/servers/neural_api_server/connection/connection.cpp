#include "servers/neural_api_server/connection/connection.hpp"

#include "base/asio/event_loops.hpp"
#include "base/counted_apart.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "servers/neural_api_server/connection/handshake_relay.hpp"
#include "servers/neural_api_server/connection/security_ops.hpp"
#include "servers/neural_api_server/connection/session_loop.hpp"
#include "servers/neural_api_server/dispatch/message.hpp"
#include "types/jsonrpc.hpp"
#include "vantle_sdk/health_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
using core::method_gate::CallerOrigin;

std::shared_ptr<spdlog::logger> connection_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerConnection);
}

constexpr std::string_view kProtocolsHeader = "PROTOCOLS: ";

std::string_view protocol_name(WireProtocol protocol) {
  return protocol == WireProtocol::Tarpc ? "tarpc" : "jsonrpc";
}

}  // namespace

std::string_view to_string(KavrelTier tier) {
  switch (tier) {
    case KavrelTier::Clear:
      return "Clear";
    case KavrelTier::Mito:
      return "Mito";
    case KavrelTier::Nuclear:
      return "Nuclear";
  }
  return "Clear";
}

std::optional<KavrelSignal> parse_kavrel_signal(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  if (first < 0xEC || first > 0xEE) return std::nullopt;
  return KavrelSignal{static_cast<KavrelTier>(first - 0xEC), static_cast<std::uint8_t>(bytes[1])};
}

namespace {

// Makes the reply's line and writes what the socket takes of it now, without waiting: the bytes
// left to write (none when the socket took the whole line).
base::Result<std::string> write_reply_at_once(BufferedConnection& connection,
                                              const json::Relayed& reply) {
  // The line is made in the thread's own buffer, which nothing else uses while it is written
  // here; only what the socket did not take is copied out, to wait for room.
  thread_local std::string line;
  constexpr std::size_t kKeptBytes = 64 * 1024;
  line.clear();
  reply.write_sorted(line);
  line.push_back('\n');
  const auto at_once = connection.write_at_once(line);
  std::string rest;
  if (at_once && *at_once < line.size()) rest.assign(line, *at_once);
  if (line.capacity() > kKeptBytes) std::string().swap(line);
  if (!at_once) return at_once.error();
  return rest;
}

}  // namespace

asio::awaitable<base::Result<void>> write_reply_line(BufferedConnection& connection,
                                                     const json::Relayed& reply) {
  // Most replies fit in the socket's buffer: written here, with no wait to set up.
  auto rest = write_reply_at_once(connection, reply);
  if (!rest) co_return rest.error();
  if (rest->empty()) co_return base::Result<void>{};
  co_return co_await connection.write_waiting(*rest);
}

boost::json::value oversized_line_reply() {
  types::JsonRpcResponse response;
  response.error = types::JsonRpcError{
      -32700, fmt::format("Parse error: request line exceeds {} bytes", kMaxConnectionLineBytes),
      std::nullopt};
  return response.to_json_value();
}

namespace {

// How one stretch of a connection's lines ended: with the connection's own end, or with the loop
// it moves to for the next stretch.
struct Stretch {
  base::Result<void> end;
  std::optional<std::size_t> next_loop;
};

// The lines of one connection, served on the loop this runs on until the connection ends or the
// runtime asks it to move. A move is made only between two requests, when nothing waits on the
// stream and the next request's bytes, if some came already, are in the connection's buffer.
// `seen` is the connection's mark for the runtime's count of connections served, kept across
// stretches.
asio::awaitable<Stretch> serve_lines_here(BufferedConnection& connection, ServerHandle server,
                                          CallerOrigin origin, std::uint64_t& seen) {
  base::EventLoops* loops = nullptr;
  if (base::is_this_loop(co_await asio::this_coro::executor)) loops = base::installed_event_loops();
  // Each call copies the server's handle from stage to stage: counted apart, those copies stay
  // on this loop's cache instead of sharing one count with every other loop's calls.
  server = base::counted_apart(std::move(server));
  // However the stretch ends (a move, the connection's end, a fault), what the connection holds
  // on this loop is let go of here: the task's frame destroys the rest on the task's own thread.
  struct LetGo {
    BufferedConnection& connection;
    ~LetGo() { connection.leave_loop(); }
  } const let_go{connection};
  for (;;) {
    auto line = co_await connection.read_line(server->plain_line_idle_limit);
    if (!line) {
      // A line past the limit cannot be told from the next one without reading all of it: the
      // client learns why, and the connection ends.
      if (line.error().kind == ReadEnd::Kind::TooLong) {
        const auto refusal = oversized_line_reply();
        co_return Stretch{co_await write_reply_line(connection, refusal), std::nullopt};
      }
      co_return Stretch{base::Result<void>{}, std::nullopt};
    }
    auto handled = handle_message(server, std::move(*line), origin, connection.caller_link());
    auto reply = co_await std::move(handled);
    if (reply) {
      // write_reply_line, in this frame: most replies are written at once, with no wait.
      auto rest = write_reply_at_once(connection, *reply);
      if (!rest) co_return Stretch{rest.error(), std::nullopt};
      if (!rest->empty()) {
        auto written = co_await connection.write_waiting(*rest);
        if (!written) co_return Stretch{written.error(), std::nullopt};
      }
    }
    if (loops == nullptr) continue;
    loops->note_served(seen);
    if (const auto next = loops->loop_to_move_to()) {
      connection.move_to(loops->at(*next));
      co_return Stretch{base::Result<void>{}, next};
    }
  }
}

}  // namespace

asio::awaitable<base::Result<void>> serve_json_rpc_lines(BufferedConnection& connection,
                                                         ServerHandle server, CallerOrigin origin) {
  // The first stretch runs on the connection's own task; each later one is a task on the loop
  // it moved to, awaited here. The connection itself stays in its task's frame, so its stream
  // is still closed on the task's own executor, where shutdown looks for it.
  std::uint64_t seen = 0;
  auto first = serve_lines_here(connection, server, origin, seen);
  Stretch stretch = co_await std::move(first);
  while (stretch.next_loop) {
    auto& loop = base::installed_event_loops()->at(*stretch.next_loop);
    stretch = co_await asio::co_spawn(loop, serve_lines_here(connection, server, origin, seen),
                                      asio::use_awaitable);
  }
  co_return std::move(stretch.end);
}

asio::awaitable<bool> validate_mito_tag(BufferedConnection& connection,
                                        const NeuralApiServer& server) {
  const auto log = connection_logger();
  const std::optional<std::chrono::nanoseconds> limit = kMitoTagReadLimit;
  auto tag = co_await connection.read_exact(32, limit);
  if (!tag) {
    log->warn("Failed to read mito-tag from Tier 2 connection: {}", tag.error().message());
    co_return false;
  }
  // The tag authenticates the client, so its value stays out of the log.
  log->debug("Mito-tag received, requesting decode");
  std::string text = mito_tag_text(std::span<const std::uint8_t, 32>(tag->data(), 32));
  auto decoding = decode_mito_tag(server.capability_handlers, std::move(text));
  const auto verdict = co_await std::move(decoding);
  switch (verdict.kind) {
    case MitoTagVerdict::Kind::Accepted:
      log->debug("Mito-tag validated successfully");
      co_return true;
    case MitoTagVerdict::Kind::Rejected:
      log->warn("Mito-tag validation failed — tag rejected by ferrox");
      co_return false;
    case MitoTagVerdict::Kind::Unavailable:
      log->warn("decode_mito_tag capability unavailable ({}) — tag cannot be checked, refusing",
                verdict.reason);
      co_return false;
  }
  co_return false;
}

std::vector<WireProtocol> collect_offered_protocols(std::string_view list) {
  std::vector<WireProtocol> offered;
  for (;;) {
    const auto comma = list.find(',');
    if (auto protocol = parse_rpc_protocol(list.substr(0, comma))) offered.push_back(*protocol);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return offered;
}

asio::awaitable<base::Result<NegotiationOutcome>> negotiate_protocol(
    BufferedConnection& connection) {
  const auto log = connection_logger();
  auto line = co_await connection.read_line(kPlainLineIdleLimit);
  if (!line) {
    if (line.error().kind == ReadEnd::Kind::TooLong) {
      co_return NegotiationOutcome{
          NegotiationOutcome::Kind::LineTooLong, WireProtocol::JsonRpc, {}};
    }
    co_return NegotiationOutcome{NegotiationOutcome::Kind::NoHeader, WireProtocol::JsonRpc, {}};
  }
  const auto trimmed = base::trim_unicode_white_space(*line);
  if (!trimmed.starts_with(kProtocolsHeader)) {
    log->debug("No G65 negotiation header — fallback to JSON-RPC");
    co_return NegotiationOutcome{NegotiationOutcome::Kind::FirstLine, WireProtocol::JsonRpc,
                                 std::move(*line)};
  }
  const auto offered = collect_offered_protocols(trimmed.substr(kProtocolsHeader.size()));
  WireProtocol chosen = WireProtocol::JsonRpc;
  if (offered.empty()) {
    log->debug("G65: no recognized protocols in client request, defaulting to JSON-RPC");
  } else {
    chosen = offered.front();
  }
  const std::string answer = fmt::format("PROTOCOL: {}\n", protocol_name(chosen));
  auto written = co_await connection.write_all(answer);
  if (!written) co_return std::move(written.error()).context("Failed to write G65 response");
  if (!offered.empty()) log->info("G65 protocol negotiated protocol={}", protocol_name(chosen));
  co_return NegotiationOutcome{NegotiationOutcome::Kind::Negotiated, chosen, {}};
}

namespace {

// A connection without the signal that is not required to complete the handshake.
asio::awaitable<base::Result<void>> serve_unsignalled(BufferedConnection& connection,
                                                      ServerHandle server) {
  const auto log = connection_logger();
  log->debug("Accepting plain connection (ZRQN not enforced) — trying G65 negotiation");
  auto negotiated = co_await negotiate_protocol(connection);
  if (!negotiated) co_return negotiated.error();
  switch (negotiated->kind) {
    case NegotiationOutcome::Kind::NoHeader:
      co_return base::Result<void>{};
    case NegotiationOutcome::Kind::LineTooLong: {
      const auto refusal = oversized_line_reply();
      co_return co_await write_reply_line(connection, refusal);
    }
    case NegotiationOutcome::Kind::FirstLine: {
      auto handled = handle_message(server, std::move(negotiated->first_line),
                                    CallerOrigin::Loopback, connection.caller_link());
      auto reply = co_await std::move(handled);
      if (reply) {
        auto written = co_await write_reply_line(connection, *reply);
        if (!written) co_return written.error();
      }
      auto lines = serve_json_rpc_lines(connection, server, CallerOrigin::Loopback);
      co_return co_await std::move(lines);
    }
    case NegotiationOutcome::Kind::Negotiated:
      break;
  }
  if (negotiated->protocol == WireProtocol::JsonRpc) {
    auto lines = serve_json_rpc_lines(connection, server, CallerOrigin::Loopback);
    co_return co_await std::move(lines);
  }
  // The binary RPC reads its frames itself, starting with whatever the buffer already holds.
  std::string already_read = connection.take_buffered();
  auto serving = vantle_sdk::serve_tarpc_connection(connection.take_stream(),
                                                    vantle_sdk::ConnectionContext::make(),
                                                    std::move(already_read), server->client_limits);
  co_await std::move(serving);
  log->info("G65 tarpc connection closed");
  co_return base::Result<void>{};
}

}  // namespace

asio::awaitable<base::Result<void>> handle_connection(ServerHandle server,
                                                      core::ipc::IpcStream stream,
                                                      bool enforce_zrqn) {
  const auto log = connection_logger();
  BufferedConnection connection(std::move(stream), server->client_limits.reply_write);
  // A failed or late first read only means that no signal came.
  (void)co_await connection.fill_once(server->client_limits.first_bytes);
  const auto signal = parse_kavrel_signal(connection.buffered());
  if (!signal) {
    log->debug("Connection without kavrel signal — protocol negotiation fallback (Wave 113)");
    if (enforce_zrqn) co_return base::Result<void>{};
    auto serving = serve_unsignalled(connection, server);
    co_return co_await std::move(serving);
  }
  connection.consume(2);
  log->debug("kavrel signal: tier={} version={}", to_string(signal->tier), signal->version);

  if (signal->tier != KavrelTier::Clear) {
    if (!co_await validate_mito_tag(connection, *server)) {
      log->warn("Tier 2 mito-tag validation failed — dropping connection");
      co_return base::Result<void>{};
    }
  }
  auto admission =
      admit_signalled_connection(connection, server, enforce_zrqn, CallerOrigin::Loopback);
  auto admitted = co_await std::move(admission);
  if (!admitted) co_return admitted.error();
  if (*admitted == Admission::Closed) co_return base::Result<void>{};
  auto serving = serve_after_handshake(connection, server, CallerOrigin::Loopback);
  co_return co_await std::move(serving);
}

asio::awaitable<void> serve_unix_connection(ServerHandle server, core::ipc::IpcStream stream,
                                            bool enforce_zrqn) {
  try {
    auto handling = handle_connection(std::move(server), std::move(stream), enforce_zrqn);
    auto outcome = co_await std::move(handling);
    if (!outcome) connection_logger()->error("Connection error: {}", outcome.error().message());
  } catch (const std::exception& error) {
    // A bug in one connection must not take the server down with it.
    connection_logger()->error("Connection error: {}", error.what());
  }
}

}  // namespace halvex::neural_api_server
