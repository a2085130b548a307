// Every reply fits what halvex's own readers take: with the reply bound lowered to 64 KiB and the
// tables clients fill (registry, translations, agents, inference providers, lifecycle records,
// living graph, routing metrics) filled past it, every listing and a capability miss are read
// through halvex's own client, its reader lowered to the same bound, and again through the API
// socket's proxy. Each reply fits, is JSON, and says which list it cut and how many it left out.

#include "servers/neural_api_server/running_server.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "clients/neural_api_client/neural_api_client.hpp"
#include "core/ipc/connection.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "host/neural_api_socket.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/api/raw_jsonrpc.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using test_support::kPatience;
using test_support::RunningServer;

constexpr std::size_t kBound = 64 * 1024;

// Texts long enough that a few hundred entries pass the bound.
std::string padded(std::string_view head, std::size_t i, std::size_t length) {
  std::string text = fmt::format("{}-{}-", head, i);
  text.resize(length, 'p');
  return text;
}

class ReplyBound : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset_secure_channel_settings();
    for (const char* name : {"IPC_PROTOCOL", "HALVEX_AUTH_MODE", "VANTLE_BIND_MODE",
                             "NOTIFY_SOCKET", "HALVEX_STRICT_DISCOVERY", "NEURAL_API_SOCKET"}) {
      env_.unset(name);
    }
    env_.set("HALVEX_REPLY_BOUND_BYTES", std::to_string(kBound));
    env_.set("HALVEX_MODE", "join");
    for (const char* sub : {"run", "graphs"}) fs::create_directories(dir_.path() / sub);
    env_.set("HALVEX_SOCKET_DIR", (dir_.path() / "run").string());
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
    core::socket_discovery::capability_domains_testing::clear_registrations();
  }

  ServerHandle make_server() {
    auto router =
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron());
    auto server = NeuralApiServer::create(dir_.path() / "graphs", "fam", socket_, router);
    server->background_timing.prune_period = std::chrono::hours(1);
    server->background_timing.discovery_period = std::chrono::hours(1);
    server->plain_line_idle_limit = std::chrono::seconds(30);
    return server;
  }

  bool wait_for_server() const {
    return test_support::wait_for_unix_socket(socket_, test_support::deadline_in(kPatience));
  }

  // One call through halvex's own client, which reads no more than the bound.
  neural_api_client::CallResult call(std::string_view method, bj::value params) {
    auto client = neural_api_client::NeuralApiClient::make(socket_);
    client.max_response_bytes = kBound;
    return test_support::run(io_,
                             client.call(base::SharedText(std::string(method)), std::move(params)));
  }

  // One message (a batch, say) on a fresh connection, its answer read by halvex's own line reader
  // under the bound.
  bj::value exchange(const bj::value& message) {
    auto task = [](std::string socket,
                   std::string line) -> asio::awaitable<base::Result<std::string>> {
      types::TransportEndpoint endpoint = host::neural_api_endpoint(socket);  // g++12 temps
      auto stream = co_await core::ipc::connect_unix_socket(std::move(endpoint));
      if (!stream) co_return std::move(stream.error());
      const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
      const auto written = co_await stream->write_all(buffers);
      if (written.error) co_return base::ErrorChain::from_io(written.error);
      co_return co_await core::ipc::read_line(*stream, kBound);
    };
    const auto line = test_support::run(io_, task(socket_, json::to_text(message) + "\n"));
    if (!line) {
      ADD_FAILURE() << line.error().full();
      return nullptr;
    }
    auto parsed = json::read(*line);
    if (!parsed) {
      ADD_FAILURE() << parsed.error().message;
      return nullptr;
    }
    return std::move(*parsed);
  }

  // A batch of `count` requests of `method`, the params of the i-th made by `params`.
  template <class Params>
  bj::value batch(std::string_view method, std::size_t from, std::size_t count, Params params) {
    bj::array members;
    for (std::size_t i = from; i < from + count; ++i) {
      members.push_back(
          bj::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", params(i)}, {"id", i}});
    }
    return exchange(members);
  }

  // Fills every table a listing writes whole past the bound.
  void fill_tables() {
    // 250 vantles, each at a socket of its own, with two capabilities of its own and "wide".
    for (std::size_t from = 0; from < 250; from += 50) {
      const bj::value done = batch("route.register", from, 50, [](std::size_t i) {
        return bj::object{
            {"vantle", padded("vantle", i, 250)},
            {"transport", fmt::format("unix:///nowhere/v{}.sock", i)},
            {"capabilities", bj::array{bj::string(padded("cap", 2 * i, 250)),
                                       bj::string(padded("cap", 2 * i + 1, 250)), "wide"}}};
      });
      ASSERT_TRUE(done.is_array()) << done;
    }
    ASSERT_TRUE(call("method.register", bj::object{{"vantle", "tr"},
                                                   {"transport", "unix:///nowhere/tr.sock"},
                                                   {"methods", [] {
                                                      bj::array methods;
                                                      for (std::size_t i = 0; i < 400; ++i) {
                                                        methods.emplace_back("tdom." +
                                                                             padded("op", i, 200));
                                                      }
                                                      return methods;
                                                    }()}}));
    const bj::value agents = batch("agent.create", 0, 80, [](std::size_t i) {
      return bj::object{{"name", fmt::format("agent-{}", i)},
                        {"family_id", "fam"},
                        {"gates", bj::array{bj::string(padded("gate", i, 1000))}},
                        {"state", "Active"},
                        {"routing_table", bj::object{}}};
    });
    ASSERT_TRUE(agents.is_array()) << agents;
    for (std::size_t i = 0; i < 8; ++i) {
      bj::array operations;
      for (std::size_t j = 0; j < 64; ++j) operations.emplace_back(padded("infer", j, 200));
      ASSERT_TRUE(call("inference.register_provider",
                       bj::object{{"name", fmt::format("p{}", i)},
                                  {"endpoint", fmt::format("/nowhere/p{}.sock", i)},
                                  {"capabilities", std::move(operations)}}));
    }
    for (std::size_t from = 0; from < 250; from += 125) {
      const bj::value managed = batch("lifecycle.register", from, 125, [](std::size_t i) {
        return bj::object{{"name", padded("life", i, 200)},
                          {"socket_path", fmt::format("/nowhere/l{}.sock", i)}};
      });
      ASSERT_TRUE(managed.is_array()) << managed;
    }
    const bj::value nodes = batch("protocol.register_vantle", 0, 100, [](std::size_t i) {
      return bj::object{{"vantle_id", padded("node", i, 250)},
                        {"json_rpc_socket", fmt::format("/nowhere/n{}.sock", i)}};
    });
    ASSERT_TRUE(nodes.is_array()) << nodes;
    // Each node to the next, and the first half of them to the one after.
    for (std::size_t from = 0; from < 150; from += 50) {
      const bj::value edges = batch("protocol.register_connection", from, 50, [](std::size_t i) {
        return bj::object{{"from", padded("node", i % 100, 250)},
                          {"to", padded("node", (i % 100 + 1 + i / 100) % 100, 250)}};
      });
      ASSERT_TRUE(edges.is_array()) << edges;
    }
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  std::string socket_ = (dir_.path() / "run" / "neural-api-fam.sock").string();
  asio::io_context io_;
};

// "{list}_truncated": true and a count of the entries left out, beside each list named.
void expect_cut(const bj::value& result, const std::vector<std::string>& lists) {
  ASSERT_TRUE(result.is_object()) << result;
  for (const auto& list : lists) {
    SCOPED_TRACE(list);
    ASSERT_TRUE(result.as_object().contains(list));
    EXPECT_EQ(result.at(list + "_truncated"), true);
    EXPECT_GT(result.at(list + "_omitted").to_number<std::uint64_t>(), 0u);
  }
}

// A miss names the registered capabilities it could, then how many more there are.
void expect_cut_names(const std::string& message) {
  EXPECT_NE(message.find("not registered. Available: [\""), std::string::npos) << message;
  const auto more = message.rfind("] and ");
  ASSERT_NE(more, std::string::npos) << message.substr(0, 200);
  EXPECT_TRUE(message.ends_with(" more")) << message.substr(more);
  EXPECT_GT(std::stoul(message.substr(more + 6)), 0u) << message.substr(more);
}

TEST_F(ReplyBound, EveryListingAndAMissFitTheBoundAndSayWhatTheyLeftOut) {
  RunningServer server(make_server());
  ASSERT_TRUE(wait_for_server());
  fill_tables();

  // Failed lookups fill the metric log. Each member's answer is a miss that names what it can;
  // together they would pass the bound, so each gives way to the error that gives its size.
  const bj::value misses = batch("capability.resolve", 0, 100, [](std::size_t i) {
    return bj::object{{"capability", padded("absent", i, 40)}};
  });
  ASSERT_TRUE(misses.is_array()) << misses;
  ASSERT_EQ(misses.as_array().size(), 100u);
  for (const auto& member : misses.as_array()) {
    const std::string message(member.at("error").at("message").as_string());
    EXPECT_TRUE(message.starts_with("Reply too large: ")) << message;
    EXPECT_TRUE(message.ends_with(fmt::format(" bytes, past the bound of {} bytes", kBound)));
  }

  struct Listing {
    const char* method;
    bj::value params;
    std::vector<std::string> cut;
  };
  const Listing listings[] = {
      {"capability.list", bj::object{}, {"capabilities", "details", "domains"}},
      {"capabilities.list", bj::object{}, {"capabilities", "details", "domains"}},
      {"capability.providers", {{"capability", "wide"}}, {"providers"}},
      {"capability.discover", {{"capability", "wide"}}, {"vantles"}},
      {"neural_api.route_explain", {{"capability", "wide"}}, {"providers"}},
      {"topology.get", bj::object{}, {"vantles"}},
      {"topology.vantles", bj::object{}, {"vantles"}},
      {"vantle.list", bj::object{}, {"vantles"}},
      {"capability.metrics", bj::object{}, {"metrics"}},
      {"capability.list_translations", bj::object{}, {"translations"}},
      {"capability.discover_translations", {{"capability", "tr"}}, {"translations"}},
      {"mcp.tools.list", bj::object{}, {"tools"}},
      {"agent.list", bj::object{}, {"agents"}},
      {"inference.providers", bj::object{}, {"providers"}},
      {"protocol.status", bj::object{}, {"connections"}},
      {"graph.protocol_map", bj::object{}, {"edges"}},
      {"lifecycle.composition", bj::object{}, {"degraded"}},
      {"composition.status", bj::object{}, {"vantle_health"}},
  };
  for (const auto& listing : listings) {
    SCOPED_TRACE(listing.method);
    const auto answer = call(listing.method, listing.params);
    ASSERT_TRUE(answer) << answer.error().chain().full();
    expect_cut(*answer, listing.cut);
  }

  for (const char* method : {"capability.call", "capability.discover"}) {
    SCOPED_TRACE(method);
    const auto miss = call(method, {{"capability", "absent"}, {"operation", "op"}});
    ASSERT_FALSE(miss);
    ASSERT_TRUE(miss.error().rpc_error()) << miss.error().chain().full();
    expect_cut_names(miss.error().rpc_error()->message);
  }

  // The API socket's proxy relays a listing and a miss under its caller's id, within the bound.
  const auto relayed = test_support::run(
      io_, api::proxy_to_neural_api("fam", "topology.vantles", bj::object{}, 7, kBound));
  EXPECT_LE(json::to_sorted_text(relayed).size(), kBound);
  ASSERT_TRUE(relayed.as_object().contains("result")) << relayed;
  expect_cut(relayed.at("result"), {"vantles"});
  const auto relayed_miss = test_support::run(
      io_, api::proxy_to_neural_api("fam", "capability.call",
                                    {{"capability", "absent"}, {"operation", "op"}}, 8, kBound));
  EXPECT_LE(json::to_sorted_text(relayed_miss).size(), kBound);
  ASSERT_TRUE(relayed_miss.as_object().contains("error")) << relayed_miss;
  expect_cut_names(std::string(relayed_miss.at("error").at("message").as_string()));
}

}  // namespace
}  // namespace halvex::neural_api_server
