/*
 * Checks how a vantle's endpoint is found by going through several places in turn, from the
 * environment and socket directories to a TCP port. A test typically prepares some of these places
 * in a private layout, builds an engine on it and calls discover(); the engine's cache then shows
 * under which source the answer was stored, and the captured loggers tell which probes ran. The
 * layout's engine has registry and TCP switched off, so tests of these tiers switch them on. The
 * Registry fixture also calls the registry query directly, past the cache.
 */
#include "core/socket_discovery/engine.hpp"

#include "base/json/read.hpp"
#include "core/socket_discovery/discovery_harness.hpp"
#include "core/socket_discovery/discovery_log_targets.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/stranger_listener.hpp"
#include "support/unix_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery {
namespace {

using namespace std::chrono_literals;
using testing::cache_entry;
using testing::RegistryReply;
using testing::RegistryServer;
using testing::run;
using testing::TcpListener;
using testing::UnixListener;
using types::TransportEndpoint;
using Kind = DiscoverySource::Kind;
namespace fs = std::filesystem;

using testing::kEngineTarget;
using testing::kProbesTarget;
using testing::kRegistryTarget;

TransportEndpoint unix_at(const fs::path& path) { return types::UnixSocket{path.string()}; }

class Engine : public ::testing::Test {
 protected:
  // Runs the whole resolution on the shared io_context, so registry servers bound to io_ make
  // progress during the call. Not found comes back as an empty optional.
  std::optional<TransportEndpoint> discover(const SocketDiscovery& engine, const std::string& name,
                                            std::optional<EnvOverrides> overrides = {},
                                            std::optional<std::string> tcp_hint = {}) {
    return run(io_, discover_vantle(engine, name, std::move(overrides), std::move(tcp_hint)));
  }

  testing::DiscoveryLayout layout_;
  boost::asio::io_context& io_ = testing::shared_io();
  test_logs::LogCapture engine_logs_{kEngineTarget};
  test_logs::LogCapture probe_logs_{kProbesTarget};
  test_logs::LogCapture registry_logs_{kRegistryTarget};
};

TEST_F(Engine, StandInInTheRuntimeDirectoryIsFoundByNameAndCached) {
  // The per-user runtime directory of XDG_RUNTIME_DIR, as a gate without configuration has it.
  const fs::path socket =
      layout_.xdg() / "vellix" / fmt::format("ferrox-{}.sock", layout_.family());
  fs::create_directories(socket.parent_path());
  SocketDiscovery engine = layout_.engine();
  // Without the override the engine has to take the runtime directory from XDG_RUNTIME_DIR, which
  // the layout points at xdg().
  engine.runtime_dir_override.reset();

  const auto ferrox = test_support::built_executable("verovorIre/ferrox");
  ASSERT_TRUE(ferrox) << ferrox.error().message;
  test_support::SpawnOptions options;
  for (const char* name : {"FERROX_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID",
                           "HALVEX_FAMILY_ID", "STANDIN_SCRIPT"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  auto child = test_support::ChildProcess::spawn(
      {ferrox->string(), "server", "--socket", socket.string(), "--family-id", layout_.family()},
      options);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(
      test_support::wait_for_unix_socket(socket.string(), test_support::deadline_in(20s), &*child));

  EXPECT_EQ(discover(engine, "ferrox"), unix_at(socket));
  const auto stored = cache_entry(engine, "endpoint:ferrox");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->result.source, DiscoverySource::of(Kind::XdgRuntime));
  EXPECT_EQ(stored->result.socket_path, socket);
  EXPECT_EQ(stored->result.name, std::optional<base::SharedText>("ferrox"));

  // The vantle goes away: within its lifetime the cached answer still stands, without a probe.
  child->send_signal(SIGKILL);
  // Waiting for the exit makes sure the child no longer listens; a killed process leaves its
  // socket file behind, so that is removed as well. A fresh search would now find nothing there.
  child->wait_for_exit(20s);
  fs::remove(socket);
  // Drops the probe lines of the first search, so the silence checked below belongs to the second.
  // The age of 0s counts whole seconds, so the second search must follow within one.
  probe_logs_.clear();
  EXPECT_EQ(discover(engine, "ferrox"), unix_at(socket));
  EXPECT_TRUE(engine_logs_.has(spdlog::level::debug, "Cache hit for endpoint:ferrox (age: 0s)"));
  EXPECT_TRUE(probe_logs_.lines().empty());
}

TEST_F(Engine, FamilyScopedSocketComesBeforeThePlainOne) {
  UnixListener plain(io_, (layout_.socket_dir() / "ferrox.sock").string());
  const fs::path scoped = layout_.socket_dir() / fmt::format("ferrox-{}.sock", layout_.family());
  UnixListener family(io_, scoped.string());
  SocketDiscovery engine = layout_.engine();
  // Both sockets accept connections, so the order of the names decides and not which of them is
  // alive.
  EXPECT_EQ(discover(engine, "ferrox"), unix_at(scoped));
  EXPECT_EQ(cache_entry(engine, "endpoint:ferrox")->result.source,
            DiscoverySource::of(Kind::XdgRuntime));
}

TEST_F(Engine, EnvironmentTierComesFirstAndIsLabelledWithTheName) {
  // A live socket that the runtime directory tier would find shows that the environment wins over
  // it.
  UnixListener live(io_, (layout_.socket_dir() / "neural-api.sock").string());
  layout_.env().set("NEURAL_API_ENDPOINT", "tcp://10.0.0.9:7000");
  SocketDiscovery engine = layout_.engine();
  EXPECT_EQ(discover(engine, "neural-api"), TransportEndpoint(types::TcpSocket{"10.0.0.9", 7000}));
  // The label is the upper-cased name with its hyphen kept, NEURAL-API_*, although the variable
  // that matched is spelled NEURAL_API_ENDPOINT.
  EXPECT_EQ(cache_entry(engine, "endpoint:neural-api")->result.source,
            DiscoverySource::environment("NEURAL-API_*"));

  // Values handed in by the caller come before the process environment.
  SocketDiscovery fresh = layout_.engine();
  // Needs an engine with an empty cache, since the first one holds the TCP answer for neural-api.
  // The variable is still set in the process, so @other shows that the passed value goes first.
  EXPECT_EQ(discover(fresh, "neural-api", EnvOverrides{{"NEURAL_API_ENDPOINT", "@other"}}),
            TransportEndpoint(types::AbstractSocket{"other"}));
}

TEST_F(Engine, AbstractListenerIsFoundWhenNoSocketFileAnswers) {
  const std::string name = fmt::format("halvex_ferrox_{}", layout_.family());
  UnixListener abstract(io_, "@" + name);
  SocketDiscovery engine = layout_.engine();
  EXPECT_EQ(discover(engine, "ferrox"), TransportEndpoint(types::AbstractSocket{name}));
  EXPECT_EQ(cache_entry(engine, "endpoint:ferrox")->result.source,
            DiscoverySource::of(Kind::AbstractSocket));
}

// Where no socket file owns a listener, only the kernel tells a vantle from a stranger: the
// credentials of the peer on an abstract name, the socket tables for the derived port. A
// stranger's listener is sent nothing, skipped with a warning naming its owner, and the search
// goes on to the tiers after it.
TEST_F(Engine, StrangersOnTheAbstractNameAndTheDerivedPortAreSkipped) {
  using test_support::StrangerListener;
  if (auto reason = StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  test_logs::LogCapture ipc_logs{"core::ipc"};
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const fs::path fallback_socket = layout_.fallback() / "ferrox.sock";
  struct Case {
    const char* tier;
    bool abstract;
    bool own_socket_further_on;  // the vantle's own socket in the fallback directory
  };
  for (const Case c : {Case{"abstract name", true, false}, Case{"abstract name", true, true},
                       Case{"derived port", false, false}}) {
    SCOPED_TRACE(fmt::format("{}{}", c.tier, c.own_socket_further_on ? ", then its own" : ""));
    std::optional<UnixListener> own;
    if (c.own_socket_further_on) own.emplace(io_, fallback_socket.string());
    SocketDiscovery engine = layout_.engine();
    // On in the abstract cases too: with no socket of its own further on, the search passes the
    // skipped name and still has the TCP tier to try before it ends empty.
    engine.tcp_fallback = true;
    const std::string name = fmt::format("halvex_ferrox_{}", layout_.family());
    StrangerListener stranger =
        c.abstract ? StrangerListener::abstract(name, answer) : StrangerListener::tcp(0, answer);
    ASSERT_TRUE(stranger.listening());
    if (!c.abstract) {
      // Moves the derived port of ferrox (base + 62) onto the stranger.
      engine.tcp_port_base = static_cast<std::uint16_t>(stranger.port() - 62);
    }
    ipc_logs.clear();
    engine_logs_.clear();

    const auto found = discover(engine, "ferrox");
    if (c.own_socket_further_on) {
      EXPECT_EQ(found, unix_at(fallback_socket));
      EXPECT_EQ(cache_entry(engine, "endpoint:ferrox")->result.source,
                DiscoverySource::of(Kind::FallbackDir));
    } else {
      // A failed search leaves no entry, so the next call for the same name would search again
      // instead of repeating the miss.
      EXPECT_EQ(found, std::nullopt);
      EXPECT_TRUE(engine.cache->entries.empty());
    }
    if (c.abstract) {
      EXPECT_TRUE(ipc_logs.has(spdlog::level::warn,
                               fmt::format("Skipping abstract socket @{}: it is served by uid "
                                           "65534, not this user",
                                           name)));
    } else {
      EXPECT_TRUE(ipc_logs.has(spdlog::level::warn,
                               fmt::format("Skipping TCP port {} at 127.0.0.1: it is held by "
                                           "uid 65534, not this user",
                                           stranger.port())));
      EXPECT_FALSE(engine_logs_.has(spdlog::level::info, "via TCP fallback"));
    }
    // Ownership is settled before anything is written, so the stranger sees no byte of a request.
    EXPECT_EQ(stranger.received(), "");
  }
}

TEST_F(Engine, FallbackDirectoryAndManifestTiers) {
  // A dead socket file in the runtime directory is passed over.
  testing::make_dead_socket(layout_.socket_dir() / "ferrox.sock");
  UnixListener fallback(io_, (layout_.fallback() / "ferrox.sock").string());
  SocketDiscovery engine = layout_.engine();
  EXPECT_EQ(discover(engine, "ferrox"), unix_at(layout_.fallback() / "ferrox.sock"));
  EXPECT_EQ(cache_entry(engine, "endpoint:ferrox")->result.source,
            DiscoverySource::of(Kind::FallbackDir));

  // Lies outside the directories the engine searches and under a name it would not form, so the
  // manifest is the one way to it.
  const fs::path elsewhere = layout_.root() / "lyrion-main.sock";
  UnixListener lyrion(io_, elsewhere.string());
  // The manifest goes under run_dir() itself, beside the vellix directory and not inside it. Its
  // capabilities are carried into the stored result. Doubled braces in the format text stand for
  // single ones.
  testing::DiscoveryLayout::write_manifest(
      layout_.run_dir(), "lyrion",
      fmt::format(R"({{"vantle":"lyrion","socket":"{}","capabilities":["discovery"]}})",
                  elsewhere.string()));
  EXPECT_EQ(discover(engine, "lyrion"), unix_at(elsewhere));
  const auto stored = cache_entry(engine, "endpoint:lyrion");
  EXPECT_EQ(stored->result.source, DiscoverySource::of(Kind::Manifest));
  EXPECT_EQ(stored->result.capabilities, std::vector<std::string>{"discovery"});
}

TEST_F(Engine, CacheEntriesLiveForTheirLifetimeInWholeSeconds) {
  struct Case {
    std::chrono::seconds stored_ago;
    bool hit;
  };
  // The lifetime ends at 60 seconds sharp: an age of 59 still hits, 60 misses. An entry dated 5
  // seconds ahead of now counts as fresh and is not rejected.
  for (const Case c : {Case{59s, true}, Case{60s, false}, Case{-5s, true}}) {
    SocketDiscovery engine = layout_.engine();
    // Nothing listens at this path, and the layout is empty otherwise, so a found endpoint can
    // have come from the cache alone.
    DiscoveryResult gone =
        discovery_result_from_path("/nowhere/ferrox.sock", DiscoverySource::of(Kind::XdgRuntime));
    engine.cache->entries["endpoint:ferrox"] = {gone,
                                                std::chrono::steady_clock::now() - c.stored_ago};
    engine_logs_.clear();
    const auto found = discover(engine, "ferrox");
    EXPECT_EQ(found.has_value(), c.hit) << c.stored_ago.count();
    if (c.hit) {
      EXPECT_EQ(found, gone.endpoint);
      EXPECT_EQ(engine_logs_.count(spdlog::level::debug, "Cache hit for endpoint:ferrox (age: "),
                1u);
    } else {
      EXPECT_TRUE(
          engine_logs_.has(spdlog::level::warn, "Vantle 'ferrox' not found via any transport"));
      // The expired entry stays; nothing replaced it.
      EXPECT_EQ(cache_entry(engine, "endpoint:ferrox")->result, gone);
    }
  }
}

TEST_F(Engine, WithTheCacheOffNothingIsLookedUpOrStored) {
  UnixListener live(io_, (layout_.socket_dir() / "ferrox.sock").string());
  SocketDiscovery engine = layout_.engine();
  engine.cache_enabled = false;
  // Planted with a path other than the live one: reading the cache would return /old.sock, and
  // storing would overwrite it. The entry must come through unchanged.
  engine.cache->entries["endpoint:ferrox"] = {
      discovery_result_from_path("/old.sock", DiscoverySource::of(Kind::XdgRuntime)),
      std::chrono::steady_clock::now()};
  EXPECT_EQ(discover(engine, "ferrox"), unix_at(layout_.socket_dir() / "ferrox.sock"));
  EXPECT_EQ(cache_entry(engine, "endpoint:ferrox")->result.socket_path, "/old.sock");
  EXPECT_EQ(engine_logs_.count(spdlog::level::debug, "Cache hit"), 0u);
}

TEST_F(Engine, NothingFoundLogsOneWarningAndStoresNothing) {
  SocketDiscovery engine = layout_.engine();
  EXPECT_EQ(discover(engine, "ghost"), std::nullopt);
  EXPECT_TRUE(engine_logs_.has(spdlog::level::warn, "Vantle 'ghost' not found via any transport"));
  EXPECT_EQ(engine_logs_.count(spdlog::level::warn, ""), 1u);
  EXPECT_TRUE(engine.cache->entries.empty());
}

// ---- The discovery registry -------------------------------------------------------------------

class Registry : public Engine {
 protected:
  // layout_ belongs to the base and is built first, so socket_ and engine_ can use it in their
  // initialisers. layout_.engine() switches the registry off, which is undone here.
  Registry() {
    engine_.registry_query = true;
    engine_.neural_api_socket = socket_;
  }

  // Asks the query function directly and so passes by the cache and the other tiers. The server
  // ends with the call but may leave its socket file, so a test that asks again removes socket_
  // first. requests_ is replaced by each call and holds the lines of the latest one.
  std::optional<DiscoveryResult> ask(RegistryReply reply) {
    RegistryServer server(io_, socket_, std::move(reply));
    auto found = run(io_, query_registry_for_vantle(engine_, "ferrox"));
    requests_ = server.requests();
    return found;
  }

  fs::path socket_ = layout_.root() / "neural-api.sock";
  SocketDiscovery engine_ = layout_.engine();
  std::vector<std::string> requests_;
};

TEST_F(Registry, UsableAnswersBecomeRegistryResults) {
  struct Case {
    const char* result;
    TransportEndpoint endpoint;
    std::vector<std::string> capabilities;
  };
  // Capabilities that are no strings are left out, so 7 vanishes between crypto and security, and
  // a capabilities member that is no list gives an empty one instead of failing the answer.
  const Case cases[] = {
      {R"({"socket_path":"/run/x.sock","capabilities":["crypto",7,"security"]})",
       types::UnixSocket{"/run/x.sock"},
       {"crypto", "security"}},
      {R"({"tcp_endpoint":"127.0.0.1:9000","capabilities":"crypto"})",
       types::TcpSocket{"127.0.0.1", 9000},
       {}},
      {R"({"abstract_socket":"ferrox-main"})", types::AbstractSocket{"ferrox-main"}, {}},
      // A member that is not a string counts as absent.
      {R"({"socket_path":5,"abstract_socket":"x"})", types::AbstractSocket{"x"}, {}},
  };
  for (const auto& c : cases) {
    TransportEndpoint expected = c.endpoint;
    const auto found = ask(
        RegistryReply::answer(fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":1}})", c.result)));
    ASSERT_TRUE(found) << c.result;
    EXPECT_EQ(found->endpoint, expected) << c.result;
    EXPECT_EQ(found->source, DiscoverySource::of(Kind::Registry));
    EXPECT_EQ(found->capabilities, c.capabilities) << c.result;
    EXPECT_EQ(found->name, std::optional<base::SharedText>("ferrox"));
    fs::remove(socket_);
  }
  // The request: one compact line, members in this order, the id from the process counter.
  ASSERT_EQ(requests_.size(), 1u);
  // rfind with start 0 matches at the front or not at all. The text stops before the id, whose
  // number depends on the requests made earlier in the process.
  EXPECT_EQ(
      requests_[0].rfind(
          R"({"jsonrpc":"2.0","method":"vantle.discover","params":{"name":"ferrox"},"id":)", 0),
      0u)
      << requests_[0];
}

TEST_F(Registry, AnswersWithoutAUsableEndpointYieldNothingSilently) {
  // The first string member decides: a tcp_endpoint that cannot be parsed ends the matter, and
  // abstract_socket is not tried after it. A member of the wrong type, by contrast, is passed
  // over, as the test above shows with a socket_path of 5.
  for (const char* result :
       {R"({"tcp_endpoint":"no endpoint","abstract_socket":"x"})", "{}", R"(["socket_path"])"}) {
    EXPECT_FALSE(ask(
        RegistryReply::answer(fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":1}})", result))))
        << result;
    fs::remove(socket_);
  }
  EXPECT_TRUE(registry_logs_.lines().empty());
}

TEST_F(Registry, FailuresAreLoggedAtDebugWithTheirText) {
  struct Case {
    RegistryReply reply;
    const char* logged;  // the start of the DEBUG line
  };
  // An error member counts even when it is null and a usable result stands beside it. The error is
  // printed with keys in ascending order, so code comes before message though the reply has them
  // the other way round. A list is valid JSON without a result, and a close without data shows up
  // as a parse failure, not a read failure.
  const Case cases[] = {
      {RegistryReply::answer(R"({"jsonrpc":"2.0","error":null,"result":{"socket_path":"/x"}})"),
       "Registry query failed for ferrox: registry error: null"},
      {RegistryReply::answer(R"({"error":{"message":"nope","code":-32601},"id":1})"),
       R"(Registry query failed for ferrox: registry error: {"code":-32601,"message":"nope"})"},
      {RegistryReply::answer(R"({"jsonrpc":"2.0","id":1})"),
       "Registry query failed for ferrox: no result in response"},
      {RegistryReply::answer("[1,2]"), "Registry query failed for ferrox: no result in response"},
      {RegistryReply::answer("not json"), "Registry query failed for ferrox: parse response: "},
      {RegistryReply::close(), "Registry query failed for ferrox: parse response: "},
  };
  for (const auto& c : cases) {
    registry_logs_.clear();
    EXPECT_FALSE(ask(c.reply)) << c.logged;
    EXPECT_EQ(registry_logs_.count(spdlog::level::debug, c.logged), 1u) << c.logged;
    fs::remove(socket_);
  }

  // Something at the socket path that refuses connections.
  testing::make_dead_socket(socket_);
  registry_logs_.clear();
  EXPECT_FALSE(run(io_, query_registry_for_vantle(engine_, "ferrox")));
  EXPECT_EQ(
      registry_logs_.count(spdlog::level::debug, "Registry query failed for ferrox: connect: "),
      1u);
}

TEST_F(Registry, ARegistryThatNeverAnswersTimesOut) {
  // The client's own limit ends the wait. The silent connection stays pending on the shared
  // io_context afterwards, and its share of the State keeps that alive.
  EXPECT_FALSE(ask(RegistryReply::silent()));
  EXPECT_TRUE(registry_logs_.has(spdlog::level::debug,
                                 "Registry query failed for ferrox: response timeout"));
}

TEST_F(Registry, NoNeuralApiSocketSkipsTheTierWithoutALine) {
  // A missing file means no registry and stays quiet, unlike a file that refuses connections,
  // which gets a debug line.
  engine_.neural_api_socket = layout_.root() / "absent.sock";
  EXPECT_FALSE(run(io_, query_registry_for_vantle(engine_, "ferrox")));
  EXPECT_TRUE(registry_logs_.lines().empty());
}

TEST_F(Registry, ARegistryAnswerEndsTheEndpointResolution) {
  RegistryServer server(io_, socket_,
                        RegistryReply::answer(R"({"result":{"socket_path":"/run/f.sock"}})"));
  // The test opens nothing at /run/f.sock: the registry's word is returned and cached as it
  // stands.
  EXPECT_EQ(discover(engine_, "ferrox"), TransportEndpoint(types::UnixSocket{"/run/f.sock"}));
  EXPECT_EQ(cache_entry(engine_, "endpoint:ferrox")->result.source,
            DiscoverySource::of(Kind::Registry));
}

// ---- The TCP fallback --------------------------------------------------------------------------

// The addresses the TCP probe logged, in order.
std::vector<std::string> probed_addresses(const test_logs::LogCapture& logs) {
  std::vector<std::string> addresses;
  for (const auto& line : logs.lines()) {
    for (std::string_view prefix :
         {"TCP connection verified: ", "TCP connection failed: ", "TCP connection timed out: "}) {
      if (line.message.rfind(prefix, 0) != 0) continue;
      std::string rest = line.message.substr(prefix.size());
      addresses.push_back(rest.substr(0, rest.find(" - ")));
    }
  }
  return addresses;
}

TEST_F(Engine, TcpFallbackProbesTheHintThenTheDerivedPort) {
  // Nothing accepts on this port, so a probe of the hint fails and the search moves on to the
  // derived port.
  const std::string closed = std::to_string(testing::unused_tcp_port());
  struct Case {
    std::string name;
    std::optional<std::string> hint;
    std::optional<std::string> variable;  // FERROX_TCP
    std::vector<std::string> probed;
  };
  const std::vector<Case> cases = {
      {"ferrox", std::nullopt, std::nullopt, {"127.0.0.1:9162"}},
      {"", std::nullopt, std::nullopt, {"127.0.0.1:9100"}},
      {"ferrox", closed, std::nullopt, {"127.0.0.1:" + closed, "127.0.0.1:9162"}},
      {"ferrox", "+" + closed, std::nullopt, {"127.0.0.1:" + closed, "127.0.0.1:9162"}},
      {"ferrox",
       "tcp://127.0.0.2:" + closed,
       std::nullopt,
       {"127.0.0.2:" + closed, "127.0.0.1:9162"}},
      {"ferrox", "not a port", std::nullopt, {"127.0.0.1:9162"}},
      {"ferrox", "70000", std::nullopt, {"127.0.0.1:9162"}},
      {"ferrox", std::nullopt, closed, {"127.0.0.1:" + closed, "127.0.0.1:9162"}},
  };
  for (const auto& c : cases) {
    SocketDiscovery engine = layout_.engine();
    // With the lookup on, the environment tier could take FERROX_TCP as its answer before the TCP
    // tier is reached.
    engine.env_lookup = false;  // FERROX_TCP is read by the TCP tier itself
    engine.tcp_fallback = true;
    layout_.env().put("FERROX_TCP", c.variable);
    probe_logs_.clear();
    discover(engine, c.name, std::nullopt, c.hint);
    const auto probed = probed_addresses(probe_logs_);
    // Another test may be listening on the derived port: then the search ends there, but the
    // order of the probes is the same.
    EXPECT_EQ(probed, c.probed) << c.name << " hint " << c.hint.value_or("-");
  }
}

TEST_F(Engine, TcpListenerOnTheDerivedPortIsFoundWhenNothingElseAnswers) {
  TcpListener listener(io_, 0);
  ASSERT_TRUE(listener.bound());
  SocketDiscovery engine = layout_.engine();
  engine.tcp_fallback = true;
  // Moves the derived port of ferrox (base + 62) onto the listener.
  engine.tcp_port_base = static_cast<std::uint16_t>(listener.port() - 62);
  const TransportEndpoint expected = types::TcpSocket{"127.0.0.1", listener.port()};
  EXPECT_EQ(discover(engine, "ferrox"), expected);
  EXPECT_TRUE(engine_logs_.has(
      spdlog::level::info,
      fmt::format("Discovered ferrox via TCP fallback (Tier 2): {}", expected.to_uri())));
  const auto stored = cache_entry(engine, "endpoint:ferrox");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->result.source, DiscoverySource::of(Kind::TcpFallback));
  // A TCP find has no socket file behind it, and the stored result claims no capabilities either.
  EXPECT_TRUE(stored->result.socket_path.empty());
  EXPECT_TRUE(stored->result.capabilities.empty());
}

TEST_F(Engine, FerroxFallsBackToPort9162) {
  SocketDiscovery engine = layout_.engine();
  engine.tcp_fallback = true;
  // The default base puts ferrox on 9162. No test binds a fixed port: the listener takes a free
  // one, and the base moves by as much as the listener lies away from 9162.
  ASSERT_EQ(derived_tcp_port(engine.tcp_port_base, "ferrox"), 9162);
  TcpListener listener(io_, 0);
  ASSERT_TRUE(listener.bound());
  // For a listener on 40000 the base becomes 9100 + 40000 - 9162 = 39938, and adding ferrox's 62
  // gives 40000. This holds because the check above has fixed the starting point at 9162.
  engine.tcp_port_base = static_cast<std::uint16_t>(engine.tcp_port_base + listener.port() - 9162);
  EXPECT_EQ(discover(engine, "ferrox"),
            TransportEndpoint(types::TcpSocket{"127.0.0.1", listener.port()}));
  const std::string found = "Discovered ferrox via TCP fallback (Tier 2): tcp://127.0.0.1:" +
                            std::to_string(listener.port());
  EXPECT_TRUE(engine_logs_.has(spdlog::level::info, found));
}

TEST(DerivedTcpPort, SumOfTheNameBytesModulo100OnTheBase) {
  // The bytes of ferrox add up to 662, and 662 modulo 100 is 62. In the long name below the
  // wrapped sum 7664 leaves 64, where the full 73200 would leave 0 and give 9100.
  EXPECT_EQ(derived_tcp_port(9100, "ferrox"), 9162);
  EXPECT_EQ(derived_tcp_port(9100, ""), 9100);
  // 16-bit arithmetic wraps, in the sum (600 * 'z' = 73200 is 7664) as in the addition.
  EXPECT_EQ(derived_tcp_port(9100, std::string(600, 'z')), 9164);
  // 65500 + 62 is 65562, which less 65536 is 26.
  EXPECT_EQ(derived_tcp_port(65500, "ferrox"), 26);
}

TEST(RegistryQueryErrorText, EachVariantReadsAsDocumented) {
  const auto io_error = base::ErrorChain::because("Connection refused");
  // The three variants with an I/O cause share one chain, so the prefix alone tells which step
  // failed. A registry error prints its JSON with the keys sorted, a before b.
  const std::pair<RegistryQueryError, std::string> cases[] = {
      {RegistryQueryError::ConnectionTimeout{}, "connection timeout"},
      {RegistryQueryError::Connect{io_error}, "connect: Connection refused"},
      {RegistryQueryError::Write{io_error}, "write: Connection refused"},
      {RegistryQueryError::ResponseTimeout{}, "response timeout"},
      {RegistryQueryError::Read{io_error}, "read: Connection refused"},
      {RegistryQueryError::Serialize{"bad"}, "serialize request: bad"},
      {RegistryQueryError::Parse{"bad"}, "parse response: bad"},
      {RegistryQueryError::Registry{json::read(R"({"b":1,"a":[true]})").value()},
       R"(registry error: {"a":[true],"b":1})"},
      {RegistryQueryError::NoResult{}, "no result in response"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace halvex::core::socket_discovery
