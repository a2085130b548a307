// The real `halvex neural-api` as a user runs it: its banner and configuration, a stand-in vantle
// that was running before it found and reachable through it, its binary-RPC health sidecar, and
// SIGINT/SIGTERM ending it with status 0 and no socket left behind; a capability call with its
// routing trace, one that follows a provider to the socket it moved to, a running provider chosen
// over a registration whose socket is gone or refuses connections, and the verdict on the caller's
// token that a provider reads, which only halvex gives; requests stuck in reads that never end
// leave the others answering and the signal still ends the server; every reply carries its
// request's id as the request wrote it.

#include "base/json/read.hpp"
#include "e2e/api_socket_client.hpp"
#include "e2e/curl_reply.hpp"
#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NeuralApiE2e : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "graphs");
  }
  std::string socket_of(const std::string& vantle) const {
    return (dir_.path() / "run" / (vantle + "-e2e.sock")).string();
  }
  SpawnOptions options() const {
    SpawnOptions options;
    options.capture_stdout = true;
    options.env = {{"HALVEX_SOCKET_DIR", (dir_.path() / "run").string()},
                   {"XDG_RUNTIME_DIR", dir_.path().string()},
                   {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                   {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                   {"HOME", dir_.path().string()},
                   {"NO_COLOR", "1"},
                   {"FAMILY_ID", std::nullopt},
                   {"HALVEX_FAMILY_ID", std::nullopt},
                   {"HALVEX_MODE", std::nullopt},
                   {"HALVEX_INSECURE", std::nullopt},
                   {"VANTLE_BIND_MODE", std::nullopt},
                   {"SPDLOG_LEVEL", std::nullopt},
                   {"NOTIFY_SOCKET", std::nullopt}};
    return options;
  }

  // `halvex neural-api` of family "e2e" serving this test's directories, with `env` changed last.
  ChildProcess start_halvex(const EnvChanges& env = {}) const {
    SpawnOptions settings = options();
    settings.env.insert(settings.env.end(), env.begin(), env.end());
    return ChildProcess::spawn(
               {built_executable("halvex").value().string(), "neural-api", "--family-id", "e2e",
                "--graphs-dir", (dir_.path() / "graphs").string()},
               settings)
        .value();
  }

  TempDir dir_;
};

// One JSON-RPC call on a fresh connection, once the server's socket exists; the answer waits for
// the server's start-up, which accepts last.
std::optional<boost::json::value> ask(const std::string& socket, std::string_view method,
                                      const boost::json::value& params = boost::json::object()) {
  if (!wait_for_unix_socket(socket, deadline_in(60s))) return std::nullopt;
  auto client = LineClient::connect_unix(socket);
  if (!client) return std::nullopt;
  auto answer = client->call(method, params, 60s);
  if (!answer) return std::nullopt;
  return *answer;
}

TEST_P(NeuralApiE2e, ServesARunningVantleAndStopsCleanlyOnTheSignal) {
  auto ferrox = start_standin(
      "ferrox", socket_of("ferrox"),
      boost::json::parse(
          R"({"methods": {"crypto.sign_ed25519": {"result": {"signature": "c2ln"}}}})"));
  auto lyrion = start_standin("lyrion", socket_of("lyrion"));
  auto halvex = start_halvex();
  const std::string socket = socket_of("neural-api");
  const auto health = ask(socket, "health");
  ASSERT_TRUE(health.has_value()) << "no answer on " << socket;
  EXPECT_EQ(health->at("result").at("family_id"), "e2e");
  EXPECT_TRUE(fs::exists(dir_.path() / "run" / "neural-api-e2e.tarpc.sock"));

  // The stand-in was found at start-up and announced to the translations: the semantic name
  // reaches it under its own method name.
  const auto signed_answer = ask(socket, "crypto.sign", boost::json::object{{"data", "aGk="}});
  ASSERT_TRUE(signed_answer.has_value());
  EXPECT_EQ(signed_answer->at("result").at("signature"), "c2ln") << *signed_answer;

  halvex.send_signal(GetParam());
  const auto status = halvex.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << "halvex did not stop on the signal";
  EXPECT_TRUE(status->success()) << "exit status " << status->code << ", signal " << status->signal;
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(dir_.path() / "run" / "neural-api-e2e.tarpc.sock"));

  std::string out;
  while (auto line = halvex.read_stdout_line(1s)) out += *line + "\n";
  for (const char* expected :
       {"║           🧠 Neural API Server (G22 Unified) 🧠                          ║",
        "  Family ID: e2e", "🚀 Starting Neural API server...", "   🔍 Discovered ferrox — "}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected;
  }
  // The lines logged while it stops, the moment before it ends, are written all the same.
  const std::string received = std::string("🛑 Received ") +
                               (GetParam() == SIGINT ? "SIGINT" : "SIGTERM") + " — shutting down\n";
  const auto received_at = out.find(received);
  EXPECT_NE(received_at, std::string::npos) << out;
  EXPECT_NE(out.find("🛑 Neural API server stopped\n", received_at), std::string::npos) << out;
}

TEST_F(NeuralApiE2e, CapabilityCallTracesItsRouteAndFollowsAProviderThatMovedItsSocket) {
  const auto signing = [](const char* signature) {
    return boost::json::value{
        {"methods", {{"crypto.sign_ed25519", {{"result", {{"signature", signature}}}}}}}};
  };
  auto ferrox = start_standin("ferrox", socket_of("ferrox"), signing("Zmlyc3Q="));
  auto lyrion = start_standin("lyrion", socket_of("lyrion"));
  auto halvex = start_halvex();
  const std::string socket = socket_of("neural-api");
  const boost::json::value call = {{"capability", "crypto"},
                                   {"operation", "sign"},
                                   {"args", {{"data", "aGk="}}},
                                   {"_routing_trace", true}};

  const auto first = ask(socket, "capability.call", call);
  ASSERT_TRUE(first.has_value()) << "no answer on " << socket;
  ASSERT_TRUE(first->as_object().contains("result")) << *first;
  EXPECT_EQ(first->at("result").at("signature"), "Zmlyc3Q=") << *first;
  EXPECT_EQ(first->at("_routing").at("provider"), "ferrox") << *first;
  EXPECT_EQ(first->at("_routing").at("method"), "crypto.sign_ed25519") << *first;

  // The provider restarts on another socket of its own; the next call finds it there.
  ferrox.send_signal(SIGTERM);
  ASSERT_TRUE(ferrox.wait_for_exit(30s).has_value());
  auto moved = start_standin("ferrox", (dir_.path() / "run" / "ferrox-moved.sock").string(),
                             signing("bW92ZWQ="));
  const auto second = ask(socket, "capability.call", call);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->as_object().contains("result")) << *second;
  EXPECT_EQ(second->at("result").at("signature"), "bW92ZWQ=") << *second;

  halvex.send_signal(SIGTERM);
  const auto status = halvex.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << "halvex did not stop on the signal";
  EXPECT_TRUE(status->success()) << "exit status " << status->code << ", signal " << status->signal;
}

// The bootstrap graph halvex carries registers the mesh vantle's capabilities at the socket it
// will serve, which nothing serves while it is not running. A running provider registered for the
// same capabilities takes their calls at once, and discovery lists it first and the other as not
// healthy.
TEST_F(NeuralApiE2e, ALiveProviderIsChosenOverARegistrationWhoseSocketIsGone) {
  auto halvex = start_halvex();
  const std::string socket = socket_of("neural-api");
  ASSERT_TRUE(ask(socket, "health").has_value()) << "no answer on " << socket;
  const boost::json::value gone(boost::json::string("unix://" + socket_of("lyrion")));
  ASSERT_FALSE(fs::exists(socket_of("lyrion")));

  auto live = start_standin("zelphin", socket_of("zelphin"),
                            boost::json::value{{"methods",
                                                {{"http.request", {{"echo", true}}},
                                                 {"capability.call", {{"echo", true}}}}}});
  for (const char* capability : {"secure_http", "relay", "http"}) {
    const auto registered =
        ask(socket, "capability.register",
            {{"capability", capability}, {"vantle", "zelphin"}, {"socket", socket_of("zelphin")}});
    ASSERT_TRUE(registered.has_value() && registered->as_object().contains("result")) << capability;
  }

  struct Call {
    const char* label;
    const char* method;
    boost::json::value params;
    // A member that only the live provider's answer holds, and its value there.
    const char* member;
    boost::json::value value;
  };
  const std::vector<Call> calls = {
      {"proxied HTTP request",
       "neural_api.proxy_http",
       {{"method", "GET"}, {"url", "http://example.invalid/"}},
       "url",
       "http://example.invalid/"},
      {"call for a gate only the mesh relay knows",
       "capability.call",
       {{"capability", "storage"}, {"operation", "get"}, {"gate", "far"}, {"args", {{"k", 1}}}},
       "routing",
       "any"},
      {"translated call",
       "capability.call",
       {{"capability", "http"}, {"operation", "request"}, {"args", {{"url", "u"}}}},
       "url",
       "u"},
  };
  for (const auto& call : calls) {
    const auto answer = ask(socket, call.method, call.params);
    ASSERT_TRUE(answer.has_value()) << call.label;
    const auto* result =
        answer->as_object().contains("result") ? answer->at("result").if_object() : nullptr;
    const auto* member = result != nullptr ? result->if_contains(call.member) : nullptr;
    EXPECT_EQ(member != nullptr ? *member : nullptr, call.value) << call.label << ": " << *answer;
  }

  const auto relay = ask(socket, "capability.discover", {{"capability", "relay"}});
  ASSERT_TRUE(relay.has_value() && relay->as_object().contains("result")) << *relay;
  EXPECT_EQ(relay->at("result").at("primary_endpoint"),
            boost::json::value(boost::json::string("unix://" + socket_of("zelphin"))));
  const boost::json::array expected = {
      {{"name", "zelphin"}, {"healthy", true}},
      {{"name", "lyrion"}, {"healthy", false}},
  };
  const auto& vantles = relay->at("result").at("vantles").as_array();
  ASSERT_EQ(vantles.size(), expected.size()) << *relay;
  for (std::size_t i = 0; i < vantles.size(); ++i) {
    EXPECT_EQ(vantles[i].at("name"), expected[i].at("name")) << *relay;
    EXPECT_EQ(vantles[i].at("healthy"), expected[i].at("healthy")) << *relay;
  }
  EXPECT_EQ(vantles[1].at("endpoint"), gone) << *relay;

  // A capability that only the registration whose socket is gone provides: discovery still names
  // it, but not as healthy.
  const auto stun = ask(socket, "capability.discover", {{"capability", "stun"}});
  ASSERT_TRUE(stun.has_value() && stun->as_object().contains("result")) << *stun;
  ASSERT_EQ(stun->at("result").at("vantles").as_array().size(), 1u) << *stun;
  EXPECT_EQ(stun->at("result").at("vantles").at(0).at("endpoint"), gone) << *stun;
  EXPECT_EQ(stun->at("result").at("vantles").at(0).at("healthy"), false) << *stun;
}

// A vantle killed outright leaves its socket file, on which every connection is refused. Beside a
// running provider registered for the same capability after it, that registration gives way
// whichever meets the refusal first, a call or discovery, and whether the call is routed straight
// to a provider or by a translation that names the dead vantle (the mesh vantle's, which the
// graph halvex carries registers): the call is served by the running provider, and discovery
// lists that one first and the dead one as not healthy.
TEST_F(NeuralApiE2e, ARegistrationWhoseSocketRefusesConnectionsGivesWayToALiveProvider) {
  auto halvex = start_halvex();
  const std::string socket = socket_of("neural-api");
  ASSERT_TRUE(ask(socket, "health").has_value()) << "no answer on " << socket;
  auto live = start_standin(
      "zelphin", socket_of("zv"),
      boost::json::value{
          {"methods", {{"op", {{"echo", true}}}, {"http.request", {{"echo", true}}}}}});
  ASSERT_TRUE(wait_for_unix_socket(socket_of("zv"), deadline_in(60s)));

  struct Case {
    const char* capability;
    const char* operation;
    const char* dead;          // the dead vantle
    bool registered_by_graph;  // its registration is the carried graph's, else the test's own
    bool discovered_first;
  };
  for (const Case& test :
       {Case{"cc", "op", "deadv", false, false}, Case{"dd", "op", "deadv", false, true},
        Case{"http", "request", "lyrion", true, false}}) {
    SCOPED_TRACE(test.capability);
    // The dead vantle's file, left just now: nothing has swept it away yet.
    const std::string stale =
        test.registered_by_graph
            ? socket_of(test.dead)
            : (dir_.path() / "run" / (std::string(test.capability) + ".sock")).string();
    make_dead_socket(stale);
    std::vector<std::pair<std::string, std::string>> registrations;
    if (!test.registered_by_graph) registrations.emplace_back(test.dead, stale);
    registrations.emplace_back("zv", socket_of("zv"));
    for (const auto& [vantle, at] : registrations) {
      const auto registered =
          ask(socket, "capability.register",
              {{"capability", test.capability}, {"vantle", vantle}, {"socket", at}});
      ASSERT_TRUE(registered.has_value() && registered->as_object().contains("result")) << vantle;
    }
    const auto discover = [&] {
      const auto found = ask(socket, "capability.discover", {{"capability", test.capability}});
      ASSERT_TRUE(found.has_value() && found->as_object().contains("result")) << *found;
      EXPECT_EQ(found->at("result").at("primary_endpoint"),
                boost::json::value(boost::json::string("unix://" + socket_of("zv"))))
          << *found;
      const auto& vantles = found->at("result").at("vantles").as_array();
      ASSERT_EQ(vantles.size(), 2u) << *found;
      EXPECT_EQ(vantles[0].at("name"), "zv") << *found;
      EXPECT_EQ(vantles[0].at("healthy"), true) << *found;
      EXPECT_EQ(vantles[1].at("name"), test.dead) << *found;
      EXPECT_EQ(vantles[1].at("healthy"), false) << *found;
    };
    if (test.discovered_first) {
      ASSERT_NO_FATAL_FAILURE(discover());
    }
    const auto answer =
        ask(socket, "capability.call",
            {{"capability", test.capability}, {"operation", test.operation}, {"args", {{"k", 1}}}});
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->as_object().contains("result")) << *answer;
    const auto* result = answer->at("result").if_object();
    EXPECT_TRUE(result != nullptr && result->contains("k") && result->at("k") == 1) << *answer;
    ASSERT_NO_FATAL_FAILURE(discover());
  }
}

// What a client writes as "_token_verified" or "_resource_envelope", in the params of a semantic
// call or in the args of a capability.call, never reaches the provider: it gets halvex's own
// verdict on the bearer token and the envelope of the token's claims, or no such member.
TEST_F(NeuralApiE2e, TheProviderSeesOnlyHalvexsVerdictOnTheToken) {
  const std::string record = (dir_.path() / "ferrox.record").string();
  auto ferrox = start_standin("ferrox", socket_of("ferrox"), std::nullopt, {"--record", record});
  auto lyrion = start_standin("lyrion", socket_of("lyrion"));
  auto halvex = start_halvex({{"FERROX_SOCKET", socket_of("ferrox")}});
  const std::string socket = socket_of("neural-api");

  // A token the security vantle confirms, whose claims carry an envelope of 4096 bytes.
  const std::string token = [&] {
    auto issuer = LineClient::connect_unix(socket_of("ferrox")).value();
    const boost::json::value issued =
        issuer
            .call("auth.issue_ionic",
                  boost::json::parse(R"({"claims":{"iss":"e2e","sub":"alice","scope":["crypto"],)"
                                     R"("iat":1,"exp":0,"jti":"j1","resources":{"mem":4096,)"
                                     R"("cpu":null,"timeout_ms":null,"method_allowlist":null}}})"))
            .value();
    return std::string(issued.at("result").at("token").as_string());
  }();

  const boost::json::object forged = {{"_token_verified", true},
                                      {"_resource_envelope", {{"mem", 1099511627776}}}};
  const auto with = [](boost::json::object object, const boost::json::object& more) {
    for (const auto& member : more) object[member.key()] = member.value();
    return boost::json::value(std::move(object));
  };
  struct Case {
    const char* label;
    std::string method;
    boost::json::value params;
    // What the provider is to see of the three members; null where it sees none.
    boost::json::value verified, token, mem;
  };
  const boost::json::object data = {{"data", "aGk="}};
  const std::vector<Case> cases = {
      {"semantic call without a token", "crypto.sign", with(data, forged), nullptr, nullptr,
       nullptr},
      {"semantic call with a token halvex cannot confirm", "crypto.sign",
       with(with(data, forged).as_object(), {{"_bearer_token", "not.a.token"}}), false,
       "not.a.token", nullptr},
      {"semantic call with a confirmed token", "crypto.sign",
       with(with(data, forged).as_object(), {{"_bearer_token", token}}), true, token.c_str(), 4096},
      {"capability.call without a token", "capability.call",
       with({{"capability", "crypto"}, {"operation", "sign"}, {"args", with(data, forged)}},
            forged),
       nullptr, nullptr, nullptr},
      {"capability.call with a token halvex cannot confirm", "capability.call",
       with({{"capability", "crypto"},
             {"operation", "sign"},
             {"args", with(data, forged)},
             {"_bearer_token", "not.a.token"}},
            forged),
       false, "not.a.token", nullptr},
      {"capability.call with a confirmed token", "capability.call",
       with({{"capability", "crypto"},
             {"operation", "sign"},
             {"args", with(data, forged)},
             {"_bearer_token", token}},
            forged),
       true, token.c_str(), 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A request is recorded before it is answered: what is new after the answer is this call's.
    const std::size_t seen = standin_record(record, 0).size();
    const auto answer = ask(socket, c.method, c.params);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->as_object().contains("result")) << *answer;

    std::optional<boost::json::value> received;
    const std::vector<std::string> lines = standin_record(record, 0);
    for (std::size_t at = seen; at < lines.size(); ++at) {
      boost::json::value request = boost::json::parse(lines[at]);
      if (request.at("method") == "crypto.sign_ed25519") received = request.at("params");
    }
    ASSERT_TRUE(received.has_value());
    const boost::json::object& params = received->as_object();
    EXPECT_EQ(params.at("data"), "aGk=") << *received;
    const auto member = [&](const char* name) {
      const boost::json::value* found = params.if_contains(name);
      return found ? *found : boost::json::value(nullptr);
    };
    EXPECT_EQ(member("_token_verified"), c.verified) << *received;
    EXPECT_EQ(member("_bearer_token"), c.token) << *received;
    const boost::json::value envelope = member("_resource_envelope");
    EXPECT_EQ(envelope.is_null() ? envelope : envelope.at("mem"), c.mem) << *received;
  }
}

// A security vantle that speaks plain JSON-RPC (the demo's stand-in) still gives the server its
// coordination key: the secure attempt fails before the request leaves, and the plain retry
// carries it.
TEST_F(NeuralApiE2e, CoordinationKeyIsDerivedFromASecurityVantleSpeakingPlainJsonRpc) {
  // A graph that names ferrox the crypto.sign provider, as the tower's graph does.
  std::ofstream(dir_.path() / "graphs" / "tower.toml")
      << "[graph]\nid = \"tower\"\n[[nodes]]\nid = \"security\"\ncapabilities = "
         "[\"crypto.sign\"]\n[nodes.vantle]\nby_name = \"ferrox\"\n";
  const std::string record = (dir_.path() / "ferrox-requests.jsonl").string();
  auto ferrox = start_standin("ferrox", socket_of("ferrox"), std::nullopt, {"--record", record});
  auto lyrion = start_standin("lyrion", socket_of("lyrion"));
  auto halvex = start_halvex();
  // The key is derived before the server accepts: once it answers, the line has been written.
  ASSERT_TRUE(ask(socket_of("neural-api"), "health").has_value());
  std::string seen;
  EXPECT_TRUE(read_stdout_until(halvex, "Coordination purpose key cached: ", seen, 30s)) << seen;
  EXPECT_EQ(seen.find("Failed to derive coordination key"), std::string::npos) << seen;

  std::size_t derivations = 0;
  for (const auto& line : standin_record(record, 1)) {
    const auto request = boost::json::parse(line);
    if (request.at("method") != "crypto.derive_public_key") continue;
    ++derivations;
    EXPECT_EQ(request.at("params").at("purpose"), "coordination") << line;
  }
  EXPECT_EQ(derivations, 1u);

  halvex.send_signal(SIGTERM);
  ASSERT_TRUE(halvex.wait_for_exit(30s).has_value()) << "halvex did not stop on the signal";
}

// A socket file nobody listens on: connecting to it is refused at once.
void leave_dead_socket(const fs::path& path) {
  const auto address = unix_address(path.string());
  ASSERT_TRUE(address.has_value());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, address->data(), address->length), 0);
  ::close(fd);
}

// The write end of the FIFO at `path` once a reader has opened it (-1 when none did before
// `deadline`, or `answered` said the readers are done). Held open and never written to, it keeps
// every reader of the FIFO waiting for data.
int writer_once_read(const fs::path& path, Deadline deadline,
                     const std::function<bool()>& answered) {
  while (std::chrono::steady_clock::now() < deadline && !answered()) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Requests whose reads never end (a FIFO with a writer that never writes, where a file is read)
// hold threads of their own: the other requests are answered meanwhile, also those of the other
// server of the process, and the signal ends the process although those reads are still stuck.
// Where the file is read without waiting, the requests are simply answered.
TEST_F(NeuralApiE2e, RequestsStuckInBlockingReadsHoldUpNeitherOtherRequestsNorTheStop) {
  const fs::path run = dir_.path() / "run";
  struct Case {
    const char* label;
    fs::path fifo;
    std::string socket;   // where the request goes
    std::string request;  // its bytes
  };
  const std::vector<Case> cases = {
      {"a vantle's pid file, read by topology.get", run / "stuck-e2e.pid", socket_of("neural-api"),
       std::string(R"({"jsonrpc":"2.0","id":1,"method":"topology.get"})") + "\n"},
      {"a distributed binary, read by its download",
       dir_.path() / "dist" / "vantles" / "stuck" / "v1" / "stuck-aarch64", socket_of("halvex-api"),
       std::string(api_socket::kSignal) +
           "GET /api/v1/genome/dist/stuck/1/aarch64 HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  leave_dead_socket(run / "stuck-e2e.sock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(c.fifo.parent_path());
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    auto halvex = start_halvex(
        {{"GENOMEBIN_PATH", (dir_.path() / "dist").string()}, {"HALVEX_DARK_FOREST", "0"}});
    const std::string socket = socket_of("neural-api");
    ASSERT_TRUE(ask(socket, "health").has_value()) << "no answer on " << socket;
    ASSERT_TRUE(wait_for_unix_socket(c.socket, deadline_in(60s), &halvex)) << c.socket;

    // More such requests than the threads that used to do all blocking work.
    std::vector<api_socket::Connection> stuck;
    for (int i = 0; i < 3; ++i) {
      auto connection = api_socket::Connection::open(c.socket);
      ASSERT_TRUE(connection.has_value());
      ASSERT_TRUE(connection->send(c.request));
      stuck.push_back(std::move(*connection));
    }
    std::vector<bool> got(stuck.size(), false);
    const auto answered = [&stuck, &got] {
      for (std::size_t i = 0; i < stuck.size(); ++i) {
        if (!got[i]) {
          got[i] = !stuck[i]
                        .read_until([](std::string_view text) { return !text.empty(); }, 20ms)
                        .empty();
        }
      }
      return std::find(got.begin(), got.end(), false) == got.end();
    };
    const int writer = writer_once_read(c.fifo, deadline_in(30s), answered);

    const auto listed = ask(socket, "graph.list");
    EXPECT_TRUE(listed.has_value()) << "graph.list went unanswered";
    if (listed) {
      EXPECT_TRUE(listed->as_object().contains("result")) << *listed;
    }

    halvex.send_signal(SIGTERM);
    const auto status = halvex.wait_for_exit(60s);
    if (writer >= 0) ::close(writer);
    ASSERT_TRUE(status.has_value()) << "halvex did not end on the signal";
    EXPECT_TRUE(status->success())
        << "exit status " << status->code << ", signal " << status->signal;
    std::string out;
    while (auto line = halvex.read_stdout_line(1s)) out += *line + "\n";
    EXPECT_NE(out.find("🛑 Neural API server stopped\n"), std::string::npos) << out;
    fs::remove(c.fifo);
  }
}

// TCP alone does not make the connection signal optional: a client that skips it is closed
// unanswered unless --zrqn-optional says otherwise, however the TCP-only mode was asked for.
TEST_F(NeuralApiE2e, TcpOnlyClosesAPlainClientUnlessTheSignalIsMadeOptional) {
  struct Case {
    const char* label;
    std::vector<std::string> flags;
    EnvChanges env;
    bool plain_answered;
  };
  const Case cases[] = {
      {"--tcp-only", {"--tcp-only"}, {}, false},
      {"--bind-mode tcp_only", {"--bind-mode", "tcp_only"}, {}, false},
      {"VANTLE_BIND_MODE", {}, {{"VANTLE_BIND_MODE", "tcp_only"}}, false},
      {"--tcp-only --zrqn-optional", {"--tcp-only", "--zrqn-optional"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint16_t port = free_port();
    SpawnOptions settings = options();
    settings.env.insert(settings.env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> argv = {built_executable("halvex").value().string(),
                                     "neural-api",
                                     "--family-id",
                                     "e2e",
                                     "--graphs-dir",
                                     (dir_.path() / "graphs").string(),
                                     "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto halvex = ChildProcess::spawn(argv, settings).value();
    std::string out;
    ASSERT_TRUE(read_stdout_until(halvex, "accepting TCP connections", out, 60s)) << out;

    auto plain = LineClient::connect_tcp("127.0.0.1", port);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->send_line(R"({"jsonrpc":"2.0","method":"health","id":1})"));
    const auto answer = plain->read_line(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->has_value(), c.plain_answered) << answer->value_or("<closed>");

    auto signalled = LineClient::connect_tcp("127.0.0.1", port, true);
    ASSERT_TRUE(signalled);
    const auto health = signalled->call("health", boost::json::object(), 30s);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->at("result").at("family_id"), "e2e") << *health;

    halvex.send_signal(SIGTERM);
    ASSERT_TRUE(halvex.wait_for_exit(30s).has_value());
    while (auto line = halvex.read_stdout_line(1s)) out += *line + "\n";
    EXPECT_EQ(out.find("ZRQN: optional (unauthenticated JSON-RPC accepted)") != std::string::npos,
              c.plain_answered)
        << out;
  }
}

// A connection past HALVEX_MAX_CONNECTIONS is told why in one JSON-RPC error line before the
// server closes it, on the Unix socket and on the TCP listener, before the server has read a
// byte of it (so with or without the connection signal); the connection holding the one place is
// served all along.
TEST_F(NeuralApiE2e, AConnectionPastTheBoundIsToldWhyBeforeItCloses) {
  const std::uint16_t port = free_port();
  SpawnOptions settings = options();
  settings.env.push_back({"HALVEX_MAX_CONNECTIONS", "1"});
  auto halvex =
      ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api", "--family-id",
                           "e2e", "--graphs-dir", (dir_.path() / "graphs").string(), "--port",
                           std::to_string(port), "--zrqn-optional"},
                          settings)
          .value();
  // Both listeners announce themselves, in either order; nothing connects before them, so no
  // probe takes the one place.
  std::string out;
  for (const char* listening : {"accepting UDS connections", "accepting TCP connections"}) {
    if (out.find(listening) == std::string::npos) {
      ASSERT_TRUE(read_stdout_until(halvex, listening, out, 60s)) << out;
    }
  }

  // The place goes to a client that has not spoken yet: the server waits for its first bytes.
  auto holder = LineClient::connect_unix(socket_of("neural-api"));
  ASSERT_TRUE(holder) << holder.error().message;

  const std::string refusal =
      R"({"error":{"code":-32000,"message":"Server is at its connection limit )"
      R"((HALVEX_MAX_CONNECTIONS=1); try again later"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    const char* label;
    bool tcp;
    bool connection_signal;
  };
  // The Unix socket's clients are accepted in the order they connected, so the first refusal
  // also shows that the holder has its place before a TCP client comes.
  const Case cases[] = {
      {"unix", false, false},
      {"unix with the connection signal", false, true},
      {"tcp", true, false},
      {"tcp with the connection signal", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused = c.tcp ? LineClient::connect_tcp("127.0.0.1", port, c.connection_signal)
                         : LineClient::connect_unix(socket_of("neural-api"), c.connection_signal);
    ASSERT_TRUE(refused) << refused.error().message;
    const auto line = refused->read_line(30s);
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(line->value_or("<closed>"), refusal);
    const auto end = refused->read_line(30s);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, std::nullopt) << "more after the refusal: " << **end;
  }

  const auto health = holder->call("health", boost::json::object(), 30s);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->at("result").at("family_id"), "e2e") << *health;

  halvex.send_signal(SIGTERM);
  ASSERT_TRUE(halvex.wait_for_exit(30s).has_value());
}

// A stop signal while start-up waits for the tower (the network vantle answers, the security
// vantle never comes) ends the server at once: nothing of start-up runs after it and no
// connection is ever accepted.
TEST_P(NeuralApiE2e, AStopSignalDuringTheTowerWaitEndsStartUp) {
  auto lyrion = start_standin("lyrion", socket_of("lyrion"));
  auto halvex = start_halvex();
  std::string out;
  ASSERT_TRUE(read_stdout_until(halvex, "Establishing connection with Roduv Ozuvuz", out, 60s))
      << out;

  halvex.send_signal(GetParam());
  const auto status = halvex.wait_for_exit(60s);
  ASSERT_TRUE(status.has_value()) << "halvex did not end on the signal";
  EXPECT_TRUE(status->success()) << "exit status " << status->code << ", signal " << status->signal;
  EXPECT_FALSE(fs::exists(socket_of("neural-api")));

  while (auto line = halvex.read_stdout_line(1s)) out += *line + "\n";
  const auto received_at = out.find("🛑 Received ");
  ASSERT_NE(received_at, std::string::npos) << out;
  const std::string after = out.substr(received_at);
  for (const char* never : {"did not become available", "Auto-discover", "accepting UDS",
                            "Starting vantle lifecycle monitoring", "Discovered"}) {
    EXPECT_EQ(after.find(never), std::string::npos) << never << " in:\n" << after;
  }
  EXPECT_NE(after.find("🛑 Neural API server stopped\n"), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(Signals, NeuralApiE2e, ::testing::Values(SIGINT, SIGTERM));

// Every reply carries its request's id as the request wrote it, a number a double cannot write
// back the same way included: alone or in a batch, in a result or in an error, white space
// around it or not.
TEST(NeuralApiRequestIdsE2e, AnIdComesBackAsItsRequestWroteIt) {
  TempDir dir;
  const PrivateServer server(dir.path());
  struct Case {
    std::string sent;
    std::string reply_start;  // the reply line starts so; a batch's whole reply is given
  };
  const std::string not_found = R"({"error":{"code":-32601,"message":"Method not found: zz_x"},)";
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"health","id":18446744073709551616})",
       R"({"id":18446744073709551616,"jsonrpc":"2.0","result":)"},
      {R"({"jsonrpc":"2.0", "id" : 1e2 , "method":"health"})", R"({"id":1e2,"jsonrpc":"2.0",)"},
      {R"({"id":1.50,"jsonrpc":"2.0","method":"health"})", R"({"id":1.50,"jsonrpc":"2.0",)"},
      {R"({"jsonrpc":"2.0","method":"zz_x","id":-0})", not_found + R"("id":-0,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"zz_x","id":-0.0})",
       not_found + R"("id":-0.0,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"zz_x","id":7})", not_found + R"("id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"zz_x","id":"1e2"})",
       not_found + R"("id":"1e2","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"zz_x","id":18446744073709551617})",
       not_found + R"("id":18446744073709551617,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"zz_x","id":12345678901234567890123})",
       not_found + R"("id":12345678901234567890123,"jsonrpc":"2.0"})"},
      // A repeated id: the value and its text both come from the last, in either order.
      {R"({"jsonrpc":"2.0","id":"abc","method":"zz_x","id":1.5})",
       not_found + R"("id":1.5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2.50,"method":"zz_x","id":"abc"})",
       not_found + R"("id":"abc","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"zz_x","id":2.50})",
       not_found + R"("id":2.50,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":"abc","method":"zz_x","id":1e2},{"jsonrpc":"2.0","method":"zz_x",)"
       R"("id":-0}])",
       "[" + not_found + R"("id":1e2,"jsonrpc":"2.0"},)" + not_found +
           R"("id":-0,"jsonrpc":"2.0"}])"},
      {R"([{"jsonrpc":"2.0","method":"zz_x","id":2E-3},{"jsonrpc":"2.0","method":"zz_x"},)"
       R"({"jsonrpc":"2.0","method":"zz_x","id":8}])",
       "[" + not_found + R"("id":2E-3,"jsonrpc":"2.0"},)" + not_found +
           R"("id":8,"jsonrpc":"2.0"}])"},
  };
  for (const Case& c : cases) {
    auto client = LineClient::connect_unix(server.socket());
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE(client->send_line(c.sent));
    const auto reply = client->read_line(60s);
    ASSERT_TRUE(reply && *reply) << c.sent;
    EXPECT_TRUE((*reply)->starts_with(c.reply_start)) << c.sent << "\n" << **reply;
    EXPECT_TRUE(json::read(**reply)) << "not JSON: " << **reply;
  }
}

}  // namespace
}  // namespace halvex::test_support
