/*
 * Answers lookups about vantles and capabilities from three constant tables compiled into the
 * program. Vantle lookups scan their short table and compare the text exactly.
 * Capability::from_name instead goes through a hash map built on first use from the capability
 * table, after lower-casing its input. The resulting Kind then serves as the index back into that
 * table, where name() and listed_provider() find their answers, so table order and enum order have
 * to agree. Text that matches no row is carried inside the Capability itself.
 */
#include "types/vantles.hpp"

#include "base/unicode_case.hpp"

#include <array>
#include <unordered_map>

namespace halvex::types {
namespace {

// Both views point at string literals, so a display name handed out by display_name stays valid
// for the whole run of the program.
struct DisplayRow {
  std::string_view vantle;
  std::string_view display;
};

constexpr DisplayRow kDisplayNames[] = {
    {"halvex", "halvEX"},   {"ferrox", "FerRox"},     {"lyrion", "LyRion"},
    {"corlath", "CorLath"}, {"vimble", "Vimble"},     {"grubwick", "GrubWick"},
    {"dravik", "draVik"},   {"kestrum", "kesTrum"},   {"ombrel", "omBrel"},
    {"turvex", "TurVex"},   {"zelphin", "zelPhin"},   {"quenmar", "quenMar"},
    {"morvale", "morVale"}, {"pellund", "pelLund"},   {"trisko", "trisKo"},
    {"ostrel", "osTrel"},   {"brenvik", "brenVik"},   {"cymmet", "cymMet"},
    {"jastel", "jasTel"},   {"rokkel", "rokKel"},     {"wistrel", "wisTrel"},
    {"plimsy", "plimSy"},   {"wendrake", "wenDrake"}, {"hollimar", "holliMar"},
    {"gantrey", "ganTrey"}, {"umbrik", "umBrik"},     {"kellisar", "kelliSar"},
    {"drovane", "droVane"}, {"istrek", "isTrek"},
};

// Ties a vantle to the texts assumed for it. The array has two places, so a vantle with three
// texts needs a larger array before the row compiles.
struct DefaultCapabilitiesRow {
  std::string_view vantle;
  std::array<std::string_view, 2> capabilities;  // unused places are empty
};

// A vantle without a row here still gets an answer: default_capabilities_for_vantle falls back to
// its own name. Matching is exact, so "ferrox" gives "crypto" and "security", while "FERROX" gives
// only "FERROX".
constexpr DefaultCapabilitiesRow kDefaultCapabilities[] = {
    {"ferrox", {"crypto", "security"}},
    {"lyrion", {"discovery", "network"}},
    {"grubwick", {"compute"}},
    {"corlath", {"storage"}},
    {"vimble", {"ai"}},
    {"halvex", {"orchestration"}},
};

using Kind = Capability::Kind;

// One capability with its accepted spellings. Texts must be written in lower case, because
// from_name lower-cases its input before the lookup and a capital letter here could never match.
// The first text must not be empty, since name() returns it.
struct CapabilityRow {
  Kind kind;
  std::array<std::string_view, 5> texts;  // the first names the capability; unused places empty
  std::string_view provider;              // empty: no default provider
};

// The capability table, one row per named capability, in the order of Capability::Kind.
constexpr CapabilityRow kCapabilities[] = {
    {Kind::kCrypto, {"crypto", "security", "encryption"}, "ferrox"},
    {Kind::kIdentity, {"identity"}, "ferrox"},
    {Kind::kTrust, {"trust"}, "ferrox"},
    {Kind::kKeyManagement, {"keymanagement", "key_management"}, "ferrox"},
    {Kind::kHsm, {"hsm", "hardwaresecurity", "hardware_security"}, "ferrox"},
    {Kind::kSecureTunneling, {"securetunneling", "secure_tunneling"}, "ferrox"},
    {Kind::kDiscovery, {"discovery", "network", "registry", "http_bridge"}, "lyrion"},
    {Kind::kFederation, {"federation", "p2pfederation", "p2p_federation"}, "lyrion"},
    {Kind::kTunneling, {"tunneling"}, "lyrion"},
    {Kind::kRouting, {"routing"}, "lyrion"},
    {Kind::kGeneticRouting, {"geneticrouting", "genetic_routing"}, "lyrion"},
    {Kind::kCapabilityAnnouncement,
     {"capabilityannouncement", "capability_announcement"},
     "lyrion"},
    {Kind::kMesh, {"mesh", "meshrelay", "mesh_relay"}, "lyrion"},
    {Kind::kPunch, {"punch", "holepunch", "hole_punch"}, "lyrion"},
    {Kind::kStun, {"stun", "stunclient", "stun_client"}, "lyrion"},
    {Kind::kOnion, {"onion", "onionservice", "onion_service"}, "lyrion"},
    {Kind::kRelay, {"relay", "relayserver", "relay_server"}, "lyrion"},
    {Kind::kCompute,
     {"compute", "execution", "workloadexecution", "workload_execution"},
     "grubwick"},
    {Kind::kScheduling, {"scheduling", "resourcescheduling", "resource_scheduling"}, "grubwick"},
    {Kind::kIsolation, {"isolation", "processisolation", "process_isolation"}, "grubwick"},
    {Kind::kFractalCompute, {"fractalcompute", "fractal_compute"}, "grubwick"},
    {Kind::kGpu, {"gpu", "gpuacceleration", "gpu_acceleration"}, "grubwick"},
    {Kind::kStorage, {"storage", "datastorage", "data_storage"}, "corlath"},
    {Kind::kProvenance, {"provenance"}, "corlath"},
    {Kind::kCompression, {"compression"}, "corlath"},
    {Kind::kReplication, {"replication"}, "corlath"},
    {Kind::kDedup, {"dedup", "deduplication"}, "corlath"},
    {Kind::kContent, {"content", "publishing", "contentaddressed", "content_addressed"}, "corlath"},
    {Kind::kUi, {"ui", "rendering", "visualization", "visualrendering", "visual_rendering"}, ""},
    {Kind::kInput, {"input", "inputhandling", "input_handling"}, ""},
    {Kind::kMultimodal, {"multimodal", "multi_modal"}, ""},
    {Kind::kTopologyVisualization, {"topologyvisualization", "topology_visualization"}, ""},
    {Kind::kRealtimeUpdates, {"realtimeupdates", "realtime_updates"}, ""},
    {Kind::kStereo, {"stereo", "vr_rendering", "stereorendering", "stereo_rendering"}, ""},
    {Kind::kMocap, {"mocap", "tracking", "motiontracking", "motion_tracking"}, ""},
    {Kind::kHaptic, {"haptic", "haptics", "hapticfeedback", "haptic_feedback"}, ""},
    {Kind::kBiosignal, {"biosignal", "biosignalprocessing", "biosignal_processing"}, ""},
    {Kind::kPkpd,
     {"pkpd", "pharmacokinetics", "pharmacokineticmodeling", "pharmacokinetic_modeling"},
     ""},
    {Kind::kSurgical, {"surgical", "surgicaltoolsimulation", "surgical_tool_simulation"}, ""},
    {Kind::kTissue, {"tissue", "tissuephysics", "tissue_physics"}, ""},
    {Kind::kAnatomy, {"anatomy", "anatomymodeling", "anatomy_modeling"}, ""},
    {Kind::kLifecycle, {"lifecycle", "lifecyclemanagement", "lifecycle_management"}, "halvex"},
    {Kind::kHealth, {"health", "healthmonitoring", "health_monitoring"}, "halvex"},
    {Kind::kConfig, {"config", "configmanagement", "config_management"}, "halvex"},
    {Kind::kMetrics, {"metrics", "metricscollection", "metrics_collection"}, "halvex"},
    {Kind::kLogs, {"logs", "logaggregation", "log_aggregation"}, "halvex"},
    {Kind::kGraphOrchestration, {"graphorchestration", "graph_orchestration"}, "halvex"},
    {Kind::kAi, {"ai", "aicoordination", "ai_coordination"}, "vimble"},
    {Kind::kAiMultiProvider, {"aimultiprovider", "ai_multi_provider"}, "vimble"},
    {Kind::kMcp, {"mcp", "mcpserver", "mcp_server"}, "vimble"},
    {Kind::kAiCapabilityDiscovery, {"aicapabilitydiscovery", "ai_capability_discovery"}, "vimble"},
    {Kind::kBluetoothGenesis, {"bluetoothgenesis", "bluetooth_genesis"}, "lyrion"},
    {Kind::kSpore, {"spore", "sporedeployment", "spore_deployment"}, "halvex"},
    {Kind::kLineage, {"lineage", "genetic", "geneticlineage", "genetic_lineage"}, "ferrox"},
    {Kind::kNiche, {"niche", "nichedeployment", "niche_deployment"}, "halvex"},
};
// kNamedCount is the value of kOther, so this holds only while kOther comes directly after the
// last named kind and each named kind has its row. Adding an enumerator without a row stops the
// build.
static_assert(std::size(kCapabilities) == Capability::kNamedCount);
// The row count alone would not notice two swapped rows, which would make row_of return another
// capability's name and provider. This check compares each row's kind with its index at compile
// time.
static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(kCapabilities); ++i) {
        if (static_cast<std::size_t>(kCapabilities[i].kind) != i) return false;
      }
      return true;
    }(),
    "the capability table must follow the order of Capability::Kind");

// Plain indexing without a bounds check. kOther equals the table's size and would read one past
// the end, so callers must handle it first, as name() and listed_provider() do.
const CapabilityRow& row_of(Kind kind) { return kCapabilities[static_cast<std::size_t>(kind)]; }

// Accepted text -> capability, built once from the table.
const std::unordered_map<std::string_view, Kind>& accepted_texts() {
  // The map is built on the first call, and initialisation of a local static is thread-safe. It is
  // never deleted, so lookups still work while other static objects are being destroyed at exit.
  // Its keys are views of the table's literals and need no storage of their own.
  static const auto* const map = [] {
    auto* m = new std::unordered_map<std::string_view, Kind>();
    for (const auto& row : kCapabilities) {
      for (std::string_view text : row.texts) {
        // Unused places must be skipped: the first row already has two, so without this test
        // from_name("") would give kCrypto instead of the catch-all. emplace keeps an existing
        // key, so a text listed in two rows would belong to the earlier one.
        if (!text.empty()) m->emplace(text, row.kind);
      }
    }
    return m;
  }();
  return *map;
}

}  // namespace

std::optional<std::string_view> VantleName::display_name(std::string_view vantle) {
  for (const auto& row : kDisplayNames) {
    if (row.vantle == vantle) return row.display;
  }
  return std::nullopt;
}

std::vector<std::string> default_capabilities_for_vantle(std::string_view vantle) {
  for (const auto& row : kDefaultCapabilities) {
    if (row.vantle != vantle) continue;
    std::vector<std::string> capabilities;
    for (std::string_view capability : row.capabilities) {
      // Drops the unused places, so "grubwick" gives one entry, "compute", and not a second empty
      // one.
      if (!capability.empty()) capabilities.emplace_back(capability);
    }
    return capabilities;
  }
  // The result is never an empty list; even an empty vantle name gives one entry, the empty text.
  return {std::string(vantle)};
}

// The text is not looked up, so other("crypto") is a catch-all and does not equal
// from_name("crypto"). Equality also compares the held text, which makes catch-alls for "Foo" and
// "foo" different.
Capability Capability::other(std::string text) {
  Capability capability(Kind::kOther);
  capability.other_ = std::move(text);
  return capability;
}

Capability Capability::from_name(std::string_view text) {
  const auto& map = accepted_texts();
  // For example, "Key_Management" becomes "key_management" and gives kKeyManagement, whose name()
  // is then "keymanagement": the spelling the caller used is not kept. "key-management" matches
  // nothing and is held with its original letters.
  if (auto it = map.find(base::to_lower_full(text)); it != map.end()) return Capability(it->second);
  return other(std::string(text));
}

std::string_view Capability::name() const {
  // This view points into the object's own string, so it must not outlive the Capability or a
  // change to it. The view returned for a named kind refers to a literal and has no such limit.
  if (kind_ == Kind::kOther) return other_;
  return row_of(kind_).texts.front();
}

std::optional<std::string_view> Capability::listed_provider() const {
  if (kind_ == Kind::kOther) return std::nullopt;
  const std::string_view provider = row_of(kind_).provider;
  // Turns the table's empty marker into no value, so callers never receive an empty provider name:
  // kHsm gives "ferrox", kUi gives none.
  if (provider.empty()) return std::nullopt;
  return provider;
}

}  // namespace halvex::types
