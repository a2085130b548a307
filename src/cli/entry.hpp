#pragma once

// The process entry of the halvex executable: prepares the process, builds the one asynchronous
// runtime (an io_context run by a pool of worker threads), runs the start-up sequence (command
// line, logging, descriptor limit, security guard, security posture), hands the parsed command to
// the mode dispatcher and turns its outcome into the exit status.

#include "base/error_chain.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvex::cli {

// The variable that sets the number of worker threads of the runtime.
inline constexpr std::string_view kWorkerThreadsVariable = "HALVEX_WORKER_THREADS";

// The number of worker threads: the variable's value, which must be a positive decimal integer
// (the error describes a bad one), else the processors available to the process (1 when that is
// unknown).
boost::system::result<unsigned, std::string> worker_thread_count(
    const std::optional<std::string>& variable);

// The printed form of a top-level error: the outermost message, then, when there are causes, an
// empty line, "Caused by:" and one line per cause (indented by four blanks when there is one,
// numbered from 0 in a field of five otherwise; a cause's further lines are indented to match).
std::string print_error(const base::ErrorChain& error);

// The whole program: returns the exit status (0 success or help/version, 1 a mode's error, 2 an
// invalid command line).
int run(int argc, char** argv);

}  // namespace halvex::cli
