/*
 * Lays out a snapshot of gates as text for three views. plasmodium_output picks the view from the
 * command's variant; the status and gate views render straight from the snapshot, while the model
 * view first merges two sources into an index and renders that. Headings and data rows go through
 * the same row helpers, which keeps their columns aligned. The status table counts healthy vantles
 * itself but takes its GPU, RAM and model totals from the snapshot's collective record.
 */
#include "cli/modes/plasmodium_tables.hpp"

#include "cli/text_cells.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace halvex::cli {
namespace {

const std::string kUnderline = "  " + std::string(41, '=');
// The status columns add up to 58 and their five gaps make 63, so this rule runs two past them; a
// change of widths in status_row calls for a new length here.
const std::string kStatusRule = "  " + std::string(65, '-');
const std::string kModelRule = "  " + std::string(70, '-');

// Zero takes the plural too, giving "0 gates".
std::string_view plural(std::size_t count) { return count == 1 ? "" : "s"; }

// load × 100 to the nearest integer, an exact half to the even neighbour.
std::string load_percent(double load) {
  // nearbyint follows the current rounding mode, which is half-to-even by default: 0.125 gives
  // 12.5 and prints 12%, 0.375 gives 37.5 and prints 38%. The format then has a whole number and
  // rounds nothing further.
  return fmt::format("{:.0f}%", std::nearbyint(load * 100.0));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(items[i]);
  }
  return out;
}

std::size_t reachable_gates(const PlasmodiumState& state) {
  return static_cast<std::size_t>(std::count_if(state.gates.begin(), state.gates.end(),
                                                [](const GateInfo& g) { return g.reachable; }));
}

std::size_t healthy_vantles(const GateInfo& gate) {
  return static_cast<std::size_t>(std::count_if(gate.vantles.begin(), gate.vantles.end(),
                                                [](const VantleStatus& v) { return v.healthy; }));
}

// Takes finished text for each cell, so the heading words and the figures share one set of widths.
// Names and vantle counts align left, the other columns right.
std::string status_row(std::string_view gate, std::string_view vantles, std::string_view gpus,
                       std::string_view ram, std::string_view load, std::string_view models) {
  return fmt::format("  {} {} {} {} {} {}", cell_left(gate, 18), cell_left(vantles, 12),
                     cell_right(gpus, 5), cell_right(ram, 8), cell_right(load, 8),
                     cell_right(models, 7));
}

std::string model_row(std::string_view model, std::string_view gates) {
  return fmt::format("  {} {}", cell_left(model, 45), cell_left(gates, 20));
}

// Appends to `lines`, so a view must call it before adding anything of its own.
void title(std::vector<std::string>& lines, std::string_view view, std::string_view family_id) {
  lines.emplace_back();
  lines.push_back(fmt::format("  Daroruradu {} - Family: {}", view, family_id));
  lines.push_back(kUnderline);
}

}  // namespace

std::vector<std::string> render_plasmodium_table(const PlasmodiumState& state) {
  std::vector<std::string> lines;
  title(lines, "Status", state.family_id);
  lines.emplace_back();
  const std::size_t reachable = reachable_gates(state);
  lines.push_back(
      fmt::format("  Collective: {} gate{} bonded (covalent)", reachable, plural(reachable)));
  lines.emplace_back();
  lines.push_back(status_row("GATE", "VANTLES", "GPUs", "RAM", "LOAD", "MODELS"));
  lines.push_back(kStatusRule);
  std::size_t healthy_total = 0;
  for (const auto& gate : state.gates) {
    const std::size_t healthy = healthy_vantles(gate);
    healthy_total += healthy;
    const std::string name = gate.is_local ? fmt::format("{} (local)", gate.gate_id) : gate.gate_id;
    // Healthy over listed vantles: two healthy out of three shows 2/3. An unreachable gate shows
    // the word instead of a ratio.
    const std::string vantles =
        gate.reachable ? fmt::format("{}/{}", healthy, gate.vantles.size()) : "offline";
    // A RAM figure of zero is shown as a dash, whereas zero GPUs or models print as 0.
    const std::string ram =
        gate.compute.ram_gb != 0 ? fmt::format("{} GB", gate.compute.ram_gb) : "-";
    const std::string load = gate.reachable ? load_percent(gate.load) : "-";
    lines.push_back(status_row(name, vantles, std::to_string(gate.compute.gpus.size()), ram, load,
                               std::to_string(gate.models.size())));
  }
  lines.push_back(kStatusRule);
  // Built apart from status_row because the units sit outside the cells. RAM is 5 wide plus " GB",
  // which fills the 8 of its column, and 8 blanks stand in for the load. The model count is 4 wide
  // and its " unique" runs past the 7 of the heading.
  lines.push_back(fmt::format("  {} {} {} {} GB {} {} unique", cell_left("TOTAL", 18),
                              cell_left(std::to_string(healthy_total), 12),
                              cell_right(std::to_string(state.collective.total_gpus), 5),
                              cell_right(std::to_string(state.collective.total_ram_gb), 5),
                              std::string(8, ' '),
                              cell_right(std::to_string(state.collective.total_models), 4)));
  if (!state.collective.capabilities.empty()) {
    lines.emplace_back();
    lines.push_back(fmt::format("  Capabilities: {}", join(state.collective.capabilities)));
  }
  // Only the first reachable gate that is not local supplies the bond line, even if later gates
  // have another bond type. With no such gate the line is left out.
  const auto bonded = std::find_if(state.gates.begin(), state.gates.end(),
                                   [](const GateInfo& g) { return !g.is_local && g.reachable; });
  if (bonded != state.gates.end()) {
    lines.push_back(fmt::format("  Bond: {} (shared family seed, genetic trust)",
                                types::display_name(bonded->bond_type)));
  }
  lines.emplace_back();
  lines.push_back(fmt::format("  Snapshot: {}", state.snapshot_at));
  lines.emplace_back();
  return lines;
}

// Each gate's block starts with its own empty line, so a snapshot without gates yields just the
// title and one closing empty line. Details that are empty or zero drop their whole line here,
// where the status table keeps a placeholder in the column.
std::vector<std::string> render_plasmodium_gates(const PlasmodiumState& state) {
  std::vector<std::string> lines;
  title(lines, "Gates", state.family_id);
  for (const auto& gate : state.gates) {
    lines.emplace_back();
    lines.push_back(gate.is_local ? fmt::format("  Gate: {} (local)", gate.gate_id)
                                  : fmt::format("  Gate: {}", gate.gate_id));
    lines.push_back(fmt::format("    Address:  {}", gate.address));
    lines.push_back(fmt::format("    Status:   {}", gate.reachable ? "online" : "offline"));
    lines.push_back(fmt::format("    Bond:     {}", types::display_name(gate.bond_type)));
    if (!gate.vantles.empty()) {
      std::vector<std::string> vantles;
      for (const auto& vantle : gate.vantles) {
        vantles.push_back(vantle.healthy ? vantle.name : fmt::format("{} (down)", vantle.name));
      }
      lines.push_back(fmt::format("    Vantles:  {}", join(vantles)));
    }
    if (!gate.compute.gpus.empty()) {
      std::vector<std::string> gpus;
      for (const auto& gpu : gate.compute.gpus) {
        // Converts by 1024, so 24576 shows as 24 GB.
        gpus.push_back(fmt::format("{} ({} GB)", gpu.name, gpu.vram_mb / 1024));
      }
      lines.push_back(fmt::format("    GPUs:     {}", join(gpus)));
    }
    if (gate.compute.ram_gb != 0) {
      lines.push_back(fmt::format("    RAM:      {} GB", gate.compute.ram_gb));
    }
    if (gate.compute.cpu_cores != 0) {
      lines.push_back(fmt::format("    CPU:      {} cores", gate.compute.cpu_cores));
    }
    if (gate.reachable) lines.push_back(fmt::format("    Load:     {}", load_percent(gate.load)));
    if (!gate.models.empty()) {
      lines.emplace_back("    Models:");
      for (const auto& model : gate.models) lines.push_back(fmt::format("      - {}", model));
    }
  }
  lines.emplace_back();
  return lines;
}

ModelIndex index_gates_by_model(const PlasmodiumState& state) {
  ModelIndex index;
  for (const auto& gate : state.gates) {
    for (const auto& model : gate.models) index[model].push_back(gate.gate_id);
  }
  for (const auto& model : state.collective.models) {
    // The lookup creates the entry when it is new, so a model that only the collective lists still
    // gets a row, with an empty gates cell if no gates are named for it.
    auto& gates = index[model.model_id];
    for (const auto& gate : model.gates) {
      // With g1 and g2 already entered and the collective naming g2 and g3, the result is g1, g2,
      // g3. Repeats within the collective's own list are dropped by the same test.
      if (std::find(gates.begin(), gates.end(), gate) == gates.end()) gates.push_back(gate);
    }
  }
  return index;
}

std::vector<std::string> render_plasmodium_models(const ModelIndex& index,
                                                  const PlasmodiumState& state) {
  std::vector<std::string> lines;
  title(lines, "Models", state.family_id);
  lines.emplace_back();
  // An empty index leaves the title and one empty line, with no heading or total.
  // plasmodium_models_output never gets this far with one, but a direct caller can.
  if (index.empty()) return lines;
  lines.push_back(model_row("MODEL", "GATES"));
  lines.push_back(kModelRule);
  // std::map orders std::string keys bytewise (as unsigned bytes), the order the view wants.
  for (const auto& [model, gates] : index) lines.push_back(model_row(model, join(gates)));
  lines.push_back(kModelRule);
  const std::size_t reachable = reachable_gates(state);
  // The gate figure counts the reachable gates of the snapshot, including those that hold no
  // model, and not the gates named in the rows.
  lines.push_back(fmt::format("  Total: {} unique model{} across {} gate{}", index.size(),
                              plural(index.size()), reachable, plural(reachable)));
  lines.emplace_back();
  return lines;
}

std::vector<std::string> plasmodium_models_output(const PlasmodiumState& state) {
  // Both sources are checked because the index merges them; a model in either one is enough for
  // the full view. The hint comes without the title.
  const bool any_gate_model = std::any_of(state.gates.begin(), state.gates.end(),
                                          [](const GateInfo& g) { return !g.models.empty(); });
  if (state.collective.models.empty() && !any_gate_model) {
    return {"  No models found across the collective.",
            "  Run 'halvex model-cache import-hf' on each gate to register models.", ""};
  }
  return render_plasmodium_models(index_gates_by_model(state), state);
}

std::vector<std::string> plasmodium_output(const PlasmodiumCommands& command,
                                           const PlasmodiumState& state) {
  // Has one overload per command alternative, so an alternative added to the variant without an
  // overload here stops the build. It holds `state` by reference, which is sound because it lives
  // only for the visit.
  struct Choose {
    const PlasmodiumState& state;
    std::vector<std::string> operator()(const PlasmodiumCommands::Status&) const {
      return render_plasmodium_table(state);
    }
    std::vector<std::string> operator()(const PlasmodiumCommands::Gates&) const {
      return render_plasmodium_gates(state);
    }
    std::vector<std::string> operator()(const PlasmodiumCommands::Models&) const {
      return plasmodium_models_output(state);
    }
  };
  return std::visit(Choose{state}, command.value);
}

}  // namespace halvex::cli
