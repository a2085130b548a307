/*
 * Runs one inference request on a gate and reports where it ran and how long it took. A request
 * that names a gate goes straight there; otherwise the registered gates are probed and the choice
 * falls on reported GPU memory, or on "local". The name "local" leads to the router's "ai"
 * provider, and another name to a "capability.call" on that gate carrying the same arguments. If
 * the chosen run fails, its error is the answer and no second gate is tried.
 */
#include "base/unicode_case.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "handlers/inference/gate_calls.hpp"
#include "handlers/inference/inference_handlers.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/forwarding.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace halvex::inference_handlers {

namespace bj = boost::json;

namespace {

// A text looked for in the lower-cased model name, and the GPU memory in GB assumed when it is
// found.
struct SizeMarker {
  std::string_view marker;
  double vram_gb;
};
// Tested in this order and the first hit wins, so "13b" is found before "3b" and "33b" before
// "3b" can match inside it.
constexpr std::array<SizeMarker, 14> kSizeMarkers{{
    {"70b", 40},
    {"65b", 40},
    {"30b", 20},
    {"34b", 20},
    {"33b", 20},
    {"13b", 10},
    {"14b", 10},
    {"7b", 6},
    {"8b", 6},
    {"3b", 3},
    {"1b", 3},
    {"large", 24},
    {"small", 4},
    {"mini", 4},
}};

// The available answering gate with the most GPU memory (the first listed among equals), or
// "local" when none answers.
boost::asio::awaitable<std::string> choose_gate(const InferenceHandler& handler,
                                                std::string_view model) {
  const auto log = detail::inference_log();
  const double need = estimate_model_vram_gb(model);
  auto names = handler.gates->read(
      [](const capability_call::GateRegistry& gates) { return gates.gate_names(); });
  // The registry is a hash map; probing by name makes the choice among equals repeatable.
  std::sort(names.begin(), names.end());

  std::vector<GateComputeInfo> candidates;
  for (const auto& name : names) {
    std::string gate = name;
    auto probed = co_await probe_gate_compute(handler, std::move(gate));
    // A gate that fails its probe, or has left the registry since the names were read, is passed
    // over for this request only; the request itself goes on.
    if (!probed) {
      log->debug("   Gate '{}' probe failed: {}", name, probed.error().message());
      continue;
    }
    if (!probed->available) {
      log->debug("   Gate '{}' not available", name);
      continue;
    }
    candidates.push_back(std::move(*probed));
  }
  // The stable sort keeps the name order among equals: a with 24, b with 48 and c with 48 become
  // b, c, a, and b is chosen. A gate that reported no memory counts as 0 and sorts behind those
  // that reported some, yet it still wins when it is the only candidate.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const GateComputeInfo& a, const GateComputeInfo& b) {
                     return a.vram_gb.value_or(0.0) > b.vram_gb.value_or(0.0);
                   });
  if (candidates.empty()) {
    log->debug("   No remote gates available, using local");
    co_return "local";
  }
  // Sorted with the most memory first, the first candidate is the choice either way; the need
  // only decides whether the choice is reported as fitting.
  const auto& best = candidates.front();
  const double best_vram = best.vram_gb.value_or(0.0);
  // For a "13b" model the need is 10: a best gate with 24 GB is logged as fitting, while one with
  // 8 GB is still returned, with a warning. A model without a size marker needs 0, which even a
  // gate that reported no memory meets.
  if (best_vram >= need) {
    log->info("   🎯 Selected gate '{}' ({}, {:.0f}GB VRAM) for model requiring {:.0f}GB", best.gate,
              best.gpu_model.value_or("unknown"), best_vram, need);
  } else {
    log->warn("   No gate meets VRAM requirement ({:.0f}GB), using best available: '{}' ({:.0f}GB)",
              need, best.gate, best_vram);
  }
  co_return best.gate;
}

// The endpoint is looked up here because the choice hands over only a name. This is also where a
// gate named by the caller is first checked: an unregistered name fails with "Gate not in
// registry".
boost::asio::awaitable<base::Result<bj::value>> run_remote(const InferenceHandler& handler,
                                                           const std::string& gate,
                                                           bj::value call_params) {
  auto endpoint = handler.gates->read(
      [&](const capability_call::GateRegistry& gates) { return gates.get_remote(gate); });
  if (!endpoint) co_return base::ErrorChain::because("Gate not in registry");
  const auto client = core::secure_channel::AtomicClient::from_endpoint(std::move(*endpoint))
                          .with_timeout(detail::kGateCallLimit);
  std::string method = "capability.call";
  auto answer = co_await client.call(std::move(method), std::move(call_params));
  if (!answer) {
    co_return detail::gate_call_failure(fmt::format("Inference on gate '{}' failed", gate),
                                        answer.error());
  }
  co_return std::move(*answer);
}

// Here the arguments are the params of "ai.query" themselves, without the capability and operation
// wrapping a remote gate receives. When discovery fails, its error is returned and nothing is
// sent.
boost::asio::awaitable<base::Result<bj::value>> run_local(const InferenceHandler& handler,
                                                          bj::value args) {
  auto& router = *handler.router;
  std::string capability = "ai";
  auto route = co_await neural_router::discover_capability(router, std::move(capability));
  if (!route) co_return std::move(route).error();
  types::TransportEndpoint endpoint = route->primary_endpoint;
  std::string method = "ai.query";
  auto answer = co_await neural_router::forward_by_transport(router, std::move(endpoint),
                                                             std::move(method), std::move(args));
  if (!answer) co_return std::move(answer.error().chain);
  co_return std::move(*answer);
}

}  // namespace

// Table order decides, not the position in the name: "mini-7b" gives 6, because "7b" is tested
// before "mini". Lower-casing lets "70B" match as well.
double estimate_model_vram_gb(std::string_view model) {
  const std::string lowered = base::to_lower_full(model);
  for (const auto& [marker, vram_gb] : kSizeMarkers) {
    if (lowered.find(marker) != std::string::npos) return vram_gb;
  }
  return 0.0;
}

boost::asio::awaitable<base::Result<bj::value>> handle_inference_schedule(
    const InferenceHandler& handler, bj::value params) {
  // Taken before the choice of a gate, so the reported latency includes the probes as well as the
  // inference.
  const auto started = std::chrono::steady_clock::now();
  if (params.is_null()) co_return base::ErrorChain::because("Missing parameters");
  // The texts found here point into `params`, which lives in this coroutine's frame. It must not
  // be moved from or changed while they are in use, since `prompt` is read again after the gate
  // has been awaited.
  const auto* model_text = detail::string_member(params, "model");
  // A missing or non-text model becomes "default", which holds no size marker and so needs 0 GB.
  const std::string model = model_text != nullptr ? std::string(*model_text) : "default";
  const auto* prompt = detail::string_member(params, "prompt");
  if (prompt == nullptr) co_return base::ErrorChain::because("Missing 'prompt' field");
  const auto* forced = detail::string_member(params, "gate");
  // Copied rather than moved, to leave `params` intact. The value is passed on whatever its JSON
  // type, and is an empty object when the caller gave none.
  bj::value further = bj::object{};
  if (const auto* object = params.if_object()) {
    if (const auto* given = object->if_contains("params")) further = *given;
  }

  const auto log = detail::inference_log();
  log->info("🧠 Scheduling inference: model={}, prompt_len={}", model, prompt->size());

  std::string gate;
  // A named gate is not probed, so neither its availability nor its memory is considered. Naming
  // "local" skips the remote gates altogether.
  if (forced != nullptr) {
    gate = std::string(*forced);
    log->debug("   Gate forced: {}", gate);
  } else {
    gate = co_await choose_gate(handler, model);
  }
  log->debug("   Selected gate: {}", gate);

  bj::object args;
  args["model"] = model;
  args["params"] = std::move(further);
  args["prompt"] = *prompt;

  base::Result<bj::value> answer;
  if (gate == "local") {
    bj::value local_args = std::move(args);
    answer = co_await run_local(handler, std::move(local_args));
  } else {
    bj::object call_params;
    call_params["args"] = std::move(args);
    call_params["capability"] = "ai";
    call_params["operation"] = "query";
    bj::value remote_params = std::move(call_params);
    answer = co_await run_remote(handler, gate, std::move(remote_params));
  }
  if (!answer) co_return std::move(answer).error();

  // The steady clock never runs backwards, so the difference is not negative and the unsigned cast
  // keeps its value. Part milliseconds are dropped: 1.9 ms is reported as 1.
  const auto latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  log->info("   ✓ Inference completed in {}ms on gate '{}'", latency_ms, gate);
  bj::object result;
  // Inserted in ascending key order, which the reply keeps.
  result["gate"] = gate;
  result["latency_ms"] = latency_ms;
  result["model"] = model;
  result["result"] = std::move(*answer);
  co_return bj::value(std::move(result));
}

}  // namespace halvex::inference_handlers
