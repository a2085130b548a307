// The lookup of a vantle by name (cache, the two vellix paths, the vantle's default socket) and
// the health check (plain first, then the secure channel, within one deadline).

#include "routing/neural_router/vantle_lookup.hpp"

#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/socket_group.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace halvex::neural_router {
namespace {

using router_testing::make_router;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using spdlog::level::debug;

constexpr const char* kLookupLog = "halvex_atomic_deploy::neural_router::discovery_vantle";

using test_env::touch;

// Keeps two directories apart: runtime is announced through HALVEX_SOCKET_DIR and serves lookups
// that are given no directory, while vellix is handed to the lookup explicitly. A path in an error
// message or endpoint therefore tells which of the two was searched.
class VantleLookup : public ::testing::Test {
 protected:
  // ZERBIL_SOCKET is itself a place the lookup accepts, so a value inherited from the shell would
  // turn the not-found cases into hits.
  void SetUp() override {
    fs::create_directories(runtime());
    env_.set("HALVEX_SOCKET_DIR", runtime().string());
    env_.unset("XDG_RUNTIME_DIR");
    env_.unset("ZERBIL_SOCKET");
  }

  // Computes the path without creating it. Tests that need the directory make it themselves, and
  // TheVellixDirectoryIsMadeWhenMissing relies on its absence.
  fs::path vellix() const { return dir_.path() / "vellix"; }
  fs::path runtime() const { return dir_.path() / "runtime"; }

  // The router comes in by reference, so its cache survives between calls although the io_context
  // does not. Pass the same router to test caching and a new one to start empty.
  base::Result<DiscoveredVantle> lookup(NeuralRouter& router, std::string name) {
    asio::io_context io;
    return test_support::run(io, discover_vantle_by_name_in(router, std::move(name), vellix()));
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
};

TEST_F(VantleLookup, AGateToldWhereItsSocketsLiveLooksThere) {
  auto router = make_router();
  asio::io_context io;
  const auto missing = test_support::run(io, discover_vantle_by_name(*router, "zerbil"));
  ASSERT_FALSE(missing);
  // The suffixed path is named before the unsuffixed one, the same order of preference that
  // CandidatePathsInOrder checks.
  EXPECT_EQ(missing.error().message(), "Vantle 'zerbil' not found: tried " +
                                           (runtime() / "zerbil-fam.sock").string() + " and " +
                                           (runtime() / "zerbil.sock").string());

  // The socket appears only after the miss and the router stays the same, so the hit below also
  // shows that a failed lookup is not remembered.
  touch(runtime() / "zerbil.sock");
  const auto found = test_support::run(io, discover_vantle_by_name(*router, "zerbil"));
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(found->endpoint,
            types::TransportEndpoint(types::UnixSocket{(runtime() / "zerbil.sock").string()}));
}

// Each case prepares a directory, returns the path that should win and then runs one lookup for
// "zerbil". The same checks follow for every case, so the log and named_by_user expectations are
// derived from which path won.
TEST_F(VantleLookup, CandidatePathsInOrder) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& vellix, const fs::path& elsewhere)> prepare;
  };
  const std::vector<Case> cases = {
      {"suffixed socket file",
       [](const fs::path& v, const fs::path&) {
         // Both candidates exist here. Without the second file the case would show that the
         // suffixed path is accepted, but not that it is preferred.
         touch(v / "zerbil-fam.sock");
         touch(v / "zerbil.sock");
         return v / "zerbil-fam.sock";
       }},
      {"unsuffixed socket file",
       [](const fs::path& v, const fs::path&) {
         touch(v / "zerbil.sock");
         return v / "zerbil.sock";
       }},
      {"a directory counts",
       [](const fs::path& v, const fs::path&) {
         // The candidate is accepted because something exists at the path; its file type does not
         // decide.
         fs::create_directory(v / "zerbil-fam.sock");
         return v / "zerbil-fam.sock";
       }},
      {"the vantle's own variable",
       [this](const fs::path& v, const fs::path& elsewhere) {
         touch(elsewhere);
         fs::create_symlink(v / "missing", v / "zerbil-fam.sock");  // dangling: not found
         // Neither vellix path resolves in this case, so the variable is the one source left. The
         // case does not settle which would win if a vellix socket existed too.
         env_.set("ZERBIL_SOCKET", elsewhere.string());
         return elsewhere;
       }},
  };
  // A new directory and a new router per case keep an earlier case's cached result from answering
  // a later one.
  for (const auto& c : cases) {
    test_support::TempDir case_dir;
    const fs::path v = case_dir.path() / "vellix";
    fs::create_directories(v);
    // One case sets this variable, so it is cleared before each prepare step and the order of the
    // table does not matter.
    env_.unset("ZERBIL_SOCKET");
    const fs::path expected = c.prepare(v, case_dir.path() / "elsewhere.sock");

    const auto router = make_router();
    test_logs::LogCapture log(kLookupLog);
    asio::io_context io;
    const auto found = test_support::run(io, discover_vantle_by_name_in(*router, "zerbil", v));
    ASSERT_TRUE(found) << c.name << ": " << found.error().full();
    EXPECT_EQ(found->name, "zerbil") << c.name;
    EXPECT_EQ(found->endpoint, types::TransportEndpoint(types::UnixSocket{expected.string()}))
        << c.name;
    // Only the socket the user named is used whoever serves it.
    EXPECT_EQ(found->endpoint.named_by_user, expected == case_dir.path() / "elsewhere.sock")
        << c.name;
    EXPECT_TRUE(found->capabilities.empty());
    // The candidates are plain files or a directory with nobody listening, so healthy cannot come
    // from a vantle's answer here.
    EXPECT_TRUE(found->healthy);
    // Comparing two booleans checks both directions: the line must be logged when the unsuffixed
    // path wins and must be absent in the other cases.
    EXPECT_EQ(
        log.has(debug, "   📍 zerbil found at unsuffixed path: " + (v / "zerbil.sock").string()),
        expected == v / "zerbil.sock")
        << c.name;
    EXPECT_TRUE(log.has(debug, "   ✅ Discovered: zerbil @ unix://" + expected.string())) << c.name;
  }
}

// The unsuffixed candidate is a dangling link, so a directory entry with the right name is not
// enough: its target has to exist.
TEST_F(VantleLookup, NothingFoundNamesBothVellixPathsAndCachesNothing) {
  fs::create_directories(vellix());
  fs::create_symlink(vellix() / "missing", vellix() / "zerbil.sock");
  const auto router = make_router();
  const auto found = lookup(*router, "zerbil");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Vantle 'zerbil' not found: tried " +
                                         (vellix() / "zerbil-fam.sock").string() + " and " +
                                         (vellix() / "zerbil.sock").string());
  EXPECT_TRUE(router->with_discovery_cache([](const auto& cache) { return cache.empty(); }));
}

TEST_F(VantleLookup, TheVellixDirectoryIsMadeWhenMissing) {
  const auto router = make_router();
  {
    // Made as every socket directory is, whatever the umask.
    test_support::UmaskScope umask(0077);
    // The lookup fails since the directory it makes is empty, but the directory itself must remain
    // afterwards.
    EXPECT_FALSE(lookup(*router, "zerbil"));
  }
  EXPECT_TRUE(fs::is_directory(vellix()));
  // Creating with mode 0770 under umask 0077 would leave 0700, so this equality holds only if the
  // mode does not depend on the umask. The mask with perms::all drops special bits such as
  // set-group-ID, which a new directory can inherit from its parent.
  EXPECT_EQ(fs::status(vellix()).permissions() & fs::perms::all, fs::perms(0770));
}

TEST_F(VantleLookup, AFoundVantleIsAnsweredFromTheCacheWhileItIsThere) {
  fs::create_directories(vellix());
  touch(vellix() / "zerbil-fam.sock");
  const auto router = make_router();
  const auto first = lookup(*router, "zerbil");
  ASSERT_TRUE(first);

  // Another candidate appearing changes nothing while the one found is there.
  touch(vellix() / "zerbil.sock");
  {
    test_logs::LogCapture log(kLookupLog);
    const auto second = lookup(*router, "zerbil");
    ASSERT_TRUE(second);
    // An equal endpoint could also come from a second search; the unchanged discovery time shows
    // that the stored entry was returned.
    EXPECT_EQ(second->discovered_at, first->discovered_at);
    EXPECT_EQ(second->endpoint, first->endpoint);
    EXPECT_TRUE(log.has(debug, "   📦 Cache hit: zerbil"));
  }
  // A name the cache does not hold is still searched for.
  EXPECT_FALSE(lookup(*router, "Zerbil"));

  // Once the socket found is gone, the vantle is searched for again.
  fs::remove(vellix() / "zerbil-fam.sock");
  {
    // A capture of its own for this step, so the cache-hit line logged for the second lookup
    // cannot be mistaken for one from this lookup.
    test_logs::LogCapture log(kLookupLog);
    const auto third = lookup(*router, "zerbil");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->endpoint,
              types::TransportEndpoint(types::UnixSocket{(vellix() / "zerbil.sock").string()}));
    EXPECT_FALSE(log.has(debug, "   📦 Cache hit: zerbil"));
  }
  fs::remove(vellix() / "zerbil.sock");
  EXPECT_FALSE(lookup(*router, "zerbil"));
  // The entry stored by the third lookup must be gone as well: a lookup that finds its cached
  // socket missing and nothing in its place leaves no stale entry behind.
  EXPECT_TRUE(router->with_discovery_cache([](const auto& cache) { return cache.empty(); }));
}

// The health check of `endpoint`, with the in-test server `serve` makes (if any) running meanwhile.
bool check_health(
    const std::function<std::unique_ptr<test_support::StreamServer>(asio::io_context&)>& serve,
    const types::TransportEndpoint& endpoint) {
  // Server and health check share this io_context, so running the check also drives the server.
  // The server is declared after it and is therefore destroyed first.
  asio::io_context io;
  const auto server = serve ? serve(io) : nullptr;
  return test_support::run(io, health_check_vantle(endpoint));
}

class HealthCheck : public ::testing::Test {
 protected:
  std::string socket(const char* name) const { return dir_.file(name); }
  test_support::TempDir dir_;
  test_env::EnvScope env_;
};

// The scripted result is false and the vantle still counts as healthy: what matters is that a
// result came back, not its value.
TEST_F(HealthCheck, AnyResultIsAnAnswer) {
  auto vantle = test_support::start_standin(
      "vimble", socket("vimble.sock"),
      boost::json::value{{"methods", {{"health.check", {{"result", false}}}}}});
  EXPECT_TRUE(check_health({}, types::UnixSocket{socket("vimble.sock")}));
}

// Covers two failures: no socket at the path, and a vantle that does answer, but with a JSON-RPC
// error in place of a result.
TEST_F(HealthCheck, NothingThereIsUnhealthy) {
  EXPECT_FALSE(check_health({}, types::UnixSocket{socket("absent.sock")}));
  auto vantle = test_support::start_standin(
      "vimble", socket("vimble.sock"),
      boost::json::value{
          {"methods", {{"health.check", {{"error", {{"code", -32000}, {"message", "down"}}}}}}}});
  EXPECT_FALSE(check_health({}, types::UnixSocket{socket("vimble.sock")}));
}

// Reads until the peer goes away, answering nothing.
asio::awaitable<void> drain(core::ipc::IpcStream& stream) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto n = co_await stream.read_some(asio::buffer(buffer));
    if (!n || *n == 0) co_return;
  }
}

// Copies one direction until the source ends or a write fails, then closes the destination so that
// its reader sees the end. A two-way relay needs one pump for each direction.
asio::awaitable<void> pump(core::ipc::IpcStream& from, core::ipc::IpcStream& to) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto n = co_await from.read_some(asio::buffer(buffer));
    if (!n || *n == 0) break;
    // Only the first n bytes of the buffer belong to this read. The write finishes before the next
    // read reuses the buffer the chunk points into.
    const std::array<asio::const_buffer, 1> chunk{asio::buffer(buffer.data(), *n)};
    const auto written = co_await to.write_all(chunk);
    if (written.error) break;
  }
  to.close();
}

TEST_F(HealthCheck, PlainRefusedButSecureAnsweredIsHealthy) {
  env_.unset("FERROX_UDS_REQUIRE_ZRQN");
  env_.unset("ZRQN_STRICT_MODE");
  env_.set("HALVEX_SECURITY_SOCKET", socket("ferrox.sock"));
  auto ferrox = test_support::start_standin("ferrox", socket("ferrox.sock"));
  auto vantle =
      test_support::start_standin("vimble", socket("vimble.sock"), std::nullopt, {"--zrqn"});

  // In front of the vantle: a plain request is dropped unanswered, a zrqn hello is let through.
  bool hello_passed = false;
  const std::string upstream = socket("vimble.sock");
  auto serve = [&](asio::io_context& io) {
    return test_support::StreamServer::unix_path(
        io, socket("front.sock"),
        [&](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          std::array<char, 4096> first{};
          const auto n = co_await stream.read_some(asio::buffer(first));
          if (!n || *n == 0) co_return;
          const std::string head(first.data(), *n);
          if (head.find("\"zrqn\"") == std::string::npos) co_return;
          types::TransportEndpoint target(types::UnixSocket{upstream});
          auto connected = co_await core::ipc::connect_unix_socket(std::move(target));
          if (!connected) co_return;
          hello_passed = true;
          // These bytes were already taken off the incoming stream to inspect them, so they must
          // be sent on before the pumps start, or the vantle would miss the hello.
          const std::array<asio::const_buffer, 1> chunk{asio::buffer(head)};
          co_await connected->write_all(chunk);
          // The operator runs both pumps at the same time and waits for both. One after the other
          // would stall, since each side of the exchange waits for the other's messages.
          co_await (pump(stream, *connected) && pump(*connected, stream));
        });
  };
  EXPECT_TRUE(check_health(serve, types::UnixSocket{socket("front.sock")}));
  // Guards the test itself: without it, a healthy verdict reached some other way would pass
  // unnoticed.
  EXPECT_TRUE(hello_passed);
}

// The server accepts and reads but sends nothing, so no error or end of stream ends the wait. The
// test returns only because the health check stops by itself.
TEST_F(HealthCheck, ASilentVantleIsGivenUpOnAtTheDeadline) {
  auto serve = [&](asio::io_context& io) {
    return test_support::StreamServer::unix_path(
        io, socket("silent.sock"),
        [](core::ipc::IpcStream& stream, std::size_t) { return drain(stream); });
  };
  EXPECT_FALSE(check_health(serve, types::UnixSocket{socket("silent.sock")}));
}

}  // namespace
}  // namespace halvex::neural_router
