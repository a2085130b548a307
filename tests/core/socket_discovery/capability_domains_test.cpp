/*
 * Checks how a capability name is resolved to a vantle name, through registrations made at run
 * time and then through a built-in table. A name can match whole or by the text before its first
 * dot, so "crypto.encrypt" and "crypto" both give "ferrox". Registrations live outside the test
 * objects, which is why the fixture clears them around each test. The later tests settle which
 * registration wins, which ones have no effect and how their number stays bounded.
 */
#include "core/socket_discovery/capability_domains.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace halvex::core::socket_discovery {
namespace {

class CapabilityDomainsTest : public ::testing::Test {
 protected:
  // Without this, "crypto" registered to "alpha" by one test would hide the built-in "ferrox" that
  // another expects.
  void SetUp() override { capability_domains_testing::clear_registrations(); }
  void TearDown() override { capability_domains_testing::clear_registrations(); }
};

TEST_F(CapabilityDomainsTest, TheBuiltInTableAnswersByCapabilityOrDomain) {
  struct Case {
    const char* capability;
    // No value means that no vantle answers for the capability.
    std::optional<std::string> vantle;
  };
  const Case cases[] = {
      {"crypto.encrypt", "ferrox"},
      {"crypto", "ferrox"},
      {"jwt.sign", "ferrox"},
      {"ai.chat.stream", "vimble"},
      {"composition.deploy", "halvex"},
      {"relay.anything", "lyrion"},
      {"content_addressed.put", "corlath"},
      {"statistics", "morvale"},
      {"stats", "kestrum"},
      {"rges", "umbrik"},
      // Only the text before the first "." is a domain.
      {"x.relay", std::nullopt},
      // Exact and case-sensitive.
      {"Crypto.encrypt", std::nullopt},
      {"AI", std::nullopt},
      {"securityx", std::nullopt},
      {"mesh_relay", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantle_for_capability(c.capability), c.vantle) << c.capability;
  }
}

TEST_F(CapabilityDomainsTest, TheTableHoldsEveryKeywordOnce) {
  std::set<std::string_view> keywords;
  std::size_t total = 0;
  for (const auto& row : default_capability_domains()) {
    for (const auto keyword : row.domains) {
      ++total;
      // The set spans all rows, so a keyword repeated in another row fails just like one repeated
      // in its own.
      EXPECT_TRUE(keywords.insert(keyword).second) << keyword;
      // A domain is the text before the first dot, so a keyword holding a dot could never match as
      // one.
      EXPECT_EQ(keyword.find('.'), std::string_view::npos) << keyword;
    }
  }
  // Adding or removing a row or a keyword in the table means changing these totals too.
  EXPECT_EQ(default_capability_domains().size(), 25u);
  EXPECT_EQ(total, 133u);
}

TEST_F(CapabilityDomainsTest, RegistrationsComeFirstAndDomainsKeepTheirFirstProvider) {
  register_capability_domain("crypto.sign", "alpha");
  EXPECT_EQ(vantle_for_capability("crypto.sign"), "alpha");
  EXPECT_EQ(vantle_for_capability("crypto.hash"), "alpha") << "the domain came with it";
  EXPECT_EQ(vantle_for_capability("crypto"), "alpha");

  // "beta" gets this one capability; the domain "crypto" already belongs to "alpha", which keeps
  // answering for it.
  register_capability_domain("crypto.verify", "beta");
  EXPECT_EQ(vantle_for_capability("crypto.verify"), "beta");
  EXPECT_EQ(vantle_for_capability("crypto.sign"), "alpha");
  EXPECT_EQ(vantle_for_capability("crypto"), "alpha") << "the first domain registration wins";

  register_capability_domain("crypto.sign", "gamma");
  EXPECT_EQ(vantle_for_capability("crypto.sign"), "gamma") << "the latest capability wins";

  // A name without a dot is its own domain, so "storage.put" finds "delta" as well.
  register_capability_domain("storage", "delta");
  EXPECT_EQ(vantle_for_capability("storage"), "delta");
  EXPECT_EQ(vantle_for_capability("storage.put"), "delta");
}

TEST_F(CapabilityDomainsTest, RegistrationsThatChangeNothing) {
  register_capability_domain("", "alpha");
  // With an empty vantle name nothing is stored, and the lookup falls through to the built-in "ai"
  // domain.
  register_capability_domain("ai.chat", "");
  EXPECT_EQ(vantle_for_capability("ai.chat"), "vimble");

  // A capability ending in its first "." registers no domain.
  register_capability_domain("math.", "alpha");
  EXPECT_EQ(vantle_for_capability("math."), "alpha");
  // Only the exact text "math." was registered, so these two still get the built-in answer.
  EXPECT_EQ(vantle_for_capability("math"), "kestrum");
  EXPECT_EQ(vantle_for_capability("math.add"), "kestrum");
}

// Every registration adds names and nothing takes them out: past the bound the names registered
// least recently go, and the latest ones are still answered.
TEST_F(CapabilityDomainsTest, NamesPastTheBoundPushOutTheOldest) {
  const std::size_t names = kMaxCapabilityDomains + 5'000;
  for (std::size_t i = 0; i < names; ++i) {
    register_capability_domain("c" + std::to_string(i), "v" + std::to_string(i));
  }
  // At most, not exactly: the test leaves open how many old names are dropped at a time.
  EXPECT_LE(capability_domains_testing::registration_count(), kMaxCapabilityDomains);
  EXPECT_EQ(vantle_for_capability("c" + std::to_string(names - 1)),
            "v" + std::to_string(names - 1));
  // The built-in table has no answer for "c0" either, so getting none shows that its registration
  // was dropped.
  EXPECT_EQ(vantle_for_capability("c0"), std::nullopt);
}

TEST_F(CapabilityDomainsTest, CoreVantlesInOrder) {
  EXPECT_EQ(core_vantle_names(),
            (std::vector<std::string>{"ferrox", "lyrion", "grubwick", "kestrum", "ombrel",
                                      "corlath", "vimble"}));
}

}  // namespace
}  // namespace halvex::core::socket_discovery
