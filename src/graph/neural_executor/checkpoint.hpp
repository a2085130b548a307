#pragma once

// The checkpoint of a graph run: the node statuses and outputs gathered so far and the run's
// family id, written before each phase to one file in the run's checkpoint directory. Nothing
// reads it back; it is a record of how far a run got.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"

namespace halvex::neural_executor {

inline constexpr std::string_view kCheckpointFileName = "execution_state.json";

// {"family_id": ..., "outputs": {id: output}, "statuses": {id: status}}.
boost::json::value checkpoint_document(std::string_view family_id,
                                       const std::map<std::string, NodeStatus>& statuses,
                                       const std::map<std::string, boost::json::value>& outputs);

// Writes the checkpoint of `context` before the phase with index `phase_index` (0 for the first):
// creates the checkpoint directory with its parents, then, holding the status lock and the
// output lock, replaces the file's whole content in the pretty form with sorted keys. The file
// gets mode 0600: node outputs may carry whatever a vantle answered. A directory that cannot be
// made or a file that cannot be written is the returned error; the message
// "💾 Checkpoint saved before phase {n} (execution_state.json)" is logged only on success. A
// context without a checkpoint directory writes nothing and succeeds. Blocks on the file system:
// a coroutine runs it between phases, when no node task is using the maps.
base::Result<void> save_checkpoint(const ExecutionContext& context, std::size_t phase_index);

}  // namespace halvex::neural_executor
