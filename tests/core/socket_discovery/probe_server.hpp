#pragma once

// Small servers for the discovery tests, on a Unix path, an abstract name or TCP port 0, that run
// on the test's own io_context beside the probes. Each accepted connection is served by its own
// run of the handler, which learns the connection's number (0 for the first).

#include "support/io_run.hpp"
#include "support/test_listeners.hpp"

#include <memory>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery::testing {

using test_support::make_dead_socket;
using test_support::run;
using test_support::unique_abstract_name;

using Handler = test_support::ConnectionHandler;
using ProbeServer = test_support::StreamServer;

// Holds each connection open without a word until the client goes.
Handler stay_silent();
// Closes each connection at once.
Handler close_at_once();
// Connection i reads one line (kept, newline included, in `seen`) and answers `replies[i]` as
// given (the last reply serves every later connection), then closes.
Handler answer(std::vector<std::string> replies,
               std::shared_ptr<std::vector<std::string>> seen = nullptr);

}  // namespace halvex::core::socket_discovery::testing
