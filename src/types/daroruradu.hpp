#pragma once

// Daroruradu: the collective handle of a family's gates, named by this gate's identity, and the
// records of a snapshot of that collective: every gate with its vantles, hardware, models, load
// and bond, and the family-wide totals. A snapshot arrives as JSON (the params of
// "agent.auto_meld"); a gate's hardware is also written as JSON ("system.compute" and the GPU
// metadata of a compute route).

#include "base/json/decode.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::types {

struct Daroruradu {
  std::string family_id;  // the family whose gates the collective gathers
  std::string gate_id;    // this gate
};

// One GPU: its model name, its video memory in whole MiB (0 when unknown) and the gate reporting
// it.
struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;
  std::string gate_id;

  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

// A gate's compute snapshot.
struct ComputeInfo {
  std::vector<GpuInfo> gpus;
  std::uint64_t ram_gb = 0;     // whole GiB, rounded down
  std::uint64_t cpu_cores = 0;  // processors the kernel lists

  friend bool operator==(const ComputeInfo&, const ComputeInfo&) = default;
};

// {"gate_id", "name", "vram_mb"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const GpuInfo& gpu);
// {"cpu_cores", "gpus", "ram_gb"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ComputeInfo& info);

// One entry of the "gpus" array of a "system.compute" answer, credited to `gate_id` whatever the
// entry says: none without a string "name"; a "vram_mb" that is not an unsigned integer reads 0.
std::optional<GpuInfo> gpu_from_compute_entry(const boost::json::value& entry,
                                              std::string_view gate_id);

// The bond between a gate and the collective.
enum class BondType : std::uint8_t { Covalent, Ionic, Metallic, Weak };

// "Covalent", "Ionic", "Metallic" or "Weak": the JSON word.
std::string_view as_str(BondType bond);
// "covalent", "ionic", "metallic" or "weak": what tables show.
std::string_view display_name(BondType bond);

// One vantle on a gate.
struct VantleStatus {
  std::string name;
  bool healthy = false;
  std::optional<std::string> version;

  friend bool operator==(const VantleStatus&, const VantleStatus&) = default;
};

// One gate as the collective sees it.
struct GateInfo {
  std::string gate_id;
  std::string address;  // "local" for the gate that made the snapshot
  bool is_local = false;
  std::vector<VantleStatus> vantles;
  ComputeInfo compute;
  std::vector<std::string> models;
  double load = 0.0;
  bool reachable = false;
  BondType bond_type = BondType::Covalent;

  friend bool operator==(const GateInfo&, const GateInfo&) = default;
};

// One model across the collective.
struct ModelAvailability {
  std::string model_id;
  std::uint64_t size_bytes = 0;
  std::string format;
  std::vector<std::string> gates;

  friend bool operator==(const ModelAvailability&, const ModelAvailability&) = default;
};

// Totals over the reachable gates of a snapshot.
struct CollectiveCapabilities {
  std::uint64_t total_gpus = 0;
  std::vector<GpuInfo> gpus;
  std::uint64_t total_ram_gb = 0;
  std::uint64_t total_models = 0;
  std::vector<ModelAvailability> models;
  std::vector<std::string> capabilities;  // sorted ascending

  friend bool operator==(const CollectiveCapabilities&, const CollectiveCapabilities&) = default;
};

// One snapshot of the collective.
struct PlasmodiumState {
  std::vector<GateInfo> gates;
  std::string snapshot_at;
  std::string family_id;
  CollectiveCapabilities collective;

  friend bool operator==(const PlasmodiumState&, const PlasmodiumState&) = default;
};

// The strict readers of the snapshot records. Each takes an object by member name (unknown
// members skipped, every member required but `version`) or an array holding exactly every member
// in declared order; any other value fails. Reading is all or nothing. With `repeats`, a member
// that the JSON text gave twice, in the record or in one nested in it, is refused.
json::Decoded<BondType> read_bond_type(const boost::json::value& value,
                                       const json::RepeatedMembers* repeats = nullptr);
json::Decoded<GpuInfo> read_gpu_info(const boost::json::value& value,
                                     const json::RepeatedMembers* repeats = nullptr);
json::Decoded<ComputeInfo> read_compute_info(const boost::json::value& value,
                                             const json::RepeatedMembers* repeats = nullptr);
json::Decoded<VantleStatus> read_vantle_status(const boost::json::value& value,
                                               const json::RepeatedMembers* repeats = nullptr);
json::Decoded<GateInfo> read_gate_info(const boost::json::value& value,
                                       const json::RepeatedMembers* repeats = nullptr);
json::Decoded<ModelAvailability> read_model_availability(
    const boost::json::value& value, const json::RepeatedMembers* repeats = nullptr);
json::Decoded<CollectiveCapabilities> read_collective_capabilities(
    const boost::json::value& value, const json::RepeatedMembers* repeats = nullptr);
json::Decoded<PlasmodiumState> read_plasmodium_state(
    const boost::json::value& value, const json::RepeatedMembers* repeats = nullptr);

}  // namespace halvex::types
