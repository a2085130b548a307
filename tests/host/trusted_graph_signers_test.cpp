/*
 * Checks how trusted signer keys are gathered from the HALVEX_TRUSTED_GRAPH_SIGNERS variable and
 * from the trusted_graph_signers file in the configuration directory. Keys from the variable come
 * first, those from the file follow, and a repeated key keeps its first place. The fixture points
 * XDG_CONFIG_HOME at a temporary directory and captures the log, so each test sets up its sources,
 * calls trusted_graph_signer_keys, then compares both the keys and the warnings.
 */
#include "host/trusted_graph_signers.hpp"

#include "base/log_targets.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using test_env::EnvScope;
using test_env::TempDir;
using test_logs::LogCapture;

// A key whose 32 bytes all equal `byte`, and its hex form.
GraphSignerKey signer_key(std::uint8_t byte) {
  GraphSignerKey key;
  key.fill(byte);
  return key;
}
std::string signer_hex(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Braces make a string of these two characters, high half first: 0x5e gives "5e". Parentheses
  // would mean a count and a character.
  std::string pair{kDigits[byte >> 4], kDigits[byte & 0x0F]};
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += pair;
  return hex;
}

// Each test has its own configuration directory and no keys in the environment.
class TrustedGraphSigners : public ::testing::Test {
 protected:
  // The body runs after all members are built, so tmp_ already has its path when the configuration
  // directory is derived from it.
  TrustedGraphSigners() : logs_(std::string(base::log_targets::kHostTrustedGraphSigners)) {
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    env_.unset("HALVEX_TRUSTED_GRAPH_SIGNERS");
  }

  fs::path write_signers_file(std::string_view text, fs::perms perms) {
    const fs::path path = tmp_.path() / "config" / "halvex" / "trusted_graph_signers";
    test_env::write_file(path, text);
    // Replaces the mode outright, so the umask has no influence on which permission bits a test
    // sees.
    fs::permissions(path, perms);
    return path;
  }

  EnvScope env_;
  TempDir tmp_;
  LogCapture logs_;
};

// A missing file is a normal state and must not cause a warning.
TEST_F(TrustedGraphSigners, NoneConfigured) {
  EXPECT_TRUE(trusted_graph_signer_keys().empty());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(TrustedGraphSigners, EnvironmentListsKeysSeparatedByCommasAndBlanks) {
  std::string upper_b = signer_hex(0xbb);
  // The cast matters because toupper is undefined for negative char values. The result checks that
  // upper-case digits give the same key.
  for (char& c : upper_b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Blanks, tabs and commas all separate entries, and the empty ones between them are dropped
  // silently. The second 0xaa is a repeat, so three keys remain.
  env_.set("HALVEX_TRUSTED_GRAPH_SIGNERS", " " + signer_hex(0xaa) + ",\t" + upper_b + " ,, " +
                                               signer_hex(0x01) + " " + signer_hex(0xaa) + ",");
  EXPECT_EQ(trusted_graph_signer_keys(),
            (std::vector<GraphSignerKey>{signer_key(0xaa), signer_key(0xbb), signer_key(0x01)}));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(TrustedGraphSigners, FileWithCommentsAddsToTheEnvironment) {
  env_.set("HALVEX_TRUSTED_GRAPH_SIGNERS", signer_hex(0x11));
  // Covers a CRLF ending, an indented comment, blanks around a key and a last line without a line
  // feed. 0x33 sits in a comment and is left out; 0x11 is already known from the environment.
  write_signers_file("# release signers\n\n" + signer_hex(0x22) + "\r\n  # old: " +
                         signer_hex(0x33) + "\n\t" + signer_hex(0x11) + "  \n" + signer_hex(0x44),
                     fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(trusted_graph_signer_keys(),
            (std::vector<GraphSignerKey>{signer_key(0x11), signer_key(0x22), signer_key(0x44)}));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(TrustedGraphSigners, FileOthersMayWriteIsIgnoredWithAWarning) {
  env_.set("HALVEX_TRUSTED_GRAPH_SIGNERS", signer_hex(0x11));
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  // Each write bit is tried alone, so either one must be enough to reject the whole file.
  for (const fs::perms extra : {fs::perms::group_write, fs::perms::others_write}) {
    // Otherwise the warning of the first pass could satisfy the check of the second.
    logs_.clear();
    const fs::path path = write_signers_file(signer_hex(0x22) + "\n", owner | extra);
    EXPECT_EQ(trusted_graph_signer_keys(), std::vector<GraphSignerKey>{signer_key(0x11)});
    EXPECT_TRUE(logs_.has(spdlog::level::warn,
                          "Ignoring " + path.string() + ": group or others can write to it"));
  }
  // Group and others may read it.
  write_signers_file(signer_hex(0x22) + "\n",
                     owner | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(trusted_graph_signer_keys(),
            (std::vector<GraphSignerKey>{signer_key(0x11), signer_key(0x22)}));
}

TEST_F(TrustedGraphSigners, BadEntriesAreSkippedWithoutShowingThem) {
  // A private key (seed and public key, 128 digits) pasted by mistake, a key one digit short and
  // one with a character that is not a hex digit.
  const std::string private_key = signer_hex(0x5e) + signer_hex(0x11);
  const std::string short_key = signer_hex(0x66).substr(1);
  // Keeps the full length of 64, so only the digit check can reject it.
  const std::string not_hex = "g" + signer_hex(0x77).substr(1);
  env_.set("HALVEX_TRUSTED_GRAPH_SIGNERS", signer_hex(0x11) + "," + private_key);
  const fs::path path =
      write_signers_file("# keys\n" + short_key + "\n" + signer_hex(0x22) + "\n" + not_hex + "\n",
                         fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(trusted_graph_signer_keys(),
            (std::vector<GraphSignerKey>{signer_key(0x11), signer_key(0x22)}));
  const std::string reason = ": not an Ed25519 public key of 64 hexadecimal digits";
  EXPECT_TRUE(
      logs_.has(spdlog::level::warn, "Skipping entry 2 of HALVEX_TRUSTED_GRAPH_SIGNERS" + reason));
  EXPECT_TRUE(logs_.has(spdlog::level::warn, "Skipping line 2 of " + path.string() + reason));
  EXPECT_TRUE(logs_.has(spdlog::level::warn, "Skipping line 4 of " + path.string() + reason));
  EXPECT_EQ(logs_.lines().size(), 3u);
  // Looks for the first 16 digits only, so that a shortened form of a rejected entry in the log
  // would be noticed too.
  for (const std::string& secret : {signer_hex(0x5e), short_key, not_hex}) {
    EXPECT_FALSE(logs_.contains(secret.substr(0, 16)));
  }
}

}  // namespace
}  // namespace halvex::host
