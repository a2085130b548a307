#include "routing/neural_router/registry_bound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace halvex::neural_router {

std::optional<std::string> registry_bound_refusal(const NeuralRouter& router,
                                                  std::string_view vantle,
                                                  const std::vector<std::string>& capabilities) {
  return router.with_capabilities([&](const CapabilityMap& map) -> std::optional<std::string> {
    std::size_t registered = 0;
    for (const auto& [name, providers] : map) registered += providers.size();
    // A name repeated in the request is looked up once: its providers are read once at most.
    std::unordered_set<std::string_view> named;
    std::unordered_set<std::string_view> fresh;
    for (const auto& capability : capabilities) {
      if (!named.insert(capability).second) continue;
      const auto found = map.find(capability);
      const bool known =
          found != map.end() &&
          std::any_of(found->second.begin(), found->second.end(),
                      [&](const auto& entry) { return entry.vantle_name.view() == vantle; });
      if (!known) fresh.insert(capability);
    }
    if (fresh.empty() || registered + fresh.size() <= kMaxCapabilityRegistrations) {
      return std::nullopt;
    }
    // A batch may overflow a registry that still has room: "full" only when it has none.
    if (registered < kMaxCapabilityRegistrations) {
      return fmt::format(
          "Capability registry would be over its bound of {} ({} registrations, {} new); {} new "
          "registration(s) refused",
          kMaxCapabilityRegistrations, registered, fresh.size(), fresh.size());
    }
    return fmt::format(
        "Capability registry is full ({} registrations, at most {}); {} new registration(s) "
        "refused",
        registered, kMaxCapabilityRegistrations, fresh.size());
  });
}

}  // namespace halvex::neural_router
