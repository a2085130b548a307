#pragma once

// The text views of the `plasmodium` subcommand: the collective's status table, its gate list and
// its model view, each built from a snapshot of the collective as lines without line ends. Pure
// functions: they read nothing but their arguments and print nothing.

#include "host/compute_info.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

// The bond between this gate and another of the collective.
enum class BondType { Covalent, Ionic, Metallic, Weak };

// "covalent", "ionic", "metallic" or "weak".
std::string_view bond_type_name(BondType bond);

// One vantle on a gate.
struct VantleStatus {
  std::string name;
  bool healthy = false;
};

// One gate of the collective.
struct GateInfo {
  std::string gate_id;
  std::string address;
  bool is_local = false;
  bool reachable = false;
  std::vector<VantleStatus> vantles;
  host::ComputeInfo compute;
  std::vector<std::string> models;  // model names
  double load = 0.0;                // 0..1; shown as a percentage
  BondType bond_type = BondType::Covalent;
};

// One model across the collective and the gates that hold it.
struct ModelAvailability {
  std::string model_id;
  std::vector<std::string> gates;
};

// The collective's totals.
struct CollectiveCapabilities {
  std::uint64_t total_gpus = 0;
  std::uint64_t total_ram_gb = 0;
  std::uint64_t total_models = 0;
  std::vector<ModelAvailability> models;
  std::vector<std::string> capabilities;
};

// A snapshot of the collective.
struct PlasmodiumState {
  std::vector<GateInfo> gates;
  std::string snapshot_at;
  std::string family_id;
  CollectiveCapabilities collective;
};

// Model name -> the ids of the gates holding it, in the order they were found.
using ModelIndex = std::map<std::string, std::vector<std::string>>;

// The collective status view.
std::vector<std::string> render_plasmodium_table(const PlasmodiumState& state);

// The gate list view.
std::vector<std::string> render_plasmodium_gates(const PlasmodiumState& state);

// The gates' own model lists first (a gate listing a model twice is entered twice), then the
// collective's list, adding only gates not yet entered for that model.
ModelIndex index_gates_by_model(const PlasmodiumState& state);

// The model view of an index built from `state`.
std::vector<std::string> render_plasmodium_models(const ModelIndex& index,
                                                  const PlasmodiumState& state);

// What the model subcommand prints: a hint when neither the collective nor any gate lists a
// model, else the model view.
std::vector<std::string> plasmodium_models_output(const PlasmodiumState& state);

}  // namespace halvex::cli
