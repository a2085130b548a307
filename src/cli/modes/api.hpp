#pragma once

// `halvex api`: the unified API server. In one process it serves the HTTP and WebSocket API on a
// Unix socket (and over TCP with --port) and runs the Neural API beside it, so that one command
// brings up both. It installs no signal handling: SIGINT or SIGTERM ends the whole process.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvex::cli {

// Runs until the Unix-socket server stops, which happens only when its bind fails. Errors: the
// API state's error; "Failed to bind transport listener" when the Unix socket cannot be bound and
// no TCP port serves; the TCP task's error when TCP alone served and it ended.
boost::asio::awaitable<base::Result<void>> run_api_mode(Commands::Api options);

}  // namespace halvex::cli
