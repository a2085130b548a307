// The capability callers of the lineage operations against a small in-test peer that records
// each request line: what goes out through the Neural API and straight to the security vantle,
// how their failures read, and which client each endpoint text gives.

#include "packaging/spore/beacon_genetics/capability.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/zrqn_test_peers.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvex::spore {
namespace {

namespace asio = boost::asio;
using spdlog::level::debug;
using test_logs::LogCapture;

// Answers every request line with `result`, or with `error` when that is set; keeps the raw
// bytes it read before the answer.
class RecordingPeer {
 public:
  // The handler keeps a pointer to this object, so a peer must stay at one address for as long as
  // its server runs.
  RecordingPeer(asio::io_context& io, const std::string& path) {
    server_ = test_support::StreamServer::unix_path(io, path, handler());
  }
  explicit RecordingPeer(asio::io_context& io) {
    server_ = test_support::StreamServer::tcp(io, handler());
  }

  // Read when an answer is built, not at construction, so a test may still set it between making
  // the peer and making the call.
  boost::json::value result = "ok";
  // When set, it wins over `result`: the answer then carries an "error" member and no "result" at
  // all.
  std::optional<boost::json::value> error;
  // One entry for each connection that delivered at least one byte. An entry keeps its newline and
  // whatever arrived in the same chunk after it, and has no newline if the sender stopped early.
  std::vector<std::string> lines;

  std::uint16_t port() const { return server_->port(); }

  // The one request received, parsed.
  boost::json::object request() const {
    // An EXPECT lets the function go on after a mismatch, so the entry is fetched with `at(0)`,
    // which throws on an empty list instead of reading past it.
    EXPECT_EQ(lines.size(), 1u);
    auto parsed = json::read(base::trim_unicode_white_space(lines.at(0)));
    EXPECT_TRUE(parsed) << lines.at(0);
    // Returned by value, since `parsed` ends with this function.
    return parsed->as_object();
  }

 private:
  test_support::ConnectionHandler handler() {
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame, so
    // the server has to hold the handler for as long as a connection is being served.
    return [this](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
      // Raw bytes up to the first newline: the opening bytes of a secured connection are not
      // text.
      std::string line;
      std::array<char, 4096> chunk{};
      // One read may bring part of a line, so chunks are joined until a newline turns up.
      while (line.find('\n') == std::string::npos) {
        auto count = co_await stream.read_some(asio::buffer(chunk));
        // A failed read or a closed stream ends the loop but keeps what came before, so a partial
        // opening is still recorded below.
        if (!count || *count == 0) break;
        line.append(chunk.data(), *count);
      }
      // A connection closed without sending anything leaves no entry, so the size of `lines`
      // counts only connections that spoke.
      if (line.empty()) co_return;
      // Stored before the answer is written, so a caller that has its reply can count on the line
      // being here.
      lines.push_back(line);
      auto request = json::read(base::trim_unicode_white_space(line));
      boost::json::object answer{{"jsonrpc", "2.0"}};
      if (error) {
        answer["error"] = *error;
      } else {
        answer["result"] = result;
      }
      // The id is echoed so that the client can match the answer to its request. Bytes that do not
      // parse as JSON, such as the opening of a secured connection, are answered with a null id.
      answer["id"] = request ? request->as_object().at("id") : nullptr;
      std::string text = json::to_text(answer) + "\n";
      // The buffer only points into `text`. Both are locals of the coroutine, so they stay alive
      // while the write is suspended.
      const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
      co_await stream.write_all(buffers);
    };
  }

  // Declared last and so destroyed first: the handler it runs reads `result` and `error` and
  // appends to `lines`.
  std::unique_ptr<test_support::StreamServer> server_;
};

// Gives each test its own environment scope, directory and io_context. Peers are locals of the
// test bodies, so they are gone before the io_context they run on is destroyed.
class CapabilityCallerTest : public ::testing::Test {
 protected:
  // Settings inherited from the shell could switch a test to the secured connection. Clearing them
  // makes the plain one the starting point, and the enforcement tests set FAMILY_ID themselves.
  CapabilityCallerTest() { env.unset_secure_channel_settings(); }

  // The caller's coroutine and the peer's handler share `io`, so this single run drives both ends
  // of the exchange.
  CapabilityResult call(const CapabilityCaller& caller, std::string method,
                        boost::json::value args) {
    return test_support::run(io, caller.call(std::move(method), std::move(args)));
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  asio::io_context io;
};

// Only the first dot counts: "a.b.c" becomes capability "a" and operation "b.c". Without a dot the
// whole name is the capability and the operation is "call". A dot at either end leaves that side
// empty and is no error, and null args are sent as null.
TEST_F(CapabilityCallerTest, NeuralApiSendsCapabilityCallWithTheMethodSplitAtItsFirstDot) {
  const struct {
    std::string method;
    std::string args;
    std::string params;
  } cases[] = {
      {"genetic.derive_lineage_key", R"({"a":1})",
       R"({"args":{"a":1},"capability":"genetic","operation":"derive_lineage_key"})"},
      {"crypto", R"({"b":[1,2]})",
       R"({"args":{"b":[1,2]},"capability":"crypto","operation":"call"})"},
      {"a.b.c", "{}", R"({"args":{},"capability":"a","operation":"b.c"})"},
      {".x", "{}", R"({"args":{},"capability":"","operation":"x"})"},
      {"x.", "{}", R"({"args":{},"capability":"x","operation":""})"},
      {"crypto.sign", "null", R"({"args":null,"capability":"crypto","operation":"sign"})"},
  };
  const std::string path = dir.file("neural-api.sock");
  // One caller serves all the cases while the peer behind its path is replaced each time, so it
  // has to connect anew for each call.
  const NeuralApiCapabilityCaller caller(path);
  EXPECT_EQ(caller.socket_path(), path);
  for (const auto& c : cases) {
    RecordingPeer peer(io, path);
    peer.result = boost::json::parse(R"({"key": "k"})");
    auto reply = call(caller, c.method, boost::json::parse(c.args));
    ASSERT_TRUE(reply) << reply.error().message();
    // The result is given with a space and compared in compact form, so it is the parsed value
    // that must come through, not the peer's text.
    EXPECT_EQ(json::to_text(*reply), R"({"key":"k"})");
    // Fatal on a mismatch, because the first line is indexed next.
    ASSERT_EQ(peer.lines.size(), 1u) << c.method;
    // The members go out in this order: the ordered map of the params writes them sorted.
    const std::string line(base::trim_unicode_white_space(peer.lines[0]));
    // Searching for the params with their neighbours "method" and "id" pins the order of the
    // members and rules out extra ones between them. The id's own value is left open.
    EXPECT_NE(line.find(R"("method":"capability.call","params":)" + c.params + R"(,"id":)"),
              std::string::npos)
        << line;
    // Binding a Unix socket fails while a file exists at its path, so the next case's peer needs
    // it gone.
    std::filesystem::remove(path);
  }
}

// Unlike the Neural API route, nothing is split or wrapped: the dotted name is the JSON-RPC method
// itself, and the args are the params rather than a member of them.
TEST_F(CapabilityCallerTest, DirectSendsTheMethodWholeWithTheArgsAsParams) {
  const std::string path = dir.file("ferrox.sock");
  RecordingPeer peer(io, path);
  LogCapture logs(std::string(base::log_targets::kSporeCapability));
  const DirectFerroxCaller caller(path);
  auto reply = call(caller, "genetic.derive_lineage_key", boost::json::parse(R"({"a": 1})"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, boost::json::value("ok"));
  const auto request = peer.request();
  EXPECT_EQ(request.at("method"), "genetic.derive_lineage_key");
  EXPECT_EQ(json::to_text(request.at("params")), R"({"a":1})");
  // The whole list is compared, so an extra line would fail too. The name shows up twice because
  // this route sends the method under the name it was given, and the args appear in neither line.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"DirectFerroxCaller: calling genetic.derive_lineage_key "
                                      "(mapped from genetic.derive_lineage_key)",
                                      "Creating Unix socket client: " + path}));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.level, debug);
}

// The same constructor that takes a socket path takes this endpoint text; its "tcp:" prefix picks
// the transport. The port comes from the running peer, so the text can only be built after it.
TEST_F(CapabilityCallerTest, DirectReachesATcpEndpoint) {
  RecordingPeer peer(io);
  peer.result = 42;
  const DirectFerroxCaller caller(fmt::format("tcp:127.0.0.1:{}", peer.port()));
  auto reply = call(caller, "crypto.sign", boost::json::object{{"data", "x"}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, boost::json::value(42));
  EXPECT_EQ(peer.request().at("method"), "crypto.sign");
}

// A string, a number and an array each go through both routes, which must neither wrap them nor
// refuse them for not being objects.
TEST_F(CapabilityCallerTest, ResultsThatAreNotObjectsComeBackUnchanged) {
  const std::string path = dir.file("neural-api.sock");
  for (const boost::json::value& result : {boost::json::value("text"), boost::json::value(7),
                                           boost::json::value(boost::json::array{1})}) {
    RecordingPeer peer(io, path);
    peer.result = result;
    auto through_neural_api = call(NeuralApiCapabilityCaller(path), "genetic.x", nullptr);
    ASSERT_TRUE(through_neural_api);
    EXPECT_EQ(*through_neural_api, result);
    // The second call reaches the same peer on another connection. It then holds two lines, so
    // `request()`, which expects exactly one, would not fit here.
    auto direct = call(DirectFerroxCaller(path), "genetic.x", nullptr);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, result);
    std::filesystem::remove(path);
  }
}

// Each route is failed in two ways: no socket exists at the path, or the peer answers with a
// JSON-RPC error. The prefix tells the route, and the detail is the socket path in the first way
// and the peer's own message in the second.
TEST_F(CapabilityCallerTest, FailuresAreCapabilityCallErrorsNamingTheRoute) {
  const std::string absent = dir.file("absent.sock");
  const std::string path = dir.file("peer.sock");
  // Serves the last two cases; the first two name a path where nothing listens.
  RecordingPeer peer(io, path);
  peer.error = boost::json::parse(R"({"code": -32601, "message": "no such method"})");
  const struct {
    // Held through the base class, so that one table can mix both kinds of caller.
    std::shared_ptr<CapabilityCaller> caller;
    std::string prefix;
    std::string detail;
  } cases[] = {
      {std::make_shared<NeuralApiCapabilityCaller>(absent),
       "capability call failed: capability.call via Neural API: ", absent},
      {std::make_shared<DirectFerroxCaller>(absent),
       "capability call failed: direct Ferrox: ", absent},
      {std::make_shared<NeuralApiCapabilityCaller>(path),
       "capability call failed: capability.call via Neural API: ", "no such method"},
      {std::make_shared<DirectFerroxCaller>(path),
       "capability call failed: direct Ferrox: ", "no such method"},
  };
  for (const auto& c : cases) {
    auto reply = call(*c.caller, "genetic.derive_lineage_key", boost::json::object{});
    ASSERT_FALSE(reply) << c.prefix;
    const SporeError error = reply.error();
    // The alternative is checked apart from the text, so code that branches on the kind of error
    // does not have to read the message.
    EXPECT_TRUE(std::holds_alternative<SporeError::CapabilityCall>(error.detail()));
    EXPECT_TRUE(error.message().starts_with(c.prefix)) << error.message();
    EXPECT_NE(error.message().find(c.detail), std::string::npos) << error.message();
  }
}

TEST_F(CapabilityCallerTest, UnderEnforcementTheNeuralApiIsApproachedWithTheConnectionSignal) {
  // A configured family makes the Neural API demand the signal and the zrqn handshake; a plain
  // request line would be dropped unanswered. The peer here only records the opening bytes, so
  // the handshake cannot finish and the call fails, but it must have opened as demanded.
  env.set("FAMILY_ID", "lineagefam");
  const std::string path = dir.file("neural-api-lineagefam.sock");
  RecordingPeer peer(io, path);
  auto reply = call(NeuralApiCapabilityCaller(path), "genetic.derive_lineage_key",
                    boost::json::object{{"lineage_seed", "c2VlZA=="}});
  // The seed in the args is a marker: the last check looks for it in the raw bytes the peer
  // recorded.
  ASSERT_FALSE(reply);
  // The reason beneath the client's own message is kept.
  EXPECT_TRUE(reply.error().message().starts_with(
      "capability call failed: capability.call via Neural API: "))
      << reply.error().message();
  EXPECT_NE(reply.error().message().find("ZRQN handshake failed for " + path), std::string::npos)
      << reply.error().message();
  // The call may end before the peer has taken its bytes: let the peer catch up, bounded.
  for (int turn = 0; turn < 500 && peer.lines.empty(); ++turn) {
    // An io_context that has run out of work counts as stopped, and `run_for` would return at once
    // without the restart. With 500 turns of 10 ms the wait ends after about five seconds at most.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  // Fatal, since the checks after it index the first entry.
  ASSERT_FALSE(peer.lines.empty()) << reply.error().message();
  EXPECT_TRUE(peer.lines[0].starts_with("\xEC\x01")) << peer.lines[0];
  // Nothing of the request travelled before the handshake.
  EXPECT_EQ(peer.lines[0].find("c2VlZA=="), std::string::npos);
}

// The whole secured exchange, with three parties on one io_context: the caller, the security
// vantle it is pointed to by the environment, and the Neural API's side played by `zrqn_peer`.
TEST_F(CapabilityCallerTest, UnderEnforcementTheCallCompletesOverTheSecureChannel) {
  env.set("FAMILY_ID", "lineagefam");
  const std::string ferrox_path = dir.file("ferrox.sock");
  env.set("HALVEX_SECURITY_SOCKET", ferrox_path);
  // Both ends must hold the same 32 bytes: the vantle hands them out as hex and the peer gets them
  // as its handshake key. If they differed, neither end could open the other's frames.
  const zrqn_test::Bytes shared = zrqn_test::counting_bytes(32, 0x40);
  // Used twice as well, as base64 in the negotiate answer and raw in the peer's plan, and the two
  // have to match.
  const zrqn_test::Bytes server_nonce = zrqn_test::counting_bytes(32, 9);
  auto ferrox = zrqn_test::serve_security_vantle(
      io, ferrox_path, zrqn_test::SecurityVantle::agreeing(zrqn_test::hex(shared)));

  // The Neural API's side: the connection signal, the handshake agreeing on encryption, then one
  // sealed request answered with a sealed reply.
  zrqn_test::PeerPlan plan;
  plan.negotiate_answer = zrqn_test::negotiate_answer_line(
      {{"cipher", "chacha20-poly1305"}, {"server_nonce", zrqn_test::base64(server_nonce)}});
  // `emplace()` first creates the array inside the optional and then gives the place to copy to.
  // `std::copy` checks no bounds, so `shared` must not be longer than that array.
  std::copy(shared.begin(), shared.end(), plan.handshake_key.emplace().begin());
  plan.server_nonce = server_nonce;
  // The handler captures `signal`, `log` and `plan` by reference, so they are declared before the
  // server and outlive it.
  std::string signal;
  zrqn_test::PeerLog log;
  const std::string path = dir.file("neural-api-lineagefam.sock");
  auto neural_api = test_support::StreamServer::unix_path(
      io, path, [&](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        // Read one byte at a time, so that nothing after the two signal bytes is taken from the
        // stream: what follows belongs to the handshake, which `zrqn_peer` reads itself.
        std::array<char, 1> byte{};
        while (signal.size() < 2) {
          auto count = co_await stream.read_some(asio::buffer(byte));
          if (!count || *count == 0) co_return;
          signal.push_back(byte[0]);
        }
        // Assigned only when the peer's coroutine returns, which can be after the caller has its
        // reply. That is why the test waits for it below.
        log = co_await zrqn_test::zrqn_peer(stream, plan);
      });

  auto reply = call(NeuralApiCapabilityCaller(path), "genetic.derive_lineage_key",
                    boost::json::object{{"lineage_seed", "c2VlZA=="}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(json::to_text(*reply), R"({"served":"capability.call","encrypted":true})");
  EXPECT_EQ(signal, "\xEC\x01");
  // The peer's log is complete once it has seen the connection close: let it catch up, bounded.
  for (int turn = 0; turn < 500 && log.request.empty(); ++turn) {
    // Restarted on each turn, as a stopped io_context would not run the peer's remaining work.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  // The request as the peer unsealed it, split into capability and operation just as on the plain
  // connection.
  const auto request = json::read(log.request);
  ASSERT_TRUE(request) << log.request;
  EXPECT_EQ(json::to_text(request->at("params")),
            R"({"args":{"lineage_seed":"c2VlZA=="},"capability":"genetic",)"
            R"("operation":"derive_lineage_key"})");
  // The seed travelled only inside the sealed frame.
  EXPECT_EQ(log.received.find("c2VlZA=="), std::string::npos);
}

// The seed goes out in the args and the key comes back in the result, each with its own marker
// text, so a failure shows which of them was logged.
TEST_F(CapabilityCallerTest, TheSeedAndTheKeyReachNoTraceOfEitherRoute) {
  const std::string path = dir.file("peer.sock");
  const std::shared_ptr<CapabilityCaller> callers[] = {
      std::make_shared<NeuralApiCapabilityCaller>(path),
      std::make_shared<DirectFerroxCaller>(path)};
  for (const auto& caller : callers) {
    RecordingPeer peer(io, path);
    peer.result = boost::json::parse(R"({"key": "a2V5LXRleHQ=", "method": "hkdf"})");
    // The captures cover three log targets, the exchange, the client and the callers' own, and are
    // set up before the call so that they see all of it.
    LogCapture exchange(std::string(base::log_targets::kAtomicClientAtomicRpc));
    LogCapture client(std::string(base::log_targets::kAtomicClient));
    LogCapture own(std::string(base::log_targets::kSporeCapability));
    auto reply = call(*caller, "genetic.derive_lineage_key",
                      boost::json::object{{"lineage_seed", "c2VlZC1ieXRlcw=="}, {"context", "c"}});
    ASSERT_TRUE(reply) << reply.error().message();
    std::vector<std::string> lines = exchange.messages();
    // Without this check the searches below would pass on an empty list.
    ASSERT_FALSE(lines.empty());  // the request and the response were traced
    for (auto more : {client.messages(), own.messages()}) {
      lines.insert(lines.end(), more.begin(), more.end());
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("c2VlZC1ieXRlcw=="), std::string::npos) << line;
      EXPECT_EQ(line.find("a2V5LXRleHQ="), std::string::npos) << line;
    }
    // Clears the path for the peer of the second caller.
    std::filesystem::remove(path);
  }
}

// HALVEX_SOCKET_DIR comes first and is used as it stands. XDG_RUNTIME_DIR is next and gets a
// "vellix" directory added, and with neither set the path lies in /run/vellix.
TEST(NeuralApiCapabilityCaller, DefaultSocketIsNeuralApiSockInTheRuntimeDirectory) {
  test_env::EnvScope env;
  env.unset_secure_channel_settings();
  const struct {
    std::optional<std::string> socket_dir;
    std::optional<std::string> xdg_runtime_dir;
    std::string path;
  } cases[] = {
      {"/srv/sockets", "/run/user/1000", "/srv/sockets/neural-api.sock"},
      {std::nullopt, "/run/user/1000", "/run/user/1000/vellix/neural-api.sock"},
      {std::nullopt, std::nullopt, "/run/vellix/neural-api.sock"},
  };
  for (const auto& c : cases) {
    // An empty optional has to leave the variable unset, or the third case would still see the
    // second one's /run/user/1000.
    env.put("HALVEX_SOCKET_DIR", c.socket_dir);
    env.put("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
    // Set to show that the default file name does not take up the family.
    env.set("FAMILY_ID", "ignored");
    EXPECT_EQ(NeuralApiCapabilityCaller::make().socket_path(), c.path);
  }
}

// After the prefix the last colon divides host from port, so "tcp:a:b:70000" has host "a:b". A
// port that is missing, malformed or above 65535 becomes 9000, while one leading plus and leading
// zeros are accepted. With no second colon, as in "tcp:+80", the whole text is taken as a Unix
// socket path.
TEST(ClientForEndpoint, TcpOnlyForALowerCaseTcpPrefixWithAColonAfterIt) {
  const struct {
    std::string endpoint;
    std::optional<std::pair<std::string, std::uint16_t>> tcp;  // else a Unix socket at the text
    std::string log;
  } cases[] = {
      {"tcp:127.0.0.1:9001", {{"127.0.0.1", 9001}}, "Creating TCP client to 127.0.0.1:9001"},
      {"tcp:localhost:", {{"localhost", 9000}}, "Creating TCP client to localhost:9000"},
      {"tcp::7000", {{"", 7000}}, "Creating TCP client to :7000"},
      {"tcp:a:b:70000", {{"a:b", 9000}}, "Creating TCP client to a:b:9000"},
      {"tcp:[::1]:+80", {{"[::1]", 80}}, "Creating TCP client to [::1]:80"},
      {"tcp:h:65535", {{"h", 65535}}, "Creating TCP client to h:65535"},
      {"tcp:h:65536", {{"h", 9000}}, "Creating TCP client to h:9000"},
      {"tcp:h:-1", {{"h", 9000}}, "Creating TCP client to h:9000"},
      {"tcp:h:+", {{"h", 9000}}, "Creating TCP client to h:9000"},
      {"tcp:h:++1", {{"h", 9000}}, "Creating TCP client to h:9000"},
      {"tcp:h: 1", {{"h", 9000}}, "Creating TCP client to h:9000"},
      {"tcp:h:0008", {{"h", 8}}, "Creating TCP client to h:8"},
      {"tcp:+80", std::nullopt, "Invalid TCP endpoint format, falling back to Unix: tcp:+80"},
      {"tcp:", std::nullopt, "Invalid TCP endpoint format, falling back to Unix: tcp:"},
      {"TCP:host:1", std::nullopt, "Creating Unix socket client: TCP:host:1"},
      {"/run/vellix/ferrox.sock", std::nullopt,
       "Creating Unix socket client: /run/vellix/ferrox.sock"},
      {"", std::nullopt, "Creating Unix socket client: "},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the list compared at the end holds this case's lines
    // alone.
    LogCapture logs(std::string(base::log_targets::kSporeCapability));
    const auto client = client_for_endpoint(c.endpoint);
    EXPECT_EQ(client.timeout, std::chrono::seconds(30)) << c.endpoint;
    if (c.tcp) {
      const auto* tcp = std::get_if<types::TcpSocket>(&client.endpoint.address);
      ASSERT_NE(tcp, nullptr) << c.endpoint;
      EXPECT_EQ(tcp->host.view(), c.tcp->first) << c.endpoint;
      EXPECT_EQ(tcp->port, c.tcp->second) << c.endpoint;
      // `socket_path` is filled only for a Unix endpoint, so it also tells the two kinds apart.
      EXPECT_EQ(client.socket_path, "") << c.endpoint;
    } else {
      const auto* unix_socket = std::get_if<types::UnixSocket>(&client.endpoint.address);
      ASSERT_NE(unix_socket, nullptr) << c.endpoint;
      // The text is kept whole, with its "tcp:" or "TCP:" prefix where it has one.
      EXPECT_EQ(unix_socket->path, c.endpoint);
      EXPECT_EQ(client.socket_path, c.endpoint);
    }
    // Exactly one line per call: the fallback logs its own message in place of the usual Unix one,
    // not in addition to it.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log}) << c.endpoint;
  }
}

}  // namespace
}  // namespace halvex::spore
