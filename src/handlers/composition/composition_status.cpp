/*
 * Joins a snapshot of the managed vantles with a timed sample of the host into one status reply.
 * The handler takes the snapshot, awaits the sample, loads the topology version and hands all
 * three to composition_status_answer, which does no waiting and derives the counts, the pipeline
 * flags and the bounded entry list. Memory, disk and network readings run on the blocking pool,
 * and the gap between the network readings is a timer wait, so the event loop stays free
 * meanwhile. A failed sample reaches the reply only inside the pressure object.
 */
#include "handlers/composition/composition_status.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/list_budget.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "core/ipc/reply_bound.hpp"
#include "host/cpu_sampling.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::composition_handlers {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;
using lifecycle_manager::ManagedVantle;

namespace {

std::shared_ptr<spdlog::logger> composition_status_logger() {
  return base::module_logger(base::log_targets::kHandlersCompositionStatus);
}

// Suspends this coroutine alone, on its own executor. With use_awaitable, an aborted wait is
// thrown as an exception rather than returned, so it would pass through the callers' Result
// checks.
boost::asio::awaitable<void> wait_for(std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, interval);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The text of <root>/proc/net/dev; empty, after a debug line, when it cannot be read.
std::string read_net_dev(const std::filesystem::path& root, int sample) {
  auto text = base::read_utf8_file((root / "proc/net/dev").string());
  if (text) return std::move(*text);
  // The I/O code is preferred when it is set; otherwise the failure is described by the error's
  // own message.
  const std::string why = text.error().io ? text.error().io.message() : text.error().message;
  composition_status_logger()->debug("Cannot read /proc/net/dev (sample {}): {}", sample, why);
  return {};
}

// The key serves twice: as the member name in the reply and as the name by which pipeline() looks
// up what readiness needs.
struct Domain {
  std::string_view key;
  std::vector<std::string_view> prefixes;
};

// The dot belongs to each prefix: "storage" alone serves no storage.
const std::vector<Domain>& content_domains() {
  static const std::vector<Domain> domains = {
      {"attribution", {"braid.", "provenance."}},
      {"dag", {"dag."}},
      {"ledger", {"spine.", "anchor."}},
      {"storage", {"storage.", "content."}},
  };
  return domains;
}
const std::vector<Domain>& compute_domains() {
  static const std::vector<Domain> domains = {
      {"dispatch", {"compute."}},
      {"gpu", {"math.", "gpu."}},
      {"shader", {"shader.", "compile."}},
  };
  return domains;
}

// Whether any active vantle declares a capability under one of the domain's prefixes; the
// domain may be served by a different vantle than its neighbours.
bool served(const std::vector<ManagedVantle>& vantles, const Domain& domain) {
  for (const ManagedVantle& vantle : vantles) {
    // The second test also guards the dereference below: a vantle without a deployment node
    // declares nothing and so serves no domain.
    if (!vantle.state.is<LifecycleState::Active>() || !vantle.deployment_node) continue;
    for (const std::string& capability : vantle.deployment_node->capabilities) {
      for (const std::string_view prefix : domain.prefixes) {
        // One match is enough: "dag.read" serves the domain with prefix "dag.", while "dagger"
        // does not.
        if (std::string_view(capability).starts_with(prefix)) return true;
      }
    }
  }
  return false;
}

bj::object pipeline(const std::vector<ManagedVantle>& vantles, const std::vector<Domain>& domains,
                    const std::vector<std::string_view>& needed_for_ready) {
  // Sorted first, so "ready" lands among the domains in key order.
  std::map<std::string_view, bool> flags;
  for (const Domain& domain : domains) flags[domain.key] = served(vantles, domain);
  bool ready = true;
  // at() throws for a key that is not among the domains, so needed_for_ready may name only keys
  // from the same list. With "dag", "ledger" and "storage" served but "attribution" not, the
  // content pipeline is not ready.
  for (const std::string_view key : needed_for_ready) ready = ready && flags.at(key);
  flags["ready"] = ready;
  bj::object object;
  for (const auto& [key, flag] : flags) object[key] = flag;
  return object;
}

}  // namespace

boost::asio::awaitable<base::Result<double>> sample_cpu_usage(std::filesystem::path root) {
  auto sampling = host::sample_cpu_times(std::move(root), host::kCpuSampleInterval);
  const auto sample = co_await std::move(sampling);
  if (!sample.first) co_return base::ErrorChain::because("Cannot read /proc/stat");
  if (!sample.second) co_return base::ErrorChain::because("Cannot read /proc/stat (second read)");
  co_return host::cpu_busy_fraction(*sample.first, *sample.second);
}

boost::asio::awaitable<host::NetworkThroughput> sample_network_throughput(
    std::chrono::milliseconds interval, std::filesystem::path root) {
  // Capturing `root` by reference works because it is a by-value parameter kept in the coroutine
  // frame, which stays suspended until the pool has finished the read.
  const std::string first = co_await base::on_blocking_pool([&] { return read_net_dev(root, 1); });
  co_await wait_for(interval);
  const std::string second = co_await base::on_blocking_pool([&] { return read_net_dev(root, 2); });
  co_return host::network_throughput(first, second);
}

boost::asio::awaitable<base::Result<ResourceMetrics>> collect_resource_metrics(
    std::filesystem::path root) {
  ResourceMetrics metrics;
  // `root` is passed as a copy, since the memory, disk and network readings below still need it.
  auto cpu = co_await sample_cpu_usage(root);
  if (!cpu) co_return std::move(cpu).error();
  metrics.cpu_usage = *cpu;
  // The mount reader also queries every file system, which a hung network mount can stretch.
  const auto [memory, disk] = co_await base::on_blocking_pool(
      [&] { return std::make_pair(host::read_memory_info(root), host::average_disk_usage(root)); });
  metrics.memory_usage = memory.usage_fraction;
  // Returning here drops the CPU and memory figures already taken: the Result carries either a
  // whole sample or an error, never a partial one.
  if (!disk) co_return disk.error();
  metrics.disk_usage = *disk;
  metrics.network_throughput =
      co_await sample_network_throughput(host::kNetworkSampleInterval, root);
  co_return metrics;
}

bj::object resource_pressure(const base::Result<ResourceMetrics>& sample) {
  bj::object pressure;
  if (!sample) {
    // The three keys stay present after a failure, so a client can read them without first looking
    // for "error". The members are added in ascending key order, which puts "error" between "disk"
    // and "memory".
    pressure["cpu"] = nullptr;
    pressure["disk"] = nullptr;
    pressure["error"] = "Internal error: " + sample.error().message();
    pressure["memory"] = nullptr;
    return pressure;
  }
  // JSON has no notation for infinity or NaN, hence the conversion.
  pressure["cpu"] = json::finite_or_null(sample->cpu_usage);
  pressure["disk"] = json::finite_or_null(sample->disk_usage);
  pressure["memory"] = json::finite_or_null(sample->memory_usage);
  return pressure;
}

bj::object composition_status_answer(const std::vector<ManagedVantle>& vantles,
                                     bj::object resource_pressure, std::uint64_t topology_version) {
  bj::array entries;
  entries.reserve(vantles.size());
  std::uint64_t active = 0;
  for (const ManagedVantle& vantle : vantles) {
    if (vantle.state.is<LifecycleState::Active>()) ++active;
    // Remains an empty array, not null and not left out, for a vantle without a deployment node.
    bj::array capabilities;
    if (vantle.deployment_node) {
      for (const std::string& capability : vantle.deployment_node->capabilities) {
        capabilities.emplace_back(capability);
      }
    }
    bj::object entry;
    entry["capabilities"] = std::move(capabilities);
    entry["failures"] = vantle.metrics.health_failures;
    entry["latency_ms"] = vantle.metrics.last_health_latency_ms;
    entry["name"] = vantle.name;
    entry["resurrection_count"] = vantle.metrics.resurrection_count;
    entry["state"] = vantle.state.json_name();
    entries.emplace_back(std::move(entry));
  }
  bj::object pipelines;
  // Shaders and GPU maths help a compute pipeline, but dispatch alone makes it ready.
  pipelines["compute"] = pipeline(vantles, compute_domains(), {"dispatch"});
  pipelines["content"] =
      pipeline(vantles, content_domains(), {"attribution", "dag", "ledger", "storage"});

  bj::object result;
  // Holds the number of vantles in the Active state, as counted in the loop above.
  result["active_users"] = active;
  result["pipelines"] = std::move(pipelines);
  result["resource_pressure"] = std::move(resource_pressure);
  result["topology_version"] = topology_version;
  // Both counts come from the whole snapshot, so they stay right when the list below is cut: with
  // 500 vantles and room for 300 entries, the total still says 500.
  result["total_vantles"] = static_cast<std::uint64_t>(vantles.size());
  // A table of up to LifecycleManager::kMaxManagedVantles records may pass the reply's bound.
  json::ListBudget budget(core::ipc::reply_list_room());
  // Added last, which keeps the members in ascending key order; `entries` is moved from and must
  // not be used afterwards.
  json::put_cut_list(result, "vantle_health", std::move(entries), budget);
  return result;
}

// `handlers` is held by reference across the co_await and read again after it, so the caller has
// to keep it alive until the coroutine ends.
boost::asio::awaitable<base::Result<bj::value>> handle_composition_status(
    const CompositionHandlers& handlers, bj::value /*params*/) {
  // A snapshot, so the map's lock is free again long before the host sample ends; the states
  // and figures of one vantle come from the same moment.
  const std::vector<ManagedVantle> vantles = handlers.lifecycle.list_vantles();
  // The vantle figures are already fixed at this point, so in the reply they are older than the
  // pressure by the length of the sample.
  const auto sample = co_await collect_resource_metrics(handlers.host_root);
  // The failure is only logged here. The same Result goes on to resource_pressure, which turns it
  // into nulls and an error text, while the rest of the answer is built as usual.
  if (!sample) {
    composition_status_logger()->warn("Resource metrics unavailable: Internal error: {}",
                                      sample.error().message());
  }
  // Read after the sample: registrations made meanwhile are counted.
  const std::uint64_t version = handlers.topology_version->load();
  co_return bj::value(composition_status_answer(vantles, resource_pressure(sample), version));
}

}  // namespace halvex::composition_handlers
