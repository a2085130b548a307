// A connection served on the runtime's loops moves between them between two requests, when the
// runtime asks, and its client sees nothing of it: every request is answered, in order, and
// bytes that came ahead of a move are the next request on the new loop.

#include "base/asio/event_loops.hpp"
#include "servers/neural_api_server/connection/buffered_connection.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/connection_harness.hpp"
#include "support/env_scope.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
using test_harness::parsed;
using test_harness::PeerEnd;
using test_harness::request_line;
using test_harness::ServerHarness;
using namespace std::chrono_literals;

enum class Transport { Unix, Tcp };

// A served stream on `loop` and the client's end of it.
std::pair<core::ipc::IpcStream, PeerEnd> connected_on(asio::io_context& loop, Transport transport) {
  if (transport == Transport::Unix) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    asio::local::stream_protocol::socket served(loop);
    served.assign(asio::local::stream_protocol(), fds[0]);
    return {core::ipc::IpcStream(std::move(served)), PeerEnd(fds[1])};
  }
  asio::ip::tcp::acceptor acceptor(loop, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(loop);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket served(loop);
  acceptor.accept(served);
  return {core::ipc::IpcStream(std::move(served)), PeerEnd(client.release())};
}

// Waits until `loop` has run what it was running when this was called. A connection counts a
// request and moves after its reply is written, in the same turn of its loop; a reply the client
// has read says nothing of that bookkeeping until the loop's turn is over.
void settle(asio::io_context& loop) { asio::post(loop, asio::use_future).get(); }

asio::awaitable<base::Result<void>> serve_lines(ServerHandle server, core::ipc::IpcStream stream) {
  BufferedConnection connection(std::move(stream));
  auto lines = serve_json_rpc_lines(connection, std::move(server),
                                    core::method_gate::CallerOrigin::Loopback);
  co_return co_await std::move(lines);
}

TEST(ConnectionOnTheLoops, MovesBetweenRequestsWhereTheRuntimeAsksAndAnswersEverything) {
  for (const auto transport : {Transport::Unix, Transport::Tcp}) {
    SCOPED_TRACE(transport == Transport::Unix ? "unix" : "tcp");
    test_env::EnvScope env;
    ServerHarness harness;
    env.set("HALVEX_SOCKET_DIR", harness.dir().path().string());
    base::EventLoops loops(3);
    ASSERT_EQ(base::installed_event_loops(), &loops);

    auto [stream, client] = connected_on(loops.at(2), transport);
    auto done = std::make_shared<std::promise<base::Result<void>>>();
    auto outcome = done->get_future();
    asio::co_spawn(loops.at(2), serve_lines(harness.server(), std::move(stream)),
                   [done](std::exception_ptr error, base::Result<void> result) {
                     if (error) {
                       done->set_exception(error);
                     } else {
                       done->set_value(std::move(result));
                     }
                   });

    // Loop 2 leaves service: its connection moves to loop 0 after the first of three requests
    // that arrive together, and the other two are answered there.
    loops.set_service(1, {});
    client.send(request_line(1) + request_line(2) + request_line(3));
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(parsed(client.read_line()).at("id"), id);
    settle(loops.at(0));
    EXPECT_EQ(loops.take_lively(), (std::vector<std::size_t>{1, 0, 0}));

    // All three in service, and loop 0 asked to give one connection up: it goes to loop 1,
    // which holds the fewest, and stays there.
    loops.set_service(3, {1, 0, 0});
    client.send(request_line(4));
    EXPECT_EQ(parsed(client.read_line()).at("id"), 4);
    settle(loops.at(0));
    EXPECT_EQ(loops.take_lively(), (std::vector<std::size_t>{0, 1, 0}));
    client.send(request_line(5));
    EXPECT_EQ(parsed(client.read_line()).at("id"), 5);
    settle(loops.at(1));
    EXPECT_EQ(loops.take_lively(), (std::vector<std::size_t>{0, 1, 0}));

    // The connection ends on its last loop; its task ends on its own.
    client.finish_sending();
    EXPECT_TRUE(client.closed_without_data());
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(outcome.get().has_value());
  }
}

// A connection that has moved is still shut down by its server, and its task still ends.
TEST(ConnectionOnTheLoops, AMovedConnectionEndsWhenItsSocketIsShutDown) {
  test_env::EnvScope env;
  ServerHarness harness;
  env.set("HALVEX_SOCKET_DIR", harness.dir().path().string());
  base::EventLoops loops(2);
  auto [stream, client] = connected_on(loops.at(1), Transport::Unix);
  const int served = stream.native_handle();
  auto outcome = asio::co_spawn(loops.at(1), serve_lines(harness.server(), std::move(stream)),
                                asio::use_future);
  loops.set_service(1, {});
  client.send(request_line(1));
  EXPECT_EQ(parsed(client.read_line()).at("id"), 1);
  settle(loops.at(1));
  EXPECT_EQ(loops.take_lively(), (std::vector<std::size_t>{1, 0}));
  // As the server's shutdown does it: on the task's own loop, by descriptor.
  asio::post(loops.at(1), [served] { ::shutdown(served, SHUT_RDWR); });
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get().has_value());
  EXPECT_TRUE(client.closed_without_data());
}

// The runtime may go while a moved connection waits for its next line: its stretch on one loop
// and the task on another that owns the connection are destroyed with the loops.
TEST(ConnectionOnTheLoops, AMovedConnectionStillWaitingGoesWithTheRuntime) {
  test_env::EnvScope env;
  ServerHarness harness;
  env.set("HALVEX_SOCKET_DIR", harness.dir().path().string());
  auto loops = std::make_unique<base::EventLoops>(2);
  auto [stream, client] = connected_on(loops->at(1), Transport::Unix);
  auto outcome = asio::co_spawn(loops->at(1), serve_lines(harness.server(), std::move(stream)),
                                asio::use_future);
  loops->set_service(1, {});
  client.send(request_line(1));
  EXPECT_EQ(parsed(client.read_line()).at("id"), 1);
  settle(loops->at(1));
  EXPECT_EQ(loops->take_lively(), (std::vector<std::size_t>{1, 0}));
  loops.reset();
  EXPECT_EQ(base::installed_event_loops(), nullptr);
  // The task never ended: its frame was destroyed, and so was the promise of its outcome.
  EXPECT_THROW(outcome.get(), std::future_error);
  // The connection's descriptor was closed with it.
  EXPECT_TRUE(client.closed_without_data());
}

// A connection on a loop of the runtime reads what comes while it waits into its own buffer:
// lines that come whole, in pieces and longer than one waiting read takes, two in one piece, lines
// sent one after another without waiting for replies, and the end of the stream.
TEST(ConnectionOnTheLoops, ReadsWhatComesWhileItWaitsWhateverItsShape) {
  for (const auto transport : {Transport::Unix, Transport::Tcp}) {
    SCOPED_TRACE(transport == Transport::Unix ? "unix" : "tcp");
    test_env::EnvScope env;
    ServerHarness harness;
    env.set("HALVEX_SOCKET_DIR", harness.dir().path().string());
    base::EventLoops loops(1);
    auto [stream, client] = connected_on(loops.at(0), transport);
    auto outcome = asio::co_spawn(loops.at(0), serve_lines(harness.server(), std::move(stream)),
                                  asio::use_future);
    // Each piece is sent once the connection's loop has had time to start waiting for it.
    const auto pause = [] { std::this_thread::sleep_for(20ms); };

    pause();
    client.send(request_line(1));
    EXPECT_EQ(parsed(client.read_line()).at("id"), 1);

    // A request of some 20 KiB: many times what one waiting read takes, sent in three pieces.
    const std::string padding(20000, 'x');
    const std::string long_line = R"({"jsonrpc":"2.0","method":"no_such_method","params":{"p":")" +
                                  padding + R"("},"id":2})" + "\n";
    pause();
    client.send(std::string_view(long_line).substr(0, 700));
    pause();
    client.send(std::string_view(long_line).substr(700, 9000));
    pause();
    client.send(std::string_view(long_line).substr(9700));
    EXPECT_EQ(parsed(client.read_line()).at("id"), 2);

    pause();
    client.send(request_line(3) + request_line(4).substr(0, 10));
    EXPECT_EQ(parsed(client.read_line()).at("id"), 3);
    pause();
    client.send(request_line(4).substr(10));
    EXPECT_EQ(parsed(client.read_line()).at("id"), 4);

    // Requests sent one right after another, each on its own, without waiting for a reply: the
    // next may come while the connection still serves the one before, with no read waiting.
    pause();
    for (int id = 5; id <= 8; ++id) client.send(request_line(id));
    for (int id = 5; id <= 8; ++id) EXPECT_EQ(parsed(client.read_line()).at("id"), id);

    pause();
    client.finish_sending();
    EXPECT_TRUE(client.closed_without_data());
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(outcome.get().has_value());
  }
}

}  // namespace
}  // namespace halvex::neural_api_server
