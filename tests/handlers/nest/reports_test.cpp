/*
 * Checks the two nest reports: health, which sorts vantles into six fixed domains by name, and
 * capabilities, which sorts registered translations into the same domains by prefix. The fixture
 * holds the handlers' state; tests fill it through add() or the translation registry, run a report
 * to its end and compare the JSON. States are written straight into the manager's map, so no
 * vantle needs a running process.
 */
#include "handlers/nest/nest_handlers.hpp"

#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace halvex::nest_handlers {
namespace {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;

// Test-side names for the lifecycle states, so that a table row can stay a plain value.
enum class Up { Active, Incubating, Degraded, Dead };

struct Vantle {
  std::string name;
  Up state;
};

class NestReports : public ::testing::Test {
 protected:
  // Registration leaves a vantle Incubating, so the wanted state is written over it afterwards.
  // The entry must exist by then, because at() throws for an unknown name, and the reference into
  // the map is used only inside the write callback.
  void add(const Vantle& vantle) {
    handlers_.lifecycle.register_vantle(vantle.name, "/tmp/" + vantle.name + ".sock", std::nullopt,
                                        std::nullopt);
    handlers_.lifecycle.vantles()->write([&](auto& map) {
      LifecycleState& state = map.at(vantle.name).state;
      switch (vantle.state) {
        case Up::Active:
          state = LifecycleState::Active{};
          break;
        case Up::Incubating:
          break;  // as registered
        case Up::Degraded:
          state = LifecycleState::Degraded{};
          break;
        case Up::Dead:
          state = LifecycleState::Dead{};
          break;
      }
    });
  }
  // Returned by value, since the answer it is taken from is a temporary. A handler error is not
  // expected here and is not checked for.
  bj::object health() {
    return test_support::run(io_, handle_nest_health(handlers_, nullptr)).value().as_object();
  }
  bj::object capabilities() {
    return test_support::run(io_, handle_nest_capabilities(handlers_, nullptr)).value().as_object();
  }

  // Shared by the calls of one test, so whatever was added stays until the member is replaced.
  NestHandlers handlers_;
  boost::asio::io_context io_;
};

TEST_F(NestReports, HealthWithoutVantles) {
  // A domain that nobody provides is still listed, with an empty provider array, so the report has
  // all six domains even when nothing is registered.
  const bj::object empty_domain{{"providers", bj::array{}}, {"status", "unavailable"}};
  EXPECT_EQ(health(), (bj::object{{"atomic", "nest"},
                                  {"domains",
                                   {{"security", empty_domain},
                                    {"discovery", empty_domain},
                                    {"storage", empty_domain},
                                    {"dag", empty_domain},
                                    {"ledger", empty_domain},
                                    {"attribution", empty_domain}}},
                                  {"domains_ok", 0},
                                  {"domains_total", 6},
                                  {"healthy", false},
                                  {"pipeline_ready", false},
                                  {"vantles_alive", 0}}));
}

// Which vantles a domain lists, by name and status; names compare after full Unicode
// lower-casing, whole name against whole keyword.
TEST_F(NestReports, HealthMatchesVantlesToDomains) {
  using Providers = std::map<std::string, std::string>;  // vantle -> status
  // A domain is "ok" with an active provider, "degraded" when it has providers but none is active,
  // and "unavailable" with none. A provider is "healthy" only when Active, so the Degraded vantle
  // "dag" shows as "unavailable". The alive count covers active vantles that a domain lists: in
  // the second case "ferrox-2" is active but matches no keyword, which leaves 1 and not 2.
  const struct {
    std::string label;
    std::vector<Vantle> vantles;
    std::map<std::string, std::string> statuses;  // domains not named: "unavailable"
    std::map<std::string, Providers> providers;   // domains not named: none
    int domains_ok;
    int alive;
  } cases[] = {
      {"five active, one incubating",
       {{"ferrox", Up::Active},
        {"lyrion", Up::Active},
        {"corlath", Up::Active},
        {"zelphin", Up::Active},
        {"turvex", Up::Active},
        {"quenmar", Up::Incubating}},
       {{"security", "ok"},
        {"discovery", "ok"},
        {"storage", "ok"},
        {"dag", "ok"},
        {"ledger", "ok"},
        {"attribution", "degraded"}},
       {{"security", {{"ferrox", "healthy"}}},
        {"discovery", {{"lyrion", "healthy"}}},
        {"storage", {{"corlath", "healthy"}}},
        {"dag", {{"zelphin", "healthy"}}},
        {"ledger", {{"turvex", "healthy"}}},
        {"attribution", {{"quenmar", "unavailable"}}}},
       5,
       5},
      {"case kept in the entry, whole names only",
       {{"Ferrox", Up::Active}, {"ferrox-2", Up::Active}, {"MESH", Up::Dead}},
       {{"security", "ok"}, {"discovery", "degraded"}},
       {{"security", {{"Ferrox", "healthy"}}}, {"discovery", {{"MESH", "unavailable"}}}},
       1,
       1},
      {"two providers of one domain, a keyword vantle alone",
       {{"ferrox", Up::Active}, {"security", Up::Active}, {"dag", Up::Degraded}},
       {{"security", "ok"}, {"dag", "degraded"}},
       {{"security", {{"ferrox", "healthy"}, {"security", "healthy"}}},
        {"dag", {{"dag", "unavailable"}}}},
       1,
       2},
      // The Kelvin sign lowers to "k"; a dotted capital I lowers to "i" and a combining dot.
      {"full Unicode lower-casing",
       {{"NETWOR\u212A", Up::Active}, {"LYR\u0130ON", Up::Active}, {"Crypto", Up::Active}},
       {{"security", "ok"}, {"discovery", "ok"}},
       {{"security", {{"Crypto", "healthy"}}}, {"discovery", {{"NETWOR\u212A", "healthy"}}}},
       2,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new set of handlers for each case, otherwise vantles of the case before would still be
    // listed and counted.
    handlers_ = NestHandlers{};
    for (const auto& vantle : c.vantles) add(vantle);
    const bj::object report = health();
    // Walks the handler's own domain list rather than the case's, so domains the case does not
    // name are checked too and must be empty and "unavailable".
    for (const auto& domain : nest_domains()) {
      const std::string name(domain.name);
      const bj::object& entry = report.at("domains").at(name).as_object();
      const std::string status =
          c.statuses.contains(name) ? c.statuses.at(name) : std::string("unavailable");
      EXPECT_EQ(entry.at("status"), status.c_str()) << name;
      // Collected into a map because the order of the providers within a domain is not part of the
      // check.
      Providers listed;
      for (const auto& provider : entry.at("providers").as_array()) {
        listed.emplace(provider.at("vantle").as_string(), provider.at("status").as_string());
      }
      EXPECT_EQ(listed, c.providers.contains(name) ? c.providers.at(name) : Providers{}) << name;
    }
    EXPECT_EQ(report.at("domains_ok"), c.domains_ok);
    EXPECT_EQ(report.at("vantles_alive"), c.alive);
    // Every case leaves at least one domain short of "ok". The first comes closest with 5 of 6,
    // and one degraded domain is enough to make both flags false.
    EXPECT_EQ(report.at("healthy"), false);
    EXPECT_EQ(report.at("pipeline_ready"), false);
  }
}

TEST_F(NestReports, HealthyWhenEveryDomainHasAnActiveProvider) {
  // One vantle for each domain, in the order security, discovery, storage, dag, ledger,
  // attribution.
  for (const char* name : {"x25519", "network", "permanence", "zelphin", "ledger", "attribution"}) {
    add({name, Up::Active});
  }
  // A second, dead provider of attribution. The domain stays "ok" through its active one, and the
  // alive count stays at 6.
  add({"quenmar", Up::Dead});
  const bj::object report = health();
  EXPECT_EQ(report.at("healthy"), true);
  EXPECT_EQ(report.at("pipeline_ready"), true);
  EXPECT_EQ(report.at("domains_ok"), 6);
  EXPECT_EQ(report.at("vantles_alive"), 6);
}

// Shows the empty report first, then fills the registry and asks again. A semantic belongs to a
// prefix when it equals it or continues it after a dot: "crypto" and "crypto.hmac" match, while
// "cryptography.x" and "cryptox" belong to no domain.
TEST_F(NestReports, CapabilitiesGroupTranslationsByPrefix) {
  EXPECT_EQ(capabilities(), (bj::object{{"atomic", "nest"},
                                        {"domains",
                                         {{"security", bj::array{}},
                                          {"discovery", bj::array{}},
                                          {"storage", bj::array{}},
                                          {"dag", bj::array{}},
                                          {"ledger", bj::array{}},
                                          {"attribution", bj::array{}}}},
                                        {"total_translations", 0}}));

  handlers_.translations->write([](capability_translation::TranslationRegistry& registry) {
    for (const char* semantic :
         {"beacon.generate", "security.audit", "crypto.hmac", "crypto", "cryptography.x", "cryptox",
          "dag.put", "spine.create", "provenance.record"}) {
      registry.register_translation(semantic, "p", std::string(semantic) + "_m", "/s", std::nullopt,
                                    false);
    }
    // The only entry registered with true as its last argument and with a method unlike its
    // semantic, so the full row compared at the end cannot be mistaken for another.
    registry.register_translation("crypto.encrypt", "ferrox", "crypto.chacha20_poly1305_encrypt",
                                  "/f", std::nullopt, true);
  });
  const bj::object report = capabilities();
  // Reduces a domain's rows to their semantic names, in the order of the report.
  const auto semantics = [&](std::string_view domain) {
    std::vector<std::string> out;
    for (const auto& row : report.at("domains").at(domain).as_array()) {
      out.emplace_back(row.at("semantic").as_string());
    }
    return out;
  };
  // The rows of the first prefix come first; within one prefix the order is the registry's.
  auto security = semantics("security");
  ASSERT_EQ(security.size(), 5u);
  // Sorts only the three crypto rows, whose order is open. The last two stay where they were,
  // which proves the order of prefixes: "security.audit" precedes "beacon.generate" although it
  // was registered after it.
  std::sort(security.begin(), security.begin() + 3);
  EXPECT_EQ(security, (std::vector<std::string>{"crypto", "crypto.encrypt", "crypto.hmac",
                                                "security.audit", "beacon.generate"}));
  EXPECT_EQ(semantics("discovery"), std::vector<std::string>{});
  EXPECT_EQ(semantics("dag"), std::vector<std::string>{"dag.put"});
  EXPECT_EQ(semantics("ledger"), std::vector<std::string>{"spine.create"});
  EXPECT_EQ(semantics("attribution"), std::vector<std::string>{"provenance.record"});
  // Ten translations are registered but eight counted: 5 for security and 1 each for dag, ledger
  // and attribution. The two that fit no domain are left out of the total.
  EXPECT_EQ(report.at("total_translations"), 8);
  for (const auto& row : report.at("domains").at("security").as_array()) {
    // The position of this row among the crypto rows is open, so it is found by name.
    if (row.at("semantic") != "crypto.encrypt") continue;
    EXPECT_EQ(row, (bj::object{{"kavrel", true},
                               {"method", "crypto.chacha20_poly1305_encrypt"},
                               {"provider", "ferrox"},
                               {"semantic", "crypto.encrypt"}}));
  }
}

}  // namespace
}  // namespace halvex::nest_handlers
