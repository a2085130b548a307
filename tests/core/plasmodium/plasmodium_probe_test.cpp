// The probes and the query against stand-in vantles and gates on the test's own sockets and
// loopback ports: a gate that answers over HTTP, one that stalls, and a port that refuses.

#include "core/plasmodium/collective.hpp"
#include "core/plasmodium/peers.hpp"
#include "core/plasmodium/remote.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::core::plasmodium {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_env::EnvScope;

// A loopback port bound but not listening: connecting to it is refused while it is held.
class RefusingPort {
 public:
  RefusingPort() : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// A loopback port free at the time of asking, for a stand-in to listen on.
std::uint16_t free_port() { return RefusingPort().port(); }

// The answers of gate b of the family, over HTTP.
bj::value gate_script(const char* extra_methods = "") {
  return bj::parse(std::string(R"({"methods":{)") + extra_methods +
                   R"("system.compute":{"result":{"gpus":[{"name":"A100","vram_mb":81920,)"
                   R"("gate_id":"elsewhere"}],"ram_gb":64,"cpu_cores":32}},)"
                   R"("system.load":{"result":{"load":0.25}}}})");
}

class PlasmodiumProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LYRION_MESH_PORT", "DISCOVERY_PROVIDER", "PLASMODIUM_PEERS",
                             "HALVEX_STRICT_DISCOVERY"}) {
      env_.unset(name);
    }
  }

  // A stand-in gate answering HTTP JSON-RPC on a loopback port; returns the port.
  std::uint16_t start_gate(const bj::value& script) {
    const std::uint16_t port = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    children_.push_back(test_support::start_standin(
        "grubwick", dir_.file("gate-" + std::to_string(children_.size()) + ".sock"), script,
        {"--http", "--listen", listen}));
    return port;
  }

  EnvScope env_;
  test_support::TempDir dir_;
  std::vector<test_support::ChildProcess> children_;
  asio::io_context io_;
};

TEST_F(PlasmodiumProbeTest, AnAnsweringGateIsDescribedByItsReplies) {
  const auto port = start_gate(gate_script(
      R"("health":{"result":{"status":"degraded"}},)"
      R"("lifecycle.status":{"result":{"services":{"lyrion":{"status":"healthy","version":"2"},)"
      R"("ferrox":{"status":"healthy"}}}},)"));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const auto gate = test_support::run(io_, query_remote_gate(address, "b"));
  ASSERT_TRUE(gate) << gate.error().message();
  EXPECT_EQ(gate->gate_id, "b");
  EXPECT_EQ(gate->address, address);
  EXPECT_TRUE(gate->reachable) << "an unhealthy answer still answers";
  EXPECT_FALSE(gate->is_local);
  EXPECT_EQ(gate->vantles, (std::vector<types::VantleStatus>{{"ferrox", true, std::nullopt},
                                                             {"lyrion", true, "2"}}));
  EXPECT_EQ(gate->compute, (types::ComputeInfo{{{"A100", 81920, "b"}}, 64, 32}));
  EXPECT_EQ(gate->load, 0.25);
  EXPECT_TRUE(gate->models.empty());
  EXPECT_EQ(gate->bond_type, types::BondType::Covalent);

  // Without a port of its own the address is reached on LYRION_MESH_PORT.
  env_.set("LYRION_MESH_PORT", std::to_string(port));
  const auto by_mesh_port = test_support::run(io_, query_remote_gate("127.0.0.1", "b"));
  ASSERT_TRUE(by_mesh_port) << by_mesh_port.error().message();
  EXPECT_EQ(by_mesh_port->address, "127.0.0.1");
}

TEST_F(PlasmodiumProbeTest, AGateThatStallsAfterHealthKeepsItsDefaults) {
  env_.set("DISCOVERY_PROVIDER", "beacon-x");
  const auto port = start_gate(
      bj::parse(R"({"methods":{"lifecycle.status":{"result":{"services":{}},"delay_ms":60000},)"
                R"("system.compute":{"error":{"code":-32601,"message":"no"}},)"
                R"("system.load":{"result":{"load":"high"},"delay_ms":60000}}})"));
  const auto gate = test_support::run(io_, query_remote_gate("127.0.0.1:" + std::to_string(port),
                                                             "b", std::chrono::milliseconds(300)));
  ASSERT_TRUE(gate) << gate.error().message();
  EXPECT_TRUE(gate->reachable);
  EXPECT_EQ(gate->vantles, (std::vector<types::VantleStatus>{{"beacon-x", true, std::nullopt}}))
      << "a gate naming no services runs the discovery provider";
  EXPECT_EQ(gate->compute, types::ComputeInfo{});
  EXPECT_EQ(gate->load, 0.0);
}

TEST_F(PlasmodiumProbeTest, AGateThatRefusesIsNamedByItsSplitHostAndPort) {
  const RefusingPort closed;
  const std::string port = std::to_string(closed.port());
  const auto refused = test_support::run(io_, query_remote_gate("127.0.0.1:" + port, "c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Gate c not reachable at 127.0.0.1:" + port);

  env_.set("LYRION_MESH_PORT", port);
  const auto by_word = test_support::run(io_, query_remote_gate("127.0.0.1:ssh", "c"));
  ASSERT_FALSE(by_word);
  EXPECT_EQ(by_word.error().message(), "Gate c not reachable at 127.0.0.1:" + port);
}

TEST_F(PlasmodiumProbeTest, TheQueryProbesMeshAndListedPeersOneByOne) {
  // This gate: no sockets, no hardware, an empty model cache, all in the test's directory.
  const fs::path sockets = dir_.path() / "sockets";
  fs::create_directories(sockets);
  const fs::path host_root = dir_.path() / "host";
  fs::create_directories(host_root / "proc");
  std::ofstream(host_root / "proc/meminfo") << "MemTotal: 33554432 kB\n";
  std::ofstream(host_root / "proc/cpuinfo") << "processor : 0\nprocessor : 1\n";
  std::ofstream(host_root / "proc/loadavg") << "1.00 0.5 0.2 1/1 1\n";
  env_.set("HALVEX_SOCKET_DIR", sockets.string());
  env_.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  env_.set("FAMILY_ID", "f1");
  // The model cache's storage vantle, outside the family's socket directory.
  const std::string corlath = dir_.file("corlath.sock");
  children_.push_back(test_support::start_standin("corlath", corlath));
  env_.set("CORLATH_SOCKET", corlath);

  const auto gate_port = start_gate(gate_script());
  // lyrion names b twice (both probed) and a peer without an address (skipped).
  const std::string mesh_reply =
      R"({"methods":{"mesh.peers":{"result":{"peers":[{"node_id":"b","address":"ssh:admin@127.0.0.1:)" +
      std::to_string(gate_port) + R"("},{"node_id":"b","address":"127.0.0.1:)" +
      std::to_string(gate_port) + R"("},{"node_id":"x"}]}}}})";
  children_.push_back(test_support::start_standin("lyrion", (sockets / "lyrion-f1.sock").string(),
                                                  bj::parse(mesh_reply)));
  const RefusingPort closed;
  env_.set("PLASMODIUM_PEERS", "b@127.0.0.1:" + std::to_string(closed.port()) +
                                   " , c@127.0.0.1:" + std::to_string(closed.port()));

  const auto state =
      test_support::run(io_, query_collective(types::Daroruradu{"f1", "alpha"}, host_root));
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->gates.size(), 4u);
  const auto& local = state->gates[0];
  EXPECT_EQ(local.gate_id, "alpha");
  EXPECT_EQ(local.address, "local");
  EXPECT_TRUE(local.is_local);
  ASSERT_EQ(local.vantles.size(), 1u);
  EXPECT_EQ(local.vantles[0].name, "lyrion");
  EXPECT_TRUE(local.vantles[0].healthy);
  EXPECT_EQ(local.compute, (types::ComputeInfo{{}, 32, 2}));
  EXPECT_EQ(local.load, 0.5);

  EXPECT_EQ(state->gates[1].address, "127.0.0.1:" + std::to_string(gate_port))
      << "an ssh peer is probed, and listed, at its host";
  EXPECT_TRUE(state->gates[1].reachable);
  EXPECT_TRUE(state->gates[2].reachable) << "the mesh's duplicate is probed too";
  const auto& c = state->gates[3];
  EXPECT_EQ(c.gate_id, "c") << "the listed b is skipped: the mesh named b";
  EXPECT_FALSE(c.reachable);
  EXPECT_EQ(c.address, "127.0.0.1:" + std::to_string(closed.port()));

  EXPECT_EQ(state->family_id, "f1");
  EXPECT_EQ(state->collective.total_gpus, 2u);
  EXPECT_EQ(state->collective.total_ram_gb, 32u + 64u + 64u);
  EXPECT_TRUE(state->snapshot_at.ends_with("+00:00")) << state->snapshot_at;
}

// This gate as the view sees it in the tests below: no vantles, no discovery provider, no cache.
void quiet_local_gate(EnvScope& env, const test_support::TempDir& dir) {
  const fs::path sockets = dir.path() / "sockets";
  fs::create_directories(sockets);
  env.set("HALVEX_SOCKET_DIR", sockets.string());
  env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
  env.set("DISCOVERY_PROVIDER", "");
  env.set("CORLATH_SOCKET", dir.file("no-corlath.sock"));
}

// Peers that take the probe and never answer, or trickle a byte at a time without end, hold the
// view no longer than its one bound; the gate that answers before them is described, and the
// next view is served.
TEST_F(PlasmodiumProbeTest, SilentAndTricklingPeersEndWithinTheViewsBound) {
  quiet_local_gate(env_, dir_);
  env_.set("HALVEX_COLLECTIVE_LIMIT_MS", "600");
  // Both run on the test's loop, which the query runs too.
  auto silent = test_support::StreamServer::tcp(
      io_, [](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::hours(1));
        (void)co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)stream;
      });
  auto trickling = test_support::StreamServer::tcp(
      io_, [](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        static const std::string kByte = "H";
        const std::array<asio::const_buffer, 1> out{asio::buffer(kByte)};
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!(co_await stream.write_all(out)).error) {
          pause.expires_after(20ms);
          (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      });
  const auto gate_port = start_gate(gate_script(R"("health":{"result":{"status":"healthy"}},)"));
  const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  env_.set("PLASMODIUM_PEERS", "b@" + at(gate_port) + ",t@" + at(trickling->port()) + ",s@" +
                                   at(silent->port()) + ",late@" + at(gate_port));

  const auto started = std::chrono::steady_clock::now();
  const auto state = test_support::run(io_, query_collective(types::Daroruradu{"f1", "alpha"}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_LT(took, 5s) << "the view's bound is 600 ms";
  ASSERT_EQ(state->gates.size(), 5u);
  EXPECT_TRUE(state->gates[1].reachable) << "the gate that answered first";
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_FALSE(state->gates[i].reachable) << state->gates[i].gate_id;
  }

  env_.set("PLASMODIUM_PEERS", "b@" + at(gate_port));
  const auto next = test_support::run(io_, query_collective(types::Daroruradu{"f1", "alpha"}));
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_EQ(next->gates.size(), 2u);
  EXPECT_TRUE(next->gates[1].reachable);
}

// The view probes the first peers of a long list, and says how many it left out.
TEST_F(PlasmodiumProbeTest, APeerListPastTheCapIsCutWithACount) {
  quiet_local_gate(env_, dir_);
  test_logs::LogCapture logs("halvex_core::plasmodium::peers");
  const RefusingPort closed;
  std::string listed;
  for (std::size_t i = 0; i < kMaxCollectivePeers + 6; ++i) {
    listed += "p" + std::to_string(i) + "@127.0.0.1:" + std::to_string(closed.port()) + ",";
  }
  env_.set("PLASMODIUM_PEERS", listed);
  const auto peers = test_support::run(io_, find_family_peers(types::Daroruradu{"f1", "alpha"}));
  ASSERT_EQ(peers.size(), kMaxCollectivePeers);
  EXPECT_EQ(peers.back().node_id, "p" + std::to_string(kMaxCollectivePeers - 1));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "The collective view probes the first 64 of 70 peers; 6 left out"));
}

// The collective view works on without its discovery provider: the engine's not-found line is
// a debug line here, not the warning other lookups give.
TEST_F(PlasmodiumProbeTest, AMissingDiscoveryProviderIsNoWarning) {
  const fs::path sockets = dir_.path() / "sockets";
  fs::create_directories(sockets);
  env_.set("HALVEX_SOCKET_DIR", sockets.string());
  env_.set("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
  env_.set("DISCOVERY_PROVIDER", "ghostmesh");
  env_.set("FAMILY_ID", "f-missing-provider");
  test_logs::LogCapture engine_logs("halvex_core::socket_discovery::engine");

  const auto peers = test_support::run(io_, find_family_peers(types::Daroruradu{"f1", "alpha"}));
  EXPECT_TRUE(peers.empty());
  EXPECT_TRUE(
      engine_logs.has(spdlog::level::debug, "Vantle 'ghostmesh' not found via any transport"));
  EXPECT_FALSE(
      engine_logs.has(spdlog::level::warn, "Vantle 'ghostmesh' not found via any transport"));
}

}  // namespace
}  // namespace halvex::core::plasmodium
