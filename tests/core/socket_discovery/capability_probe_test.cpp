/*
 * Checks how capability names are read out of a JSON reply and how the probe obtains that reply
 * over a Unix socket. The parser tests hand JSON straight to parse_capabilities_response. The
 * fixture tests run server and probe on one io_context, so a single thread moves both ends, then
 * compare names, connections, request lines and log. A reply without usable names sends the probe
 * on to a second connection with the other method, while a failed connect ends it at once. The
 * last test probes a separate ferrox process.
 */
#include "core/socket_discovery/capability_probe.hpp"

#include "base/json/read.hpp"
#include "core/socket_discovery/probe_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using test_logs::LogCapture;

constexpr const char* kCapProbeTarget = "halvex_core::socket_discovery::cap_probe";
// Compared byte for byte with what the server received: members in ascending order, no spaces, one
// line feed at the end. Both requests carry id 1, and they travel on separate connections.
constexpr const char* kFirstRequest = R"({"id":1,"jsonrpc":"2.0","method":"capabilities.list"})"
                                      "\n";
constexpr const char* kSecondRequest = R"({"id":1,"jsonrpc":"2.0","method":"capability.list"})"
                                       "\n";

boost::json::value parse(std::string_view text) { return json::read(text).value(); }

TEST(ParseCapabilitiesResponse, EveryShapeInItsOrder) {
  struct Case {
    const char* name;
    const char* reply;
    Names expected;
  };
  // The first filled shape wins, so an empty capabilities list falls through to methods. In list
  // entries a method that is present but no string, such as 7, drops the entry even when a name
  // stands beside it. Under provided_capabilities the roles swap: name goes first, so
  // {"name":3,"method":"m3"} gives nothing while {"method":"m2"} under type t gives t.m2. A type
  // that is no string is not listed itself and leaves an empty prefix, hence .put.
  const Case cases[] = {
      {"capabilities list with rule A",
       R"({"result":{"capabilities":["crypto","security",5,{"method":"crypto.sign"},
           {"name":"crypto.verify"},{"method":7,"name":"ignored"},null]}})",
       {"crypto", "security", "crypto.sign", "crypto.verify"}},
      {"method comes before name",
       R"({"result":{"capabilities":[{"name":"n","method":"m"}]}})",
       {"m"}},
      {"the result as a list", R"({"result":["a",{"name":"b"},[1]]})", {"a", "b"}},
      {"an empty capabilities list gives way to methods",
       R"({"result":{"capabilities":[],"methods":["health.check"]}})",
       {"health.check"}},
      {"method_info takes names only",
       R"({"result":{"method_info":[{"name":"x.y","method":"no"},"plain",{"method":"m"}]}})",
       {"x.y"}},
      {"semantic mappings in key order",
       R"({"result":{"semantic_mappings":{"health":"h","crypto":{"sign":1,"encrypt":2},
           "empty":{}}}})",
       {"crypto.encrypt", "crypto.sign", "health"}},
      {"provided capabilities",
       R"({"result":{"provided_capabilities":[{"type":"storage","methods":["put",{"name":"get"}]}]}})",
       {"storage", "storage.put", "storage.get"}},
      {"provided capability methods prefer name",
       R"({"result":{"provided_capabilities":[{"type":"t","methods":[{"name":"n","method":"m"},
           {"method":"m2"},{"name":3,"method":"m3"},4]},"not an entry"]}})",
       {"t", "t.n", "t.m2"}},
      {"duplicates kept",
       R"({"result":{"provided_capabilities":[{"type":"crypto","methods":["crypto"]}]}})",
       {"crypto", "crypto.crypto"}},
      {"no type",
       R"({"result":{"provided_capabilities":[{"type":5,"methods":["put"]}]}})",
       {".put"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_capabilities_response(parse(c.reply)), c.expected) << c.name;
  }
}

// The four replies fail in different ways: no result, a list around the object, an empty list with
// nothing to fall back on, and a result that is a plain string. Each returns no names and logs one
// warning, which makes the count of 4.
TEST(ParseCapabilitiesResponse, AnUnrecognisedShapeIsLoggedWhole) {
  LogCapture logs(kCapProbeTarget);
  const char* cases[] = {
      R"({"id":1,"jsonrpc":"2.0"})",
      R"([{"result":["a"]}])",
      R"({"result":{"capabilities":[]}})",
      R"({"result":"crypto"})",
  };
  for (const char* reply : cases) {
    EXPECT_TRUE(parse_capabilities_response(parse(reply)).empty()) << reply;
  }
  // Keys in ascending order, whatever order the peer wrote them in.
  EXPECT_TRUE(
      logs.has(spdlog::level::warn,
               R"(Unrecognized capabilities.list response shape: {"id":1,"jsonrpc":"2.0"})"));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       R"(Unrecognized capabilities.list response shape: [{"result":["a"]}])"));
  EXPECT_EQ(logs.count(spdlog::level::warn, "Unrecognized"), 4u);
}

class CapabilityProbeTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::ProbeServer> serve(std::vector<std::string> replies) {
    return testing::ProbeServer::unix_path(io_, socket_,
                                           testing::answer(std::move(replies), seen_));
  }
  Names probe() { return testing::run(io_, probe_capabilities(socket_)); }

  asio::io_context io_;
  test_support::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it. Tests may reassign the path
  // before calling serve() and probe(), as both read it at the moment of the call.
  std::string socket_ = dir_.file("vantle.sock");
  // Handed to the server's handler as well, so tests empty the vector through the pointer and
  // leave the pointer itself in place.
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  LogCapture logs_{kCapProbeTarget};
};

TEST_F(CapabilityProbeTest, NothingListeningEndsAtTheFirstConnect) {
  EXPECT_TRUE(probe().empty());
  EXPECT_EQ(logs_.count(spdlog::level::debug, "probe " + socket_ + ": connect failed: "), 1u);
  EXPECT_EQ(logs_.lines().size(), 1u) << "capability.list is never tried";
}

TEST_F(CapabilityProbeTest, TheFirstUsableAnswerWinsAndTheRequestsAreExact) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    Names expected;
    std::size_t connections;
    const char* debug_line;  // a debug line that must appear, or nullptr
  };
  const std::string listing = R"({"jsonrpc":"2.0","result":{"capabilities":["crypto"]},"id":1})";
  // The second method is tried after an error member, even a null one beside a result, after an
  // empty list, after invalid JSON and after a close without data. The 9 bytes of the invalid
  // reply are the 8 of "not json" plus its line feed.
  const Case cases[] = {
      {"first answer", {listing + "\n"}, {"crypto"}, 1, nullptr},
      {"error then list",
       {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"
        "\n",
        listing + "\n"},
       {"crypto"},
       2,
       "returned error, trying next method"},
      {"a null error with a result still counts as an error",
       {R"({"jsonrpc":"2.0","error":null,"result":{"capabilities":["x"]},"id":1})"
        "\n",
        listing + "\n"},
       {"crypto"},
       2,
       "returned error, trying next method"},
      {"white space and a carriage return around the line",
       {"  \t" + listing + "\r\n"},
       {"crypto"},
       1,
       nullptr},
      {"no line feed before the end", {listing}, {"crypto"}, 1, nullptr},
      {"empty list then list",
       {R"({"result":{"capabilities":[]}})"
        "\n",
        listing + "\n"},
       {"crypto"},
       2,
       nullptr},
      {"closed without a word, twice", {""}, {}, 2, nullptr},
      {"invalid JSON, then nothing usable",
       {"not json\n", "[]\n"},
       {},
       2,
       "returned invalid JSON (9 bytes): "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh path per case keeps a socket file left by the case before out of the way of the next
    // bind.
    socket_ = dir_.file("v" + std::to_string(n++) + ".sock");
    seen_->clear();
    logs_.clear();
    auto server = serve(c.replies);
    EXPECT_EQ(probe(), c.expected);
    EXPECT_EQ(server->accepted(), c.connections);
    const std::vector<std::string> requests = {kFirstRequest, kSecondRequest};
    EXPECT_EQ(*seen_, std::vector<std::string>(requests.begin(), requests.begin() + c.connections));
    if (c.debug_line != nullptr) {
      EXPECT_TRUE(logs_.contains(c.debug_line)) << c.debug_line;
    }
  }
}

TEST_F(CapabilityProbeTest, ALongReplyIsReadWhole) {
  std::string reply = R"({"result":{"capabilities":[)";
  Names expected;
  for (int i = 0; i < 2000; ++i) {
    expected.push_back("capability.number_" + std::to_string(i));
    // The comma goes before each name but the first, since JSON allows none after the last.
    reply += (i == 0 ? "\"" : ",\"") + expected.back() + "\"";
  }
  reply += "]}}\n";
  // With 2000 names the reply has 48,920 bytes, well over the 32,768 required, so a probe that
  // took its first read for the whole line would be left with cut-off JSON.
  ASSERT_GT(reply.size(), 8192u * 4);
  auto server = serve({reply});
  EXPECT_EQ(probe(), expected);
}

// Silence differs from a close: both attempts run into the probe's own time limit, the second
// method is still tried, and neither attempt leaves a log line.
TEST_F(CapabilityProbeTest, APeerThatNeverAnswersCostsTwoBoundedAttempts) {
  auto server = testing::ProbeServer::unix_path(io_, socket_, testing::stay_silent());
  EXPECT_TRUE(probe().empty());
  EXPECT_EQ(server->accepted(), 2u);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(CapabilityProbeTest, AStandInVantleListsItsCapabilities) {
  auto ferrox = test_support::built_executable("verovorIre/ferrox");
  ASSERT_TRUE(ferrox) << ferrox.error().message;
  test_support::SpawnOptions options;
  for (const char* name : {"FERROX_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID",
                           "HALVEX_FAMILY_ID", "STANDIN_SCRIPT"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  struct Case {
    const char* name;
    const char* script;
    Names expected;
  };
  const Case cases[] = {
      {"built-in listing", R"({"methods": {}})", {"crypto", "security", "beacon", "trust"}},
      {"the first method refused",
       R"({"methods": {"capabilities.list": {"error": {"code": -32601, "message": "no"}}}})",
       {"crypto", "security", "beacon", "trust"}},
      {"the second method answers with semantic mappings",
       R"({"methods": {"capabilities.list": {"error": {"code": -32601, "message": "no"}},
           "capability.list": {"result": {"semantic_mappings":
             {"security": {"verify": "v", "sign": "s"}, "crypto": "c"}}}}})",
       {"crypto", "security.sign", "security.verify"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir_.file("script" + std::to_string(n) + ".json");
    const std::string socket = dir_.file("ferrox" + std::to_string(n++) + ".sock");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the child is started with its path.
    std::ofstream(script) << c.script;
    auto child = test_support::ChildProcess::spawn(
        {ferrox->string(), "server", "--socket", socket, "--script", script}, options);
    ASSERT_TRUE(child) << child.error().message;
    // The probe gives up at the first failed connect, so it must not start before the child is
    // listening.
    ASSERT_TRUE(
        test_support::wait_for_unix_socket(socket, test_support::deadline_in(20s), &*child));
    EXPECT_EQ(testing::run(io_, probe_capabilities(socket)), c.expected);
  }
}

}  // namespace
}  // namespace halvex::core::socket_discovery
