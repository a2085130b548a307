/*
 * Builds the GateInfo of the gate it runs on, one source after another in a single coroutine. Each
 * family socket gives a vantle name by its file name and a status by its "health" answer.
 * Hardware, model ids and load are added after the last vantle has answered or timed out. A failed
 * health call marks just that vantle unhealthy and the snapshot goes on.
 */
#include "core/plasmodium/local_gate.hpp"

#include "base/asio/blocking.hpp"
#include "base/asio/deadline.hpp"
#include "core/model_cache/model_cache.hpp"
#include "core/plasmodium/remote.hpp"
#include "core/socket_discovery/socket_dirs.hpp"
#include "host/compute_info.hpp"
#include "host/node_identity.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::core::plasmodium {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string vantle_name_of_socket(const fs::path& socket, std::string_view family_id) {
  std::string name = socket.filename().string();
  const std::string suffix = fmt::format("-{}.sock", family_id);
  // The size test comes first because the subtraction would wrap for a shorter name. With family
  // "fam1" the suffix has 10 characters, so "xyz-fam1.sock" (13) keeps its first 3, "xyz"; a name
  // without the suffix is returned whole.
  if (name.size() >= suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

types::VantleStatus vantle_from_health(std::string name, const secure_channel::CallResult& reply) {
  types::VantleStatus vantle{std::move(name), false, std::nullopt};
  const auto* result = reply ? reply->if_object() : nullptr;
  if (result == nullptr) return vantle;
  const auto* status = result->if_contains("status");
  // The type is tested before get_string, which must not be called on another kind of value; a
  // status of true or "Healthy" therefore counts as unhealthy.
  vantle.healthy = status != nullptr && status->is_string() && status->get_string() == "healthy";
  const auto* version = result->if_contains("version");
  if (version != nullptr && version->is_string())
    vantle.version = std::string(version->get_string());
  return vantle;
}

asio::awaitable<types::GateInfo> snapshot_local_gate(
    types::Daroruradu handle, fs::path host_root, std::chrono::steady_clock::time_point deadline) {
  types::GateInfo gate;
  gate.gate_id = handle.gate_id;
  gate.address = "local";
  gate.is_local = true;
  gate.reachable = true;
  gate.bond_type = types::BondType::Covalent;

  // One vantle after another: a silent one costs its call limit, or what the deadline leaves,
  // before the next is asked.
  const auto engine = socket_discovery::SocketDiscovery::make(handle.family_id);
  for (const auto& socket : socket_discovery::list_family_sockets(engine)) {
    // The limit is worked out anew for each socket, since the calls before it have used up part of
    // the shared deadline.
    const auto client =
        secure_channel::AtomicClient::unix(socket.string())
            .with_timeout(base::time_left(deadline, secure_channel::kDefaultCallTimeout));
    auto reply = co_await call_without_params(client, "health");
    gate.vantles.push_back(
        vantle_from_health(vantle_name_of_socket(socket, handle.family_id), reply));
  }

  // The GPU scan lists directories, which may be slow on a busy host: it runs on the blocking pool.
  auto probe = [gate_id = handle.gate_id, host_root] {
    return host::probe_local_hardware(gate_id, host_root);
  };
  // The deadline is not passed on here: it bounds the health calls, not the hardware scan.
  auto probing = base::on_blocking_pool(std::move(probe));
  gate.compute = co_await std::move(probing);

  auto config = host::local_gate_id();
  auto cache = co_await model_cache::ModelCache::open(std::move(config));
  if (cache) {
    for (const auto* entry : cache->list_entries()) gate.models.push_back(entry->model_id);
  }

  gate.load = host::read_load_average_1m(host_root);
  co_return gate;
}

}  // namespace halvex::core::plasmodium
