#pragma once

// "composition.status": every managed vantle with its state, health figures and capabilities,
// the counts, the topology version, whether the content and compute pipelines are served by
// active vantles, and the pressure on the host's CPU, memory and disk, measured during the call.

#include "base/error_chain.hpp"
#include "graph/lifecycle_manager/managed_vantle.hpp"
#include "handlers/composition/composition_handlers.hpp"
#include "host/system_inventory.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace halvex::composition_handlers {

// One sample of the host. The fractions run from 0.0 to 1.0; the network figures are counted
// over the sampling window (per second over the one-second window).
struct ResourceMetrics {
  double cpu_usage = 0.0;
  double memory_usage = 0.0;
  double disk_usage = 0.0;
  host::NetworkThroughput network_throughput;
};

// The CPU busy fraction between two readings of <root>/proc/stat 200 ms apart (a timer wait,
// not a blocked thread). Fails with "Cannot read /proc/stat", or "... (second read)" when only
// the later reading fails.
boost::asio::awaitable<base::Result<double>> sample_cpu_usage(std::filesystem::path root = "/");

// The traffic of all interfaces between two readings of <root>/proc/net/dev `interval` apart. An
// unreadable file counts as no interfaces (logged at debug level); never fails.
boost::asio::awaitable<host::NetworkThroughput> sample_network_throughput(
    std::chrono::milliseconds interval, std::filesystem::path root = "/");

// CPU, then memory, then disk, then network; the first error ends the sample, so what comes
// after it is not measured. Only the CPU and the mount list can fail.
boost::asio::awaitable<base::Result<ResourceMetrics>> collect_resource_metrics(
    std::filesystem::path root = "/");

// {"cpu", "disk", "memory"} as numbers, each null when infinite or not a number; after a failed
// sample all three null and "error": "Internal error: {message}".
boost::json::object resource_pressure(const base::Result<ResourceMetrics>& sample);

// The answer for a snapshot of the managed vantles with the measured pressure and the topology
// version: {"active_users", "pipelines": {"compute": {"dispatch", "gpu", "ready", "shader"},
// "content": {"attribution", "dag", "ledger", "ready", "storage"}}, "resource_pressure",
// "topology_version", "total_vantles", "vantle_health": [{"capabilities", "failures",
// "latency_ms", "name", "resurrection_count", "state"}]}. A pipeline domain counts only when an
// active vantle declares a capability under one of its prefixes (the dot included). The entries
// past the reply's bound (core::ipc::reply_list_room) are left out and counted (json::mark_cut).
boost::json::object composition_status_answer(
    const std::vector<lifecycle_manager::ManagedVantle>& vantles,
    boost::json::object resource_pressure, std::uint64_t topology_version);

// Params ignored. Snapshots the manager's records (its lock is not held while the host is
// sampled), samples the host from the state's host root, then reads the topology version. A
// failed sample degrades "resource_pressure" only, with a warning. Never fails; a full sample
// takes at least 1.2 s.
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_status(
    const CompositionHandlers& handlers, boost::json::value params);

}  // namespace halvex::composition_handlers
