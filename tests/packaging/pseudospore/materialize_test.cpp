/*
 * Follows a spore from emit to load: materialize_pseudospore writes the directory from a JSON
 * result, and PseudoSpore::load must accept what it wrote. The tests fix the exact bytes of the
 * written files, the choice of braid and content, and the behaviour when a step fails. A second
 * emit, with receipts written in between, shows which files the checksum list must leave out. The
 * scan behind that list is then tested on its own, with links and a FIFO in its way.
 */
#include "packaging/pseudospore/materialize.hpp"

#include "base/log_targets.hpp"
#include "base/utc_time.hpp"
#include "packaging/pseudospore/pseudospore.hpp"
#include "packaging/pseudospore/receipt.hpp"
#include "packaging/pseudospore/spore_files.hpp"
#include "support/child_process.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace halvex::pseudospore {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Gives the UTC day as YYYY-MM-DD. Flooring to whole days drops the time of day, and the padding
// keeps the width fixed, as in 2024-05-01.
std::string utc_date_now() {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(base::now_utc())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

// Runs the asynchronous emit on an io_context of its own and hands back its error code. An empty
// code means success and converts to false, so callers use ASSERT_FALSE to demand that the emit
// worked.
std::error_code materialize(const fs::path& output, std::string spore_id, std::string family_id,
                            std::string_view result) {
  boost::asio::io_context io;
  return test_support::run(
      io, materialize_pseudospore(output, std::move(spore_id), std::move(family_id),
                                  boost::json::parse(result)));
}

TEST(Blake3Hex, MatchesTheReferenceDigests) {
  EXPECT_EQ(blake3_hex(""), testing::kEmptyDigest);
  EXPECT_EQ(blake3_hex("abc"), testing::kAbcDigest);
}

TEST(MaterializePseudoSpore, WritesEveryFileExactlyAndTheLoaderTakesThem) {
  test_support::TempDir temp;
  const auto out = temp.path() / "spore";
  // The emit expects its output directory to be there, and a later test shows that it fails
  // otherwise.
  fs::create_directories(out);
  // The capture has to be in place before the emit, or the message checked further down would be
  // missed.
  test_logs::LogCapture logs(std::string(base::log_targets::kModesNucleusIngestMaterialize));
  // A spore id and family id that TOML must escape, and that README shows as they are.
  const std::string id = "s\"1\\x";
  const std::string family = "f\n1";
  // The date is taken before the emit and compared after it. If midnight UTC falls in between, the
  // files may carry either day, so the test skips instead of failing at random.
  const std::string date = utc_date_now();
  ASSERT_FALSE(
      materialize(out, id, family,
                  R"({"nodes":{"resolve_braid":{"result":{"z":1,"a":[],"m":{"y":true,"b":null}}},)"
                  R"("retrieve_content":{"result":{"k":1,"b":"two"}}},"braid":"ignored"})"));
  if (utc_date_now() != date) GTEST_SKIP() << "the UTC day changed during the run";

  // TOML escapes the quote and the backslash, so the id appears as s\"1\\x in the file. The origin
  // and license values are fixed text, not taken from the arguments.
  EXPECT_EQ(read_file(out / "scope.toml"),
            "[artifact]\nname = \"s\\\"1\\\\x\"\nversion = \"1.0.0\"\ntype = \"pseudoSpore\"\n"
            "date = \"" +
                date +
                "\"\norigin = \"halvex-nucleus-emit\"\n"
                "license = \"AGPL-3.0-or-later\"\n");
  EXPECT_EQ(read_file(out / "validation.json"),
            "{\n  \"artifact\": \"s\\\"1\\\\x\",\n  \"date\": \"" + date +
                "\",\n  \"modules\": [\n    {\n      \"checks_passed\": 1,\n"
                "      \"checks_total\": 1,\n      \"name\": \"nucleus_emit\",\n"
                "      \"status\": \"PASS\"\n    }\n  ],\n  \"version\": \"1.0.0\"\n}");
#if defined(__x86_64__)
  EXPECT_EQ(read_file(out / "receipts/environment.toml"),
            "[hardware]\narch = \"x86_64\"\n\n[software]\nemitter = \"halvex\"\n"
            "family_id = \"f\\n1\"\n");
#endif
  // The braid comes from the resolve_braid node and the top-level "braid" is passed over. Keys are
  // sorted at each depth: z, a, m went in and a, m, z come out. Empty arrays stay on one line, and
  // no line break ends the file.
  EXPECT_EQ(read_file(out / "provenance/ferment_transcript.json"),
            "{\n  \"braid\": {\n    \"a\": [],\n    \"m\": {\n      \"b\": null,\n"
            "      \"y\": true\n    },\n    \"z\": 1\n  },\n  \"dataset_id\": \"s\\\"1\\\\x\",\n"
            "  \"spring\": \"nucleus_emit\"\n}");
  EXPECT_EQ(read_file(out / "data/content.json"), "{\n  \"b\": \"two\",\n  \"k\": 1\n}");
  // The README gets the ids without escaping, so the line break in the family id splits its
  // sentence over two lines.
  EXPECT_EQ(
      read_file(out / "README.md"),
      "# pseudoSpore: s\"1\\x\n\nEmitted by halvex VEZERAR (family: f\n1).\nDate: " + date + "\n");

  // Digests are taken from the bytes on disk, so the list is checked against the files as written.
  const std::string content_digest = blake3_hex(read_file(out / "data/content.json"));
  const std::string transcript_digest =
      blake3_hex(read_file(out / "provenance/ferment_transcript.json"));
  const std::string environment_digest = blake3_hex(read_file(out / "receipts/environment.toml"));
  // Three files are listed, sorted by path. scope.toml, validation.json and README.md are not
  // among them, and the last line has no line break.
  EXPECT_EQ(read_file(out / "receipts/checksums.blake3"),
            content_digest + "  data/content.json\n" + transcript_digest +
                "  provenance/ferment_transcript.json\n" + environment_digest +
                "  receipts/environment.toml");
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"  materialized pseudoSpore (3 checksum entries)"});

  auto loaded = PseudoSpore::load(out);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The id comes back as it was passed in, so the escaping in TOML and JSON is undone on reading.
  EXPECT_EQ(loaded->scope_id, id);
  // The count is 3 although just one of the listed files lies below data/: it follows the checksum
  // entries.
  EXPECT_EQ(loaded->data_file_count, 3u);
  EXPECT_EQ(loaded->manifest.at("dataset_id").as_string(), id);
  EXPECT_EQ(loaded->manifest.at("date").as_string(), date);
}

TEST(MaterializePseudoSpore, PicksTheBraidAndTheContent) {
  struct Case {
    std::string_view result;
    std::string_view braid;    // compact, as the transcript holds it
    std::string_view content;  // compact
  };
  // A node's result is preferred, then the top-level member, then a default: {} for the braid, a
  // "pending" object for the content. Presence decides, not value: resolve_braid with a null
  // result gives null, not the {"x":1} beside it. A retrieve_content node without a result falls
  // through to "content". Results that are not objects get both defaults.
  const Case cases[] = {
      {"{}", "{}", R"({"spore_id":"s1","status":"pending"})"},
      {R"({"braid":{"x":1},"content":[1,2]})", R"({"x":1})", "[1,2]"},
      {R"({"nodes":{"resolve_braid":{"result":null}},"braid":{"x":1}})", "null",
       R"({"spore_id":"s1","status":"pending"})"},
      {R"({"nodes":{"retrieve_content":{"result":"text"}},"content":"other"})", "{}", R"("text")"},
      {R"({"nodes":{"retrieve_content":{}},"content":null})", "{}", "null"},
      {R"("a string")", "{}", R"({"spore_id":"s1","status":"pending"})"},
      {R"([{"braid":1}])", "{}", R"({"spore_id":"s1","status":"pending"})"},
  };
  for (const auto& c : cases) {
    test_support::TempDir temp;
    ASSERT_FALSE(materialize(temp.path(), "s1", "f1", c.result)) << c.result;
    const auto transcript =
        boost::json::parse(read_file(temp.path() / "provenance/ferment_transcript.json"));
    // Boost.JSON compares objects without regard to member order, so this checks values and not
    // layout.
    EXPECT_EQ(transcript.at("braid"), boost::json::parse(c.braid)) << c.result;
    EXPECT_EQ(boost::json::parse(read_file(temp.path() / "data/content.json")),
              boost::json::parse(c.content))
        << c.result;
  }
}

// An emit into a directory that already holds an earlier emit and ingest: the checksum list and
// the receipts, which change after the scan, stay out of the list, so the directory still loads,
// also after the next ingest.
TEST(MaterializePseudoSpore, ASecondEmitIntoTheSameDirectoryStillLoads) {
  test_support::TempDir temp;
  const auto out = temp.path();
  ASSERT_FALSE(materialize(out, "s1", "f1", R"({"content":{"v":1}})"));
  ASSERT_FALSE(write_emit_receipt(out, boost::json::parse(R"({"execution_id":"x1"})"), "f1"));
  ASSERT_FALSE(write_ingest_receipt(out, boost::json::parse(R"({"execution_id":"e1"})"), "f1"));
  // A file the emit did not write itself. The second emit must leave it in place and list it, or
  // the load would report it as uncovered.
  write_file(out / "data/extra.txt", "kept from before");
  ASSERT_FALSE(materialize(out, "s1", "f1", R"({"content":{"v":2}})"));
  ASSERT_FALSE(write_emit_receipt(out, boost::json::parse(R"({"execution_id":"x2"})"), "f1"));

  const auto listed = parse_checksum_manifest(read_file(out / "receipts/checksums.blake3"));
  std::vector<std::string> paths;
  for (const auto& entry : listed) paths.push_back(entry.path);
  // Neither the checksum list itself nor the two receipts appear, although they are on disk when
  // the second emit scans. An entry for one of them would stop matching once that file is
  // rewritten.
  EXPECT_EQ(paths, (std::vector<std::string>{"data/content.json", "data/extra.txt",
                                             "provenance/ferment_transcript.json",
                                             "receipts/environment.toml"}));
  auto loaded = PseudoSpore::load(out);
  EXPECT_TRUE(loaded) << loaded.error().message;
  // The ingest receipt is written after the list, so the load has to tolerate a file below
  // receipts/ that is unlisted or has changed.
  ASSERT_FALSE(write_ingest_receipt(out, boost::json::parse(R"({"execution_id":"e2"})"), "f1"));
  loaded = PseudoSpore::load(out);
  EXPECT_TRUE(loaded) << "an ingest after the emit leaves it loadable: " << loaded.error().message;

  // The reference tool agrees with the list, where it is installed.
  const fs::path b3sum = "/usr/bin/b3sum";
  if (fs::exists(b3sum)) {
    test_support::SpawnOptions options;
    // The listed paths are relative to the spore, so b3sum must run from its top directory.
    options.working_directory = out;
    auto run = test_support::ChildProcess::run_to_completion(
        {b3sum.string(), "--check", "receipts/checksums.blake3"}, options,
        std::chrono::seconds(60));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success()) << run->out << run->err;
    // b3sum prints one line per checked file, and there are four entries.
    EXPECT_EQ(std::count(run->out.begin(), run->out.end(), '\n'), 4) << run->out;
  }
}

TEST(MaterializePseudoSpore, FailsWithTheSystemErrorWhenTheDirectoryIsMissing) {
  test_support::TempDir temp;
  const auto out = temp.path() / "missing";
  const auto error = materialize(out, "s1", "f1", "{}");
  // The emit does not create its top directory but reports the system error and leaves nothing
  // behind.
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(out));
}

TEST(MaterializePseudoSpore, StopsAtTheFirstStepThatFails) {
  test_support::TempDir temp;
  // A regular file under this name makes it impossible to create the provenance directory. That
  // places the failure after receipts/environment.toml and before data/ and README.md, and there
  // is no rollback.
  write_file(temp.path() / "provenance", "a file where the directory goes");
  const auto error = materialize(temp.path(), "s1", "f1", "{}");
  EXPECT_TRUE(error);
  EXPECT_TRUE(fs::exists(temp.path() / "receipts/environment.toml")) << "earlier files stay";
  EXPECT_FALSE(fs::exists(temp.path() / "data")) << "no later step runs";
  EXPECT_FALSE(fs::exists(temp.path() / "README.md"));
}

// The scan lists regular files inside the base directory, sorted by path, and never runs in a
// circle through links.
TEST(ComputeChecksums, ListsRegularFilesInsideTheBaseOnly) {
  test_support::TempDir temp;
  const auto base = temp.path() / "base";
  write_file(base / "b/z.txt", "abc");
  write_file(base / "b/deep/er/a.txt", "");
  write_file(base / "a/only.txt", "abc");
  write_file(base / "skipped/x.txt", "abc");
  write_file(base / "file-not-dir", "abc");
  write_file(temp.path() / "outside.txt", "abc");
  fs::create_directory_symlink(base, base / "b/loop");              // back to the top: not entered
  fs::create_symlink(temp.path() / "outside.txt", base / "b/out");  // leads outside: left out
  fs::create_symlink("z.txt", base / "b/inner");                    // stays inside: listed
  ASSERT_EQ(::mkfifo((base / "b/fifo").c_str(), 0600), 0);          // not a file: left out
  // The names are given out of order on purpose: entries are sorted over all directories together,
  // so a/ comes before b/. A missing name and a name that is a plain file add nothing and cause no
  // error, and "skipped" stays out because it is not asked for.
  const auto entries = compute_checksums(base, {"b", "missing", "file-not-dir", "a"});
  const std::string abc(testing::kAbcDigest);
  EXPECT_EQ(entries,
            (std::vector<ChecksumEntry>{{abc, "a/only.txt"},
                                        {std::string(testing::kEmptyDigest), "b/deep/er/a.txt"},
                                        {abc, "b/inner"},
                                        {abc, "b/z.txt"}}));
  // Each line is digest, two spaces, path. Line breaks stand between entries and not after the
  // last, so an empty list gives empty text.
  EXPECT_EQ(format_checksums(entries), abc + "  a/only.txt\n" + std::string(testing::kEmptyDigest) +
                                           "  b/deep/er/a.txt\n" + abc + "  b/inner\n" + abc +
                                           "  b/z.txt");
  EXPECT_EQ(format_checksums({}), "");

  auto files = collect_files(base / "b");
  ASSERT_TRUE(files);
  // collect_files on its own does no filtering: it returns links and the FIFO too, but not the
  // directories deep and er. compute_checksums keeps three of these six.
  EXPECT_EQ(files->size(), 6u) << "z.txt, a.txt, loop, out, inner, fifo";
  // A missing directory gives an empty list, not an error.
  EXPECT_TRUE(collect_files(base / "missing")->empty());
}

}  // namespace
}  // namespace halvex::pseudospore
