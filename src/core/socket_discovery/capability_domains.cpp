/*
 * Finds the provider vantle for a capability such as "crypto.sign", from registrations made at run
 * time and a fixed default table. Registrations live in one process-wide, sharded store and are
 * asked first; the table answers only when they know neither the capability nor its domain, the
 * part before the first dot. Registering a capability also claims its domain if nobody holds it,
 * so one registration can redirect other capabilities of that domain away from their default
 * provider.
 */
#include "core/socket_discovery/capability_domains.hpp"

#include "base/lru_map.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace halvex::core::socket_discovery {
namespace {

// The process-wide registrations: capability or domain -> provider vantle. Split into shards so
// that registrations from many connections do not queue behind one lock; no operation holds
// two shard locks at once. Every registration adds to it and nothing unregisters, so each shard
// is bounded: past its share of kMaxCapabilityDomains the name registered least recently goes.
// A name gone here is still found through the registry that holds its providers.
class RegisteredCapabilityDomains {
 public:
  // Returns a copy because the entry may be replaced or evicted as soon as the lock is released.
  // Lookups share the lock, so the map's const find must not reorder entries.
  std::optional<std::string> find(std::string_view key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    const std::string* found = shard.map.find(std::string(key));
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  void insert_or_replace(std::string_view key, std::string_view vantle) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.map.insert_or_assign(std::string(key), std::string(vantle));
  }

  // The look and the insertion share one exclusive lock; otherwise two connections could both find
  // the name absent and the later one would overwrite the first.
  void insert_if_absent(std::string_view key, std::string_view vantle) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    std::string name(key);
    if (shard.map.find(name) == nullptr) shard.map.insert_or_assign(name, std::string(vantle));
  }

  // Shards are emptied one after another, so a registration running meanwhile may survive in a
  // shard already cleared.
  void clear() {
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      shard.map = base::LruMap<std::string, std::string>(kShardCapacity);
    }
  }

  // A sum of per-shard sizes taken at different moments, exact only while nobody registers.
  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.map.size();
    }
    return total;
  }

 private:
  static constexpr std::size_t kShards = 16;
  // The division rounds down, and a shard evicts once its own share is full, even while others
  // have room.
  static constexpr std::size_t kShardCapacity = kMaxCapabilityDomains / kShards;

  struct Shard {
    mutable std::shared_mutex mutex;
    base::LruMap<std::string, std::string> map{kShardCapacity};
  };

  // Both overloads must pick the shard in the same way, or lookups would miss what was registered.
  Shard& shard_of(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % shards_.size()];
  }
  const Shard& shard_of(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % shards_.size()];
  }

  std::array<Shard, kShards> shards_;
};

RegisteredCapabilityDomains& registered_capability_domains() {
  static RegisteredCapabilityDomains registrations;
  return registrations;
}

// "crypto.sign" gives "crypto" and "a.b.c" gives "a". Without a dot, find returns npos and the
// whole string comes back.
std::string_view domain_of(std::string_view capability) {
  return capability.substr(0, capability.find('.'));
}

// Compares whole names, so "spectral" doesn't match "spectral_analysis". The first matching row
// wins, which makes table order matter if a domain is ever listed twice.
std::optional<std::string> default_provider_of(std::string_view keyword) {
  for (const auto& row : default_capability_domains()) {
    for (const auto domain : row.domains) {
      if (domain == keyword) return std::string(row.provider);
    }
  }
  return std::nullopt;
}

}  // namespace

// A provider may have several rows, as corlath and wistrel do. The table is built on the first
// call and lives until the program ends, so references to it stay valid.
const std::vector<CapabilityDomain>& default_capability_domains() {
  static const std::vector<CapabilityDomain> table = {
      {"ferrox", {"security", "crypto", "encryption", "genetic", "beacon", "tls", "jwt"}},
      {"lyrion",
       {"discovery", "http", "orchestration", "federation", "network", "mesh", "relay", "punch",
        "stun", "onion"}},
      {"corlath", {"storage", "versioning", "persistence"}},
      {"corlath", {"content", "content_addressed", "publishing"}},
      {"grubwick", {"compute", "execution", "parsing", "hardware_learning"}},
      {"kestrum", {"math", "tensor", "stats", "noise", "activation", "rng"}},
      {"ombrel", {"shader", "wgsl", "spirv"}},
      {"vimble", {"ai", "mcp", "assistance", "ml"}},
      {"corlath", {"data", "ncbi", "noaa", "iris", "weather_data", "seismic_data"}},
      {"brenvik",
       {"physics", "md_step", "thermostat", "barostat", "force_field", "lattice", "hmc"}},
      {"ostrel", {"measurement", "soil_moisture", "geotechnical"}},
      {"pellund",
       {"science", "biodiversity", "spectral", "metagenomics", "kinetics", "monitoring"}},
      {"trisko",
       {"spectral_analysis", "anderson_localization", "hessian_eigenanalysis", "agent_coordination",
        "training_trajectory"}},
      {"morvale",
       {"ecology", "et0", "irrigation", "water_balance", "yield", "agriculture", "soil_science",
        "drought", "statistics"}},
      {"jastel",
       {"game", "ludology", "interaction_design", "procedural_generation", "accessibility_scoring",
        "engagement_metrics"}},
      {"wistrel", {"visualization", "ui", "interaction", "representation", "sensor_stream"}},
      {"wistrel", {"xr", "stereo", "vr", "ar", "tracking", "haptic", "mocap"}},
      {"cymmet", {"medical", "surgical", "anatomy", "tissue", "biosignal", "pharmacokinetics"}},
      {"zelphin",
       {"ephemeral_workspace", "dag", "session", "merkle", "dehydration", "slice", "vertex"}},
      {"turvex",
       {"permanent_storage", "linear_history", "spine", "certificate", "temporal_anchor",
        "commit"}},
      {"quenmar", {"attribution", "braid", "provenance", "contribution", "privacy", "prov_export"}},
      {"halvex", {"composition"}},
      {"hollimar", {"gaming", "scene_push", "crpg", "game_state", "game_command"}},
      {"gantrey", {"gis", "spatial", "mapping", "geospatial"}},
      {"umbrik", {"pharmacology", "drug_repurposing", "gene_expression", "rges"}},
  };
  return table;
}

// Goes from specific to general. With nothing registered, "crypto.sign" misses as a whole and its
// domain "crypto" gives "ferrox"; an unknown domain gives nullopt.
std::optional<std::string> vantle_for_capability(std::string_view capability) {
  const auto& registrations = registered_capability_domains();
  if (auto vantle = registrations.find(capability)) return vantle;
  const bool has_domain = capability.find('.') != std::string_view::npos;
  const std::string_view domain = domain_of(capability);
  // Without a dot the domain equals the capability, which was just looked up.
  if (has_domain) {
    if (auto vantle = registrations.find(domain)) return vantle;
  }
  // Table names contain no dot, so this matches only undotted capabilities; dotted ones are
  // settled by their domain below.
  if (auto vantle = default_provider_of(capability)) return vantle;
  return default_provider_of(domain);
}

// The newest registration of a capability wins, but the first holder of a domain keeps it until
// the domain is registered by its own name or evicted. If "crypto.sign" is registered to
// "morvale", an unregistered "crypto.verify" then resolves to "morvale" rather than "ferrox".
void register_capability_domain(std::string_view capability, std::string_view vantle) {
  if (capability.empty() || vantle.empty()) return;
  auto& registrations = registered_capability_domains();
  registrations.insert_or_replace(capability, vantle);
  const auto dot = capability.find('.');
  // A name ending in its first dot, such as "crypto.", claims no domain.
  if (dot != std::string_view::npos && dot + 1 < capability.size()) {
    registrations.insert_if_absent(capability.substr(0, dot), vantle);
  }
}

std::vector<std::string> core_vantle_names() {
  return {"ferrox", "lyrion", "grubwick", "kestrum", "ombrel", "corlath", "vimble"};
}

namespace capability_domains_testing {
// The store outlives each test, so registrations carry over unless cleared; the default table is
// unaffected.
void clear_registrations() { registered_capability_domains().clear(); }
std::size_t registration_count() { return registered_capability_domains().size(); }
}  // namespace capability_domains_testing

}  // namespace halvex::core::socket_discovery
