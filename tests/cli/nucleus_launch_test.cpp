// The command nucleus start launches a vantle with: its arguments and environment from the
// built-in launch profiles, and the expansion of profile values.

#include "cli/modes/nucleus/launch.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

using Env = std::map<std::string, std::string>;

constexpr const char* kDir = "/run/vz";

// Every variable a profile reads from halvex's environment, unset.
void clear_launch_env(test_env::EnvScope& env) {
  for (const char* name :
       {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "AI_HTTP_PROVIDERS", "AI_DEFAULT_MODEL",
        "LYRION_PEERS", "LYRION_FEDERATION_PORT", "XDG_RUNTIME_DIR", "HALVEX_STRICT_DISCOVERY"}) {
    env.unset(name);
  }
}

NucleusLaunchCommand launch(const std::string& vantle) {
  return build_launch_command(vantle, "/bin/" + vantle, kDir, "f", "n1");
}

std::string sock(const std::string& name) { return std::string(kDir) + "/" + name + "-f.sock"; }

Env always() { return {{"FAMILY_ID", "f"}, {"NODE_ID", "n1"}, {"HALVEX_SOCKET_DIR", kDir}}; }

TEST(NucleusLaunchTest, EachProfileGivesItsArgumentsAndEnvironment) {
  test_env::EnvScope env;
  clear_launch_env(env);
  env.set("LYRION_PEERS", "");
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  struct Case {
    std::string vantle;
    std::vector<std::string> args;
    Env extra;  // beside FAMILY_ID, NODE_ID and HALVEX_SOCKET_DIR
  };
  const Case cases[] = {
      {"ferrox", {"server", "--socket", sock("ferrox")}, {{"FERROX_SOCKET", sock("ferrox")}}},
      {"lyrion",
       {"server", "--socket", sock("lyrion")},
       {{"LYRION_SOCKET", sock("lyrion")},
        {"LYRION_SECURITY_PROVIDER", sock("ferrox")},
        {"HALVEX_SECURITY_SOCKET", sock("ferrox")},
        {"FERROX_SOCKET", sock("ferrox")},
        {"LYRION_NODE_ID", "n1"},
        {"LYRION_PRODUCTION_BIND_ADDRESS", "0.0.0.0"},
        // Set to the empty text in halvex's environment: passed on empty. The federation port
        // is unset there, so the child gets no such variable.
        {"LYRION_PEERS", ""}}},
      {"grubwick",
       {"server", "--socket", sock("grubwick")},
       {{"GRUBWICK_SOCKET", sock("grubwick")}, {"GRUBWICK_FAMILY_ID", "f"}}},
      {"vimble",
       {"server", "--socket", sock("vimble")},
       // No provider key: no AI_HTTP_PROVIDERS although the profile passes providers on.
       {{"VIMBLE_SOCKET", sock("vimble")}, {"HALVEX_DISCOVERY_SOCKET", sock("lyrion")}}},
      {"kellisar",
       {},
       {{"KELLISAR_SOCKET", sock("kellisar")},
        {"LYRION_SOCKET", sock("lyrion")},
        {"FERROX_SOCKET", sock("ferrox")},
        {"HALVEX_RUNTIME_DIR", "/run/user/7/vellix"}}},
  };
  for (const auto& c : cases) {
    const NucleusLaunchCommand command = launch(c.vantle);
    EXPECT_EQ(command.program, "/bin/" + c.vantle);
    EXPECT_EQ(command.args, c.args) << c.vantle;
    Env expected = always();
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(command.env, expected) << c.vantle;
  }
}

TEST(NucleusLaunchTest, CorlathGetsAFreshSecretAndNoSocketFlag) {
  test_env::EnvScope env;
  clear_launch_env(env);
  const NucleusLaunchCommand first = launch("corlath");
  const NucleusLaunchCommand second = launch("corlath");
  EXPECT_EQ(first.args, (std::vector<std::string>{"daemon", "--family-id", "f"}));
  EXPECT_EQ(first.env.at("CORLATH_SOCKET"), sock("corlath"));
  EXPECT_EQ(first.env.at("CORLATH_JWT_SECRET_KEY"), "CORLATH_JWT_SECRET");
  const std::string& secret = first.env.at("CORLATH_JWT_SECRET");
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  })) << "not unpadded standard base64";
  EXPECT_NE(secret, second.env.at("CORLATH_JWT_SECRET"));
  // No other profile makes one.
  EXPECT_EQ(launch("ferrox").env.count("CORLATH_JWT_SECRET"), 0u);
}

// The provider keys reach only the vantle whose profile passes the providers on; the others do
// not inherit them.
TEST(NucleusLaunchTest, AiSettingsReachOnlyTheProfilesThatAskForThem) {
  // halvex's own signing secret is withheld from every vantle.
  const std::vector<std::string> signing{"HALVEX_JWT_SECRET", "JWT_SECRET"};
  const std::vector<std::string> keys{"HALVEX_JWT_SECRET", "JWT_SECRET", "ANTHROPIC_API_KEY",
                                      "OPENAI_API_KEY"};
  struct Case {
    std::optional<std::string> openai_key;
    std::optional<std::string> providers;
    std::optional<std::string> expected;  // vimble's AI_HTTP_PROVIDERS
  };
  const Case cases[] = {
      {"sk-1", std::nullopt, "anthropic,openai"},
      {"", std::nullopt, "anthropic,openai"},  // an empty key is present
      {"sk-1", "openai", "openai"},
      {std::nullopt, "openai", std::nullopt},
  };
  for (const auto& c : cases) {
    test_env::EnvScope env;
    clear_launch_env(env);
    env.put("OPENAI_API_KEY", c.openai_key);
    env.put("AI_HTTP_PROVIDERS", c.providers);
    env.set("AI_DEFAULT_MODEL", "m-large");
    const NucleusLaunchCommand vimble = launch("vimble");
    const auto found = vimble.env.find("AI_HTTP_PROVIDERS");
    EXPECT_EQ(found == vimble.env.end() ? std::nullopt : std::optional(found->second), c.expected)
        << c.openai_key.value_or("<unset>");
    EXPECT_EQ(vimble.env.at("AI_DEFAULT_MODEL"), "m-large");
    EXPECT_EQ(vimble.env_removed, signing);
    for (const std::string vantle : {"ferrox", "lyrion", "corlath", "kellisar"}) {
      const NucleusLaunchCommand other = launch(vantle);
      EXPECT_EQ(other.env_removed, keys) << vantle;
      EXPECT_EQ(other.env.count("AI_HTTP_PROVIDERS") + other.env.count("AI_DEFAULT_MODEL"), 0u)
          << vantle;
    }
  }
}

TEST(NucleusLaunchTest, StrictDiscoveryNamesTheUnknownProvider) {
  test_env::EnvScope env;
  clear_launch_env(env);
  env.set("HALVEX_STRICT_DISCOVERY", "");
  const NucleusLaunchCommand lyrion = launch("lyrion");
  for (const char* variable : {"LYRION_SECURITY_PROVIDER", "HALVEX_SECURITY_SOCKET"}) {
    EXPECT_EQ(lyrion.env.at(variable), sock("unknown")) << variable;
  }
  EXPECT_EQ(lyrion.env.at("FERROX_SOCKET"), sock("unknown"));
  // The vantle's own socket is no provider lookup.
  EXPECT_EQ(lyrion.env.at("LYRION_SOCKET"), sock("lyrion"));
}

TEST(NucleusLaunchTest, EnvValueTemplatesExpand) {
  test_env::EnvScope env;
  env.set("X", "1");
  env.unset("Y");
  env.set("SET_EMPTY", "");
  env.unset("UNSET_VAR");
  env.set("SELF", "${SELF}");
  env.unset("OPEN");
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"$SET_EMPTY", ""},
      {"$UNSET_VAR", std::nullopt},
      {"$X", "1"},
      {"$X1", "$X1"},        // a digit: no whole-variable reference
      {"$lower", "$lower"},  // lower case: neither
      {"$", "$"},
      {"a${X}b${Y}c", "a1bc"},
      {"${X}-${OPEN", "1-${OPEN"},
      {"${OPEN", "${OPEN"},
      {"$family_id-$node_id", "f-n1"},
      {"$node_idx", "n1x"},
      {"pre $X post", "pre $X post"},
      {"${SELF}!", "${SELF}!"},  // a value naming itself is not expanded again
      {"${XDG_NOT_THERE}/vellix", "/vellix"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_nucleus_env_value(c.text, "f", "n1"), c.expected) << c.text;
  }
}

TEST(NucleusLaunchTest, ProfileDocumentsAreReadStrictly) {
  const auto builtin = NucleusLaunchProfileSet::parse(builtin_nucleus_launch_profiles());
  ASSERT_TRUE(builtin) << builtin.error().full();
  EXPECT_EQ(builtin->profiles.size(), 5u);
  EXPECT_EQ(builtin->default_profile, NucleusLaunchProfileSet::fallback().default_profile);

  struct Case {
    const char* text;
    const char* error;  // a piece of the message; nullptr: the document is read
  };
  const Case cases[] = {
      {"[profiles.x]\nsubcommand = \"a\"\n", "default"},
      {"[default]\npass_socket_flag = \"yes\"\n", "pass_socket_flag"},
      {"[default]\nsubcommand = 1\n", "subcommand"},
      {"[default]\nsubcommand = \"a\"\nsubcommand = \"b\"\n", "subcommand"},
      {"[default]\n[default]\n", "default"},
      {"[default]\n[profiles.x.env_vars]\nA = 1\n", "A"},
      {"[default]\nunknown = 1\n[profiles.x]\nother = []\n", nullptr},
      {"[default\n", "line 1"},
  };
  for (const auto& c : cases) {
    const auto set = NucleusLaunchProfileSet::parse(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(set) << c.text;
      continue;
    }
    ASSERT_FALSE(set) << c.text;
    EXPECT_NE(set.error().full().find(c.error), std::string::npos)
        << c.text << " -> " << set.error().full();
  }
}

// A vantle's own profile replaces [default]'s tables whole, even an empty one; scalar fields it
// leaves out come from [default]; an env_vars entry wins over a socket variable of the same name,
// and the three fixed variables win over everything.
TEST(NucleusLaunchTest, OwnProfileTablesHideTheDefaultOnes) {
  test_env::EnvScope env;
  clear_launch_env(env);
  const auto set = NucleusLaunchProfileSet::parse(R"(
[default]
subcommand = "run"
pass_family_id_flag = true
[default.env_vars]
SHARED = "x"
[default.capability_sockets]
SHARED = "security"
[profiles.a]
pass_socket_flag = false
[profiles.a.env_vars]
[profiles.Ab]
subcommand = "never"
[profiles.c.env_vars]
C_SOCKET = "mine"
FAMILY_ID = "not-this"
)");
  ASSERT_TRUE(set) << set.error().full();
  struct Case {
    std::string vantle;
    std::vector<std::string> args;
    Env extra;
  };
  const Case cases[] = {
      {"a", {"run", "--family-id", "f"}, {{"A_SOCKET", sock("a")}}},
      // No profile of its own ("Ab" is another name): [default] whole.
      {"ab",
       {"run", "--socket", sock("ab"), "--family-id", "f"},
       {{"AB_SOCKET", sock("ab")}, {"SHARED", "x"}}},
      {"c", {"run", "--socket", sock("c"), "--family-id", "f"}, {{"C_SOCKET", "mine"}}},
  };
  for (const auto& c : cases) {
    const NucleusLaunchCommand command =
        build_launch_command(*set, c.vantle, "/bin/x", kDir, "f", "n1");
    EXPECT_EQ(command.args, c.args) << c.vantle;
    Env expected = always();
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(command.env, expected) << c.vantle;
  }
}

}  // namespace
}  // namespace halvex::cli
