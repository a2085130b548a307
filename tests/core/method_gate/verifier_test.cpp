#include "core/method_gate/verifier.hpp"

#include "core/ipc/connection.hpp"
#include "core/method_gate/gate.hpp"
#include "core/method_gate/token_support.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "support/unix_socket.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace halvex::core::method_gate {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::token_with;

const std::string kClaims = R"({"sub":"agent-7","scope":["crypto.*"]})";

// The stand-in security vantle on a socket of the test's own, answering "auth.verify_ionic" as
// `behaviour` (a script behaviour object) says.
class StandinFerrox {
 public:
  StandinFerrox(const test_support::TempDir& dir, const std::string& behaviour)
      : socket_(dir.file("ferrox.sock")) {
    const auto script = dir.file("script.json");
    std::ofstream(script) << R"({"methods":{"auth.verify_ionic":)" << behaviour << "}}";
    const auto ferrox = test_support::built_executable("verovorIre/ferrox");
    if (!ferrox) throw std::runtime_error(ferrox.error().message);
    test_support::SpawnOptions options;
    for (const char* name : {"FERROX_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID",
                             "HALVEX_FAMILY_ID", "STANDIN_SCRIPT"}) {
      options.env.emplace_back(name, std::nullopt);
    }
    auto child = test_support::ChildProcess::spawn(
        {ferrox->string(), "server", "--socket", socket_, "--script", script}, options);
    if (!child) throw std::runtime_error(child.error().message);
    child_ = std::make_unique<test_support::ChildProcess>(std::move(*child));
  }

  bool ready() {
    return test_support::wait_for_unix_socket(socket_, test_support::deadline_in(20s),
                                              child_.get());
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::unique_ptr<test_support::ChildProcess> child_;
};

std::optional<IonicTokenClaims> verify(const std::string& socket, const std::string& token) {
  asio::io_context io;
  return test_support::run(io, verify_ionic_token(socket, token));
}

TEST(VerifyIonicToken, TrustsOnlyAConfirmedReadableToken) {
  const auto expected = IonicTokenClaims::decode(token_with(kClaims));
  ASSERT_TRUE(expected);
  struct Case {
    const char* name;
    std::string behaviour;
    std::string token;
    bool claims;
  };
  const Case cases[] = {
      {"confirmed", R"({"result":{"valid":true,"subject":"ignored"}})", token_with(kClaims), true},
      {"refused", R"({"result":{"valid":false}})", token_with(kClaims), false},
      {"valid as text", R"({"result":{"valid":"true"}})", token_with(kClaims), false},
      {"no valid member", R"({"result":{"ok":true}})", token_with(kClaims), false},
      {"result not an object", R"({"result":true})", token_with(kClaims), false},
      {"JSON-RPC error", R"({"error":{"code":-32000,"message":"bad signature"}})",
       token_with(kClaims), false},
      {"connection closed", R"({"close":true})", token_with(kClaims), false},
      {"confirmed but unreadable", R"({"result":{"valid":true}})", token_with("not json"), false},
      {"confirmed but two parts", R"({"result":{"valid":true}})", "header.e30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    StandinFerrox ferrox(dir, c.behaviour);
    ASSERT_TRUE(ferrox.ready());
    const auto claims = verify(ferrox.socket(), c.token);
    EXPECT_EQ(claims.has_value(), c.claims);
    if (claims) {
      EXPECT_EQ(*claims, *expected);
    }
  }
}

TEST(VerifyIonicToken, NoServerMeansNoClaims) {
  test_support::TempDir dir;
  EXPECT_FALSE(verify(dir.file("absent.sock"), token_with(kClaims)));
  test_support::make_dead_socket(dir.file("dead.sock"));
  EXPECT_FALSE(verify(dir.file("dead.sock"), token_with(kClaims)));
}

TEST(CallerContext, AsksTheVerifierWithTheTokenAlone) {
  asio::io_context io;
  test_support::TempDir dir;
  const std::string socket = dir.file("ferrox.sock");
  std::vector<std::string> requests;
  const std::string reply = R"({"jsonrpc":"2.0","result":{"valid":true},"id":1})"
                            "\n";
  auto server = test_support::StreamServer::unix_path(
      io, socket, [&](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        auto line = co_await ipc::read_line(stream);
        if (line) requests.push_back(*line);
        const std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
        co_await stream.write_all(buffers);
      });

  const std::string token = token_with(kClaims);
  const auto context = test_support::run(
      io, CallerContext::from_bearer_token(token, std::filesystem::path(socket),
                                           CallerOrigin::Remote, PeerCredentials{1000, 12}));
  ASSERT_EQ(requests.size(), 1u);
  const auto request = types::JsonRpcRequest::deserialize_str(requests[0]);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->method.view(), "auth.verify_ionic");
  EXPECT_EQ(request->params, boost::json::value(boost::json::object{{"token", token}}));

  EXPECT_EQ(context.bearer_token, token);
  EXPECT_EQ(context.claims, IonicTokenClaims::decode(token));
  EXPECT_EQ(context.origin, CallerOrigin::Remote);
  EXPECT_EQ(context.peer, (PeerCredentials{1000, 12}));
  // A confirmed token opens what its scope covers, even to a remote caller.
  EXPECT_FALSE(MethodGate::check(GateMode{true}, "crypto.sign", context));
  EXPECT_TRUE(MethodGate::check(GateMode{true}, "graph.execute", context));
}

}  // namespace
}  // namespace halvex::core::method_gate
