#include "host/provider_socket.hpp"

#include "support/env_scope.hpp"
#include "support/socket_group.hpp"
#include "support/stranger_listener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

using test_env::EnvScope;
using test_env::TempDir;
using test_env::write_file;

// The runtime socket directory is a private HALVEX_SOCKET_DIR; the override variables of the
// vantles used here are cleared.
class SocketPath : public ::testing::Test {
 protected:
  SocketPath() {
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    for (const char* name : {"FERROX_SOCKET", "GRUBWICK_SOCKET", "KELLISAR_SOCKET", "VIMBLE_SOCKET",
                             "FERROX-ALPHA_SOCKET", "STRASSE_SOCKET"}) {
      env_.unset(name);
    }
  }

  void create(const std::vector<std::string>& files) {
    for (const auto& file : files) write_file(dir_.path() / file, "");
  }
  std::string in_dir(const std::string& file) const { return (dir_.path() / file).string(); }

  TempDir dir_;
  EnvScope env_;
};

TEST_F(SocketPath, FirstExistingCandidateElseTheFamilyScopedName) {
  struct Case {
    const char* vantle;
    std::vector<std::string> present;
    std::string expected;
  };
  const std::vector<std::string> all_ferrox = {"crypto-f1.jsonrpc.sock", "crypto-f1.sock",
                                               "ferrox-f1.jsonrpc.sock", "ferrox-f1.sock",
                                               "ferrox.jsonrpc.sock",    "ferrox.sock"};
  const std::vector<Case> cases = {
      {"ferrox", all_ferrox, "crypto-f1.jsonrpc.sock"},
      {"ferrox", {"crypto-f1.sock", "ferrox-f1.jsonrpc.sock"}, "crypto-f1.sock"},
      {"ferrox", {"ferrox.sock"}, "ferrox.sock"},
      {"ferrox", {"ferrox.jsonrpc.sock", "ferrox.sock"}, "ferrox.jsonrpc.sock"},
      {"ferrox", {}, "ferrox-f1.sock"},
      {"grubwick", {"grubwick-f1.sock", "grubwick.sock"}, "grubwick-f1.jsonrpc.sock"},
      {"kellisar", {"gossip-f1.sock"}, "gossip-f1.sock"},
      {"vimble", {"vimble-f1.jsonrpc.sock", "vimble-f1.sock"}, "vimble-f1.jsonrpc.sock"},
      // Only the exact provider name has a capability alias.
      {"Ferrox", {"crypto-f1.sock"}, "Ferrox-f1.sock"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    env_.set("HALVEX_SOCKET_DIR", dir.path().string());
    for (const auto& file : c.present) write_file(dir.path() / file, "");
    EXPECT_EQ(resolve_vantle_socket(c.vantle, "f1"), (dir.path() / c.expected).string())
        << c.vantle;
  }
}

// The socket directory may be shared with the socket group, whose members may bind at any of the
// names: a stranger's socket file at an earlier name is passed over and the search goes on to
// this user's at a later one; with only strangers' files the vantle's own name is the answer, where
// it is expected to appear (and where connect refuses the stranger).
TEST_F(SocketPath, AStrangersSocketIsPassedOverAndTheSearchGoesOn) {
  using test_support::StrangerListener;
  if (auto reason = StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  struct Case {
    const char* vantle;
    std::vector<std::string> strangers;
    std::vector<std::string> mine;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ferrox", {"ferrox-f1.sock"}, {"ferrox.sock"}, "ferrox.sock"},
      {"ferrox", {"crypto-f1.jsonrpc.sock"}, {"crypto-f1.sock"}, "crypto-f1.sock"},
      {"vimble", {"vimble-f1.jsonrpc.sock", "vimble-f1.sock"}, {"vimble.sock"}, "vimble.sock"},
      {"kellisar", {"gossip-f1.jsonrpc.sock", "gossip-f1.sock"}, {}, "kellisar-f1.jsonrpc.sock"},
      {"ferrox", {"ferrox-f1.sock", "ferrox.sock"}, {}, "ferrox-f1.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TempDir dir;
    const std::filesystem::path shared = dir.path() / "run";
    const auto group = test_support::shared_socket_dir(dir.path(), shared);
    ASSERT_TRUE(group);
    env_.set("HALVEX_SOCKET_DIR", shared.string());
    std::vector<StrangerListener> strangers;
    for (const auto& file : c.strangers) {
      strangers.push_back(StrangerListener::unix_path((shared / file).string(), "{}", *group));
      ASSERT_TRUE(strangers.back().listening()) << file;
    }
    for (const auto& file : c.mine) write_file(shared / file, "");
    EXPECT_EQ(resolve_vantle_socket(c.vantle, "f1"), (shared / c.expected).string());
    for (auto& stranger : strangers) EXPECT_EQ(stranger.received(), "");
  }
}

TEST_F(SocketPath, OverrideVariableWinsUntested) {
  create({"ferrox-f1.sock"});
  env_.set("FERROX_SOCKET", "/nowhere/at/all.sock");
  EXPECT_EQ(resolve_vantle_socket("ferrox", "f1"), "/nowhere/at/all.sock");
  env_.set("FERROX_SOCKET", "");
  EXPECT_EQ(resolve_vantle_socket("ferrox", "f1"), "");
  // Upper-cased in full, hyphens kept.
  env_.set("FERROX-ALPHA_SOCKET", "/a.sock");
  EXPECT_EQ(resolve_vantle_socket("ferrox-alpha", "f1"), "/a.sock");
  env_.set("STRASSE_SOCKET", "/s.sock");
  EXPECT_EQ(resolve_vantle_socket("straße", "f1"), "/s.sock");
}

// For a caller that connects now: only a socket that is there, the one the variable names
// carried as the user's word.
TEST_F(SocketPath, AnExistingSocketIsAnEndpointAndTheNamedOneIsTheUsersWord) {
  EXPECT_FALSE(existing_vantle_socket("kellisar", "f1"));
  create({"kellisar-f1.jsonrpc.sock"});
  const auto derived = existing_vantle_socket("kellisar", "f1");
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived,
            types::TransportEndpoint(types::UnixSocket{in_dir("kellisar-f1.jsonrpc.sock")}));
  EXPECT_FALSE(derived->named_by_user);

  env_.set("KELLISAR_SOCKET", in_dir("elsewhere.sock"));
  EXPECT_FALSE(existing_vantle_socket("kellisar", "f1"));
  create({"elsewhere.sock"});
  const auto named = existing_vantle_socket("kellisar", "f1");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, types::TransportEndpoint(types::UnixSocket{in_dir("elsewhere.sock")}));
  EXPECT_TRUE(named->named_by_user);
}

TEST_F(SocketPath, EmptyNamesAreNotRefused) {
  EXPECT_EQ(resolve_vantle_socket("ferrox", ""), in_dir("ferrox-.sock"));
  env_.unset("_SOCKET");
  EXPECT_EQ(resolve_vantle_socket("", "f1"), in_dir("-f1.sock"));
}

TEST_F(SocketPath, NamesThatWouldLeaveTheDirectoryGiveNoPath) {
  EXPECT_EQ(resolve_vantle_socket("../../etc/passwd", "f1"), "");
  EXPECT_EQ(resolve_vantle_socket("ferrox", "x/../../y"), "");
}

}  // namespace
}  // namespace halvex::host
