// The start-up steps that refill routing knowledge: the persisted registry comes back as
// "persisted", the capability registry file beside the graphs directory adds translations and
// domain providers on top of the defaults, and the coordination key is fetched from the
// "crypto.sign" provider or, when that cannot be done, only logged about.

#include "servers/neural_api_server/serve/startup_steps.hpp"

#include "base/log_targets.hpp"
#include "host/provider_socket.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/registry_persistence.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/serve/server.hpp"
#include "servers/neural_api_server/server_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using server_testing::completed;
using server_testing::kFamily;
using server_testing::make_router;

namespace asio = boost::asio;
using test_logs::LogCapture;
using test_logs::LogLine;

// The runner wants a task with a value, so the task is wrapped to yield a bool, which is dropped
// here.
void run_to_end(asio::io_context& io, asio::awaitable<void> task) {
  test_support::run(io, completed(std::move(task)));
}

// The level and the whole message must both match, so a change in a count, a path or the wording
// fails the check.
bool has_line(const LogCapture& capture, spdlog::level::level_enum level, std::string_view text) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
    return line.level == level && line.message == text;
  });
}

// Looks for a part of the message at one level. An empty fragment is found in every message, so
// passing "" asks whether anything at all was logged at that level.
bool logged_at(const LogCapture& capture, spdlog::level::level_enum level,
               std::string_view fragment) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
    return line.level == level && line.message.find(fragment) != std::string::npos;
  });
}

// Ignores the level, which suits checks that something was not logged: the text cannot slip past
// by appearing at another level.
bool mentions(const LogCapture& capture, std::string_view text) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
    return line.message.find(text) != std::string::npos;
  });
}

// A capability maps to a list of providers, and this picks the entry of one of them. The result is
// none both when the capability is unknown and when other vantles alone provide it. The entry is
// returned as a copy, so callers hold no reference into the router's map once the callback has
// ended.
std::optional<types::RegisteredCapability> registration(const neural_router::NeuralRouter& router,
                                                        const std::string& capability,
                                                        const std::string& vantle) {
  return router.with_capabilities(
      [&](const neural_router::CapabilityMap& map) -> std::optional<types::RegisteredCapability> {
        const auto found = map.find(capability);
        if (found == map.end()) return std::nullopt;
        for (const auto& entry : found->second) {
          if (entry.vantle_name == vantle) return entry;
        }
        return std::nullopt;
      });
}

class StartupSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE", "IPC_PROTOCOL",
                             "HALVEX_AUTH_MODE", "FERROX_UDS_REQUIRE_ZRQN", "ZRQN_STRICT_MODE",
                             "GRUBWICK_SOCKET", "HALVEX_STRICT_DISCOVERY", "STANDIN_IONIC_SEED"}) {
      // Values inherited from the calling shell could change what the steps do, so they are
      // cleared before the test's own are set.
      env_.unset(name);
    }
    std::filesystem::create_directories(dir_.path() / "run");
    // This and the runtime directory both lie inside the temporary directory, so lookups through
    // either of them stay away from sockets and registry files of the machine running the tests.
    env_.set("HALVEX_SOCKET_DIR", (dir_.path() / "run").string());
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    env_.set("FERROX_SOCKET", dir_.file("ferrox.sock"));
    env_.set("HALVEX_SECURITY_SOCKET", dir_.file("ferrox.sock"));
    std::filesystem::create_directories(graphs_dir());
    // Comes last, so the directories and the environment are already the test's own when the
    // server is created.
    server_ = NeuralApiServer::create(graphs_dir(), kFamily, dir_.file("neural-api-fam.sock"),
                                      make_router());
  }

  // Its parent matters too: the registry file is looked for in `config` and further graphs in
  // `runtime_graphs`, both beside this directory.
  std::filesystem::path graphs_dir() const { return dir_.path() / "graphs"; }

  // The context lives for this one step, so anything still queued on it is destroyed on return and
  // cannot run during the checks.
  void run_step(asio::awaitable<void> step) {
    asio::io_context io;
    run_to_end(io, std::move(step));
  }

  // Destroyed in reverse order: the server goes first, then its directory, and the environment
  // scope last.
  test_env::EnvScope env_;
  test_support::TempDir dir_;
  ServerHandle server_;
};

TEST_F(StartupSteps, PersistedRegistryComesBackAsPersisted) {
  const auto candidates = host::socket_dir_candidates();
  ASSERT_FALSE(candidates.empty());
  // The registry is written to the first candidate below, so the test stops here if that is not
  // its own directory, before it could write anywhere else.
  ASSERT_EQ(candidates.front(), dir_.path() / "run");

  // What the previous run persisted, written by the router's own writer.
  auto previous = make_router();
  asio::io_context io;
  // This registration goes to a second router, which the server never sees. Its entry can reach
  // the server's router only through the file, and its source, "announce", must not survive the
  // trip.
  run_to_end(io, previous->register_unix_capability("storage.put", "corlath",
                                                    dir_.file("corlath.sock"), "announce"));
  run_to_end(io, neural_router::persist(*previous, candidates.front()));

  // Opened after the file has been written, so only the loading step's lines are captured.
  LogCapture registry_log("halvex_atomic_deploy::neural_router::registry");
  run_step(load_persisted(server_));

  const auto restored = registration(*server_->router, "storage.put", "corlath");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->source, "persisted");
  EXPECT_TRUE(has_line(registry_log, spdlog::level::info,
                       "📋 Loaded 1 persisted capabilities from " +
                           (candidates.front() / "capability-registry.json").string()));
  EXPECT_EQ(restored->endpoint,
            types::TransportEndpoint(types::UnixSocket{dir_.file("corlath.sock")}));
}

TEST_F(StartupSteps, RegistryFileBesideGraphsAddsTranslationsAndDomains) {
  // `config` is a sibling of the graphs directory and has to be filled before the step runs.
  std::filesystem::create_directories(dir_.path() / "config");
  // The number inside the compute list is there on purpose: it is skipped, while the names on both
  // sides of it are still registered.
  test_env::write_file(dir_.path() / "config" / "capability_registry.toml", R"(
[translations.compute]
"compute.run_job" = { provider = "grubwick", method = "job.run" }

[domains.compute]
provider = "grubwick"
capabilities = ["compute.a", 5, "compute.b"]

[domains.storage]
provider = "*"
capabilities = ["storage.x"]

[domains.empty]
provider = ""
capabilities = ["empty.x"]
)");
  LogCapture log{std::string(base::log_targets::kNeuralApiServerTranslationStartup)};
  run_step(load_startup_translations(server_));

  // The values are joined into a string inside the callback, because `found` points into the
  // registry. An absent entry gives none, which equals no string, so the comparison below fails
  // cleanly.
  const auto method =
      server_->translations->read([](const capability_translation::TranslationRegistry& registry)
                                      -> std::optional<std::string> {
        const auto* found = registry.find("compute.run_job");
        if (found == nullptr) return std::nullopt;
        return found->provider + " " + found->method;
      });
  EXPECT_EQ(method, "grubwick job.run");

  // The expected path comes from the host's own resolver. No grubwick process is running:
  // registering a domain provider only records where it would be reached.
  const std::string socket = host::resolve_vantle_socket("grubwick", kFamily);
  for (const char* capability : {"compute.a", "compute.b"}) {
    const auto entry = registration(*server_->router, capability, "grubwick");
    ASSERT_TRUE(entry) << capability;
    EXPECT_EQ(entry->source, "config_registry");
    EXPECT_EQ(entry->endpoint, types::TransportEndpoint(types::UnixSocket{socket}));
  }
  // Wildcard and empty providers name no provider: nothing registered, nothing logged.
  EXPECT_FALSE(registration(*server_->router, "storage.x", "*"));
  // The lookup uses the empty name itself, as that is the name an entry taken straight from the
  // file would have.
  EXPECT_FALSE(registration(*server_->router, "empty.x", ""));
  EXPECT_TRUE(has_line(log, spdlog::level::info,
                       "📝 Registered domain 'compute' → grubwick (" + socket + ")"));
  EXPECT_FALSE(mentions(log, "Registered domain 'storage'"));
  EXPECT_FALSE(mentions(log, "Registered domain 'empty'"));
  EXPECT_TRUE(
      has_line(log, spdlog::level::info, "📚 Loaded 1 translations from capability_registry.toml"));
}

TEST_F(StartupSteps, WithoutRegistryFileOnlyDefaultsLoad) {
  LogCapture log{std::string(base::log_targets::kNeuralApiServerTranslationStartup)};
  run_step(load_startup_translations(server_));

  // Besides finding some defaults, this checks that "compute.run_job" is not among them, so in the
  // test above it can only have come from the file.
  const bool has_defaults =
      server_->translations->read([](const capability_translation::TranslationRegistry& registry) {
        return !registry.list_all().empty() && registry.find("compute.run_job") == nullptr;
      });
  EXPECT_TRUE(has_defaults);
  EXPECT_TRUE(mentions(log, "default capability translations (family: fam)"));
  // A missing file is not reported at any level, as it is a normal way to start.
  EXPECT_FALSE(mentions(log, "capability_registry.toml"));
  EXPECT_FALSE(mentions(log, "Registered domain"));
}

TEST_F(StartupSteps, CoordinationKeyIsFetchedFromSignProviderAndCached) {
  auto ferrox =
      test_support::start_standin("ferrox", dir_.file("ferrox.sock"), std::nullopt, {"--zrqn"});
  asio::io_context io;
  // The registration is kept in the router, so it outlasts this context and is seen by the step,
  // which runs on another one.
  run_to_end(io, server_->router->register_unix_capability("crypto.sign", "ferrox",
                                                           dir_.file("ferrox.sock"), "announce"));
  LogCapture log{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
  run_step(derive_coordination_key(server_));

  const auto key = server_->coordination_public_key.read(
      [](const std::optional<std::string>& cached) { return cached; });
  // If no key was cached, the last captured line is shown, as it usually tells why. Stopping here
  // also keeps the checks below from reading an empty optional.
  ASSERT_TRUE(key) << (log.lines().empty() ? "" : log.lines().back().message);
  EXPECT_EQ(key->size(), 64u);
  // The log shows just the first 16 of the key's 64 characters, followed by an ellipsis.
  EXPECT_TRUE(has_line(log, spdlog::level::info,
                       "Coordination purpose key cached: " + key->substr(0, 16) + "…"));
}

struct KeyFailureCase {
  std::string name;
  // Registers what the case needs; may start a stand-in.
  std::function<void(StartupSteps&, neural_router::NeuralRouter&, asio::io_context&,
                     std::optional<test_support::ChildProcess>&)>
      arrange;
  // Debug where there was no usable provider to ask, warn where one was asked and no key came of
  // it.
  spdlog::level::level_enum level;
  std::string line;  // the whole line, or the part of it that the case pins down
};

TEST_F(StartupSteps, CoordinationKeyFailuresAreOnlyLogged) {
  // Nothing ever listens on this path.
  const std::string quiet_socket = dir_.file("quiet.sock");
  // The security vantle's own socket, so that the secure channel can be opened with it.
  const std::string odd_socket = dir_.file("ferrox.sock");
  const std::vector<KeyFailureCase> cases = {
      {"no provider", [](auto&, auto&, auto&, auto&) {}, spdlog::level::debug,
       "crypto.sign not routable — skipping coordination key derivation"},
      {"empty provider list",
       [](auto&, neural_router::NeuralRouter& router, auto&, auto&) {
         // Indexing the map creates the entry with an empty list. The router then knows the name
         // but has no provider for it, which is a different branch from not knowing the name at
         // all.
         router.update_capabilities([](neural_router::CapabilityMap& map) { map["crypto.sign"]; });
       },
       spdlog::level::debug, "crypto.sign has no providers — skipping coordination key derivation"},
      {"first provider on TCP",
       [&](auto&, neural_router::NeuralRouter& router, asio::io_context& io, auto&) {
         // The TCP provider is registered first and a Unix one second. Only the first is
         // considered: had the step moved on to the second, it would have met the silent socket
         // and logged the failed call instead.
         run_to_end(io,
                    router.register_capability(
                        "crypto.sign", "remote",
                        types::TransportEndpoint(types::TcpSocket{"127.0.0.1", 9}), "announce"));
         run_to_end(io, router.register_unix_capability("crypto.sign", "ferrox", quiet_socket,
                                                        "announce"));
       },
       spdlog::level::debug,
       "crypto.sign provider is not UDS — skipping coordination key derivation"},
      {"nothing listens",
       [&](auto&, neural_router::NeuralRouter& router, asio::io_context& io, auto&) {
         // Registering succeeds although nobody listens; the failure shows only when the step
         // makes its call.
         run_to_end(io, router.register_unix_capability("crypto.sign", "ferrox", quiet_socket,
                                                        "announce"));
       },
       spdlog::level::warn,
       "Failed to derive coordination key: crypto.derive_public_key call failed — graph signing "
       "will require manual key"},
      {"key is not text",
       [&](auto&, neural_router::NeuralRouter& router, asio::io_context& io,
           std::optional<test_support::ChildProcess>& child) {
         // The call itself succeeds, but the key is the number 5. A value that is not text is
         // treated like a missing field.
         child = test_support::start_standin(
             "ferrox", odd_socket,
             boost::json::parse(
                 R"({"methods": {"crypto.derive_public_key": {"result": {"public_key": 5}}}})"),
             {"--zrqn"});
         run_to_end(
             io, router.register_unix_capability("crypto.sign", "ferrox", odd_socket, "announce"));
       },
       spdlog::level::warn, "crypto.derive_public_key response missing 'public_key' field"},
      // An answer that carries an error is shown as the provider gave it.
      {"error answer",
       [&](auto&, neural_router::NeuralRouter& router, asio::io_context& io,
           std::optional<test_support::ChildProcess>& child) {
         // Here the provider answers with an error, and its own message has to appear in the log,
         // followed by what this means for signing.
         child = test_support::start_standin(
             "ferrox", odd_socket,
             boost::json::parse(
                 R"({"methods": {"crypto.derive_public_key": {"error": {"code": -32000, "message": "no coordination key here"}}}})"),
             {"--zrqn"});
         run_to_end(
             io, router.register_unix_capability("crypto.sign", "ferrox", odd_socket, "announce"));
       },
       spdlog::level::warn, "no coordination key here — graph signing will require manual key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server with a new router for each case, so providers registered by an earlier case do
    // not carry over and no earlier state is left in the server.
    server_ = NeuralApiServer::create(graphs_dir(), kFamily, dir_.file("neural-api-fam.sock"),
                                      make_router());
    std::optional<test_support::ChildProcess> child;
    asio::io_context io;
    c.arrange(*this, *server_->router, io, child);
    // Opened after `arrange`, so lines logged while registering cannot satisfy the check.
    LogCapture log{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
    run_step(derive_coordination_key(server_));
    EXPECT_TRUE(logged_at(log, c.level, c.line))
        << (log.lines().empty() ? std::string("no line") : log.lines().back().message);
    // A logged failure must also leave the cache empty, so later readers find no key rather than a
    // partial or wrong one.
    EXPECT_FALSE(server_->coordination_public_key.read(
        [](const std::optional<std::string>& cached) { return cached.has_value(); }));
  }
}

}  // namespace
}  // namespace halvex::neural_api_server

namespace halvex::neural_api_server {
namespace {

TEST_F(StartupSteps, GraphInventoryCountsWhatGraphListAnswers) {
  namespace fs = std::filesystem;
  // A second source of graphs beside the graphs directory. It is counted as well, even when the
  // graphs directory is absent.
  const fs::path runtime = dir_.path() / "runtime_graphs";
  const std::string dir_text = graphs_dir().string();
  // Writes the smallest graph these cases need, a single node under the given id. Creating the
  // parent directories also brings back the graphs directory, which the loop removes before each
  // case.
  const auto graph_file = [](const fs::path& path, std::string_view id) {
    fs::create_directories(path.parent_path());
    test_env::write_file(path,
                         "[graph]\nid = \"" + std::string(id) + "\"\n[[nodes]]\nid = \"a\"\n");
  };
  // Expected when the directory is there but nothing in it could be counted.
  const std::string exists_warning =
      "⚠️  graphs_dir exists but graph.list returned 0 graphs — check that TOML files are "
      "parseable as neural_graph or DeploymentGraph";
  // Expected when no graph was found and the path is not a directory; a plain file at that path
  // counts as missing too.
  const std::string missing_warning =
      "⚠️  graphs_dir " + dir_text +
      " does not exist — graph.list will return [] and the route table will be empty. Use "
      "--graphs-dir to point to the correct directory.";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string inventory;
    std::string warning;  // none when empty
  };
  // The first case writes four files but expects 2 graphs: "g" is counted once though it is in
  // both directories, "h" is found two levels down, and "u.TOML" is left out because of its
  // upper-case extension. The third case has the directory missing and yet no warning, since one
  // runtime graph was found: the warnings belong to a count of zero.
  const std::vector<Case> cases = {
      {"one id in both directories, one nested deeper",
       [&] {
         graph_file(graphs_dir() / "g.toml", "g");
         graph_file(runtime / "g.toml", "g");
         graph_file(graphs_dir() / "a" / "b" / "h.toml", "h");
         graph_file(graphs_dir() / "u.TOML", "u");
       },
       "📊 Graph inventory: 2 graphs available (graphs_dir=" + dir_text + " [OK])", ""},
      {"only unreadable files",
       [&] {
         // The loop has just removed the directory, so it is made again; without it this case
         // would turn into the missing one.
         fs::create_directories(graphs_dir());
         test_env::write_file(graphs_dir() / "bad.toml", "[graph\n");
       },
       "📊 Graph inventory: 0 graphs available (graphs_dir=" + dir_text + " [OK])", exists_warning},
      {"graphs missing, runtime graphs present", [&] { graph_file(runtime / "r.toml", "r"); },
       "📊 Graph inventory: 1 graphs available (graphs_dir=" + dir_text + " [MISSING])", ""},
      {"graphs path is a file", [&] { test_env::write_file(graphs_dir(), "x"); },
       "📊 Graph inventory: 0 graphs available (graphs_dir=" + dir_text + " [MISSING])",
       missing_warning},
  };
  for (const Case& c : cases) {
    // Removes a directory tree or a single file and accepts an absent path, so each case starts
    // with neither source, whatever the one before left behind.
    fs::remove_all(graphs_dir());
    fs::remove_all(runtime);
    c.arrange();
    LogCapture lifecycle{std::string(base::log_targets::kNeuralApiServerServerLifecycle)};
    // The same server serves every case, so the step has to read the directories afresh on each
    // run for the counts to change.
    run_step(log_graph_inventory(server_));
    EXPECT_TRUE(has_line(lifecycle, spdlog::level::info, c.inventory)) << c.name;
    if (c.warning.empty()) {
      // The empty fragment matches any message, so this rules out every warning and not just the
      // two known texts.
      EXPECT_FALSE(logged_at(lifecycle, spdlog::level::warn, "")) << c.name;
    } else {
      EXPECT_TRUE(has_line(lifecycle, spdlog::level::warn, c.warning)) << c.name;
    }
    // The route table line is expected in each case, also when no graph was found.
    EXPECT_TRUE(mentions(lifecycle, "📊 Route table: ")) << c.name;
  }
}

}  // namespace
}  // namespace halvex::neural_api_server
