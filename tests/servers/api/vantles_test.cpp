// The vantle discovery routes: the discovery's records as they are written, the mode of each
// outcome, and the socket probe of a standalone API whose discovery fails.

#include "servers/api/handlers/vantles.hpp"

#include "api_test_support.hpp"
#include "servers/api/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"
#include "topology_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <regex>

namespace halvex::api {
namespace {

using namespace discovery_testing;

// The body with every "last_seen" set to 0, after checking that each was a plausible time.
std::string without_times(const std::string& body) {
  // Only an unquoted run of digits matches, so a time written as a string or a negative number
  // stays in the text and the exact comparison of the caller fails on it.
  static const std::regex kLastSeen(R"("last_seen":([0-9]+))");
  for (std::sregex_iterator it(body.begin(), body.end(), kLastSeen), end; it != end; ++it) {
    // Read as Unix seconds the bound lies in September 2020, so a zero or a count of seconds since
    // start-up is caught before the replacement hides it. A body without records runs no check at
    // all.
    EXPECT_GT(std::stoull((*it)[1].str()), 1'600'000'000u) << body;
  }
  return std::regex_replace(body, kLastSeen, R"("last_seen":0)");
}

// Runs the handler to its end on an io_context of its own and returns the body. Status 200 and the
// JSON content type are expected here for each outcome, a failed discovery included, so a caller
// compares only the body.
std::string served(ApiStateHandle state) {
  boost::asio::io_context io;
  const HttpResponse response = test_support::run(
      io, discover_vantles_handler(RouteCall{std::move(state), testing::request("GET", "/"), {}}));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  return response.body;
}

TEST(DiscoverVantles, AnswersOfTheDiscoveryAndTheirModes) {
  // The two records differ in what changes the output: the first has a family, the second has none
  // and is degraded.
  const DiscoveryAnswer records = std::vector<sd::DiscoveredVantle>{
      vantle("ferrox-f1", sd::VantleType::Security, "unix:///run/ferrox.sock", "f1"),
      vantle("thing", sd::VantleType::Visualization, "http://h:1", std::nullopt,
             sd::VantleHealth::Degraded)};
  // The whole text is compared, so the order of the members counts too. A record without a family
  // leaves "family_id" out instead of writing null, as the second one shows.
  const std::string live_records =
      R"({"vantles":[)"
      R"({"id":"ferrox-f1","name":"ferrox-f1-name","vantle_type":"security","version":"1.2.3-rc.1",)"
      R"("health":"healthy","capabilities":["cap.a","cap.b"],"endpoint":"unix:///run/ferrox.sock",)"
      R"("last_seen":0,"trust_level":3,"family_id":"f1","allowed_capabilities":["*"],)"
      R"("denied_capabilities":[]},)"
      R"({"id":"thing","name":"thing-name","vantle_type":"visualization","version":"1.2.3-rc.1",)"
      R"("health":"degraded","capabilities":["cap.a","cap.b"],"endpoint":"http://h:1",)"
      R"("last_seen":0,"trust_level":1,"allowed_capabilities":["*"],"denied_capabilities":[]}],)"
      R"("count":2,"mode":"live"})";

  // The standalone flag matters only after an error: an empty answer stays "live" even with the
  // flag set, while an error without it gives "live_failed" and an empty list.
  const struct {
    const char* name;
    DiscoveryAnswer answer;
    bool standalone;
    std::string body;
  } cases[] = {
      {"records", records, false, live_records},
      // An empty answer is an answer: a standalone API does not fall back to its sockets.
      {"empty, standalone", std::vector<sd::DiscoveredVantle>{}, true,
       R"({"vantles":[],"count":0,"mode":"live"})"},
      {"error, not standalone", discovery_error("boom"), false,
       R"({"vantles":[],"count":0,"mode":"live_failed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_times(served(state_with(c.answer, c.standalone))), c.body) << c.name;
  }
}

TEST(DiscoverVantles, ThreePathsAnswerAlike) {
  // One router and one scripted state serve all three requests, so a difference between the bodies
  // can only come from the path.
  const RouterHandle router = build_route_table(
      scripted_state(std::vector<sd::DiscoveredVantle>{vantle("a", sd::VantleType::Ai, "/a.sock")},
                     false),
      DarkForestGateConfig{"f", std::nullopt, false});
  std::vector<std::string> bodies;
  for (const char* path :
       {"/api/v1/vantles", "/api/v1/vantles/list", "/api/v1/vantles/discovered"}) {
    boost::asio::io_context io;
    const HttpResponse response =
        test_support::run(io, router->handle(testing::request("GET", path)));
    EXPECT_EQ(response.status, 200u) << path;
    // The times are levelled because two requests may fall in different seconds.
    bodies.push_back(without_times(response.body));
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0], bodies[2]);
  // Three equal but empty lists would pass the comparisons above, so the scripted record must be
  // present as well.
  EXPECT_NE(bodies[0].find(R"("id":"a")"), std::string::npos) << bodies[0];
}

// A standalone API whose discovery fails asks every vantle socket of the runtime directory for its
// "health", and lists the unreachable ones too.
TEST(DiscoverVantles, SocketProbeWhenStandaloneDiscoveryFails) {
  // The directory and the environment are declared before the vantles, which are therefore
  // destroyed first, while their socket files' directory still exists.
  test_support::TempDir dir;
  test_env::EnvScope env;
  // A value inherited from the shell that runs the tests must not reach the probe.
  env.unset("VANTLE_SOCKET");
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  env.set("FAMILY_ID", "f");

  boost::asio::io_context io;
  // The name is the part of the file name before the first "-", here "alpha". The number among the
  // capabilities is dropped, so ["a",1,"b"] is listed as ["a","b"].
  ScriptedVantle alpha(io, dir.file("alpha-f1.sock"), [](const std::string& method) {
    return method == "health"
               ? std::optional<std::string>(
                     R"("result":{"status":"ok","version":"2.0","capabilities":["a",1,"b"]})")
               : std::nullopt;
  });
  ScriptedVantle plain(io, dir.file("-lead.sock"), [](const std::string&) {
    return std::optional<std::string>(R"("result":true)");
  });
  // This file name has no "-", so the name is the whole stem, "errs". The vantle answers, but with
  // an error, and counts as unreachable all the same.
  ScriptedVantle failing(io, dir.file("errs.sock"), [](const std::string&) {
    return std::optional<std::string>(R"("error":{"code":-32601,"message":"no such method"})");
  });
  test_support::make_dead_socket(dir.path() / "dead-x.sock");
  // Of these five plain files only x.sock is listed: the ending must be exactly ".sock", in lower
  // case, with something before it. That x.sock is not a socket shows only when it is asked, so it
  // appears as unreachable.
  for (const char* file : {"x.sock", "notes.txt", "UPPER.SOCK", "y.sock.bak", ".sock"}) {
    std::ofstream(dir.path() / file) << "";
  }
  // The Neural API server's socket is no vantle, whatever it answers.
  ScriptedVantle neural(io, dir.file("neural-api-f.sock"), [](const std::string&) {
    // A good answer, so that a probe which did ask this socket would show up both in the count and
    // in the methods recorded here.
    return std::optional<std::string>(R"("result":{"status":"ok"})");
  });

  const HttpResponse response = test_support::run(
      io, discover_vantles_handler(RouteCall{
              state_with(discovery_error("down"), true), testing::request("GET", "/"), {}}));
  // An assertion, since parsing the body of another answer below would only hide the real failure.
  ASSERT_EQ(response.status, 200u);
  const std::string body = without_times(response.body);
  const boost::json::object reply = boost::json::parse(body).as_object();
  EXPECT_EQ(reply.at("mode"), "socket_probe");
  // The five are alpha, the one with the empty name, errs, dead and x.
  EXPECT_EQ(reply.at("count"), 5);
  EXPECT_TRUE(neural.methods().empty());

  // The probe keeps the directory's order, which the system decides: compare record by record.
  std::map<std::string, std::string> by_id;
  for (const auto& record : reply.at("vantles").as_array()) {
    // Parsing and serializing keep the order of the members, so the records can still be compared
    // as text.
    by_id[std::string(record.at("id").as_string())] = boost::json::serialize(record);
  }
  const std::string at = "unix://" + dir.path().string() + "/";
  // Doubled braces are literal ones for fmt. A probed record has no family and no lists of allowed
  // or denied capabilities, unlike a live one.
  EXPECT_EQ(by_id["alpha-probed"],
            fmt::format(R"({{"id":"alpha-probed","name":"alpha","vantle_type":"probed",)"
                        R"("version":"2.0","health":"ok","capabilities":["a","b"],)"
                        R"("endpoint":"{}alpha-f1.sock","last_seen":0,"trust_level":1}})",
                        at));
  // A reply that is not an object leaves the defaults; a name before its first "-" may be empty.
  EXPECT_EQ(by_id["-probed"],
            fmt::format(R"({{"id":"-probed","name":"","vantle_type":"probed",)"
                        R"("version":"unknown","health":"unknown","capabilities":[],)"
                        R"("endpoint":"{}-lead.sock","last_seen":0,"trust_level":1}})",
                        at));
  // The path stands twice in this record, in the endpoint and in the error, hence the numbered
  // {0}.
  EXPECT_EQ(by_id["errs-probed"],
            fmt::format(R"({{"id":"errs-probed","name":"errs","vantle_type":"probed",)"
                        R"("version":"unknown","health":"unreachable","capabilities":[],)"
                        R"("endpoint":"{0}errs.sock","last_seen":0,"trust_level":1,)"
                        R"("error":"health probe failed: JSON-RPC error -32601 from )"
                        R"({0}errs.sock: no such method"}})",
                        at));
  // Neither of these can be asked at all. Only the start of the error is compared, which leaves
  // the wording of the connection failure open.
  for (const char* name : {"dead", "x"}) {
    const boost::json::object record =
        boost::json::parse(by_id[std::string(name) + "-probed"]).as_object();
    EXPECT_EQ(record.at("health"), "unreachable") << name;
    EXPECT_EQ(record.at("version"), "unknown") << name;
    EXPECT_TRUE(record.at("capabilities").as_array().empty()) << name;
    EXPECT_TRUE(
        std::string_view(record.at("error").as_string()).starts_with("health probe failed: "))
        << record;
  }
  // One probe sends a single "health" request and nothing else.
  EXPECT_EQ(alpha.methods(), std::vector<std::string>{"health"});
}

TEST(DiscoverVantles, SocketProbeOfAnUnreadableDirectoryIsEmpty) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  env.unset("VANTLE_SOCKET");
  env.set("HALVEX_SOCKET_DIR", (dir.path() / "gone").string());
  env.set("FAMILY_ID", "f");
  // The socket directory is created on demand; a plain file in its place cannot be listed.
  std::ofstream(dir.path() / "gone") << "";
  // A directory that cannot be listed is no error to the client: the answer is still 200, with the
  // probe's mode and no records.
  EXPECT_EQ(served(state_with(discovery_error("down"), true)),
            R"({"vantles":[],"count":0,"mode":"socket_probe"})");
}

}  // namespace
}  // namespace halvex::api
