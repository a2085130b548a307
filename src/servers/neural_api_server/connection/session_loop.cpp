#include "servers/neural_api_server/connection/session_loop.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "servers/neural_api_server/connection/zrqn_negotiate.hpp"
#include "servers/neural_api_server/dispatch/message.hpp"
#include "types/jsonrpc.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <utility>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
namespace sc = core::secure_channel;
using core::method_gate::CallerOrigin;

std::shared_ptr<spdlog::logger> session_loop_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerConnection);
}

// The negotiation request among first lines: an object whose "method" is exactly
// "zrqn.negotiate" ("jsonrpc" is not looked at), on a line that nothing but JSON white space
// surrounds; a line that other white space surrounds is a message like any other.
const boost::json::object* negotiation_request(
    const boost::system::result<json::Document, json::ReadError>& parsed, std::string_view line,
    std::string_view trimmed) {
  if (!parsed || !base::only_json_white_space_around(line, trimmed)) return nullptr;
  const auto* object = parsed->value.if_object();
  if (object == nullptr) return nullptr;
  const auto* method = object->if_contains("method");
  if (method == nullptr || !method->is_string() || method->get_string() != "zrqn.negotiate") {
    return nullptr;
  }
  return object;
}

boost::json::value member_or_null(const boost::json::object& object, std::string_view name) {
  const auto* member = object.if_contains(name);
  return member == nullptr ? boost::json::value(nullptr) : *member;
}

// The keys of a negotiated session, copied under the read lock.
std::optional<sc::SessionKeys> session_keys_of(NeuralApiServer& server,
                                               const std::string& session_id) {
  return server.zrqn_sessions.read(
      [&](const ZrqnSessionMap& sessions) -> std::optional<sc::SessionKeys> {
        const ZrqnSession* found = sessions.find(session_id);
        if (found == nullptr) return std::nullopt;
        return found->session_keys;
      });
}

}  // namespace

asio::awaitable<base::Result<void>> serve_after_handshake(BufferedConnection& connection,
                                                          ServerHandle server,
                                                          CallerOrigin origin) {
  const auto log = session_loop_logger();
  auto line = co_await connection.read_line(server->phase3_window);
  if (!line) {
    if (line.error().kind == ReadEnd::Kind::TooLong) {
      const auto refusal = oversized_line_reply();
      co_return co_await write_reply_line(connection, refusal);
    }
    co_return base::Result<void>{};
  }

  // The line is read once, trimmed as every message is: what it parsed into, or why it did not,
  // is handled as it is.
  const std::string_view trimmed = base::trim_unicode_white_space(*line);
  auto read_once = types::read_jsonrpc_message(trimmed);
  const auto* request = negotiation_request(read_once, *line, trimmed);
  if (request == nullptr) {
    auto handling =
        handle_read_message(server, std::move(read_once), origin, connection.caller_link());
    auto reply = co_await std::move(handling);
    if (reply) {
      auto written = co_await write_reply_line(connection, *reply);
      if (!written) co_return written.error();
    }
    auto lines = serve_json_rpc_lines(connection, server, origin);
    co_return co_await std::move(lines);
  }

  // The negotiation is answered here, before the method gate: it is part of opening the channel.
  auto id = member_or_null(*request, "id");
  const auto params = member_or_null(*request, "params");
  auto negotiated = handle_zrqn_negotiate(server->zrqn_sessions, params);
  boost::json::value reply;
  if (negotiated) {
    reply = boost::json::object{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", *negotiated}};
  } else {
    types::JsonRpcResponse failure;
    failure.error = types::JsonRpcError{-32602, negotiated.error().message(), std::nullopt};
    failure.id = std::move(id);
    reply = failure.to_json_value();
  }
  auto written = co_await write_reply_line(connection, reply);
  if (!written) co_return written.error();

  std::optional<sc::SessionKeys> keys;
  if (negotiated) {
    std::string_view cipher = sc::kCipherNull;
    if (const auto* result = negotiated->if_object()) {
      if (const auto* member = result->if_contains("cipher"); member && member->is_string()) {
        cipher = member->get_string();
      }
    }
    std::string session_id;
    if (const auto* object = params.if_object()) {
      if (const auto* member = object->if_contains("session_id"); member && member->is_string()) {
        session_id = std::string(member->get_string());
      }
    }
    if (sc::cipher_is_chacha20(cipher)) keys = session_keys_of(*server, session_id);
    if (keys) {
      log->info("Phase 3 negotiate succeeded — switching to encrypted framing session_id={}",
                session_id);
      log->debug("Derived directional keys: {} session_id={}", keys->debug_form().text(),
                 session_id);
    }
  }
  if (!keys) {
    auto lines = serve_json_rpc_lines(connection, server, origin);
    co_return co_await std::move(lines);
  }
  auto encrypted = serve_encrypted_session(connection, server, std::move(*keys), origin);
  co_return co_await std::move(encrypted);
}

asio::awaitable<base::Result<void>> serve_encrypted_session(BufferedConnection& connection,
                                                            ServerHandle server,
                                                            sc::SessionKeys keys,
                                                            CallerOrigin origin) {
  const auto log = session_loop_logger();
  const std::optional<std::chrono::nanoseconds> limit = kEncryptedFrameLimit;
  for (;;) {
    auto header = co_await connection.read_exact(sc::kFrameLengthBytes, limit);
    if (!header) co_return base::Result<void>{};
    const std::uint32_t length = (std::uint32_t{(*header)[0]} << 24) |
                                 (std::uint32_t{(*header)[1]} << 16) |
                                 (std::uint32_t{(*header)[2]} << 8) | std::uint32_t{(*header)[3]};
    if (length > kMaxEncryptedFrameBytes) {
      log->warn("Encrypted frame too large — dropping connection frame_len={}", length);
      co_return base::Result<void>{};
    }
    auto body = co_await connection.read_exact(length, limit);
    if (!body) {
      if (body.error().kind == ReadEnd::Kind::TimedOut) {
        co_return base::ErrorChain::because("Timeout reading encrypted frame payload");
      }
      if (body.error().io) co_return base::ErrorChain::from_io(body.error().io);
      co_return base::ErrorChain::because(body.error().message());
    }
    auto plaintext = sc::decrypt_frame(keys.client_to_server, *body);
    if (!plaintext) {
      log->warn("Decryption failed: {} — dropping connection", sc::message(plaintext.error()));
      co_return base::Result<void>{};
    }
    std::string text = base::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    auto handling = handle_message(server, std::move(text), origin, connection.caller_link());
    auto reply = co_await std::move(handling);
    if (!reply) continue;
    std::string reply_text;
    reply->write_sorted(reply_text);
    auto frame = sc::encrypt_frame(
        keys.server_to_client,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reply_text.data()),
                                      reply_text.size()));
    if (!frame) {
      co_return base::ErrorChain::because(std::string(sc::message(frame.error())))
          .context("Encryption failed");
    }
    auto written = co_await connection.write_all(
        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    if (!written) co_return written.error();
  }
}

}  // namespace halvex::neural_api_server
