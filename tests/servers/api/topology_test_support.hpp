#pragma once

// What the vantle discovery and topology tests share: a discovery that answers what the test
// scripted, a state around it, discovered records built in one line, and a vantle's socket that
// answers each method as the test says.

#include "core/ipc/connection.hpp"
#include "core/socket_discovery/composite_discovery.hpp"
#include "servers/api/state.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::api::discovery_testing {

namespace sd = core::socket_discovery;

using DiscoveryAnswer = sd::DiscoveryOutcome<std::vector<sd::DiscoveredVantle>>;

// Every discover_all answers the scripted list or error; nothing else is asked by these routes.
class ScriptedDiscovery final : public sd::VantleDiscovery {
 public:
  explicit ScriptedDiscovery(DiscoveryAnswer answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<sd::DiscoveryOutcome<sd::DiscoveredVantle>> discover(
      sd::VantleEndpoint endpoint) const override {
    co_return sd::DiscoveryClientError::NotFound{endpoint.address};
  }
  boost::asio::awaitable<DiscoveryAnswer> discover_all() const override { co_return answer_; }
  boost::asio::awaitable<sd::DiscoveryOutcome<sd::VantleHealth>> check_health(
      sd::VantleId) const override {
    co_return sd::VantleHealth::Unknown;
  }

 private:
  DiscoveryAnswer answer_;
};

inline ApiState scripted_state(DiscoveryAnswer answer, bool standalone) {
  ApiConfig config;
  config.socket_path = "/tmp/halvex-api-test.sock";
  config.standalone_mode = standalone;
  return ApiState{config, std::make_shared<const ScriptedDiscovery>(std::move(answer)),
                  std::make_shared<GenomeFactory>("/tmp/halvex-test-genomes"),
                  graph_documents::GraphEventBroadcaster(1024)};
}

inline ApiStateHandle state_with(DiscoveryAnswer answer, bool standalone) {
  return std::make_shared<const ApiState>(scripted_state(std::move(answer), standalone));
}

inline DiscoveryAnswer discovery_error(std::string text) {
  return sd::DiscoveryClientError{sd::DiscoveryClientError::Network{std::move(text)}};
}

inline sd::DiscoveredVantle vantle(std::string id, sd::VantleType type, std::string endpoint,
                                   std::optional<std::string> family_id = std::nullopt,
                                   sd::VantleHealth health = sd::VantleHealth::Healthy) {
  sd::DiscoveredVantle found;
  found.id = base::SharedText(id);
  found.name = id + "-name";
  found.vantle_type = type;
  found.version = sd::SemanticVersion{1, 2, 3, "rc.1", ""};
  found.health = health;
  found.endpoint = std::move(endpoint);
  found.capabilities = {"cap.a", "cap.b"};
  if (family_id) found.family_id = base::SharedText(*family_id);
  return found;
}

// The reply member for a method: a text such as R"("result":{})" or R"("error":{...})", or none
// to leave the request unanswered until the caller goes.
using MethodScript = std::function<std::optional<std::string>(const std::string& method)>;

// A vantle's socket at `path` (a Unix path, or "" for TCP on 127.0.0.1) answering one request
// per connection as `script` says; `methods` collects what was asked, in order.
class ScriptedVantle {
 public:
  ScriptedVantle(boost::asio::io_context& io, const std::string& path, MethodScript script)
      : state_(std::make_shared<State>(State{std::move(script), {}})) {
    auto handler = [state = state_](core::ipc::IpcStream& stream,
                                    std::size_t) -> boost::asio::awaitable<void> {
      std::string line;
      std::array<char, 4096> chunk{};
      while (line.find('\n') == std::string::npos) {
        auto got = co_await stream.read_some(boost::asio::buffer(chunk));
        if (!got || *got == 0) co_return;
        line.append(chunk.data(), *got);
      }
      const boost::json::value request = boost::json::parse(line.substr(0, line.find('\n')));
      const std::string method(request.at("method").as_string());
      state->methods.push_back(method);
      const std::optional<std::string> member = state->script(method);
      if (!member) {
        co_await stream.read_some(boost::asio::buffer(chunk));
        co_return;
      }
      const std::string reply = R"({"jsonrpc":"2.0",)" + *member + R"(,"id":)" +
                                boost::json::serialize(request.at("id")) + "}\n";
      const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(reply)};
      co_await stream.write_all(buffers);
    };
    server_ = path.empty() ? test_support::StreamServer::tcp(io, std::move(handler))
                           : test_support::StreamServer::unix_path(io, path, std::move(handler));
  }

  const std::vector<std::string>& methods() const { return state_->methods; }
  std::uint16_t port() const { return server_->port(); }

 private:
  struct State {
    MethodScript script;
    std::vector<std::string> methods;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<test_support::StreamServer> server_;
};

}  // namespace halvex::api::discovery_testing
