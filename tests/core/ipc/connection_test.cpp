/*
 * Checks how a client connects to a line-based JSON-RPC endpoint and trades one request for one
 * answer, over socket files, abstract names and TCP. The usual path is a LineServer running
 * answer_once: the client calls it, then the test compares the client's result, and often the
 * request line stored in seen_, with what it expects. Client and in-process server share the
 * fixture's io_, so a handler moves on only while that context is being run. Other tests use
 * listeners of another uid, a child process, or sockets that accept nothing, to check refusals and
 * timeouts.
 */
#include "core/ipc/connection.hpp"

#include "base/json/read.hpp"
#include "base/logging.hpp"
#include "core/ipc/line_server.hpp"
#include "core/ipc/listener.hpp"
#include "core/ipc/socket_probe.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/socket_group.hpp"
#include "support/stranger_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "support/unix_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/json/object.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::ErrorChain;
using base::Result;
using testing::health_request;
using testing::LineServer;
using testing::ServerConnection;
using testing::text_of;
using types::JsonRpcRequest;
using types::JsonRpcResponse;
using types::TransportEndpoint;

// Has no line end, so each test adds the ending it wants to try. The member order matches what
// serialize() writes, which lets a parsed answer be compared with this text directly.
constexpr std::string_view kReply = R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})";

// Reads one request line, remembers it byte for byte, answers with `reply` and closes.
testing::Handler answer_once(std::string reply, std::shared_ptr<std::vector<std::string>> seen) {
  // The coroutine reads `reply` and `seen` from the lambda object, not from copies of its own, so
  // the lambda has to outlive each connection it serves.
  return [reply = std::move(reply), seen](ServerConnection& connection) -> asio::awaitable<void> {
    auto line = co_await connection.read_line();
    // A client that closes before sending a full line gives no value here: nothing is stored, yet
    // the reply is still written.
    if (line) seen->push_back(*line);
    co_await connection.write(reply);
    // Closing is what ends an answer that has no newline; without it the client would go on
    // waiting for the rest of the line.
    connection.close();
  };
}

// The outcome of a call on a stream that did connect. A failed connect is reported by the Result
// around this struct, a failed exchange by `response` inside it.
struct Called {
  IpcStream::Kind kind;
  Result<JsonRpcResponse> response;
};

// Does the connect and the call as two steps, so that a test can see the stream's kind and choose
// between the two call forms. Both arguments are taken by value because the coroutine moves them
// on after it has been suspended.
asio::awaitable<Result<Called>> connect_and_call(TransportEndpoint endpoint, JsonRpcRequest request,
                                                 bool signalled) {
  auto stream = co_await connect_unix_socket(std::move(endpoint));
  if (!stream) co_return stream.error();
  // Read now, because the stream is moved into the call below.
  const auto kind = stream->kind();
  // Kept out of a conditional expression: g++ 12 mishandles co_await inside one.
  Result<JsonRpcResponse> response = ErrorChain();
  if (signalled) {
    response = co_await jsonrpc_signalled_line_call(std::move(*stream), std::move(request));
  } else {
    response = co_await jsonrpc_line_call(std::move(*stream), std::move(request));
  }
  // An exchange that failed is still a successful Called, so callers check the outer result first
  // and `response` second.
  co_return Called{kind, std::move(response)};
}

// Counts this process's entries under /proc/self/fd. The directory iterator's own descriptor is
// counted too, so only the difference between two calls means something, not the number itself.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Runs connect and exchange as one operation. Errors from this path carry a context such as
  // "Failed to connect to ...", which the tests calling connect_unix_socket directly do not see.
  Result<JsonRpcResponse> call(TransportEndpoint endpoint, JsonRpcRequest request) {
    return testing::run(io_, jsonrpc_call_unix(std::move(endpoint), std::move(request)));
  }

  // Declared first, so it is destroyed after the other members; servers local to a test body are
  // gone before it as well.
  asio::io_context io_;
  test_support::TempDir dir_;
  // Shared with the handlers, which hold their own reference, so a handler that is still around
  // can write to it whatever the fixture's state.
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
};

// Each kind of endpoint must yield the right stream kind, return the answer unchanged and put
// exactly the serialized request on the wire.
TEST_F(ConnectionTest, EveryEndpointKindConnectsAndCarriesOneExchange) {
  enum class Listen { Path, Abstract, Tcp, Http };
  struct Case {
    const char* name;
    Listen listen;
    IpcStream::Kind kind;
  };
  const Case cases[] = {
      {"unix path", Listen::Path, IpcStream::Kind::Unix},
      {"abstract name", Listen::Abstract, IpcStream::Kind::Unix},
      {"tcp", Listen::Tcp, IpcStream::Kind::Tcp},
      {"http json-rpc, no http framing", Listen::Http, IpcStream::Kind::Tcp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One vector serves the whole loop, and the size check below expects only this case's line.
    seen_->clear();
    const auto handler = answer_once(std::string(kReply) + "\n", seen_);
    std::unique_ptr<LineServer> server;
    TransportEndpoint endpoint;
    switch (c.listen) {
      case Listen::Path:
        server = LineServer::unix_path(io_, dir_.file("kinds.sock"), handler);
        endpoint = server->endpoint();
        break;
      case Listen::Abstract:
        server = LineServer::abstract(io_, testing::unique_abstract_name(), handler);
        endpoint = server->endpoint();
        break;
      case Listen::Tcp:
        server = LineServer::tcp(io_, handler);
        endpoint = server->endpoint();
        break;
      case Listen::Http:
        server = LineServer::tcp(io_, handler);
        // Points an HTTP endpoint at the same plain line server as the TCP case. The server
        // records the first line it gets, so an HTTP request line would show up in place of the
        // JSON.
        endpoint = types::HttpJsonRpc{"127.0.0.1", server->port()};
        break;
    }
    const auto request = health_request();
    auto called = testing::run(io_, connect_and_call(endpoint, request, false));
    ASSERT_TRUE(called) << called.error().full();
    EXPECT_EQ(called->kind, c.kind);
    ASSERT_TRUE(called->response) << called->response.error().full();
    EXPECT_EQ(called->response->serialize(), kReply);
    // Fatal on purpose: front() on an empty vector is undefined.
    ASSERT_EQ(seen_->size(), 1u);
    EXPECT_EQ(seen_->front(), text_of(request));
    // Only the first case creates this file. For the others remove() finds nothing and returns
    // false without throwing.
    std::filesystem::remove(dir_.file("kinds.sock"));
  }
}

// Feeds raw bytes to the client and checks what it makes of them. An answer ends at the first
// newline or at the close of the connection, and whitespace around it is dropped. Bytes that are
// not UTF-8 count as a read failure, while an empty or non-JSON line counts as a parse failure.
TEST_F(ConnectionTest, TheAnswerIsTheFirstLineTrimmed) {
  struct Case {
    const char* name;
    std::string reply;
    std::string response;  // the response as written back, or empty for an error
    std::string error;     // the outermost message
  };
  const std::string ok(kReply);
  const Case cases[] = {
      {"carriage return before the newline", ok + "\r\n", ok, ""},
      {"leading spaces", "   " + ok + "\n", ok, ""},
      {"no final newline, then close", ok, ok, ""},
      {"two lines", ok + "\n" + R"({"jsonrpc":"2.0","result":2,"id":2})" + "\n", ok, ""},
      {"error member is not the call's failure",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"
       "\n",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})", ""},
      {"a foreign id is returned unchanged",
       R"({"jsonrpc":"2.0","result":1,"id":"other"})"
       "\n",
       R"({"jsonrpc":"2.0","result":1,"id":"other"})", ""},
      {"closed without answering", "", "", "Failed to parse JSON-RPC response"},
      {"not a response", "hello\n", "", "Failed to parse JSON-RPC response"},
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"result\":\"\xff\",\"id\":1}\n", "",
       "Failed to read JSON-RPC response"},
  };
  // Gives each case a socket file of its own (r0.sock, r1.sock and so on), since the file of an
  // earlier case may still be there and would make the bind fail.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = LineServer::unix_path(io_, dir_.file("r" + std::to_string(n++) + ".sock"),
                                        answer_once(c.reply, seen_));
    auto response = call(server->endpoint(), health_request());
    // An empty `error` marks a case that must succeed; `response` is compared only then.
    if (c.error.empty()) {
      ASSERT_TRUE(response) << response.error().full();
      EXPECT_EQ(response->serialize(), c.response);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(), c.error);
      // The chain holds the outermost message plus at least one cause, so a size of 1 would mean
      // the reason was lost.
      EXPECT_GE(response.error().chain().size(), 2u) << "the cause is kept";
    }
  }
}

// The reply is one byte over the limit and has no newline, so the client must stop because of the
// length and not because it found a line end. The failure is reported as message_size under the
// usual read context.
TEST_F(ConnectionTest, AnAnswerLineBeyondTheBoundIsAReadFailure) {
  const std::string endless(kMaxResponseLineBytes + 1, 'x');
  auto server = LineServer::unix_path(io_, dir_.file("big.sock"), answer_once(endless, seen_));
  auto response = call(server->endpoint(), health_request());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Failed to read JSON-RPC response");
  EXPECT_EQ(response.error().io_error(), boost::system::errc::message_size);
}

TEST_F(ConnectionTest, OnlyTheSignalledCallOpensWithTheConnectionSignal) {
  // Both forms send the same request to the same kind of server, so the prefix is the only
  // difference the comparison can find.
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "signalled" : "plain");
    seen_->clear();
    auto server = LineServer::unix_path(io_, dir_.file(signalled ? "s.sock" : "p.sock"),
                                        answer_once(std::string(kReply) + "\n", seen_));
    const auto request = health_request();
    auto called = testing::run(io_, connect_and_call(server->endpoint(), request, signalled));
    ASSERT_TRUE(called) << called.error().full();
    ASSERT_TRUE(called->response) << called->response.error().full();
    ASSERT_EQ(seen_->size(), 1u);
    // The signal is the two bytes EC 01, put straight before the JSON text. The parentheses
    // matter: without them `+` would bind to the empty string alone and the signalled case would
    // lose the request.
    const std::string expected = (signalled ? std::string("\xEC\x01") : "") + text_of(request);
    EXPECT_EQ(seen_->front(), expected);
    if (signalled) {
      // Shows that no newline or length stands between signal and JSON: the third byte is already
      // the opening brace. The hex escape ends at `{` because that is not a hex digit.
      EXPECT_EQ(seen_->front().substr(0, 3), std::string("\xEC\x01{"));
    }
  }
}

// On Linux sun_path holds 108 bytes and an abstract name spends the first on a null byte, which
// leaves 107 for the name itself.
TEST_F(ConnectionTest, AbstractNamesMayHave107BytesButNotMore) {
  const auto longest = testing::unique_abstract_name(107);
  ASSERT_EQ(longest.size(), 107u);
  auto server = LineServer::abstract(io_, longest, answer_once(std::string(kReply) + "\n", seen_));
  auto response = call(types::AbstractSocket{longest}, health_request());
  ASSERT_TRUE(response) << response.error().full();

  // One byte more makes 108, which no longer fits beside the leading null byte.
  const std::string too_long = longest + "y";
  // Taken after the successful call, so that only the refused connect lies between the two counts.
  const auto descriptors = open_descriptors();
  auto stream = testing::run(io_, connect_unix_socket(types::AbstractSocket{too_long}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().full(), "Invalid abstract socket name @" + too_long +
                                       ": abstract socket name must be shorter than SUN_LEN");
  EXPECT_EQ(stream.error().io_error(), boost::system::errc::invalid_argument);
  EXPECT_EQ(open_descriptors(), descriptors) << "no socket was made";
}

// An abstract name has no file to own it: whoever listens there is known only by its
// credentials, and a listener of another user is refused before a byte is written to it. Root's
// own listeners count as this user's.
TEST_F(ConnectionTest, AnAbstractListenerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  // The test needs a listener running under another uid. Where that cannot be set up it is skipped
  // with the reason, not failed.
  if (auto reason = test_support::StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  const std::string name = testing::unique_abstract_name();
  test_support::StrangerListener stranger =
      test_support::StrangerListener::abstract(name, std::string(kReply));
  ASSERT_TRUE(stranger.listening());
  auto response = call(types::AbstractSocket{name}, health_request());
  ASSERT_FALSE(response);
  // The whole chain is compared, outermost first and joined by ": ", so the text must name both
  // the endpoint and the uid that was found.
  EXPECT_EQ(response.error().full(), "Failed to connect to abstract://@" + name +
                                         ": abstract socket @" + name +
                                         " is served by uid 65534, not this user");
  EXPECT_EQ(response.error().io_error(), boost::system::errc::permission_denied);
  // The refusal alone would not prove that the request stayed here; the listener's own record of
  // received bytes does.
  EXPECT_EQ(stranger.received(), "");

  // Uses a second name because the first listener is still bound to its own. The last argument is
  // the uid to listen as, here 0.
  test_support::StrangerListener by_root =
      test_support::StrangerListener::abstract(name + "-root", std::string(kReply), 0);
  ASSERT_TRUE(by_root.listening());
  auto answered = call(types::AbstractSocket{name + "-root"}, health_request());
  EXPECT_TRUE(answered) << answered.error().full();
}

// A socket file in a directory the socket group shares, and a TCP port on this machine, may be
// any local account's. Whatever the endpoint, a stranger's listener is refused before a byte is
// written to it and root's counts as this user's; one the user named is used whoever listens.
TEST_F(ConnectionTest, AListenerOfAnotherUserIsRefusedBeforeAnythingIsSentUnlessTheUserNamedIt) {
  if (auto reason = test_support::StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  const std::filesystem::path shared = dir_.path() / "shared";
  // The stranger passes through the test's directory to the shared one.
  const auto group = test_support::shared_socket_dir(dir_.path(), shared);
  ASSERT_TRUE(group);

  // `answered` is the expected outcome for a listener run by `uid`, given whether the endpoint is
  // marked as named by the user. Naming matters only for the stranger; root is accepted without
  // it.
  struct Case {
    const char* name;
    uid_t uid;
    bool named_by_user;
    bool answered;
  };
  const Case cases[] = {
      {"a stranger", test_support::StrangerListener::kNobody, false, false},
      {"root", 0, false, true},
      {"a stranger the user named", test_support::StrangerListener::kNobody, true, true}};
  // Goes up on each pass, TCP ones included, so socket files get even numbers: v0.sock, v2.sock,
  // v4.sock. No path is used twice.
  int index = 0;
  for (const Case& c : cases) {
    for (const bool tcp : {false, true}) {
      SCOPED_TRACE(fmt::format("{} on {}", c.name, tcp ? "TCP" : "a socket file"));
      const std::string path = (shared / fmt::format("v{}.sock", index++)).string();
      // Port 0 lets the system choose a free port, which is read back through listener.port()
      // below.
      test_support::StrangerListener listener =
          tcp ? test_support::StrangerListener::tcp(0, std::string(kReply), c.uid)
              : test_support::StrangerListener::unix_path(path, std::string(kReply), *group, c.uid);
      ASSERT_TRUE(listener.listening());
      TransportEndpoint endpoint =
          tcp ? TransportEndpoint(types::TcpSocket{"127.0.0.1", listener.port()})
              : TransportEndpoint(types::UnixSocket{path});
      // The wording the error uses for the place. It differs between the kinds, as does the verb
      // further down: a port "is held", a socket file "is served".
      const std::string where =
          tcp ? fmt::format("TCP port {} at 127.0.0.1", listener.port()) : "socket " + path;
      if (c.named_by_user) endpoint = types::user_named(std::move(endpoint));
      if (!tcp) {
        // The probe that asks whether a socket has a listener judges it as a connect does.
        const auto probed = probe_socket_listener(path);
        ASSERT_TRUE(probed);
        // The probe gets only a path and cannot know that the user named the socket, so the third
        // case is still Stranger here although its call is answered.
        EXPECT_EQ(*probed, c.uid == 0 ? SocketListener::Accepting : SocketListener::Stranger);
      }
      // Taken before the endpoint is moved into the call, since the expected message needs it
      // afterwards.
      const std::string uri = endpoint.to_uri();
      auto response = call(std::move(endpoint), health_request());
      if (c.answered) {
        EXPECT_TRUE(response) << response.error().full();
        // The reverse of the refusal check: an accepted listener must really have been sent
        // something.
        EXPECT_NE(listener.received(), "");
        continue;
      }
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().full(),
                fmt::format("Failed to connect to {}: {} {} by uid 65534, not this user", uri,
                            where, tcp ? "is held" : "is served"));
      EXPECT_EQ(response.error().io_error(), boost::system::errc::permission_denied);
      EXPECT_EQ(listener.received(), "");
    }
  }
}

// The gate's own socket reached through a link (a symbolic or a hard one) is the gate itself,
// never a vantle: nothing is sent to it. Only a client of the process's own server may reach it,
// and the test's own listeners, which are no server of the process, stay reachable.
TEST_F(ConnectionTest, ThisProcessServingItsOwnSocketIsNoPeerButForItsOwnClients) {
  // Bound through IpcListener, which is what makes the socket count as the process's own. The
  // LineServer further down listens in the same process too, yet is judged as an ordinary
  // listener.
  const std::filesystem::path own = dir_.path() / "gate.sock";
  auto listener = testing::run(io_, IpcListener::bind(own));
  ASSERT_TRUE(listener) << listener.error().message();
  // Both links lead to the same socket under another name, so a check that only compared path
  // strings would miss them.
  std::filesystem::create_symlink(own, dir_.path() / "symlink.sock");
  std::filesystem::create_hard_link(own, dir_.path() / "hardlink.sock");
  for (const char* name : {"gate.sock", "symlink.sock", "hardlink.sock"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir_.path() / name).string();
    auto refused = testing::run(io_, connect_unix_socket(types::UnixSocket{path}));
    ASSERT_FALSE(refused);
    // The message gives the path that was asked for and the path the listener was bound to; for
    // the two links these differ. There is no "Failed to connect" prefix because
    // connect_unix_socket is called directly.
    EXPECT_EQ(refused.error().full(), fmt::format("socket {} is this gate's own socket {}, not a "
                                                  "vantle",
                                                  path, own.string()));
    EXPECT_EQ(refused.error().io_error(), boost::system::errc::permission_denied);
    // The same path is let through once the endpoint is marked with own_server. The test accepts
    // nothing: a connect succeeds as soon as the kernel has queued it.
    auto own_client = testing::run(
        io_, connect_unix_socket(types::own_server(TransportEndpoint(types::UnixSocket{path}))));
    EXPECT_TRUE(own_client) << own_client.error().full();
    // The probe takes no such mark, so it reports Own for each of the three names.
    EXPECT_EQ(probe_socket_listener(path).value(), SocketListener::Own);
  }
  auto fake = LineServer::unix_path(io_, dir_.file("fake.sock"),
                                    answer_once(std::string(kReply) + "\n", seen_));
  EXPECT_EQ(probe_socket_listener(dir_.file("fake.sock")).value(), SocketListener::Accepting);
  auto answered = call(fake->endpoint(), health_request());
  EXPECT_TRUE(answered) << answered.error().full();
  // Separates two ways of having no listener: a socket file that nobody serves is Refusing, a path
  // with no file is Missing.
  test_support::make_dead_socket(dir_.path() / "dead.sock");
  EXPECT_EQ(probe_socket_listener(dir_.path() / "dead.sock").value(), SocketListener::Refusing);
  EXPECT_EQ(probe_socket_listener(dir_.path() / "none.sock").value(), SocketListener::Missing);
}

// An IPv4 address of this machine other than a loopback one, when it has one.
std::optional<std::string> own_non_loopback_ipv4() {
  ifaddrs* interfaces = nullptr;
  // On failure there is no list, so nothing has to be freed on this return.
  if (::getifaddrs(&interfaces) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* at = interfaces; at != nullptr && !found; at = at->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    const auto address = asio::ip::make_address_v4(
        ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr));
    // Stores a string of its own, so the result stays valid after the list is freed. Finding one
    // also ends the loop.
    if (!address.is_loopback()) found = address.to_string();
  }
  ::freeifaddrs(interfaces);
  return found;
}

// A TCP port this process listens on is the gate itself, whichever address of the machine a
// connection reaches it at: the address its listener was bound to, or, for a listener bound to a
// wildcard, any address of the machine (IPv4 ones too for a dual-stack IPv6 wildcard). Nothing
// is sent there, whoever named it; only a client of the process's own server may reach it, and
// the test's own listeners, which are no server of the process, stay reachable.
TEST_F(ConnectionTest, ThisProcessListeningOnATcpPortIsNoPeerButForItsOwnClients) {
  // `bound` is the address the listener gets, `reached` the one the client connects to. Where they
  // differ, comparing addresses alone would not reveal that the port is the process's own.
  struct Case {
    std::string bound;
    std::string reached;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::1", "::1"}, {"::", "::1"},
      {"::", "127.0.0.1"},
  };
  // A machine with only loopback addresses skips these two pairs; the fixed ones above still run.
  if (auto own = own_non_loopback_ipv4()) {
    cases.push_back({"0.0.0.0", *own});
    cases.push_back({*own, *own});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound + " reached at " + c.reached);
    asio::ip::tcp::acceptor acceptor(io_);
    // Port 0 asks for a free port, so the cases do not collide with each other or with other
    // programs.
    const asio::ip::tcp::endpoint at(asio::ip::make_address(c.bound), 0);
    boost::system::error_code error;
    acceptor.open(at.protocol(), error);
    // Must come before bind. The default depends on the system, and with v6-only on, the "::"
    // listener could not be reached at 127.0.0.1.
    if (!error && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    // Each step runs only if those before it worked, so `error` keeps the first failure for the
    // checks below.
    if (!error) acceptor.bind(at, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Only IPv6 may be absent. The same failure on an IPv4 address falls through to the assertion.
    if (error && at.address().is_v6()) continue;  // no IPv6 on this machine
    ASSERT_FALSE(error) << error.message();
    // Read before the acceptor is moved into the listener.
    const std::uint16_t port = acceptor.local_endpoint().port();
    IpcListener listener(std::move(acceptor));
    const TransportEndpoint endpoint(types::TcpSocket{base::SharedText(c.reached), port});
    // A port of the process stays refused even when the user named it, unlike a stranger's
    // listener, which naming opens up.
    for (const TransportEndpoint& refused_endpoint : {endpoint, types::user_named(endpoint)}) {
      auto refused = testing::run(io_, connect_unix_socket(refused_endpoint));
      ASSERT_FALSE(refused);
      EXPECT_EQ(
          refused.error().full(),
          fmt::format("TCP port {} at {} is this gate's own port, not a vantle", port, c.reached));
      EXPECT_EQ(refused.error().io_error(), boost::system::errc::permission_denied);
    }
    auto own_client = testing::run(io_, connect_unix_socket(types::own_server(endpoint)));
    EXPECT_TRUE(own_client) << own_client.error().full();
    // Puts both marks on one endpoint: being named by the user must not cancel the permission
    // given by own_server.
    auto named_own_client =
        testing::run(io_, connect_unix_socket(types::user_named(types::own_server(endpoint))));
    EXPECT_TRUE(named_own_client) << named_own_client.error().full();
  }
  auto fake = LineServer::tcp(io_, answer_once(std::string(kReply) + "\n", seen_));
  auto answered = call(fake->endpoint(), health_request());
  EXPECT_TRUE(answered) << answered.error().full();
}

// A failed write has to come back as the plain system error. The chain is compared whole, so a
// context added around it would break the test.
TEST_F(ConnectionTest, AWriteToAClosedPeerIsTheBareOperatingSystemError) {
  bool closed = false;
  auto server =
      LineServer::unix_path(io_, dir_.file("gone.sock"),
                            [&closed](ServerConnection& connection) -> asio::awaitable<void> {
                              connection.close();
                              closed = true;
                              co_return;
                            });
  auto stream = testing::run(io_, connect_unix_socket(server->endpoint()));
  ASSERT_TRUE(stream) << stream.error().full();
  // Makes sure the server has closed before the client writes. Otherwise the write could still
  // succeed and the call would fail later, while reading, with a different error.
  testing::run_until(io_, [&] { return closed; });
  auto response = testing::run(io_, jsonrpc_line_call(std::move(*stream), health_request()));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().io_error(), asio::error::broken_pipe);
  EXPECT_EQ(response.error().chain(), std::vector<std::string>{std::strerror(EPIPE)});
}

// The cause is the system's text for ENOENT and the context names the endpoint as a URI.
TEST_F(ConnectionTest, AFailedConnectNamesTheEndpoint) {
  const auto path = dir_.file("missing.sock");
  auto response = call(types::UnixSocket{path}, health_request());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Failed to connect to unix://" + path);
  EXPECT_EQ(response.error().full(),
            "Failed to connect to unix://" + path + ": " + std::strerror(ENOENT));
}

TEST_F(ConnectionTest, ARequestThatIsNotJsonTextIsNotSent) {
  auto server = LineServer::unix_path(io_, dir_.file("utf8.sock"),
                                      answer_once(std::string(kReply) + "\n", seen_));
  auto request = health_request();
  // The lone byte FF is not valid UTF-8, so the request cannot be turned into JSON text.
  request.method = "bad \xff method";
  auto response = call(server->endpoint(), request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Failed to serialize JSON-RPC request");
  // The handler stores only complete lines, so a connection that was opened and closed again would
  // also leave this empty.
  EXPECT_TRUE(seen_->empty());
}

// Listeners that never accept, with their backlog filled, so that a further connect waits.
class FullBacklog {
 public:
  // Builds the listener in the order a connect needs: socket, bind and listen, then the
  // connections that fill the queue. The address is reused for the filling.
  static FullBacklog unix_path(const std::string& path) {
    FullBacklog full(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies no terminating null; the zeroed struct supplies it as long as the path is shorter
    // than sun_path, which the caller has to ensure.
    std::memcpy(address.sun_path, path.data(), path.size());
    full.listen(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    full.fill(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    full.endpoint = types::UnixSocket{path};
    return full;
  }
  static FullBacklog tcp() {
    FullBacklog full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    full.listen(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The bind used port 0, so the real port is known only after getsockname has written it back.
    // Filling the queue and building the endpoint both depend on it.
    socklen_t length = sizeof address;
    ::getsockname(full.listener_, reinterpret_cast<sockaddr*>(&address), &length);
    full.fill(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    full.endpoint = types::TcpSocket{"127.0.0.1", ntohs(address.sin_port)};
    return full;
  }

  // Leaves -1 and an empty list behind, so the moved-from object closes nothing. Declaring this
  // constructor also rules out copies, which would close the same descriptors twice.
  FullBacklog(FullBacklog&& other) noexcept
      : endpoint(std::move(other.endpoint)),
        listener_(std::exchange(other.listener_, -1)),
        fillers_(std::move(other.fillers_)) {}
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

  TransportEndpoint endpoint;

 private:
  explicit FullBacklog(int listener) : listener_(listener) {}

  // Returns void because the fatal gtest assertions require it. Such a failure leaves only this
  // function, and the factory carries on.
  void listen(const sockaddr* address, socklen_t length) {
    ASSERT_EQ(::bind(listener_, address, length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener_, 0), 0) << std::strerror(errno);
  }
  // A backlog of 0 holds one waiting connection; the others only make sure it is full.
  void fill(int family, const sockaddr* address, socklen_t length) {
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because a connect to a full queue would otherwise hang here. The results are
      // ignored, but the descriptors are kept open so that the waiting connections keep their
      // place.
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, address, length);
      fillers_.push_back(fd);
    }
  }

  // Owned by this object; -1 means there is nothing to close.
  int listener_ = -1;
  std::vector<int> fillers_;
};

// With the queue full, a connect neither succeeds nor fails by itself, so only the limit can end
// it. The error is one fixed text that does not name the endpoint.
TEST_F(ConnectionTest, AConnectThatOutlastsItsLimitTimesOut) {
  struct Case {
    const char* name;
    FullBacklog listener;
  };
  Case cases[] = {{"unix path", FullBacklog::unix_path(dir_.file("full.sock"))},
                  {"tcp", FullBacklog::tcp()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = testing::run(io_, connect_with_timeout(200ms, c.listener.endpoint));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().full(), "transport connect timeout");
    EXPECT_EQ(stream.error().io_error(), boost::system::errc::timed_out);
  }
}

// The limit is far longer than a local connect takes, so this covers the path where the timer
// loses and the stream is handed on.
TEST_F(ConnectionTest, AConnectWithinItsLimitGivesTheStream) {
  auto server = LineServer::unix_path(io_, dir_.file("quick.sock"),
                                      answer_once(std::string(kReply) + "\n", seen_));
  auto stream = testing::run(io_, connect_with_timeout(10s, server->endpoint()));
  ASSERT_TRUE(stream) << stream.error().full();
  EXPECT_EQ(stream->kind(), IpcStream::Kind::Unix);
}

// Captures the module's log during one call. Values under api_key and session_token must be
// masked, while neighbours such as name and ok stay readable.
TEST_F(ConnectionTest, TraceLogsShowRequestsAndAnswersWithoutSecrets) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = std::make_shared<spdlog::logger>("core::ipc", sink);
  logger->set_level(spdlog::level::trace);
  // Prints the bare message, without time or level, so that whole lines can be compared.
  logger->set_pattern("%v");
  base::replace_module_logger(logger);

  auto server = LineServer::unix_path(
      io_, dir_.file("secret.sock"),
      answer_once(R"({"jsonrpc":"2.0","result":{"session_token":"tok-777","ok":true},"id":1})"
                  "\n",
                  seen_));
  auto response = call(server->endpoint(),
                       health_request(boost::json::object{{"api_key", "k-123"}, {"name", "n"}}));
  // Done before the fatal checks, so that a failure there does not leave the test's logger in
  // place for later tests.
  base::drop_module_logger("core::ipc");
  ASSERT_TRUE(response) << response.error().full();

  auto lines = sink->last_formatted();
  for (auto& line : lines) line.pop_back();  // the pattern's line end
  // Fatal because both lines are read by index below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"(Sending JSON-RPC: {"jsonrpc":"2.0","method":"health","params":{"api_key":"[REDACTED]","name":"n"},"id":1})");
  EXPECT_EQ(
      lines[1],
      R"(Received JSON-RPC: {"jsonrpc":"2.0","result":{"session_token":"[REDACTED]","ok":true},"id":1})");
}

// Compares the short message with the debug form. For a failed connection the message shows only
// the outermost text, "dial", and the debug form the whole chain, "dial: refused". The timeout of
// 1500.999 ms checks that parts of a millisecond are cut off: rounding would give 1501.
TEST(IpcErrorTest, MessagesAndDebugForms) {
  struct Case {
    IpcError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {IpcError::ConnectionFailed{"ferrox", ErrorChain::because("refused").context("dial")},
       "connection failed to ferrox: dial",
       R"(ConnectionFailed { vantle: "ferrox", source: "dial: refused" })"},
      {IpcError::timed_out("lyrion", 1500ms + 999us), "request to lyrion timed out after 1500ms",
       R"(Timeout { vantle: "lyrion", timeout_ms: 1500 })"},
      {IpcError::JsonRpcError{"corlath", -32601, "Method not found"},
       "JSON-RPC error -32601 from corlath: Method not found",
       R"(JsonRpcError { vantle: "corlath", code: -32601, message: "Method not found" })"},
      {IpcError::MissingResult{"vimble"}, "missing result in response from vimble",
       R"(MissingResult { vantle: "vimble" })"},
      {IpcError::Serialization{json::ReadError::because("EOF while parsing")},
       "serialization error: EOF while parsing", R"(Serialization("EOF while parsing"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_form().text(), c.debug);
  }
}

// The stand-in vantle serves line JSON-RPC on its socket, with or without the signal.
TEST_F(ConnectionTest, EndToEndWithTheStandInVantle) {
  auto ferrox = test_support::built_executable("verovorIre/ferrox");
  ASSERT_TRUE(ferrox) << ferrox.error().message;
  const auto socket = dir_.file("ferrox.sock");
  test_support::SpawnOptions options;
  for (const char* name : {"FERROX_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID",
                           "HALVEX_FAMILY_ID", "STANDIN_SCRIPT"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  auto child = test_support::ChildProcess::spawn({ferrox->string(), "server", "--socket", socket},
                                                 std::move(options));
  ASSERT_TRUE(child) << child.error().message;
  // The child needs time to start and bind, so a call made right after the spawn could find no
  // socket. The wait lasts at most 20 seconds.
  ASSERT_TRUE(test_support::wait_for_unix_socket(socket, test_support::deadline_in(20s), &*child));

  JsonRpcRequest ping = JsonRpcRequest::make("ping", boost::json::object());
  auto plain = call(types::UnixSocket{socket}, ping);
  ASSERT_TRUE(plain) << plain.error().full();
  // The answer must carry the id of the request, which make() has filled in.
  EXPECT_EQ(plain->id, ping.id.value());
  ASSERT_TRUE(plain->result);
  EXPECT_EQ(*plain->result,
            boost::json::value(boost::json::object{{"pong", true}, {"vantle", "ferrox"}}));

  // An unknown method is answered with an error member, which is a valid response: the call
  // succeeds and the code is read from the response, not from the call's own error.
  auto signalled = testing::run(
      io_, connect_and_call(types::UnixSocket{socket},
                            JsonRpcRequest::make("no.such.method", boost::json::object()), true));
  ASSERT_TRUE(signalled) << signalled.error().full();
  ASSERT_TRUE(signalled->response) << signalled->response.error().full();
  ASSERT_TRUE(signalled->response->error);
  EXPECT_EQ(signalled->response->error->code, -32601);
}

}  // namespace
}  // namespace halvex::core::ipc
