/*
 * Pins down how the TOML and JSON record readers treat what they are given: which values they
 * accept, which fault they name first and what absent fields become. The TOML readers have
 * different result types, so refusal wraps each one into a function that returns just the message,
 * and one table can then drive them all. The JSON readers get the same treatment through lambdas.
 * Separate tests check the values that accepted records hold, and the last one covers the line
 * format of the checksum list.
 */
#include "packaging/pseudospore/records.hpp"

#include "base/toml_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace halvex::pseudospore {
namespace {

// Parses test input. ASSERT macros cannot be used in a function that returns a value, so a parse
// failure is recorded with ADD_FAILURE and an empty table lets the caller go on.
toml::table toml_doc(std::string_view text) {
  auto parsed = base::parse_toml(text, "test.toml");
  if (!parsed) ADD_FAILURE() << parsed.error().description << "\n" << text;
  return parsed ? std::move(*parsed) : toml::table{};
}

// The message a reader refuses the value under `key` with, or "" when it accepts it.
using Reader = std::function<std::string(const toml::node&)>;

// T is deduced from the function pointer, which lets one template wrap every reader of this shape.
// The lambda copies the pointer, so the result can be kept and called later.
template <class T>
Reader refusal(Read<T> (*read)(const toml::node&)) {
  return [read](const toml::node& node) {
    auto result = read(node);
    return result ? std::string() : result.error().message;
  };
}

// These have static storage, so the cases below can hold plain pointers to them.
const Reader kArtifact = refusal(&read_artifact_identity);
const Reader kSource = refusal(&read_source_ref);
const Reader kTarget = refusal(&read_target_paper);
const Reader kEvolution = refusal(&read_evolution_tiers);
const Reader kModules = refusal(&read_pseudo_modules);
const Reader kEnvironment = refusal(&read_environment_table);

TEST(ScopeRecords, RefuseOrAcceptAsTheReadingRulesSay) {
  struct Case {
    const Reader* reader;
    std::string_view document;  // the value read is that of the key "r"
    std::string_view message;   // "" when accepted
  };
  // Ranges are tried on both sides: 4294967295 fits u32 and 4294967296 does not, and likewise
  // 65535 and 65536 for u16. A float is refused even when whole, as with 3.0. A record may also be
  // an array read by position: ArtifactIdentity needs its first three elements, may omit the rest
  // and ignores any beyond the seventh. A date-time acts as a table with no known keys, so it
  // passes for SourceRef, which requires nothing, but lacks `name` for ArtifactIdentity.
  const Case cases[] = {
      {&kArtifact, "[r]\nname='n'\nversion='1'\ntype='t'", ""},
      {&kArtifact, "[r]\nname=''\nversion='1'\ntype='t'", ""},  // presence, not content
      {&kArtifact, "[r]\nname='n'\ntype='t'", "missing field `version`"},
      {&kArtifact, "[r]\nversion='1'", "missing field `name`"},
      {&kArtifact, "[r]\nname='n'\nversion=1\ntype='t'",
       "invalid type: integer `1`, expected a string"},
      {&kArtifact, "[r]\nname='n'\nversion='1'\ntype='t'\ndate=2024-05-01",
       "invalid type: date-time, expected a string"},
      {&kArtifact, "[r]\nname='n'\nversion='1'\ntype='t'\ndate='2024-05-01'", ""},
      // The key that sorts first is reported, whatever the document's order.
      {&kArtifact, "[r]\nversion=1\nname='n'\ntype='t'\ndate=5",
       "invalid type: integer `5`, expected a string"},
      // A fault in a present value comes before a missing field.
      {&kArtifact, "[r]\ntype=true", "invalid type: boolean `true`, expected a string"},
      {&kArtifact, "[r]\nname='n'\nversion='1'\ntype='t'\nexperiment=4294967295", ""},
      {&kArtifact, "[r]\nname='n'\nversion='1'\ntype='t'\nexperiment=0xFFFFFFFF", ""},
      {&kArtifact, "[r]\nname='n'\nversion='1'\ntype='t'\nexperiment=4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {&kArtifact, "[r]\nname='n'\nversion='1'\ntype='t'\nexperiment=-1",
       "invalid value: integer `-1`, expected u32"},
      {&kArtifact, "[r]\nname='n'\nversion='1'\ntype='t'\nexperiment=3.0",
       "invalid type: floating point `3`, expected u32"},
      {&kArtifact, "r=['a','b']",
       "invalid length 2, expected struct ArtifactIdentity with 7 elements"},
      {&kArtifact, "r=[]", "invalid length 0, expected struct ArtifactIdentity with 7 elements"},
      {&kArtifact, "r=['a',1]", "invalid type: integer `1`, expected a string"},
      {&kArtifact, "r=['a','b','c']", ""},
      {&kArtifact, "r=['a','b','c','d','e',1,'g','ignored',{x=1}]", ""},
      {&kArtifact, "r=2024-05-01", "missing field `name`"},
      {&kArtifact, "r='text'", "invalid type: string \"text\", expected struct ArtifactIdentity"},
      {&kSource, "r=1.5", "invalid type: floating point `1.5`, expected struct SourceRef"},
      {&kSource, "r=2024-05-01T10:00:00Z", ""},
      {&kSource, "[r]\nlist=['a']\nwhen=2024-05-01\n[r.nested]\nx=1", ""},
      {&kTarget, "r=true", "invalid type: boolean `true`, expected struct TargetPaper"},
      {&kTarget, "[r]\npaper_year=65535", ""},
      {&kTarget, "[r]\npaper_year=65536", "invalid value: integer `65536`, expected u16"},
      {&kTarget, "[r]\npaper_year=-2020", "invalid value: integer `-2020`, expected u16"},
      {&kTarget, "[r]\npaper_year='2020'", "invalid type: string \"2020\", expected u16"},
      {&kTarget, "[r]\npaper_year=2020.0", "invalid type: floating point `2020`, expected u16"},
      {&kTarget, "[r]\npaper_authors=['a','b']", "invalid type: sequence, expected a string"},
      {&kEvolution, "r=[]", ""},
      {&kEvolution, "r=7", "invalid type: integer `7`, expected struct EvolutionTiers"},
      {&kModules, "[[r]]\nname='m'", ""},
      {&kModules, "[[r]]\nstatus='ok'", "missing field `name`"},
      {&kModules, "[[r]]\nname='m'\nchecks=-1", "invalid value: integer `-1`, expected u32"},
      {&kModules, "[[r]]\nname='m'\nchecks=4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {&kModules, "[[r]]\nname='m'\nchecks=3.0", "invalid type: floating point `3`, expected u32"},
      {&kModules, "r=[[]]", "invalid length 0, expected struct PseudoModule with 6 elements"},
      {&kModules, "r=[['m','ok',1,2,3,'d','x','y']]", ""},
      {&kModules, "r=['m']", "invalid type: string \"m\", expected struct PseudoModule"},
      {&kModules, "[r]\nname='m'", "invalid type: map, expected a sequence"},
      {&kEnvironment, "r='x86'", "invalid type: string \"x86\", expected a map"},
      {&kEnvironment, "[r]", ""},
  };
  for (const auto& c : cases) {
    // The node read below belongs to this table, so the table has to stay alive until the reader
    // is done.
    const auto doc = toml_doc(c.document);
    const auto* node = doc.get("r");
    // get returns null for an absent key, and the next line dereferences the pointer.
    ASSERT_NE(node, nullptr) << c.document;
    EXPECT_EQ((*c.reader)(*node), c.message) << c.document;
  }
}

TEST(ScopeRecords, FillDefaultsAndKeepTextsAsWritten) {
  // The numbers are in hex to show that the notation does not matter: 0x7E4 is 7*256 + 14*16 + 4 =
  // 2020, and 0x10 is 16.
  const auto doc = toml_doc(
      "[a]\nname='n'\nversion=' 1.0 '\ntype='T'\n"
      "[s]\n"
      "[t]\npaper_doi=''\npaper_pdb=''\npaper_year=0x7E4\npaper_authors='A, B and C'\n"
      "[e]\ntier_2='''multi\nline'''\n"
      "[[m]]\nname='m1'\nchecks=0x10\n"
      "[[m]]\nname='m2'\nstatus='free text'\ndescription=\"d\"\n");
  const auto artifact = read_artifact_identity(*doc.get("a")).value();
  // The spaces around 1.0 stay, so readers do not trim text.
  EXPECT_EQ(artifact.version, " 1.0 ");
  EXPECT_EQ(artifact.type, "T");
  EXPECT_EQ(artifact.date, "");
  EXPECT_EQ(artifact.origin, "");
  EXPECT_EQ(artifact.license, "");
  EXPECT_FALSE(artifact.experiment);

  const auto source = read_source_ref(*doc.get("s")).value();
  // The joined text is empty only if all three fields are, which is what an empty [s] table must
  // give.
  EXPECT_EQ(source.repo + source.commit + source.branch, "");

  const auto target = read_target_paper(*doc.get("t")).value();
  // paper_doi is a plain string, so empty and absent look alike. paper_pdb is optional and keeps
  // the two apart.
  EXPECT_EQ(target.paper_doi, "");
  EXPECT_EQ(target.paper_pdb, std::optional<std::string>(""));  // present, though empty
  EXPECT_FALSE(target.paper_system);
  EXPECT_EQ(target.paper_year, std::optional<std::uint16_t>(2020));
  EXPECT_EQ(target.paper_authors, "A, B and C");

  const auto tiers = read_evolution_tiers(*doc.get("e")).value();
  EXPECT_FALSE(tiers.tier_0);
  EXPECT_EQ(tiers.tier_2, std::optional<std::string>("multi\nline"));

  const auto modules = read_pseudo_modules(*doc.get("m")).value();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].checks, std::optional<std::uint32_t>(16));
  EXPECT_EQ(modules[0].status, "");
  EXPECT_FALSE(modules[0].checks_total);
  EXPECT_EQ(modules[1].status, "free text");
  EXPECT_EQ(modules[1].description, "d");

  // Arrays shorter than the record fill fields from the front: ['r','c'] sets repo and commit, and
  // branch falls back to its default.
  const auto positional = toml_doc("s=['r','c']\nm=[['m','ok']]");
  const auto short_source = read_source_ref(*positional.get("s")).value();
  EXPECT_EQ(short_source.repo, "r");
  EXPECT_EQ(short_source.commit, "c");
  EXPECT_EQ(short_source.branch, "");
  const auto short_module = read_pseudo_modules(*positional.get("m")).value();
  EXPECT_EQ(short_module.at(0).name, "m");
  EXPECT_EQ(short_module.at(0).status, "ok");
  EXPECT_FALSE(short_module.at(0).checks);
}

TEST(ScopeRecords, ErrorsCarryTheKeyAndWhereTheValueStands) {
  const auto doc = toml_doc("[a]\nname='n'\nversion=1\n");
  const auto error = read_artifact_identity(*doc.get("a")).error();
  EXPECT_EQ(error.key, "version");
  EXPECT_EQ(error.position, "line 3 column 9");
  // describe joins message, key and position, while the tables above compare the bare message.
  EXPECT_EQ(error.describe(),
            "invalid type: integer `1`, expected a string for key `version` at line 3 column 9");
}

// The JSON records read from validation.json's members and the transcript document.
TEST(JsonRecords, RefuseOrAcceptAsTheReadingRulesSay) {
  // A Boost.JSON object holds each key once, so repeats can't be seen in the value alone. Parsing
  // with kRecord notes them in the document, which is passed along so that the reader can report a
  // duplicate field.
  auto modules = [](std::string_view text) {
    auto document =
        json::read_document(text, {json::kDefaultMaxBytes, json::Duplicates::kRecord}).value();
    auto read = read_validation_modules(document.value, &document, "");
    return read ? std::string() : read.error().message;
  };
  auto summary = [](std::string_view text) {
    auto document =
        json::read_document(text, {json::kDefaultMaxBytes, json::Duplicates::kRecord}).value();
    auto read = read_validation_summary(document.value, &document, "");
    return read ? std::string() : read.error().message;
  };
  // This reader takes the text itself, so it also reports faults of the JSON syntax, such as
  // trailing characters.
  auto transcript = [](std::string_view text) {
    auto read = read_ferment_transcript(text);
    return read ? std::string() : read.error().message;
  };
  struct Case {
    std::function<std::string(std::string_view)> reader;
    std::string_view text;
    std::string_view message;  // "" when accepted; a prefix for the JSON reader's own errors
  };
  // Null is accepted where a value is optional, as for checks_total and braid_id, and refused for
  // status, checks, spring and modules_pass. As a whole, a summary may be null. With
  // {"spring":1,"braid_id":2} the message names 2, because braid_id sorts before spring. A float
  // is refused even when whole, and 1.0 is quoted with its fraction.
  const Case cases[] = {
      {modules, R"([{"name":"m","checks_total":null,"extra":{"x":1}}])", ""},
      {modules, R"([{"status":"PASS"}])", "missing field `name`"},
      {modules, R"([{"name":"m","checks":null}])", "invalid type: null, expected a sequence"},
      {modules, R"([{"name":"m","name":"n"}])", "duplicate field `name`"},
      {modules, R"([{"name":"m","status":null}])", "invalid type: null, expected a string"},
      {modules, R"([{"name":"m","checks_passed":-1}])",
       "invalid value: integer `-1`, expected u32"},
      {modules, R"([{"name":"m","checks_passed":1.0}])",
       "invalid type: floating point `1.0`, expected u32"},
      // Of several faults, the one under the key that sorts first.
      {modules, R"([{"status":1,"checks_total":"x"}])", "invalid type: string \"x\", expected u32"},
      {modules, R"([[]])", "invalid length 0, expected struct ValidationModule with 6 elements"},
      {modules, R"([["m","ok",1,null,[],[]]])", ""},
      {modules, R"(["m"])", "invalid type: string \"m\", expected struct ValidationModule"},
      {modules, R"({"name":"m"})", "invalid type: map, expected a sequence"},
      {summary, "null", ""},
      {summary, "{}", ""},
      {summary, R"({"modules_pass":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {summary, R"({"modules_pass":null})", "invalid type: null, expected u32"},
      {summary, R"({"modules_pass":1,"modules_pass":2})", "duplicate field `modules_pass`"},
      {summary, "[]", ""},  // positional, every count at its default
      {summary, R"("1")", "invalid type: string \"1\", expected struct ValidationSummary"},
      {transcript, R"({})", ""},
      {transcript, R"( {"braid_id":null,"timestamp":"t"} )", ""},
      {transcript, R"({"spring":null})", "invalid type: null, expected a string"},
      {transcript, R"({"spring":1,"braid_id":2})", "invalid type: integer `2`, expected a string"},
      {transcript, R"({"dataset_id":"a","dataset_id":"b"})", "duplicate field `dataset_id`"},
      {transcript, R"("text")", "invalid type: string \"text\", expected struct FermentTranscript"},
      {transcript, R"({} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string message = c.reader(c.text);
    // An empty expectation needs its own branch, because an empty prefix would match any message.
    if (c.message.empty()) {
      EXPECT_EQ(message, "") << c.text;
    } else {
      // substr stops at the end of a shorter message, so such a message fails the comparison
      // without throwing.
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.text << " gave " << message;
    }
  }
}

TEST(JsonRecords, KeepEveryValueInItsPlace) {
  // The checks array mixes a number, a text, an object and null, and these must survive untouched
  // and in order: the reader does not impose a type on the elements.
  const auto document =
      json::read_document(R"([{"name":"m","checks":[1,"two",{"three":3},null],"errata":[]}])",
                          {json::kDefaultMaxBytes, json::Duplicates::kRecord});
  // The reader is given a pointer to the parsed document, so the document must outlive this call.
  const auto modules = read_validation_modules(document->value, &*document, "").value();
  ASSERT_EQ(modules.size(), 1u);
  const auto& checks = modules[0].checks;
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0], boost::json::value(1));
  EXPECT_EQ(checks[1], boost::json::value("two"));
  EXPECT_TRUE(checks[2].is_object());
  EXPECT_TRUE(checks[3].is_null());
  EXPECT_EQ(modules[0].status, "");

  // An empty object is a summary that is present with zero counts, whereas null means there is no
  // summary at all.
  const auto summary = read_validation_summary(boost::json::object{}).value();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->modules_total + summary->modules_pass + summary->modules_in_flight, 0u);
  EXPECT_FALSE(read_validation_summary(nullptr).value());

  const auto transcript = read_ferment_transcript(R"({"braid_id":null,"spring":"s"})").value();
  EXPECT_EQ(transcript.dataset_id, "");
  EXPECT_EQ(transcript.spring, "s");
  // braid_id was null and timestamp absent, and both end up without a value.
  EXPECT_FALSE(transcript.braid_id);
  EXPECT_FALSE(transcript.timestamp);
}

TEST(ChecksumManifest, TakesOnlyLinesThatNameAFile) {
  struct Case {
    std::string_view text;
    std::vector<ChecksumEntry> entries;
  };
  // The first two spaces in a row part digest from path, so "h3  dir/x  y" keeps the second pair
  // inside its path. One space or a tab does not separate, and a line with no path after the
  // spaces is dropped. The carriage return after a.txt is trimmed. A # that follows a leading
  // space does not make the line a comment, which is why the third text yields the digest "# not a
  // comment".
  const Case cases[] = {
      {"h1  a.txt\r\n# comment\n\nh2 b.txt\nh3  dir/x  y", {{"h1", "a.txt"}, {"h3", "dir/x  y"}}},
      {"   \n  # word\nh1  \nh2\ta\n", {}},
      {" # not a comment  p\n", {{"# not a comment", "p"}}},
      {"h  \xE2\x80\x83spaced\xC2\xA0\n", {{"h", "spaced"}}},  // Unicode white space trimmed
      {"", {}},
  };
  for (const auto& c : cases) {
    // Comparing the vectors also fixes the order of the entries, which must follow the lines.
    EXPECT_EQ(parse_checksum_manifest(c.text), c.entries) << c.text;
  }
}

}  // namespace
}  // namespace halvex::pseudospore
