#include "base/asio/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace halvex::base {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string duration_text(Clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// One piece of work and the caller that waits for it.
class Job {
 public:
  virtual ~Job() = default;

  // Posts the outcome (`thrown`) to the caller's executor, once.
  virtual void resume() = 0;
  // True when the caller resumes on `context`.
  virtual bool waits_on(const asio::execution_context& context) const = 0;

  std::function<void()> work;
  Clock::time_point start_deadline;
  std::exception_ptr thrown;
  // Its caller's loop has gone: the end of the work is handed to nobody.
  bool abandoned = false;
};

template <class Handler>
class JobFor final : public Job {
 public:
  explicit JobFor(Handler handler) : handler_(std::move(handler)) {}

  void resume() override {
    // Posted through an untracked executor: once the caller has resumed, nothing the pool
    // thread still holds keeps the caller's loop alive or reaches back into it.
    const auto caller = asio::prefer(asio::get_associated_executor(handler_),
                                     asio::execution::outstanding_work.untracked);
    asio::post(caller, [handler = std::move(handler_), thrown = std::move(thrown)]() mutable {
      std::move(handler)(std::move(thrown));
    });
  }

  bool waits_on(const asio::execution_context& context) const override {
    const auto executor = asio::get_associated_executor(handler_);
    return &asio::query(executor, asio::execution::context) == &context;
  }

 private:
  Handler handler_;
};

// Jobs whose callers' loops went while they ran. Their frames may still be in use by the work
// when it is abandoned, and afterwards hold what belonged to the loop that is gone, so they are
// kept, never destroyed; this only happens while a runtime ends.
void keep_for_ever(std::unique_ptr<Job> job) {
  struct Kept {
    std::mutex mutex;
    std::vector<std::unique_ptr<Job>> jobs;
  };
  static Kept* const kept = new Kept();
  std::lock_guard lock(kept->mutex);
  kept->jobs.push_back(std::move(job));
}

std::atomic<BlockingPool*> made_process_pool{nullptr};

}  // namespace

BlockingPoolBusy::BlockingPoolBusy(Clock::duration waited)
    : std::runtime_error("No thread of the blocking-work pool came free within " +
                         duration_text(waited)) {}

struct BlockingPool::State {
  explicit State(BlockingPoolSettings pool_settings) : settings(pool_settings) {}

  const BlockingPoolSettings settings;
  std::mutex mutex;
  std::condition_variable work_waiting;    // workers wait here for work
  std::condition_variable queue_changed;   // the supervisor waits here for the next deadline
  std::condition_variable threads_ended;   // the destructor waits here
  std::deque<std::unique_ptr<Job>> queue;  // in order of arrival, so of start deadline
  std::vector<Job*> running;
  std::size_t threads = 0;  // workers alive
  std::size_t idle = 0;     // workers waiting for work
  bool supervising = false;
  bool stopping = false;
};

namespace {

using State = BlockingPool::State;

// A worker: takes the oldest job, runs it, hands its outcome over; ends when the pool stops, or
// after idling past the idle limit while more threads than the kept ones are alive.
void work_loop(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    bool retire = false;
    while (state->queue.empty() && !state->stopping && !retire) {
      ++state->idle;
      bool idled_out = false;
      if (state->threads > state->settings.kept_threads) {
        idled_out = state->work_waiting.wait_for(lock, state->settings.idle_limit) ==
                    std::cv_status::timeout;
      } else {
        state->work_waiting.wait(lock);
      }
      --state->idle;
      retire = idled_out && state->queue.empty() && state->threads > state->settings.kept_threads;
    }
    if (state->queue.empty()) break;

    std::unique_ptr<Job> job = std::move(state->queue.front());
    state->queue.pop_front();
    state->running.push_back(job.get());
    lock.unlock();
    try {
      job->work();
    } catch (...) {
      job->thrown = std::current_exception();
    }
    lock.lock();
    state->running.erase(std::find(state->running.begin(), state->running.end(), job.get()));
    if (job->abandoned) {
      keep_for_ever(std::move(job));
      continue;
    }
    // Under the lock: a runtime that abandons its callers either sees this job running or is
    // never posted to by it.
    job->resume();
    // The work's own copies go outside the lock: what they hold is none of the pool's business.
    lock.unlock();
    job.reset();
    lock.lock();
  }
  --state->threads;
  state->threads_ended.notify_all();
}

// Fails every job that has waited past its start deadline (no thread came free for it).
void supervise(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    if (state->queue.empty()) {
      state->queue_changed.wait(lock);
      continue;
    }
    const Clock::time_point due = state->queue.front()->start_deadline;
    if (Clock::now() < due) {
      state->queue_changed.wait_until(lock, due);
      continue;
    }
    std::vector<std::unique_ptr<Job>> expired;
    while (!state->queue.empty() && state->queue.front()->start_deadline <= Clock::now()) {
      expired.push_back(std::move(state->queue.front()));
      state->queue.pop_front();
      expired.back()->thrown =
          std::make_exception_ptr(BlockingPoolBusy(state->settings.start_limit));
      expired.back()->resume();
    }
    lock.unlock();
    expired.clear();
    lock.lock();
  }
  state->supervising = false;
  state->threads_ended.notify_all();
}

// Starts a thread running `body`; false when the system has no thread to give.
template <class Body>
bool start_thread(const std::shared_ptr<State>& state, Body body) {
  try {
    std::thread(body, state).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void submit(const std::shared_ptr<State>& state, std::unique_ptr<Job> job) {
  std::lock_guard lock(state->mutex);
  const bool was_empty = state->queue.empty();
  state->queue.push_back(std::move(job));
  if (!state->supervising) state->supervising = start_thread(state, &supervise);
  if (was_empty) state->queue_changed.notify_one();
  // Every idle worker takes one job; work beyond them gets a thread of its own, so that work
  // that never returns holds no other work up.
  if (state->queue.size() > state->idle && state->threads < state->settings.max_threads) {
    ++state->threads;
    if (start_thread(state, &work_loop)) return;
    --state->threads;
  }
  state->work_waiting.notify_one();
}

}  // namespace

BlockingPool::BlockingPool(BlockingPoolSettings settings)
    : state_(std::make_shared<State>(settings)) {}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<Job>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->work_waiting.notify_all();
  state_->queue_changed.notify_all();
  state_->threads_ended.wait(lock, [this] { return state_->threads == 0 && !state_->supervising; });
}

BlockingPool& BlockingPool::process_pool() {
  // Never destroyed: the process ends without waiting for a thread that is stuck.
  static BlockingPool* const pool = [] {
    auto* made = new BlockingPool();
    made_process_pool.store(made, std::memory_order_release);
    return made;
  }();
  return *pool;
}

asio::awaitable<void> BlockingPool::run(std::function<void()> work) {
  const auto busy = asio::make_work_guard(co_await asio::this_coro::executor);
  // Held by the frame: a pool made for a while (tests) may go before its caller resumes.
  const std::shared_ptr<State> state = state_;
  std::exception_ptr thrown;
  try {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&state, &work](auto handler) {
          auto job = std::make_unique<JobFor<decltype(handler)>>(std::move(handler));
          job->work = std::move(work);
          job->start_deadline = Clock::now() + state->settings.start_limit;
          submit(state, std::move(job));
        },
        asio::use_awaitable);
  } catch (...) {
    thrown = std::current_exception();
  }
  // The pool thread that resumed this caller posted under the pool's lock, and it is still in
  // the post, waking the loop after queueing, until it lets the lock go. Taking the lock once
  // here means that the caller's loop, which may end as soon as this caller does, is no longer
  // touched by that thread when it goes.
  { const std::lock_guard posted(state->mutex); }
  if (thrown) std::rethrow_exception(thrown);
}

void BlockingPool::abandon_callers_on(const asio::execution_context& context) {
  std::vector<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->queue;
    for (auto it = queue.begin(); it != queue.end();) {
      if ((*it)->waits_on(context)) {
        dropped.push_back(std::move(*it));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    for (Job* job : state_->running) {
      if (job->waits_on(context)) job->abandoned = true;
    }
  }
  // The work never ran: its callers' frames go like the rest of the loop's queued work.
}

void BlockingPool::abandon_process_callers_on(const asio::execution_context& context) {
  if (BlockingPool* pool = made_process_pool.load(std::memory_order_acquire)) {
    pool->abandon_callers_on(context);
  }
}

asio::awaitable<void> run_blocking(std::function<void()> work) {
  return BlockingPool::process_pool().run(std::move(work));
}

}  // namespace halvex::base
