// The pure steps every capability call passes through: the request preamble, the routing trace,
// the Neural API endpoint test and the socket names a provider refresh accepts.

#include "routing/capability_call/call_request.hpp"
#include "base/json/read.hpp"
#include "routing/capability_call/capability_call_test_support.hpp"
#include "routing/capability_call/internal/endpoint_refresh.hpp"
#include "routing/capability_call/internal/routing_trace.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvex::capability_call {
namespace {

using std::chrono::milliseconds;

using call_testing::parse;

// One request that must be accepted, with the record expected from it. The rows fill the members
// by position, so a new member in the middle shifts the values in each row.
struct Accepted {
  const char* name;
  const char* params;
  const char* capability;
  const char* operation;
  // Held as JSON text and parsed before the comparison, so spacing and key order in a row do not
  // matter.
  const char* args;
  // Empty means the request named no usable gate, as with the number 7. An empty text is
  // different: it is a gate that was given, and it is kept.
  std::optional<std::string> gate;
  // Empty means no usable limit was given, as with -1 or 1500.5. A limit of 0 ms is kept as a
  // limit and must not be taken for absence.
  std::optional<milliseconds> timeout;
  bool routing_trace;
};

// The rows pin the order of the rules. A text operation wins and leaves the capability whole;
// otherwise the first dot splits it, so "a.b.c" becomes "a" and "b.c". The arguments come from
// "args", else "params", else an empty object. Then the top-level envelope, token and verdict are
// copied over the arguments' own, and a verdict or envelope found in the arguments alone is
// removed. Null arguments skip the copying.
TEST(CallPreamble, ReadsTheRequestIntoOneRecord) {
  const std::vector<Accepted> cases = {
      {"dotted capability", R"({"capability":"crypto.encrypt","args":{"x":1}})", "crypto",
       "encrypt", R"({"x":1})", std::nullopt, std::nullopt, false},
      {"operation keeps the capability whole",
       R"({"capability":"crypto.encrypt","operation":"sign"})", "crypto.encrypt", "sign", "{}",
       std::nullopt, std::nullopt, false},
      {"only the first dot splits", R"({"capability":"a.b.c"})", "a", "b.c", "{}", std::nullopt,
       std::nullopt, false},
      {"empty capability", R"({"capability":".x"})", "", "x", "{}", std::nullopt, std::nullopt,
       false},
      {"empty operation", R"({"capability":"x."})", "x", "", "{}", std::nullopt, std::nullopt,
       false},
      {"numeric operation counts as absent", R"({"capability":"a.b","operation":5})", "a", "b",
       "{}", std::nullopt, std::nullopt, false},
      {"params stand in for args", R"({"capability":"a.b","params":[1,2]})", "a", "b", "[1,2]",
       std::nullopt, std::nullopt, false},
      {"null args stay null and get nothing copied in",
       R"({"capability":"a.b","args":null,"_resource_envelope":{"mem":1},"_bearer_token":"t"})",
       "a", "b", "null", std::nullopt, std::nullopt, false},
      {"the token alone makes the args", R"({"capability":"a.b","_bearer_token":"tok"})", "a", "b",
       R"({"_bearer_token":"tok"})", std::nullopt, std::nullopt, false},
      {"the envelope's time limit and the copies replace the caller's",
       R"({"capability":"a.b","args":{"_bearer_token":"old","_resource_envelope":1},)"
       R"("_resource_envelope":{"timeout_ms":1500},"_bearer_token":"new"})",
       "a", "b", R"({"_bearer_token":"new","_resource_envelope":{"timeout_ms":1500}})",
       std::nullopt, milliseconds(1500), false},
      {"a verdict and an envelope the caller wrote into args are dropped when halvex has none",
       R"({"capability":"a.b","args":{"x":1,"_token_verified":true,"_resource_envelope":{"mem":9}}})",
       "a", "b", R"({"x":1})", std::nullopt, std::nullopt, false},
      {"halvex's verdict replaces the caller's",
       R"({"capability":"a.b","params":{"_token_verified":true,"_resource_envelope":{"mem":9}},)"
       R"("_bearer_token":"t","_token_verified":false})",
       "a", "b", R"({"_bearer_token":"t","_token_verified":false})", std::nullopt, std::nullopt,
       false},
      {"halvex's verdict and envelope travel with the args",
       R"({"capability":"a.b","args":{"_token_verified":false,"_resource_envelope":{"mem":9}},)"
       R"("_resource_envelope":{"mem":1},"_bearer_token":"t","_token_verified":true})",
       "a", "b", R"({"_resource_envelope":{"mem":1},"_bearer_token":"t","_token_verified":true})",
       std::nullopt, std::nullopt, false},
      {"zero time limit", R"({"capability":"a.b","_resource_envelope":{"timeout_ms":0}})", "a", "b",
       R"({"_resource_envelope":{"timeout_ms":0}})", std::nullopt, milliseconds(0), false},
      {"negative time limit ignored",
       R"({"capability":"a.b","_resource_envelope":{"timeout_ms":-1}})", "a", "b",
       R"({"_resource_envelope":{"timeout_ms":-1}})", std::nullopt, std::nullopt, false},
      {"fractional time limit ignored",
       R"({"capability":"a.b","args":{},"_resource_envelope":{"timeout_ms":1500.5}})", "a", "b",
       R"({"_resource_envelope":{"timeout_ms":1500.5}})", std::nullopt, std::nullopt, false},
      {"an envelope that is no object is still copied",
       R"({"capability":"a.b","args":{"mem_bytes":9},"_resource_envelope":"x"})", "a", "b",
       R"({"mem_bytes":9,"_resource_envelope":"x"})", std::nullopt, std::nullopt, false},
      {"equal memory passes",
       R"({"capability":"a.b","args":{"mem_bytes":1024},"_resource_envelope":{"mem":1024}})", "a",
       "b", R"({"mem_bytes":1024,"_resource_envelope":{"mem":1024}})", std::nullopt, std::nullopt,
       false},
      {"fractional mem_bytes skips the memory check",
       R"({"capability":"a.b","args":{"mem_bytes":2048.0},"_resource_envelope":{"mem":1}})", "a",
       "b", R"({"mem_bytes":2048.0,"_resource_envelope":{"mem":1}})", std::nullopt, std::nullopt,
       false},
      {"fewer cores pass",
       R"({"capability":"a.b","args":{"cpu_cores":1.5},"_resource_envelope":{"cpu":2}})", "a", "b",
       R"({"cpu_cores":1.5,"_resource_envelope":{"cpu":2}})", std::nullopt, std::nullopt, false},
      {"local gate", R"({"capability":"a.b","gate":"local"})", "a", "b", "{}", "local",
       std::nullopt, false},
      {"empty gate", R"({"capability":"a.b","gate":""})", "a", "b", "{}", "", std::nullopt, false},
      {"numeric gate counts as absent", R"({"capability":"a.b","gate":7})", "a", "b", "{}",
       std::nullopt, std::nullopt, false},
      {"trace asked for", R"({"capability":"a.b","_routing_trace":true})", "a", "b", "{}",
       std::nullopt, std::nullopt, true},
      {"a text true asks for no trace", R"({"capability":"a.b","_routing_trace":"true"})", "a", "b",
       "{}", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the row's name is what tells which one failed.
    SCOPED_TRACE(c.name);
    // The parsed request is kept in a variable so that it can be compared with a fresh parse after
    // the call.
    const auto params = parse(c.params);
    const auto call = parse_capability_call(params);
    // A refused row ends the whole test, because the lines below read the record through the
    // result. The rows after it are then not run.
    ASSERT_TRUE(call) << call.error().full();
    EXPECT_EQ(call->capability, c.capability);
    EXPECT_EQ(call->operation, c.operation);
    // JSON objects compare equal whatever the order of their keys, so the order in which the
    // copied fields were added is not checked here.
    EXPECT_EQ(call->args, parse(c.args)) << boost::json::serialize(call->args);
    EXPECT_EQ(call->gate, c.gate);
    EXPECT_EQ(call->timeout, c.timeout);
    EXPECT_EQ(call->routing_trace, c.routing_trace);
    EXPECT_EQ(params, parse(c.params)) << "the params are left as they were";
  }
}

// A row is a request and its exact refusal, or a null text if it must pass. The limits are
// inclusive: 1024 bytes under a limit of 1024 pass in the test above, while 1025 are refused here.
// A request that is no object gets the same message as one without a capability, and a capability
// that is a number counts as missing.
TEST(CallPreamble, RefusesWithItsOwnMessages) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[]", "Missing 'capability' field"},
      {R"({"capability":5})", "Missing 'capability' field"},
      {R"({"operation":"x"})", "Missing 'capability' field"},
      {R"({"capability":"storage"})",
       "Missing 'operation' field and capability 'storage' has no dotted operation"},
      {R"({"capability":"a.b","args":{"mem_bytes":1025},"_resource_envelope":{"mem":1024}})",
       "Resource envelope violation: requested mem_bytes (1025) exceeds token limit (1024)"},
      {R"({"capability":"a.b","args":{"cpu_cores":4},"_resource_envelope":{"cpu":2}})",
       "Resource envelope violation: requested cpu_cores (4) exceeds token limit (2)"},
      {R"({"capability":"a.b","args":{"cpu_cores":2.5},"_resource_envelope":{"cpu":2.25}})",
       "Resource envelope violation: requested cpu_cores (2.5) exceeds token limit (2.25)"},
      {R"({"capability":"a.b","params":{"cpu_cores":3},"_resource_envelope":{"cpu":1e20,"mem":1}})",
       nullptr},
      {R"({"capability":"a.b","params":{"cpu_cores":3e21},"_resource_envelope":{"cpu":1e20}})",
       "Resource envelope violation: requested cpu_cores (3000000000000000000000) exceeds token "
       "limit (100000000000000000000)"},
  };
  for (const auto& [params, message] : cases) {
    SCOPED_TRACE(params);
    const auto call = parse_capability_call(parse(params));
    // The row without a message guards large limits: 3 cores under a limit of 1e20 must pass, so
    // such a limit must not wrap round or be cut to a small number. Its memory limit of 1 has no
    // effect, as the request names no "mem_bytes".
    if (message == nullptr) {
      EXPECT_TRUE(call);
      continue;
    }
    ASSERT_FALSE(call);
    // The exact text also pins how numbers are written: 3e21 appears with all its digits and no
    // exponent, and 2.5 keeps its fraction.
    EXPECT_EQ(call.error().full(), message);
  }
}

// The trace is folded from a list of phases: each phase adds its name to "phases" and writes the
// fields it knows over what is there. The separate capability argument is a starting value, which
// a resolved route replaces.
TEST(RoutingTrace, LaterPhasesOverwriteEarlierOnes) {
  // Without phases the starting capability stays, the time is 0, and provider, method and endpoint
  // are left out instead of being written as empty.
  EXPECT_EQ(boost::json::value(build_routing_trace({}, "crypto")),
            parse(R"({"capability":"crypto","elapsed_ms":0,"phases":[]})"));

  // "start" gives way to the route's "crypto", and the route's empty provider gives way to the
  // endpoint's "ferrox".
  const auto full =
      build_routing_trace({RouteResolved{"crypto", "", "encrypt"},
                           EndpointResolved{"ferrox", "unix:///s/ferrox.sock"}, Forwarded{12}},
                          "start");
  // This compares serialized text, unlike the other two checks, so it also pins the order of the
  // keys in the output, which is alphabetical.
  EXPECT_EQ(boost::json::serialize(full),
            R"({"capability":"crypto","elapsed_ms":12,"endpoint":"unix:///s/ferrox.sock",)"
            R"("method":"encrypt","phases":["route_resolved","endpoint_resolved","forwarded"],)"
            R"("provider":"ferrox"})");

  // With two forwards the later time replaces the earlier: 3 then 7 gives 7, not 10, although both
  // stay in "phases". No endpoint phase follows the route, so its empty provider is kept and no
  // endpoint appears.
  const auto empty_provider =
      build_routing_trace({RouteResolved{"other", "", "m"}, Forwarded{3}, Forwarded{7}}, "start");
  EXPECT_EQ(boost::json::value(empty_provider),
            parse(R"({"capability":"other","elapsed_ms":7,"method":"m",)"
                  R"("phases":["route_resolved","forwarded","forwarded"],"provider":""})"));
}

// Two things must hold: the endpoint is a Unix socket and its path has the marker. The marker is
// case-sensitive, so "Neural-API.sock" fails, and "halvex-neural.sock" shows that the "-api" part
// is not required.
TEST(NeuralApiEndpoint, OnlyUnixSocketsWithTheMarkerInTheirPath) {
  using types::TransportEndpoint;
  // The TCP, HTTP and abstract rows carry "neural-api" as their name, so a check that looked at
  // the text alone would wrongly accept them.
  const std::vector<std::pair<TransportEndpoint, bool>> cases = {
      {types::UnixSocket{"/run/vellix/neural-api-fam.sock"}, true},
      {types::UnixSocket{"/tmp/x/halvex-neural.sock"}, true},
      {types::UnixSocket{"/run/vellix/Neural-API.sock"}, false},
      {types::UnixSocket{"/run/vellix/ferrox.sock"}, false},
      {types::TcpSocket{"neural-api", 1}, false},
      {types::HttpJsonRpc{"neural-api", 1}, false},
      {types::AbstractSocket{"neural-api"}, false},
  };
  for (const auto& [endpoint, expected] : cases) {
    // The address is printed on failure because the rows have no names.
    EXPECT_EQ(is_neural_api_endpoint(endpoint), expected) << endpoint.to_uri();
  }
}

// The provider's name must be followed by ".sock" itself or by a further part set off with "-" or
// ".", so "ferroxx.sock" fails although it begins with "ferrox". The ".sock" must come last,
// letter case counts, and a name that is not UTF-8 is refused even though its start and end fit.
TEST(EndpointRefresh, AcceptsTheProvidersSocketNamesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ferrox.sock", true},
      {"ferrox-fam1.sock", true},
      {"ferrox.beta.sock", true},
      {"ferroxx.sock", false},
      {"ferrox", false},
      {"Ferrox.sock", false},
      {"ferrox-fam1.sock.x", false},
      {"lyrion.sock", false},
      {std::string("ferrox-\xff.sock"), false},
  };
  for (const auto& [name, expected] : cases) {
    // The provider is "ferrox" for each row, so "lyrion.sock" is a well-formed socket name that
    // belongs to another provider.
    EXPECT_EQ(is_provider_socket_name(name, "ferrox"), expected) << name;
  }
}

}  // namespace
}  // namespace halvex::capability_call
