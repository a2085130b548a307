/*
 * Drives the protocol handlers with JSON texts and checks both their answers and the living graph
 * behind them. Requests go through call, or through answer when success is expected, and graph()
 * gives a direct view of the nodes and connections that the registrations left. Vantles become
 * nodes, and pairs become connections that collect request counts, latencies, errors and
 * fallbacks, later shown by the map and the status. Order matters inside a test: a pair has to be
 * registered before requests or fallbacks on it count.
 */
#include "handlers/protocol/protocol_handlers.hpp"

#include "core/ipc/listener.hpp"
#include "support/io_run.hpp"
#include "support/registered_texts.hpp"
#include "support/temp_dir.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace halvex::protocol_handlers {
namespace {

namespace bj = boost::json;

using Handler = HandlerResult (*)(const ProtocolHandlers&, bj::value);

// GoogleTest builds a new fixture for each test, so handlers_ and io_ are not carried from one
// test to the next.
class ProtocolHandlersTest : public ::testing::Test {
 protected:
  // Returns the raw outcome, for tests that expect a refusal. bj::parse throws on malformed text,
  // so a typo in a case surfaces as an exception and cannot pass for a handler's refusal.
  base::Result<bj::value> call(Handler handler, std::string_view params) {
    return test_support::run(io_, handler(handlers_, bj::parse(params)));
  }
  // For calls that should succeed. A failure is recorded with EXPECT, since ASSERT cannot be used
  // in a function that returns a value, and a null value is returned so that the test can go on.
  bj::value answer(Handler handler, std::string_view params) {
    auto outcome = call(handler, params);
    EXPECT_TRUE(outcome) << params << ": " << outcome.error().message();
    return outcome ? *outcome : bj::value();
  }
  // Reads the graph straight from the engine, so a check on stored state does not rely on the map
  // or status handlers being right.
  const protocol_escalation::LivingGraph& graph() const {
    return *handlers_.engine->living_graph();
  }

  boost::asio::io_context io_;
  ProtocolHandlers handlers_;
};

TEST_F(ProtocolHandlersTest, ParameterRefusalsNameTheFirstMissingParameterAndChangeNothing) {
  // One request with the exact message it must be refused with.
  struct Case {
    Handler handler;
    const char* params;
    const char* message;
  };
  // A null is "Missing parameters", while an array gets past that check and fails on the first
  // name looked up in it. A value of the wrong type counts as missing. For latency_us this
  // includes 1e2: it equals 100, but Boost.JSON parses a number with an exponent as a double, and
  // only a non-negative integer is accepted.
  const std::vector<Case> cases = {
      {&handle_protocol_escalate, "null", "Missing parameters"},
      {&handle_protocol_escalate, "[\"a\",\"b\"]", "Missing 'from' parameter"},
      {&handle_protocol_escalate, R"({"from":5,"to":"b"})", "Missing 'from' parameter"},
      {&handle_protocol_escalate, R"({"from":"a"})", "Missing 'to' parameter"},
      {&handle_protocol_fallback, "null", "Missing parameters"},
      {&handle_protocol_fallback, R"({"to":"b"})", "Missing 'from' parameter"},
      {&handle_protocol_fallback, R"({"from":"a","to":null})", "Missing 'to' parameter"},
      {&handle_protocol_metrics, "null", "Missing parameters"},
      {&handle_protocol_metrics, "{}", "Missing 'from' parameter"},
      {&handle_protocol_metrics, R"({"from":"a","to":["b"]})", "Missing 'to' parameter"},
      {&handle_protocol_register_vantle, "null", "Missing parameters"},
      {&handle_protocol_register_vantle, "[]", "Missing 'vantle_id' parameter"},
      {&handle_protocol_register_vantle, R"({"vantle_id":"a"})",
       "Missing 'json_rpc_socket' parameter"},
      {&handle_protocol_register_connection, "null", "Missing parameters"},
      {&handle_protocol_register_connection, R"({"from":"a"})", "Missing 'to' parameter"},
      {&handle_protocol_record_request, "null", "Missing parameters"},
      {&handle_protocol_record_request, R"({"from":"a","to":"b"})",
       "Missing 'latency_us' parameter"},
      {&handle_protocol_record_request, R"({"from":"a","to":"b","latency_us":-5})",
       "Missing 'latency_us' parameter"},
      {&handle_protocol_record_request, R"({"from":"a","to":"b","latency_us":1.5})",
       "Missing 'latency_us' parameter"},
      {&handle_protocol_record_request, R"({"from":"a","to":"b","latency_us":1e2})",
       "Missing 'latency_us' parameter"},
      {&handle_protocol_record_request, R"({"from":"a","to":"b","latency_us":"100"})",
       "Missing 'latency_us' parameter"},
      // Parameters are fine, the pair is not registered.
      {&handle_protocol_escalate, R"({"from":"a","to":"b"})", "escalation failed"},
      {&handle_protocol_fallback, R"({"from":"a","to":"b"})", "fallback failed"},
      {&handle_protocol_metrics, R"({"from":"a","to":"b"})", "Connection not found: a → b"},
  };
  for (const auto& c : cases) {
    const auto outcome = call(c.handler, c.params);
    ASSERT_FALSE(outcome) << c.params;
    EXPECT_EQ(outcome.error().message(), c.message) << c.params;
  }
  // The graph is examined once after the whole table, so a single case that stored something would
  // be noticed here.
  EXPECT_TRUE(graph().all_nodes().empty());
  EXPECT_TRUE(graph().all_connections().empty());
}

// A node or a connection of the living graph keeps texts of a registry entry's bounds and as many
// capabilities as a registry entry declares: past them the registration is refused with nothing
// stored, and registrations within them go on.
TEST_F(ProtocolHandlersTest, ANodeOrConnectionPastAnEntrysBoundsIsRefused) {
  // Both texts are exactly as long as allowed. The cases below append one more character, "n" or
  // "p", to step just over the limit.
  const std::string name = test_support::name_at_bound();
  const std::string path = test_support::path_at_bound();
  const auto& too_long = test_support::one_byte_too_long;
  std::string capabilities;
  // The <= is deliberate: i runs from 0 to the limit inclusive, which gives 65 entries where 64
  // are allowed.
  for (std::size_t i = 0; i <= types::kMaxDeclaredCapabilities; ++i) {
    capabilities += std::string(i == 0 ? "" : ",") + "\"c\"";
  }
  // Each case breaks one bound and keeps the other fields short, so the message can only come from
  // that field. The doubled braces are fmt's escape for literal ones.
  const std::pair<Handler, std::string> refused[] = {
      {&handle_protocol_register_vantle,
       fmt::format(R"({{"vantle_id":"{}n","json_rpc_socket":"/a.sock"}})", name)},
      {&handle_protocol_register_vantle,
       fmt::format(R"({{"vantle_id":"a","json_rpc_socket":"{}p"}})", path)},
      {&handle_protocol_register_vantle,
       fmt::format(R"({{"vantle_id":"a","json_rpc_socket":"/a.sock","tarpc_socket":"{}p"}})",
                   path)},
      {&handle_protocol_register_vantle,
       fmt::format(R"({{"vantle_id":"a","json_rpc_socket":"/a.sock","capabilities":[{}]}})",
                   capabilities)},
      {&handle_protocol_register_vantle,
       fmt::format(R"({{"vantle_id":"a","json_rpc_socket":"/a.sock","capabilities":["{}n"]}})",
                   name)},
      {&handle_protocol_register_connection, fmt::format(R"({{"from":"{}n","to":"b"}})", name)},
      {&handle_protocol_register_connection, fmt::format(R"({{"from":"a","to":"{}n"}})", name)},
  };
  // Matched to the cases above by index: a case added or moved there needs the same change here.
  const std::string messages[] = {
      too_long("vantle_id", types::kMaxRegisteredNameBytes),
      too_long("json_rpc_socket", types::kMaxRegisteredEndpointBytes),
      too_long("tarpc_socket", types::kMaxRegisteredEndpointBytes),
      "'capabilities' has 65 entries; at most 64 are accepted",
      too_long("capability", types::kMaxRegisteredNameBytes),
      too_long("from", types::kMaxRegisteredNameBytes),
      too_long("to", types::kMaxRegisteredNameBytes),
  };
  // The loop takes its length from the cases, so the messages array must have at least as many
  // entries.
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    const auto outcome = call(refused[i].first, refused[i].second);
    ASSERT_FALSE(outcome) << refused[i].second;
    EXPECT_EQ(outcome.error().message(), messages[i]);
  }
  EXPECT_TRUE(graph().all_nodes().empty());
  EXPECT_TRUE(graph().all_connections().empty());

  // Here the comparison is <, which gives exactly the permitted number of capabilities, each with
  // a name of the greatest permitted length.
  std::string at_bound;
  for (std::size_t i = 0; i < types::kMaxDeclaredCapabilities; ++i) {
    at_bound += std::string(i == 0 ? "" : ",") + "\"" + name + "\"";
  }
  // Puts all the bounds at their limit in one registration, which shows that the limits themselves
  // are allowed and that the earlier refusals do not block later calls.
  answer(&handle_protocol_register_vantle,
         fmt::format(R"({{"vantle_id":"{}","json_rpc_socket":"{}","tarpc_socket":"{}",)"
                     R"("capabilities":[{}]}})",
                     name, path, path, at_bound));
  // Both ends carry the name registered above, so the graph still has one node afterwards, and a
  // connection from a node to itself is accepted.
  answer(&handle_protocol_register_connection,
         fmt::format(R"({{"from":"{}","to":"{}"}})", name, name));
  EXPECT_EQ(graph().all_nodes().size(), 1u);
  EXPECT_EQ(graph().all_connections().size(), 1u);
}

// The server's own Neural API socket is never a vantle of its living graph: its registration
// answers the graph's refusal as the method's error, and an ordinary socket is still registered.
TEST_F(ProtocolHandlersTest, TheGatesOwnSocketIsRefusedAsTheRegistrationsError) {
  test_support::TempDir dir;
  const std::string own = dir.file("n.sock");
  // Must come before the registration: nothing in handlers_ is told which socket is the gate's
  // own, so the bind is the only thing here that sets this path apart. The listener stays in scope
  // to the end of the test.
  auto listener = test_support::run(io_, core::ipc::IpcListener::bind(own));
  ASSERT_TRUE(listener) << listener.error().message();

  const auto refused = call(&handle_protocol_register_vantle,
                            fmt::format(R"({{"vantle_id":"pv","json_rpc_socket":"{}"}})", own));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Socket " + own + " is this gate's own socket, not a vantle");
  EXPECT_TRUE(graph().all_nodes().empty());

  // The same vantle id is accepted with another path, so the refusal above concerned the socket
  // and not the id. Nothing listens on pv.sock, and the registration does not require it.
  EXPECT_EQ(
      answer(&handle_protocol_register_vantle,
             fmt::format(R"({{"vantle_id":"pv","json_rpc_socket":"{}"}})", dir.file("pv.sock"))),
      bj::parse(R"({"status":"registered","vantle_id":"pv"})"));
}

TEST_F(ProtocolHandlersTest, RegistrationsAndRequestsShowInTheMapAndTheStatus) {
  // Optional fields of the wrong type are passed over without an error: the number 42 leaves the
  // node with no tarpc socket, and the 1 is dropped from the capabilities, leaving "x" and "y".
  EXPECT_EQ(answer(&handle_protocol_register_vantle,
                   R"({"vantle_id":"a","json_rpc_socket":"/s/a.sock","tarpc_socket":42,)"
                   R"("capabilities":["x",1,"y"]})"),
            bj::parse(R"({"status":"registered","vantle_id":"a"})"));
  // Registered again: the second registration is the whole node.
  answer(&handle_protocol_register_vantle,
         R"({"vantle_id":"b","json_rpc_socket":"/s/old.sock","capabilities":["z"]})");
  // An empty tarpc_socket is still a string, so the map reports it as available, unlike the 42
  // above. Capabilities given as a bare string count as an empty list, and the "z" of the first
  // registration is not merged in.
  answer(&handle_protocol_register_vantle,
         R"({"vantle_id":"b","json_rpc_socket":"/s/b.sock","tarpc_socket":"","capabilities":"z"})");
  // Direction counts: a to b and b to a are two connections with separate figures.
  answer(&handle_protocol_register_connection, R"({"from":"a","to":"b"})");
  answer(&handle_protocol_register_connection, R"({"from":"b","to":"a"})");
  // The latency is the largest unsigned 64-bit value and has to come back unrounded. The text "no"
  // is not a boolean, so success takes its default of true.
  EXPECT_EQ(answer(&handle_protocol_record_request,
                   R"({"from":"a","to":"b","latency_us":18446744073709551615,"success":"no"})"),
            bj::parse(R"({"from":"a","latency_us":18446744073709551615,"status":"recorded",)"
                      R"("success":true,"to":"b"})"));
  // The second sample, with zero latency, is the one that counts as an error.
  answer(&handle_protocol_record_request,
         R"({"from":"a","to":"b","latency_us":0,"success":false})");
  // A pair never registered answers the same and records nothing.
  answer(&handle_protocol_record_request, R"({"from":"a","to":"c","latency_us":7})");
  // A second registration keeps what was recorded.
  answer(&handle_protocol_register_connection, R"({"from":"a","to":"b"})");

  const bj::value map = answer(&handle_graph_protocol_map, "null");
  EXPECT_EQ(bj::serialize(map.at("nodes")),
            R"([{"capabilities":["x","y"],"current_mode":"JsonRpc","health":"Unknown","id":"a",)"
            R"("json_rpc_socket":"/s/a.sock","tarpc_available":false,"tarpc_socket":null},)"
            R"({"capabilities":[],"current_mode":"JsonRpc","health":"Unknown","id":"b",)"
            R"("json_rpc_socket":"/s/b.sock","tarpc_available":true,"tarpc_socket":""}])");
  // Still two connections, so the request recorded for a to c did not create a third.
  EXPECT_EQ(map.at("summary"), bj::parse(R"({"connection_count":2,"vantle_count":2})"));
  // Two requests were recorded, 18446744073709551615 and 0, and their mean as a double is
  // 9.223372036854776E18. The figures also show that registering the pair a second time did not
  // reset them.
  EXPECT_EQ(bj::serialize(map.at("edges").at(0)),
            R"({"errors":1,"escalation_attempts":0,"fallback_count":0,"from":"a",)"
            R"("latency_us":9.223372036854776E18,"protocol":"JsonRpc","requests":2,"to":"b"})");

  // Moves b to a into the degraded state while a to b stays on JSON-RPC, which accounts for the
  // one of each in the summary below.
  answer(&handle_protocol_fallback, R"({"from":"b","to":"a","reason":42})");
  const bj::value status = answer(&handle_protocol_status, R"({"ignored":true})");
  EXPECT_EQ(status.at("summary"),
            bj::parse(R"({"degraded":1,"hybrid":0,"json_rpc":1,"tarpc":0,"total":2})"));
  // This pair has seen no requests, and its average and error rate come out as zero. They are
  // doubles, written 0E0, whereas the p99 latency is an integer, written 0.
  EXPECT_EQ(bj::serialize(status.at("connections").at(1)),
            R"({"avg_latency_us":0E0,"error_rate":0E0,"escalation_attempts":0,)"
            R"("fallback_count":1,"from":"b","p99_latency_us":0,"protocol":"Degraded",)"
            R"("requests":0,"to":"a"})");
  // One error in two requests.
  EXPECT_EQ(status.at("connections").at(0).at("error_rate"), 0.5);
}

TEST_F(ProtocolHandlersTest, FallbackTakesATextReasonAndManualOtherwise) {
  // Needed first, because a fallback on an unregistered pair is refused.
  answer(&handle_protocol_register_connection, R"({"from":"a","to":"b"})");
  // An absent or non-text reason becomes "manual", but an empty text is a text and is kept, which
  // leaves the message ending after the colon and space.
  for (const auto& [params, message] : std::vector<std::pair<const char*, const char*>>{
           {R"({"from":"a","to":"b"})", "Fell back to JSON-RPC: manual"},
           {R"({"from":"a","to":"b","reason":42})", "Fell back to JSON-RPC: manual"},
           {R"({"from":"a","to":"b","reason":""})", "Fell back to JSON-RPC: "},
           {R"({"from":"a","to":"b","reason":"slow"})", "Fell back to JSON-RPC: slow"},
       }) {
    const bj::value reply = answer(&handle_protocol_fallback, params);
    EXPECT_EQ(reply.at("message"), message) << params;
    EXPECT_FALSE(reply.as_object().contains("tarpc_socket"));
  }
  // Each of the four calls counted, although the pair had already fallen back after the first.
  EXPECT_EQ(graph().get_connection("a", "b")->fallback_count, 4u);
}

}  // namespace
}  // namespace halvex::protocol_handlers
