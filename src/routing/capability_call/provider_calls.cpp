#include "routing/capability_call/provider_calls.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/redact.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "host/provider_socket.hpp"
#include "routing/neural_router/forwarding.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::capability_call {
namespace {

using capability_translation::ParamMappings;

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kCapabilityTranslation);
}

// What a provider call needs of its translation, copied out so that the call never refers to the
// registry once it has started.
struct ProviderTarget {
  std::string capability;
  std::string provider;
  std::string method;
  std::string socket;
  ParamMappings param_mappings;
};

// Parameters as the log shows them: compact, members in name order, secrets screened (a
// translation such as crypto.ecdh_derive carries private keys in its parameters).
std::string loggable(const boost::json::value& value) {
  return json::to_sorted_text(core::ipc::redact_secrets(value));
}

// The top-level members renamed by `mappings`, visited in ascending byte order of their names; a
// member renamed onto a name already taken replaces what was stored there, so of two colliding
// members the one whose original name sorts later wins. The result lists its members in name
// order.
boost::json::object rename_members(const boost::json::object& params,
                                   const ParamMappings& mappings) {
  const auto members = json::members_by_key(params);

  std::map<std::string, boost::json::value, std::less<>> renamed;
  for (const auto* member : members) {
    const std::string_view name = member->key();
    const auto mapped = mappings.find(std::string(name));
    std::string new_name = mapped != mappings.end() ? mapped->second : std::string(name);
    renamed.insert_or_assign(std::move(new_name), member->value());
  }

  boost::json::object out;
  out.reserve(renamed.size());
  for (auto& [name, value] : renamed) out.emplace(name, std::move(value));
  return out;
}

asio::awaitable<base::Result<boost::json::value>> fail_at_once(std::string message) {
  co_return base::ErrorChain::because(std::move(message));
}

asio::awaitable<base::Result<boost::json::value>> run_provider_call(ProviderTarget target,
                                                                    boost::json::value params) {
  const auto log = logger();
  log->info("Translating {} → {} (provider: {}, socket: {})", target.capability, target.method,
            target.provider, target.socket);
  if (log->should_log(spdlog::level::debug)) {
    log->debug("   Params (semantic): {}", loggable(params));
  }

  if (!target.param_mappings.empty() && params.is_object()) {
    params = rename_members(params.get_object(), target.param_mappings);
    if (log->should_log(spdlog::level::debug)) {
      log->debug("   Params (after mapping): {}", loggable(params));
    }
  }

  const auto client = core::secure_channel::AtomicClient::from_endpoint(
      host::vantle_endpoint(target.provider, target.socket, types::UnixSocket{target.socket}));
  log->info("Provider RPC: method={}, socket={}", target.method, target.socket);
  if (log->should_log(spdlog::level::trace)) log->trace("Params: {}", loggable(params));

  const auto provider_error = [&target](const core::ipc::IpcError& error) {
    return base::ErrorChain::because(fmt::format("Provider {} error for {}: {}", target.provider,
                                                 target.capability, error.message()));
  };

  // Only whether a security vantle socket exists matters here, not where it is. Under
  // enforcement a missing security vantle is no reason to talk in the clear: the secure attempt
  // is made and fails.
  const bool secure = core::secure_channel::is_family_scoped_socket(target.socket) &&
                      core::secure_channel::family_id_configured() &&
                      (core::secure_channel::zrqn_enforced() ||
                       core::secure_channel::resolve_security_provider_socket().has_value());

  if (secure) log->debug("ZRQN handshake for capability {}", target.capability);
  const neural_router::BeforePlainAttempt before_plain =
      [&](const core::ipc::IpcError* secure_failure) {
        if (secure_failure != nullptr) {
          log->debug("ZRQN failed for {}, falling back to cleartext: {}", target.capability,
                     secure_failure->message());
        }
      };
  // g++12 temps
  std::string method = target.method;
  auto answered = co_await neural_router::call_secure_then_plain(
      client, std::move(method), std::move(params), secure, before_plain);
  if (!answered) co_return provider_error(answered.error());
  boost::json::value result = std::move(answered->result);

  log->info("Provider RPC response received");
  if (log->should_log(spdlog::level::trace)) log->trace("Result: {}", loggable(result));
  co_return result;
}

}  // namespace

asio::awaitable<base::Result<boost::json::value>> call_capability_provider(
    const capability_translation::TranslationRegistry& registry, std::string_view capability,
    boost::json::value params) {
  const capability_translation::CapabilityTranslation* record = registry.find(capability);
  if (record == nullptr) {
    return fail_at_once(fmt::format("No provider for capability: {}", capability));
  }
  ProviderTarget target{std::string(capability), record->provider, record->method, record->socket,
                        record->param_mappings};
  return run_provider_call(std::move(target), std::move(params));
}

}  // namespace halvex::capability_call
