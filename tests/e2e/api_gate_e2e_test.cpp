// The API's token gate, its trust routes and the rendezvous, with the real executable: `halvex
// api --port P` of family "f" asked over TCP with curl, and stand-in vantles playing the security
// vantle, further family sockets and the Neural API in the socket directory. Tokens are minted by
// the test itself on a stand-in that shares the family seed with the ones that open them.

#include "e2e/curl_reply.hpp"
#include "e2e/run_halvex.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::test_support::api_gate_e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr const char* kFamily = "f";
// 64 hex digits shared by the stand-ins that mint and open the family's tokens.
constexpr const char* kSeed = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

std::string curl_path() {
  if (::access("/usr/bin/curl", X_OK) != 0) {
    throw std::runtime_error("/usr/bin/curl is missing: install the Debian package curl");
  }
  return "/usr/bin/curl";
}

// A port on 127.0.0.1 that was free a moment ago.

// The request lines of a stand-in's record, parsed, whose method is `method`.
std::vector<bj::value> recorded(const std::string& record, std::string_view method) {
  std::vector<bj::value> found;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    bj::value request = bj::parse(line);
    const auto* object = request.if_object();
    const auto* name = object ? object->if_contains("method") : nullptr;
    if (name && name->is_string() && name->get_string() == method) {
      found.push_back(std::move(request));
    }
  }
  return found;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// `halvex api` of family "f" with the test's private directories; the API socket lies outside
// the socket directory, where the stand-ins are looked for.
class ApiGateE2e : public ::testing::Test {
 protected:
  ApiGateE2e() { fs::create_directories(socket_dir_); }

  std::string path_of(std::string_view name) const { return dir_.file(name); }
  std::string family_socket(std::string_view vantle) const {
    return (socket_dir_ / (std::string(vantle) + "-" + kFamily + ".sock")).string();
  }

  EnvChanges env(bool gate) const {
    return private_halvex_env(dir_.path(), socket_dir_, kFamily,
                              {{"HALVEX_DARK_FOREST", gate ? "1" : "0"},
                               {"HALVEX_API_SOCKET_PATH", path_of("api.sock")}});
  }

  // `halvex api --port P` once its TCP listener is up; `extra` changes the environment further.
  void start_api(bool gate, EnvChanges extra = {}) {
    port_ = free_port();
    SpawnOptions options;
    options.capture_stdout = true;
    options.env = env(gate);
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    halvex_ = ChildProcess::spawn({built_executable("halvex").value().string(), "api", "--port",
                                   std::to_string(port_)},
                                  std::move(options))
                  .value();
    const std::string bound = "API TCP listener bound: 127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(read_stdout_until(*halvex_, bound, log_, 60s)) << log_;
  }

  // A stand-in security vantle holding the family seed, recording its requests to `record`.
  ChildProcess start_security(const std::string& socket, const std::string& record,
                              const std::optional<bj::value>& script = std::nullopt) {
    return start_standin("ferrox", socket, script, {"--zrqn", "--record", record},
                         {{"FAMILY_ID", kFamily}, {"FAMILY_SEED", kSeed}});
  }

  // A token of family "f", sealed by the stand-in at `socket`.
  static std::string mint(const std::string& socket, std::string_view secret) {
    auto client = LineClient::connect_unix(socket);
    if (!client) throw std::runtime_error("cannot reach " + socket);
    const auto answer =
        client->call("pyrrhen.encrypt", bj::object{{"plaintext", secret}, {"family_id", kFamily}});
    if (!answer) throw std::runtime_error(answer.error().message);
    return bj::value_to<std::string>(answer->at("result").at("ciphertext"));
  }

  // curl over TCP: `path` as given (no dot segments removed), with optional headers and body.
  Reply request(std::string_view path, std::vector<std::string> headers = {},
                std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> argv{curl_path(), "-sS", "-i", "--max-time", "30", "--path-as-is"};
    for (auto& header : headers) argv.insert(argv.end(), {"-H", std::move(header)});
    if (body) argv.insert(argv.end(), {"--data-binary", *body});
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + std::string(path));
    SpawnOptions options;
    const CompletedRun run =
        ChildProcess::run_to_completion(std::move(argv), std::move(options), 60s).value();
    EXPECT_TRUE(run.status.success()) << run.err;
    return parse_reply(run.out);
  }

  Reply post_json(std::string_view path, const bj::value& body) {
    return request(path, {"Content-Type: application/json"}, bj::serialize(body));
  }

  TempDir dir_;
  fs::path socket_dir_ = dir_.path() / "run";
  std::optional<ChildProcess> halvex_;
  std::uint16_t port_ = 0;
  std::string log_;
};

TEST_F(ApiGateE2e, GateAdmitsOnlyFamilyTokensAndCachesTheVerification) {
  const std::string record = path_of("ferrox.jsonl");
  ChildProcess ferrox = start_security(family_socket("ferrox"), record);
  ASSERT_NO_FATAL_FAILURE(start_api(true));
  const std::string token = mint(family_socket("ferrox"), "member");

  const Reply without = request("/api/v1/trust/identity");
  EXPECT_EQ(without.status, 403) << without.raw;
  EXPECT_EQ(without.body, "");
  const std::map<std::string, std::string> security_headers = {
      {"strict-transport-security", "max-age=31536000; includeSubDomains; preload"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"},
      {"referrer-policy", "no-referrer"},
      {"cache-control", "no-store, no-cache, must-revalidate"}};
  for (const auto& [name, value] : security_headers) {
    const auto found = without.headers.find(name);
    ASSERT_NE(found, without.headers.end()) << name << " missing in:\n" << without.raw;
    EXPECT_EQ(found->second, value) << name;
  }

  const Reply admitted = request("/api/v1/trust/identity", {"X-Dark-Forest-Token: " + token});
  EXPECT_EQ(admitted.status, 200) << admitted.raw << log_;
  EXPECT_NE(admitted.body.find(R"("identity_attestations":null)"), std::string::npos)
      << admitted.body;
  EXPECT_NE(admitted.body.find(R"("family_id":"f")"), std::string::npos) << admitted.body;
  const std::size_t decrypts = recorded(record, "pyrrhen.decrypt").size();
  EXPECT_EQ(decrypts, 1u);

  // Accepted once, the token is not sent to the provider again.
  const Reply again = request("/api/v1/trust/identity", {"X-Dark-Forest-Token: " + token});
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(recorded(record, "pyrrhen.decrypt").size(), decrypts);

  // The token with its first character changed no longer opens.
  std::string forged = token;
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  const Reply refused = request("/api/v1/trust/identity", {"X-Dark-Forest-Token: " + forged});
  EXPECT_EQ(refused.status, 403) << refused.raw;
  EXPECT_EQ(refused.body, "");

  const Reply health = request("/api/v1/health");
  EXPECT_EQ(health.status, 200) << health.raw;
  EXPECT_EQ(health.body, "");

  // A dot segment past the open prefix is not resolved into a gated route.
  const Reply dotted = request("/.well-known/../api/v1/trust/identity");
  EXPECT_EQ(dotted.status, 404) << dotted.raw;
}

TEST_F(ApiGateE2e, GateAsksTheNeuralApiFirstThenTheFamilySocketsInOrder) {
  // The secure channel to the Neural API is opened with this security vantle's help; it lies
  // outside the socket directory, so that only a- and b- are family sockets there.
  const std::string security = path_of("security.sock");
  ChildProcess ferrox = start_security(security, path_of("security.jsonl"));
  const std::string neural_record = path_of("neural.jsonl");
  const auto neural_api = [&](const bj::value& answer) {
    return start_standin("vimble", family_socket("neural-api"),
                         bj::value{{"methods", {{"neural_api.route_to_vantle", answer}}}},
                         {"--zrqn", "--record", neural_record},
                         {{"FAMILY_ID", kFamily}, {"FAMILY_SEED", kSeed}});
  };
  std::optional<ChildProcess> neural = neural_api(
      bj::value{{"result", {{"success", true}, {"plaintext", "member"}, {"family_id", kFamily}}}});
  const std::string record_a = path_of("a.jsonl");
  const std::string record_b = path_of("b.jsonl");
  ChildProcess a = start_security(
      family_socket("a"), record_a,
      bj::value{{"methods",
                 {{"pyrrhen.decrypt", {{"error", {{"code", -32000}, {"message", "not mine"}}}}}}}});
  ChildProcess b = start_security(family_socket("b"), record_b);
  ASSERT_NO_FATAL_FAILURE(start_api(true, {{"HALVEX_SECURITY_SOCKET", security}}));

  const std::string first = mint(security, "first");
  const Reply routed = request("/api/v1/trust/evaluate", {"X-Dark-Forest-Token: " + first});
  // Admitted by the gate: the route answers (405 or 4xx of its own), not the gate's 403.
  EXPECT_NE(routed.status, 403) << routed.raw << log_;
  const auto routings = recorded(neural_record, "neural_api.route_to_vantle");
  ASSERT_EQ(routings.size(), 1u);
  EXPECT_EQ(routings[0].at("params"),
            (bj::value{{"capability", "beacon"},
                       {"method", "pyrrhen.decrypt"},
                       {"params", {{"ciphertext", first}, {"family_id", kFamily}}}}))
      << bj::serialize(routings[0]);
  EXPECT_TRUE(recorded(record_a, "pyrrhen.decrypt").empty());
  EXPECT_TRUE(recorded(record_b, "pyrrhen.decrypt").empty());

  // The Neural API now answers an error: the family sockets are asked in name order, a's refusal
  // passing the token on to b, which opens it.
  neural->send_signal(SIGTERM);
  ASSERT_TRUE(neural->wait_for_exit(20s).has_value());
  neural.reset();
  neural.emplace(neural_api(bj::value{{"error", {{"code", -32000}, {"message", "no route"}}}}));
  const std::string second = mint(security, "second");
  const Reply fallen_back = request("/api/v1/trust/evaluate", {"X-Dark-Forest-Token: " + second});
  EXPECT_NE(fallen_back.status, 403) << fallen_back.raw << log_;
  const auto asked_a = recorded(record_a, "pyrrhen.decrypt");
  const auto asked_b = recorded(record_b, "pyrrhen.decrypt");
  ASSERT_EQ(asked_a.size(), 1u);
  ASSERT_EQ(asked_b.size(), 1u);
  EXPECT_EQ(asked_b[0].at("params").at("ciphertext"), bj::value(second));
}

// The API's own socket lies in the socket directory under its family name: the scans for a
// provider that could open a token pass it over, so a bad token is no reason for the server to
// call itself (and log the unsignalled connection it then drops as an error).
TEST_F(ApiGateE2e, BadTokensNeverMakeTheApiCallItsOwnSocket) {
  const std::string own_socket = family_socket("halvex-api");
  ASSERT_NO_FATAL_FAILURE(start_api(true, {{"HALVEX_API_SOCKET_PATH", own_socket}}));
  // Waited for in the log: a probe of the socket would itself be an unsignalled connection.
  ASSERT_TRUE(read_stdout_until(*halvex_, "halvex API listening on", log_, 60s)) << log_;
  for (int i = 0; i < 20; ++i) {
    const Reply refused =
        request("/api/v1/trust/identity", {"X-Dark-Forest-Token: bad-" + std::to_string(i)});
    EXPECT_EQ(refused.status, 403) << refused.raw;
  }
  halvex_->send_signal(SIGTERM);
  ASSERT_TRUE(halvex_->wait_for_exit(30s).has_value()) << log_;
  while (auto line = halvex_->read_stdout_line(1s)) log_ += *line + "\n";
  EXPECT_EQ(log_.find("REJECTED"), std::string::npos) << log_;
}

TEST_F(ApiGateE2e, TrustRoutesWithTheGateOff) {
  // The security vantle's own socket, empty until the evaluation.
  const std::string own = path_of("own-ferrox.sock");
  ASSERT_NO_FATAL_FAILURE(start_api(false, {{"FERROX_SOCKET", own}}));

  const Reply identity = request("/api/v1/trust/identity");
  EXPECT_EQ(identity.status, 500) << identity.raw;
  EXPECT_EQ(identity.body, R"({"error":"Failed to get identity: security provider call"})");

  const Reply plain = request("/api/v1/trust/evaluate", {"Content-Type: text/plain"},
                              R"({"peer_id":"p","peer_tags":[]})");
  EXPECT_EQ(plain.status, 415) << plain.raw;

  ChildProcess ferrox = start_security(own, path_of("own.jsonl"),
                                       bj::value{{"methods",
                                                  {{"trust.evaluate",
                                                    {{"result",
                                                      {{"metadata", {{"b", 1}, {"a", "x"}}},
                                                       {"trust_level", "family"},
                                                       {"reason", "tagged"},
                                                       {"confidence", 1},
                                                       {"decision", "trust"}}}}}}}});
  const Reply evaluated =
      post_json("/api/v1/trust/evaluate", bj::value{{"peer_id", "p"}, {"peer_tags", {"t"}}});
  EXPECT_EQ(evaluated.status, 200) << evaluated.raw << log_;
  EXPECT_EQ(evaluated.body,
            R"({"decision":"trust","confidence":1.0,"reason":"tagged","trust_level":"family",)"
            R"("metadata":{"a":"x","b":1}})");
}

TEST_F(ApiGateE2e, RendezvousMatchesTwoPostersOfOneFamily) {
  ChildProcess ferrox = start_security(family_socket("ferrox"), path_of("ferrox.jsonl"));
  ASSERT_NO_FATAL_FAILURE(start_api(false));
  const std::string token_a = mint(family_socket("ferrox"), "alpha");
  const std::string token_b = mint(family_socket("ferrox"), "beta");

  // The slot is the BLAKE3 hash of "<token>:<window>"; a window may turn between the two reads
  // of the clock, and then the post is not the first one of A's, so the whole exchange starts
  // over once on a new server.
  Reply posted_a;
  std::string expected_slot;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      ASSERT_NO_FATAL_FAILURE(start_api(false));
    }
    const std::uint64_t before = unix_now() / 300;
    posted_a = post_json("/api/v1/rendezvous/beacon", bj::value{{"encrypted_beacon", "beacon-a"},
                                                                {"dark_forest_token", token_a}});
    if (unix_now() / 300 != before) continue;
    const CompletedRun hashed =
        ChildProcess::run_to_completion({"/bin/sh", "-c", "printf %s \"$1\" | b3sum --no-names",
                                         "sh", token_a + ":" + std::to_string(before)},
                                        SpawnOptions{}, 60s)
            .value();
    ASSERT_TRUE(hashed.status.success()) << hashed.err;
    expected_slot = hashed.out.substr(0, hashed.out.find('\n'));
    break;
  }
  ASSERT_FALSE(expected_slot.empty()) << "the window changed on both attempts";
  EXPECT_EQ(posted_a.status, 200) << posted_a.raw << log_;
  EXPECT_EQ(posted_a.body,
            R"({"accepted":true,"slot_id":")" + expected_slot + R"(","peers_waiting":0})");

  const Reply posted_b =
      post_json("/api/v1/rendezvous/beacon",
                bj::value{{"encrypted_beacon", "beacon-b"}, {"dark_forest_token", token_b}});
  EXPECT_EQ(posted_b.status, 200) << posted_b.raw;
  const bj::value b = bj::parse(posted_b.body);
  EXPECT_EQ(b.at("peer_beacon"), "beacon-a") << posted_b.body;
  EXPECT_EQ(b.at("peers_waiting"), 0) << posted_b.body;

  const Reply checked =
      post_json("/api/v1/rendezvous/check", bj::value{{"dark_forest_token", token_a}});
  EXPECT_EQ(checked.status, 200) << checked.raw;
  EXPECT_EQ(checked.body, R"({"matched":true,"peer_beacon":"beacon-b","peers_waiting":1})");

  std::string forged = token_a;
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  const std::pair<const char*, bj::value> forged_posts[] = {
      {"/api/v1/rendezvous/beacon",
       bj::value{{"encrypted_beacon", "beacon-x"}, {"dark_forest_token", forged}}},
      {"/api/v1/rendezvous/check", bj::value{{"dark_forest_token", forged}}}};
  for (const auto& [path, body] : forged_posts) {
    const Reply refused = post_json(path, body);
    EXPECT_EQ(refused.status, 403) << path << "\n" << refused.raw;
    EXPECT_EQ(refused.body, "{}") << path;
  }
}

}  // namespace
}  // namespace halvex::test_support::api_gate_e2e
