#include "handlers/lifecycle/composition_reload.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace halvex::lifecycle_handlers {

namespace bj = boost::json;
using base::ErrorChain;
using lifecycle_manager::ApoptosisReason;

namespace {

// Gives the stopped vantle's socket and process a moment to go before the new record is made.
constexpr std::chrono::milliseconds kReloadPause{250};
constexpr std::chrono::seconds kReloadProbeTimeout{2};

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> handle_composition_reload(
    const LifecycleHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  const bj::object* object = params.if_object();
  const bj::value* given_name = object ? object->if_contains("name") : nullptr;
  if (given_name == nullptr || !given_name->is_string()) {
    co_return ErrorChain::because("Missing 'name' parameter");
  }
  const std::string name(given_name->get_string());
  const auto log = base::module_logger(base::log_targets::kHandlersLifecycleTransitions);
  log->info("🔄 Composition reload requested for '{}'", name);

  const lifecycle_manager::LifecycleManager& lifecycle = handlers.lifecycle;
  const auto record = lifecycle.get_vantle(name);
  if (!record) {
    bj::object result;
    result["error"] = "Vantle '" + name + "' is not registered in the composition";
    result["reloaded"] = false;
    co_return bj::value(std::move(result));
  }
  std::filesystem::path socket_path = record->socket_path;
  if (const bj::value* given = object->if_contains("socket_path");
      given != nullptr && given->is_string()) {
    socket_path = std::string(given->get_string());
  }
  // The new record is the old one at its new socket: whatever would refuse it is asked before
  // the stop, so that a refusal stops nothing.
  {
    lifecycle_manager::ManagedVantle candidate = *record;
    candidate.socket_path = socket_path;
    candidate.pid.reset();
    // Made below from its node: what a binary launch keeps is not part of it.
    if (record->deployment_node || !record->binary_path) {
      candidate.binary_path.reset();
      candidate.node_id.reset();
    }
    if (auto refused = lifecycle_manager::LifecycleManager::record_refusal(candidate)) {
      co_return ErrorChain::because(std::move(*refused));
    }
  }

  // Whether the stop went well changes nothing: the vantle is registered again either way.
  auto stop = lifecycle.apoptosis(name, ApoptosisReason::user_request());
  co_await std::move(stop);  // g++12 temps

  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kReloadPause);
  co_await pause.async_wait(boost::asio::use_awaitable);

  // The new record carries no pid: the process the old one named was just stopped, and a pid
  // kept from it could by now name another process. What the old record could be started from
  // stays, so that resurrection can still bring the vantle back.
  // The name is that of a record, so registration took it already.
  lifecycle_manager::LifecycleManager registrar = lifecycle;
  base::Result<lifecycle_manager::Registered> registered;
  if (record->deployment_node || !record->binary_path) {
    registered =
        registrar.register_vantle(name, socket_path, std::nullopt, record->deployment_node);
  } else {
    registered = registrar.register_launched_vantle(
        name, socket_path, std::nullopt, *record->binary_path, record->node_id.value_or(name));
  }
  if (!registered) co_return std::move(registered).error();

  const auto client = core::secure_channel::AtomicClient::unix(socket_path.string())
                          .with_timeout(kReloadProbeTimeout);
  auto call = client.call("health.check", bj::object());
  const auto probe = co_await std::move(call);  // g++12 temps
  const bool healthy = static_cast<bool>(probe);
  if (!probe) {
    log->warn("🔄 Reload health check failed for '{}': {}", name, probe.error().message());
  }

  const std::uint64_t version = handlers.topology_version->fetch_add(1) + 1;
  const std::string socket_text = base::utf8_lossy(socket_path.native());
  log->info("🔄 Composition reload for '{}': healthy={}, socket={}, topology v{}", name, healthy,
            socket_text, version);

  bj::object result;
  result["healthy"] = healthy;
  result["name"] = name;
  result["reloaded"] = true;
  result["socket_path"] = socket_text;
  result["status"] = "reloaded";
  result["topology_version"] = version;
  co_return bj::value(std::move(result));
}

}  // namespace halvex::lifecycle_handlers
