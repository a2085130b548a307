#include "family/family_test.hpp"

#include <boost/json/object.hpp>

namespace halvex::test_support::family {

namespace json = boost::json;

json::value signer_script(const std::string& gate) {
  return {
      {"methods", {{"crypto.sign_ed25519", {{"result", {{"signature", "signed-on-" + gate}}}}}}}};
}

void start_signing_gate(Family& family, const std::string& gate,
                        const std::vector<std::string>& discovery_args) {
  family.start_standin(gate, "ferrox", signer_script(gate));
  family.start_standin(gate, "lyrion", std::nullopt, discovery_args);
  family.start_gate(gate);
}

json::value sign_call(const std::string& gate) {
  json::object call{{"capability", "crypto"}, {"operation", "sign"}, {"args", {{"data", "aGk="}}}};
  if (!gate.empty()) call["gate"] = gate;
  return call;
}

void register_gates(const Family& family, const std::string& at,
                    const std::vector<std::string>& gates) {
  for (const auto& gate : gates) {
    const json::value answer = family.ask(
        at, "gate.register", json::object{{"gate", gate}, {"endpoint", family.endpoint(gate)}});
    ASSERT_TRUE(answer.as_object().contains("result")) << answer;
  }
}

}  // namespace halvex::test_support::family
