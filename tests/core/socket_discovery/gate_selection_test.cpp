/*
 * Checks how gates are filtered, scored and ordered for a set of compute requirements. Small
 * builder functions start from one idle remote gate and each change one property, so a table row
 * shows only what matters to it. The first two tests run such rows through the filter and through
 * the score and reason functions. The last one runs a whole list through the selection and checks
 * order, scores and reasons together.
 */
#include "core/socket_discovery/gate_selection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kMaxScore = std::numeric_limits<std::uint32_t>::max();

// A reachable remote gate with 16 GB of RAM, 8 cores, no GPU, no vantles and no load.
GateInfo gate() {
  GateInfo g;
  g.reachable = true;
  g.compute.ram_gb = 16;
  g.compute.cpu_cores = 8;
  return g;
}

// The builders take the gate by value and return the changed copy, so they can be nested in a
// table row without touching another row's gate.
GateInfo with_gpus(GateInfo g, std::vector<std::uint64_t> vram) {
  for (auto mb : vram) g.compute.gpus.push_back(GpuInfo{"", mb, ""});
  return g;
}

GateInfo with_load(GateInfo g, double load) {
  g.load = load;
  return g;
}

GateInfo with_vantle(GateInfo g, std::string name, bool healthy) {
  g.vantles.push_back(VantleStatus{std::move(name), healthy, std::nullopt});
  return g;
}

GateInfo local(GateInfo g) {
  g.is_local = true;
  return g;
}

// Each row passes a single gate, so the size of the result, 0 or 1, is the verdict of the filter.
// Rows sit on both sides of a limit: load 0.5 passes a maximum of 0.5 while 0.6 does not, and 16
// GB passes a minimum of 16 but not of 32.
TEST(GateSelection, FilterTestsEveryRequirement) {
  GateInfo unreachable = gate();
  unreachable.reachable = false;
  ComputeRequirements none;
  ComputeRequirements half_load;
  half_load.max_load = 0.5;
  ComputeRequirements full_load;
  full_load.max_load = 1.0;
  ComputeRequirements ram32;
  ram32.min_ram_gb = 32;
  ComputeRequirements ram16;
  ram16.min_ram_gb = 16;
  ComputeRequirements cores9;
  cores9.min_cpu_cores = 9;
  ComputeRequirements vram16k;
  vram16k.min_vram_mb = 16000;
  ComputeRequirements crypto;
  crypto.capability = "crypto";
  ComputeRequirements named_capability;
  named_capability.capability = "mybot";

  struct Case {
    const char* what;
    GateInfo gate;
    ComputeRequirements requirements;
    bool qualifies;
  };
  // VRAM is judged per GPU: 8000 and 16000 MB meet a need for 16000, but two GPUs of 8000 do not.
  // NaN fails a limit below 1 yet passes when no limit is set.
  const Case cases[] = {
      {"no requirements", gate(), none, true},
      {"unreachable", unreachable, none, false},
      {"load above the limit", with_load(gate(), 0.6), half_load, false},
      {"load at the limit", with_load(gate(), 0.5), half_load, true},
      {"load not a number under a limit", with_load(gate(), kNaN), half_load, false},
      {"load not a number without a limit", with_load(gate(), kNaN), none, true},
      {"a limit of 1 limits nothing", with_load(gate(), 7.0), full_load, true},
      {"too little RAM", gate(), ram32, false},
      {"exactly enough RAM", gate(), ram16, true},
      {"too few cores", gate(), cores9, false},
      {"no GPU for a VRAM requirement", gate(), vram16k, false},
      {"a GPU just big enough", with_gpus(gate(), {8000, 16000}), vram16k, true},
      {"GPUs that add up but are each too small", with_gpus(gate(), {8000, 8000}), vram16k, false},
      {"healthy provider of the capability", with_vantle(gate(), "ferrox", true), crypto, true},
      {"unhealthy provider", with_vantle(gate(), "ferrox", false), crypto, false},
      {"no vantles", gate(), crypto, false},
      {"a vantle outside the table offers its own name", with_vantle(gate(), "mybot", true),
       named_capability, true},
  };
  for (const auto& c : cases) {
    const std::vector<GateInfo> gates{c.gate};
    EXPECT_EQ(select_gate_candidates(gates, c.requirements).size(), c.qualifies ? 1u : 0u)
        << c.what;
  }
}

// Lower scores are better. The rows show 5 for being remote, ten times the load with its fraction
// dropped, and a VRAM charge of 0, 2, 5 or 10 by the largest GPU. One point comes off when RAM is
// at least twice the minimum. A remote gate at load 0.3 with 16 GB scores 5 + 3 - 1 = 7 for a
// minimum of 8, but 8 for a minimum of 9, as twice 9 is 18.
TEST(GateSelection, ScoreAndReasonOfAnAcceptedGate) {
  struct Case {
    const char* what;
    GateInfo gate;
    std::uint64_t min_vram_mb;
    std::uint64_t min_ram_gb;
    std::uint32_t score;
    std::optional<std::string> reason;  // not checked when absent
  };
  const Case cases[] = {
      {"idle local gate", local(gate()), 0, 0, 0, "local"},
      {"remote gate a quarter loaded", with_load(gate(), 0.25), 0, 0, 7, "load=25%"},
      {"16000 MB band", with_gpus(gate(), {16000}), 16000, 0, 7, "vram=16000MB"},
      {"largest GPU counts", local(with_gpus(gate(), {4000, 24000})), 1, 0, 0,
       "local, vram=24000MB"},
      {"8000 MB band", local(with_gpus(gate(), {8000})), 1, 0, 5, "local, vram=8000MB"},
      {"small GPU", local(with_gpus(gate(), {7999})), 1, 0, 10, "local, vram=7999MB"},
      {"twice the RAM takes one off", with_load(gate(), 0.3), 0, 8, 7, "load=30%"},
      {"less than twice the RAM", with_load(gate(), 0.3), 0, 9, 8, "load=30%"},
      {"never below zero", local(gate()), 0, 8, 0, "local"},
      {"negative load costs nothing", local(with_load(gate(), -3.0)), 0, 0, 0, "local"},
      {"load not a number costs nothing", local(with_load(gate(), kNaN)), 0, 0, 0, "local"},
      {"the score saturates", with_load(with_gpus(gate(), {1}), kInf), 1, 0, kMaxScore,
       "vram=1MB, load=inf%"},
      {"a huge finite load saturates too", with_load(gate(), 1e300), 0, 0, kMaxScore, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate_candidate_score(c.gate, c.min_vram_mb, c.min_ram_gb), c.score) << c.what;
    // The row with load 1e300 leaves its reason out, so only its saturated score is compared.
    if (c.reason) {
      EXPECT_EQ(gate_candidate_reason(c.gate, c.min_vram_mb), *c.reason) << c.what;
    }
  }
}

TEST(GateSelection, CandidatesComeInScoreOrderAndTiesKeepInputOrder) {
  std::vector<GateInfo> gates{
      with_load(gate(), 0.9),   // 5 + 9
      with_load(gate(), 0.1),   // 5 + 1
      local(gate()),            // 0
      with_load(gate(), 0.15),  // 5 + 1, after its equal above
  };
  // Added before the selection runs, because candidates point into this vector and a later
  // push_back could move its elements. Being unreachable, it must be missing from the result: five
  // gates go in and four come out.
  gates.push_back(gate());
  gates.back().reachable = false;

  const auto candidates = select_gate_candidates(gates, ComputeRequirements{});
  ASSERT_EQ(candidates.size(), 4u);
  // Comparing addresses rather than contents tells the two gates that score 6 apart: load 0.1
  // gives 5 + 1, and 0.15 gives 5 + 1.5 cut down to 6, so input order decides between them.
  const GateInfo* expected[] = {&gates[2], &gates[1], &gates[3], &gates[0]};
  const std::uint32_t scores[] = {0, 6, 6, 14};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    EXPECT_EQ(candidates[i].gate, expected[i]) << i;
    EXPECT_EQ(candidates[i].score, scores[i]) << i;
  }
  EXPECT_EQ(candidates[0].reason, "local");
  EXPECT_EQ(candidates[3].reason, "load=90%");
}

}  // namespace
}  // namespace halvex::core::socket_discovery
