// The capability-call node against a stand-in Neural API and stand-in providers: what each
// attempt sends, when the node falls back to the direct call, the provider's circuit breaker,
// and run variables that cannot reshape a request. Also the node sent to another gate.

#include "graph/neural_executor/capability_call_node.hpp"
#include "graph/neural_executor/cross_gate.hpp"
#include "graph/neural_executor/dispatch.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;
using test_logs::LogCapture;

// The params of every request a stand-in recorded, method first.
std::vector<std::pair<std::string, bj::value>> recorded(const std::string& record) {
  // The record holds one JSON request per line, and parsing line by line keeps the requests in the
  // order they were recorded. A record that cannot be opened gives an empty vector, so callers
  // that take back() must first have made a call that was answered. A request without params
  // yields a null value, which keeps it distinct from one sent with an empty object.
  std::vector<std::pair<std::string, bj::value>> requests;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const bj::value request = bj::parse(line);
    const bj::value* params = request.as_object().if_contains("params");
    requests.emplace_back(std::string(request.at("method").as_string()),
                          params ? *params : bj::value());
  }
  return requests;
}

// Gives each test its own socket directory and a context whose providers are found there by name.
// A test puts a listener on the socket of a name, either a child process through standin() or an
// in-process server through serve(), then runs the node with call(). A name that was given no
// listener acts as a provider that cannot be reached, and several tests rely on that.
class CapabilityCallNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members, context_ among them, are already built when SetUp runs. The settings are
    // cleared here so that the environment the tests are started from cannot change how sockets
    // are found or spoken to.
    env_.unset_secure_channel_settings();
    for (const auto* name : {"STANDIN_RECORD", "STANDIN_RECORD_DIR"}) env_.unset(name);
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
  }

  // `methods` is JSON text that is spliced in as the value of "methods", so it must be a complete
  // object that maps a method name to its canned "result" or "error". The process is kept in
  // children_ and so outlives the call that started it.
  void standin(const std::string& vantle, const std::string& record, const char* methods) {
    children_.push_back(test_support::start_standin(
        "vimble", context_.socket_path_for(vantle).value(),
        bj::parse(std::string(R"({"methods":)") + methods + "}"), {"--record", record}));
  }

  // Runs a fresh node to its end before returning, so tests can read records and logs straight
  // away. The keys of `overrides` are either a domain, as in crypto → ferrox, or a full
  // capability, as in crypto.encrypt → absent; the values name the provider whose socket is
  // called.
  base::Result<bj::value> call(bj::object config,
                               std::map<std::string, std::string> overrides = {}) {
    neural_graph::GraphNode node;
    node.id = "c";
    node.config = std::move(config);
    return test_support::run(io_, execute_capability_call_node(node, context_, overrides));
  }

  // A line server on the vantle's socket that answers every request line with `reply`.
  void serve(const std::string& vantle, std::string reply) {
    // The write buffer below points into this string without copying it, so the bytes have to stay
    // alive until the write is done. The shared pointer lets copies of the handler use the same
    // string.
    auto kept = std::make_shared<std::string>(std::move(reply));
    servers_.push_back(test_support::StreamServer::unix_path(
        io_, context_.socket_path_for(vantle).value(),
        [kept](core::ipc::IpcStream& stream, std::size_t) -> boost::asio::awaitable<void> {
          std::string bytes;
          std::array<char, 4096> chunk{};
          // A request may arrive in several pieces, so reading goes on until a newline is seen. A
          // read error or a closed peer ends the connection without a reply. After one reply the
          // handler returns; the reply is sent as given, so callers put the closing newline in it
          // themselves.
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(boost::asio::buffer(chunk));
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(*kept)};
          co_await stream.write_all(buffers);
        }));
  }

  // Members are destroyed in reverse order, which makes this order matter: servers_ goes before
  // the io_ it was built on, and children_ before the directory that holds their sockets and
  // records.
  test_env::EnvScope env_;
  test_support::TempDir dir_;
  // QUOTED holds quotes, a comma and a closing brace, which would change the shape of a request if
  // the value were pasted into JSON text. API_TOKEN is passed in the second map, and the fallback
  // test expects its value in the request but masked in the log.
  ExecutionContext context_ = ExecutionContext::make(
      {{"FAMILY_ID", "fam1"}, {"QUOTED", R"(say "hi", ok})"}, {"API_TOKEN", "s3cr3t"}});
  std::vector<test_support::ChildProcess> children_;
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<test_support::StreamServer>> servers_;
};

TEST_F(CapabilityCallNodeTest, TheNeuralApiGetsDomainOperationAndArgs) {
  const std::string record = dir_.file("api.jsonl");
  standin("neural-api", record, R"({"capability.call":{"result":{"ok":1}}})");
  struct Case {
    const char* capability;
    const char* domain;
    const char* operation;
  };
  // The name is split at its first dot: "a.b.c" gives domain "a" and operation "b.c". Without a
  // dot the whole name is the domain and the operation becomes "execute", while a trailing dot, as
  // in "x.", leaves the operation empty.
  for (const Case& c : {Case{"crypto.encrypt", "crypto", "encrypt"}, Case{"a.b.c", "a", "b.c"},
                        Case{"storage", "storage", "execute"}, Case{"x.", "x", ""}}) {
    const auto output = call({{"capability", c.capability}});
    ASSERT_TRUE(output) << output.error().full();
    // Comparing serialized text checks the order of the members as well as their values.
    EXPECT_EQ(bj::serialize(*output),
              std::string(R"({"capability":")") + c.capability +
                  R"(","routed_via":"neural-api","result":{"ok":1},"success":true})");
    const auto sent = recorded(record).back();
    EXPECT_EQ(sent.first, "capability.call");
    EXPECT_EQ(bj::serialize(sent.second), std::string(R"({"args":{},"capability":")") + c.domain +
                                              R"(","operation":")" + c.operation + R"("})");
  }
}

TEST_F(CapabilityCallNodeTest, AnErrorFromTheNeuralApiFallsBackToTheProvider) {
  LogCapture logs{std::string(base::log_targets::kNeuralExecutorNodeImpls)};
  const std::string api_record = dir_.file("api.jsonl");
  const std::string provider_record = dir_.file("ferrox.jsonl");
  // The API does answer here, but with a JSON-RPC error. That alone must be enough to send the
  // node on to the provider, and the error's message reappears in the warning checked at the end.
  standin("neural-api", api_record,
          R"({"capability.call":{"error":{"code":-32000,"message":"no provider"}}})");
  standin("ferrox", provider_record, R"({"crypto.encrypt":{"result":"sealed"}})");
  // The override is keyed by the domain "crypto", yet the provider is called with the full name
  // crypto.encrypt as its method. The params mix two variables, a literal token and two underscore
  // members that must not be passed on.
  const auto output = call({{"capability", "crypto.encrypt"},
                            {"params",
                             {{"text", "${QUOTED}"},
                              {"token", "t0p"},
                              {"auth", "Bearer ${API_TOKEN}"},
                              {"_token_verified", true},
                              {"_resource_envelope", {{"mem", 1}}}}}},
                           {{"crypto", "ferrox"}});
  ASSERT_TRUE(output) << output.error().full();
  EXPECT_EQ(
      bj::serialize(*output),
      R"({"capability":"crypto.encrypt","routed_via":"ferrox","result":"sealed","success":true})");
  // The variable's quotes stay inside the one string; the secret stays out of the log.
  const auto direct = recorded(provider_record);
  // One entry shows that the direct call was made once and not repeated after it succeeded.
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].first, "crypto.encrypt");
  EXPECT_EQ(direct[0].second.at("text"), R"(say "hi", ok})");
  EXPECT_EQ(direct[0].second.at("token"), "t0p");
  EXPECT_EQ(direct[0].second.at("auth"), "Bearer s3cr3t");
  // A verdict on a token or an envelope is halvex's to give, never the graph's.
  EXPECT_FALSE(direct[0].second.as_object().contains("_token_verified"));
  EXPECT_FALSE(direct[0].second.as_object().contains("_resource_envelope"));
  // The logged params differ from those sent. The literal "t0p" under "token" is masked although
  // it came from no variable, in "auth" just the part after "Bearer " is masked, and the two
  // underscore members are missing here too.
  for (const char* line :
       {R"(   🔬 Capability call: crypto.encrypt({"text":"say \"hi\", ok}","token":"***",)"
        R"("auth":"Bearer ***"}))",
        "   📞 Direct capability call: crypto.encrypt → ferrox (encrypt)",
        "   ✅ Direct capability call: crypto.encrypt → success"}) {
    EXPECT_TRUE(logs.has(spdlog::level::info, line)) << line;
  }
  EXPECT_TRUE(
      logs.has(spdlog::level::warn,
               "   ⚠️ capability.call(crypto.encrypt) via neural-api failed: no provider, "
               "trying direct"));
}

TEST_F(CapabilityCallNodeTest, FailuresOfTheNodeItself) {
  struct Case {
    bj::object config;
    std::map<std::string, std::string> overrides;
    const char* error;
  };
  // No Neural API listens in this test. The first two configs lack a usable capability name, the
  // third names a domain with no provider, and the last is overridden by its full name to a
  // provider without a listener. That last message goes on with the socket path, which is why only
  // the start is compared.
  const Case cases[] = {
      {{}, {}, "capability_call requires 'capability' config"},
      {{{"capability", 7}}, {}, "capability_call requires 'capability' config"},
      {{{"capability", "nosuchdomain.op"}},
       {},
       "No provider found for capability 'nosuchdomain.op' (neither neural-api nor registry)"},
      {{{"capability", "crypto.encrypt"}},
       {{"crypto.encrypt", "absent"}},
       "Failed capability call crypto.encrypt → absent at "},
  };
  for (const auto& c : cases) {
    const auto output = call(c.config, c.overrides);
    ASSERT_FALSE(output) << c.error;
    EXPECT_TRUE(output.error().message().starts_with(c.error)) << output.error().message();
  }
}

TEST_F(CapabilityCallNodeTest, AProvidersErrorWithoutAStringMessageIsUnknown) {
  // With no listener for neural-api, the node goes to the provider directly. The error object has
  // a code but no message, so the text falls back to "unknown".
  serve("ferrox", R"({"jsonrpc":"2.0","error":{"code":-32000},"id":1})"
                  "\n");
  const auto output = call({{"capability", "crypto.encrypt"}}, {{"crypto", "ferrox"}});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().full(), "Capability call crypto.encrypt failed: unknown");
}

// Nothing says that a call answered with neither a result nor an error ran (a null result
// counts as none): the provider's answer fails the node in the words of an empty forward.
// A null result is a result: only a provider answering with neither member fails the node.
TEST_F(CapabilityCallNodeTest, AProviderAnsweringNeitherResultNorErrorFailsTheNode) {
  // "none" and "null" are plain provider names, which give each reply a socket of its own within
  // one test.
  serve("none", R"({"jsonrpc":"2.0","id":1})"
                "\n");
  const auto output = call({{"capability", "crypto.encrypt"}}, {{"crypto", "none"}});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().full(),
            "Empty JSON-RPC response from unix://" + context_.socket_path_for("none").value());

  // Here the "result" member is present and holds null, unlike the reply above that lacks it. The
  // node succeeds and hands the null on.
  serve("null", R"({"jsonrpc":"2.0","result":null,"id":1})"
                "\n");
  const auto null_result = call({{"capability", "crypto.encrypt"}}, {{"crypto", "null"}});
  ASSERT_TRUE(null_result) << null_result.error().full();
  EXPECT_EQ(bj::serialize(*null_result),
            R"({"capability":"crypto.encrypt","routed_via":"null","result":null,"success":true})");
}

TEST_F(CapabilityCallNodeTest, ANeuralApiAnsweringNeitherResultNorErrorFallsBackToTheProvider) {
  LogCapture logs{std::string(base::log_targets::kNeuralExecutorNodeImpls)};
  // The reply is well-formed JSON-RPC with an id, so the fallback is caused by the two absent
  // members and not by a failed connection or parse.
  serve("neural-api", R"({"jsonrpc":"2.0","id":1})"
                      "\n");
  standin("ferrox", dir_.file("ferrox.jsonl"), R"({"crypto.encrypt":{"result":"sealed"}})");
  const auto output = call({{"capability", "crypto.encrypt"}}, {{"crypto", "ferrox"}});
  ASSERT_TRUE(output) << output.error().full();
  EXPECT_EQ(
      bj::serialize(*output),
      R"({"capability":"crypto.encrypt","routed_via":"ferrox","result":"sealed","success":true})");
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "   ⚠️ capability.call(crypto.encrypt) via neural-api failed: Empty "
                       "JSON-RPC response from unix://" +
                           context_.socket_path_for("neural-api").value() + ", trying direct"));
  // Without this check, a node that logged the API call as a success and then fell back would
  // still pass.
  EXPECT_FALSE(logs.has(spdlog::level::info,
                        "   ✅ Capability call via neural-api: crypto.encrypt → success"));
}

TEST_F(CapabilityCallNodeTest, FiveFailedDirectCallsOpenTheProvidersBreaker) {
  const bj::object config{{"capability", "crypto.encrypt"}};
  const std::map<std::string, std::string> overrides{{"crypto", "nobody"}};
  // Nothing listens for "nobody", so each call fails on its own. The fifth must still report a
  // failed call and not an open circuit, which fixes the threshold at exactly five. Each round
  // builds a new node, so the count has to outlast a single execution.
  for (int i = 0; i < 5; ++i) {
    const auto output = call(config, overrides);
    ASSERT_FALSE(output);
    EXPECT_TRUE(output.error().message().starts_with("Failed capability call"));
  }
  // The sixth call gets a different error, which shows that it was refused by the breaker and not
  // by another failed attempt.
  const auto refused = call(config, overrides);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Circuit breaker open: Circuit open for "))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("(5 failures, timeout: 30s)"), std::string::npos)
      << refused.error().message();
}

TEST_F(CapabilityCallNodeTest, ANodeSentToAnotherGate) {
  const std::string record = dir_.file("gate.jsonl");
  const std::string socket = dir_.file("gate.sock");
  children_.push_back(test_support::start_standin(
      "vimble", socket, bj::parse(R"({"methods":{"graph.execute":{"result":{"level":"info"}}}})"),
      {"--record", record}));
  neural_graph::GraphNode node;
  node.id = "deploy-ai";
  node.action = "rpc";  // not consulted
  // The node is sent as a graph of its own in which "earlier" does not exist, so the request must
  // carry an empty depends_on.
  node.depends_on = {"earlier"};
  boost::asio::io_context io;
  const auto output = test_support::run(
      io,
      dispatch_node_to_gate(node, types::TransportEndpoint(types::UnixSocket{socket}), "gate-b"));
  ASSERT_TRUE(output) << output.error().full();
  // The remote result comes back as it is, without the capability, routed_via and success members
  // that a capability call adds.
  EXPECT_EQ(bj::serialize(*output), R"({"level":"info"})");
  // The graph id joins the gate and the node: "gate-b" and "deploy-ai" give
  // "cross_gate_gate-b_deploy-ai". A node without an operation is sent as capability_call with
  // null params.
  EXPECT_EQ(
      bj::serialize(recorded(record).at(0).second),
      R"({"graph_id":"cross_gate_gate-b_deploy-ai","nodes":[{"capabilities":[],)"
      R"("depends_on":[],"id":"deploy-ai","operation":{"name":"capability_call","params":null}}]})");

  // Once an operation is set, its name is the one sent, even with node_type set to something else,
  // and its untouched params appear as an empty object instead of null.
  node.operation.emplace();
  node.operation->name = "health_check";
  node.node_type = "rpc_call";
  EXPECT_EQ(bj::serialize(cross_gate_request_params(node, "g").at("nodes").at(0).at("operation")),
            R"({"name":"health_check","params":{}})");

  // Nobody listens on this socket. The error must name both the node and the gate, since the
  // caller sees no other sign of where the node was sent.
  const auto refused = test_support::run(
      io, dispatch_node_to_gate(
              node, types::TransportEndpoint(types::UnixSocket{dir_.file("none.sock")}), "gate-c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cross-gate execution failed for node 'deploy-ai' on gate 'gate-c'");
}

TEST_F(CapabilityCallNodeTest, AutoRunsHereWhenTheCollectiveOffersNoRegisteredRemoteGate) {
  const std::string record = dir_.file("far.jsonl");
  const std::string socket = dir_.file("far.sock");
  children_.push_back(test_support::start_standin(
      "vimble", socket, bj::parse(R"({"methods":{"graph.execute":{"result":"remote"}}})"),
      {"--record", record}));
  auto gates = std::make_shared<capability_call::GateRegistry>();
  // The registry knows "far" alone. Of the three gates offered below, one is local, one is remote
  // but not registered, and "far" is both remote and registered, so it is the one that can be
  // chosen.
  gates->insert("far", types::TransportEndpoint(types::UnixSocket{socket}));
  types::GateInfo local;
  local.gate_id = "here";
  local.is_local = true;
  local.reachable = true;
  types::GateInfo unknown;
  unknown.gate_id = "elsewhere";
  unknown.reachable = true;
  types::GateInfo far;
  far.gate_id = "far";
  far.reachable = true;
  far.load = 0.5;
  std::vector<types::GateInfo> collective{local, unknown, far};
  // The query captures the vector by reference, so removing a gate later changes what the next
  // execution is offered without setting a new query.
  context_.set_collective_query(
      [&collective](
          types::Daroruradu) -> boost::asio::awaitable<base::Result<std::vector<types::GateInfo>>> {
        co_return collective;
      });
  neural_graph::GraphNode node;
  node.id = "n";
  node.node_type = "log.info";
  node.gate = "auto";
  node.compute_requirements.emplace();
  boost::asio::io_context io;
  const auto overrides = std::make_shared<const std::map<std::string, std::string>>();
  const auto remote = test_support::run(io, execute_node(node, context_, gates, overrides));
  ASSERT_TRUE(remote) << remote.error().full();
  EXPECT_EQ(bj::serialize(*remote), R"("remote")");

  collective.pop_back();  // only the local gate and one the registry does not know
  // The same node now runs here as log.info, whose output carries its level. Having no suitable
  // remote gate is not an error for "auto".
  const auto here = test_support::run(io, execute_node(node, context_, gates, overrides));
  ASSERT_TRUE(here) << here.error().full();
  EXPECT_EQ(here->at("level"), "info");
}

}  // namespace
}  // namespace halvex::neural_executor
