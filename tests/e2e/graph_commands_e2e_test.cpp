// The real executable's `cli`, `graph` and nucleus client commands as a user runs them, in a
// directory of their own that is both the working directory and the socket directory: a graph
// signed by a stand-in security vantle through a running `halvex neural-api`, checked against
// b3sum and verified, in hex or base64 as the vantle answers, and a forged signature refused; a
// graph executed and a running VEZERAR driven through a stand-in Neural API that records what it
// is asked; and the same commands with nothing running at all.

#include "e2e/run_halvex.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace graph_commands_e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The seed of the stand-in security vantle's signing key, so that the key is known before it
// signs anything.
constexpr const char* kSigningSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

constexpr const char* kGraph =
    "[graph]\nid = \"g\"\nname = \"demo\"\n\n[graph.metadata]\ndescription = \"a demo\"\n\n"
    "[[graph.nodes]]\nid = \"a\"\ncapability = \"crypto.sign\"\n";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<fs::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The text without the lines that begin with content_hash, signature or signed_by.
std::string without_signature_lines(const std::string& text) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("content_hash") || line.starts_with("signature") ||
        line.starts_with("signed_by")) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

bool has(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

class GraphCommandsE2e : public ::testing::Test {
 protected:
  GraphCommandsE2e() {
    // The server's graphs live apart: the working directory has no graphs directory.
    fs::create_directories(dir_.path() / "xdg");
    fs::create_directories(dir_.path() / "home" / "graphs");
  }

  EnvChanges env() const {
    return {{"HALVEX_SOCKET_DIR", dir_.path().string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "xdg").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "home" / "config").string()},
            {"XDG_DATA_HOME", (dir_.path() / "home" / "data").string()},
            {"XDG_STATE_HOME", (dir_.path() / "home" / "state").string()},
            {"HOME", (dir_.path() / "home").string()},
            {"FAMILY_ID", "f1"},
            {"HALVEX_FAMILY_ID", std::nullopt},
            {"NEURAL_API_SOCKET", std::nullopt},
            {"HALVEX_TRUSTED_GRAPH_SIGNERS", std::nullopt},
            {"HALVEX_ZRQN_ENFORCE", std::nullopt},
            {"HALVEX_INSECURE", std::nullopt},
            {"HALVEX_SECURITY_SOCKET", std::nullopt},
            {"SECURITY_PROVIDER_SOCKET", std::nullopt},
            {"HALVEX_MODE", std::nullopt},
            {"NO_COLOR", "1"},
            {"SPDLOG_LEVEL", std::nullopt}};
  }

  // Runs halvex in the test's directory with `more` environment changes; both streams together
  // in `out`.
  CompletedRun halvex(std::vector<std::string> args, const EnvChanges& more = {}) const {
    args.insert(args.begin(), built_executable("halvex").value().string());
    SpawnOptions options;
    options.env = env();
    options.env.insert(options.env.end(), more.begin(), more.end());
    options.working_directory = dir_.path();
    CompletedRun run =
        ChildProcess::run_to_completion(std::move(args), std::move(options), 60s).value();
    run.out += run.err;
    return run;
  }

  // The stand-in security vantle of the family, signing with the fixed key in `encoding`, or
  // answering as `script` says.
  ChildProcess start_ferrox(const std::string& encoding = "hex",
                            const std::optional<bj::value>& script = std::nullopt) const {
    return start_standin("ferrox", dir_.file("ferrox-f1.sock"), script,
                         {"--signature-encoding", encoding, "--family-id", "f1"},
                         {{"STANDIN_IONIC_SEED", kSigningSeed}});
  }

  // A `halvex neural-api` of the family, serving once its socket is there. The discovery
  // provider it waits for beside the security vantle may go once it serves.
  ChildProcess start_server() const {
    ChildProcess lyrion = start_standin("lyrion", dir_.file("lyrion-f1.sock"));
    SpawnOptions options;
    options.env = env();
    options.env.emplace_back("SPDLOG_LEVEL", "off");
    options.working_directory = dir_.path();
    ChildProcess server =
        ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api",
                             "--family-id", "f1", "--graphs-dir", dir_.file("home/graphs")},
                            std::move(options))
            .value();
    EXPECT_TRUE(wait_for_unix_socket(neural_api_socket(), deadline_in(60s), &server));
    return server;
  }

  // The stand-in security vantle's public key, as it tells it.
  std::string ferrox_public_key() const {
    auto client = LineClient::connect_unix(dir_.file("ferrox-f1.sock"));
    EXPECT_TRUE(client);
    const auto answer = client->call("crypto.derive_public_key", bj::object{{"purpose", "x"}});
    EXPECT_TRUE(answer);
    return std::string(answer->at("result").at("public_key").as_string());
  }

  std::string neural_api_socket() const { return dir_.file("neural-api-f1.sock"); }

  TempDir dir_;
};

TEST_F(GraphCommandsE2e, SignedThroughTheNeuralApiAndVerifiedLocally) {
  ChildProcess ferrox = start_ferrox();
  // A server of a family waits for its discovery provider beside the security vantle before it
  // serves; once it serves, the provider may go.
  ChildProcess lyrion = start_standin("lyrion", dir_.file("lyrion-f1.sock"));
  SpawnOptions options;
  options.env = env();
  options.env.emplace_back("SPDLOG_LEVEL", "off");
  options.working_directory = dir_.path();
  ChildProcess server =
      ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api", "--family-id",
                           "f1", "--graphs-dir", dir_.file("home/graphs")},
                          std::move(options))
          .value();
  ASSERT_TRUE(wait_for_unix_socket(neural_api_socket(), deadline_in(60s), &server));

  const fs::path graph = dir_.path() / "g.toml";
  std::ofstream(graph) << kGraph;
  const CompletedRun signing = halvex({"graph", "sign", "g.toml"});
  ASSERT_EQ(signing.status.code, 0) << signing.out;
  EXPECT_TRUE(has(signing.out, "Graph signed: g.toml")) << signing.out;

  // The hash is BLAKE3 of the file without its signature lines, as b3sum computes it.
  const std::string signed_text = file_text(graph);
  EXPECT_EQ(without_signature_lines(signed_text), kGraph);
  const auto b3sum = program_on_path("b3sum");
  if (b3sum) {
    std::ofstream(dir_.path() / "stripped") << without_signature_lines(signed_text);
    const CompletedRun digest = ChildProcess::run_to_completion(
                                    {b3sum->string(), "--no-names", dir_.file("stripped")}, {}, 30s)
                                    .value();
    const std::string hash = digest.out.substr(0, 64);
    EXPECT_TRUE(has(signing.out, "  content_hash: " + hash + "\n")) << hash << "\n" << signing.out;
    EXPECT_TRUE(
        has(signed_text, "[graph.metadata]\ncontent_hash = \"" + hash + "\"\nsignature = \""))
        << signed_text;
  }

  const std::string key = ferrox_public_key();
  EXPECT_TRUE(has(signed_text, "\nsigned_by = \"" + key + "\"\ndescription")) << signed_text;
  const EnvChanges trusted = {{"HALVEX_TRUSTED_GRAPH_SIGNERS", key}};
  const CompletedRun verified = halvex({"graph", "verify", "g.toml"}, trusted);
  EXPECT_EQ(verified.status.code, 0) << verified.out;
  for (const char* line : {"  Hash: MATCH", "  Signature: VALID", "Graph integrity OK"}) {
    EXPECT_TRUE(has(verified.out, line)) << line << "\n" << verified.out;
  }

  const CompletedRun untrusted = halvex({"graph", "verify", "g.toml"});
  EXPECT_EQ(untrusted.status.code, 1) << untrusted.out;
  EXPECT_TRUE(has(untrusted.out, "  Signature: INVALID")) << untrusted.out;
  EXPECT_TRUE(has(untrusted.err, "Error: Signature verification failed")) << untrusted.err;

  std::string edited = signed_text;
  edited.replace(edited.find("a demo"), 6, "b demo");
  std::ofstream(graph, std::ios::trunc) << edited;
  const CompletedRun mismatch = halvex({"graph", "verify", "g.toml"}, trusted);
  EXPECT_EQ(mismatch.status.code, 1) << mismatch.out;
  EXPECT_TRUE(has(mismatch.out, "  Hash: MISMATCH")) << mismatch.out;
  EXPECT_TRUE(has(mismatch.err, "Error: Content hash mismatch")) << mismatch.err;

  // Signing again replaces the block, and the edited graph verifies.
  const CompletedRun again = halvex({"graph", "sign", "g.toml"});
  ASSERT_EQ(again.status.code, 0) << again.out;
  const std::string resigned = file_text(graph);
  EXPECT_EQ(without_signature_lines(resigned), without_signature_lines(edited));
  EXPECT_EQ(resigned.find("content_hash"), resigned.rfind("content_hash")) << resigned;
  EXPECT_EQ(halvex({"graph", "verify", "g.toml"}, trusted).status.code, 0);

  // A deployment reaches the server of a family over the secure channel that server demands; the
  // server holds no graph "g" in its own directories and runs the signed file it is named.
  const CompletedRun deployed = halvex({"deploy", "g.toml"}, trusted);
  EXPECT_EQ(deployed.status.code, 0) << deployed.out;
  EXPECT_TRUE(has(deployed.out, "✅ Deployment submitted: g")) << deployed.out;

  // The machine's report sees the security vantle's socket (never the Neural API's) and the
  // seed, and asks for a graphs directory when there is none.
  lyrion.send_signal(SIGTERM);
  ASSERT_TRUE(lyrion.wait_for_exit(20s));
  std::ofstream(dir_.path() / ".family.seed") << "seed";
  const CompletedRun report = halvex({"cli"});
  EXPECT_EQ(report.status.code, 0) << report.out;
  for (const char* line :
       {"🧠 halvex CLI Mode\n", "  ✅ Active vantles: 1\n", "  ✅ Family seed: present\n",
        "  halvex --help - View available commands\n",
        "  halvex discover - Discover running vantles\n", "  halvex doctor - Check system health\n",
        "  halvex deploy <graph.toml> - Deploy a graph\n",
        "  halvex neural-api - Start Neural API server\n",
        "  halvex verify-lineage <path> - Verify genetic lineage\n",
        "💡 Tip: Create a 'graphs/' directory with deployment TOML files\n"}) {
    EXPECT_TRUE(has(report.out, line)) << line << "\n" << report.out;
  }
}

// The security vantle's signature may come in hex or base64; the graph holds what verification
// reads either way, and a signature that does not verify under the key it came with is refused.
TEST_F(GraphCommandsE2e, WhatSigningWritesVerifiesWhicheverEncodingTheVantleAnswersIn) {
  const fs::path graph = dir_.path() / "g.toml";
  for (const std::string encoding : {"hex", "base64"}) {
    ChildProcess ferrox = start_ferrox(encoding);
    ChildProcess server = start_server();
    std::ofstream(graph, std::ios::trunc) << kGraph;
    const CompletedRun signing = halvex({"graph", "sign", "g.toml"});
    ASSERT_EQ(signing.status.code, 0) << encoding << "\n" << signing.out;
    const std::string signed_text = file_text(graph);
    const auto at = signed_text.find("\nsignature = \"");
    ASSERT_NE(at, std::string::npos) << signed_text;
    const std::string signature =
        signed_text.substr(at + 14, signed_text.find('"', at + 14) - at - 14);
    EXPECT_EQ(signature.size(), 128u) << encoding << ": " << signature;
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos)
        << encoding << ": " << signature;

    const CompletedRun verified = halvex({"graph", "verify", "g.toml"},
                                         {{"HALVEX_TRUSTED_GRAPH_SIGNERS", ferrox_public_key()}});
    EXPECT_EQ(verified.status.code, 0) << encoding << "\n" << verified.out;
    EXPECT_TRUE(has(verified.out, "  Signature: VALID")) << encoding << "\n" << verified.out;
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_for_exit(20s));
    ferrox.send_signal(SIGTERM);
    ASSERT_TRUE(ferrox.wait_for_exit(20s));
    for (const char* socket : {"neural-api-f1.sock", "ferrox-f1.sock", "lyrion-f1.sock"}) {
      fs::remove(dir_.path() / socket);
    }
  }

  // Well-formed, but no signature of this graph's hash under the key that comes with it (the
  // Neural API may ask for the signature under either name).
  const bj::value forged = {
      {"result",
       {{"signature", std::string(128, '0')},
        {"public_key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}}}};
  ChildProcess ferrox = start_ferrox(
      "hex", bj::value{{"methods", {{"crypto.sign", forged}, {"crypto.sign_ed25519", forged}}}});
  ChildProcess server = start_server();
  std::ofstream(graph, std::ios::trunc) << kGraph;
  const CompletedRun refused = halvex({"graph", "sign", "g.toml"});
  EXPECT_EQ(refused.status.code, 1) << refused.out;
  EXPECT_TRUE(has(refused.err,
                  "Error: crypto.sign signature does not verify under the public key it came "
                  "with — graph left unsigned"))
      << refused.out;
  EXPECT_FALSE(has(refused.out, "Graph signed")) << refused.out;
  EXPECT_EQ(file_text(graph), kGraph);
}

TEST_F(GraphCommandsE2e, ExecutionAndTheNucleusCommandsReachTheRunningVezerar) {
  ChildProcess ferrox = start_ferrox();
  const fs::path record = dir_.path() / "requests.jsonl";
  const auto script = bj::parse(R"({"methods":{
      "lifecycle.status":{"result":{"count":1,"healthy":1,"vantles":[{"name":"ferrox"}]}},
      "lifecycle.shutdown_all":{"result":{"stopping":true}},
      "graph.execute":{"result":{"error":"boom"}}}})");
  ChildProcess vezerar =
      start_standin("lyrion", neural_api_socket(), script,
                    {"--name", "neural-api", "--zrqn", "--record", record.string()});
  const auto recorded = [&](std::string_view method) {
    std::vector<bj::value> found;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto request = bj::parse(line);
      if (request.at("method").as_string() == method) found.push_back(request.at("params"));
    }
    return found;
  };

  const CompletedRun dry =
      halvex({"graph", "execute", "wendrake_commit", "--param", "SESSION_ID=s", "--dry-run"});
  EXPECT_EQ(dry.status.code, 0) << dry.out;
  for (const std::string& line : std::vector<std::string>{
           "Executing graph: wendrake_commit", "  socket: " + neural_api_socket(),
           "  [dry run] Would send graph.execute — not sending."}) {
    EXPECT_TRUE(has(dry.out, line)) << line << "\n" << dry.out;
  }
  EXPECT_TRUE(recorded("graph.execute").empty());

  const CompletedRun failed =
      halvex({"graph", "execute", "wendrake_commit", "--param", "SESSION_ID=s"});
  EXPECT_EQ(failed.status.code, 1) << failed.out;
  EXPECT_TRUE(has(failed.err, "Error: Graph execution failed: \"boom\"")) << failed.err;
  ASSERT_EQ(recorded("graph.execute").size(), 1u);
  EXPECT_EQ(bj::serialize(recorded("graph.execute")[0]),
            R"({"graph_id":"wendrake_commit","params":{"FAMILY_ID":"f1","SESSION_ID":"s"}})");

  const CompletedRun status = halvex({"nucleus", "status"});
  EXPECT_EQ(status.status.code, 0) << status.out;
  EXPECT_TRUE(has(status.out,
                  "NucleusStatusSummary { count: 1, healthy: 1, vantle_names: [\"ferrox\"] }\n"))
      << status.out;

  std::ofstream(dir_.path() / "s.toml")
      << "[spore]\nmode = \"tower\"\nnode_id = \"n1\"\ngraph_id = \"g1\"\n";
  const CompletedRun deployed = halvex({"nucleus", "deploy", "s.toml"});
  EXPECT_EQ(deployed.status.code, 0) << deployed.out;
  EXPECT_TRUE(has(deployed.out, "VEZERAR deploy succeeded")) << deployed.out;
  ASSERT_EQ(recorded("graph.execute").size(), 2u);
  EXPECT_EQ(bj::serialize(recorded("graph.execute")[1]),
            R"({"graph_id":"g1","params":{"family_id":"f1","mode":"tower","node_id":"n1"}})");

  std::ofstream(dir_.path() / "empty.toml")
      << "[spore]\nmode = \"\"\nnode_id = \"n1\"\ngraph_id = \"g1\"\n";
  const CompletedRun refused = halvex({"nucleus", "deploy", "empty.toml"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_TRUE(has(refused.err, "Error: Spore manifest missing mode")) << refused.err;
  EXPECT_EQ(recorded("graph.execute").size(), 2u) << "nothing sent";

  const CompletedRun stopped = halvex({"nucleus", "stop"});
  EXPECT_EQ(stopped.status.code, 0) << stopped.out;
  EXPECT_TRUE(has(stopped.out, "VEZERAR stop initiated")) << stopped.out;
  EXPECT_EQ(recorded("lifecycle.shutdown_all").size(), 1u);

  const CompletedRun unnamed = halvex({"nucleus", "undeploy"});
  EXPECT_EQ(unnamed.status.code, 1);
  EXPECT_TRUE(has(unnamed.err, "Error: Vantle name required for undeploy")) << unnamed.err;
}

TEST_F(GraphCommandsE2e, WithNothingRunningEachCommandEndsWithItsOwnAnswer) {
  const fs::path graph = dir_.path() / "g.toml";
  std::ofstream(graph) << kGraph;
  const CompletedRun signing = halvex({"graph", "sign", "g.toml"});
  EXPECT_EQ(signing.status.code, 1);
  EXPECT_TRUE(has(signing.err, "Error: Neural API socket not found — is the VEZERAR running?"))
      << signing.out;
  EXPECT_EQ(file_text(graph), kGraph);

  const CompletedRun stop = halvex({"nucleus", "stop"});
  EXPECT_EQ(stop.status.code, 1);
  EXPECT_TRUE(has(stop.err, "Error: Neural API socket not found at " + neural_api_socket()))
      << stop.err;

  const CompletedRun report = halvex({"cli"});
  EXPECT_EQ(report.status.code, 0);
  EXPECT_TRUE(has(report.out, "  ⚠️ No running vantles detected\n")) << report.out;

  const std::vector<std::vector<std::string>> commands = {
      {"cli"},
      {"graph", "sign", "none.toml"},
      {"graph", "verify", "g.toml"},
      {"graph", "execute", "x", "--dry-run"},
      {"nucleus", "stop"},
      {"nucleus", "status", "--socket", dir_.file("none.sock")},
      {"nucleus", "deploy", "none.toml"},
      {"nucleus", "undeploy", "--vantle", "lyrion"},
      {"nucleus", "ingest", "none", "--dry-run"},
      {"nucleus", "emit", "s1", "--socket", dir_.file("none.sock")},
      {"nucleus", "attach", "none.toml"},
      {"enroll", "--family-id", "f1", "--node-id", "n1"},
      {"verify-lineage", "none"},
      {"wendrake", "branch", "--session-id", "s", "--branch-name", "b", "--agent-did", "d", "-n"},
      {"genome", "list", "."},
      {"deploy", "none.toml"},
      {"continuous", "none.toml"},
  };
  for (const auto& args : commands) {
    const CompletedRun run = halvex(args);
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    EXPECT_FALSE(has(run.out + run.err, "is not available in this build of halvex yet"))
        << line << run.out << run.err;
  }
}

}  // namespace
}  // namespace graph_commands_e2e
}  // namespace halvex::test_support
