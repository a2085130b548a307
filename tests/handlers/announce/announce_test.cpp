/*
 * Drives the vantle.announce handler from raw JSON text to its visible effects, with fakes in
 * place of the lifecycle registration and the token check. The fixture parses the text, runs the
 * handler's coroutine to completion on its own io_context and hands back the answer. Tests then
 * compare that answer with what the handler left in the router, the translation registry, the
 * recorded registrations and the captured log. The state lasts for a whole test, so a later
 * announcement sees what earlier ones registered, and several expectations depend on that order.
 */
#include "handlers/announce/announce_handlers.hpp"

#include "base/log_targets.hpp"
#include "routing/capability_translation/registry_bound.hpp"
#include "routing/neural_router/registry_bound.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/registered_texts.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace halvex::announce_handlers {
namespace {

namespace bj = boost::json;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// Holds one handler state per test. GoogleTest builds a new fixture for each test, so registries,
// recorded registrations and log start afresh, but nothing is reset between the cases of a loop
// unless the loop does it.
class Announce : public ::testing::Test {
 protected:
  Announce() {
    handlers_.router = neural_router::NeuralRouter::create(
        "fam1", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
    // The lambda keeps a pointer to the fixture, which works because handlers_ is a member and
    // goes away together with it.
    handlers_.lifecycle_register = [this](bj::object params) {
      return fake_register(std::move(params));
    };
    handlers_.verify_token = [](std::filesystem::path, std::string token) {
      return fake_verify(std::move(token));
    };
  }

  // Records the parameters before deciding whether to refuse, so a refused registration still
  // shows up in registrations_. The success answer reads "name" with at(), which throws if the
  // handler left that member out.
  boost::asio::awaitable<base::Result<bj::value>> fake_register(bj::object params) {
    registrations_.push_back(params);
    if (refuse_registration_) co_return base::ErrorChain::because("registry closed");
    co_return bj::value(bj::object{{"registered", params.at("name")}});
  }
  // The security vantle of these tests confirms the token "good" only.
  static boost::asio::awaitable<std::optional<core::method_gate::IonicTokenClaims>> fake_verify(
      std::string token) {
    // An empty optional stands for a token that was not confirmed; it is a normal result and not
    // an error. The socket path is dropped by the calling lambda, so the verdict depends on the
    // token alone.
    if (token != "good") co_return std::nullopt;
    core::method_gate::IonicTokenClaims claims;
    claims.sub = "beta";
    co_return claims;
  }

  // Returns the raw result, for tests that expect a refusal. The text must be readable JSON,
  // because the parse result is unwrapped unchecked: a payload meant to be rejected by the handler
  // still has to parse.
  base::Result<bj::value> announce(std::string_view params) {
    auto document = json::read_document(params, {.duplicates = json::Duplicates::kRecord});
    return test_support::run(io_, handle_vantle_announce(handlers_, std::move(document).value()));
  }
  // For announcements that should succeed. A failure is reported with the parameters and the
  // error, and an empty object comes back, so a caller's at() then throws instead of reading a
  // missing answer. The error is read only on failure, since GoogleTest evaluates the streamed
  // message only then.
  bj::object announced(std::string_view params) {
    auto answer = announce(params);
    EXPECT_TRUE(answer) << params << ": " << answer.error().message();
    return answer ? answer->as_object() : bj::object();
  }
  // Lists the vantles registered for a capability in the router's order, repeats included, and
  // checks on the way that each entry names the announcement as its source. An unknown capability
  // gives an empty list.
  std::vector<std::string> providers(const std::string& capability) {
    const auto list = handlers_.router->registered_capabilities();
    std::vector<std::string> names;
    if (const auto found = list.find(capability); found != list.end()) {
      for (const auto& entry : found->second) {
        names.emplace_back(entry.vantle_name.view());
        EXPECT_EQ(entry.source.view(), "vantle.announce");
      }
    }
    return names;
  }
  // "provider/method/socket/kavrel" of a translation, "" when there is none.
  std::string translation(std::string_view semantic) {
    // The text is built inside the callback, so no pointer into the registry outlives the read.
    // Sockets begin with "/", which is why expected values show a double slash, as in
    // "beta/p//s/plain".
    return handlers_.translations->read([&](const auto& registry) -> std::string {
      const auto* entry = registry.find(semantic);
      if (entry == nullptr) return "";
      return entry->provider + "/" + entry->method + "/" + entry->socket + "/" +
             (entry->kavrel ? "kavrel" : "plain");
    });
  }
  // Looks up the weight of the pair (capability, "beta") and copies it out of the store before the
  // callback ends. Tests using it must therefore announce as "beta".
  std::optional<learned_routing::ProviderWeight> weight(std::string_view capability) {
    return handlers_.router->with_routing_weights(
        [&](const learned_routing::RoutingWeightStore& store)
            -> std::optional<learned_routing::ProviderWeight> {
          const auto* found = store.find(capability, "beta");
          if (found == nullptr) return std::nullopt;
          return *found;
        });
  }

  // Declared first, so the capture is in place before the handlers are built and is destroyed
  // after them.
  test_logs::LogCapture log_{std::string(base::log_targets::kHandlersAnnounce)};
  AnnounceHandlers handlers_;
  std::vector<bj::object> registrations_;
  bool refuse_registration_ = false;
  boost::asio::io_context io_;
};

TEST_F(Announce, NameAndSocketAloneRegisterTheVantleAndAnswerZeroCounts) {
  // Comparing serialized text pins the member names and their order as well as the values.
  EXPECT_EQ(bj::serialize(announced(R"({"vantle":"beta","socket":"/run/beta.sock"})")),
            R"({"attestation_verified":false,"capabilities_registered":0,)"
            R"("methods_registered":0,"signal_tiers_joined":[],"vantle":"beta"})");
  ASSERT_EQ(registrations_.size(), 1u);
  // A pid that was not announced is passed on as null, not left out.
  EXPECT_EQ(bj::serialize(registrations_[0]),
            R"({"name":"beta","pid":null,"socket_path":"/run/beta.sock"})");
  EXPECT_TRUE(log_.has(
      info,
      "Vantle announcement: beta at /run/beta.sock (0 capabilities, 0 methods, 0 signal tiers)"));

  // The positional form reads the same members.
  EXPECT_EQ(announced(R"(["beta","/run/beta.sock",42])").at("vantle"), "beta");
  // The first announcement's record is still there, so the positional one is at index 1, with its
  // third element as the pid.
  ASSERT_EQ(registrations_.size(), 2u);
  EXPECT_EQ(registrations_[1].at("pid"), 42);
}

TEST_F(Announce, UnreadablePayloadsFailBeforeAnythingIsRegistered) {
  struct Case {
    const char* params;
    const char* message;
  };
  // An optional member may be missing but not null, and one wrong element spoils its whole list.
  // 4294967296 is 2^32, one more than an unsigned 32-bit pid can hold.
  const Case cases[] = {
      {"null", "Missing parameters"},
      {R"({"socket":"/s"})", "Invalid vantle.announce payload"},
      {R"({"vantle":"beta","socket":"/s","capabilities":null})", "Invalid vantle.announce payload"},
      {R"({"vantle":"beta","socket":"/s","methods":["a.b",1]})", "Invalid vantle.announce payload"},
      {R"({"vantle":"beta","socket":"/s","pid":-1})", "Invalid vantle.announce payload"},
      {R"({"vantle":"beta","socket":"/s","pid":4294967296})", "Invalid vantle.announce payload"},
      {R"({"vantle":"beta","socket":"/s","attestation":7})", "Invalid vantle.announce payload"},
      {R"({"vantle":7,"socket":"/s"})", "Invalid vantle.announce payload"},
      {R"("beta")", "Invalid vantle.announce payload"},
      {R"(["beta"])", "Invalid vantle.announce payload"},
  };
  for (const auto& c : cases) {
    auto answer = announce(c.params);
    ASSERT_FALSE(answer) << c.params;
    // The reader's own words stay in the cause, out of the caller's message.
    EXPECT_EQ(answer.error().message(), c.message) << c.params;
  }
  // All cases share this fixture, so one check after the loop covers every payload above.
  EXPECT_TRUE(registrations_.empty());
  EXPECT_TRUE(handlers_.router->registered_capabilities().empty());
}

TEST_F(Announce, MethodsBecomeTranslationsAndUnannouncedDomainsCapabilities) {
  // The domain has to be marked before the announcement, as the flag ends up in the translation
  // made for "crypto.encrypt".
  handlers_.translations->write([](auto& registry) { registry.kavrel_domains()["crypto"] = true; });
  const auto answer =
      announced(R"({"vantle":"beta","socket":"/run/beta.sock","capabilities":["crypto"],)"
                R"("methods":["crypto.encrypt","health","storage.put"]})");
  // Counts just the announced "crypto". The domain "storage", taken from "storage.put", gains a
  // provider without being counted, and "health" has no dot, so it yields neither a translation
  // nor a capability.
  EXPECT_EQ(answer.at("capabilities_registered"), 1);
  EXPECT_EQ(answer.at("methods_registered"), 2);
  EXPECT_EQ(providers("crypto"), std::vector<std::string>{"beta"});
  EXPECT_EQ(providers("storage"), std::vector<std::string>{"beta"});
  EXPECT_TRUE(providers("health").empty());
  EXPECT_EQ(translation("crypto.encrypt"), "beta/crypto.encrypt//run/beta.sock/kavrel");
  EXPECT_EQ(translation("storage.put"), "beta/storage.put//run/beta.sock/plain");
  EXPECT_EQ(translation("health"), "");
  EXPECT_TRUE(log_.has(debug, "  Registered capability: crypto -> beta"));

  // An empty domain is a domain like any other.
  EXPECT_EQ(
      announced(R"({"vantle":"beta","socket":"/s","methods":[".x"]})").at("methods_registered"), 1);
  EXPECT_EQ(providers(""), std::vector<std::string>{"beta"});
}

TEST_F(Announce, ARepeatedCapabilityCountsTwiceButIsListedOnce) {
  // The count follows the announced list, giving 2, while the router keeps a single entry for the
  // pair.
  EXPECT_EQ(announced(R"({"vantle":"beta","socket":"/s","capabilities":["crypto","crypto"]})")
                .at("capabilities_registered"),
            2);
  EXPECT_EQ(providers("crypto"), std::vector<std::string>{"beta"});
}

TEST_F(Announce, MappingsWithTextValuesAreTranslationsMadeAfterTheMethods) {
  handlers_.translations->write([](auto& registry) { registry.kavrel_domains()["vault"] = true; });
  struct Case {
    const char* mappings;
    std::uint64_t methods_registered;
  };
  // The first case gives 1 method plus 3 text mappings, so 4; the number under "n" is skipped.
  // Mappings that are not an object are ignored without failing the announcement, leaving the 1
  // method.
  const Case cases[] = {
      {R"({"crypto.encrypt":"encrypt_v2","vault.open":"open","plain":"p","n":5})", 4},
      {R"(["crypto.encrypt","x"])", 1},
      {R"("crypto.encrypt")", 1},
  };
  for (const auto& c : cases) {
    const auto answer =
        announced(std::string(R"({"vantle":"beta","socket":"/s","methods":["crypto.encrypt"],)") +
                  R"("semantic_mappings":)" + c.mappings + "}");
    EXPECT_EQ(answer.at("methods_registered"), c.methods_registered) << c.mappings;
  }
  // The first case's mapping of the method's own name replaced the method's translation, and the
  // later cases' methods put it back.
  EXPECT_EQ(translation("crypto.encrypt"), "beta/crypto.encrypt//s/plain");
  // The kavrel flag follows the domain of the semantic name, "vault", and not the method "open",
  // which has no domain.
  EXPECT_EQ(translation("vault.open"), "beta/open//s/kavrel");
  // Unlike a method, a mapping needs no dot in its name to become a translation.
  EXPECT_EQ(translation("plain"), "beta/p//s/plain");
  EXPECT_EQ(translation("n"), "");

  // Both sources name "crypto.encrypt" in one announcement; the mapping is applied second, so its
  // method is the one that stays.
  announced(R"({"vantle":"beta","socket":"/s","methods":["crypto.encrypt"],)"
            R"("semantic_mappings":{"crypto.encrypt":"encrypt_v2"}})");
  EXPECT_EQ(translation("crypto.encrypt"), "beta/encrypt_v2//s/plain");
}

TEST_F(Announce, OnlyExactTierNamesAreJoinedInOrderWithRepeats) {
  const auto answer = announced(R"({"vantle":"beta","socket":"/s",)"
                                R"("signal_tiers":["tower","Tower","x","node","node"]})");
  EXPECT_EQ(bj::serialize(answer.at("signal_tiers_joined")), R"(["tower","node","node"])");
  EXPECT_TRUE(log_.has(info, R"(  beta joins signal tiers: ["tower", "node", "node"])"));
  // Matching is by whole text: a leading space or a trailing dot is enough to drop a name.
  EXPECT_EQ(announce_collect_tiers({"braid", "meta", "nest", " node", "tower."}),
            (std::vector<std::string>{"braid", "meta", "nest"}));
}

TEST_F(Announce, CostHintsAndLatencyEstimatesSetTheVantlesWeights) {
  struct Case {
    const char* members;
    std::optional<double> cost_hint;  // of (crypto, beta); none when no weight was made
    double affinity;
  };
  // Cost hints are kept as given, negative or above one, and leave the affinity at 0.5. A numeric
  // latency raises the affinity to 0.6 whether it is 3 or 9000, and sets no cost hint. Values of
  // the wrong type change nothing and do not fail the announcement.
  const Case cases[] = {
      {R"("cost_hints":{"crypto":-2})", -2.0, 0.5},
      {R"("cost_hints":{"crypto":5})", 5.0, 0.5},
      {R"("cost_hints":{"crypto":0.25})", 0.25, 0.5},
      {R"("cost_hints":{"crypto":"cheap"})", std::nullopt, 0.5},
      {R"("cost_hints":[1])", std::nullopt, 0.5},
      {R"("latency_estimates":{"crypto":3})", std::nullopt, 0.6},
      {R"("latency_estimates":{"crypto":9000})", std::nullopt, 0.6},
      {R"("latency_estimates":{"crypto":"slow"})", std::nullopt, 0.5},
  };
  for (const auto& c : cases) {
    // A new router for each case keeps an earlier case's weight from showing up in the next.
    handlers_.router = neural_router::NeuralRouter::create(
        "fam1", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
    announced(std::string(R"({"vantle":"beta","socket":"/s",)") + c.members + "}");
    const auto found = weight("crypto");
    const double affinity = found ? found->affinity : 0.5;
    // An empty expectation covers two situations: no weight at all, or a weight made by a latency
    // estimate that has no cost hint.
    EXPECT_EQ(found ? found->cost_hint : std::nullopt, c.cost_hint) << c.members;
    EXPECT_EQ(affinity, c.affinity) << c.members;
  }
  EXPECT_TRUE(log_.has(debug, "  Routing weight: beta.crypto cost_hint=-2"));
  EXPECT_TRUE(log_.has(debug, "  Routing weight: beta.crypto latency_estimate=9000ms"));
}

TEST_F(Announce, AttestationIsVerifiedOnlyByTheSecurityVantle) {
  struct Case {
    std::optional<std::filesystem::path> security_socket;
    const char* attestation;
    bool verified;
    spdlog::level::level_enum level;
    const char* line;
  };
  // The first two cases send the same token, so the configured socket alone decides whether it is
  // checked. A forged token lowers the answer to unverified but does not refuse the announcement.
  const Case cases[] = {
      {std::nullopt, "good", false, debug,
       "  Attestation present for beta but Ferrox unavailable — skipping verification"},
      {"/run/ferrox.sock", "good", true, info, "  Attestation verified for beta via Ferrox"},
      {"/run/ferrox.sock", "forged", false, warn,
       "  Attestation FAILED verification for beta — accepting registration but marking "
       "unverified"},
  };
  for (const auto& c : cases) {
    handlers_.security_socket = c.security_socket;
    // Cleared for each case, so that a matching line, or a leaked token, can come only from the
    // announcement that follows.
    log_.clear();
    const auto answer =
        announced(std::string(R"({"vantle":"beta","socket":"/s",)") +
                  R"("capabilities":["crypto"],"attestation":")" + c.attestation + "\"}");
    EXPECT_EQ(answer.at("attestation_verified"), c.verified) << c.attestation;
    EXPECT_TRUE(log_.has(c.level, c.line)) << c.attestation;
    EXPECT_FALSE(log_.contains(c.attestation)) << "the token was logged";
    // The capability is registered whatever the verdict was.
    EXPECT_EQ(providers("crypto"), std::vector<std::string>{"beta"});
  }
}

// Any client may announce: past the registries' bounds a new capability or translation is
// refused with the reason, before anything is registered, while a known vantle can still move.
TEST_F(Announce, PastTheRegistryBoundsNewEntriesAreRefusedAndKnownOnesStillMove) {
  // One bound then serves to fill both registries below.
  static_assert(neural_router::kMaxCapabilityRegistrations ==
                capability_translation::kMaxRegisteredTranslations);
  constexpr std::size_t kBound = neural_router::kMaxCapabilityRegistrations;
  // Leaves one capability registration and one translation, which the two fills below count on.
  announced(R"({"vantle":"ferrox","socket":"/a.sock","capabilities":["crypto"],
                "methods":["crypto.sign"]})");
  handlers_.router->update_capabilities([&](neural_router::CapabilityMap& map) {
    auto& list = map["filler"];
    // 99999 filler entries plus ferrox's "crypto" make exactly 100000, so the next new pair is one
    // too many.
    list.resize(kBound - 1);
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].vantle_name = base::SharedText("f" + std::to_string(i));
    }
  });
  const auto refused =
      announce(R"({"vantle":"beta","socket":"/b.sock","capabilities":["storage"]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Capability registry is full (100000 registrations, at most 100000); 1 new "
            "registration(s) refused");
  EXPECT_TRUE(providers("storage").empty());
  EXPECT_EQ(registrations_.size(), 1u) << "refused before the lifecycle registration";
  // The pair (crypto, ferrox) exists already and adds no entry, so a full registry accepts it.
  announced(R"({"vantle":"ferrox","socket":"/b.sock","capabilities":["crypto"]})");

  handlers_.translations->write([&](capability_translation::TranslationRegistry& registry) {
    // Starts at 1 because "crypto.sign" already takes one place: 99999 distinct names plus that
    // one reach the bound.
    for (std::size_t i = 1; i < kBound; ++i) {
      const std::string name = "t.m" + std::to_string(i);
      registry.register_translation(name, "t", name, "/t.sock", std::nullopt, false);
    }
  });
  // "crypto.sign" is known and only "crypto.verify" is new, hence the count of 1 in the message.
  // The one new name refuses the whole announcement.
  const auto full = announce(R"({"vantle":"ferrox","socket":"/b.sock","capabilities":["crypto"],
                                 "methods":["crypto.sign","crypto.verify"]})");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "Translation registry is full (100000 translations, at most 100000); 1 new "
            "translation(s) refused");
  EXPECT_EQ(translation("crypto.verify"), "");
  // Replacing a known translation is still allowed at the bound, and the new socket shows in it.
  announced(R"({"vantle":"ferrox","socket":"/c.sock","methods":["crypto.sign"]})");
  EXPECT_EQ(translation("crypto.sign"), "ferrox/crypto.sign//c.sock/plain");
}

// What an announcement registers has the registries' bounds on each text: past one the whole
// announcement is refused before anything is registered, and announcements within them go on.
TEST_F(Announce, TextsLongerThanARegistryEntryKeepsAreRefusedBeforeAnythingIsRegistered) {
  const std::string name = test_support::name_at_bound();
  const std::string path = test_support::path_at_bound();
  const auto& bytes = test_support::one_byte_too_long;
  // Each text is one byte over its bound, mostly by appending a character. The method case reaches
  // the same length differently: "a." adds two bytes and substr(1) removes one. The long
  // capability follows an acceptable "a", so one bad element must refuse the entire list.
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format(R"({{"vantle":"{}n","socket":"/b.sock"}})", name),
       bytes("vantle", types::kMaxRegisteredNameBytes)},
      {fmt::format(R"({{"vantle":"beta","socket":"{}p"}})", path),
       bytes("socket", types::kMaxRegisteredEndpointBytes)},
      {fmt::format(R"({{"vantle":"beta","socket":"/b.sock","capabilities":["a","{}n"]}})", name),
       bytes("capability", types::kMaxRegisteredNameBytes)},
      {fmt::format(R"({{"vantle":"beta","socket":"/b.sock","methods":["a.{}"]}})", name.substr(1)),
       bytes("method", types::kMaxRegisteredNameBytes)},
      {fmt::format(R"({{"vantle":"beta","socket":"/b.sock","semantic_mappings":{{"{}n":"m"}}}})",
                   name),
       bytes("semantic name", types::kMaxRegisteredNameBytes)},
      {fmt::format(R"({{"vantle":"beta","socket":"/b.sock","semantic_mappings":{{"s":"{}n"}}}})",
                   name),
       bytes("method", types::kMaxRegisteredNameBytes)},
  };
  for (const auto& [params, message] : cases) {
    const auto refused = announce(params);
    ASSERT_FALSE(refused) << params;
    EXPECT_EQ(refused.error().message(), message);
  }
  EXPECT_TRUE(registrations_.empty());
  EXPECT_TRUE(handlers_.router->registered_capabilities().empty());

  // Every text is now exactly at its bound; "a." plus substr(2) keeps the method at the name's own
  // length.
  announced(fmt::format(R"({{"vantle":"{}","socket":"{}","capabilities":["{}"],)"
                        R"("methods":["a.{}"],"semantic_mappings":{{"{}":"{}"}}}})",
                        name, path, name, name.substr(2), name, name));
  // The count is 1, so this announcement is the first that reached the lifecycle registration.
  EXPECT_EQ(registrations_.size(), 1u);
  EXPECT_EQ(translation("a." + name.substr(2)),
            name + "/a." + name.substr(2) + "/" + path + "/plain");
}

TEST_F(Announce, AFailedLifecycleRegistrationIsLoggedAndTheAnnouncementGoesOn) {
  refuse_registration_ = true;
  const auto answer =
      announced(R"({"vantle":"beta","socket":"/s","pid":7,"capabilities":["crypto"]})");
  EXPECT_EQ(answer.at("capabilities_registered"), 1);
  // The attempt is recorded even though it was refused, which shows that the handler did call the
  // registration with the announced pid.
  ASSERT_EQ(registrations_.size(), 1u);
  EXPECT_EQ(registrations_[0].at("pid"), 7);
  EXPECT_TRUE(log_.has(warn,
                       "Lifecycle registration failed for beta: registry closed (continuing with "
                       "capability registration)"));

  // A handler state without a lifecycle registration behaves the same.
  handlers_.lifecycle_register = nullptr;
  // An empty std::function throws when called, so a normal answer here shows that the handler
  // tests for it first.
  EXPECT_EQ(announced(R"({"vantle":"beta","socket":"/s"})").at("vantle"), "beta");
}

}  // namespace
}  // namespace halvex::announce_handlers
