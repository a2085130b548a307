#include "graph/graph_documents/signature_block.hpp"

#include "graph/graph_documents/integrity.hpp"
#include "graph/graph_documents/test_signer.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace halvex::graph_documents {
namespace {

// The block as the writer puts it, with the values "H", "S" and "K".
const std::string kBlock = "content_hash = \"H\"\nsignature = \"S\"\nsigned_by = \"K\"\n";

// A line feed ends a line and does not begin another, so "a\n" is one line and empty text has
// none. One carriage return directly before the line feed goes with it: "a\r\r\n" keeps the first,
// and "b\r" at the end of the text keeps its own.
TEST(GraphTextLines, CutAtLineFeedsWithTheirCarriageReturns) {
  struct Case {
    const char* text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\nb\r", {"a", "b\r"}},
  };
  for (const auto& c : cases) {
    // The text is printed with its control characters escaped, since a bare carriage return would
    // garble the failure message.
    EXPECT_EQ(graph_text_lines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
  }
}

// Old signature lines go first, matched by how the line begins after its indentation, so
// signature_scheme and content_hash_old go too. Without a header, the remaining lines are joined
// by line feeds and followed by a line feed and the header: "a = 1\n\n" has the lines "a = 1" and
// "", so its empty line survives, and empty text yields a leading line feed.
TEST(AppendGraphSignature, PlacesOneBlockAfterTheHeaderOrAppendsAHeader) {
  struct Case {
    const char* what;
    std::string text;
    std::string signed_text;
  };
  const Case cases[] = {
      {"no header, final LF: the header comes on the next line", "[graph]\nid = \"g\"\n",
       "[graph]\nid = \"g\"\n[graph.metadata]\n" + kBlock},
      {"no header, no final LF", "[graph]\nid = \"g\"",
       "[graph]\nid = \"g\"\n[graph.metadata]\n" + kBlock},
      {"an empty last line stays before the added header", "a = 1\n\n",
       "a = 1\n\n[graph.metadata]\n" + kBlock},
      {"empty text", "", "\n[graph.metadata]\n" + kBlock},
      {"only signature lines", "content_hash = \"x\"\n  signature = \"y\"\n",
       "\n[graph.metadata]\n" + kBlock},
      {"block before the table's other keys",
       "[graph]\nid = \"g\"\n[graph.metadata]\ngenetics_tier = \"nuclear\"\n",
       "[graph]\nid = \"g\"\n[graph.metadata]\n" + kBlock + "genetics_tier = \"nuclear\"\n"},
      {"old block and look-alikes dropped, indentation kept",
       "[graph.metadata]\n  content_hash = \"old\"\nsignature_scheme = \"ed\"\n"
       "content_hash_old = 1\n  signed_by = \"k\"\n  tier = 1\n",
       "[graph.metadata]\n" + kBlock + "  tier = 1\n"},
      {"CR LF becomes LF", "[graph]\r\n[graph.metadata]\r\nx = 1\r\n",
       "[graph]\n[graph.metadata]\n" + kBlock + "x = 1\n"},
      {"CRs ending a line's text are dropped, with or without a header", "[graph]\r\r\nid = 1\r",
       "[graph]\nid = 1\n[graph.metadata]\n" + kBlock},
      {"CRs ending a line's text under a header", "[graph.metadata]\r\r\r\nx = 1\r",
       "[graph.metadata]\n" + kBlock + "x = 1\n"},
      {"an empty last line after the header is not written", "[graph.metadata]\n\n",
       "[graph.metadata]\n" + kBlock},
      {"only the first header", "[graph.metadata]\nx = 1\n[graph.metadata]\n",
       "[graph.metadata]\n" + kBlock + "x = 1\n[graph.metadata]\n"},
      {"indented header", "  [graph.metadata]  \n", "  [graph.metadata]  \n" + kBlock},
      {"header with a comment takes the block", "[graph.metadata]  # ours\nx = 1\n",
       "[graph.metadata]  # ours\n" + kBlock + "x = 1\n"},
      {"the words in a comment are no header", "# see [graph.metadata]\n",
       "# see [graph.metadata]\n[graph.metadata]\n" + kBlock},
      {"a longer table name is no header", "[graph.metadata.extra]\n",
       "[graph.metadata.extra]\n[graph.metadata]\n" + kBlock},
  };
  for (const auto& c : cases) {
    // The arguments go in the order hash, signature, key, which is also the order of the lines in
    // kBlock.
    EXPECT_EQ(append_graph_signature(c.text, "H", "S", "K"), c.signed_text) << c.what;
  }
}

TEST(AppendGraphSignature, ReadsBackAndKeepsTheHashWhenSignedAgain) {
  const std::string text = "[graph]\r\nid = \"g\"\r\n[graph.metadata]\r\ntier = 1\r\n";
  // This text already has the metadata header, so signing adds no header and the hash to sign
  // equals the plain content hash.
  const std::string hash = signing_content_hash(text);
  EXPECT_EQ(hash, compute_graph_content_hash(text)) << "the text has a header already";

  const std::string once = append_graph_signature(text, hash, "s1", "k1");
  EXPECT_EQ(parse_graph_signature_fields(once), (GraphSignatureFields{hash, "s1", "k1"}));
  // Neither the added block nor the change from CR LF to LF may alter the hash, or the signature
  // would no longer fit the text it was put in.
  EXPECT_EQ(compute_graph_content_hash(once), hash);

  // Signing again has to replace the first block: the hash is taken from the signed text, comes
  // out the same, and the s1 and k1 lines are gone from the result.
  const std::string twice = append_graph_signature(once, signing_content_hash(once), "s2", "k2");
  EXPECT_EQ(parse_graph_signature_fields(twice), (GraphSignatureFields{hash, "s2", "k2"}));
  EXPECT_EQ(twice, "[graph]\nid = \"g\"\n[graph.metadata]\ncontent_hash = \"" + hash +
                       "\"\nsignature = \"s2\"\nsigned_by = \"k2\"\ntier = 1\n");

  // Signed again with the same values, a text whose lines' text ended in CRs stays as it is.
  const std::string ragged = "[graph]\r\r\nid = \"g\"\r";
  const std::string ragged_hash = signing_content_hash(ragged);
  const std::string ragged_once = append_graph_signature(ragged, ragged_hash, "s", "k");
  EXPECT_EQ(append_graph_signature(ragged_once, ragged_hash, "s", "k"), ragged_once);
  EXPECT_EQ(compute_graph_content_hash(ragged_once), ragged_hash);

  // Without a header the hash to sign covers the header that signing adds.
  const std::string bare = "[graph]\nid = \"g\"\n";
  // Signing the plain hash of this text would give a signature that fails once the header is in
  // place.
  EXPECT_NE(signing_content_hash(bare), compute_graph_content_hash(bare));
  // The values x, y and z are arbitrary, because the signature lines are left out of the hash.
  EXPECT_EQ(signing_content_hash(bare),
            compute_graph_content_hash(append_graph_signature(bare, "x", "y", "z")));
}

TEST(ParseGraphSignatureFields, TakesQuotedValuesLineByLine) {
  struct Case {
    const char* what;
    const char* text;
    GraphSignatureFields fields;
  };
  // The three fields stand in the order content hash, signature, signer key.
  const Case cases[] = {
      {"no blanks, a comment after the closing mark",
       "content_hash=\"abc\" # note\n",
       {"abc", {}, {}}},
      {"any table, indented, CR LF",
       "[a]\r\n\t signed_by = \"k\"\r\n[b]\r\nsignature =\"s\"",
       {{}, "s", "k"}},
      {"single quotation marks give nothing", "signature = 'x'\n", {}},
      {"no closing mark: the earlier value stays",
       "signature = \"a\"\nsignature = \"b\n",
       {{}, "a", {}}},
      {"the later value wins", "signed_by = \"1\"\nsigned_by = \"2\"\n", {{}, {}, "2"}},
      {"a key that merely begins with the word",
       "signatures = \"x\"\ncontent_hash_old = \"y\"\n",
       {}},
      {"no equals sign", "signature \"x\"\n", {}},
      {"nothing is unescaped", "signed_by = \"a\\\"b\"\n", {{}, {}, "a\\"}},
      {"empty value", "content_hash = \"\"\n", {"", {}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_graph_signature_fields(c.text), c.fields) << c.what;
  }
}

// Standard base64 of the bytes a hex text spells.
std::string base64_of_hex(std::string_view hex) {
  std::vector<unsigned char> bytes;
  // Two digits make one byte; the bound skips a lone last digit instead of reading past the end.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  // Three bytes become four characters, rounded up: a 64-byte signature gives 4 * 22 = 88
  // characters and a 32-byte key 4 * 11 = 44. EVP_EncodeBlock also writes a closing zero byte,
  // which lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                  static_cast<int>(bytes.size()));
  return text;
}

// Meant for hex only, where case carries no meaning; in base64 a changed case would spell other
// bytes.
std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The encoding and length of both values are judged before the signature is verified, and each
// kind of refusal has its own error.
TEST(SignatureBlockValues, TakeEitherEncodingAndOnlyASignatureThatVerifies) {
  const signing_test::TestSigner signer;
  const signing_test::TestSigner stranger;
  const std::string hash = compute_graph_content_hash("[graph]\nid = \"g\"\n");
  const std::string signature = signer.sign_hex(hash);
  const std::string key = signer.public_hex();
  // Whatever encoding comes in, the result is expected in the hex form the signer gives, so later
  // readers meet just one form.
  const SignatureBlockValues expected{signature, key};
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
    std::optional<SignerAnswerError> error;
  };
  // Cutting two hex digits removes one byte, which gives the lengths 63 and 31. The base64
  // signature ends in two padding characters, so keeping 86 of 88 drops just those. The last key
  // has the right length and is valid hex, so it passes the format check and fails only at
  // verification.
  const std::vector<Case> cases = {
      {"hex", signature, key, {}},
      {"upper-case hex", upper_case(signature), upper_case(key), {}},
      {"base64", base64_of_hex(signature), base64_of_hex(key), {}},
      {"base64 signature, hex key", base64_of_hex(signature), key, {}},
      {"a signature of 63 bytes", signature.substr(2), key, SignerAnswerError::kSignature},
      {"base64 without its padding", base64_of_hex(signature).substr(0, 86), key,
       SignerAnswerError::kSignature},
      {"a key of 31 bytes", signature, key.substr(2), SignerAnswerError::kPublicKey},
      {"another signer's key", signature, stranger.public_hex(), SignerAnswerError::kNotVerified},
      {"a signature of another hash", signer.sign_hex(std::string(64, '0')), key,
       SignerAnswerError::kNotVerified},
      {"a key that is no curve point", signature,
       "0200000000000000000000000000000000000000000000000000000000000000",
       SignerAnswerError::kNotVerified},
  };
  for (const Case& c : cases) {
    const auto values = signature_block_values(hash, c.signature, c.key);
    // An empty error marks a case that must succeed. The fatal assertions in both branches stop
    // the test before a result is read that is not there.
    if (c.error) {
      ASSERT_FALSE(values) << c.what;
      EXPECT_EQ(values.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(values) << c.what;
      EXPECT_EQ(*values, expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace halvex::graph_documents
