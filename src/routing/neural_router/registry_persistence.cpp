#include "routing/neural_router/registry_persistence.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/read.hpp"
#include "base/kept_file.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/vantle_lookup.hpp"
#include "types/registry_records.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvex::neural_router {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> registry_persistence_logger() {
  return base::module_logger(base::log_targets::kNeuralRouterRegistry);
}

// Names in the order first met, each once.
class OrderedNames {
 public:
  bool add(const std::string& name) {
    if (!seen_.insert(name).second) return false;
    order_.push_back(name);
    return true;
  }
  const std::vector<std::string>& items() const { return order_; }
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> order_;
};

// The endpoint of the first registration of each vantle, walking the map and each list in order,
// as the registry is now. One pass over the registry serves every vantle asked about until the
// registry changes, instead of one pass per vantle.
class FirstEndpoints {
 public:
  std::optional<types::TransportEndpoint> of(const NeuralRouter& router,
                                             const std::string& vantle) {
    auto current = router.capabilities_snapshot();
    if (current != seen_) {
      first_.clear();
      for (const auto& [capability, list] : *current) {
        for (const auto& entry : list) first_.try_emplace(entry.vantle_name.view(), &entry);
      }
      seen_ = std::move(current);
    }
    const auto found = first_.find(vantle);
    if (found == first_.end()) return std::nullopt;
    return found->second->endpoint;
  }

 private:
  std::shared_ptr<const CapabilityMap> seen_;  // keeps the entries below alive
  std::unordered_map<std::string_view, const types::RegisteredCapability*> first_;
};

// Removes every registration of the `vantles` and every capability left without providers, in
// one change of the registry; how many registrations of each were removed.
std::unordered_map<std::string, std::size_t> unregister_vantles(
    NeuralRouter& router, const std::vector<std::string>& vantles) {
  std::unordered_map<std::string, std::size_t> removed;
  for (const auto& name : vantles) removed.try_emplace(name, 0);
  if (removed.empty()) return removed;
  router.update_capabilities([&](CapabilityMap& map) {
    for (auto it = map.begin(); it != map.end();) {
      std::erase_if(it->second, [&](const types::RegisteredCapability& entry) {
        const auto found = removed.find(entry.vantle_name.str());
        if (found == removed.end()) return false;
        ++found->second;
        return true;
      });
      it = it->second.empty() ? map.erase(it) : std::next(it);
    }
  });
  return removed;
}

// The compact JSON array of every registration in the order the entries first came, whatever
// the order of the table: a restart registers them in that order again, so that a name's first
// registrant (the capability-domain table gives it the domain) stays the first.
boost::system::result<std::string, types::RegistryWriteError> registry_text(
    const CapabilityMap& map) {
  std::vector<const types::RegisteredCapability*> entries;
  for (const auto& [capability, list] : map) {
    // The gate's own registrations are made anew at every start, at the socket it binds then.
    for (const auto& entry : list) {
      if (!entry.own) entries.push_back(&entry);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->registered_order < b->registered_order; });
  std::string out = "[";
  for (const types::RegisteredCapability* entry : entries) {
    auto part = types::write_registry(std::span(entry, 1));
    if (!part) return part.error();
    // Each part is a whole array; its element joins the one array written.
    if (out.size() > 1) out.push_back(',');
    out.append(*part, 1, part->size() - 2);
  }
  out.push_back(']');
  return {boost::system::in_place_value, std::move(out)};
}

base::KeptFile registry_file(const fs::path& dir, std::size_t cap) {
  return {dir / kCapabilityRegistryFile, cap, "Persisted capability registry"};
}

// The file's text, on the blocking pool; none when there is none or it cannot be read back (then
// it is set aside). Others of the socket group may write the socket directory: a FIFO or a device
// there is refused at once, and so is a link, since halvex only ever renames a regular file into
// place. A file past the cap is refused unread.
boost::asio::awaitable<std::optional<std::string>> read_registry_file(base::KeptFile file) {
  const auto read = [&file] { return base::read_kept_file(file, *registry_persistence_logger()); };
  std::optional<std::string> content;
  try {
    auto reading = base::on_blocking_pool(read);  // g++12 temps
    auto text = co_await std::move(reading);
    if (text) content = std::move(*text);
  } catch (const base::BlockingPoolBusy&) {
    // No thread could take the read: the file counts as unreadable.
  }
  co_return content;
}

}  // namespace

boost::asio::awaitable<PruneCounts> prune_stale(NeuralRouter& router) {
  // Distinct (vantle, endpoint text) pairs, in the order met.
  std::vector<std::pair<std::string, std::string>> probes;
  router.with_capabilities([&](const CapabilityMap& map) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& [capability, list] : map) {
      for (const auto& entry : list) {
        // The gate's own registrations live as long as the registry: nothing probes the gate.
        if (entry.own) continue;
        auto pair = std::make_pair(entry.vantle_name.str(), entry.endpoint.to_uri());
        if (seen.insert(pair).second) probes.push_back(std::move(pair));
      }
    }
  });

  PruneCounts counts;
  counts.probed = probes.size();
  OrderedNames healthy;
  OrderedNames failed;
  FirstEndpoints first_endpoints;
  for (const auto& [vantle, endpoint_text] : probes) {
    // The pair's text only keeps pairs distinct: the check goes to the vantle's first entry.
    auto endpoint = first_endpoints.of(router, vantle);
    if (!endpoint) continue;
    if (co_await health_check_vantle(std::move(*endpoint))) {
      healthy.add(vantle);
    } else {
      failed.add(vantle);
    }
  }

  std::vector<std::string> dead;
  router.update_prune_strikes([&](auto& strikes) {
    for (const auto& name : healthy.items()) strikes.erase(name);
    for (const auto& name : failed.items()) {
      auto& count = strikes[name];
      if (count < 255) ++count;
      if (count >= PRUNE_STRIKE_THRESHOLD) dead.push_back(name);
    }
  });

  const auto removed_of = unregister_vantles(router, dead);
  for (const auto& name : dead) {
    const std::size_t removed = removed_of.at(name);
    if (removed > 0) {
      registry_persistence_logger()->info(
          "🧹 Unregistered vantle {}: removed {} capability registration(s)", name, removed);
    }
    counts.pruned += removed;
    router.update_prune_strikes([&](auto& strikes) { strikes.erase(name); });
  }

  const unsigned threshold = PRUNE_STRIKE_THRESHOLD;
  if (counts.pruned > 0) {
    registry_persistence_logger()->info(
        "🧹 Stale prune sweep: probed {} endpoints, pruned {} registrations ({} dead vantles "
        "after {} consecutive failures)",
        counts.probed, counts.pruned, dead.size(), threshold);
  } else if (!failed.empty()) {
    registry_persistence_logger()->debug(
        "🧹 Stale prune sweep: probed {} endpoints, {} failed (strike incremented, threshold={})",
        counts.probed, failed.size(), threshold);
  } else {
    registry_persistence_logger()->debug("🧹 Stale prune sweep: probed {} endpoints, all healthy",
                                         counts.probed);
  }
  co_return counts;
}

boost::asio::awaitable<void> persist(const NeuralRouter& router, fs::path dir, std::size_t cap) {
  // The read lock is kept through the write, so the file holds one moment of the registry.
  router.with_capabilities([&](const CapabilityMap& map) {
    std::size_t entries = 0;
    std::size_t own = 0;
    for (const auto& [capability, list] : map) {
      for (const auto& entry : list) ++(entry.own ? own : entries);
    }
    // A registry of the gate's own entries alone is written as one with none: what was pruned
    // stays gone after a restart.
    if (entries == 0 && own == 0) return;
    const base::KeptFile file = registry_file(dir, cap);
    const fs::path& path = file.path;
    const auto text = registry_text(map);
    if (!text) {
      registry_persistence_logger()->warn("Failed to serialize capability registry: {}",
                                          text.error().message);
      return;
    }
    // What the next start could not read back is not written: the last file stays.
    if (text->size() > cap) {
      registry_persistence_logger()->warn(
          "Failed to persist capability registry: {} entries take {} bytes, more than the {} "
          "that are read back; the last file is kept",
          entries, text->size(), cap);
      return;
    }
    if (const std::error_code error = base::write_kept_file(file, *text)) {
      registry_persistence_logger()->warn("Failed to persist capability registry: {}",
                                          error.message());
      return;
    }
    registry_persistence_logger()->debug("📋 Persisted {} capability entries to {}", entries,
                                         path.string());
  });
  co_return;
}

boost::asio::awaitable<std::size_t> load_persisted_registry(NeuralRouter& router, fs::path dir,
                                                            std::size_t cap) {
  const base::KeptFile file = registry_file(dir, cap);
  const fs::path& path = file.path;
  auto reading = read_registry_file(file);  // g++12 temps
  const auto text = co_await std::move(reading);
  if (!text) co_return 0;
  auto entries = types::read_registry(*text, cap);
  if (!entries) {
    registry_persistence_logger()->warn("Failed to parse persisted capability registry: {}",
                                        entries.error().message);
    base::set_aside_kept_file(file, "it does not parse", *registry_persistence_logger());
    co_return 0;
  }
  // One batch: one copy of the registry for the whole file.
  std::vector<types::CapabilityRegistration> registrations;
  registrations.reserve(entries->size());
  for (auto& entry : *entries) {
    registrations.push_back({entry.capability.str(), entry.vantle_name.str(),
                             std::move(entry.endpoint), std::string(kPersistedSource)});
  }
  const std::size_t read = registrations.size();
  const RegistrationRefusals refusals =
      co_await router.register_capabilities(std::move(registrations));
  // What the registry refused (the gate's own socket, a name past its bound) was told as such.
  const std::size_t loaded = read - refusals.size();
  if (loaded > 0) {
    registry_persistence_logger()->info("📋 Loaded {} persisted capabilities from {}", loaded,
                                        path.string());
  }
  co_return loaded;
}

boost::json::object prune_result(const PruneCounts& counts) {
  return boost::json::object{{"probed", counts.probed}, {"pruned", counts.pruned}};
}

boost::asio::awaitable<boost::json::object> handle_capability_prune(NeuralRouter& router) {
  const PruneCounts counts = co_await prune_stale(router);
  co_return prune_result(counts);
}

}  // namespace halvex::neural_router
