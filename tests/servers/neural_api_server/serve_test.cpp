// The serve sequence end to end, with a server run in this process on a thread of its own and
// reached over its socket: the start-up steps in order, discovery of a vantle already running,
// the registry persisted by one run and restored by the next, the background sweeps, the
// readiness notification, the errors that end serve, and an orderly stop that removes the
// socket and ends every task.

#include "servers/neural_api_server/serve/server_lifecycle.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/listener.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/own_sockets.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/connection/accept_loops.hpp"
#include "servers/neural_api_server/running_server.hpp"
#include "servers/neural_api_server/serve/bootstrap.hpp"
#include "servers/neural_api_server/serve/prune_loop.hpp"
#include "servers/neural_api_server/serve/startup_steps.hpp"
#include "servers/neural_api_server/server_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using server_testing::kFamily;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_logs::LogCapture;
using test_support::kPatience;
using test_support::RunningServer;

// Runs each test in a directory tree of its own: sockets, graphs and the XDG directories all lie
// under one temporary directory. Tests build a server with make_server, hand it to RunningServer,
// and reach it through its socket or look into it through the handle they keep.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    // Anything the surrounding shell sets here could change the mode, the listeners or the
    // providers of the server. Tests that need one of these variables set it again themselves, as
    // the SIGTERM test does with NOTIFY_SOCKET.
    for (const char* name :
         {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE", "HALVEX_INSECURE", "IPC_PROTOCOL",
          "HALVEX_AUTH_MODE", "FERROX_UDS_REQUIRE_ZRQN", "ZRQN_STRICT_MODE", "HALVEX_MODE",
          "VANTLE_BIND_MODE", "NOTIFY_SOCKET", "HALVEX_SECURITY_PROVIDER",
          "HALVEX_NETWORK_PROVIDER", "HALVEX_STRICT_DISCOVERY", "HALVEX_BIND_ADDRESS",
          "FAMILY_SEED", "NORVANE_DUVIDAV_BIN", "HALVEX_DUVIDAV_BIN_DIR", "NEURAL_API_SOCKET"}) {
      env_.unset(name);
    }
    fs::create_directories(run_dir());
    // Created but left empty, which tests rely on: no translations of its own, and no bootstrap
    // graph to be found.
    fs::create_directories(graphs_dir());
    env_.set("HALVEX_SOCKET_DIR", run_dir().string());
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
    // Both variables name the path where start_tower puts its security vantle. Until that call
    // nothing listens there, so a server started without it comes up in Bootstrap mode.
    env_.set("FERROX_SOCKET", socket_of("ferrox"));
    env_.set("HALVEX_SECURITY_SOCKET", socket_of("ferrox"));
    // Keeps programs installed on the machine from being found by name.
    env_.set("PATH", dir_.path().string());
  }

  fs::path run_dir() const { return dir_.path() / "run"; }
  fs::path graphs_dir() const { return dir_.path() / "graphs"; }
  std::string socket_of(const std::string& vantle) const {
    return (run_dir() / (vantle + "-" + kFamily + ".sock")).string();
  }

  ServerHandle make_server(learned_routing::RoutingWeightStore weights =
                               learned_routing::RoutingWeightStore::in_memory()) {
    auto router = neural_router::NeuralRouter::create(kFamily, std::move(weights),
                                                      learned_routing::RoutingPerceptron());
    auto server = NeuralApiServer::create(graphs_dir(), kFamily, socket_of("neural-api"), router);
    // The prune period of an hour keeps that sweep from firing within a test, where it could drop
    // entries that a check still needs. The discovery and probe periods are a few milliseconds, so
    // their effects show up quickly. All of this has to be set before the server is handed to
    // RunningServer.
    server->background_timing.prune_period = 1h;
    server->background_timing.discovery_period = 50ms;
    server->background_timing.mode_probe_period = 20ms;
    server->background_timing.max_mode_probes = 3;
    server->plain_line_idle_limit = 5s;
    return server;
  }

  // The Roduv Ozuvuz: the security and the network vantle of the family.
  void start_tower() {
    const boost::json::value script = boost::json::parse(R"({"methods": {
            "zrqn.establish_tunnel": {"result": {"session_id": "t1"}},
            "capabilities.list": {"result": {"capabilities": ["crypto.sign", "security"]}}}})");
    // The key request goes through the secure channel, which the security vantle serves.
    ferrox_.emplace(test_support::start_standin("ferrox", socket_of("ferrox"), script, {"--zrqn"}));
    lyrion_.emplace(test_support::start_standin("lyrion", socket_of("lyrion")));
  }

  // A call to the server's socket; retried until the server answers (it accepts only after its
  // start-up).
  boost::json::value call(const std::string& method,
                          boost::json::value params = boost::json::object{}) {
    // A context of its own, since the server's context is being run by another thread.
    asio::io_context io;
    // The deadline is checked only between attempts, so one begun just before the 60 seconds are
    // up may still use its own timeout of 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // A client of the server this very process runs.
      auto client = core::secure_channel::AtomicClient::from_endpoint(
                        types::own_server(types::UnixSocket{socket_of("neural-api")}))
                        .with_timeout(20s);
      auto answer = test_support::run(io, client.call(method, params));
      // Any failure is retried, not just a refused connection, so a method that answers with an
      // error uses up the whole patience before the test fails.
      if (answer) return *answer;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the server did not answer " << method;
    // The null lets callers test is_object() and stop there.
    return nullptr;
  }

  // Waits until `ready` holds, up to the patience.
  template <class Ready>
  bool eventually(Ready ready) {
    // The condition runs on the test's thread while the server works on another, so it may read
    // server state only through guarded access, as providers does. It is tried at once and then
    // about every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::vector<types::RegisteredCapability> providers(const ServerHandle& server,
                                                            const std::string& capability) {
    // The entries are copied out inside the callback, so the caller holds nothing that points into
    // the router's map, which the server's thread may change. An unknown capability gives an empty
    // list.
    return server->router->with_capabilities([&](const auto& map) {
      const auto found = map.find(capability);
      return found == map.end() ? std::vector<types::RegisteredCapability>{} : found->second;
    });
  }

  static bool provided_by(const ServerHandle& server, const std::string& capability,
                          const std::string& vantle, std::string_view source = {}) {
    // A capability can have several providers, so all entries are searched, and the vantle and the
    // source have to match in the same entry. An empty source matches any.
    for (const auto& entry : providers(server, capability)) {
      if (entry.vantle_name == vantle && (source.empty() || entry.source == source)) return true;
    }
    return false;
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  std::optional<test_support::ChildProcess> ferrox_;
  std::optional<test_support::ChildProcess> lyrion_;
};

// Two servers run one after the other on the same directories. The first finds a live tower and
// writes the registry; the second starts with the tower gone and has only that file to learn from.
// The source of each entry tells the two ways apart: "auto-discovery" or "persisted".
TEST_F(Serve, RunningVantlesAreFoundAnnouncedPersistedAndRestoredByTheNextRun) {
  start_tower();
  // The captures are set up before the server starts and outlive the inner block, so they hold the
  // start-up lines and can be read once the server has ended.
  LogCapture lifecycle{std::string(base::log_targets::kNeuralApiServerServerLifecycle)};
  LogCapture bootstrap{std::string(base::log_targets::kNeuralApiServerBootstrap)};
  LogCapture discovery{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
  {
    ServerHandle server = make_server();
    RunningServer running(server);
    // The first answer also marks the end of start-up, so the checks on discovery and translations
    // that follow need no waiting.
    const boost::json::value health = call("health");
    ASSERT_TRUE(health.is_object()) << health;
    // The tower's sockets answered: coordinated start, with the tunnel and self-registration.
    EXPECT_EQ(health.at("mode"), "Coordinated");
    EXPECT_TRUE(bootstrap.has(spdlog::level::info, "🔄 === HALVEX COORDINATED MODE ==="));
    EXPECT_TRUE(provided_by(server, "graph.execution", "halvex-fam", "coordinated"));
    EXPECT_TRUE(host::is_own_socket(socket_of("neural-api")));

    // Discovered at start-up, announced to the translations that name ferrox, persisted.
    EXPECT_TRUE(provided_by(server, "crypto.sign", "ferrox", "auto-discovery"));
    EXPECT_TRUE(provided_by(server, "discovery", "lyrion", "auto-discovery"));
    // The socket is copied out as a string, because the entry found may be used only while the
    // registry is being read. A missing entry gives an empty string, which fails the comparison.
    const std::string sign_socket = server->translations->read([](const auto& registry) {
      const auto* found = registry.find("crypto.sign");
      return found ? found->socket : std::string();
    });
    EXPECT_EQ(sign_socket, socket_of("ferrox"));
    EXPECT_TRUE(fs::exists(run_dir() / "capability-registry.json"));
    // The built-in bootstrap graph's translations are loaded when the graphs directory has none.
    const std::string stun = server->translations->read([](const auto& registry) {
      const auto* found = registry.find("stun.discover");
      return found ? found->method : std::string();
    });
    // The translation maps the name callers use to a different method name at the provider.
    EXPECT_EQ(stun, "stun.get_public_address");
    // The coordination key came from ferrox.
    EXPECT_TRUE(
        server->coordination_public_key.read([](const auto& key) { return key.has_value(); }));

    // A vantle that comes up later is found by the discovery sweep.
    auto vimble = test_support::start_standin("vimble", socket_of("vimble"));
    // vimble was not running during start-up, so only the sweep, here every 50 ms, can have found
    // it. It is local to this block and so is gone before the second run.
    EXPECT_TRUE(eventually([&] { return provided_by(server, "ai", "vimble", "auto-discovery"); }));

    running.stop();
    const auto outcome = running.wait_end();
    // There are two layers here: an empty optional means that serve did not end in time, while the
    // result inside tells whether it ended with an error.
    ASSERT_TRUE(outcome.has_value()) << "serve did not end after the stop";
    EXPECT_TRUE(*outcome) << outcome->error().full();
    // The next server binds the same path, so the first one has to leave it free.
    EXPECT_FALSE(fs::exists(socket_of("neural-api")));
  }
  const auto lines = lifecycle.lines();
  // Intervals are logged in whole seconds, so one hour reads 3600s, while 50 ms and 20 ms both
  // read 0s. The last line is there because the start was already coordinated, which leaves the
  // watcher nothing to wait for.
  for (const char* started : {"🧹 Stale-registration prune sweep started (interval: 3600s)",
                              "🔍 Background discovery sweep started (interval: 0s)",
                              "🔄 Bootstrap→Coordinated mode watcher started (probe interval: 0s)",
                              "🔄 Mode watcher: already Coordinated — exiting probe loop"}) {
    EXPECT_TRUE(lifecycle.has(spdlog::level::info, started)) << started;
  }

  // The next run, with nothing running: what the first run persisted comes back.
  ferrox_.reset();
  lyrion_.reset();
  ServerHandle next = make_server();
  RunningServer running(next);
  const boost::json::value health = call("health");
  ASSERT_TRUE(health.is_object());
  EXPECT_EQ(health.at("mode"), "Bootstrap");
  // Nothing listens on ferrox's socket any more, yet the entry is present: restoring does not
  // depend on a live provider, and the prune sweep is an hour away.
  EXPECT_TRUE(provided_by(next, "crypto.sign", "ferrox", "persisted"));
  // The failed bootstrap is logged as an error but does not end serve, since the health call above
  // was answered.
  EXPECT_TRUE(bootstrap.has(spdlog::level::err,
                            "❌ Bootstrap sequence failed: Bootstrap graph not found: " +
                                (graphs_dir() / "tower_atomic_bootstrap.toml").string()));
  running.stop();
  ASSERT_TRUE(running.wait_end().has_value());
}

TEST_F(Serve, ModeWatcherJoinsATowerThatComesUpLater) {
  // The watcher is run by itself, without a server, on a mode value that the test holds and can
  // read at any time.
  auto mode = std::make_shared<base::Guarded<OperatingMode>>(OperatingMode::Bootstrap);
  BackgroundTiming timing;
  timing.mode_probe_period = 20ms;
  timing.max_mode_probes = 1000;
  LogCapture logs{std::string(base::log_targets::kNeuralApiServerServerLifecycle)};
  asio::io_context io;
  auto stop = std::make_shared<core::serving::StopSignal>(io.get_executor());
  std::promise<void> ended;
  // The promise is set however the watcher ends, even by an exception. The handler refers to
  // locals of the test, which is sound because the runner thread is joined before they go.
  asio::co_spawn(io, run_mode_watcher(mode, kFamily, timing, stop),
                 [&](std::exception_ptr) { ended.set_value(); });
  std::thread runner([&] { io.run(); });
  // Leaves time for about five probes without a tower, none of which may change the mode.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mode->read([](OperatingMode m) { return m; }), OperatingMode::Bootstrap);
  start_tower();
  // The result is kept and asserted only after the join. A fatal assertion returns from the test,
  // and destroying a thread that is still joinable would terminate the whole process.
  const bool done = ended.get_future().wait_for(kPatience) == std::future_status::ready;
  stop->request_stop();
  runner.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(mode->read([](OperatingMode m) { return m; }), OperatingMode::Coordinated);
  EXPECT_TRUE(logs.has(spdlog::level::info, "✅ Mode watcher: now operating in COORDINATED MODE"));
}

TEST_F(Serve, ModeWatcherGivesUpAfterItsProbesAndEndsOnStop) {
  LogCapture logs{std::string(base::log_targets::kNeuralApiServerServerLifecycle)};
  auto mode = std::make_shared<base::Guarded<OperatingMode>>(OperatingMode::Bootstrap);
  BackgroundTiming timing;
  timing.mode_probe_period = 1ms;
  timing.max_mode_probes = 3;
  asio::io_context io;
  auto stop = std::make_shared<core::serving::StopSignal>(io.get_executor());
  // The coroutine reads its captures through the closure, which is a temporary. It lives until the
  // end of the full expression, and run returns only when the coroutine is done, so the captures
  // stay valid throughout.
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    co_await run_mode_watcher(mode, kFamily, timing, stop);
    co_return true;
  }());
  EXPECT_TRUE(
      logs.has(spdlog::level::warn,
               "⚠️  Mode watcher: Roduv Ozuvuz not detected after 3 probes — staying in "
               "Bootstrap mode (manual restart required for transition)"));

  // A stop ends the watcher in its sleep.
  timing.mode_probe_period = 1h;
  // The stop is requested before the watcher starts, so the signal has to be remembered rather
  // than only wake those already waiting. With a period of an hour, the run returns promptly only
  // if the watcher heeds it.
  stop->request_stop();
  EXPECT_TRUE(test_support::run(io, [&]() -> asio::awaitable<bool> {
    co_await run_mode_watcher(mode, kFamily, timing, stop);
    co_return true;
  }()));
}

TEST_F(Serve, SigtermStopsTheServerAndNotifiesTheServiceManager) {
  // A datagram socket standing in for the service manager.
  asio::io_context notify_io;
  const std::string notify_path = (dir_.path() / "notify.sock").string();
  asio::local::datagram_protocol::socket manager(notify_io, asio::local::datagram_protocol());
  // Bound before the server starts, so the readiness message has somewhere to arrive and waits in
  // the socket until the test reads it.
  manager.bind(asio::local::datagram_protocol::endpoint(notify_path));
  env_.set("NOTIFY_SOCKET", notify_path);

  LogCapture logs{std::string(base::log_targets::kNeuralApiServerServerLifecycle)};
  ServerHandle server = make_server();
  RunningServer running(server, /*signalled=*/true);
  ASSERT_TRUE(call("health").is_object());
  char buffer[256];
  // Each receive takes exactly one datagram, so the two reads also pin the order: READY=1 comes
  // first and STOPPING=1 next, with no other message between them. The length matters because the
  // buffer is not terminated.
  const std::size_t ready = manager.receive(asio::buffer(buffer));
  EXPECT_EQ(std::string(buffer, ready), "READY=1");

  // The signal goes to this whole process, where its default action would end the test program. It
  // is sent only after READY=1 has come, when the server is past its start-up. stop() is not
  // called, so the signal alone has to end serve.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  const auto outcome = running.wait_end();
  ASSERT_TRUE(outcome.has_value()) << "SIGTERM did not stop the server";
  EXPECT_TRUE(*outcome);
  const std::size_t stopping = manager.receive(asio::buffer(buffer));
  EXPECT_EQ(std::string(buffer, stopping), "STOPPING=1");
  EXPECT_FALSE(fs::exists(socket_of("neural-api")));
  EXPECT_TRUE(logs.has(spdlog::level::info, "🛑 Received SIGTERM — shutting down"));
}

TEST_F(Serve, StopEndsInBoundedTimeWithAClientConnected) {
  ServerHandle server = make_server();
  RunningServer running(server);
  ASSERT_TRUE(call("health").is_object());
  // A client that connects and then says nothing.
  asio::io_context io;
  asio::local::stream_protocol::socket idle(io);
  // The connection stays open until the end of the test, so serve cannot count on the client to
  // hang up and has to finish despite it.
  idle.connect(asio::local::stream_protocol::endpoint(socket_of("neural-api")));
  running.stop();
  const auto outcome = running.wait_end();
  ASSERT_TRUE(outcome.has_value()) << "serve did not end with a client connected";
  EXPECT_TRUE(*outcome);
}

TEST_F(Serve, StopWritesTheWeightsLearnedSinceTheLastBatch) {
  const std::string path = (dir_.path() / "routing_weights.redb").string();
  {
    // The store is moved into the server's router, so the test reaches it only through the router
    // from here on.
    ServerHandle server = make_server(learned_routing::RoutingWeightStore::load(path));
    RunningServer running(server);
    ASSERT_TRUE(call("health").is_object());
    // Learned just before the stop: the periodic commit sleeps through it and ends with the stop.
    server->router->update_routing_weights([](learned_routing::RoutingWeightStore& store) {
      EXPECT_TRUE(store.has_file());
      // Three outcomes for one pair add up in a single entry, which is why the reloaded store must
      // show a success count of 3.
      for (int i = 0; i < 3; ++i) store.record_outcome("crypto.sign", "ferrox", true, 7);
    });
    running.stop();
    // Only once serve has ended is it certain that its last write is done.
    ASSERT_TRUE(running.wait_end().has_value());
    // Written by serve itself, before it returned: the store still lives and has nothing left.
    EXPECT_EQ(
        server->router->with_routing_weights(
            [](const learned_routing::RoutingWeightStore& store) { return store.dirty_pairs(); }),
        0u);
  }
  // Loaded after the block has let go of the first server, so the values come from the file and
  // not from the store in memory.
  const auto store = learned_routing::RoutingWeightStore::load(path);
  ASSERT_TRUE(store.has_file());
  ASSERT_NE(store.find("crypto.sign", "ferrox"), nullptr);
  EXPECT_EQ(store.find("crypto.sign", "ferrox")->success_count, 3u);
}

TEST_F(Serve, ErrorsThatEndServe) {
  // The Unix bind fails and no TCP port is configured: nothing after the bind runs.
  {
    // Each case has its own capture and its own server, so log lines of one case cannot satisfy or
    // spoil the checks of another.
    LogCapture lifecycle{std::string(base::log_targets::kNeuralApiServerServerLifecycle)};
    ServerHandle server = make_server();
    // The parent directory does not exist, so the bind fails.
    server->socket_path = dir_.path() / "missing" / "neural-api.sock";
    RunningServer running(server);
    const auto outcome = running.wait_end();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), "Failed to bind transport listener");
    // This line belongs to the first steps after the bind. Its absence here, and its presence in
    // the next case, show where each error falls in the sequence.
    EXPECT_FALSE(lifecycle.has(spdlog::level::info, "🔍 Detecting halvex operating mode..."));
  }
  // TCP-only without a port: the whole start-up runs, then serve says there is no listener.
  {
    LogCapture lifecycle{std::string(base::log_targets::kNeuralApiServerServerLifecycle)};
    ServerHandle server = make_server();
    // Without a Unix socket there is no bind that could fail early, so the missing listener comes
    // to light only after the background tasks have started.
    server->tcp_only = true;
    RunningServer running(server);
    const auto outcome = running.wait_end();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(),
              "No listeners configured — set a socket path or TCP port");
    EXPECT_TRUE(lifecycle.has(spdlog::level::info, "🔍 Detecting halvex operating mode..."));
    EXPECT_TRUE(
        lifecycle.has(spdlog::level::info, "🔍 Background discovery sweep started (interval: 0s)"));
    EXPECT_FALSE(fs::exists(socket_of("neural-api")));
  }
  // The TCP port is taken: the error names the address and the Unix socket bound before is
  // gone again.
  {
    asio::io_context io;
    // Held open for the whole block, so the port is still in use when the server tries to bind it.
    auto taken = test_support::listen_tcp(io);
    ASSERT_TRUE(taken);
    const std::uint16_t port = taken->local_endpoint().port();
    ServerHandle server = make_server();
    server->tcp_port = port;
    RunningServer running(server);
    const auto outcome = running.wait_end();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    // The address is the default one, since the fixture clears HALVEX_BIND_ADDRESS.
    EXPECT_EQ(outcome->error().message(),
              "Failed to bind TCP listener on 127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(fs::exists(socket_of("neural-api")));
  }
}

TEST_F(Serve, TcpOnlyBindModeServesTcpWithoutASocketFile) {
  // The variable alone switches the mode, since tcp_only is left untouched on the server, and the
  // upper-case spelling is accepted.
  env_.set("VANTLE_BIND_MODE", "TCP-ONLY");
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // Used only to learn a free port number. The listener is closed at the end of this block,
    // because the server has to bind that port itself.
    auto probe = test_support::listen_tcp(io);
    ASSERT_TRUE(probe);
    port = probe->local_endpoint().port();
  }
  LogCapture listeners{std::string(base::log_targets::kNeuralApiServerListeners)};
  ServerHandle server = make_server();
  server->tcp_port = port;
  // This client sends no connection signal, which a TCP connection needs unless zrqn is optional.
  server->zrqn_optional = true;
  RunningServer running(server);
  boost::json::value health;
  // The fixture's call() goes to the Unix socket, which does not exist in this mode, so the
  // retries are written out here over TCP. The last good answer is kept for the check below.
  EXPECT_TRUE(eventually([&] {
    auto client = core::secure_channel::AtomicClient::tcp("127.0.0.1", port).with_timeout(20s);
    // The server runs in the test's own process: the test is a client of its own server.
    client.endpoint = types::own_server(std::move(client.endpoint));
    auto answer = test_support::run(io, client.call("health", boost::json::object{}));
    if (answer) health = *answer;
    return answer.has_value();
  }));
  EXPECT_TRUE(health.is_object());
  EXPECT_FALSE(fs::exists(socket_of("neural-api")));
  EXPECT_TRUE(listeners.has(spdlog::level::info, "📡 TCP-only mode — skipping Unix socket bind"));
  EXPECT_TRUE(listeners.has(spdlog::level::info,
                            "📡 Neural API TCP listener bound: 127.0.0.1:" + std::to_string(port)));
  running.stop();
  ASSERT_TRUE(running.wait_end().has_value());
}

// The server is built but never run. The last check compares addresses rather than contents, since
// two separate graphs would both be empty and look equal.
TEST_F(Serve, AServerStartsWithAnEmptyLivingGraphOfItsFamily) {
  const auto server = make_server();
  ASSERT_TRUE(server->living_graph);
  EXPECT_EQ(server->living_graph->family_id(), kFamily);
  EXPECT_TRUE(server->living_graph->all_nodes().empty());
  EXPECT_TRUE(server->living_graph->all_connections().empty());
  // Forwarding records into the same graph that the protocol methods read.
  EXPECT_EQ(server->router->living_graph().get(), server->living_graph.get());
}

TEST(BootstrapEnvironment, CarriesTheFamilyAndOnlyTheVariablesThatAreSet) {
  test_env::EnvScope env;
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  // Set to a value other than the expected one on purpose: the result must say "bootstrap"
  // whatever this process has, so the mode is fixed and not inherited.
  env.set("HALVEX_MODE", "coordinated");
  for (const char* name :
       {"HALVEX_DUVIDAV_BIN_DIR", "NORVANE_DUVIDAV_BIN", "FAMILY_SEED", "HALVEX_SOCKET_DIR"}) {
    env.unset(name);
  }
  const auto environment = bootstrap_environment("alpha");
  // The family given is carried under two names. A variable that is not set gets no key at all,
  // rather than an empty value, and comparing the whole map makes any extra key fail the test.
  const std::map<std::string, std::string> expected = {{"FAMILY_ID", "alpha"},
                                                       {"HALVEX_FAMILY_ID", "alpha"},
                                                       {"HALVEX_MODE", "bootstrap"},
                                                       {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  EXPECT_EQ(environment, expected);
}

}  // namespace
}  // namespace halvex::neural_api_server
