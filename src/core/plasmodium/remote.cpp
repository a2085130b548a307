/*
 * Probes another gate with four calls made in sequence and folds the answers into one GateInfo.
 * query_remote_gate drives it: it splits the address, binds an HTTP client and passes each
 * successful answer to a parser that turns an unexpected shape into empty or zero values instead
 * of an error. The "health" call has to come first, because its failure ends the probe before a
 * record exists. The lists are cut to size last, after the assumed vantle has been added, so that
 * entry counts towards the room as well.
 */
#include "core/plasmodium/remote.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/list_budget.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/reply_bound.hpp"
#include "core/plasmodium/peers.hpp"
#include "host/default_provider.hpp"
#include "host/env_settings.hpp"
#include "types/endpoint.hpp"
#include "types/vantles.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace halvex::core::plasmodium {
namespace {

namespace bj = boost::json;
namespace asio = boost::asio;

constexpr std::string_view kDefaultDiscoveryProvider = "lyrion";

}  // namespace

HostPort split_host_port(std::string_view address, std::uint16_t default_port) {
  // "gate:70000" gives host "gate" and the default port, since 70000 does not fit 16 bits.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), default_port};
  return {std::string(address.substr(0, colon)),
          types::parse_port(address.substr(colon + 1)).value_or(default_port)};
}

std::uint16_t mesh_port_from_env() {
  // An unset variable and an unreadable one end alike at the default, so a mistyped port does not
  // stop a probe.
  const auto text = host::env_text("LYRION_MESH_PORT");
  if (!text) return kDefaultMeshPort;
  return types::parse_port(*text).value_or(kDefaultMeshPort);
}

std::string discovery_provider_name() {
  if (auto named = host::env_text("DISCOVERY_PROVIDER")) return std::move(*named);
  if (const auto provider = host::default_provider_for_capability("discovery")) {
    return std::string(*provider);
  }
  return std::string(kDefaultDiscoveryProvider);
}

std::vector<types::VantleStatus> vantles_from_lifecycle_status(const bj::value& result) {
  std::vector<types::VantleStatus> vantles;
  const auto* object = result.if_object();
  const auto* services = object != nullptr ? object->if_contains("services") : nullptr;
  // services is null both when the result is not an object and when it lacks the key, so this one
  // test covers both, and an array is turned away too.
  if (services == nullptr || !services->is_object()) return vantles;
  for (const auto& member : services->get_object()) {
    // Starts out unhealthy and without a version, so a member whose value is not an object is
    // still listed. {"b":{"status":"healthy"},"a":7} gives "a" unhealthy, then "b" healthy.
    types::VantleStatus vantle{std::string(member.key()), false, std::nullopt};
    if (const auto* entry = member.value().if_object()) {
      const auto* status = entry->if_contains("status");
      vantle.healthy =
          status != nullptr && status->is_string() && status->get_string() == "healthy";
      const auto* version = entry->if_contains("version");
      if (version != nullptr && version->is_string())
        vantle.version = std::string(version->get_string());
    }
    vantles.push_back(std::move(vantle));
  }
  // A JSON object keeps the order it was written in; the collective lists services by name.
  std::sort(
      vantles.begin(), vantles.end(),
      [](const types::VantleStatus& a, const types::VantleStatus& b) { return a.name < b.name; });
  return vantles;
}

types::ComputeInfo compute_from_reply(const bj::value& result, std::string_view gate_id) {
  types::ComputeInfo compute;
  const auto* object = result.if_object();
  if (object == nullptr) return compute;
  // A "gpus" that is missing or not an array leaves the list empty, but the memory and core counts
  // below are still read.
  if (const auto* gpus = object->if_contains("gpus"); gpus != nullptr && gpus->is_array()) {
    for (const auto& entry : gpus->get_array()) {
      if (auto gpu = types::gpu_from_compute_entry(entry, gate_id)) {
        compute.gpus.push_back(std::move(*gpu));
      }
    }
  }
  compute.ram_gb = json::whole_count(object->if_contains("ram_gb")).value_or(0);
  compute.cpu_cores = json::whole_count(object->if_contains("cpu_cores")).value_or(0);
  return compute;
}

double load_from_reply(const bj::value& result) {
  const auto* object = result.if_object();
  const auto* load = object != nullptr ? object->if_contains("load") : nullptr;
  // Integers pass this test too, so a load written as 2 comes back as 2.0. Without the test,
  // to_number would throw on a string.
  if (load == nullptr || !load->is_number()) return 0.0;
  return load->to_number<double>();
}

GateListsLeftOut keep_gate_lists(types::GateInfo& gate, std::size_t room) {
  // The lengths of the entries' texts, {"healthy":…,"name":…,"version":…} and
  // {"gate_id":…,"name":…,"vram_mb":…}, their digits and quotes counted at their most.
  constexpr std::size_t kVantleFrame = 48;
  constexpr std::size_t kGpuFrame = 64;
  // One budget serves both cuts below, so the vantles have first claim on the room and the GPUs
  // get what they leave.
  json::ListBudget budget(room);
  GateListsLeftOut left_out;
  const auto cut = [&](auto& list, auto&& length) {
    json::ListCut keeping(budget);
    std::size_t kept = 0;
    while (kept < list.size() && keeping.keep(length(list[kept]))) ++kept;
    const std::size_t dropped = list.size() - kept;
    // kept never exceeds the list's size, so this can only shorten the list, and the entries that
    // stay keep their order.
    list.resize(kept);
    return dropped;
  };
  // A vantle "lyrion" with version "1.2.0" is counted as 48 + 6 + 5 = 59 bytes; one without a
  // version adds nothing for it.
  left_out.vantles = cut(gate.vantles, [](const types::VantleStatus& vantle) {
    return kVantleFrame + vantle.name.size() + (vantle.version ? vantle.version->size() : 0);
  });
  left_out.gpus = cut(gate.compute.gpus, [](const types::GpuInfo& gpu) {
    return kGpuFrame + gpu.name.size() + gpu.gate_id.size();
  });
  return left_out;
}

// The division rounds down, so the shares together never exceed the whole: a room of 1000 bytes
// gives 15 to each of 64 peers, 960 in all.
std::size_t gate_list_room() { return core::ipc::reply_list_room() / kMaxCollectivePeers; }

// The client is taken by value so that the coroutine owns it: query_remote_gate passes a temporary
// that is gone before the returned awaitable is awaited. The method pointer is not copied until
// the coroutine runs, so it must stay valid until then, as a string literal does.
asio::awaitable<secure_channel::CallResult> call_without_params(secure_channel::AtomicClient client,
                                                                const char* method) {
  std::string name = method;
  bj::value params = bj::object{};
  auto reply = co_await client.call(std::move(name), std::move(params));
  co_return reply;
}

asio::awaitable<base::Result<types::GateInfo>> query_remote_gate(
    std::string address, std::string gate_id, std::chrono::nanoseconds probe_limit) {
  // Fixed once, before the first call. With a limit of 30 s, a "health" call that takes 12 s
  // leaves about 18 s for the other three together.
  const auto deadline = std::chrono::steady_clock::now() + probe_limit;
  auto [host, port] = split_host_port(address, mesh_port_from_env());
  // The host is copied, not moved, because the error for an unreachable gate still needs it.
  const auto client = secure_channel::AtomicClient::http(host, port);
  // Each call gets what the probe has left, so the four share the one bound.
  const auto call = [&](const char* method) {
    // The client is const, so this picks the with_timeout that copies, and the shared client keeps
    // its own limit.
    return call_without_params(client.with_timeout(base::time_left(deadline, probe_limit)), method);
  };

  // Any answer to "health", even an unhealthy one, makes the gate reachable; why the call
  // failed is left out of the error, which names where the gate was looked for.
  auto health = co_await call("health");
  if (!health) {
    co_return base::ErrorChain::because(
        fmt::format("Gate {} not reachable at {}:{}", gate_id, host, port));
  }

  types::GateInfo gate;
  gate.gate_id = gate_id;
  // The address can be moved from here on, since split_host_port made its own copy of the host.
  gate.address = std::move(address);
  gate.is_local = false;
  gate.reachable = true;
  gate.bond_type = types::BondType::Covalent;

  auto status = co_await call("lifecycle.status");
  if (status) gate.vantles = vantles_from_lifecycle_status(*status);
  // A gate that answers but names no services is taken to run the family's discovery vantle.
  if (gate.vantles.empty()) {
    // Also reached when "lifecycle.status" failed or answered in another shape. The assumed vantle
    // is marked healthy although no call asked it.
    gate.vantles.push_back(types::VantleStatus{discovery_provider_name(), true, std::nullopt});
  }

  auto compute = co_await call("system.compute");
  if (compute) gate.compute = compute_from_reply(*compute, gate_id);

  auto load = co_await call("system.load");
  if (load) gate.load = load_from_reply(*load);

  const GateListsLeftOut left_out = keep_gate_lists(gate, gate_list_room());
  if (left_out.vantles > 0 || left_out.gpus > 0) {
    base::module_logger(base::log_targets::kPlasmodium)
        ->warn(
            "Gate {} listed more than the collective view keeps of one gate ({} bytes): {} "
            "vantles and {} GPUs left out",
            gate_id, gate_list_room(), left_out.vantles, left_out.gpus);
  }
  co_return gate;
}

}  // namespace halvex::core::plasmodium
