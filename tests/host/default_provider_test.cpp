// The default provider of a capability as the machine lets it stand: the table's provider, or
// none at all while strict discovery is set.

#include "host/default_provider.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace halvex::host {
namespace {

using types::Capability;
using Kind = types::Capability::Kind;

TEST(DefaultProvider, DefaultProviders) {
  test_env::EnvScope env;
  env.unset("HALVEX_STRICT_DISCOVERY");
  struct Case {
    const char* text;
    std::optional<std::string_view> provider;
  };
  const Case cases[] = {
      {"storage", "corlath"},
      {"security", "ferrox"},
      {"lineage", "ferrox"},
      {"hole_punch", "lyrion"},
      {"bluetooth_genesis", "lyrion"},
      {"gpu", "grubwick"},
      {"mcp", "vimble"},
      {"spore", "halvex"},
      {"rendering", std::nullopt},
      {"anatomy", std::nullopt},
      {"orchestration", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_provider_for_capability(c.text), c.provider) << c.text;
  }
  EXPECT_EQ(default_provider(Capability(Kind::kHealth)), "halvex");
  EXPECT_EQ(default_provider(Capability::other("storage")), std::nullopt);
}

TEST(DefaultProvider, StrictDiscoveryRemovesEveryDefaultProvider) {
  test_env::EnvScope outer;
  outer.unset("HALVEX_STRICT_DISCOVERY");
  for (const char* value : {"", "false", "1"}) {
    test_env::EnvScope env;
    env.set("HALVEX_STRICT_DISCOVERY", value);
    EXPECT_EQ(default_provider_for_capability("security"), std::nullopt) << value;
    EXPECT_EQ(default_provider(Capability(Kind::kStorage)), std::nullopt) << value;
  }
  {
    // A value that is not UTF-8 is no setting at all.
    test_env::EnvScope env;
    env.set("HALVEX_STRICT_DISCOVERY", "\xFF");
    EXPECT_EQ(default_provider_for_capability("security"), "ferrox");
  }
  // Read at every call: clearing the variable brings the providers back.
  EXPECT_EQ(default_provider_for_capability("security"), "ferrox");
}

}  // namespace
}  // namespace halvex::host
