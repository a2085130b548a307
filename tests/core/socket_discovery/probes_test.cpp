/*
 * Runs each socket discovery probe against real sockets, files and environment variables. The
 * fixture gives every test its own temporary directory, with a runtime and a fallback part, and
 * one io_context that drives both the probes and the listeners they connect to. A typical test
 * puts live sockets, dead sockets or description files in place, runs a probe to its end and
 * checks the result. Captured log lines show which route the probe took, which the result alone
 * does not always tell.
 */
#include "core/socket_discovery/internal/probes.hpp"

#include "core/socket_discovery/probe_server.hpp"
#include "core/socket_discovery/socket_dirs.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::socket_discovery {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = DiscoverySource::Kind;
using test_env::EnvScope;
using test_logs::LogCapture;

// Replaces any earlier content, so a test can rewrite the same file. The temporary stream is
// destroyed at the end of the statement, which flushes the text before a probe reads it.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Doubled braces are literal braces to fmt, and only the two single pairs are filled in. The
// values are inserted without JSON escaping, so they must not hold quotes or backslashes.
std::string manifest(std::string_view vantle, std::string_view socket) {
  return fmt::format(R"({{"vantle":"{}","socket":"{}","capabilities":["crypto","security"]}})",
                     vantle, socket);
}

// Shared setting of the probe tests. Listeners made by listen() belong to the test body and use
// io_, which lives in the fixture and so outlasts them.
class ProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables are cleared so that a value set on the developer's machine cannot lead a
    // probe to a real socket or change which hint wins.
    for (const char* name : {"XDG_RUNTIME_DIR", "HALVEX_SOCKET_DIR", "FERROX_SOCKET",
                             "FERROX_SOCKET_PATH", "HALVEX_FERROX_SOCKET", "FERROX_ALPHA_SOCKET"}) {
      env_.unset(name);
    }
    fs::create_directories(runtime_ / "vellix");
    fs::create_directories(fallback_);
  }

  // A live listener that accepts and stays silent.
  std::unique_ptr<testing::ProbeServer> listen(const fs::path& path) {
    fs::create_directories(path.parent_path());
    return testing::ProbeServer::unix_path(io_, path.string(), testing::stay_silent());
  }

  // Drives the io_context until the probe's coroutine has a result. Listeners make progress on the
  // same context, so outside such a run nothing is accepted.
  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run(io_, std::move(task));
  }

  asio::io_context io_;
  EnvScope env_;
  // Declared before the three paths below, which are built from it. Members are initialised in
  // declaration order, so this order must stay, as must runtime_ before sockets_.
  test_support::TempDir dir_;
  fs::path runtime_ = dir_.path() / "run";
  fs::path sockets_ = runtime_ / "vellix";
  fs::path fallback_ = dir_.path() / "tmp";
  LogCapture logs_{"halvex_core::socket_discovery::engine_probes"};
};

// Covers the three states of a path: missing, listening, and a socket file nobody listens on. The
// log must stay empty for the first, so that check comes before the others write anything.
TEST_F(ProbesTest, UnixSocketProbe) {
  const fs::path live = sockets_ / "live.sock";
  const fs::path dead = sockets_ / "dead.sock";
  auto server = listen(live);
  testing::make_dead_socket(dead.string());

  EXPECT_FALSE(run(probe_unix_socket(sockets_ / "missing.sock")));
  EXPECT_TRUE(logs_.lines().empty()) << "a missing path costs no connect and no line";

  EXPECT_TRUE(run(probe_unix_socket(live)));
  // The probe may end before the listener's own accept has run: let it.
  io_.restart();
  // Up to 100 turns of at most 10 ms bound the wait to about a second, and it ends as soon as the
  // connection is counted. Without these turns the count could still be 0, since a Unix connect
  // succeeds once the connection is queued.
  for (int turn = 0; turn < 100 && server->accepted() == 0; ++turn) io_.run_one_for(10ms);
  EXPECT_EQ(server->accepted(), 1u);

  EXPECT_FALSE(run(probe_unix_socket(dead)));
  EXPECT_TRUE(logs_.has(spdlog::level::trace, "Unix socket exists but connection failed: " +
                                                  dead.string() + " - Connection refused"));
}

TEST_F(ProbesTest, TcpProbe) {
  auto server = testing::ProbeServer::tcp(io_, testing::stay_silent());
  EXPECT_TRUE(run(probe_tcp(types::TcpSocket{"127.0.0.1", server->port()})));
  EXPECT_TRUE(logs_.has(spdlog::level::trace,
                        fmt::format("TCP connection verified: 127.0.0.1:{}", server->port())));

  // A port that is bound but not listening refuses connections, and stays ours meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so bind picks a free one and getsockname reads it back. The
  // descriptor stays open until the probe has run, which keeps another process from taking the
  // port and listening on it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const auto refused_port = ntohs(address.sin_port);
  EXPECT_FALSE(run(probe_tcp(types::TcpSocket{"127.0.0.1", refused_port})));
  ::close(fd);
  EXPECT_TRUE(logs_.has(
      spdlog::level::trace,
      fmt::format("TCP connection failed: 127.0.0.1:{} - Connection refused", refused_port)));

  logs_.clear();
  // The .invalid domain is reserved and never resolves, but a resolver may answer quickly or let
  // the probe time out. Either line is accepted, and the sum of 1 demands exactly one of them.
  EXPECT_FALSE(run(probe_tcp(types::TcpSocket{"nonexistent.invalid", 1})));
  EXPECT_EQ(
      logs_.count(spdlog::level::trace, "TCP connection failed: nonexistent.invalid:1 - ") +
          logs_.count(spdlog::level::trace, "TCP connection timed out: nonexistent.invalid:1"),
      1u);
}

// The variables are added step by step and stay set, so each later lookup also tests precedence.
// Unset, empty and missing-path values all count as no hint.
TEST_F(ProbesTest, EnvHintsNeedAnExistingPath) {
  EXPECT_FALSE(probe_env_hints("ferrox"));
  env_.set("FERROX_SOCKET", "");
  EXPECT_FALSE(probe_env_hints("ferrox"));
  env_.set("FERROX_SOCKET", (dir_.path() / "missing.sock").string());
  EXPECT_FALSE(probe_env_hints("ferrox"));

  // A directory will do: existence alone is tested.
  env_.set("HALVEX_FERROX_SOCKET", fallback_.string());
  // FERROX_SOCKET still names a missing path here, so the result also shows that a useless first
  // hint does not stop the search from reaching the next variable.
  auto found = probe_env_hints("ferrox");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::environment("HALVEX_FERROX_SOCKET"));

  // Both variables now name existing directories, and FERROX_SOCKET wins over
  // HALVEX_FERROX_SOCKET.
  env_.set("FERROX_SOCKET", runtime_.string());
  found = probe_env_hints("ferrox");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::environment("FERROX_SOCKET"));
  EXPECT_EQ(found->endpoint, types::TransportEndpoint(types::UnixSocket{runtime_.string()}));
  EXPECT_EQ(found->socket_path, runtime_);
  EXPECT_EQ(found->name, base::SharedText("ferrox"));
  EXPECT_TRUE(logs_.has(spdlog::level::debug, "Discovered ferrox via env hint: FERROX_SOCKET"));

  // The vantle name is put in upper case and its hyphen becomes an underscore: ferrox-alpha is
  // looked up as FERROX_ALPHA_SOCKET. Since FERROX_SOCKET holds the same path, only the source
  // tells which one was read.
  env_.set("FERROX_ALPHA_SOCKET", runtime_.string());
  found = probe_env_hints("ferrox-alpha");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::environment("FERROX_ALPHA_SOCKET"));
}

// The runtime-directory and fallback-directory probes walk the same steps in their own place.
TEST_F(ProbesTest, DirectoryProbesTryCapabilitySocketsThenFamilyThenLegacyFiles) {
  struct Place {
    const char* name;
    fs::path base;
    Kind source;
    const char* tag;
  };
  const Place places[] = {{"xdg", sockets_, Kind::XdgRuntime, "XDG"},
                          {"tmp", fallback_, Kind::FallbackDir, "tmp"}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    // Hides which of the two probes is called, so the steps below are written once. Both take the
    // same family id, f1, which is the suffix in ferrox-f1.sock.
    const auto probe = [&](std::string vantle) {
      if (place.source == Kind::XdgRuntime) {
        return run(probe_xdg_runtime(std::move(vantle), "f1", place.base));
      }
      return run(probe_fallback_dir(std::move(vantle), "f1", place.base));
    };
    // Returns nothing because ASSERT_TRUE needs a void function. A failed assertion leaves only
    // this lambda, and the test goes on with the next step.
    const auto expect_found = [&](const std::optional<DiscoveryResult>& found, const fs::path& path,
                                  std::string_view vantle) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->source, DiscoverySource::of(place.source));
      EXPECT_EQ(found->socket_path, path);
      EXPECT_EQ(found->endpoint, types::TransportEndpoint(types::UnixSocket{path.string()}));
      EXPECT_EQ(found->name, base::SharedText(vantle));
      EXPECT_TRUE(found->capabilities.empty());
    };
    logs_.clear();
    EXPECT_FALSE(probe("ferrox"));

    // Stale family-scoped file: reported, since it is only tested for existence.
    testing::make_dead_socket((place.base / "ferrox-f1.sock").string());
    expect_found(probe("ferrox"), place.base / "ferrox-f1.sock", "ferrox");
    const bool xdg = place.source == Kind::XdgRuntime;
    EXPECT_TRUE(logs_.has(spdlog::level::debug, xdg ? "Discovered ferrox via XDG runtime"
                                                    : "Discovered ferrox via family temp dir"));

    // The second default capability socket answers: it comes before the files.
    auto security = listen(place.base / "security.sock");
    // The stale ferrox-f1.sock is still there and would be reported if files came first. No
    // crypto.sock exists, so the search has to move on to security.sock.
    expect_found(probe("ferrox"), place.base / "security.sock", "ferrox");
    EXPECT_TRUE(logs_.has(
        spdlog::level::debug,
        fmt::format("Discovered ferrox via capability socket security.sock ({})", place.tag)));

    // A vantle outside the table tries its own name as a capability socket, then as a file.
    testing::make_dead_socket((place.base / "foo.sock").string());
    // The same dead file is met twice: as a capability socket it refuses the connection, which
    // leaves the trace line, and as a legacy file its existence is enough. The two log lines
    // together prove both steps ran.
    expect_found(probe("foo"), place.base / "foo.sock", "foo");
    EXPECT_TRUE(logs_.has(spdlog::level::trace, "Unix socket exists but connection failed: " +
                                                    (place.base / "foo.sock").string() +
                                                    " - Connection refused"));
    EXPECT_TRUE(logs_.has(spdlog::level::debug, xdg ? "Discovered foo via XDG runtime (legacy)"
                                                    : "Discovered foo via temp dir (legacy)"));
  }
  EXPECT_FALSE(run(probe_xdg_runtime("ferrox", "f1", std::nullopt)));
}

// A live socket waits in the directory, so only the directory's mode can explain a miss. With mode
// 0777 neither probe may find it.
TEST_F(ProbesTest, AFallbackDirOthersCanWriteToIsNotSearched) {
  auto server = listen(fallback_ / "crypto.sock");
  ::chmod(fallback_.c_str(), 0777);
  EXPECT_FALSE(run(probe_fallback_dir("ferrox", "f1", fallback_)));
  EXPECT_FALSE(run(probe_capability_socket("crypto", std::nullopt, fallback_)));
  // Shows that the directory was turned down before any connection was made, not after one.
  EXPECT_EQ(server->accepted(), 0u);
  ::chmod(fallback_.c_str(), 0700);
  // The counter-check: with mode 0700 the same socket is found, so the earlier misses were due to
  // the permissions.
  EXPECT_TRUE(run(probe_fallback_dir("ferrox", "f1", fallback_)));
}

// The runtime manifest names a dead socket and the fallback manifest a live one. The probe must
// try the first, note the failure and go on, so a valid manifest alone does not end the search.
TEST_F(ProbesTest, ManifestsAreTriedInTheRuntimeThenTheFallbackDirectory) {
  const fs::path dead = sockets_ / "dead.sock";
  const fs::path live = fallback_ / "live.sock";
  testing::make_dead_socket(dead.string());
  auto server = listen(live);
  const fs::path runtime_manifest = runtime_ / "norvane/manifests/ferrox.json";
  const fs::path fallback_manifest = fallback_ / "norvane/manifests/ferrox.json";
  write(runtime_manifest, manifest("ferrox", dead.string()));
  // The file name decides; the vantle named inside is not compared.
  write(fallback_manifest, manifest("someone-else", live.string()));

  auto found = run(probe_manifests("ferrox", runtime_, fallback_));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::Manifest));
  EXPECT_EQ(found->socket_path, live);
  EXPECT_EQ(found->capabilities, (std::vector<std::string>{"crypto", "security"}));
  EXPECT_EQ(found->name, base::SharedText("ferrox"));
  EXPECT_EQ(logs_.count(spdlog::level::trace,
                        "Manifest for ferrox found but socket not connectable: " + dead.string()),
            1u);
  EXPECT_TRUE(logs_.has(spdlog::level::debug,
                        "Discovered ferrox via manifest at " + fallback_manifest.string()));

  // Without a runtime directory only the fallback is read.
  write(runtime_manifest, manifest("ferrox", (sockets_ / "never.sock").string()));
  // The runtime manifest is still on disk and now names a socket that does not exist. Getting the
  // live one again fits a probe that was given no runtime directory to look in.
  found = run(probe_manifests("ferrox", std::nullopt, fallback_));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->socket_path, live);

  logs_.clear();
  // An empty file, one with only white space and one without a socket each give no result. Each
  // must also leave one trace line, hence the count of 3 after the log was cleared.
  for (const char* text : {"", "  \n", R"({"vantle":"ferrox"})"}) {
    write(fallback_manifest, text);
    EXPECT_FALSE(run(probe_manifests("ferrox", std::nullopt, fallback_))) << text;
  }
  EXPECT_EQ(
      logs_.count(spdlog::level::trace, "Invalid manifest at " + fallback_manifest.string() + ": "),
      3u);
  EXPECT_FALSE(run(probe_manifests("ferrox", std::nullopt, dir_.path() / "nothing-here")));
}

// Names are compared without regard to case, so FERROX matches both the Ferrox and the ferrox
// entry. The first of them is dead, and the search goes on to the second.
TEST_F(ProbesTest, TheSocketRegistryEntryThatConnectsWins) {
  const fs::path dead = sockets_ / "dead.sock";
  const fs::path live = sockets_ / "live.sock";
  testing::make_dead_socket(dead.string());
  auto server = listen(live);
  const fs::path registry = sockets_ / "socket-registry.json";
  // The lyrion entry comes first and its socket is live, so a probe that ignored the name would
  // return it. The differing capabilities, old and crypto, show which ferrox entry was used.
  write(registry, fmt::format(R"({{"entries":[
      {{"vantle":"lyrion","socket":"{live}"}},
      {{"vantle":"Ferrox","socket":"{dead}","capabilities":["old"]}},
      {{"vantle":"ferrox","socket":"{live}","capabilities":["crypto"],"pid":1}}]}})",
                              fmt::arg("live", live.string()), fmt::arg("dead", dead.string())));

  auto found = run(probe_socket_registry("FERROX", sockets_));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::RegistryFile));
  EXPECT_EQ(found->socket_path, live);
  EXPECT_EQ(found->capabilities, std::vector<std::string>{"crypto"});
  // The result carries the name as the caller spelled it, not as the registry does.
  EXPECT_EQ(found->name, base::SharedText("FERROX"));
  EXPECT_TRUE(logs_.has(spdlog::level::debug,
                        "Discovered FERROX via socket-registry at " + registry.string()));

  EXPECT_FALSE(run(probe_socket_registry("corlath", sockets_)));
  EXPECT_FALSE(run(probe_socket_registry("ferrox", std::nullopt)));

  // One bad entry hides every other one, silently.
  logs_.clear();
  // The ferrox entry is complete and its socket is live, but the lyrion entry lacks a socket, and
  // that makes the whole registry unusable. Unlike a bad manifest, this leaves no log line.
  write(registry, fmt::format(R"({{"entries":[{{"vantle":"ferrox","socket":"{}"}},
      {{"vantle":"lyrion"}}]}})",
                              live.string()));
  EXPECT_FALSE(run(probe_socket_registry("ferrox", sockets_)));
  EXPECT_TRUE(logs_.lines().empty());
}

// Goes from no socket, to one in the fallback directory, to one in both. The name with ../ at the
// end would lead from the fallback directory to the live runtime socket, so finding nothing there
// shows that the name itself is refused.
TEST_F(ProbesTest, CapabilitySocketsInTheRuntimeThenTheFallbackDirectory) {
  EXPECT_FALSE(run(probe_capability_socket("crypto", sockets_, fallback_)));

  auto in_fallback = listen(fallback_ / "crypto.sock");
  testing::make_dead_socket((sockets_ / "crypto.sock").string());
  // A runtime directory whose socket is dead and no runtime directory at all must both end at the
  // fallback socket.
  for (const auto& socket_dir : {std::optional<fs::path>(sockets_), std::optional<fs::path>()}) {
    auto found = run(probe_capability_socket("crypto", socket_dir, fallback_));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, DiscoverySource::of(Kind::FallbackDir));
    EXPECT_EQ(found->socket_path, fallback_ / "crypto.sock");
    // The lookup was by capability, so no vantle name is known and the field stays empty.
    EXPECT_FALSE(found->name);
  }
  EXPECT_TRUE(logs_.has(spdlog::level::debug, "Discovered capability 'crypto' via tmp socket"));

  // The dead socket's file has to go first, since binding to a path that already exists fails.
  fs::remove(sockets_ / "crypto.sock");
  auto in_runtime = listen(sockets_ / "crypto.sock");
  // The fallback listener is still up, so this result shows that the runtime directory takes
  // precedence.
  auto found = run(probe_capability_socket("crypto", sockets_, fallback_));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::XdgRuntime));
  EXPECT_EQ(found->socket_path, sockets_ / "crypto.sock");
  EXPECT_TRUE(logs_.has(spdlog::level::debug, "Discovered capability 'crypto' via XDG socket"));

  // A name that would leave the directory is not looked for.
  EXPECT_FALSE(run(probe_capability_socket("../run/vellix/crypto", sockets_, fallback_)));
}

// Uses a real child process instead of a listener on io_, so the probe meets a server that runs
// independently of the test's own event loop.
TEST_F(ProbesTest, AStandInVantleIsFoundOnItsCapabilitySocket) {
  auto ferrox = test_support::built_executable("verovorIre/ferrox");
  ASSERT_TRUE(ferrox) << ferrox.error().message;
  const std::string socket = (sockets_ / "security.sock").string();
  test_support::SpawnOptions options;
  // Keeps these variables of the test's environment away from the child, so that the --socket
  // argument decides where it listens.
  for (const char* name : {"FERROX_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID",
                           "HALVEX_FAMILY_ID", "STANDIN_SCRIPT"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  auto child =
      test_support::ChildProcess::spawn({ferrox->string(), "server", "--socket", socket}, options);
  ASSERT_TRUE(child) << child.error().message;
  // The child needs time to start and bind its socket. Probing straight after the spawn could find
  // nothing, so the test waits up to 20 seconds for the socket first.
  ASSERT_TRUE(test_support::wait_for_unix_socket(socket, test_support::deadline_in(20s), &*child));

  auto found = run(probe_xdg_runtime("ferrox", "f1", sockets_));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->socket_path, sockets_ / "security.sock");
  EXPECT_EQ(found->source, DiscoverySource::of(Kind::XdgRuntime));
}

}  // namespace
}  // namespace halvex::core::socket_discovery
