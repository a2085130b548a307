#include "handlers/lifecycle/transitions.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvex::lifecycle_handlers {

namespace bj = boost::json;
using base::ErrorChain;
using lifecycle_manager::ApoptosisReason;
using lifecycle_manager::LifecycleManager;

namespace {

auto transitions_log() {
  return base::module_logger(base::log_targets::kHandlersLifecycleTransitions);
}

// The vantle name both targeted methods require; a failed check changes and logs nothing.
base::Result<std::string> required_name(const bj::value& params) {
  if (params.is_null()) return ErrorChain::because("Missing parameters");
  const bj::object* object = params.if_object();
  const bj::value* name = object ? object->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return ErrorChain::because("Missing 'name' parameter");
  }
  return std::string(name->get_string());
}

}  // namespace

ApoptosisReason apoptosis_reason_of(std::string_view text) {
  if (text == "ecosystem_health") return ApoptosisReason::ecosystem_health();
  if (text == "resource_pressure") return ApoptosisReason::resource_pressure();
  if (text == "system_shutdown") return ApoptosisReason::system_shutdown();
  return ApoptosisReason::user_request();
}

boost::asio::awaitable<base::Result<bj::value>> handle_lifecycle_resurrect(
    const LifecycleHandlers& handlers, bj::value params) {
  auto name = required_name(params);
  if (!name) co_return std::move(name).error();
  const auto log = transitions_log();
  log->info("🔄 Resurrection requested for: {}", *name);

  // The copy shares the server's records; the handler state is never changed.
  const LifecycleManager lifecycle = handlers.lifecycle;
  bj::object answer;
  if (!lifecycle.get_vantle(*name)) {
    answer["error"] = "Vantle not found: " + *name;
    co_return bj::value(std::move(answer));
  }
  // Covers the back-off, the stop of the old process and the respawn.
  const auto outcome = co_await lifecycle.resurrect(*name);
  if (outcome) {
    log->info("✅ Resurrection triggered for {}", *name);
    answer["message"] = "Resurrection initiated. Monitor lifecycle.status for progress.";
    answer["requested"] = *name;
    answer["status"] = "triggered";
  } else {
    const std::string message = outcome.error().message();
    log->warn("⚠️ Resurrection failed for {}: {}", *name, message);
    answer["error"] = message;
    answer["requested"] = *name;
    answer["status"] = "failed";
  }
  co_return bj::value(std::move(answer));
}

boost::asio::awaitable<base::Result<bj::value>> handle_lifecycle_apoptosis(
    const LifecycleHandlers& handlers, bj::value params) {
  auto name = required_name(params);
  if (!name) co_return std::move(name).error();
  const bj::value* given = params.as_object().if_contains("reason");
  // The text is echoed as sent, even when it names no reason and a user request is recorded.
  const std::string reason_text =
      given != nullptr && given->is_string() ? std::string(given->get_string()) : "user_request";
  ApoptosisReason reason = apoptosis_reason_of(reason_text);
  transitions_log()->info("💀 Apoptosis requested for {}: {}", *name, reason.text());

  // Dependents go first; an unknown name is only a warning of the manager's.
  const LifecycleManager lifecycle = handlers.lifecycle;
  co_await lifecycle.apoptosis(*name, std::move(reason));

  bj::object answer;
  answer["initiated"] = *name;
  answer["reason"] = reason_text;
  answer["state"] = "apoptosis";
  co_return bj::value(std::move(answer));
}

boost::asio::awaitable<base::Result<bj::value>> handle_lifecycle_shutdown_all(
    const LifecycleHandlers& handlers, bj::value /*params*/) {
  transitions_log()->warn("🛑 System-wide shutdown requested");
  const LifecycleManager lifecycle = handlers.lifecycle;
  co_await lifecycle.shutdown_all();
  bj::object answer;
  answer["message"] = "All vantles have been shut down";
  answer["shutdown"] = "complete";
  co_return bj::value(std::move(answer));
}

}  // namespace halvex::lifecycle_handlers
