/*
 * Answers two read-only queries by turning the router's registrations and the translation registry
 * into JSON. The listing takes one snapshot of each table, builds a detail per capability with the
 * fixed classification functions, and stops at the first one that does not fit the reply; the
 * provider query asks the router for one capability and cuts its rows singly. Both write a
 * registration through the same row function, so it looks alike in either answer. Latency, GPU
 * need and locality come from comparing names with constants, not from measurement.
 */
#include "handlers/capability/listing.hpp"

#include "base/asio/loop_turns.hpp"
#include "base/json/list_budget.hpp"
#include "core/ipc/reply_bound.hpp"
#include "handlers/capability/operation_dependencies.hpp"
#include "handlers/capability/queries.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::capability_handlers {

namespace bj = boost::json;

namespace {

// Compares whole names byte for byte: "crypto" matches, "Crypto" or "crypto.sign" does not.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The detail of one capability with the names of its translations.
bj::object capability_detail(const std::string& capability,
                             const std::vector<types::RegisteredCapability>& providers,
                             const std::vector<std::string_view>& translated) {
  // The dependency inference takes a span of std::string, so the views are copied into owned
  // strings first.
  const std::vector<std::string> operations(translated.begin(), translated.end());

  bj::array operation_names;
  bj::array cost_estimates;
  operation_names.reserve(operations.size());
  cost_estimates.reserve(operations.size());
  // Depends on the capability alone, so it is asked once and repeated in each estimate.
  const bool gpu = requires_gpu(capability);
  for (const auto& operation : operations) {
    operation_names.emplace_back(operation);
    bj::object estimate;
    estimate["estimated_latency_ms"] = estimated_latency_ms(capability, operation);
    estimate["operation"] = operation;
    estimate["requires_gpu"] = gpu;
    cost_estimates.emplace_back(std::move(estimate));
  }
  const auto edges = infer_operation_dependencies(capability, operations);

  // Members go in by ascending name; "operation_dependencies" precedes "operations" because '_'
  // sorts before 's'. A capability without translations still gets its detail, with an operation
  // count of 0 and empty operation lists.
  bj::object detail;
  detail["capability"] = capability;
  detail["cost_estimates"] = std::move(cost_estimates);
  detail["locality"] = capability_locality(capability);
  detail["operation_count"] = operations.size();
  detail["operation_dependencies"] = bj::array(edges.begin(), edges.end());
  detail["operations"] = std::move(operation_names);
  detail["provider_count"] = providers.size();
  detail["providers"] = registration_rows(providers);
  return detail;
}

}  // namespace

bj::object registration_row(const types::RegisteredCapability& entry) {
  bj::object row;
  row["endpoint"] = entry.endpoint.to_uri();
  row["registered_at"] = base::to_rfc3339_offset(entry.registered_at);
  row["source"] = entry.source.view();
  row["vantle"] = entry.vantle_name.view();
  return row;
}

// Applies no size limit of its own: the listing charges the finished detail, these rows included,
// against its budget as one piece.
bj::array registration_rows(std::span<const types::RegisteredCapability> entries) {
  bj::array rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) rows.emplace_back(registration_row(entry));
  return rows;
}

// Only "compute" and "shader" look at the operation: "compute.dispatch" gives 500 and
// "compute.job_status" gives 5, while "ai.status" stays at 1000.
std::uint64_t estimated_latency_ms(std::string_view capability, std::string_view operation) {
  if (one_of(capability, {"crypto", "security"})) return 10;
  if (capability == "health") return 5;
  if (one_of(capability, {"storage", "dag"})) return 50;
  if (one_of(capability, {"network", "stun", "relay", "punch"})) return 100;
  if (one_of(capability, {"ai", "ml"})) return 1000;
  if (one_of(capability, {"compute", "shader"})) {
    // Status checks and cancellations answer without running the workload.
    const bool quick = operation.find("status") != std::string_view::npos ||
                       operation.find("cancel") != std::string_view::npos;
    return quick ? 5 : 500;
  }
  // An unlisted capability gets the same estimate as "storage" and "dag".
  return 50;
}

// The operation plays no part, so a compute status check is marked as needing a GPU even though
// its estimate is 5 ms.
bool requires_gpu(std::string_view capability) {
  return one_of(capability, {"ai", "ml", "shader", "compute"});
}

// Independent of the latency groups: "network" shares the estimate of "stun" but counts as local.
// The view returned refers to a string literal and stays valid.
std::string_view capability_locality(std::string_view capability) {
  return one_of(capability, {"stun", "peer", "discovery", "relay", "punch"}) ? "mesh" : "local";
}

boost::asio::awaitable<base::Result<bj::value>> handle_capability_list(
    const CapabilityHandlers& handlers, bj::value /*params*/) {
  // Both tables as they are now, held without a lock for the length of the request; the
  // translations are grouped by capability in one pass, not searched once per capability.
  const auto registry = handlers.routing.router->capabilities_snapshot();
  const auto translations = handlers.routing.translations->load();
  // These views point into the snapshot's keys, so the snapshot must outlive them. The same
  // snapshot drives the loop below, whose at() needs an entry for each name collected here.
  std::vector<std::string_view> capabilities;
  capabilities.reserve(registry->size());
  for (const auto& entry : *registry) capabilities.push_back(entry.first);
  const auto translated = translations->names_by_domain(capabilities);

  // The three lists hold one entry per capability each, and are cut together, at the first
  // capability whose entries would take the reply past its bound.
  json::ListBudget budget(core::ipc::reply_list_room());
  // One cut serves the three lists, so they share one omitted count and keep equal lengths.
  json::ListCut cut(budget);
  bj::array names;
  bj::array details;
  base::LoopTurns turns;
  std::size_t seen = 0;
  for (const auto& [capability, providers] : *registry) {
    bj::value name(capability);
    bj::value detail = capability_detail(capability, providers, translated.at(capability));
    // The name goes into two of the lists; their two separators are counted with it.
    if (!cut.keep(2 * (json::text_length(name) + 1) + json::text_length(detail))) {
      // With 10 capabilities and 4 listed, the fifth is refused and 10 - 4 - 1 = 5 is passed:
      // those never tried, without the refused one.
      cut.leave_out(registry->size() - seen - 1);
      break;
    }
    names.push_back(std::move(name));
    details.push_back(std::move(detail));
    ++seen;
    // Gives other work on the loop a turn during a long listing. The iteration survives the pause
    // because this frame holds the snapshots.
    if (turns.due()) co_await base::yield_to_loop();
  }

  bj::object answer;
  // Copied here because "domains" takes the same array by move below; the copy and the count must
  // both come before that move.
  answer["capabilities"] = names;
  answer["count"] = names.size();
  answer["details"] = std::move(details);
  answer["domains"] = std::move(names);
  answer["vantle"] = "halvex";
  for (const std::string_view list : {"capabilities", "details", "domains"}) {
    json::mark_cut(answer, list, cut.omitted());
  }
  co_return bj::value(std::move(answer));
}

boost::asio::awaitable<base::Result<bj::value>> handle_capability_providers(
    const CapabilityHandlers& handlers, bj::value params) {
  // Tested apart from the member lookup so that null params and a missing field give different
  // messages.
  if (params.is_null()) co_return base::ErrorChain::because("Missing parameters");
  const auto* capability_text = text_member(params, "capability");
  if (capability_text == nullptr) {
    co_return base::ErrorChain::because("Missing 'capability' field");
  }
  std::string capability(*capability_text);

  // The router call consumes its own copy, since the name is still needed for the answer after the
  // wait.
  std::string asked = capability;
  const auto providers = co_await handlers.routing.router->providers_of(std::move(asked));
  // A null result becomes an empty span, so an unknown capability succeeds with a count of 0.
  // Otherwise the span borrows from `providers`, which must live until the rows are built.
  const std::span<const types::RegisteredCapability> entries =
      providers ? std::span<const types::RegisteredCapability>(*providers)
                : std::span<const types::RegisteredCapability>();

  bj::object answer;
  answer["capability"] = capability;
  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut cut(budget);
  bj::array rows = json::cut_rows(entries, cut, registration_row);
  // Counts the rows that were kept, not the registrations found, and must be read before the rows
  // are moved.
  answer["count"] = rows.size();
  answer["providers"] = std::move(rows);
  json::mark_cut(answer, "providers", cut.omitted());
  co_return bj::value(std::move(answer));
}

}  // namespace halvex::capability_handlers
