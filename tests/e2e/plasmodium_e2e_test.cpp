// `halvex plasmodium` as a user runs it: this gate with stand-in vantles on its family's sockets,
// a peer gate named by the stand-in lyrion and answering HTTP JSON-RPC on a loopback port of the
// test, and a listed peer whose port refuses.

#include "curl_reply.hpp"
#include "run_halvex.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;

// A port on 127.0.0.1 bound but not listening, so that a connection to it is refused while the
// test holds it.
class RefusedPort {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads the choice back into
  // `address`. No listen() follows, which is what makes connections fail.
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind on 127.0.0.1");
    }
    // The kernel reports the port in network byte order, while callers print it as a decimal
    // number.
    port_ = ntohs(address.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice and give up the port
  // early.
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Blank lines are kept as empty strings, since field_after uses them as the end of a gate's block.
// A last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line after `heading` (searched from its first occurrence) that starts with `prefix`,
// before the next blank line; empty when there is none.
std::string field_after(const std::vector<std::string>& lines, const std::string& heading,
                        const std::string& prefix) {
  // The heading must equal the whole line, so "  Gate: b" does not match a line that carries a
  // suffix such as " (local)".
  auto at = std::find(lines.begin(), lines.end(), heading);
  if (at == lines.end()) return {};
  // Stopping at the blank line keeps a field missing from one gate's block from being answered by
  // the next gate's block.
  for (++at; at != lines.end() && !at->empty(); ++at) {
    if (at->starts_with(prefix)) return *at;
  }
  return {};
}

class PlasmodiumE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"run", "other", "home", "data", "cache"}) {
      fs::create_directories(dir_.path() / sub);
    }
    gate_port_ = free_port();
    children_.push_back(start_standin("ferrox", run_socket("ferrox")));
    const std::string peers = R"({"methods":{"mesh.peers":{"result":{"peers":[{"node_id":"b",)"
                              R"("address":"127.0.0.1:)" +
                              std::to_string(gate_port_) + R"("}]}}}})";
    children_.push_back(start_standin("lyrion", run_socket("lyrion"), boost::json::parse(peers)));
    children_.push_back(start_standin(
        "grubwick", (dir_.path() / "other" / "gate-b.sock").string(),
        boost::json::parse(
            R"({"methods":{"system.compute":{"result":{"gpus":[{"name":"A100","vram_mb":81920}],)"
            R"("ram_gb":64,"cpu_cores":32}},"system.load":{"result":{"load":0.25}}}})"),
        {"--http", "--listen", "127.0.0.1:" + std::to_string(gate_port_)}));
    // The model cache's storage vantle, found by its variable rather than in the family's
    // directory, so that it is not one of this gate's vantles.
    children_.push_back(start_standin("corlath", corlath_socket()));
  }

  std::string run_socket(const std::string& vantle) const {
    return (dir_.path() / "run" / (vantle + "-f1.sock")).string();
  }
  std::string corlath_socket() const { return (dir_.path() / "other" / "corlath.sock").string(); }

  // Builds the full set of changes for one run, with the runtime, cache, data and home directories
  // all under the test's own directory. Gate c is listed here through PLASMODIUM_PEERS, while b is
  // known only through lyrion's answer.
  EnvChanges env(EnvChanges extra = {}) const {
    EnvChanges changes{
        {"FAMILY_ID", "f1"},
        {"NODE_FAMILY_ID", std::nullopt},
        {"HALVEX_FAMILY_ID", std::nullopt},
        {"HALVEX_GATE_ID", "alpha"},
        {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
        {"HALVEX_SOCKET_DIR", (dir_.path() / "run").string()},
        {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"HOME", (dir_.path() / "home").string()},
        {"HF_HOME", std::nullopt},
        {"CORLATH_SOCKET", corlath_socket()},
        {"VANTLE_SOCKET", std::nullopt},
        {"LYRION_SOCKET", std::nullopt},
        {"LYRION_MESH_PORT", std::nullopt},
        {"DISCOVERY_PROVIDER", std::nullopt},
        {"HALVEX_STRICT_DISCOVERY", std::nullopt},
        {"PLASMODIUM_PEERS", "c@127.0.0.1:" + std::to_string(closed_.port())},
        {"SPDLOG_LEVEL", "warn"},
        {"NO_COLOR", "1"},
    };
    // An extra change replaces the entry of the same name instead of standing beside it, so each
    // name occurs once. With {"DISCOVERY_PROVIDER", ""} the std::nullopt entry is erased and the
    // empty string appended. If `extra` repeats a name, its last entry stays.
    for (auto& change : extra) {
      std::erase_if(changes, [&](const auto& c) { return c.first == change.first; });
      changes.push_back(std::move(change));
    }
    return changes;
  }

  CompletedRun plasmodium(const std::string& subcommand, EnvChanges extra = {}) {
    return run_halvex({"plasmodium", subcommand}, env(std::move(extra)));
  }

  TempDir dir_;
  // Held for the whole test, so that no other process can take the port and answer as gate c.
  RefusedPort closed_;
  std::uint16_t gate_port_ = 0;
  std::vector<ChildProcess> children_;
};

// One run covers the three sources of gates: the local one, the mesh peer and the listed peer. An
// unreachable peer is reported as offline and must not make the command fail.
TEST_F(PlasmodiumE2e, GatesListsThisGateTheMeshPeerAndTheUnreachableListedPeer) {
  const CompletedRun run = plasmodium("gates");
  ASSERT_EQ(run.status.code, 0) << run.out << run.err;
  const auto lines = lines_of(run.out);
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("  Daroruradu Gates - Family: f1")) << run.out;
  EXPECT_EQ(field_after(lines, "  Gate: alpha (local)", "    Address:"), "    Address:  local");
  EXPECT_EQ(field_after(lines, "  Gate: alpha (local)", "    Vantles:"),
            "    Vantles:  ferrox, lyrion")
      << run.out;
  EXPECT_EQ(field_after(lines, "  Gate: b", "    Status:"), "    Status:   online") << run.out;
  EXPECT_EQ(field_after(lines, "  Gate: b", "    GPUs:"), "    GPUs:     A100 (80 GB)");
  EXPECT_EQ(field_after(lines, "  Gate: b", "    Load:"), "    Load:     25%");
  EXPECT_EQ(field_after(lines, "  Gate: c", "    Status:"), "    Status:   offline") << run.out;
  const std::string warning =
      "Could not reach peer c: Gate c not reachable at 127.0.0.1:" + std::to_string(closed_.port());
  // The warning may come on either stream, so it is searched for in both together. Its level is
  // checked only when the line is found on standard output, as `lines` holds nothing else.
  const std::string logs = run.out + run.err;
  const auto warned = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(warning) != std::string::npos;
  });
  EXPECT_NE(logs.find(warning), std::string::npos) << logs;
  if (warned != lines.end()) {
    EXPECT_NE(warned->find("WARN"), std::string::npos) << *warned;
  }
}

TEST_F(PlasmodiumE2e, StatusCountsTheReachableGates) {
  const CompletedRun run = plasmodium("status");
  ASSERT_EQ(run.status.code, 0) << run.out << run.err;
  const auto lines = lines_of(run.out);
  // Gives the first line with the prefix, or an empty string when there is none, so that a missing
  // line fails the comparison instead of dereferencing the end iterator.
  const auto line_starting = [&](const std::string& prefix) -> std::string {
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.starts_with(prefix); });
    return at == lines.end() ? std::string() : *at;
  };
  // The two are alpha and b. Gate c keeps a row of its own, marked offline, but is not counted.
  EXPECT_EQ(line_starting("  Collective:"), "  Collective: 2 gates bonded (covalent)") << run.out;
  EXPECT_NE(line_starting("  c ").find("offline"), std::string::npos) << run.out;
  EXPECT_FALSE(line_starting("  TOTAL").empty()) << run.out;
  EXPECT_EQ(line_starting("  Bond:"), "  Bond: covalent (shared family seed, genetic trust)");
}

// The order matters: the hint appears only while no model is registered, so the first listing must
// run before the registration. All three runs use the same environment and so the same
// directories.
TEST_F(PlasmodiumE2e, ModelsHintsWhenNoneIsKnownAndListsARegisteredOne) {
  const CompletedRun empty = plasmodium("models");
  ASSERT_EQ(empty.status.code, 0) << empty.out << empty.err;
  EXPECT_NE(
      empty.out.find("  No models found across the collective.\n"
                     "  Run 'halvex model-cache import-hf' on each gate to register models.\n"),
      std::string::npos)
      << empty.out;

  const fs::path model_dir = dir_.path() / "model";
  fs::create_directories(model_dir);
  std::ofstream(model_dir / "model.safetensors") << "weights";
  const CompletedRun registered =
      run_halvex({"model-cache", "register", "org/m", model_dir.string()}, env());
  ASSERT_EQ(registered.status.code, 0) << registered.out << registered.err;

  const CompletedRun listed = plasmodium("models");
  ASSERT_EQ(listed.status.code, 0) << listed.out << listed.err;
  const auto lines = lines_of(listed.out);
  // Both names must be on one line, which ties the model to the gate that holds it. Finding them
  // anywhere in the output would prove less, as alpha could be named elsewhere.
  const bool model_with_alpha = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("org/m") != std::string::npos && l.find("alpha") != std::string::npos;
  });
  EXPECT_TRUE(model_with_alpha) << listed.out;
  EXPECT_EQ(listed.out.find("No models found"), std::string::npos) << listed.out;
}

TEST_F(PlasmodiumE2e, AnEmptyDiscoveryProviderLeavesOnlyTheListedPeers) {
  const CompletedRun run = plasmodium("gates", {{"DISCOVERY_PROVIDER", ""}});
  ASSERT_EQ(run.status.code, 0) << run.out << run.err;
  const auto lines = lines_of(run.out);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "  Gate: b"), lines.end()) << run.out;
  EXPECT_EQ(field_after(lines, "  Gate: c", "    Status:"), "    Status:   offline") << run.out;
}

}  // namespace
}  // namespace halvex::test_support
