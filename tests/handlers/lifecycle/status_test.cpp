/*
 * Covers the read side of the lifecycle handlers: the details object for each state, the status
 * rows, the status summary and the full record of one vantle. The first two tests call
 * lifecycle_state_details and lifecycle_status_rows directly on values they build. The
 * LifecycleQueries fixture goes through the handlers, with put() preparing records and
 * ask_status() and ask_record() running the coroutines. All times derive from at_noon(), a fixed
 * instant, so whole answers can be compared as text.
 */
#include "handlers/lifecycle/status.hpp"
#include "handlers/lifecycle/state_details.hpp"

#include "base/json/write.hpp"
#include "host/own_sockets.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::lifecycle_handlers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using lifecycle_manager::ApoptosisReason;
using lifecycle_manager::LifecycleState;
using namespace std::chrono_literals;

// 2025-03-01T12:00:00 UTC.
base::UtcTime at_noon(std::chrono::nanoseconds past = 0ns) {
  // Adds twelve hours and the offset to the day's distance from the epoch, so at_noon(250ms) is
  // 12:00:00.250 on that day.
  return base::UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch() +
                       12h + past);
}

TEST(LifecycleStateDetails, EveryStateShowsItsDataInKeyOrder) {
  // Fractions of a second are written in groups of three digits, as few as hold the value: none at
  // noon exactly, .250 for 250ms, .000001 for 1us and nine digits for 1ns. A dependency death is
  // escaped twice: the reason text quotes the name and escapes its quote, backslash and newline,
  // and JSON then escapes that text again, so one quote in the name ends up as \\\". The j
  // delimiter is needed because these strings contain a parenthesis followed by a quote.
  const std::vector<std::pair<LifecycleState, std::string>> cases = {
      {LifecycleState::Germinating{}, R"({})"},
      {LifecycleState::Incubating{at_noon(), 30000},
       R"({"started_at":"2025-03-01T12:00:00+00:00","timeout_ms":30000})"},
      {LifecycleState::Active{at_noon(250ms), at_noon(1us)},
       R"({"last_health_check":"2025-03-01T12:00:00.000001+00:00",)"
       R"("since":"2025-03-01T12:00:00.250+00:00"})"},
      {LifecycleState::Degraded{at_noon(1ns), "", 0},
       R"({"reason":"","resurrection_attempts":0,"since":"2025-03-01T12:00:00.000000001+00:00"})"},
      {LifecycleState::Degraded{at_noon(123456789ns), "socket gone", 2},
       R"({"reason":"socket gone","resurrection_attempts":2,)"
       R"("since":"2025-03-01T12:00:00.123456789+00:00"})"},
      {LifecycleState::Apoptosis{ApoptosisReason::dependency_death("ferrox"), at_noon()},
       R"j({"reason":"DependencyDeath(\"ferrox\")","started_at":"2025-03-01T12:00:00+00:00"})j"},
      {LifecycleState::Apoptosis{ApoptosisReason::dependency_death("a\"b\\c\n"), at_noon()},
       R"j({"reason":"DependencyDeath(\"a\\\"b\\\\c\\n\")",)j"
       R"("started_at":"2025-03-01T12:00:00+00:00"})"},
      {LifecycleState::Apoptosis{ApoptosisReason::system_shutdown(), at_noon()},
       R"({"reason":"SystemShutdown","started_at":"2025-03-01T12:00:00+00:00"})"},
      {LifecycleState::Dead{at_noon(), "Apoptosis: UserRequest"},
       R"({"reason":"Apoptosis: UserRequest","since":"2025-03-01T12:00:00+00:00"})"},
  };
  for (const auto& [state, expected] : cases) {
    EXPECT_EQ(halvex::json::to_text(lifecycle_state_details(state)), expected)
        << state.debug_form().text();
  }
}

TEST(LifecycleStatusRows, EachStateByItsLowerCaseName) {
  const std::vector<std::pair<LifecycleState, std::string>> cases = {
      {LifecycleState::Germinating{}, "germinating"},
      {LifecycleState::Incubating{at_noon(), 1}, "incubating"},
      {LifecycleState::Active{at_noon(), at_noon()}, "active"},
      {LifecycleState::Degraded{at_noon(), "r", 1}, "degraded"},
      {LifecycleState::Apoptosis{ApoptosisReason::system_shutdown(), at_noon()}, "apoptosis"},
      {LifecycleState::Dead{at_noon(), "r"}, "dead"},
  };
  // The records are built by hand, without a manager, which lets the test expect the rows in the
  // order of its own table.
  std::vector<lifecycle_manager::ManagedVantle> vantles;
  for (const auto& [state, name] : cases) {
    lifecycle_manager::ManagedVantle vantle;
    vantle.name = "v-" + name;
    vantle.state = state;
    vantles.push_back(vantle);
  }
  const auto rows = lifecycle_status_rows(vantles);
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i].at("state"), bj::value(cases[i].second));
    EXPECT_EQ(rows[i].at("name"), bj::value("v-" + cases[i].second));
  }
  // A state without data gives an empty object, not null, so a reader can treat details as an
  // object in each row.
  EXPECT_EQ(rows[0].at("details"), bj::object{});
  EXPECT_TRUE(lifecycle_status_rows({}).empty());
}

// Fixture for the two query handlers. The manager is new for every test and bears the family id
// "f1", which comes back in the full record; put() registers a vantle and then writes the wanted
// state over the one registration gave it.
class LifecycleQueries : public ::testing::Test {
 protected:
  LifecycleQueries() { handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1"); }

  void put(const std::string& name, LifecycleState state) {
    handlers_.lifecycle.register_vantle(name, "/run/" + name + ".sock", std::nullopt, std::nullopt);
    handlers_.lifecycle.vantles()->write([&](auto& map) { map.at(name).state = std::move(state); });
  }

  base::Result<bj::value> ask_status(bj::value params) {
    boost::asio::io_context io;
    return test_support::run(io, handle_lifecycle_status(handlers_, std::move(params)));
  }
  base::Result<bj::value> ask_record(std::string_view params) {
    boost::asio::io_context io;
    // A JSON null takes the place of empty text, which bj::parse would reject by throwing before
    // the handler is reached.
    bj::value value = params.empty() ? bj::value(nullptr) : bj::parse(params);
    return test_support::run(io, handle_lifecycle_get(handlers_, std::move(value)));
  }

  LifecycleHandlers handlers_;
};

TEST_F(LifecycleQueries, StatusCountsOnlyActiveVantlesAsHealthyWhateverTheParams) {
  const auto empty = ask_status(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(halvex::json::to_text(*empty), R"({"count":0,"healthy":0,"vantles":[]})");

  put("ferrox", LifecycleState::Active{at_noon(), at_noon()});
  put("lyrion", LifecycleState::Degraded{at_noon(), "down", 1});
  put("corlath", LifecycleState::Incubating{at_noon(), 30000});
  put("vimble", LifecycleState::Germinating{});
  const auto status = ask_status(nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("count"), 4);
  EXPECT_EQ(status->at("healthy"), 1);
  // Each row is matched to its record by name, so the order of the rows is not fixed here. The
  // expected details come from lifecycle_state_details, which ties the status answer to the format
  // pinned above.
  for (const auto& row : status->at("vantles").as_array()) {
    const auto name = row.at("name").as_string();
    const auto record = handlers_.lifecycle.get_vantle(name);
    ASSERT_TRUE(record) << name;
    EXPECT_EQ(halvex::json::to_text(row),
              R"({"details":)" + halvex::json::to_text(lifecycle_state_details(record->state)) +
                  R"(,"name":")" + std::string(name) + R"(","state":")" +
                  std::string(record->state.json_name()) + R"("})");
  }
  // An object, an array, a number and even a name that looks like a filter all give the same
  // answer as null, compared whole. This works because nothing changes the records between the
  // calls.
  for (const char* params : {"{}", "[1]", "7", R"({"name":"ferrox"})"}) {
    const auto again = ask_status(bj::parse(params));
    ASSERT_TRUE(again) << params;
    EXPECT_EQ(*again, *status) << params;
  }
}

// An active record whose path has come to lead to the gate's own socket since it was checked (a
// link made later) is not counted healthy, whatever its state says until the monitor sees it.
TEST_F(LifecycleQueries, StatusCountsNoRecordWhosePathNowLeadsToTheGate) {
  test_support::TempDir dir;
  const fs::path gate = dir.path() / "gate.sock";
  // A plain file takes the part of the gate's socket. It exists before the claim is made, and the
  // claim stays in force until the test ends.
  std::ofstream(gate).put('x');
  const host::OwnSocketClaim claim(gate);
  const fs::path later = dir.path() / "later.sock";
  // Registered while nothing exists at this path yet, so the link made further down is what first
  // leads it to the gate.
  ASSERT_TRUE(handlers_.lifecycle.register_vantle("later", later, std::nullopt, std::nullopt));
  handlers_.lifecycle.vantles()->write([&](auto& map) {
    map.at("later").state = LifecycleState::Active{at_noon(), at_noon()};
  });
  // A path with no file behind it does not lower the count: the record is active and does not lead
  // to the gate.
  EXPECT_EQ(ask_status(nullptr)->at("healthy"), 1);
  // The link is the one thing that changes between the two requests. The count falls from 1 to 0
  // with the state still Active, so the path has to be looked at anew on each request.
  fs::create_symlink(gate, later);
  EXPECT_EQ(ask_status(nullptr)->at("healthy"), 0);
}

TEST_F(LifecycleQueries, RecordRefusalsAndUnknownNames) {
  put("ferrox", LifecycleState::Germinating{});
  // Parameters that are null and parameters without a usable name have separate messages. An array
  // or a name of the wrong type falls under the second.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", "Missing parameters"},
      {"null", "Missing parameters"},
      {"[]", "Missing 'name' parameter"},
      {R"({"name":5})", "Missing 'name' parameter"},
      {R"({"vantle":"ferrox"})", "Missing 'name' parameter"},
  };
  for (const auto& [params, message] : refusals) {
    const auto answer = ask_record(params);
    ASSERT_FALSE(answer) << params;
    EXPECT_EQ(answer.error().message(), message) << params;
  }
  // Names match exactly; an unknown one is a normal answer, not a failure.
  for (const char* name : {"zz", "Ferrox", "", "ferrox "}) {
    // An empty name is a string and therefore not a missing one: it is looked up and not found.
    // Case and trailing spaces count too, so neither "Ferrox" nor "ferrox " reaches the registered
    // ferrox.
    const auto answer = ask_record(R"({"name":")" + std::string(name) + R"("})");
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(halvex::json::to_text(*answer),
              R"({"error":"Vantle not found: )" + std::string(name) + R"("})");
  }
}

TEST_F(LifecycleQueries, RecordShowsTheWholeVantle) {
  // The byte 0xFF cannot occur in UTF-8, which makes this a path that JSON text cannot carry as it
  // is.
  handlers_.lifecycle.register_vantle("lyrion",
                                      "/run/ly\xff"
                                      "rion.sock",
                                      4242, std::nullopt);
  put("ferrox", LifecycleState::Active{at_noon(), at_noon(250ms)});
  handlers_.lifecycle.vantles()->write([](auto& map) {
    auto& ferrox = map.at("ferrox");
    ferrox.depends_on = {"lyrion", "ghost"};
    // None of these is a whole number of seconds, to show that the answer cuts and does not round:
    // 1900ms becomes 1, 999ms becomes 0 and, below, 2500ms becomes 2.
    ferrox.health_config.check_interval = 1900ms;
    ferrox.health_config.timeout = 999ms;
    ferrox.resurrection_config.base_delay = 2500ms;
    ferrox.resurrection_config.enabled = false;
    ferrox.metrics = {7, 2, 1, 15, 99};
  });
  // depends_on was written straight into the map, past registration, so the reverse lists must be
  // rebuilt; without this call lyrion would not list ferrox in depended_by.
  handlers_.lifecycle.rebuild_depended_by();

  const auto ferrox = ask_record(R"({"name":"ferrox","extra":1})");
  ASSERT_TRUE(ferrox);
  // The members not set above show their defaults, such as a failure threshold of 3 and at most 5
  // attempts. The unknown member "extra" is ignored, and the unmanaged ghost stays among the
  // dependencies.
  EXPECT_EQ(halvex::json::to_text(*ferrox),
            R"({"depended_by":[],"depends_on":["lyrion","ghost"],"family_id":"f1",)"
            R"("health_config":{"check_interval_secs":1,"failure_threshold":3,)"
            R"("health_method":"health","timeout_secs":0},)"
            R"("metrics":{"health_failures":1,"last_health_latency_ms":15,)"
            R"("requests_served":99,"resurrection_count":2,"total_uptime_secs":7},)"
            R"("name":"ferrox","pid":null,)"
            R"("resurrection_config":{"base_delay_secs":2,"enabled":false,"max_attempts":5,)"
            R"("max_delay_secs":60},)"
            R"("socket_path":"/run/ferrox.sock","state":"active",)"
            R"("state_details":{"last_health_check":"2025-03-01T12:00:00.250+00:00",)"
            R"("since":"2025-03-01T12:00:00+00:00"}})");

  const auto lyrion = ask_record(R"({"name":"lyrion"})");
  ASSERT_TRUE(lyrion);
  EXPECT_EQ(lyrion->at("pid"), 4242);
  // The invalid byte comes out as U+FFFD, the replacement character, whose UTF-8 form is EF BF BD;
  // the rest of the path is unchanged.
  EXPECT_EQ(lyrion->at("socket_path"), "/run/ly\xEF\xBF\xBDrion.sock");
  // lyrion was registered without put(), so it still has the state that registration gives.
  EXPECT_EQ(lyrion->at("state"), "incubating");
  EXPECT_EQ(lyrion->at("depended_by"), bj::parse(R"(["ferrox"])"));
}

}  // namespace
}  // namespace halvex::lifecycle_handlers
