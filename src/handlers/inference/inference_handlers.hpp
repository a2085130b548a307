#pragma once

// What the inference handlers share, one per Neural API server: the server's router, the remote
// gates that "gate.register" writes, and the inference providers registered with this server.
//
// "inference.schedule" runs one request on a gate of the family: the one named, or else the
// answering, available gate with the most GPU memory, or this gate's own "ai" provider when no
// remote gate answers. "inference.gates" lists this gate and what each remote gate reports.
// "inference.register_provider" and "inference.providers" keep the provider list, and
// "inference.complete", "inference.embed" and "inference.models" are passed on unchanged to the
// first healthy provider that declared the operation, else to the router's "inference" provider.
//
// No lock is held across a probe, a forward or any other suspension: the gate registry is read
// once for the names and once per look-up, and the provider list is changed or searched under
// its own lock, which every step releases before it awaits anything.
//
// Every handler takes the request's params (JSON null when it had none) and answers a JSON
// object whose members come in ascending key order, or an error the server turns into the reply:
// a gate's or provider's own JSON-RPC error keeps its code and message.

#include "base/asio/snapshot.hpp"
#include "base/error_chain.hpp"
#include "routing/capability_call/gate_registry.hpp"
#include "routing/neural_router/router.hpp"
#include "types/inference_provider.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::inference_handlers {

// Providers the list holds before a registration under a new name is refused; the list comes
// from clients and lives in memory.
inline constexpr std::size_t kMaxInferenceProviders = 1'024;
// Operations one provider may declare; with the name and endpoint bounds of a registry entry
// (types::kMaxRegisteredNameBytes, kMaxRegisteredEndpointBytes) a full list stays near 20 MB,
// more than one reply holds: "inference.providers" cuts its list at the reply's bound.
inline constexpr std::size_t kMaxProviderCapabilities = types::kMaxDeclaredCapabilities;

// The registered inference providers in registration order, a re-registered name moving to the
// end. Every member takes the list's lock for its own work only and never suspends.
class ProviderList {
 public:
  enum class Registration { Added, Replaced, Full, OwnEndpoint };

  // Removes every record named as `provider` and appends it; Full (and nothing changed) when the
  // name is new and the list already holds kMaxInferenceProviders; OwnEndpoint (and nothing
  // changed) when the provider's endpoint is one of the gate's own
  // (core::ipc::own_endpoint_refusal), whoever adds it.
  Registration add(types::InferenceProvider provider);

  // The first healthy provider whose capabilities hold `operation` exactly: its name and endpoint.
  struct Pick {
    std::string name;
    types::TransportEndpoint endpoint;
  };
  std::optional<Pick> pick(std::string_view operation) const;

  // inference_provider_rows of the list as it stands.
  boost::json::array rows() const;

 private:
  mutable std::mutex mutex_;
  std::vector<types::InferenceProvider> providers_;
};

struct InferenceHandler {
  std::shared_ptr<neural_router::NeuralRouter> router;
  // The server's gate registry, the one "gate.register" writes.
  std::shared_ptr<base::Snapshot<capability_call::GateRegistry>> gates =
      std::make_shared<base::Snapshot<capability_call::GateRegistry>>();
  // Empty when the server starts; copies of the handler share it.
  std::shared_ptr<ProviderList> providers = std::make_shared<ProviderList>();
};

// What one remote gate reported about its GPU.
struct GateComputeInfo {
  std::string gate;
  std::string endpoint;  // URI text of the registered endpoint
  std::optional<double> vram_gb;
  std::optional<std::string> gpu_model;
  bool available = true;

  friend bool operator==(const GateComputeInfo&, const GateComputeInfo&) = default;
};

// Reads a gate's "compute.capabilities" result: "vram_gb" when a number, "gpu_model" when a
// string, "available" when a boolean (true otherwise); any other reply reads as nothing reported.
GateComputeInfo read_gate_compute(std::string gate, std::string endpoint,
                                  const boost::json::value& reply);

// Asks the registered gate `gate` for its compute capabilities (30 s limit). Fails with "Gate not
// in registry" for a name that is not a registered remote gate ("local" never is), and with
// "Failed to probe gate '{gate}'" over the call's error otherwise. Logs nothing.
boost::asio::awaitable<base::Result<GateComputeInfo>> probe_gate_compute(
    const InferenceHandler& handler, std::string gate);

// The GPU memory in GB a model needs, from the first size marker its lower-cased name contains
// ("70b" 40, ... "mini" 4); 0 when it contains none.
double estimate_model_vram_gb(std::string_view model);

// "inference.gates": {"count", "gates": [this gate, then every remote gate by name]}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_inference_gates(
    const InferenceHandler& handler, boost::json::value params);

// "inference.schedule": {"prompt", "model"?, "gate"?, "params"?} -> {"gate", "latency_ms",
// "model", "result"}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_inference_schedule(
    const InferenceHandler& handler, boost::json::value params);

// "inference.register_provider": {"name", "endpoint", "capabilities"?} -> {"capabilities",
// "endpoint", "name", "registered"}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_inference_register_provider(
    const InferenceHandler& handler, boost::json::value params);

// "inference.providers": {"count", "providers"}; the providers past the reply's bound
// (core::ipc::reply_list_room) are left out and counted (json::mark_cut), "count" being the
// providers listed.
boost::asio::awaitable<base::Result<boost::json::value>> handle_inference_providers(
    const InferenceHandler& handler, boost::json::value params);

// "inference.complete", "inference.embed", "inference.models": the provider's result unchanged.
boost::asio::awaitable<base::Result<boost::json::value>> handle_inference_complete(
    const InferenceHandler& handler, boost::json::value params);
boost::asio::awaitable<base::Result<boost::json::value>> handle_inference_embed(
    const InferenceHandler& handler, boost::json::value params);
boost::asio::awaitable<base::Result<boost::json::value>> handle_inference_models(
    const InferenceHandler& handler, boost::json::value params);

}  // namespace halvex::inference_handlers
