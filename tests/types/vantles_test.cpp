#include "types/vantles.hpp"
#include "base/unicode_case.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace halvex::types {
namespace {

using Kind = Capability::Kind;

// Sets or clears one environment variable for the life of a test, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VantleName, DisplayNameIsAnExactLookup) {
  EXPECT_EQ(VantleName::display_name("halvex"), "halvEX");
  EXPECT_EQ(VantleName::display_name("ferrox"), "FerRox");
  EXPECT_EQ(VantleName::display_name("istrek"), "isTrek");
  EXPECT_EQ(VantleName::display_name("vantle"), std::nullopt);
  EXPECT_EQ(VantleName::display_name("FerRox"), std::nullopt);
  EXPECT_EQ(VantleName::display_name("FERROX"), std::nullopt);
  EXPECT_EQ(VantleName::display_name(""), std::nullopt);
}

TEST(DefaultCapabilities, CoreVantlesHaveTheirListOthersTheirOwnName) {
  using List = std::vector<std::string>;
  EXPECT_EQ(default_capabilities_for_vantle("ferrox"), (List{"crypto", "security"}));
  EXPECT_EQ(default_capabilities_for_vantle("lyrion"), (List{"discovery", "network"}));
  EXPECT_EQ(default_capabilities_for_vantle("halvex"), (List{"orchestration"}));
  EXPECT_EQ(default_capabilities_for_vantle("FerRox"), (List{"FerRox"}));
  EXPECT_EQ(default_capabilities_for_vantle("dravik"), (List{"dravik"}));
  EXPECT_EQ(default_capabilities_for_vantle(""), (List{""}));
}

TEST(Capability, FromNameLowerCasesAndMatchesExactly) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"crypto", Kind::kCrypto},
      {"Security", Kind::kCrypto},
      {"ENCRYPTION", Kind::kCrypto},
      {"punch", Kind::kPunch},
      {"holepunch", Kind::kPunch},
      {"hole_punch", Kind::kPunch},
      {"Key_Management", Kind::kKeyManagement},
      {"http_bridge", Kind::kDiscovery},
      {"genetic", Kind::kLineage},
      {"niche_deployment", Kind::kNiche},
      // KELVIN SIGN lower-cases to the ASCII letter k.
      {"\xE2\x84\xAA"
       "eymanagement",
       Kind::kKeyManagement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Capability::from_name(c.text).kind(), c.kind) << c.text;
  }
}

TEST(Capability, UnrecognisedTextsKeepTheGivenText) {
  for (const char* text : {"hole-punch", " crypto", "crypto ", "orchestration", "Orchestration", "",
                           "\xC4\xB0"
                           "dentity"}) {
    const Capability capability = Capability::from_name(text);
    EXPECT_TRUE(capability.is_other()) << text;
    EXPECT_EQ(capability.name(), text);
  }
  EXPECT_EQ(Capability::from_name("SECURITY").name(), "crypto");
  EXPECT_EQ(Capability::from_name("Foo"), Capability::other("Foo"));
  EXPECT_NE(Capability::from_name("Foo"), Capability::other("foo"));
}

TEST(Capability, DefaultProviders) {
  ScopedEnv strict("HALVEX_STRICT_DISCOVERY", nullptr);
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
  EXPECT_EQ(Capability(Kind::kHealth).default_provider(), "halvex");
  EXPECT_EQ(Capability::other("storage").default_provider(), std::nullopt);
}

TEST(Capability, StrictDiscoveryRemovesEveryDefaultProvider) {
  for (const char* value : {"", "false", "1"}) {
    ScopedEnv strict("HALVEX_STRICT_DISCOVERY", value);
    EXPECT_EQ(default_provider_for_capability("security"), std::nullopt) << value;
    EXPECT_EQ(Capability(Kind::kStorage).default_provider(), std::nullopt) << value;
  }
  {
    // A value that is not UTF-8 is no setting at all.
    ScopedEnv strict("HALVEX_STRICT_DISCOVERY", "\xFF");
    EXPECT_EQ(default_provider_for_capability("security"), "ferrox");
  }
  // Read at every call: clearing the variable brings the providers back.
  EXPECT_EQ(default_provider_for_capability("security"), "ferrox");
}

TEST(UnicodeCase, LowerCasing) {
  EXPECT_EQ(base::to_lower_full("HeLLo_1-Z"), "hello_1-z");
  EXPECT_EQ(base::to_lower_full("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(base::to_lower_full("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");    // ΣΑ
  EXPECT_EQ(base::to_lower_full("\xD0\x96"), "\xD0\xB6");                    // Ж
  EXPECT_EQ(base::to_lower_full("\xC4\xB0"), "i\xCC\x87");                   // İ
  EXPECT_EQ(base::to_lower_full("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");    // Deseret
  EXPECT_EQ(base::to_lower_full("\xC5\xBF\xC3\x9F"), "\xC5\xBF\xC3\x9F");    // ſß stay
  EXPECT_EQ(base::to_lower_full("A\xFF"
                                "B"),
            "a\xFF"
            "b");  // stray bytes are copied
}

}  // namespace
}  // namespace halvex::types
