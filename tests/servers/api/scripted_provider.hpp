#pragma once

// A stand-in for a vantle or for the Neural API in the HTTP API's tests: a newline-framed
// JSON-RPC server on a Unix socket that answers each request as its script says and keeps every
// request it received, so that a test sees who was asked what, in which order.

#include "support/test_listeners.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvex::api::testing {

struct ReceivedCall {
  std::string method;
  boost::json::value params;
};

// The reply members for one request: {"result": ...} or {"error": {...}}; "jsonrpc" and the
// request's "id" are added.
using ProviderScript =
    std::function<boost::json::object(const std::string& method, const boost::json::value& params)>;

inline boost::json::object reply_result(boost::json::value result) {
  return {{"result", std::move(result)}};
}

inline boost::json::object reply_error(int code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}}};
}

class ScriptedProvider {
 public:
  // Listens at `path` on `io`; the test runs `io` while its handler awaits the calls.
  ScriptedProvider(boost::asio::io_context& io, const std::string& path, ProviderScript script)
      : calls_(std::make_shared<std::vector<ReceivedCall>>()) {
    auto calls = calls_;
    server_ = test_support::StreamServer::unix_path(
        io, path,
        [calls, script = std::move(script)](core::ipc::IpcStream& stream,
                                            std::size_t) -> boost::asio::awaitable<void> {
          std::string line;
          std::array<char, 4096> chunk{};
          while (line.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(boost::asio::buffer(chunk));
            if (!got || *got == 0) co_return;
            line.append(chunk.data(), *got);
          }
          line.resize(line.find('\n'));
          boost::json::object request = boost::json::parse(line).as_object();
          const std::string method(request["method"].as_string());
          const boost::json::value params = request["params"];
          calls->push_back({method, params});
          boost::json::object reply = script(method, params);
          reply["jsonrpc"] = "2.0";
          reply["id"] = request["id"];
          const std::string text = boost::json::serialize(reply) + "\n";
          const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(text)};
          co_await stream.write_all(buffers);
        });
  }

  const std::vector<ReceivedCall>& calls() const { return *calls_; }

  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const auto& call : *calls_) names.push_back(call.method);
    return names;
  }

 private:
  std::shared_ptr<std::vector<ReceivedCall>> calls_;
  std::unique_ptr<test_support::StreamServer> server_;
};

}  // namespace halvex::api::testing
