#include "base/asio/event_loops.hpp"

#include "base/asio/per_loop.hpp"
#include "base/asio/snapshot.hpp"
#include "base/asio/strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halvex::base {
namespace {

namespace asio = boost::asio;

// Runs `fn` on `executor` and waits for what it returns.
template <class Fn>
auto on(const asio::any_io_executor& executor, Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  asio::post(executor, [&task] { task(); });
  return result.get();
}

TEST(EventLoops, DealsExecutorsInTurnAndEachLoopKnowsItsIndex) {
  EventLoops loops(3);
  ASSERT_EQ(installed_event_loops(), &loops);
  EXPECT_EQ(loop_count(), 3u);
  EXPECT_FALSE(on_loop_thread());

  std::vector<std::size_t> seen;
  for (int i = 0; i < 6; ++i) {
    seen.push_back(on(loops.next(), [] {
      EXPECT_TRUE(on_loop_thread());
      return current_loop_index();
    }));
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));

  // A task on a loop needs no strand: the loop is its own; off the runtime a strand is made.
  const auto executor = loops.at(1).get_executor();
  EXPECT_TRUE(is_runtime_loop(executor.context()));
  EXPECT_TRUE(asio_support::own_strand(executor) == asio::any_io_executor(executor));
  asio::io_context elsewhere;
  EXPECT_FALSE(is_runtime_loop(elsewhere));
  EXPECT_FALSE(asio_support::own_strand(elsewhere.get_executor()) ==
               asio::any_io_executor(elsewhere.get_executor()));
}

TEST(EventLoops, ServingConnectionsAreDealtOverTheLoopsInServiceAndToldWhereToMove) {
  EventLoops loops(3);
  std::vector<std::size_t> dealt;
  for (int i = 0; i < 4; ++i)
    dealt.push_back(on(loops.next_in_service(), [] { return current_loop_index(); }));
  EXPECT_EQ(dealt, (std::vector<std::size_t>{0, 1, 2, 0}));

  // Two loops in service; loop 0 is asked for one move.
  loops.set_service(2, {1, 0, 0});
  dealt.clear();
  for (int i = 0; i < 4; ++i)
    dealt.push_back(on(loops.next_in_service(), [] { return current_loop_index(); }));
  EXPECT_EQ(dealt, (std::vector<std::size_t>{0, 1, 0, 1}));

  // A connection counts once per round wherever it is served, however many requests it makes.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  on(loops.at(0).get_executor(), [&] {
    loops.note_served(first);
    loops.note_served(first);
    loops.note_served(second);
  });
  EXPECT_EQ(loops.take_lively(), (std::vector<std::size_t>{2, 0, 0}));
  on(loops.at(0).get_executor(), [&] { loops.note_served(first); });
  EXPECT_EQ(loops.take_lively(), (std::vector<std::size_t>{1, 0, 0}));

  // Loop 0 gives up the one connection it was asked for, to the other loop in service, which
  // counts it from then on; it is asked for none after.
  loops.set_service(2, {1, 0, 0});
  const auto moves = on(loops.at(0).get_executor(), [&] {
    loops.note_served(first);
    return std::vector<std::optional<std::size_t>>{loops.loop_to_move_to(),
                                                   loops.loop_to_move_to()};
  });
  EXPECT_EQ(moves, (std::vector<std::optional<std::size_t>>{1, std::nullopt}));
  EXPECT_EQ(loops.take_lively(), (std::vector<std::size_t>{0, 1, 0}));

  // A loop out of service moves every connection that asks, to the loop in service holding the
  // fewest, counting those that arrived since the last take.
  loops.set_service(2, {});
  const auto leaving = on(loops.at(2).get_executor(), [&] {
    return std::vector<std::optional<std::size_t>>{loops.loop_to_move_to(), loops.loop_to_move_to(),
                                                   loops.loop_to_move_to()};
  });
  EXPECT_EQ(leaving, (std::vector<std::optional<std::size_t>>{0, 0, 1}));
  // Loops in service are never asked for a move they were not given.
  EXPECT_EQ(on(loops.at(1).get_executor(), [&] { return loops.loop_to_move_to(); }), std::nullopt);
}

TEST(EventLoops, OnlyTheFirstRuntimeIsInstalledAndNextFallsBackWithout) {
  asio::io_context fallback;
  EXPECT_TRUE(next_loop_or(fallback.get_executor()) ==
              asio::any_io_executor(fallback.get_executor()));
  EventLoops first(2);
  {
    EventLoops second(2);
    EXPECT_EQ(installed_event_loops(), &first);
    // The second runtime's threads own no slots: they were sized for the first.
    EXPECT_FALSE(on(second.next(), [] { return on_loop_thread(); }));
  }
  EXPECT_EQ(installed_event_loops(), &first);
}

// Tasks still waiting when the runtime goes are destroyed with it, after every loop has stopped;
// a task on one loop may hold a socket and a timer of another.
TEST(EventLoops, PendingTasksHoldingAnotherLoopsSocketsAreDestroyedCleanly) {
  auto loops = std::make_unique<EventLoops>(2);
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    auto& other = loops->at(1 - static_cast<std::size_t>(i % 2));
    asio::co_spawn(
        loops->at(static_cast<std::size_t>(i % 2)),
        [&other, &started]() -> asio::awaitable<void> {
          asio::local::stream_protocol::socket a(other);
          asio::local::stream_protocol::socket b(other);
          asio::local::connect_pair(a, b);
          asio::steady_timer timer(other, std::chrono::hours(1));
          ++started;
          char byte = 0;
          co_await a.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
        },
        asio::detached);
  }
  while (started.load() < 4) std::this_thread::yield();
  loops.reset();
  EXPECT_EQ(installed_event_loops(), nullptr);
}

TEST(Snapshot, LoopsReadWhatWasWrittenLastAndNestedReadsKeepTheirValue) {
  EventLoops loops(2);
  Snapshot<std::map<std::string, int>> table;
  table.write([](auto& map) { map["a"] = 1; });
  for (std::size_t loop = 0; loop < 2; ++loop) {
    const auto executor = loops.at(loop).get_executor();
    // What the last write left, whichever thread made it.
    EXPECT_EQ(on(executor, [&] { return table.read([](const auto& map) { return map.at("a"); }); }),
              loop == 0 ? 1 : 10);
    // A write on the loop is seen by the loop's next read.
    const int seen = on(executor, [&] {
      table.write([&](auto& map) { map["a"] = static_cast<int>(10 + loop); });
      return table.read([](const auto& map) { return map.at("a"); });
    });
    EXPECT_EQ(seen, static_cast<int>(10 + loop));
  }
  // A write made inside a read does not pull the value from under that read.
  const auto inside = on(loops.at(0).get_executor(), [&] {
    return table.read([&](const auto& map) {
      const int before = map.at("a");
      table.write([](auto& changed) { changed["a"] = 99; });
      const int nested = table.read([](const auto& again) { return again.at("a"); });
      return std::vector<int>{before, map.at("a"), nested};
    });
  });
  EXPECT_EQ(inside, (std::vector<int>{11, 11, 11}));
  EXPECT_EQ(on(loops.at(0).get_executor(),
               [&] { return table.read([](const auto& map) { return map.at("a"); }); }),
            99);
  EXPECT_EQ(table.read([](const auto& map) { return map.at("a"); }), 99);
}

TEST(Snapshot, ReadersOnEveryLoopSeeWholeValuesWhileAWriterReplacesThem) {
  EventLoops loops(4);
  // Every value has all its members equal: a read that saw half a write would see two numbers.
  Snapshot<std::vector<int>> value(std::vector<int>(64, 0));
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::vector<std::future<void>> readers;
  for (std::size_t loop = 0; loop < 4; ++loop) {
    std::promise<void> done;
    readers.push_back(done.get_future());
    asio::post(loops.at(loop), [&, done = std::move(done)]() mutable {
      while (writing.load()) {
        value.read([&](const std::vector<int>& all) {
          for (const int each : all) {
            if (each != all.front()) ++torn;
          }
        });
      }
      done.set_value();
    });
  }
  for (int round = 1; round <= 2000; ++round) {
    value.write([&](std::vector<int>& all) { all.assign(all.size(), round); });
  }
  writing = false;
  for (auto& reader : readers) reader.get();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(value.read([](const std::vector<int>& all) { return all.back(); }), 2000);
}

TEST(PerLoop, EachLoopCountsInItsOwnCopyAndReadersSeeTheSum) {
  EventLoops loops(3);
  PerLoop<std::map<std::string, int>> calls;
  ASSERT_EQ(calls.copies(), 3u);
  std::vector<std::future<void>> done;
  for (std::size_t loop = 0; loop < 3; ++loop) {
    std::packaged_task<void()> count([&calls, loop] {
      for (std::size_t i = 0; i <= loop; ++i) calls.local([](auto& map) { ++map["call"]; });
    });
    done.push_back(count.get_future());
    asio::post(loops.at(loop), std::move(count));
  }
  for (auto& each : done) each.get();
  int total = 0;
  std::set<int> per_copy;
  calls.for_each([&](const auto& map) {
    const int here = map.count("call") ? map.at("call") : 0;
    total += here;
    per_copy.insert(here);
  });
  EXPECT_EQ(total, 6);
  EXPECT_EQ(per_copy, (std::set<int>{1, 2, 3}));
}

}  // namespace
}  // namespace halvex::base
