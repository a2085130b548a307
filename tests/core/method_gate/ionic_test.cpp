#include "core/method_gate/ionic.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/method_gate/token_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace halvex::core::method_gate {
namespace {

using testing::Base64Form;
using testing::encode_payload;
using testing::token_with;

TEST(IonicTokenClaims, ReadsEveryMemberAndDefaultsTheMissingOnes) {
  const auto full = IonicTokenClaims::decode(token_with(
      R"({"jti":"t-1","exp":1700000000,"iss":"ferrox","sub":"agent-7","iat":1600000000,)"
      R"("scope":["crypto.*","graph.run"],"unknown":{"nested":[1,2]},)"
      R"("resources":{"mem":1048576,"cpu":1,"timeout_ms":5000,"method_allowlist":["a.b"],"x":0}})"));
  ASSERT_TRUE(full);
  IonicTokenClaims expected{"ferrox",
                            "agent-7",
                            {"crypto.*", "graph.run"},
                            1600000000,
                            1700000000,
                            "t-1",
                            ResourceEnvelope{1048576, 1.0, 5000, std::vector<std::string>{"a.b"}}};
  EXPECT_EQ(*full, expected);

  EXPECT_EQ(IonicTokenClaims::decode(token_with("{}")), IonicTokenClaims{});
  const auto nulls = IonicTokenClaims::decode(token_with(
      R"({"resources":{"mem":null,"cpu":null,"timeout_ms":null,"method_allowlist":null}})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->resources, ResourceEnvelope{});
  const auto no_envelope = IonicTokenClaims::decode(token_with(R"({"resources":null})"));
  ASSERT_TRUE(no_envelope);
  EXPECT_FALSE(no_envelope->resources);
}

TEST(IonicTokenClaims, AcceptsThreeBase64FormsAndNoMixture) {
  // ">>>" and "???" encode to text with "+" and "/", so the alphabets differ; the length leaves
  // padding in the padded forms.
  const std::string json = R"({"sub":">>>???"})";
  ASSERT_NE(encode_payload(json, Base64Form::Padded).find('+'), std::string::npos);
  ASSERT_NE(encode_payload(json, Base64Form::Padded).find('/'), std::string::npos);
  ASSERT_EQ(encode_payload(json, Base64Form::Padded).back(), '=');

  struct Case {
    Base64Form form;
    bool read;
  } cases[] = {{Base64Form::Padded, true},
               {Base64Form::Unpadded, true},
               {Base64Form::UrlUnpadded, true},
               {Base64Form::UrlPadded, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    const auto claims = IonicTokenClaims::decode(token_with(json, c.form));
    EXPECT_EQ(claims.has_value(), c.read);
    if (claims) {
      EXPECT_EQ(claims->sub, ">>>???");
    }
  }
}

TEST(IonicTokenClaims, RefusesMalformedTokensAndClaims) {
  const std::string good = encode_payload(R"({"sub":"x"})", Base64Form::Padded);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two parts", "header." + good},
      {"four parts", "header." + good + ".sig.extra"},
      {"no dot", good},
      {"empty payload", "header..sig"},
      {"payload not base64", "header.%%%%.sig"},
      {"payload not JSON", token_with("not json")},
      {"trailing text", token_with(R"({"sub":"x"} {})")},
      {"repeated member", token_with(R"({"sub":"a","sub":"b"})")},
      {"repeated envelope member", token_with(R"({"resources":{"mem":1,"mem":2}})")},
      {"wrong type: scope entry", token_with(R"({"scope":["a",1]})")},
      {"wrong type: null text", token_with(R"({"sub":null})")},
      {"wrong type: negative exp", token_with(R"({"exp":-1})")},
      {"wrong type: fractional iat", token_with(R"({"iat":1.5})")},
      {"wrong type: exp beyond u64", token_with(R"({"exp":18446744073709551616})")},
      {"wrong type: cpu as text", token_with(R"({"resources":{"cpu":"1"}})")},
      {"wrong type: envelope as text", token_with(R"({"resources":"none"})")},
      {"not an object", token_with(R"("claims")")},
  };
  for (const auto& [name, token] : cases) {
    EXPECT_FALSE(IonicTokenClaims::decode(token)) << name;
  }
  // A repeated member the record does not know is skipped like any unknown member.
  EXPECT_TRUE(IonicTokenClaims::decode(token_with(R"({"extra":1,"extra":2})")));
}

TEST(ResourceEnvelope, ToJsonWritesEveryMemberInNameOrder) {
  EXPECT_EQ(json::to_text(ResourceEnvelope{}.to_json()),
            R"({"cpu":null,"mem":null,"method_allowlist":null,"timeout_ms":null})");
  const ResourceEnvelope full{std::numeric_limits<std::uint64_t>::max(), 0.5, 250,
                              std::vector<std::string>{"a.b", "c"}};
  EXPECT_EQ(json::to_text(full.to_json()),
            R"({"cpu":0.5,"mem":18446744073709551615,"method_allowlist":["a.b","c"],)"
            R"("timeout_ms":250})");
  for (double cpu :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    ResourceEnvelope envelope;
    envelope.cpu = cpu;
    EXPECT_TRUE(envelope.to_json().as_object().at("cpu").is_null()) << cpu;
  }
  // What to_json writes reads back as the same envelope.
  const auto again = ResourceEnvelope::from_json(full.to_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, full);
}

TEST(BondType, JsonAndDisplayForms) {
  struct Case {
    BondType bond;
    const char* json;
    const char* display;
  } cases[] = {{BondType::Covalent, "Covalent", "covalent"},
               {BondType::Ionic, "Ionic", "ionic"},
               {BondType::Metallic, "Metallic", "metallic"},
               {BondType::Weak, "Weak", "weak"}};
  for (const auto& c : cases) {
    EXPECT_EQ(types::as_str(c.bond), c.json);
    EXPECT_EQ(types::display_name(c.bond), c.display);
    const auto read = types::read_bond_type(boost::json::value(c.json));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.bond);
  }
  const auto tagged = types::read_bond_type(json::read(R"({"Weak":null})").value());
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, BondType::Weak);
  const auto lower = types::read_bond_type(boost::json::value("ionic"));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message,
            "unknown variant `ionic`, expected one of `Covalent`, `Ionic`, `Metallic`, `Weak`");
  EXPECT_FALSE(types::read_bond_type(boost::json::value(1)));
}

}  // namespace
}  // namespace halvex::core::method_gate
