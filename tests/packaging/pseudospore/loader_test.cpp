/*
 * Exercises PseudoSpore::load and validate_pseudospore against real directories. Each test starts
 * from write_valid_spore, which lays down a directory that loads, then damages or extends it and
 * compares the exact error text. The documents are checked first and their problems reported as an
 * invalid pseudoSpore. Faults in the listed files and in what the list leaves out come under a
 * separate checksum failure. Because messages are compared whole, a change in wording, in the
 * order of checks or in the "; " separator shows up here.
 */
#include "base/json/write.hpp"
#include "packaging/pseudospore/pseudospore.hpp"
#include "packaging/pseudospore/spore_files.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::pseudospore {
namespace {

namespace fs = std::filesystem;
using testing::kAbcDigest;
using testing::kEmptyDigest;
using testing::write_file;
using testing::write_valid_spore;

TEST(PseudoSporeLoad, GivesTheVerifiedSporeOfAValidDirectory) {
  test_support::TempDir temp;
  const auto dir = temp.path() / "spore";
  write_valid_spore(dir);
  auto spore = PseudoSpore::load(dir);
  ASSERT_TRUE(spore) << spore.error().message;
  EXPECT_EQ(spore->scope_id, "spore-1");
  EXPECT_EQ(spore->source_dir, dir);
  // The digests are those of the bytes "abc" and of no bytes at all, so content.json holds "abc"
  // and empty.bin is empty. Later cases lean on these two contents.
  EXPECT_EQ(spore->checksums,
            (std::vector<ChecksumEntry>{{std::string(kAbcDigest), "data/content.json"},
                                        {std::string(kEmptyDigest), "data/empty.bin"}}));
  EXPECT_EQ(spore->data_file_count, 2u);
  // date and origin are left out of the artifact: empty, still present.
  EXPECT_EQ(json::to_text(spore->manifest),
            R"({"dataset_id":"ds","date":"","name":"spore-1","origin":"","spring":"sp",)"
            R"("type":"pseudoSpore","version":"2.0"})");
}

// Table of single spoilings, each with the full message it must give. Two problems in one message
// show that the loader went on after the first, and a problem left out shows where it stopped.
TEST(PseudoSporeLoad, ReportsItsProblemsInOrder) {
  using Spoil = std::function<void(const fs::path&)>;
  struct Case {
    std::string_view what;
    Spoil spoil;
    std::string_view message;  // "{}" stands for the directory; "" when it loads
  };
  // The lambdas below that need this digest capture it by reference, which holds because they run
  // inside this test.
  const std::string abc(kAbcDigest);
  const Case cases[] = {
      {"not there", [](const fs::path& d) { fs::remove_all(d); },
       "pseudoSpore path is not a directory: {}"},
      {"a file",
       [](const fs::path& d) {
         // The valid directory has to go first, since a file cannot be written at a path that a
         // directory occupies.
         fs::remove_all(d);
         write_file(d, "x");
       },
       "pseudoSpore path is not a directory: {}"},
      {"no scope", [](const fs::path& d) { fs::remove(d / "scope.toml"); },
       "Invalid pseudoSpore at {}: scope.toml not found"},
      {"scope without artifact", [](const fs::path& d) { write_file(d / "scope.toml", "[x]\n"); },
       "Invalid pseudoSpore at {}: scope.toml parse error: missing field `artifact`"},
      {"scope with a faulty record",
       [](const fs::path& d) {
         write_file(
             d / "scope.toml",
             "[artifact]\nname='n'\nversion='1'\ntype='pseudoSpore'\n[target]\npaper_year=-1");
       },
       "Invalid pseudoSpore at {}: scope.toml parse error: invalid value: integer `-1`, expected "
       "u16 for key `target.paper_year` at line 6 column 12"},
      {"other kind",
       [](const fs::path& d) {
         // This second kind is accepted as well, although the message for a wrong kind names only
         // 'pseudoSpore'.
         write_file(d / "scope.toml", "[artifact]\nname='n'\nversion='1'\ntype='pseudo-istrek'");
       },
       ""},
      {"unknown keys and tables",
       [](const fs::path& d) {
         // Unknown entries are passed over at the top level, inside [artifact] and as whole
         // tables, so a scope.toml with additional keys still loads.
         write_file(d / "scope.toml",
                    "extra=1\n[artifact]\nname='n'\nversion='1'\ntype='pseudoSpore'\nx=[1]\n"
                    "[other]\ny=2\n[[module]]\nname='m'\n");
       },
       ""},
      {"wrong kind and no validation",
       [](const fs::path& d) {
         // The kind is compared with case: a capital P is enough to refuse it. The missing
         // validation.json is reported too, so a wrong kind does not end the checks.
         write_file(d / "scope.toml", "[artifact]\nname='n'\nversion='1'\ntype='PseudoSpore'");
         fs::remove(d / "validation.json");
       },
       "Invalid pseudoSpore at {}: scope.toml type is 'PseudoSpore', expected 'pseudoSpore'; "
       "validation.json not found"},
      {"empty modules",
       [](const fs::path& d) { write_file(d / "validation.json", R"({"modules":[]})"); },
       "Invalid pseudoSpore at {}: validation.json has no modules"},
      {"no modules member",
       [](const fs::path& d) { write_file(d / "validation.json", R"({"summary":null})"); },
       "Invalid pseudoSpore at {}: validation.json has no modules"},
      {"validation not UTF-8",
       [](const fs::path& d) { write_file(d / "validation.json", "{\"artifact\":\"\xff\"}"); },
       "Invalid pseudoSpore at {}: validation.json not found"},
      {"validation repeats a member",
       [](const fs::path& d) {
         // The modules are in order here, so the repeated date is the sole fault. A repeated
         // member is refused, not settled by taking the first or last value.
         write_file(d / "validation.json", R"({"modules":[{"name":"m"}],"date":"a","date":"b"})");
       },
       "Invalid pseudoSpore at {}: validation.json parse error: duplicate field `date`"},
      {"no hardware",
       [](const fs::path& d) { write_file(d / "receipts/environment.toml", "[software]\n"); },
       "Invalid pseudoSpore at {}: receipts/environment.toml missing [hardware]"},
      {"neither table",
       [](const fs::path& d) { write_file(d / "receipts/environment.toml", "[timestamps]\n"); },
       "Invalid pseudoSpore at {}: receipts/environment.toml missing [hardware]; "
       "receipts/environment.toml missing [software]"},
      {"hardware not a table",
       [](const fs::path& d) {
         // A [hardware] key of the wrong type is a parse error with a position, unlike an absent
         // table, which is reported as missing. The value follows the 9 characters of "hardware=",
         // hence column 10.
         write_file(d / "receipts/environment.toml", "hardware='x'\n[software]\n");
       },
       "Invalid pseudoSpore at {}: receipts/environment.toml parse error: invalid type: string "
       "\"x\", expected a map for key `hardware` at line 1 column 10"},
      {"no manifest", [](const fs::path& d) { fs::remove(d / "receipts/checksums.blake3"); },
       "Invalid pseudoSpore at {}: receipts/checksums.blake3 not found"},
      {"transcript lacks both",
       [](const fs::path& d) {
         // An empty dataset_id counts as missing, just like the absent spring.
         write_file(d / "provenance/ferment_transcript.json", R"({"dataset_id":""})");
       },
       "Invalid pseudoSpore at {}: ferment_transcript.json missing dataset_id; "
       "ferment_transcript.json missing spring"},
      {"no transcript stops before the README",
       [](const fs::path& d) {
         // Two faults are planted but one is reported: without a transcript the README is not
         // judged. The empty README on its own is refused in a case further down.
         fs::remove(d / "provenance/ferment_transcript.json");
         write_file(d / "README.md", "");
       },
       "Invalid pseudoSpore at {}: provenance/ferment_transcript.json not found"},
      {"transcript with trailing text",
       [](const fs::path& d) {
         // The object fills 31 characters, so the stray x stands at column 32.
         write_file(d / "provenance/ferment_transcript.json",
                    R"({"dataset_id":"a","spring":"b"}x)");
       },
       "Invalid pseudoSpore at {}: provenance/ferment_transcript.json parse error: trailing "
       "characters at line 1 column 32"},
      {"empty README", [](const fs::path& d) { write_file(d / "README.md", ""); },
       "Invalid pseudoSpore at {}: README.md is empty"},
      {"no README", [](const fs::path& d) { fs::remove(d / "README.md"); },
       "Invalid pseudoSpore at {}: README.md not found"},
      {"manifest without entries",
       [](const fs::path& d) {
         // "hash path" has one space where an entry needs two, so none of these lines yields an
         // entry. The data files are then reported as uncovered on top of the empty list.
         write_file(d / "receipts/checksums.blake3", "# none\n\nhash path\n");
       },
       "Checksum verification failed for {}: No checksums to verify; Not covered by the "
       "checksums: data/content.json; Not covered by the checksums: data/empty.bin"},
      {"upper-case digest",
       [&abc](const fs::path& d) {
         std::string upper = abc;
         // The cast to unsigned char is required because std::toupper is undefined for negative
         // values other than EOF, and char may be signed.
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // Digests are compared as text, so upper-case hex of the right value is a mismatch.
         // Messages show the first 12 characters of each digest. The entry is the only one, which
         // leaves empty.bin uncovered.
         write_file(d / "receipts/checksums.blake3", upper + "  data/content.json");
       },
       "Checksum verification failed for {}: Checksum mismatch: data/content.json (expected "
       "6437B3AC3846, got 6437b3ac3846); Not covered by the checksums: data/empty.bin"},
      {"every entry checked, in order",
       [&abc](const fs::path& d) {
         // Four entries, three problems: the last one matches and adds nothing, even though the
         // same file failed under its first entry. "short" has fewer than 12 characters and is
         // shown whole. A file counts as covered once it is listed, even when its digest is wrong,
         // so no coverage problem follows.
         write_file(d / "receipts/checksums.blake3",
                    "short  data/content.json\n" + abc + "  data/gone\n" + abc +
                        "  data/empty.bin\n" + abc + "  data/content.json\n");
       },
       "Checksum verification failed for {}: Checksum mismatch: data/content.json (expected "
       "short, got 6437b3ac3846); Missing file: data/gone; Checksum mismatch: data/empty.bin "
       "(expected 6437b3ac3846, got af1349b9f5f9)"},
      {"a changed data file", [](const fs::path& d) { write_file(d / "data/content.json", "abd"); },
       "Checksum verification failed for {}: Checksum mismatch: data/content.json (expected "
       "6437b3ac3846, got 90bfae301eb5)"},
      {"a link inside the directory",
       [&abc](const fs::path& d) {
         // The target is relative to the link's own directory, so this resolves to
         // data/content.json, inside the spore. Its digest is therefore that of "abc".
         fs::create_symlink("content.json", d / "data/link");
         write_file(d / "receipts/checksums.blake3",
                    abc + "  data/link\n" + abc + "  data/content.json\n" +
                        std::string(testing::kEmptyDigest) + "  data/empty.bin");
       },
       ""},
      {"content the list leaves out",
       [](const fs::path& d) {
         write_file(d / "data/more/extra", "x");
         // The link needs its own entry even though the file it points to is listed.
         fs::create_symlink("content.json", d / "data/unlisted-link");
       },
       "Checksum verification failed for {}: Not covered by the checksums: data/more/extra; Not "
       "covered by the checksums: data/unlisted-link"},
  };
  // A new directory for every case keeps one spoiling from reaching the next.
  for (const auto& c : cases) {
    test_support::TempDir temp;
    const auto dir = temp.path() / "spore";
    write_valid_spore(dir);
    c.spoil(dir);
    auto spore = PseudoSpore::load(dir);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on a spore that loaded.
      EXPECT_TRUE(spore) << c.what << ": " << spore.error().message;
    } else {
      // ASSERT ends the test here, because reading error() below would be wrong if the load had
      // succeeded.
      ASSERT_FALSE(spore) << c.what;
      // fmt::runtime is needed because the format string comes from the table and cannot be
      // checked at compile time.
      EXPECT_EQ(spore.error().message, fmt::format(fmt::runtime(c.message), dir.native()))
          << c.what;
    }
  }
}

// A listed path may name only a regular file below the directory; anything else is never read,
// even when its bytes would match, and the problem says what is there instead. Only what is not
// there at all is a missing file.
TEST(PseudoSporeLoad, NeverReadsOutsideTheDirectoryOrBeyondRegularFiles) {
  test_support::TempDir temp;
  const auto dir = temp.path() / "spore";
  write_valid_spore(dir);
  const std::string abc(kAbcDigest);
  // The outside file holds "abc" and every entry below carries the digest of "abc", so reading it
  // would give a match. Only the path rules can refuse it.
  write_file(temp.path() / "outside", "abc");
  fs::create_symlink(temp.path() / "outside", dir / "data/out-link");
  // The two links point at each other, so resolving either one never ends at a file. loop-a gets
  // listed and loop-b does not.
  fs::create_symlink("loop-b", dir / "data/loop-a");
  fs::create_symlink("loop-a", dir / "data/loop-b");
  fs::create_symlink("gone", dir / "data/dangling");
  fs::create_directories(dir / "data/sub");
  // Opening a FIFO for reading blocks until a writer appears, so a loader that opened it before
  // checking its type would hang this test.
  ASSERT_EQ(::mkfifo((dir / "data/fifo").c_str(), 0600), 0);
  const std::string leaves = "the listed path is absolute or holds \"..\"";
  // Each path is paired with its expected problem. A ".." is refused on the text of the path
  // alone: data/../data/content.json would lead back inside and is still turned down. A path that
  // goes on below a regular file, such as data/content.json/below, counts as missing.
  const std::vector<std::pair<std::string, std::string>> listed = {
      {"../outside", "Cannot verify ../outside: " + leaves},
      {(temp.path() / "outside").string(),
       "Cannot verify " + (temp.path() / "outside").string() + ": " + leaves},
      {"data/../data/content.json", "Cannot verify data/../data/content.json: " + leaves},
      {"data/out-link", "Cannot verify data/out-link: leads out of the pseudoSpore directory"},
      {"data/loop-a", "Cannot verify data/loop-a: Too many levels of symbolic links"},
      {"data/sub", "Cannot verify data/sub: Is a directory"},
      {"data/fifo", "Cannot verify data/fifo: not a regular file"},
      {"data/dangling", "Missing file: data/dangling"},
      {"data/content.json/below", "Missing file: data/content.json/below"},
  };
  std::string manifest;
  std::string expected = "Checksum verification failed for " + dir.string() + ": ";
  // The manifest and the expected message are built in the same pass, which ties the order of
  // problems to the order of entries.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    manifest += abc + "  " + listed[i].first + "\n";
    expected += (i > 0 ? "; " : "") + listed[i].second;
  }
  // And what the list leaves out below data/ is refused, the link it does not name among it.
  for (const char* left : {"data/content.json", "data/empty.bin", "data/loop-b"}) {
    expected += std::string("; Not covered by the checksums: ") + left;
  }
  write_file(dir / "receipts/checksums.blake3", manifest);
  auto spore = PseudoSpore::load(dir);
  ASSERT_FALSE(spore);
  EXPECT_EQ(spore.error().kind, LoadError::Kind::ChecksumVerification);
  EXPECT_EQ(spore.error().message, expected);
}

// A listed file is hashed in pieces, so one past the bound of files read whole is verified like
// any other: accepted while it matches, refused once a byte of it changes.
TEST(PseudoSporeLoad, AListedFileOverSixteenMebibytesIsVerified) {
  test_support::TempDir temp;
  const auto dir = temp.path() / "spore";
  write_valid_spore(dir);
  // 16777216 + 1 = 16777217 bytes, one past 16 MiB.
  const std::size_t size = (std::size_t{16} << 20) + 1;
  // The file has to exist before resize_file can grow it. The added part reads as zero bytes,
  // which is why the digest below is taken over a string of '\0'.
  write_file(dir / "data/big", "");
  fs::resize_file(dir / "data/big", size);
  // Both original data files go, since the one-entry list written below would otherwise leave them
  // uncovered and the load would fail.
  fs::remove(dir / "data/content.json");
  fs::remove(dir / "data/empty.bin");
  const std::string digest = blake3_hex(std::string(size, '\0'));
  write_file(dir / "receipts/checksums.blake3", digest + "  data/big\n");
  auto spore = PseudoSpore::load(dir);
  ASSERT_TRUE(spore) << spore.error().message;
  EXPECT_EQ(spore->data_file_count, 1u);

  {
    // Opening with in and out together keeps the content, while out alone would cut the file to
    // nothing. The block closes the stream, so the byte reaches the file before the next load.
    std::fstream big(dir / "data/big", std::ios::in | std::ios::out | std::ios::binary);
    // Offset 16777215 is the last byte but one and the last within the first 16 MiB. One zero byte
    // follows it, as in the expected digest below.
    big.seekp(static_cast<std::streamoff>(size - 2));
    big.put('x');
  }
  spore = PseudoSpore::load(dir);
  ASSERT_FALSE(spore);
  EXPECT_EQ(spore.error().message,
            "Checksum verification failed for " + dir.string() +
                ": Checksum mismatch: data/big (expected " + digest.substr(0, 12) + ", got " +
                blake3_hex(std::string(size - 2, '\0') + "x" + std::string(1, '\0')).substr(0, 12) +
                ")");
}

TEST(PseudoSporeValidate, StopsWithOnlyThePathAndTheProblems) {
  test_support::TempDir temp;
  const auto dir = temp.path() / "spore";
  write_valid_spore(dir);
  write_file(dir / "scope.toml", "[artifact]\nname='kept?'\nversion='1'\ntype='other'");
  // With the wrong type in scope.toml this makes two faults in two documents, and both must be
  // reported before validation stops.
  write_file(dir / "receipts/environment.toml", "[hardware");  // does not parse
  const auto validation = validate_pseudospore(dir);
  EXPECT_EQ(validation.status, SporeStatus::Invalid);
  EXPECT_EQ(validation.path, dir);
  ASSERT_EQ(validation.problems.size(), 2u);
  EXPECT_EQ(validation.problems[0], "scope.toml type is 'other', expected 'pseudoSpore'");
  // rfind with position 0 tests for a prefix. The rest of the text is the TOML parser's own and is
  // not pinned down here.
  EXPECT_EQ(validation.problems[1].rfind("receipts/environment.toml parse error: ", 0), 0u)
      << validation.problems[1];
  EXPECT_EQ(validation.scope.artifact.name, "") << "documents read before the stop are dropped";
  EXPECT_TRUE(validation.validation.modules.empty());
  EXPECT_TRUE(validation.checksums.empty());

  // Writing the valid spore over the same directory repairs both spoiled documents.
  write_valid_spore(dir);
  const auto valid = validate_pseudospore(dir);
  EXPECT_EQ(valid.status, SporeStatus::Valid);
  EXPECT_TRUE(valid.problems.empty());
  EXPECT_EQ(valid.transcript.dataset_id, "ds");
  // hardware and timestamps are both optional, and the environment is valid with no [timestamps]
  // table.
  EXPECT_TRUE(valid.environment.hardware);
  EXPECT_FALSE(valid.environment.timestamps);
}

}  // namespace
}  // namespace halvex::pseudospore
