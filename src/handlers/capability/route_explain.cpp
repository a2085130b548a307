/*
 * Answers two read-only questions about learned routing: how one semantic method would be routed,
 * and what the whole weight store holds. The explanation first reduces its params to a capability
 * and an operation, then looks up their translation, awaits the providers, copies the weights and
 * asks the store for its choice. Registry data is copied out inside the read callbacks, so the
 * rows of providers and weights are built with no lock held. A ListBudget limits the lists, and
 * each ListCut counts what its own list lost.
 */
#include "handlers/capability/route_explain.hpp"

#include "base/json/list_budget.hpp"
#include "base/json/number.hpp"
#include "core/ipc/reply_bound.hpp"
#include "handlers/capability/queries.hpp"
#include "routing/learned_routing/weight_health.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/learned_selection.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/json/array.hpp>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halvex::capability_handlers {

namespace bj = boost::json;

using halvex::json::finite_or_null;

namespace {

// Holds its own copies of both texts, so it does not depend on the params. The operation may be
// empty.
struct ExplainedMethod {
  std::string capability;
  std::string operation;
};

// Splits at the first dot only: "a.b.c" gives capability "a" and operation "b.c". An empty side is
// accepted, so "a." gives an empty operation and ".b" an empty capability.
base::Result<ExplainedMethod> explained_method(const bj::value& params) {
  if (params.is_null()) return base::ErrorChain::because("Missing parameters");
  if (const auto* method = text_member(params, "method")) {
    const std::string_view text = *method;
    const auto dot = text.find('.');
    // A text "method" without a dot fails here even when "capability" is given too; there is no
    // falling back.
    if (dot == std::string_view::npos) {
      return base::ErrorChain::because("method must be 'domain.operation'");
    }
    return ExplainedMethod{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
  }
  if (const auto* capability = text_member(params, "capability")) {
    const auto* operation = text_member(params, "operation");
    return ExplainedMethod{std::string(*capability),
                           operation ? std::string(*operation) : std::string()};
  }
  return base::ErrorChain::because("Missing 'capability' or 'method'");
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// members in the reply.
bj::object route_candidate_row(const types::RegisteredCapability& entry) {
  bj::object row;
  row["endpoint"] = entry.endpoint.to_uri();
  row["source"] = entry.source.view();
  row["vantle"] = entry.vantle_name.view();
  return row;
}

}  // namespace

// JSON has no NaN or infinity, which is why the floating-point figures go through finite_or_null.
// The row does not name its capability, as handle_route_explain passes in weights of one
// capability only.
bj::object capability_weight_row(const learned_routing::ProviderWeight& weight) {
  bj::object row;
  row["affinity"] = finite_or_null(weight.affinity);
  row["circuit_open"] = weight.circuit_open;
  row["cost_hint"] = weight.cost_hint ? finite_or_null(*weight.cost_hint) : bj::value(nullptr);
  row["ewma_error_rate"] = finite_or_null(weight.ewma_error_rate);
  row["ewma_latency_ms"] = finite_or_null(weight.ewma_latency_ms);
  row["failure_count"] = weight.failure_count;
  row["provider"] = weight.provider;
  row["score"] = finite_or_null(weight.score());
  row["success_count"] = weight.success_count;
  return row;
}

boost::asio::awaitable<base::Result<bj::value>> handle_route_explain(
    const CapabilityHandlers& handlers, bj::value params) {
  auto explained = explained_method(params);
  // Bad params end the call before any registry is read.
  if (!explained) co_return std::move(explained).error();
  // Refers into the local result, which lives in the coroutine frame and so outlasts the co_await
  // below.
  const std::string& capability = explained->capability;
  // "storage" with "put" gives "storage.put"; without an operation the name is "storage.", and
  // that is what gets looked up and answered as "method".
  const std::string semantic = capability + "." + explained->operation;

  // Each registry is read under its own lock, one at a time, and nothing is held while the
  // provider list is awaited: the answer is a set of snapshots, as a recorded outcome may land
  // between any two reads anyway.
  bj::value translation = handlers.routing.translations->read(
      [&](const capability_translation::TranslationRegistry& registry) -> bj::value {
        // The entry pointer belongs to the registry, so it is used only inside this callback and
        // its texts are copied into the row.
        const auto* entry = registry.find(semantic);
        if (entry == nullptr) return nullptr;
        bj::object row;
        row["actual_method"] = entry->method;
        row["provider"] = entry->provider;
        row["semantic"] = entry->semantic;
        row["socket"] = entry->socket;
        return row;
      });

  auto& router = *handlers.routing.router;
  // A copy to move from, because the capability is still needed to filter the weights and to
  // choose a provider.
  std::string asked = capability;
  const auto providers = co_await router.providers_of(std::move(asked));
  // The span views the vector inside providers, which must stay alive and unchanged until the
  // candidates are collected. No result becomes an empty span, so later steps need only one test
  // for "no providers".
  const std::span<const types::RegisteredCapability> entries =
      providers ? std::span<const types::RegisteredCapability>(*providers)
                : std::span<const types::RegisteredCapability>();

  const auto weights =
      router.with_routing_weights([](const learned_routing::RoutingWeightStore& store) {
        return learned_routing::snapshot_routing_weights(store);
      });
  // The providers and the capability's weights share the reply's room, the providers first.
  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut provider_cut(budget);
  bj::array provider_rows = json::cut_rows(entries, provider_cut, route_candidate_row);
  json::ListCut weight_cut(budget);
  bj::array weight_rows;
  for (const auto& weight : weights) {
    if (weight.capability != capability) continue;
    // Once the cut has ended, further weights of this capability are counted without building
    // their rows.
    if (weight_cut.ended()) {
      weight_cut.leave_out(1);
      continue;
    }
    bj::value row = capability_weight_row(weight);
    if (weight_cut.keep(row)) weight_rows.push_back(std::move(row));
  }

  bj::value selection = nullptr;
  if (!entries.empty()) {
    // The candidates come from all the entries, not from the rows that fitted, so a provider left
    // out of "providers" can still be the one selected.
    const std::vector<std::string> candidates = neural_router::provider_names(entries);
    // A second, later read of the store: an outcome recorded in between can make the choice differ
    // from the scores listed above.
    const auto best =
        router.with_routing_weights([&](const learned_routing::RoutingWeightStore& store) {
          return store.best_provider(capability, candidates);
        });
    // When the weights rule every candidate out, the first registered one is still named.
    selection = bj::value(best.value_or(candidates.front()));
  }

  bj::object answer;
  answer["capability"] = capability;
  answer["method"] = semantic;
  answer["note"] = kRouteExplainNote;
  answer["operation"] = explained->operation;
  answer["providers"] = std::move(provider_rows);
  json::mark_cut(answer, "providers", provider_cut.omitted());
  answer["routing_weights"] = std::move(weight_rows);
  json::mark_cut(answer, "routing_weights", weight_cut.omitted());
  answer["translation"] = std::move(translation);
  answer["weighted_selection"] = std::move(selection);
  co_return bj::value(std::move(answer));
}

boost::asio::awaitable<base::Result<bj::value>> handle_routing_weights(
    const CapabilityHandlers& handlers, bj::value /*params*/) {
  // One read for both, so that the list and its summary describe the same moment.
  std::vector<learned_routing::ProviderWeight> weights;
  learned_routing::RoutingWeightStats summary;
  handlers.routing.router->with_routing_weights(
      [&](const learned_routing::RoutingWeightStore& store) {
        // Copied so that the rows can be built after the lock is released; the summary is computed
        // from the live store in the same read.
        weights = learned_routing::snapshot_routing_weights(store);
        summary = learned_routing::summarize_routing_weights(store.weights());
      });

  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut cut(budget);
  bj::object answer;
  answer["summary"] = summary.to_json_value();
  answer["weights"] = json::cut_rows(
      weights, cut,
      [](const learned_routing::ProviderWeight& weight) { return weight.to_json_object(); });
  json::mark_cut(answer, "weights", cut.omitted());
  co_return bj::value(std::move(answer));
}

}  // namespace halvex::capability_handlers
