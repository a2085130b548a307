// The real `halvex deploy` as a user runs it: a dry run that shows the plan, the integrity gate's
// refusals, the reader each document shape goes to, a missing file, no server to hand the graph
// to, and a running `halvex neural-api` that runs the file it is named.

#include "e2e/run_halvex.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built halvex binary with its deploy command in a temporary directory and judges it by
// its exit code and by the text in its joined output streams. The fixture writes the graph files
// and gives the child an environment that points into that directory. The earlier tests need no
// server, while the last two put one behind a Unix socket: first the real neural-api, then a
// Python script that records the request. Both wait for the socket before they run deploy. In this
// graph "seal" stands before "sign", which it depends on, so a plan in file order would be wrong.
constexpr std::string_view kSignAndSeal = R"([graph]
id = "g"

[graph.metadata]
content_hash = "0000000000000000000000000000000000000000000000000000000000000000"

[[graph.nodes]]
id = "seal"
name = "Seal"
capability = "crypto.seal"
depends_on = ["sign"]
operation_dependencies = ["crypto.sign"]

[[graph.nodes]]
id = "sign"
name = "Sign"
capability = "crypto.sign"
)";

// GoogleTest builds a new fixture for each test, so no graph file or socket carries over from one
// test to the next.
class DeployE2e : public ::testing::Test {
 protected:
  // The directory named by HALVEX_SOCKET_DIR must exist before a server can bind a socket in it.
  DeployE2e() { fs::create_directories(dir_.path() / "run"); }

  // Replaces a file of the same name, which lets a test change g.toml between runs. Binary mode
  // keeps the bytes as given, and the stream closes before the return, so a child process sees the
  // full text.
  fs::path write(const std::string& name, std::string_view text) const {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // HOME and the XDG directories all lie under the temporary directory, so the run does not depend
  // on the user's own settings. A family of nullopt is how the server tests ask for no configured
  // family.
  EnvChanges env(std::optional<std::string> family = "f1") const {
    return {{"HALVEX_SOCKET_DIR", (dir_.path() / "run").string()},
            {"XDG_RUNTIME_DIR", dir_.path().string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_STATE_HOME", (dir_.path() / "state").string()},
            {"HOME", dir_.path().string()},
            {"NO_COLOR", "1"},
            {"FAMILY_ID", std::move(family)},
            {"HALVEX_FAMILY_ID", std::nullopt},
            {"NEURAL_API_SOCKET", std::nullopt},
            {"HALVEX_TRUSTED_GRAPH_SIGNERS", std::nullopt},
            {"SPDLOG_LEVEL", std::nullopt}};
  }

  // Runs halvex in the test's directory, so that relative graph paths name its files.
  CompletedRun deploy(std::vector<std::string> args, std::optional<std::string> family = "f1",
                      const EnvChanges& more = {}) const {
    // Both inserts go to the front, so they run in reverse: {"--dry-run", "g.toml"} ends as
    // halvex, deploy, --dry-run, g.toml.
    args.insert(args.begin(), "deploy");
    args.insert(args.begin(), built_executable("halvex").value().string());
    SpawnOptions options;
    options.env = env(std::move(family));
    // The caller's changes follow the defaults, so a name may be in the list twice: SPDLOG_LEVEL
    // first as nullopt, then as "debug".
    options.env.insert(options.env.end(), more.begin(), more.end());
    options.working_directory = dir_.path();
    return ChildProcess::run_to_completion(std::move(args), std::move(options), 60s).value();
  }

  // Servers are locals of the test bodies and so are destroyed before this member, which keeps
  // their directory object alive until they are gone.
  TempDir dir_;
};

// The text a run wrote, both streams together.
std::string output_of(const CompletedRun& run) { return run.out + run.err; }

// The graph with its stored hash taken out, so that it loads.
std::string without_hash(std::string_view text) {
  // The line must match the constant exactly. If it were not found, erase would get npos and
  // throw, so a changed constant stops the test instead of letting a graph with its hash through.
  // The emptied metadata table stays in the text.
  std::string copy(text);
  const std::string line = "content_hash = \"" + std::string(64, '0') + "\"\n";
  copy.erase(copy.find(line), line.size());
  return copy;
}

// The one consumed capability is crypto.sign, listed in the operation_dependencies of "seal" and
// offered by "sign".
TEST_F(DeployE2e, DryRunShowsThePlanInDependencyOrder) {
  write("g.toml", without_hash(kSignAndSeal));
  const CompletedRun run = deploy({"--dry-run", "g.toml"});
  const std::string out = output_of(run);
  EXPECT_EQ(run.status.code, 0) << out;
  for (const char* line :
       {"🚀 halvex Deploy Mode", "Graph: g.toml", "🧪 Dry run mode - showing what would happen",
        "✅ Graph loaded and validated: g (2 nodes)",
        "✅ All 1 consumed capabilities satisfied within graph", "Would execute 2 nodes:"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Positions in the output stand for the order of the plan. Both must be found before they are
  // compared: npos is the largest value, so a missing "seal" line would otherwise pass as coming
  // after "sign".
  const auto sign = out.find("  • Node 'sign' (capability: crypto.sign)");
  const auto seal = out.find("  • Node 'seal' (capability: crypto.seal)");
  ASSERT_NE(sign, std::string::npos) << out;
  ASSERT_NE(seal, std::string::npos) << out;
  EXPECT_LT(sign, seal);
  // The line that names the server's socket in a real deployment starts with this sign.
  EXPECT_EQ(out.find("📡"), std::string::npos) << "a dry run looks for no server";
}

// The same graph is run with LF line ends, with CRLF line ends and with the check skipped; a
// second graph is then refused for its tier.
TEST_F(DeployE2e, TheIntegrityGateIsFinal) {
  write("g.toml", kSignAndSeal);
  const CompletedRun refused = deploy({"--dry-run", "g.toml"});
  EXPECT_EQ(refused.status.code, 1);
  const std::string prefix = "Integrity error: content hash mismatch in g.toml: expected " +
                             std::string(64, '0') + ", computed ";
  const std::string out = output_of(refused);
  const auto at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  // The computed hash is cut out of the message, as many characters as the stored one has, so that
  // the next run can be held against it.
  const std::string computed = out.substr(at + prefix.size(), 64);

  // Line ends do not change the hash.
  std::string crlf;
  // Turns each "\n" into "\r\n". The run must then report the very same computed hash, not merely
  // another mismatch.
  for (const char c : kSignAndSeal) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  write("g.toml", crlf);
  EXPECT_NE(output_of(deploy({"--dry-run", "g.toml"})).find(prefix + computed), std::string::npos);

  // Puts the LF text back, so that the flag is the only difference from the first, refused run.
  write("g.toml", kSignAndSeal);
  const CompletedRun skipped = deploy({"--dry-run", "--skip-signature-check", "g.toml"});
  EXPECT_EQ(skipped.status.code, 0) << output_of(skipped);
  EXPECT_NE(
      output_of(skipped).find("⚠️  Signature verification skipped (--skip-signature-check)"),
      std::string::npos);

  // This graph stores no content hash, so the refusal comes from its genetics_tier. Giving both
  // modes at once does not get past it.
  write("n.toml",
        "[graph]\nid = \"n\"\n[graph.metadata]\ngenetics_tier = \"nuclear\"\n"
        "[[graph.nodes]]\nid = \"a\"\nname = \"A\"\ncapability = \"crypto.sign\"\n");
  const CompletedRun nuclear = deploy({"--validate-only", "--dry-run", "n.toml"});
  EXPECT_EQ(nuclear.status.code, 1);
  EXPECT_NE(output_of(nuclear).find("Integrity error: graph requires genetics_tier Some(Nuclear) "
                                    "but is unsigned or has invalid signature"),
            std::string::npos)
      << output_of(nuclear);
}

// The first document keeps its nodes in a top-level [[nodes]] table with a capabilities list,
// unlike the [[graph.nodes]] form with a single capability used elsewhere.
TEST_F(DeployE2e, EachDocumentShapeFindsItsReader) {
  write("neural.toml",
        "[graph]\nid = \"neural\"\n[[nodes]]\nid = \"sign\"\n"
        "capabilities = [\"crypto.sign\", \"crypto.verify\"]\n[[nodes]]\nid = \"idle\"\n");
  const CompletedRun neural = deploy({"--dry-run", "neural.toml"});
  EXPECT_EQ(neural.status.code, 0) << output_of(neural);
  // Of the two capabilities of "sign" the plan shows the first. "idle" has none, and the
  // placeholder brings its own parentheses inside those of the line.
  for (const char* line : {"✅ Graph loaded and validated: neural (2 nodes)",
                           "  • Node 'sign' (capability: crypto.sign)",
                           "  • Node 'idle' (capability: (no capability))"}) {
    EXPECT_NE(output_of(neural).find(line), std::string::npos) << line;
  }

  // With no id in the graph, the id comes from the file name and not from the name field: "web
  // tier.toml" gives "web-tier", with the space turned into a hyphen. A graph without nodes still
  // validates.
  write("web tier.toml", "[graph]\nname = \"web\"\n");
  const CompletedRun derived = deploy({"--validate-only", "web tier.toml"});
  EXPECT_EQ(derived.status.code, 0) << output_of(derived);
  EXPECT_NE(output_of(derived).find("✅ Graph loaded and validated: web-tier (0 nodes)"),
            std::string::npos)
      << output_of(derived);
  EXPECT_NE(output_of(derived).find("✅ Graph validation complete!"), std::string::npos);

  const CompletedRun missing = deploy({"x.toml"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_NE(output_of(missing).find("Graph file not found: x.toml"), std::string::npos);
}

// A document in the deployment form that its loader refuses is refused, whichever of the two
// modes that never run it asks; only a document of another form goes on to the neural reader.
TEST_F(DeployE2e, TheDeploymentLoadersRefusalIsFinal) {
  // The depends_on text is pasted between the brackets as it is, so callers supply the TOML
  // quotes: "\"a\"" gives ["a"], and an empty string gives an empty list.
  const auto node = [](const std::string& id, const std::string& depends_on) {
    return "[[graph.nodes]]\nid = \"" + id + "\"\nname = \"N\"\ncapability = \"crypto.sign\"\n" +
           "depends_on = [" + depends_on + "]\n";
  };
  struct Case {
    std::string what;
    std::string nodes;
    std::string refusal;
  };
  // Each document breaks one rule, and the whole message is expected. The index in
  // `graph.nodes.0.id` counts from zero, so it names the first node.
  const std::vector<Case> cases = {
      {"a node that depends on itself", node("a", "\"a\""),
       "Error: Cyclic dependency: Dependency cycle detected involving node 'a'"},
      {"a dependency on no node", node("a", "\"ghost\""),
       "Error: Validation error: Node 'a' depends on non-existent node 'ghost'"},
      {"a repeated id", node("a", "") + node("a", ""),
       "Error: Validation error: Duplicate node ID: a"},
      {"an id with a dot", node("fetch.data", ""),
       "Error: Parse error: Failed to parse broken.toml as graph: Node ID must be alphanumeric "
       "with hyphens/underscores: fetch.data for key `graph.nodes.0.id`"},
  };
  for (const Case& c : cases) {
    write("broken.toml", "[graph]\nid = \"broken\"\n\n" + c.nodes);
    for (const char* mode : {"--validate-only", "--dry-run"}) {
      const CompletedRun run = deploy({mode, "broken.toml"});
      const std::string out = output_of(run);
      EXPECT_EQ(run.status.code, 1) << c.what << " " << mode << "\n" << out;
      EXPECT_NE(out.find(c.refusal), std::string::npos) << c.what << " " << mode << "\n" << out;
      // Both success lines, "Graph loaded and validated" and "Graph validation complete!", start
      // this way, so one search rules out the two.
      EXPECT_EQ(out.find("✅ Graph"), std::string::npos) << c.what << " " << mode << "\n" << out;
    }
  }

  // The same node builder with sound input is accepted, which shows that the refusals above come
  // from the broken part of each document.
  write("good.toml", "[graph]\nid = \"good\"\n\n" + node("a", "") + node("b", "\"a\""));
  const CompletedRun good = deploy({"--validate-only", "good.toml"});
  EXPECT_EQ(good.status.code, 0) << output_of(good);
  EXPECT_NE(output_of(good).find("✅ Graph loaded and validated: good (2 nodes)"), std::string::npos)
      << output_of(good);
  EXPECT_NE(output_of(good).find("✅ Graph validation complete!"), std::string::npos);
}

// Goes through four stages in order: deploy with no server, deploy to a running one, follow the
// execution to its end, and send the server paths it must refuse.
TEST_F(DeployE2e, HandsTheGraphToTheRunningServer) {
  write("g.toml", without_hash(kSignAndSeal));
  // Has to run before the server is spawned, while the run directory holds no socket. The family
  // in the expected message is the default argument of deploy().
  const CompletedRun alone = deploy({"g.toml"});
  EXPECT_EQ(alone.status.code, 1);
  for (const char* line : {"⚠️  No running neural-api found", "   Start it: halvex neural-api",
                           "Cannot deploy: neural-api socket not found (checked family 'f1')"}) {
    EXPECT_NE(output_of(alone).find(line), std::string::npos) << line << "\n" << output_of(alone);
  }

  // A gate of no configured family (so no zrqn handshake is required on either side); the
  // server's own graphs live apart from the one deployed, and its log stays quiet.
  SpawnOptions options;
  options.env = env(std::nullopt);
  options.env.emplace_back("SPDLOG_LEVEL", "off");
  fs::create_directories(dir_.path() / "graphs");
  ChildProcess server =
      ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api",
                           "--graphs-dir", (dir_.path() / "graphs").string()},
                          std::move(options))
          .value();
  // The server has no family, so its socket carries "default" in its name.
  const fs::path socket = dir_.path() / "run" / "neural-api-default.sock";
  ASSERT_TRUE(wait_for_unix_socket(socket.string(), deadline_in(60s)));
  // The socket exists before the server accepts on it; its first answer says it is up.
  auto probe = LineClient::connect_unix(socket.string());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->call("health", boost::json::object(), 60s));
  // The graph lies outside the server's graphs directory; the server runs the file it is named.
  write("outside.toml",
        "[graph]\nid = \"outside\"\n\n[[graph.nodes]]\nid = \"idle\"\nname = \"Idle\"\n");
  // The family is nullopt here as well, to match the server, and the relative path is resolved
  // from the test's directory.
  const CompletedRun handed = deploy({"outside.toml"}, std::nullopt, {{"SPDLOG_LEVEL", "debug"}});
  const std::string out = output_of(handed);
  EXPECT_NE(out.find("📡 Connecting to neural-api at " + socket.string()), std::string::npos) << out;
  EXPECT_EQ(handed.status.code, 0) << out;
  EXPECT_NE(out.find("✅ Deployment submitted: outside"), std::string::npos) << out;
  const std::string response_mark = "   Response: ";
  const auto response_at = out.find(response_mark);
  ASSERT_NE(response_at, std::string::npos) << out;
  // Takes the text from the end of the mark to the end of its line. With the 13-character mark at
  // 100 and the newline at 160, it starts at 113 and is 160 - 100 - 13 = 47 characters long.
  const std::string response_line =
      out.substr(response_at + response_mark.size(),
                 out.find('\n', response_at) - response_at - response_mark.size());
  const boost::json::value response = boost::json::parse(response_line);
  EXPECT_EQ(response.at("graph_id"), "outside");
  const boost::json::value execution_id = response.at("execution_id");

  // The run goes to its end: its one node has nothing to call.
  std::string state = "running";
  boost::json::value status;
  const auto until = deadline_in(60s);
  // Asks again every 50 ms until the state is no longer "running". If 60 seconds pass first, the
  // loop ends with "running" still in state, and the check below fails and prints the last status.
  while (state == "running" && std::chrono::steady_clock::now() < until) {
    auto client = LineClient::connect_unix(socket.string());
    ASSERT_TRUE(client);
    auto answer = client->call("graph.status", boost::json::object{{"execution_id", execution_id}});
    ASSERT_TRUE(answer);
    status = answer->at("result");
    state = std::string(status.at("state").as_string());
    if (state == "running") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state, "completed") << boost::json::serialize(status);
  EXPECT_EQ(status.at("completed_nodes"), (boost::json::array{"idle"}));

  // A named file the server cannot read as a graph file is refused at once.
  const fs::path fifo = dir_.path() / "fifo.toml";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A server
  // that simply opened the path would hang, and the 60s limit on the call below would catch it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Refusal {
    std::string path;
    std::string message;
  };
  // The file outside.toml exists and deploy took that relative name above, but a request sent
  // straight to the server must carry an absolute path.
  const std::vector<Refusal> refusals = {
      {fifo.string(), "Internal error: Failed to load graph from: " + fifo.string()},
      {dir_.path().string(), "Internal error: Failed to load graph from: " + dir_.path().string()},
      {"outside.toml", "Internal error: graph_path must be an absolute path"},
  };
  for (const Refusal& refusal : refusals) {
    auto client = LineClient::connect_unix(socket.string());
    ASSERT_TRUE(client);
    auto answer = client->call(
        "graph.execute", boost::json::object{{"graph_id", "g"}, {"graph_path", refusal.path}}, 60s);
    ASSERT_TRUE(answer) << refusal.path;
    // Checked first so that an answer without an error is printed in full; at("error") would only
    // throw.
    ASSERT_TRUE(answer->as_object().contains("error")) << boost::json::serialize(*answer);
    EXPECT_EQ(answer->at("error").at("message"), boost::json::value(refusal.message))
        << refusal.path;
  }
}

// A stand-in Neural API that answers one graph.execute, writing down the request it got. The
// gate has no configured family, so the request comes as plain JSON-RPC.
constexpr std::string_view kOneAnswerServer = R"(
import json, os, socket, sys
path, record = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path + ".tmp")
server.listen(1)
os.rename(path + ".tmp", path)
while True:  # a probe that connects and hangs up is passed over
    connection, _ = server.accept()
    line = connection.makefile("rb").readline()
    if line:
        break
    connection.close()
open(record, "wb").write(line)
request = json.loads(line)
answer = {"jsonrpc": "2.0", "id": request["id"],
          "result": {"status": "running", "session_id": "s-1", "nodes": 2}}
connection.sendall(json.dumps(answer).encode() + b"\n")
connection.close()
)";

// Here the request itself is under test: a script stands in for the server, keeps the line it
// receives and sends a fixed answer, whose values must show up in the output.
TEST_F(DeployE2e, SendsTheGraphByIdAndPathAndReportsTheAnswer) {
  write("g.toml", without_hash(kSignAndSeal));
  // The path sub/../g.toml passes through "sub", so that directory must exist for the file to be
  // found.
  fs::create_directories(dir_.path() / "sub");
  const fs::path socket = dir_.path() / "run" / "stand-in.sock";
  const fs::path record = dir_.path() / "request.json";
  // With -c, Python puts "-c" in sys.argv[0], so the socket path and the record path arrive as
  // arguments 1 and 2.
  ChildProcess server =
      ChildProcess::spawn({"/usr/bin/env", "python3", "-c", std::string(kOneAnswerServer),
                           socket.string(), record.string()},
                          SpawnOptions{})
          .value();
  // The script listens under a temporary name and only then renames the socket, so once this path
  // exists it takes connections and no health call is needed. A connection that sends nothing does
  // not use up its one answer.
  ASSERT_TRUE(wait_for_unix_socket(socket.string(), deadline_in(60s)));

  std::vector<std::string> args{built_executable("halvex").value().string(), "deploy",
                                "sub/../g.toml"};
  SpawnOptions options;
  options.env = env(std::nullopt);
  options.env.emplace_back("NEURAL_API_SOCKET", socket.string());
  options.working_directory = dir_.path();
  const CompletedRun run =
      ChildProcess::run_to_completion(std::move(args), std::move(options), 60s).value();
  const std::string out = output_of(run);
  EXPECT_EQ(run.status.code, 0) << out;
  for (const char* line : {"✅ Deployment submitted: g", "   Status: running", "   Session: s-1"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  // The script writes the record before it sends its answer, so a run that has reported the answer
  // leaves the request ready to read.
  std::ifstream in(record);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parsed = boost::json::parse(request).as_object();
  EXPECT_EQ(parsed.at("method"), "graph.execute");
  // Whole objects are compared, so a further parameter would fail. The expected path is canonical,
  // with "sub/.." and any symbolic links resolved. The outer parentheses keep the commas inside
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(parsed.at("params"),
            (boost::json::object{{"graph_id", "g"},
                                 {"graph_path", fs::canonical(dir_.path() / "g.toml").string()}}));
}

}  // namespace
}  // namespace halvex::test_support
