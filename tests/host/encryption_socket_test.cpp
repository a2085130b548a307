// The encryption provider's socket in a socket directory: the order of the names tried, the
// forms left out without a family or a provider, and symbolic links.

#include "host/encryption_socket.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvex::host {
namespace {

class SocketCandidates : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantles-XXXXXX").string();
    // The call replaces the X characters in the string itself, so the pattern must be writable and
    // holds the real directory name only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // This makes a regular file, not a socket, which is enough here: the lookup does not ask for the
  // file type.
  void touch(const std::string& name) { std::ofstream(dir_ / name).put('x'); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The files appear from the least to the most preferred name and none is removed, so each new one
// has to win over those already there.
TEST_F(SocketCandidates, TriesTheFourNamesInOrder) {
  EXPECT_EQ(capability_socket_candidates(dir_, "ferrox", "f1"), std::nullopt);
  touch("ferrox-f1.sock");
  EXPECT_EQ(capability_socket_candidates(dir_, "ferrox", "f1"), at("ferrox-f1.sock"));
  touch("ferrox.sock");
  EXPECT_EQ(capability_socket_candidates(dir_, "ferrox", "f1"), at("ferrox.sock"));
  touch("encryption-f1.sock");
  EXPECT_EQ(capability_socket_candidates(dir_, "ferrox", "f1"), at("encryption-f1.sock"));
  touch("encryption.sock");
  EXPECT_EQ(capability_socket_candidates(dir_, "ferrox", "f1"), at("encryption.sock"));
}

TEST_F(SocketCandidates, EmptyFamilyAndNoProviderLookOnlyAtEncryptionSock) {
  // These are the names that would result from pasting in an empty family or a missing provider;
  // they must not be found.
  touch("encryption-.sock");
  touch("ferrox.sock");
  touch("-.sock");
  EXPECT_EQ(capability_socket_candidates(dir_, std::nullopt, ""), std::nullopt);
  // Once a provider is named, its plain socket counts, even with an empty family.
  EXPECT_EQ(capability_socket_candidates(dir_, "ferrox", ""), at("ferrox.sock"));
  touch("encryption.sock");
  EXPECT_EQ(capability_socket_candidates(dir_, std::nullopt, ""), at("encryption.sock"));
}

TEST_F(SocketCandidates, SymbolicLinksAreFollowed) {
  // The link exists but its target does not, so it is passed over.
  std::filesystem::create_symlink(dir_ / "missing", dir_ / "encryption.sock");
  EXPECT_EQ(capability_socket_candidates(dir_, std::nullopt, ""), std::nullopt);
  touch("missing");
  // The path returned is that of the link, not of its target.
  EXPECT_EQ(capability_socket_candidates(dir_, std::nullopt, ""), at("encryption.sock"));
}

}  // namespace
}  // namespace halvex::host
