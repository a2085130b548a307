/*
 * Pins how vantle names and capability texts are looked up, with letter case as the recurring
 * question. Vantle names are matched exactly as given, while capability texts are lower-cased and
 * then compared whole, and a text that matches nothing is kept as an "other" capability instead of
 * being refused. The last test exercises the lower-casing function by itself, whose Unicode
 * results explain the non-ASCII capability cases.
 */
#include "types/vantles.hpp"
#include "base/unicode_case.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::types {
namespace {

using Kind = Capability::Kind;

TEST(VantleName, DisplayNameIsAnExactLookup) {
  EXPECT_EQ(VantleName::display_name("halvex"), "halvEX");
  EXPECT_EQ(VantleName::display_name("ferrox"), "FerRox");
  EXPECT_EQ(VantleName::display_name("istrek"), "isTrek");
  EXPECT_EQ(VantleName::display_name("vantle"), std::nullopt);
  EXPECT_EQ(VantleName::display_name("FerRox"), std::nullopt);
  EXPECT_EQ(VantleName::display_name("FERROX"), std::nullopt);
  EXPECT_EQ(VantleName::display_name(""), std::nullopt);
}

// The lookup is case-sensitive, so "FerRox" misses the entry for "ferrox" and falls back to its
// own text. The empty name takes the same fallback and gives a list holding one empty string, not
// an empty list.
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

// The provider follows the recognised kind, not the text: "storage" has one through from_name, yet
// other("storage") carries the same text and has none.
TEST(Capability, ListedProvidersComeFromTheTableAlone) {
  EXPECT_EQ(Capability(Kind::kHealth).listed_provider(), "halvex");
  EXPECT_EQ(Capability::from_name("storage").listed_provider(), "corlath");
  EXPECT_EQ(Capability::from_name("rendering").listed_provider(), std::nullopt);
  EXPECT_EQ(Capability::other("storage").listed_provider(), std::nullopt);
}

// Spaces are not trimmed and a hyphen does not stand for an underscore. The last text starts with
// İ, which lower-cases to i plus a combining dot, so the result is not plain "identity".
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

TEST(UnicodeCase, LowerCasing) {
  EXPECT_EQ(base::to_lower_full("HeLLo_1-Z"), "hello_1-z");
  EXPECT_EQ(base::to_lower_full("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(base::to_lower_full("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");    // ΣΑ
  EXPECT_EQ(base::to_lower_full("\xD0\x96"), "\xD0\xB6");                    // Ж
  // Two bytes become three, so a result can be longer than its input.
  EXPECT_EQ(base::to_lower_full("\xC4\xB0"), "i\xCC\x87");                   // İ
  EXPECT_EQ(base::to_lower_full("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");    // Deseret
  EXPECT_EQ(base::to_lower_full("\xC5\xBF\xC3\x9F"), "\xC5\xBF\xC3\x9F");    // ſß stay
  // The literals are split because a hex escape swallows each hex digit that follows, and B is
  // one.
  EXPECT_EQ(base::to_lower_full("A\xFF"
                                "B"),
            "a\xFF"
            "b");  // stray bytes are copied
}

}  // namespace
}  // namespace halvex::types
