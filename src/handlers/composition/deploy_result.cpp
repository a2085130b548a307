/*
 * Reports a deployment's outcome on the gossip mesh and tells the caller what became of the
 * report. handle_deploy_result reads the params into a DeployResult and hands its parts to
 * emit_deploy_result, which builds the payload, writes it as JSON text and sends it through
 * call_best_effort. The kind of BestEffortOutcome that comes back picks the status: skipped,
 * emitted or unavailable. The translation registry is consulted twice, each time on its own
 * snapshot, so a provider found by the first look may be gone at the second; both cases give the
 * same answer.
 */
#include "handlers/composition/deploy_result.hpp"

#include "base/asio/deadline.hpp"
#include "base/debug_form.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "host/env_settings.hpp"
#include "routing/capability_call/provider_calls.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

namespace halvex::composition_handlers {

namespace bj = boost::json;

namespace {

std::shared_ptr<spdlog::logger> deploy_result_logger() {
  return base::module_logger(base::log_targets::kRoutingOrchestration);
}

constexpr std::string_view kGossipAdvertise = "gossip.advertise";

}  // namespace

// `method` is a view that is read again after the await, for the time-out text, so the caller's
// characters must live until the call has ended. emit_deploy_result passes a constant, which does.
boost::asio::awaitable<BestEffortOutcome> call_best_effort(
    const capability_translation::SharedTranslationRegistry& translations, std::string_view method,
    bj::value params) {
  std::optional<boost::asio::awaitable<base::Result<bj::value>>> call;
  {
    // The call copies what it needs of the translation as it is created; the snapshot is let go
    // before anything is awaited.
    const auto registry = translations.load();
    if (registry->find(method) == nullptr) co_return BestEffortOutcome{};
    call.emplace(capability_call::call_capability_provider(*registry, method, std::move(params)));
  }
  // There are two layers to test: an empty outer value means that the time limit passed, an error
  // inside it means that the call itself failed. Both end as kFailed and differ only in the text,
  // for example "gossip.advertise timed out after 30 s".
  auto answered = co_await base::with_deadline(std::move(*call), kBestEffortCallLimit);
  if (!answered) {
    co_return BestEffortOutcome{
        BestEffortOutcome::Kind::kFailed, nullptr,
        fmt::format("{} timed out after {} s", method, kBestEffortCallLimit.count())};
  }
  if (!*answered) {
    co_return BestEffortOutcome{BestEffortOutcome::Kind::kFailed, nullptr,
                                answered->error().full()};
  }
  co_return BestEffortOutcome{BestEffortOutcome::Kind::kAnswered, std::move(answered->value()), {}};
}

std::string published_timestamp() { return base::to_rfc3339_offset(base::now_utc()); }

boost::asio::awaitable<bj::value> emit_deploy_result(const CompositionHandlers& handlers,
                                                     std::string composition,
                                                     std::vector<std::string> tiers, bool success,
                                                     std::optional<std::string> error) {
  const auto log = deploy_result_logger();
  // Looked up before anything is built, so that without a provider no payload is made and nothing
  // is logged.
  if (handlers.translations->load()->find(kGossipAdvertise) == nullptr) {
    co_return bj::object{{"reason", "gossip.advertise not available"}, {"status", "skipped"}};
  }

  // The arguments are moved from here on; the key and the log line below must read
  // `result.composition`, not `composition`.
  const DeployResult result{std::move(composition), std::move(tiers), success, std::move(error)};
  const bj::object payload =
      deploy_result_payload(handlers.family_id, result, published_timestamp());
  bj::object params;
  // Family "alpha" and composition "tower" give "deploy.result:alpha:tower". Neither success nor
  // time is part of the key, so repeated deployments of one composition share it.
  params["key"] = fmt::format("deploy.result:{}:{}", handlers.family_id, result.composition);
  params["topic"] = "deploy.result";
  params["ttl_secs"] = 600;
  // The payload travels as a string inside the params, not as a nested object, so a reader has to
  // parse `value` a second time.
  params["value"] = halvex::json::to_sorted_text(payload);

  bj::value call_params(std::move(params));  // g++12 temps
  auto outcome =
      co_await call_best_effort(*handlers.translations, kGossipAdvertise, std::move(call_params));
  switch (outcome.kind) {
    case BestEffortOutcome::Kind::kNoProvider:
      // The translation went away between the check and the call.
      co_return bj::object{{"reason", "gossip.advertise not available"}, {"status", "skipped"}};
    case BestEffortOutcome::Kind::kAnswered:
      // The composition is the caller's text: quoted, so that it cannot forge or split a line.
      log->info("deploy.result emitted to gossip mesh gate={} composition={} success={}",
                base::debug_quoted(handlers.family_id), base::debug_quoted(result.composition),
                result.success);
      co_return bj::object{{"result", std::move(outcome.result)}, {"status", "emitted"}};
    case BestEffortOutcome::Kind::kFailed:
      break;
  }
  // Logged before the text is moved into the answer; in the other order the log line would read a
  // moved-from string.
  log->debug("deploy.result gossip best-effort failed: {}", outcome.error);
  co_return bj::object{{"error", std::move(outcome.error)}, {"status", "unavailable"}};
}

DeployResult read_deploy_result(const bj::value& params) {
  // Both arms of the choice below must be lvalues for `request` to refer to the caller's object
  // without copying it; the static empty object serves as the second one.
  static const bj::object kNone;
  const bj::object& request = params.is_object() ? params.get_object() : kNone;
  // These defaults stand wherever a member is absent or of the wrong type. {"composition": 7,
  // "tiers": ["a", 3, "b"]} gives "unknown", tiers "a" and "b", success true and no error.
  DeployResult result{"unknown", {}, true, std::nullopt};
  if (const auto* name = request.if_contains("composition"); name && name->is_string()) {
    result.composition = std::string(name->get_string());
  }
  if (const auto* flag = request.if_contains("success"); flag && flag->is_bool()) {
    result.success = flag->get_bool();
  }
  if (const auto* text = request.if_contains("error"); text && text->is_string()) {
    result.error = std::string(text->get_string());
  }
  if (const auto* list = request.if_contains("tiers"); list && list->is_array()) {
    for (const auto& tier : list->get_array()) {
      if (tier.is_string()) result.tiers.emplace_back(tier.get_string());
    }
  }
  return result;
}

bj::object deploy_result_payload(const std::string& family_id, const DeployResult& result,
                                 std::string timestamp) {
  bj::array deployed;
  for (const auto& tier : result.tiers) deployed.emplace_back(tier);
  bj::object payload;
  payload["composition"] = result.composition;
  // Without an error the member is still written, as null, so the payload has the same members for
  // every result.
  payload["error"] = result.error ? bj::value(*result.error) : bj::value(nullptr);
  payload["gate"] = family_id;
  payload["node_id"] = host::env_text("NODE_ID").value_or(family_id);
  payload["success"] = result.success;
  payload["tiers_deployed"] = std::move(deployed);
  payload["timestamp"] = std::move(timestamp);
  payload["version"] = kPublishedVersion;
  return payload;
}

boost::asio::awaitable<base::Result<bj::value>> handle_deploy_result(
    const CompositionHandlers& handlers, bj::value params) {
  // Only null params are refused. An empty object or an array goes on with the defaults and is
  // published as a successful deployment of "unknown".
  if (params.is_null()) co_return base::ErrorChain::because("Missing parameters");
  DeployResult result = read_deploy_result(params);
  auto emitted =
      emit_deploy_result(handlers, std::move(result.composition), std::move(result.tiers),
                         result.success, std::move(result.error));
  co_return co_await std::move(emitted);  // g++12 temps
}

}  // namespace halvex::composition_handlers
