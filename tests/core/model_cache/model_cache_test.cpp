#include "core/model_cache/model_cache.hpp"

#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace halvex::model_cache {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using test_env::EnvScope;
using test_logs::LogCapture;

// The log target the captures below listen on. Socket discovery logs under a target of its own, so
// the test of its not-found line needs a separate capture.
constexpr const char* kTarget = "halvex_core::model_cache";

// Makes the parent directories first, so tests can name nested files directly. An existing file is
// truncated. The stream is a temporary, closed at the end of the statement, so the bytes are
// readable by the time this returns.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each call drives its task on a fresh io_context that is gone when the call returns. A cache
// opened by one call and used by the next therefore must not depend on the loop it was opened on.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return test_support::run(io, std::move(task));
}

// A cache in the test's own directory. Discovery of the storage vantle is pointed at the test's
// own places, in a family no other test uses, so it finds nothing unless a test starts one.
class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables from the developer's or CI machine could lead discovery to a running vantle or the
    // import to a real hub cache, so they are cleared before the test's own values are set.
    for (const auto* name : {"NODE_FAMILY_ID", "HALVEX_SOCKET_DIR", "CORLATH_SOCKET",
                             "CORLATH_SOCKET_PATH", "CORLATH_TCP", "CORLATH_ENDPOINT",
                             "HALVEX_CORLATH_SOCKET", "HALVEX_STRICT_DISCOVERY", "HF_HOME"}) {
      env.unset(name);
    }
    env.set("FAMILY_ID", family);
    env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
    fs::create_directories(dir.path() / "run");
    // Left empty on purpose: VANTLE_SOCKET points here, so a search of the directory finds
    // nothing.
    fs::create_directories(dir.path() / "sockets");
    env.set("VANTLE_SOCKET", (dir.path() / "sockets").string());
    env.set("HOME", (dir.path() / "home").string());
  }

  // The cache directory sits two levels below the test directory and SetUp makes neither level, so
  // opening has to create both. The family is the one also put in FAMILY_ID.
  host::ModelCacheConfig config() const {
    return {dir.path() / "state" / "models", family, "gate-1", std::nullopt};
  }

  // Turns a refused open into an exception, which fails the test with the full error text. Tests
  // that expect a refusal call ModelCache::open themselves and inspect the result.
  ModelCache open(host::ModelCacheConfig with) {
    auto cache = run(ModelCache::open(std::move(with)));
    if (!cache) throw std::runtime_error(cache.error().full());
    return std::move(*cache);
  }
  ModelCache open() { return open(config()); }

  // Registers with a source of "local:" plus the path, the form the entry checks expect back.
  base::Result<MeshPublication> register_model(ModelCache& cache, const std::string& id,
                                               const fs::path& path) {
    return run(cache.register_model(id, path, "local:" + path.string()));
  }

  test_support::TempDir dir;
  EnvScope env;
  std::string family = test_support::unique_abstract_name();
};

TEST_F(ModelCacheTest, OpeningMakesTheDirectoryAndWorksOfflineWithoutStorage) {
  // With the storage default switched off, corlath is still the vantle looked for.
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    EnvScope local;
    if (strict) local.set("HALVEX_STRICT_DISCOVERY", "1");
    // Removes what the previous pass created, so the second pass also proves that opening makes
    // the directory.
    fs::remove_all(dir.path() / "state");
    // The capture has to exist before the cache does, because the lines checked here are logged
    // while it opens.
    LogCapture logs(kTarget);
    const ModelCache cache = open();
    EXPECT_TRUE(fs::is_directory(config().cache_dir));
    // Opening alone writes no manifest; the file first appears with a registration.
    EXPECT_FALSE(fs::exists(cache.manifest_path()));
    EXPECT_EQ(cache.manifest_path(), config().cache_dir / "manifest.json");
    EXPECT_FALSE(cache.connected());
    EXPECT_TRUE(logs.has(spdlog::level::info,
                         fmt::format("Model cache initialized: {} (0 models cached, Corlath: "
                                     "offline)",
                                     config().cache_dir.string())));
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    // rfind with position 0 tests for a prefix: it returns 0 only if the message starts with this
    // text. The rest of the line is left open.
    EXPECT_EQ(lines[0].message.rfind("Corlath not available (filesystem fallback): Vantle "
                                     "'corlath' not found via any transport.",
                                     0),
              0u)
        << lines[0].message;
  }
}

// The cache works on without its storage vantle: the engine's not-found line is a debug line
// here, not the warning other lookups give.
TEST_F(ModelCacheTest, AMissingStorageVantleIsNoWarning) {
  LogCapture engine_logs("halvex_core::socket_discovery::engine");
  const ModelCache cache = open();
  EXPECT_FALSE(cache.connected());
  EXPECT_TRUE(
      engine_logs.has(spdlog::level::debug, "Vantle 'corlath' not found via any transport"));
  EXPECT_FALSE(
      engine_logs.has(spdlog::level::warn, "Vantle 'corlath' not found via any transport"));
}

TEST_F(ModelCacheTest, ManifestOnDiskDecidesWhatOpens) {
  const fs::path manifest = config().cache_dir / "manifest.json";
  {
    // Valid JSON without the required version field. The reported column 2 is the closing brace,
    // where the object ends with the field still missing.
    write(manifest, "{}");
    LogCapture logs(kTarget);
    const ModelCache cache = open();
    EXPECT_TRUE(logs.has(spdlog::level::warn,
                         "Corrupt manifest, creating new: missing field `version` at line 1 "
                         "column 2"));
    EXPECT_TRUE(cache.manifest().models.empty());
    // The next save would replace it: what it held is set aside beside it.
    EXPECT_FALSE(fs::exists(manifest));
    std::vector<fs::path> aside;
    // The part of the name after the prefix is not fixed, so the file is found by scanning.
    // Exactly one match is required: one bad manifest leaves one copy.
    for (const auto& entry : fs::directory_iterator(manifest.parent_path())) {
      if (entry.path().filename().string().starts_with("manifest.json.unreadable-")) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside.front()), "{}");
    EXPECT_TRUE(logs.contains("cannot be read back (it does not parse): set aside as "));
  }
  // A manifest that reads as text but does not parse is set aside and opening goes on. In these
  // cases no text can be had from it, and opening fails. Opening a fifo without a writer would
  // block and /dev/zero never ends, so a missing file-type check would show as a hang. The byte
  // 0xff never occurs in UTF-8.
  const struct {
    const char* label;
    // An ASSERT inside the lambda returns from the lambda alone, not from the test.
    std::function<void()> make;
    std::string error;
  } refusals[] = {
      {"directory", [&] { fs::create_directories(manifest); }, "Is a directory (os error 21)"},
      // The cache directory may be shared: what stands there is never waited on or read on.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", manifest); },
       "not a regular file"},
      {"not UTF-8", [&] { write(manifest, "{\"version\":1,\"models\":{\"\xff\":{}}}"); },
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case put there. remove_all does not follow symbolic links, so the
    // /dev/zero case loses its link and nothing else.
    fs::remove_all(manifest);
    c.make();
    auto cache = run(ModelCache::open(config()));
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message(), c.error);
  }
  fs::remove_all(dir.path() / "state");
  // With a plain file at "state", "state/models" cannot be created, whatever the permissions of
  // the user running the test.
  write(dir.path() / "state", "a file where the directory should be");
  auto blocked = run(ModelCache::open(config()));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Failed to create model cache directory");
}

TEST_F(ModelCacheTest, EntriesCountOnlyWhileTheirFilesExist) {
  fs::create_directories(dir.path() / "m1");
  fs::create_directories(dir.path() / "m2");
  {
    // The inner scope ends this cache before the next one opens, so what the second cache knows
    // comes from the manifest on disk.
    ModelCache cache = open();
    for (const char* id : {"org/A", "org/B", "org/C"}) {
      // A and B share a directory and C has its own, so removing m2 makes one entry of the three
      // stale.
      const fs::path path = dir.path() / (std::string(id) == "org/C" ? "m2" : "m1");
      ASSERT_TRUE(register_model(cache, id, path));
    }
  }
  fs::remove_all(dir.path() / "m2");
  LogCapture logs(kTarget);
  const ModelCache cache = open();
  // The opening line counts manifest entries, stale ones included: 3 here, while list_entries
  // gives the 2 whose paths still exist.
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       fmt::format("Model cache initialized: {} (3 models cached, Corlath: "
                                   "offline)",
                                   config().cache_dir.string())));
  EXPECT_EQ(cache.list_entries().size(), 2u);
  EXPECT_EQ(cache.get("org/C"), nullptr);
  EXPECT_FALSE(cache.is_cached("org/C"));
  ASSERT_NE(cache.get("org/A"), nullptr);
  EXPECT_EQ(cache.get("org/A")->local_path, dir.path() / "m1");
  // Ids are matched by exact case.
  EXPECT_EQ(cache.get("org/a"), nullptr);
  // A stale entry is hidden from lookups but stays in the manifest.
  EXPECT_EQ(cache.manifest().models.size(), 3u);
}

// The table fixes the matching rules. The gguf extension matches in either case, while safetensors
// must be lower case. A .bin file counts as pytorch only with the lower-case name prefix. ".gguf"
// is a bare dotfile name without an extension, and a match inside a subdirectory does not count.
// Whatever matches nothing is "huggingface".
TEST_F(ModelCacheTest, FormatComesFromTheNamesDirectlyInTheModelDirectory) {
  const struct {
    std::vector<const char*> files;
    const char* format;
  } cases[] = {
      {{}, "huggingface"},
      {{"config.json", "model.safetensors"}, "safetensors"},
      {{"MODEL.GGUF"}, "gguf"},
      {{"pytorch_model.bin"}, "pytorch"},
      {{"model.bin"}, "huggingface"},
      {{"PyTorch_model.bin"}, "huggingface"},
      {{".gguf"}, "huggingface"},
      {{"model.SAFETENSORS"}, "huggingface"},
      {{"sub/model.safetensors", "config.json"}, "huggingface"},
  };
  ModelCache cache = open();
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a new directory, so files of earlier cases cannot influence the format. The
    // id stays "m", so each registration replaces the one before.
    const fs::path model = dir.path() / fmt::format("model{}", n++);
    fs::create_directories(model);
    for (const char* file : c.files) write(model / file, "x");
    ASSERT_TRUE(register_model(cache, "m", model));
    EXPECT_EQ(cache.get("m")->format, c.format) << model;
  }
}

TEST_F(ModelCacheTest, RegistrationWalksTheTreeAndRewritesTheManifest) {
  const fs::path model = dir.path() / "model";
  write(model / "config.json", "{}");
  fs::create_directories(model / "sub" / "deeper");
  fs::resize_file(dir.path() / "model" / "config.json", 2);
  // 1572864 is 1.5 * 1024 * 1024. Taking off the 2 bytes of config.json, the 7 of notes and the
  // 100 behind the link leaves 1572755 for this file, so the four add up to exactly 1.5 MB.
  write(model / "sub" / "deeper" / "w.bin", std::string(1572864 - 2 - 7 - 100, 'w'));
  write(dir.path() / "elsewhere" / "blob", std::string(100, 'b'));
  // The target lies outside the model directory; the link still counts as a file, with the
  // target's 100 bytes.
  fs::create_symlink(dir.path() / "elsewhere" / "blob", model / "linked");
  fs::create_symlink(dir.path() / "missing", model / "dangling");
  fs::create_symlink(model, model / "sub" / "loop");  // back to the root: walked once only
  write(model / "sub" / "notes", "1234567");
  // A name that is not valid UTF-8 must still be recorded. The bad byte becomes U+FFFD in the
  // relative path, and being empty the file leaves the total alone.
  write(model / "sub" / "bad\xff", "");

  LogCapture logs(kTarget);
  ModelCache cache = open();
  ASSERT_TRUE(register_model(cache, "org/m", model));
  const types::ModelEntry entry = *cache.get("org/m");
  // A link whose target is missing counts with the link's own size: its target's length.
  const std::uint64_t dangling_size = (dir.path() / "missing").string().size();
  EXPECT_EQ(entry.size_bytes, 1572864u + dangling_size);
  // Gathered into a map because the order of a directory walk is not fixed. sub/loop has no place
  // in the expected set: a link back to the root adds no files.
  std::map<std::string, std::uint64_t> files;
  for (const auto& file : entry.files) {
    EXPECT_EQ(file.sha256, std::nullopt);
    files[file.relative_path] = file.size_bytes;
  }
  EXPECT_EQ(files,
            (std::map<std::string, std::uint64_t>{{"config.json", 2},
                                                  {"dangling", dangling_size},
                                                  {"linked", 100},
                                                  {"sub/bad\uFFFD", 0},
                                                  {"sub/deeper/w.bin", 1572864 - 2 - 7 - 100},
                                                  {"sub/notes", 7}}));
  EXPECT_EQ(entry.local_path, model);
  EXPECT_EQ(entry.source, "local:" + model.string());
  EXPECT_EQ(entry.gate_id, "gate-1");
  EXPECT_EQ(entry.format, "huggingface");
  EXPECT_EQ(entry.sha256, std::nullopt);
  EXPECT_TRUE(entry.cached_at.ends_with("+00:00")) << entry.cached_at;
  fs::remove(model / "dangling");

  // 1572864 bytes and the link's few: 1.5 MB.
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       fmt::format("Registered model 'org/m' (1.5 MB) at {}", model.string())));
  // Reading the file back and comparing it with the manifest in memory shows that registration
  // saved everything it holds, not just the new entry.
  auto on_disk = types::CacheManifest::deserialize(slurp(cache.manifest_path()));
  ASSERT_TRUE(on_disk) << on_disk.error().message;
  EXPECT_EQ(*on_disk, cache.manifest());

  // A second registration replaces the entry whole.
  fs::remove_all(model / "sub");
  ASSERT_TRUE(register_model(cache, "org/m", model));
  EXPECT_EQ(cache.manifest().models.size(), 1u);
  // Two files are left, config.json and linked: the dangling link was removed above and the rest
  // went with sub. Merging with the old entry would leave more.
  EXPECT_EQ(cache.get("org/m")->files.size(), 2u);
  EXPECT_EQ(types::CacheManifest::deserialize(slurp(cache.manifest_path())).value(),
            cache.manifest());
}

TEST_F(ModelCacheTest, RegistrationRefusesWhatIsNoModelDirectory) {
  ModelCache cache = open();
  write(dir.path() / "plain", "x");
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir.path() / "absent", "Model path does not exist: " + (dir.path() / "absent").string()},
      {dir.path() / "plain", "Not a directory (os error 20)"},
  };
  // Both refusals run against the same cache, so the checks after the loop show that neither left
  // an entry nor wrote a manifest.
  for (const auto& c : cases) {
    const auto registered = register_model(cache, "m", c.path);
    ASSERT_FALSE(registered) << c.path;
    EXPECT_EQ(registered.error().message(), c.error);
  }
  EXPECT_TRUE(cache.manifest().models.empty());
  EXPECT_FALSE(fs::exists(cache.manifest_path()));
}

TEST_F(ModelCacheTest, WithoutStorageTheMeshIsEmptyAndResolveStaysLocal) {
  fs::create_directories(dir.path() / "m");
  ModelCache cache = open();
  ASSERT_TRUE(register_model(cache, "here", dir.path() / "m"));
  // A mesh lookup does not fall back on local entries: "here" is registered, yet without storage
  // the mesh has nothing to give. resolve is the call that looks at the local side first.
  EXPECT_EQ(run(cache.find_in_mesh("here")), std::nullopt);
  EXPECT_TRUE(run(cache.list_mesh()).empty());
  const ModelLocation local = run(cache.resolve("here"));
  ASSERT_TRUE(std::holds_alternative<LocalModel>(local));
  EXPECT_EQ(std::get<LocalModel>(local).entry.model_id, "here");
  EXPECT_TRUE(std::holds_alternative<ModelNotFound>(run(cache.resolve("elsewhere"))));
}

// After the "models--" prefix each "--" becomes "/", taken from the left without overlap: "a---b"
// gives "a/" and then "-b", and "a----b" gives "a//b". The prefix must match in full and in case.
// A bare "models--" is still a model name, with an empty id, which differs from nullopt.
TEST(HubNames, ModelIdsAndDirectoryNames) {
  const struct {
    const char* dir_name;
    std::optional<std::string> model_id;
  } cases[] = {
      {"models--TinyLlama--TinyLlama-1.1B-Chat-v1.0", "TinyLlama/TinyLlama-1.1B-Chat-v1.0"},
      {"models--a---b", "a/-b"},
      {"models--a----b", "a//b"},
      {"models--", ""},
      {"models-", std::nullopt},
      {"datasets--x--y", std::nullopt},
      {"Models--x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub_model_id(c.dir_name), c.model_id) << c.dir_name;
  }
  EXPECT_EQ(hub_dir_name("org/name"), "models--org--name");
  EXPECT_EQ(hub_dir_name("a/-b"), "models--a---b");
}

TEST(SelectSnapshot, HighestNameByBytesAmongRealDirectories) {
  test_support::TempDir dir;
  const fs::path model = dir.path() / "models--o--n";
  fs::create_directories(model / "snapshots" / "0a9");
  fs::create_directories(model / "snapshots" / "0a10");
  write(model / "snapshots" / "zz-file", "not a directory");
  fs::create_symlink(model / "snapshots" / "0a9", model / "snapshots" / "zz-link");
  // Names compare byte by byte: "0a9" beats "0a10" because '9' is greater than '1' at the third
  // byte, where numeric order would pick 0a10. zz-file and zz-link sort higher still but are
  // passed over, being a plain file and a link.
  EXPECT_EQ(select_snapshot(model).value(), model / "snapshots" / "0a9");

  const fs::path links_only = dir.path() / "links";
  fs::create_directories(links_only / "snapshots");
  // The link leads to a real snapshot directory and is still not accepted, so this model has no
  // snapshot to offer.
  fs::create_symlink(model / "snapshots" / "0a9", links_only / "snapshots" / "s");
  const fs::path no_snapshots = dir.path() / "none";
  fs::create_directories(no_snapshots);
  const fs::path snapshots_file = dir.path() / "file";
  // write makes the model directory and puts a plain file where its snapshots directory belongs.
  write(snapshots_file / "snapshots", "x");
  const struct {
    fs::path model_dir;
    std::string error;
  } refusals[] = {
      {links_only, "No snapshot found in " + (links_only / "snapshots").string()},
      {no_snapshots, "No snapshots directory in " + no_snapshots.string()},
      {snapshots_file, "Not a directory (os error 20)"},
  };
  for (const auto& c : refusals) {
    const auto chosen = select_snapshot(c.model_dir);
    ASSERT_FALSE(chosen) << c.model_dir;
    EXPECT_EQ(chosen.error().message(), c.error);
  }
}

// A HuggingFace hub cache: models--org--name with snapshots abc and def whose files are links into
// blobs/, as the hub lays them out, and entries the import must pass over.
class HubImport : public ModelCacheTest {
 protected:
  // The base SetUp comes first because it isolates the environment that the cache will read.
  void SetUp() override {
    ModelCacheTest::SetUp();
    hub = dir.path() / "hf" / "hub";
    const fs::path model = hub / "models--org--name";
    write(model / "blobs" / "b1", std::string(10, 'x'));
    write(model / "blobs" / "b2", std::string(20, 'y'));
    // Both snapshots get config.json but only def gets the weights, so a format of safetensors and
    // a size of 10 + 20 = 30 bytes can come from def alone.
    for (const char* snapshot : {"abc", "def"}) {
      fs::create_directories(model / "snapshots" / snapshot);
      fs::create_symlink(model / "blobs" / "b1", model / "snapshots" / snapshot / "config.json");
    }
    fs::create_symlink(model / "blobs" / "b2", model / "snapshots" / "def" / "model.safetensors");
    fs::create_directories(hub / "models--a---b" / "snapshots" / "s1");
    fs::create_directories(hub / "models--gone");  // no snapshots
    fs::create_directories(hub / "datasets--x--y" / "snapshots" / "s");
    fs::create_directories(hub / ".locks");
    write(hub / "version.txt", "1");
  }

  host::ModelCacheConfig hub_config() const {
    auto with = config();
    // The configured home is the directory above hub; the cache appends "hub" itself.
    with.hf_home = (dir.path() / "hf").string();
    return with;
  }

  fs::path hub;
};

TEST_F(HubImport, RegistersEachNewModelFromItsHighestSnapshot) {
  ModelCache cache = open(hub_config());
  EXPECT_EQ(cache.hf_hub_dir().value(), hub);
  LogCapture logs(kTarget);
  auto imported = run(cache.import_huggingface());
  ASSERT_TRUE(imported) << imported.error().full();
  std::vector<std::string> ids = *imported;
  // The import follows directory order, which is unspecified, so the ids are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a/-b", "org/name"}));

  const types::ModelEntry& entry = *cache.get("org/name");
  EXPECT_EQ(entry.local_path, hub / "models--org--name" / "snapshots" / "def");
  EXPECT_EQ(entry.source, "huggingface:org/name");
  EXPECT_EQ(entry.format, "safetensors");
  EXPECT_EQ(entry.size_bytes, 30u);
  EXPECT_EQ(cache.get("a/-b")->local_path, hub / "models--a---b" / "snapshots" / "s1");

  EXPECT_TRUE(logs.has(spdlog::level::info, "Imported 2 models from HuggingFace cache"));
  // A model directory that cannot be used costs a debug line and does not stop the import of the
  // others.
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Skipping models--gone: No snapshots directory in " +
                                                 (hub / "models--gone").string()));
  // Entries that are not model directories at all are passed over without any log line, unlike the
  // unusable model above.
  for (const auto& line : logs.lines()) {
    for (const char* passed_over : {"datasets--x--y", ".locks", "version.txt"}) {
      EXPECT_EQ(line.message.find(passed_over), std::string::npos) << line.message;
    }
  }

  // Again: nothing new, no info line. A model whose snapshot went is taken again.
  logs.clear();
  EXPECT_TRUE(run(cache.import_huggingface()).value().empty());
  EXPECT_FALSE(logs.has(spdlog::level::info, "Imported 0 models from HuggingFace cache"));
  // With s1 gone the entry for a/-b no longer counts as cached, so the import takes it again from
  // s2. org/name still has its files and is not returned a second time.
  fs::remove_all(hub / "models--a---b" / "snapshots" / "s1");
  fs::create_directories(hub / "models--a---b" / "snapshots" / "s2");
  EXPECT_EQ(run(cache.import_huggingface()).value(), std::vector<std::string>{"a/-b"});
  EXPECT_EQ(cache.get("a/-b")->local_path, hub / "models--a---b" / "snapshots" / "s2");
}

TEST_F(HubImport, NameThatIsNotUtf8IsSkippedAsNotFound) {
  fs::create_directories(hub / "models--x\xff" / "snapshots" / "s");
  ModelCache cache = open(hub_config());
  LogCapture logs(kTarget);
  // The import succeeds as a whole. The bad byte turns into U+FFFD in the id, and the directory
  // name rebuilt from that id matches nothing on disk, hence "not found".
  ASSERT_TRUE(run(cache.import_huggingface()));
  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "Skipping models--x\uFFFD: HuggingFace model 'x\uFFFD' not found in cache "
                       "at " +
                           (hub / "models--x\uFFFD").string()));
}

TEST_F(HubImport, WhereTheHubLies) {
  {
    auto with = config();
    with.hf_home = "/data/hf";
    ModelCache cache = open(with);
    EXPECT_EQ(cache.hf_hub_dir().value(), fs::path("/data/hf/hub"));
    // A hub directory that does not exist gives an empty import, not an error. This relies on the
    // machine having no models under /data/hf/hub.
    EXPECT_TRUE(run(cache.import_huggingface()).value().empty());
  }
  ModelCache cache = open();
  EXPECT_EQ(cache.hf_hub_dir().value(), dir.path() / "home" / ".cache" / "huggingface" / "hub");
  // The cache was opened while HOME was set. The error afterwards shows that the default location
  // is worked out at each call and not kept from opening.
  env.unset("HOME");
  EXPECT_EQ(cache.hf_hub_dir().error().message(), "HOME not set");
  EXPECT_EQ(run(cache.import_huggingface()).error().message(), "HOME not set");
}

// The storage vantle played by a stand-in with scripted answers; each request it receives is
// recorded.
class WithStorage : public ModelCacheTest {
 protected:
  // Call this before open(): the cache looks for its storage vantle while opening, and it finds
  // this one through CORLATH_SOCKET. The script maps method names to the answers given.
  void start(std::string_view script) {
    const std::string socket = dir.file("corlath.sock");
    children.push_back(test_support::start_standin("corlath", socket, bj::parse(script),
                                                   {"--record", dir.file("corlath.jsonl")}));
    env.set("CORLATH_SOCKET", socket);
  }

  // The requests received, as method and params.
  std::vector<std::pair<std::string, bj::value>> received() const {
    std::vector<std::pair<std::string, bj::value>> out;
    std::ifstream in(dir.file("corlath.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const bj::value request = bj::parse(line);
      const auto* params = request.as_object().if_contains("params");
      out.emplace_back(std::string(request.at("method").as_string()),
                       params ? *params : bj::value());
    }
    return out;
  }

  // Compared as text with the serialized request, so the order of the members matters too. For
  // family f and key k this gives {"family_id":"f","key":"k"}; the doubled braces are fmt escapes.
  std::string params_text(std::string_view key) const {
    return fmt::format(R"({{"family_id":"{}","key":"{}"}})", family, key);
  }

  // Members of a derived class are destroyed before those of its base, so these handles go before
  // the temporary directory that holds their socket and record.
  std::vector<test_support::ChildProcess> children;
};

// Holds no files, format or sha256, so a successful lookup also shows that an entry can be read
// without them. Its gate differs from the test's own gate-1, which tells it apart from a local
// entry.
const char* const kStoredEntry =
    R"({"model_id":"org/far","local_path":"/srv/far","size_bytes":5,"source":"local:/srv/far",)"
    R"("cached_at":"t","gate_id":"gate-9"})";

TEST_F(WithStorage, RegistrationPublishesTheEntryUnderItsKey) {
  start(R"({"methods":{"storage.store":{"result":{"ok":true}}}})");
  fs::create_directories(dir.path() / "m");
  LogCapture logs(kTarget);
  ModelCache cache = open();
  EXPECT_TRUE(cache.connected());
  EXPECT_TRUE(logs.has(spdlog::level::info, "Corlath connected for model registry"));
  ASSERT_TRUE(register_model(cache, "org/m", dir.path() / "m"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Registered 'org/m' with Corlath mesh registry"));

  const auto requests = received();
  // One request in all: connecting during open sends no recorded call of its own.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "storage.store");
  const auto& params = requests[0].second.as_object();
  std::vector<std::string> keys;
  // Iterating a Boost.JSON object follows insertion order, so this checks the order of the members
  // as sent as well as their names.
  for (const auto& member : params) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"family_id", "key", "value"}));
  EXPECT_EQ(params.at("family_id"), bj::value(family));
  EXPECT_EQ(params.at("key"), bj::value("model-cache:org/m"));
  EXPECT_EQ(types::ModelEntry::deserialize(params.at("value")).value(), *cache.get("org/m"));
}

TEST_F(WithStorage, FailedPublishIsOnlyAWarning) {
  start(R"({"methods":{"storage.store":{"error":{"code":-32000,"message":"disk full"}}}})");
  fs::create_directories(dir.path() / "m");
  LogCapture logs(kTarget);
  ModelCache cache = open();
  ASSERT_TRUE(register_model(cache, "m", dir.path() / "m"));
  EXPECT_TRUE(cache.is_cached("m"));
  // The warning must carry the vantle's own message after the fixed prefix, so that the cause can
  // be read from the log.
  bool warned = false;
  for (const auto& line : logs.lines()) {
    if (line.level == spdlog::level::warn &&
        line.message.starts_with("Corlath registration failed (model still cached locally): ")) {
      warned = line.message.find("disk full") != std::string::npos;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(WithStorage, MeshLookupsAskExistsBeforeRetrieving) {
  const std::string stored = fmt::format(R"({{"result":{{"data":{}}}}})", kStoredEntry);
  // Only a JSON true under "exists" leads to a retrieve. The text "true", a missing member or a
  // result that is not an object counts as no, at a cost of one call. Null data or an incomplete
  // entry is a quiet miss after two calls. Errors from the vantle are also misses, but leave one
  // debug line.
  const struct {
    const char* exists;  // the scripted answers
    std::string retrieve;
    std::size_t calls;
    bool found;
    const char* logged;  // a debug line, or nothing
  } cases[] = {
      {R"({"result":{"exists":true}})", stored, 2, true, nullptr},
      {R"({"result":{"exists":false}})", stored, 1, false, nullptr},
      {R"({"result":{"exists":"true"}})", stored, 1, false, nullptr},
      {R"({"result":{}})", stored, 1, false, nullptr},
      {R"({"result":[true]})", stored, 1, false, nullptr},
      {R"({"error":{"code":-32000,"message":"down"}})", stored, 1, false,
       "Corlath mesh existence check failed: "},
      {R"({"result":{"exists":true}})", R"({"result":{"data":null}})", 2, false, nullptr},
      {R"({"result":{"exists":true}})", R"({"result":{"data":{"model_id":"x"}}})", 2, false,
       nullptr},
      {R"({"result":{"exists":true}})", R"({"error":{"code":-32000,"message":"down"}})", 2, false,
       "Corlath mesh retrieve failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exists + std::string(" / ") + c.retrieve);
    children.clear();
    // Without this the record would still hold the requests of earlier cases and the call counts
    // would be wrong.
    fs::remove(dir.file("corlath.jsonl"));
    start(fmt::format(R"({{"methods":{{"storage.exists":{},"storage.retrieve":{}}}}})", c.exists,
                      c.retrieve));
    const ModelCache cache = open();
    // Made after open(), unlike in other tests: the check below wants one line or none, and the
    // lines logged while opening would spoil the count.
    LogCapture logs(kTarget);
    const auto found = run(cache.find_in_mesh("org/far"));
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(found->gate_id, "gate-9");
    }
    const auto lines = logs.lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, spdlog::level::debug);
      EXPECT_TRUE(lines[0].message.starts_with(c.logged)) << lines[0].message;
      EXPECT_NE(lines[0].message.find("down"), std::string::npos) << lines[0].message;
    } else {
      EXPECT_TRUE(lines.empty());
    }
    const auto requests = received();
    ASSERT_EQ(requests.size(), c.calls);
    EXPECT_EQ(requests[0].first, "storage.exists");
    EXPECT_EQ(bj::serialize(requests[0].second), params_text("model-cache:org/far"));
    if (c.calls == 2) {
      EXPECT_EQ(requests[1].first, "storage.retrieve");
      EXPECT_EQ(bj::serialize(requests[1].second), params_text("model-cache:org/far"));
    }
  }
}

// A storage vantle that takes a lookup and never answers holds the listing no longer than its
// one bound, which says how many keys it did not look up; the vantle's next call is served.
TEST_F(WithStorage, AListingBehindASilentLookupEndsAtItsBound) {
  env.set("HALVEX_MESH_LISTING_LIMIT_MS", "400");
  // The lookup of "a" is taken and held for 60 seconds, far past the 400 ms bound. It counts as
  // looked up, which leaves "b" and "c": 2 of 3 in the warning.
  start(R"({"methods":{"storage.list":{"result":{"keys":["a","b","c"]}},)"
        R"("storage.exists":{"result":{"exists":true},"delay_ms":60000},)"
        R"("storage.store":{"result":{"ok":true}}}})");
  ModelCache cache = open();
  LogCapture logs(kTarget);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(cache.list_mesh()).empty());
  // Five seconds leaves slack for a slow machine while staying far below the 60 second delay, so
  // waiting for the answer could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
      << "the listing's bound is 400 ms";
  EXPECT_TRUE(
      logs.has(spdlog::level::warn,
               "Corlath mesh listing ended at its bound of 400ms: 2 of 3 keys not looked up"));

  // The same cache is used again, to show that the abandoned lookup does not block or garble the
  // next call.
  fs::create_directories(dir.path() / "m");
  ASSERT_TRUE(register_model(cache, "org/m", dir.path() / "m"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Registered 'org/m' with Corlath mesh registry"));
}

// What a listing keeps fits a reply's room for its lists: the entry that would pass it ends the
// listing, with a count.
TEST_F(WithStorage, AListingKeepsNoMoreThanAReplyCanCarry) {
  env.set("HALVEX_REPLY_BOUND_BYTES", "16384");  // 12 KiB of room for lists
  // The path alone is over 5000 bytes. Two such entries fit into 12288 bytes, but a third would
  // bring the paths past 15000, so the listing ends with 2 kept and 2 of its 4 keys left.
  const std::string large =
      fmt::format(R"({{"model_id":"org/far","local_path":"/srv/{}","size_bytes":5,"source":"s",)"
                  R"("cached_at":"t","gate_id":"gate-9"}})",
                  std::string(5000, 'p'));
  start(fmt::format(R"({{"methods":{{"storage.list":{{"result":{{"keys":["a","b","c","d"]}}}},)"
                    R"("storage.exists":{{"result":{{"exists":true}}}},)"
                    R"("storage.retrieve":{{"result":{{"data":{}}}}}}}}})",
                    large));
  const ModelCache cache = open();
  LogCapture logs(kTarget);
  EXPECT_EQ(run(cache.list_mesh()).size(), 2u);
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Corlath mesh listing cut at 12288 bytes: 2 of 4 keys not kept"));
}

TEST_F(WithStorage, ListingLooksUpEveryTextKeyInOrder) {
  // The number 5 is not text and is skipped. "b" lacks the prefix and is looked up as
  // "model-cache:b", while a key that has it is used as it stands, even the bare "model-cache:".
  start(fmt::format(R"({{"methods":{{"storage.list":{{"result":{{"keys":)"
                    R"(["model-cache:a",5,"b","model-cache:"]}}}},)"
                    R"("storage.exists":{{"result":{{"exists":true}}}},)"
                    R"("storage.retrieve":{{"result":{{"data":{}}}}}}}}})",
                    kStoredEntry));
  const ModelCache cache = open();
  // All three lookups return the same stored entry, and the listing keeps each: it does not merge
  // entries by model id.
  EXPECT_EQ(run(cache.list_mesh()).size(), 3u);
  const auto requests = received();
  // One list call, then an exists and a retrieve for each of three keys: 1 + 3 * 2 = 7. The exists
  // calls therefore sit at 1, 3 and 5, which is what 1 + 2 * i picks out below.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(bj::serialize(requests[0].second),
            fmt::format(R"({{"family_id":"{}","prefix":"model-cache:"}})", family));
  const char* const looked_up[] = {"model-cache:a", "model-cache:b", "model-cache:"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[1 + 2 * i].first, "storage.exists");
    EXPECT_EQ(bj::serialize(requests[1 + 2 * i].second), params_text(looked_up[i]));
  }

  // A local entry whose files went is looked for in the mesh.
  fs::create_directories(dir.path() / "m");
  ModelCache local = open();
  // The script has no answer for storage.store. Registration does not hang on that, since a failed
  // publish leaves the model cached locally.
  ASSERT_TRUE(register_model(local, "org/far", dir.path() / "m"));
  EXPECT_TRUE(std::holds_alternative<LocalModel>(run(local.resolve("org/far"))));
  fs::remove_all(dir.path() / "m");
  // The cache stays open while the directory goes, so the check for local files is made at each
  // resolve. Only then does the mesh entry, which was there all along, win over the local one.
  const ModelLocation remote = run(local.resolve("org/far"));
  ASSERT_TRUE(std::holds_alternative<RemoteModel>(remote));
  EXPECT_EQ(std::get<RemoteModel>(remote).entry.local_path, "/srv/far");
}

}  // namespace
}  // namespace halvex::model_cache
