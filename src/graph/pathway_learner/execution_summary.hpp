#pragma once

// The summary of the recorded runs of one node of one graph, as the execution metrics store
// answers it. The learner's rules only read it; the store builds it from its records.

#include <cstdint>

namespace halvex::pathway_learner {

struct NodeStats {
  // Number of recorded runs; the store answers no summary for a node without one.
  std::uint64_t sample_count = 0;
  // Number of those runs that succeeded.
  std::uint64_t success_count = 0;
  // Mean run time in milliseconds.
  double avg_duration_ms = 0.0;
  // success_count / sample_count, from 0.0 to 1.0.
  double success_rate = 0.0;

  friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

}  // namespace halvex::pathway_learner
