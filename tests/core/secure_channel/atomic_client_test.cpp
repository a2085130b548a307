/*
 * Runs the JSON-RPC client and its line and HTTP transports against small servers that answer with
 * scripted bytes, and checks what the caller gets back. Client and scripted servers work on the
 * fixture's one io_context, which the run helper drives until the call has its outcome. Some tests
 * go through the client and see its error kinds and texts; others call the transport functions
 * directly to see the cause underneath. A server has to be set up before the call and stay alive
 * through it. Tests that serve the same socket path several times remove the file before each new
 * server.
 */
#include "core/secure_channel/atomic_client.hpp"

#include "core/ipc/connection.hpp"
#include "core/secure_channel/internal/atomic_transport.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/stranger_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/system/errc.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::StreamServer;

// What one scripted peer connection does: read the request line (when `read_request`), then
// write `reply` and close.
struct Reply {
  std::string bytes;
  bool read_request = true;
};

// The text is referenced, not copied, into the buffers, so it must live until the write is done.
// The handlers here await this at once, with a string that outlasts the wait.
asio::awaitable<void> write_text(ipc::IpcStream& stream, const std::string& text) {
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  co_await stream.write_all(buffers);
}

// Serves every connection with `reply`, recording each request line it read.
struct ScriptedPeer {
  // Lines are stored as read, with their newline still at the end.
  std::vector<std::string> requests;
  // Declared after requests so that it is destroyed first: its handler appends to that vector.
  std::unique_ptr<StreamServer> server;

  ScriptedPeer(asio::io_context& io, const std::string& path, Reply reply) {
    server = StreamServer::unix_path(io, path, handler(std::move(reply)));
  }
  ScriptedPeer(asio::io_context& io, Reply reply) {
    server = StreamServer::tcp(io, handler(std::move(reply)));
  }

 private:
  test_support::ConnectionHandler handler(Reply reply) {
    // The handler keeps a pointer to this peer, so a peer must stay where it was built. The
    // captures belong to the lambda and not to the coroutine's frame, so the server has to hold
    // the handler for as long as a connection runs.
    return [this, reply](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
      if (reply.read_request) {
        auto line = co_await ipc::read_line(stream);
        // A read that fails records nothing, and the reply is still written.
        if (line) requests.push_back(*line);
      }
      co_await write_text(stream, reply.bytes);
    };
  }
};

class AtomicClientTest : public ::testing::Test {
 protected:
  std::string socket() const { return dir_.file("peer.sock"); }

  // Blocks the test until the client has an outcome. The scripted peer makes its progress during
  // this same run, so the requests it recorded can be looked at afterwards.
  CallResult call(const AtomicClient& client, std::string method = "m",
                  boost::json::value params = boost::json::object{}) {
    return test_support::run(io_, client.call(std::move(method), std::move(params)));
  }

  // Outlives the peers, which are locals of the test bodies and work on it.
  asio::io_context io_;
  test_support::TempDir dir_;
};

// The peer answers both calls with id 1, and both succeed, so the client does not insist on a
// matching id.
TEST_F(AtomicClientTest, RequestsCarryConsecutiveIdsAndTheParamsAsGiven) {
  ScriptedPeer peer(io_, socket(),
                    {R"({"jsonrpc":"2.0","result":7,"id":1})"
                     "\n"});
  const auto client = AtomicClient::unix(socket());
  ASSERT_TRUE(call(client, "a.b", boost::json::value(nullptr)));
  ASSERT_TRUE(call(client, "c", boost::json::object{{"k", 1}}));
  ASSERT_EQ(peer.requests.size(), 2u);
  const auto first = types::JsonRpcRequest::deserialize_str(peer.requests[0]);
  const auto second = types::JsonRpcRequest::deserialize_str(peer.requests[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(peer.requests[0].back(), '\n');
  // These 45 bytes end right after the null, which shows that null params are sent and not left
  // out. The id comes later in the line and is not pinned here.
  EXPECT_EQ(peer.requests[0].substr(0, 45), R"({"jsonrpc":"2.0","method":"a.b","params":null)");
  // Only the step between ids is checked, since the first id depends on what was numbered before.
  EXPECT_EQ(second->id->as_int64(), first->id->as_int64() + 1);
  // The member starts at byte 30, straight after the one-letter method, so params sits at the same
  // place for an object.
  EXPECT_EQ(peer.requests[1].find(R"("params":{"k":1})"), 30u);
}

// An error wins over a result that came with it, and a null result counts as missing. The id 99 is
// accepted. A code outside 32 bits is clamped, not wrapped: -99999999999 is reported as
// -2147483648.
TEST_F(AtomicClientTest, OutcomesOfTheResponse) {
  const std::string uri = "unix://" + socket();
  struct Case {
    std::string reply;
    std::string message;  // empty: success
  } cases[] = {
      {R"({"jsonrpc":"2.0","result":{"x":1},"id":99})", ""},
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":-5,"message":"no","data":{"secret":1}},"id":1})",
       "JSON-RPC error -5 from " + uri + ": no"},
      {R"({"jsonrpc":"2.0","result":null,"id":1})", "missing result in response from " + uri},
      {R"({"jsonrpc":"2.0","error":{"code":-99999999999,"message":"far"},"id":1})",
       "JSON-RPC error -2147483648 from " + uri + ": far"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A socket file left by the previous case would make the next bind fail. Removing a file that
    // is not there is no error, so the first case passes through too.
    std::filesystem::remove(socket());
    ScriptedPeer peer(io_, socket(), {c.reply + "\n"});
    const auto got = call(AtomicClient::unix(socket()));
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, (boost::json::object{{"x", 1}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
      // The error's data member is kept out of the message, since it may hold what a log should
      // not show.
      EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
    }
  }
}

// Besides plain garbage, a wrong protocol version, a response without an id and a connection
// closed without a byte all count as unreadable, not as connection failures.
TEST_F(AtomicClientTest, UnreadableAnswersAreSerializationErrors) {
  for (const std::string reply : {"not json\n",
                                  R"({"jsonrpc":"1.0","result":1,"id":1})"
                                  "\n",
                                  R"({"jsonrpc":"2.0","result":1})"
                                  "\n",
                                  ""}) {
    SCOPED_TRACE(reply);
    std::filesystem::remove(socket());
    ScriptedPeer peer(io_, socket(), {reply});
    const auto got = call(AtomicClient::unix(socket()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<ipc::IpcError::Serialization>(got.error().detail))
        << got.error().message();
    // Finding the text at position 0 makes this a test of the prefix; what follows may vary.
    EXPECT_EQ(got.error().message().rfind("serialization error: ", 0), 0u);
  }
}

TEST_F(AtomicClientTest, TimeoutReportsTheLimitInWholeMilliseconds) {
  ScriptedPeer peer(io_, socket(), {"", false});
  // A peer that never answers: the handler waits on a read that only the client's close ends.
  peer.server = StreamServer::unix_path(
      io_, socket() + "2", [](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        co_await ipc::read_line(stream);
        // The first read takes the request, so this one finds nothing and keeps the connection
        // open past the limit.
        co_await ipc::read_line(stream);
      });
  // A limit that is no whole number of seconds shows that the message does not round: 1500ms, not
  // 1s or 2s.
  const auto got = call(AtomicClient::unix(socket() + "2").with_timeout(1500ms));
  ASSERT_FALSE(got);
  ASSERT_TRUE(std::holds_alternative<ipc::IpcError::Timeout>(got.error().detail));
  EXPECT_EQ(got.error().message(), "request to unix://" + socket() + "2 timed out after 1500ms");
}

TEST_F(AtomicClientTest, ConnectFailureNamesTheEndpointText) {
  const auto got = call(AtomicClient::unix(dir_.file("absent.sock")));
  ASSERT_FALSE(got);
  // A named copy, because the pointer taken from it below must stay valid for the rest of the
  // test.
  const auto error = got.error();
  const auto* failed = std::get_if<ipc::IpcError::ConnectionFailed>(&error.detail);
  ASSERT_NE(failed, nullptr);
  // The endpoint appears twice because the client's message names it and then appends the text of
  // its source, which names it again.
  EXPECT_EQ(got.error().message(), "connection failed to unix://" + dir_.file("absent.sock") +
                                       ": Failed to connect to unix://" + dir_.file("absent.sock"));
  // No connection was opened, so the request cannot have reached a peer, and the source reports
  // that.
  EXPECT_TRUE(failed->source.is_undelivered());
}

TEST(AtomicClientRecord, ConstructorsFillTheRecord) {
  const auto unix_client = AtomicClient::unix("/run/x.sock");
  EXPECT_EQ(unix_client.socket_path, "/run/x.sock");
  EXPECT_EQ(unix_client.timeout, 30s);
  const auto abstract =
      AtomicClient::from_endpoint(types::AbstractSocket{base::SharedText("name")});
  // An abstract name is no file, so the path stays empty and only the endpoint carries it; its URI
  // puts an @ before the name.
  EXPECT_TRUE(abstract.socket_path.empty());
  EXPECT_EQ(abstract.endpoint.to_uri(), "abstract://@name");
  EXPECT_EQ(AtomicClient::http("h", 80).endpoint.to_uri(), "http://h:80/jsonrpc");
  EXPECT_EQ(AtomicClient::tcp("h", 1).with_timeout(2s).timeout, 2s);
}

// The line transport.

TEST_F(AtomicClientTest, LineExchangeTakesTheFirstLineOrAllUpToTheEnd) {
  // The first reply has no newline and is complete only because the peer closes. The second
  // carries two responses, of which the line ends the first and the other is not looked at.
  for (const std::string reply :
       {R"({"jsonrpc":"2.0","result":1,"id":1})", R"({"jsonrpc":"2.0","result":1,"id":1})"
                                                  "\n"
                                                  R"({"jsonrpc":"2.0","result":2,"id":2})"
                                                  "\n"}) {
    std::filesystem::remove(socket());
    ScriptedPeer peer(io_, socket(), {reply});
    const auto got = call(AtomicClient::unix(socket()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 1);
  }
}

// Bytes that are not UTF-8 fail while reading; an empty reply or a wrong version gets through the
// reading and fails in the parser.
TEST_F(AtomicClientTest, TransportFailureMessages) {
  struct Case {
    std::string reply;
    std::string message;
  } cases[] = {
      {"", "Failed to parse JSON-RPC response"},
      {"\xff\xfe\n", "Failed to read JSON-RPC response"},
      {R"({"jsonrpc":"1.0","result":1,"id":1})"
       "\n",
       "Failed to parse JSON-RPC response"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(socket());
    ScriptedPeer peer(io_, socket(), {c.reply});
    auto request = types::JsonRpcRequest::make(base::SharedText("m"), boost::json::object{});
    // Called below the client, so the transport's own text is seen without the client's wording
    // around it.
    auto got = test_support::run(
        io_, atomic_transport_send(types::UnixSocket{socket()}, std::move(request)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// The transport does not judge: an id that was never sent and an error member both come back as a
// successful exchange. Turning the error into a failure is left to the client above it.
TEST_F(AtomicClientTest, ForeignIdAndErrorAreReturnedAsRead) {
  ScriptedPeer peer(io_, {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m"},"id":"other"})"
                          "\n"});
  auto request = types::JsonRpcRequest::make(base::SharedText("m"), boost::json::object{});
  auto got = test_support::run(
      io_,
      atomic_transport_send(types::TcpSocket{base::SharedText("127.0.0.1"), peer.server->port()},
                            std::move(request)));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->id, "other");
  ASSERT_TRUE(got->error);
  EXPECT_EQ(got->error->code, 1);
}

// The HTTP transport.

TEST_F(AtomicClientTest, HttpRequestBytesAndResponseReading) {
  const std::string body_ok = R"({"jsonrpc":"2.0","result":"ok","id":1})";
  // The two bytes of é sit at offsets 199 and 200, so an excerpt of 200 bytes would split it. The
  // expected excerpt therefore stops at 199 bytes.
  std::string long_body(199, 'x');
  long_body += "\xC3\xA9" + std::string(99, 'y');  // "é" straddles byte 200
  // The first two cases show what is not held against a response: a 500 status, a Content-Length
  // of 3 that is shorter than the body, bare newlines as line ends and blanks around the JSON.
  // Without an empty line after the headers there is no body to look for, and an empty body fails
  // in the parser with an empty excerpt.
  struct Case {
    std::string response;
    std::string message;  // empty: success with "ok"
  } cases[] = {
      {"HTTP/1.1 500 Internal\r\nContent-Length: 3\r\n\r\n" + body_ok, ""},
      {"HTTP/1.1 200 OK\nX: y\n\n  " + body_ok + "\n", ""},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", "Malformed HTTP response: no body separator"},
      {"", "Malformed HTTP response: no body separator"},
      {"HTTP/1.1 200 OK\r\n\r\n", "Failed to parse JSON-RPC response from HTTP body: "},
      {"HTTP/1.1 200 OK\r\n\r\n" + long_body,
       "Failed to parse JSON-RPC response from HTTP body: " + std::string(199, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.substr(0, 40));
    // Declared before the server, whose handler writes to it by reference.
    std::string request_bytes;
    auto server =
        StreamServer::tcp(io_, [&](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          std::array<char, 4096> chunk{};
          // Failing cases may send a second request to this same server, and its bytes must not be
          // added to the first.
          request_bytes.clear();
          // Read until the whole body (its length is in the header) has arrived.
          while (request_bytes.find("\r\n\r\n") == std::string::npos ||
                 request_bytes.size() < request_bytes.find("\r\n\r\n") + 4 + 42) {
            auto n = co_await stream.read_some(asio::buffer(chunk));
            if (!n || *n == 0) break;
            request_bytes.append(chunk.data(), *n);
          }
          co_await write_text(stream, c.response);
        });
    const auto got =
        call(AtomicClient::http("127.0.0.1", server->port()), "m", boost::json::object{{"a", 1}});
    // The length in the expected header is taken from the body received, since the number of
    // digits in the id can differ from run to run.
    const std::string body = request_bytes.substr(request_bytes.find("\r\n\r\n") + 4);
    EXPECT_EQ(request_bytes.substr(0, request_bytes.find("\r\n\r\n") + 4),
              "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "ok");
    } else {
      ASSERT_FALSE(got);
      const auto error = got.error();
      const auto* failed = std::get_if<ipc::IpcError::ConnectionFailed>(&error.detail);
      const auto* serialization = std::get_if<ipc::IpcError::Serialization>(&error.detail);
      // A missing separator and an unreadable body come back as different kinds of error, so the
      // place where the transport's text is found depends on the kind.
      if (failed) {
        EXPECT_EQ(failed->source.message(), c.message);
      } else {
        ASSERT_NE(serialization, nullptr);
        // Unreadable bodies are the JSON reader's failures; the transport's text is below them.
        auto request = types::JsonRpcRequest::make(base::SharedText("m"), boost::json::object{});
        // The client's error does not show the transport's text here, so the same exchange is made
        // once more without the client.
        auto direct = test_support::run(
            io_,
            http_jsonrpc_exchange(types::HttpJsonRpc{base::SharedText("127.0.0.1"), server->port()},
                                  std::move(request)));
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().message(), c.message);
      }
    }
  }
}

// Only the end of the stream ends a response: one that grows past the cap, or that a bad line
// cuts after the headers, fails with why, never read as the whole of what came before it.
TEST_F(AtomicClientTest, AnHttpResponsePastTheCapOrCutShortFailsWithWhy) {
  const std::string body_ok = R"({"jsonrpc":"2.0","result":"ok","id":1})";
  // Each response would pass if the fault were overlooked: blanks before JSON are allowed, so the
  // 8192 spaces only matter to the cap, and in the second case a full valid line comes before the
  // bad byte.
  struct Case {
    const char* name;
    std::string response;
    std::string cause;
  } cases[] = {
      {"past the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(8192, ' ') + body_ok,
       "HTTP response larger than 4096 bytes"},
      {"cut after a whole line of body", "HTTP/1.1 200 OK\r\n\r\n" + body_ok + "\n\xff",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        StreamServer::tcp(io_, [&](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          // The whole request first: closing with some of it unread would reset the connection.
          std::string request;
          std::array<char, 4096> chunk{};
          // True once the bytes after the header's empty line match the announced length. The 16
          // skips "Content-Length: ", and stoul stops at the line end. Both marks must be found
          // before the subtraction, which would otherwise work with npos.
          const auto whole = [&request] {
            const auto head_end = request.find("\r\n\r\n");
            const auto length_at = request.find("Content-Length: ");
            if (head_end == std::string::npos || length_at == std::string::npos) return false;
            return request.size() - head_end - 4 == std::stoul(request.substr(length_at + 16));
          };
          while (!whole()) {
            auto n = co_await stream.read_some(asio::buffer(chunk));
            // The client is gone or the read failed, so there is no one to answer.
            if (!n || *n == 0) co_return;
            request.append(chunk.data(), *n);
          }
          co_await write_text(stream, c.response);
        });
    auto request = types::JsonRpcRequest::make(base::SharedText("m"), boost::json::object{});
    // The last argument lowers the cap to 4096 bytes, so that a small response is enough to pass
    // it.
    const auto got = test_support::run(
        io_,
        http_jsonrpc_exchange(types::HttpJsonRpc{base::SharedText("127.0.0.1"), server->port()},
                              std::move(request), 4096));
    ASSERT_FALSE(got);
    // The chain runs from the outermost text to the cause, and these two entries must be all of
    // it.
    EXPECT_EQ(got.error().chain(),
              (std::vector<std::string>{"Failed to read HTTP response", c.cause}));
  }
}

TEST_F(AtomicClientTest, StrictSocketThatDoesNotExistFailsAtConnect) {
  test_env::EnvScope env;
  const std::string path = dir_.file("ferrox.sock");
  // Both variables are set before the send, and the second names the very path being called, so
  // the failure is the missing file and nothing later.
  env.set("FERROX_UDS_REQUIRE_ZRQN", "1");
  env.set("HALVEX_SECURITY_SOCKET", path);
  auto request = types::JsonRpcRequest::make(base::SharedText("m"), boost::json::object{});
  auto got =
      test_support::run(io_, atomic_transport_send(types::UnixSocket{path}, std::move(request)));
  ASSERT_FALSE(got);
  // The first two entries are the transport's own words; at least one more must follow with the
  // cause. Checking the size first keeps the indexing below within the chain.
  ASSERT_GE(got.error().chain().size(), 3u);
  EXPECT_EQ(got.error().chain()[0], "Failed to connect to unix://" + path);
  EXPECT_EQ(got.error().chain()[1], "Unix connect: " + path);
  // The system's error code can still be read through the texts wrapped around it.
  EXPECT_EQ(got.error().io_error(), boost::system::errc::no_such_file_or_directory);
}

TEST(AtomicClientFromEndpoint, SocketPathOnlyForUnixSockets) {
  struct Case {
    types::TransportEndpoint endpoint;
    std::string expected_socket_path;
  };
  const std::vector<Case> cases = {
      {types::UnixSocket{"/run/vellix/ferrox.sock"}, "/run/vellix/ferrox.sock"},
      {types::AbstractSocket{"halvex_ferrox"}, ""},
      {types::TcpSocket{"10.0.0.2", 9000}, ""},
      {types::HttpJsonRpc{"localhost", 8080}, ""},
  };
  // The path is a copy of what the endpoint holds, filled for the file socket alone. The endpoint
  // itself must come back equal in each case, with the default limit of 30 seconds.
  for (const auto& c : cases) {
    const AtomicClient client = AtomicClient::from_endpoint(c.endpoint);
    EXPECT_EQ(client.socket_path, c.expected_socket_path) << c.endpoint;
    EXPECT_EQ(client.timeout, std::chrono::seconds(30)) << c.endpoint;
    EXPECT_EQ(client.endpoint, c.endpoint);
  }
}

// An HTTP endpoint is reached as it was named: the user's word reaches whoever listens there,
// and one nobody named reaches no other user's port.
TEST_F(AtomicClientTest, AnHttpEndpointKeepsWhetherTheUserNamedIt) {
  // The listener cannot be set up everywhere, and then the test is skipped with the reason instead
  // of failing.
  if (auto reason = test_support::StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  auto stranger = test_support::StrangerListener::tcp(0, "HTTP/1.1 200 OK");
  ASSERT_TRUE(stranger.listening());
  const types::TransportEndpoint endpoint(
      types::HttpJsonRpc{base::SharedText("127.0.0.1"), stranger.port()});
  // Hides the fixture's helper of the same name, which takes a finished client and not an
  // endpoint.
  const auto call = [&](types::TransportEndpoint to) {
    return test_support::run(io_, AtomicClient::from_endpoint(std::move(to))
                                      .with_timeout(std::chrono::seconds(30))
                                      .call("m", boost::json::object{}));
  };
  EXPECT_FALSE(call(endpoint));
  // Failing is not enough: not one byte may have been sent. This has to be checked before the next
  // call, which does write to the same listener.
  EXPECT_EQ(stranger.received(), "");
  (void)call(types::user_named(endpoint));
  // The outcome of the named call is ignored, because the listener's answer has no empty line and
  // no body. What counts is that the request arrived.
  EXPECT_NE(stranger.received().find("POST /jsonrpc HTTP/1.1"), std::string::npos);
}

}  // namespace
}  // namespace halvex::core::secure_channel
