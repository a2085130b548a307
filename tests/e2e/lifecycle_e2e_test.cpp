// The lifecycle manager inside a real `halvex neural-api`: "lifecycle.register" answers with the
// new record and topology version, monitoring promotes a running vantle to active, and a vantle
// registered with its binary but not running is brought back from that binary; a name that would
// put its files outside the socket directory is refused, a new name once the manager holds as
// many vantles as it may takes the place of one that nothing has answered for, but never of one
// being resurrected, whose process ends with the server, as does a respawned process whose
// vantle was registered anew or whose respawn still waits for its socket; a record past its size
// is refused.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The lifecycle manager's bound: as many vantles as it holds.
constexpr std::size_t kBound = 4096;

// Reads the server's output until a line holds `text`; every line read is kept in `seen`.
bool wait_for_line(ChildProcess& server, std::string_view text, std::string& seen) {
  return read_stdout_until(server, text, seen, 120s);
}

TEST(LifecycleE2e, RegisteredVantlesAreWatchedAndBroughtBack) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  const fs::path vantles = dir.path() / "vantles";
  fs::create_directories(run);
  fs::create_directories(vantles);
  fs::create_directories(dir.path() / "graphs");
  SpawnOptions options;
  options.capture_stdout = true;
  options.env = {{"HALVEX_SOCKET_DIR", run.string()},
                 {"XDG_RUNTIME_DIR", dir.path().string()},
                 {"XDG_DATA_HOME", (dir.path() / "data").string()},
                 {"XDG_STATE_HOME", (dir.path() / "state").string()},
                 {"HOME", dir.path().string()},
                 {"NO_COLOR", "1"},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", std::nullopt},
                 {"HALVEX_JWT_SECRET", "not-for-vantles"},
                 {"SPDLOG_LEVEL", "info"}};
  ChildProcess server =
      ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api", "--family-id",
                           "f1", "--graphs-dir", (dir.path() / "graphs").string()},
                          std::move(options))
          .value();
  std::string seen;
  ASSERT_TRUE(wait_for_line(server, "🔍 Starting lifecycle monitoring (interval: 10s)", seen))
      << seen;
  const std::string socket = (run / "neural-api-f1.sock").string();
  ASSERT_TRUE(wait_for_unix_socket(socket, deadline_in(60s)));
  const auto ask = [&](const bj::value& params) {
    auto client = LineClient::connect_unix(socket);
    EXPECT_TRUE(client);
    return client->call("lifecycle.register", params, 60s).value();
  };

  const std::string ferrox_socket = (vantles / "ferrox.sock").string();
  ChildProcess ferrox = start_standin("ferrox", ferrox_socket);
  EXPECT_EQ(bj::serialize(
                ask(bj::object{{"name", "ferrox"}, {"socket_path", ferrox_socket}}).at("result")),
            R"({"binary_path":null,"pid":null,"registered":"ferrox","socket_path":")" +
                ferrox_socket + R"(","state":"incubating","topology_version":2})");
  EXPECT_EQ(ask(nullptr).at("error").at("message"), "Internal error: Missing parameters");
  EXPECT_TRUE(wait_for_line(server, "✅ ferrox transitioned to ACTIVE", seen)) << seen;

  // Nothing listens where lyrion should: after three failed checks it is started from its binary.
  const std::string lyrion_socket = (vantles / "lyrion.sock").string();
  const std::string lyrion = built_executable("verovorIre/lyrion").value().string();
  ask(bj::object{{"name", "lyrion"}, {"socket_path", lyrion_socket}, {"binary_path", lyrion}});
  EXPECT_TRUE(wait_for_line(server, "🔄 Resurrecting lyrion (attempt 1/5, delay: 2s)", seen))
      << seen;
  ASSERT_TRUE(wait_for_line(server, "✅ lyrion respawned from binary (PID: Some(", seen)) << seen;
  EXPECT_TRUE(wait_for_unix_socket(lyrion_socket, deadline_in(60s)));
  std::ifstream pid_file(vantles / "lyrion-f1.pid");
  std::string pid;
  std::getline(pid_file, pid);
  EXPECT_NE(seen.find("respawned from binary (PID: Some(" + pid + "))"), std::string::npos)
      << pid << "\n"
      << seen;

  // The respawned lyrion got its socket and family, and not halvex's own signing secret.
  std::ifstream environ_file("/proc/" + pid + "/environ");
  std::string environment((std::istreambuf_iterator<char>(environ_file)),
                          std::istreambuf_iterator<char>());
  EXPECT_NE(environment.find(std::string("LYRION_SOCKET=") + lyrion_socket + '\0'),
            std::string::npos);
  EXPECT_NE(environment.find(std::string("FAMILY_ID=f1") + '\0'), std::string::npos);
  EXPECT_EQ(environment.find("HALVEX_JWT_SECRET"), std::string::npos);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
}

// As a user would try it: register, stop, and ask for the vantle back from its binary. The pid
// file and the logs of a respawn go next to the vantle's socket, so a climbing name would place
// them outside the socket directory.
TEST(LifecycleE2e, ANameThatIsNotPlainIsRefusedAndNothingIsCreatedForIt) {
  TempDir dir;
  PrivateServer server(dir.path(), {.family_id = "f1", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
  const fs::path socket_dir = dir.path() / "run" / "a" / "b";
  const std::vector<std::string> names = {"../../../ESCAPED", "", "sub/ESCAPED"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const bj::object params{{"name", name},
                            {"socket_path", (socket_dir / "x.sock").string()},
                            {"binary_path", "/bin/true"}};
    const bj::value answer = server.ask("lifecycle.register", params);
    const bj::value* error = answer.as_object().if_contains("error");
    const std::string message =
        error ? std::string(error->at("message").as_string()) : bj::serialize(answer);
    EXPECT_TRUE(message.starts_with("Internal error: Invalid name ")) << message;
    EXPECT_NE(message.find("not a plain name"), std::string::npos) << message;

    server.ask("lifecycle.apoptosis", bj::object{{"name", name}});
    const bj::value resurrected = server.ask("lifecycle.resurrect", bj::object{{"name", name}});
    EXPECT_EQ(
        bj::serialize(resurrected),
        bj::serialize(bj::object{
            {"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"error", "Vantle not found: " + name}}}}));
  }
  EXPECT_EQ(server.ask("lifecycle.status", nullptr).at("result").at("count"), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::string file = entry.path().filename().string();
    EXPECT_EQ(file.find("ESCAPED"), std::string::npos) << entry.path();
    EXPECT_NE(file, "logs") << entry.path();
  }
  EXPECT_FALSE(fs::exists(socket_dir));
}

// Registers the names `prefix`0 to `prefix`(count - 1), all at one socket where nothing listens,
// in batches, each on its own connection (a plain connection ends when its client is silent for
// a moment after a reply, as this one is while it looks at the answers); every one must be
// registered.
void register_junk(const PrivateServer& server, const std::string& prefix,
                   const std::string& socket, std::size_t count = kBound) {
  constexpr std::size_t kBatch = 1000;
  for (std::size_t first = 0; first < count; first += kBatch) {
    auto client = LineClient::connect_unix(server.socket());
    ASSERT_TRUE(client);
    bj::array batch;
    for (std::size_t i = first; i < std::min(first + kBatch, count); ++i) {
      batch.push_back(
          bj::object{{"jsonrpc", "2.0"},
                     {"method", "lifecycle.register"},
                     {"params", {{"name", prefix + std::to_string(i)}, {"socket_path", socket}}},
                     {"id", i}});
    }
    ASSERT_TRUE(client->send_line(bj::serialize(batch)));
    const auto line = client->read_line(120s);
    ASSERT_TRUE(line && *line);
    const bj::value answers = bj::parse(**line);
    ASSERT_EQ(answers.as_array().size(), batch.size());
    for (const bj::value& answer : answers.as_array()) {
      ASSERT_TRUE(answer.as_object().contains("result")) << bj::serialize(answer);
    }
  }
}

// Any client may register vantles, so the registry's bound must not shut out the vantles that
// come later: past it, a new name takes the place of a record nothing has answered for (the
// earliest registered first), whether it is registered or announced, while a vantle that
// answers stays through any number of such names, a name already managed is registered again in
// place, and the server serves on.
TEST(LifecycleE2e, ANewNamePastTheBoundTakesThePlaceOfAVantleNeverSeenAlive) {
  TempDir dir;
  PrivateServer server(dir.path(), {.family_id = "f1", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
  const std::string socket = (dir.path() / "run" / "v.sock").string();
  const auto record_of = [&](const std::string& name) {
    return server.ask("lifecycle.get", bj::object{{"name", name}}).at("result");
  };
  const auto not_found = [](const std::string& name) {
    return bj::value({{"error", "Vantle not found: " + name}});
  };
  const std::string ferrox_socket = (dir.path() / "run" / "ferrox-f1.sock").string();
  ChildProcess ferrox_process = start_standin("ferrox", ferrox_socket);

  register_junk(server, "v", socket);
  const bj::value ferrox = server.ask(
      "lifecycle.register", bj::object{{"name", "ferrox"}, {"socket_path", ferrox_socket}});
  ASSERT_TRUE(ferrox.as_object().contains("result")) << bj::serialize(ferrox);
  EXPECT_EQ(ferrox.at("result").at("registered"), "ferrox");
  EXPECT_EQ(record_of("ferrox").at("socket_path"), bj::value(ferrox_socket));
  EXPECT_EQ(record_of("v0"), not_found("v0"));

  const std::string corlath_socket = (dir.path() / "run" / "corlath-f1.sock").string();
  const bj::value announced =
      server.ask("vantle.announce", bj::object{{"vantle", "corlath"}, {"socket", corlath_socket}});
  ASSERT_TRUE(announced.as_object().contains("result")) << bj::serialize(announced);
  EXPECT_EQ(record_of("corlath").at("socket_path"), bj::value(corlath_socket));
  EXPECT_EQ(record_of("v1"), not_found("v1"));

  // Once monitoring has found ferrox healthy, a second flood of names gives up every junk record
  // and corlath, which nothing answers for, and leaves ferrox.
  const auto deadline = deadline_in(60s);
  while (record_of("ferrox").at("state") != "active" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(record_of("ferrox").at("state"), "active");
  register_junk(server, "w", socket);
  EXPECT_EQ(record_of("ferrox").at("state"), "active");
  EXPECT_EQ(record_of("v4095"), not_found("v4095"));
  EXPECT_EQ(record_of("corlath"), not_found("corlath"));
  EXPECT_EQ(record_of("w0"), not_found("w0"));

  const std::string moved = (dir.path() / "run" / "w7-moved.sock").string();
  const bj::value again =
      server.ask("lifecycle.register", bj::object{{"name", "w7"}, {"socket_path", moved}});
  ASSERT_TRUE(again.as_object().contains("result")) << bj::serialize(again);
  EXPECT_EQ(again.at("result").at("registered"), "w7");
  EXPECT_EQ(record_of("w7").at("socket_path"), bj::value(moved));
  EXPECT_EQ(record_of("w1").at("name"), "w1");
  EXPECT_EQ(server.ask("lifecycle.status", nullptr).at("result").at("count"), kBound);
}

// A record's size is bounded, so that the registry at its bound holds a known amount: the names
// it depends on (each places its name among another's dependents) and the bytes of its texts
// and deployment node. One at the bound is registered; one past it is refused with the bound
// named, and the server serves on.
TEST(LifecycleE2e, ARecordPastItsSizeIsRefusedWithTheBound) {
  TempDir dir;
  PrivateServer server(dir.path(), {.family_id = "f1", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
  const std::string socket = (dir.path() / "run" / "v.sock").string();
  const auto dependencies = [](std::size_t count) {
    bj::array names;
    for (std::size_t i = 0; i < count; ++i) names.emplace_back("d" + std::to_string(i));
    return names;
  };
  const auto node = [](bj::array depends_on, std::size_t padding) {
    return bj::object{{"id", "n"},
                      {"depends_on", std::move(depends_on)},
                      {"params", {{"pad", std::string(padding, 'x')}}}};
  };
  struct Case {
    std::string name;
    bj::object params;
    std::string refusal;  // empty: registered
  };
  const std::string too_large =
      "Internal error: Vantle record too large: its names, paths and deployment node take more "
      "than 8192 bytes; not registered";
  const std::vector<Case> cases = {
      {"at-64", {{"deployment_node", node(dependencies(64), 0)}}, ""},
      {"at-65",
       {{"deployment_node", node(dependencies(65), 0)}},
       "Internal error: Vantle depends on 65 vantles, at most 64; not registered"},
      {"node-fits", {{"deployment_node", node({}, 7000)}}, ""},
      {"node-too-large", {{"deployment_node", node({}, 8192)}}, too_large},
      {"path-too-large", {{"socket_path", "/" + std::string(8192, 's')}}, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object params = c.params;
    params["name"] = c.name;
    if (!params.contains("socket_path")) params["socket_path"] = socket;
    const bj::value answer = server.ask("lifecycle.register", params);
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.as_object().contains("result")) << bj::serialize(answer);
    } else {
      EXPECT_EQ(answer.at("error").at("message"), bj::value(c.refusal)) << bj::serialize(answer);
      EXPECT_EQ(server.ask("lifecycle.get", bj::object{{"name", c.name}}).at("result"),
                bj::value({{"error", "Vantle not found: " + c.name}}));
    }
  }
  EXPECT_EQ(server.ask("lifecycle.status", nullptr).at("result").at("count"), 2);
}

// True once /proc shows no live process `pid` (gone, or a zombie nobody reaped yet), asked again
// and again until `limit` has passed.
bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = deadline_in(limit);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() &&
        (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Writes a vantle's executable at `binary`: it tells its pid in the file `started` and then lives
// on; with `makes_socket` it first makes its socket's file (the path after "server --socket"),
// so that a respawn from its binary path need not wait for it.
void write_vantle_script(const fs::path& binary, const fs::path& started, bool makes_socket) {
  {
    std::ofstream script(binary);
    script << "#!/bin/sh\necho $$ > " << started << ".part\nmv " << started << ".part " << started
           << "\n"
           << (makes_socket ? ": > \"$3\"\n" : "") << "exec sleep 300\n";
  }
  fs::permissions(binary, fs::perms::owner_all);
}

// The pid the vantle wrote into `started`, once it is there (waited for, bounded); 0 when it
// never came.
pid_t started_pid(const fs::path& started) {
  const auto deadline = deadline_in(60s);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  pid_t pid = 0;
  std::ifstream(started) >> pid;
  return pid;
}

// Sends `lifecycle.resurrect` for `name` on a connection of its own, whose answer is left unread.
std::optional<LineClient> send_resurrect(const PrivateServer& server, const std::string& name) {
  auto client = LineClient::connect_unix(server.socket());
  if (!client || !client->send_line(bj::serialize(bj::object{{"jsonrpc", "2.0"},
                                                             {"method", "lifecycle.resurrect"},
                                                             {"params", {{"name", name}}},
                                                             {"id", 1}}))) {
    return std::nullopt;
  }
  return std::move(*client);
}

// A server of family f1 holding the vantle "orph", registered with the binary of
// write_vantle_script and then stopped by an apoptosis: Dead, halvex's to resurrect.
struct DeadVantle {
  explicit DeadVantle(const TempDir& dir)
      : server(dir.path(), {.family_id = "f1", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}}),
        binary(dir.path() / "orph-vantle"),
        started(dir.path() / "orph.started"),
        socket((dir.path() / "run" / "orph.sock").string()) {
    write_vantle_script(binary, started, true);
    registered = server
                     .ask("lifecycle.register", bj::object{{"name", "orph"},
                                                           {"socket_path", socket},
                                                           {"binary_path", binary.string()}})
                     .as_object()
                     .contains("result");
    server.ask("lifecycle.apoptosis", bj::object{{"name", "orph"}});
  }
  bj::value record_of(const std::string& name) const {
    return server.ask("lifecycle.get", bj::object{{"name", name}}).at("result");
  }

  PrivateServer server;
  fs::path binary;
  fs::path started;
  std::string socket;
  bool registered = false;
};

// Stops the server and expects the process `pid` halvex started to end with it (`why` says what
// outlived it otherwise); a process that did not end is killed, so that none outlives the test.
void expect_ended_with_the_server(PrivateServer& server, pid_t pid, std::string_view why) {
  ASSERT_TRUE(server.stop(std::chrono::seconds(60)).has_value());
  EXPECT_TRUE(process_ends(pid, 10s)) << why;
  if (!process_ends(pid, 0ms)) ::kill(pid, SIGKILL);
}

// What halvex starts is always under a record: a full registry that meets a vantle while its
// resurrection is under way gives up another record, the respawned process is the record's, and
// the server's SIGTERM stops it.
TEST(LifecycleE2e, AVantleBeingResurrectedKeepsItsRecordAndItsProcessEndsWithTheServer) {
  TempDir dir;
  DeadVantle orph(dir);
  PrivateServer& server = orph.server;
  const auto record_of = [&](const std::string& name) { return orph.record_of(name); };
  ASSERT_TRUE(orph.registered);
  ASSERT_EQ(record_of("orph").at("state"), "dead");
  register_junk(server, "v", (dir.path() / "run" / "v.sock").string(), kBound - 1);

  // The attempt is counted at once and then waits its back-off before it starts anything.
  auto resurrecting = send_resurrect(server, "orph");
  ASSERT_TRUE(resurrecting);
  const auto deadline = deadline_in(60s);
  while (record_of("orph").at("metrics").at("resurrection_count") != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(record_of("orph").at("metrics").at("resurrection_count"), 1);
  const bj::value late = server.ask(
      "lifecycle.register",
      bj::object{{"name", "late"}, {"socket_path", (dir.path() / "run" / "late.sock").string()}});
  ASSERT_TRUE(late.as_object().contains("result")) << bj::serialize(late);

  const auto answer = resurrecting->read_line(60s);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(bj::parse(**answer).as_object().contains("result")) << **answer;
  ASSERT_TRUE(fs::exists(orph.started));
  const pid_t pid = started_pid(orph.started);
  ASSERT_GT(pid, 0);
  const bj::value record = record_of("orph");
  EXPECT_EQ(record.as_object().if_contains("pid") ? record.at("pid") : bj::value(), bj::value(pid))
      << bj::serialize(record);
  EXPECT_EQ(record_of("v0"), bj::value({{"error", "Vantle not found: v0"}}));
  // The vantle announcing itself registers its name anew: the process stays under the record.
  const bj::value announced =
      server.ask("vantle.announce", bj::object{{"vantle", "orph"}, {"socket", orph.socket}});
  ASSERT_TRUE(announced.as_object().contains("result")) << bj::serialize(announced);
  EXPECT_EQ(record_of("orph").at("pid"), bj::value(pid));

  expect_ended_with_the_server(server, pid, "the respawned vantle outlived the server");
}

// A registration anew of a vantle whose process halvex started, naming another pid, leaves
// halvex's process under the record: the server's SIGTERM stops it, and the process the
// registration named, which halvex did not start, is not signalled.
TEST(LifecycleE2e, ARegistrationAnewWithAnotherPidLeavesTheProcessHalvexStartedToTheStop) {
  TempDir dir;
  DeadVantle orph(dir);
  PrivateServer& server = orph.server;
  const auto record_of = [&](const std::string& name) { return orph.record_of(name); };
  ASSERT_TRUE(orph.registered);
  const bj::value resurrected = server.ask("lifecycle.resurrect", bj::object{{"name", "orph"}});
  ASSERT_TRUE(resurrected.as_object().contains("result")) << bj::serialize(resurrected);
  const pid_t pid = started_pid(orph.started);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(record_of("orph").at("pid"), bj::value(pid));

  ChildProcess other = ChildProcess::spawn({"/bin/sleep", "300"}).value();
  const bj::value again =
      server.ask("lifecycle.register",
                 bj::object{{"name", "orph"}, {"socket_path", orph.socket}, {"pid", other.pid()}});
  ASSERT_TRUE(again.as_object().contains("result")) << bj::serialize(again);
  EXPECT_EQ(record_of("orph").at("pid"), bj::value(pid));

  expect_ended_with_the_server(server, pid, "the process halvex started outlived the server");
  EXPECT_FALSE(other.wait_for_exit(0ms)) << "the process the registration named was signalled";
}

// A respawn still waiting for its vantle's socket when the server gets its SIGTERM has already
// put its process under the record, from a binary path or a deployment node alike: the stop ends
// it, and nothing halvex started is left once the server has exited.
TEST(LifecycleE2e, AServerStoppedWhileARespawnWaitsForItsSocketLeavesNoProcessBehind) {
  for (const bool from_node : {false, true}) {
    SCOPED_TRACE(from_node ? "deployment node" : "binary path");
    TempDir dir;
    const fs::path bin_dir = dir.path() / "bin";
    fs::create_directories(bin_dir);
    const fs::path binary = bin_dir / "sluggard";
    const fs::path started = dir.path() / "sluggard.started";
    write_vantle_script(binary, started, false);
    PrivateServer server(dir.path(), {.family_id = "f1",
                                      .env = {{"HALVEX_ZRQN_ENFORCE", "false"},
                                              {"NORVANE_DUVIDAV_BIN", std::nullopt},
                                              {"HALVEX_DUVIDAV_BIN_DIR", bin_dir.string()}}});
    bj::object params{{"name", "sluggard"},
                      {"socket_path", (dir.path() / "run" / "sluggard-f1.sock").string()}};
    if (from_node) {
      params["deployment_node"] = bj::object{{"id", "sluggard"}};
    } else {
      params["binary_path"] = binary.string();
    }
    ASSERT_TRUE(server.ask("lifecycle.register", params).as_object().contains("result"));
    server.ask("lifecycle.apoptosis", bj::object{{"name", "sluggard"}});
    const auto resurrecting = send_resurrect(server, "sluggard");
    ASSERT_TRUE(resurrecting);
    const pid_t pid = started_pid(started);
    ASSERT_GT(pid, 0);

    expect_ended_with_the_server(server, pid, "the respawned process outlived the server");
  }
}

}  // namespace
}  // namespace halvex::test_support
