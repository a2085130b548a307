#pragma once

// Which vantle normally serves a capability: a built-in table of domain keywords per provider
// vantle, and a process-wide map of registrations made while halvex runs, which take precedence.
// A capability is "domain.operation" or a bare domain; its domain is the text before the first
// ".". Names are compared exactly and case-sensitively.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::socket_discovery {

// One row of the built-in table: a provider vantle and the domain keywords it serves.
struct CapabilityDomain {
  std::string_view provider;
  std::vector<std::string_view> domains;
};

// The built-in table, in lookup order.
const std::vector<CapabilityDomain>& default_capability_domains();

// The provider vantle of a capability or domain: a registration of the whole capability, then
// of its domain, then the built-in table's row for the capability (a bare domain), then for its
// domain; none when nothing matches.
std::optional<std::string> vantle_for_capability(std::string_view capability);

// Names (capabilities and domains) the run-time registrations hold: two per registration at the
// capability registry's bound. Past it the name registered least recently is forgotten.
inline constexpr std::size_t kMaxCapabilityDomains = 200'000;

// Records that `vantle` provides `capability` (the latest registration of a capability wins)
// and, for "domain.operation", its domain unless the domain was registered before (the first
// registration of a domain wins). Empty texts change nothing.
void register_capability_domain(std::string_view capability, std::string_view vantle);

// The seven core vantles: ferrox, lyrion, grubwick, kestrum, ombrel, corlath, vimble.
std::vector<std::string> core_vantle_names();

namespace capability_domains_testing {
// Forgets every run-time registration, so that tests sharing a process start clean.
void clear_registrations();
// The names the run-time registrations hold now.
std::size_t registration_count();
}  // namespace capability_domains_testing

}  // namespace halvex::core::socket_discovery
