/*
 * Checks the content hash of a graph document, the test for valid Ed25519 points, and the report
 * that joins hash and signature results. Expected hashes come from outside the code under test:
 * BLAKE3 run directly over hand-written covered text, one digest spelled out, and the b3sum tool
 * where it is installed. Signatures are made at run time by two signers, of which one is in the
 * trusted list. They are made over the hash's hex text, not its raw bytes, and the report test
 * depends on that.
 */
#include "graph/graph_documents/integrity.hpp"

#include "graph/graph_documents/test_signer.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"

#include <blake3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::graph_documents {
namespace {

namespace fs = std::filesystem;
using signing_test::TestSigner;
using signing_test::to_hex;

// BLAKE3 of exactly these bytes: the oracle for what the hash must cover.
std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  // The digest is written out as two hex digits per byte, the form in which
  // compute_graph_content_hash returns its result.
  return to_hex(digest, BLAKE3_OUT_LEN);
}

// Pairs an input with the text left once signing lines are dropped, CR LF becomes LF and an
// unfinished last line gains an LF. In "a\r" the CR has no LF after it, so it counts as content
// and the covered text is "a\r\n".
struct HashCase {
  const char* name;
  std::string text;
  std::string covered;  // the bytes the hash must be taken over
};

TEST(GraphContentHash, CoversEveryLineButTheSigningLines) {
  // A line is dropped when, after leading white space, Unicode spaces included, it starts with a
  // signing name and has an equals sign. The name is matched as a prefix, so signature_algorithm =
  // "x" goes too. A bare signature without an equals sign stays, as does a comment that mentions
  // one. Trimming only decides the match; a kept line is hashed with its own spaces.
  const HashCase cases[] = {
      {"empty text", "", ""},
      {"LF, no final line end", "a\nb", "a\nb\n"},
      {"LF", "a\nb\n", "a\nb\n"},
      {"CR LF", "a\r\nb\r\n", "a\nb\n"},
      {"empty line of its own", "a\n\n", "a\n\n"},
      {"only an LF", "\n", "\n"},
      {"metadata only",
       "content_hash = \"abc\"\nsignature = \"def\"\r\n  signed_by = \"012\"\n\tsignature=1", ""},
      {"metadata between lines", "a\n  content_hash = \"x\"\nb", "a\nb\n"},
      {"look-alike keys", "signature_algorithm = \"x\"\nsigned_by_team = 1\ncontent_hash.x = 2\n",
       ""},
      {"comment and bare key kept",
       "# signature = x\ncontent_hash\nsignature\nid = 1 # signed_by=\n",
       "# signature = x\ncontent_hash\nsignature\nid = 1 # signed_by=\n"},
      {"kept line not trimmed", "  key = 1  \t\n", "  key = 1  \t\n"},
      {"CR ending a last line without LF", "a\r", "a\r\n"},
      {"only one CR belongs to the line end", "a\r\r\n", "a\r\n"},
      {"no-break space before signature", "\u00a0signature = x\nb\n", "b\n"},
      {"ideographic space before content_hash", "\u3000content_hash = x\nb\n", "b\n"},
      {"Unicode spaces on both ends", "\u2003\u2028signed_by = x\u3000\u00a0\nb", "b\n"},
      {"invalid UTF-8 is no white space", "\xff signature = x\n", "\xff signature = x\n"},
  };
  for (const HashCase& c : cases) {
    EXPECT_EQ(compute_graph_content_hash(c.text), blake3_hex(c.covered)) << c.name;
  }
  // BLAKE3 of no bytes, spelled out once so that the oracle itself is pinned.
  EXPECT_EQ(compute_graph_content_hash(""),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(GraphContentHash, SigningLinesDoNotCountButOtherChangesDo) {
  const std::string plain = "[graph]\nid = \"x\"\n";
  // Line ends and an added signing line differ here, yet both texts reduce to the same covered
  // bytes.
  EXPECT_EQ(compute_graph_content_hash(plain),
            compute_graph_content_hash("[graph]\r\nid = \"x\"\n  signature = \"abc\"\n"));
  EXPECT_NE(compute_graph_content_hash(plain), compute_graph_content_hash("[graph]\nid = \"y\"\n"));
  // One extra space inside a kept line changes the hash: the text is hashed, not its parsed TOML
  // meaning.
  EXPECT_NE(compute_graph_content_hash(plain),
            compute_graph_content_hash("[graph]\nid =  \"x\"\n"));
  EXPECT_NE(compute_graph_content_hash("a\n"), compute_graph_content_hash("a\n\n"));
  // The first covers "a\r\n" because its lone CR is content; the second covers "a\n" because its
  // CR belongs to the line end.
  EXPECT_NE(compute_graph_content_hash("a\r"), compute_graph_content_hash("a\r\n"));
}

// Returns the first match in PATH order, or nothing when PATH is unset or no directory has an
// executable of that name.
std::optional<fs::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // Without a colon, find gives npos and substr takes all that is left; the next line then
    // empties rest and ends the loop. For "/a:/b" the passes see "/a", then "/b".
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // POSIX reads an empty entry as the current directory; it is passed over here, so only named
    // directories are searched.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The hash agrees with an independent BLAKE3 tool run over the document as it reads once its
// signing lines are gone and its line ends are LF.
TEST(GraphContentHash, AgreesWithB3sumOverTheStrippedDocument) {
  const auto b3sum = find_on_path("b3sum");
  // The tool is not part of the build, so its absence skips the comparison instead of failing it.
  if (!b3sum) GTEST_SKIP() << "b3sum is not installed";

  // Puts the awkward cases into one document: CR LF ends, signing lines indented by a tab or a
  // no-break space, trailing spaces, a comment that names signature, non-ASCII text and no final
  // line end.
  const std::string signed_document =
      "# Deployment of the storage tower\r\n"
      "[graph]\r\n"
      "id = \"storage-tower\"\r\n"
      "description = \"Speicher für alle Türme\"\r\n"
      "\r\n"
      "[graph.metadata]\r\n"
      "content_hash = \"0000\"\r\n"
      "\u00a0 signature = \"1111\"\r\n"
      "\tsigned_by = \"2222\"\r\n"
      "genetics_tier = \"mitochondrial\"\r\n"
      "\r\n"
      "[[graph.nodes]]\r\n"
      "id = \"start-vault\"   \r\n"
      "# signature = kept, it is a comment\r\n"
      "depends_on = []";
  // Written by hand, not derived from the text above, so a stripping error cannot cancel itself
  // out. Three signing lines are gone, the trailing spaces stay, and the last line has gained an
  // LF. Change both texts together.
  const std::string stripped =
      "# Deployment of the storage tower\n"
      "[graph]\n"
      "id = \"storage-tower\"\n"
      "description = \"Speicher für alle Türme\"\n"
      "\n"
      "[graph.metadata]\n"
      "genetics_tier = \"mitochondrial\"\n"
      "\n"
      "[[graph.nodes]]\n"
      "id = \"start-vault\"   \n"
      "# signature = kept, it is a comment\n"
      "depends_on = []\n";

  test_env::TempDir dir;
  const fs::path fixture = dir.path() / "stripped.toml";
  test_env::write_file(fixture, stripped);
  // With --no-names b3sum prints the digest without the file name, so the output can be compared
  // after trimming its end.
  auto run = test_support::ChildProcess::run_to_completion(
      {b3sum->string(), "--no-names", fixture.string()}, {}, std::chrono::seconds(30));
  // The result must exist before its exit status can be read; standard error is shown if the tool
  // itself failed.
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->status.success()) << run->err;
  std::string expected = run->out;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) {
    expected.pop_back();
  }
  // A BLAKE3 digest of 32 bytes is 64 hex digits; other output stops here instead of showing up as
  // a hash mismatch.
  ASSERT_EQ(expected.size(), 64u) << run->out;
  EXPECT_EQ(compute_graph_content_hash(signed_document), expected);
}

// Byte i comes from digits 2i and 2i + 1, so "ec" gives 236. The text needs two digits for each
// key byte; stoi or substr throws if it runs short.
SignerKey key_from_hex(std::string_view hex) {
  SignerKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

TEST(Ed25519CurvePoint, AcceptsOnlyEncodedPointsThatDecode) {
  struct Case {
    const char* name;
    std::string hex;
    bool point;
  };
  // The encoding holds y in little-endian order, with the sign of x in the top bit of the last
  // byte. So a first byte of 03 means y = 3, and a last byte of 80 selects the negative x. With x
  // = 0 there is no negative, so that sign bit is refused. The prime p is 2^255 - 19: p - 1 is the
  // largest y allowed, and p itself would be a second spelling of 0.
  const Case cases[] = {
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 3, negative x", "0300000000000000000000000000000000000000000000000000000000000080",
       true},
      {"y = 0", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1, x = 0", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1, x = 0 with a sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1, x = 0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       true},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 7 has no x", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y = p, not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
      {"all bits set", std::string(64, 'f'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ed25519_curve_point(key_from_hex(c.hex)), c.point) << c.name;
  }
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Turns each pair of hex digits into one byte, so a 64-digit hash becomes 32 bytes. An odd last
// digit is ignored: "abc" gives the single byte 0xab.
std::string raw_bytes_of(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(GraphIntegrity, ReportsHashAndSignature) {
  const std::string document = "[graph]\nid = \"demo\"\n";
  const std::string hash = compute_graph_content_hash(document);
  const TestSigner trusted;
  const TestSigner stranger;
  const std::vector<SignerKey> trusted_keys = {trusted.public_key()};
  const std::vector<SignerKey> no_keys;
  // Signs the 64 hex characters of the hash; the case that signs the 32 raw bytes instead must be
  // rejected.
  const std::string good_signature = trusted.sign_hex(hash);
  const std::string key = trusted.public_hex();
  // The public key with its second byte spelled as one non-ASCII character of two bytes: still
  // 64 bytes long, yet not hex.
  const std::string non_ascii_key = key.substr(0, 2) + "\u00e9" + key.substr(4);
  const std::string stale_hash = compute_graph_content_hash("[graph]\nid = \"old\"\n");

  // The first four members are inputs and the last two the expected results. In a result, nullopt
  // means there was nothing to judge, while false means a check was made and failed.
  struct Case {
    const char* name;
    std::optional<std::string> stored_hash;
    std::optional<std::string> signature;
    std::optional<std::string> signed_by;
    // A pointer lets rows choose between the two key lists without copying; both lists outlive the
    // table.
    const std::vector<SignerKey>* trusted;
    std::optional<bool> hash_match;
    std::optional<bool> signature_valid;
  };
  // The stored hash is compared exactly, so upper case fails, though signature and key hex may use
  // either case. A signature is judged only when a signer is given too; malformed hex then gives
  // false, not nullopt. The signature is checked against the computed hash: one that matches a
  // stale stored hash still fails.
  const Case cases[] = {
      {"matching hash, trusted signature", hash, good_signature, key, &trusted_keys, true, true},
      {"hex digits in upper case", hash, upper(good_signature), upper(key), &trusted_keys, true,
       true},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, &trusted_keys, std::nullopt,
       std::nullopt},
      {"stored hash in upper case", upper(hash), std::nullopt, std::nullopt, &trusted_keys, false,
       std::nullopt},
      {"stored hash with a space", " " + hash, std::nullopt, std::nullopt, &trusted_keys, false,
       std::nullopt},
      {"signature without signer", std::nullopt, good_signature, std::nullopt, &trusted_keys,
       std::nullopt, std::nullopt},
      {"signer without signature", std::nullopt, std::nullopt, key, &trusted_keys, std::nullopt,
       std::nullopt},
      {"63-digit key", std::nullopt, good_signature, key.substr(0, 63), &trusted_keys, std::nullopt,
       false},
      {"62-digit key", std::nullopt, good_signature, key.substr(0, 62), &trusted_keys, std::nullopt,
       false},
      {"non-ASCII key", std::nullopt, good_signature, non_ascii_key, &trusted_keys, std::nullopt,
       false},
      {"126-digit signature", std::nullopt, good_signature.substr(0, 126), key, &trusted_keys,
       std::nullopt, false},
      {"signature with a non-hex pair", std::nullopt, "zz" + good_signature.substr(2), key,
       &trusted_keys, std::nullopt, false},
      {"correct signature by an untrusted key", std::nullopt, stranger.sign_hex(hash),
       stranger.public_hex(), &trusted_keys, std::nullopt, false},
      {"no trusted keys", std::nullopt, good_signature, key, &no_keys, std::nullopt, false},
      {"signature over the raw hash bytes", std::nullopt, trusted.sign_hex(raw_bytes_of(hash)), key,
       &trusted_keys, std::nullopt, false},
      {"signature over a stale stored hash", stale_hash, trusted.sign_hex(stale_hash), key,
       &trusted_keys, false, false},
      {"signature by another key", std::nullopt, stranger.sign_hex(hash), key, &trusted_keys,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    const IntegrityReport report =
        verify_graph_integrity(document, c.stored_hash, c.signature, c.signed_by, *c.trusted);
    // The computed hash is reported in every case, even with nothing stored to compare it with.
    EXPECT_EQ(report.computed_hash, hash) << c.name;
    EXPECT_EQ(report.hash_match, c.hash_match) << c.name;
    EXPECT_EQ(report.signature_valid, c.signature_valid) << c.name;
    // The signer is passed through as given, so it also appears beside a failed or unjudged
    // signature and is no proof of one.
    EXPECT_EQ(report.signed_by, c.signed_by) << c.name;
  }
}

}  // namespace
}  // namespace halvex::graph_documents
