// The gate profile and the stale-socket clean-up inside a real `halvex neural-api`: a gate the
// manifest lacks is named with the gates it has, and the clean-up removes only dead sockets, and
// only inside the server's socket directory.

#include "support/bound_socket.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// One server process answers every request here, so the order counts: the manifest must exist
// before the spawn, and the socket files are laid out only once the server answers. The directory
// `sweep` lies under `run`, the server's socket directory, while `outside` is a sibling of `run`;
// the two clean-up requests differ in just that.
TEST(ManifestCleanupE2e, GateProfileAndSocketCleanUp) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  const fs::path sweep = run / "sweep";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(sweep);
  fs::create_directories(outside);
  fs::create_directories(dir.path() / "graphs");
  const fs::path manifest = dir.path() / "ecosystem_manifest.toml";
  // Gate alpha refers to the repo declared above it and beta has an empty list, so a reply for
  // alpha can show its repo resolved.
  std::ofstream(manifest) << "[meta]\nversion = \"1\"\n[repos.halvex]\n"
                             "[gates.alpha]\nrepos = [\"halvex\"]\n[gates.beta]\nrepos = []\n";

  SpawnOptions options;
  options.env = {{"HALVEX_SOCKET_DIR", run.string()},
                 {"XDG_RUNTIME_DIR", dir.path().string()},
                 {"XDG_DATA_HOME", (dir.path() / "data").string()},
                 {"XDG_STATE_HOME", (dir.path() / "state").string()},
                 {"HOME", dir.path().string()},
                 {"NO_COLOR", "1"},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", std::nullopt},
                 {"HALVEX_GATE_ID", std::nullopt},
                 {"HALVEX_ECOSYSTEM_MANIFEST", manifest.string()}};
  ChildProcess server =
      ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api", "--family-id",
                           "f1", "--graphs-dir", (dir.path() / "graphs").string()},
                          std::move(options))
          .value();
  // The file name carries the family id given on the command line, so the "f1" here and there must
  // change together.
  const std::string socket = (run / "neural-api-f1.sock").string();
  ASSERT_TRUE(wait_for_unix_socket(socket, deadline_in(120s), &server));
  // Opens a new connection for each request and returns the whole reply, so the caller picks
  // "result" or "error" itself.
  const auto ask = [&](std::string_view method, const bj::value& params) {
    auto client = LineClient::connect_unix(socket);
    EXPECT_TRUE(client);
    return client->call(method, params, 60s).value();
  };

  const bj::value missing = ask("manifest.gate_profile", bj::object{{"gate_id", "zeta"}});
  const std::string prefix = "Internal error: gate 'zeta' not found in manifest (available: ";
  const std::string message(missing.at("error").at("message").as_string());
  // Either order of the two gate names passes, so the test does not depend on how the server
  // orders its gates.
  EXPECT_TRUE(message == prefix + R"(["alpha", "beta"]))" ||
              message == prefix + R"(["beta", "alpha"]))")
      << message;
  // JSON-RPC's code for an internal error, matching the message's prefix.
  EXPECT_EQ(missing.at("error").at("code"), -32603);
  const bj::value alpha = ask("manifest.gate_profile", bj::object{{"gate_id", "alpha"}});
  EXPECT_EQ(alpha.at("result").at("repos").at(0).at("name"), "halvex") << alpha;

  BoundSocket live(sweep / "a.sock", true);
  BoundSocket dead(sweep / "b.sock", false);
  // Shares its stem with the dead b.sock and must go with it, even though process 1 exists.
  std::ofstream(sweep / "b.pid") << "1\n";
  // Has the suffix of a socket but is a regular file, so a clean-up going by name alone would
  // delete it.
  std::ofstream(sweep / "c.sock") << "not a socket\n";
  BoundSocket dead_outside(outside / "b.sock", false);

  const bj::value swept = ask("cleanup.sockets", bj::object{{"socket_dir", sweep.string()}});
  // Comparing the serialized text also fixes what is left out: neither b.pid, though deleted, nor
  // c.sock is listed.
  EXPECT_EQ(bj::serialize(swept.at("result")), R"({"active":[")" + (sweep / "a.sock").string() +
                                                   R"("],"removed":[")" +
                                                   (sweep / "b.sock").string() + R"("]})");
  EXPECT_TRUE(fs::exists(sweep / "a.sock"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sweep / "b.sock")));
  EXPECT_FALSE(fs::exists(sweep / "b.pid"));
  EXPECT_TRUE(fs::is_regular_file(sweep / "c.sock"));

  const bj::value refused = ask("cleanup.sockets", bj::object{{"socket_dir", outside.string()}});
  EXPECT_EQ(std::string(refused.at("error").at("message").as_string()),
            "Internal error: socket_dir '" + outside.string() +
                "' is not inside a socket directory of this gate");
  // The same kind of dead socket that was removed from `sweep` stays here, so the refusal came
  // without any deletion.
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(outside / "b.sock")));
}

}  // namespace
}  // namespace halvex::test_support
