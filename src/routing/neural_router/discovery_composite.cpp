/*
 * Assembles providers for requests that need more than one vantle. discover_with_fallback_mapping
 * finds one provider for a plain capability, first in the registry, then through the domain table.
 * The composites call it once per part, one after another, and stop at the first part that fails.
 * The Tower combines security and discovery; Nest and Node run the Tower first, then append a
 * storage or compute provider and send calls there instead. No state is kept here between calls.
 */
#include "routing/neural_router/discovery_composite.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "routing/neural_router/learned_selection.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/vantle_lookup.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>
#include <vector>

namespace halvex::neural_router {
namespace {

// The two composites that add a third provider to the Tower.
struct AtomicRow {
  std::string_view start_line;
  std::string_view third_capability;
  std::string_view error_context;
  std::string_view name;  // for the closing line "   ✅ {name} Atomic discovered: ..."
  // The name the result answers for, which differs from third_capability: Nest looks up "storage"
  // but reports "secure_storage".
  std::string_view capability;
  AtomicType atomic_type;
};

constexpr AtomicRow kNest{"   Discovering Nest Atomic (Tower + storage capability)",
                          "storage",
                          "Nest Atomic requires a vantle with 'storage' capability",
                          "Nest",
                          "secure_storage",
                          AtomicType::Nest};
constexpr AtomicRow kNode{"   Discovering Node Atomic (Tower + compute capability)",
                          "compute",
                          "Node Atomic requires a vantle with 'compute' capability",
                          "Node",
                          "secure_compute",
                          AtomicType::Node};

// The row is held by reference across awaits, so it must outlive the coroutine; kNest and kNode
// do, being constants at namespace scope.
boost::asio::awaitable<base::Result<DiscoveryResult>> discover_tower_plus(NeuralRouter& router,
                                                                          const AtomicRow& row) {
  const auto log = base::module_logger(base::log_targets::kNeuralRouterDiscoveryComposite);
  log->debug("{}", row.start_line);

  auto tower = co_await discover_tower_atomic(router);
  if (!tower) co_return std::move(tower).error();

  std::string third_capability(row.third_capability);
  auto third = co_await discover_with_fallback_mapping(router, std::move(third_capability));
  if (!third) co_return std::move(third).error().context(std::string(row.error_context));

  DiscoveryResult result;
  result.vantles = std::move(tower->vantles);
  // Takes the place of the Tower's own choice, the discovery vantle: calls go to the third
  // provider, whose endpoint is copied before its record is moved. The list ends up as security,
  // discovery, third.
  result.primary_endpoint = third->endpoint;
  result.vantles.push_back(std::move(*third));
  log->info("   ✅ {} Atomic discovered: Tower + {} ({})", row.name,
            result.vantles.back().name.view(), row.third_capability);
  result.capability = base::SharedText(row.capability);
  result.atomic_type = row.atomic_type;
  co_return result;
}

}  // namespace

boost::asio::awaitable<base::Result<DiscoveredVantle>> discover_with_fallback_mapping(
    NeuralRouter& router, std::string capability) {
  const auto log = base::module_logger(base::log_targets::kNeuralRouterDiscoveryComposite);
  // Only the exact name counts here. The entries are copied out because the choice below awaits,
  // and the map is not held across that.
  std::vector<types::RegisteredCapability> entries =
      router.with_capabilities([&](const CapabilityMap& map) {
        const auto found = map.find(capability);
        return found == map.end() ? std::vector<types::RegisteredCapability>{} : found->second;
      });

  if (!entries.empty()) {
    const std::size_t present = present_first(entries);
    std::string asked = capability;
    const std::span<const types::RegisteredCapability> choosable(
        entries.data(), choice_among(entries.size(), present));
    const std::size_t chosen = co_await select_learned(router, std::move(asked), choosable);
    const auto& entry = entries[chosen];
    log->debug("   📖 Registry hit: {} provides '{}'", entry.vantle_name.view(), capability);
    DiscoveredVantle found = vantle_record(entry, std::move(capability), base::now_utc());
    // The choice falls outside the present ones only when no socket was there, for example present
    // = 0 and chosen = 0; the record is then returned as not healthy rather than dropped.
    found.healthy = chosen < present;
    co_return found;
  }

  // Reached only when the registry has no entry under the name. Entries whose sockets are all gone
  // are still answered above and do not lead here.
  auto vantle_name = core::socket_discovery::vantle_for_capability(capability);
  if (!vantle_name) {
    co_return base::ErrorChain::because(fmt::format(
        "No vantle found for capability '{}'. Register a provider or check the capability name.",
        capability));
  }
  log->debug("   ⚠️  Registry miss: using fallback mapping {} → {}", capability,
             *vantle_name);
  co_return co_await discover_vantle_by_name(router, std::move(*vantle_name));
}

boost::asio::awaitable<base::Result<DiscoveryResult>> discover_tower_atomic(NeuralRouter& router) {
  const auto log = base::module_logger(base::log_targets::kNeuralRouterDiscoveryComposite);
  log->debug("   Discovering Roduv Ozuvuz (security + discovery capabilities)");

  std::string security_capability = "security";
  auto security = co_await discover_with_fallback_mapping(router, std::move(security_capability));
  // The context says which part was missing, and discovery is not looked up at all once security
  // has failed.
  if (!security) {
    co_return std::move(security).error().context(
        "Roduv Ozuvuz requires a vantle with 'security' capability");
  }
  std::string discovery_capability = "discovery";
  auto discovery = co_await discover_with_fallback_mapping(router, std::move(discovery_capability));
  if (!discovery) {
    co_return std::move(discovery).error().context(
        "Roduv Ozuvuz requires a vantle with 'discovery' capability");
  }

  log->info("   ✅ Roduv Ozuvuz discovered: {} (security) + {} (discovery)", security->name.view(),
            discovery->name.view());
  DiscoveryResult result;
  result.capability = base::SharedText("secure_http");
  // Copied before the record is moved into the list below. Calls of this composite go to the
  // discovery vantle, although the security vantle is listed first.
  result.primary_endpoint = discovery->endpoint;
  result.vantles.push_back(std::move(*security));
  result.vantles.push_back(std::move(*discovery));
  result.atomic_type = AtomicType::Tower;
  co_return result;
}

boost::asio::awaitable<base::Result<DiscoveryResult>> discover_nest_atomic(NeuralRouter& router) {
  co_return co_await discover_tower_plus(router, kNest);
}

boost::asio::awaitable<base::Result<DiscoveryResult>> discover_node_atomic(NeuralRouter& router) {
  co_return co_await discover_tower_plus(router, kNode);
}

}  // namespace halvex::neural_router
