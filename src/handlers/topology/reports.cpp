/*
 * Answers the topology requests: it turns the vantle list from collect_running_vantles into JSON
 * replies and adds host figures, a graph count or the result of a forced discovery run. The
 * handlers are coroutines that hand the graph count and the memory and uptime reads to the
 * blocking pool, while the report and figure builders only compute from their arguments. Two
 * handlers also cut their lists to the room one reply has. Nothing is cached here; the rescan
 * alone changes shared state, through the router.
 */
#include "handlers/topology/topology_handlers.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/list_budget.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/reply_bound.hpp"
#include "host/cpu_sampling.hpp"
#include "host/system_inventory.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace halvex::topology_handlers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

std::shared_ptr<spdlog::logger> reports_logger() {
  return base::module_logger(base::log_targets::kHandlersTopology);
}

std::string now_text() { return base::to_rfc3339_offset(base::now_utc()); }

// Only the text after the last dot counts, and case matters: "a.b.toml" passes, while
// "a.toml.bak", "a.TOML" and ".toml" do not.
bool has_toml_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "toml";
}

}  // namespace

// Members are inserted in ascending key order, which boost::json keeps when it writes the object,
// so a new member belongs at its alphabetical place.
bj::object proprioception_report(const bj::array& entries, std::string_view family_id,
                                 base::UtcTime timestamp, base::UtcTime last_scan) {
  const bool security = vantles_offer_capability(entries, "security");
  const bool discovery = vantles_offer_capability(entries, "discovery");
  const bool compute = vantles_offer_capability(entries, "compute");
  const int senses = int{security} + int{discovery} + int{compute};
  // The sum over 3.0, then times 100.0, in that order: 66.66666666666666, not ...67.
  const double percentage = std::min(static_cast<double>(senses) / 3.0 * 100.0, 100.0);
  // With three senses only four percentages can occur: 100 is healthy, about 66.7 degraded, and
  // about 33.3 or 0 critical.
  const char* status = percentage >= 80.0   ? "healthy"
                       : percentage >= 50.0 ? "degraded"
                                            : "critical";
  // Anything short of all three senses halves the figure: two senses give about 33.3, one about
  // 16.7, none 0.
  const double confidence = senses == 3 ? 100.0 : 0.5 * percentage;
  // Counts entries whatever their health, so a vantle listed as unreachable is included.
  const std::uint64_t known = entries.size();

  bj::object report;
  report["confidence"] = confidence;
  report["family_id"] = family_id;
  report["health"] = bj::object{{"percentage", percentage}, {"status", status}};
  // Coordinating vantles takes at least two entries here, while can_coordinate below is already
  // true with one. The other two abilities are constants and do not depend on the entries.
  report["motor"] = bj::object{
      {"can_coordinate_vantles", known > 1}, {"can_deploy", true}, {"can_execute_graphs", true}};
  report["self_awareness"] = bj::object{{"can_coordinate", known > 0},
                                        {"has_compute", compute},
                                        {"has_discovery", discovery},
                                        {"has_security", security},
                                        {"knows_about", known}};
  report["sensory"] =
      bj::object{{"active_sockets", known}, {"last_scan", base::to_rfc3339_offset(last_scan)}};
  report["timestamp"] = base::to_rfc3339_offset(timestamp);
  return report;
}

std::uint64_t count_graph_files(const fs::path& graphs_dir) {
  std::uint64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(graphs_dir, ec);
  if (ec) return 0;
  // The error_code form of increment keeps a read failure from throwing; a failure midway ends the
  // walk and the count reached so far is returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_toml_extension(it->path().filename().native())) ++count;
  }
  return count;
}

// A total of zero bytes gives 0.0 percent rather than a division by zero. The shifts by 20 divide
// by 1,048,576 and round down: 1.5 MiB used of 3 MiB shows as 1 and 3, yet memory_percent is 50.0.
bj::object system_figures(double cpu_percent, host::ProcMemory memory,
                          std::uint64_t uptime_seconds) {
  // From the bytes, not from the truncated megabytes.
  const double memory_percent = memory.total_bytes == 0
                                    ? 0.0
                                    : static_cast<double>(memory.used_bytes) /
                                          static_cast<double>(memory.total_bytes) * 100.0;
  return bj::object{{"cpu_percent", cpu_percent},
                    {"memory_percent", memory_percent},
                    {"memory_total_mb", memory.total_bytes >> 20},
                    {"memory_used_mb", memory.used_bytes >> 20},
                    {"uptime_seconds", uptime_seconds}};
}

asio::awaitable<double> sample_cpu_percent(fs::path root) {
  auto sampling = host::sample_cpu_times(std::move(root), kCpuSampleWindow);
  const auto sample = co_await std::move(sampling);
  // Without the closing reading there is no interval to measure.
  if (!sample.second) co_return 0.0;
  // A first reading that failed counts as zeros: the share since boot.
  const host::CpuTimes first = sample.first ? *sample.first : host::CpuTimes{};
  co_return host::cpu_busy_fraction(first, *sample.second) * 100.0;
}

asio::awaitable<base::Result<bj::value>> handle_topology_get(const TopologyHandlers& state,
                                                             bj::value) {
  auto vantles = co_await collect_running_vantles(state);
  // Built from the full list before any cutting, so a connection may name a vantle that the cut
  // below leaves out of the reply.
  auto connections = build_topology_connections(vantles);
  json::ListBudget budget(core::ipc::reply_list_room());
  // Both lists draw on one budget, so this order gives the vantles first claim and the connections
  // what remains.
  const std::size_t vantles_omitted = json::cut_list(vantles, budget);
  // Adds two separate losses: of 12,000 possible rows the row bound keeps 10,000, and if the
  // budget then drops 500 more, 2,500 are reported as omitted.
  const std::size_t rows_omitted = connections.omitted + json::cut_list(connections.rows, budget);
  bj::object result;
  result["connections"] = std::move(connections.rows);
  json::mark_cut(result, "connections", rows_omitted);
  result["timestamp"] = now_text();
  result["vantles"] = std::move(vantles);
  json::mark_cut(result, "vantles", vantles_omitted);
  co_return bj::value(std::move(result));
}

asio::awaitable<base::Result<bj::value>> handle_topology_vantles(const TopologyHandlers& state,
                                                                 bj::value) {
  reports_logger()->info("📊 Neural API: get_vantles called");
  auto vantles = co_await collect_running_vantles(state);
  json::ListBudget budget(core::ipc::reply_list_room());
  const std::size_t omitted = json::cut_list(vantles, budget);
  bj::object result;
  // Read after the cut and before the list is moved into the reply, so it matches what is listed;
  // the entries left out appear only in the mark.
  result["count"] = static_cast<std::uint64_t>(vantles.size());
  result["family_id"] = state.family_id;
  result["timestamp"] = now_text();
  result["vantles"] = std::move(vantles);
  json::mark_cut(result, "vantles", omitted);
  co_return bj::value(std::move(result));
}

asio::awaitable<base::Result<bj::value>> handle_topology_proprioception(
    const TopologyHandlers& state, bj::value) {
  reports_logger()->info("📊 Neural API: get_proprioception called");
  // The list is not cut here, because the report carries only figures drawn from it and not the
  // entries themselves.
  const auto vantles = co_await collect_running_vantles(state);
  const auto timestamp = base::now_utc();
  // Taken once collection has finished, so it marks the end of the scan and not its start.
  const auto last_scan = base::now_utc();
  co_return bj::value(proprioception_report(vantles, state.family_id, timestamp, last_scan));
}

asio::awaitable<base::Result<bj::value>> handle_topology_metrics(const TopologyHandlers& state,
                                                                 bj::value) {
  reports_logger()->info("📊 Neural API: get_metrics called");
  // Sampled before the vantles are collected, so the measuring window does not cover this
  // request's own scanning and probing.
  auto sampling = sample_cpu_percent();
  const double cpu_percent = co_await std::move(sampling);
  const auto read_host = [] {
    return std::pair{host::read_proc_meminfo(), host::read_proc_uptime()};
  };
  const auto [memory, uptime] = co_await base::on_blocking_pool(read_host);
  const auto vantles = co_await collect_running_vantles(state);
  // Captures the handlers' state by reference, so that state must outlive the request; this
  // coroutine stays suspended until the count is back.
  const auto count_graphs = [&state] { return count_graph_files(state.graphs_dir); };
  const std::uint64_t graphs = co_await base::on_blocking_pool(count_graphs);
  // The reader may be unbound, in which case the figure is 0.
  const std::uint64_t executions = state.execution_count ? state.execution_count() : 0;

  bj::object result;
  result["neural_api"] = bj::object{{"active_executions", executions},
                                    {"active_vantles", static_cast<std::uint64_t>(vantles.size())},
                                    {"family_id", state.family_id},
                                    {"graphs_available", graphs}};
  result["system"] = system_figures(cpu_percent, memory, uptime);
  result["timestamp"] = now_text();
  co_return bj::value(std::move(result));
}

asio::awaitable<base::Result<bj::value>> handle_topology_rescan(const TopologyHandlers& state,
                                                                bj::value) {
  // The snapshot is keyed by capability, so its size counts distinct capabilities: another vantle
  // registering for a known one leaves the number unchanged.
  const std::uint64_t before = state.router->capabilities_snapshot()->size();
  // No lock is held here: discovery takes the registry's write lock for each registration.
  neural_router::DiscoveryScope scope = state.discovery_scope;  // g++12 temps
  // Like the scope, a copy: discovery consumes what it is given, and the shared state must keep
  // its own for the next rescan.
  handlers::LifecycleRegistration register_found = state.register_found;
  co_await neural_router::auto_discover_vantles(*state.router, std::move(scope),
                                                std::move(register_found));
  // The next capability miss may start a socket re-discovery again.
  state.router->reset_lazy_rescan();
  const std::uint64_t after = state.router->capabilities_snapshot()->size();
  bj::object result;
  // The registry can change while discovery is awaited. Going from 5 to 7 reports 2; going from 7
  // to 5 reports 0, where the unsigned subtraction would wrap to a huge number.
  result["new_capabilities_registered"] = after >= before ? after - before : 0;
  result["rescanned"] = true;
  result["total_capabilities"] = after;
  co_return bj::value(std::move(result));
}

}  // namespace halvex::topology_handlers
