#pragma once

// What the topology handlers share: the family, the router (its registry and its lazy-rescan
// flag), the graphs directory, the size of the server's execution table, and where the server's
// own discovery looks with the lifecycle registration it hands its finds to, bound when the
// server is made. Every report scans and probes afresh; nothing is kept between calls.

#include "base/error_chain.hpp"
#include "base/utc_time.hpp"
#include "handlers/family_seams.hpp"
#include "host/proc_metrics.hpp"
#include "routing/neural_router/auto_discovery.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::topology_handlers {

// Each probe method of a vantle socket has this long to connect, send and answer.
inline constexpr std::chrono::milliseconds kProbeCallLimit{500};
// The window over which the CPU busy share is measured.
inline constexpr std::chrono::milliseconds kCpuSampleWindow{100};

struct TopologyHandlers {
  std::string family_id;
  std::shared_ptr<neural_router::NeuralRouter> router;
  std::filesystem::path graphs_dir;
  // Entries of the server's execution table.
  handlers::GraphTableRead<std::size_t> execution_count;
  // The forced rescan runs the server's own discovery (the one it runs at start and in its
  // sweep): it looks where the server's looks, and what it finds goes to lifecycle supervision
  // through the registration seam, which the server binds as it binds its own.
  neural_router::DiscoveryScope discovery_scope;
  handlers::LifecycleRegistration register_found;
};

// The name and id a socket file stands for, when it is a vantle socket of the family: its name
// ends with ".sock" and holds "-<family_id>" anywhere. The name is the file name up to its first
// "-"; the id is the file name without every trailing ".sock".
struct VantleSocketNames {
  std::string name;
  std::string id;

  friend bool operator==(const VantleSocketNames&, const VantleSocketNames&) = default;
};
std::optional<VantleSocketNames> vantle_socket_names(std::string_view file_name,
                                                     std::string_view family_id);

// The pid recorded beside a socket: the file named like the socket with every ".sock" turned
// into ".pid", holding an unsigned 32-bit decimal number ("+" allowed) between white space.
// None when it cannot be read or holds anything else.
std::optional<std::uint32_t> read_socket_pid_file(const std::filesystem::path& directory,
                                                  std::string_view file_name);

// Every vantle the gate sees: one entry per vantle socket of the family in the socket
// directories (probed for its capabilities, health-checked, its pid read), in scan order, then
// one per registry endpoint not listed yet. Never fails; problems show inside the entries.
boost::asio::awaitable<boost::json::array> collect_running_vantles(const TopologyHandlers& state);

// JSON equality of ids: same kind only; integers equal by value whether held signed or
// unsigned, but never equal to a float (1 is not 1.0); strings by bytes; arrays and objects
// member by member (objects in ascending key order).
bool json_ids_equal(const boost::json::value& a, const boost::json::value& b);

// True when `record` is an object whose "capabilities" array holds the exact string.
bool has_discovery_capability(const boost::json::value& record);
bool has_security_capability(const boost::json::value& record);

// What one reply may hold of the connections, which grow with the product of the discovery and
// the security vantles: a few megabytes, where the vantles alone could make them gigabytes.
struct ConnectionBound {
  std::size_t rows = 10'000;
  // The bytes of the ids the rows copy (a text id's bytes; another id's JSON text).
  std::size_t id_bytes = std::size_t{4} << 20;
};

struct TopologyConnections {
  boost::json::array rows;
  // Rows were left out: the next one would have passed the bound.
  bool truncated = false;
  // How many.
  std::size_t omitted = 0;
};

// One "security-provider" row from each discovery vantle to each security vantle with another
// id, grouped by discovery vantle in list order, up to the bound: the rows kept are the first
// ones of that order. The work is the records plus the rows kept, however many pairs there are:
// the rows left out are counted, never made.
TopologyConnections build_topology_connections(const boost::json::array& records,
                                               ConnectionBound bound = {});

// True when an entry lists `capability`, or failing that when an entry's vantle_type has it
// among its default capabilities. Exact, case-sensitive.
bool vantles_offer_capability(const boost::json::array& entries, std::string_view capability);

// The proprioception report of `entries` (security, discovery and compute as its three senses).
boost::json::object proprioception_report(const boost::json::array& entries,
                                          std::string_view family_id, base::UtcTime timestamp,
                                          base::UtcTime last_scan);

// Entries of `graphs_dir` (no descent) whose name has the extension "toml" exactly; the entry's
// kind is not looked at, and a name starting with "." has no extension. 0 when it cannot be read.
std::uint64_t count_graph_files(const std::filesystem::path& graphs_dir);

// The "system" object of the metrics from the readings.
boost::json::object system_figures(double cpu_percent, host::ProcMemory memory,
                                   std::uint64_t uptime_seconds);

// The busy share of all CPUs over kCpuSampleWindow, 0.0 to 100.0; a failed first reading counts
// as zeros, a failed second one gives 0.0.
boost::asio::awaitable<double> sample_cpu_percent(std::filesystem::path root = "/");

// Params ignored by all five; none fails. The vantles, then the connections, take the reply's
// room (core::ipc::reply_list_room); a list cut there or at its own bound is marked
// (json::mark_cut: "{list}_truncated": true and "{list}_omitted", the entries left out), and
// "count" is the number of vantles listed.
// {"connections", "timestamp", "vantles"}, with "connections_truncated": true and
// "connections_omitted" after the connections when a bound left rows out.
boost::asio::awaitable<base::Result<boost::json::value>> handle_topology_get(
    const TopologyHandlers& state, boost::json::value params);
// {"count", "family_id", "timestamp", "vantles"}
boost::asio::awaitable<base::Result<boost::json::value>> handle_topology_vantles(
    const TopologyHandlers& state, boost::json::value params);
boost::asio::awaitable<base::Result<boost::json::value>> handle_topology_proprioception(
    const TopologyHandlers& state, boost::json::value params);
// {"neural_api", "system", "timestamp"}
boost::asio::awaitable<base::Result<boost::json::value>> handle_topology_metrics(
    const TopologyHandlers& state, boost::json::value params);
// {"new_capabilities_registered", "rescanned", "total_capabilities"}
boost::asio::awaitable<base::Result<boost::json::value>> handle_topology_rescan(
    const TopologyHandlers& state, boost::json::value params);

}  // namespace halvex::topology_handlers
