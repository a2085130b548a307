// Start-up discovery: running vantles found by their sockets (or, TCP-only, by their ports) are
// registered under their names and handed to the lifecycle registration.

#include "routing/neural_router/auto_discovery.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/listener.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/discovery_environment.hpp"
#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/stranger_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

namespace asio = boost::asio;
using test_logs::LogCapture;

// Gives each test its own directory, environment, router and io_context. A test sets scope_ and
// register_found_ as it needs, calls discover, and then reads the router through providers.
class AutoDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the router is created, so that both the router and the discovery see the test's
    // directories and not those of the user running it.
    discovery_testing::isolate_discovery_environment(env_, dir_.path(), run_dir());
    router_ = NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                   learned_routing::RoutingPerceptron());
  }

  std::filesystem::path run_dir() const { return dir_.path() / "run"; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run(io_, std::move(task));
  }

  void discover() {
    // The discovery takes both arguments by move, so copies are handed over and the fixture's own
    // settings stay usable after the call.
    DiscoveryScope scope = scope_;
    FoundVantleRegistration register_found = register_found_;
    run(auto_discover_vantles(*router_, std::move(scope), std::move(register_found)));
  }

  std::vector<types::RegisteredCapability> providers(const std::string& capability) {
    // Returns a copy of the entries, so no reference into the router's map outlives the callback.
    // An unknown capability gives an empty list.
    return router_->with_capabilities([&](const auto& map) {
      const auto found = map.find(capability);
      return found == map.end() ? std::vector<types::RegisteredCapability>{} : found->second;
    });
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  asio::io_context io_;
  // Members are destroyed in reverse order, so the router goes before the io_context and the
  // temporary directory, and env_, declared first, goes last.
  std::shared_ptr<NeuralRouter> router_;
  DiscoveryScope scope_;
  FoundVantleRegistration register_found_;
};

TEST_F(AutoDiscovery, RunningVantleIsRegisteredAndHandedToLifecycle) {
  // The name ferrox expected below is this file name without the family suffix, fam being the
  // family the router was created with.
  const std::string socket = (run_dir() / "ferrox-fam.sock").string();
  const boost::json::value script = boost::json::parse(
      R"({"methods": {"capabilities.list": {"result":
          {"capabilities": ["crypto.sign", "crypto.verify", "crypto.hash"]}}}})");
  auto ferrox = test_support::start_standin("ferrox", socket, script);
  // A socket file that nobody answers on must be passed over without ending the scan. The two
  // plain files after it must not be taken for sockets.
  test_support::make_dead_socket(run_dir() / "dead-fam.sock");
  std::ofstream(run_dir() / "capability-registry.json") << "{}";
  std::ofstream(run_dir() / "notes.txt") << "x";

  std::vector<boost::json::object> handed;
  // Records what it is given and then reports a failure, so the test can check that the
  // capabilities stay registered without the lifecycle's consent.
  register_found_ =
      [&](boost::json::object params) -> asio::awaitable<base::Result<boost::json::value>> {
    handed.push_back(params);
    co_return base::Result<boost::json::value>(base::ErrorChain::because("manager busy"));
  };
  // Has to exist before discover runs, since it only sees lines logged while it is alive.
  LogCapture capture{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
  discover();

  for (const char* capability : {"crypto.sign", "crypto.verify", "crypto.hash"}) {
    const auto entries = providers(capability);
    ASSERT_EQ(entries.size(), 1u) << capability;
    EXPECT_EQ(entries[0].vantle_name, "ferrox");
    EXPECT_EQ(entries[0].source, "auto-discovery");
    EXPECT_EQ(entries[0].endpoint, types::TransportEndpoint(types::UnixSocket{socket}));
  }
  // The lifecycle is told once for each vantle, not once for each of its three capabilities, and
  // it hears nothing of the dead socket.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].at("name"), "ferrox");
  EXPECT_EQ(handed[0].at("socket_path"), boost::json::value(socket));
  // The executable is named only when the search directories hold one (the build tree's
  // stand-ins are found from the test's working directory).
  if (const boost::json::value* binary = handed[0].if_contains("binary_path")) {
    ASSERT_TRUE(binary->is_string());
    EXPECT_EQ(std::filesystem::path(std::string(binary->as_string())).filename(), "ferrox");
  }
  // A failed lifecycle registration keeps the capabilities and the count.
  EXPECT_TRUE(capture.has(spdlog::level::debug,
                          "   Lifecycle registration skipped for ferrox: manager busy"));
  EXPECT_TRUE(capture.has(spdlog::level::debug, "   dead — no capabilities (not responsive?)"));
  EXPECT_TRUE(
      capture.has(spdlog::level::info, "   🔍 Discovered ferrox — 3 capabilities via " + socket));
  // Only ferrox is counted: the dead socket adds to neither number.
  EXPECT_TRUE(capture.has(spdlog::level::info,
                          "✅ Auto-discovery registered 3 capabilities from 1 vantles"));
}

TEST_F(AutoDiscovery, NeuralApiSocketsAreNeverProbedAndEmptyDirectoryFindsNothing) {
  // The server's own socket and another family's Neural API hold listeners that would answer
  // anything; neither must be asked.
  std::size_t asked = 0;
  // Counts connections without reading anything, so even a probe that connects and sends no
  // request would be noticed.
  const auto count = [&](core::ipc::IpcStream&, std::size_t) -> asio::awaitable<void> {
    ++asked;
    co_return;
  };
  auto own = test_support::StreamServer::unix_path(
      io_, (run_dir() / "neural-api-fam.sock").string(), count);
  // Carries another family's name, so recognising only the server's own socket path would not be
  // enough to pass this test.
  auto other = test_support::StreamServer::unix_path(
      io_, (run_dir() / "neural-api-other.sock").string(), count);
  LogCapture capture{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
  discover();
  EXPECT_EQ(asked, 0u);
  EXPECT_TRUE(capture.has(spdlog::level::info,
                          "🔍 Auto-discovery: no running vantles found (they will register "
                          "dynamically)"));
}

TEST_F(AutoDiscovery, ProbeReadsTheCapabilitiesOfOneReply) {
  struct Case {
    std::string reply;
    std::vector<std::string> expected;
  };
  // The list may sit under capabilities or be the result itself, and an entry that is not a
  // string, like the 7, is dropped while its neighbours stay. The other replies, including a
  // well-formed one with a name of 9000 characters, give an empty list and no error.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":["a.b",7,"c.d"]}})", {"a.b", "c.d"}},
      {R"({"jsonrpc":"2.0","id":1,"result":["x.y"]})", {"x.y"}},
      {R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":[]}})", {}},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", {}},
      {R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":[")" + std::string(9000, 'a') +
           R"("]}})",
       {}},
      {"not json", {}},
  };
  for (const Case& c : cases) {
    std::string request;
    // The peer sends the reply exactly as written in the case, without a line end, so the probe
    // has to accept a reply that no newline closes.
    auto peer = test_support::StreamServer::tcp(
        io_, [&](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          auto line = co_await core::ipc::read_line(stream);
          if (line) request = *line;
          const std::array<asio::const_buffer, 1> out{asio::buffer(c.reply)};
          co_await stream.write_all(out);
        });
    const auto got = test_support::run(
        io_, probe_vantle_capabilities("127.0.0.1:" + std::to_string(peer->port())));
    EXPECT_EQ(got, c.expected) << c.reply.substr(0, 60);
    // The request must match byte for byte, with its closing newline: the peer reads a line, and
    // would otherwise wait for the rest.
    EXPECT_EQ(
        request,
        std::string(R"({"id":1,"jsonrpc":"2.0","method":"capabilities.list","params":{}})") + "\n");
  }
  // An empty host names no address at all, not this machine: a vantle listening here is not
  // reached through it.
  {
    auto peer = test_support::StreamServer::tcp(
        io_, [](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          (void)co_await core::ipc::read_line(stream);
          // Static storage keeps the bytes in place while the coroutine is suspended in the write;
          // the buffer only points at them.
          static constexpr std::string_view kReply =
              R"({"jsonrpc":"2.0","result":{"capabilities":["crypto.sign"]},"id":1})";
          const std::array<asio::const_buffer, 1> out{asio::buffer(kReply)};
          co_await stream.write_all(out);
        });
    // Asking by address first proves that the peer answers. The empty result for the empty host
    // then cannot come from a peer that is not there.
    EXPECT_EQ(test_support::run(
                  io_, probe_vantle_capabilities("127.0.0.1:" + std::to_string(peer->port()))),
              std::vector<std::string>{"crypto.sign"});
    EXPECT_TRUE(
        test_support::run(io_, probe_vantle_capabilities(":" + std::to_string(peer->port())))
            .empty());
  }
  // Nobody listening, and an address without a port.
  auto closed = test_support::listen_tcp(io_);
  ASSERT_TRUE(closed);
  // The port has to be read before the acceptor closes. Closing it leaves a number that was free a
  // moment ago and that nobody listens on now.
  const auto port = closed->local_endpoint().port();
  closed->close();
  EXPECT_TRUE(test_support::run(io_, probe_vantle_capabilities("127.0.0.1:" + std::to_string(port)))
                  .empty());
  EXPECT_TRUE(test_support::run(io_, probe_vantle_capabilities("nohost")).empty());
}

TEST_F(AutoDiscovery, TcpOnlyServerScansItsPortRange) {
  // One port of the scanned range that this machine leaves free.
  std::optional<test_support::TcpAcceptor> acceptor;
  std::uint16_t port = 0;
  // Counts down from 9919 and stops at the first port that can be taken or once the lowest port of
  // the range has been tried. Other programs may hold some of these ports, so no fixed number is
  // assumed.
  for (std::uint16_t candidate = 9919; candidate >= kFirstDiscoveryPort && !acceptor; --candidate) {
    if (auto bound = test_support::listen_tcp(io_, candidate)) {
      acceptor.emplace(std::move(*bound));
      port = candidate;
    }
  }
  if (!acceptor) GTEST_SKIP() << "every port of the scanned range is taken on this machine";
  const std::string reply =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":["crypto.sign","crypto.verify"]}})";
  test_support::StreamServer vantle(
      std::move(*acceptor),
      [&](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        co_await core::ipc::read_line(stream);
        const std::array<asio::const_buffer, 1> out{asio::buffer(reply)};
        co_await stream.write_all(out);
      });
  // The discovery copies this setting when it starts, so it must be set before discover is called.
  scope_.tcp_only = true;
  std::vector<boost::json::object> handed;
  register_found_ =
      [&](boost::json::object params) -> asio::awaitable<base::Result<boost::json::value>> {
    handed.push_back(params);
    co_return boost::json::value(true);
  };
  LogCapture capture{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
  discover();

  const types::TransportEndpoint expected{types::TcpSocket{"127.0.0.1", port}};
  for (const char* capability : {"crypto.sign", "crypto.verify"}) {
    const auto entries = providers(capability);
    // Looks for this test's endpoint instead of counting entries, because other programs on the
    // machine may also answer within the scanned range.
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.endpoint == expected; });
    ASSERT_NE(found, entries.end()) << capability;
    // There is no socket file to take a name from here. The expected name is what both
    // capabilities have before the dot: crypto.sign and crypto.verify give crypto.
    EXPECT_EQ(found->vantle_name, "crypto");
    EXPECT_EQ(found->source, "tcp-discovery");
  }
  const auto mine = std::find_if(handed.begin(), handed.end(), [&](const boost::json::object& p) {
    return p.at("socket_path") == boost::json::value("tcp://127.0.0.1:" + std::to_string(port));
  });
  ASSERT_NE(mine, handed.end());
  EXPECT_EQ(mine->at("name"), "crypto");
  EXPECT_TRUE(capture.has(spdlog::level::info, "   🔍 Discovered crypto — 2 capabilities via TCP :" +
                                                   std::to_string(port)));
}

// The gate's own TCP port in the scanned range answers for every capability it routes: the scan
// passes over it without a word, as a scan of the socket directories passes over the gate's own
// sockets, and registers nothing there.
TEST_F(AutoDiscovery, TcpOnlyServerPassesOverItsOwnPort) {
  std::optional<core::ipc::IpcListener> own;
  std::uint16_t port = 0;
  for (std::uint16_t candidate = 9919; candidate >= kFirstDiscoveryPort && !own; --candidate) {
    // Bound through IpcListener, the kind of listener the gate itself uses, whereas the test above
    // uses a bare acceptor. The scan must pass over this one and probe the other.
    auto bound = core::ipc::IpcListener::bind_tcp(io_.get_executor(),
                                                  {asio::ip::make_address("127.0.0.1"), candidate});
    if (bound) {
      own.emplace(std::move(*bound));
      port = candidate;
    }
  }
  if (!own) GTEST_SKIP() << "every port of the scanned range is taken on this machine";
  // Answered as the gate answers, should anything ask.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await own->accept();
        if (!stream) co_return;
        co_await core::ipc::read_line(*stream);
        constexpr std::string_view kReply =
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":["graph.execute"]}})";
        const std::array<asio::const_buffer, 1> out{asio::buffer(kReply)};
        co_await stream->write_all(out);
      },
      asio::detached);
  scope_.tcp_only = true;
  // Listens to the log target where refused ports are reported, as the scan must not treat its own
  // port like that of a stranger.
  LogCapture refusals{std::string(base::log_targets::kCoreIpc)};
  discover();

  for (const auto& line : refusals.lines()) {
    EXPECT_EQ(line.message.find("TCP port " + std::to_string(port)), std::string::npos)
        << line.message;
  }
  // The listener would have answered with graph.execute, so an empty list shows that its answer
  // was not registered.
  EXPECT_TRUE(providers("graph.execute").empty());
}

// A listener of `uid` on the first free port of the scanned range, counting down from its top,
// which answers any request with a capability list. None listens when no port could be taken.
test_support::StrangerListener foreign_listener(uid_t uid) {
  constexpr std::string_view kAnswer =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":["crypto.sign"]}})";
  // The loop needs no condition of its own: it returns with the first listener that works, or with
  // the attempt at the lowest port even if that failed. Callers must therefore check listening
  // before they use the result.
  for (std::uint16_t candidate = 9919;; --candidate) {
    auto listener = test_support::StrangerListener::tcp(candidate, std::string(kAnswer), uid);
    if (listener.listening() || candidate == kFirstDiscoveryPort) return listener;
  }
}

TEST_F(AutoDiscovery, TcpListenerOfAnotherUserIsSkippedWithAWarning) {
  // Running a listener under another user is not possible everywhere, so the test is skipped with
  // the reason rather than failed.
  if (auto reason = test_support::StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  test_support::StrangerListener foreign =
      foreign_listener(test_support::StrangerListener::kNobody);
  if (!foreign.listening()) GTEST_SKIP() << "no port of the scanned range could be taken";
  scope_.tcp_only = true;
  std::vector<boost::json::value> handed;
  register_found_ =
      [&](boost::json::object params) -> asio::awaitable<base::Result<boost::json::value>> {
    handed.push_back(params.at("socket_path"));
    co_return boost::json::value(true);
  };
  LogCapture capture{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
  LogCapture refusals{std::string(base::log_targets::kCoreIpc)};
  discover();

  const std::string port = std::to_string(foreign.port());
  // The number 65534 is the user that kNobody stands for here, so the warning must name the actual
  // owner of the port.
  EXPECT_TRUE(refusals.has(
      spdlog::level::warn,
      "Skipping TCP port " + port + " at 127.0.0.1: it is held by uid 65534, not this user"));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("via TCP :" + port), std::string::npos) << line.message;
  }
  const types::TransportEndpoint skipped{types::TcpSocket{"127.0.0.1", foreign.port()}};
  router_->with_capabilities([&](const auto& map) {
    for (const auto& [capability, entries] : map) {
      for (const auto& entry : entries) EXPECT_NE(entry.endpoint, skipped) << capability;
    }
    return 0;
  });
  // Counts only this port's address, since vantles of the current user in the same range may
  // rightly have been handed over.
  EXPECT_EQ(std::count(handed.begin(), handed.end(), boost::json::value("tcp://127.0.0.1:" + port)),
            0);
  // The owner has to be checked before the request goes out: a check made after the reply would
  // pass the tests above but leave the request in this text.
  EXPECT_EQ(foreign.received(), "") << "nothing is asked of a stranger";
}

}  // namespace
}  // namespace halvex::neural_router
