// The readiness probe: ready standalone without asking the discovery, live as soon as the
// discovery finds a vantle; always 200, never an uptime.

#include "servers/api/handlers/readiness.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "scripted_discovery.hpp"
#include "support/io_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

namespace halvex::api::readiness_tests {
namespace {

namespace sd = core::socket_discovery;
using testing::AnsweringDiscovery;

// Each row runs the handler on its own io_context against a scripted discovery, then checks the
// reply and how often the discovery was asked. The two failing rows show that a discovery error
// and an empty list give the same reply: status 200 with "not_ready" in the body, so a caller has
// to read the body to learn the state.
TEST(ReadinessHandler, ReadyStandaloneOrWhenTheDiscoveryFindsAVantle) {
  struct Case {
    const char* label;
    bool standalone;
    AnsweringDiscovery::Answer answer;
    const char* status;
    const char* mode;
    // The standalone row expects 0 calls although its scripted answer holds a vantle, which shows
    // that "ready" there comes from the flag and not from the discovery.
    int calls;
  };
  const Case cases[] = {
      {"standalone", true, std::vector{testing::discovered("a", {})}, "ready", "standalone", 0},
      {"live, one vantle", false, std::vector{testing::discovered("a", {})}, "ready", "live", 1},
      {"live, none", false, std::vector<sd::DiscoveredVantle>{}, "not_ready", "live", 1},
      {"live, discovery fails", false, sd::DiscoveryClientError::Network{"down"}, "not_ready",
       "live", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto discovery = std::make_shared<AnsweringDiscovery>(c.answer);
    boost::asio::io_context io;
    const HttpResponse response = test_support::run(
        io, readiness_handler(RouteCall{testing::state_with(discovery, c.standalone),
                                        testing::request("GET", "/api/v1/health/ready"),
                                        {}}));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(discovery->calls, c.calls);
    auto body = json::read(response.body);
    // An ASSERT, because as_object() below needs a body that was read and is an object.
    ASSERT_TRUE(body && body->is_object()) << response.body;
    const auto& object = body->as_object();
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    // Comparing the keys as a vector pins their order as well as their names, and an extra member
    // fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "version", "mode", "timestamp"}));
    EXPECT_EQ(object.at("status"), c.status);
    EXPECT_EQ(object.at("version"), "4.57.0");
    EXPECT_EQ(object.at("mode"), c.mode);
    EXPECT_TRUE(std::string_view(object.at("timestamp").as_string()).ends_with("+00:00"));
  }
}

}  // namespace
}  // namespace halvex::api::readiness_tests
