// `halvex model-cache` as a user runs it, each gate with a cache directory of its own, the
// family's records in a stand-in corlath, and a HuggingFace hub cache made by the test.

#include "base/json/read.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFamily = "f";

// Only the size of these files matters to the tests, so the content is filler. An existing file is
// replaced, and missing parent directories are made first because the stream would not create
// them.
void write_bytes(const fs::path& file, std::size_t count) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << std::string(count, 'x');
}

// A file that cannot be opened gives an empty string, so an expectation that searches the text
// then fails in the ordinary way.
std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stand-in holds a record under this key for the family.
bool corlath_holds(const std::string& socket, std::string_view key) {
  LineClient client = LineClient::connect_unix(socket).value();
  boost::json::object params{{"family_id", kFamily}, {"key", key}};
  const auto answer = client.call("storage.exists", params).value();
  return answer.at("result").at("exists") == true;
}

class ModelCacheE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"run", "home", "data", "empty"})
      fs::create_directories(dir_.path() / sub);
  }

  // With a cache directory for each gate, gate-b cannot see what gate-a registered in its manifest
  // and can learn of it only through corlath.
  fs::path cache_home(const std::string& gate) const { return dir_.path() / ("cache-" + gate); }
  // Tests read and plant the manifest here directly, so this path has to follow the layout the
  // program uses below XDG_CACHE_HOME.
  fs::path manifest(const std::string& gate) const {
    return cache_home(gate) / "halvex" / "models" / "manifest.json";
  }
  std::string corlath_socket() const {
    return (dir_.path() / "run" / ("corlath-" + std::string(kFamily) + ".sock")).string();
  }

  // The caller must hold the returned process for as long as its runs need the storage vantle.
  ChildProcess start_corlath() { return start_standin("corlath", corlath_socket()); }

  // One run on gate `gate`, in the test's directory, with logs off unless `log_level` is given.
  // Corlath is found only when `with_corlath`.
  // `more_env` changes the environment last.
  CompletedRun model_cache(std::vector<std::string> args, const std::string& gate = "gate-a",
                           bool with_corlath = false, std::optional<fs::path> hf_home = {},
                           std::string log_level = "off", const EnvChanges& more_env = {}) {
    // Callers pass only what follows the subcommand: {"list"} becomes `halvex model-cache list`.
    args.insert(args.begin(), {built_executable("halvex").value().string(), "model-cache"});
    SpawnOptions options;
    // Relative paths such as "./d" in the tests are resolved against this directory.
    options.working_directory = dir_.path();
    const fs::path sockets = with_corlath ? dir_.path() / "run" : dir_.path() / "empty";
    // Names without a value are removed from the child's environment. That keeps the settings of
    // whoever runs the tests, such as another family id or a real hub cache, out of the results.
    options.env = {
        {"XDG_CACHE_HOME", cache_home(gate).string()},
        {"HOME", (dir_.path() / "home").string()},
        {"HF_HOME", hf_home ? std::optional(hf_home->string()) : std::nullopt},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"XDG_RUNTIME_DIR", dir_.path().string()},
        {"HALVEX_SOCKET_DIR", sockets.string()},
        {"CORLATH_SOCKET", with_corlath ? std::optional(corlath_socket()) : std::nullopt},
        {"VANTLE_SOCKET", std::nullopt},
        {"FAMILY_ID", std::string(kFamily)},
        {"HALVEX_FAMILY_ID", std::nullopt},
        {"NODE_FAMILY_ID", std::nullopt},
        {"USER", std::nullopt},
        {"HALVEX_GATE_ID", gate},
        {"SPDLOG_LEVEL", log_level},
        {"NO_COLOR", "1"},
    };
    // These come after the defaults so that they win for a name given twice: a test can take
    // FAMILY_ID away again or move HALVEX_SOCKET_DIR from "empty" to "run".
    options.env.insert(options.env.end(), more_env.begin(), more_env.end());
    return ChildProcess::run_to_completion(std::move(args), std::move(options), 60s).value();
  }

  TempDir dir_;
};

TEST_F(ModelCacheE2e, FreshCacheListsNothingAndWritesNoManifest) {
  const CompletedRun run = model_cache({"list"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "\n  VEZERAR Model Cache\n  ===================\n\n  No models cached.\n"
            "  Run 'halvex model-cache import-hf' to import from HuggingFace.\n");
  // Listing only reads: the manifest first appears when there is something to record.
  EXPECT_FALSE(fs::exists(manifest("gate-a")));
}

TEST_F(ModelCacheE2e, CorruptManifestIsReplacedWithAWarning) {
  fs::create_directories(manifest("gate-a").parent_path());
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // program starts. "{}" is well-formed JSON that lacks the required members, and the fault is
  // placed at its closing brace, column 2.
  std::ofstream(manifest("gate-a")) << "{}";
  // The default level is "off", which would hide the warning this test looks for.
  const CompletedRun run = model_cache({"list"}, "gate-a", false, {}, "warn");
  EXPECT_EQ(run.status.code, 0) << run.err;
  // Both streams are searched together, so the test does not fix which of them carries the log.
  EXPECT_NE((run.out + run.err)
                .find("Corrupt manifest, creating new: missing field `version` at line 1 column 2"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_NE(run.out.find("  No models cached.\n"), std::string::npos) << run.out;
}

// A member given twice is reported where the repeated one stands, as every other fault is.
TEST_F(ModelCacheE2e, RepeatedMemberOfTheManifestIsPlacedWhereItStands) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\n"
       "  \"version\": 1,\n"
       "  \"models\": {\n"
       "    \"m\": {\n"
       "      \"model_id\": \"m\", \"local_path\": \"/p\", \"model_id\": \"n\",\n"
       "      \"size_bytes\": 1, \"source\": \"s\",\n"
       "      \"cached_at\": \"t\", \"gate_id\": \"g\"\n"
       "    }\n"
       "  }\n"
       "}",
       "duplicate field `model_id` at line 5 column 53"},
      {"{\n  \"version\": 1,\n  \"version\": 2,\n  \"models\": {}\n}\n",
       "duplicate field `version` at line 3 column 11"},
      {"{\"version\":1,\"models\":{\"m\":{\"model_id\":\"m\",\"local_path\":\"/"
       "p\",\"size_bytes\":1,"
       "\"source\":\"s\",\"cached_at\":\"t\",\"gate_id\":\"g\",\"files\":[\n"
       "{\"relative_path\":\"a\",\"size_bytes\":1,\n\"size_bytes\":2}]}}}",
       "duplicate field `size_bytes` at line 3 column 12"},
  };
  // No run has made this directory yet, and opening the stream below would not create it.
  fs::create_directories(manifest("gate-a").parent_path());
  for (const auto& c : cases) {
    // Truncating drops whatever the run before left in the manifest, so each case starts from its
    // own text alone.
    std::ofstream(manifest("gate-a"), std::ios::binary | std::ios::trunc) << c.text;
    const CompletedRun run = model_cache({"list"}, "gate-a", false, {}, "warn");
    EXPECT_EQ(run.status.code, 0) << run.err;
    // The newline closes the match: without it, an expected "column 12" would also accept "column
    // 120".
    EXPECT_NE((run.out + run.err).find("Corrupt manifest, creating new: " + c.message + "\n"),
              std::string::npos)
        << c.message << "\n"
        << run.out << run.err;
  }
}

TEST_F(ModelCacheE2e, RegisteredModelIsFoundLocallyAndByAnotherGate) {
  ChildProcess corlath = start_corlath();
  // 1572864 bytes are 1.5 times 1048576, which gives the "1.5 MB" expected below.
  write_bytes(dir_.path() / "d" / "model.safetensors", 1572864);

  const CompletedRun registered = model_cache({"register", "org/m", "./d"}, "gate-a", true);
  EXPECT_EQ(registered.status.code, 0) << registered.out << registered.err;
  EXPECT_EQ(registered.out,
            "\n  Registering: org/m -> ./d\n\n  Registered successfully.\n    Size:   1.5 MB\n"
            "    Format: safetensors\n    Files:  1\n\n");
  EXPECT_TRUE(corlath_holds(corlath_socket(), "model-cache:org/m"));
  // The source keeps the path as it was given.
  EXPECT_NE(text_of(manifest("gate-a")).find(R"("source": "local:./d")"), std::string::npos)
      << text_of(manifest("gate-a"));

  struct Case {
    const char* gate;
    const char* model;
    std::vector<std::string> expected_lines;
  };
  // The same model is local for gate-a, whose manifest has it, and remote for gate-b, which has
  // only the published record. The model x/y is in neither place and gets the download advice.
  const Case cases[] = {
      {"gate-a",
       "org/m",
       {"  FOUND (local cache)", "    Size:   1.5 MB", "    Gate:   gate-a", "    Files:  1"}},
      {"gate-b",
       "org/m",
       {"  FOUND (remote gate)", "    Gate:   gate-a", "    Size:   1.5 MB",
        "    Transfer needed: Use mesh discovery to fetch from gate-a"}},
      {"gate-b",
       "x/y",
       {"  NOT FOUND in local cache or mesh.",
        "    1. Download: python3 -c \"from transformers import AutoModel; "
        "AutoModel.from_pretrained('x/y')\""}},
  };
  for (const auto& c : cases) {
    const CompletedRun run = model_cache({"resolve", c.model}, c.gate, true);
    // A model that is not found is still a completed lookup, so the status is 0 in all three
    // cases.
    EXPECT_EQ(run.status.code, 0) << c.gate << " " << c.model << run.err;
    // `rfind` with position 0 can match only at the very start, so this checks a prefix.
    EXPECT_EQ(run.out.rfind(std::string("\n  Resolving: ") + c.model + "\n\n", 0), 0u) << run.out;
    for (const auto& line : c.expected_lines) {
      EXPECT_NE(run.out.find(line + "\n"), std::string::npos)
          << c.gate << " " << c.model << ": " << line << "\n"
          << run.out;
    }
  }

  // Status sees the mesh record; without corlath it is offline.
  EXPECT_NE(model_cache({"status"}, "gate-b", true)
                .out.find("    Corlath:  connected (mesh registry active)\n"),
            std::string::npos);
  EXPECT_NE(model_cache({"status"}, "gate-b", false)
                .out.find("    Corlath:  offline (filesystem-only mode)\n"),
            std::string::npos);
}

// The family may come from HALVEX_FAMILY_ID alone: the cache then looks for its storage vantle
// in that family, where the gate's servers put their sockets, and publishes there. A registration
// that no storage vantle took says so.
TEST_F(ModelCacheE2e, RegisterPublishesInTheFamilyHowEverItWasFoundOrSaysItStayedLocal) {
  const std::string record = (dir_.path() / "corlath-requests.jsonl").string();
  write_bytes(dir_.path() / "d" / "model.safetensors", 1024);
  // No CORLATH_SOCKET either: the stand-in is found only in the family's socket directory.
  const EnvChanges family_from_halvex_id = {{"FAMILY_ID", std::nullopt},
                                            {"HALVEX_FAMILY_ID", std::string(kFamily)},
                                            {"HALVEX_SOCKET_DIR", (dir_.path() / "run").string()}};
  {
    ChildProcess corlath =
        start_standin("corlath", corlath_socket(), std::nullopt, {"--record", record});
    const CompletedRun run = model_cache({"register", "org/m", "./d"}, "gate-a", false, {}, "off",
                                         family_from_halvex_id);
    EXPECT_EQ(run.status.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\n  Registered successfully.\n"), std::string::npos) << run.out;
    const std::vector<std::string> lines = standin_record(record, 1);
    // Registering sends the store request and nothing else. This asserts rather than expects
    // because the next lines read `lines[0]`.
    ASSERT_EQ(lines.size(), 1u);
    const auto request = ::halvex::json::read(lines[0]).value();
    EXPECT_EQ(request.at("method"), "storage.store") << lines[0];
    EXPECT_EQ(request.at("params").at("family_id").as_string(), kFamily) << lines[0];
    EXPECT_EQ(request.at("params").at("key"), "model-cache:org/m") << lines[0];
    EXPECT_EQ(request.at("params").at("value").at("gate_id"), "gate-a") << lines[0];
  }

  struct Case {
    const char* name;
    std::optional<boost::json::value> script;  // none: no storage vantle at all
    const char* line;
  };
  // In both cases the model is registered in the gate's own cache, so the command still ends with
  // status 0 and only its message tells that publishing failed.
  const Case cases[] = {
      {"no storage vantle", std::nullopt,
       "\n  Registered locally only: no storage vantle answered, so other gates cannot resolve "
       "this model.\n"},
      {"storage vantle refuses",
       ::halvex::json::read(
           R"({"methods":{"storage.store":{"error":{"code":-32000,"message":"full"}}}})")
           .value(),
       "\n  Registered locally only: the storage vantle refused the record, so other gates cannot "
       "resolve this model.\n"},
  };
  for (const auto& c : cases) {
    std::optional<ChildProcess> corlath;
    if (c.script) corlath.emplace(start_standin("corlath", corlath_socket(), c.script));
    const CompletedRun run = model_cache({"register", "org/m", "./d"}, "gate-a", false, {}, "off",
                                         family_from_halvex_id);
    EXPECT_EQ(run.status.code, 0) << c.name << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << "\n" << run.out;
    // The local-only line has to replace the success line, not follow it.
    EXPECT_EQ(run.out.find("successfully"), std::string::npos) << c.name << "\n" << run.out;
    EXPECT_NE(run.out.find("    Format: safetensors\n"), std::string::npos) << c.name << run.out;
  }
}

TEST_F(ModelCacheE2e, RegisterOfAMissingPathFails) {
  const CompletedRun run = model_cache({"register", "org/m", "./nowhere"});
  EXPECT_EQ(run.status.code, 1);
  // The heading is printed before the path is checked, so it is there even when the command fails.
  EXPECT_EQ(run.out.rfind("\n  Registering: org/m -> ./nowhere\n\n", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("Registered successfully"), std::string::npos) << run.out;
  // Logs are off in this run, so the reason has to reach the user without them.
  EXPECT_NE((run.out + run.err).find("Model path does not exist: "), std::string::npos)
      << run.out << run.err;
}

// A hub model as the HuggingFace client leaves it: snapshot files are links into blobs/.
void make_hub_model(const fs::path& hub, const std::string& dir_name,
                    const std::vector<std::string>& snapshots, std::size_t bytes) {
  const fs::path model = hub / dir_name;
  write_bytes(model / "blobs" / "b1", bytes);
  for (const auto& snapshot : snapshots) {
    fs::create_directories(model / "snapshots" / snapshot);
    // The link stores its target as written, so `hub` must be an absolute path: a relative one
    // would be looked up from the snapshot's own directory. All snapshots share the one blob.
    fs::create_symlink(model / "blobs" / "b1",
                       model / "snapshots" / snapshot / "model.safetensors");
  }
}

TEST_F(ModelCacheE2e, ImportRegistersTheNewestSnapshotOnce) {
  const fs::path hf = dir_.path() / "hf";
  // The directory name models--org--name stands for the model org/name. "def" is made after "abc"
  // and also sorts after it, so the test does not tell which of the two orders decides.
  make_hub_model(hf / "hub", "models--org--name", {"abc", "def"}, 1048576);

  const CompletedRun first = model_cache({"import-hf"}, "gate-a", false, hf);
  EXPECT_EQ(first.status.code, 0) << first.out << first.err;
  // 1048576 bytes show as 1.0 MB but are about 0.001 GB, so the total reads 0.0 GB.
  EXPECT_EQ(first.out, "\n  VEZERAR Model Cache - HuggingFace Import\n  " + std::string(41, '=') +
                           "\n\n  Imported 1 new models:\n    + org/name (1.0 MB, safetensors)\n\n"
                           "  Total: 1 models, 0.0 GB cached\n\n");
  const auto written = ::halvex::json::read(text_of(manifest("gate-a"))).value();
  const auto& entry = written.at("models").at("org/name");
  EXPECT_EQ(entry.at("source"), "huggingface:org/name");
  EXPECT_EQ(fs::path(std::string(entry.at("local_path").as_string())).filename(), "def");

  // Nothing changed in between, so the second run must recognise the model by its id, report it as
  // cached and keep the total at 1.
  const CompletedRun again = model_cache({"import-hf"}, "gate-a", false, hf);
  EXPECT_EQ(again.status.code, 0) << again.err;
  EXPECT_EQ(again.out, "\n  VEZERAR Model Cache - HuggingFace Import\n  " + std::string(41, '=') +
                           "\n\n  Already cached:\n    org/name (1.0 MB)\n\n"
                           "  No new models found in HuggingFace cache.\n"
                           "  (All models already registered or no HF cache found)\n\n"
                           "  Total: 1 models, 0.0 GB cached\n\n");
}

TEST_F(ModelCacheE2e, StatusCountsTheHubAndTheUnregistered) {
  const fs::path hf = dir_.path() / "hf";
  make_hub_model(hf / "hub", "models--a--b", {"s1"}, 1024);
  make_hub_model(hf / "hub", "models--c--d", {"s1"}, 1024);
  // The Models figure for the hub counts its entries: two model directories, .locks and
  // version.txt make the expected 4. Unregistered covers only c/d, which makes 1.
  fs::create_directories(hf / "hub" / ".locks");
  std::ofstream(hf / "hub" / "version.txt") << "1";
  // Registering a/b by its snapshot path leaves c/d as the one unregistered model. The counts
  // below rest on this, hence the assertion.
  ASSERT_EQ(
      model_cache({"register", "a/b", (hf / "hub" / "models--a--b" / "snapshots" / "s1").string()},
                  "gate-a", false, hf)
          .status.code,
      0);

  const std::string heading =
      "\n  VEZERAR Model Cache Status\n  " + std::string(26, '=') + "\n\n  Local cache:\n";
  // Registered without it, so corlath holds no model record.
  ChildProcess corlath = start_corlath();
  struct Case {
    const char* name;
    std::optional<fs::path> hf_home;
    bool with_corlath;
    std::string expected;
  };
  // Shared by two cases, because a reachable corlath without model records must give the same text
  // as none at all.
  const std::string offline_without_hub =
      heading +
      "    Models:    1\n    Size:      0.0 GB\n    Corlath:  offline (filesystem-only mode)\n\n";
  const Case cases[] = {
      {"hub with an unregistered model", hf, false,
       heading +
           "    Models:    1\n    Size:      0.0 GB\n    Corlath:  offline (filesystem-only mode)\n"
           "\n  HuggingFace cache:\n    Models:       4\n    Unregistered: 1\n"
           "    Run 'halvex model-cache import-hf' to register them\n\n"},
      // HOME has no hub cache: no HuggingFace section.
      {"no hub", std::nullopt, false, offline_without_hub},
      // A storage vantle that answers but knows no model counts as offline.
      {"corlath without model records", std::nullopt, true, offline_without_hub},
  };
  for (const auto& c : cases) {
    const CompletedRun run = model_cache({"status"}, "gate-a", c.with_corlath, c.hf_home);
    EXPECT_EQ(run.status.code, 0) << c.name << run.err;
    EXPECT_EQ(run.out, c.expected) << c.name;
  }
}

TEST_F(ModelCacheE2e, ListShowsOneRowPerModelInFixedColumns) {
  write_bytes(dir_.path() / "one" / "model.safetensors", 1048576);
  write_bytes(dir_.path() / "two" / "weights.gguf", 524288);
  // At 45 characters this is wider than the 40 of the MODEL column, so the row shows that a long
  // id is printed whole and pushes the other columns right.
  const std::string long_id(45, 'w');
  for (const auto& [id, sub] :
       {std::pair<std::string, std::string>{"org/one", "one"}, {long_id, "two"}}) {
    ASSERT_EQ(model_cache({"register", id, (dir_.path() / sub).string()}).status.code, 0) << id;
  }
  const auto written = ::halvex::json::read(text_of(manifest("gate-a"))).value();
  // Builds the expected row, taking format and path from the manifest, so the test checks the
  // layout and not how the program words those two values.
  auto row = [&](const std::string& id, const std::string& size) {
    const auto& entry = written.at("models").at(id);
    std::string model = id;
    if (model.size() < 40) model.append(40 - model.size(), ' ');
    std::string format(entry.at("format").as_string());
    // Right-aligns to 10 characters. "safetensors" has 11 and gets no padding; without the
    // comparison, 10 - 11 would wrap round to a huge unsigned count.
    format.insert(0, format.size() < 10 ? 10 - format.size() : 0, ' ');
    // The size is right-aligned to 9 characters, so "1.0 MB" gets three spaces. A `size` longer
    // than 9 would wrap the subtraction, so callers must keep it short.
    return "  " + model + " " + format + "  " + std::string(9 - size.size(), ' ') + size + "  " +
           std::string(entry.at("local_path").as_string()) + "\n";
  };

  const CompletedRun run = model_cache({"list"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  const std::string table =
      "  MODEL                                        FORMAT          SIZE  PATH\n  " +
      std::string(90, '-') + "\n";
  // Rows follow the cache's listing order, which this test does not fix.
  const bool one_first = run.out.find("org/one") < run.out.find(long_id);
  const std::string rows = one_first ? row("org/one", "1.0 MB") + row(long_id, "0.5 MB")
                                     : row(long_id, "0.5 MB") + row("org/one", "1.0 MB");
  // Comparing the whole output also rules out stray or repeated rows. The two files make 1.5 MB
  // together, which rounds to 0.0 GB.
  EXPECT_EQ(run.out, "\n  VEZERAR Model Cache\n  ===================\n\n" + table + rows +
                         "\n  Total: 2 models, 0.0 GB\n\n");
}

TEST_F(ModelCacheE2e, EntriesWhoseFilesAreGoneAreNeitherListedNorCounted) {
  write_bytes(dir_.path() / "gone" / "model.safetensors", 2048);
  // The files must exist at this point, since registering a missing path is refused, and are
  // removed only afterwards.
  ASSERT_EQ(model_cache({"register", "org/gone", (dir_.path() / "gone").string()}).status.code, 0);
  fs::remove_all(dir_.path() / "gone");

  EXPECT_NE(model_cache({"list"}).out.find("  No models cached.\n"), std::string::npos);
  const std::string status = model_cache({"status"}).out;
  // The size is 0.0 GB for 2048 bytes either way, so it is the Models figure of 0 that shows the
  // entry was left out.
  EXPECT_NE(status.find("    Models:    0\n    Size:      0.0 GB\n"), std::string::npos) << status;
  // The entry is still in the manifest: only its files are gone.
  EXPECT_NE(text_of(manifest("gate-a")).find("org/gone"), std::string::npos);
}

}  // namespace
}  // namespace halvex::test_support
