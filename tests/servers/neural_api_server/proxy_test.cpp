// "neural_api.proxy_http" against a stand-in vantle that plays the secure HTTP provider.

#include "servers/neural_api_server/dispatch/proxy.hpp"

#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/dispatch/dispatch_types.hpp"
#include "servers/neural_api_server/serve/server.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using test_env::EnvScope;

// Each test gets a fresh server over an empty temporary directory and drives handle_proxy_http
// directly, with no client connection in between. A test that needs a route calls start_provider
// first; without it the router has nowhere to send the request, which NoRouteIsAFailedDiscovery
// relies on.
class ProxyHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the shell that runs the tests could otherwise change the outcome, so
    // they are cleared before the server is created.
    for (const auto* name :
         {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE", "HALVEX_SECURITY_SOCKET",
          "SECURITY_PROVIDER_SOCKET", "HALVEX_SECURITY_PROVIDER", "HALVEX_NETWORK_PROVIDER",
          "XDG_RUNTIME_DIR", "FERROX_SOCKET", "LYRION_SOCKET", "IPC_PROTOCOL",
          "HALVEX_AUTH_MODE"}) {
      env.unset(name);
    }
    // Discovery looks for vantles only in this test's own directory.
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
    server = NeuralApiServer::create(
        "graphs", "fam", dir.file("halvex.sock"),
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron()));
  }

  // A stand-in registered as the provider of "secure_http", answering "http.request" as told.
  void start_provider(const char* behaviour) {
    // `behaviour` is spliced in as raw JSON text, so it must be a valid value by itself:
    // {"echo":true} becomes {"methods":{"http.request":{"echo":true}}}. Malformed text makes the
    // parse throw.
    const auto socket = dir.file("vimble.sock");
    children.push_back(test_support::start_standin(
        "vimble", socket,
        boost::json::parse(std::string(R"({"methods":{"http.request":)") + behaviour + "}}")));
    test_support::run(io, register_provider(*server->router, socket));
  }

  // The router is taken by reference and must outlive the coroutine; start_provider ensures that
  // by running it to completion while the fixture holds the server.
  static boost::asio::awaitable<bool> register_provider(neural_router::NeuralRouter& router,
                                                        std::string socket) {
    std::string capability = "secure_http";
    std::string vantle = "vimble";
    std::string source = "test";
    co_await router.register_unix_capability(std::move(capability), std::move(vantle),
                                             std::move(socket), std::move(source));
    // A constant that gives the run a value; it does not report whether the registration worked.
    co_return true;
  }

  // An empty optional stands for a request with no params at all, which differs from params that
  // are JSON null. The call is finished on return, so metrics() can be read straight after.
  base::Result<boost::json::value> proxy(std::optional<boost::json::value> params) {
    return test_support::run(io, handle_proxy_http(server, std::move(params)));
  }

  // The callback returns the list by value, so tests inspect a copy that later calls cannot
  // change.
  std::vector<neural_router::RoutingMetric> metrics() const {
    return server->router->with_metrics(
        [](const std::vector<neural_router::RoutingMetric>& list) { return list; });
  }

  test_support::TempDir dir;
  EnvScope env;
  boost::asio::io_context io;
  ServerHandle server;
  std::vector<test_support::ChildProcess> children;
};

// No provider is started, yet the errors concern the parameters and not discovery, so validation
// has to come before routing.
TEST_F(ProxyHttp, RefusesRequestsWithoutMethodOrUrl) {
  struct Case {
    std::optional<const char*> params;
    const char* message;
  };
  // A member of the wrong type counts as missing, and the method is checked before the URL:
  // {"url":2} has both wrong but reports the method.
  const Case cases[] = {
      {std::nullopt, "Missing parameters"},
      {"[1]", "Missing HTTP method"},
      {R"("GET")", "Missing HTTP method"},
      {R"({"method":1,"url":"http://x"})", "Missing HTTP method"},
      {R"({"url":2})", "Missing HTTP method"},
      {R"({"method":"GET","url":2})", "Missing URL"},
      {R"({"method":"GET"})", "Missing URL"},
  };
  for (const auto& c : cases) {
    std::optional<boost::json::value> params;
    if (c.params) params = boost::json::parse(*c.params);
    const auto answer = proxy(params);
    ASSERT_FALSE(answer) << c.params.value_or("absent");
    EXPECT_EQ(answer.error().message(), c.message);
  }
  EXPECT_TRUE(metrics().empty());
}

TEST_F(ProxyHttp, ForwardsExactlyTheFourMembersAndRecordsOneMetric) {
  start_provider(R"({"echo":true})");
  const auto answer =
      proxy(boost::json::parse(R"({"method":"get","url":"https://example.org/a?b","timeout":5})"));
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_EQ(*answer, boost::json::parse(R"({"body":null,"headers":{},"method":"get",
                                    "url":"https://example.org/a?b"})"));

  // Headers that are a plain string pass through as they are, with no conversion to an object.
  const auto headers_text =
      proxy(boost::json::parse(R"({"method":"POST","url":"u","headers":"h","body":[1]})"));
  ASSERT_TRUE(headers_text);
  EXPECT_EQ(*headers_text,
            boost::json::parse(R"({"body":[1],"headers":"h","method":"POST","url":"u"})"));

  // The metric's method is "http." plus the caller's spelling, case kept: "get" gives http.get and
  // "POST" gives http.POST.
  const auto recorded = metrics();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].capability, "secure_http");
  EXPECT_EQ(recorded[0].method, "http.get");
  EXPECT_EQ(recorded[0].routed_through, std::vector<std::string>{"vimble"});
  EXPECT_TRUE(recorded[0].success);
  EXPECT_FALSE(recorded[0].error);
  EXPECT_EQ(recorded[0].request_id.size(), 36u);
  EXPECT_NE(recorded[0].request_id, recorded[1].request_id);
  EXPECT_EQ(recorded[1].method, "http.POST");
}

// The provider's own code and message must survive both the proxy call and handler_reply, without
// the "Internal error: " prefix that a failed discovery gets. A refused request leaves no metric.
TEST_F(ProxyHttp, ProviderErrorReachesTheClientUnchanged) {
  start_provider(R"({"error":{"code":-32042,"message":"upstream refused"}})");
  auto answer = proxy(boost::json::parse(R"({"method":"GET","url":"u"})"));
  ASSERT_FALSE(answer);
  const auto reply = handler_reply(std::move(answer), 3);
  const auto& error = std::get<DispatchError>(reply);
  EXPECT_EQ(error.code, -32042);
  EXPECT_EQ(error.message, "upstream refused");
  EXPECT_TRUE(metrics().empty());
}

TEST_F(ProxyHttp, NoRouteIsAFailedDiscovery) {
  auto answer = proxy(boost::json::parse(R"({"method":"GET","url":"u"})"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Failed to discover Roduv Ozuvuz");
  // More than one link means the underlying cause is kept beneath the outer message; the client's
  // reply below carries only the outer one.
  EXPECT_GT(answer.error().chain().size(), 1u);
  const auto reply = handler_reply(std::move(answer), 3);
  EXPECT_EQ(std::get<DispatchError>(reply).message,
            "Internal error: Failed to discover Roduv Ozuvuz");
  EXPECT_TRUE(metrics().empty());
}

}  // namespace
}  // namespace halvex::neural_api_server
