#pragma once

// The text views of the `plasmodium` subcommand: the collective's status table, its gate list and
// its model view, each built from a snapshot of the collective as lines without line ends. Pure
// functions: they read nothing but their arguments and print nothing.

#include "cli/command_tree.hpp"
#include "types/daroruradu.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

// The snapshot records are the collective's own, as "agent.auto_meld" reads them.
using types::BondType;
using types::CollectiveCapabilities;
using types::GateInfo;
using types::ModelAvailability;
using types::PlasmodiumState;
using types::VantleStatus;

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

// What the `plasmodium` subcommand `command` prints for `state`: the status table, the gate list
// or the model output.
std::vector<std::string> plasmodium_output(const PlasmodiumCommands& command,
                                           const PlasmodiumState& state);

}  // namespace halvex::cli
