#include "core/plasmodium/collective.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "core/plasmodium/local_gate.hpp"
#include "core/plasmodium/peers.hpp"
#include "core/plasmodium/remote.hpp"
#include "host/env_settings.hpp"
#include "types/vantles.hpp"

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace halvex::core::plasmodium {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSshPrefix = "ssh:";

// A peer that did not answer: listed under the address it was given, with nothing measured.
types::GateInfo unreachable_gate(const PeerInfo& peer) {
  types::GateInfo gate;
  gate.gate_id = peer.node_id;
  gate.address = peer.address;
  gate.is_local = false;
  gate.reachable = false;
  gate.bond_type = types::BondType::Covalent;
  return gate;
}

}  // namespace

std::string probe_target(std::string_view address) {
  if (!address.starts_with(kSshPrefix)) return std::string(address);
  const auto rest = address.substr(kSshPrefix.size());
  const auto at = rest.rfind('@');
  return std::string(at == std::string_view::npos ? rest : rest.substr(at + 1));
}

types::CollectiveCapabilities plasmodium_group_capabilities(
    const std::vector<types::GateInfo>& gates) {
  types::CollectiveCapabilities collective;
  std::set<std::string> capabilities;  // std::string orders by bytes
  // Each model's place in the list, so that a gate's models are each found at once rather than
  // by a pass over every model listed before.
  std::unordered_map<std::string, std::size_t> model_places;
  for (const auto& gate : gates) {
    if (!gate.reachable) continue;
    collective.gpus.insert(collective.gpus.end(), gate.compute.gpus.begin(),
                           gate.compute.gpus.end());
    collective.total_ram_gb += gate.compute.ram_gb;
    for (const auto& model_id : gate.models) {
      const auto [place, added] = model_places.try_emplace(model_id, collective.models.size());
      if (added) collective.models.push_back(types::ModelAvailability{model_id, 0, "", {}});
      collective.models[place->second].gates.push_back(gate.gate_id);
    }
    for (const auto& vantle : gate.vantles) {
      if (!vantle.healthy) continue;
      for (auto& capability : types::default_capabilities_for_vantle(vantle.name)) {
        capabilities.insert(std::move(capability));
      }
    }
  }
  collective.capabilities.assign(capabilities.begin(), capabilities.end());
  collective.total_gpus = collective.gpus.size();
  collective.total_models = collective.models.size();
  return collective;
}

asio::awaitable<base::Result<types::PlasmodiumState>> query_collective(
    types::Daroruradu handle, std::filesystem::path host_root) {
  const auto log = base::module_logger(base::log_targets::kPlasmodium);
  log->info("Querying plasmodium collective for family '{}'", handle.family_id);

  // One bound over the whole view: this gate's vantles, the peer list and every probe.
  const auto limit = host::peer_wait_limits_from_env().collective;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  types::PlasmodiumState state;
  auto local = snapshot_local_gate(handle, host_root, deadline);
  state.gates.push_back(co_await std::move(local));

  auto finding = find_family_peers(handle, deadline);
  const auto peers = co_await std::move(finding);
  // One peer after another on this task: a silent peer costs its probe's limit, or what the
  // view's bound leaves; a peer it leaves no time for is not reached.
  for (const auto& peer : peers) {
    const auto left = base::time_left(deadline, secure_channel::kDefaultCallTimeout);
    if (left == std::chrono::nanoseconds::zero()) {
      log->warn("Could not reach peer {}: no time left of the collective view's {}ms", peer.node_id,
                limit.count());
      state.gates.push_back(unreachable_gate(peer));
      continue;
    }
    auto probing = query_remote_gate(probe_target(peer.address), peer.node_id, left);
    auto probed = co_await std::move(probing);
    if (probed) {
      state.gates.push_back(std::move(*probed));
    } else {
      log->warn("Could not reach peer {}: {}", peer.node_id, probed.error().message());
      state.gates.push_back(unreachable_gate(peer));
    }
  }

  state.collective = plasmodium_group_capabilities(state.gates);
  state.snapshot_at = base::to_rfc3339_offset(base::now_utc());
  state.family_id = handle.family_id;
  co_return state;
}

}  // namespace halvex::core::plasmodium
