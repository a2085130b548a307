/*
 * Checks build_ingest_envelope, which turns a loaded PseudoSpore into the JSON object used for
 * ingest. spore_with makes the record in memory, so nothing here reads a directory. The tests then
 * compare the envelope as text where member order matters, and as JSON values where number kinds
 * and contents matter.
 */
#include "packaging/pseudospore/pseudospore.hpp"

#include "base/json/write.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>

namespace halvex::pseudospore {
namespace {

PseudoSpore spore_with(std::vector<ChecksumEntry> checksums, boost::json::object manifest,
                       std::uint64_t count) {
  // The values go in by position, so this line depends on the order in which PseudoSpore takes its
  // parts.
  return PseudoSpore{"scope-1", "/data/spores/scope-1", std::move(checksums), std::move(manifest),
                     count};
}

TEST(BuildIngestEnvelope, WritesItsMembersInNameOrder) {
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it shows that a
  // manifest number keeps its unsigned kind on the way through.
  const auto manifest =
      boost::json::parse(R"({"name":"n","version":"1","count":-3,"ratio":0.5,)"
                         R"("big":18446744073709551615,"nested":{"list":[null,true,"x"]}})")
          .as_object();
  const auto envelope = build_ingest_envelope(
      spore_with({{"bb", "b.bin"}, {"aa", "a.bin"}, {"cc", "b.bin"}}, manifest, 7));
  // The envelope's own five members come out sorted, but the manifest keeps its given order (name,
  // version, count) and so does the checksum list (bb, aa, cc). b.bin stays listed twice.
  EXPECT_EQ(json::to_text(envelope),
            R"({"checksums":[{"blake3":"bb","file":"b.bin"},{"blake3":"aa","file":"a.bin"},)"
            R"({"blake3":"cc","file":"b.bin"}],"data_file_count":7,)"
            R"("manifest":{"name":"n","version":"1","count":-3,"ratio":0.5,)"
            R"("big":18446744073709551615,"nested":{"list":[null,true,"x"]}},)"
            R"("scope_id":"scope-1","source_dir":"/data/spores/scope-1"})");
  EXPECT_TRUE(envelope.at("data_file_count").is_uint64());
  EXPECT_TRUE(envelope.at("manifest").at("count").is_int64());
  EXPECT_TRUE(envelope.at("manifest").at("big").is_uint64());
  EXPECT_EQ(envelope.at("manifest"), manifest);
}

TEST(BuildIngestEnvelope, EdgeCases) {
  struct Case {
    std::vector<ChecksumEntry> checksums;
    boost::json::object manifest;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {{}, boost::json::object{}, 3},  // the count is the record's, whatever the list holds
      {{}, {{"deep", boost::json::object{{"list", boost::json::array{1, 2}}}}}, 0},
      {{{"d", "f"}}, {{"name", "n"}}, 1},
  };
  for (const auto& c : cases) {
    const PseudoSpore spore = spore_with(c.checksums, c.manifest, c.count);
    const auto envelope = build_ingest_envelope(spore);
    EXPECT_EQ(envelope.at("checksums").as_array().size(), c.checksums.size());
    EXPECT_EQ(envelope.at("data_file_count").as_uint64(), c.count);
    EXPECT_EQ(envelope.at("manifest"), c.manifest);
    // A second build from the same const record has to match the first.
    EXPECT_EQ(json::to_text(build_ingest_envelope(spore)), json::to_text(envelope))
        << "building twice gives the same text";
  }
}

TEST(BuildIngestEnvelope, ShowsASourceDirectoryThatIsNotUtf8Lossily) {
  PseudoSpore spore = spore_with({}, {}, 0);
  // The byte 0xFF cannot occur in UTF-8. It turns into U+FFFD, the three bytes EF BF BD, while the
  // x after it survives.
  spore.source_dir = std::string("/d/\xff") + "x";
  EXPECT_EQ(build_ingest_envelope(spore).at("source_dir").as_string(), "/d/\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace halvex::pseudospore
