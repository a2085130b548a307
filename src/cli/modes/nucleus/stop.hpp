#pragma once

// The last step of an orderly stop of nucleus start: every vantle process this run started is
// made sure to have ended and is reaped, and the socket and pid files the run made for it are
// removed.

#include "host/child_process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace halvex::cli {

// One vantle process started by this run: its name and the handle that reaps it.
struct NucleusChild {
  std::string name;
  host::ChildProcess process;
};

// How long one started vantle may take to exit before it is killed.
inline constexpr std::chrono::seconds kStartedVantleExitWait{2};

// One after the other in start order: waits up to kStartedVantleExitWait for the child to exit
// and logs "  {name} exited" (also when the wait itself fails), or kills it (SIGKILL), reaps it
// and logs "  {name} force-killed". Then for each name, in the same order, removes
// "<name>-<family>.sock" from `socket_dir` (only a socket, no link followed), logging
// "  Cleaned up socket: {path}" when it was removed, and "<name>-<family>.pid". Nothing in it
// fails; nothing else in the directory is touched.
boost::asio::awaitable<void> stop_started_vantles(std::vector<NucleusChild> started,
                                                  std::filesystem::path socket_dir,
                                                  std::string family_id);

}  // namespace halvex::cli
