// Tasks spawned on the multi-threaded runtime run on strands of their own: both branches of a
// race inside one task run on that task's strand (never on two threads at once), and a task
// spawned from inside another gets a strand of its own rather than one nested in its parent's.

#include "base/asio/strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace halvex::asio_support {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// Whether the calling task runs inside its own strand right now.
asio::awaitable<bool> on_own_strand() {
  const auto executor = co_await asio::this_coro::executor;
  const auto* strand = executor.target<Strand>();
  co_return strand != nullptr && strand->running_in_this_thread();
}

asio::awaitable<bool> branch(std::chrono::microseconds pause) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  const bool inside = co_await on_own_strand();
  co_return inside;
}

TEST(OwnStrand, RacesRunOnTheTasksStrandAndChildrenGetStrandsOfTheirOwn) {
  asio::io_context io(4);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

  std::atomic<int> outside{0};
  std::atomic<int> nested{0};
  const auto task = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    for (int round = 0; round < 50; ++round) {
      auto first = branch(std::chrono::microseconds(round % 3));
      auto second = branch(std::chrono::microseconds(round % 2));
      auto race = std::move(first) || std::move(second);
      const auto won = co_await std::move(race);
      const bool inside = won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
      if (!inside) ++outside;
    }
    const auto parent = co_await asio::this_coro::executor;
    const auto child = own_strand(parent);
    const auto* child_strand = child.target<Strand>();
    if (child_strand == nullptr || *child_strand == *parent.target<Strand>()) ++nested;
  };

  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i) {
    done.push_back(asio::co_spawn(own_strand(io.get_executor()), task(), asio::use_future));
  }
  for (auto& f : done) f.get();
  guard.reset();
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(outside.load(), 0) << "a race branch ran off its task's strand";
  EXPECT_EQ(nested.load(), 0) << "a child task was put on its parent's strand";
}

}  // namespace
}  // namespace halvex::asio_support
