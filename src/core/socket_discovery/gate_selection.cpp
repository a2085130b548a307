#include "core/socket_discovery/gate_selection.hpp"

#include "types/vantles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvex::core::socket_discovery {
namespace {

constexpr std::uint32_t kRemotePenalty = 5;
constexpr double kLoadScoreFactor = 10.0;
constexpr double kLoadReasonFactor = 100.0;

struct VramBand {
  std::uint64_t at_least_mb;
  std::uint32_t penalty;
};
// Bigger cards first; anything below the last band gets kSmallVramPenalty.
constexpr VramBand kVramBands[] = {{24000, 0}, {16000, 2}, {8000, 5}};
constexpr std::uint32_t kSmallVramPenalty = 10;

std::uint64_t largest_vram_mb(const GateInfo& gate) {
  std::uint64_t largest = 0;
  for (const auto& gpu : gate.compute.gpus) largest = std::max(largest, gpu.vram_mb);
  return largest;
}

std::uint32_t vram_penalty(std::uint64_t vram_mb) {
  for (const auto& band : kVramBands) {
    if (vram_mb >= band.at_least_mb) return band.penalty;
  }
  return kSmallVramPenalty;
}

// Ten times the load, fraction dropped, held inside the 32-bit range: a load that is not a
// number or below zero costs nothing, a huge one costs the most there is.
std::uint32_t load_term(double load) {
  const double scaled = load * kLoadScoreFactor;
  if (!(scaled > 0.0)) return 0;  // also NaN
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (scaled >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return b > max - a ? max : a + b;
}

bool offers_capability(const GateInfo& gate, const std::string& capability) {
  return std::any_of(gate.vantles.begin(), gate.vantles.end(), [&](const VantleStatus& vantle) {
    if (!vantle.healthy) return false;
    const auto offered = types::default_capabilities_for_vantle(vantle.name);
    return std::find(offered.begin(), offered.end(), capability) != offered.end();
  });
}

// Every requirement is met: reachable, within the load limit (a load that is not a number never
// is), enough RAM, cores and VRAM on one GPU, and, when a capability is required, a healthy
// vantle whose default capabilities include it.
bool gate_qualifies(const GateInfo& gate, const ComputeRequirements& requirements) {
  if (!gate.reachable) return false;
  if (requirements.max_load > 0.0 && requirements.max_load < 1.0) {
    // Written so that a load that is not a number fails.
    if (!(gate.load <= requirements.max_load)) return false;
  }
  if (gate.compute.ram_gb < requirements.min_ram_gb) return false;
  if (gate.compute.cpu_cores < requirements.min_cpu_cores) return false;
  if (requirements.min_vram_mb != 0) {
    const auto& gpus = gate.compute.gpus;
    if (std::none_of(gpus.begin(), gpus.end(),
                     [&](const GpuInfo& gpu) { return gpu.vram_mb >= requirements.min_vram_mb; })) {
      return false;
    }
  }
  if (requirements.capability && !offers_capability(gate, *requirements.capability)) return false;
  return true;
}

}  // namespace

std::uint32_t gate_candidate_score(const GateInfo& gate, std::uint64_t min_vram_mb,
                                   std::uint64_t min_ram_gb) {
  std::uint32_t score = gate.is_local ? 0 : kRemotePenalty;
  if (min_vram_mb != 0) score = saturating_add(score, vram_penalty(largest_vram_mb(gate)));
  score = saturating_add(score, load_term(gate.load));
  // "At least twice the requirement", asked without doubling so that it cannot overflow.
  if (min_ram_gb != 0 && gate.compute.ram_gb / 2 >= min_ram_gb && score > 0) --score;
  return score;
}

std::string gate_candidate_reason(const GateInfo& gate, std::uint64_t min_vram_mb) {
  std::string reason;
  const auto add = [&reason](const std::string& part) {
    if (!reason.empty()) reason.append(", ");
    reason.append(part);
  };
  if (gate.is_local) add("local");
  if (min_vram_mb != 0) add(fmt::format("vram={}MB", largest_vram_mb(gate)));
  if (gate.load > 0.0) add(fmt::format("load={:.0f}%", gate.load * kLoadReasonFactor));
  return reason;
}

std::vector<GateCandidate> select_gate_candidates(const std::vector<GateInfo>& gates,
                                                  const ComputeRequirements& requirements) {
  std::vector<GateCandidate> candidates;
  for (const auto& gate : gates) {
    if (!gate_qualifies(gate, requirements)) continue;
    candidates.push_back(GateCandidate{
        &gate, gate_candidate_score(gate, requirements.min_vram_mb, requirements.min_ram_gb),
        gate_candidate_reason(gate, requirements.min_vram_mb)});
  }
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const GateCandidate& a, const GateCandidate& b) { return a.score < b.score; });
  return candidates;
}

}  // namespace halvex::core::socket_discovery
