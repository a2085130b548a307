// End-to-end tests of the stand-in vantle: the program is started from the build tree as halvex
// would start it and spoken to over its sockets.

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "standin/json_members.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

using namespace std::chrono_literals;
using boost::json::value;
using standin_json::member_at;
using standin_json::parse_or_fail;

// Bounds the waits for a child to come up, print a line or exit, so it is also how long a hung
// child can hold up one such step.
constexpr auto kStartLimit = 20s;

// The default script, with one method for each kind of action: a fixed error, an echo after a
// delay, a fixed result, a closed connection and a crash. "health" shares its name with a built-in
// method to show which one wins. Tests that need another script overwrite script_ before they
// start the child.
constexpr std::string_view kScript = R"({"methods": {
  "storage.put": {"error": {"code": -32050, "message": "disk full", "data": {"free": 0}}},
  "mirror": {"echo": true, "delay_ms": 20},
  "fixed": {"result": {"signature": "00ff"}},
  "drop": {"close": true},
  "die": {"crash": true},
  "health": {"error": {"code": -32000, "message": "not today"}}
}})";

// Most tests follow one path: start_ferrox() launches the program with script_ and waits for
// socket_, connect() opens a client, and the answers are compared by JSON pointer. Tests that
// check the command line, the announced lines or a failing start call spawn() with hermetic()
// themselves, since start_ferrox() expects the socket to come up.
class StandinTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can rely on ferrox_ being
  // set. The script file is written for every test, but a child reads it only when given --script.
  void SetUp() override {
    auto ferrox = built_executable("verovorIre/ferrox");
    ASSERT_TRUE(ferrox) << ferrox.error().message;
    ferrox_ = *ferrox;
    std::ofstream(script_) << kScript;
  }

  // The environment variables that would steer the stand-in are cleared, then `env` applied.
  static SpawnOptions hermetic(std::vector<std::pair<std::string, std::optional<std::string>>> env,
                               bool capture_stdout = false) {
    SpawnOptions options;
    for (const char* name :
         {"FERROX_SOCKET", "LYRION_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID",
          "HALVEX_FAMILY_ID", "STANDIN_SCRIPT", "STANDIN_ZRQN", "STANDIN_IONIC_SEED",
          "STANDIN_RECORD", "STANDIN_RECORD_DIR", "STANDIN_DIR", "STANDIN_RECORD_CONNECTIONS"}) {
      options.env.emplace_back(name, std::nullopt);
    }
    // Added after the clearing entries, so a test can set one of the cleared variables again, as
    // the cases with FAMILY_ID or STANDIN_DIR do.
    for (auto& change : env) options.env.push_back(std::move(change));
    // Needed by tests that call read_stdout_line() on the child.
    options.capture_stdout = capture_stdout;
    return options;
  }

  // Reports with ADD_FAILURE because ASSERT_* cannot be used in a function that returns a value.
  ChildProcess spawn(std::vector<std::string> argv, SpawnOptions options) {
    auto child = ChildProcess::spawn(std::move(argv), std::move(options));
    if (!child) ADD_FAILURE() << child.error().message;
    return std::move(child).value();
  }

  // Starts ferrox the way halvex does, with the script, and waits until it accepts connections.
  ChildProcess start_ferrox(
      std::vector<std::string> extra = {},
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    std::vector<std::string> argv{ferrox_.string(), "server",   "--socket",
                                  socket_,          "--script", script_};
    // Extra arguments follow the fixed ones: {"--family-id", "f1"} gives server --socket S
    // --script P --family-id f1.
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess child = spawn(std::move(argv), hermetic(std::move(env)));
    EXPECT_TRUE(wait_for_unix_socket(socket_, deadline_in(kStartLimit), &child))
        << "the stand-in did not come up";
    return child;
  }

  // Each call opens a new connection to socket_, so tests can tell what belongs to one connection
  // from what the whole server shares.
  LineClient connect(bool connection_signal = false) {
    return LineClient::connect_unix(socket_, connection_signal).value();
  }

  // dir_ must stay first: the initialisers of socket_ and script_ below call it, and members are
  // initialised in declaration order.
  TempDir dir_;
  std::filesystem::path ferrox_;
  std::string socket_ = dir_.file("ferrox.sock");
  std::string script_ = dir_.file("script.json");
};

TEST_F(StandinTest, BuiltinMethodsDescribeTheVantlePlayed) {
  ChildProcess ferrox = start_ferrox({"--family-id", "f1"});
  LineClient client = connect();
  // Compared as a JSON array, so the order of the names counts too.
  const value capabilities = parse_or_fail(R"(["crypto","security","beacon","trust"])");
  struct Case {
    const char* method;
    const char* pointer;
    value expected;
  };
  // Three method names lead to the same capability list, and the health methods each have their
  // own status word. -32601 is JSON-RPC's code for an unknown method.
  const Case cases[] = {
      {"capabilities.list", "/result/capabilities", capabilities},
      {"capability.list", "/result/capabilities", capabilities},
      {"vantle.capabilities", "/result/capabilities", capabilities},
      {"capabilities.list", "/result/vantle", "ferrox"},
      {"health.check", "/result/status", "healthy"},
      {"health.check", "/result/healthy", true},
      {"health.check", "/result/name", "ferrox"},
      {"health.check", "/result/capabilities", capabilities},
      {"health.check", "/result/family_id", "f1"},
      {"health.status", "/result/status", "healthy"},
      {"health.liveness", "/result/status", "alive"},
      {"nobody.knows", "/error/code", -32601},
      {"nobody.knows", "/error/message", "Method not found"},
  };
  for (const auto& c : cases) {
    const value answer = client.call(c.method).value();
    EXPECT_EQ(member_at(answer, c.pointer), c.expected) << c.method << " " << c.pointer;
    EXPECT_EQ(member_at(answer, "/jsonrpc"), "2.0");
  }

  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  // The mask 0117 covers execute for owner and group and every right for others. Mode 0660 passes,
  // as 0660 & 0117 is 0; mode 0755 fails, as it leaves 0115.
  EXPECT_EQ(st.st_mode & 0117, 0u) << "socket mode " << std::oct << (st.st_mode & 0777);
}

TEST_F(StandinTest, ConnectionSignalIsDroppedAndOneConnectionServesManyRequests) {
  ChildProcess ferrox = start_ferrox();
  LineClient client = connect(/*connection_signal=*/true);
  for (int i = 1; i <= 3; ++i) {
    const value answer = client.call("capabilities.list").value();
    EXPECT_EQ(member_at(answer, "/id"), i);
    EXPECT_EQ(member_at(answer, "/result/capabilities/0"), "crypto");
  }
}

TEST_F(StandinTest, ScriptedMethodsAnswerAsWritten) {
  ChildProcess ferrox = start_ferrox();
  LineClient client = connect();

  // The whole error object is compared, so the scripted `data` member must arrive as well.
  EXPECT_EQ(member_at(client.call("storage.put").value(), "/error"),
            parse_or_fail(R"({"code":-32050,"message":"disk full","data":{"free":0}})"));
  // The nested null checks that the echo returns params unchanged instead of dropping empty
  // members.
  const value params = parse_or_fail(R"({"payload":[1,"two",{"three":null}]})");
  EXPECT_EQ(member_at(client.call("mirror", params).value(), "/result"), params);
  EXPECT_EQ(member_at(client.call("fixed").value(), "/result"),
            parse_or_fail(R"({"signature":"00ff"})"));
  // A scripted method replaces the built-in one; the other health methods still answer.
  EXPECT_EQ(member_at(client.call("health").value(), "/error/code"), -32000);
  EXPECT_EQ(member_at(client.call("health.status").value(), "/result/status"), "healthy");
  // The listing names the scripted methods too.
  const value methods = member_at(client.call("capabilities.list").value(), "/result/methods");
  // Fatal, because as_array() below needs a value that holds an array.
  ASSERT_TRUE(methods.is_array());
  EXPECT_NE(std::find(methods.as_array().begin(), methods.as_array().end(), value("mirror")),
            methods.as_array().end());
}

TEST_F(StandinTest, CloseEndsTheConnectionWithoutAnAnswer) {
  ChildProcess ferrox = start_ferrox();
  LineClient client = connect();
  // Sent as a raw line, because no response is expected that call() could return.
  ASSERT_TRUE(client.send_line(R"({"jsonrpc":"2.0","method":"drop","id":1})"));
  // The outer value() says that reading worked; an empty optional inside it means the connection
  // ended before another line came.
  const auto line = client.read_line().value();
  EXPECT_FALSE(line.has_value()) << "got " << *line;
  // The server itself goes on.
  EXPECT_EQ(member_at(connect().call("health.liveness").value(), "/result/status"), "alive");
}

TEST_F(StandinTest, CrashEndsTheProcessWithAFailureStatus) {
  ChildProcess ferrox = start_ferrox();
  LineClient client = connect();
  ASSERT_TRUE(client.send_line(R"({"jsonrpc":"2.0","method":"die","id":1})"));
  // The connection must end without an answer before the exit status is looked at.
  EXPECT_FALSE(client.read_line().value().has_value());
  const auto status = ferrox.wait_for_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->code, 70);
}

TEST_F(StandinTest, MalformedInputIsAnsweredAndTheConnectionGoesOn) {
  ChildProcess ferrox = start_ferrox();
  LineClient client = connect();
  struct Case {
    const char* line;
    int code;
  };
  // Text that is not exactly one JSON value gets -32700, even when a valid request comes first and
  // something trails it. Valid JSON that is not a valid request gets -32600: an array, a wrong
  // version or a method that is not a string.
  const Case cases[] = {
      {"{not json", -32700},
      {R"({"jsonrpc":"2.0","method":"health.check","id":1} trailing)", -32700},
      {"[1,2]", -32600},
      {R"({"jsonrpc":"1.0","method":"health.check","id":2})", -32600},
      {R"({"jsonrpc":"2.0","method":7,"id":3})", -32600},
  };
  for (const auto& c : cases) {
    // All cases share one connection, so a bad line that closed it would make the next case fail.
    ASSERT_TRUE(client.send_line(c.line));
    const auto line = client.read_line().value();
    ASSERT_TRUE(line.has_value()) << c.line;
    const value answer = parse_or_fail(*line);
    EXPECT_EQ(member_at(answer, "/error/code"), c.code) << c.line;
    EXPECT_TRUE(member_at(answer, "/result").is_null()) << c.line;
  }
  // A blank line is no request and gets no answer.
  ASSERT_TRUE(client.send_raw("  \r\n"));
  // An answer to the blank line would be read here in place of the health result and fail the
  // comparison.
  EXPECT_EQ(member_at(client.call("health.check").value(), "/result/status"), "healthy");
}

// The line is 16 MiB plus one byte and has no newline, so the server has to refuse it while the
// line is still incomplete; waiting for its end would never bring an answer.
TEST_F(StandinTest, OverlongLineIsRefusedAndTheServerGoesOn) {
  ChildProcess ferrox = start_ferrox();
  LineClient client = connect();
  // A failed send only means the server already answered and closed; the answer is what counts.
  (void)client.send_raw(std::string(16 * 1024 * 1024 + 1, 'x'));
  const auto line = client.read_line().value();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(member_at(parse_or_fail(*line), "/error/code"), -32700);
  // Needs a new connection, since the refused one has been closed.
  EXPECT_EQ(member_at(connect().call("ping").value(), "/result/pong"), true);
}

TEST_F(StandinTest, TcpPortZeroIsAnnouncedAndServed) {
  // Spawned directly because the port is learnt from the child's standard output, which
  // start_ferrox() does not capture.
  ChildProcess ferrox =
      spawn({ferrox_.string(), "server", "--socket", socket_, "--port", "0"}, hermetic({}, true));
  // The Unix socket is announced before the TCP port, so the lines must be read in this order.
  EXPECT_EQ(ferrox.read_stdout_line(kStartLimit), "listening unix " + socket_);
  const auto tcp_line = ferrox.read_stdout_line(kStartLimit);
  ASSERT_TRUE(tcp_line.has_value());
  const std::string prefix = "listening tcp ";
  // rfind with position 0 can match only at the start of the line, which makes this a starts-with
  // check.
  ASSERT_EQ(tcp_line->rfind(prefix, 0), 0u) << *tcp_line;
  // The announced number is the port really bound, not the 0 that was asked for: "listening tcp
  // 40123" gives 40123.
  const int port = std::stoi(tcp_line->substr(prefix.size()));
  ASSERT_GT(port, 0);

  auto client = LineClient::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), true);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(member_at(client->call("capabilities.list").value(), "/result/capabilities"),
            parse_or_fail(R"(["crypto","security","beacon","trust"])"));
}

TEST_F(StandinTest, PlaysTheVantleNamedByItsFileOrByName) {
  auto lyrion = built_executable("verovorIre/lyrion");
  ASSERT_TRUE(lyrion) << lyrion.error().message;
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string socket;
    // JSON object of the health members to compare; other members of the answer are ignored.
    const char* health;
  };
  const std::string lyrion_socket = dir_.file("lyrion.sock");
  // A leading '@' stands for a socket in Linux's abstract namespace, which has no file. The
  // temporary directory's name keeps it apart from those of other test runs.
  std::string abstract = dir_.path().filename().string();
  abstract.insert(abstract.begin(), '@');
  // Between them the cases take the name from the program file or from --name, the family from a
  // flag, from FAMILY_ID or from nowhere (null), and the socket from --socket, the vantle's own
  // variable or VANTLE_SOCKET. "dravik" is played by the ferrox program, yet reports dravik's
  // capabilities.
  const Case cases[] = {
      // corlath-style launch: a mode word, no --socket, the socket in <NAME>_SOCKET, flags that
      // the stand-in does not know, with and without values.
      {{lyrion->string(), "daemon", "--family-id", "f7", "--ferrox-socket", "/nowhere", "--unknown",
        "value", "--switch"},
       {{"LYRION_SOCKET", lyrion_socket}},
       lyrion_socket,
       R"({"name":"lyrion","capabilities":["discovery","network"],"family_id":"f7"})"},
      {{ferrox_.string(), "serve", "--name", "dravik", "--socket", abstract},
       {{"FAMILY_ID", "f9"}},
       abstract,
       R"({"name":"dravik","capabilities":["dravik"],"family_id":"f9"})"},
      {{ferrox_.string()},
       {{"VANTLE_SOCKET", socket_}},
       socket_,
       R"({"name":"ferrox","capabilities":["crypto","security","beacon","trust"],"family_id":null})"},
  };
  for (const auto& c : cases) {
    ChildProcess child = spawn(c.argv, hermetic(c.env));
    ASSERT_TRUE(wait_for_unix_socket(c.socket, deadline_in(kStartLimit), &child)) << c.socket;
    const value health = member_at(
        LineClient::connect_unix(c.socket).value().call("health.check").value(), "/result");
    const value expected = parse_or_fail(c.health);
    for (const auto& [key, want] : expected.as_object()) {
      // Turns a member name into a JSON pointer: "name" becomes "/name".
      std::string pointer(key);
      pointer.insert(pointer.begin(), '/');
      EXPECT_EQ(member_at(health, pointer), want) << c.socket << " " << key;
    }
  }
}

TEST_F(StandinTest, SigtermStopsCleanlyAndRemovesTheSocketFile) {
  ChildProcess ferrox = start_ferrox();
  // A client still connected must not keep the server from stopping.
  LineClient idle = connect();
  // The answered ping proves that the server has accepted this connection and is serving it, not
  // merely holding it in the listen queue.
  ASSERT_TRUE(idle.call("ping"));
  ferrox.send_signal(SIGTERM);
  const auto status = ferrox.wait_for_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << "code " << status->code << " signal " << status->signal;
  // symlink_status looks at the path itself without following a link, so whatever is left at that
  // path would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
}

TEST_F(StandinTest, LifecycleStopAnswersThenStopsLikeSigterm) {
  // --ignore-sigterm does not keep the process from stopping when asked by method.
  ChildProcess ferrox = start_ferrox({"--ignore-sigterm"});
  // As with SIGTERM, an idle client must not hold up the stop; the request itself goes over a
  // second connection.
  LineClient idle = connect();
  ASSERT_TRUE(idle.call("ping"));
  LineClient client = connect();
  // The answer has to reach the client before the process goes down.
  const value answer = client.call("lifecycle.stop").value();
  EXPECT_EQ(member_at(answer, "/result"), parse_or_fail(R"({"stopping":true,"vantle":"ferrox"})"));
  const auto status = ferrox.wait_for_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << "code " << status->code << " signal " << status->signal;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
}

TEST_F(StandinTest, ScriptedLifecycleStopWinsAndTheProcessGoesOn) {
  // Replaces the script that SetUp() wrote; this has to happen before start_ferrox(), which
  // launches the child with it.
  std::ofstream(script_) << R"({"methods": {"lifecycle.stop": {"error": {"code": -32000,
                                "message": "not stopping"}}}})";
  ChildProcess ferrox = start_ferrox();
  LineClient client = connect();
  EXPECT_EQ(member_at(client.call("lifecycle.stop").value(), "/error/message"), "not stopping");
  // A ping after the scripted refusal shows that the built-in stop did not run behind it.
  EXPECT_EQ(member_at(client.call("ping").value(), "/result/pong"), true);
  EXPECT_TRUE(ferrox.running());
}

// The lines of a text file.
std::vector<std::string> file_lines(const std::string& path) {
  // A file that cannot be opened gives no lines and no failure; the polling loop in
  // ScriptKnobsDelayTheBindAndIgnoreSigterm relies on this while the record does not exist yet.
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(StandinTest, RequestsAreRecordedCompactOnePerLine) {
  const std::string file = dir_.file("asked.jsonl");
  const std::string record_dir = dir_.file("records");
  std::filesystem::create_directory(record_dir);
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string record;
  };
  // --record and STANDIN_RECORD name the file itself; STANDIN_RECORD_DIR names a directory in
  // which the file is called after the vantle, here ferrox.jsonl.
  const Case cases[] = {
      {{"--record", file}, {}, file},
      {{}, {{"STANDIN_RECORD", file}}, file},
      {{}, {{"STANDIN_RECORD_DIR", record_dir}}, record_dir + "/ferrox.jsonl"},
      // The flag wins over the environment.
      {{"--record", file}, {{"STANDIN_RECORD_DIR", record_dir}}, file},
  };
  for (const auto& c : cases) {
    // Three cases share this file and a start appends to an existing record, so without the
    // removal a later case would also find the lines of an earlier one.
    std::filesystem::remove(file);
    std::filesystem::remove_all(record_dir);
    std::filesystem::create_directory(record_dir);
    ChildProcess ferrox = start_ferrox(c.extra, c.env);
    {
      LineClient plain = connect();
      ASSERT_TRUE(plain.send_line(R"({ "jsonrpc": "2.0", "method": "ping", "id": 1 })"));
      // Reading the answer before sending the next request fixes the order of the recorded lines.
      // It also means that a request must be in the record by the time it is answered.
      ASSERT_TRUE(plain.read_line().value().has_value());
    }
    LineClient signalled = connect(/*connection_signal=*/true);
    // The member "b" comes before "a", and the id is a string, to show that the record keeps
    // member order and id type while it drops the spaces.
    ASSERT_TRUE(signalled.send_line(
        R"({"jsonrpc":"2.0", "method":"mirror", "params":{"b":[1, 2], "a":null}, "id":"x"})"));
    ASSERT_TRUE(signalled.read_line().value().has_value());

    // Two requests give two lines: the connection signal of the second client must not appear.
    const std::vector<std::string> expected = {
        R"({"jsonrpc":"2.0","method":"ping","id":1})",
        R"({"jsonrpc":"2.0","method":"mirror","params":{"b":[1,2],"a":null},"id":"x"})",
    };
    EXPECT_EQ(file_lines(c.record), expected) << c.record;
    struct stat st {};
    ASSERT_EQ(::stat(c.record.c_str(), &st), 0);
    // All permission bits are compared: the owner may read and write the record, nobody else may
    // do anything with it.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.record;
  }
}

// Every command line nucleus start gives a vantle: a directory of stand-ins finds each one's
// script by its name, and its record shows how it was started (a secret only by its length),
// then what it was asked.
TEST_F(StandinTest, StandinDirectoryScriptsAndRecordsEveryLaunchProfile) {
  // One directory serves all the children. Each reads <name>.json from it if there is one and
  // writes <name>.record beside it, so the launches do not mix.
  const std::string standin_dir = dir_.file("standins");
  std::filesystem::create_directory(standin_dir);
  const std::string secret(64, 'A');
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program
    std::string socket_var;         // the socket comes from here when no --socket is given
  };
  // The cases with an empty socket_var pass --socket; the others get the path through the variable
  // named here. kellisar is started with no arguments at all.
  const Case cases[] = {
      {"dravik", {"server", "--socket", dir_.file("dravik-f.sock")}, ""},
      {"corlath", {"daemon", "--family-id", "f"}, "CORLATH_SOCKET"},
      {"kellisar", {}, "KELLISAR_SOCKET"},
      {"wistrel", {"server", "--socket", dir_.file("wistrel-f.sock")}, ""},
  };
  for (const auto& c : cases) {
    auto program = built_executable("verovorIre/" + c.name);
    ASSERT_TRUE(program) << program.error().message;
    // Must be the same path as the --socket argument in the table, or the wait below would watch
    // the wrong one.
    const std::string socket = dir_.file(c.name + "-f.sock");
    // Only some vantles have a script; the others play their defaults.
    if (c.name != "wistrel") {
      // The short bind delay means that the socket is not there right after the spawn, which the
      // wait below has to bridge.
      std::ofstream(standin_dir + "/" + c.name + ".json")
          << R"({"bind_delay_ms": 200, "methods": {"who": {"result": ")" << c.name << R"("}}})";
    }
    // Kept in a variable because the recorded argv is compared with it further down; spawn() gets
    // a copy.
    std::vector<std::string> argv{program->string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Both JWT variables must be recorded by length: 64 for the secret, and 18 for the second,
    // whose value is the text CORLATH_JWT_SECRET. LYRION_PEERS is recorded as it stands.
    EnvChanges env{{"STANDIN_DIR", standin_dir},
                   {"FAMILY_ID", "f"},
                   {"CORLATH_JWT_SECRET", secret},
                   {"CORLATH_JWT_SECRET_KEY", "CORLATH_JWT_SECRET"},
                   {"LYRION_PEERS", "p1,p2"}};
    if (!c.socket_var.empty()) env.emplace_back(c.socket_var, socket);
    ChildProcess child = spawn(argv, hermetic(env));
    ASSERT_TRUE(wait_for_unix_socket(socket, deadline_in(kStartLimit), &child)) << c.name;
    LineClient client = LineClient::connect_unix(socket).value();
    const value who = client.call("who").value();
    // wistrel has no script, so "who" is unknown to it.
    if (c.name == "wistrel") {
      EXPECT_EQ(member_at(who, "/error/code"), -32601);
    } else {
      EXPECT_EQ(member_at(who, "/result"), value(c.name));
    }
    EXPECT_EQ(member_at(client.call("health").value(), "/result/family_id"), "f") << c.name;

    const auto lines = file_lines(standin_dir + "/" + c.name + ".record");
    // One start line and the two requests made above; waiting for the socket must leave no line.
    ASSERT_EQ(lines.size(), 3u) << c.name;
    const value start = parse_or_fail(lines[0]);
    boost::json::array expected_argv;
    for (const auto& arg : argv) expected_argv.emplace_back(arg);
    EXPECT_EQ(member_at(start, "/argv"), value(expected_argv)) << c.name;
    EXPECT_EQ(member_at(start, "/env/CORLATH_JWT_SECRET"), 64) << c.name;
    EXPECT_EQ(member_at(start, "/env/CORLATH_JWT_SECRET_KEY"), 18) << c.name;
    EXPECT_EQ(member_at(start, "/env/LYRION_PEERS"), "p1,p2") << c.name;
    // Searches the raw line, so the secret would be found in any member, not just in the one
    // checked above.
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << c.name;
    EXPECT_EQ(member_at(parse_or_fail(lines[1]), "/method"), "who");
    EXPECT_EQ(member_at(parse_or_fail(lines[2]), "/method"), "health");
  }
}

// A stand-in told to bind late has no socket meanwhile and still stops on SIGTERM; one told to
// ignore SIGTERM by its script keeps serving until SIGINT.
TEST_F(StandinTest, ScriptKnobsDelayTheBindAndIgnoreSigterm) {
  const std::string standin_dir = dir_.file("standins");
  std::filesystem::create_directory(standin_dir);
  const std::string record = standin_dir + "/ferrox.record";
  // 600000 ms is ten minutes, far beyond kStartLimit. A child that finished its delay before
  // heeding SIGTERM would make the wait for its exit run out.
  std::ofstream(standin_dir + "/ferrox.json") << R"({"bind_delay_ms": 600000})";
  {
    ChildProcess late = spawn({ferrox_.string(), "server", "--socket", socket_},
                              hermetic({{"STANDIN_DIR", standin_dir}}));
    // The start line is written before the wait, so once it is there the process is waiting.
    const auto started = deadline_in(kStartLimit);
    // Polls every 20 ms until the record has a line or the deadline passes; the check after the
    // loop tells the two apart.
    while (file_lines(record).empty() && std::chrono::steady_clock::now() < started) {
      ::usleep(20000);
    }
    ASSERT_EQ(file_lines(record).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
    late.send_signal(SIGTERM);
    const auto status = late.wait_for_exit(kStartLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << "code " << status->code << " signal " << status->signal;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
  }

  // The second start reuses the directory, so its start line lands in the same record. The first
  // child was asked nothing and left one line, which is why the last check finds the new start
  // line at index 1.
  std::ofstream(standin_dir + "/ferrox.json") << R"({"ignore_sigterm": true})";
  ChildProcess deaf = spawn({ferrox_.string(), "server", "--socket", socket_},
                            hermetic({{"STANDIN_DIR", standin_dir}}));
  ASSERT_TRUE(wait_for_unix_socket(socket_, deadline_in(kStartLimit), &deaf));
  deaf.send_signal(SIGTERM);
  ASSERT_TRUE(connect().call("ping"));
  ASSERT_TRUE(deaf.running());
  // SIGINT still stops a child that ignores SIGTERM, and as a success, not as a crash.
  deaf.send_signal(SIGINT);
  const auto status = deaf.wait_for_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // Each start adds its own start line to the same record.
  EXPECT_EQ(member_at(parse_or_fail(file_lines(record).at(1)), "/argv/0"), value(ferrox_.string()));
}

TEST_F(StandinTest, IgnoreSigtermKeepsServingUntilSigint) {
  // The flag does here what "ignore_sigterm" in a script does in the test above.
  ChildProcess ferrox = start_ferrox({"--ignore-sigterm"});
  ferrox.send_signal(SIGTERM);
  // Still answering after the signal; a stand-in that stopped on it would have closed its
  // socket and refused the connection, or exited meanwhile.
  ASSERT_TRUE(connect().call("ping"));
  ASSERT_TRUE(ferrox.running());
  ferrox.send_signal(SIGINT);
  const auto status = ferrox.wait_for_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST_F(StandinTest, CrashAfterEndsTheProcessOnTheNthCallOfThatMethodOnly) {
  // crash_after N means that calls 1 to N-1 are answered and call N ends the process. With 3, two
  // calls answer "healthy" and the third gets nothing. With 1 the loop below makes no call, so
  // that case's pointer and answer go unused.
  const struct {
    std::string label;
    std::string script;
    std::string method;
    std::uint32_t crash_after;
    std::string pointer;  // what the calls before the crash are answered with
    value answer;
  } cases[] = {
      // No action: the built-in method answers until its turn to crash comes.
      {"built-in", R"({"methods": {"health": {"crash_after": 3}}})", "health", 3, "/result/status",
       value("healthy")},
      {"scripted", R"({"methods": {"fixed": {"result": {"n": 7}, "crash_after": 2}}})", "fixed", 2,
       "/result/n", value(7)},
      {"first call", R"({"methods": {"health": {"crash_after": 1}}})", "health", 1, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Overwrites the script before each start; every case runs in a new process, so the count
    // begins again.
    std::ofstream(script_) << c.script;
    ChildProcess ferrox = start_ferrox();
    for (std::uint32_t call = 1; call < c.crash_after; ++call) {
      // Each call on a connection of its own, with other methods between: only the calls of
      // the scripted method count, over all connections.
      EXPECT_EQ(member_at(connect().call(c.method).value(), c.pointer), c.answer);
      EXPECT_EQ(member_at(connect().call("ping").value(), "/result/pong"), true);
    }
    LineClient client = connect();
    // Sent as a raw line because this call is the one that gets no response.
    ASSERT_TRUE(client.send_line(R"({"jsonrpc":"2.0","method":")" + c.method + R"(","id":9})"));
    const auto line = client.read_line().value();
    EXPECT_FALSE(line.has_value()) << "got " << *line;
    const auto status = ferrox.wait_for_exit(kStartLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 70);
    // A crash leaves its socket file behind, as a vantle that dies does.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
    // Clears the path for the next case's start.
    std::filesystem::remove(socket_);
  }
}

TEST_F(StandinTest, CrashOnStartExitsBeforeBindingAnything) {
  const std::string standin_dir = dir_.file("standins");
  std::filesystem::create_directory(standin_dir);
  std::ofstream(standin_dir + "/ferrox.json") << R"({"crash_on_start": true})";
  // The same crash asked for by flag and by script. Only the script case sets STANDIN_DIR, so the
  // record ends up with one start line although two processes ran.
  const struct {
    std::string label;
    std::vector<std::string> argv;
    SpawnOptions options;
  } cases[] = {
      {"flag",
       {ferrox_.string(), "server", "--socket", socket_, "--port", "0", "--crash-on-start"},
       hermetic({})},
      {"script",
       {ferrox_.string(), "server", "--socket", socket_},
       hermetic({{"STANDIN_DIR", standin_dir}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The table is const, so the options are copied before capture is switched on and the copy is
    // moved into spawn().
    SpawnOptions options = c.options;
    options.capture_stdout = true;
    ChildProcess child = spawn(c.argv, std::move(options));
    const auto status = child.wait_for_exit(kStartLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 70);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
    // Nothing was announced: no listener was ever bound.
    EXPECT_FALSE(child.read_stdout_line(100ms).has_value());
  }
  // The stand-in directory's start line is still written: the test can tell it was started.
  EXPECT_EQ(file_lines(standin_dir + "/ferrox.record").size(), 1u);
}

TEST_F(StandinTest, RefusesABadCrashScript) {
  const std::string bad_script = dir_.file("bad.json");
  // The count must be a positive whole number: zero, a string and a negative number are refused.
  // So are a crash_after beside a lone delay_ms, although beside a result it is accepted above,
  // and one inside a sequence step. crash_on_start must be a boolean.
  for (const std::string script : {
           R"({"methods": {"health": {"crash_after": 0}}})",
           R"({"methods": {"health": {"crash_after": "3"}}})",
           R"({"methods": {"health": {"crash_after": -1}}})",
           R"({"methods": {"health": {"crash_after": 2, "delay_ms": 5}}})",
           R"({"methods": {"health": {"sequence": [{"result": 1, "crash_after": 2}]}}})",
           R"({"methods": {"health": {"sequence": [{"crash_after": 2}]}}})",
           R"({"crash_on_start": 1})",
       }) {
    std::ofstream(bad_script) << script;
    ChildProcess child = spawn(
        {ferrox_.string(), "server", "--socket", socket_, "--script", bad_script}, hermetic({}));
    const auto status = child.wait_for_exit(kStartLimit);
    ASSERT_TRUE(status.has_value()) << script;
    // Status 2 means that the script or the arguments were refused, as opposed to 70 for a crash
    // that was asked for.
    EXPECT_EQ(status->code, 2) << script;
  }
  // Checked once for all the runs: none of them got as far as creating the socket.
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Leaves a socket file at `path` on which nothing listens.
void make_stale_socket(const std::string& path) {
  // bind() creates the file, and closing the descriptor does not remove it. As listen() is never
  // called, a connection attempt to the path is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `address` starts out zeroed, so the copied path ends in a null byte as long as it is shorter
  // than sun_path, which callers must see to.
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(StandinTest, ReplacesAStaleSocketButNotALiveOneNorAFile) {
  make_stale_socket(socket_);
  // start_ferrox() waits for a connection on the same path, so its success shows that the stale
  // file was replaced.
  ChildProcess first = start_ferrox();
  ASSERT_TRUE(first.running());

  // A second server on the same path must not steal it.
  ChildProcess second = spawn({ferrox_.string(), "server", "--socket", socket_}, hermetic({}));
  auto status = second.wait_for_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  // Status 1 stands for a socket path that cannot be taken, unlike the 2 for bad arguments or a
  // bad script.
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(member_at(connect().call("ping").value(), "/result/pong"), true);

  // An ordinary file where the socket should go must stop the start and keep its contents.
  const std::string file = dir_.file("notes.sock");
  std::ofstream(file) << "keep me";
  ChildProcess third = spawn({ferrox_.string(), "server", "--socket", file}, hermetic({}));
  status = third.wait_for_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  std::string kept;
  std::getline(std::ifstream(file), kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(StandinTest, RefusesToStartWithoutASocketOrWithABadScript) {
  const std::string bad_script = dir_.file("bad.json");
  // The misspelt member must be refused rather than ignored, even though the valid "result" stands
  // beside it.
  std::ofstream(bad_script) << R"({"methods": {"m": {"result": 1, "rezult": 2}}})";
  // The first command line has no socket from anywhere, since hermetic() also clears the variables
  // that could name one. 70000 is above 65535, the highest TCP port.
  const std::vector<std::vector<std::string>> argvs = {
      {ferrox_.string(), "server"},
      {ferrox_.string(), "server", "--socket", socket_, "--script", bad_script},
      {ferrox_.string(), "server", "--socket", socket_, "--port", "70000"},
      {ferrox_.string(), "server", "--socket", socket_, "--signature-encoding", "base32"},
  };
  for (const auto& argv : argvs) {
    ChildProcess child = spawn(argv, hermetic({}));
    const auto status = child.wait_for_exit(kStartLimit);
    ASSERT_TRUE(status.has_value()) << argv.back();
    EXPECT_EQ(status->code, 2) << argv.back();
  }
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// One HTTP exchange on a fresh connection: every line the stand-in wrote before it closed.
std::string http_exchange(std::uint16_t port, std::string_view request) {
  // Each exchange needs its own connection because the loop below reads until the server closes
  // it. read_line() takes off the newline but leaves the carriage return; the loop puts the
  // newline back, which is why the expected status lines end in \r.
  auto client = LineClient::connect_tcp("127.0.0.1", port).value();
  client.send_raw(request).value();
  std::string response;
  while (const auto line = client.read_line().value()) response += *line + "\n";
  return response;
}

std::string post_jsonrpc(std::string_view body) {
  // The length is counted in bytes of the body alone; the empty line after the headers is not part
  // of it.
  return "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST_F(StandinTest, HttpServesOneJsonRpcPostPerConnection) {
  ChildProcess ferrox = spawn({ferrox_.string(), "server", "--socket", socket_, "--script", script_,
                               "--http", "--port", "0"},
                              hermetic({}, true));
  EXPECT_EQ(ferrox.read_stdout_line(kStartLimit), "listening unix " + socket_);
  const auto tcp_line = ferrox.read_stdout_line(kStartLimit);
  ASSERT_TRUE(tcp_line.has_value());
  // 14 is the length of "listening tcp ", so what remains is the port number.
  const auto port = static_cast<std::uint16_t>(std::stoi(tcp_line->substr(14)));

  struct Case {
    std::string request;
    const char* status_line;  // "" for no response at all
    // Text to be found anywhere in the response; "" is found in every response, even an empty one.
    const char* body_holds;
  };
  // JSON-RPC errors, a parse error included, still travel in a 200 response; the 4xx statuses are
  // for faults in the HTTP request itself. "drop" closes the connection without a byte. The
  // oversized request is refused by its header alone, as no body follows, and its lower-case
  // header name must be recognised.
  const Case cases[] = {
      {post_jsonrpc(R"({"jsonrpc":"2.0","method":"fixed","id":1})"), "HTTP/1.1 200 OK\r",
       R"("signature":"00ff")"},
      {post_jsonrpc(R"({"jsonrpc":"2.0","method":"health.liveness","id":2})"), "HTTP/1.1 200 OK\r",
       R"("status":"alive")"},
      {post_jsonrpc(R"({"jsonrpc":"2.0","method":"nobody.knows","id":3})"), "HTTP/1.1 200 OK\r",
       "-32601"},
      {post_jsonrpc("{"), "HTTP/1.1 200 OK\r", "-32700"},
      {post_jsonrpc(R"({"jsonrpc":"2.0","method":"drop","id":4})"), "", ""},
      {"GET /jsonrpc HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r", ""},
      {"POST /rpc HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 404 Not Found\r", ""},
      {"POST /jsonrpc HTTP/1.1\r\nHost: x\r\n\r\n{}", "HTTP/1.1 411 Length Required\r", ""},
      {"POST /jsonrpc HTTP/1.1\r\ncontent-length: 99999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r", ""},
  };
  for (const auto& c : cases) {
    const std::string response = http_exchange(port, c.request);
    // With no response, find() returns npos and substr() gives "", which matches the empty
    // status_line of the "drop" case.
    const std::string first = response.substr(0, response.find('\n'));
    EXPECT_EQ(first, c.status_line) << c.request;
    EXPECT_NE(response.find(c.body_holds), std::string::npos) << c.request << "\n" << response;
  }
  // Content-Length is the body's whole length, its newline included.
  const std::string ok =
      http_exchange(port, post_jsonrpc(R"({"jsonrpc":"2.0","method":"fixed","id":5})"));
  // The added 4 skips the \r\n\r\n that ends the headers, leaving exactly the body.
  const auto body = ok.substr(ok.find("\r\n\r\n") + 4);
  EXPECT_NE(ok.find("Content-Length: " + std::to_string(body.size()) + "\r"), std::string::npos)
      << ok;
}

}  // namespace
}  // namespace halvex::test_support
