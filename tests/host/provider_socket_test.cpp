#include "host/provider_socket.hpp"

#include "support/env_scope.hpp"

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
