#pragma once

// What the server's long-running background loops share: the one stop request that ends them
// all, and the group that starts them as tasks of their own and lets shutdown wait (bounded)
// until they have ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halvex::core::serving {

// A one-shot stop request for background loops, safe to raise from any thread. Raising it is
// sticky: a loop busy when it is raised sees it before it would sleep again.
class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor executor);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Asks every loop that watches this signal to end. Idempotent.
  void request_stop();
  bool stop_requested() const;

  // Completes once a stop has been requested (at once when it already has); completes early
  // when the wait itself is cancelled.
  boost::asio::awaitable<void> wait();

  // Sleeps for `period` unless a stop comes first; true when the whole period passed and no
  // stop has been requested. A sleep cancelled from outside counts as a stop.
  boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration period);

 private:
  // Never carries a message: closing it is the signal, and a closed channel stays closed.
  mutable boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The background tasks of one server run. Each runs on its own (nobody awaits it while the server
// serves); shutdown raises their stop and then waits for them here. Safe to use from any thread.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)) {}
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `task` on the group's executor. The tasks cannot fail; an exception that ends one is a
  // fault and is logged at error level with `name`.
  void spawn(std::string name, boost::asio::awaitable<void> task);

  // Starts one task made by `make` on every loop of the installed runtime, each on a strand of
  // its loop, so that it runs on that loop's thread and tends what that loop keeps; off the
  // runtime, one task as spawn starts it. `make` is called at once, once per task; the tasks
  // must not refer to it (a lambda coroutine's captures would go with it).
  void spawn_on_each_loop(std::string name,
                          const std::function<boost::asio::awaitable<void>()>& make);

  // The tasks started and not yet ended.
  std::size_t running() const { return running_->load(); }

  // Waits until every task has ended or `limit` has passed; true when none is left.
  boost::asio::awaitable<bool> wait_all(std::chrono::steady_clock::duration limit) const;

 private:
  void spawn_on(boost::asio::any_io_executor executor, std::string name,
                boost::asio::awaitable<void> task);

  boost::asio::any_io_executor executor_;
  // Shared with the completions, which may run after the group itself is gone.
  std::shared_ptr<std::atomic<std::size_t>> running_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace halvex::core::serving
