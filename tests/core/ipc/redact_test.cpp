#include "core/ipc/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::core::ipc {
namespace {

TEST(RedactTest, SecretNamesAreRecognisedInAnyCase) {
  for (const char* name : {"token", "sessionToken", "api_key", "KEYS", "family_seed", "Secret",
                           "password_hash", "monkey", "ciphertext", "PlainText"}) {
    EXPECT_TRUE(is_secret_member_name(name)) << name;
  }
  for (const char* name : {"method", "params", "vantle", "tok", "pass", "se-ed", ""}) {
    EXPECT_FALSE(is_secret_member_name(name)) << name;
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
  for (const auto& c : cases) EXPECT_EQ(redact_json_text(c.text), c.screened) << c.text;
}

TEST(RedactTest, TextThatIsNotJsonShowsOnlyItsLength) {
  EXPECT_EQ(redact_json_text(R"({"token":"abc")"), "<14 bytes, not JSON>");
  EXPECT_EQ(redact_json_text(""), "<0 bytes, not JSON>");
}

}  // namespace
}  // namespace halvex::core::ipc
