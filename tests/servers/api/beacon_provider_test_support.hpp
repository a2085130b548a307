#pragma once

// Stand-ins for the peers a token verification asks: each listens on a Unix socket, answers every
// JSON-RPC request with its scripted reply and notes, in one list shared by all of them, who was
// asked what and in which order. A Neural API stand-in is the same thing with the routed reply.

#include "base/json/read.hpp"
#include "core/ipc/connection.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace halvex::api::testing {

struct ProviderCall {
  std::string provider;  // the name the test gave it
  boost::json::value request;
};

class ScriptedProviders {
 public:
  explicit ScriptedProviders(boost::asio::io_context& io) : io_(io) {}

  // Serves at `path` as `name`, answering every request with the members of `reply` ("result"
  // or "error"), the request's id added.
  void serve(std::string name, const std::string& path, boost::json::object reply) {
    auto& kept = scripts_.emplace_back(Script{std::move(name), std::move(reply)});
    servers_.push_back(test_support::StreamServer::unix_path(
        io_, path,
        [this, &kept](core::ipc::IpcStream& stream, std::size_t) -> boost::asio::awaitable<void> {
          std::string bytes;
          std::array<char, 4096> chunk{};
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(boost::asio::buffer(chunk));
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          auto request = halvex::json::read(bytes.substr(0, bytes.find('\n')));
          if (!request) co_return;
          calls_.push_back({kept.name, *request});
          boost::json::object response = kept.reply;
          response["jsonrpc"] = "2.0";
          if (const auto* object = request->if_object(); object && object->contains("id")) {
            response["id"] = object->at("id");
          }
          const std::string line = boost::json::serialize(response) + "\n";
          const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(line)};
          co_await stream.write_all(buffers);
        }));
  }

  const std::vector<ProviderCall>& calls() const { return calls_; }
  // The names of the providers asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> names;
    for (const ProviderCall& call : calls_) names.push_back(call.provider);
    return names;
  }

 private:
  struct Script {
    std::string name;
    boost::json::object reply;
  };

  boost::asio::io_context& io_;
  std::list<Script> scripts_;
  std::vector<ProviderCall> calls_;
  std::vector<std::unique_ptr<test_support::StreamServer>> servers_;
};

// A provider's answer that verifies a token.
inline boost::json::object beacon_accepts(std::string plaintext = "peer") {
  return {{"result", {{"success", true}, {"plaintext", std::move(plaintext)}}}};
}
// A JSON-RPC error answer.
inline boost::json::object rpc_error(std::string message) {
  return {{"error", {{"code", -32000}, {"message", std::move(message)}}}};
}

}  // namespace halvex::api::testing
