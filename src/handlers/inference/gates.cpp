/*
 * Asks remote gates what GPU they have and turns the answers into the gate listing. A probe looks
 * the endpoint up in the registry, calls "compute.capabilities" under the shared time limit and
 * reads the reply leniently. The listing runs these probes one after another and shows a failed
 * one as an entry instead of failing itself. The helpers in `detail` also serve the other
 * inference handlers.
 */
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "handlers/inference/gate_calls.hpp"
#include "handlers/inference/inference_handlers.hpp"
#include "routing/neural_router/forwarding.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

namespace halvex::inference_handlers {

namespace bj = boost::json;

namespace detail {

std::shared_ptr<spdlog::logger> inference_log() {
  return base::module_logger(base::log_targets::kHandlersInference);
}

// The code and message are attached to the cause first and the context is laid over it afterwards.
// A failure that is no JSON-RPC answer, such as a transport fault, gets the context alone.
base::ErrorChain gate_call_failure(std::string context, const core::ipc::IpcError& error) {
  auto cause = neural_router::ipc_error_chain(error);
  if (const auto* answered = std::get_if<core::ipc::IpcError::JsonRpcError>(&error.detail)) {
    cause = std::move(cause).with_rpc_error(answered->code, answered->message);
  }
  return std::move(cause).context(std::move(context));
}

// The result points into `params`, so it is usable only while that value is alive and unchanged.
const bj::string* string_member(const bj::value& params, std::string_view key) {
  const auto* object = params.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(key);
  return member != nullptr ? member->if_string() : nullptr;
}

}  // namespace detail

namespace {

std::optional<types::TransportEndpoint> registered_endpoint(const InferenceHandler& handler,
                                                            std::string_view gate) {
  return handler.gates->read(
      [&](const capability_call::GateRegistry& gates) { return gates.get_remote(gate); });
}

}  // namespace

GateComputeInfo read_gate_compute(std::string gate, std::string endpoint, const bj::value& reply) {
  // Each member is checked by type on its own, and a mismatch leaves the default: {"vram_gb": 24,
  // "available": "no"} reads as 24.0 GB and available, because a text is not a boolean.
  GateComputeInfo info{std::move(gate), std::move(endpoint), std::nullopt, std::nullopt, true};
  const auto* object = reply.if_object();
  if (object == nullptr) return info;
  if (const auto* vram = object->if_contains("vram_gb"); vram != nullptr && vram->is_number()) {
    // is_number() accepts integers as well as doubles, so 24 and 24.0 both end up as 24.0.
    info.vram_gb = vram->to_number<double>();
  }
  if (const auto* model = object->if_contains("gpu_model");
      model != nullptr && model->is_string()) {
    info.gpu_model = std::string(model->get_string());
  }
  if (const auto* available = object->if_contains("available");
      available != nullptr && available->is_bool()) {
    info.available = available->get_bool();
  }
  return info;
}

boost::asio::awaitable<base::Result<GateComputeInfo>> probe_gate_compute(
    const InferenceHandler& handler, std::string gate) {
  auto endpoint = registered_endpoint(handler, gate);
  if (!endpoint) co_return base::ErrorChain::because("Gate not in registry");
  // The URI text has to be taken before the endpoint is moved into the client on the next
  // statement.
  std::string uri = endpoint->to_uri();
  const auto client = core::secure_channel::AtomicClient::from_endpoint(std::move(*endpoint))
                          .with_timeout(detail::kGateCallLimit);
  std::string method = "compute.capabilities";
  bj::value params = bj::object{};
  auto reply = co_await client.call(std::move(method), std::move(params));
  if (!reply) {
    co_return detail::gate_call_failure(fmt::format("Failed to probe gate '{}'", gate),
                                        reply.error());
  }
  co_return read_gate_compute(std::move(gate), std::move(uri), *reply);
}

boost::asio::awaitable<base::Result<bj::value>> handle_inference_gates(
    const InferenceHandler& handler, bj::value /*params*/) {
  detail::inference_log()->info("🧠 Listing inference-capable gates");

  // Names and endpoints are copied under one read; every probe below looks its gate up again.
  // The registry's own order is a hash map's, so the gates are listed by name.
  struct Remote {
    std::string gate;
    std::string endpoint;
  };
  auto remotes = handler.gates->read([](const capability_call::GateRegistry& gates) {
    std::vector<Remote> found;
    for (auto& name : gates.gate_names()) {
      // A name without a remote endpoint is left out, and the name is moved only after this
      // look-up has used it.
      if (auto endpoint = gates.get_remote(name)) {
        found.push_back({std::move(name), endpoint->to_uri()});
      }
    }
    return found;
  });
  std::sort(remotes.begin(), remotes.end(),
            [](const Remote& a, const Remote& b) { return a.gate < b.gate; });

  bj::array entries;
  bj::object self;
  // This gate is not probed, so its entry carries no "gpu" or "vram_gb".
  self["endpoint"] = "local";
  self["gate"] = "local";
  self["source"] = "self";
  self["status"] = "available";
  entries.emplace_back(std::move(self));

  // The waits add up, as each probe finishes before the next starts. A gate removed from the
  // registry after the names were read fails its probe and is listed as unreachable.
  for (auto& remote : remotes) {
    std::string gate = remote.gate;
    auto probed = co_await probe_gate_compute(handler, std::move(gate));
    bj::object entry;
    entry["endpoint"] = remote.endpoint;
    entry["gate"] = remote.gate;
    if (probed) {
      // A gate that answered is listed as available even when it says it is not: the listing
      // shows reachability; scheduling is what honours the flag.
      entry["gpu"] = probed->gpu_model.value_or("");
      entry["status"] = "available";
      entry["vram_gb"] = probed->vram_gb.value_or(0.0);
    } else {
      entry["status"] = "unreachable";
    }
    entries.emplace_back(std::move(entry));
  }

  bj::object result;
  // Counted before the array is moved away; this gate is included, so the count is 1 with no
  // remote gates.
  result["count"] = entries.size();
  result["gates"] = std::move(entries);
  co_return bj::value(std::move(result));
}

}  // namespace halvex::inference_handlers
