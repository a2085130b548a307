#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::types {

// The vantles halvex knows by name. Any lower-case text names a vantle; only the known ones have
// a display name.
struct VantleName {
  // Exact, case-sensitive lookup: "halvex" gives "halvEX", "FERROX" gives none.
  static std::optional<std::string_view> display_name(std::string_view vantle);
};

// The capability texts a vantle offers when it has told us nothing else: a fixed list for the
// core vantles, otherwise the vantle's own name as the only entry. Case-sensitive.
std::vector<std::string> default_capabilities_for_vantle(std::string_view vantle);

// One of the capabilities halvex knows, or the catch-all that keeps an unrecognised name.
class Capability {
 public:
  // Named capabilities, in the order of the capability table; each is named after the first text
  // it accepts. kOther is the catch-all.
  enum class Kind : std::uint8_t {
    kCrypto,
    kIdentity,
    kTrust,
    kKeyManagement,
    kHsm,
    kSecureTunneling,
    kDiscovery,
    kFederation,
    kTunneling,
    kRouting,
    kGeneticRouting,
    kCapabilityAnnouncement,
    kMesh,
    kPunch,
    kStun,
    kOnion,
    kRelay,
    kCompute,
    kScheduling,
    kIsolation,
    kFractalCompute,
    kGpu,
    kStorage,
    kProvenance,
    kCompression,
    kReplication,
    kDedup,
    kContent,
    kUi,
    kInput,
    kMultimodal,
    kTopologyVisualization,
    kRealtimeUpdates,
    kStereo,
    kMocap,
    kHaptic,
    kBiosignal,
    kPkpd,
    kSurgical,
    kTissue,
    kAnatomy,
    kLifecycle,
    kHealth,
    kConfig,
    kMetrics,
    kLogs,
    kGraphOrchestration,
    kAi,
    kAiMultiProvider,
    kMcp,
    kAiCapabilityDiscovery,
    kBluetoothGenesis,
    kSpore,
    kLineage,
    kNiche,
    kOther,
  };
  static constexpr std::size_t kNamedCount = static_cast<std::size_t>(Kind::kOther);

  // A named capability. `Kind::kOther` gives a catch-all holding the empty text.
  explicit Capability(Kind kind) : kind_(kind) {}
  // The catch-all holding `text` as given.
  static Capability other(std::string text);

  // Never fails: the text is lower-cased (full Unicode lower-casing) and compared exactly with
  // every accepted text, nothing trimmed; no match gives the catch-all holding the given text.
  static Capability from_name(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_other() const { return kind_ == Kind::kOther; }
  // The first accepted text of a named capability; the held text of the catch-all.
  std::string_view name() const;

  // The vantle the capability table names as this capability's provider; none for the
  // capabilities without one and for the catch-all. Whether the machine lets a default provider
  // stand is host's question (host/default_provider.hpp).
  std::optional<std::string_view> listed_provider() const;

  friend bool operator==(const Capability& a, const Capability& b) = default;

 private:
  Kind kind_;
  std::string other_;
};

}  // namespace halvex::types
