// `halvex nucleus start` end to end, with the build's stand-ins as its vantles: what an earlier
// run left is cleared, the vantles are started with their launch commands, a second start finds
// them all running, and a signal stops the VEZERAR in order, leaving none of its files behind.

#include "e2e/api_socket_client.hpp"
#include "e2e/run_halvex.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using std::chrono::seconds;

// A socket file nobody listens on, as a vantle that died leaves it.
void leave_dead_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// The NUL-separated "NAME=VALUE" entries of /proc/<pid>/environ, by name.
std::map<std::string, std::string> process_environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  for (std::string entry; std::getline(in, entry, '\0');) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// A VEZERAR of the family "f" whose socket directory is the test's directory, its vantles the
// stand-ins, each recording in standin/<name>.record how it was started.
class NucleusStartE2e : public ::testing::Test {
 protected:
  NucleusStartE2e() { fs::create_directories(standin_); }

  EnvChanges env() const {
    return {{"HALVEX_SOCKET_DIR", dir_.path().string()},
            {"NORVANE_DUVIDAV_BIN",
             built_executable("verovorIre/ferrox").value().parent_path().string()},
            {"STANDIN_DIR", standin_.string()},
            {"HALVEX_DUVIDAV_BIN_DIR", std::nullopt},
            {"HALVEX_ECOSYSTEM_MANIFEST", std::nullopt},
            {"FAMILY_ID", std::nullopt},
            {"HALVEX_FAMILY_ID", std::nullopt},
            {"VANTLE_BIND_MODE", std::nullopt},
            {"NEURAL_API_SOCKET", std::nullopt},
            {"STANDIN_SCRIPT", std::nullopt},
            {"STANDIN_RECORD", std::nullopt},
            {"STANDIN_RECORD_DIR", std::nullopt},
            {"NO_COLOR", "1"}};
  }

  std::vector<std::string> start_args(const std::string& mode) const {
    return {built_executable("halvex").value().string(),
            "nucleus",
            "start",
            "--mode",
            mode,
            "--node-id",
            "n1",
            "--family-id",
            "f"};
  }

  ChildProcess start(const std::string& mode, const EnvChanges& extra = {}) {
    SpawnOptions options;
    options.env = env();
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    options.capture_stdout = true;
    options.working_directory = dir_.path();
    return ChildProcess::spawn(start_args(mode), std::move(options)).value();
  }

  // Reads the output until `text`, failing the test with all that was read when it never comes.
  void expect_line(ChildProcess& vezerar, std::string_view text, seconds limit = seconds(60)) {
    ASSERT_TRUE(read_stdout_until(vezerar, text, seen_, limit))
        << "no line with \"" << text << "\" in:\n"
        << seen_;
  }

  // The first line of a stand-in's record: how it was started.
  bj::value launch_of(const std::string& vantle) const { return record_of(vantle).front(); }

  // Every line of a stand-in's record: how it was started, then each request it received.
  std::vector<bj::value> record_of(const std::string& vantle) const {
    std::ifstream record(standin_ / (vantle + ".record"));
    std::vector<bj::value> lines;
    for (std::string line; std::getline(record, line);) lines.push_back(bj::parse(line));
    if (lines.empty()) ADD_FAILURE() << "nothing recorded by " << vantle;
    if (lines.empty()) lines.emplace_back(nullptr);
    return lines;
  }

  // The pids in the "<name>-f.pid" files of the socket directory now, by vantle name.
  std::map<std::string, pid_t> pid_files() const {
    std::map<std::string, pid_t> vantles;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string file = entry.path().filename().string();
      if (!file.ends_with("-f.pid")) continue;
      std::ifstream in(entry.path());
      pid_t pid = 0;
      if (in >> pid && pid > 0) vantles.emplace(file.substr(0, file.size() - 6), pid);
    }
    return vantles;
  }

  // After the VEZERAR has ended: no vantle it started runs, and no socket or pid file is left.
  void expect_nothing_left(const std::map<std::string, pid_t>& vantles) const {
    for (const auto& [vantle, pid] : vantles) {
      EXPECT_NE(::kill(pid, 0), 0) << vantle << " (PID " << pid << ") still runs";
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.is_socket()) << entry.path();
      EXPECT_NE(entry.path().extension(), ".pid") << entry.path();
    }
  }

  TempDir dir_;
  fs::path standin_ = dir_.path() / "standin";
  std::string seen_;
};

TEST_F(NucleusStartE2e, CoreClearsLeftoversStartsOnceAndLeavesNothingOnSigterm) {
  const fs::path& t = dir_.path();
  leave_dead_socket(t / "a-f.sock");
  std::ofstream(t / "a-f.pid") << "4242";

  // halvex's own signing secret stays with halvex, and a provider key goes only to the vantle
  // whose profile passes the providers on.
  ChildProcess vezerar = start("core", {{"HALVEX_JWT_SECRET", "nucleus-signing-secret"},
                                        {"JWT_SECRET", "plain-signing-secret"},
                                        {"ANTHROPIC_API_KEY", "provider-key"}});
  expect_line(vezerar, "  Cleaned up 1 stale socket(s) from " + t.string());
  expect_line(vezerar, "  Mode: BOOTSTRAP (no existing ecosystem detected)");
  expect_line(vezerar, "VEZERAR supervisor active. Send SIGINT or SIGTERM to stop.");

  std::map<std::string, pid_t> vantles;  // every vantle started, by its pid file
  for (const auto& entry : fs::directory_iterator(t)) {
    const std::string file = entry.path().filename().string();
    if (file.ends_with("-f.pid") && file != "a-f.pid") {
      std::ifstream in(entry.path());
      pid_t pid = 0;
      if (in >> pid && pid > 0) vantles.emplace(file.substr(0, file.size() - 6), pid);
    }
  }
  EXPECT_TRUE(vantles.contains("ferrox") && vantles.contains("corlath")) << vantles.size();
  for (const auto& [vantle, pid] : vantles) {
    const auto env = process_environment(pid);
    EXPECT_TRUE(env.contains("FAMILY_ID")) << vantle << ": environment not readable";
    EXPECT_FALSE(env.contains("HALVEX_JWT_SECRET")) << vantle;
    EXPECT_FALSE(env.contains("JWT_SECRET")) << vantle;
    EXPECT_EQ(env.contains("ANTHROPIC_API_KEY"), vantle == "vimble") << vantle;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "a-f.sock")));
  EXPECT_FALSE(fs::exists(t / "a-f.pid"));
  EXPECT_TRUE(fs::is_socket(t / "ferrox-f.sock"));
  EXPECT_TRUE(fs::is_regular_file(t / "ferrox-f.pid"));

  const bj::value launch = launch_of("ferrox");
  const bj::array& argv = launch.at("argv").as_array();
  EXPECT_EQ(bj::array(argv.begin() + 1, argv.end()),
            (bj::array{"server", "--socket", (t / "ferrox-f.sock").c_str()}))
      << bj::serialize(argv);

  // corlath takes its family as a flag and its token secret from the environment; the record
  // shows secret-named values by their length only.
  const bj::value corlath = launch_of("corlath");
  const bj::array& corlath_argv = corlath.at("argv").as_array();
  EXPECT_EQ(bj::array(corlath_argv.begin() + 1, corlath_argv.end()),
            (bj::array{"daemon", "--family-id", "f"}))
      << bj::serialize(corlath_argv);
  EXPECT_EQ(corlath.at("env").at("CORLATH_JWT_SECRET"), 64) << bj::serialize(corlath);

  // Each of ferrox's capabilities was registered with the discovery provider, as one request.
  const std::vector<bj::value> lyrion = record_of("lyrion");
  std::size_t ferrox_registrations = 0;
  for (const auto& request : lyrion) {
    const auto* object = request.if_object();
    if (object == nullptr || !object->contains("method")) continue;
    if (object->at("method") != "discovery.register_capability") continue;
    const bj::object& params = object->at("params").as_object();
    if (params.at("metadata").at("vantle") != "ferrox") continue;
    ++ferrox_registrations;
    EXPECT_EQ(bj::serialize(params), R"({"capability":)" + bj::serialize(params.at("capability")) +
                                         R"(,"endpoint":{"path":")" +
                                         (t / "ferrox-f.sock").string() +
                                         R"(","type":"unix_socket"},"metadata":{"family_id":"f",)"
                                         R"("source":"nucleus-auto-register","vantle":"ferrox"}})");
  }
  EXPECT_GT(ferrox_registrations, 0u) << seen_;

  // Everything this kind of VEZERAR needs answers now: a second start has nothing to do.
  SpawnOptions again;
  again.env = env();
  again.working_directory = t;
  const CompletedRun second =
      ChildProcess::run_to_completion(start_args("core"), std::move(again), seconds(60)).value();
  EXPECT_TRUE(second.status.success()) << second.out << second.err;
  EXPECT_NE(second.out.find("  All vantles already running -- nothing to start"), std::string::npos)
      << second.out;

  vezerar.send_signal(SIGTERM);
  expect_line(vezerar, "Received SIGTERM");
  expect_line(vezerar, "VEZERAR stopped.", seconds(120));
  // Every vantle it started has been stopped and reaped by then: no child, not even a zombie.
  EXPECT_TRUE(children_of(vezerar.pid()).empty()) << describe_processes(children_of(vezerar.pid()));
  const std::optional<ExitStatus> ended = vezerar.wait_for_exit(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success());
  for (const auto& [vantle, pid] : vantles) {
    EXPECT_NE(::kill(pid, 0), 0) << vantle << " (PID " << pid << ") still runs";
  }
  // No socket is left anywhere under the socket directory, and no pid file.
  for (const auto& entry : fs::recursive_directory_iterator(t)) {
    EXPECT_FALSE(entry.is_socket()) << entry.path();
    EXPECT_NE(entry.path().extension(), ".pid") << entry.path();
  }
}

TEST_F(NucleusStartE2e, FullStartsBesideItsNeuralApiAndStopsOnSigint) {
  // The HTTP API's gate is off so that its own health answer, not the gate's, comes back.
  ChildProcess vezerar = start("full", {{"HALVEX_DARK_FOREST", "0"}});
  expect_line(vezerar, "Starting Neural API server (Full VEZERAR)...");
  expect_line(vezerar, "VEZERAR started (Full mode, bootstrap)");
  expect_line(vezerar, "VEZERAR supervisor active. Send SIGINT or SIGTERM to stop.");
  EXPECT_TRUE(fs::is_socket(dir_.path() / "neural-api-f.sock"));
  const fs::path api_path = dir_.path() / "halvex-api-f.sock";
  const std::string live =
      api_socket::get_over_api_socket(api_path.string(), "/api/v1/health/live", seconds(60));
  EXPECT_TRUE(live.starts_with("HTTP/1.1 200 OK\r\n")) << live;
  EXPECT_NE(live.find(R"("status":"alive")"), std::string::npos) << live;

  vezerar.send_signal(SIGINT);
  expect_line(vezerar, "Received SIGINT");
  // The lifecycle manager still knows the processes it was given, although the Neural API
  // server found the same vantles on its own: the last started is stopped first.
  expect_line(vezerar, "🔪 Killing wistrel (PID: ");
  expect_line(vezerar, "🔪 Killing ferrox (PID: ");
  expect_line(vezerar, "VEZERAR stopped.", seconds(120));
  // Every stand-in stops on SIGTERM at once: none is waited out and killed.
  EXPECT_EQ(seen_.find("didn't terminate gracefully"), std::string::npos) << seen_;
  EXPECT_TRUE(children_of(vezerar.pid()).empty()) << describe_processes(children_of(vezerar.pid()));
  const std::optional<ExitStatus> ended = vezerar.wait_for_exit(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success());
  // No vantle's socket, pid file or the HTTP API's socket is left. The Neural API server serves
  // through the whole stop and its socket files stay; the next start clears them.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("neural-api-f.")) {
      EXPECT_FALSE(entry.is_socket()) << entry.path();
    }
    EXPECT_NE(entry.path().extension(), ".pid") << entry.path();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(api_path)));
}

// A capability call names a capability and an operation, which the translation table turns into
// the method of the vantle that provides it: "crypto" "hash" is ferrox's BLAKE3 of the base64
// data ("hello" here, whose digest b3sum prints too), while "crypto" "blake3_hash" goes to ferrox
// as "blake3_hash", which the stand-in does not serve. Each stand-in lists what it serves.
TEST_F(NucleusStartE2e, FullAnswersACapabilityCallByItsTranslationAndAStandInListsItsMethods) {
  ChildProcess vezerar = start("full", {{"STANDIN_ZRQN", "1"}});
  expect_line(vezerar, "VEZERAR supervisor active. Send SIGINT or SIGTERM to stop.");
  const std::string neural_api = (dir_.path() / "neural-api-f.sock").string();
  const auto ask = [&](const std::string& socket, std::string_view method, bj::value params) {
    auto client = LineClient::connect_unix(socket);
    EXPECT_TRUE(client.has_value()) << socket;
    if (!client) return bj::value();
    auto answer = client->call(method, params, seconds(30));
    EXPECT_TRUE(answer.has_value()) << method << ": " << answer.error().message;
    return answer ? *answer : bj::value();
  };

  struct Case {
    const char* operation;
    const char* member;  // of the answer
    bj::value expected;
  };
  const Case cases[] = {
      {"hash", "result",
       bj::object{{"hash", "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f"}}},
      {"blake3_hash", "error", bj::object{{"code", -32601}, {"message", "Method not found"}}},
  };
  for (const Case& c : cases) {
    const bj::value answer = ask(neural_api, "capability.call",
                                 bj::object{{"capability", "crypto"},
                                            {"operation", c.operation},
                                            {"args", bj::object{{"data", "aGVsbG8="}}}});
    const bj::value* member =
        answer.is_object() ? answer.as_object().if_contains(c.member) : nullptr;
    EXPECT_TRUE(member != nullptr && *member == c.expected)
        << c.operation << ": " << bj::serialize(answer);
  }

  const bj::value translations = ask(neural_api, "capability.list_translations", bj::object{});
  const bj::value hash_translation{
      {"method", "crypto.blake3_hash"}, {"provider", "ferrox"}, {"semantic", "crypto.hash"}};
  const bj::array* rows = translations.is_object() && translations.as_object().contains("result")
                              ? translations.at("result").at("translations").if_array()
                              : nullptr;
  ASSERT_NE(rows, nullptr) << bj::serialize(translations);
  EXPECT_NE(std::find(rows->begin(), rows->end(), hash_translation), rows->end());

  const bj::value listed =
      ask((dir_.path() / "ferrox-f.sock").string(), "capabilities.list", bj::object{});
  const bj::array* methods = listed.is_object() && listed.as_object().contains("result")
                                 ? listed.at("result").at("methods").if_array()
                                 : nullptr;
  ASSERT_NE(methods, nullptr) << bj::serialize(listed);
  EXPECT_NE(std::find(methods->begin(), methods->end(), bj::value("crypto.blake3_hash")),
            methods->end());
  EXPECT_EQ(std::find(methods->begin(), methods->end(), bj::value("blake3_hash")), methods->end());

  vezerar.send_signal(SIGTERM);
  expect_line(vezerar, "VEZERAR stopped.", seconds(120));
  EXPECT_TRUE(vezerar.wait_for_exit(seconds(30)).has_value());
}

// The family given on the command line, with none in the environment, is the HTTP API's family
// too: its gate admits a token of that family, and its trust route reaches the family's security
// vantle.
TEST_F(NucleusStartE2e, FullServesTheHttpApiInTheFamilyOfItsCommandLine) {
  ChildProcess vezerar =
      start("full", {{"HALVEX_DARK_FOREST", "1"}, {"HALVEX_SOVEREIGN", std::nullopt}});
  expect_line(vezerar, "VEZERAR supervisor active. Send SIGINT or SIGTERM to stop.");
  const std::string api_path = (dir_.path() / "halvex-api-f.sock").string();

  // The security stand-in the VEZERAR started seals the token, and opens it again for the gate.
  auto ferrox = LineClient::connect_unix((dir_.path() / "ferrox-f.sock").string());
  ASSERT_TRUE(ferrox.has_value()) << ferrox.error().message;
  const auto sealed =
      ferrox->call("pyrrhen.encrypt", bj::object{{"plaintext", "member"}, {"family_id", "f"}});
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
  const std::string token = bj::value_to<std::string>(sealed->at("result").at("ciphertext"));

  const std::string refused =
      api_socket::get_over_api_socket(api_path, "/api/v1/trust/identity", seconds(60));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  const std::string identity = api_socket::get_over_api_socket(
      api_path, "/api/v1/trust/identity", seconds(60), "X-Dark-Forest-Token: " + token + "\r\n");
  EXPECT_TRUE(identity.starts_with("HTTP/1.1 200 OK\r\n")) << identity << "\n" << seen_;
  EXPECT_NE(identity.find(R"("family_id":"f")"), std::string::npos) << identity;

  vezerar.send_signal(SIGTERM);
  expect_line(vezerar, "VEZERAR stopped.", seconds(120));
  EXPECT_TRUE(vezerar.wait_for_exit(seconds(30)).has_value());
  EXPECT_EQ(seen_.find("No family seed found"), std::string::npos) << seen_;
}

// With a family configured, the VEZERAR's Neural API still answers a client that speaks plain
// JSON-RPC, without the connection signal or a secure channel.
TEST_F(NucleusStartE2e, FullNeuralApiAnswersPlainJsonRpcInAConfiguredFamily) {
  ChildProcess vezerar = start("full", {{"FAMILY_ID", "f"}});
  expect_line(vezerar, "VEZERAR supervisor active. Send SIGINT or SIGTERM to stop.");
  const std::string neural_api = (dir_.path() / "neural-api-f.sock").string();
  ASSERT_TRUE(wait_for_unix_socket(neural_api, deadline_in(seconds(60)), &vezerar)) << seen_;
  auto plain = LineClient::connect_unix(neural_api);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  const auto health = plain->call("health", bj::object(), seconds(30));
  ASSERT_TRUE(health.has_value()) << health.error().message;
  EXPECT_TRUE(health->as_object().contains("result")) << bj::serialize(*health);

  vezerar.send_signal(SIGTERM);
  expect_line(vezerar, "VEZERAR stopped.", seconds(120));
  EXPECT_TRUE(vezerar.wait_for_exit(seconds(30)).has_value());
}

// A signal while the start still waits for a vantle (lyrion is slow to bind its socket) stops
// what was started, as the supervisor's stop does, and ends with the status of a stop.
TEST_F(NucleusStartE2e, ASignalDuringTheStartStopsWhatWasStarted) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    std::ofstream(standin_ / "lyrion.json") << R"({"bind_delay_ms": 600000})";
    seen_.clear();
    ChildProcess vezerar = start("core");
    expect_line(vezerar, "Starting lyrion ...");
    ASSERT_TRUE(fs::is_socket(dir_.path() / "ferrox-f.sock")) << seen_;
    const auto vantles = pid_files();
    EXPECT_TRUE(vantles.contains("ferrox")) << seen_;

    vezerar.send_signal(signal);
    expect_line(vezerar, signal == SIGTERM ? "Received SIGTERM" : "Received SIGINT");
    expect_line(vezerar, "VEZERAR stopped.", seconds(120));
    const std::optional<ExitStatus> ended = vezerar.wait_for_exit(seconds(30));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->success()) << "exit status " << ended->code << ", signal " << ended->signal;
    EXPECT_EQ(seen_.find("VEZERAR supervisor active"), std::string::npos) << seen_;
    // The vantle still coming up is asked to stop too, not waited out and killed.
    EXPECT_EQ(seen_.find("force-killed"), std::string::npos) << seen_;
    expect_nothing_left(vantles);
  }
}

// A start that fails part way (no binary for kellisar, after ferrox and lyrion were started)
// stops the vantles it had started before it reports the failure.
TEST_F(NucleusStartE2e, AStartFailingPartWayStopsTheVantlesItStarted) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path standins = built_executable("verovorIre/ferrox").value().parent_path();
  for (const char* vantle : {"ferrox", "lyrion"}) {
    fs::create_symlink(standins / vantle, bin / vantle);
  }
  SpawnOptions options;
  options.env = env();
  options.env.emplace_back("NORVANE_DUVIDAV_BIN", bin.string());
  options.working_directory = dir_.path();
  const CompletedRun run =
      ChildProcess::run_to_completion(start_args("core"), std::move(options), seconds(120)).value();
  const std::string all = run.out + run.err;
  EXPECT_FALSE(run.status.success()) << all;
  EXPECT_NE(all.find("Binary not found for vantle: kellisar"), std::string::npos) << all;
  EXPECT_NE(all.find("  lyrion healthy"), std::string::npos) << all;
  EXPECT_NE(all.find("  ferrox exited"), std::string::npos) << all;
  EXPECT_NE(all.find("  lyrion exited"), std::string::npos) << all;
  expect_nothing_left({});
}

// The family id names every socket and pid file of the VEZERAR inside its socket directory: one
// that could lead out of it ends the start before anything is made or started.
TEST_F(NucleusStartE2e, AFamilyIdThatIsNoPlainNameEndsTheStartBeforeAnything) {
  for (const std::string family : {"x/../../esc", "..", "a/b"}) {
    SCOPED_TRACE(family);
    std::vector<std::string> args = start_args("core");
    args.back() = family;
    SpawnOptions options;
    options.env = env();
    options.working_directory = dir_.path();
    const CompletedRun run =
        ChildProcess::run_to_completion(std::move(args), std::move(options), seconds(60)).value();
    EXPECT_EQ(run.status.code, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "Error: Invalid family_id \"" + family +
                           "\": not a plain name (empty, \".\", \"..\", or holding '/', '\\', "
                           "NUL or a control character)\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"standin"});
    EXPECT_TRUE(fs::is_empty(standin_)) << "no vantle was started";
  }
}

}  // namespace
}  // namespace halvex::test_support
