/*
 * Compares, line by line, the text that the plasmodium renderers build from a PlasmodiumState, so
 * column widths, blank lines and trailing spaces all count. Most full layouts come from
 * collective_of_three, whose per-gate data and collective summary are filled in separately and
 * name different models, which shows the source each part reads. Models take two steps:
 * index_gates_by_model merges both sources into a ModelIndex, and render_plasmodium_models lays
 * that index out, taking the gate count from the state. Small states built in place cover empty
 * input, singular wording, rounding and overlong names.
 */
#include "cli/modes/plasmodium_tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::cli {
namespace {

using Lines = std::vector<std::string>;

const std::string kUnderline = "  =========================================";
const std::string kStatusRule = "  " + std::string(65, '-');
const std::string kModelRule = "  " + std::string(70, '-');

GateInfo gate(std::string id, bool local, bool reachable, BondType bond) {
  GateInfo g;
  g.gate_id = std::move(id);
  // Reads g.gate_id because id has just been moved from; "tower" gives "tower:9000".
  g.address = g.gate_id + ":9000";
  g.is_local = local;
  g.reachable = reachable;
  g.bond_type = bond;
  return g;
}

// A local gate, a reachable ionic one without vantles or RAM, and an unreachable one.
PlasmodiumState collective_of_three() {
  // The totals are set by hand, not summed from the gates. The model lists differ on purpose of
  // the merge: mistral is known only to tower, phi only to the collective, and node9 is no gate of
  // this state.
  PlasmodiumState state;
  state.family_id = "fam";
  state.snapshot_at = "2026-01-01T00:00:00Z";
  GateInfo tower = gate("tower", true, true, BondType::Covalent);
  tower.vantles = {{"ferrox", true, std::nullopt}, {"lyrion", false, std::nullopt}};
  tower.compute = {{{"RTX 4090", 24576, "tower"}}, 64, 16};
  tower.models = {"llama", "mistral"};
  // 0.125 is exact in binary, so 12.5 percent is a true tie and shows as 12%.
  tower.load = 0.125;
  GateInfo node2 = gate("node2", false, true, BondType::Ionic);
  // Memory is shown in whole GB, rounded down: 1536 / 1024 gives 1 and 512 / 1024 gives 0.
  node2.compute.gpus = {{"A", 1536, "node2"}, {"B", 512, "node2"}};
  node2.load = 0.135;
  GateInfo node3 = gate("node3", false, false, BondType::Metallic);
  node3.vantles = {{"x", true, std::nullopt}};
  node3.compute = {{{"G", 8192, "node3"}}, 32, 0};
  node3.models = {"llama"};
  // Does not appear in either view, because node3 is unreachable.
  node3.load = 0.9;
  state.gates = {tower, node2, node3};
  state.collective.total_gpus = 4;
  state.collective.total_ram_gb = 96;
  state.collective.total_models = 3;
  state.collective.models = {{"llama", 0, "", {"tower", "node9"}}, {"phi", 0, "", {"node2"}}};
  state.collective.capabilities = {"compute", "crypto"};
  return state;
}

TEST(RenderPlasmodiumTable, ShowsRowsTotalsCapabilitiesAndTheFirstBond) {
  // tower shows 1/2 because only ferrox of its two vantles is up. The unreachable node3 loses its
  // vantle count and load but keeps its GPU, RAM and model figures, and zero RAM on node2 becomes
  // a dash. The Bond line gives node2's ionic bond, not that of the local tower, while the
  // Collective line says covalent here and in the other states tested.
  EXPECT_EQ(render_plasmodium_table(collective_of_three()),
            (Lines{
                "",
                "  Daroruradu Status - Family: fam",
                kUnderline,
                "",
                "  Collective: 2 gates bonded (covalent)",
                "",
                "  GATE               VANTLES       GPUs      RAM     LOAD  MODELS",
                kStatusRule,
                "  tower (local)      1/2              1    64 GB      12%       2",
                "  node2              0/0              2        -      14%       0",
                "  node3              offline          1    32 GB        -       1",
                kStatusRule,
                "  TOTAL              2                4    96 GB             3 unique",
                "",
                "  Capabilities: compute, crypto",
                "  Bond: ionic (shared family seed, genetic trust)",
                "",
                "  Snapshot: 2026-01-01T00:00:00Z",
                "",
            }));
}

TEST(RenderPlasmodiumTable, AnEmptyCollective) {
  PlasmodiumState state;
  state.family_id = "f";
  state.snapshot_at = "now";
  // RAM without any gate shows that the TOTAL row reads the collective's figure and does not add
  // up the rows.
  state.collective.total_ram_gb = 7;
  EXPECT_EQ(
      render_plasmodium_table(state),
      (Lines{"", "  Daroruradu Status - Family: f", kUnderline, "",
             "  Collective: 0 gates bonded (covalent)", "",
             "  GATE               VANTLES       GPUs      RAM     LOAD  MODELS", kStatusRule,
             kStatusRule, "  TOTAL              0                0     7 GB             0 unique",
             "", "  Snapshot: now", ""}));
}

TEST(RenderPlasmodiumTable, OneReachableLocalGateIsSingularWithoutBond) {
  PlasmodiumState state;
  // Two gates but only one reachable, so the heading counts 1 and uses the singular. The far
  // gate's ionic bond gets no line.
  state.gates = {gate("solo", true, true, BondType::Weak),
                 gate("far", false, false, BondType::Ionic)};
  const Lines lines = render_plasmodium_table(state);
  EXPECT_EQ(lines[4], "  Collective: 1 gate bonded (covalent)");
  for (const auto& line : lines) EXPECT_EQ(line.find("Bond:"), std::string::npos) << line;
}

TEST(RenderPlasmodiumGates, ListsEachGateWithWhatItHas) {
  // Empty parts get no line: node2 has no vantles, RAM, CPU or models to show, and node3 has zero
  // cores. Models come from the gate's own list, so phi, which only the collective places on
  // node2, is missing there. An offline gate's vantle is still listed by its own flag, hence x
  // without "(down)".
  EXPECT_EQ(render_plasmodium_gates(collective_of_three()),
            (Lines{
                "",
                "  Daroruradu Gates - Family: fam",
                kUnderline,
                "",
                "  Gate: tower (local)",
                "    Address:  tower:9000",
                "    Status:   online",
                "    Bond:     covalent",
                "    Vantles:  ferrox, lyrion (down)",
                "    GPUs:     RTX 4090 (24 GB)",
                "    RAM:      64 GB",
                "    CPU:      16 cores",
                "    Load:     12%",
                "    Models:",
                "      - llama",
                "      - mistral",
                "",
                "  Gate: node2",
                "    Address:  node2:9000",
                "    Status:   online",
                "    Bond:     ionic",
                "    GPUs:     A (1 GB), B (0 GB)",
                "    Load:     14%",
                "",
                "  Gate: node3",
                "    Address:  node3:9000",
                "    Status:   offline",
                "    Bond:     metallic",
                "    Vantles:  x",
                "    GPUs:     G (8 GB)",
                "    RAM:      32 GB",
                "    Models:",
                "      - llama",
                "",
            }));
  PlasmodiumState empty;
  empty.family_id = "f";
  EXPECT_EQ(render_plasmodium_gates(empty),
            (Lines{"", "  Daroruradu Gates - Family: f", kUnderline, ""}));
}

TEST(RenderPlasmodiumGates, LoadRoundsHalvesToEven) {
  // 12.5 and 0.5 go down to the even 12 and 0, while 13.5 and 1.5 go up to 14 and 2; rounding
  // halves up would give 13% and 1% for the first pair. A load of zero on a reachable gate still
  // gets its line.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.125, "12%"}, {0.135, "14%"}, {0.005, "0%"}, {0.015, "2%"}, {1.0, "100%"}, {0.0, "0%"},
  };
  for (const auto& [load, shown] : cases) {
    PlasmodiumState state;
    GateInfo g = gate("g", false, true, BondType::Weak);
    g.load = load;
    state.gates = {g};
    // Index 8 counts four heading lines, then Gate, Address, Status and Bond. It holds only
    // because this gate has no vantles, GPUs, RAM or cores, whose lines would come before Load.
    EXPECT_EQ(render_plasmodium_gates(state)[8], "    Load:     " + shown) << load;
  }
}

TEST(IndexGatesByModel, GatesFirstThenTheCollectiveWithoutRepeats) {
  PlasmodiumState state;
  GateInfo a = gate("a", true, true, BondType::Covalent);
  a.models = {"m", "m"};  // listed twice, entered twice
  GateInfo b = gate("b", false, true, BondType::Covalent);
  b.models = {"m"};
  state.gates = {a, b};
  state.collective.models = {
      {"m", 0, "", {"b", "c", "c"}}, {"only", 0, "", {"z", "y"}}, {"bare", 0, "", {}}};
  // For m the gates give a, a, b; the collective then adds c once and skips b, which is already
  // there. The order z, y is kept as given, and a model without gates still gets an entry.
  EXPECT_EQ(index_gates_by_model(state),
            (ModelIndex{{"m", {"a", "a", "b", "c"}}, {"only", {"z", "y"}}, {"bare", {}}}));
}

TEST(RenderPlasmodiumModels, SortsModelsBytewiseAndCountsReachableGates) {
  const PlasmodiumState state = collective_of_three();
  // llama lists node3 although it is unreachable, then node9 from the collective. The closing line
  // counts reachable gates in the state, tower and node2, not the gates named in the table.
  EXPECT_EQ(render_plasmodium_models(index_gates_by_model(state), state),
            (Lines{
                "",
                "  Daroruradu Models - Family: fam",
                kUnderline,
                "",
                "  MODEL                                         GATES               ",
                kModelRule,
                "  llama                                         tower, node3, node9 ",
                "  mistral                                       tower               ",
                "  phi                                           node2               ",
                kModelRule,
                "  Total: 3 unique models across 2 gates",
                "",
            }));
}

TEST(RenderPlasmodiumModels, EdgeCasesOfLayoutAndCounts) {
  PlasmodiumState state;
  state.family_id = "f";
  state.gates = {gate("g", true, true, BondType::Covalent)};
  const std::string long_name(50, 'n');
  const Lines lines = render_plasmodium_models(ModelIndex{{long_name, {"g"}}, {"B", {}}}, state);
  // "B" sorts before "n" by byte value although it was given second. The name is padded to 45
  // characters and an empty gate list to 20.
  EXPECT_EQ(lines[6], "  " + std::string(45, ' ').replace(0, 1, "B") + " " + std::string(20, ' '));
  // A name longer than its column is not cut; its 50 characters push the gate column five places
  // to the right.
  EXPECT_EQ(lines[7], "  " + long_name + " g" + std::string(19, ' '));
  EXPECT_EQ(lines[9], "  Total: 2 unique models across 1 gate");

  const Lines one = render_plasmodium_models(ModelIndex{{"m", {}}}, PlasmodiumState{});
  // The last line is blank, so the total is the one before it.
  EXPECT_EQ(one[one.size() - 2], "  Total: 1 unique model across 0 gates");

  // An empty index stops after the heading, without column titles or a total, even though the
  // state has a gate.
  EXPECT_EQ(render_plasmodium_models(ModelIndex{}, state),
            (Lines{"", "  Daroruradu Models - Family: f", kUnderline, ""}));
}

TEST(PlasmodiumModelsOutput, SaysSoWhenNoModelIsKnown) {
  PlasmodiumState state;
  state.gates = {gate("g", true, true, BondType::Covalent)};
  EXPECT_EQ(plasmodium_models_output(state),
            (Lines{"  No models found across the collective.",
                   "  Run 'halvex model-cache import-hf' on each gate to register models.", ""}));
  // One known model is enough to switch from the hint to the table, even if no gate is listed for
  // it.
  state.collective.models = {{"m", 0, "", {}}};
  EXPECT_EQ(plasmodium_models_output(state)[1], "  Daroruradu Models - Family: ");
}

}  // namespace
}  // namespace halvex::cli
