/*
 * Checks that a cache manifest and its entries turn into JSON and back without loss, and that bad
 * JSON is refused with an exact message. Small helpers build the input: some assemble one-line
 * JSON text around a minimal entry, another fills an entry in memory with every member set. The
 * manifest goes straight between text and object, so its read errors carry a line and column. A
 * single entry goes through a parsed JSON value instead, which lists members in another order and
 * gives errors without a position.
 */
#include "types/model_cache.hpp"

#include "base/json/write.hpp"
#include "types/types_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::types {
namespace {

using types_testing::parsed;

// An entry's members as JSON text, with `extra` members appended; every required one present.
std::string entry_text(std::string_view extra = "") {
  // The three members that may be absent (sha256, format and files) are left out here, so a test
  // can add them through `extra`. That text is pasted right before the closing brace and has to
  // bring its own leading comma.
  return std::string(R"({"model_id":"org/m","local_path":"/models/m","size_bytes":10,)") +
         R"("source":"local:/models/m","cached_at":"2024-03-05T12:00:00+00:00","gate_id":"g1")" +
         std::string(extra) + "}";
}

// entry_text() with its size_bytes given as `size`.
std::string entry_sized(std::string_view size) {
  // The new size goes in unquoted, so `null`, `1.5` or `-1` arrive as those JSON tokens and not as
  // strings. The search text must stay identical to what entry_text() writes: if it is not found,
  // replace() gets npos as its position and throws.
  std::string text = entry_text();
  const std::string from = R"("size_bytes":10)";
  return text.replace(text.find(from), from.size(), R"("size_bytes":)" + std::string(size));
}

std::string manifest_with(std::string_view entry) {
  return R"({"version":1,"models":{"org/m":)" + std::string(entry) + "}}";
}

// Sets all nine members, so that a member lost in writing or reading makes the round-trip
// comparisons fail. One file has a digest and the other has none, which covers both the string and
// the null form.
ModelEntry full_entry() {
  ModelEntry entry;
  entry.model_id = "org/m";
  entry.local_path = "/models/m";
  entry.size_bytes = 10;
  entry.source = "local:/models/m";
  entry.sha256 = "ab";
  entry.cached_at = "2024-03-05T12:00:00.412+00:00";
  entry.gate_id = "g1";
  entry.format = "safetensors";
  entry.files = {{"config.json", 4, std::nullopt}, {"w.safetensors", 6, "cd"}};
  return entry;
}

TEST(CacheManifest, EmptyManifestIsFourLinesAndReadsBack) {
  // An empty map stays on its line as `{}`, and the text ends at the brace without a newline.
  const std::string text = "{\n  \"version\": 1,\n  \"models\": {}\n}";
  EXPECT_EQ(CacheManifest{}.to_pretty_json().value(), text);
  const auto read = CacheManifest::deserialize(text).value();
  EXPECT_EQ(read.version, 1u);
  EXPECT_TRUE(read.models.empty());
}

TEST(CacheManifest, WritesEveryMemberInDeclaredOrderAndReadsItBack) {
  CacheManifest manifest;
  manifest.version = 7;  // kept as read, whatever it is
  manifest.models["org/m"] = full_entry();
  const std::string text = manifest.to_pretty_json().value();
  // The whole text is compared, so indentation, member order and the explicit null of a file
  // without a digest are all fixed. This is the declared order; the value form tested further down
  // sorts by name instead.
  EXPECT_EQ(text,
            R"({
  "version": 7,
  "models": {
    "org/m": {
      "model_id": "org/m",
      "local_path": "/models/m",
      "size_bytes": 10,
      "source": "local:/models/m",
      "sha256": "ab",
      "cached_at": "2024-03-05T12:00:00.412+00:00",
      "gate_id": "g1",
      "format": "safetensors",
      "files": [
        {
          "relative_path": "config.json",
          "size_bytes": 4,
          "sha256": null
        },
        {
          "relative_path": "w.safetensors",
          "size_bytes": 6,
          "sha256": "cd"
        }
      ]
    }
  }
})");
  EXPECT_EQ(CacheManifest::deserialize(text).value(), manifest);
}

TEST(CacheManifest, EscapesTextAsJsonStrings) {
  CacheManifest manifest;
  ModelEntry entry = full_entry();
  // With no files, the array has to come out as `[]` on one line, which is checked below together
  // with the escapes.
  entry.files.clear();
  entry.model_id = std::string("q\"b\\\b\t\n\f\r\x01\x1f\xc3\xa9/\0", 15);
  // The same text serves as the map key, so reading back equal also shows that keys are escaped
  // and unescaped like values.
  manifest.models[entry.model_id] = entry;
  const std::string text = manifest.to_pretty_json().value();
  EXPECT_NE(text.find(R"("model_id": "q\"b\\\b\t\n\f\r\u0001\u001fé/\u0000")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("files": [])"), std::string::npos) << text;
  EXPECT_EQ(CacheManifest::deserialize(text).value(), manifest);
}

TEST(CacheManifest, MissingOptionalMembersTakeTheirDefaults) {
  // Each row is the minimal entry plus `extra`. An absent digest and a null one read the same, an
  // absent format becomes `huggingface`, and an unknown member is skipped however deeply it nests.
  const struct {
    const char* extra;
    const char* format;
    bool has_files;
  } cases[] = {
      {"", "huggingface", false},
      {R"(,"sha256":null)", "huggingface", false},
      {R"(,"format":"gguf","files":[{"relative_path":"a","size_bytes":1}])", "gguf", true},
      {R"(,"unknown":{"deep":[1,2]},"files":[])", "huggingface", false},
  };
  for (const auto& c : cases) {
    const auto manifest = CacheManifest::deserialize(manifest_with(entry_text(c.extra)));
    ASSERT_TRUE(manifest) << c.extra << ": " << manifest.error().message;
    const ModelEntry& entry = manifest->models.at("org/m");
    EXPECT_EQ(entry.sha256, std::nullopt) << c.extra;
    EXPECT_EQ(entry.format, c.format) << c.extra;
    // An absent `files` and an empty array both give an empty list.
    EXPECT_EQ(entry.files.size(), c.has_files ? 1u : 0u) << c.extra;
    if (c.has_files) {
      EXPECT_EQ(entry.files[0].sha256, std::nullopt);
    }
    // Written back, the digest is null and nothing unknown survives.
    const std::string written = manifest->to_pretty_json().value();
    EXPECT_NE(written.find(R"("sha256": null)"), std::string::npos) << written;
    EXPECT_EQ(written.find("unknown"), std::string::npos) << written;
  }
}

TEST(CacheManifest, AcceptsEdgeValues) {
  const auto big = CacheManifest::deserialize(
      R"({"version":4294967295,"models":{"org/m":)" +
      std::string(R"({"model_id":"x","local_path":"/p","size_bytes":18446744073709551615,)") +
      R"("source":"s","cached_at":"yesterday, roughly","gate_id":"g"}}})");
  ASSERT_TRUE(big) << big.error().message;
  // This is the largest 32-bit value; 4294967296, one more, is refused in the cases of the next
  // test. The size below is likewise the largest that 64 bits hold.
  EXPECT_EQ(big->version, 4294967295u);
  EXPECT_EQ(big->models.at("org/m").size_bytes, 18446744073709551615u);
  // The time is kept as plain text and not parsed, so a value that is no timestamp still reads.
  EXPECT_EQ(big->models.at("org/m").cached_at, "yesterday, roughly");

  // A repeated model id keeps the later entry; the key is not compared with model_id.
  const auto repeated =
      CacheManifest::deserialize(R"({"version":1,"models":{"k":)" + entry_text() + R"(,"k":)" +
                                 entry_text(R"(,"format":"gguf")") + "}}");
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(repeated->models.size(), 1u);
  // The first `k` has no format and would read as `huggingface`, so `gguf` can only come from the
  // second. Map keys may repeat in this way, but a repeated member of an entry is an error.
  EXPECT_EQ(repeated->models.at("k").format, "gguf");

  // The array form, trailing defaults left off.
  const auto arrays = CacheManifest::deserialize(
      R"([3,{"m":["m","/p",1,"s",null,"t","g"],"n":["n","/q",2,"s","ab","t","g","gguf",[["f",2]]]}])");
  ASSERT_TRUE(arrays) << arrays.error().message;
  // Array elements stand for the members in declared order. Entry `m` stops after its seventh
  // element, the gate id, and takes the defaults for format and files; `n` gives all nine, and its
  // file leaves off the digest.
  EXPECT_EQ(arrays->version, 3u);
  EXPECT_EQ(arrays->models.at("m").format, "huggingface");
  EXPECT_EQ(arrays->models.at("n").files, (std::vector<ModelFile>{{"f", 2, std::nullopt}}));
  EXPECT_EQ(arrays->models.at("n").sha256, "ab");
}

TEST(CacheManifest, RefusesWithOneMessageAndThePosition) {
  const std::string entry_without_gate =
      R"({"model_id":"m","local_path":"/p","size_bytes":1,"source":"s","cached_at":"t"})";
  // Lacks both `source` and `gate_id`; the error names `source`, the one declared first.
  const std::string entry_without_source =
      R"({"model_id":"m","local_path":"/p","size_bytes":1,"cached_at":"t"})";
  // `fault` is the text whose last appearance ends where the fault lies: the value that does not
  // fit, the record that lacks a member, or the key of a repeated member.
  const struct {
    std::string text;
    std::string message;
    std::string fault;
  } cases[] = {
      {R"({"version":1})", "missing field `models`", R"({"version":1})"},
      {manifest_with(entry_without_gate), "missing field `gate_id`", entry_without_gate},
      {manifest_with(entry_without_source), "missing field `source`", entry_without_source},
      {manifest_with(entry_text(R"(,"gate_id":"g2")")), "duplicate field `gate_id`",
       R"("gate_id")"},
      {manifest_with(
           entry_text(R"(,"files":[{"relative_path":"a","size_bytes":1,"size_bytes":2}])")),
       "duplicate field `size_bytes`", R"("size_bytes")"},
      {manifest_with(entry_text(R"(,"files":[{"size_bytes":1}])")), "missing field `relative_path`",
       R"({"size_bytes":1})"},
      {R"({"version":1,"version":1,"models":{}})", "duplicate field `version`", R"("version")"},
      {R"({"version":-1,"models":{}})", "invalid value: integer `-1`, expected u32", "-1"},
      {R"({"version":4294967296,"models":{}})", "invalid value: integer `4294967296`, expected u32",
       "4294967296"},
      {R"({"version":null,"models":{}})", "invalid type: null, expected u32", "null"},
      {R"({"version":1,"models":[]})", "invalid type: sequence, expected a map", "[]"},
      {manifest_with(entry_sized("-1")), "invalid value: integer `-1`, expected u64", "-1"},
      {manifest_with(entry_sized("1.5")), "invalid type: floating point `1.5`, expected u64",
       "1.5"},
      {manifest_with(entry_text(R"(,"files":{})")), "invalid type: map, expected a sequence",
       R"("files":{})"},
      {manifest_with(entry_sized("null")), "invalid type: null, expected u64", "null"},
      {manifest_with(entry_text(R"(,"sha256":5)")), "invalid type: integer `5`, expected a string",
       R"("sha256":5)"},
      {manifest_with(R"({"model_id":"m","local_path":7})"),
       "invalid type: integer `7`, expected path string", "7"},
      {manifest_with(R"("m")"), R"(invalid type: string "m", expected struct ModelEntry)",
       R"("m")"},
      {R"(["x",{}])", R"(invalid type: string "x", expected u32)", R"("x")"},
      {R"([1])", "invalid length 1, expected struct CacheManifest with 2 elements", "[1]"},
      {manifest_with(R"(["m","/p",1,"s",null,"t"])"),
       "invalid length 6, expected struct ModelEntry with 9 elements",
       R"(["m","/p",1,"s",null,"t"])"},
      {manifest_with(R"(["m","/p",1,"s",null,"t","g","f",[["a"]]])"),
       "invalid length 1, expected struct ModelFile with 3 elements", R"(["a"])"},
  };
  for (const auto& c : cases) {
    const auto read = CacheManifest::deserialize(c.text);
    ASSERT_FALSE(read) << c.text;
    // Columns count from 1, so the start index plus the length gives the column of the fault's
    // last character. In `{"version":-1,"models":{}}` the `-1` starts at index 11, and 11 + 2 =
    // 13. Searching from the end picks the second of two equal keys, which is where a repetition
    // is reported.
    const std::size_t column = c.text.rfind(c.fault) + c.fault.size();
    EXPECT_EQ(read.error().message, c.message + " at line 1 column " + std::to_string(column));
  }
  // These positions are written out by hand because the texts span lines or fail outside a single
  // value. A missing member is reported at the closing brace of its record, and the column starts
  // again after a newline. Input that ends too early is placed one past its end: 13 characters
  // give column 14.
  const struct {
    const char* text;
    const char* message;
  } placed[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {"{\"models\":\n{}}\n  \n", "missing field `version` at line 2 column 3"},
      {"{\"version\":1,\"models\":{}} x", "trailing characters at line 1 column 27"},
      {"{\"version\":1,", "EOF while parsing a value at line 1 column 14"},
      {"{\n  \"version\": 1,\n  \"models\": {\n    \"m\": {\"model_id\": 7}\n  }\n}\n",
       "invalid type: integer `7`, expected a string at line 4 column 23"},
  };
  for (const auto& c : placed) {
    const auto read = CacheManifest::deserialize(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(ModelEntry, ValueFormHasTheNineMembersInKeyOrder) {
  ModelEntry entry = full_entry();
  // Members are sorted by name at each level, inside the file records too, unlike the declared
  // order of the manifest text.
  EXPECT_EQ(json::to_text(entry.to_json_value().value()),
            R"({"cached_at":"2024-03-05T12:00:00.412+00:00","files":[)"
            R"({"relative_path":"config.json","sha256":null,"size_bytes":4},)"
            R"({"relative_path":"w.safetensors","sha256":"cd","size_bytes":6}],)"
            R"("format":"safetensors","gate_id":"g1","local_path":"/models/m","model_id":"org/m",)"
            R"("sha256":"ab","size_bytes":10,"source":"local:/models/m"})");
  EXPECT_EQ(ModelEntry::deserialize(entry.to_json_value().value()).value(), entry);

  // An absent digest and an empty file list are still written, as null and `[]`, so the value
  // keeps its nine members.
  entry.sha256.reset();
  entry.files.clear();
  const auto bare = entry.to_json_value().value();
  EXPECT_TRUE(bare.at("sha256").is_null());
  EXPECT_TRUE(bare.at("files").is_array() && bare.at("files").get_array().empty());
}

TEST(ModelEntry, ValueReaderGivesNoPosition) {
  // Members are looked for in declared order, so the first one missing after `model_id` is the one
  // named.
  const auto read = ModelEntry::deserialize(parsed(R"({"model_id":"m"})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "missing field `local_path`");
  EXPECT_EQ(ModelEntry::deserialize(parsed(entry_text())).value().gate_id, "g1");
}

TEST(ModelEntry, PathThatIsNotUtf8CannotBeWritten) {
  ModelEntry entry = full_entry();
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
  entry.local_path = std::string("/models/\xff\xfe");
  EXPECT_EQ(entry.to_json_value().error().message, "path contains invalid UTF-8 characters");
  CacheManifest manifest;
  // One entry that cannot be written fails the whole manifest, even beside a good one, and the
  // message does not say which entry it was.
  manifest.models["ok"] = full_entry();
  manifest.models["bad"] = entry;
  EXPECT_EQ(manifest.to_pretty_json().error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace halvex::types
