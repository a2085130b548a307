/*
 * Drives the client's call and route_to_vantle over Unix sockets and compares the results, the
 * error chains and the request lines that reached the other end. The fixture's run starts one call
 * as a coroutine on the fixture's io_context; a ScriptedServer lives on the same context, so
 * client and server take turns on one thread, and the server moves only while that context runs. A
 * server must therefore exist before the call starts and stay alive until it ends. Bare sockets
 * provide the connects that are refused or hang. The last test checks the error texts without any
 * connection.
 */
#include "clients/neural_api_client/neural_api_client.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvex::neural_api_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Unix = asio::local::stream_protocol;

// Makes an awaited operation return its error code in a tuple instead of throwing, so the server
// coroutines can end quietly when a socket or the acceptor is closed.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// What the test server does with a connection once it has read the request line.
struct Reply {
  enum class Kind { kAnswer, kClose, kStayQuiet };
  Kind kind = Kind::kAnswer;
  std::string text;  // sent as is with kAnswer

  // Adds no newline; callers append the one that ends the response line.
  static Reply answer(std::string text) { return {Kind::kAnswer, std::move(text)}; }
  static Reply close() { return {Kind::kClose, {}}; }
  static Reply stay_quiet() { return {Kind::kStayQuiet, {}}; }
};

// A Neural API on a Unix socket that treats every connection alike and keeps the request lines
// it received. It runs on the test's io_context, on the test's thread.
class ScriptedServer {
 public:
  // Binding and listening are finished when the constructor returns, so a client may connect at
  // once; the connection waits in the backlog until the io_context runs. Binding throws if a file
  // already exists at the path, which is why tests with several servers give each its own path.
  ScriptedServer(asio::io_context& io, const std::string& path, Reply reply)
      : io_(io), state_(std::make_shared<State>(io, std::move(reply))) {
    state_->acceptor.open();
    state_->acceptor.bind(Unix::endpoint(path));
    state_->acceptor.listen();
    asio::co_spawn(io, serve(state_), asio::detached);
  }
  // Closing the acceptor makes the pending accept finish with an error, which ends serve. That
  // completion still has to be run, hence the poll, which also lets connection handlers that are
  // ready come to their end.
  ~ScriptedServer() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    // run leaves the context stopped, and poll on a stopped context would do nothing.
    io_.restart();
    io_.poll();
  }

  const std::vector<std::string>& requests() const { return state_->requests; }

 private:
  // Shared with the coroutines, each of which holds a pointer to it, so a handler still waiting
  // when the ScriptedServer is destroyed does not touch freed memory.
  struct State {
    State(asio::io_context& io, Reply r) : acceptor(io), reply(std::move(r)) {}
    Unix::acceptor acceptor;
    Reply reply;
    std::vector<std::string> requests;
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> state) {
    for (;;) {
      auto [error, socket] = co_await state->acceptor.async_accept(kAsTuple);
      if (error) co_return;
      // Each connection gets its own coroutine, so one that is kept open without an answer does
      // not hold up the next accept.
      asio::co_spawn(state->acceptor.get_executor(), handle(state, std::move(socket)),
                     asio::detached);
    }
  }

  static asio::awaitable<void> handle(std::shared_ptr<State> state, Unix::socket socket) {
    std::string buffer;
    // The length counts the bytes up to and including the newline, and the buffer may hold more
    // than that. For "abcd\n" it is 5, and the line kept below is the first 4 bytes.
    auto [error, length] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', kAsTuple);
    // A connection that ends before a full line has come is not recorded, so requests() counts
    // complete request lines rather than connects.
    if (error) co_return;
    state->requests.push_back(buffer.substr(0, length - 1));
    switch (state->reply.kind) {
      case Reply::Kind::kAnswer:
        co_await asio::async_write(socket, asio::buffer(state->reply.text), kAsTuple);
        break;
      // Nothing to do here: the socket belongs to this coroutine and closes when it returns, which
      // the client sees as the end of the stream. The same closes the connection after an answer.
      case Reply::Kind::kClose:
        break;
      case Reply::Kind::kStayQuiet: {
        // Holds the connection until the client gives up on it.
        char byte = 0;
        co_await socket.async_read_some(asio::buffer(&byte, 1), kAsTuple);
        break;
      }
    }
  }

  // Used again in the destructor, so the io_context must outlive the server.
  asio::io_context& io_;
  std::shared_ptr<State> state_;
};

// Leaves a socket file nobody listens on: connecting to it is refused.
void make_refusing_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A failed ASSERT returns from this helper only; the calling test carries on with its failure
  // recorded.
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. As the address was zeroed, the path stays
  // null-terminated; a longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Binding creates the file, and closing the descriptor does not remove it. As listen is never
  // called, a connect finds the file and gets ECONNREFUSED instead of ENOENT.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ::close(fd);
}

// A listener that never accepts and whose backlog is already full, so that a new connect
// neither completes nor fails.
class FullBacklog {
 public:
  explicit FullBacklog(const std::string& path) {
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A backlog of 0 still lets the kernel queue a connection or so, which is why the loop below
    // fills it by trying instead of counting on a number.
    if (::bind(listener_, address(), sizeof address_) != 0 || ::listen(listener_, 0) != 0) {
      throw std::runtime_error(std::strerror(errno));
    }
    for (int i = 0; i < 64; ++i) {
      // Must be non-blocking: once the queue is full, connect then returns EAGAIN, where a
      // blocking socket would hang right here.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(fd, address(), sizeof address_) == 0) {
        // Kept open until the destructor, as these connections are what occupies the queue.
        queued_.push_back(fd);
        continue;
      }
      // Saved at once, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      // EAGAIN is the sign that the queue is full and the aim is reached. Any other error, or 64
      // connects that all succeed, means the setup does not work and throws.
      if (error == EAGAIN) return;
      throw std::runtime_error(std::strerror(error));
    }
    throw std::runtime_error("the backlog never filled");
  }
  ~FullBacklog() {
    for (int fd : queued_) ::close(fd);
    ::close(listener_);
  }

 private:
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  // Sets the family and zeroes the path, so the copy in the constructor ends up null-terminated.
  sockaddr_un address_{AF_UNIX, {}};
  int listener_ = -1;
  std::vector<int> queued_;
};

// Takes the message from the system category, so expectations follow the platform's wording
// instead of a fixed string.
std::string os_text(int error) {
  return boost::system::error_code(error, boost::system::system_category()).message();
}

// Throws on text that is not JSON, so a malformed literal or request line ends the test with the
// reader's message.
boost::json::value parse(std::string_view text) {
  auto value = json::read(text);
  if (!value) throw std::runtime_error(value.error().message);
  return std::move(*value);
}

class NeuralApiClientTest : public ::testing::Test {
 protected:
  // Runs one call on the test's io_context, with whatever servers the test put there, until
  // the call ends. The bound only keeps a broken client from hanging the suite.
  CallResult run(asio::awaitable<CallResult> call) {
    // Shared with the completion handler, because a call that overruns the bound may still finish
    // later, for instance when a server's destructor polls the context, after this function's
    // locals are gone.
    auto out = std::make_shared<std::optional<CallResult>>();
    auto failure = std::make_shared<std::exception_ptr>();
    // The previous call stopped the context, and without a restart run_for would return at once.
    io_.restart();
    asio::co_spawn(io_, std::move(call),
                   [this, out, failure](std::exception_ptr error, CallResult result) {
                     *failure = error;
                     *out = std::move(result);
                     // A ScriptedServer always has an accept pending, so the context never runs
                     // out of work; without this stop each call would last the full 20 seconds.
                     io_.stop();
                   });
    io_.run_for(20s);
    // Checked before the result, since a coroutine that threw also delivers a default-constructed
    // one.
    if (*failure) std::rethrow_exception(*failure);
    if (!*out) throw std::runtime_error("the call did not finish");
    return std::move(**out);
  }

  NeuralApiClient client_for(const std::string& path) { return NeuralApiClient::make(path); }

  asio::io_context io_;
  test_support::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  std::string socket_ = dir_.file("neural-api.sock");
};

TEST_F(NeuralApiClientTest, FailedConnectsReportThePathAndTheLastSystemError) {
  // A retry delay of an hour shows that a single attempt never pauses.
  struct Case {
    const char* name;
    bool socket_file;
    std::uint32_t attempts;
    std::chrono::nanoseconds retry_delay;
    int error;
  };
  // An hour is far beyond the 20 second bound in run, so a pause after a single attempt would fail
  // the test. The three attempts use 1 ms, so their pauses cost next to nothing.
  const Case cases[] = {
      {"no socket, one attempt", false, 1, 1h, ENOENT},
      {"refusing socket, zero attempts count as one", true, 0, 1h, ECONNREFUSED},
      {"refusing socket, three attempts", true, 3, 1ms, ECONNREFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before: the first case needs the path to be absent, and binding
    // to an existing one would fail.
    std::filesystem::remove(socket_);
    if (c.socket_file) make_refusing_socket(socket_);
    auto client = client_for(socket_);
    client.connect_attempts = c.attempts;
    client.retry_delay = c.retry_delay;
    auto result = run(client.call("neural_api.health", boost::json::object()));
    ASSERT_FALSE(result);
    // The chain has exactly one entry, with the path and the system's text in it, however many
    // attempts were made.
    EXPECT_EQ(result.error().chain().chain(),
              std::vector<std::string>{fmt::format("Failed to connect to Neural API at {} ({})",
                                                   socket_, os_text(c.error))});
    EXPECT_FALSE(result.error().client_error());
  }
}

TEST_F(NeuralApiClientTest, AConnectThatTimesOutEndsTheAttempts) {
  // Must stay alive during the call, as its destructor gives up the queue that makes the connect
  // hang.
  FullBacklog busy(socket_);
  auto client = client_for(socket_);
  client.connect_timeout = 200ms;
  client.connect_attempts = 3;
  client.retry_delay = 1h;  // a second attempt would wait out the test's bound
  auto result = run(client.call("neural_api.health", boost::json::object()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain().chain(), std::vector<std::string>{"Connection timeout"});
}

TEST_F(NeuralApiClientTest, AServerThatNeverAnswersRunsIntoTheRequestTimeout) {
  ScriptedServer server(io_, socket_, Reply::stay_quiet());
  auto client = client_for(socket_);
  client.request_timeout = 200ms;
  auto result = run(client.call("neural_api.health", boost::json::object()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain().chain(), std::vector<std::string>{"Request timeout"});
  // One request line arrived, so the time ran out while waiting for the answer, and the client did
  // not send the request again.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Under an enforced secure channel the same holds: a request that went out sealed and was read
// by the server, which then closed without answering, is told as sent and unanswered, with the
// cause, not as a request that could not be sent.
TEST_F(NeuralApiClientTest, AnUnansweredSealedRequestSaysItWentOut) {
  test_env::EnvScope env;
  // Cleared so that settings from the surrounding environment cannot switch the secure channel or
  // pick another family.
  for (const char* name : {"FERROX_UDS_REQUIRE_ZRQN", "ZRQN_STRICT_MODE", "HALVEX_ZRQN_ENFORCE",
                           "HALVEX_INSECURE", "HALVEX_FAMILY_ID"}) {
    env.unset(name);
  }
  const std::string ferrox_socket = dir_.file("ferrox.sock");
  env.set("HALVEX_SECURITY_SOCKET", ferrox_socket);
  env.set("FAMILY_ID", "fam1");
  auto ferrox = test_support::start_standin("ferrox", ferrox_socket);
  // The file name carries the same family, fam1, as the FAMILY_ID set above.
  const std::string server_socket = dir_.file("neural-api-fam1.sock");
  auto server = test_support::start_standin(
      "corlath", server_socket, boost::json::parse(R"({"methods":{"health":{"close":true}}})"),
      {"--zrqn"});
  auto result = run(client_for(server_socket).call("health", boost::json::object()));
  ASSERT_FALSE(result);
  const auto chain = result.error().chain().chain();
  ASSERT_FALSE(chain.empty());
  // Only the start is compared, since the text of the cause follows it in the same message.
  EXPECT_TRUE(chain[0].starts_with("JSON-RPC request sent, but its response could not be read: "))
      << result.error().chain().full();
}

TEST_F(NeuralApiClientTest, AServerThatClosesWithoutAnsweringFailsTheSend) {
  ScriptedServer server(io_, socket_, Reply::close());
  auto result = run(client_for(socket_).call("neural_api.health", boost::json::object()));
  ASSERT_FALSE(result);
  const auto chain = result.error().chain().chain();
  ASSERT_GE(chain.size(), 2u);
  // On a plain connection, an end without any answer is told as a failed send, with the parse
  // failure of the empty response beneath it. This differs from the sealed case above, where the
  // message says the request was sent.
  EXPECT_EQ(chain[0], "Failed to send JSON-RPC request");
  EXPECT_EQ(chain[1], "Failed to parse JSON-RPC response");
  EXPECT_FALSE(result.error().client_error());
}

// The request went out; only its answer could not be taken. The first message says so, with the
// cause, since a caller that shows one line (the API socket's proxy) shows only that one.
TEST_F(NeuralApiClientTest, AnAnswerThatCannotBeReadSaysTheRequestWentOutAndWhy) {
  struct Case {
    const char* name;
    std::string reply;
    std::string cause;
    boost::system::errc::errc_t io;
  } cases[] = {
      {"longer than the reader takes",
       R"({"jsonrpc":"2.0","result":")" + std::string(100, 'x') + R"(","id":1})" + "\n",
       "response line longer than 64 bytes", boost::system::errc::message_size},
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"result\":\"\xff\",\"id\":1}\n",
       "stream did not contain valid UTF-8", boost::system::errc::illegal_byte_sequence},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A socket file outlives its server, so each case binds a new path.
    const auto path = dir_.file("unread" + std::to_string(n++) + ".sock");
    ScriptedServer server(io_, path, Reply::answer(c.reply));
    auto client = client_for(path);
    // The first reply has 136 bytes before its newline and exceeds this limit. The second has 37,
    // so it passes the limit and fails only on its encoding.
    client.max_response_bytes = 64;
    auto result = run(client.call("neural_api.health", boost::json::object()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain().chain(),
              std::vector<std::string>{
                  "JSON-RPC request sent, but its response could not be read: " + c.cause});
    EXPECT_EQ(result.error().chain().io_error(), c.io);
    // The request was read once and not repeated after the unreadable answer.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(NeuralApiClientTest, TheResponseIsJudgedErrorFirstAndItsIdIgnored) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<boost::json::value> result;
    std::optional<NeuralApiClientError::RpcError> rpc_error;
    std::string message;  // of a failure without an error object
  };
  using Rpc = NeuralApiClientError::RpcError;
  // Each case expects one outcome: a result, an RPC error or a plain message. Codes that do not
  // fit 32 signed bits turn into -1 while their message is kept: 2147483648 is one above the
  // largest value and -2147483649 one below the smallest, whereas -2147483648 still fits and stays
  // as it is.
  const Case cases[] = {
      {"error and result",
       R"({"jsonrpc":"2.0","result":{"x":1},)"
       R"("error":{"code":-32000,"message":"boom","data":[1]},"id":1})",
       std::nullopt, Rpc{-32000, "boom"}, ""},
      {"code above the 32-bit range",
       R"({"jsonrpc":"2.0","error":{"code":2147483648,"message":"big"},"id":1})", std::nullopt,
       Rpc{-1, "big"}, ""},
      {"code below the 32-bit range",
       R"({"jsonrpc":"2.0","error":{"code":-2147483649,"message":"small"},"id":1})", std::nullopt,
       Rpc{-1, "small"}, ""},
      {"smallest 32-bit code kept",
       R"({"jsonrpc":"2.0","error":{"code":-2147483648,"message":"edge"},"id":1})", std::nullopt,
       Rpc{std::numeric_limits<std::int32_t>::min(), "edge"}, ""},
      {"neither error nor result", R"({"jsonrpc":"2.0","id":1})", std::nullopt, std::nullopt,
       "Response missing 'result' field"},
      {"null result counts as none", R"({"jsonrpc":"2.0","result":null,"id":1})", std::nullopt,
       std::nullopt, "Response missing 'result' field"},
      {"result under a foreign id", R"({"jsonrpc":"2.0","result":[1,"a"],"id":"elsewhere"})",
       parse(R"([1,"a"])"), std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.file("judge" + std::to_string(n++) + ".sock");
    ScriptedServer server(io_, path, Reply::answer(c.reply + "\n"));
    auto result = run(client_for(path).call("neural_api.health", boost::json::object()));
    if (c.result) {
      ASSERT_TRUE(result) << result.error().chain().full();
      EXPECT_EQ(*result, *c.result);
      continue;
    }
    ASSERT_FALSE(result);
    const CallError error = result.error();
    const auto rpc = error.rpc_error();
    if (c.rpc_error) {
      ASSERT_TRUE(rpc) << error.chain().full();
      EXPECT_EQ(rpc->code, c.rpc_error->code);
      EXPECT_EQ(rpc->message, c.rpc_error->message);
      // The typed error stands alone, with no context above it.
      EXPECT_EQ(error.chain().chain(),
                std::vector<std::string>{
                    fmt::format("JSON-RPC error {}: {}", c.rpc_error->code, c.rpc_error->message)});
    } else {
      // A response without a usable result is a failure of its own kind and must not pass for an
      // error sent by the server.
      EXPECT_FALSE(rpc);
      EXPECT_EQ(error.chain().chain(), std::vector<std::string>{c.message});
    }
  }
}

TEST_F(NeuralApiClientTest, CallSendsTheMethodAndItsParamsEvenWhenNull) {
  ScriptedServer server(io_, socket_,
                        Reply::answer(R"({"jsonrpc":"2.0","result":1,"id":1})"
                                      "\n"));
  auto result = run(client_for(socket_).call("neural_api.health", nullptr));
  ASSERT_TRUE(result) << result.error().chain().full();
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = parse(server.requests().front());
  EXPECT_EQ(request.at("jsonrpc"), "2.0");
  EXPECT_EQ(request.at("method"), "neural_api.health");
  // Checks that the member is there at all; a client that left out null params would fail here.
  ASSERT_TRUE(request.as_object().contains("params"));
  EXPECT_TRUE(request.at("params").is_null());
  EXPECT_TRUE(request.at("id").is_number());
}

TEST_F(NeuralApiClientTest, RouteToVantleWrapsTheCallInTheRoutingRequest) {
  ScriptedServer server(io_, socket_,
                        Reply::answer(R"({"jsonrpc":"2.0","result":"ok","id":1})"
                                      "\n"));
  // The options have b before a on purpose: the text comparison below would fail if the client
  // sorted the caller's keys.
  const auto params = parse(R"({"data":"aGk=","options":{"b":1,"a":2}})");
  auto result = run(client_for(socket_).route_to_vantle("crypto", "crypto.blake3_hash", params));
  ASSERT_TRUE(result) << result.error().chain().full();
  EXPECT_EQ(*result, "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = parse(server.requests().front());
  EXPECT_EQ(request.at("method"), "neural_api.route_to_vantle");
  // Exactly these members, in this order, the caller's params untouched.
  EXPECT_EQ(json::to_text(request.at("params")),
            R"({"capability":"crypto","method":"crypto.blake3_hash",)"
            R"("params":{"data":"aGk=","options":{"b":1,"a":2}}})");
}

TEST_F(NeuralApiClientTest, CallsInARowCarryConsecutiveIds) {
  ScriptedServer server(io_, socket_,
                        Reply::answer(R"({"jsonrpc":"2.0","result":1,"id":1})"
                                      "\n"));
  // One client serves both calls, each on a connection of its own. The server answers both with id
  // 1, which does no harm because the id of a response is ignored.
  const auto client = client_for(socket_);
  ASSERT_TRUE(run(client.call("neural_api.health", nullptr)));
  ASSERT_TRUE(run(client.call("neural_api.health", nullptr)));
  ASSERT_EQ(server.requests().size(), 2u);
  const auto first = parse(server.requests()[0]).at("id").to_number<std::uint64_t>();
  const auto second = parse(server.requests()[1]).at("id").to_number<std::uint64_t>();
  EXPECT_EQ(second, first + 1);
}

TEST_F(NeuralApiClientTest, RoutesThroughARealPeer) {
  auto peer = test_support::built_executable("verovorIre/ferrox");
  ASSERT_TRUE(peer) << peer.error().message;
  const auto script = dir_.file("script.json");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child that reads it is started.
  std::ofstream(script) << R"({"methods":{"neural_api.route_to_vantle":{"echo":true}}})";
  auto child = test_support::ChildProcess::spawn(
      {peer->string(), "server", "--socket", socket_, "--script", script});
  ASSERT_TRUE(child) << child.error().message;
  // The child needs time to create its socket, and a call made before that would fail to connect.
  ASSERT_TRUE(test_support::wait_for_unix_socket(socket_, test_support::deadline_in(10s), &*child));

  const auto params = parse(R"({"data":"aGk="})");
  auto result = run(client_for(socket_).route_to_vantle("crypto", "crypto.blake3_hash", params));
  ASSERT_TRUE(result) << result.error().chain().full();
  // The peer echoes the params it received, so the result is the routing request's own params:
  // capability, method and the caller's params nested inside.
  EXPECT_EQ(*result, parse(R"({"capability":"crypto","method":"crypto.blake3_hash",)"
                           R"("params":{"data":"aGk="}})"));
}

TEST(NeuralApiClientErrorTest, MessagesAndDebugForms) {
  using E = NeuralApiClientError;
  struct Case {
    NeuralApiClientError error;
    std::string message;
    std::string debug;
  };
  // The Io case leaves its debug text empty, which makes the loop check only how that form begins.
  // Its message is built with os_text, as the wording for EPIPE comes from the system. The timeout
  // is given and shown in milliseconds.
  const Case cases[] = {
      {E::ConnectionError{"refused"}, "Failed to connect to Neural API: refused",
       R"(ConnectionError("refused"))"},
      {E::RpcError{-32601, "Method not found"}, "JSON-RPC error -32601: Method not found",
       R"(RpcError { code: -32601, message: "Method not found" })"},
      {E::Timeout{30000}, "Request timeout after 30000ms", "Timeout(30000)"},
      {E::Io{boost::system::errc::make_error_code(boost::system::errc::broken_pipe)},
       "IO error: " + os_text(EPIPE), ""},
      {E::Serialization{json::ReadError::because("expected value at line 1 column 1")},
       "Serialization error: expected value at line 1 column 1",
       R"(Serialization("expected value at line 1 column 1"))"},
      {E::NotFound{"/run/vellix/neural-api.sock"},
       "Neural API not found at /run/vellix/neural-api.sock",
       R"(NotFound("/run/vellix/neural-api.sock"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    const auto debug = c.error.debug_form().text();
    if (c.debug.empty()) {
      // With 0 as its start position, rfind can match only at the very beginning, so a result of 0
      // means the text starts with "Io(".
      EXPECT_EQ(debug.rfind("Io(", 0), 0u) << debug;
    } else {
      EXPECT_EQ(debug, c.debug);
    }
  }
}

}  // namespace
}  // namespace halvex::neural_api_client
