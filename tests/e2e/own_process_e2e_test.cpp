// The gate is never one of its own vantles, with the real executable: a registration, an
// announcement or a capability registration that names one of its sockets (its Neural API socket,
// its binary-RPC sidecar, its HTTP API socket, a link to one of them, alone or in a batch) is
// refused in clear words and leaves nothing behind, so that no later apoptosis or shutdown of the
// vantles can stop the server itself.

#include "e2e/fault_harness.hpp"
#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using faults::error_message;

TEST(OwnProcessE2e, NoSocketOfTheGateIsTakenAsOneOfItsVantles) {
  TempDir dir;
  PrivateServer gate(dir.path(), {.family_id = "f1", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
  const fs::path run = dir.path() / "run";
  fs::create_symlink(run / "gate.sock", run / "alias.sock");
  const auto pid = static_cast<std::int64_t>(gate.pid());

  std::vector<fs::path> sockets = {run / "gate.sock", run / "gate.tarpc.sock", run / "alias.sock"};
  if (fs::exists(run / "halvex-api-f1.sock")) sockets.push_back(run / "halvex-api-f1.sock");
  for (const fs::path& socket : sockets) {
    SCOPED_TRACE(socket.string());
    ASSERT_TRUE(fs::exists(socket));
    const std::string refusal =
        "Socket " + socket.string() + " is this gate's own socket, not a vantle";
    const std::vector<std::pair<std::string, bj::value>> requests = {
        {"lifecycle.register",
         bj::object{{"name", "own"}, {"socket_path", socket.string()}, {"pid", pid}}},
        {"lifecycle.register",
         bj::object{
             {"name", "own"}, {"socket_path", socket.string()}, {"binary_path", "/bin/true"}}},
        {"vantle.announce", bj::object{{"vantle", "own"},
                                       {"socket", socket.string()},
                                       {"pid", pid},
                                       {"capabilities", bj::array{"loopy"}}}},
        {"capability.register",
         bj::object{{"capability", "loopy"}, {"socket", socket.string()}, {"vantle", "x"}}},
        {"route.register", bj::object{{"vantle", "x"},
                                      {"transport", socket.string()},
                                      {"capabilities", bj::array{"loopy"}}}},
        {"method.register",
         bj::object{
             {"vantle", "x"}, {"transport", socket.string()}, {"methods", bj::array{"loopy.op"}}}},
    };
    for (const auto& [method, params] : requests) {
      const std::string message = error_message(gate.ask(method, params));
      EXPECT_NE(message.find(refusal), std::string::npos) << method << ": " << message;
    }
  }

  // Inside a batch the member is refused the same way.
  auto client = LineClient::connect_unix(gate.socket());
  ASSERT_TRUE(client);
  const bj::value batch = bj::array{
      bj::object{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "lifecycle.register"},
                 {"params", {{"name", "own"}, {"socket_path", gate.socket()}, {"pid", pid}}}}};
  ASSERT_TRUE(client->send_line(bj::serialize(batch)));
  const auto line = client->read_line(60s);
  ASSERT_TRUE(line && *line);
  const bj::value replies = bj::parse(**line);
  ASSERT_TRUE(replies.is_array()) << **line;
  EXPECT_NE(error_message(replies.as_array().at(0)).find("is this gate's own socket, not a vantle"),
            std::string::npos)
      << **line;

  // Nothing was kept: stopping "own" and every vantle leaves the server serving.
  const bj::value composition = gate.ask("lifecycle.composition", bj::object{});
  EXPECT_EQ(bj::serialize(composition).find("\"own\""), std::string::npos)
      << bj::serialize(composition);
  gate.ask("lifecycle.apoptosis", bj::object{{"name", "own"}});
  gate.ask("lifecycle.shutdown_all", bj::object{});
  const bj::value health = gate.ask("health", bj::object{});
  EXPECT_TRUE(health.as_object().contains("result")) << bj::serialize(health);
  const bj::value capabilities = gate.ask("capability.list", bj::object{});
  EXPECT_EQ(bj::serialize(capabilities).find("loopy"), std::string::npos)
      << bj::serialize(capabilities);
}

// A graph node whose provider's socket would be the gate's own registers no translation there.
TEST(OwnProcessE2e, AGraphRegistersNoTranslationAtTheGatesOwnSocket) {
  TempDir dir;
  fs::create_directories(dir.path() / "graphs");
  std::ofstream(dir.path() / "graphs" / "g.toml")
      << "[graph]\nid = \"g\"\n[[nodes]]\nid = \"zz\"\ncapabilities = [\"loopy\"]\n"
         "[nodes.operation]\nname = \"log.info\"\n[nodes.operation.params]\nmessage = \"m\"\n";
  PrivateServer gate(dir.path(), {.family_id = "f1",
                                  .log_filter = "info",
                                  .env = {{"HALVEX_ZRQN_ENFORCE", "false"}, {"NO_COLOR", "1"}},
                                  .socket_name = "zz-f1.sock"});
  const bj::value started = gate.ask("graph.execute", bj::object{{"graph_id", "g"}});
  ASSERT_TRUE(started.as_object().contains("result")) << bj::serialize(started);
  const std::vector<std::string> lines = gate.log_lines_through("Not registering the capabilities");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Not registering the capabilities of node zz: Socket " +
                              gate.socket() + " is this gate's own socket, not a vantle"),
            std::string::npos)
      << lines.back();
}

}  // namespace
}  // namespace halvex::test_support
