#pragma once

// The graph run's side of a capability-based vantle start: its context operations and its
// process spawner, from the run's execution context and the executor the run's tasks go on.

#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_executor/start_node.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace halvex::neural_executor {

// The context of a start within the run of `context` (a copy sharing its state): its variables
// and TCP-only flag, its socket paths and TCP ports, the launch profiles, the environment
// expansion and the TCP wait of the vantle spawner.
VantleRunContext vantle_run_context(ExecutionContext context);

// Starts a command as the spawner starts vantles (halvex's environment without its signing
// secret, the command's variables on top, standard input inherited) and hands the child to the
// output forwarding on `executor`, which logs its lines under the vantle's name and reaps it.
VantleSpawner vantle_spawner(boost::asio::any_io_executor executor);

// How the runs a server prepares start the vantle of a "start" node: by capability, within the
// node's run, the child's output forwarded on the event loop of the node's task.
VantleStarter capability_vantle_starter();

}  // namespace halvex::neural_executor
