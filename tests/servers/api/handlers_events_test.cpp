/*
 * Checks how discovery answers become ecosystem events and how those events, merged with graph
 * events, reach a client as server-sent-event frames. The poll tests feed scripted answers to
 * poll_ecosystem and carry one KnownVantles from cycle to cycle, so each expected list depends on
 * the answers before it. The stream tests build an EventStream over a shared ApiState, publish
 * through its broadcaster and read frames back while an io_context runs. Subscription has to come
 * before publishing, and the io_context has to outlive the stream.
 */
#include "servers/api/handlers/events.hpp"
#include "servers/api/internal/event_stream.hpp"

#include "base/log_targets.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace sd = core::socket_discovery;
using sd::VantleHealth;
using sd::VantleType;
using Answer = sd::DiscoveryOutcome<std::vector<sd::DiscoveredVantle>>;
using test_logs::LogCapture;

// Builds a Security vantle for the scripts. Without a family argument family_id is left as the
// default-constructed vantle has it, which the first poll test expects to see as null in the JSON.
sd::DiscoveredVantle vantle(std::string id, std::string name, VantleHealth health,
                            std::vector<std::string> capabilities,
                            std::optional<std::string> family = std::nullopt) {
  sd::DiscoveredVantle v;
  v.id = id;
  v.name = std::move(name);
  v.vantle_type = VantleType::Security;
  v.health = health;
  v.capabilities = std::move(capabilities);
  if (family) v.family_id = base::SharedText(*family);
  return v;
}

// Answers discover_all from a script, one answer per call, the last one again once the script
// is spent; or, when `hang` is set, waits until cancelled and notes that it was.
class ScriptedDiscovery final : public sd::VantleDiscovery {
 public:
  // Mutable, like the two counters, because discover_all is const yet has to consume the script
  // and record its calls. Unless `hang` is set, at least one answer must be present before the
  // first call, since the front is read without a check.
  mutable std::deque<Answer> answers;
  bool hang = false;
  mutable int calls = 0;
  mutable int abandoned = 0;

  asio::awaitable<sd::DiscoveryOutcome<sd::DiscoveredVantle>> discover(
      sd::VantleEndpoint endpoint) const override {
    co_return sd::DiscoveryClientError::NotFound{endpoint.address};
  }
  asio::awaitable<Answer> discover_all() const override {
    ++calls;
    if (hang) {
      // The count goes up in a destructor so that it is taken however the wait ends, whether
      // cancellation throws out of the co_await or the suspended coroutine is simply destroyed.
      // Code placed after the wait would be skipped in both cases.
      struct Note {
        int& abandoned;
        ~Note() { ++abandoned; }
      } note{abandoned};
      // A day is far longer than a test runs, so in practice the wait ends by being abandoned and
      // not by expiring.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(asio::use_awaitable);
    }
    // The answer is copied before the pop, and the last one stays in the queue. With four answers,
    // the fifth call gets the fourth again, so a stream that polls more often than the script
    // foresaw still gets a stable picture.
    auto answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return answer;
  }
  asio::awaitable<sd::DiscoveryOutcome<VantleHealth>> check_health(sd::VantleId) const override {
    co_return VantleHealth::Unknown;
  }
};

// Turns events into JSON so that whole cycles can be compared as text. Heartbeats carry the
// current time, so their timestamp is first checked to be above zero and then set to zero in a
// copy, which is why the expected texts say "timestamp":0.
std::vector<std::string> texts_of(const std::vector<EcosystemEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (std::holds_alternative<ecosystem::Heartbeat>(event)) {
      auto beat = std::get<ecosystem::Heartbeat>(event);
      EXPECT_GT(beat.timestamp, 0u);
      beat.timestamp = 0;  // the clock's reading is not the point
      out.push_back(ecosystem_event_to_json(beat));
    } else {
      out.push_back(ecosystem_event_to_json(event));
    }
  }
  return out;
}

TEST(EcosystemPoll, ReportsDifferencesBetweenCyclesAndKeepsThePictureThroughFailures) {
  LogCapture logs(std::string(base::log_targets::kApiHandlersEvents));
  // One more than eight bits can count. The second cycle gives b all 256 capabilities and expects
  // trust_level 0 in the event, while the log line still reports the full change, 0 -> 256.
  std::vector<std::string> many(256, "c");
  ScriptedDiscovery discovery;
  discovery.answers = {
      Answer(std::vector{vantle("a", "alpha", VantleHealth::Healthy, {"x\"y"}, "fam"),
                         vantle("b", "beta", VantleHealth::Degraded, {})}),
      Answer(std::vector{vantle("a", "alpha", VantleHealth::Degraded, {"x\"y"}, "fam"),
                         vantle("b", "beta", VantleHealth::Degraded, many, "fam2")}),
      Answer(sd::DiscoveryClientError::Network{"down"}),
      Answer(std::vector{vantle("b", "beta2", VantleHealth::Healthy, many, "fam2")}),
  };
  struct Cycle {
    const char* what;
    std::vector<std::string> events;
  };
  // The capability x"y is escaped twice: once inside the Capability("...") text and again by JSON,
  // giving x\\\"y. That entry needs the raw string delimiter j because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  const std::vector<Cycle> cycles = {
      {"first sight",
       {R"j({"type":"vantle_discovered","vantle_id":"a","name":"alpha","vantle_type":"Security","family_id":"fam","capabilities":["Capability(\"x\\\"y\")"]})j",
        R"({"type":"family_joined","vantle_id":"a","name":"alpha","family_id":"fam"})",
        R"({"type":"vantle_discovered","vantle_id":"b","name":"beta","vantle_type":"Security","family_id":null,"capabilities":[]})",
        R"({"type":"heartbeat","timestamp":0,"vantles_count":2,"healthy_count":1,"families":["fam"]})"}},
      {"changes",
       {R"({"type":"health_changed","vantle_id":"a","name":"alpha","old_health":"Healthy","new_health":"Degraded"})",
        R"({"type":"trust_updated","vantle_id":"b","name":"beta","trust_level":0})",
        R"({"type":"family_joined","vantle_id":"b","name":"beta","family_id":"fam2"})",
        R"({"type":"heartbeat","timestamp":0,"vantles_count":2,"healthy_count":0,"families":["fam","fam2"]})"}},
      {"discovery down",
       {R"({"type":"heartbeat","timestamp":0,"vantles_count":0,"healthy_count":0,"families":[]})"}},
      {"a gone, b renamed and healthy",
       {R"({"type":"health_changed","vantle_id":"b","name":"beta2","old_health":"Degraded","new_health":"Healthy"})",
        R"({"type":"topology_changed","nodes":1,"edges":0,"change":"vantle_removed"})",
        R"({"type":"heartbeat","timestamp":0,"vantles_count":1,"healthy_count":1,"families":["fam2"]})"}},
  };
  // Lives outside the loop because it is the memory that differences are measured against. The
  // third cycle fails and yields just an empty heartbeat, but `known` keeps a and b. The fourth
  // can therefore report b going from Degraded to Healthy and a as removed, instead of discovering
  // b anew.
  sse::KnownVantles known;
  for (const auto& cycle : cycles) {
    asio::io_context io;
    auto events = test_support::run(io, sse::poll_ecosystem(discovery, known));
    EXPECT_EQ(texts_of(events), cycle.events) << cycle.what;
  }
  // The log does not mirror the events one for one: alpha's family on first sight produces a
  // family_joined event but no line here, while beta's later joining produces both. The removal
  // line still names alpha, although the fourth answer no longer contains it.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "🆕 SSE: New vantle discovered: alpha",
                                 "🆕 SSE: New vantle discovered: beta",
                                 "💊 SSE: Health changed for alpha: Healthy -> Degraded",
                                 "🔒 SSE: Capabilities updated for beta: 0 -> 256",
                                 "👨👩👧👦 SSE: Family joined for beta: fam2",
                                 "Failed to discover vantles for SSE: Network error: down",
                                 "💊 SSE: Health changed for beta2: Degraded -> Healthy",
                                 "👋 SSE: Vantle removed: alpha",
                             }));
  // The message list above carries no levels, so the warning level of the failure is checked
  // separately.
  EXPECT_TRUE(
      logs.has(spdlog::level::warn, "Failed to discover vantles for SSE: Network error: down"));
}

TEST(EcosystemPoll, AFamilySeenAgainOrLostCausesNothingUntilItReturns) {
  ScriptedDiscovery discovery;
  discovery.answers = {
      Answer(std::vector{vantle("a", "alpha", VantleHealth::Healthy, {}, "fam")}),
      Answer(std::vector{vantle("a", "alpha", VantleHealth::Healthy, {}, "fam")}),
      Answer(std::vector{vantle("a", "alpha", VantleHealth::Healthy, {})}),
      Answer(std::vector{vantle("a", "alpha", VantleHealth::Healthy, {}, "fam")}),
  };
  // First sight gives discovered, family_joined and heartbeat. The same family again adds nothing,
  // and neither does losing it. The last cycle gives family_joined and heartbeat, which shows that
  // the loss was remembered: had the old family been kept, its return would have looked like no
  // change.
  const std::vector<std::size_t> sizes = {3, 1, 1, 2};  // the heartbeat always closes a cycle
  sse::KnownVantles known;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    asio::io_context io;
    auto events = test_support::run(io, sse::poll_ecosystem(discovery, known));
    EXPECT_EQ(events.size(), sizes[i]) << "cycle " << i;
  }
}

TEST(EcosystemPoll, HeartbeatSecondsAreZeroBeforeTheEpoch) {
  // Seconds are unsigned, so a time before the epoch must become 0 and not wrap to a huge number.
  // Fractions are cut off, not rounded: 1999 ms counts as 1 second.
  EXPECT_EQ(sse::unix_seconds(base::UtcTime(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(sse::unix_seconds(base::UtcTime(std::chrono::milliseconds(1999))), 1u);
}

struct StreamFixture {
  std::shared_ptr<ScriptedDiscovery> discovery = std::make_shared<ScriptedDiscovery>();
  std::shared_ptr<ApiState> state = std::make_shared<ApiState>();

  StreamFixture() { state->discovery = discovery; }

  // Subscribes before the stream is made, so events broadcast after this returns wait for the
  // reader even though no frame has been asked for. Each call adds a receiver to whichever
  // broadcaster the state holds at that moment.
  std::shared_ptr<EventStream> stream(sse::Intervals intervals) {
    return sse::make_event_stream(state, state->event_broadcaster.subscribe(), intervals);
  }
};

// Frames until `until` has been seen among them (or `limit` frames).
asio::awaitable<std::vector<std::string>> frames_until(EventStream& stream, std::string until,
                                                       std::size_t limit) {
  // An awaitable does not start until it is awaited, so `until` is taken by value and lives in the
  // coroutine's own frame. The stream is only referred to and must stay alive until the run is
  // over.
  std::vector<std::string> frames;
  while (frames.size() < limit) {
    auto frame = co_await stream.next_frame();
    // An empty result means the stream has ended, and the frames read so far are returned.
    if (!frame) break;
    frames.push_back(*frame);
    if (frames.back().find(until) != std::string::npos) break;
  }
  co_return frames;
}

TEST(EventStream, MergesGraphAndEcosystemEventsAsFrames) {
  StreamFixture fixture;
  fixture.discovery->answers = {
      Answer(std::vector{vantle("a", "alpha", VantleHealth::Healthy, {})})};
  asio::io_context io;  // outlives the stream, which hands its stop to the io_context
  auto stream = fixture.stream({std::chrono::milliseconds(1), std::chrono::hours(1)});
  // Published before the body starts, after the subscription: it still arrives.
  ASSERT_TRUE(fixture.state->event_broadcaster.broadcast(
      graph_documents::events::GraphResumed{"g1", base::UtcTime(std::chrono::seconds(0))}));

  auto frames = test_support::run(io, frames_until(*stream, "heartbeat", 10));
  // The two sources are sorted apart because their interleaving is not fixed here. The graph frame
  // must still come before the heartbeat, since reading stops there. A keep-alive frame would fail
  // the loop's first check, as it does not start with "data: ".
  std::vector<std::string> graph;
  std::vector<std::string> ecosystem;
  for (const auto& frame : frames) {
    ASSERT_EQ(frame.substr(0, 6), "data: ");
    ASSERT_EQ(frame.substr(frame.size() - 2), "\n\n");
    (frame.find("graph_resumed") != std::string::npos ? graph : ecosystem).push_back(frame);
  }
  EXPECT_EQ(graph,
            (std::vector<std::string>{
                "data: "
                R"({"type":"graph_resumed","graph_id":"g1","timestamp":"1970-01-01T00:00:00Z"})"
                "\n\n"}));
  // The vantle has no family, so its first cycle yields just the discovery and the closing
  // heartbeat.
  ASSERT_EQ(ecosystem.size(), 2u);
  EXPECT_NE(ecosystem[0].find("\"type\":\"vantle_discovered\""), std::string::npos);
  EXPECT_NE(ecosystem[1].find("\"type\":\"heartbeat\""), std::string::npos);
}

TEST(EventStream, KeepsAliveWhileNothingComesAndStopsEverythingWhenDropped) {
  StreamFixture fixture;
  fixture.discovery->hang = true;
  asio::io_context io;
  auto stream = fixture.stream({std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  EXPECT_EQ(fixture.state->event_broadcaster.receiver_count(), 1u);

  // With discovery hanging no data frame is due, so the limit of 2 ends the reading. Should one
  // arrive after all, reading stops at it and the comparison fails.
  auto frames = test_support::run(io, frames_until(*stream, "data:", 2));
  EXPECT_EQ(frames, (std::vector<std::string>{":\n\n", ":\n\n"}));
  // The poll still waiting is not joined by a second one, even though keep-alives went out in the
  // meantime.
  EXPECT_EQ(fixture.discovery->calls, 1);

  // Dropping the stream only requests the stop; the cleanup runs on the io_context. A stopped
  // io_context returns from run_for at once unless restart() is called first, and then the hanging
  // poll and the subscription would not be seen to go away.
  stream.reset();
  io.restart();
  io.run_for(std::chrono::seconds(30));  // returns as soon as nothing is left to run
  EXPECT_EQ(fixture.discovery->abandoned, 1);
  EXPECT_EQ(fixture.state->event_broadcaster.receiver_count(), 0u);
}

TEST(EventStream, HandlerAnswersAnEventStreamAtOnce) {
  LogCapture logs(std::string(base::log_targets::kApiHandlersEvents));
  StreamFixture fixture;
  asio::io_context io;
  // Declared after `io`, so the response and the stream it holds are destroyed first.
  auto response =
      test_support::run(io, sse_events_handler(RouteCall{fixture.state, HttpRequest{}, {}}));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.header("content-type"), "text/event-stream");
  EXPECT_EQ(response.header("cache-control"), "no-cache");
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(response.stream);
  // Answering the request does not poll: discovery has not been called by the time the headers and
  // the stream are handed back.
  EXPECT_EQ(fixture.discovery->calls, 0);
  EXPECT_TRUE(logs.has(spdlog::level::info, "📡 New SSE client connected (push-based)"));
}

}  // namespace
}  // namespace halvex::api

namespace halvex::api {
namespace {

TEST(EventStream, ASlowReaderLosesTheOverwrittenGraphEventsWithAWarning) {
  LogCapture logs(std::string(base::log_targets::kApiHandlersEvents));
  StreamFixture fixture;
  fixture.discovery->hang = true;
  // Must happen before the stream is made, because the stream subscribes to the broadcaster
  // present at that time. With room for 2 events, publishing five before any read overwrites g1,
  // g2 and g3, which is the 3 in the warning, and leaves g4 and g5.
  fixture.state->event_broadcaster = graph_documents::GraphEventBroadcaster(2);
  asio::io_context io;
  auto stream = fixture.stream({std::chrono::milliseconds(1), std::chrono::hours(1)});
  for (const char* id : {"g1", "g2", "g3", "g4", "g5"}) {
    ASSERT_TRUE(
        fixture.state->event_broadcaster.broadcast(graph_documents::events::GraphResumed{id}));
  }
  // Discovery hangs so that no ecosystem frames mix in. Reading ends at g5, and the lag itself
  // shows up in the log and not as a frame, so exactly two frames are expected.
  auto frames = test_support::run(io, frames_until(*stream, "g5", 5));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].find("\"g4\""), std::string::npos);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "SSE client lagged, skipped 3 graph events"));
}

}  // namespace
}  // namespace halvex::api
