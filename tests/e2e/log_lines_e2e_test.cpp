// The log of a real `halvex neural-api` fed with a client's text that holds line breaks and a NUL:
// every log line is one of the server's own, and the client's text shows escaped inside it. And a
// burst of lines ended by SIGTERM: every line is written once, whole and in order, up to the last.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace bj = boost::json;
using namespace std::string_literals;

TEST(LogLinesE2e, AClientsTextCannotStartALine) {
  TempDir dir;
  PrivateServer server(dir.path(), {.log_filter = "info", .env = {{"NO_COLOR", "1"}}});
  const std::string forged_stamp = "2026-12-19T00:00:00.000000Z";
  const std::vector<std::string> ids = {
      "evil\n" + forged_stamp + "  INFO ✅ forged line",
      "nul\0id"s,
      "sentinel",
  };
  for (const std::string& id : ids) {
    const bj::value reply = server.ask(
        "protocol.register_vantle", bj::object{{"vantle_id", id}, {"json_rpc_socket", "/x.sock"}});
    EXPECT_TRUE(reply.as_object().contains("result")) << bj::serialize(reply);
  }

  std::vector<std::string> lines;
  while (auto line = server.next_log_line()) {
    lines.push_back(*line);
    if (line->find("protocol.register_vantle: sentinel") != std::string::npos) break;
  }
  std::string log;
  for (const auto& line : lines) log += line + "\n";
  ASSERT_NE(log.find("protocol.register_vantle: sentinel"), std::string::npos) << log;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with(forged_stamp)) << log;
    EXPECT_EQ(line.find('\0'), std::string::npos) << log;
  }
  EXPECT_NE(log.find("protocol.register_vantle: evil\\n" + forged_stamp + "  INFO ✅ forged line"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("protocol.register_vantle: nul\\0id (socket: /x.sock)"), std::string::npos)
      << log;
}

// The trace line of each request a connection sends shows the request as it came, its own id
// included, with secret-named members screened: alone, as a notification, or inside a batch.
TEST(LogLinesE2e, TheFullRequestLineShowsTheRequestsOwnId) {
  TempDir dir;
  PrivateServer server(
      dir.path(), {.log_filter = "off,neural_api_server::rpc=trace", .env = {{"NO_COLOR", "1"}}});
  struct Case {
    std::string sent;
    std::vector<std::string> traced;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"health","id":7})",
       {R"(📥 Full request: {"jsonrpc":"2.0","method":"health","id":7})"}},
      {R"({"jsonrpc":"2.0","id":"req-a","method":"health","params":{"api_key":"k-4711"}})",
       {R"(📥 Full request: {"jsonrpc":"2.0","method":"health","params":{"api_key":"[REDACTED]"},"id":"req-a"})"}},
      {R"({"jsonrpc":"2.0","method":"health"})",
       {R"(📥 Full request: {"jsonrpc":"2.0","method":"health","id":null})"}},
      {R"([{"jsonrpc":"2.0","method":"health","id":8},{"jsonrpc":"2.0","method":"health","id":"b-9"}])",
       {R"(📥 Full request: {"jsonrpc":"2.0","method":"health","id":8})",
        R"(📥 Full request: {"jsonrpc":"2.0","method":"health","id":"b-9"})"}},
  };
  for (const auto& c : cases) {
    auto client = LineClient::connect_unix(server.socket());
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE(client->send_line(c.sent));
    // A notification gets no answer; the connection's end is enough.
    (void)client->read_line();
    std::vector<std::string> traced;
    while (traced.size() < c.traced.size()) {
      const auto line = server.next_log_line();
      ASSERT_TRUE(line) << "no trace line for " << c.sent;
      const auto at = line->find("📥 Full request: ");
      if (at != std::string::npos) traced.push_back(line->substr(at));
    }
    // Batch members run side by side, so their lines may come in either order.
    std::sort(traced.begin(), traced.end());
    auto expected = c.traced;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(traced, expected) << c.sent;
  }
}

TEST(LogLinesE2e, ABurstEndedBySigtermIsWrittenWhole) {
  TempDir dir;
  PrivateServer server(dir.path(), {.log_filter = "info", .env = {{"NO_COLOR", "1"}}});
  // The log is read all along, as a terminal would, until it ends with the server (or, should
  // the test fail first, falls quiet).
  std::vector<std::string> lines;
  std::jthread reader([&] {
    while (auto line = server.next_log_line()) lines.push_back(std::move(*line));
  });
  // Batches of registrations on one connection, each member writing one line, the last answered
  // just before the signal: 5,000 lines in all, more than the log's queue holds (whether it fills
  // depends on how fast its writer keeps up; the sink's own tests fill it for certain).
  constexpr int kBatches = 5;
  constexpr int kMembers = 1000;
  {
    auto client = LineClient::connect_unix(server.socket());
    ASSERT_TRUE(client) << client.error().message;
    for (int b = 0; b < kBatches; ++b) {
      bj::array batch;
      for (int m = 0; m < kMembers; ++m) {
        batch.push_back(bj::object{
            {"jsonrpc", "2.0"},
            {"id", m},
            {"method", "protocol.register_vantle"},
            {"params",
             {{"vantle_id", "burst-" + std::to_string(b * kMembers + m)},
              {"json_rpc_socket", "/x.sock"}}},
        });
      }
      ASSERT_TRUE(client->send_line(bj::serialize(batch)));
      const auto reply = client->read_line(std::chrono::seconds(60));
      ASSERT_TRUE(reply && *reply) << "no reply to batch " << b;
    }
  }
  ::kill(server.pid(), SIGTERM);
  reader.join();

  std::map<std::string, int> seen;
  std::string bad;
  // A batch was answered before the next one was sent: its lines come before the next one's.
  int batch_so_far = 0;
  for (const auto& line : lines) {
    constexpr std::string_view kMark = "protocol.register_vantle: burst-";
    const std::size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    ++seen[line.substr(at + std::string_view("protocol.register_vantle: ").size())];
    if (!line.ends_with(" (socket: /x.sock)")) bad += line + "\n";
    const int batch = std::atoi(line.c_str() + at + kMark.size()) / kMembers;
    if (batch < batch_so_far) bad += "out of order: " + line + "\n";
    batch_so_far = std::max(batch_so_far, batch);
  }
  EXPECT_EQ(bad, "");
  // The server's last words come after the signal, shortly before the process ends.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("🛑 Neural API server stopped"), std::string::npos) << lines.back();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBatches * kMembers));
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace halvex::test_support
