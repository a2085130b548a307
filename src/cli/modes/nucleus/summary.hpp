#pragma once

// The tail of a nucleus start: the summary that tells the operator what runs and where, and the
// one-off request that has the in-process Neural API learn the vantles just started.

#include "cli/modes/nucleus/config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::cli {

// One vantle of the summary: its name and process id (0 when the child gives none).
using StartedVantle = std::pair<std::string, std::uint32_t>;

// The summary lines, always 10 plus one per started vantle; the caller logs each as its own
// INFO message. `started` lists the vantles this start started, in start order; `start_kind` is
// "bootstrap" when no ecosystem of the family was running, "coordinated" when one was. No input
// or output of its own.
std::vector<std::string> print_nucleus_started(const std::vector<StartedVantle>& started,
                                               const std::filesystem::path& socket_dir,
                                               std::string_view family_id, std::string_view node_id,
                                               NucleusMode mode, std::string_view start_kind);

inline constexpr std::chrono::seconds kTopologyRescanTimeout{2};

// The number of capabilities a "topology.rescan" result reports: its "total_capabilities", what
// the router knows after the rescan. Not the newly registered count: a server that found the
// vantles on its own first would report 0 there although all of them are known. 0 when the
// result is no object or the member is missing or no non-negative integer.
std::uint64_t rescanned_capability_count(const boost::json::value& result);

// Asks the Neural API on `neural_api_socket` once, within 2 s, to rescan the vantles' sockets,
// and logs the outcome (INFO with the count, or a WARN: the router then learns on the first
// capability call). Started detached; nothing waits for it.
boost::asio::awaitable<void> topology_rescan_task(std::filesystem::path neural_api_socket);

}  // namespace halvex::cli
