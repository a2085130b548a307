/*
 * Checks where sockets are looked for, which environment variables can name one, and how an
 * abstract socket is probed. The directory tests work on real files in a temporary directory and
 * change the environment through an EnvScope, because the functions read both directly. The probe
 * tests connect to servers on abstract names, most of them in this process and one in a child
 * process. Each probe test uses a family name of its own, which is what keeps its sockets apart
 * from those of other tests.
 */
#include "core/socket_discovery/socket_dirs.hpp"

#include "base/unicode_case.hpp"
#include "core/socket_discovery/discovery_log_targets.hpp"
#include "core/socket_discovery/probe_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_env::EnvScope;
using test_logs::LogCapture;

using testing::kProbesTarget;

using test_env::touch;

class SocketDirsTest : public ::testing::Test {
 protected:
  // Values inherited from the shell that starts the tests would otherwise decide the directories,
  // so both begin unset and each test sets what it needs.
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "HALVEX_SOCKET_DIR"}) env_.unset(name);
  }

  EnvScope env_;
  test_support::TempDir dir_;
  SocketDiscovery engine_ = SocketDiscovery::make("f1");
};

TEST_F(SocketDirsTest, RuntimeDirPrefersAnExistingOverrideThenXdg) {
  // With neither an override nor XDG_RUNTIME_DIR there is no runtime directory at all; no default
  // is made up.
  EXPECT_FALSE(runtime_dir(engine_));

  const fs::path xdg = dir_.path() / "xdg";
  fs::create_directory(xdg);
  env_.set("XDG_RUNTIME_DIR", xdg.string());
  engine_.runtime_dir_override = dir_.path() / "missing";
  EXPECT_EQ(runtime_dir(engine_), xdg) << "a missing override gives way to XDG_RUNTIME_DIR";

  // XDG_RUNTIME_DIR still names an existing directory here, so this shows the order and not just a
  // last resort.
  engine_.runtime_dir_override = dir_.path();
  EXPECT_EQ(runtime_dir(engine_), dir_.path());

  // Any existing file will do: no directory test.
  engine_.runtime_dir_override.reset();
  touch(dir_.path() / "plain-file");
  env_.set("XDG_RUNTIME_DIR", (dir_.path() / "plain-file").string());
  EXPECT_EQ(runtime_dir(engine_), dir_.path() / "plain-file");

  // An empty value counts as unset, and a path that does not exist is treated the same way.
  for (const char* absent : {"", "/nonexistent/halvex-xdg"}) {
    env_.set("XDG_RUNTIME_DIR", absent);
    EXPECT_FALSE(runtime_dir(engine_)) << absent;
  }
}

TEST_F(SocketDirsTest, TheSocketDirectoryHonoursHalvexSocketDir) {
  const fs::path xdg = dir_.path() / "xdg";
  const fs::path sockets = dir_.path() / "sockets";
  fs::create_directories(xdg);
  fs::create_directories(sockets);
  env_.set("XDG_RUNTIME_DIR", xdg.string());
  // The test never creates xdg/vellix, so only the runtime directory has to exist; the joined path
  // is returned untested.
  EXPECT_EQ(runtime_socket_dir(engine_), xdg / "vellix");

  // This directory is used as it stands, with no vellix appended, but only while it exists: the
  // missing one further down gives way to xdg/vellix again.
  env_.set("HALVEX_SOCKET_DIR", sockets.string());
  EXPECT_EQ(runtime_socket_dir(engine_), sockets) << "where this gate's servers put sockets";
  EXPECT_EQ(runtime_dir(engine_), xdg) << "the runtime directory itself is unchanged";

  env_.set("HALVEX_SOCKET_DIR", (dir_.path() / "missing").string());
  EXPECT_EQ(runtime_socket_dir(engine_), xdg / "vellix");

  engine_.runtime_dir_override = dir_.path();
  env_.set("HALVEX_SOCKET_DIR", sockets.string());
  EXPECT_EQ(runtime_socket_dir(engine_), dir_.path() / "vellix") << "a configured engine wins";

  engine_.runtime_dir_override.reset();
  env_.unset("HALVEX_SOCKET_DIR");
  env_.unset("XDG_RUNTIME_DIR");
  // The fallback under /tmp is not mixed in here; callers get it from fallback_dir.
  EXPECT_FALSE(runtime_socket_dir(engine_));
}

TEST_F(SocketDirsTest, FallbackDirIsTheOverrideUntestedElseTmpVellix) {
  EXPECT_EQ(fallback_dir(engine_), fs::path("/tmp/vellix"));
  engine_.fallback_dir_override = "/nonexistent/fallback";
  EXPECT_EQ(fallback_dir(engine_), fs::path("/nonexistent/fallback"));
}

TEST_F(SocketDirsTest, AFallbackDirOthersCanWriteToIsSkipped) {
  LogCapture logs(kProbesTarget);
  const fs::path shared = dir_.path() / "shared";
  fs::create_directory(shared);
  // The directory is created with mode 0777 less the umask, so a umask of 022 gives 0755, which
  // passes.
  EXPECT_TRUE(fallback_dir_usable(shared));
  // A directory that does not exist passes too, as it holds nothing that others could have
  // planted.
  EXPECT_TRUE(fallback_dir_usable(dir_.path() / "missing"));
  ::chmod(shared.c_str(), 0777);
  EXPECT_FALSE(fallback_dir_usable(shared));
  EXPECT_EQ(logs.count(spdlog::level::warn, "Skipping " + shared.string()), 1u);
}

TEST_F(SocketDirsTest, FamilySocketsAreListedSorted) {
  const fs::path xdg = dir_.path();
  const fs::path vellix = xdg / "vellix";
  // The name must end in a hyphen, the family and .sock. So ferrox.sock, the f10 and f12 names and
  // the .bak file drop out, while -f1.sock with its empty vantle and mesh-node with its extra
  // hyphen stay. neural-api-f1.sock has the right ending and is still left out.
  for (const char* name :
       {"lyrion-f1.sock", "ferrox-f1.sock", "ferrox.sock", "ferrox-f10.sock", "lyrion-f12.sock",
        "x-f1.sock.bak", "mesh-node-f1.sock", "-f1.sock", "neural-api-f1.sock"}) {
    // Nothing has created vellix yet, so the test counts on touch to make missing parent
    // directories.
    touch(vellix / name);
  }
  fs::create_directories(vellix / "dir-f1.sock");  // whatever the file type
  // Neither a configured directory nor XDG_RUNTIME_DIR, and no fallback directory.
  engine_.fallback_dir_override = dir_.path() / "no-fallback";
  EXPECT_TRUE(list_family_sockets(engine_).empty());

  env_.set("XDG_RUNTIME_DIR", xdg.string());
  // A hyphen sorts before letters, which puts -f1.sock first.
  const std::vector<fs::path> family{vellix / "-f1.sock", vellix / "dir-f1.sock",
                                     vellix / "ferrox-f1.sock", vellix / "lyrion-f1.sock",
                                     vellix / "mesh-node-f1.sock"};
  EXPECT_EQ(list_family_sockets(engine_), family);

  // HALVEX_SOCKET_DIR is where this gate's servers put their sockets: it comes first.
  const fs::path told = dir_.path() / "told";
  touch(told / "corlath-f1.sock");
  env_.set("HALVEX_SOCKET_DIR", told.string());
  // Only told is listed although vellix still holds matching files: the directories are
  // alternatives and are not merged.
  EXPECT_EQ(list_family_sockets(engine_), (std::vector<fs::path>{told / "corlath-f1.sock"}));
  env_.unset("HALVEX_SOCKET_DIR");

  // With an empty family the ending shrinks to a hyphen followed by .sock. That matches
  // corlath-.sock and none of the f1 files.
  touch(vellix / "corlath-.sock");
  auto no_family = SocketDiscovery::make("");
  no_family.fallback_dir_override = engine_.fallback_dir_override;
  EXPECT_EQ(list_family_sockets(no_family), (std::vector<fs::path>{vellix / "corlath-.sock"}));

  // A directory that is gone gives an empty list, not an error.
  fs::remove_all(vellix);
  EXPECT_TRUE(list_family_sockets(engine_).empty());
}

TEST_F(SocketDirsTest, WithoutARuntimeDirectoryAPrivateFallbackIsListed) {
  LogCapture logs(kProbesTarget);
  const fs::path fallback = dir_.path() / "fallback";
  touch(fallback / "ferrox-f1.sock");
  engine_.fallback_dir_override = fallback;
  // The fallback is read directly, with no vellix below it, unlike the runtime directory.
  EXPECT_EQ(list_family_sockets(engine_), (std::vector<fs::path>{fallback / "ferrox-f1.sock"}));

  // Anyone may have made a directory under /tmp first: one others can write to is not read.
  ::chmod(fallback.c_str(), 0777);
  EXPECT_TRUE(list_family_sockets(engine_).empty());
  // One warning in total: the first listing, made while the directory was private, logged none.
  EXPECT_EQ(logs.count(spdlog::level::warn, "Skipping " + fallback.string()), 1u);
  ::chmod(fallback.c_str(), 0700);
}

TEST_F(SocketDirsTest, EnvNamesAreUpperCasedWithUnderscores) {
  EXPECT_EQ(vantle_env_stem("ferrox"), "FERROX");
  EXPECT_EQ(vantle_env_stem("neural-api"), "NEURAL_API");
  // Full case mapping can lengthen a name, as ß becomes SS; a mapping letter by letter would leave
  // it unchanged.
  EXPECT_EQ(vantle_env_stem("straße-1"), "STRASSE_1");
  // Upper-casing alone keeps the hyphen, so the underscore comes from vantle_env_stem.
  EXPECT_EQ(base::upper_case_full("neural-api"), "NEURAL-API");
}

TEST_F(SocketDirsTest, EnvValueConsultsNonEmptyOverridesFirst) {
  env_.set("HXD_PROBE_VALUE", "from-env");
  EXPECT_EQ(env_value("HXD_PROBE_VALUE", std::nullopt), "from-env");
  EXPECT_EQ(env_value("HXD_PROBE_VALUE", EnvOverrides{}), "from-env");
  // A map that lacks the name does not hide the environment; only an entry for that very name
  // does.
  EXPECT_EQ(env_value("HXD_PROBE_VALUE", EnvOverrides{{"OTHER", "x"}}), "from-env");
  // An entry with an empty value still counts: the result is an empty string, neither from-env nor
  // none.
  EXPECT_EQ(env_value("HXD_PROBE_VALUE", EnvOverrides{{"HXD_PROBE_VALUE", ""}}), "");
  env_.unset("HXD_PROBE_VALUE");
  EXPECT_FALSE(env_value("HXD_PROBE_VALUE", std::nullopt));
}

TEST_F(SocketDirsTest, EnvEndpointTakesTheFirstUsableVariable) {
  const std::string existing = dir_.file("ferrox.sock");
  const std::string other = dir_.file("other.sock");
  touch(existing);
  touch(other);
  const std::string missing = dir_.file("missing.sock");
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Vars vars;
    std::optional<types::TransportEndpoint> expected;
  };
  // A value that cannot be used passes the turn to the next variable. A plain path in the SOCKET
  // variables must exist, while FERROX_ENDPOINT accepts a missing one, and an abstract name has no
  // file to test. FERROX_TCP takes only TCP forms, so /run/x.sock there is skipped even though it
  // would be a fine Unix path elsewhere.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"tcp host and port",
       {{"FERROX_TCP", "127.0.0.1:9000"}},
       types::TcpSocket{"127.0.0.1", 9000}},
      {"tcp url", {{"FERROX_TCP", "tcp://gate:7"}}, types::TcpSocket{"gate", 7}},
      {"tcp as a path is no tcp endpoint", {{"FERROX_TCP", "/run/x.sock"}}, std::nullopt},
      {"a bare port is no endpoint here", {{"FERROX_TCP", "9000"}}, std::nullopt},
      {"tcp wins over the others",
       {{"FERROX_TCP", "127.0.0.1:9000"}, {"FERROX_SOCKET", existing}},
       types::TcpSocket{"127.0.0.1", 9000}},
      {"an unusable tcp value lets the others speak",
       {{"FERROX_TCP", "/run/x.sock"}, {"FERROX_SOCKET", existing}},
       types::UnixSocket{existing}},
      {"endpoint untested", {{"FERROX_ENDPOINT", missing}}, types::UnixSocket{missing}},
      {"endpoint of any kind",
       {{"FERROX_ENDPOINT", "http://h:80/jsonrpc"}},
       types::HttpJsonRpc{"h", 80}},
      {"unparsable endpoint skipped",
       {{"FERROX_ENDPOINT", "nonsense"}, {"FERROX_SOCKET", existing}},
       types::UnixSocket{existing}},
      {"missing socket path skipped",
       {{"FERROX_SOCKET", missing}, {"FERROX_SOCKET_PATH", existing}},
       types::UnixSocket{existing}},
      {"first existing socket wins",
       {{"FERROX_SOCKET", existing}, {"HALVEX_FERROX_SOCKET", other}},
       types::UnixSocket{existing}},
      {"abstract untested",
       {{"HALVEX_FERROX_SOCKET", "@ferrox-main"}},
       types::AbstractSocket{"ferrox-main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope scope;
    // Clearing all five for each row keeps the caller's environment and earlier rows from
    // supplying an answer.
    for (const char* name : {"FERROX_TCP", "FERROX_ENDPOINT", "FERROX_SOCKET", "FERROX_SOCKET_PATH",
                             "HALVEX_FERROX_SOCKET"}) {
      scope.unset(name);
    }
    for (const auto& [name, value] : c.vars) scope.set(name, value);
    EXPECT_EQ(env_endpoint("ferrox", std::nullopt), c.expected);
  }
}

TEST_F(SocketDirsTest, EnvEndpointOverridesHideTheEnvironment) {
  const std::string existing = dir_.file("ferrox.sock");
  touch(existing);
  env_.set("NEURAL_API_SOCKET", existing);
  EXPECT_EQ(env_endpoint("neural-api", std::nullopt),
            types::TransportEndpoint(types::UnixSocket{existing}));
  // The override is used, fails the existence test, and the environment's value is not read.
  const EnvOverrides overrides{{"NEURAL_API_SOCKET", dir_.file("missing.sock")}};
  EXPECT_FALSE(env_endpoint("neural-api", overrides));
  // An empty map acts like no overrides at all, so the environment is read again.
  EXPECT_EQ(env_endpoint("neural-api", EnvOverrides{}),
            types::TransportEndpoint(types::UnixSocket{existing}));
}

// Completes once `done` holds, polling; gives up after ten seconds.
asio::awaitable<bool> wait_for(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 10000 rounds of 1 ms make up the ten seconds; the time spent between waits comes on top.
  for (int i = 0; i < 10000 && !done(); ++i) {
    timer.expires_after(1ms);
    // Suspending here lets other work on the same io_context go on, such as the server whose
    // progress is awaited.
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Asked once more, so a condition that came true during the last wait still counts.
  co_return done();
}

class AbstractProbeTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  LogCapture logs_{kProbesTarget};
  // Abstract names share one space across the network namespace, with no directory to separate
  // tests, so a unique family keeps parallel runs from meeting.
  std::string family_ = testing::unique_abstract_name();
};

TEST_F(AbstractProbeTest, AListenerIsFoundAndSeesAConnectionWithoutData) {
  // The name is spelled out by hand and not built with abstract_socket_name, so a change to the
  // format would show up here.
  const std::string name = "halvex_ferrox_" + family_;
  // The optional is filled only once the stream has ended, which tells a handler still reading
  // from one that read no bytes.
  auto received = std::make_shared<std::optional<std::string>>();
  auto server = testing::ProbeServer::abstract(
      io_, name, [received](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        std::string bytes;
        std::array<char, 64> buffer{};
        for (;;) {
          auto got = co_await stream.read_some(asio::buffer(buffer));
          // A read error and the end of the stream both finish the loop; the latter comes once the
          // probe closes its connection.
          if (!got || *got == 0) break;
          bytes.append(buffer.data(), *got);
        }
        *received = bytes;
      });

  EXPECT_EQ(testing::run(io_, probe_abstract_socket(family_, "ferrox")), name);
  EXPECT_TRUE(logs_.has(spdlog::level::debug, "Abstract socket available for ferrox: @" + name));
  // The probe can return before the server has read to the end, so the context is run again until
  // the handler has stored its bytes.
  ASSERT_TRUE(testing::run(io_, wait_for([&] { return received->has_value(); })));
  EXPECT_EQ(**received, "");
  EXPECT_EQ(server->accepted(), 1u);
}

TEST_F(AbstractProbeTest, NoListenerAnswersNone) {
  // Nobody binds a name with this family, so the connection is refused. That is an ordinary
  // outcome, hence trace level and no error for the caller.
  EXPECT_FALSE(testing::run(io_, probe_abstract_socket(family_, "ferrox")));
  EXPECT_TRUE(
      logs_.has(spdlog::level::trace, "Abstract socket not available for ferrox: @halvex_ferrox_" +
                                          family_ + " - Connection refused"));
}

TEST_F(AbstractProbeTest, NamesUpTo107BytesAreProbed) {
  // "halvex_" + vantle + "_" + family is exactly 107 bytes.
  const std::string vantle(107 - 8 - family_.size(), 'v');
  // The fixed parts take 8 bytes, seven for halvex_ and one for the second underscore. With a
  // family of 10 bytes the vantle gets 89, and 7 + 89 + 1 + 10 is 107.
  const std::string name = abstract_socket_name(family_, vantle);
  // On Linux sun_path holds 108 bytes and an abstract name spends the first on a NUL, which leaves
  // 107.
  ASSERT_EQ(name.size(), 107u);
  // The server hangs up without reading, which is enough: a connection that opens already counts
  // as a find.
  auto server = testing::ProbeServer::abstract(io_, name, testing::close_at_once());
  EXPECT_EQ(testing::run(io_, probe_abstract_socket(family_, vantle)), name);

  // One more byte makes 108. The address cannot be built, so the probe answers none before any
  // connection is tried.
  EXPECT_FALSE(testing::run(io_, probe_abstract_socket(family_, vantle + "v")));
  EXPECT_TRUE(logs_.has(spdlog::level::trace,
                        "Failed to create abstract socket addr: abstract socket name must be "
                        "shorter than SUN_LEN"));
}

TEST_F(AbstractProbeTest, AStandInVantleInTheAbstractNamespaceIsFound) {
  auto ferrox = test_support::built_executable("verovorIre/ferrox");
  ASSERT_TRUE(ferrox) << ferrox.error().message;
  const std::string name = abstract_socket_name(family_, "ferrox");
  test_support::SpawnOptions options;
  // Only the command line is to decide the child's socket and family, so variables it might
  // inherit are listed without a value.
  for (const char* variable : {"FERROX_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID",
                               "HALVEX_FAMILY_ID", "STANDIN_SCRIPT"}) {
    options.env.emplace_back(variable, std::nullopt);
  }
  auto child = test_support::ChildProcess::spawn(
      {ferrox->string(), "server", "--socket", "@" + name, "--family-id", family_}, options);
  ASSERT_TRUE(child) << child.error().message;
  // A new process needs time to bind its socket, and a probe sent too early would be refused; the
  // wait is limited to 20 seconds.
  ASSERT_TRUE(
      test_support::wait_for_unix_socket("@" + name, test_support::deadline_in(20s), &*child));
  EXPECT_EQ(testing::run(io_, probe_abstract_socket(family_, "ferrox")), name);
}

}  // namespace
}  // namespace halvex::core::socket_discovery
