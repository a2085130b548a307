#pragma once

// Where graph runs file their execution records. The executor knows only this narrow interface:
// the store that keeps the records (and answers optimisation questions from them) lives above
// it. A recorder's failure never changes a run; the executor logs it.
//
// Recording is a durable write, so the executor calls the recorder on the blocking pool, one call
// at a time for one run; a recorder shared by several runs gets calls from several threads.

#include "base/error_chain.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace halvex::neural_executor {

class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;

  // One whole run of the graph filed under `graph_name`.
  virtual base::Result<void> record_execution(
      std::string_view graph_name, std::uint64_t duration_ms, bool success,
      const std::map<std::string, std::string>& metadata) = 0;

  // One node of a run; `phase_started_ms` is when the node's phase started (milliseconds since
  // the Unix epoch), `duration_ms` the node's own execution time.
  virtual base::Result<void> record_node_execution(std::string_view graph_name,
                                                   std::string_view node_id,
                                                   std::uint64_t phase_started_ms,
                                                   std::uint64_t duration_ms, bool success) = 0;
};

}  // namespace halvex::neural_executor
