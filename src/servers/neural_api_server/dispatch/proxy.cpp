/*
 * Carries one outbound HTTP request, described by JSON params, to the provider that the router
 * finds for secure_http, and hands back that provider's answer. handle_proxy_http runs as a
 * straight line: check the params, build the forwarded object, discover a route, forward along it,
 * log a metric. A stage that fails returns at once, so later stages can lean on the checks before
 * them, and the metric is reached with an answer in hand.
 */
#include "servers/neural_api_server/dispatch/proxy.hpp"

#include "base/elapsed.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "base/uuid.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/routing_metrics.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_api_server {

namespace bj = boost::json;

namespace {

constexpr std::string_view kSecureHttp = "secure_http";

std::shared_ptr<spdlog::logger> proxy_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerProxy);
}

// The text member `name` of params, none when params is not an object or the member is missing
// or not a text.
const bj::string* text_member(const bj::value& params, std::string_view name) {
  const auto* object = params.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(name);
  return member == nullptr ? nullptr : member->if_string();
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> handle_proxy_http(ServerHandle server,
                                                                  std::optional<bj::value> params) {
  // Taken before the checks and the discovery, so the metric's latency covers finding the route as
  // well as the forwarded call.
  const auto start = std::chrono::steady_clock::now();
  const std::string request_id = base::Uuid::random_v4().to_string();

  if (!params) co_return base::ErrorChain::because("Missing parameters");
  // method and url point into params, which this coroutine's frame owns; params must stay unmoved
  // and unchanged until their last use in the log line below.
  const auto* method = text_member(*params, "method");
  if (method == nullptr) co_return base::ErrorChain::because("Missing HTTP method");
  const auto* url = text_member(*params, "url");
  if (url == nullptr) co_return base::ErrorChain::because("Missing URL");

  bj::object forwarded;
  {
    // get_object needs no check of its own: text_member has found members above, which it does for
    // objects alone.
    const auto& object = params->get_object();
    const auto* body = object.if_contains("body");
    const auto* headers = object.if_contains("headers");
    // Defaults replace absent members, not null ones: headers given as null are forwarded as null,
    // not as {}.
    forwarded["body"] = body != nullptr ? *body : bj::value(nullptr);
    forwarded["headers"] = headers != nullptr ? *headers : bj::value(bj::object());
    forwarded["method"] = *method;
    forwarded["url"] = *url;
  }
  const std::string http_method(*method);
  proxy_logger()->info("🌐 Proxy HTTP: {} {}", http_method, std::string_view(*url));

  auto& router = *server->router;
  std::string capability(kSecureHttp);
  auto route = co_await neural_router::discover_capability(router, std::move(capability));
  if (!route) {
    co_return std::move(route.error()).context("Failed to discover Roduv Ozuvuz");
  }
  proxy_logger()->debug("   Discovered: {} vantles", route->vantles.size());

  // Copied, not moved, so that route stays whole for the metric, which reads its vantles after the
  // call.
  auto endpoint = route->primary_endpoint;
  std::string provider_method = "http.request";
  bj::value provider_params(std::move(forwarded));
  auto answer = co_await neural_router::forward_by_transport(
      router, std::move(endpoint), std::move(provider_method), std::move(provider_params));
  if (!answer) co_return std::move(answer.error().chain);

  neural_router::RoutingMetric metric;
  metric.request_id = request_id;
  metric.capability = kSecureHttp;
  // A request with method GET is recorded as http.GET, though the provider was called with
  // http.request.
  metric.method = "http." + http_method;
  metric.routed_through.reserve(route->vantles.size());
  for (const auto& vantle : route->vantles) metric.routed_through.push_back(vantle.name.str());
  metric.latency_ms = base::whole_ms_since(start);
  metric.success = true;
  metric.timestamp = base::now_utc();
  const auto latency_ms = metric.latency_ms;
  co_await neural_router::log_metric(router, std::move(metric));
  proxy_logger()->info("   ✓ Proxied in {}ms", latency_ms);

  co_return std::move(*answer);
}

}  // namespace halvex::neural_api_server
