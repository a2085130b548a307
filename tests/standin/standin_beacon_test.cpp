// The security stand-in's family methods: beacon tokens, the BLAKE3 hash and trust. Tokens and
// tags are recomputed here with OpenSSL directly, so that a test (or an end-to-end test that
// forges a token) can rely on the format the stand-in documents.

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "standin/json_members.hpp"
#include "standin/openssl_text.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::test_support::beacon_test {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using standin_json::member_at;
using standin_json::parse_or_fail;
using standin_openssl::Bytes;
using standin_openssl::from_base64;
using standin_openssl::to_base64;
using standin_openssl::to_hex;

// --- OpenSSL, used directly -----------------------------------------------------------------

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// HKDF-SHA-256 without a salt.
Bytes hkdf_no_salt(std::string_view key, std::string_view info) {
  // The mode is left at its default, so one derive call runs both the extract and the expand step
  // of HKDF.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(32);
  // Goes in as the room in `out` and comes back as the length written. 32 bytes is the key size
  // ChaCha20-Poly1305 takes.
  std::size_t n = out.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                       static_cast<int>(key.size())),
            1);
  // The info text separates keys made from one seed: "beacon-token:f1" and "encryption-tag:f1"
  // give unrelated outputs, as do two families under the same label.
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// nonce | ciphertext | tag under `key`.
Bytes chacha_seal(const Bytes& key, std::string_view plaintext) {
  // Room for a 12-byte nonce, the ciphertext, which is as long as the plaintext, and a 16-byte
  // tag. "made here" has 9 bytes and so gives 37.
  Bytes out(12 + plaintext.size() + 16);
  // The nonce is drawn straight into the front of the output and the cipher reads it from there,
  // so this has to come before the init call.
  EXPECT_EQ(RAND_bytes(out.data(), 12), 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), out.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 12, &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())),
            1);
  // Final overwrites `len`, which is why the tag's position below is computed from the plaintext
  // size and not from `len`.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len), 1);
  // The tag exists only once Final has run, so these two calls cannot change places.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plaintext.size()),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The plaintext of nonce | ciphertext | tag, or none when it does not open.
std::optional<std::string> chacha_open(const Bytes& key, Bytes sealed) {
  // 28 is nonce plus tag. Without this check the unsigned subtraction below would wrap for shorter
  // input; exactly 28 bytes is a sealed empty text.
  if (sealed.size() < 28) return std::nullopt;
  const std::size_t length = sealed.size() - 28;
  std::string plain(length, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The steps stop at the first failure. The tag must be set before Final, because Final is the
  // step that compares it; until then `plain` holds unauthenticated bytes.
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        sealed.data() + 12, static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + 12 + length) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len) == 1;
  // Freed before the result is looked at, so the refusal path does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// --- fixture ---------------------------------------------------------------------------------

constexpr std::string_view kSeed = "family seed";

// Starts no process by itself: each test launches ferrox with the flags, environment and script it
// needs, and the helpers then talk to whatever listens on the socket.
class StandinBeaconTest : public ::testing::Test {
 protected:
  ChildProcess start_ferrox(std::vector<std::string> args = {}, EnvChanges env = {},
                            std::optional<value> script = std::nullopt) {
    return start_standin("ferrox", socket_, script, args, env);
  }

  // Opens a new connection for each call, so nothing a test sees can depend on state tied to an
  // earlier connection. An empty `socket` means the fixture's own.
  value call(std::string_view method, const value& params,
             const std::string& socket = std::string()) {
    auto client = LineClient::connect_unix(socket.empty() ? socket_ : socket);
    EXPECT_TRUE(client);
    return client->call(method, params).value();
  }

  // When the answer holds no ciphertext the failure is recorded and an empty string returned, so
  // the test goes on to its other checks.
  std::string encrypt(std::string_view plaintext, std::string_view family,
                      const std::string& socket = std::string()) {
    const value answer =
        call("pyrrhen.encrypt", object{{"plaintext", plaintext}, {"family_id", family}}, socket);
    const value ciphertext = member_at(answer, "/result/ciphertext");
    EXPECT_TRUE(ciphertext.is_string()) << json::to_text(answer);
    return ciphertext.is_string() ? std::string(ciphertext.get_string()) : std::string();
  }

  // Gives only the result member. A token that does not open is a normal result with "success"
  // false; an error reply would show up here as null.
  value decrypt(std::string_view token, std::string_view family,
                const std::string& socket = std::string()) {
    return member_at(
        call("pyrrhen.decrypt", object{{"ciphertext", token}, {"family_id", family}}, socket),
        "/result");
  }

  // Has to stay above `socket_`: members are initialised in declaration order, and the socket path
  // is made from this directory.
  TempDir dir_;
  std::string socket_ = dir_.file("ferrox.sock");
};

TEST_F(StandinBeaconTest, TokensOpenOnlyForTheirOwnFamilyAndUnaltered) {
  ChildProcess ferrox = start_ferrox({}, {{"FAMILY_SEED", "  family seed\n"}});
  const std::string token = encrypt("hello beacon", "f1");
  EXPECT_EQ(decrypt(token, "f1"),
            (object{{"success", true}, {"plaintext", "hello beacon"}, {"family_id", "f1"}}));
  // A fresh nonce each time.
  EXPECT_NE(encrypt("hello beacon", "f1"), token);

  // The documented format: the family key is HKDF over the trimmed seed, and a token sealed
  // here with it opens there (and the other way round).
  const Bytes key = hkdf_no_salt(kSeed, "beacon-token:f1");
  EXPECT_EQ(chacha_open(key, from_base64(token)), std::optional<std::string>("hello beacon"));
  EXPECT_EQ(member_at(decrypt(to_base64(chacha_seal(key, "made here")), "f1"), "/plaintext"),
            "made here");

  // Flips one bit at an offset of the decoded token. "hello beacon" has 12 bytes, so offsets 0 to
  // 11 are the nonce, 12 to 23 the ciphertext and 24 to 39 the tag.
  const auto flipped = [&](std::size_t at) {
    Bytes bytes = from_base64(token);
    bytes.at(at) ^= 0x01;
    return to_base64(bytes);
  };
  const struct {
    std::string token;
    std::string family;
    const char* why;
  } refused[] = {
      {token, "f2", "another family"},
      {token, "", "no family"},
      {flipped(0), "f1", "altered nonce"},
      {flipped(12), "f1", "altered ciphertext"},
      {flipped(from_base64(token).size() - 1), "f1", "altered tag"},
      {to_base64(chacha_seal(hkdf_no_salt("other seed", "beacon-token:f1"), "x")), "f1",
       "another seed"},
      {to_base64(Bytes(27, 7)), "f1", "shorter than nonce and tag"},
      {"not base64!", "f1", "not base64"},
      {"", "f1", "empty"},
  };
  // The whole result is compared, so a refusal that also carried a reason or a piece of plaintext
  // would fail.
  for (const auto& c : refused) {
    EXPECT_EQ(decrypt(c.token, c.family), (object{{"success", false}})) << c.why;
  }

  // Missing or wrongly typed parameters are a JSON-RPC error, unlike a token that merely does not
  // open, which gets an ordinary result.
  for (const auto& [method, params] : {
           std::pair{"pyrrhen.encrypt", value(object{{"plaintext", "p"}})},
           std::pair{"pyrrhen.decrypt", value(object{{"ciphertext", token}, {"family_id", 1}})},
       }) {
    EXPECT_EQ(member_at(call(method, params), "/error/code"), -32602) << method;
  }
}

TEST_F(StandinBeaconTest, WithoutASeedTokensOpenOnlyInTheProcessThatSealedThem) {
  ChildProcess ferrox = start_ferrox();
  const std::string other_socket = dir_.file("other.sock");
  ChildProcess other = start_standin("ferrox", other_socket);
  const std::string token = encrypt("p", "f");
  // Opening the token where it was sealed comes first, so that the refusal by the other process
  // cannot be due to a broken token.
  EXPECT_EQ(member_at(decrypt(token, "f"), "/success"), true);
  EXPECT_EQ(decrypt(token, "f", other_socket), (object{{"success", false}}));
}

TEST_F(StandinBeaconTest, Blake3HashesTheDecodedBytes) {
  ChildProcess ferrox = start_ferrox();
  // The first row sends "YWJj", and its hash must be that of the three bytes "abc", not of the
  // four characters sent. Empty data is valid and hashes as no bytes.
  const struct {
    std::string data;
    const char* hash;
  } cases[] = {
      {to_base64(bytes_of("abc")),
       "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_at(call("crypto.blake3_hash", object{{"data", c.data}}), "/result"),
              (object{{"hash", c.hash}}))
        << c.data;
  }
  // A stray character after valid base64 is refused and not ignored, and a missing member is not
  // treated as empty data.
  for (const value& params : {value(object{{"data", "YWJj!"}}), value(object())}) {
    EXPECT_EQ(member_at(call("crypto.blake3_hash", params), "/error/code"), -32602)
        << json::to_text(params);
  }
}

TEST_F(StandinBeaconTest, TrustKnowsItsFamilyByTheEncryptionTag) {
  ChildProcess ferrox = start_ferrox({"--family-id", "f1"}, {{"FAMILY_SEED", std::string(kSeed)}});
  const value identity = member_at(call("trust.identity", object()), "/result");
  // 16 hexadecimal digits are the first 8 bytes of the derived output.
  const std::string tag =
      "beacon-" + to_hex(hkdf_no_salt(kSeed, "encryption-tag:f1")).substr(0, 16);
  EXPECT_EQ(member_at(identity, "/encryption_tag"), value(tag)) << json::to_text(identity);
  EXPECT_EQ(member_at(identity, "/family_id"), "f1");
  // Arrays compare element by element, so the order of the capabilities is checked as well.
  EXPECT_EQ(member_at(identity, "/capabilities"),
            parse_or_fail(R"(["crypto","security","beacon","trust"])"));

  const auto evaluate = [&](array tags) {
    return member_at(
        call("trust.evaluate", object{{"peer_id", "peer-7"}, {"peer_tags", std::move(tags)}}),
        "/result");
  };
  // The family's own tag comes second, so the evaluation has to look past a tag it does not know.
  const value trusted = evaluate(array{"beacon-0000000000000000", value(tag)});
  EXPECT_EQ(member_at(trusted, "/decision"), "trust") << json::to_text(trusted);
  EXPECT_EQ(member_at(trusted, "/confidence"), 1.0);
  EXPECT_EQ(member_at(trusted, "/trust_level"), "family");
  EXPECT_EQ(member_at(trusted, "/metadata/peer_id"), "peer-7");
  EXPECT_TRUE(member_at(trusted, "/reason").is_string());
  // A peer without tags and one with a well-formed foreign tag are treated alike: an ordinary
  // "unknown" answer, no error.
  for (const array& tags : {array{}, array{"beacon-0000000000000000"}}) {
    const value stranger = evaluate(tags);
    EXPECT_EQ(member_at(stranger, "/decision"), "unknown") << json::to_text(stranger);
    EXPECT_EQ(member_at(stranger, "/confidence"), 0.0);
    EXPECT_EQ(member_at(stranger, "/trust_level"), "none");
  }

  // Each row breaks one rule: no tags, a tag that is no text, no peer id. The empty tag list in
  // the last row is valid by itself, as the loop above shows.
  const value bad[] = {
      object{{"peer_id", "p"}},
      object{{"peer_id", "p"}, {"peer_tags", array{"t", 1}}},
      object{{"peer_tags", array{}}},
  };
  for (const auto& params : bad) {
    EXPECT_EQ(member_at(call("trust.evaluate", params), "/error/code"), -32602)
        << json::to_text(params);
  }
}

// The replies a consumer has to cope with come from a script, which wins over the built-in
// method, and every call reaches the record, the plaintext of a token only by its length.
TEST_F(StandinBeaconTest, ScriptsReplaceRepliesAndTheRecordKeepsEveryCall) {
  // The replies include values that are awkward for a reader: a family other than the one asked
  // for, null metadata, and a confidence of 1e39, which fits a double but not a float.
  const value script = parse_or_fail(R"({"methods": {
    "pyrrhen.decrypt": {"result": {"success": true, "plaintext": "p", "family_id": "other"}},
    "trust.evaluate": {"result": {"decision": "trust", "confidence": 1e39, "reason": "r",
                                  "trust_level": "high", "metadata": null}},
    "trust.identity": {"result": {"encryption_tag": "t", "capabilities": []}}
  }})");
  const std::string record = dir_.file("ferrox.record");
  ChildProcess ferrox = start_ferrox({"--record", record}, {}, script);

  // The same parameters go to all three methods. The built-in trust.evaluate would refuse them for
  // want of a peer id, so getting the scripted reply shows that its checks are bypassed.
  for (const auto& [method, reply] : script.at("methods").as_object()) {
    EXPECT_EQ(member_at(call(method, object{{"ciphertext", "c"}, {"family_id", "f"}}), "/result"),
              reply.at("result"))
        << method;
  }
  // A scripted method that also exists built in must be listed once, not twice.
  const value listed = member_at(call("capabilities.list", object()), "/result");
  const auto& methods = listed.at("methods").as_array();
  for (const char* method : {"pyrrhen.decrypt", "pyrrhen.encrypt", "crypto.blake3_hash"}) {
    EXPECT_EQ(std::count(methods.begin(), methods.end(), value(method)), 1) << method;
  }

  const std::string token = encrypt("top secret", "f");
  (void)decrypt(token, "f");
  (void)decrypt(token, "f");
  std::vector<value> lines;
  // Read while ferrox is still running, so the test relies on a call's line being in the file by
  // the time its reply has arrived.
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(parse_or_fail(line));
  // Guards the unsigned subtraction below, which would wrap with fewer than three lines.
  ASSERT_GE(lines.size(), 3u);
  // Counted from the end, since the scripted calls above are in the record too: the last three
  // lines are one encrypt and two decrypts.
  const value encrypted = lines[lines.size() - 3];
  // The 10 is the length of "top secret", recorded in place of the text.
  EXPECT_EQ(member_at(encrypted, "/params"), (object{{"plaintext", 10}, {"family_id", "f"}}));
  for (std::size_t i = lines.size() - 2; i < lines.size(); ++i) {
    EXPECT_EQ(member_at(lines[i], "/method"), "pyrrhen.decrypt");
    EXPECT_EQ(member_at(lines[i], "/params/ciphertext"), value(token));
  }
}

}  // namespace
}  // namespace halvex::test_support::beacon_test
