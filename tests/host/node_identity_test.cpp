/*
 * Sets two ways of identifying this gate side by side. resolve_gate_id takes the family and gate
 * from environment variables, while local_gate_id lets a seed file decide the family first and
 * also fills in the model cache directory and HF_HOME. Both run against a controlled environment,
 * and the LocalGateId tests enter a temporary current directory as well, because the seed search
 * starts there.
 */
#include "host/node_identity.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

using test_env::CurrentDir;
using test_env::EnvScope;
using test_env::TempDir;
using test_env::write_file;

namespace fs = std::filesystem;

TEST(ResolveGateId, FamilyAndGateFromTheEnvironment) {
  struct Case {
    std::optional<std::string> family_id;
    std::optional<std::string> node_family_id;
    std::optional<std::string> halvex_gate_id;
    std::optional<std::string> hostname;
    std::string expected_family;
    std::string expected_gate;
  };
  // FAMILY_ID comes before NODE_FAMILY_ID, and HALVEX_GATE_ID before HOSTNAME. The second name is
  // used only when the first is unset: in the last case empty values win and come back empty,
  // whereas discover_family_id passes over an empty FAMILY_ID.
  const std::vector<Case> cases = {
      {std::nullopt, "node-fam", "gate-1", "host", "node-fam", "gate-1"},
      {std::nullopt, std::nullopt, "gate-1", "host", "default", "gate-1"},
      {"fam", "node-fam", std::nullopt, "host", "fam", "host"},
      {"", "node-fam", "", "host", "", ""},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.put("FAMILY_ID", c.family_id);
    env.put("NODE_FAMILY_ID", c.node_family_id);
    env.put("HALVEX_GATE_ID", c.halvex_gate_id);
    env.put("HOSTNAME", c.hostname);
    const types::Daroruradu handle = resolve_gate_id();
    EXPECT_EQ(handle.family_id, c.expected_family);
    EXPECT_EQ(handle.gate_id, c.expected_gate);
  }
}

class LocalGateId : public ::testing::Test {
 protected:
  LocalGateId() {
    // Created here but entered by each test through its own CurrentDir, a local that ends before
    // root_ is destroyed.
    fs::create_directories(root_.path() / "cwd");
    env_.set("HOME", (root_.path() / "home").string());
    env_.set("XDG_CACHE_HOME", (root_.path() / "cache").string());
    env_.unset("XDG_DATA_HOME");
    // Without a user, no removable-media places join the seed search.
    env_.unset("USER");
    env_.unset("HALVEX_FAMILY_ID");
    env_.set("FAMILY_ID", "env-family");
    env_.set("HALVEX_GATE_ID", "gate-7");
  }

  TempDir root_;
  EnvScope env_;
};

TEST_F(LocalGateId, FamilyComesFromDiscoveryAndModelsLieInTheCache) {
  CurrentDir cwd(root_.path() / "cwd");
  // The seed file outranks FAMILY_ID here, unlike in resolve_gate_id.
  std::string seed(32, '\0');
  // The first eight bytes, 0xF0 to 0xF7, become the expected family id; from index 16 on the
  // values wrap round to 0x00.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(0xF0 + i);
  write_file(root_.path() / "cwd" / ".family.seed", seed);
  // The fixture does not touch HF_HOME, so a value from the surrounding shell would break the
  // nullopt check below.
  env_.unset("HF_HOME");

  const host::ModelCacheConfig config = local_gate_id();
  EXPECT_EQ(config.cache_dir, root_.path() / "cache" / "halvex" / "models");
  EXPECT_EQ(config.family_id, "f0f1f2f3f4f5f6f7");
  EXPECT_EQ(config.gate_id, "gate-7");
  EXPECT_EQ(config.hf_home, std::nullopt);
  // With the same environment and the same seed file, the two functions name different families.
  EXPECT_EQ(resolve_gate_id().family_id, "env-family");
}

TEST_F(LocalGateId, HuggingFaceHomeWhenPresent) {
  CurrentDir cwd(root_.path() / "cwd");
  struct Case {
    std::optional<std::string> hf_home;
    std::optional<std::string> expected;
  };
  // An empty HF_HOME is kept as an empty string, but one that is not UTF-8 is treated as unset.
  const std::vector<Case> cases = {{"/models/hf", "/models/hf"},
                                   {"", ""},
                                   {"hf\xFF", std::nullopt},
                                   {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EnvScope env;
    env.put("HF_HOME", c.hf_home);
    const host::ModelCacheConfig config = local_gate_id();
    EXPECT_EQ(config.hf_home, c.expected);
    // This test writes no seed file, so discovery falls back to the fixture's FAMILY_ID, whatever
    // HF_HOME holds.
    EXPECT_EQ(config.family_id, "env-family");
  }
}

}  // namespace
}  // namespace halvex::host
