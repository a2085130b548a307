#include "base/debug_form.hpp"
#include "base/json/list_budget.hpp"
#include "core/ipc/own_endpoint.hpp"
#include "core/ipc/reply_bound.hpp"
#include "handlers/inference/gate_calls.hpp"
#include "handlers/inference/inference_handlers.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/registry_bound.hpp"
#include "types/registry_records.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

namespace halvex::inference_handlers {

namespace bj = boost::json;

ProviderList::Registration ProviderList::add(types::InferenceProvider provider) {
  // The gate is never its own provider: calls picked for it would come back to this server.
  if (core::ipc::own_endpoint_refusal(provider.endpoint)) return Registration::OwnEndpoint;
  std::lock_guard lock(mutex_);
  const auto named = [&](const types::InferenceProvider& held) {
    return held.name == provider.name;
  };
  const bool known = std::any_of(providers_.begin(), providers_.end(), named);
  if (!known && providers_.size() >= kMaxInferenceProviders) return Registration::Full;
  std::erase_if(providers_, named);
  providers_.push_back(std::move(provider));
  return known ? Registration::Replaced : Registration::Added;
}

std::optional<ProviderList::Pick> ProviderList::pick(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  for (const auto& provider : providers_) {
    if (!provider.healthy) continue;
    if (std::find(provider.capabilities.begin(), provider.capabilities.end(), operation) !=
        provider.capabilities.end()) {
      return Pick{provider.name, provider.endpoint};
    }
  }
  return std::nullopt;
}

bj::array ProviderList::rows() const {
  std::lock_guard lock(mutex_);
  return types::inference_provider_rows(providers_);
}

namespace {

std::vector<std::string> declared_capabilities(const bj::value& params) {
  const auto* member = params.as_object().if_contains("capabilities");
  if (member == nullptr || !member->is_array()) return {"complete", "embed", "models"};
  std::vector<std::string> capabilities;
  for (const auto& element : member->get_array()) {
    if (element.is_string()) capabilities.emplace_back(element.get_string());
  }
  return capabilities;
}

// The capabilities as a bracketed list of quoted texts, as the registration's log line shows it.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += base::debug_quoted(texts[i]);
  }
  out += "]";
  return out;
}

boost::asio::awaitable<base::Result<bj::value>> forward_inference(const InferenceHandler& handler,
                                                                  std::string_view operation,
                                                                  std::string method,
                                                                  bj::value params) {
  const auto log = detail::inference_log();
  if (params.is_null()) params = bj::object{};
  auto& router = *handler.router;
  // The list's lock is released inside pick(), before anything is sent.
  auto picked = handler.providers->pick(operation);
  types::TransportEndpoint endpoint;
  if (picked) {
    log->debug("🧠 {} → provider '{}'", method, picked->name);
    endpoint = std::move(picked->endpoint);
  } else {
    log->debug("🧠 {} → no dedicated provider, routing via capability layer", method);
    std::string capability = "inference";
    auto route = co_await neural_router::discover_capability(router, std::move(capability));
    if (!route) co_return std::move(route).error();
    endpoint = route->primary_endpoint;
  }
  const types::TransportEndpoint provider = endpoint;
  auto answer = co_await neural_router::forward_by_transport(router, std::move(endpoint),
                                                             std::move(method), std::move(params));
  if (!answer) {
    // A provider that answered nothing has no transport fault to show: the answer itself is it.
    if (answer.error().empty_answer) co_return neural_router::empty_response_error(provider).chain;
    co_return std::move(answer.error().chain);
  }
  co_return std::move(*answer);
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> handle_inference_register_provider(
    const InferenceHandler& handler, bj::value params) {
  if (params.is_null()) co_return base::ErrorChain::because("Missing parameters");
  const auto* name = detail::string_member(params, "name");
  if (name == nullptr) co_return base::ErrorChain::because("Missing 'name' field");
  const auto* endpoint_text = detail::string_member(params, "endpoint");
  if (endpoint_text == nullptr) co_return base::ErrorChain::because("Missing 'endpoint' field");
  auto capabilities = declared_capabilities(params);
  // A record is as large as these allow, so that the full list stays within a known size.
  {
    const types::RegisteredText texts[] = {
        {"name", *name}, {"endpoint", *endpoint_text, types::kMaxRegisteredEndpointBytes}};
    auto refused = types::oversized_text_refusal(texts);
    if (!refused) refused = types::overlong_list_refusal("capabilities", capabilities.size());
    if (!refused) refused = types::oversized_text_refusal("capability", capabilities);
    // The router's own record under "inference" meets the bound of the router's registry.
    if (!refused)
      refused = neural_router::registry_bound_refusal(*handler.router, *name, {"inference"});
    if (refused) co_return base::ErrorChain::because(std::move(*refused));
  }
  // A text that reads as no endpoint is taken as a socket path, as "capability.register" does.
  types::TransportEndpoint endpoint = types::TransportEndpoint::parse(*endpoint_text)
                                          .value_or(types::UnixSocket{std::string(*endpoint_text)});
  // The router's record under "inference" is refused as every registry entry is; asked before the
  // list changes, with the router's own words.
  if (auto refused = handler.router->registration_refusal(*name, endpoint)) {
    co_return base::ErrorChain::because(std::move(*refused));
  }

  detail::inference_log()->info("🧠 Registering inference provider: {} @ {} (capabilities: {})",
                                std::string_view(*name), std::string_view(*endpoint_text),
                                quoted_list(capabilities));

  types::InferenceProvider provider{std::string(*name), endpoint, capabilities, base::now_utc(),
                                    true};
  switch (handler.providers->add(std::move(provider))) {
    case ProviderList::Registration::Full:
      co_return base::ErrorChain::because(fmt::format(
          "Inference provider registry full: at most {} providers", kMaxInferenceProviders));
    case ProviderList::Registration::OwnEndpoint:
      co_return base::ErrorChain::because(
          core::ipc::own_endpoint_refusal(endpoint).value_or("This gate's own endpoint"));
    case ProviderList::Registration::Added:
    case ProviderList::Registration::Replaced:
      break;
  }
  // The router keeps its own record under "inference", whatever the operations; it is made after
  // the list's lock is released, since the router's registration suspends.
  std::string capability = "inference";
  std::string vantle(*name);
  std::string source = "inference.register_provider";
  co_await handler.router->register_capability(std::move(capability), std::move(vantle),
                                               std::move(endpoint), std::move(source));

  bj::array stored;
  for (auto& capability_text : capabilities) stored.emplace_back(std::move(capability_text));
  bj::object result;
  result["capabilities"] = std::move(stored);
  result["endpoint"] = *endpoint_text;
  result["name"] = *name;
  result["registered"] = true;
  co_return bj::value(std::move(result));
}

boost::asio::awaitable<base::Result<bj::value>> handle_inference_providers(
    const InferenceHandler& handler, bj::value /*params*/) {
  auto rows = handler.providers->rows();
  // A full list is larger than a reply may be: what passes the reply's bound is left out and
  // counted.
  json::ListBudget budget(core::ipc::reply_list_room());
  const std::size_t omitted = json::cut_list(rows, budget);
  bj::object result;
  result["count"] = rows.size();
  result["providers"] = std::move(rows);
  json::mark_cut(result, "providers", omitted);
  co_return bj::value(std::move(result));
}

boost::asio::awaitable<base::Result<bj::value>> handle_inference_complete(
    const InferenceHandler& handler, bj::value params) {
  return forward_inference(handler, "complete", "inference.complete", std::move(params));
}

boost::asio::awaitable<base::Result<bj::value>> handle_inference_embed(
    const InferenceHandler& handler, bj::value params) {
  return forward_inference(handler, "embed", "inference.embed", std::move(params));
}

boost::asio::awaitable<base::Result<bj::value>> handle_inference_models(
    const InferenceHandler& handler, bj::value params) {
  return forward_inference(handler, "models", "inference.models", std::move(params));
}

}  // namespace halvex::inference_handlers
