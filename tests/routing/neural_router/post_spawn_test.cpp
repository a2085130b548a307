// Registration of a just-started vantle's capabilities at the endpoint where it answered, and
// the plain question of what a vantle provides.

#include "routing/neural_router/post_spawn.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/ipc/connection.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "support/unix_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

using router_testing::kRegistryLog;
using router_testing::make_router;
using router_testing::run;

namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::info;

// Log name captured in the query test; registration lines are captured under kRegistryLog instead,
// so each test listens to just one of the two.
constexpr const char* kQueryLog = "halvex_atomic_deploy::vantle_communication";

boost::json::value listing(std::vector<std::string> names) {
  boost::json::array capabilities(names.begin(), names.end());
  return boost::json::value{
      {"methods", {{"capabilities.list", {{"result", {{"capabilities", capabilities}}}}}}}};
}

// The stand-in vimble on a Unix socket and on a TCP port of its choosing.
struct TcpStandin {
  test_support::ChildProcess process;
  // Zero means that no port has been reported yet; start_tcp_standin throws rather than return it.
  std::uint16_t port = 0;
};

// Writes the script next to the socket path, starts the program on both transports and waits until
// it prints the port it got. Failures are thrown as exceptions, so the calling test stops before
// it uses a half-started process.
TcpStandin start_tcp_standin(const std::string& socket, const boost::json::value& script) {
  const std::string script_path = socket + ".script.json";
  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before the child is started.
  std::ofstream(script_path) << json::to_text(script);
  const auto program = test_support::built_executable("verovorIre/vimble");
  if (!program) throw std::runtime_error(program.error().message);
  test_support::SpawnOptions options;
  options.capture_stdout = true;
  for (const char* name : {"VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID", "HALVEX_FAMILY_ID",
                           "STANDIN_SCRIPT", "STANDIN_ZRQN"}) {
    options.env.emplace_back(name, std::nullopt);
  }
  // Port "0" lets the system pick a free port, so parallel tests do not collide; the number is
  // known only from the child's output.
  auto child = test_support::ChildProcess::spawn(
      {program->string(), "server", "--socket", socket, "--port", "0", "--script", script_path},
      std::move(options));
  if (!child) throw std::runtime_error(child.error().message);
  TcpStandin standin{std::move(*child)};
  const std::string prefix = "listening tcp ";
  // Lines before the announcement are skipped. The 20 seconds apply to each read, not to the loop
  // as a whole, and a read that yields no line ends the loop with the port still zero.
  while (const auto line = standin.process.read_stdout_line(std::chrono::seconds(20))) {
    if (line->rfind(prefix, 0) == 0) {
      // The prefix is 14 characters long, so "listening tcp 40123" leaves "40123" to be parsed.
      standin.port = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
      break;
    }
  }
  if (standin.port == 0) throw std::runtime_error("the stand-in reported no TCP port");
  return standin;
}

// Turns a failed lookup into an empty list, so callers can check the size alone; a test that must
// tell failure from emptiness cannot use this helper.
std::vector<types::RegisteredCapability> provider_list(const NeuralRouter& router,
                                                       std::string capability) {
  asio::io_context io;
  return test_support::run(io, router.providers_of(std::move(capability)))
      .value_or(std::vector<types::RegisteredCapability>{});
}

// The fixture is built anew for each test, so socket paths of the same name in two tests lie in
// different directories.
class PostSpawn : public ::testing::Test {
 protected:
  std::string socket(const char* name) const { return dir_.file(name); }
  test_support::TempDir dir_;
};

TEST_F(PostSpawn, APortWinsOverTheSocket) {
  auto vimble =
      start_tcp_standin(socket("vimble.sock"), listing({"ai.chat", "ai.chat", "ai.embed"}));
  const auto router = make_router();
  test_logs::LogCapture log(kRegistryLog);
  run(register_after_spawn(*router, "vimble", socket("vimble.sock"), vimble.port));

  const types::TransportEndpoint tcp(types::TcpSocket{base::SharedText("127.0.0.1"), vimble.port});
  for (const char* capability : {"ai.chat", "ai.embed"}) {
    const auto list = provider_list(*router, capability);
    // "ai.chat" was announced twice but must give one entry, not two.
    ASSERT_EQ(list.size(), 1u) << capability;
    EXPECT_EQ(list[0].vantle_name, "vimble");
    EXPECT_EQ(list[0].endpoint, tcp);
    EXPECT_EQ(list[0].source, "post-spawn");
  }
  // The message counts the announced names, not the entries kept: "ai.chat" twice and "ai.embed"
  // make 3, while the registry holds two.
  EXPECT_TRUE(log.has(info, "✅ Post-spawn registered 3 capabilities for vimble"));
}

TEST_F(PostSpawn, ARespawnedVantleKeepsItsPlaceAtItsNewSocket) {
  auto vimble =
      test_support::start_standin("vimble", socket("vimble-new.sock"), listing({"ai.chat"}));
  const auto router = make_router();
  // The old socket has no listener. Registering vimble before corlath fixes the order that the new
  // registration must not disturb.
  run(router->register_unix_capability("ai.chat", "vimble", socket("vimble-old.sock"), "test"));
  run(router->register_unix_capability("ai.chat", "corlath", socket("corlath.sock"), "test"));

  run(register_after_spawn(*router, "vimble", socket("vimble-new.sock"), std::nullopt));
  const auto list = provider_list(*router, "ai.chat");
  // Two entries, not three: the new endpoint replaces the old one. An implementation that removed
  // and appended would also give two, but with corlath first, which the checks by position catch.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].vantle_name, "vimble");
  EXPECT_EQ(list[0].endpoint,
            types::TransportEndpoint(types::UnixSocket{socket("vimble-new.sock")}));
  EXPECT_EQ(list[0].source, "post-spawn");
  EXPECT_EQ(list[1].vantle_name, "corlath");
}

TEST_F(PostSpawn, NothingToProbeOrNothingFound) {
  const auto router = make_router();
  test_logs::LogCapture log(kRegistryLog);
  // With neither socket nor port there is nothing to ask, and not even a debug line is written.
  run(register_after_spawn(*router, "ghost", std::nullopt, std::nullopt));
  EXPECT_TRUE(log.lines().empty());

  // Here there is a path but no listener. The failed probe is logged at debug level only, and the
  // vantle gets no entry in the map.
  run(register_after_spawn(*router, "ghost", socket("ghost.sock"), std::nullopt));
  EXPECT_TRUE(log.has(debug, "Post-spawn probe for ghost returned no capabilities"));
  EXPECT_EQ(log.count(info, "✅ Post-spawn registered"), 0u);
  EXPECT_TRUE(router->with_capabilities([](const CapabilityMap& map) { return map.empty(); }));
}

// A vantle in the test that answers "vantle.capabilities" with `answer` (a whole response
// without its id).
std::unique_ptr<test_support::StreamServer> answering(asio::io_context& io, const std::string& path,
                                                      boost::json::object answer) {
  // The answer is captured by value because the handler runs later, when the context is driven and
  // the parameter is gone. Each connection gets one reply to one request line.
  return test_support::StreamServer::unix_path(
      io, path, [answer](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        const auto line = co_await core::ipc::read_line(stream);
        if (!line) co_return;
        const auto request = json::read_document(*line);
        if (!request || !request->value.is_object()) co_return;
        boost::json::object response = answer;
        response["jsonrpc"] = "2.0";
        // The reply carries the id of its request, so the caller can match the two; this is why
        // `answer` is given without one.
        response["id"] = request->value.as_object().at("id");
        // The newline ends the message. The text is a local of the coroutine because the buffer
        // below only refers to it and it must live until the write completes.
        const std::string text = json::to_text(boost::json::value(response)) + "\n";
        const std::array<asio::const_buffer, 1> out{asio::buffer(text)};
        co_await stream.write_all(out);
      });
}

// Entries that are not strings are skipped one by one, so {"a", 1, "b"} gives a and b. A missing
// field, a field that is no array and a result that is no object give an empty list, not an error.
TEST_F(PostSpawn, QueryTakesTheStringsOfTheCapabilitiesArray) {
  struct Case {
    boost::json::value result;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {boost::json::object{{"capabilities", {"a", 1, "b"}}}, {"a", "b"}},
      {boost::json::object{{"name", "x"}}, {}},
      {boost::json::object{{"capabilities", "a"}}, {}},
      {boost::json::array{"a"}, {}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const std::string path = socket("answering.sock");
    // Every round uses the same path, and a Unix socket cannot be bound where a file already
    // exists; in the first round there is nothing to remove.
    std::filesystem::remove(path);
    const auto server = answering(io, path, {{"result", c.result}});
    const auto names = test_support::run(io, query_vantle_capabilities(path, "vimble"));
    ASSERT_TRUE(names) << names.error().full();
    EXPECT_EQ(*names, c.expected) << json::to_text(c.result);
  }

  // The capture starts after the loop, so the line checked below can come only from the one query
  // that follows.
  test_logs::LogCapture log(kQueryLog);
  asio::io_context io;
  std::filesystem::remove(socket("answering.sock"));
  const auto server =
      answering(io, socket("answering.sock"), {{"result", {{"capabilities", {"a", "b"}}}}});
  test_support::run(io, query_vantle_capabilities(socket("answering.sock"), "vimble"));
  EXPECT_TRUE(log.has(debug, "Vantle vimble provides capabilities: [\"a\", \"b\"]"));
}

TEST_F(PostSpawn, AFailedQueryNamesTheVantle) {
  asio::io_context io;
  const auto server = answering(io, socket("refusing.sock"),
                                {{"error", {{"code", -32601}, {"message", "Method not found"}}}});
  // Two different failures, an error reply and a path where nobody listens, must give the same
  // outer message. The chain of at least two shows that the cause is kept beneath it.
  for (const std::string& path : {socket("refusing.sock"), socket("absent.sock")}) {
    const auto names = test_support::run(io, query_vantle_capabilities(path, "vimble"));
    ASSERT_FALSE(names) << path;
    EXPECT_EQ(names.error().message(), "Failed to query capabilities from vimble");
    EXPECT_GE(names.error().chain().size(), 2u);
  }
}

}  // namespace
}  // namespace halvex::neural_router
