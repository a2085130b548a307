/*
 * Checks how a vantle name and the environment turn into an endpoint. The first group calls the
 * family id lookup directly and compares both its result and its log output. The Discover tests go
 * through AtomicClient::discover or discover_vantle_with_fallback, run the coroutine to its end on
 * an io_context, and look at the client or the error that comes back. Environment variables are
 * the shared input, so the fixture clears or redirects them before a test sets its own. Log
 * captures are opened before the call they observe, since tier and log level show only there.
 */
#include "core/secure_channel/internal/atomic_discovery.hpp"

#include "core/secure_channel/atomic_client.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace halvex::core::secure_channel {
namespace {

namespace fs = std::filesystem;
using test_env::EnvScope;
using test_logs::LogCapture;

constexpr const char* kLogTarget = "halvex_core::atomic_client::atomic_discovery";

using test_env::touch;

// An unset variable (nullopt) and one set to an empty string are different inputs here: with
// FAMILY_ID empty and NODE_FAMILY_ID "fam2" the expected family is the empty string, not "fam2".
struct FamilyCase {
  std::optional<std::string> explicit_value;
  std::optional<std::string> family_id;
  std::optional<std::string> node_family_id;
  std::string expected;
};

TEST(FamilyIdForDiscovery, ExplicitThenFamilyIdThenNodeFamilyIdThenDefault) {
  const FamilyCase cases[] = {
      {"fam-x", "fam1", "fam2", "fam-x"},
      {"", "fam1", std::nullopt, ""},
      {std::nullopt, "fam1", "fam2", "fam1"},
      {std::nullopt, std::nullopt, "fam2", "fam2"},
      {std::nullopt, "", "fam2", ""},
      // A value that is not UTF-8 counts as unset.
      {std::nullopt, "\xff\xfe", "fam2", "fam2"},
      {std::nullopt, std::nullopt, "\xc3", "default"},
      {std::nullopt, std::nullopt, std::nullopt, "default"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.put("FAMILY_ID", c.family_id);
    env.put("NODE_FAMILY_ID", c.node_family_id);
    LogCapture logs(kLogTarget);
    EXPECT_EQ(family_id_for_discovery(c.explicit_value), c.expected)
        << c.family_id.value_or("<unset>") << " / " << c.node_family_id.value_or("<unset>");
    // Works because no row supplies "default" as an input, so that expected value can only come
    // from the last fallback.
    const bool fell_back = c.expected == "default";
    EXPECT_EQ(logs.has(spdlog::level::trace, "No FAMILY_ID set, using 'default' for discovery"),
              fell_back);
    // Counting the lines as well pins that an id taken from the argument or a variable logs
    // nothing at all to this target.
    EXPECT_EQ(logs.lines().size(), fell_back ? 1u : 0u);
  }
}

// Discovery with every variable it reads pointed into the test's own directory, in a family no
// other test uses.
class Discover : public ::testing::Test {
 protected:
  // A value inherited from the surrounding shell could answer the lookup first, so the variables
  // for "my-svc" are cleared in both their underscore and hyphen spellings before the runtime
  // directory is redirected.
  void SetUp() override {
    for (const auto* name : {"NODE_FAMILY_ID", "HALVEX_SOCKET_DIR", "NEURAL_API_SOCKET",
                             "MY_SVC_TCP", "MY_SVC_ENDPOINT", "MY_SVC_SOCKET", "MY_SVC_SOCKET_PATH",
                             "HALVEX_MY_SVC_SOCKET", "MY-SVC_SOCKET"}) {
      env.unset(name);
    }
    env.set("FAMILY_ID", family);
    env.set("XDG_RUNTIME_DIR", dir.path().string());
  }

  // The name is moved into the coroutine, and the io_context lives only for this call, so
  // successive lookups in one test share nothing but the environment and the files.
  base::Result<AtomicClient> discover_with_fallback(std::string name) {
    boost::asio::io_context io;
    return test_support::run(io, discover_vantle_with_fallback(std::move(name)));
  }

  base::Result<AtomicClient> discover(std::string name) {
    boost::asio::io_context io;
    return test_support::run(io, AtomicClient::discover(std::move(name)));
  }

  test_support::TempDir dir;
  EnvScope env;
  std::string family = test_support::unique_abstract_name();
};

// The value is a function because it may depend on the fixture's directory, which does not exist
// yet when a plain constant would be written, and because it may have to create the socket file
// first.
struct FoundCase {
  const char* variable;
  std::function<std::string(const test_support::TempDir&)> value;
  const char* tier;
  bool unix_path;
};

TEST_F(Discover, FoundEndpointGivesAClientAndNamesItsTier) {
  const FoundCase cases[] = {
      {"MY_SVC_SOCKET",
       [](const auto& d) {
         // The file has to exist before the lookup. The function runs again when socket_path is
         // compared, which is harmless: it touches the same file and returns the same path.
         touch(d.path() / "my-svc.sock");
         return d.file("my-svc.sock");
       },
       "Tier 1", true},
      {"MY_SVC_ENDPOINT", [](const auto&) { return std::string("@halvex-test-abstract"); },
       "Tier 1", false},
      {"MY_SVC_ENDPOINT", [](const auto&) { return std::string("http://127.0.0.1:8123/jsonrpc"); },
       "Tier 2", false},
      {"MY_SVC_TCP", [](const auto&) { return std::string("127.0.0.1:8124"); }, "Tier 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Each row gets its own scope. A MY_SVC_SOCKET left over from the first row would still name
    // an existing file and could answer for the rows after it.
    EnvScope local;
    local.set(c.variable, c.value(dir));
    LogCapture logs(kLogTarget);

    auto found = discover("my-svc");
    ASSERT_TRUE(found) << found.error().full();
    const std::string uri = found->endpoint.to_uri();
    EXPECT_TRUE(logs.has(spdlog::level::debug, "Discovering vantle with fallback: my-svc"));
    EXPECT_TRUE(
        logs.has(spdlog::level::debug, fmt::format("Discovered my-svc via {}: {}", c.tier, uri)))
        << uri;
    EXPECT_EQ(found->timeout, std::chrono::seconds(30));
    // Tier and path are independent: the abstract socket is also "Tier 1", yet it has no file, so
    // like the HTTP and TCP endpoints it leaves socket_path empty.
    if (c.unix_path) {
      EXPECT_EQ(found->socket_path, c.value(dir));
    } else {
      EXPECT_TRUE(found->socket_path.empty());
    }
  }
}

TEST_F(Discover, NotFoundSaysHowToMakeTheVantleFindable) {
  auto found = discover("my-svc");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "Vantle 'my-svc' not found via any transport. Try:\n"
            "1. Set MY-SVC_SOCKET=/path/to/my-svc.sock (Unix)\n"
            "2. Set MY_SVC_TCP=host:port (TCP)\n"
            "3. Ensure vantle is running in family: " +
                family);
  // A chain of one means the message stands alone, with no underlying cause attached.
  EXPECT_EQ(found.error().chain().size(), 1u);
}

TEST_F(Discover, NotFoundIsAWarningUnlessTheCallerAsksForADebugLine) {
  const std::string line = "Vantle 'my-svc' not found via any transport";
  for (const auto level : {spdlog::level::warn, spdlog::level::debug}) {
    SCOPED_TRACE(spdlog::level::to_string_view(level).data());
    LogCapture engine_logs("halvex_core::socket_discovery::engine");
    boost::asio::io_context io;
    // The warning case leaves out the last argument, which pins warn as the default level; the
    // debug case passes it explicitly.
    const auto found =
        level == spdlog::level::warn
            ? test_support::run(io, discover_vantle_with_fallback("my-svc"))
            : test_support::run(io, discover_vantle_with_fallback("my-svc", std::nullopt, level));
    ASSERT_FALSE(found);
    const auto other = level == spdlog::level::warn ? spdlog::level::debug : spdlog::level::warn;
    EXPECT_EQ(engine_logs.count(level, line), 1u);
    // Checking the other level too rules out the line being logged twice, once at each level.
    EXPECT_EQ(engine_logs.count(other, line), 0u);
  }
}

// The steps build on each other: first no socket, then the family socket, then a direct one beside
// it. Reordering them would lose the not-found case.
TEST_F(Discover, WithFallbackTriesTheFamilySocketOnlyWhenItExists) {
  // A directory that socket discovery does not search, but the family-scoped path does.
  const fs::path sockets = dir.path() / "family-sockets";
  fs::create_directories(sockets);
  env.set("VANTLE_SOCKET", sockets.string());

  auto absent = discover_with_fallback("my-svc");
  ASSERT_FALSE(absent);
  // A failed fallback adds nothing of its own: the caller gets the same text as from plain
  // discovery.
  EXPECT_EQ(absent.error().message(), discover("my-svc").error().message());

  // The file name joins vantle and family, so family "f1" would give my-svc-f1.sock.
  const fs::path socket = sockets / fmt::format("my-svc-{}.sock", family);
  touch(socket);
  auto found = discover_with_fallback("my-svc");
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(found->socket_path, socket.string());
  EXPECT_EQ(found->endpoint.to_uri(), "unix://" + socket.string());
  EXPECT_EQ(found->timeout, std::chrono::seconds(30));

  // What discovery finds comes first.
  EnvScope local;
  // The family socket from the previous step is still there, so getting direct.sock back proves
  // precedence and not mere availability.
  touch(dir.path() / "direct.sock");
  local.set("MY_SVC_SOCKET", dir.file("direct.sock"));
  auto direct = discover_with_fallback("my-svc");
  ASSERT_TRUE(direct) << direct.error().full();
  EXPECT_EQ(direct->socket_path, dir.file("direct.sock"));
}

}  // namespace
}  // namespace halvex::core::secure_channel
