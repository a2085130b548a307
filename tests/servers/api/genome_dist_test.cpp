// The genome distribution tree and its routes: finding the root, reading the two index files,
// downloads streamed out of the tree, the queries, and copying a tree's binaries onto a device.

#include "servers/api/handlers/genome_dist.hpp"
#include "servers/api/genome_dist_tree.hpp"

#include "api_test_support.hpp"
#include "base/log_targets.hpp"
#include "base/plain_name.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

namespace fs = std::filesystem;
using test_logs::LogCapture;
using test_support::TempDir;

// Replaces an existing file, which the tests use to swap a manifest halfway through. The stream is
// a temporary, so the file is closed and complete when the statement ends and the code under test
// can read it at once.
void put_dist_tree_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, so a comparison with an expected empty text would not notice that it is missing.
std::string dist_text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string dist_manifest_json(const DistManifest& manifest) {
  std::string out;
  write_dist_manifest(out, manifest);
  return out;
}

// The second name contains a quote, so its body shows that text taken from a request is escaped
// before it goes into the reply.
TEST(DistErrorReply, StatusAndErrorWithCode) {
  const struct {
    DistErrorReply reply;
    unsigned status;
    std::string body;
  } cases[] = {
      {distribution_not_configured(), 503,
       R"({"error":"Genome distribution not configured","code":"GENOMEBIN_NOT_FOUND"})"},
      {vantle_not_found("fer\"rox"), 404,
       R"({"error":"Vantle not found: fer\"rox","code":"VANTLE_NOT_FOUND"})"},
  };
  for (const auto& c : cases) {
    const HttpResponse response = error_reply_into_response(c.reply);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.body, c.body);
  }
}

// This rule decides which request parameters and manifest keys may become part of a path. Dots are
// refused only when they are the whole name, so "..x" and "v.." pass, while a slash or backslash
// anywhere is refused.
TEST(DistTree, SinglePathComponents) {
  const struct {
    std::string text;
    bool single;
  } cases[] = {{"ferrox", true}, {"1.2.0", true}, {"..x", true}, {"v..", true},
               {"", false},      {".", false},    {"..", false}, {"a/b", false},
               {"a\\b", false},  {"/abs", false}, {"x/", false}};
  for (const auto& c : cases) EXPECT_EQ(base::is_plain_name(c.text), c.single) << c.text;
}

TEST(DistTree, RootFromTheVariableOrTheFirstCandidateWithAManifest) {
  TempDir temp;
  // The working directory sits three levels down, so every candidate lies inside `temp`.
  const fs::path work = temp.path() / "a" / "b" / "c";
  fs::create_directories(work);
  // Two candidates have a manifest, this one and the one in the working directory itself, so the
  // result also shows which is looked at first.
  put_dist_tree_file(temp.path() / "a" / "brackmere" / "genomeBin" / "manifest.toml",
                     "");                                                      // ../../
  put_dist_tree_file(work / "brackmere" / "genomeBin" / "manifest.toml", "");  // ./
  // The candidate furthest up exists as a directory and would win if that were enough; without a
  // manifest it has to be passed over.
  fs::create_directories(temp.path() / "brackmere" / "genomeBin");  // ../../../, no manifest
  put_dist_tree_file(temp.path() / "plain-file", "x");
  const std::string bare_dir = (temp.path() / "a").string();

  // From a/b/c, ../../../ is the temporary directory and has no manifest, ../../ is a and has one,
  // so the answer is ../../brackmere/genomeBin and the manifest in c is not reached. From a/b the
  // same directory is found one level up, as ../brackmere/genomeBin.
  const struct {
    std::optional<std::string> configured;
    fs::path working;
    std::optional<fs::path> root;
  } cases[] = {
      // A configured path only needs to exist: no manifest, or even a file.
      {bare_dir, work, fs::path(bare_dir)},
      {(temp.path() / "plain-file").string(), work, temp.path() / "plain-file"},
      // Missing, empty or unset: the candidates, further up first, those without a manifest
      // passed over; the answer stays relative.
      {(temp.path() / "missing").string(), work, fs::path("../../brackmere/genomeBin")},
      {std::string(), work, fs::path("../../brackmere/genomeBin")},
      {std::nullopt, work, fs::path("../../brackmere/genomeBin")},
      {std::nullopt, temp.path() / "a" / "b", fs::path("../brackmere/genomeBin")},
      {std::nullopt, temp.path() / "zz", std::nullopt},  // ../brackmere has no manifest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_genomebin_root(c.configured, c.working), c.root)
        << c.configured.value_or("(unset)") << " in " << c.working;
  }
}

// A missing or mistyped key does not fail the parse here but takes a default: version 1.0.0,
// generation time "unknown", latest 0.0.0, and the table's key as the name. The JSON form lists
// atomics by key, so "loose" comes before "tower" although the text names it later.
TEST(DistTree, ManifestKeysDefaultsAndJsonForm) {
  // The tail shared by the cases that yield no vantles and no atomics. It includes the closing
  // brace of the whole object.
  const std::string empty_maps = R"("vantles":{},"atomics":{}})";
  const struct {
    std::string toml;
    std::string json;
  } cases[] = {
      {"", R"({"version":"1.0.0","generated":"unknown",)" + empty_maps},
      {"[manifest]\nversion = \"2.1.0\"\ngenerated = \"2026-01-02\"\nother = 1\n",
       R"({"version":"2.1.0","generated":"2026-01-02",)" + empty_maps},
      // A date-time is no string; a top-level key that is no table counts as absent.
      {"[manifest]\nversion = 3\ngenerated = 2026-01-02T03:04:05Z\n",
       R"({"version":"1.0.0","generated":"unknown",)" + empty_maps},
      {"manifest = \"x\"\nvantles = 5\n",
       R"({"version":"1.0.0","generated":"unknown",)" + empty_maps},
      // An array of tables is no table of tables; a member that is no table is skipped.
      {"[[vantles]]\nname = \"ferrox\"\n",
       R"({"version":"1.0.0","generated":"unknown",)" + empty_maps},
      {"[vantles]\nloose = \"x\"\n[vantles.ferrox]\n",
       R"({"version":"1.0.0","generated":"unknown","vantles":{"ferrox":{"name":"ferrox",)"
       R"("description":"","latest":"0.0.0","versions":[],"architectures":[],)"
       R"("capabilities":[],"quorra_grade":"unknown"}},"atomics":{}})"},
      // Only strings enter a list; a mistyped `latest` takes its default.
      {"[vantles.ferrox]\nname = \"Ferrox\"\ndescription = \"d\"\nlatest = 12\n"
       "versions = [\"1.0.0\", 2, \"1.1.0\"]\narchitectures = [\"x86_64-linux-musl\"]\n"
       "capabilities = [\"crypto\", true]\nquorra_grade = \"A\"\nextra = 1\n",
       R"({"version":"1.0.0","generated":"unknown","vantles":{"ferrox":{"name":"Ferrox",)"
       R"("description":"d","latest":"0.0.0","versions":["1.0.0","1.1.0"],)"
       R"("architectures":["x86_64-linux-musl"],"capabilities":["crypto"],)"
       R"("quorra_grade":"A"}},"atomics":{}})"},
      {"[atomics.tower]\nvantles = [\"ferrox\", \"lyrion\"]\nlatest = \"0.3.0\"\n"
       "[atomics.loose]\n[atomics]\nstray = 1\n",
       R"({"version":"1.0.0","generated":"unknown","vantles":{},"atomics":{)"
       R"("loose":{"name":"loose","description":"","vantles":[],"latest":"0.0.0",)"
       R"("versions":[]},"tower":{"name":"tower","description":"",)"
       R"("vantles":["ferrox","lyrion"],"latest":"0.3.0","versions":[]}}})"},
  };
  for (const auto& c : cases) {
    // An assertion, because the next line dereferences the result.
    auto manifest = parse_dist_manifest(c.toml);
    ASSERT_TRUE(manifest) << c.toml;
    EXPECT_EQ(dist_manifest_json(*manifest), c.json) << c.toml;
  }
}

TEST(DistTree, ManifestThatDoesNotParseOrCannotBeRead) {
  LogCapture logs(std::string(base::log_targets::kApiHandlersGenomeDistManifest));
  // The unclosed bracket makes this invalid TOML, in contrast to the well-formed but mistyped
  // manifests above, which are accepted.
  auto broken = parse_dist_manifest("[vantles\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 500u);
  EXPECT_EQ(broken.error().code, "MANIFEST_PARSE_ERROR");
  EXPECT_EQ(broken.error().error, "Failed to parse manifest");
  // The cause follows the colon in the log alone; the reply keeps to the fixed sentence, so the
  // parser's details do not reach the client.
  EXPECT_EQ(logs.count(spdlog::level::err, "Failed to parse manifest: "), 1u);

  TempDir temp;
  put_dist_tree_file(temp.path() / "file-root", "x");
  // The lone byte 0xE9 is no valid UTF-8. Such a file counts as one that cannot be read, not as
  // one that does not parse.
  put_dist_tree_file(temp.path() / "latin1" / "manifest.toml", "a = \"\xE9\"\n");
  // Three ways to fail with one reply: a directory without a manifest, a root that is itself a
  // file, and a manifest that is not UTF-8.
  for (const fs::path& root : {temp.path(), temp.path() / "file-root", temp.path() / "latin1"}) {
    boost::asio::io_context io;
    auto loaded = test_support::run(io, load_dist_manifest(root));
    ASSERT_FALSE(loaded) << root;
    EXPECT_EQ(loaded.error().status, 500u);
    EXPECT_EQ(loaded.error().code, "MANIFEST_READ_ERROR");
    EXPECT_EQ(loaded.error().error, "Failed to read manifest");
  }
  // One line for each of the three roots; the capture covers the whole test, and the earlier parse
  // error has a different prefix.
  EXPECT_EQ(logs.count(spdlog::level::err, "Failed to read manifest: "), 3u);
}

TEST(DistTree, ChecksumLookup) {
  // The versions are quoted because a dot in a bare key would split 1.0.0 into three nested
  // tables.
  const std::string text =
      "[ferrox.\"1.0.0\".\"x86_64-linux-musl\"]\nsha256 = \"ab12\"\nsize = 4096\n"
      "[ferrox.\"1.0.0\"]\n\"aarch64-linux-musl\" = \"just text\"\n"
      "\"arm-linux\" = { sha256 = 7, size = -1 }\n"
      "[lyrion]\n\"2.0.0\" = \"flat\"\n";
  // Keys are matched exactly, so "v1.0.0" and "Ferrox" find nothing. An entry that exists but is
  // mere text still counts as found, with an empty hash and size 0. A size of -1 is expected as
  // 18446744073709551615, which is what -1 becomes in 64 unsigned bits. Under "lyrion" the version
  // is a string and not a table, so there is no architecture to look up.
  const struct {
    std::string vantle, version, arch;
    std::optional<ChecksumEntry> entry;
  } cases[] = {
      {"ferrox", "1.0.0", "x86_64-linux-musl", ChecksumEntry{"ab12", 4096}},
      {"ferrox", "1.0.0", "aarch64-linux-musl", ChecksumEntry{"", 0}},
      {"ferrox", "1.0.0", "arm-linux", ChecksumEntry{"", 18446744073709551615ull}},
      {"ferrox", "v1.0.0", "x86_64-linux-musl", std::nullopt},
      {"Ferrox", "1.0.0", "x86_64-linux-musl", std::nullopt},
      {"ferrox", "1.0.0", "riscv64", std::nullopt},
      {"lyrion", "2.0.0", "x86_64-linux-musl", std::nullopt},
      {"absent", "1.0.0", "x86_64-linux-musl", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_checksum(text, c.vantle, c.version, c.arch);
    // The result has two layers: the outer one fails when the text does not parse, the inner one
    // is empty when the text is fine but has no such entry.
    ASSERT_TRUE(found);
    // The test must stop on a mismatch, since the comparisons below dereference the entry.
    ASSERT_EQ(found->has_value(), c.entry.has_value()) << c.vantle << "/" << c.version;
    if (c.entry) {
      EXPECT_EQ((*found)->sha256, c.entry->sha256);
      EXPECT_EQ((*found)->size, c.entry->size);
    }
  }
  EXPECT_FALSE(find_checksum("[ferrox\n", "ferrox", "1.0.0", "x"));
}

// A small distribution tree, named by GENOMEBIN_PATH while the test runs.
class DistRoutes : public ::testing::Test {
 protected:
  // The old value is copied into a string at once, because the pointer from getenv may no longer
  // be valid after the variable is changed.
  void SetUp() override {
    if (const char* old = std::getenv("GENOMEBIN_PATH")) saved_ = old;
    // The manifest mixes usable and unusable entries. "ghost" names a version with no file behind
    // it, the key "../../x" would lead out of the tree by its name, and "sneaky" would do so by
    // its version.
    put_dist_tree_file(root() / "manifest.toml",
                       "[manifest]\nversion = \"1.0.0\"\n"
                       "[vantles.ferrox]\nname = \"Ferrox\"\nlatest = \"1.2.0\"\n"
                       "architectures = [\"x86_64-linux-musl\"]\n"
                       "[vantles.lyrion]\nlatest = \"0.1.0\"\n"
                       "[vantles.ghost]\nlatest = \"9.9.9\"\n"
                       "[vantles.\"../../x\"]\nlatest = \"1.0.0\"\n"
                       "[vantles.sneaky]\nlatest = \"../../..\"\n");
    // Only one binary has a checksum, and its size of 10000 matches the bytes written for it
    // below.
    put_dist_tree_file(
        root() / "checksums.toml",
        "[ferrox.\"1.2.0\".\"x86_64-linux-musl\"]\nsha256 = \"ff00\"\nsize = 10000\n");
    put_dist_tree_file(binary("ferrox", "1.2.0", "x86_64-linux-musl"), ferrox_bytes());
    // The copy to a device is later checked for these same permissions, so they are set explicitly
    // and do not depend on the umask.
    fs::permissions(binary("ferrox", "1.2.0", "x86_64-linux-musl"), fs::perms(0755));
    // This version is on disk but not named in the manifest, which lets a test show that an
    // explicit version is served without being listed.
    put_dist_tree_file(binary("ferrox", "1.0.0", "x86_64-linux-musl"), "old");
    // An empty file on purpose: it must be offered and copied like any other binary.
    put_dist_tree_file(binary("lyrion", "0.1.0", "aarch64-linux-musl"), "");
    put_dist_tree_file(binary("lyrion", "0.1.0", "x86_64-linux-musl"), "lyrion");
    // Where the two refused manifest entries would lead.
    put_dist_tree_file(temp_.path() / "x-x86_64-linux-musl", "outside");
    use_root(root().string());
  }
  // Puts the variable back as it was. An unset variable is removed again and not set to an empty
  // string, so later tests in the same process start from the same state.
  void TearDown() override {
    if (saved_) {
      ::setenv("GENOMEBIN_PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("GENOMEBIN_PATH");
    }
  }

  // Changes the environment of the whole process, so tests that use it cannot run side by side in
  // one process. A test may call it again to switch to another root.
  static void use_root(const std::string& path) { ::setenv("GENOMEBIN_PATH", path.c_str(), 1); }
  // The tree is one level below the temporary directory, which leaves room beside it for files
  // that must not be reached and for the devices.
  fs::path root() const { return temp_.path() / "tree"; }
  fs::path binary(const std::string& vantle, const std::string& version,
                  const std::string& arch) const {
    // For ferrox, 1.2.0 and x86_64-linux-musl this gives
    // vantles/ferrox/v1.2.0/ferrox-x86_64-linux-musl below the root. The directory has a "v"
    // before the version, while requests and the manifest name the version without it.
    return root() / "vantles" / vantle / ("v" + version) / (vantle + "-" + arch);
  }
  static std::string ferrox_bytes() {
    std::string bytes(10000, '\0');
    // Seven shares no factor with 256, so each run of 256 bytes contains every byte value once,
    // zeros and line breaks among them. Any treatment of the content as text would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
  }

  // Calls a handler directly, without the router, so the parameters are given in the order in
  // which the handler expects them and the method and target play no part in choosing it.
  HttpResponse call(RouteHandler handler, std::vector<std::string> params, std::string body = {}) {
    RouteCall route{std::make_shared<const ApiState>(testing::test_state()),
                    testing::request("GET", "/", std::move(body)), std::move(params)};
    // Added to every call so that a handler that reads a JSON body accepts it; the query handlers
    // are given it too.
    route.request.headers.push_back({"content-type", "application/json"});
    // This context ends with the call, so a response's stream has to be readable without it.
    // drain() runs the stream on another one.
    boost::asio::io_context io;
    return test_support::run(io, handler(std::move(route)));
  }
  // The whole streamed body, and the size of each frame.
  static std::pair<std::string, std::vector<std::size_t>> drain(const HttpResponse& response) {
    std::string bytes;
    std::vector<std::size_t> frames;
    boost::asio::io_context io;
    for (;;) {
      auto frame = test_support::run(io, response.stream->next_frame());
      // An empty result marks the end of the stream. An empty file ends here at once and gives no
      // frames, not one frame of size zero.
      if (!frame) break;
      frames.push_back(frame->size());
      bytes += *frame;
    }
    return {bytes, frames};
  }

  TempDir temp_;
  std::optional<std::string> saved_;
};

TEST_F(DistRoutes, DownloadStreamsTheBinaryWithItsIdentity) {
  // The large binary shows the frame size: 10000 bytes arrive as 4096, 4096 and 1808. With
  // "latest" the version header must carry the resolved 1.2.0 and not the word from the request.
  const struct {
    std::vector<std::string> params;
    std::string version;
    std::string bytes;
    std::vector<std::size_t> frames;
  } cases[] = {
      {{"ferrox", "latest", "x86_64-linux-musl"}, "1.2.0", ferrox_bytes(), {4096, 4096, 1808}},
      {{"ferrox", "1.0.0", "x86_64-linux-musl"}, "1.0.0", "old", {3}},
      // A concrete version never asks the manifest, and an empty binary is still a binary.
      {{"lyrion", "0.1.0", "aarch64-linux-musl"}, "0.1.0", "", {}},
  };
  for (const auto& c : cases) {
    const HttpResponse response = call(&download_vantle_binary, c.params);
    // The body is printed on failure because a refusal explains itself there, and the lines below
    // need the stream.
    ASSERT_EQ(response.status, 200u) << response.body;
    ASSERT_TRUE(response.stream);
    const std::string name = c.params[0] + "-" + c.params[2];
    // The order of the headers is part of the expectation. The length is taken from the expected
    // bytes, so an empty binary must still announce 0.
    const std::vector<HttpHeader> expected = {
        {"content-type", "application/octet-stream"},
        {"content-disposition", "attachment; filename=\"" + name + "\""},
        {"content-length", std::to_string(c.bytes.size())},
        {"x-vantle-name", c.params[0]},
        {"x-vantle-version", c.version},
        {"x-vantle-arch", c.params[2]},
    };
    // Equal sizes rule out extra headers and keep the indexed loop below within both lists.
    ASSERT_EQ(response.headers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(response.headers[i].name, expected[i].name);
      EXPECT_EQ(response.headers[i].value, expected[i].value);
    }
    const auto [bytes, frames] = drain(response);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(frames, c.frames);
  }
}

TEST_F(DistRoutes, DownloadRefusals) {
  // The literal is split after the escape, because the "a" of "arch" is a hex digit and would
  // otherwise become part of it.
  put_dist_tree_file(root() / "vantles" / "ferrox" / "v1.2.0" /
                         "ferrox-bad\x01"
                         "arch",
                     "x");
  // The word "latest" counts only in lower case; "Latest" is taken as a version that does not
  // exist. A version given as "v1.2.0" is not stripped, so the directory looked for would be
  // vv1.2.0. The text in the reply shows when a check happens: an empty architecture is refused
  // while the version still reads "latest", so before the manifest is asked, whereas "sneaky" is
  // refused with the path that the manifest supplied.
  const struct {
    std::vector<std::string> params;
    unsigned status;
    std::string body;
  } cases[] = {
      {{"ferrox", "Latest", "x86_64-linux-musl"},
       404,
       R"({"error":"Binary not found: ferrox/Latest/x86_64-linux-musl","code":"BINARY_NOT_FOUND"})"},
      {{"ferrox", "v1.2.0", "x86_64-linux-musl"},
       404,
       R"({"error":"Binary not found: ferrox/v1.2.0/x86_64-linux-musl","code":"BINARY_NOT_FOUND"})"},
      {{"lyrion", "latest", "riscv64"},
       404,
       R"({"error":"Binary not found: lyrion/0.1.0/riscv64","code":"BINARY_NOT_FOUND"})"},
      {{"nobody", "latest", "x86_64-linux-musl"},
       404,
       R"({"error":"Vantle not found: nobody","code":"VANTLE_NOT_FOUND"})"},
      // Parameters that could leave the tree, as given or as the manifest resolves them.
      {{"..", "1.0.0", "x"},
       404,
       R"({"error":"Binary not found: ../1.0.0/x","code":"BINARY_NOT_FOUND"})"},
      {{"ferrox", "1.2.0/../../../..", "x"},
       404,
       R"({"error":"Binary not found: ferrox/1.2.0/../../../../x","code":"BINARY_NOT_FOUND"})"},
      {{"ferrox", "latest", ""},
       404,
       R"({"error":"Binary not found: ferrox/latest/","code":"BINARY_NOT_FOUND"})"},
      {{"sneaky", "latest", "x86_64-linux-musl"},
       404,
       R"({"error":"Binary not found: sneaky/../../../x86_64-linux-musl","code":"BINARY_NOT_FOUND"})"},
      // A control character makes no plain name: refused like the names above, although a file
      // of that name is there.
      {{"ferrox", "1.2.0",
        "bad\x01"
        "arch"},
       404,
       R"({"error":"Binary not found: ferrox/1.2.0/bad\u0001arch","code":"BINARY_NOT_FOUND"})"},
  };
  for (const auto& c : cases) {
    const HttpResponse response = call(&download_vantle_binary, c.params);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, c.body);
    // A refusal is a plain JSON body; no stream may be opened for it.
    EXPECT_FALSE(response.stream);
  }
}

TEST_F(DistRoutes, EveryRouteWithoutARoot) {
  ::unsetenv("GENOMEBIN_PATH");
  // One reply serves all five routes, so a client can tell a server without a distribution from a
  // missing vantle or binary.
  const std::string not_configured =
      R"({"error":"Genome distribution not configured","code":"GENOMEBIN_NOT_FOUND"})";
  const fs::path target = temp_.path() / "spore";
  // The parameters are ones that succeed with the fixture's tree, so the missing root is the only
  // reason left for a refusal. The expected 503 also relies on no candidate directory near the
  // test's working directory holding a manifest.
  const struct {
    RouteHandler handler;
    std::vector<std::string> params;
    std::string body;
  } cases[] = {
      {&dist_manifest_handler, {}, {}},
      {&dist_latest_version_handler, {"ferrox"}, {}},
      {&dist_checksum_handler, {"ferrox", "1.2.0", "x86_64-linux-musl"}, {}},
      {&download_vantle_binary, {"ferrox", "1.2.0", "x86_64-linux-musl"}, {}},
      {&update_livespore, {}, R"({"target_path":")" + target.string() + R"("})"},
  };
  for (const auto& c : cases) {
    const HttpResponse response = call(c.handler, c.params, c.body);
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(response.body, not_configured);
  }
  // The root is looked up before the device is touched, so a refused update leaves no empty
  // directory behind.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(DistRoutes, Queries) {
  // The vantle is looked up by its manifest key: "ferrox" is found, while "Ferrox", its display
  // name, is not. The version reply has its members in alphabetical order, the checksum reply in a
  // fixed order that starts with the vantle.
  const struct {
    RouteHandler handler;
    std::vector<std::string> params;
    unsigned status;
    std::string body;
  } cases[] = {
      {&dist_latest_version_handler,
       {"ferrox"},
       200,
       R"({"architectures":["x86_64-linux-musl"],"latest":"1.2.0","vantle":"ferrox"})"},
      {&dist_latest_version_handler,
       {"Ferrox"},
       404,
       R"({"error":"Vantle not found: Ferrox","code":"VANTLE_NOT_FOUND"})"},
      {&dist_checksum_handler,
       {"ferrox", "1.2.0", "x86_64-linux-musl"},
       200,
       R"({"vantle":"ferrox","version":"1.2.0","arch":"x86_64-linux-musl","sha256":"ff00",)"
       R"("size":10000})"},
      {&dist_checksum_handler,
       {"ferrox", "v1.2.0", "x86_64-linux-musl"},
       404,
       R"({"error":"Checksum not found: ferrox/v1.2.0/x86_64-linux-musl",)"
       R"("code":"CHECKSUM_NOT_FOUND"})"},
  };
  for (const auto& c : cases) {
    const HttpResponse response = call(c.handler, c.params);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  const HttpResponse manifest = call(&dist_manifest_handler, {});
  EXPECT_EQ(manifest.status, 200u);
  // Only the beginning is compared. The fixture's manifest gives no generation time, so the
  // default "unknown" appears here.
  EXPECT_TRUE(manifest.body.starts_with(R"({"version":"1.0.0","generated":"unknown","vantles":{)"))
      << manifest.body;

  // A broken manifest stops the manifest routes, not the checksums; a missing checksum file is
  // a read error.
  put_dist_tree_file(root() / "manifest.toml", "[vantles\n");
  // The manifest was served a moment ago and now fails to parse, so it is read again for each
  // request and a change on disk takes effect without a restart.
  EXPECT_EQ(call(&dist_manifest_handler, {}).body,
            R"({"error":"Failed to parse manifest","code":"MANIFEST_PARSE_ERROR"})");
  EXPECT_EQ(call(&dist_latest_version_handler, {"ferrox"}).status, 500u);
  // The checksum route does not need the manifest and keeps working while that file is broken.
  EXPECT_EQ(call(&dist_checksum_handler, {"ferrox", "1.2.0", "x86_64-linux-musl"}).status, 200u);
  fs::remove(root() / "checksums.toml");
  // The architecture has no entry, but that does not matter: the file cannot be read, so the
  // answer is 500 and not the 404 of an unknown checksum.
  const HttpResponse missing = call(&dist_checksum_handler, {"ferrox", "1.2.0", "x"});
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body, R"({"error":"Failed to read checksums","code":"CHECKSUMS_READ_ERROR"})");
}

TEST_F(DistRoutes, UpdateLiveSporeCopiesTheLatestBinaries) {
  const fs::path target = temp_.path() / "device" / "spore";
  // An older copy is already on the device, so the update has to replace a file as well as create
  // new ones.
  put_dist_tree_file(target / "vantles" / "x86_64" / "ferrox", "stale");
  const std::string path = target.string();
  // Binaries are grouped by the part of the architecture before the first dash. In the first case
  // that is an empty lyrion for aarch64, and ferrox with 10000 and lyrion with 6 bytes for x86_64,
  // 10006 in all; "ghost" has no file and is not counted. In the second case x86_64-gnu finds
  // nothing and overwrites the member with a count of 0, while the totals keep the 2 binaries
  // copied before it. An empty list copies nothing and, unlike null, does not stand for the
  // defaults.
  const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      // The defaults; the manifest keys that would leave the tree are passed over.
      {R"({"target_path":")" + path + R"(","architectures":null,"extra":1})",
       R"({"success":true,"binaries_copied":3,"total_size":10006,"by_arch":{)"
       R"("aarch64":{"count":1,"size":0,"vantles":["lyrion"]},)"
       R"("x86_64":{"count":2,"size":10006,"vantles":["ferrox","lyrion"]}},)"
       R"x("message":"Updated LiveSpore with 3 binaries (0 MB)"})x"},
      // Short names that could leave the device's vantles directory are skipped; the later of
      // two architectures with one short name keeps the member.
      {R"({"target_path":")" + path +
           R"(","architectures":["../x86_64-linux-musl","..-linux","x86_64-linux-musl","x86_64-gnu"]})",
       R"({"success":true,"binaries_copied":2,"total_size":10006,"by_arch":{)"
       R"("x86_64":{"count":0,"size":0,"vantles":[]}},)"
       R"x("message":"Updated LiveSpore with 2 binaries (0 MB)"})x"},
      {R"({"target_path":")" + path + R"(","architectures":[]})",
       R"({"success":true,"binaries_copied":0,"total_size":0,"by_arch":{},)"
       R"x("message":"Updated LiveSpore with 0 binaries (0 MB)"})x"},
  };
  // The cases run in order on one target. The files checked after the loop are therefore also
  // proof that the later updates, with fewer architectures or none, removed nothing.
  for (const auto& c : cases) {
    const HttpResponse response = call(&update_livespore, {}, c.body);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, c.reply);
  }
  EXPECT_EQ(dist_text_of(target / "vantles" / "x86_64" / "ferrox"), ferrox_bytes());
  // The mask keeps the nine read, write and execute bits and leaves special bits out of the
  // comparison.
  EXPECT_EQ(fs::status(target / "vantles" / "x86_64" / "ferrox").permissions() & fs::perms::all,
            fs::perms(0755));
  // The two index files go along with the binaries, byte for byte.
  EXPECT_EQ(dist_text_of(target / "manifest.toml"), dist_text_of(root() / "manifest.toml"));
  EXPECT_EQ(dist_text_of(target / "checksums.toml"), dist_text_of(root() / "checksums.toml"));
  // Nothing went beside the device's vantles directory or out of the tree; no temporary stayed.
  EXPECT_FALSE(fs::exists(target / "x"));
  EXPECT_FALSE(fs::exists(temp_.path() / "device" / "x86_64"));
  std::vector<std::string> names;
  // The listing is recursive and compared as a whole, so a forgotten temporary file would appear
  // in it as an extra name.
  for (const auto& entry : fs::recursive_directory_iterator(target))
    names.push_back(fs::relative(entry.path(), target).string());
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"checksums.toml", "manifest.toml", "vantles",
                                      "vantles/aarch64", "vantles/aarch64/lyrion", "vantles/x86_64",
                                      "vantles/x86_64/ferrox", "vantles/x86_64/lyrion"}));
}

// Each binary is copied to the device under its manifest key: every key whose download name fits
// in the tree is copied, whatever room the copy needs beside it, and no temporary file stays.
TEST_F(DistRoutes, UpdateLiveSporeCopiesBinariesOfEveryNameLength) {
  // Replaces the fixture's manifest further down, so ferrox and lyrion are not among the binaries
  // counted here.
  std::string manifest = "[manifest]\nversion = \"1.0.0\"\n";
  std::vector<std::string> names;
  // "<key>-x86_64" is the download name, at most 255 bytes.
  for (std::size_t length = 230; length <= 248; ++length) {
    // The suffix "-x86_64" has 7 bytes, so the longest key of 248 makes a download name of exactly
    // 255. On the device the file is called by the key alone, but a temporary name that added more
    // than 7 bytes to that key would already be too long.
    const std::string name(length, 'v');
    manifest += "[vantles." + name + "]\nlatest = \"1.0.0\"\n";
    // Each file holds eight letters, enough to show that its content arrived.
    put_dist_tree_file(binary(name, "1.0.0", "x86_64"), name.substr(0, 8));
    names.push_back(name);
  }
  put_dist_tree_file(root() / "manifest.toml", manifest);
  const fs::path target = temp_.path() / "device";

  const HttpResponse response =
      call(&update_livespore, {},
           R"({"target_path":")" + target.string() + R"(","architectures":["x86_64"]})");

  EXPECT_EQ(response.status, 200u);
  // The lengths from 230 to 248 are 19 names. Only the start of the body is printed on failure
  // because the full reply repeats all these long names.
  EXPECT_NE(response.body.find(R"("binaries_copied":19,)"), std::string::npos)
      << response.body.substr(0, 60);
  std::vector<std::string> copied;
  // Lists what is really in the directory instead of looking for the expected names, so a leftover
  // temporary file would be found too.
  for (const auto& entry : fs::directory_iterator(target / "vantles" / "x86_64")) {
    copied.push_back(entry.path().filename().string());
    EXPECT_EQ(dist_text_of(entry.path()), std::string(8, 'v'));
  }
  // Only this list needs sorting. The expected names were built from short to long out of one
  // letter, which is already their sorted order.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, names);
}

TEST_F(DistRoutes, UpdateLiveSporeRefusals) {
  const fs::path target = temp_.path() / "spore";
  // The body reader refuses before anything is created.
  const HttpResponse unfit = call(&update_livespore, {}, R"({"architectures":[]})");
  EXPECT_EQ(unfit.status, 422u);
  EXPECT_EQ(unfit.body,
            "Failed to deserialize the JSON body into the target type: missing field "
            "`target_path` at line 1 column 20");
  // A target below a file cannot be made.
  put_dist_tree_file(temp_.path() / "file", "x");
  // The target is itself a file, so no directory can be created below it. The refusal is a 500
  // with a JSON body, unlike the plain text of the body reader.
  const HttpResponse blocked = call(
      &update_livespore, {}, R"({"target_path":")" + (temp_.path() / "file").string() + R"("})");
  EXPECT_EQ(blocked.status, 500u);
  EXPECT_EQ(blocked.body,
            R"({"error":"Failed to create target directory","code":"DIR_CREATE_ERROR"})");
  // A root without a manifest: the directory stays, the manifest's reply is the answer.
  use_root((temp_.path() / "device").string());
  // The directory has to exist before the call. A configured root that is missing would be passed
  // over for the candidates, and the reply would no longer be about the manifest.
  fs::create_directories(temp_.path() / "device");
  const HttpResponse unread =
      call(&update_livespore, {}, R"({"target_path":")" + target.string() + R"("})");
  EXPECT_EQ(unread.body, R"({"error":"Failed to read manifest","code":"MANIFEST_READ_ERROR"})");
  // The device's directory is made before the manifest is read, so a failure to read it leaves the
  // directory in place.
  EXPECT_TRUE(fs::is_directory(target / "vantles"));
}

// What lies on the device belongs to whoever made the device: a symbolic link below the target
// never leads a write out of it. A linked directory on the way is refused with its path; a linked
// file is replaced by the copy, the file it pointed at left alone.
TEST_F(DistRoutes, UpdateLiveSporeFollowsNoLinkOnTheDevice) {
  const fs::path elsewhere = temp_.path() / "elsewhere";
  // Returns the sorted paths below a directory, relative to it, so an empty list means that
  // nothing at all was written there.
  const auto entries_of = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      names.push_back(fs::relative(entry.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Below the target, pointing at `elsewhere`.
  for (const char* below : {"vantles/aarch64", "vantles"}) {
    const fs::path spore = temp_.path() / "device";
    const fs::path linked = spore / below;
    // Both directories are reset for each round. Removing the device deletes the link itself and
    // not what it points at, so the other directory needs its own removal.
    fs::remove_all(spore);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(elsewhere, linked);
    // Created inside the loop, so each round sees only its own log lines and the message of the
    // first cannot satisfy the second.
    LogCapture logs(std::string(base::log_targets::kApiHandlersGenomeDistDistribution));

    const HttpResponse response =
        call(&update_livespore, {}, R"({"target_path":")" + spore.string() + R"("})");

    EXPECT_EQ(response.status, 500u) << below;
    // The reply names the exact directory that is a link: the one for the architecture in the
    // first round, the one above it in the second.
    EXPECT_EQ(response.body, R"({"error":"Failed to create target directory: )" + linked.string() +
                                 R"( is a symbolic link","code":"DIR_CREATE_ERROR"})")
        << below;
    EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to create target directory: " +
                                                 linked.string() + " is a symbolic link"))
        << below;
    EXPECT_EQ(entries_of(elsewhere), std::vector<std::string>{}) << below;
    // Nothing was copied before the refusal either.
    EXPECT_FALSE(fs::exists(spore / "manifest.toml")) << below;
    // In the first round only the aarch64 directory is a link, so x86_64 could have been filled.
    // That it does not exist shows that the whole update is given up and not just the one
    // architecture.
    EXPECT_FALSE(fs::exists(spore / "vantles" / "x86_64")) << below;
    // The link is left as it was; the update neither removes it nor puts a directory in its place.
    EXPECT_TRUE(fs::is_symlink(linked)) << below;
  }

  // Linked files are replaced, not written through.
  const fs::path spore = temp_.path() / "files";
  // Cleared again, because the rounds above leave this directory behind and the files placed in it
  // now are compared later.
  fs::remove_all(elsewhere);
  fs::create_directories(elsewhere);
  fs::create_directories(spore / "vantles" / "x86_64");
  // The outside files get a content of their own, so writing through a link would be visible as a
  // change to it.
  for (const char* name : {"ferrox", "manifest.toml"}) put_dist_tree_file(elsewhere / name, "mine");
  fs::create_symlink(elsewhere / "ferrox", spore / "vantles" / "x86_64" / "ferrox");
  fs::create_symlink(elsewhere / "manifest.toml", spore / "manifest.toml");
  const HttpResponse replaced =
      call(&update_livespore, {},
           R"({"target_path":")" + spore.string() + R"(","architectures":["x86_64-linux-musl"]})");
  EXPECT_EQ(replaced.status, 200u);
  for (const char* name : {"ferrox", "manifest.toml"})
    EXPECT_EQ(dist_text_of(elsewhere / name), "mine");
  // Both halves are needed: the name on the device must no longer be a link, and it must hold the
  // bytes from the tree.
  EXPECT_FALSE(fs::is_symlink(spore / "vantles" / "x86_64" / "ferrox"));
  EXPECT_EQ(dist_text_of(spore / "vantles" / "x86_64" / "ferrox"), ferrox_bytes());
  EXPECT_FALSE(fs::is_symlink(spore / "manifest.toml"));
  EXPECT_EQ(dist_text_of(spore / "manifest.toml"), dist_text_of(root() / "manifest.toml"));

  // The target itself is the client's to name, link or not.
  fs::create_directory_symlink(spore, temp_.path() / "named");
  // Asks for the other architecture, which is not yet on the device, so the file found afterwards
  // must come from this call.
  const HttpResponse named = call(&update_livespore, {},
                                  R"({"target_path":")" + (temp_.path() / "named").string() +
                                      R"(","architectures":["aarch64-linux-musl"]})");
  EXPECT_EQ(named.status, 200u);
  // Looked for under the real directory and not under the link, which shows that the update went
  // through the name the client gave. The binary is empty, so its presence is what is tested.
  EXPECT_TRUE(fs::is_regular_file(spore / "vantles" / "aarch64" / "lyrion"));
}

}  // namespace
}  // namespace halvex::api
