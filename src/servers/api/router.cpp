/*
 * Takes each request through the gate, the route table and a handler, and dresses the response on
 * the way back. The gate comes first and may answer by itself; otherwise the best matching pattern
 * picks the handler, with request logging and CORS wrapped around it except on the rendezvous
 * routes. Security headers go on last, whichever way the response came about. The builders at the
 * end read the gate's settings from the environment and assemble one router that serves requests
 * through const methods over shared state.
 */
#include "servers/api/router.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "servers/api/api_error.hpp"
#include "servers/api/dark_forest_gate.hpp"
#include "servers/api/handlers/capabilities.hpp"
#include "servers/api/handlers/events.hpp"
#include "servers/api/handlers/genome.hpp"
#include "servers/api/handlers/genome_dist.hpp"
#include "servers/api/handlers/health.hpp"
#include "servers/api/handlers/live_discovery.hpp"
#include "servers/api/handlers/livespores.hpp"
#include "servers/api/handlers/readiness.hpp"
#include "servers/api/handlers/rendezvous.hpp"
#include "servers/api/handlers/topology.hpp"
#include "servers/api/handlers/trust.hpp"
#include "servers/api/handlers/vantles.hpp"
#include "servers/api/neural_api_socket.hpp"
#include "servers/api/route_match.hpp"
#include "servers/api/websocket.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <span>

namespace halvex::api {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> request_logger() {
  return base::module_logger(base::log_targets::kApiRequest);
}

enum class Method { Get, Post };

using RendezvousHandler = asio::awaitable<HttpResponse> (*)(std::shared_ptr<RendezvousState>,
                                                            HttpRequest);

// Each table entry sets either `handler` or `rendezvous` and leaves the other null; dispatch()
// tests `rendezvous` first and calls `handler` without a check.
struct Route {
  Method method;
  std::string_view pattern;
  RouteHandler handler;
  // The rendezvous routes have a state of their own and sit outside CORS and request logging.
  RendezvousHandler rendezvous = nullptr;
};

// Registration order; a literal segment wins over a parameter segment wherever both match.
constexpr std::array<Route, 34> kRoutes{{
    {Method::Get, "/api/v1/health", &health_handler},
    {Method::Get, "/api/v1/health/ready", &readiness_handler},
    {Method::Get, "/api/v1/health/live", &liveness_handler},
    {Method::Get, "/api/v1/vantles/discovered", &discover_vantles_handler},
    {Method::Get, "/api/v1/vantles/list", &discover_vantles_handler},
    {Method::Get, "/api/v1/vantles", &discover_vantles_handler},
    {Method::Get, "/api/v1/topology", &topology_handler},
    {Method::Get, "/api/v1/livespores", &livespores_handler},
    {Method::Get, "/api/v1/events/stream", &sse_events_handler},
    {Method::Get, "/api/v1/events/ws", &events_ws_handler},
    {Method::Get, "/api/v1/capabilities", &list_capabilities_handler},
    {Method::Post, "/api/v1/capabilities/discover", &discover_capability_handler},
    {Method::Get, "/api/v1/discovery/vantles", &list_live_vantles_handler},
    {Method::Get, "/api/v1/discovery/capability/{domain}", &live_vantles_by_capability_handler},
    {Method::Get, "/api/v1/discovery/type/{vantle_type}", &live_vantles_by_type_handler},
    {Method::Post, "/api/v1/trust/evaluate", &trust_evaluate_handler},
    {Method::Get, "/api/v1/trust/identity", &trust_identity_handler},
    {Method::Post, "/api/v1/genome/create", &create_genome},
    {Method::Post, "/api/v1/genome/compose", &compose_genome},
    {Method::Post, "/api/v1/genome/self-replicate", &self_replicate_genome},
    {Method::Get, "/api/v1/genome/{id}/verify", &verify_genome},
    {Method::Get, "/api/v1/genome/list", &list_genomes},
    {Method::Get, "/api/v1/genome/{id}/download", &download_genome},
    {Method::Get, "/api/v1/genome/{id}/data", &get_genome_data},
    {Method::Post, "/api/v1/genome/build", &build_genome},
    {Method::Get, "/api/v1/genome/{id}/info", &get_genome_info},
    {Method::Post, "/api/v1/genome/verify-file", &verify_genome_file},
    {Method::Get, "/api/v1/genome/dist/manifest", &dist_manifest_handler},
    {Method::Get, "/api/v1/genome/dist/{vantle}/latest", &dist_latest_version_handler},
    {Method::Get, "/api/v1/genome/dist/checksum/{vantle}/{version}/{arch}", &dist_checksum_handler},
    {Method::Get, "/api/v1/genome/dist/{vantle}/{version}/{arch}", &download_vantle_binary},
    {Method::Post, "/api/v1/genome/dist/update-livespore", &update_livespore},
    {Method::Post, "/api/v1/rendezvous/beacon", nullptr, &rendezvous_beacon_handler},
    {Method::Post, "/api/v1/rendezvous/check", nullptr, &rendezvous_check_handler},
}};

// The patterns of kRoutes, in the same order.
constexpr auto kRoutePatterns = [] {
  // Derived from kRoutes at compile time, so an index returned by best_route() is valid for both
  // arrays.
  std::array<std::string_view, kRoutes.size()> patterns{};
  for (std::size_t i = 0; i < kRoutes.size(); ++i) patterns[i] = kRoutes[i].pattern;
  return patterns;
}();

// Matches on the path alone; the method is checked afterwards in dispatch(). Two entries with the
// same pattern but different methods would therefore not work: the earlier one would win and
// answer 405 to the other's method. Null means no pattern matches.
const Route* find_route(std::string_view path) {
  const std::optional<std::size_t> index = best_route(kRoutePatterns, path);
  return index ? &kRoutes[*index] : nullptr;
}

// A GET route takes HEAD as well, and allow_text() must list the same methods, since it tells a
// refused client what would be accepted.
bool method_matches(Method method, std::string_view request_method) {
  if (method == Method::Post) return request_method == "POST";
  return request_method == "GET" || request_method == "HEAD";
}

std::string allow_text(Method method) { return method == Method::Get ? "GET,HEAD" : "POST"; }

// The CORS policy, chosen once by whether the gate is on.
struct CorsPolicy {
  std::string allow_origin;
  std::string allow_methods;
  std::string allow_headers;
  std::optional<std::string> expose_headers;

  // With the gate on, the origin is the literal text "null", not an absent value, and the allowed
  // request headers are named one by one, so a new custom header has to be added here before a
  // browser may send it across origins. The empty expose_headers means that header is not sent at
  // all.
  static CorsPolicy for_gate(bool enabled) {
    if (enabled) return {"null", "GET,POST", "content-type,x-dark-forest-token", std::nullopt};
    return {"*", "*", "*", std::string("*")};
  }
};

// Tells caches that a reply may depend on these request headers; sent on ordinary replies and
// preflights alike.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Set on every response that passes the header layers, replacing what is there.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSecurityHeaders{{
    {"strict-transport-security", "max-age=31536000; includeSubDomains; preload"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"},
    {"referrer-policy", "no-referrer"},
    {"cache-control", "no-store, no-cache, must-revalidate"},
}};

class Router final : public ApiRouter {
 public:
  Router(ApiStateHandle state, DarkForestGate gate, std::shared_ptr<RendezvousState> rendezvous)
      : state_(std::move(state)),
        gate_(std::move(gate)),
        rendezvous_(std::move(rendezvous)),
        cors_(CorsPolicy::for_gate(gate_.enabled())) {}

  // An answer from the gate skips route(), so it carries no CORS headers and leaves no request log
  // lines here, but it still gets the security headers. The request is moved on only after the
  // gate has finished with it.
  asio::awaitable<HttpResponse> handle(HttpRequest request) const override {
    HttpResponse response;
    auto admitting = gate_.admit(request);
    if (std::optional<HttpResponse> answered = co_await std::move(admitting)) {
      response = std::move(*answered);
    } else {
      auto inner = route(std::move(request));
      response = co_await std::move(inner);
    }
    for (const auto& [name, value] : kSecurityHeaders)
      response.set_header(name, std::string(value));
    co_return response;
  }

  const std::string& family_id() const override { return state_->config.family_id; }

 private:
  asio::awaitable<HttpResponse> route(HttpRequest request) const {
    const Route* found = find_route(request.path());
    // Returns before any logging or CORS work. An OPTIONS request to a rendezvous route thus gets
    // no preflight answer: dispatch() refuses it with 405 and "allow: POST".
    if (found != nullptr && found->rendezvous != nullptr) {
      auto served = dispatch(*found, std::move(request));
      co_return co_await std::move(served);
    }
    // Request logging, then CORS, around the routes and the not-found answer.
    const auto started = std::chrono::steady_clock::now();
    const auto log = request_logger();
    // Built before the request is moved into dispatch(), because the log lines after the handler
    // need it too. The doubled braces print as single ones, as in "request{method=GET
    // uri=/api/v1/health ...}".
    const std::string span = fmt::format("request{{method={} uri={} version={}}}", request.method,
                                         request.target, version_text(request.version));
    log->debug("{}: started processing request", span);

    HttpResponse response;
    // Answered without looking at `found`, so a preflight for an unknown path gets 200 as well,
    // and no handler runs.
    if (request.method == "OPTIONS") {
      response = preflight();
    } else {
      if (found == nullptr) {
        response = HttpResponse::empty(404);
      } else {
        auto served = dispatch(*found, std::move(request));
        response = co_await std::move(served);
      }
      // Applied to the 404, to dispatch()'s 400 and 405 and to handler errors too, so that a
      // browser script from an allowed origin can read those statuses and not just see a failed
      // request.
      response.set_header("access-control-allow-origin", cors_.allow_origin);
      response.set_header("vary", std::string(kVary));
      if (cors_.expose_headers) {
        response.set_header("access-control-expose-headers", *cors_.expose_headers);
      }
    }

    // Whole milliseconds, rounded down: 1.9 ms is logged as 1. The clock is monotonic, so a change
    // of the system time cannot distort it. It covers the time until the response object is ready.
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    log->debug("{}: finished processing request latency={} ms status={}", span, latency,
               response.status);
    // A 5xx status is logged a second time at error level, so that it shows even where debug lines
    // are switched off.
    if (response.status >= 500 && response.status <= 599) {
      log->error("{}: response failed status={} latency={} ms", span, response.status, latency);
    }
    co_return response;
  }

  HttpResponse preflight() const {
    HttpResponse response = HttpResponse::empty(200);
    response.set_header("access-control-allow-origin", cors_.allow_origin);
    response.set_header("vary", std::string(kVary));
    response.set_header("access-control-allow-methods", cors_.allow_methods);
    response.set_header("access-control-allow-headers", cors_.allow_headers);
    return response;
  }

  // The method is checked before the parameters are decoded, so a wrong method on a path with a
  // broken escape gets 405, not 400. The first parameter that fails to decode ends the request,
  // and no handler sees a partly decoded path.
  asio::awaitable<HttpResponse> dispatch(const Route& route, HttpRequest request) const {
    if (!method_matches(route.method, request.method)) {
      HttpResponse refused = HttpResponse::empty(405);
      refused.set_header("allow", allow_text(route.method));
      co_return refused;
    }
    // The call holds its own handle on the shared state. Its request stays empty for now, because
    // the loop below still reads the path from `request`.
    RouteCall call{state_, {}, {}};
    for (const PathParameter& parameter : parameter_values(route.pattern, request.path())) {
      auto decoded = percent_decode(parameter.raw);
      // The two failures are worded differently: this one names the parameter, the next quotes the
      // raw segment. For "/api/v1/discovery/capability/{domain}", "%FF" is reported as invalid
      // UTF-8 in `domain`, and "%zz" as text that cannot be parsed.
      if (!decoded && decoded.error() == PercentDecodeError::kNotUtf8) {
        co_return HttpResponse::text(
            400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", parameter.name));
      }
      if (!decoded) {
        co_return HttpResponse::text(
            400, fmt::format("Invalid URL: Cannot parse `{}` to a `String`", parameter.raw));
      }
      // Handlers get values by position, not by name: for
      // "/api/v1/genome/dist/{vantle}/{version}/{arch}", params[0] is the vantle, params[1] the
      // version and params[2] the arch. Reordering a pattern's parameters changes what its handler
      // receives.
      call.params.push_back(std::move(*decoded));
    }
    // Must come before the ordinary call, since `handler` is null on these routes. A rendezvous
    // handler gets its own state and the request, but no path parameters, so its pattern should
    // have none.
    if (route.rendezvous != nullptr) {
      auto served = route.rendezvous(rendezvous_, std::move(request));
      co_return co_await std::move(served);
    }
    // Moved only now: the raw parameter values were views into the request's path, while
    // call.params holds decoded copies.
    call.request = std::move(request);
    auto served = route.handler(std::move(call));
    co_return co_await std::move(served);
  }

  ApiStateHandle state_;
  // Must stay declared before cors_: members are initialised in declaration order, and the CORS
  // policy is chosen by asking gate_ whether it is enabled.
  DarkForestGate gate_;
  std::shared_ptr<RendezvousState> rendezvous_;
  CorsPolicy cors_;
};

}  // namespace

// HALVEX_SOVEREIGN decides whenever it is set, and HALVEX_DARK_FOREST is looked at only without
// it: 1 in the first and 0 in the second leaves the gate on. Just the exact texts "0" and "false"
// turn it off; with neither variable set, or with a value such as "no" or "FALSE", it is on.
DarkForestGateConfig gate_config_from(const EnvSnapshot& env, std::string family_id) {
  DarkForestGateConfig config;
  const std::string* deciding = env_value(env, "HALVEX_SOVEREIGN");
  if (deciding == nullptr) deciding = env_value(env, "HALVEX_DARK_FOREST");
  config.enabled = deciding == nullptr || (*deciding != "0" && *deciding != "false");
  config.family_id = std::move(family_id);
  std::optional<std::string> explicit_path;
  if (const std::string* path = env_value(env, "NEURAL_API_SOCKET")) explicit_path = *path;
  // Reads the family from `config`, because the parameter was moved from above.
  config.neural_api_socket = locate_neural_api_socket(config.family_id, explicit_path);
  return config;
}

// Takes the gate's settings from the process environment, where build_route_table() is handed
// them. The config is made in a statement of its own because it reads the family id out of
// `state`, which the next line moves away.
RouterHandle build_api_router(ApiState state) {
  DarkForestGateConfig config = gate_config_from(env_snapshot(), state.config.family_id);
  return build_route_table(std::move(state), std::move(config));
}

// The order matters: the mode is logged and the rendezvous state made while `config` and `shared`
// still hold their values, as the last statement moves both into the router.
RouterHandle build_route_table(ApiState state, DarkForestGateConfig config) {
  auto shared = std::make_shared<const ApiState>(std::move(state));
  log_gate_mode(config);
  auto rendezvous = RendezvousState::make(shared->config.family_id);
  return std::make_shared<const Router>(std::move(shared), DarkForestGate(std::move(config)),
                                        std::move(rendezvous));
}

}  // namespace halvex::api
