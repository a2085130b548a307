// The log of a real `halvex neural-api` fed with a client's text that holds line breaks and a NUL:
// every log line is one of the server's own, and the client's text shows escaped inside it.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace json = boost::json;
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
    const json::value reply =
        server.ask("protocol.register_vantle",
                   json::object{{"vantle_id", id}, {"json_rpc_socket", "/x.sock"}});
    EXPECT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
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

}  // namespace
}  // namespace halvex::test_support
