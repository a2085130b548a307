#pragma once

// The family's collective view as the runs of a gate consult it for their "auto" nodes: each
// question queries the family afresh (this gate, then every peer the mesh or PLASMODIUM_PEERS
// names), so a run sees the gates as they are when its node is dispatched.

#include "graph/neural_executor/execution_context.hpp"

namespace halvex::neural_executor {

// The query to give a run's context: the gates of the collective of the identity it is asked
// with, this gate first.
CollectiveQuery family_collective_query();

}  // namespace halvex::neural_executor
