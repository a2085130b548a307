/*
 * Turns a capability name into the vantles that provide it and one endpoint to call.
 * begin_discovery reads the registry without awaiting and hands back either a finished result or
 * an unstarted continuation, which tries the further sources in turn. These steps share the
 * router's capability map, read inside with_capabilities callbacks that copy entries out before
 * anything is awaited. The rescan adds to that map, which is why the exact lookup is repeated
 * after it and before the looser searches. The prefix and category searches both end in
 * candidates_result, which lists all candidates and points calls at the chosen one.
 */
#include "routing/neural_router/discovery.hpp"

#include "base/debug_form.hpp"
#include "base/json/list_budget.hpp"
#include "base/json_string.hpp"
#include "base/log_compiled.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/utc_time.hpp"
#include "core/ipc/reply_bound.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "core/socket_discovery/capability_probe.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "routing/neural_router/discovery_composite.hpp"
#include "routing/neural_router/learned_selection.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/vantle_lookup.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvex::neural_router {
namespace {

struct CategoryRow {
  std::string_view category;
  std::array<std::string_view, 6> names;  // unused slots stay empty
  // Lookups stop at this count, so the empty slots behind it are never compared with a name. A row
  // that gains a name needs its count raised too, or the new name is not found.
  std::size_t count;
};

constexpr std::array<CategoryRow, 6> kCategories = {{
    {"ai", {"ai", "ai.routing", "ai.coordination", "ai.text_generation"}, 4},
    {"math", {"rng", "math", "stats", "noise", "tensor", "activation"}, 6},
    {"shader", {"wgsl", "spirv", "shader"}, 3},
    {"security", {"crypto", "security", "encryption", "crypto_sign", "crypto.sign"}, 5},
    {"compute", {"compute", "workload", "orchestration"}, 3},
    {"discovery", {"discovery"}, 1},
}};

// The registered capability names in the registry's iteration order, as ["a", "b"]. The names
// are a hint in an error reply, and the reply has a bound (core::ipc::reply_list_room): past it
// the list ends with how many were left out, ["a", "b"] and 1234 more. Each name counts as long
// as it is written in the reply, as JSON text; `asked`, the name the message is about, takes its
// room first.
std::string registered_names_text(const CapabilityMap& map, std::string_view asked) {
  const std::size_t room = core::ipc::reply_list_room();
  // Sizes are unsigned: with room for 100 bytes and a name of 130, the plain difference would wrap
  // to a huge budget, so it is held at 0 instead.
  json::ListBudget budget(room > asked.size() ? room - asked.size() : 0);
  json::ListCut cut(budget);
  std::string out = "[";
  std::string quoted;
  std::string written;
  std::size_t listed = 0;
  for (const auto& [name, providers] : map) {
    quoted.clear();
    if (listed > 0) quoted.append(", ");
    base::append_debug_quoted(quoted, name);
    written.clear();
    base::append_json_string(written, quoted);
    // The outer quotes that JSON adds belong to the whole message, not to one name, hence the 2
    // taken off. For a first name ai, the quoted form takes 4 bytes and its JSON text 8, with both
    // inner quotes escaped, so 6 are charged. A later name of that length also pays 2 for its
    // comma and space.
    if (!cut.keep(written.size() - 2)) {
      // Passes the number of names after the refused one: with 10 in the map and 3 listed, 10 - 3
      // - 1 = 6.
      cut.leave_out(map.size() - listed - 1);
      break;
    }
    out.append(quoted);
    ++listed;
  }
  out.push_back(']');
  if (cut.omitted() > 0) fmt::format_to(std::back_inserter(out), " and {} more", cut.omitted());
  return out;
}

// One record per candidate, each standing for `listed_as`; calls go to the chosen candidate. The
// candidates from position `present` on are those whose socket is gone.
DiscoveryResult candidates_result(const std::vector<types::RegisteredCapability>& candidates,
                                  std::size_t chosen, std::size_t present,
                                  std::string_view listed_as, std::string capability) {
  DiscoveryResult result;
  result.vantles.reserve(candidates.size());
  const base::UtcTime now = base::now_utc();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    result.vantles.push_back(vantle_record(candidates[i], std::string(listed_as), now));
    // The loop keeps the candidates' order, so i is the same position that chosen and present
    // refer to. With 3 candidates and present = 2, the first two are marked healthy and the third
    // is not.
    result.vantles.back().healthy = i < present;
  }
  result.primary_endpoint = candidates[chosen].endpoint;
  result.capability = base::SharedText(std::move(capability));
  return result;
}

bool is_tower_name(std::string_view capability) {
  return capability == "secure_http" || capability == "http.request" || capability == "http.get" ||
         capability == "http.post";
}

}  // namespace

std::optional<std::string_view> category_for_capability(std::string_view capability) {
  for (const auto& row : kCategories) {
    for (std::size_t i = 0; i < row.count; ++i) {
      if (row.names[i] == capability) return row.category;
    }
  }
  return std::nullopt;
}

namespace {

// What discover_capability does once the registry gave no answer at once: the learned choice
// among several providers, or the further sources in their order.
boost::asio::awaitable<base::Result<DiscoveryResult>> continue_discovery(NeuralRouter& router,
                                                                         std::string capability,
                                                                         RegistryLookup first) {
  const auto log = base::module_logger(base::log_targets::kNeuralRouterDiscovery);
  if (!first.several.empty()) {
    std::string asked = capability;
    co_return co_await choose_in_registry(router, std::move(asked), std::move(first.several));
  }

  // Only a rescan that registered something makes a second registry lookup worthwhile. On 0, which
  // is also what later calls get, the search goes straight on to prefixes.
  if (co_await lazy_rescan(router) > 0) {
    std::string asked = capability;
    if (auto found = co_await discover_from_registry(router, std::move(asked))) {
      co_return std::move(*found);
    }
  }

  {
    std::string asked = capability;
    if (auto found = co_await discover_by_prefix(router, std::move(asked))) {
      co_return std::move(*found);
    }
  }

  log->warn("   ⚠️  Capability not in registry, trying capability category discovery");

  if (is_tower_name(capability)) co_return co_await discover_tower_atomic(router);
  if (capability == "secure_storage") co_return co_await discover_nest_atomic(router);
  if (capability == "secure_compute") co_return co_await discover_node_atomic(router);
  if (category_for_capability(capability)) {
    // A category name never falls through to the domain table, even when nothing provides it.
    co_return co_await discover_by_category(router, std::move(capability));
  }

  auto vantle_name = core::socket_discovery::vantle_for_capability(capability);
  if (!vantle_name) {
    std::string message = router.with_capabilities([&](const CapabilityMap& map) {
      return fmt::format("Capability '{}' not registered. Available: {}", capability,
                         registered_names_text(map, capability));
    });
    co_return base::ErrorChain::because(std::move(message));
  }

  log->info("   ⚠️  Using domain fallback: '{}' → '{}'", capability, *vantle_name);
  auto found = co_await discover_vantle_by_name(router, std::move(*vantle_name));
  if (!found) co_return std::move(found).error();
  DiscoveryResult result;
  // The endpoint is copied before the record is moved into the list; the other way round it would
  // be read from a moved-from object.
  result.primary_endpoint = found->endpoint;
  result.vantles.push_back(std::move(*found));
  result.capability = base::SharedText(std::move(capability));
  co_return result;
}

}  // namespace

std::variant<DiscoveryResult, DiscoveryRest> begin_discovery(NeuralRouter& router,
                                                             std::string capability) {
  base::log_compiled(*base::module_logger(base::log_targets::kNeuralRouterDiscovery),
                     spdlog::level::info, FMT_COMPILE("🔍 Discovering capability: {}"), capability);
  // The registry nearly always answers, and is read at once: the rest of the discovery, and its
  // larger frame, is awaited only when it does not.
  RegistryLookup first = look_up_registry(router, capability);
  if (first.found) return std::move(*first.found);
  // Nothing of the rest runs until the awaitable is awaited. It owns the name and the first
  // lookup, which are passed by value, but only refers to the router, which must therefore outlive
  // it.
  return continue_discovery(router, std::move(capability), std::move(first));
}

boost::asio::awaitable<base::Result<DiscoveryResult>> discover_capability(NeuralRouter& router,
                                                                          std::string capability) {
  auto begun = begin_discovery(router, std::move(capability));
  if (auto* found = std::get_if<DiscoveryResult>(&begun)) co_return std::move(*found);
  co_return co_await std::get<DiscoveryRest>(std::move(begun));
}

boost::asio::awaitable<std::size_t> lazy_rescan(NeuralRouter& router) {
  // The mark is set before the first await, so a second miss that arrives while the probes are
  // still running does not start a scan of its own; it gets 0 and goes on without waiting for this
  // one.
  if (!router.mark_lazy_rescan_done()) co_return 0;

  const auto log = base::module_logger(base::log_targets::kNeuralRouterRegistry);
  log->info("🔄 Lazy rescan: capability miss triggered socket re-discovery");

  const std::vector<std::filesystem::path> directories = host::socket_dir_candidates();

  std::size_t count = 0;
  // A socket reached under several names is probed once.
  host::SocketScan scan;
  for (const auto& directory : directories) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(directory, ec);
    // A directory that is missing or unreadable is skipped. The error_code overloads report such
    // failures without throwing, so the remaining directories are still scanned.
    if (ec) continue;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
      if (ec) break;
      const std::string file_name = entries->path().filename().native();
      const std::optional<std::string> vantle = host::vantle_of_socket_file(file_name);
      if (!vantle) continue;
      const std::filesystem::path socket_path = directory / file_name;
      if (!scan.may_be_vantle(socket_path)) continue;

      // The probe takes a text form of the path. The registrations below use the native bytes
      // instead, so the stored endpoint is the path exactly as the directory gave it.
      std::string probe_path = base::utf8_lossy(socket_path.native());
      const std::vector<std::string> capabilities =
          co_await core::socket_discovery::probe_capabilities(std::move(probe_path));
      if (capabilities.empty()) {
        log->debug("   {} — no capabilities during lazy rescan", *vantle);
        continue;
      }
      std::vector<types::CapabilityRegistration> registrations;
      registrations.reserve(capabilities.size());
      for (const auto& capability : capabilities) {
        registrations.push_back(
            {capability, *vantle, types::UnixSocket{socket_path.native()}, "lazy-rescan"});
      }
      co_await router.register_capabilities(std::move(registrations));
      log->info("   🔍 Lazy rescan discovered {} — {} capabilities", *vantle, capabilities.size());
      count += capabilities.size();
    }
  }

  if (count > 0) log->info("✅ Lazy rescan registered {} new capabilities", count);
  co_return count;
}

boost::asio::awaitable<std::optional<DiscoveryResult>> discover_by_prefix(NeuralRouter& router,
                                                                          std::string capability) {
  // The dot keeps the match to whole name parts: asked for "crypto", the scan takes "crypto.sign"
  // but not "crypto_sign", nor "crypto" itself.
  const std::string prefix = capability + ".";
  std::vector<types::RegisteredCapability> candidates =
      router.with_capabilities([&](const CapabilityMap& map) {
        std::vector<types::RegisteredCapability> kept;
        std::unordered_set<std::string_view> seen;
        for (const auto& [name, providers] : map) {
          if (!name.starts_with(prefix)) continue;
          for (const auto& entry : providers) {
            // A vantle registered under several matching names is kept once, with the first entry
            // met in map order. The set holds views of names owned by the map, so it must not
            // outlive the callback.
            if (seen.insert(entry.vantle_name.view()).second) kept.push_back(entry);
          }
        }
        return kept;
      });
  if (candidates.empty()) co_return std::nullopt;

  // Puts the candidates whose socket is there in front and returns how many they are. This has to
  // come before the choice, since both the span and the healthy marks go by position.
  const std::size_t present = present_first(candidates);
  std::string asked = capability;
  // The span starts at the first candidate, so an index chosen within it is valid for the full
  // list too. With 5 candidates and 3 present, the choice is among positions 0 to 2.
  const std::span<const types::RegisteredCapability> choosable(
      candidates.data(), choice_among(candidates.size(), present));
  const std::size_t chosen = co_await select_learned(router, std::move(asked), choosable);
  base::module_logger(base::log_targets::kNeuralRouterDiscoveryRegistry)
      ->info("   ✅ Prefix match: '{}' → {} (via '{}*' scan)", capability,
             candidates[chosen].vantle_name.view(), prefix);
  co_return candidates_result(candidates, chosen, present, capability, capability);
}

boost::asio::awaitable<base::Result<DiscoveryResult>> discover_by_category(NeuralRouter& router,
                                                                           std::string capability) {
  const auto log = base::module_logger(base::log_targets::kNeuralRouterDiscoveryRegistry);
  // Callers pass names of the category table; any other name is its own category.
  const std::string category(category_for_capability(capability).value_or(capability));
  log->debug("   Mapping capability '{}' to category '{}'", capability, category);

  const std::string dotted = category + ".";
  std::string missing_message;
  std::vector<types::RegisteredCapability> candidates =
      router.with_capabilities([&](const CapabilityMap& map) {
        std::vector<types::RegisteredCapability> found;
        for (const auto& [name, providers] : map) {
          // The search goes by the category's name, not the one asked for: "rng" maps to "math",
          // so entries under "math" and under names such as "math.stats" are taken.
          if (name != category && !name.starts_with(dotted)) continue;
          // Entries are not reduced to one per vantle: a vantle registered under both "math" and
          // "math.stats" is listed twice here, where the prefix search would list it once.
          found.insert(found.end(), providers.begin(), providers.end());
        }
        if (found.empty()) {
          missing_message =
              fmt::format("No vantles found providing '{}' capability. Available capabilities: {}",
                          category, registered_names_text(map, category));
        }
        return found;
      });
  if (candidates.empty()) co_return base::ErrorChain::because(std::move(missing_message));

  const std::size_t present = present_first(candidates);
  std::string asked = capability;
  const std::span<const types::RegisteredCapability> choosable(
      candidates.data(), choice_among(candidates.size(), present));
  const std::size_t chosen = co_await select_learned(router, std::move(asked), choosable);
  log->info("   ✅ Found vantle via capability category: {} → {} (provides {})", capability,
            candidates[chosen].vantle_name.view(), category);
  // The records are listed under the category while the result carries the name that was asked
  // for. The category is a string of its own, so moving the capability does not disturb it.
  co_return candidates_result(candidates, chosen, present, category, std::move(capability));
}

}  // namespace halvex::neural_router
