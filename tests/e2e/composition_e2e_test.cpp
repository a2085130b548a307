// Judging and reloading the composition, and the sibling report, inside a real
// `halvex neural-api` whose working directory holds the stand-in vantles as ./verovorIre.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Reads the server's output until a line holds `text`; every line read is kept in `seen`.
bool composition_log_shows(ChildProcess& server, std::string_view text, std::string& seen) {
  // Both waits of the test pass the same `seen`, so a failure prints the output since the server's
  // start and not just that of the last wait.
  return read_stdout_until(server, text, seen, 120s);
}

TEST(CompositionE2e, JudgesReloadsAndReportsTheComposition) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run);
  fs::create_directories(dir.path() / "graphs");
  fs::create_directory_symlink(built_executable("verovorIre/ferrox").value().parent_path(),
                               dir.path() / "verovorIre");
  SpawnOptions options;
  options.capture_stdout = true;
  options.working_directory = dir.path();
  // Sockets, data, state and home all lie under the temporary directory, which keeps the run apart
  // from the user's own files. The log level matters too, because the test waits for certain log
  // lines before it goes on.
  options.env = {{"HALVEX_SOCKET_DIR", run.string()},
                 {"XDG_RUNTIME_DIR", dir.path().string()},
                 {"XDG_DATA_HOME", (dir.path() / "data").string()},
                 {"XDG_STATE_HOME", (dir.path() / "state").string()},
                 {"HOME", dir.path().string()},
                 {"NORVANE_DUVIDAV_BIN", std::nullopt},
                 {"HALVEX_DUVIDAV_BIN_DIR", std::nullopt},
                 {"NO_COLOR", "1"},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", std::nullopt},
                 {"SPDLOG_LEVEL", "info"}};
  ChildProcess server =
      ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api", "--family-id",
                           "f1", "--graphs-dir", (dir.path() / "graphs").string()},
                          std::move(options))
          .value();
  std::string seen;
  // Both waits come before the first request, because `ask` connects once per call and does not
  // retry.
  ASSERT_TRUE(composition_log_shows(server, "🔍 Starting lifecycle monitoring", seen)) << seen;
  const std::string socket = (run / "neural-api-f1.sock").string();
  ASSERT_TRUE(wait_for_unix_socket(socket, deadline_in(60s)));
  // Returns the whole response, not just its result, so that callers can look at "result" or
  // "error" as the case requires.
  const auto ask = [&](std::string_view method, const bj::value& params) {
    auto client = LineClient::connect_unix(socket);
    EXPECT_TRUE(client);
    return client->call(method, params, 60s).value();
  };

  // Nothing managed: nothing in place, and every alias says the same.
  const std::string empty = R"({"capabilities_count":0,"deploy_graph":"unknown","healthy":false,)"
                            R"("subsystems":{"mesh":{"status":"unavailable"},"nest":"unavailable",)"
                            R"("node":"unavailable","tower":"unavailable"}})";
  // Comparing serialized text checks the order of the members as well as their values; comparing
  // two JSON objects would ignore the order.
  EXPECT_EQ(bj::serialize(ask("composition.health", nullptr).at("result")), empty);
  for (const std::string_view alias :
       {"composition.tower_health", "composition.node_health", "composition.nucleus_health"}) {
    // The aliases get an array where the first call passed null, which shows that the parameters
    // do not change the answer.
    EXPECT_EQ(bj::serialize(ask(alias, bj::array{1}).at("result")), empty) << alias;
  }

  // An unknown name is an ordinary result with "reloaded" false, while absent parameters, tried
  // next, are an error response.
  EXPECT_EQ(bj::serialize(ask("composition.reload", bj::object{{"name", "x"}}).at("result")),
            R"({"error":"Vantle 'x' is not registered in the composition","reloaded":false})");
  EXPECT_EQ(ask("composition.reload", nullptr).at("error").at("message"),
            "Internal error: Missing parameters");

  const bj::value spring = ask("halvex.spring_status", nullptr).at("result");
  const bj::array& siblings = spring.at("vantles").as_array();
  // Must stop the test on failure, because the indexing below does not check its bounds.
  ASSERT_EQ(siblings.size(), 24u);
  EXPECT_EQ(siblings[0].at("name"), "ferrox");
  EXPECT_EQ(siblings[0].at("binary_available"), true) << bj::serialize(siblings[0]);
  EXPECT_TRUE(siblings[0].at("binary_path").as_string().starts_with("./verovorIre/"))
      << bj::serialize(siblings[0]);
  // The starting point for the later checks: the version stands at 1 here and at 3 once lyrion has
  // been registered and reloaded.
  EXPECT_EQ(spring.at("topology_version"), 1);
  EXPECT_EQ(spring.at("workload_count"), 0);

  // An active lyrion that answers for the mesh makes the composition healthy.
  const std::string lyrion_socket = (dir.path() / "lyrion.sock").string();
  // Started before the registration, so that it can already answer when the server looks for it.
  // Its scripted peer_count of 3 is the number the health answer must carry.
  ChildProcess lyrion =
      start_standin("lyrion", lyrion_socket,
                    bj::parse(R"({"methods":{"mesh.status":{"result":{"peer_count":3}}}})"));
  // The answer is not examined; the wait for the ACTIVE line is what shows that the registration
  // took effect. Health is asked only after that line, since a vantle that is still starting need
  // not count yet.
  ask("lifecycle.register",
      bj::object{{"name", "lyrion"},
                 {"socket_path", lyrion_socket},
                 {"deployment_node", bj::parse(R"({"id":"lyrion","capabilities":)"
                                               R"(["crypto.encrypt","discovery.query"]})")}});
  ASSERT_TRUE(composition_log_shows(server, "✅ lyrion transitioned to ACTIVE", seen)) << seen;
  const bj::value health = ask("composition.health", nullptr).at("result");
  EXPECT_EQ(bj::serialize(health.at("subsystems").at("mesh")),
            R"({"detail":"mesh_probed","mesh_state":{"peer_count":3},"peer_count":3,)"
            R"("status":"ok"})");
  EXPECT_EQ(health.at("healthy"), true);
  // Lyrion is the only vantle registered here, so it alone is enough for the tower to be "ok".
  EXPECT_EQ(health.at("subsystems").at("tower"), "ok");

  const bj::value reloaded = ask("composition.reload", bj::object{{"name", "lyrion"}});
  EXPECT_EQ(bj::serialize(reloaded.at("result")),
            R"({"healthy":true,"name":"lyrion","reloaded":true,"socket_path":")" + lyrion_socket +
                R"(","status":"reloaded","topology_version":3})");
  const bj::value after = ask("halvex.spring_status", nullptr).at("result");
  EXPECT_EQ(after.at("topology_version"), 3);
  // Incubating again, unless the monitor has already found it answering.
  EXPECT_TRUE(after.at("vantles").at(1).at("runtime_state").is_string());
  // The capabilities come from the deployment node given at registration, so this shows that a
  // reload keeps them, in the same order.
  EXPECT_EQ(bj::serialize(after.at("vantles").at(1).at("capabilities")),
            R"(["crypto.encrypt","discovery.query"])");
}

}  // namespace
}  // namespace halvex::test_support
