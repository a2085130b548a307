#include "routing/neural_router/discovery_gossip.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/ipc/connection.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

using router_testing::parse;

using test_support::run;

// The value decides which entry is taken, by containing the capability or, for a dotted name, the
// part before the dot: "crypto, tls" answers "crypto.sign". That entry then settles the result, so
// if its key is no advertisement the answer is empty even when a later entry would fit.
TEST(ParseGossipReply, TakesTheFirstAdvertisementThatMentionsTheCapability) {
  struct Case {
    const char* name;
    std::string capability;
    std::string result;
    std::optional<GossipHit> hit;
  };
  // After the prefix, the key is cut at its first colon: "gate:v:x" gives "gate" and "v:x",
  // "gate:" gives an empty vantle, and "gate" alone gives no hit. A hit carries the capability
  // asked for, not the advertised text. The empty capability is contained in any value, even in
  // the empty text that the number 7 counts as.
  const std::vector<Case> cases = {
      {"domain match", "crypto.sign",
       R"({"entries":[{"key":"capability.advertise:g1:storagevantle","value":"storage"},
                      {"key":"capability.advertise:g2:ferrox","value":"crypto, tls"}]})",
       GossipHit{"g2", "ferrox", "crypto.sign"}},
      {"substring inside a word", "dag",
       R"({"entries":[{"key":"capability.advertise:g:z","value":"xdagx"}]})",
       GossipHit{"g", "z", "dag"}},
      {"first of several", "mesh",
       R"({"entries":[{"key":"capability.advertise:a:one","value":"mesh"},
                      {"key":"capability.advertise:b:two","value":"mesh"}]})",
       GossipHit{"a", "one", "mesh"}},
      {"vantle keeps later colons", "mesh",
       R"({"entries":[{"key":"capability.advertise:gate:v:x","value":"mesh"}]})",
       GossipHit{"gate", "v:x", "mesh"}},
      {"empty vantle", "mesh",
       R"({"entries":[{"key":"capability.advertise:gate:","value":"mesh"}]})",
       GossipHit{"gate", "", "mesh"}},
      {"empty capability matches the first entry", "",
       R"({"entries":[{"key":"capability.advertise:g:v","value":7}]})", GossipHit{"g", "v", ""}},
      {"no colon after the prefix", "mesh",
       R"({"entries":[{"key":"capability.advertise:gate","value":"mesh"}]})", std::nullopt},
      {"first match with another key ends the search", "mesh",
       R"({"entries":[{"key":"peer:gate:v","value":"mesh"},
                      {"key":"capability.advertise:g:v","value":"mesh"}]})",
       std::nullopt},
      {"an entry without a string key ends the search", "mesh",
       R"({"entries":[{"key":1,"value":"other"},
                      {"key":"capability.advertise:g:v","value":"mesh"}]})",
       std::nullopt},
      {"an entry without a value ends the search", "mesh",
       R"({"entries":[{"key":"capability.advertise:x:y"},
                      {"key":"capability.advertise:g:v","value":"mesh"}]})",
       std::nullopt},
      {"a value that is no string is empty", "mesh",
       R"({"entries":[{"key":"capability.advertise:g:v","value":["mesh"]}]})", std::nullopt},
      {"no entries array", "mesh", R"({"entries":{}})", std::nullopt},
      {"not an object", "mesh", R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_gossip_reply(c.capability, parse(c.result)), c.hit) << c.name;
  }
}

class GossipTest : public ::testing::Test {
 protected:
  // The environment is settled before the router is created, so that whatever is read from it
  // during creation or later is the test's own.
  GossipTest() {
    env_.set("KELLISAR_SOCKET", socket_);
    env_.unset("HALVEX_FAMILY_ID");
    env_.unset("FAMILY_ID");
    router_ = NeuralRouter::create("", learned_routing::RoutingWeightStore::in_memory(),
                                   learned_routing::RoutingPerceptron());
  }

  // An empty result stands for both "nobody advertises it" and "the query failed"; the caller
  // cannot tell them apart.
  std::optional<GossipHit> ask(std::string capability) {
    return run(io_, discover_via_gossip(*router_, std::move(capability)));
  }

  test_support::TempDir temp_;
  // Initialised after temp_, whose directory it lies in, and before the constructor body hands it
  // to the environment.
  const std::string socket_ = temp_.file("kellisar.sock");
  test_env::EnvScope env_;
  boost::asio::io_context io_;
  std::shared_ptr<NeuralRouter> router_;
};

TEST_F(GossipTest, AsksKellisarAndAnswersTheMatchingAdvertisement) {
  // The stand-in answers only the exact request this lookup must send.
  const boost::json::value script = {
      {"methods",
       {{"gossip.query",
         {{"result",
           {{"entries",
             {{{"key", "capability.advertise:gate-7:ferrox"}, {"value", "[\"crypto\"]"}}}}}}}}}}};
  // Started before the first question, since a lookup with no socket at the path just comes back
  // empty.
  auto kellisar = test_support::start_standin("lyrion", socket_, script, {"--name", "kellisar"});

  // The advertised value is a string that happens to hold JSON text; it is searched as plain text,
  // where "crypto" is found for "crypto.sign" and "storage" is not.
  EXPECT_EQ(ask("crypto.sign"), (GossipHit{"gate-7", "ferrox", "crypto.sign"}));
  EXPECT_EQ(ask("storage"), std::nullopt);
}

TEST_F(GossipTest, SendsTheAdvertisementQuery) {
  // Declared before the server, whose handler appends to it by reference, so it is still there
  // when the server is destroyed.
  std::vector<std::string> requests;
  auto server = test_support::StreamServer::unix_path(
      io_, socket_, [&](core::ipc::IpcStream& stream, std::size_t) -> boost::asio::awaitable<void> {
        auto line = co_await core::ipc::read_line(stream);
        if (!line) co_return;
        requests.push_back(*line);
        const std::string reply = R"({"jsonrpc":"2.0","result":{"entries":[]},"id":1})"
                                  "\n";
        // The buffer only points into the reply; both live in the coroutine's frame and so last
        // across the awaited write.
        const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(reply)};
        co_await stream.write_all(buffers);
      });

  EXPECT_EQ(ask("crypto.sign"), std::nullopt);

  // One lookup sends one request, with no second try after an empty list. The check also guards
  // the index below.
  ASSERT_EQ(requests.size(), 1u);
  const auto request = parse(requests[0]);
  EXPECT_EQ(request.at("method"), "gossip.query");
  // The query carries the full capability, not just its domain, and the text comparison rules out
  // any further parameter.
  EXPECT_EQ(
      json::to_text(request.at("params")),
      R"({"key_prefix":"capability.advertise:","topic":"tower","value_contains":"crypto.sign"})");
}

TEST_F(GossipTest, ASilentKellisarGivesNoHint) {
  auto server = test_support::StreamServer::unix_path(
      io_, socket_, [](core::ipc::IpcStream& stream, std::size_t) -> boost::asio::awaitable<void> {
        // Takes the request and never answers; the lookup's own time limit ends the wait.
        auto request = co_await core::ipc::read_line(stream);
        // Keeps the connection open after the request. If the handler returned here, the lookup
        // could end on a closed connection instead of on its time limit.
        if (request) co_await core::ipc::read_line(stream);
      });

  EXPECT_EQ(ask("crypto"), std::nullopt);
}

TEST_F(GossipTest, AnyFailureIsNoHint) {
  // No socket file: nothing is connected.
  EXPECT_EQ(ask("crypto"), std::nullopt);

  // A well-formed error reply must count as no hint as well, just like the missing socket before
  // it, and on the same router.
  const boost::json::value script = {
      {"methods", {{"gossip.query", {{"error", {{"code", -32000}, {"message", "busy"}}}}}}}};
  auto kellisar = test_support::start_standin("lyrion", socket_, script, {"--name", "kellisar"});
  EXPECT_EQ(ask("crypto"), std::nullopt);
}

}  // namespace
}  // namespace halvex::neural_router
