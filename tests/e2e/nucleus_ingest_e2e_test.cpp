// `halvex nucleus emit` and `halvex nucleus ingest` end to end: the real executable, run in a
// directory of the test's own, against a stand-in playing a VEZERAR's Neural API (scripted
// "signal.dispatch" and "graph.status", every connection and request recorded), with b3sum as the
// independent judge of the checksums an emit writes.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A dispatch that starts execution x1, which runs once and then completes with content.
constexpr const char* kEmitScript = R"({"methods": {
  "signal.dispatch": {"result": {"execution_id": "x1"}},
  "graph.status": {"sequence": [
    {"result": {"state": "running"}},
    {"result": {"state": "completed", "nodes": {"retrieve_content": {"result": {"k": 1}}}}}]}}})";

class NucleusIngestE2e : public ::testing::Test {
 protected:
  void start_vezerar(const std::string& script, const std::vector<std::string>& more_args = {}) {
    vezerar_.reset();
    fs::remove(socket_);
    std::vector<std::string> args = {"--name", "neural-api", "--record", record_,
                                     "--record-connections"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    vezerar_.emplace(start_standin("lyrion", socket_, bj::parse(script), args));
  }

  // Runs halvex with `args` in the test's directory, the socket given unless `with_socket` is
  // false, nothing of the caller's environment deciding the family or the secure channel.
  CompletedRun halvex(std::vector<std::string> args, bool with_socket = true,
                      const EnvChanges& more_env = {}) const {
    if (with_socket) args.insert(args.end(), {"--socket", socket_});
    args.insert(args.begin(), built_executable("halvex").value().string());
    SpawnOptions options;
    options.working_directory = dir_.path();
    options.env = {{"HALVEX_SOCKET_DIR", dir_.file("sockets")},
                   {"FAMILY_ID", std::nullopt},
                   {"HALVEX_FAMILY_ID", std::nullopt},
                   {"HALVEX_ZRQN_ENFORCE", std::nullopt},
                   {"NO_COLOR", "1"},
                   {"RUST_LOG", std::nullopt},
                   {"SPDLOG_LEVEL", std::nullopt}};
    options.env.insert(options.env.end(), more_env.begin(), more_env.end());
    return ChildProcess::run_to_completion(std::move(args), std::move(options), 60s).value();
  }

  CompletedRun emit() const {
    return halvex({"nucleus", "emit", "s1", "-o", "out", "--family-id", "f1"});
  }

  // The lines of the stand-in's record, once it holds at least `count`.
  std::vector<std::string> record(std::size_t count = 0) const {
    return standin_record(record_, count);
  }

  std::string read(const fs::path& relative) const {
    std::ifstream in(dir_.path() / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  std::string socket_ = dir_.file("na.sock");
  std::string record_ = dir_.file("requests.jsonl");
  fs::path spore_ = dir_.path() / "out" / "spore_s1";
  std::optional<ChildProcess> vezerar_;
};

std::string run_text(const CompletedRun& run) {
  return "code " + std::to_string(run.status.code) + "\n" + run.out + run.err;
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(NucleusIngestE2e, EmitWritesAPseudoSporeThatB3sumAndTheLoaderAccept) {
  start_vezerar(kEmitScript);
  const auto emitted = emit();
  ASSERT_TRUE(emitted.status.success()) << run_text(emitted);
  EXPECT_NE(emitted.out.find("VEZERAR emit dispatched (execution_id: x1)"), std::string::npos)
      << emitted.out;

  EXPECT_EQ(read("out/spore_s1/emit_manifest.json"), "{\n  \"execution_id\": \"x1\"\n}");
  const auto receipt = text_lines(read("out/spore_s1/receipts/nucleus_emit.toml"));
  ASSERT_EQ(receipt.size(), 9u) << read("out/spore_s1/receipts/nucleus_emit.toml");
  EXPECT_EQ(receipt[4], "execution_id = \"x1\"");
  EXPECT_EQ(read("out/spore_s1/data/content.json"), "{\n  \"k\": 1\n}");

  // The dispatch is the process's first request; each poll asks about x1 with the next id.
  const auto requests = record(9);
  ASSERT_GE(requests.size(), 9u);
  EXPECT_EQ(requests[1],
            R"({"jsonrpc":"2.0","method":"signal.dispatch","params":{"params":{"family_id":"f1",)"
            R"("spore_id":"s1"},"signal":"nest.emit_spore"},"id":1})");
  EXPECT_EQ(requests[4],
            R"({"jsonrpc":"2.0","method":"graph.status","params":{"execution_id":"x1"},"id":2})");
  EXPECT_EQ(requests[7],
            R"({"jsonrpc":"2.0","method":"graph.status","params":{"execution_id":"x1"},"id":3})");

  SpawnOptions inside;
  inside.working_directory = spore_;
  const auto checked = ChildProcess::run_to_completion(
      {"/bin/sh", "-c", "b3sum --check receipts/checksums.blake3"}, inside, 30s);
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->status.success()) << checked->out << checked->err;
  EXPECT_EQ(checked->out,
            "data/content.json: OK\nprovenance/ferment_transcript.json: OK\n"
            "receipts/environment.toml: OK\n");

  const auto dry = halvex({"nucleus", "ingest", "--dry-run", "out/spore_s1"}, false);
  ASSERT_TRUE(dry.status.success()) << run_text(dry);
  EXPECT_NE(dry.out.find("  envelope: s1 (3 data files)"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("\"source_dir\": \"" + spore_.string() + "\""), std::string::npos)
      << dry.out;

  // The receipts of the first emit are not listed by the second, so its own list still holds.
  const auto again = emit();
  ASSERT_TRUE(again.status.success()) << run_text(again);
  const auto reloaded = halvex({"nucleus", "ingest", "-n", "out/spore_s1"}, false);
  EXPECT_TRUE(reloaded.status.success()) << run_text(reloaded);
  EXPECT_NE(reloaded.out.find("  envelope: s1 (3 data files)"), std::string::npos) << reloaded.out;
}

TEST_F(NucleusIngestE2e, EmitWithoutAnExecutionIdWritesTheDispatchResultUnpolled) {
  // "/execution/execution_id" is there but no string, so "execution_id" is not consulted.
  start_vezerar(R"({"methods": {"signal.dispatch": {"result": {
    "execution": {"execution_id": 5}, "execution_id": "x",
    "nodes": {"retrieve_content": {"result": "c"}}}}}})");
  const auto run = emit();
  ASSERT_TRUE(run.status.success()) << run_text(run);
  EXPECT_NE(run.out.find("VEZERAR emit dispatched (execution_id: )\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(read("out/spore_s1/data/content.json"), "\"c\"");
  const auto requests = record(3);
  EXPECT_EQ(requests.size(), 3u) << "one dispatch, no poll";
}

TEST_F(NucleusIngestE2e, EmitThatCannotCompleteLeavesOnlyTheManifest) {
  struct Case {
    const char* what;
    const char* script;
    const char* error;
    bool manifest;
  };
  const Case cases[] = {
      {"failed without a reason",
       R"({"methods": {"signal.dispatch": {"result": {"execution": {"execution_id": "x1"}}},
                       "graph.status": {"result": {"state": "failed"}}}})",
       "Error: Execution x1 failed: unknown error\n", true},
      {"failed with a reason",
       R"({"methods": {"signal.dispatch": {"result": {"execution_id": "x1"}},
                       "graph.status": {"sequence": [{"result": {"state": 3}},
                           {"result": {"state": "failed", "error": "disk full"}}]}}})",
       "Error: Execution x1 failed: disk full\n", true},
      {"dispatch refused",
       R"({"methods": {"signal.dispatch": {"error": {"code": -32000, "message": "no"}}}})",
       "Error: No result in signal dispatch response\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "out");
    start_vezerar(c.script);
    const auto run = emit();
    EXPECT_EQ(run.status.code, 1) << run_text(run);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(fs::exists(spore_ / "emit_manifest.json"), c.manifest);
    EXPECT_FALSE(fs::exists(spore_ / "receipts"));
  }
}

// The spore id names a directory inside the output: one that could lead anywhere else is refused
// before the VEZERAR is asked for anything and before anything is made, a dry run included.
TEST_F(NucleusIngestE2e, EmitRefusesASporeIdThatIsNoPlainName) {
  start_vezerar(kEmitScript);
  struct Case {
    std::string id;
    bool dry_run;
  };
  const Case cases[] = {{"x/../../../esc", false},
                        {"../esc", false},
                        {"..", false},
                        {".", false},
                        {"a/b", false},
                        {"/abs", false},
                        {"a\\b", false},
                        {"", false},
                        {"x/../../../esc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> args = {"nucleus", "emit", c.id, "-o", "out/a", "--family-id", "f1"};
    if (c.dry_run) args.emplace_back("--dry-run");
    const auto run = halvex(args);
    EXPECT_EQ(run.status.code, 1) << run_text(run);
    std::string quoted = c.id;
    if (c.id == "a\\b") quoted = "a\\\\b";
    EXPECT_EQ(run.err, "Error: Invalid spore_id \"" + quoted +
                           "\": not a plain name (empty, \".\", \"..\", or holding '/', '\\', "
                           "NUL or a control character)\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "out"));
    EXPECT_FALSE(fs::exists(dir_.path() / "esc"));
    EXPECT_FALSE(fs::exists(dir_.path() / "abs"));
  }
  EXPECT_TRUE(record().empty()) << "nothing was sent";
}

// An output that cannot hold the spore directory is refused, naming it, before the dispatch: the
// VEZERAR would otherwise retrieve, package and sign a spore that is then never written.
TEST_F(NucleusIngestE2e, EmitRefusesAnOutputThatIsNoDirectoryBeforeDispatching) {
  start_vezerar(kEmitScript);
  std::ofstream(dir_.path() / "taken") << "a file";
  fs::create_directories(dir_.path() / "out");
  std::ofstream(spore_) << "a file where the spore directory goes";
  fs::create_symlink("taken", dir_.path() / "link-to-file");
  fs::create_symlink("nowhere", dir_.path() / "dangling");
  // Links planted where the emit makes its own directories, out of the output.
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directories(dir_.path() / "linked");
  fs::create_symlink("../elsewhere", dir_.path() / "linked" / "spore_s1");
  fs::create_directories(dir_.path() / "held" / "spore_s1");
  fs::create_symlink("../../elsewhere", dir_.path() / "held" / "spore_s1" / "data");
  struct Case {
    const char* output;
    std::string error;
  };
  const Case cases[] = {
      {"taken", "Error: Output path is not a directory: taken\n"},
      {"link-to-file", "Error: Output path is not a directory: link-to-file\n"},
      {"out", "Error: Spore directory path is not a directory: out/spore_s1\n"},
      {"dangling", "Error: Output path is a symbolic link to nothing: dangling\n"},
      {"dangling/sub", "Error: Output path lies under a symbolic link to nothing: dangling\n"},
      {"taken/sub", "Error: Output path lies under a file that is not a directory: taken\n"},
      {"taken/a/b", "Error: Output path lies under a file that is not a directory: taken\n"},
      {"linked", "Error: Spore directory path is a symbolic link: linked/spore_s1\n"},
      {"held", "Error: Spore path is a symbolic link: held/spore_s1/data\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto run = halvex({"nucleus", "emit", "s1", "-o", c.output, "--family-id", "f1"});
    EXPECT_EQ(run.status.code, 1) << run_text(run);
    EXPECT_EQ(run.err, c.error);
  }
  // An id that makes the spore directory's name too long for a file name is refused, naming the
  // path, before the dispatch and in a dry run alike.
  const std::string long_id(252, 's');
  for (const bool dry_run : {false, true}) {
    std::vector<std::string> args = {"nucleus", "emit", long_id, "-o", "out", "--family-id", "f1"};
    if (dry_run) args.emplace_back("--dry-run");
    const auto run = halvex(args);
    EXPECT_EQ(run.status.code, 1) << run_text(run);
    EXPECT_EQ(run.err, "Error: Spore directory path cannot be looked at: out/spore_" + long_id +
                           ": File name too long\n");
    EXPECT_EQ(run.out.find("Would execute"), std::string::npos) << run.out;
  }
  EXPECT_TRUE(record().empty()) << "nothing was sent";
  EXPECT_EQ(read("taken"), "a file");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

// Content below data/ that the checksum list leaves out is refused by the ingest before anything
// is sent: an extra file, a data directory that is a link (whose files an emit through it left
// out of the list), a FIFO.
TEST_F(NucleusIngestE2e, IngestRefusesContentTheChecksumsDoNotCover) {
  start_vezerar(kEmitScript);
  ASSERT_TRUE(emit().status.success());
  const std::size_t emitted = record().size();
  fs::create_directories(dir_.path() / "elsewhere");
  std::ofstream(dir_.path() / "elsewhere" / "content.json") << "{\"k\": 2}";
  const std::string checksums = read("out/spore_s1/receipts/checksums.blake3");
  // The list an emit that wrote through a linked data directory would have left: without data/.
  const std::string unlisted_data = checksums.substr(checksums.find('\n') + 1);
  ASSERT_NE(unlisted_data.find("provenance/"), std::string::npos);
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<void()> undo;
    const char* problem;
  };
  const Case cases[] = {
      {"an unlisted file", [&] { std::ofstream(spore_ / "data" / "extra.json") << "{}"; },
       [&] { fs::remove(spore_ / "data" / "extra.json"); },
       "Not covered by the checksums: data/extra.json"},
      {"an unlisted file deeper down",
       [&] {
         fs::create_directories(spore_ / "data" / "more");
         std::ofstream(spore_ / "data" / "more" / "x") << "x";
       },
       [&] { fs::remove_all(spore_ / "data" / "more"); },
       "Not covered by the checksums: data/more/x"},
      {"a linked data directory that the list leaves out",
       [&] {
         fs::rename(spore_ / "data", dir_.path() / "kept");
         fs::create_symlink(dir_.path() / "elsewhere", spore_ / "data");
         std::ofstream(spore_ / "receipts" / "checksums.blake3", std::ios::trunc) << unlisted_data;
       },
       [&] {
         fs::remove(spore_ / "data");
         fs::rename(dir_.path() / "kept", spore_ / "data");
         std::ofstream(spore_ / "receipts" / "checksums.blake3", std::ios::trunc) << checksums;
       },
       "Not covered by the checksums: data"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((spore_ / "data" / "pipe").c_str(), 0600), 0); },
       [&] { fs::remove(spore_ / "data" / "pipe"); }, "Not covered by the checksums: data/pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const auto run = halvex({"nucleus", "ingest", "out/spore_s1"});
    EXPECT_EQ(run.status.code, 1) << run_text(run);
    EXPECT_TRUE(run.err.starts_with("Error: Checksum verification failed for out/spore_s1: "))
        << run.err;
    EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
    EXPECT_EQ(record().size(), emitted) << "nothing was sent";
    c.undo();
  }
  // As emitted, it is taken.
  const auto loaded = halvex({"nucleus", "ingest", "-n", "out/spore_s1"}, false);
  EXPECT_TRUE(loaded.status.success()) << run_text(loaded);
}

TEST_F(NucleusIngestE2e, IngestSendsOneSignalledDispatchAndKeepsTheReceipt) {
  start_vezerar(R"({"methods": {
    "signal.dispatch": {"sequence": [{"result": {"execution_id": "x1"}},
                                     {"result": {"execution": {"execution_id": "e1"}}}]},
    "graph.status": {"result": {"state": "completed"}}}})");
  ASSERT_TRUE(emit().status.success());
  const std::size_t emitted = record(6).size();

  const auto run = halvex({"nucleus", "ingest", "out/spore_s1", "--family-id", "f2"});
  ASSERT_TRUE(run.status.success()) << run_text(run);
  EXPECT_NE(run.out.find("VEZERAR ingest succeeded"), std::string::npos) << run.out;

  // One connection that opens with the signal, carries one request and is then ended.
  const auto requests = record(emitted + 3);
  ASSERT_EQ(requests.size(), emitted + 3);
  EXPECT_EQ(requests[emitted], R"({"connection":"open","signal":true})");
  const auto request = bj::parse(requests[emitted + 1]).as_object();
  EXPECT_EQ(request.at("method"), "signal.dispatch");
  EXPECT_EQ(request.at("id"), 1);
  EXPECT_EQ(request.at("params").at("signal"), "nest.ingest_spore");
  const auto& envelope = request.at("params").at("params").as_object();
  EXPECT_EQ(envelope.at("source_dir"), spore_.string().c_str());
  EXPECT_EQ(envelope.at("scope_id"), "s1");
  EXPECT_EQ(envelope.at("data_file_count"), 3);
  EXPECT_EQ(requests[emitted + 2], R"({"connection":"closed"})");

  const auto receipt = text_lines(read("out/spore_s1/receipts/nucleus_ingest.toml"));
  ASSERT_EQ(receipt.size(), 12u);
  EXPECT_EQ(receipt[4], "execution_id = \"e1\"");
  EXPECT_EQ(receipt[10], "family_id = \"f2\"");
}

TEST_F(NucleusIngestE2e, IngestOfAnAlteredPseudoSporeSendsNothing) {
  start_vezerar(kEmitScript);
  ASSERT_TRUE(emit().status.success());
  const std::string content = read("out/spore_s1/data/content.json");
  const std::string checksums = read("out/spore_s1/receipts/checksums.blake3");
  struct Case {
    const char* what;
    const char* content;  // data/content.json
    const char* listed;   // added to the checksum list, "" for nothing
    const char* problem;
  };
  const Case cases[] = {
      {"a changed data file", "{\"k\": 2}", "", "Checksum mismatch: data/content.json (expected "},
      {"a listed path leading out", nullptr,
       "\n0000000000000000000000000000000000000000000000000000000000000000  ../x",
       "Cannot verify ../x: the listed path is absolute or holds \"..\""},
  };
  std::ofstream(dir_.path() / "out" / "x") << "outside";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(spore_ / "data" / "content.json", std::ios::trunc)
        << (c.content ? c.content : content);
    std::ofstream(spore_ / "receipts" / "checksums.blake3", std::ios::trunc)
        << checksums << c.listed;
    const std::size_t before = record().size();

    const auto run = halvex({"nucleus", "ingest", "out/spore_s1"});
    EXPECT_EQ(run.status.code, 1) << run_text(run);
    EXPECT_TRUE(run.err.starts_with("Error: Checksum verification failed for out/spore_s1: "))
        << run.err;
    EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
    EXPECT_EQ(record().size(), before) << "nothing was sent";
    EXPECT_FALSE(fs::exists(spore_ / "receipts" / "nucleus_ingest.toml"));
  }
}

// A content larger than any file read whole (16 MiB once pretty-printed, from a reply well below
// the line bound) is listed and verified like any other, and a change to it is caught.
TEST_F(NucleusIngestE2e, ALargeContentIsListedVerifiedAndItsChangeRefused) {
  // Each element nests eight objects deep, so its pretty form is about four times its compact one.
  bj::value element = 7;
  for (int depth = 0; depth < 8; ++depth) element = bj::object{{"k", element}};
  bj::array content;
  for (int i = 0; i < 90000; ++i) content.push_back(element);
  bj::object dispatched;
  dispatched["content"] = std::move(content);
  start_vezerar(bj::serialize(bj::object{
      {"methods", bj::object{{"signal.dispatch", bj::object{{"result", dispatched}}}}}}));

  const auto emitted = emit();
  ASSERT_TRUE(emitted.status.success()) << run_text(emitted);
  const fs::path content_file = spore_ / "data" / "content.json";
  ASSERT_GT(fs::file_size(content_file), std::uintmax_t{16} << 20);
  EXPECT_NE(emitted.out.find("  materialized pseudoSpore (3 checksum entries)"), std::string::npos)
      << emitted.out;
  SpawnOptions inside;
  inside.working_directory = spore_;
  const auto checked = ChildProcess::run_to_completion(
      {"/bin/sh", "-c", "b3sum --check receipts/checksums.blake3"}, inside, 60s);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->out,
            "data/content.json: OK\nprovenance/ferment_transcript.json: OK\n"
            "receipts/environment.toml: OK\n");

  const auto loaded = halvex({"nucleus", "ingest", "-n", "out/spore_s1"}, false);
  ASSERT_TRUE(loaded.status.success()) << run_text(loaded);
  EXPECT_NE(loaded.out.find("  envelope: s1 (3 data files)"), std::string::npos) << loaded.out;

  // One digit changed far inside the file: the size stays, the digest does not.
  {
    std::fstream file(content_file, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(fs::file_size(content_file) - 100);
    file.seekg(at);
    std::string tail(100, '\0');
    file.read(tail.data(), 100);
    const auto digit = tail.find('7');
    ASSERT_NE(digit, std::string::npos);
    file.seekp(at + static_cast<std::streamoff>(digit));
    file.put('8');
  }
  const std::size_t before = record().size();
  const auto changed = halvex({"nucleus", "ingest", "out/spore_s1"});
  EXPECT_EQ(changed.status.code, 1) << run_text(changed);
  EXPECT_TRUE(
      changed.err.starts_with("Error: Checksum verification failed for out/spore_s1: "
                              "Checksum mismatch: data/content.json (expected "))
      << changed.err;
  EXPECT_EQ(record().size(), before) << "nothing was sent";
}

// With a family configured the secure channel is enforced and the Neural API takes nothing but
// the zrqn handshake after the signal: both commands then speak it instead of failing.
TEST_F(NucleusIngestE2e, UnderAnEnforcedSecureChannelBothCommandsSpeakZrqn) {
  const std::string security = dir_.file("ferrox.sock");
  auto ferrox = start_standin("ferrox", security);
  start_vezerar(R"({"methods": {
    "signal.dispatch": {"sequence": [{"result": {"execution_id": "x1"}},
                                     {"result": {"execution": {"execution_id": "e1"}}}]},
    "graph.status": {"result": {"state": "completed"}}}})",
                {"--zrqn"});
  const EnvChanges secured = {{"FAMILY_ID", "fam1"}, {"HALVEX_SECURITY_SOCKET", security}};
  const auto emitted =
      halvex({"nucleus", "emit", "s1", "-o", "out", "--family-id", "fam1"}, true, secured);
  ASSERT_TRUE(emitted.status.success()) << run_text(emitted);
  const auto ingested = halvex({"nucleus", "ingest", "out/spore_s1"}, true, secured);
  ASSERT_TRUE(ingested.status.success()) << run_text(ingested);
  EXPECT_NE(read("out/spore_s1/receipts/nucleus_ingest.toml").find("execution_id = \"e1\""),
            std::string::npos);

  std::size_t negotiations = 0;
  std::size_t dispatches = 0;
  for (const auto& line : record()) {
    if (line.find("\"method\":\"zrqn.negotiate\"") != std::string::npos) ++negotiations;
    if (line.find("\"method\":\"signal.dispatch\"") != std::string::npos) ++dispatches;
  }
  EXPECT_EQ(dispatches, 2u);
  EXPECT_EQ(negotiations, 3u) << "one handshake per connection: dispatch, poll, ingest";
}

}  // namespace
}  // namespace halvex::test_support
