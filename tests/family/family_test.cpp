#include "family/family_test.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace halvex::test_support::family {

namespace bj = boost::json;

bj::value signer_script(const std::string& gate) {
  return {
      {"methods", {{"crypto.sign_ed25519", {{"result", {{"signature", "signed-on-" + gate}}}}}}}};
}

void start_signing_gate(Family& family, const std::string& gate,
                        const std::vector<std::string>& discovery_args,
                        const std::optional<bj::value>& discovery_script) {
  family.start_standin(gate, "ferrox", signer_script(gate));
  family.start_standin(gate, "lyrion", discovery_script, discovery_args);
  family.start_gate(gate);
}

std::vector<std::string> mesh_port_args(const Family& family, const std::string& gate) {
  return {"--http", "--listen", fmt::format("{}:{}", family.address(gate), kMeshPort)};
}

bj::value mesh_figures(const std::string& gpu, int vram_mb, int ram_gb, int cores, double load) {
  return {{"methods",
           {{"system.compute",
             {{"result",
               {{"gpus", bj::array{{{"name", gpu}, {"vram_mb", vram_mb}}}},
                {"ram_gb", ram_gb},
                {"cpu_cores", cores}}}}},
            {"system.load", {{"result", {{"load", load}}}}}}}};
}

bj::value mesh_peers(const Family& family, const std::vector<std::string>& peers) {
  bj::array listed;
  for (const auto& gate : peers) {
    listed.push_back({{"node_id", gate}, {"address", family.address(gate)}});
  }
  return {{"methods", {{"mesh.peers", {{"result", {{"peers", listed}}}}}}}};
}

bj::value sign_call(const std::string& gate) {
  bj::object call{{"capability", "crypto"}, {"operation", "sign"}, {"args", {{"data", "aGk="}}}};
  // Without a gate the key is absent, not an empty string.
  if (!gate.empty()) call["gate"] = gate;
  return call;
}

bj::value internal_error(const std::string& message) {
  // -32603 is JSON-RPC's internal error code.
  return {{"code", -32603}, {"message", "Internal error: " + message}};
}

void register_gates(const Family& family, const std::string& at,
                    const std::vector<std::string>& gates) {
  for (const auto& gate : gates) {
    const bj::value answer = family.ask(
        at, "gate.register", bj::object{{"gate", gate}, {"endpoint", family.endpoint(gate)}});
    // ASSERT_TRUE needs a void function and leaves only this one, so the calling test runs on
    // after a refusal.
    ASSERT_TRUE(answer.as_object().contains("result")) << answer;
  }
}

}  // namespace halvex::test_support::family
