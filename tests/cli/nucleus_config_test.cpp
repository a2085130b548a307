// The settings one nucleus start works with: the kind of VEZERAR from its mode text, the family
// id, and the socket directory from the environment.

#include "cli/modes/nucleus/config.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvex::cli {
namespace {

// Letter case is ignored but blanks are not trimmed, so " full" is refused. "nucleus" is a second
// name for Full.
TEST(NucleusModeTest, ModeTextsIgnoreLetterCaseAndUnknownOnesNameTheTextAsGiven) {
  struct Case {
    std::string text;
    std::optional<NucleusMode> mode;  // none: an error
  };
  const Case cases[] = {
      {"tower", NucleusMode::Tower},
      {"TOWER", NucleusMode::Tower},
      {"Node", NucleusMode::Node},
      {"nest", NucleusMode::Nest},
      {"cOrE", NucleusMode::Core},
      {"full", NucleusMode::Full},
      {"nucleus", NucleusMode::Full},
      {"Nucleus", NucleusMode::Full},
      {"edge", std::nullopt},
      {"Edge", std::nullopt},
      {"", std::nullopt},
      {" full", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mode = parse_nucleus_mode(c.text);
    if (c.mode) {
      ASSERT_TRUE(mode) << mode.error().full();
      EXPECT_EQ(*mode, *c.mode);
    } else {
      // Fatal, since the message can be read only from a failed result.
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error().message(),
                "Unknown nucleus mode: '" + c.text + "'. Use tower|node|nest|core|full");
    }
  }
  EXPECT_EQ(debug_form(NucleusMode::Core), "Core");
  EXPECT_EQ(debug_form(NucleusMode::Full), "Full");
}

// Every variable the resolution reads is under the test's control; the working directory is an
// empty one, so no family seed file is found there.
class NucleusConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HALVEX_SOCKET_DIR", "XDG_RUNTIME_DIR", "FAMILY_ID", "HALVEX_FAMILY_ID", "USER"}) {
      env_.unset(name);
    }
    // Pointed into the empty directory and not merely unset, because under the XDG rules an unset
    // value means a directory below the real HOME.
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
  }

  test_env::EnvScope env_;
  test_env::TempDir home_;
  // Built from home_, so it has to be declared after it; it is also destroyed first, before the
  // directory it refers to goes.
  test_env::CurrentDir cwd_{home_.path()};
};

TEST_F(NucleusConfigTest, SocketDirectoryComesFromTheSocketVariableElseTheRuntimeDirectory) {
  struct Case {
    const char* label;
    std::optional<std::string> socket_dir;
    std::optional<std::string> xdg_runtime;
    std::string expected;
  };
  // "vellix" is added to the runtime directory only, never to the socket variable. A variable set
  // to the empty string still wins and gives an empty path. The byte 0xFF cannot occur in UTF-8,
  // so that value is passed over as if it were unset.
  const Case cases[] = {
      {"socket dir wins", "/srv/nuc", "/run/user/1000", "/srv/nuc"},
      {"runtime dir", std::nullopt, "/run/user/1000", "/run/user/1000/vellix"},
      {"neither", std::nullopt, std::nullopt, "/run/vellix"},
      {"empty value counts", "", "/run/user/1000", ""},
      {"not text counts as unset", "/srv/\xff", "/run/user/1000", "/run/user/1000/vellix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both variables are put for each row, absent ones too, so that a value from the row before
    // cannot decide this one.
    env_.put("HALVEX_SOCKET_DIR", c.socket_dir);
    env_.put("XDG_RUNTIME_DIR", c.xdg_runtime);
    // Mode and family are valid and fixed, which leaves the socket directory as the only thing
    // that varies.
    auto config = resolve_nucleus_config("full", "node-1", std::string("fam"));
    ASSERT_TRUE(config) << config.error().full();
    EXPECT_EQ(config->socket_dir.string(), c.expected);
  }
}

TEST_F(NucleusConfigTest, GivenFamilyIdWinsOverTheEnvironmentAndNodeIdIsCopied) {
  env_.set("FAMILY_ID", "from-env");

  // The empty node id is accepted and kept as it is.
  auto given = resolve_nucleus_config("Nucleus", "", std::string("from-cli"));
  ASSERT_TRUE(given) << given.error().full();
  EXPECT_EQ(given->family_id, "from-cli");
  EXPECT_EQ(given->node_id, "");
  EXPECT_EQ(given->mode, NucleusMode::Full);

  // Without an id from the caller FAMILY_ID is used, and the blank in the node id is left alone.
  auto discovered = resolve_nucleus_config("tower", "node 7", std::nullopt);
  ASSERT_TRUE(discovered) << discovered.error().full();
  EXPECT_EQ(discovered->family_id, "from-env");
  EXPECT_EQ(discovered->node_id, "node 7");
  EXPECT_EQ(discovered->mode, NucleusMode::Tower);

  // FAMILY_ID is still set, so the mode text is what makes this fail.
  auto unknown = resolve_nucleus_config("edge", "n", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "Unknown nucleus mode: 'edge'. Use tower|node|nest|core|full");
}

}  // namespace
}  // namespace halvex::cli
