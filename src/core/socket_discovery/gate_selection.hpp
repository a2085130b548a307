#pragma once

// Which gates of the family qualify for a graph node's compute requirements, and in which order
// the executor should try them. Pure functions of their arguments: nothing is read from the
// environment and nothing is kept between calls.
//
// The gates are the collective's own records, as a snapshot of the collective lists them.

#include "types/daroruradu.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery {

using types::ComputeInfo;
using types::GateInfo;
using types::GpuInfo;
using types::VantleStatus;

// What a graph node needs from the gate that runs it. A zero means no requirement; `max_load`
// limits only when it lies strictly between 0 and 1.
struct ComputeRequirements {
  std::optional<std::string> capability;  // offered by a healthy vantle of the gate
  std::uint64_t min_vram_mb = 0;          // on one GPU
  std::uint64_t min_ram_gb = 0;
  std::uint64_t min_cpu_cores = 0;
  double max_load = 0.0;
};

// A gate that qualifies. `gate` points into the list handed to select_gate_candidates, which
// must outlive the candidate.
struct GateCandidate {
  const GateInfo* gate = nullptr;
  std::uint32_t score = 0;  // lower is better
  std::string reason;       // for the executor's log line, e.g. "local, vram=24000MB, load=25%"
};

// The score of an accepted gate: 5 for a remote gate, plus a VRAM penalty (0, 2, 5 or 10 for the
// bands 24000, 16000, 8000 MB of its largest GPU) when VRAM is required, plus ten times its load
// (a load that is not a number or is negative counts 0; the term and the sum saturate at the
// largest 32-bit value), minus 1 when it has at least twice the required RAM (never below 0).
std::uint32_t gate_candidate_score(const GateInfo& gate, std::uint64_t min_vram_mb,
                                   std::uint64_t min_ram_gb);

// "local", "vram={largest}MB" (when VRAM is required) and "load={load*100:.0}%" (when the load is
// above 0), those that apply joined by ", "; empty when none does.
std::string gate_candidate_reason(const GateInfo& gate, std::uint64_t min_vram_mb);

// The qualifying gates, sorted by ascending score; gates of equal score keep their input order.
std::vector<GateCandidate> select_gate_candidates(const std::vector<GateInfo>& gates,
                                                  const ComputeRequirements& requirements);

}  // namespace halvex::core::socket_discovery
