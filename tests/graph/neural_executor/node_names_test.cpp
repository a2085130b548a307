#include "graph/neural_executor/node_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_executor {
namespace {

TEST(NodeNamesTest, AliasesMapToTheirKindAndEverythingElsePassesThrough) {
  struct Case {
    std::string_view name;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"rpc", "rpc_call"},
      {"send_rpc", "rpc_call"},
      {"log", "log.info"},
      {"info", "log.info"},
      {"warn", "log.warn"},
      {"call", "capability_call"},
      {"invoke", "capability_call"},
      {"dispatch", "capability_call"},
      {"launch", "start"},
      {"start_vantle", "start"},
      {"start_service", "start"},
      {"verify", "lineage.verify_siblings"},
      {"verify_lineage", "lineage.verify_siblings"},
      {"register", "register_capabilities"},
      {"wire_data", "register_capabilities"},
      {"wire_content", "register_capabilities"},
      {"check_vantle", "health_check"},
      {"check_health", "health_check"},
      // The match is on the whole name, byte for byte.
      {"RPC", "RPC"},
      {"Rpc", "Rpc"},
      {"rpc ", "rpc "},
      {" rpc", " rpc"},
      {"rp", "rp"},
      {"rpc_call", "rpc_call"},
      {"start", "start"},
      {"health.check", "health.check"},
      {"log.info", "log.info"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_node_type(c.name), c.kind) << '"' << c.name << '"';
  }
}

TEST(NodeNamesTest, UnknownNamesComeBackAsTheSameText) {
  const std::string name = "custom_kind";
  const auto result = normalize_node_type(name);
  EXPECT_EQ(result.data(), name.data());
  EXPECT_EQ(result.size(), name.size());
}

TEST(NodeNamesTest, ProtocolNamesAreTrimmedAndCaseFolded) {
  using P = WireProtocol;
  struct Case {
    std::string name;
    std::optional<P> protocol;
  };
  const std::vector<Case> cases = {
      {"tarpc", P::Tarpc},
      {"  TARPC  ", P::Tarpc},
      {"\u00A0tarpc\u2003", P::Tarpc},  // Unicode spaces count as white space
      {"\ttarpc\n", P::Tarpc},
      {"jsonrpc", P::JsonRpc},
      {"JSON-RPC", P::JsonRpc},
      {"Json_Rpc", P::JsonRpc},
      {"json rpc", std::nullopt},
      {"json", std::nullopt},
      {"tar pc", std::nullopt},
      {"grpc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rpc_protocol(c.name), c.protocol) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace halvex::neural_executor
