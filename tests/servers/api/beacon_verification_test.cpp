// Token verification against stand-in beacon providers: what counts as a verifying reply, which
// family sockets are asked and in which order, and what is logged on the way.

#include "servers/api/beacon_verification.hpp"

#include "base/log_targets.hpp"
#include "beacon_provider_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

using testing::beacon_accepts;
using testing::rpc_error;
using testing::ScriptedProviders;

TEST(ParseBeaconReply, OnlySuccessTrueWithPlaintextVerifies) {
  struct Case {
    const char* reply;
    std::optional<BeaconVerification> expected;
  };
  // The "F" passed with each reply is the family used when the reply names none. A string
  // family_id replaces it, even an empty one, while 7 and null fall back to "F". Success has to be
  // the JSON value true, so "true" and 1 fail, and the plaintext has to be a non-empty string.
  const Case cases[] = {
      {R"({"success":true,"plaintext":"p"})", BeaconVerification{"F", "p"}},
      {R"({"success":true,"plaintext":"p","family_id":"G"})", BeaconVerification{"G", "p"}},
      {R"({"success":true,"plaintext":"p","family_id":""})", BeaconVerification{"", "p"}},
      {R"({"success":true,"plaintext":"p","family_id":7})", BeaconVerification{"F", "p"}},
      {R"({"success":true,"plaintext":"p","family_id":null,"more":1})",
       BeaconVerification{"F", "p"}},
      {R"({"success":true,"plaintext":""})", std::nullopt},
      {R"({"success":true,"plaintext":5})", std::nullopt},
      {R"({"success":true})", std::nullopt},
      {R"({"success":false,"plaintext":"p"})", std::nullopt},
      {R"({"success":"true","plaintext":"p"})", std::nullopt},
      {R"({"success":1,"plaintext":"p"})", std::nullopt},
      {R"({"plaintext":"p"})", std::nullopt},
      {R"([true,"p"])", std::nullopt},
      {R"("p")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_beacon_reply(boost::json::parse(c.reply), "F"), c.expected) << c.reply;
  }
}

TEST(FindFamilySockets, MatchesTheFamilySuffixExactlyAndSkipsTheNeuralApi) {
  test_support::TempDir dir;
  // For family "F" a name must end in exactly "-F.sock". So "aF.sock" fails for want of the hyphen
  // and "x-F.SOCK" for its letter case, while "-F.sock" passes with nothing before the hyphen. The
  // two API servers' names and the one that is not valid UTF-8 are left out although their endings
  // fit. "b" is created before "a" so that creation order differs from the sorted order expected.
  for (const char* name :
       {"b-F.sock", "a-F.sock", "neural-api-F.sock", "halvex-api-F.sock", "x-F.SOCK", "c-G.sock",
        "-F.sock", "aF.sock", "a-.sock", "-.sock", "\xff-F.sock"}) {
    std::ofstream(dir.path() / name) << "";
  }
  // The kind of file is not looked at.
  std::filesystem::create_directory(dir.path() / "d-F.sock");

  struct Case {
    std::string family;
    std::vector<std::string> names;
  };
  // An empty family still needs its hyphen: the ending becomes "-.sock", which matches two files
  // and not the whole directory. Family "f" finds nothing, as letter case counts.
  const Case cases[] = {
      {"F", {"-F.sock", "a-F.sock", "b-F.sock", "d-F.sock"}},
      {"", {"-.sock", "a-.sock"}},
      {"G", {"c-G.sock"}},
      {"f", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::filesystem::path> expected;
    for (const std::string& name : c.names) expected.push_back(dir.path() / name);
    // Vectors are compared element by element, so this checks the sorted order as well as the
    // selection.
    EXPECT_EQ(find_family_sockets(dir.path(), c.family), expected) << "family " << c.family;
  }
  // A missing directory gives an empty list, not an exception.
  EXPECT_TRUE(find_family_sockets(dir.path() / "missing", "F").empty());
}

// The token in every verification below. It is distinctive enough that finding it in a log line
// can only mean the token was written there.
constexpr const char* kBeaconToken = "tok-3f9a-secret";

// How one peer is set up for a verification.
struct BeaconPeer {
  // An absent peer leaves no file at all, a regular file has the right name but nobody listening,
  // and a serving peer answers with its scripted reply. The reply field has a meaning only for the
  // last kind.
  enum class Kind { kAbsent, kRegularFile, kServing };
  Kind kind = Kind::kAbsent;
  boost::json::object reply;

  static BeaconPeer absent() { return {}; }
  static BeaconPeer regular_file() { return {Kind::kRegularFile, {}}; }
  static BeaconPeer serving(boost::json::object reply) {
    return {Kind::kServing, std::move(reply)};
  }
};

class BeaconVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    env.unset("NEURAL_API_SOCKET");
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
  }

  // The file name also becomes the provider's name, which is why the recorded calls can be
  // compared with socket names directly. An absent peer falls through both conditions and creates
  // nothing.
  void place(const std::string& name, const BeaconPeer& peer) {
    const std::string path = dir.file(name);
    if (peer.kind == BeaconPeer::Kind::kRegularFile) std::ofstream(path) << "not a socket";
    if (peer.kind == BeaconPeer::Kind::kServing) providers.serve(name, path, peer.reply);
  }

  std::optional<BeaconVerification> verify(bool with_neural_api) {
    std::optional<std::string> socket;
    // The path is handed over whether or not anything was placed there. Leaving the optional empty
    // means that no Neural API is configured, which is a different case from a missing socket.
    if (with_neural_api) socket = dir.file("neural-api-F.sock");
    return test_support::run(io, verify_beacon_token("F", kBeaconToken, socket));
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  test_logs::LogCapture logs{std::string(base::log_targets::kApiBeaconVerification)};
  boost::asio::io_context io;
  // Must stay declared after io: it keeps a reference to it, and reverse destruction order takes
  // the servers down while the io_context still exists.
  ScriptedProviders providers{io};
};

// Every row gives the state of three peers, the exact sequence of providers that receive a
// request, and the result. A peer that cannot be connected to receives nothing, so a regular file
// at a-F.sock is missing from the asked list although the search passed over it.
TEST_F(BeaconVerificationTest, NeuralApiFirstThenTheFamilySocketsInOrder) {
  struct Case {
    const char* label;
    std::optional<BeaconPeer> neural_api;  // none: no Neural API socket is configured
    BeaconPeer a;                          // a-F.sock
    BeaconPeer b;                          // b-F.sock
    std::vector<std::string> asked;
    std::optional<BeaconVerification> expected;
  };
  // Take "the Neural API errs: a, then b": the first two answer with errors, b answers with
  // plaintext "b", so three names are recorded and the result is family "F" with "b". If a had
  // verified, b would not be in the list.
  const Case cases[] = {
      {"the Neural API verifies: no socket is asked",
       BeaconPeer::serving(beacon_accepts("n")),
       BeaconPeer::serving(beacon_accepts("a")),
       BeaconPeer::serving(beacon_accepts("b")),
       {"neural-api-F.sock"},
       BeaconVerification{"F", "n"}},
      {"the Neural API's provider names another family",
       BeaconPeer::serving(
           {{"result", {{"success", true}, {"plaintext", "n"}, {"family_id", "G"}}}}),
       BeaconPeer::absent(),
       BeaconPeer::absent(),
       {"neural-api-F.sock"},
       BeaconVerification{"G", "n"}},
      {"the Neural API errs: a, then b",
       BeaconPeer::serving(rpc_error("no beacon provider")),
       BeaconPeer::serving(rpc_error("refused")),
       BeaconPeer::serving(beacon_accepts("b")),
       {"neural-api-F.sock", "a-F.sock", "b-F.sock"},
       BeaconVerification{"F", "b"}},
      {"the Neural API's result does not verify",
       BeaconPeer::serving({{"result", {{"success", false}}}}),
       BeaconPeer::serving(beacon_accepts("a")),
       BeaconPeer::serving(beacon_accepts("b")),
       {"neural-api-F.sock", "a-F.sock"},
       BeaconVerification{"F", "a"}},
      {"the Neural API's socket is missing",
       BeaconPeer::absent(),
       BeaconPeer::absent(),
       BeaconPeer::serving(beacon_accepts("b")),
       {"b-F.sock"},
       BeaconVerification{"F", "b"}},
      {"no Neural API: the first socket verifies, the second is not asked",
       std::nullopt,
       BeaconPeer::serving(beacon_accepts("a")),
       BeaconPeer::serving(beacon_accepts("b")),
       {"a-F.sock"},
       BeaconVerification{"F", "a"}},
      {"a regular file named like a family socket fails; the next is asked",
       std::nullopt,
       BeaconPeer::regular_file(),
       BeaconPeer::serving(beacon_accepts("b")),
       {"b-F.sock"},
       BeaconVerification{"F", "b"}},
      {"a reply that does not verify passes to the next socket",
       std::nullopt,
       BeaconPeer::serving({{"result", {{"success", true}, {"plaintext", ""}}}}),
       BeaconPeer::serving(beacon_accepts("b")),
       {"a-F.sock", "b-F.sock"},
       BeaconVerification{"F", "b"}},
      {"nobody verifies",
       BeaconPeer::serving(rpc_error("down")),
       BeaconPeer::serving({{"result", "yes"}}),
       BeaconPeer::serving(rpc_error("refused")),
       {"neural-api-F.sock", "a-F.sock", "b-F.sock"},
       std::nullopt},
      {"no provider at all",
       std::nullopt,
       BeaconPeer::absent(),
       BeaconPeer::absent(),
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir case_dir;
    // Overrides the directory chosen in SetUp, so sockets left by an earlier case cannot be found.
    env.set("HALVEX_SOCKET_DIR", case_dir.path().string());
    boost::asio::io_context case_io;
    ScriptedProviders case_providers(case_io);
    // Does what place() does, but with this case's own directory and providers, whose call list
    // starts empty.
    auto put = [&](const std::string& name, const BeaconPeer& peer) {
      const std::string path = case_dir.file(name);
      if (peer.kind == BeaconPeer::Kind::kRegularFile) std::ofstream(path) << "not a socket";
      if (peer.kind == BeaconPeer::Kind::kServing) case_providers.serve(name, path, peer.reply);
    };
    // This socket lies in the searched directory and ends in "-F.sock" too. When it fails to
    // verify, the asked list still holds it once, so the family search must not pick it up again.
    if (c.neural_api) put("neural-api-F.sock", *c.neural_api);
    put("a-F.sock", c.a);
    put("b-F.sock", c.b);
    // Never asked: another family's socket.
    put("z-G.sock", BeaconPeer::serving(beacon_accepts("z")));

    std::optional<std::string> neural_api;
    if (c.neural_api) neural_api = case_dir.file("neural-api-F.sock");
    const auto verified =
        test_support::run(case_io, verify_beacon_token("F", kBeaconToken, neural_api));
    EXPECT_EQ(verified, c.expected);
    EXPECT_EQ(case_providers.asked(), c.asked);
  }
}

// The Neural API has to fail here, or the family socket would not be asked and there would be one
// request to inspect instead of two.
TEST_F(BeaconVerificationTest, TheRequestsCarryTheTokenAsCiphertextForTheFamily) {
  place("neural-api-F.sock", BeaconPeer::serving(rpc_error("no route")));
  place("a-F.sock", BeaconPeer::serving(beacon_accepts()));
  ASSERT_TRUE(verify(true));

  const auto& calls = providers.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The same object travels both ways: wrapped in a routing request with capability and method for
  // the Neural API, and directly as the params of pyrrhen.decrypt for a family socket.
  const boost::json::value decrypt = {{"family_id", "F"}, {"ciphertext", kBeaconToken}};
  EXPECT_EQ(calls[0].request.at("method"), "neural_api.route_to_vantle");
  EXPECT_EQ(calls[0].request.at("params"),
            boost::json::value(
                {{"capability", "beacon"}, {"method", "pyrrhen.decrypt"}, {"params", decrypt}}));
  EXPECT_EQ(calls[1].request.at("method"), "pyrrhen.decrypt");
  EXPECT_EQ(calls[1].request.at("params"), decrypt);
}

// Four peers fail in different ways, and two of them send the token back in their error text. The
// log must tell the steps apart without repeating it.
TEST_F(BeaconVerificationTest, EachStepIsLoggedButNeverTheToken) {
  using spdlog::level::debug;
  using spdlog::level::warn;
  // Providers that echo the token in their error messages.
  place("neural-api-F.sock",
        BeaconPeer::serving(rpc_error(std::string("bad ciphertext ") + kBeaconToken)));
  place("a-F.sock", BeaconPeer::regular_file());
  place("b-F.sock", BeaconPeer::serving(rpc_error(std::string("cannot open ") + kBeaconToken)));
  place("c-F.sock", BeaconPeer::serving({{"result", {{"success", false}}}}));
  EXPECT_FALSE(verify(true));

  EXPECT_TRUE(logs.has(
      warn, "🌲 Neural API verification failed: JSON-RPC error -32000: bad ciphertext [REDACTED]"));
  EXPECT_TRUE(logs.has(debug, "🌲 Neural API verification failed, trying direct socket discovery"));
  EXPECT_EQ(logs.count(debug, "🌲 " + dir.file("a-F.sock") + " decrypt failed: "), 1u);
  EXPECT_EQ(logs.count(debug, "🌲 " + dir.file("b-F.sock") + " decrypt failed: "), 1u);
  // This peer answered, but its result does not verify. That is not an error of the call, so no
  // line names the socket.
  EXPECT_EQ(logs.count(debug, "🌲 " + dir.file("c-F.sock")), 0u);
  EXPECT_TRUE(logs.has(warn, "🌲 No beacon provider could verify token"));
  // Covers the text after "decrypt failed: " as well, which the counts above leave open and where
  // b's echoed token would show up.
  EXPECT_FALSE(logs.contains(kBeaconToken));

  // Without a Neural API the sockets are asked straight away, without the fallback line.
  logs.clear();
  // The earlier sockets are still in place and sort before d, so they fail again before d
  // verifies.
  place("d-F.sock", BeaconPeer::serving(beacon_accepts()));
  EXPECT_TRUE(verify(false));
  EXPECT_FALSE(logs.contains("trying direct socket discovery"));
  EXPECT_TRUE(
      logs.has(debug, "🌲 Token verified via " + dir.file("d-F.sock") + " (socket fallback)"));
  EXPECT_FALSE(logs.contains(kBeaconToken));
}

}  // namespace
}  // namespace halvex::api
