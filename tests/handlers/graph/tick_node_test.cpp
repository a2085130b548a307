#include "handlers/graph/tick_node.hpp"

#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace halvex::graph_handlers {
namespace {

namespace bj = boost::json;

class TickNode : public ::testing::Test {
 protected:
  // The environment settings are cleared before the router is created, so values from the shell
  // running the tests cannot reach it. A new router per test with an in-memory weight store means
  // no providers or weights carry over.
  void SetUp() override {
    env.unset_secure_channel_settings();
    env.unset("IPC_PROTOCOL");
    router = neural_router::NeuralRouter::create(
        "fam1", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
  }

  void register_provider(std::string capability, std::string vantle, std::string socket) {
    test_support::run(io, router->register_unix_capability(std::move(capability), std::move(vantle),
                                                           std::move(socket), "test"));
  }

  base::Result<bj::object> tick(std::optional<std::string> capability,
                                std::optional<bj::value> input, bool required = false) {
    return test_support::run(
        io, execute_tick_node("n", std::move(capability), std::move(input), router, required));
  }

  // Members are destroyed in reverse order, so the fixture lets go of its router before the loop,
  // and the temporary directory with the sockets goes after both.
  test_env::EnvScope env;
  test_support::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<neural_router::NeuralRouter> router;
};

TEST_F(TickNode, ResolvesTheDomainAndCallsItsFirstProvider) {
  const std::string socket = dir.file("corlath.sock");
  auto standin = test_support::start_standin(
      "corlath", socket,
      bj::parse(R"({"methods": {"crypto.encrypt": {"echo": true}, "crypto.": {"echo": true},)"
                R"( "crypto.execute": {"echo": true}, "sign.execute": {"echo": true}}})"));
  register_provider("crypto", "corlath", socket);
  // Listed second under the domain: never called, so its missing socket never shows.
  register_provider("crypto", "spare", dir.file("spare.sock"));
  // Registered under the whole capability name only: not a provider of its domain.
  register_provider("mail.send", "corlath", socket);
  // Listed first, but its socket is gone: the provider listed after it is called.
  register_provider("sign", "stale", dir.file("stale.sock"));
  register_provider("sign", "corlath", socket);

  struct Case {
    std::optional<std::string> capability;
    std::optional<std::string> input;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, R"({"k":1})", R"({"node":"n","status":"passthrough"})"},
      {"crypto.encrypt", R"({"k":1})",
       R"({"node":"n","result":{"method":"crypto.encrypt","params":{"k":1}},)"
       R"("status":"ok","vantle":"corlath"})"},
      {"crypto.encrypt", std::nullopt,
       R"({"node":"n","result":{"method":"crypto.encrypt","params":{}},)"
       R"("status":"ok","vantle":"corlath"})"},
      {"crypto", "[null]",
       R"({"node":"n","result":{"method":"crypto.execute","params":[null]},)"
       R"("status":"ok","vantle":"corlath"})"},
      {"crypto.", "7",
       R"({"node":"n","result":{"method":"crypto.","params":7},"status":"ok","vantle":"corlath"})"},
      {"sign", std::nullopt,
       R"({"node":"n","result":{"method":"sign.execute","params":{}},)"
       R"("status":"ok","vantle":"corlath"})"},
      {"mail.send", std::nullopt,
       R"({"node":"n","reason":"no provider for capability 'mail'","status":"skipped"})"},
      {"", std::nullopt,
       R"({"node":"n","reason":"no provider for capability ''","status":"skipped"})"},
  };
  for (const Case& c : cases) {
    std::optional<bj::value> input;
    if (c.input) input = bj::parse(*c.input);
    auto result = tick(c.capability, input);
    ASSERT_TRUE(result) << result.error().full();
    // On the wire the members come in ascending key order: the text is compared, not the value.
    EXPECT_EQ(bj::serialize(*result), c.expected) << c.capability.value_or("(none)");
  }
}

TEST_F(TickNode, AFailedCallDegradesAnOptionalNodeAndFailsARequiredOne) {
  const std::string socket = dir.file("corlath.sock");
  auto standin = test_support::start_standin(
      "corlath", socket,
      bj::parse(R"({"methods": {"vault.read": {"error": {"code": -32000, "message": "sealed"}},)"
                R"( "vault.slow": {"result": 1, "delay_ms": 5000}}})"));
  register_provider("vault", "corlath", socket);
  register_provider("gone", "absent", dir.file("absent.sock"));
  // Well below the 5000 ms delay of vault.slow, so both calls to it end by timeout; the value also
  // appears in the expected text, "timed out after 200ms".
  router->set_request_timeout_for_testing(std::chrono::milliseconds(200));

  struct Case {
    std::string capability;
    std::string error_part;  // what the error text shows
  };
  const Case cases[] = {
      {"vault.read", "sealed"},
      {"vault.slow", "Forward to unix://" + socket + " timed out after 200ms (method: vault.slow)"},
      {"gone.read", "absent.sock"},
  };
  for (const Case& c : cases) {
    auto optional_node = tick(c.capability, std::nullopt, false);
    ASSERT_TRUE(optional_node) << optional_node.error().full();
    EXPECT_EQ(optional_node->at("status"), "degraded") << c.capability;
    // With three members in key order, the prefix and suffix checks below pin everything but the
    // error text, which is examined separately.
    EXPECT_EQ(optional_node->size(), 3u);
    EXPECT_EQ(bj::serialize(*optional_node).rfind(R"({"error":)", 0), 0u);
    EXPECT_NE(bj::serialize(*optional_node).find(R"(,"node":"n","status":"degraded"})"),
              std::string::npos);
    const std::string shown(optional_node->at("error").as_string());
    EXPECT_NE(shown.find(c.error_part), std::string::npos) << shown;

    auto required_node = tick(c.capability, std::nullopt, true);
    ASSERT_FALSE(required_node) << c.capability;
    // Both modes carry the same error text: an optional node puts it in a successful reply, a
    // required one returns it as the error itself.
    EXPECT_EQ(required_node.error().message(), shown);
  }
}

}  // namespace
}  // namespace halvex::graph_handlers
