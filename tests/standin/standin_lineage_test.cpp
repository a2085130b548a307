// The security stand-in's lineage methods. Keys, mixed seeds and signatures are recomputed here
// with OpenSSL directly, so that an end-to-end test of halvex's enrollment can rely on the
// formats the stand-in documents.

#include "base/json/write.hpp"
#include "standin/json_members.hpp"
#include "standin/openssl_text.hpp"
#include "support/build_paths.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvex::test_support::lineage_test {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using standin_json::member_at;
using standin_openssl::Bytes;
using standin_openssl::from_base64;
using standin_openssl::to_base64;
using standin_openssl::to_hex;

// --- OpenSSL, used directly -----------------------------------------------------------------

Bytes from_hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes hkdf_no_salt(const Bytes& key, std::string_view info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(32);
  std::size_t n = out.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Bytes sha256(const Bytes& bytes) {
  Bytes out(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
  return out;
}

bool ed25519_verifies(const Bytes& public_key, std::string_view message, const Bytes& signature) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

Bytes filled(std::size_t size, std::uint8_t first = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// --- fixture ---------------------------------------------------------------------------------

constexpr std::string_view kIonicSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

class StandinLineageTest : public ::testing::Test {
 protected:
  ChildProcess start_ferrox(std::vector<std::string> args = {},
                            std::optional<value> script = std::nullopt,
                            const std::string& socket = std::string()) {
    return start_standin("ferrox", socket.empty() ? socket_ : socket, script, args,
                         {{"STANDIN_IONIC_SEED", std::string(kIonicSeed)}});
  }

  value call(std::string_view method, const value& params,
             const std::string& socket = std::string()) {
    auto client = LineClient::connect_unix(socket.empty() ? socket_ : socket);
    EXPECT_TRUE(client);
    return client->call(method, params).value();
  }

  TempDir dir_;
  std::string socket_ = dir_.file("ferrox.sock");
};

TEST_F(StandinLineageTest, LineageKeyIsHkdfOfTheDecodedSeedUnderTheContext) {
  ChildProcess ferrox = start_ferrox();
  const Bytes seed = filled(64, 7);
  const object params{{"our_family_id", "f1-d1"},
                      {"peer_family_id", "f1"},
                      {"context", "ctx:f1:d1"},
                      {"lineage_seed", to_base64(seed)}};
  // The bare operation is what a Neural API server forwards when it has no translation.
  for (const char* method : {"genetic.derive_lineage_key", "derive_lineage_key"}) {
    EXPECT_EQ(
        member_at(call(method, params), "/result"),
        (object{{"key", to_base64(hkdf_no_salt(seed, "ctx:f1:d1"))}, {"method", "hkdf-sha256"}}))
        << method;
  }

  const auto with = [&](std::string_view name, value v) {
    object changed = params;
    changed[name] = std::move(v);
    return changed;
  };
  object without_context = params;
  without_context.erase("context");
  const struct {
    object params;
    const char* why;
  } refused[] = {
      {without_context, "no context"},
      {with("our_family_id", 1), "a number"},
      {with("lineage_seed", "AAA"), "no padding"},
      {with("lineage_seed", "AA-_"), "URL-safe alphabet"},
      {with("lineage_seed", ""), "no seed bytes"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(member_at(call("genetic.derive_lineage_key", c.params), "/error/code"), -32602)
        << c.why;
  }
}

TEST_F(StandinLineageTest, MixedSeedIsSha256OverTheSourcesInOrder) {
  ChildProcess ferrox = start_ferrox();
  const Bytes derived = filled(32, 1);
  const Bytes device = filled(16, 200);
  Bytes both = derived;
  both.insert(both.end(), device.begin(), device.end());
  const array sources{object{{"type", "derived"}, {"data", to_base64(derived)}},
                      object{{"type", "device"}, {"data", to_base64(device)}}};
  for (const char* method : {"genetic.mix_entropy", "mix_entropy"}) {
    EXPECT_EQ(
        member_at(call(method, object{{"sources", sources}, {"purpose", "mix:d1"}}), "/result"),
        (object{{"mixed_seed", to_base64(sha256(both))}}))
        << method;
  }
  // An empty source adds nothing.
  const array with_empty{object{{"type", "derived"}, {"data", to_base64(derived)}},
                         object{{"type", "device"}, {"data", ""}}};
  EXPECT_EQ(
      member_at(call("genetic.mix_entropy", object{{"sources", with_empty}, {"purpose", "p"}}),
                "/result/mixed_seed"),
      value(to_base64(sha256(derived))));

  for (const value& params : {
           value(object{{"sources", sources}}),
           value(object{{"sources", "x"}, {"purpose", "p"}}),
           value(object{{"sources", array{object{{"type", "device"}}}}, {"purpose", "p"}}),
           value(object{{"sources", array{object{{"data", "not base64"}}}}, {"purpose", "p"}}),
       }) {
    EXPECT_EQ(member_at(call("genetic.mix_entropy", params), "/error/code"), -32602)
        << json::to_text(params);
  }
}

TEST_F(StandinLineageTest, CryptoSignIsTheEd25519SigningInEitherEncoding) {
  ChildProcess ferrox = start_ferrox();
  const std::string hex_socket = dir_.file("ferrox-hex.sock");
  ChildProcess hex_ferrox = start_ferrox({"--signature-encoding", "hex"}, std::nullopt, hex_socket);
  const object params{{"data", "lineage:d1:tower:f1:a2V5:1700000000"},
                      {"purpose", "lineage_certificate"},
                      {"family_id", "f1"}};

  const value base64_answer = member_at(call("crypto.sign", params), "/result");
  ASSERT_TRUE(member_at(base64_answer, "/signature").is_string()) << json::to_text(base64_answer);
  const Bytes signature = from_base64(member_at(base64_answer, "/signature").get_string());
  const Bytes public_key = from_hex(member_at(base64_answer, "/public_key").get_string());
  EXPECT_TRUE(ed25519_verifies(public_key, "lineage:d1:tower:f1:a2V5:1700000000", signature));
  EXPECT_EQ(member_at(call("crypto.sign_ed25519", params), "/result"), base64_answer);

  // The same key (STANDIN_IONIC_SEED) signs in hex on the other stand-in, under both names.
  for (const char* method : {"crypto.sign", "crypto.sign_ed25519"}) {
    const value hex_answer = member_at(call(method, params, hex_socket), "/result");
    EXPECT_EQ(hex_answer, (object{{"signature", to_hex(signature)},
                                  {"public_key", member_at(base64_answer, "/public_key")}}))
        << method;
    EXPECT_EQ(member_at(hex_answer, "/signature").get_string().size(), 128u) << method;
  }

  const value refused = call("crypto.sign", object{{"purpose", "lineage_certificate"}});
  EXPECT_EQ(member_at(refused, "/error/code"), -32602);
  EXPECT_EQ(member_at(refused, "/error/message"),
            "crypto.sign requires a string 'message' (or 'data')");
}

TEST_F(StandinLineageTest, LineageVerifyAcceptsExactlyASixtyFourByteSeed) {
  ChildProcess ferrox = start_ferrox();
  const value accepted = object{{"valid", true}, {"generation", 1}, {"parent_id", "f1"}};
  const value rejected = object{{"valid", false}, {"reason", "seed length"}};
  const struct {
    std::string seed;
    value expected;
  } cases[] = {
      {to_base64(filled(64)), accepted}, {to_base64(filled(63)), rejected},
      {to_base64(filled(65)), rejected}, {"", rejected},
      {"not base64", rejected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_at(call("lineage.verify",
                             object{{"family_id", "f1"}, {"node_id", "n"}, {"seed", c.seed}}),
                        "/result"),
              c.expected)
        << c.seed;
  }
  EXPECT_EQ(member_at(call("lineage.verify", object{{"family_id", "f1"}, {"seed", "AAAA"}}),
                      "/error/code"),
            -32602);

  // A script replaces the built-in verdict.
  const std::string scripted_socket = dir_.file("scripted.sock");
  ChildProcess scripted = start_ferrox(
      {},
      value{{"methods",
             {{"lineage.verify", {{"result", {{"valid", false}, {"reason", "revoked"}}}}}}}},
      scripted_socket);
  EXPECT_EQ(
      member_at(call("lineage.verify",
                     object{{"family_id", "f1"}, {"node_id", "n"}, {"seed", to_base64(filled(64))}},
                     scripted_socket),
                "/result"),
      (object{{"valid", false}, {"reason", "revoked"}}));
}

TEST_F(StandinLineageTest, SeedsAndKeysNeverReachTheLog) {
  SpawnOptions options;
  options.capture_stderr = true;
  options.env = {{"SPDLOG_LEVEL", "trace"}, {"STANDIN_DIR", std::nullopt}};
  auto child = ChildProcess::spawn(
      {built_executable("verovorIre/ferrox").value().string(), "server", "--socket", socket_},
      std::move(options));
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_for_unix_socket(socket_, deadline_in(20s), &*child));

  const std::string seed = to_base64(filled(64, 33));
  const value key = member_at(call("genetic.derive_lineage_key", object{{"our_family_id", "f1-d1"},
                                                                        {"peer_family_id", "f1"},
                                                                        {"context", "c"},
                                                                        {"lineage_seed", seed}}),
                              "/result/key");
  ASSERT_TRUE(key.is_string());
  const value mixed = member_at(
      call(
          "genetic.mix_entropy",
          object{{"sources", array{object{{"type", "derived"}, {"data", key}}}}, {"purpose", "p"}}),
      "/result/mixed_seed");
  ASSERT_TRUE(mixed.is_string());
  call("lineage.verify", object{{"family_id", "f1"}, {"node_id", "n"}, {"seed", seed}});
  call("lifecycle.stop", object());

  std::string log;
  while (auto line = child->read_stderr_line(5s)) log += *line + "\n";
  EXPECT_NE(log.find("genetic.derive_lineage_key"), std::string::npos) << "no trace logged:\n"
                                                                       << log;
  for (std::string_view secret : {std::string_view(seed), std::string_view(key.get_string()),
                                  std::string_view(mixed.get_string())}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
}

}  // namespace
}  // namespace halvex::test_support::lineage_test
