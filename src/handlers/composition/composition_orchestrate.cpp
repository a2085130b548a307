/*
 * Walks the tiers of a composition in order, carrying two lists through the loop: the steps shown
 * to the caller and the tiers in place so far. Each tier ends as skipped, executed, failed or
 * blocked; the first two let the loop go on, the other two publish a failed deployment result and
 * return. After the loop come the announcement, the verification and the deployment result, one
 * after another, and none of their outcomes changes "completed". Tiers already started stay up
 * when a later one stops the run.
 */
#include "handlers/composition/composition_orchestrate.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "handlers/composition/composition_health.hpp"
#include "handlers/composition/composition_start.hpp"
#include "handlers/composition/deploy_result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

namespace halvex::composition_handlers {

namespace bj = boost::json;

namespace {

std::shared_ptr<spdlog::logger> composition_orchestrate_logger() {
  return base::module_logger(base::log_targets::kRoutingOrchestration);
}

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// The composition the request names: "composition" when it is a text, else "name" when that is.
std::optional<std::string> requested_composition(const bj::object& request) {
  // A member of another type does not end the search: {"composition": 5, "name": "nest"} gives
  // "nest". An empty text does end it and is later answered as an unknown composition.
  for (const std::string_view member : {"composition", "name"}) {
    if (const auto* value = request.if_contains(member); value && value->is_string()) {
      return std::string(value->get_string());
    }
  }
  return std::nullopt;
}

// Whether the health answer reports `tier` exactly "ok" among its subsystems.
bool reported_healthy(const bj::value& health, std::string_view tier) {
  // Each level is checked before it is read, so an answer of another shape counts as not healthy
  // and the tier goes on to the start judgement.
  const auto* answer = health.if_object();
  const auto* subsystems = answer ? answer->if_contains("subsystems") : nullptr;
  if (subsystems == nullptr || !subsystems->is_object()) return false;
  const auto* status = subsystems->get_object().if_contains(tier);
  return status != nullptr && status->is_string() && status->get_string() == "ok";
}

// A best-effort outcome as the reply shows it, under the success word of its call.
bj::value outcome_object(BestEffortOutcome outcome, std::string_view method,
                         std::string_view answered_word) {
  // A missing provider is "skipped", while a provider whose call failed is "unavailable". There is
  // no default label, so the compiler can warn about a kind added later.
  switch (outcome.kind) {
    case BestEffortOutcome::Kind::kNoProvider:
      return bj::object{{"reason", fmt::format("{} not available", method)}, {"status", "skipped"}};
    case BestEffortOutcome::Kind::kAnswered:
      return bj::object{{"result", std::move(outcome.result)}, {"status", answered_word}};
    case BestEffortOutcome::Kind::kFailed:
      break;
  }
  return bj::object{{"error", std::move(outcome.error)}, {"status", "unavailable"}};
}

// Shared by the failed and the blocked exit, so both replies have the same members. The last entry
// of `steps` is the tier that stopped the run.
bj::value stopped_reply(const std::string& composition, bj::array steps, std::string error) {
  bj::object reply;
  reply["completed"] = false;
  reply["error"] = std::move(error);
  reply["steps"] = std::move(steps);
  reply["target"] = composition;
  return reply;
}

}  // namespace

// The caller deploys from front to back and stops at the first tier that does not come up, so the
// order decides what is left untried. An empty list is the sign for an unknown name; a known one
// needs at least one tier.
std::vector<std::string> orchestration_tiers(std::string_view composition) {
  if (composition == "tower") return {"tower"};
  if (composition == "nest") return {"tower", "nest"};
  if (composition == "node") return {"tower", "node"};
  if (composition == "nucleus") return {"tower", "nest", "node"};
  return {};
}

// An unreadable request, or an error from the health or start call, ends in an error: the steps
// gathered so far are dropped and no deployment result is published. Unknown names, blocked tiers
// and failed graphs are ordinary replies instead. `handlers` is used after each co_await, so it
// must outlive the coroutine.
boost::asio::awaitable<base::Result<bj::value>> handle_composition_orchestrate(
    const CompositionHandlers& handlers, bj::value params) {
  const auto log = composition_orchestrate_logger();
  if (params.is_null()) co_return base::ErrorChain::because("Missing parameters");
  const bj::object* request = params.if_object();
  std::optional<std::string> requested =
      request != nullptr ? requested_composition(*request) : std::nullopt;
  // Params that are no object, such as an array, end here too, so `request` is not null below.
  if (!requested) co_return base::ErrorChain::because("Missing 'composition' parameter");
  const std::string composition = std::move(*requested);

  const std::vector<std::string> tiers = orchestration_tiers(composition);
  if (tiers.empty()) {
    bj::object unknown;
    unknown["available"] = bj::array{"tower", "nest", "node", "nucleus"};
    unknown["error"] = "Unknown composition: " + composition;
    co_return bj::value(std::move(unknown));
  }

  bj::value nested = bj::object();
  if (const auto* given = request->if_contains("params")) nested = *given;

  bj::array steps;
  // Holds skipped tiers as well as executed ones, but not the one that stops the run: "nucleus"
  // with a healthy tower and a failing nest publishes ["tower"].
  std::vector<std::string> tiers_done;
  for (const std::string& tier : tiers) {
    bj::object start_input;
    start_input["composition"] = tier;
    start_input["execute"] = true;
    start_input["params"] = nested;

    // Asked afresh for each tier, because a graph run for an earlier tier may have changed the
    // states of the vantles.
    auto asked_health = handle_composition_health(handlers, nullptr);
    auto health = co_await std::move(asked_health);  // g++12 temps
    if (!health) co_return std::move(health).error();
    // Only the tier's own word counts: a tower that is "ok" is skipped even when the mesh makes
    // the overall "healthy" false.
    if (reported_healthy(*health, tier)) {
      steps.emplace_back(
          bj::object{{"action", "skipped"}, {"composition", tier}, {"reason", "already healthy"}});
      tiers_done.push_back(tier);
      continue;
    }

    // The judgement alone: composition.start would run the graph itself when asked to execute,
    // and here the graph runs below, once, with its answer reported in the step.
    auto asked_start = judge_composition_start(handlers, bj::value(std::move(start_input)));
    auto start = co_await std::move(asked_start);  // g++12 temps
    if (!start) co_return std::move(start).error();

    const bj::object* judged = start->if_object();
    const bj::value* ready = judged ? judged->if_contains("ready") : nullptr;
    // Only a boolean true starts the graph; a missing "ready" or one of another type is handled as
    // blocked.
    if (ready != nullptr && ready->is_bool() && ready->get_bool()) {
      const bj::value* named = judged->if_contains("graph");
      const std::string graph =
          named != nullptr && named->is_string() ? std::string(named->get_string()) : "";
      bj::object execution;
      execution["graph_id"] = graph;
      execution["params"] = nested;
      // Holds the error for a server that bound no executor; the empty function is then not called
      // and the tier ends as failed.
      base::Result<bj::value> run = base::ErrorChain::because("Graph execution is not available");
      if (handlers.execute_graph) {
        auto asked_run = handlers.execute_graph(bj::value(std::move(execution)));
        run = co_await std::move(asked_run);  // g++12 temps
      }
      // Any value the executor returns counts as success; its content is reported in the step but
      // not examined.
      if (run) {
        steps.emplace_back(bj::object{{"action", "executed"},
                                      {"composition", tier},
                                      {"graph", graph},
                                      {"result", std::move(*run)}});
        tiers_done.push_back(tier);
        continue;
      }
      const std::string error_text = run.error().full();
      steps.emplace_back(bj::object{
          {"action", "failed"}, {"composition", tier}, {"error", error_text}, {"graph", graph}});
      std::string stop = fmt::format("Composition '{}' failed: {}", tier, error_text);
      // `stop` is moved into the reply only after the await, so the call can still read it while
      // it runs.
      auto emitted = emit_deploy_result(handlers, composition, tiers_done, false, stop);
      co_await std::move(emitted);  // its answer is not part of a stopped reply
      co_return stopped_reply(composition, std::move(steps), std::move(stop));
    }

    // Stays null when the judgement has no such member, so the step shows "blocked_by" either way.
    bj::value blocked_by = nullptr;
    if (judged != nullptr) {
      if (const auto* member = judged->if_contains("blocked_by")) blocked_by = *member;
    }
    steps.emplace_back(bj::object{
        {"action", "blocked"}, {"blocked_by", std::move(blocked_by)}, {"composition", tier}});
    // The text names the tier while "target" keeps the requested composition: "nucleus" stopped at
    // its last tier says "Composition 'node' blocked by prerequisites".
    std::string stop = fmt::format("Composition '{}' blocked by prerequisites", tier);
    auto emitted = emit_deploy_result(handlers, composition, tiers_done, false, stop);
    co_await std::move(emitted);  // its answer is not part of a stopped reply
    co_return stopped_reply(composition, std::move(steps), std::move(stop));
  }

  bj::object availability;
  availability["composition"] = composition;
  availability["gate"] = handlers.family_id;
  availability["tiers"] = text_array(tiers_done);
  availability["timestamp"] = published_timestamp();
  bj::object advertise;
  // Family and composition are both in the key, so announcements sharing the topic stay apart:
  // family "f1" and "nest" give "composition.available:f1:nest".
  advertise["key"] = fmt::format("composition.available:{}:{}", handlers.family_id, composition);
  // Every composition is announced under the one topic the mesh's tower listeners follow.
  advertise["topic"] = "tower";
  advertise["ttl_secs"] = 300;
  advertise["value"] = halvex::json::to_sorted_text(availability);
  auto asked_gossip =
      call_best_effort(*handlers.translations, "gossip.advertise", bj::value(std::move(advertise)));
  auto gossip = co_await std::move(asked_gossip);  // g++12 temps
  // Only a failed call is logged. A missing provider is an expected case, and the reply shows it
  // as skipped.
  if (gossip.kind == BestEffortOutcome::Kind::kFailed) {
    log->debug("Gossip advertise best-effort failed: {}", gossip.error);
  }

  bj::object validate;
  validate["composition"] = composition;
  validate["gate"] = handlers.family_id;
  validate["mode"] = "post_deploy";
  validate["tiers"] = text_array(tiers_done);
  auto asked_verify = call_best_effort(*handlers.translations, "composition.validate",
                                       bj::value(std::move(validate)));
  auto verify = co_await std::move(asked_verify);  // g++12 temps
  if (verify.kind == BestEffortOutcome::Kind::kFailed) {
    log->debug("Composition verify best-effort failed: {}", verify.error);
  }

  // Published after the verification but without its verdict: reaching this point means success,
  // so there is no error text.
  auto emitted = emit_deploy_result(handlers, composition, tiers_done, true, std::nullopt);
  bj::value deploy_result = co_await std::move(emitted);  // g++12 temps

  bj::object reply;
  reply["completed"] = true;
  reply["deploy_result"] = std::move(deploy_result);
  reply["gossip"] = outcome_object(std::move(gossip), "gossip.advertise", "advertised");
  reply["steps"] = std::move(steps);
  reply["target"] = composition;
  // "verified" says that the provider answered; what it found is in "result".
  reply["verify"] = outcome_object(std::move(verify), "composition.validate", "verified");
  co_return bj::value(std::move(reply));
}

}  // namespace halvex::composition_handlers
