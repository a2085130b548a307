// The stand-in corlath's storage methods, spoken to over its socket as halvex's model cache does.

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "standin/json_members.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace halvex::test_support::storage_test {
namespace {

using namespace std::chrono_literals;
using boost::json::value;
using standin_json::member_at;
using standin_json::parse_or_fail;

// Each test gets its own fixture object, and so its own temporary directory and socket path;
// nothing stored in one test can reach another. A test calls start(), connects a LineClient to
// socket_, then sends requests through ask().
class StandinStorageTest : public ::testing::Test {
 protected:
  // `vantle` is the name of the executable to run. A non-empty script goes into a file passed with
  // --script; an empty one leaves the flag out, so the program runs with its built-in answers. The
  // checks are EXPECT_* because the fatal ASSERT_* macros cannot be used in a function that
  // returns a value.
  ChildProcess start(const char* vantle, std::string script = {}) {
    auto program = built_executable(std::string("verovorIre/") + vantle);
    EXPECT_TRUE(program) << program.error().message;
    std::vector<std::string> argv{program->string(), "server", "--socket", socket_};
    if (!script.empty()) {
      // The temporary stream is closed at the end of this statement, so the script is complete on
      // disk before the child is spawned.
      std::ofstream(dir_.file("script.json")) << script;
      argv.insert(argv.end(), {"--script", dir_.file("script.json")});
    }
    SpawnOptions options;
    // Cleared so that the developer's own environment cannot steer the child to another socket or
    // script.
    for (const char* name : {"CORLATH_SOCKET", "VANTLE_SOCKET", "STANDIN_SCRIPT"}) {
      options.env.emplace_back(name, std::nullopt);
    }
    auto child = ChildProcess::spawn(std::move(argv), std::move(options));
    EXPECT_TRUE(child) << child.error().message;
    // Waiting here lets callers connect right after start() without racing the child's bind.
    EXPECT_TRUE(wait_for_unix_socket(socket_, deadline_in(20s), &*child));
    return std::move(child).value();
  }

  // Returns the whole response, error or not, so the caller picks /result or /error out of it.
  // `params` is JSON text.
  value ask(LineClient& client, std::string_view method, std::string_view params) {
    return client.call(method, parse_or_fail(params)).value();
  }

  TempDir dir_;
  // Must stay declared below dir_: members are initialised in declaration order and this
  // initialiser calls dir_.
  std::string socket_ = dir_.file("corlath.sock");
};

TEST_F(StandinStorageTest, RecordsAreKeptPerFamilyAndKey) {
  ChildProcess corlath = start("corlath");
  LineClient client = LineClient::connect_unix(socket_).value();

  const value entry = parse_or_fail(R"({"model_id":"org/m","size_bytes":1572864,"files":[]})");
  // The first record is overwritten further down, other:z falls outside the model-cache: prefix,
  // and f2 holds a record whose value is null.
  for (const char* params : {
           R"({"family_id":"f1","key":"model-cache:org/m","value":{"old":true}})",
           R"({"family_id":"f1","key":"model-cache:a/b","value":1})",
           R"({"family_id":"f1","key":"other:z","value":"z"})",
           R"({"family_id":"f2","key":"model-cache:x/y","value":null})",
       }) {
    EXPECT_EQ(member_at(ask(client, "storage.store", params), "/result/stored"), true) << params;
  }
  // Storing again replaces the value.
  const value stored =
      ask(client, "storage.store",
          R"({"family_id":"f1","key":"model-cache:org/m","value":)" + json::to_text(entry) + "}");
  // Comparing the whole result also shows that the reply names the key and does not send the value
  // back.
  EXPECT_EQ(member_at(stored, "/result"),
            parse_or_fail(R"({"key":"model-cache:org/m","stored":true})"));

  struct Case {
    const char* method;
    const char* params;
    value expected_result;
  };
  // These calls just read what was stored above. Listed keys come back sorted, not in order of
  // storing: a/b is listed before org/m although org/m was stored first. A missing key is
  // retrieved as null data and an unknown family lists no keys; neither is an error.
  const Case cases[] = {
      {"storage.exists", R"({"family_id":"f1","key":"model-cache:org/m"})",
       parse_or_fail(R"({"exists":true})")},
      {"storage.exists", R"({"family_id":"f2","key":"model-cache:org/m"})",
       parse_or_fail(R"({"exists":false})")},
      // A record whose value is null still exists.
      {"storage.exists", R"({"family_id":"f2","key":"model-cache:x/y"})",
       parse_or_fail(R"({"exists":true})")},
      {"storage.retrieve", R"({"family_id":"f1","key":"model-cache:org/m"})",
       boost::json::object{{"data", entry}}},
      {"storage.retrieve", R"({"family_id":"f1","key":"model-cache:nobody"})",
       parse_or_fail(R"({"data":null})")},
      {"storage.list", R"({"family_id":"f1","prefix":"model-cache:"})",
       parse_or_fail(R"({"keys":["model-cache:a/b","model-cache:org/m"]})")},
      {"storage.list", R"({"family_id":"f1","prefix":""})",
       parse_or_fail(R"({"keys":["model-cache:a/b","model-cache:org/m","other:z"]})")},
      {"storage.list", R"({"family_id":"f2","prefix":"model-cache:"})",
       parse_or_fail(R"({"keys":["model-cache:x/y"]})")},
      {"storage.list", R"({"family_id":"f3","prefix":"model-cache:"})",
       parse_or_fail(R"({"keys":[]})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_at(ask(client, c.method, c.params), "/result"), c.expected_result)
        << c.method << " " << c.params;
  }
}

TEST_F(StandinStorageTest, BadParamsAreRefusedNamingTheMember) {
  ChildProcess corlath = start("corlath");
  LineClient client = LineClient::connect_unix(socket_).value();
  struct Case {
    const char* method;
    const char* params;
    const char* member;
  };
  // Covers members that are absent, one of the wrong type, and params that are an array. Leaving
  // out `value` is an error, unlike the explicit null that the test above stores.
  const Case cases[] = {
      {"storage.store", R"({"key":"k","value":1})", "family_id"},
      {"storage.store", R"({"family_id":"f","key":7,"value":1})", "key"},
      {"storage.store", R"({"family_id":"f","key":"k"})", "value"},
      {"storage.exists", R"({"family_id":"f"})", "key"},
      {"storage.retrieve", R"([1,2])", "family_id"},
      {"storage.list", R"({"family_id":"f"})", "prefix"},
  };
  for (const auto& c : cases) {
    const value answer = ask(client, c.method, c.params);
    // -32602 is JSON-RPC's code for invalid params.
    EXPECT_EQ(member_at(answer, "/error/code"), -32602) << c.method << " " << c.params;
    const value message = member_at(answer, "/error/message");
    // The type check comes first because get_string() needs a value that holds a string.
    EXPECT_TRUE(message.is_string() &&
                std::string_view(message.get_string()).find(c.member) != std::string_view::npos)
        << c.method << " " << c.params << ": " << json::to_text(answer);
  }
  // Nothing was stored by the refused calls.
  EXPECT_EQ(
      member_at(ask(client, "storage.exists", R"({"family_id":"f","key":"k"})"), "/result/exists"),
      false);
}

TEST_F(StandinStorageTest, ScriptWinsAndOnlyTheStorageVantleServesStorage) {
  {
    // Nothing has been stored in this process, so the key "scripted" can only come from the
    // script.
    ChildProcess corlath =
        start("corlath", R"({"methods":{"storage.list":{"result":{"keys":["scripted"]}}}})");
    LineClient client = LineClient::connect_unix(socket_).value();
    EXPECT_EQ(member_at(ask(client, "storage.list", R"({"family_id":"f","prefix":""})"),
                        "/result/keys/0"),
              "scripted");
    const value methods = member_at(client.call("capabilities.list").value(), "/result/methods");
    ASSERT_TRUE(methods.is_array());
    for (const char* name : {"storage.store", "storage.exists", "storage.retrieve"}) {
      EXPECT_NE(std::find(methods.as_array().begin(), methods.as_array().end(), value(name)),
                methods.as_array().end())
          << name;
    }
    // storage.list is both built in and scripted here; it must still be listed once, not twice.
    EXPECT_EQ(
        std::count(methods.as_array().begin(), methods.as_array().end(), value("storage.list")), 1);
  }
  // The scope above has ended the first process; any socket file it left is removed so that ferrox
  // starts on a free path. Removing a file that is not there is no error.
  std::filesystem::remove(socket_);
  ChildProcess ferrox = start("ferrox");
  LineClient client = LineClient::connect_unix(socket_).value();
  // The params are valid, so -32601, method not found, shows that ferrox lacks the method itself.
  EXPECT_EQ(
      member_at(ask(client, "storage.exists", R"({"family_id":"f","key":"k"})"), "/error/code"),
      -32601);
}

}  // namespace
}  // namespace halvex::test_support::storage_test
