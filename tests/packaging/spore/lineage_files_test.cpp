// The lineage record's file forms: the pretty record text, the record path beside the seed file,
// saving both files and loading them back (or a bare seed file alone).

#include "packaging/spore/beacon_genetics/derivation/lineage_deriver.hpp"

#include "packaging/spore/spore_test_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvex::spore {
namespace {

namespace fs = std::filesystem;

using spore_test::read_bytes;
using spore_test::write_bytes;

// The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the file
// type. If `stat` fails, the zeroed struct yields 0 along with the failed expectation.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A complete record with no certificate. Tests change single members of their own copy, so the
// defaults here can be relied on by the rest.
DeviceLineage sample_lineage() {
  DeviceLineage lineage;
  lineage.device_id = "dev-1";
  lineage.node_id = "kitchen";
  lineage.family_id = "fam";
  lineage.generation = 1;
  lineage.derived_seed = "c2VlZC1ieXRlcw==";  // "seed-bytes"
  lineage.derived_at = 1700000000;
  lineage.derivation_method = "hkdf-sha256";
  return lineage;
}

TEST(LineageRecordText, IsPrettyJsonInMemberOrderWithoutATrailingNewline) {
  DeviceLineage lineage = sample_lineage();
  // Every escape the text form knows; the slash and non-ASCII text stay as they are.
  lineage.node_id = "q\"b\\s\bf\fn\nr\rt\tc\x01/é";
  // The largest 32-bit and 64-bit unsigned values. Both must come out with every digit, which a
  // detour through a double would not keep for the second.
  lineage.generation = 4294967295u;
  lineage.derived_at = 18446744073709551615u;
  // An absent certificate is written as `null` and not left out, so the text has the same eight
  // members in either case.
  EXPECT_EQ(device_lineage_pretty_json(lineage),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"node_id\": \"q\\\"b\\\\s\\bf\\fn\\nr\\rt\\tc\\u0001/é\",\n"
            "  \"family_id\": \"fam\",\n"
            "  \"generation\": 4294967295,\n"
            "  \"derived_seed\": \"c2VlZC1ieXRlcw==\",\n"
            "  \"derived_at\": 18446744073709551615,\n"
            "  \"derivation_method\": \"hkdf-sha256\",\n"
            "  \"lineage_certificate\": null\n"
            "}");
  lineage.lineage_certificate = "sig";
  const std::string with_certificate = device_lineage_pretty_json(lineage);
  EXPECT_TRUE(
      with_certificate.ends_with("  \"derivation_method\": \"hkdf-sha256\",\n"
                                 "  \"lineage_certificate\": \"sig\"\n"
                                 "}"))
      << with_certificate;
}

// The rule is that of a path's extension: just the last one is replaced, a leading dot starts a
// name and not an extension, and dots in directory names do not count. So "a.b.seed" gives
// "a.b.json", while ".lineage" gains the suffix and becomes ".lineage.json".
TEST(LineageRecordPath, ReplacesTheSeedFilesExtensionWithJson) {
  const struct {
    fs::path seed;
    fs::path record;
  } cases[] = {
      {".lineage.seed", ".lineage.json"},
      {"/x/.lineage.seed", "/x/.lineage.json"},
      {"device.seed", "device.json"},
      {"a.b.seed", "a.b.json"},
      {"seed", "seed.json"},
      {"/x/seed", "/x/seed.json"},
      {".lineage", ".lineage.json"},
      {"dir.d/seed", "dir.d/seed.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineage_record_path(c.seed), c.record) << c.seed;
}

// A save must fully replace an earlier enrollment, restrict both files to their owner, and give
// back the same lineage on loading.
TEST(SaveLineage, WritesTheSeedBytesAndTheRecordOwnerOnly) {
  test_support::TempDir temp;
  const fs::path seed = temp.path() / ".lineage.seed";
  const fs::path record = temp.path() / ".lineage.json";
  // A longer enrollment before: nothing of it may remain.
  write_bytes(seed, std::string(100, 'x'));
  write_bytes(record, std::string(2000, 'y'));

  const DeviceLineage lineage = sample_lineage();
  ASSERT_TRUE(LineageDeriver::save_lineage(lineage, seed));
  EXPECT_EQ(read_bytes(seed), "seed-bytes");
  const std::string text = read_bytes(record);
  EXPECT_EQ(text, device_lineage_pretty_json(lineage));
  // Two braces and eight members make ten lines, and with no newline after the last there are nine
  // breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);  // ten lines
  // Both files were there before the save, so the mode has to hold for replaced files as well as
  // for new ones.
  EXPECT_EQ(mode_of(seed), 0600u);
  EXPECT_EQ(mode_of(record), 0600u);
  // Nothing else is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);

  auto loaded = LineageDeriver::load_lineage(seed);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, lineage);
}

// An empty seed is valid base64 for no bytes. The record still exists, so loading reads it and
// returns the certificate as well.
TEST(SaveLineage, AnEmptySeedWritesAnEmptySeedFile) {
  test_support::TempDir temp;
  const fs::path seed = temp.path() / "device.seed";
  DeviceLineage lineage = sample_lineage();
  lineage.derived_seed = "";
  lineage.lineage_certificate = "c";
  ASSERT_TRUE(LineageDeriver::save_lineage(lineage, seed));
  EXPECT_EQ(read_bytes(seed), "");
  auto loaded = LineageDeriver::load_lineage(seed);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, lineage);
}

// The seed is decoded before either file is opened for writing, so a refused save leaves the
// earlier pair intact.
TEST(SaveLineage, RefusesASeedThatIsNotStrictStandardBase64AndWritesNothing) {
  test_support::TempDir temp;
  const fs::path seed = temp.path() / ".lineage.seed";
  const fs::path record = temp.path() / ".lineage.json";
  write_bytes(seed, "old seed");
  write_bytes(record, "old record");
  // In order: missing padding, a line break inside, the URL alphabet, one padding sign too many,
  // leftover bits that are not zero, and a leading space. In "c2VlZB==" the B stands for 1, while
  // the last four bits before the padding must be 0, as in "c2VlZA==".
  for (const std::string bad : {"c2VlZA", "c2Vl\nZA==", "-_8=", "c2VlZA===", "c2VlZB==", " c2U="}) {
    DeviceLineage lineage = sample_lineage();
    lineage.derived_seed = bad;
    auto saved = LineageDeriver::save_lineage(lineage, seed);
    ASSERT_FALSE(saved) << bad;
    EXPECT_TRUE(std::holds_alternative<SporeError::DeserializationError>(saved.error().detail()));
    EXPECT_TRUE(saved.error().message().starts_with("Deserialization error: Invalid base64 seed: "))
        << saved.error().message();
    EXPECT_EQ(read_bytes(seed), "old seed");
    EXPECT_EQ(read_bytes(record), "old record");
  }
}

TEST(SaveLineage, FailuresNameTheFileThatCouldNotBeWritten) {
  test_support::TempDir temp;
  // The directory is not created.
  const fs::path nowhere = temp.path() / "missing" / ".lineage.seed";
  auto saved = LineageDeriver::save_lineage(sample_lineage(), nowhere);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(std::holds_alternative<SporeError::IoError>(saved.error().detail()));
  EXPECT_EQ(saved.error().message(),
            "I/O error: Failed to write lineage seed: No such file or directory (os error 2)");
  // A failed save must not create the parent directory as a side effect.
  EXPECT_FALSE(fs::exists(temp.path() / "missing"));

  // A directory where the record goes: the seed file is written and stays.
  const fs::path seed = temp.path() / "device.seed";
  // A directory with something inside it can be neither written as a file nor replaced by one, so
  // the second write is bound to fail.
  fs::create_directory(temp.path() / "device.json");
  fs::create_directory(temp.path() / "device.json" / "inside");
  saved = LineageDeriver::save_lineage(sample_lineage(), seed);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("I/O error: Failed to write lineage metadata: "))
      << saved.error().message();
  // The seed is written before the record and is not taken back when the record fails. A caller
  // that sees this error can therefore find a new seed file without a matching record.
  EXPECT_EQ(read_bytes(seed), "seed-bytes");
}

// When the record exists, the seed file's content plays no part. The members may come in any
// order, unknown ones are skipped whatever their type, and a missing certificate means none.
TEST(LoadLineage, TheRecordFileDecidesOverTheSeedFile) {
  test_support::TempDir temp;
  const fs::path seed = temp.path() / ".lineage.seed";
  write_bytes(seed, "different bytes");
  write_bytes(temp.path() / ".lineage.json",
              R"({"derived_at": 5, "node_id": "n", "device_id": "d", "family_id": "f",
                  "generation": 0, "derived_seed": "not base64!", "derivation_method": "m",
                  "extra": {"any": [1, null]}, "more": 1.5})");
  auto loaded = LineageDeriver::load_lineage(seed);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // "not base64!" comes back as it is: loading does not decode the seed, whereas saving does.
  EXPECT_EQ(*loaded, (DeviceLineage{"d", "n", "f", 0, "not base64!", 5, "m", std::nullopt}));
}

// Record texts that load, and the reader's faults for those that do not. Each fault is reported
// as "Deserialization error: Invalid JSON: " and the reader's text.
TEST(LoadLineage, ReadsTheRecordAsAnObjectOrAnArrayOfEight) {
  // Everything required except `generation`, so that each case can add its own value for it or
  // leave it out.
  const std::string members =
      R"("device_id": "d", "node_id": "n", "family_id": "f", "derived_seed": "AA==",
         "derived_at": 18446744073709551615, "derivation_method": "m")";
  const DeviceLineage expected{"d", "n",         "f", 4294967295u, "AA==", 18446744073709551615u,
                               "m", std::nullopt};
  // An empty `fault` marks a text that loads. The generation must be an integer from 0 to
  // 4294967295: -1, 4294967296 and 1.0 are each refused. Repeating a known member is a fault, and
  // the array form needs all eight elements, including the certificate as `null`.
  const struct {
    std::string text;
    std::optional<std::string> certificate;  // when the text loads
    std::string fault;                       // the start of the reader's text otherwise
  } cases[] = {
      {"{" + members + R"(, "generation": 4294967295})", std::nullopt, ""},
      {"{" + members + R"(, "generation": 4294967295, "lineage_certificate": null})", std::nullopt,
       ""},
      {"{" + members + R"(, "generation": 4294967295, "lineage_certificate": "c"})", "c", ""},
      {"\n {" + members + ", \"generation\": 4294967295} \t\r\n", std::nullopt, ""},
      // Members of other names are skipped even when they repeat.
      {"{" + members + R"(, "generation": 4294967295, "x": 1, "x": [2]})", std::nullopt, ""},
      {R"(["d", "n", "f", 4294967295, "AA==", 18446744073709551615, "m", null])", std::nullopt, ""},
      {R"(["d", "n", "f", 4294967295, "AA==", 18446744073709551615, "m", "c"])", "c", ""},
      {"{" + members + "}", std::nullopt, "missing field `generation`"},
      {"{" + members + R"(, "generation": -1})", std::nullopt, "invalid value: integer `-1`"},
      {"{" + members + R"(, "generation": 4294967296})", std::nullopt,
       "invalid value: integer `4294967296`"},
      {"{" + members + R"(, "generation": 1.0})", std::nullopt, "invalid type: floating point"},
      {R"({"device_id": "d", "node_id": "n", "family_id": "f", "derived_seed": "AA==",
          "derived_at": -1, "derivation_method": "m", "generation": 1})",
       std::nullopt, "invalid value: integer `-1`"},
      {"{" + members + R"(, "generation": 1, "node_id": "again"})", std::nullopt,
       "duplicate field `node_id`"},
      {R"({"device_id": 7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"(["d", "n", "f", 1, "AA==", 1, "m"])", std::nullopt,
       "invalid length 7, expected struct DeviceLineage with 8 elements"},
      {R"(["d", "n", "f", 1, "AA==", 1, "m", null, 9])", std::nullopt, "invalid length 9"},
      {"{" + members + R"(, "generation": 1} {})", std::nullopt, "trailing characters"},
      {"", std::nullopt, "EOF while parsing"},
      {R"("text")", std::nullopt, "invalid type: string \"text\", expected struct DeviceLineage"},
  };
  test_support::TempDir temp;
  const fs::path seed = temp.path() / "s.seed";
  for (const auto& c : cases) {
    // No seed file is ever written in this test, so the texts that load do so from the record
    // alone.
    write_bytes(temp.path() / "s.json", c.text);
    auto loaded = LineageDeriver::load_lineage(seed);
    if (c.fault.empty()) {
      ASSERT_TRUE(loaded) << c.text << "\n" << loaded.error().message();
      DeviceLineage want = expected;
      want.lineage_certificate = c.certificate;
      if (c.text.front() == '[') want.generation = 4294967295u;
      EXPECT_EQ(*loaded, want) << c.text;
      continue;
    }
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_TRUE(std::holds_alternative<SporeError::DeserializationError>(loaded.error().detail()));
    const std::string prefix = "Deserialization error: Invalid JSON: " + c.fault;
    EXPECT_TRUE(loaded.error().message().starts_with(prefix)) << c.text << "\n"
                                                              << loaded.error().message();
    // The position follows the fault, which is why the fault itself is compared as a prefix.
    EXPECT_NE(loaded.error().message().find(" at line "), std::string::npos)
        << loaded.error().message();
  }
}

// An unreadable record is an error and not a reason to fall back to the seed file. Otherwise a
// damaged record would quietly turn into a raw seed lineage with other ids.
TEST(LoadLineage, ARecordFileThatCannotBeReadAsTextFails) {
  test_support::TempDir temp;
  const fs::path seed = temp.path() / "s.seed";
  // A readable seed is in place, so a fallback would succeed and be noticed.
  write_bytes(seed, "seed");
  fs::create_directory(temp.path() / "s.json");
  auto loaded = LineageDeriver::load_lineage(seed);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(std::holds_alternative<SporeError::IoError>(loaded.error().detail()));
  EXPECT_EQ(loaded.error().message(),
            "I/O error: Failed to read lineage metadata: Is a directory (os error 21)");

  fs::remove(temp.path() / "s.json");
  // The byte 0xFF cannot occur in UTF-8. The fault is reported as a read error, before the text is
  // judged as JSON.
  write_bytes(temp.path() / "s.json", "{\"device_id\": \"\xff\"}");
  loaded = LineageDeriver::load_lineage(seed);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "I/O error: Failed to read lineage metadata: stream did not contain valid UTF-8");
}

// The lineage files live in a directory that others may write: a FIFO or a device in their
// place is refused at once, whichever of the two it stands for.
TEST(LoadLineage, ASeedOrRecordThatIsNoSmallRegularFileFailsAtOnce) {
  // Opening a FIFO for reading can block until a writer comes, and /dev/zero never ends, so a
  // plain read to the end would hang the test on either. The third kind is 65537 bytes long, one
  // more than the limit named in the message.
  const struct {
    const char* name;
    void (*lay_out)(const fs::path&);
    std::string reason;
  } kinds[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"over its cap", [](const fs::path& p) { write_bytes(p, std::string(64 * 1024 + 1, 's')); },
       "larger than 65536 bytes"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    test_support::TempDir temp;
    const fs::path seed = temp.path() / "s.seed";
    kind.lay_out(seed);
    // There is no record yet, so the loader goes to the seed path and meets the odd file there.
    auto loaded = LineageDeriver::load_lineage(seed);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(std::holds_alternative<SporeError::IoError>(loaded.error().detail()));
    EXPECT_EQ(loaded.error().message(), "I/O error: Failed to read lineage seed: " + kind.reason);

    fs::remove(seed);
    write_bytes(seed, "seed");
    // Now the seed is ordinary and the odd file stands in for the record. The same reasons must
    // appear, this time under the metadata message.
    kind.lay_out(temp.path() / "s.json");
    loaded = LineageDeriver::load_lineage(seed);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "I/O error: Failed to read lineage metadata: " + kind.reason);
  }
}

// With no record, the lineage is built from the seed file itself: the device id is the SHA-256 of
// its bytes in hex, the family id is its first eight bytes in hex, and the derived seed is all of
// it in base64. The five bytes of "abcde" are fewer than eight, so its family id has just ten
// digits.
TEST(LoadLineage, ABareSeedFileBuildsARawSeedRecord) {
  const struct {
    std::string seed;
    std::string device_id;  // SHA-256, computed elsewhere
    std::string family_id;
    std::string derived_seed;
  } cases[] = {
      {"abcde", "36bbe50ed96841d10443bcb670d6554f0a34b761be67ec9c4a8ad2c0c44ca42c", "6162636465",
       "YWJjZGU="},
      {[] {
         std::string bytes;
         for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
         return bytes;
       }(),
       "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108", "0001020304050607",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="},
  };
  test_support::TempDir temp;
  const fs::path seed = temp.path() / ".lineage.seed";
  for (const auto& c : cases) {
    write_bytes(seed, c.seed);
    // The first entry is the access time, the second the modification time, which becomes
    // `derived_at`. Its 999999 microseconds show that the fraction is cut off and not rounded up
    // to 1234567891.
    const timeval times[2] = {{1234567890, 0}, {1234567890, 999999}};
    // This has to follow the write, which would set the modification time to now.
    ASSERT_EQ(::utimes(seed.c_str(), times), 0);
    auto loaded = LineageDeriver::load_lineage(seed);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The node id is "raw-" and the first twelve digits of the device id, for example
    // "raw-36bbe50ed968" for "abcde".
    EXPECT_EQ(*loaded, (DeviceLineage{c.device_id, "raw-" + c.device_id.substr(0, 12), c.family_id,
                                      1, c.derived_seed, 1234567890, "raw_seed", std::nullopt}));
  }
  // Nothing is written back.
  EXPECT_FALSE(fs::exists(temp.path() / ".lineage.json"));

  // A modification time before 1970 counts as 0.
  const timeval before_epoch[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimes(seed.c_str(), before_epoch), 0);
  auto loaded = LineageDeriver::load_lineage(seed);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->derived_at, 0u);
}

// A missing record is not an error in itself: the loader moves on to the seed, and the message
// names the seed as the file that could not be read.
TEST(LoadLineage, WithNeitherFileItFailsOnTheSeed) {
  test_support::TempDir temp;
  auto loaded = LineageDeriver::load_lineage(temp.path() / ".lineage.seed");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(std::holds_alternative<SporeError::IoError>(loaded.error().detail()));
  EXPECT_EQ(loaded.error().message(),
            "I/O error: Failed to read lineage seed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace halvex::spore
