/*
 * Builds two JSON reports over one fixed table of six domains. The health report matches the names
 * of the managed vantles against a domain's keywords and grades the domain by whether a match
 * exists and is active. The capabilities report turns a domain's prefixes into registry lookups
 * instead and lists what they find. The two share the table but no other state.
 */
#include "base/unicode_case.hpp"
#include "handlers/nest/nest_handlers.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace halvex::nest_handlers {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

using namespace std::string_view_literals;

// Keywords are compared with the whole lowered vantle name, so they must be lower case here:
// "Ferrox" serves security, while "ferrox-2" serves nothing. No keyword stands in two domains,
// which lets vantles_alive count a vantle at most once.
constexpr std::array kSecurityKeywords = {"ferrox"sv, "crypto"sv,  "security"sv,
                                          "beacon"sv, "ed25519"sv, "x25519"sv};
// A prefix needs its closing dot, since nest_domain_rows cuts the last character without looking
// at it.
constexpr std::array kSecurityPrefixes = {"crypto."sv, "security."sv, "beacon."sv};
constexpr std::array kDiscoveryKeywords = {"lyrion"sv, "network"sv, "mesh"sv};
constexpr std::array kDiscoveryPrefixes = {"discovery."sv, "relay."sv, "network."sv};
constexpr std::array kStorageKeywords = {"corlath"sv, "permanence"sv, "storage"sv};
constexpr std::array kStoragePrefixes = {"storage."sv, "content."sv};
constexpr std::array kDagKeywords = {"zelphin"sv, "dag"sv};
constexpr std::array kDagPrefixes = {"dag."sv};
constexpr std::array kLedgerKeywords = {"turvex"sv, "ledger"sv};
constexpr std::array kLedgerPrefixes = {"spine."sv, "anchor."sv, "ledger."sv};
constexpr std::array kAttributionKeywords = {"quenmar"sv, "attribution"sv};
constexpr std::array kAttributionPrefixes = {"braid."sv, "provenance."sv, "attribution."sv};

// The order here is the order of the domains in both replies, as JSON objects keep insertion
// order. The spans point into the arrays above, which last for the whole program.
constexpr std::array kDomains = {
    NestDomain{"security", kSecurityKeywords, kSecurityPrefixes},
    NestDomain{"discovery", kDiscoveryKeywords, kDiscoveryPrefixes},
    NestDomain{"storage", kStorageKeywords, kStoragePrefixes},
    NestDomain{"dag", kDagKeywords, kDagPrefixes},
    NestDomain{"ledger", kLedgerKeywords, kLedgerPrefixes},
    NestDomain{"attribution", kAttributionKeywords, kAttributionPrefixes},
};

}  // namespace

std::span<const NestDomain> nest_domains() { return kDomains; }

bj::object nest_translation_row(const capability_translation::CapabilityTranslation& entry) {
  return bj::object{{"kavrel", entry.kavrel},
                    {"method", entry.method},
                    {"provider", entry.provider},
                    {"semantic", entry.semantic}};
}

bj::array nest_domain_rows(std::span<const std::string_view> prefixes,
                           const capability_translation::TranslationRegistry& registry) {
  bj::array rows;
  for (const std::string_view prefix : prefixes) {
    // "crypto." becomes "crypto", the form in which the registry is asked.
    const std::string_view domain = prefix.substr(0, prefix.size() - 1);
    for (const auto* entry : registry.methods_for_domain(domain)) {
      rows.emplace_back(nest_translation_row(*entry));
    }
  }
  return rows;
}

asio::awaitable<base::Result<bj::value>> handle_nest_health(const NestHandlers& handlers,
                                                            bj::value) {
  const auto vantles = handlers.lifecycle.list_vantles();
  // Names compare without regard to case, so each is lowered once.
  std::vector<std::string> lowered;
  lowered.reserve(vantles.size());
  for (const auto& vantle : vantles) lowered.push_back(base::to_lower_full(vantle.name));

  bool healthy = true;
  std::uint64_t domains_ok = 0;
  std::uint64_t vantles_alive = 0;
  bj::object domains;
  for (const NestDomain& domain : kDomains) {
    bj::array providers;
    bool active = false;
    for (std::size_t i = 0; i < vantles.size(); ++i) {
      if (std::ranges::find(domain.keywords, lowered[i]) == domain.keywords.end()) continue;
      const bool up = vantles[i].state.is<lifecycle_manager::LifecycleState::Active>();
      if (up) {
        active = true;
        ++vantles_alive;
      }
      providers.emplace_back(
          bj::object{{"status", up ? "healthy" : "unavailable"}, {"vantle", vantles[i].name}});
    }
    std::string_view status = "ok";
    // No match at all gives "unavailable", matches without an active one give "degraded", and one
    // active match is enough for "ok" whatever state the others are in.
    if (providers.empty()) {
      status = "unavailable";
      healthy = false;
    } else if (active) {
      ++domains_ok;
    } else {
      status = "degraded";
      healthy = false;
    }
    domains.emplace(domain.name,
                    bj::object{{"providers", std::move(providers)}, {"status", status}});
  }
  // healthy and pipeline_ready agree: both hold just when all six domains are ok. With five ok and
  // one degraded, domains_ok is 5 and both are false.
  co_return bj::object{{"atomic", "nest"},
                       {"domains", std::move(domains)},
                       {"domains_ok", domains_ok},
                       {"domains_total", kDomains.size()},
                       {"healthy", healthy},
                       {"pipeline_ready", domains_ok == kDomains.size()},
                       {"vantles_alive", vantles_alive}};
}

asio::awaitable<base::Result<bj::value>> handle_nest_capabilities(const NestHandlers& handlers,
                                                                  bj::value) {
  bj::object domains;
  std::uint64_t total = 0;
  // The rows are built inside the callback, while the registry is at hand; they hold JSON values
  // of their own, so nothing refers to its entries afterwards.
  handlers.translations->read([&](const capability_translation::TranslationRegistry& registry) {
    for (const NestDomain& domain : kDomains) {
      bj::array rows = nest_domain_rows(domain.prefixes, registry);
      // Counted before the move below empties rows.
      total += rows.size();
      domains.emplace(domain.name, std::move(rows));
    }
  });
  co_return bj::object{
      {"atomic", "nest"}, {"domains", std::move(domains)}, {"total_translations", total}};
}

}  // namespace halvex::nest_handlers
