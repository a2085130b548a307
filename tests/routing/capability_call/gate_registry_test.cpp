// The gates a graph declares in its env table, and the reserved name "local".

#include "routing/capability_call/gate_registry.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex::capability_call {
namespace {

using test_logs::LogCapture;

// The order in which gate_names() lists the gates is not something a test should lean on, so a
// test that expects more than one gate sorts a copy before comparing.
std::vector<std::string> sorted_names(const GateRegistry& gates) {
  std::vector<std::string> names = gates.gate_names();
  std::sort(names.begin(), names.end());
  return names;
}

// The level check sits inside the collecting loop and is an EXPECT, so a line at the wrong level
// is reported with its text while the other lines are still gathered for the caller to compare.
std::vector<std::string> messages(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, spdlog::level::info) << line.message;
    out.push_back(line.message);
  }
  return out;
}

// Each case builds a registry from one env table and checks it three ways: the lines logged, the
// names listed and the endpoint each name gives. A case holds at most one gate, so the names need
// no sorting.
TEST(GateRegistryFromGraphEnv, EachEntryBecomesAGateOnlyWhenItsValueIsAnEndpoint) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    // The one gate expected, or none.
    std::optional<std::pair<std::string, types::TransportEndpoint>> gate;
    std::vector<std::string> log;
  };
  // In the secrets case the values have the shape of endpoints: admin:31337 reads as host:port,
  // /hunter2-path as a socket path, @key-socket as an abstract socket. Only the entry's name can
  // keep them out, and tower2 in the same table shows that the remaining entries are still read.
  const std::vector<Case> cases = {
      {"family id beside a tcp gate",
       {{"FAMILY_ID", "nat0"}, {"tower2", "tcp://10.0.0.2:9100"}},
       std::make_pair(std::string("tower2"),
                      types::TransportEndpoint(types::TcpSocket{"10.0.0.2", 9100})),
       {"🌉 Gate registered from graph env: tower2 → tcp://10.0.0.2:9100"}},
      {"abstract socket",
       {{"edge", "@vellix-gate"}},
       std::make_pair(std::string("edge"),
                      types::TransportEndpoint(types::AbstractSocket{"vellix-gate"})),
       {"🌉 Gate registered from graph env: edge → abstract://@vellix-gate"}},
      {"http form shows the same text back",
       {{"cloud", "http://10.0.0.7:8080/jsonrpc"}},
       std::make_pair(std::string("cloud"),
                      types::TransportEndpoint(types::HttpJsonRpc{"10.0.0.7", 8080})),
       {"🌉 Gate registered from graph env: cloud → http://10.0.0.7:8080/jsonrpc"}},
      {"host:port without a scheme",
       {{"tower3", "10.0.0.3:9100"}},
       std::make_pair(std::string("tower3"),
                      types::TransportEndpoint(types::TcpSocket{"10.0.0.3", 9100})),
       {"🌉 Gate registered from graph env: tower3 → tcp://10.0.0.3:9100"}},
      {"a setting that looks like a socket path is a gate too",
       {{"LOG_SOCKET", "/run/log.sock"}},
       std::make_pair(std::string("LOG_SOCKET"),
                      types::TransportEndpoint(types::UnixSocket{"/run/log.sock"})),
       {"🌉 Gate registered from graph env: LOG_SOCKET → unix:///run/log.sock"}},
      {"an entry named for a secret is never a gate, whatever its value",
       {{"API_TOKEN", "admin:31337"},
        {"DB_PASSWORD", "/hunter2-path"},
        {"JWT_SECRET", "jwt:4444"},
        {"family_seed", "tcp://10.0.0.4:9100"},
        {"apiKey", "@key-socket"},
        {"tower2", "tcp://10.0.0.2:9100"}},
       std::make_pair(std::string("tower2"),
                      types::TransportEndpoint(types::TcpSocket{"10.0.0.2", 9100})),
       {"🌉 Gate registered from graph env: tower2 → tcp://10.0.0.2:9100"}},
      {"plain word and empty value", {{"MODE", "fast"}, {"EMPTY", ""}}, std::nullopt, {}},
      {"empty table", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The capture has to exist before from_graph_env runs, because the lines are logged while the
    // registry is built. A new one for each case keeps earlier lines out of the comparison.
    LogCapture capture{std::string(base::log_targets::kGateRegistry)};
    const GateRegistry gates = GateRegistry::from_graph_env(c.env);
    // The whole list is compared, so an extra line about a skipped entry fails the case as well.
    // For the secrets case this means that no line at this target may mention them.
    EXPECT_EQ(messages(capture), c.log);
    // The checks below dereference c.gate, so a case without a gate has to leave the loop body
    // here.
    if (!c.gate) {
      EXPECT_TRUE(gates.gate_names().empty());
      continue;
    }
    EXPECT_EQ(gates.gate_names(), std::vector<std::string>{c.gate->first});
    EXPECT_EQ(gates.get_remote(c.gate->first), c.gate->second);
    // Every other key must also be unknown to a lookup, not just absent from the list. The secrets
    // case makes five such lookups.
    for (const auto& [key, value] : c.env) {
      if (key != c.gate->first) {
        EXPECT_EQ(gates.get_remote(key), std::nullopt) << key;
      }
    }
  }
}

// The expected lines have Local before local, although the table is written the other way round:
// upper-case letters sort first by byte value. Storing and listing the reserved name while its
// lookup gives nothing are separate rules, and each has its own check.
TEST(GateRegistryFromGraphEnv, LocalIsStoredAndListedButNeverReturned) {
  LogCapture capture{std::string(base::log_targets::kGateRegistry)};
  const GateRegistry gates = GateRegistry::from_graph_env(
      {{"local", "tcp://10.0.0.9:9100"}, {"Local", "tcp://10.0.0.8:9100"}});
  EXPECT_EQ(
      messages(capture),
      (std::vector<std::string>{"🌉 Gate registered from graph env: Local → tcp://10.0.0.8:9100",
                                "🌉 Gate registered from graph env: local → tcp://10.0.0.9:9100"}));
  EXPECT_EQ(sorted_names(gates), (std::vector<std::string>{"Local", "local"}));
  EXPECT_EQ(gates.get_remote("local"), std::nullopt);
  // Only the exact lower-case name is reserved.
  EXPECT_EQ(gates.get_remote("Local"),
            types::TransportEndpoint(types::TcpSocket{"10.0.0.8", 9100}));
}

// The replacement is of another kind, a Unix socket in place of TCP, so the lookup can't pass on
// the old endpoint. The single listed name shows that the second registration added no duplicate.
TEST(GateRegistryFromGraphEnv, RegisteringAKnownNameReplacesItsEndpoint) {
  GateRegistry gates = GateRegistry::from_graph_env({{"tower2", "tcp://10.0.0.2:9100"}});
  gates.insert("tower2", types::UnixSocket{"/run/tower2.sock"});
  EXPECT_EQ(gates.gate_names(), std::vector<std::string>{"tower2"});
  EXPECT_EQ(gates.get_remote("tower2"),
            types::TransportEndpoint(types::UnixSocket{"/run/tower2.sock"}));
}

}  // namespace
}  // namespace halvex::capability_call
