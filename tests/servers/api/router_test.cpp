// The router as a client meets it: routing, methods, CORS, the security headers and the gate in
// front of it all, with the environment that chooses the gate's settings.

#include "servers/api/router.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

namespace halvex::api {
namespace {

using testing::request;
using testing::test_state;

// Each request runs to its end on a context of its own, so one router can serve many requests in a
// row without sharing an event loop.
HttpResponse serve(const RouterHandle& router, HttpRequest req) {
  boost::asio::io_context io;
  return test_support::run(io, router->handle(std::move(req)));
}

// The gate has a family but no Neural API socket; the switch is the one thing that differs between
// the tests.
RouterHandle router_with_gate(bool enabled) {
  return build_route_table(test_state(), DarkForestGateConfig{"fam", std::nullopt, enabled});
}

// Used on successes, refusals and unknown paths alike, because these headers belong on every reply
// the router gives. `what` names the request in a failure message.
void expect_security_headers(const HttpResponse& response, const std::string& what) {
  EXPECT_EQ(response.header("strict-transport-security"),
            "max-age=31536000; includeSubDomains; preload")
      << what;
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(response.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(response.header("content-security-policy"),
            "default-src 'none'; frame-ancestors 'none'")
      << what;
  EXPECT_EQ(response.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(response.header("cache-control"), "no-store, no-cache, must-revalidate") << what;
}

// The status tells how far a request got: 404 means that no route took it or that its handler
// found nothing, 405 that the path exists under another method, and a 503 or 415 that a handler
// was reached.
TEST(ApiRouter, RoutesMethodsAndFallbacksWithTheGateOff) {
  const RouterHandle router = router_with_gate(false);
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;  // nullptr: no allow header
  };
  // HEAD is served wherever GET is, so a GET route lists both in its allow header. A trailing
  // slash makes a different path and gives 404, and "checksum/a/b/c" still reaches a handler, so
  // the end of that route spans several segments.
  for (const Case& c : {
           Case{"GET", "/api/v1/health/live", 200, nullptr},
           Case{"HEAD", "/api/v1/health", 200, nullptr},
           Case{"POST", "/api/v1/health", 405, "GET,HEAD"},
           Case{"GET", "/api/v1/rendezvous/check", 405, "POST"},
           Case{"GET", "/api/v1/genome/dist/update-livespore", 405, "POST"},
           Case{"GET", "/api/v1/vantles/", 404, nullptr},
           Case{"GET", "/api/v1/nothing", 404, nullptr},
           Case{"GET", "/api/v1/genome/dist/manifest", 503, nullptr},
           Case{"GET", "/api/v1/genome/..%2Fabc/verify", 404, nullptr},
           Case{"POST", "/api/v1/genome/build", 415, nullptr},
           Case{"GET", "/api/v1/genome/dist/x/latest", 503, nullptr},
           Case{"GET", "/api/v1/genome/dist/checksum/a/b/c", 503, nullptr},
           Case{"GET", "/api/v1/genome//verify", 404, nullptr},
       }) {
    const std::string what = std::string(c.method) + " " + c.target;
    const HttpResponse response = serve(router, request(c.method, c.target));
    EXPECT_EQ(response.status, c.status) << what;
    if (c.allow != nullptr) {
      EXPECT_EQ(response.header("allow"), c.allow) << what;
      EXPECT_TRUE(response.body.empty()) << what;
    } else {
      // An allow header on any other status would be a mistake, so its absence is checked as well.
      EXPECT_FALSE(response.header("allow")) << what;
    }
    expect_security_headers(response, what);
  }
}

TEST(ApiRouter, CorsFollowsTheGateAndSkipsTheRendezvousRoutes) {
  {
    const RouterHandle open = router_with_gate(false);
    // This path takes POST, yet OPTIONS gets 200 and not 405: the CORS step answers the preflight
    // before the method is matched.
    const HttpResponse preflight = serve(open, request("OPTIONS", "/api/v1/genome/build"));
    EXPECT_EQ(preflight.status, 200);
    EXPECT_TRUE(preflight.body.empty());
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
    EXPECT_EQ(preflight.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");

    const HttpResponse live = serve(open, request("GET", "/api/v1/health/live"));
    EXPECT_EQ(live.header("access-control-allow-origin"), "*");
    EXPECT_EQ(live.header("access-control-expose-headers"), "*");

    // The status is left unchecked on purpose, since only the headers matter: no CORS header and
    // no vary, but still the security headers.
    const HttpResponse rendezvous = serve(open, request("POST", "/api/v1/rendezvous/beacon"));
    EXPECT_FALSE(rendezvous.header("access-control-allow-origin"));
    EXPECT_FALSE(rendezvous.header("vary"));
    expect_security_headers(rendezvous, "rendezvous");
  }
  // With the gate on, the origin is "null" and no header is exposed; the health paths are the
  // gate's own answer, so they carry no CORS header at all.
  const RouterHandle gated = router_with_gate(true);
  const HttpResponse health = serve(gated, request("GET", "/api/v1/health"));
  EXPECT_FALSE(health.header("access-control-allow-origin"));
}

TEST(ApiRouter, TheGateAnswersTheHealthPathsAndRefusesEverythingElse) {
  const RouterHandle router = router_with_gate(true);
  // The health paths match as whole segments with anything below them, and the query does not
  // count: "/health/x" and "/health?probe=1" are both answered.
  for (const char* target : {"/health", "/health/x", "/api/v1/health", "/health?probe=1",
                             "/api/v1/health/ready/extra", "/api/v1/health/live"}) {
    const HttpResponse response = serve(router, request("GET", target));
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_TRUE(response.body.empty()) << target;
    // With no body there is no content type either, which tells the gate's bare 200 from a JSON
    // reply.
    EXPECT_FALSE(response.header("content-type")) << target;
    expect_security_headers(response, target);
  }
  // "/healthz" and "/api/v1/healthcheck" only begin like a health path and are refused.
  // "/nothing/here" gives 403 and not 404, because the gate decides before routing and so does not
  // reveal which paths exist.
  for (const char* target : {"/healthz", "/", "/api/v1/healthcheck", "/api/v1/topology",
                             "/.well-known", "/nothing/here"}) {
    const HttpResponse response = serve(router, request("GET", target));
    EXPECT_EQ(response.status, 403) << target;
    EXPECT_TRUE(response.body.empty()) << target;
    expect_security_headers(response, target);
  }
  // A preflight is refused too, so the gate stands in front of the CORS step that answers OPTIONS
  // when the gate is off.
  EXPECT_EQ(serve(router, request("OPTIONS", "/api/v1/topology")).status, 403);
}

TEST(ApiRouter, PathParametersAreDecodedOnlyWhereTheyMatch) {
  const RouterHandle router = router_with_gate(false);
  // A literal segment is compared undecoded: an escaped slash is no slash.
  EXPECT_EQ(serve(router, request("GET", "/api/v1/health%2Flive")).status, 404);
  // A parameter holds one: the route matches and its handler scans an empty socket directory.
  test_support::TempDir sockets;
  test_env::EnvScope socket_dir;
  // The empty directory keeps the scan from depending on sockets that happen to exist on the
  // machine; finding none still gives 200.
  socket_dir.set("HALVEX_SOCKET_DIR", sockets.path().string());
  EXPECT_EQ(serve(router, request("GET", "/api/v1/discovery/capability/a%2Fb")).status, 200);
  // "%zz" is no valid escape, so the path cannot be decoded at all and the request is refused.
  const HttpResponse broken = serve(router, request("GET", "/api/v1/discovery/capability/%zz"));
  EXPECT_EQ(broken.status, 400);
  // A parameter that decodes to bytes that are not UTF-8 is refused naming the parameter.
  const HttpResponse not_utf8 = serve(router, request("GET", "/api/v1/discovery/capability/%FF"));
  // "%FF" is a well-formed escape, but the byte 0xFF never occurs in UTF-8, so this fails one step
  // later than "%zz".
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_EQ(not_utf8.body, "Invalid URL: Invalid UTF-8 in `domain`");
}

// HALVEX_SOVEREIGN is looked at first, and when it is present HALVEX_DARK_FOREST has no say: "1"
// beside "0" leaves the gate on. The gate goes off for "0" and for lower-case "false"; "FALSE",
// "no", an empty value and no variable at all keep it on.
TEST(GateSettings, TheFirstVariablePresentDecides) {
  struct Case {
    std::optional<std::string> sovereign;
    std::optional<std::string> dark_forest;
    bool enabled;
  };
  for (const Case& c : {
           Case{"false", "1", false},
           Case{"1", "0", true},
           Case{std::nullopt, "0", false},
           Case{std::nullopt, "false", false},
           Case{std::nullopt, "FALSE", true},
           Case{std::nullopt, "no", true},
           Case{std::nullopt, "", true},
           Case{"", "0", true},
           Case{std::nullopt, std::nullopt, true},
       }) {
    EnvSnapshot env{{"FAMILY_ID", "fam"}};
    // An absent variable is left out of the snapshot and not stored empty, because the two differ:
    // an empty HALVEX_SOVEREIGN beside "0" keeps the gate on, while an absent one lets the "0"
    // turn it off.
    if (c.sovereign) env["HALVEX_SOVEREIGN"] = *c.sovereign;
    if (c.dark_forest) env["HALVEX_DARK_FOREST"] = *c.dark_forest;
    EXPECT_EQ(gate_config_from(env, "fam").enabled, c.enabled)
        << c.sovereign.value_or("-") << " / " << c.dark_forest.value_or("-");
  }
}

TEST(GateSettings, FamilyAndNeuralApiSocket) {
  test_support::TempDir dir;
  test_env::EnvScope socket_dir;
  // The runtime directory is set in the process environment, while the explicit socket path is
  // handed over in the snapshot argument.
  socket_dir.set("HALVEX_SOCKET_DIR", dir.path().string());
  test_env::EnvScope current;
  // Cleared so that a value set outside the test cannot get into the results.
  current.unset("NEURAL_API_SOCKET");

  // The API's own family, whatever family the environment names.
  EXPECT_EQ(gate_config_from({{"FAMILY_ID", "b"}, {"HALVEX_FAMILY_ID", "c"}}, "a").family_id, "a");
  // An empty family stays empty and does not fall back to the one in the environment.
  EXPECT_EQ(gate_config_from({{"FAMILY_ID", "b"}}, "").family_id, "");

  // Nothing exists yet: no socket, whatever the explicit path says.
  EXPECT_FALSE(gate_config_from({{"NEURAL_API_SOCKET", dir.file("none")}}, "a").neural_api_socket);
  // The runtime directory's socket for the family; an explicit path that exists comes first,
  // whatever kind of file it is.
  std::ofstream(dir.path() / "neural-api-a.sock") << "";
  // The socket for "b" exists as well, so choosing by the environment's FAMILY_ID would give a
  // different path below and fail the test.
  std::ofstream(dir.path() / "neural-api-b.sock") << "";
  std::ofstream(dir.path() / "neural-api-.sock") << "";
  std::ofstream(dir.path() / "explicit") << "";
  EXPECT_EQ(gate_config_from({{"FAMILY_ID", "b"}}, "a").neural_api_socket,
            dir.file("neural-api-a.sock"));
  // An empty family is no special case: its name is put into the pattern as it is, which gives
  // "neural-api-.sock".
  EXPECT_EQ(gate_config_from({}, "").neural_api_socket, dir.file("neural-api-.sock"));
  EXPECT_EQ(gate_config_from({{"NEURAL_API_SOCKET", dir.file("explicit")}}, "a").neural_api_socket,
            dir.file("explicit"));
  // An explicit path that does not exist is passed over without an error, and the family's own
  // socket is used in its place.
  EXPECT_EQ(gate_config_from({{"NEURAL_API_SOCKET", dir.file("none")}}, "a").neural_api_socket,
            dir.file("neural-api-a.sock"));
}

}  // namespace
}  // namespace halvex::api
