/*
 * Exercises the broadcast channel for graph events: capacity rounding, delivery counts, lag,
 * closing, a cancelled wait and use across threads, then the debug text of several event kinds.
 * Most tests send numbered ticks through a broadcaster and compare what a receiver yields with a
 * half-open range, so one comparison covers loss, order and duplicates. Reads that may wait run on
 * an io_context, while try_receive answers at once. A receiver sees only what is sent after it
 * subscribes, so the order of subscribe and broadcast calls decides the expected counts.
 */
#include "graph/graph_documents/graph_events.hpp"

#include "base/asio/deadline.hpp"
#include "support/io_run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvex::graph_documents {
namespace {

namespace asio = boost::asio;
using test_support::run;

// The tick number acts as the event's identity in these tests; members not named in the
// initializer keep their defaults.
GraphEvent tick_event(std::uint64_t tick, std::string graph_id = "g") {
  return events::TickCompleted{.graph_id = std::move(graph_id), .tick = tick};
}

// The tick number of a received TickCompleted; a failed read or another variant fails the test.
std::uint64_t received_tick(const GraphEventReceived& received) {
  if (!received) {
    ADD_FAILURE() << "expected an event, got " << received.error().message();
    // ADD_FAILURE does not leave the function, so a value must still come back. UINT64_MAX lies
    // outside every tick range used here, so a later comparison fails as well.
    return UINT64_MAX;
  }
  const auto* tick = received->get_if<events::TickCompleted>();
  if (tick == nullptr) {
    ADD_FAILURE() << "expected TickCompleted, got " << received->name();
    return UINT64_MAX;
  }
  return tick->tick;
}

// Counts reads, not successes: a lag or close adds UINT64_MAX and the loop moves on, so errors
// cannot make it spin forever. With too few events on an open channel it keeps waiting. The
// receiver is held by reference and must outlive the awaitable.
asio::awaitable<std::vector<std::uint64_t>> receive_ticks(GraphEventReceiver& receiver,
                                                          std::size_t count) {
  std::vector<std::uint64_t> ticks;
  while (ticks.size() < count) ticks.push_back(received_tick(co_await receiver.receive()));
  co_return ticks;
}

// Half-open: tick_range(4, 20) holds the sixteen values 4 to 19, and first >= end gives an empty
// vector.
std::vector<std::uint64_t> tick_range(std::uint64_t first, std::uint64_t end) {
  std::vector<std::uint64_t> ticks;
  for (std::uint64_t tick = first; tick < end; ++tick) ticks.push_back(tick);
  return ticks;
}

TEST(GraphEventChannelCapacity, RoundsUpToAPowerOfTwo) {
  // Powers of two stay as they are and other sizes go up to the next one, so 17 becomes 32. Zero
  // becomes 1, which leaves room for an event. The last row is the largest power of two that
  // size_t can hold.
  const struct {
    std::size_t requested;
    std::size_t capacity;
  } cases[] = {{0, 1},
               {1, 1},
               {2, 2},
               {3, 4},
               {5, 8},
               {16, 16},
               {17, 32},
               {1000, 1024},
               {1024, 1024},
               {1025, 2048},
               {SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(graph_event_channel_capacity(c.requested), c.capacity) << c.requested;
  }
  // One past that largest power has no representable power of two above it, so the request throws
  // instead of wrapping to a small size.
  EXPECT_THROW(graph_event_channel_capacity(SIZE_MAX / 2 + 2), std::length_error);
  // The constructor applies the same rounding: 10 becomes 16.
  EXPECT_EQ(GraphEventBroadcaster(10).capacity(), 16u);
}

TEST(GraphEventBroadcaster, BroadcastWithoutReceiverFailsButCounts) {
  GraphEventBroadcaster broadcaster(16);
  const auto lost = broadcaster.broadcast(tick_event(0));
  // Must stop the test here on success, because the next lines read the error.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), GraphError::Kind::Broadcast);
  EXPECT_EQ(lost.error().message(), "Broadcast failed: channel closed");
  // The failed send is still counted: events_sent counts broadcast calls, not deliveries.
  EXPECT_EQ(broadcaster.stats(), (GraphEventStats{.events_sent = 1, .subscriber_count = 0}));

  // Nothing was kept for a later subscriber, and the same send now reaches it.
  auto receiver = broadcaster.subscribe();
  // The value of a successful broadcast is the number of receivers it went to.
  EXPECT_EQ(broadcaster.broadcast(tick_event(1)).value(), 1u);
  EXPECT_EQ(received_tick(receiver.try_receive()), 1u);
  EXPECT_EQ(receiver.try_receive().error(), GraphEventReceiveError::empty());
  EXPECT_EQ(broadcaster.stats(), (GraphEventStats{.events_sent = 2, .subscriber_count = 1}));
}

TEST(GraphEventBroadcaster, EveryReceiverGetsEveryLaterEventInOrder) {
  asio::io_context io;
  GraphEventBroadcaster broadcaster(16);
  auto first = broadcaster.subscribe();
  auto second = broadcaster.subscribe();
  EXPECT_EQ(broadcaster.broadcast(tick_event(0)).value(), 2u);
  // Joins after tick 0, so its sequence starts at 1 and later sends report three receivers.
  auto late = broadcaster.subscribe();
  for (std::uint64_t tick = 1; tick < 5; ++tick) {
    EXPECT_EQ(broadcaster.broadcast(tick_event(tick)).value(), 3u);
  }
  // The receivers are drained one after another. The second still finds all five events because
  // reading through one receiver takes nothing from the others.
  EXPECT_EQ(run(io, receive_ticks(first, 5)), tick_range(0, 5));
  EXPECT_EQ(run(io, receive_ticks(second, 5)), tick_range(0, 5));
  EXPECT_EQ(run(io, receive_ticks(late, 4)), tick_range(1, 5));
}

TEST(GraphEventBroadcaster, WaitingReceiverWakesForTheNextEvent) {
  asio::io_context io;
  GraphEventBroadcaster broadcaster(4);
  auto receiver = broadcaster.subscribe();
  std::vector<std::uint64_t> ticks;
  // The lambdas are coroutines whose captures live in the closure objects, not in the coroutine
  // frames. Those temporaries last until the end of this full expression, so both coroutines must
  // finish inside this call.
  test_support::run_both_to_end(
      io, [&]() -> asio::awaitable<void> { ticks = co_await receive_ticks(receiver, 3); }(),
      [&]() -> asio::awaitable<void> {
        // Each broadcast yields first, so the receiver has gone to wait on the empty ring.
        for (std::uint64_t tick = 0; tick < 3; ++tick) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          EXPECT_TRUE(broadcaster.broadcast(tick_event(tick)));
        }
      }());
  EXPECT_EQ(ticks, tick_range(0, 3));
}

TEST(GraphEventBroadcaster, LaggingReceiverLearnsWhatItMissedAndResumes) {
  asio::io_context io;
  GraphEventBroadcaster broadcaster(16);
  auto idle = broadcaster.subscribe();
  // Twenty events into sixteen slots overwrite ticks 0 to 3. The idle receiver does not hold the
  // sender back: each broadcast still succeeds.
  for (std::uint64_t tick = 0; tick < 20; ++tick) {
    ASSERT_TRUE(broadcaster.broadcast(tick_event(tick)));
  }

  const auto lag = run(io, idle.receive());
  ASSERT_FALSE(lag);
  // 20 sent less 16 held gives 4 lost.
  EXPECT_EQ(lag.error(), GraphEventReceiveError::lagged(4));
  EXPECT_EQ(lag.error().message(), "channel lagged by 4");
  // It stays subscribed and goes on from the oldest event still held: the fifth.
  EXPECT_EQ(run(io, receive_ticks(idle, 16)), tick_range(4, 20));
  EXPECT_EQ(idle.try_receive().error(), GraphEventReceiveError::empty());

  // Falling behind again reports only the new loss.
  for (std::uint64_t tick = 20; tick < 37; ++tick) {
    ASSERT_TRUE(broadcaster.broadcast(tick_event(tick)));
  }
  // The lag report takes one read of its own and carries no event; the next read delivers tick 21.
  EXPECT_EQ(idle.try_receive().error(), GraphEventReceiveError::lagged(1));
  EXPECT_EQ(received_tick(idle.try_receive()), 21u);
}

TEST(GraphEventBroadcaster, DroppedReceiversLeaveTheChannelButStayCounted) {
  GraphEventBroadcaster broadcaster(16);
  auto kept = broadcaster.subscribe();
  {
    auto dropped = broadcaster.subscribe();
    auto moved_away = broadcaster.subscribe();
    // Moving hands over the subscription without adding one, so the count is three: kept, dropped
    // and moved_to.
    GraphEventReceiver moved_to = std::move(moved_away);
    EXPECT_EQ(broadcaster.receiver_count(), 3u);
  }
  // Three objects are destroyed in the block but only two subscriptions end; the moved-from
  // receiver must not leave a second time.
  EXPECT_EQ(broadcaster.receiver_count(), 1u);
  // Counts subscriptions ever made, unlike receiver_count, which counts the live ones.
  EXPECT_EQ(broadcaster.stats().subscriber_count, 3u);
  EXPECT_EQ(broadcaster.broadcast(tick_event(0)).value(), 1u);

  // Assigning over the last receiver leaves with the old one.
  kept = broadcaster.subscribe();
  EXPECT_EQ(broadcaster.receiver_count(), 1u);
  { GraphEventReceiver last = std::move(kept); }
  // The moved-from object still exists but no longer counts as a receiver.
  EXPECT_EQ(broadcaster.receiver_count(), 0u);
  EXPECT_FALSE(broadcaster.broadcast(tick_event(1)));
  // Four subscribe calls were made: kept, dropped, moved_away and the replacement for kept. The
  // two sends include the one that failed.
  EXPECT_EQ(broadcaster.stats(), (GraphEventStats{.events_sent = 2, .subscriber_count = 4}));
}

TEST(GraphEventBroadcaster, ClosesWhenTheLastCopyIsGoneAfterHeldEvents) {
  asio::io_context io;
  // Held in optionals so that reset can end each copy's life at a chosen point.
  std::optional<GraphEventBroadcaster> broadcaster(std::in_place, 16);
  std::optional<GraphEventBroadcaster> copy = *broadcaster;
  auto receiver = broadcaster->subscribe();
  // Copies share one channel and one set of counters.
  EXPECT_EQ(copy->broadcast(tick_event(0)).value(), 1u);
  EXPECT_EQ(broadcaster->stats().events_sent, 1u);
  EXPECT_TRUE(broadcaster->broadcast(tick_event(1)));

  // One copy gone, the channel stays open.
  broadcaster.reset();
  EXPECT_EQ(received_tick(receiver.try_receive()), 0u);
  EXPECT_EQ(received_tick(receiver.try_receive()), 1u);
  EXPECT_EQ(receiver.try_receive().error(), GraphEventReceiveError::empty());

  // The last one gone, the receiver reads what is held, then the close.
  EXPECT_TRUE(copy->broadcast(tick_event(2)));
  EXPECT_TRUE(copy->broadcast(tick_event(3)));
  copy.reset();
  EXPECT_EQ(run(io, receive_ticks(receiver, 2)), tick_range(2, 4));
  EXPECT_EQ(run(io, receiver.receive()).error(), GraphEventReceiveError::closed());
  // The closed state lasts: a further read reports it again, not empty.
  EXPECT_EQ(receiver.try_receive().error(), GraphEventReceiveError::closed());
}

TEST(GraphEventBroadcaster, WaitingReceiverWakesWhenTheChannelCloses) {
  asio::io_context io;
  std::optional<GraphEventBroadcaster> broadcaster(std::in_place, 16);
  auto receiver = broadcaster->subscribe();
  // The outer optional tells a coroutine that never stored a result from one that stored an error.
  std::optional<GraphEventReceived> received;
  test_support::run_both_to_end(
      io, [&]() -> asio::awaitable<void> { received = co_await receiver.receive(); }(),
      [&]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Destroys the only broadcaster while the receiver is suspended. Closing has to wake it,
        // or the wait would never end.
        broadcaster.reset();
      }());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->error(), GraphEventReceiveError::closed());
}

TEST(GraphEventBroadcaster, CancelledWaitLosesNoEvent) {
  asio::io_context io;
  GraphEventBroadcaster broadcaster(16);
  auto receiver = broadcaster.subscribe();
  // The rival coroutine finishes at once, so the wait on the empty channel is abandoned and the
  // race yields no event.
  const auto raced = run(
      io, base::race_against(receiver.receive(), []() -> asio::awaitable<void> { co_return; }()));
  EXPECT_FALSE(raced);
  ASSERT_TRUE(broadcaster.broadcast(tick_event(7)));
  // The same receiver is used again: the abandoned wait must neither swallow tick 7 nor end the
  // subscription.
  EXPECT_EQ(run(io, receive_ticks(receiver, 1)), std::vector<std::uint64_t>{7});
}

// Senders on two threads, receivers waiting on an event loop of a third: every receiver gets
// every event, each sender's events in its own order, and all receivers the same interleaving.
// The loop is gone before the receivers are, which a receiver must survive.
TEST(GraphEventBroadcaster, ReceivesAcrossThreads) {
  constexpr std::uint64_t kPerSender = 300;
  // Both senders together make 600 events, fewer than 1024 slots, so no receiver can lag however
  // the threads are scheduled.
  GraphEventBroadcaster broadcaster(1024);
  // Both subscribe before any thread starts, which is why each send can expect exactly two
  // receivers.
  auto first = broadcaster.subscribe();
  auto second = broadcaster.subscribe();

  std::vector<std::uint64_t> first_ticks;
  std::vector<std::uint64_t> second_ticks;
  std::thread loop([&] {
    asio::io_context io;
    test_support::run_both_to_end(
        io,
        [&]() -> asio::awaitable<void> {
          first_ticks = co_await receive_ticks(first, 2 * kPerSender);
        }(),
        [&]() -> asio::awaitable<void> {
          second_ticks = co_await receive_ticks(second, 2 * kPerSender);
        }());
  });
  auto send = [&](std::uint64_t base) {
    for (std::uint64_t i = 0; i < kPerSender; ++i) {
      EXPECT_EQ(broadcaster.broadcast(tick_event(base + i)).value(), 2u);
    }
  };
  // Bases 0 and 1000 keep the ranges 0 to 299 and 1000 to 1299 apart, so a tick tells which thread
  // sent it.
  std::thread sender_a(send, 0);
  std::thread sender_b(send, 1000);
  sender_a.join();
  sender_b.join();
  // The loop thread writes both tick vectors, so they may be read only after this join.
  loop.join();

  EXPECT_EQ(first_ticks, second_ticks);
  std::vector<std::uint64_t> from_a;
  std::vector<std::uint64_t> from_b;
  // Splitting keeps the relative order, so each part must equal its sender's own sequence whatever
  // the interleaving was.
  for (const std::uint64_t tick : first_ticks) (tick < 1000 ? from_a : from_b).push_back(tick);
  EXPECT_EQ(from_a, tick_range(0, kPerSender));
  EXPECT_EQ(from_b, tick_range(1000, 1000 + kPerSender));
  EXPECT_EQ(broadcaster.stats().events_sent, 2 * kPerSender);
}

TEST(GraphEvent, DebugFormNamesEveryFieldInOrder) {
  using namespace std::chrono;
  const base::UtcTime at(sys_days(2024y / May / 1) + hours(12));
  // Optional fields print as Some(...) or None: the JSON output appears as Some({"ok":true}), and
  // the unset current_node as None. A whole-number float keeps its decimal, as in 60.0.
  const struct {
    GraphEvent event;
    std::string text;
  } cases[] = {
      {events::SessionStarted{.graph_id = "g", .target_hz = 60.0, .timestamp = at},
       R"(SessionStarted { graph_id: "g", target_hz: 60.0, timestamp: 2024-05-01T12:00:00Z })"},
      {events::DecisionMade{.graph_id = "g",
                            .decision_type = "route",
                            .reasoning = {"fast", "cheap"},
                            .confidence = 0.25,
                            .timestamp = at},
       R"(DecisionMade { graph_id: "g", decision_type: "route", reasoning: ["fast", "cheap"], )"
       R"(confidence: 0.25, timestamp: 2024-05-01T12:00:00Z })"},
      {events::NodeCompleted{.graph_id = "g",
                             .node_id = "n",
                             .duration_ms = 12,
                             .output = boost::json::parse(R"({"ok":true})"),
                             .timestamp = at},
       R"(NodeCompleted { graph_id: "g", node_id: "n", duration_ms: 12, output: Some({"ok":true}), )"
       R"(timestamp: 2024-05-01T12:00:00Z })"},
      {events::GraphPaused{.graph_id = "g", .reason = "operator", .timestamp = at},
       R"(GraphPaused { graph_id: "g", reason: "operator", current_node: None, )"
       R"(timestamp: 2024-05-01T12:00:00Z })"},
      {events::GraphResumed{.graph_id = "g", .timestamp = at},
       R"(GraphResumed { graph_id: "g", timestamp: 2024-05-01T12:00:00Z })"},
      {events::SessionStateChanged{
           .graph_id = "g", .new_state = "paused", .tick_at_change = 9, .timestamp = at},
       R"(SessionStateChanged { graph_id: "g", new_state: "paused", tick_at_change: 9, )"
       R"(timestamp: 2024-05-01T12:00:00Z })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.debug(), c.text);
    // The accessors are called on the wrapping event, so they must find these fields in whichever
    // variant it holds.
    EXPECT_EQ(c.event.graph_id(), "g");
    EXPECT_EQ(c.event.timestamp(), at);
  }
}

}  // namespace
}  // namespace halvex::graph_documents
