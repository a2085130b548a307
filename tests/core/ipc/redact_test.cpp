/*
 * Pins down which names count as secret and what a JSON text looks like once its secrets are
 * replaced. Names are judged by themselves, values by the variables they refer to, and JSON text
 * by member names at any depth and by a `purpose` beside the data.
 */
#include "core/ipc/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::core::ipc {
namespace {

TEST(RedactTest, SecretNamesAreRecognisedInAnyCase) {
  // A match inside a word counts, so "monkey" is secret for its "key".
  for (const char* name :
       {"token", "sessionToken", "api_key", "KEYS", "family_seed", "Secret", "password_hash",
        "monkey", "ciphertext", "PlainText", "attestation", "Attestation"}) {
    EXPECT_TRUE(is_secret_member_name(name)) << name;
  }
  // "attestation" counts only as the whole name: with "_verified" behind it, it is an ordinary
  // member.
  for (const char* name :
       {"method", "params", "vantle", "tok", "pass", "se-ed", "attestation_verified", ""}) {
    EXPECT_FALSE(is_secret_member_name(name)) << name;
  }
}

// The rule for variables and environment entries: KEY, SEED, SECRET, TOKEN or PASSWORD anywhere
// in the name, in any letter case.
TEST(RedactTest, VariablesNamedForASecretAreSecretInAnyCase) {
  for (const char* name : {"API_TOKEN", "DB_PASSWORD", "JWT_SECRET", "HALVEX_JWT_SECRET",
                           "family_seed", "apiKey", "Session_Token", "monkey", "KEY"}) {
    EXPECT_TRUE(names_a_secret(name)) << name;
  }
  for (const char* name :
       {"FAMILY_ID", "UID", "SOCKET_DIR", "tower2", "local", "PASS", "TOKE", "SEE_D", "hmac", ""}) {
    EXPECT_FALSE(names_a_secret(name)) << name;
  }
}

// A value built from a secret-named variable is as secret as that variable.
TEST(RedactTest, ValuesThatReferToASecretVariableAreSecret) {
  for (const char* value : {"$API_TOKEN", "${db_password}", "tcp://${HOST}:${JWT_SECRET}",
                            "x$FAMILY_SEED/y", "${KEY"}) {
    EXPECT_TRUE(refers_to_a_secret(value)) << value;
  }
  // Only a name taken from a reference counts: in "$HOME/token" it ends at the slash, and a bare
  // "TOKEN" refers to nothing. The unclosed "${KEY" above is still a reference.
  for (const char* value :
       {"plain", "${FAMILY_ID}", "$HOME/token", "TOKEN", "$", "${}", "$-KEY", ""}) {
    EXPECT_FALSE(refers_to_a_secret(value)) << value;
  }
}

TEST(RedactTest, SecretValuesAreReplacedAtEveryDepth) {
  struct Case {
    const char* text;
    const char* screened;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","params":{"seed":"ab","n":1},"id":1})",
       R"({"jsonrpc":"2.0","method":"m","params":{"seed":"[REDACTED]","n":1},"id":1})"},
      {R"({"a":[{"b":{"auth_token":{"nested":true}}},"key"],"c":null})",
       R"({"a":[{"b":{"auth_token":"[REDACTED]"}},"key"],"c":null})"},
      {R"(["password",{"Password":1}])", R"(["password",{"Password":"[REDACTED]"}])"},
      // What is signed or mixed for a purpose is key material, whatever its member is called.
      {R"({"args":{"data":"lineage:d:n:f:S2V5:1","purpose":"lineage_certificate","family_id":"f"}})",
       R"({"args":{"data":"[REDACTED]","purpose":"lineage_certificate","family_id":"f"}})"},
      {R"({"sources":[{"type":"derived","data":"S2V5"}],"purpose":"device-entropy-mix:d"})",
       R"({"sources":"[REDACTED]","purpose":"device-entropy-mix:d"})"},
      {R"({"data":"plain","sources":[1]})", R"({"data":"plain","sources":[1]})"},
  };
  // Whole texts are compared, so member order must survive too. A secret object is replaced as a
  // whole, "key" as an array element stays, and `data` or `sources` without a `purpose` stay
  // readable.
  for (const auto& c : cases) EXPECT_EQ(redact_json_text(c.text), c.screened) << c.text;
}

TEST(RedactTest, TextThatIsNotJsonShowsOnlyItsLength) {
  // The closing brace is missing, so the 14 bytes don't parse, and not even the member name may
  // show.
  EXPECT_EQ(redact_json_text(R"({"token":"abc")"), "<14 bytes, not JSON>");
  EXPECT_EQ(redact_json_text(""), "<0 bytes, not JSON>");
}

}  // namespace
}  // namespace halvex::core::ipc
