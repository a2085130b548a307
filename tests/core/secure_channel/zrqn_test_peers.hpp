#pragma once

// The other ends of a zrqn connection, played inside the test: a security vantle that answers its
// three key-agreement methods with fixed texts, and the accepting side of both handshakes (the
// consumer handshake checked against a real HMAC-SHA-256, and the handshake with Phase 3 that may
// switch to encrypted frames). Everything runs on the test's io_context.

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/logging.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/session_frames.hpp"
#include "support/io_run.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace halvex::zrqn_test {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Collects, at trace level, what the secure channel's loggers write while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n %l %v");
    for (const auto target : kTargets) {
      auto logger = std::make_shared<spdlog::logger>(std::string(target), sink_);
      logger->set_level(spdlog::level::trace);
      base::replace_module_logger(logger);
    }
  }
  ~LogCapture() {
    for (const auto target : kTargets) base::drop_module_logger(target);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }

 private:
  static constexpr std::array<std::string_view, 5> kTargets = {
      "halvex_core::zrqn_client::consumer", "halvex_core::zrqn_client_phase3",
      "halvex_core::atomic_client", "halvex_core::atomic_client::atomic_rpc",
      "halvex_core::atomic_client::atomic_transport"};
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Runs two tasks side by side until both are done.
template <class A, class B>
std::tuple<A, B> run_both(asio::io_context& io, asio::awaitable<A> a, asio::awaitable<B> b) {
  std::optional<A> first;
  std::optional<B> second;
  test_support::run_both_to_end(io, base::keep_result(std::move(a), first),
                                base::keep_result(std::move(b), second));
  if (!first || !second) throw std::logic_error("a task did not finish");
  return {std::move(*first), std::move(*second)};
}

// One line from the peer, newline included; empty once the other side has closed. After that
// nothing may be read again: the runtime would wait for an end of stream it has already seen.
inline asio::awaitable<std::string> receive_line(core::ipc::IpcStream& stream) {
  auto line = co_await core::ipc::read_line(stream);
  co_return line ? std::move(*line) : std::string();
}

inline asio::awaitable<void> send(core::ipc::IpcStream& stream, std::string_view text) {
  const std::array<asio::const_buffer, 1> buffers = {asio::buffer(text)};
  co_await stream.write_all(buffers);
}

// Everything the other side sends until it closes.
inline asio::awaitable<std::string> drain(core::ipc::IpcStream& stream) {
  std::string out;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto count = co_await stream.read_some(asio::buffer(chunk));
    if (!count || *count == 0) co_return out;
    out.append(chunk.data(), *count);
  }
}

inline boost::json::value json_of(std::string_view text) {
  auto value = json::read(text);
  return value ? std::move(*value) : boost::json::value();
}

inline std::string string_at(const boost::json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(name) : nullptr;
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

inline std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard base64 as OpenSSL reads it (the padding's place-holders dropped).
inline Bytes unbase64(std::string_view text) {
  Bytes out(3 * (text.size() / 4) + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

inline Bytes hmac_sha256(std::string_view key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  return out;
}

inline Bytes counting_bytes(std::size_t count, std::uint8_t start) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The security vantle: each method answers with the members given for it ("result" or "error"),
// and every call is kept for the test to look at.
struct SecurityVantle {
  struct Call {
    std::string method;
    boost::json::value params;
  };
  std::map<std::string, boost::json::object> answers;
  std::vector<Call> calls;

  // A vantle that answers all three methods: the shared secret is `shared_secret_hex`.
  static std::shared_ptr<SecurityVantle> agreeing(std::string shared_secret_hex) {
    auto vantle = std::make_shared<SecurityVantle>();
    vantle->answers["x25519_generate_ephemeral"] = {
        {"result", boost::json::object{{"public_key", "client-pub"}, {"secret_key", kSecretKey}}}};
    vantle->answers["crypto.x25519_derive_secret"] = {
        {"result", boost::json::object{{"shared_secret", shared_secret_hex}}}};
    vantle->answers["hmac_sha256"] = {{"result", boost::json::object{{"hmac", kMacText}}}};
    return vantle;
  }

  static constexpr std::string_view kSecretKey = "SECRET-ephemeral-key-text";
  static constexpr std::string_view kMacText = "mac-from-security-vantle";
};

inline std::unique_ptr<test_support::StreamServer> serve_security_vantle(
    asio::io_context& io, const std::string& path, std::shared_ptr<SecurityVantle> vantle) {
  return test_support::StreamServer::unix_path(
      io, path, [vantle](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        for (;;) {
          const std::string line = co_await receive_line(stream);
          if (line.empty()) co_return;
          auto request = json_of(line);
          const std::string method = string_at(request, "method");
          vantle->calls.push_back({method, request.as_object()["params"]});
          boost::json::object answer{{"jsonrpc", "2.0"}};
          if (auto found = vantle->answers.find(method); found != vantle->answers.end()) {
            for (const auto& member : found->second) answer.insert(member);
          } else {
            answer["error"] =
                boost::json::object{{"code", -32601}, {"message", "Method not found"}};
          }
          answer["id"] = request.as_object()["id"];
          const std::string text = json::to_text(answer) + "\n";
          co_await send(stream, text);
        }
      });
}

// The accepting side of the handshake with Phase 3.
struct PeerPlan {
  std::string challenge = "challenge-text";
  std::string session_id = "sess-1";
  // A HandshakeError reason sent in place of the ServerHello.
  std::optional<std::string> refuse_hello;
  // The whole line answering the negotiation; none when no negotiation is expected.
  std::optional<std::string> negotiate_answer;
  // Set when the answer agrees on encryption: the handshake key and the server nonce bytes the
  // peer derives its keys from.
  std::optional<core::secure_channel::SessionKey> handshake_key;
  Bytes server_nonce;
  // Set to answer one request after the handshake (a frame when keys were derived, else a line).
  bool serve_request = true;
  // Cleared to read that request whole and close without answering it.
  bool answer_request = true;
};

struct PeerLog {
  std::string client_hello;
  std::string challenge_response;
  std::string negotiate;
  // The request's JSON text, opened from its frame or read as a line.
  std::string request;
  std::size_t request_frame_bytes = 0;
  // Every byte the client sent.
  std::string received;
};

inline std::string negotiate_answer_line(boost::json::object result) {
  return json::to_text(
             boost::json::object{{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", 1}}) +
         "\n";
}

inline asio::awaitable<PeerLog> zrqn_peer(core::ipc::IpcStream& stream, PeerPlan plan) {
  namespace sc = core::secure_channel;
  PeerLog log;
  log.client_hello = co_await receive_line(stream);
  log.received += log.client_hello;
  if (log.client_hello.empty()) co_return log;
  if (plan.refuse_hello) {
    const std::string refusal = json::to_text(boost::json::object{{"error", "handshake_failed"},
                                                                  {"reason", *plan.refuse_hello}}) +
                                "\n";
    co_await send(stream, refusal);
    const std::string rest = co_await drain(stream);
    log.received += rest;
    co_return log;
  }
  const std::string hello =
      json::to_text(boost::json::object{{"version", 1},
                                        {"server_ephemeral_pub", "server-pub"},
                                        {"challenge", plan.challenge},
                                        {"session_id", plan.session_id}}) +
      "\n";
  co_await send(stream, hello);
  log.challenge_response = co_await receive_line(stream);
  log.received += log.challenge_response;
  if (log.challenge_response.empty()) co_return log;
  const std::string complete = json::to_text(boost::json::object{{"cipher", "chacha20-poly1305"},
                                                                 {"session_id", plan.session_id}}) +
                               "\n";
  co_await send(stream, complete);

  std::optional<sc::SessionKeys> keys;
  if (plan.negotiate_answer) {
    log.negotiate = co_await receive_line(stream);
    log.received += log.negotiate;
    if (log.negotiate.empty()) co_return log;
    co_await send(stream, *plan.negotiate_answer);
    if (plan.handshake_key) {
      const auto request = json_of(log.negotiate);
      const std::string nonce_text = string_at(request.as_object().at("params"), "client_nonce");
      const Bytes client_nonce = unbase64(nonce_text);
      keys = sc::derive_session_keys(*plan.handshake_key, client_nonce, plan.server_nonce);
    }
  }

  if (plan.serve_request) {
    if (keys) {
      auto body = co_await sc::read_frame_body(*stream.unix_socket());
      if (!body) co_return log;
      log.request_frame_bytes = body->size() + sc::kFrameLengthBytes;
      log.received.append(body->begin(), body->end());
      auto opened = sc::decrypt_frame(keys->client_to_server, *body);
      if (!opened) co_return log;
      log.request.assign(opened->begin(), opened->end());
      if (!plan.answer_request) co_return log;
      const auto request = json_of(log.request);
      const std::string reply = json::to_text(boost::json::object{
          {"jsonrpc", "2.0"},
          {"result",
           boost::json::object{{"served", string_at(request, "method")}, {"encrypted", true}}},
          {"id", request.as_object().at("id")}});
      auto frame = sc::encrypt_frame(keys->server_to_client, bytes_of(reply));
      const std::string frame_text(frame->begin(), frame->end());
      co_await send(stream, frame_text);
    } else {
      log.request = co_await receive_line(stream);
      log.received += log.request;
      if (log.request.empty() || !plan.answer_request) co_return log;
      const auto request = json_of(log.request);
      const std::string reply =
          json::to_text(boost::json::object{
              {"jsonrpc", "2.0"},
              {"result",
               boost::json::object{{"served", string_at(request, "method")}, {"encrypted", false}}},
              {"id", request.as_object().at("id")}}) +
          "\n";
      co_await send(stream, reply);
    }
  }
  const std::string rest = co_await drain(stream);
  log.received += rest;
  co_return log;
}

// The accepting side of the consumer handshake: the challenge is `challenge` in base64, and the
// answer is accepted only when it is HMAC-SHA-256 of it under `seed`. Then one plain request is
// answered.
struct ConsumerPeerLog {
  std::string client_hello;
  std::string challenge_response;
  std::string request;
  bool verified = false;
  std::string received;
};

inline asio::awaitable<ConsumerPeerLog> consumer_peer(core::ipc::IpcStream& stream, Bytes challenge,
                                                      std::string seed) {
  ConsumerPeerLog log;
  log.client_hello = co_await receive_line(stream);
  log.received += log.client_hello;
  if (log.client_hello.empty()) co_return log;
  const std::string hello = json::to_text(boost::json::object{{"version", 1},
                                                              {"server_ephemeral_pub", "spub"},
                                                              {"challenge", base64(challenge)},
                                                              {"session_id", "consumer-1"}}) +
                            "\n";
  co_await send(stream, hello);
  log.challenge_response = co_await receive_line(stream);
  log.received += log.challenge_response;
  if (log.challenge_response.empty()) co_return log;
  log.verified = string_at(json_of(log.challenge_response), "response") ==
                 base64(hmac_sha256(seed, challenge));
  const std::string answer = log.verified
                                 ? R"({"cipher":"chacha20_poly1305","session_id":"consumer-1"})"
                                   "\n"
                                 : R"({"error":"handshake_failed","reason":"family_verification"})"
                                   "\n";
  co_await send(stream, answer);
  if (log.verified) {
    log.request = co_await receive_line(stream);
    log.received += log.request;
    if (log.request.empty()) co_return log;
    const auto request = json_of(log.request);
    const std::string reply =
        json::to_text(boost::json::object{
            {"jsonrpc", "2.0"}, {"result", "consumer-ok"}, {"id", request.as_object().at("id")}}) +
        "\n";
    co_await send(stream, reply);
  }
  const std::string rest = co_await drain(stream);
  log.received += rest;
  co_return log;
}

}  // namespace halvex::zrqn_test
