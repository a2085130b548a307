// The health record's text and the two health routes behind a router with the gate off.

#include "servers/api/handlers/health.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "servers/api/router.hpp"
#include "support/io_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

namespace halvex::api {
namespace {

// Pins the JSON text of the health record, then asks both health routes through a real route
// table. The record tests compare whole strings, so the order of the members and the omission of
// empty optionals are checked together. The route test goes through served, which builds a router
// and an io_context for each call, checks status and content type, and returns the parsed body for
// member checks.
TEST(HealthRecord, MembersInOrderAbsentOnesLeftOut) {
  EXPECT_EQ(
      (HealthResponse{"healthy", "4.57.0", HealthMode::Live, 42, "t"}.to_json()),
      R"({"status":"healthy","version":"4.57.0","mode":"live","uptime_seconds":42,"timestamp":"t"})");
  EXPECT_EQ(
      (HealthResponse{"ready", "4.57.0", HealthMode::Standalone, std::nullopt, "t"}.to_json()),
      R"({"status":"ready","version":"4.57.0","mode":"standalone","timestamp":"t"})");
  EXPECT_EQ((HealthResponse{"x", "v", HealthMode::Live, std::nullopt, std::nullopt}.to_json()),
            R"({"status":"x","version":"v","mode":"live"})");
}

TEST(HealthRecord, TimestampEndsInTheZeroOffset) {
  const std::string now = health_timestamp_now();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  // A date written YYYY-MM-DD fills indexes 0 to 9, so the separator before the time sits at index
  // 10.
  EXPECT_EQ(now[10], 'T') << now;
}

boost::json::object served(bool standalone, const char* target) {
  const RouterHandle router = build_route_table(testing::test_state(standalone),
                                                DarkForestGateConfig{"f", std::nullopt, false});
  boost::asio::io_context io;
  const HttpResponse response =
      test_support::run(io, router->handle(testing::request("GET", target)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  auto value = json::read(response.body);
  // ASSERT_ macros need a function returning void, so a bad body is only recorded here. An
  // unparsable one then becomes the empty object below, on which the caller's at() throws.
  EXPECT_TRUE(value && value->is_object()) << response.body;
  return value ? value->as_object() : boost::json::object{};
}

TEST(HealthRoutes, ReportAndLiveness) {
  // This host has a readable /proc: the report carries the uptime, between mode and timestamp.
  const boost::json::object report = served(false, "/api/v1/health");
  std::vector<std::string> keys;
  // A boost::json object iterates in insertion order, so these keys come out in the order the
  // body's text had them.
  for (const auto& member : report) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "version", "mode", "uptime_seconds", "timestamp"}));
  EXPECT_EQ(report.at("status"), "healthy");
  EXPECT_EQ(report.at("mode"), "live");
  EXPECT_TRUE(report.at("uptime_seconds").is_number());

  EXPECT_EQ(served(true, "/api/v1/health").at("mode"), "standalone");
  // The standalone flag is set here too, yet the liveness answer is expected to say live: its mode
  // does not follow the flag as the report's does.
  const boost::json::object live = served(true, "/api/v1/health/live");
  EXPECT_EQ(live.at("status"), "alive");
  EXPECT_EQ(live.at("mode"), "live");
  EXPECT_FALSE(live.contains("uptime_seconds"));
  // With status and mode accounted for, the count leaves room for exactly two more members, so
  // anything added to the liveness answer fails here.
  EXPECT_EQ(live.size(), 4u);
}

}  // namespace
}  // namespace halvex::api
