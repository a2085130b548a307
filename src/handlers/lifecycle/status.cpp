/*
 * Answers read-only queries about managed vantles by turning the lifecycle manager's records into
 * JSON. The status query takes the whole list, counts it and builds one short row per record; the
 * get query checks its params, looks up one name and renders the full record. Both put the same
 * state details in their replies, so a row and a record describe a state in the same form.
 */
#include "handlers/lifecycle/status.hpp"

#include "base/unicode_text.hpp"
#include "core/ipc/own_endpoint.hpp"
#include "handlers/lifecycle/state_details.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace halvex::lifecycle_handlers {

namespace bj = boost::json;
using base::ErrorChain;
using lifecycle_manager::ManagedVantle;

namespace {

// Configured durations are reported in whole seconds; a fraction is dropped, never rounded up.
std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
  // The cast cuts toward zero: 1500 ms gives 1 and 999 ms gives 0. The unsigned result presumes a
  // duration that is not negative.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

bj::object record_object(const ManagedVantle& vantle) {
  const auto& metrics = vantle.metrics;
  const auto& health = vantle.health_config;
  const auto& resurrection = vantle.resurrection_config;
  // Members go in in ascending key order, the order clients see them in.
  bj::object record;
  record["depended_by"] = bj::value_from(vantle.depended_by);
  record["depends_on"] = bj::value_from(vantle.depends_on);
  record["family_id"] = vantle.family_id;
  record["health_config"] = bj::object{
      {"check_interval_secs", whole_seconds(health.check_interval)},
      {"failure_threshold", health.failure_threshold},
      {"health_method", health.health_method},
      {"timeout_secs", whole_seconds(health.timeout)},
  };
  record["metrics"] = bj::object{
      {"health_failures", metrics.health_failures},
      {"last_health_latency_ms", metrics.last_health_latency_ms},
      {"requests_served", metrics.requests_served},
      {"resurrection_count", metrics.resurrection_count},
      {"total_uptime_secs", metrics.total_uptime_secs},
  };
  record["name"] = vantle.name;
  // The key is present in either case, with null when no process id is recorded.
  record["pid"] = vantle.pid ? bj::value(*vantle.pid) : bj::value(nullptr);
  record["resurrection_config"] = bj::object{
      {"base_delay_secs", whole_seconds(resurrection.base_delay)},
      {"enabled", resurrection.enabled},
      {"max_attempts", resurrection.max_attempts},
      {"max_delay_secs", whole_seconds(resurrection.max_delay)},
  };
  // A native path is plain bytes and need not be UTF-8, whereas JSON text must be, so it is
  // converted first.
  record["socket_path"] = base::utf8_lossy(vantle.socket_path.native());
  record["state"] = vantle.state.json_name();
  record["state_details"] = lifecycle_state_details(vantle.state);
  return record;
}

}  // namespace

bj::array lifecycle_status_rows(const std::vector<ManagedVantle>& vantles) {
  bj::array rows;
  rows.reserve(vantles.size());
  for (const auto& vantle : vantles) {
    rows.emplace_back(bj::object{
        {"details", lifecycle_state_details(vantle.state)},
        {"name", vantle.name},
        {"state", vantle.state.json_name()},
    });
  }
  return rows;
}

boost::asio::awaitable<base::Result<bj::value>> handle_lifecycle_status(
    const LifecycleHandlers& handlers, bj::value /*params*/) {
  // One local list feeds the count, the healthy tally and the rows, so all three speak of the same
  // set of records.
  const auto vantles = handlers.lifecycle.list_vantles();
  // This can be lower than the number of rows shown as active: with three active records, one of
  // them refused for its socket path, the reply has three active rows and a healthy count of 2.
  std::uint64_t healthy = 0;
  for (const auto& vantle : vantles) {
    // A path may lead to the gate's own socket since its last check (a link made later): such a
    // record is no healthy vantle, whatever its state says until the monitor sees it.
    if (vantle.state.is<lifecycle_manager::LifecycleState::Active>() &&
        !core::ipc::own_socket_text_refusal(vantle.socket_path.native())) {
      ++healthy;
    }
  }
  bj::object result;
  result["count"] = vantles.size();
  result["healthy"] = healthy;
  result["vantles"] = lifecycle_status_rows(vantles);
  co_return bj::value(std::move(result));
}

boost::asio::awaitable<base::Result<bj::value>> handle_lifecycle_get(
    const LifecycleHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  // Each step passes a null pointer on, so params that are no object, an absent key and a name
  // that is no string all end in the same error. The pointers reach into `params`, which the
  // coroutine holds by value, so they stay valid to the end.
  const bj::object* object = params.if_object();
  const bj::value* member = object ? object->if_contains("name") : nullptr;
  const bj::string* name = member ? member->if_string() : nullptr;
  if (name == nullptr) co_return ErrorChain::because("Missing 'name' parameter");

  const auto vantle = handlers.lifecycle.get_vantle(*name);
  if (!vantle) {
    // An unknown name is a successful result with an "error" member, not a failed Result, so
    // callers must look inside the object.
    co_return bj::value(bj::object{{"error", "Vantle not found: " + std::string(*name)}});
  }
  co_return bj::value(record_object(*vantle));
}

}  // namespace halvex::lifecycle_handlers
