/*
 * Checks how settings are read from environment variables and turned into texts, modes, time
 * limits and addresses. Tables of cases drive the tests: a fresh EnvScope puts the variables in
 * place, the reader is called, and its result is compared with the expected one. Where a text
 * setting has several sources, an empty value still counts as set and stops the search, while one
 * that is not UTF-8 is passed over like an unset variable. Modes, limits and addresses are parsed
 * strictly, and a text that does not fit gives no value or the default instead of an error.
 */
#include "host/env_settings.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

using test_env::EnvScope;
using test_env::TempDir;
using test_env::write_file;

// A value with a byte that can never occur in UTF-8: such a variable counts as absent.
const std::string kNotUtf8 = "fam\xFF";

TEST(EnvText, AbsentWhenUnsetOrNotUtf8AndPresentWhenEmpty) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // Unset and not UTF-8 look the same to the caller, while an empty value stays distinct from
  // both. Nothing is trimmed, and valid text beyond ASCII passes unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {kNotUtf8, std::nullopt},
      {"", ""},
      {" spaced ", " spaced "},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    // An empty optional leaves the variable unset, so one table can hold both absent and present
    // values.
    env.put("HALVEX_TEST_ENV_TEXT", c.value);
    EXPECT_EQ(env_text("HALVEX_TEST_ENV_TEXT"), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(CollectEnvMap, HoldsTheEnvironmentWithoutValuesThatAreNotUtf8) {
  EnvScope env;
  env.set("HALVEX_TEST_SNAPSHOT_EMPTY", "");
  env.set("HALVEX_TEST_SNAPSHOT_VALUE", "a=b");
  env.set("HALVEX_TEST_SNAPSHOT_BAD", kNotUtf8);
  const EnvMap snapshot = collect_env_map();
  // A missing key makes at() throw, so this line tells an empty value from an absent one.
  EXPECT_EQ(snapshot.at("HALVEX_TEST_SNAPSHOT_EMPTY"), "");
  // Only the first equals sign separates the name from the value; a later one belongs to the
  // value.
  EXPECT_EQ(snapshot.at("HALVEX_TEST_SNAPSHOT_VALUE"), "a=b");
  // One bad value costs only its own entry: the snapshot is still made and holds the others.
  EXPECT_EQ(snapshot.count("HALVEX_TEST_SNAPSHOT_BAD"), 0u);
}

TEST(ProviderSettings, ReturnTheValueUnchanged) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", ""}, {"lyrion", "lyrion"}, {kNotUtf8, std::nullopt}};
  for (const auto& c : cases) {
    EnvScope env;
    // Both variables get the same value because the two readers follow the same rule: an empty
    // value comes back as empty, not as absent.
    env.put("HALVEX_NETWORK_PROVIDER", c.value);
    env.put("HALVEX_SECURITY_PROVIDER", c.value);
    EXPECT_EQ(network_provider_from_env(), c.expected);
    EXPECT_EQ(security_provider_from_env(), c.expected);
  }
}

TEST(FamilyIdFromEnv, PrefersHalvexFamilyIdEvenWhenEmpty) {
  struct Case {
    std::optional<std::string> halvex_family_id;
    std::optional<std::string> family_id;
    std::optional<std::string> expected;
  };
  // The second row is the one to keep in mind: an empty HALVEX_FAMILY_ID hides "alpha", whereas
  // one that is not UTF-8 lets FAMILY_ID through.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "alpha", ""},
      {std::nullopt, "alpha", "alpha"},
      {"beta", "alpha", "beta"},
      {kNotUtf8, "alpha", "alpha"},
      {std::nullopt, " alpha ", " alpha "},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.put("HALVEX_FAMILY_ID", c.halvex_family_id);
    env.put("FAMILY_ID", c.family_id);
    EXPECT_EQ(family_id_from_env(), c.expected)
        << c.halvex_family_id.value_or("<unset>") << " / " << c.family_id.value_or("<unset>");
  }
}

TEST(ParseBindMode, LowersAsciiAndComparesTheWholeText) {
  struct Case {
    std::string text;
    std::optional<BindMode> expected;
  };
  // Each spelling is lowered and compared as a whole: "UdsOnly" becomes "udsonly", which is
  // accepted beside "uds-only" and "uds_only". The short forms "tcp" and "uds" are not modes, and
  // a space or newline around a valid word makes it unknown.
  const std::vector<Case> cases = {
      {"unix", BindMode::UdsOnly},     {"UDS_ONLY", BindMode::UdsOnly},
      {"uds-only", BindMode::UdsOnly}, {"UdsOnly", BindMode::UdsOnly},
      {"TCP-ONLY", BindMode::TcpOnly}, {"tcp_only", BindMode::TcpOnly},
      {"TcpOnly", BindMode::TcpOnly},  {"dual", BindMode::Dual},
      {"Both", BindMode::Dual},        {"tcp", std::nullopt},
      {"uds", std::nullopt},           {" dual", std::nullopt},
      {"dual\n", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bind_mode(c.text), c.expected) << c.text;
}

TEST(BindModeFromEnv, TrueOnlyForTcpOnly) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // An unset or unknown value gives the same answer as "dual" and "unix", so the caller cannot
  // tell a misspelt mode from a deliberate one.
  const std::vector<Case> cases = {{"TcpOnly", true},    {"tcp-only", true}, {"dual", false},
                                   {"unix", false},      {"tcp", false},     {"", false},
                                   {std::nullopt, false}};
  for (const auto& c : cases) {
    EnvScope env;
    env.put("VANTLE_BIND_MODE", c.value);
    EXPECT_EQ(bind_mode_from_env(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(ClientWaitLimitsFromEnv, TakesWholeMillisecondsUpToADayAndKeepsTheDefaultOtherwise) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    milliseconds expected;
  };
  // The default comes from the type itself, so the table stays right if it changes; the actual
  // figure is pinned once further down.
  const milliseconds kDefault = ClientWaitLimits{}.reply_write;
  // A day is 24 * 60 * 60 * 1000 = 86400000 ms and is still accepted. One more gives the default
  // and is not cut down to a day. Digits are read as decimal despite a leading zero, so "0250" is
  // 250, and zero is refused like any malformed text.
  const std::vector<Case> cases = {
      {std::nullopt, kDefault},
      {"250", milliseconds(250)},
      {"0250", milliseconds(250)},
      {"86400000", milliseconds(86'400'000)},
      {"86400001", kDefault},
      {"0", kDefault},
      {"", kDefault},
      {"-5", kDefault},
      {" 5", kDefault},
      {"5s", kDefault},
      {"99999999999999999999", kDefault},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.put("HALVEX_REPLY_WRITE_LIMIT_MS", c.value);
    EXPECT_EQ(client_wait_limits_from_env().reply_write, c.expected) << c.value.value_or("<unset>");
  }
  // The remaining limits get different small numbers, so a variable wired to the wrong field would
  // show. The reply limit is left unset and must keep its default beside them.
  EnvScope env;
  env.put("HALVEX_REPLY_WRITE_LIMIT_MS", std::nullopt);
  env.put("HALVEX_FIRST_BYTES_LIMIT_MS", "1");
  env.put("HALVEX_API_REQUEST_LIMIT_MS", "2");
  env.put("HALVEX_TARPC_FRAME_LIMIT_MS", "3");
  const auto limits = client_wait_limits_from_env();
  EXPECT_EQ(limits.reply_write, milliseconds(30'000));
  EXPECT_EQ(limits.first_bytes, milliseconds(1));
  EXPECT_EQ(limits.api_request, milliseconds(2));
  EXPECT_EQ(limits.tarpc_frame, milliseconds(3));
  EXPECT_EQ(ClientWaitLimits{}.first_bytes, milliseconds(30'000));
  EXPECT_EQ(ClientWaitLimits{}.api_request, milliseconds(60'000));
  EXPECT_EQ(ClientWaitLimits{}.tarpc_frame, milliseconds(30'000));
}

TEST(PeerWaitLimitsFromEnv, OnlyLowerTheDefaults) {
  using std::chrono::milliseconds;
  const PeerWaitLimits defaults;
  EXPECT_EQ(defaults.collective, milliseconds(30'000));
  EXPECT_EQ(defaults.mesh_listing, milliseconds(30'000));
  EXPECT_EQ(defaults.tarpc_call, milliseconds(10'000));
  // Here the default is also the upper bound: 250 lowers the 10000 ms, but 10001 leaves them as
  // they are. The client limits above differ, since they may be raised to as much as a day.
  const std::pair<std::optional<std::string>, milliseconds> cases[] = {
      {std::nullopt, milliseconds(10'000)}, {"250", milliseconds(250)},
      {"10000", milliseconds(10'000)},      {"10001", milliseconds(10'000)},
      {"0", milliseconds(10'000)},          {"5s", milliseconds(10'000)},
  };
  for (const auto& [value, expected] : cases) {
    EnvScope env;
    env.put("HALVEX_TARPC_CALL_LIMIT_MS", value);
    EXPECT_EQ(peer_wait_limits_from_env().tarpc_call, expected) << value.value_or("<unset>");
  }
  EnvScope env;
  env.put("HALVEX_COLLECTIVE_LIMIT_MS", "1");
  env.put("HALVEX_MESH_LISTING_LIMIT_MS", "2");
  // This variable sets the field neural_api_command; the two names do not match word for word.
  env.put("HALVEX_NEURAL_API_CALL_LIMIT_MS", "3");
  const auto limits = peer_wait_limits_from_env();
  EXPECT_EQ(limits.collective, milliseconds(1));
  EXPECT_EQ(limits.mesh_listing, milliseconds(2));
  EXPECT_EQ(limits.neural_api_command, milliseconds(3));
  EXPECT_EQ(defaults.neural_api_command, milliseconds(60'000));
}

TEST(IpcProtocolFromEnv, MatchesExactly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<IpcProtocol> expected;
  };
  // Unlike the bind mode, letter case matters here: "tarpc" is known and "Tarpc" is not. An
  // unknown text gives no value, the same as an unset variable.
  const std::vector<Case> cases = {
      {"jsonrpc", IpcProtocol::JsonRpc},
      {"json-rpc", IpcProtocol::JsonRpc},
      {"prefer-jsonrpc", IpcProtocol::PreferJsonRpc},
      {"prefer-tarpc", IpcProtocol::PreferTarpc},
      {"tarpc", IpcProtocol::Tarpc},
      {"JSONRPC", std::nullopt},
      {"Tarpc", std::nullopt},
      {" tarpc", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.put("IPC_PROTOCOL", c.value);
    EXPECT_EQ(ipc_protocol_from_env(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(ParseBindAddr, TakesAddressesAndFallsBackToLoopback) {
  struct Case {
    std::optional<std::string> host;
    std::uint16_t port;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8080, "127.0.0.1:8080"},
      // A complete socket address keeps its own port.
      {"0.0.0.0:9000", 8080, "0.0.0.0:9000"},
      {"[::1]:9000", 8080, "[::1]:9000"},
      {"[fe80::1%3]:9000", 8080, "[fe80::1%3]:9000"},
      // A bare address gets the given port.
      {"::1", 8080, "[::1]:8080"},
      {"10.1.2.3", 80, "10.1.2.3:80"},
      {"::ffff:10.1.2.3", 80, "[::ffff:10.1.2.3]:80"},
      // Host names and malformed texts are not bound to: loopback with the given port.
      {"localhost", 8080, "127.0.0.1:8080"},
      {"example.com:9000", 8080, "127.0.0.1:8080"},
      {"1.2.3.4:65536", 8080, "127.0.0.1:8080"},
      {"1.2.3.4:", 8080, "127.0.0.1:8080"},
      {"[::1]", 8080, "127.0.0.1:8080"},
      {"::1:9000:x", 8080, "127.0.0.1:8080"},
      {"01.2.3.4", 8080, "127.0.0.1:8080"},
      {" 1.2.3.4", 8080, "127.0.0.1:8080"},
      {"", 8080, "127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the case, which outlives the call. An absent host
    // stays absent and does not become an empty text.
    const std::optional<std::string_view> host =
        c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    EXPECT_EQ(parse_bind_addr(host, c.port).to_string(), c.expected) << c.host.value_or("<none>");
  }
}

TEST(ParseBindAddr, IPv6HasNoFlowInformationOrScope) {
  // The parts are checked one by one because the printed form alone would not show the flow
  // information.
  const BindAddress address = parse_bind_addr("::1", 8080);
  EXPECT_TRUE(address.is_v6);
  EXPECT_EQ(address.ip_text(), "::1");
  EXPECT_EQ(address.port, 8080);
  EXPECT_EQ(address.flowinfo, 0u);
  EXPECT_EQ(address.scope_id, 0u);
}

TEST(VantleSocketEnvVar, RemovesOneSuffixAndUpperCases) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // One suffix at most is taken off the end, so "a-server-orchestrator" keeps its "-server" and
  // becomes A_SERVER_SOCKET. The suffix must match in lower case, which is why "ferrox-Server"
  // keeps it. Remaining hyphens turn into underscores, and an empty name leaves just "_SOCKET".
  const std::vector<Case> cases = {
      {"ferrox-server", "FERROX_SOCKET"},
      {"my-tool-orchestrator", "MY_TOOL_SOCKET"},
      {"a-server-orchestrator", "A_SERVER_SOCKET"},
      {"a-orchestrator-server", "A_ORCHESTRATOR_SOCKET"},
      {"-server", "_SOCKET"},
      {"corlath", "CORLATH_SOCKET"},
      {"", "_SOCKET"},
      {"ferrox-Server", "FERROX_SERVER_SOCKET"},
      // Full Unicode upper-casing, where one letter may become two.
      {"stra\xC3\x9F"
       "e",
       "STRASSE_SOCKET"},
      {"\xC3\xB6lm\xC3\xBChle", "\xC3\x96LM\xC3\x9CHLE_SOCKET"},
      {"\xEF\xAC\x81le", "FILE_SOCKET"},
  };
  for (const auto& c : cases) EXPECT_EQ(vantle_socket_env_var(c.name), c.expected) << c.name;
}

TEST(NodeFamilyIdFromEnv, FamilyIdThenNodeFamilyIdThenDefault) {
  struct Case {
    std::optional<std::string> family_id;
    std::optional<std::string> node_family_id;
    std::string expected;
  };
  // An empty FAMILY_ID is taken as it is, so neither NODE_FAMILY_ID nor the word "default"
  // replaces it.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "default"},
      {std::nullopt, "node-fam", "node-fam"},
      {"fam", "node-fam", "fam"},
      {"", "node-fam", ""},
      {kNotUtf8, "node-fam", "node-fam"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.put("FAMILY_ID", c.family_id);
    env.put("NODE_FAMILY_ID", c.node_family_id);
    EXPECT_EQ(node_family_id_from_env(), c.expected) << c.family_id.value_or("<unset>");
  }
}

TEST(GateIdFromEnv, VariablesThenTheHostNameFileThenUnknown) {
  struct Case {
    std::optional<std::string> halvex_gate_id;
    std::optional<std::string> hostname;
    std::optional<std::string> file;  // content of the host-name file; none: no file
    std::string expected;
  };
  // The order is HALVEX_GATE_ID, HOSTNAME, then the file, and an empty variable already ends the
  // search. Variables are taken as they stand, while the file's text loses white space at both
  // ends, Unicode spaces included, and keeps what lies inside, as in "file host". A file of
  // nothing but white space gives an empty id; only a missing file or one that is not UTF-8 gives
  // "unknown".
  const std::vector<Case> cases = {
      {"gate-1", "host", "file-host\n", "gate-1"},
      {"", "host", "file-host\n", ""},
      {std::nullopt, "host", "file-host\n", "host"},
      {kNotUtf8, "host", "file-host\n", "host"},
      {std::nullopt, "", "file-host\n", ""},
      {std::nullopt, std::nullopt, "file-host\n", "file-host"},
      {std::nullopt, std::nullopt, " \tfile host\r\n", "file host"},
      {std::nullopt, std::nullopt, "\xC2\xA0name\xE3\x80\x80", "name"},
      {std::nullopt, std::nullopt, " \n\t", ""},
      {std::nullopt, std::nullopt, "host\xFF\n", "unknown"},
      {std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    // Each case has a directory of its own, so the rows without a file cannot pick up one written
    // by an earlier row.
    TempDir dir;
    env.put("HALVEX_GATE_ID", c.halvex_gate_id);
    env.put("HOSTNAME", c.hostname);
    const auto file = dir.path() / "hostname";
    if (c.file) write_file(file, *c.file);
    EXPECT_EQ(gate_id_from_env(file), c.expected) << c.file.value_or("<no file>");
  }
}

TEST(GateIdFromEnv, AnUnreadableHostNameFileGivesUnknown) {
  EnvScope env;
  TempDir dir;
  // Both variables must be absent, or the file would not be looked at.
  env.unset("HALVEX_GATE_ID");
  env.unset("HOSTNAME");
  // A directory where the file should be cannot be read as one.
  EXPECT_EQ(gate_id_from_env(dir.path()), "unknown");
  // Nor a FIFO, which is not waited on.
  const auto fifo = dir.path() / "hostname";
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a reader
  // that waited would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(gate_id_from_env(fifo), "unknown");
}

}  // namespace
}  // namespace halvex::host
