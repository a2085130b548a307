// Graphs run through a real `halvex neural-api`: "graph.execute" answers with the execution id at
// once and "graph.status" follows the run to its end; a node another gate hands over runs within
// the request and its output is the answer; a node whose target would lead out of the socket
// directory fails without reaching anything; a secret filled into a node never comes back out and
// no log line holds it in any form; a node whose vantle answers with neither a result nor an error
// fails, and one answered with a null result succeeds with it; a secret a vantle quotes back
// escaped is masked in that form too.

#include "e2e/fault_harness.hpp"
#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A run of the one node `node` (as "n"), as another gate sends it: the answer.
bj::value execute_one_node(const PrivateServer& gate, bj::object node) {
  node["id"] = "n";
  return gate.ask("graph.execute", bj::object{{"graph_id", "cross_gate_g2_n"},
                                              {"nodes", bj::array{std::move(node)}}});
}

// Runs a log node with `message`, as another gate hands it over, and reads the server's log
// through its line: every line logged until then, that line last.
std::vector<std::string> log_through(PrivateServer& gate, const std::string& message) {
  execute_one_node(
      gate, bj::object{{"operation", {{"name", "log.info"}, {"params", {{"message", message}}}}}});
  std::vector<std::string> lines = gate.log_lines_through("📝 " + message);
  if (!lines.empty()) {
    EXPECT_NE(lines.back().find("📝 " + message), std::string::npos) << lines.back();
  }
  return lines;
}

constexpr std::string_view kOneLogNode = R"(
[[nodes]]
id = "a"
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "hello"
)";

TEST(GraphExecutionE2e, RunsGraphsAndFollowsThemToTheirEnd) {
  TempDir dir;
  const fs::path graphs = dir.path() / "graphs";
  fs::create_directories(dir.path() / "run");
  fs::create_directories(graphs / "signals");
  std::ofstream(graphs / "g.toml") << "[graph]\nid = \"g\"\n" << kOneLogNode;
  std::ofstream(graphs / "signals" / "nest_x.toml") << "[graph]\nid = \"nest_x\"\n" << kOneLogNode;

  const PrivateServer gate(dir.path());
  const auto ask = [&](std::string_view method, const bj::value& params) {
    return gate.ask(method, params);
  };

  for (const std::string graph_id : {"g", "signals/nest_x"}) {
    const bj::value reply = ask("graph.execute", bj::object{{"graph_id", graph_id}});
    const bj::object& result = reply.at("result").as_object();
    const std::string execution_id(result.at("execution_id").as_string());
    EXPECT_TRUE(execution_id.starts_with(graph_id + "-")) << execution_id;
    EXPECT_EQ(result.at("graph_id"), graph_id.c_str());
    EXPECT_TRUE(result.at("started_at").as_string().ends_with("+00:00"));
    EXPECT_EQ(result.size(), 3u);

    // Polls until the run has ended; the run has one log node, so it ends.
    const bj::value status = gate.await_run_end(execution_id);
    EXPECT_EQ(status.at("state"), "completed") << bj::serialize(status);
    EXPECT_EQ(status.at("completed_nodes"), (bj::array{"a"}));
    EXPECT_EQ(status.at("failed_nodes"), bj::array{});
  }

  EXPECT_EQ(ask("graph.status", bj::object{{"execution_id", "x"}}).at("error"),
            (bj::object{{"code", -32603}, {"message", "Internal error: Execution not found: x"}}));

  const bj::value cross_gate = bj::parse(
      R"({"graph_id":"cross_gate_g2_n","nodes":[{"capabilities":[],"depends_on":[],"id":"n",)"
      R"("operation":{"name":"log.info","params":{"message":"m"}}}]})");
  EXPECT_EQ(ask("graph.execute", cross_gate).at("result"),
            (bj::object{{"level", "info"}, {"message", "m"}}));

  // The deployment alias answers as "graph.execute" does.
  const bj::value deployed = ask("composition.deploy", bj::object{{"graph_id", "g"}});
  EXPECT_EQ(deployed.at("result").at("graph_id"), "g");
}

// The family's two vantles that answer with the params they were sent, each recording them:
// "echo" for "echo.params" and the crypto provider ferrox for "crypto.echo". Started after the
// server: a security provider found at its start would hold it up.
struct EchoVantles {
  explicit EchoVantles(const fs::path& dir)
      : echo_record((dir / "echo.jsonl").string()),
        ferrox_record((dir / "ferrox.jsonl").string()),
        echo(start_standin("grubwick", (dir / "run" / "echo-f1.sock").string(),
                           bj::value{{"methods", {{"echo.params", {{"echo", true}}}}}},
                           {"--record", echo_record})),
        ferrox(start_standin("ferrox", (dir / "run" / "ferrox-f1.sock").string(),
                             bj::value{{"methods", {{"crypto.echo", {{"echo", true}}}}}},
                             {"--record", ferrox_record})) {}
  std::string echo_record;
  std::string ferrox_record;
  ChildProcess echo;
  ChildProcess ferrox;
};

// The run's environment holds the server's JWT secret, the graph's env and the request's env: an
// entry named for a secret is never taken as a gate, and neither a run nor a rehearsal of the
// graph writes its value into the log, at any level.
TEST(GraphExecutionE2e, SecretsOfTheRunStayOutOfTheLog) {
  TempDir dir;
  fs::create_directories(dir.path() / "graphs");
  std::ofstream(dir.path() / "graphs" / "s.toml") << R"([graph]
id = "s"
[graph.env]
tower2 = "tcp://127.0.0.1:9"
STORE_KEY = "/store-key-path"

[[nodes]]
id = "a"
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "run with ${API_TOKEN} done"
)";
  PrivateServer gate(dir.path(), {.log_filter = "trace",
                                  .env = {{"HALVEX_JWT_SECRET", "jwt:4444"}, {"NO_COLOR", "1"}}});

  const bj::value shadow = gate.ask("composition.deploy.shadow", bj::object{{"graph_id", "s"}});
  EXPECT_EQ(shadow.at("result").at("valid"), true) << bj::serialize(shadow);
  const bj::value started =
      gate.ask("graph.execute", bj::object{{"graph_id", "s"},
                                           {"env", bj::object{{"API_TOKEN", "admin:31337"},
                                                              {"DB_PASSWORD", "/hunter2-path"}}}});
  ASSERT_TRUE(started.as_object().contains("result")) << bj::serialize(started);

  const std::vector<std::string> lines = gate.log_lines_through("📝 run with *** done");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("📝 run with *** done"), std::string::npos) << lines.back();
  std::size_t gate_lines = 0;
  for (const std::string& line : lines) {
    if (line.find("Gate registered from graph env: tower2 → tcp://127.0.0.1:9") !=
        std::string::npos) {
      ++gate_lines;
    }
    // Looked for after the line's time, whose digits could hold "31337" by chance.
    const std::string_view text = std::string_view(line).substr(line.find(' ') + 1);
    for (const char* secret : {"31337", "hunter2", "jwt:4444", "store-key-path"}) {
      EXPECT_EQ(text.find(secret), std::string_view::npos) << line;
    }
  }
  // The ordinary gate of the graph's env is registered by the rehearsal and by the run.
  EXPECT_EQ(gate_lines, 2u);
}

// A node another gate hands over answers with its output, and every run's environment holds the
// server's JWT secret: for each kind of node whose output can carry what was filled into its
// parameters, the secret shows as "***" in the answer and nowhere in the log, while the
// provider still gets it.
TEST(GraphExecutionE2e, ASecretFilledIntoANodeStaysOutOfItsAnswer) {
  constexpr std::string_view kSecret = "jwt-5150-secret";
  TempDir dir;
  PrivateServer gate(dir.path(), {.family_id = "f1",
                                  .log_filter = "trace",
                                  .env = {{"HALVEX_JWT_SECRET", std::string(kSecret)},
                                          {"HALVEX_ZRQN_ENFORCE", "false"},
                                          {"NO_COLOR", "1"}}});
  const EchoVantles vantles(dir.path());

  const bj::value echoed =
      bj::parse(R"({"path":"/x/${JWT_SECRET}","$JWT_SECRET":["$JWT_SECRET"]})");
  const bj::value masked = bj::parse(R"({"path":"/x/***","***":["***"]})");
  struct Case {
    std::string_view kind;
    bj::value node;      // besides its id
    std::string member;  // where the answer holds what was filled in; the whole answer when empty
    bj::value expected;
  };
  const std::vector<Case> cases = {
      {"path check", bj::parse(R"({"operation":{"name":"filesystem.check_exists",
                     "params":{"path":"/x/${JWT_SECRET}"}}})"),
       "", bj::parse(R"({"exists":false,"path":"/x/***"})")},
      {"log",
       bj::parse(R"({"operation":{"name":"log.info","params":{"message":"with $JWT_SECRET"}}})"),
       "", bj::parse(R"({"level":"info","message":"with ***"})")},
      {"rpc call",
       bj::value{{"node_type", "rpc_call"},
                 {"config", {{"target", "echo"}, {"method", "echo.params"}, {"params", echoed}}}},
       "result", masked},
      {"capability call",
       bj::value{{"node_type", "capability_call"},
                 {"config", {{"capability", "crypto.echo"}, {"params", echoed}}}},
       "result", masked},
  };
  for (const Case& c : cases) {
    const bj::value reply = execute_one_node(gate, c.node.as_object());
    const std::string text = bj::serialize(reply);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << c.kind << ": " << text;
    const bj::value* result = reply.as_object().if_contains("result");
    ASSERT_NE(result, nullptr) << c.kind << ": " << text;
    EXPECT_EQ(c.member.empty() ? *result : result->at(c.member), c.expected)
        << c.kind << ": " << text;
  }
  // What the providers were sent keeps the secret: passing it on is what filling it in is for.
  for (const std::string& record : {vantles.echo_record, vantles.ferrox_record}) {
    const std::vector<std::string> lines = standin_record(record, 1);
    ASSERT_FALSE(lines.empty()) << record;
    EXPECT_NE(lines.back().find("/x/" + std::string(kSecret)), std::string::npos) << lines.back();
  }

  const std::vector<std::string> lines = log_through(gate, "table done");
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

// A secret filled into an rpc_call or a capability_call reaches its vantle as it is, and no log
// line holds it in any form, at the default level and at trace, where the requests and the
// answers are logged as JSON and a value with a quote, a backslash or a control character stands
// escaped in them. Each secret carries a plain mark that every form of it keeps.
TEST(GraphExecutionE2e, AFilledInSecretStaysOutOfTheLogInEveryForm) {
  const std::vector<std::string> secrets = {"q\"w\\e-Zqxva", "line\nnext-Zqxvb", "tab\there-Zqxvc",
                                            "caf\xc3\xa9 \xe2\x9c\x93-Zqxvd",
                                            "bell\x01"
                                            "del\x7f-Zqxve"};
  std::string graph = "[graph]\nid = \"s\"\n";
  bj::object env;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const std::string name = "S" + std::to_string(i) + "_TOKEN";
    env[name] = secrets[i];
    graph += "[[nodes]]\nid = \"rpc" + std::to_string(i) +
             "\"\nnode_type = \"rpc_call\"\n[nodes.config]\ntarget = \"echo\"\n"
             "method = \"echo.params\"\nparams = { note = \"${" +
             name + "}\" }\n";
    graph += "[[nodes]]\nid = \"cap" + std::to_string(i) +
             "\"\nnode_type = \"capability_call\"\n[nodes.config]\n"
             "capability = \"crypto.echo\"\nparams = { note = \"${" +
             name + "}\" }\n";
  }
  for (const std::string level : {"info", "trace"}) {
    SCOPED_TRACE(level);
    TempDir dir;
    fs::create_directories(dir.path() / "graphs");
    std::ofstream(dir.path() / "graphs" / "s.toml") << graph;
    PrivateServer gate(dir.path(), {.family_id = "f1",
                                    .log_filter = level,
                                    .env = {{"HALVEX_ZRQN_ENFORCE", "false"}, {"NO_COLOR", "1"}}});
    const EchoVantles vantles(dir.path());

    const bj::value started =
        gate.ask("graph.execute", bj::object{{"graph_id", "s"}, {"env", env}});
    ASSERT_TRUE(started.as_object().contains("result")) << bj::serialize(started);
    const bj::value status =
        gate.await_run_end(std::string(started.at("result").at("execution_id").as_string()));
    EXPECT_EQ(status.at("state"), "completed") << bj::serialize(status);

    // Each vantle was sent every secret as it is.
    for (const std::string& record : {vantles.echo_record, vantles.ferrox_record}) {
      std::vector<std::string> received;
      for (const std::string& line : standin_record(record, secrets.size())) {
        const bj::value request = bj::parse(line);
        const bj::value* params = request.as_object().if_contains("params");
        if (params != nullptr && params->is_object() && params->as_object().contains("note")) {
          received.emplace_back(params->at("note").as_string());
        }
      }
      for (const std::string& secret : secrets) {
        EXPECT_NE(std::find(received.begin(), received.end(), secret), received.end())
            << record << ": " << secret;
      }
    }

    const std::vector<std::string> lines = log_through(gate, "table done");
    ASSERT_FALSE(lines.empty());
    std::size_t masked = 0;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("Zqxv"), std::string::npos) << line;
      if (line.find(R"("note":"***")") != std::string::npos) ++masked;
    }
    // The lines that showed the values are there, at least the node's own success lines.
    EXPECT_GE(masked, secrets.size());
  }
}

// A vantle that answers with an error quoting what it was sent, as an ASCII-only JSON writer
// writes it ("ä" as \u00e4), hands a filled-in secret back escaped: it is masked in that form in
// the answer, in the run's status and in every log line, at the default level and at trace, where
// the answer's line shows the quoted text escaped once more. Each secret carries a plain mark
// that every form of it keeps.
TEST(GraphExecutionE2e, ASecretAVantleQuotesEscapedIsMaskedInEveryForm) {
  const std::vector<std::string> secrets = {"q\"w\\e-Zqxva", "line\nnext-Zqxvb",
                                            "caf\xc3\xa9 \xe2\x9c\x93-Zqxvd", "bell\x01-Zqxve",
                                            "up \xf0\x9f\x98\x80-Zqxvf"};
  std::string graph =
      "[graph]\nid = \"s\"\n[[nodes]]\nid = \"quoted\"\nnode_type = \"rpc_call\"\n"
      "[nodes.config]\ntarget = \"errecho\"\nmethod = \"echo.params\"\n"
      "[nodes.config.params]\n";
  bj::object env;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const std::string name = "S" + std::to_string(i) + "_TOKEN";
    env[name] = secrets[i];
    graph += "n" + std::to_string(i) + " = \"${" + name + "}\"\n";
  }
  for (const std::string level : {"info", "trace"}) {
    SCOPED_TRACE(level);
    TempDir dir;
    fs::create_directories(dir.path() / "graphs");
    std::ofstream(dir.path() / "graphs" / "s.toml") << graph;
    PrivateServer gate(dir.path(), {.family_id = "f1",
                                    .log_filter = level,
                                    .env = {{"HALVEX_JWT_SECRET", "p\xc3\xa4ssw\xc3\xb6rd-77x"},
                                            {"HALVEX_ZRQN_ENFORCE", "false"},
                                            {"NO_COLOR", "1"}}});
    const ChildProcess errecho = start_standin(
        "grubwick", (dir.path() / "run" / "errecho-f1.sock").string(),
        bj::value{{"methods",
                   {{"echo.params", {{"error_echo", {{"code", -32000}, {"message", "bad "}}}}}}}});

    const bj::value answer =
        execute_one_node(gate, bj::object{{"node_type", "rpc_call"},
                                          {"config",
                                           {{"target", "errecho"},
                                            {"method", "echo.params"},
                                            {"params", {{"note", "${JWT_SECRET}"}}}}}});
    const std::string answer_text = bj::serialize(answer);
    EXPECT_EQ(answer_text.find("rd-77x"), std::string::npos) << answer_text;
    EXPECT_NE(answer_text.find(R"(RPC error from errecho: bad {\"note\": \"***\"})"),
              std::string::npos)
        << answer_text;

    const bj::value started =
        gate.ask("graph.execute", bj::object{{"graph_id", "s"}, {"env", env}});
    ASSERT_TRUE(started.as_object().contains("result")) << bj::serialize(started);
    const bj::value status =
        gate.await_run_end(std::string(started.at("result").at("execution_id").as_string()));
    const std::string status_text = bj::serialize(status);
    EXPECT_EQ(status.at("state"), "failed") << status_text;
    EXPECT_EQ(status_text.find("Zqxv"), std::string::npos) << status_text;

    const std::vector<std::string> lines = log_through(gate, "table done");
    ASSERT_FALSE(lines.empty());
    std::size_t quoted = 0;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("rd-77x"), std::string::npos) << line;
      EXPECT_EQ(line.find("Zqxv"), std::string::npos) << line;
      if (line.find("bad {") != std::string::npos) ++quoted;
    }
    // The lines that showed the quoted texts are there.
    EXPECT_GE(quoted, 2u);
  }
}

// Nothing says that a call answered with neither a result nor an error ran: a node another gate
// hands over fails in the words of an empty forward when its vantle answers so, and the run of a
// graph of such a node fails.
TEST(GraphExecutionE2e, ANodeWhoseVantleAnswersNeitherResultNorErrorFails) {
  TempDir dir;
  const std::string run = (dir.path() / "run").string();
  fs::create_directories(dir.path() / "graphs");
  std::ofstream(dir.path() / "graphs" / "e.toml")
      << "[graph]\nid = \"e\"\n[[nodes]]\nid = \"call\"\nnode_type = \"rpc_call\"\n"
         "[nodes.config]\ntarget = \"mute\"\nmethod = \"empty\"\n";
  PrivateServer gate(dir.path(), {.family_id = "f1", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
  // After the server: a security provider found at its start would hold it up. The capability
  // call's direct fallback finds the crypto provider ferrox by its name.
  const ChildProcess mute = faults::start_fault_provider(run + "/mute-f1.sock");
  const ChildProcess ferrox = faults::start_fault_provider(run + "/ferrox-f1.sock");

  struct Case {
    std::string_view kind;
    bj::value node;  // besides its id
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rpc call",
       bj::value{{"node_type", "rpc_call"}, {"config", {{"target", "mute"}, {"method", "empty"}}}},
       "Internal error: Node execution failed: n: Empty JSON-RPC response from unix://" + run +
           "/mute-f1.sock"},
      {"capability call",
       bj::value{{"node_type", "capability_call"}, {"config", {{"capability", "crypto.empty"}}}},
       "Internal error: Node execution failed: n: Empty JSON-RPC response from unix://" + run +
           "/ferrox-f1.sock"},
  };
  for (const Case& c : cases) {
    const bj::value reply = execute_one_node(gate, c.node.as_object());
    const bj::value* error = reply.as_object().if_contains("error");
    if (error == nullptr || !error->at("message").is_string()) {
      ADD_FAILURE() << c.kind << ": " << bj::serialize(reply);
      continue;
    }
    EXPECT_EQ(std::string_view(error->at("message").as_string()), c.message) << c.kind;
  }

  const bj::value started = gate.ask("graph.execute", bj::object{{"graph_id", "e"}});
  const std::string execution_id(started.at("result").at("execution_id").as_string());
  const bj::value status = gate.await_run_end(execution_id);
  EXPECT_EQ(status.at("state"), "failed") << bj::serialize(status);
  EXPECT_EQ(status.at("failed_nodes"), (bj::array{"call"}));
}

// A null result is a result: both kinds of call node succeed with it, over the secure channel of
// the family's sockets. The Neural API's forward counts a null result as none, so the capability
// call is made directly.
TEST(GraphExecutionE2e, ANodeWhoseVantleAnswersANullResultSucceedsWithIt) {
  TempDir dir;
  const std::string run = (dir.path() / "run").string();
  PrivateServer gate(dir.path(), {.family_id = "f1", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
  // After the server: a security provider found at its start would hold it up.
  const ChildProcess null_vantle =
      start_standin("grubwick", run + "/nothing-f1.sock",
                    bj::value{{"methods", {{"nothing", {{"result", nullptr}}}}}});
  const ChildProcess ferrox =
      start_standin("ferrox", run + "/ferrox-f1.sock",
                    bj::value{{"methods", {{"crypto.nothing", {{"result", nullptr}}}}}});

  const std::vector<std::pair<bj::value, bj::value>> cases = {
      {bj::value{{"node_type", "rpc_call"},
                 {"config", {{"target", "nothing"}, {"method", "nothing"}}}},
       bj::parse(R"({"method":"nothing","result":null,"success":true,"target":"nothing"})")},
      {bj::value{{"node_type", "capability_call"}, {"config", {{"capability", "crypto.nothing"}}}},
       bj::parse(R"({"capability":"crypto.nothing","result":null,"routed_via":"ferrox",)"
                 R"("success":true})")},
  };
  for (const auto& [node, output] : cases) {
    const bj::value reply = execute_one_node(gate, node.as_object());
    EXPECT_EQ(reply.as_object().if_contains("result") ? reply.at("result") : reply, output)
        << bj::serialize(reply);
  }
}

// A run's calls of the server that runs it reach it whatever its socket is called: a
// capability_call node of a capability only the gate routes is answered through it, and a
// rollback's capability.unregister is answered by it, with the socket named "n.sock".
TEST(GraphExecutionE2e, TheRunsCallsOfItsOwnServerReachItUnderAnySocketName) {
  TempDir dir;
  const fs::path graphs = dir.path() / "graphs";
  fs::create_directories(graphs);
  fs::create_directories(dir.path() / "providers");
  std::ofstream(graphs / "call.toml")
      << "[graph]\nid = \"call\"\n[[nodes]]\nid = \"call\"\nnode_type = \"capability_call\"\n"
         "[nodes.config]\ncapability = \"zz.op\"\n";
  std::ofstream(graphs / "undo.toml")
      << "[graph]\nid = \"undo\"\n[[nodes]]\nid = \"reg\"\nnode_type = \"register_capabilities\"\n"
         "capabilities = [\"zz.extra\"]\n[nodes.config]\nvantle_name = \"zz\"\n"
         "[[nodes]]\nid = \"fail\"\nnode_type = \"rpc_call\"\ndepends_on = [\"reg\"]\n"
         "[nodes.config]\ntarget = \"ghost\"\nmethod = \"nothing\"\n";
  PrivateServer gate(dir.path(), {.log_filter = "info",
                                  .env = {{"HALVEX_ZRQN_ENFORCE", "false"}, {"NO_COLOR", "1"}},
                                  .socket_name = "n.sock"});
  // Outside the socket directory: only the gate's registry leads there.
  const std::string provider = (dir.path() / "providers" / "zz.sock").string();
  const ChildProcess zz = start_standin(
      "grubwick", provider,
      bj::value{
          {"methods", {{"zz.op", {{"result", "from zz"}}}, {"op", {{"result", "from zz"}}}}}});
  const bj::value registered =
      gate.ask("capability.register",
               bj::object{{"capability", "zz"}, {"vantle", "zz"}, {"socket", provider}});
  ASSERT_TRUE(registered.as_object().contains("result")) << bj::serialize(registered);

  const bj::value called = gate.ask("graph.execute", bj::object{{"graph_id", "call"}});
  const bj::value status =
      gate.await_run_end(std::string(called.at("result").at("execution_id").as_string()));
  EXPECT_EQ(status.at("state"), "completed") << bj::serialize(status);

  const bj::value undone = gate.ask("graph.execute", bj::object{{"graph_id", "undo"}});
  const bj::value failed =
      gate.await_run_end(std::string(undone.at("result").at("execution_id").as_string()));
  EXPECT_EQ(failed.at("state"), "failed") << bj::serialize(failed);

  const std::vector<std::string> lines = log_through(gate, "own done");
  const auto logged = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("✅ Capability call via neural-api: zz.op → success"));
  // The server answers it as the capability call it is for a method of no route of its own:
  // an answer, whatever it says, is what shows that the request reached the server.
  EXPECT_TRUE(logged("Rollback: capability.unregister error for reg: ") ||
              logged("Rollback: capability.unregister completed for reg"));
  EXPECT_FALSE(logged("Rollback: capability.unregister failed"));
  EXPECT_FALSE(logged("this gate's own socket"));
}

TEST(GraphExecutionE2e, ANodeTargetThatIsNotPlainReachesNoSocket) {
  TempDir dir;
  const fs::path graphs = dir.path() / "graphs";
  fs::create_directories(graphs);
  std::ofstream(graphs / "g.toml")
      << "[graph]\nid = \"g\"\n[[nodes]]\nid = \"call\"\nnode_type = \"rpc_call\"\n"
         "[nodes.config]\ntarget = \"../outside/quux\"\n"
         "method = \"health.check\"\n";
  // Where the target would lead from the socket directory: something answers there.
  fs::create_directories(dir.path() / "outside");
  const std::string record = (dir.path() / "outside" / "record.jsonl").string();
  ChildProcess outside = start_standin("vimble", (dir.path() / "outside" / "quux-f1.sock").string(),
                                       std::nullopt, {"--record", record});
  PrivateServer gate(
      dir.path(),
      {.family_id = "f1", .log_filter = "warn", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});

  const bj::value reply = gate.ask("graph.execute", bj::object{{"graph_id", "g"}});
  const std::string execution_id(reply.at("result").at("execution_id").as_string());
  const bj::value status = gate.await_run_end(execution_id);
  EXPECT_EQ(status.at("state"), "failed") << bj::serialize(status);
  EXPECT_EQ(status.at("failed_nodes"), (bj::array{"call"}));
  EXPECT_TRUE(gate.await_log_line("Invalid target \"../outside/quux\": not a plain name"));
  // A request is recorded before it is answered, and the run is over.
  EXPECT_FALSE(fs::exists(record) && fs::file_size(record) > 0);
}

}  // namespace
}  // namespace halvex::test_support
