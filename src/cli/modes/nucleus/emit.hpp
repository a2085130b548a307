#pragma once

// `nucleus emit SPORE_ID`: has a running VEZERAR retrieve, package and sign one spore, waits for
// that execution to end, and writes the spore out as a pseudoSpore directory with its dispatch
// manifest and an emit receipt. Everything it reports goes to the log.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace halvex::cli {

// How the emit waits for its execution: the pause before each "graph.status" starts at
// `first_interval` and doubles up to `largest_interval`; once more than `timeout` has passed since
// polling began no further poll is sent.
struct EmitPolling {
  std::chrono::milliseconds first_interval{100};
  std::chrono::milliseconds largest_interval{5000};
  std::chrono::milliseconds timeout{120000};
};

// Sends "signal.dispatch" for "nest.emit_spore" with the spore and family ids, writes the
// dispatch result to OUTPUT/spore_<id>/emit_manifest.json, polls "graph.status" while the
// dispatch named an execution, then materialises the pseudoSpore from the final result and writes
// receipts/nucleus_emit.toml. A dry run sends and writes nothing. Before anything is sent, a
// dry run included, a spore id that is no plain name and an OUTPUT or spore directory that is
// there but no directory are refused, naming what is wrong. Errors: the exchange's (a poll
// whose exchange fails is retried, not an error), "No result in signal dispatch response",
// "Execution {id} failed: {error, else "unknown error"}", "Execution {id} timed out after {s}s",
// and the file system's.
boost::asio::awaitable<base::Result<void>> run_nucleus_emit(NucleusEmitArgs args,
                                                            EmitPolling polling = {});

}  // namespace halvex::cli
