// "vantle.announce" inside a real `halvex neural-api`: an announced vantle is reachable through
// capability calls, a payload without a name is refused, an attestation counts only when the
// security vantle confirms it, a pid named in an announcement is never signalled on that word
// alone, and a large announcement leaves the server answering other connections.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Vantle sockets live outside the server's socket directory, so that only the announcement can
// have told the server about them.
fs::path announced_socket(const TempDir& dir, const std::string& name) {
  fs::create_directories(dir.path() / "vantles");
  return dir.path() / "vantles" / (name + ".sock");
}

// A server of the family fam1. A family makes the server insist on the secure channel for every
// connection; these tests speak plain JSON-RPC, so it only warns.
PrivateServerOptions announce_server(std::string log_filter, EnvChanges env = {}) {
  env.push_back({"HALVEX_ZRQN_ENFORCE", "false"});
  return {.family_id = "fam1", .log_filter = std::move(log_filter), .env = std::move(env)};
}

TEST(AnnounceE2e, AnAnnouncedVantleIsReachedThroughItsCapability) {
  TempDir dir;
  const std::string s = announced_socket(dir, "beta").string();
  auto beta = start_standin(
      "grubwick", s,
      bj::parse(R"({"methods":{"crypto.encrypt":{"result":{"ciphertext":"from-beta"}}}})"));
  PrivateServer server(dir.path(), announce_server("off"));

  const bj::value announced =
      server.ask("vantle.announce",
                 bj::object{{"vantle", "beta"},
                            {"socket", s},
                            {"capabilities", bj::array{"crypto"}},
                            {"methods", bj::array{"crypto.encrypt", "health", "storage.put"}},
                            {"signal_tiers", bj::array{"tower", "Tower", "node", "node"}}});
  EXPECT_EQ(bj::serialize(announced.at("result")),
            R"({"attestation_verified":false,"capabilities_registered":1,"methods_registered":2,)"
            R"("signal_tiers_joined":["tower","node","node"],"vantle":"beta"})")
      << announced;

  const bj::value called = server.ask(
      "capability.call",
      bj::object{{"capability", "crypto"}, {"operation", "encrypt"}, {"args", {{"data", "aGk="}}}});
  EXPECT_EQ(bj::serialize(called.at("result")), R"({"ciphertext":"from-beta"})") << called;

  // The alias answers the same way, and a payload without a name is refused before anything is
  // registered.
  const bj::value unnamed = server.ask("neural_api.vantle_announce", bj::object{{"socket", s}});
  EXPECT_EQ(unnamed.at("error").at("code"), -32603) << unnamed;
  EXPECT_EQ(unnamed.at("error").at("message"), "Internal error: Invalid vantle.announce payload");
  const bj::value missing = server.ask("vantle.announce", nullptr);
  EXPECT_EQ(missing.at("error").at("message"), "Internal error: Missing parameters");
}

TEST(AnnounceE2e, OnlyATokenTheSecurityVantleIssuedIsAnAttestation) {
  TempDir dir;
  const std::string ferrox_socket = announced_socket(dir, "ferrox").string();
  auto ferrox = start_standin("ferrox", ferrox_socket);
  PrivateServer server(dir.path(), announce_server("info", {{"FERROX_SOCKET", ferrox_socket}}));

  auto client = LineClient::connect_unix(ferrox_socket);
  ASSERT_TRUE(client);
  const bj::value issued =
      client->call("auth.issue_ionic", bj::object{{"claims", {{"sub", "beta"}}}}, 60s).value();
  const std::string token(issued.at("result").at("token").as_string());
  std::string tampered = token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';

  const auto attested = [&](const std::string& attestation) {
    const bj::value answer = server.ask(
        "vantle.announce",
        bj::object{{"vantle", "beta"}, {"socket", ferrox_socket}, {"attestation", attestation}});
    return answer.at("result").at("attestation_verified");
  };
  EXPECT_EQ(attested(token), true);
  EXPECT_TRUE(server.await_log_line("  Attestation verified for beta via Ferrox"));
  EXPECT_EQ(attested(tampered), false);
  EXPECT_TRUE(server.await_log_line("  Attestation FAILED verification for beta"));
}

TEST(AnnounceE2e, AnAnnouncedPidOfAnotherProcessIsNeverSignalled) {
  TempDir dir;
  ChildProcess bystander = ChildProcess::spawn({"/bin/sleep", "300"}, SpawnOptions{}).value();
  const std::string s = announced_socket(dir, "victim").string();
  auto victim = start_standin("grubwick", s);
  PrivateServer server(dir.path(), announce_server("info"));

  const bj::value announced = server.ask(
      "vantle.announce", bj::object{{"vantle", "victim"}, {"socket", s}, {"pid", bystander.pid()}});
  ASSERT_TRUE(announced.as_object().contains("result")) << announced;
  const bj::value stopped = server.ask("lifecycle.apoptosis", bj::object{{"name", "victim"}});
  ASSERT_TRUE(stopped.as_object().contains("result")) << stopped;
  EXPECT_TRUE(server.await_log_line(
      "⚠️ Not signalling victim (PID: " + std::to_string(bystander.pid()) + ")"));
  EXPECT_TRUE(bystander.running());
  bystander.send_signal(SIGKILL);
}

// Thousands of capabilities and cost hints in one announcement: while they are registered, a
// connection opened after the announcement began is accepted and answered, before the
// announcement itself.
TEST(AnnounceE2e, ASecondConnectionIsAnsweredWhileALargeAnnouncementRuns) {
  TempDir dir;
  // Only the announcement's own lines are logged: the first tells the test it has begun.
  PrivateServer server(dir.path(),
                       announce_server("off,halvex_atomic_deploy::handlers::announce=info"));
  constexpr std::size_t kEntries = 6'000;
  bj::array capabilities;
  bj::object cost_hints;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::string name = "bulk" + std::to_string(i);
    capabilities.emplace_back(name);
    cost_hints[name] = 1;
    cost_hints[name + ".op"] = 2;
  }
  const bj::object request{{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "vantle.announce"},
                           {"params",
                            {{"vantle", "bulk"},
                             {"socket", announced_socket(dir, "bulk").string()},
                             {"capabilities", std::move(capabilities)},
                             {"cost_hints", std::move(cost_hints)}}}};

  auto announcing = LineClient::connect_unix(server.socket()).value();
  ASSERT_TRUE(announcing.send_line(bj::serialize(request)));
  ASSERT_TRUE(server.await_log_line("Vantle announcement: bulk at"));

  auto second = LineClient::connect_unix(server.socket()).value();
  const bj::value health = second.call("health", bj::object{}, 300s).value();
  EXPECT_TRUE(health.as_object().contains("result")) << health;
  EXPECT_FALSE(announcing.input_waiting()) << "the announcement was answered first";

  const auto line = announcing.read_line(300s).value();
  ASSERT_TRUE(line);
  const bj::value announced = bj::parse(*line);
  EXPECT_EQ(announced.at("result").at("capabilities_registered"), kEntries) << announced;
}

// A member of the announcement given twice makes the payload unreadable, alone or as a batch
// member, under either name; a name repeated inside a member that takes any JSON value keeps its
// last value. Each line is sent as written: a JSON value cannot hold a member twice.
TEST(AnnounceE2e, AMemberGivenTwiceMakesThePayloadUnreadable) {
  TempDir dir;
  PrivateServer server(dir.path(), announce_server("off"));
  const std::string unreadable =
      R"({"code":-32603,"message":"Internal error: Invalid vantle.announce payload"})";
  struct Case {
    std::string sent;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"vantle.announce",)"
       R"("params":{"vantle":"a","socket":"/s","vantle":"b"}})",
       R"({"error":)" + unreadable + R"(,"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"neural_api.vantle_announce",)"
       R"("params":{"vantle":"a","socket":"/s","capabilities":["x"],"capabilities":["y"]}})",
       R"({"error":)" + unreadable + R"(,"id":2,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":3,"method":"vantle.announce",)"
       R"("params":{"vantle":"c","socket":"/s","socket":"/t"}},)"
       R"({"jsonrpc":"2.0","id":4,"method":"vantle.announce",)"
       R"("params":{"vantle":"d","socket":"/s","cost_hints":{"x":1,"x":2}}}])",
       R"([{"error":)" + unreadable +
           R"(,"id":3,"jsonrpc":"2.0"},)"
           R"({"id":4,"jsonrpc":"2.0","result":{"attestation_verified":false,)"
           R"("capabilities_registered":0,"methods_registered":0,"signal_tiers_joined":[],)"
           R"("vantle":"d"}}])"},
  };
  for (const auto& c : cases) {
    auto client = LineClient::connect_unix(server.socket());
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE(client->send_line(c.sent));
    const auto answer = client->read_line(60s);
    ASSERT_TRUE(answer && *answer) << c.sent;
    EXPECT_EQ(**answer, c.answer) << c.sent;
  }
}

}  // namespace
}  // namespace halvex::test_support
