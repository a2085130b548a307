#include "base/asio/event_loops.hpp"

#include "base/asio/blocking.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>

#include <pthread.h>
#include <time.h>

namespace halvex::base {
namespace {

thread_local std::size_t this_thread_loop = 0;
thread_local bool this_thread_runs_a_loop = false;
std::atomic<EventLoops*> installed{nullptr};

}  // namespace

// An io_context whose queued work can be destroyed on demand, ahead of its destructor.
class EventLoops::Loop : public boost::asio::io_context {
 public:
  Loop() : boost::asio::io_context(1), work_(boost::asio::make_work_guard(*this)) {}
  void release() { work_.reset(); }
  using boost::asio::execution_context::shutdown;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

std::size_t current_loop_index() noexcept { return this_thread_loop; }

bool on_loop_thread() noexcept { return this_thread_runs_a_loop; }

std::size_t loop_count() noexcept {
  const EventLoops* loops = installed.load(std::memory_order_acquire);
  return loops ? loops->size() : 1;
}

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  tallies_ = std::make_unique<Tally[]>(count);
  in_service_.store(count, std::memory_order_relaxed);
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // A loop opens its reactor's descriptors when it first needs a timer or a socket; opening
    // them now keeps the process's descriptor count steady from the start instead of growing as
    // connections reach loops that had none yet.
    boost::asio::steady_timer opens_the_reactor(*loops_.back());
  }
  EventLoops* none = nullptr;
  installed_ = installed.compare_exchange_strong(none, this, std::memory_order_acq_rel);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // A fault escaping a task ends the process: it is not confined to the task.
    threads_.emplace_back([this, i] {
      // Only the installed runtime's threads own slots: its loop count sized them.
      if (installed_) {
        this_thread_loop = i;
        this_thread_runs_a_loop = true;
      }
      loops_[i]->run();
    });
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) {
    loop->release();
    loop->stop();
  }
  for (auto& thread : threads_) thread.join();
  // Blocking work that a task here still waits for (it may never return) must not come back
  // into a loop that is about to go.
  for (auto& loop : loops_) BlockingPool::abandon_process_callers_on(*loop);
  // Frames still queued are destroyed while every loop's reactor still exists.
  for (auto& loop : loops_) loop->shutdown();
  if (installed_) installed.store(nullptr, std::memory_order_release);
  loops_.clear();
}

boost::asio::io_context& EventLoops::at(std::size_t index) { return *loops_.at(index); }

boost::asio::any_io_executor EventLoops::next() {
  const std::size_t index = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->get_executor();
}

boost::asio::any_io_executor EventLoops::next_in_service() {
  const std::size_t index = service_turn_.fetch_add(1, std::memory_order_relaxed) % in_service();
  return loops_[index]->get_executor();
}

void EventLoops::set_service(std::size_t count, const std::vector<std::size_t>& shed) {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    tallies_[i].shed.store(i < shed.size() ? shed[i] : 0, std::memory_order_relaxed);
    tallies_[i].arrived.store(0, std::memory_order_relaxed);
  }
  in_service_.store(std::clamp<std::size_t>(count, 1, loops_.size()), std::memory_order_relaxed);
}

std::vector<std::size_t> EventLoops::take_lively() {
  // A new round first: a connection served after this counts again, in the next take.
  round_.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::size_t> lively(loops_.size());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    lively[i] = tallies_[i].lively.exchange(0, std::memory_order_relaxed);
    tallies_[i].last_lively.store(lively[i], std::memory_order_relaxed);
  }
  return lively;
}

std::vector<std::chrono::nanoseconds> EventLoops::cpu_used() {
  std::vector<std::chrono::nanoseconds> used(threads_.size());
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    clockid_t clock{};
    timespec now{};
    if (::pthread_getcpuclockid(threads_[i].native_handle(), &clock) == 0 &&
        ::clock_gettime(clock, &now) == 0) {
      used[i] = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }
  }
  return used;
}

void EventLoops::note_served(std::uint64_t& seen) noexcept {
  const std::uint64_t round = round_.load(std::memory_order_relaxed);
  if (seen == round) return;
  seen = round;
  tallies_[this_thread_loop % loops_.size()].lively.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::size_t> EventLoops::loop_to_move_to() noexcept {
  const std::size_t here = this_thread_loop % loops_.size();
  const std::size_t serving = in_service();
  Tally& mine = tallies_[here];
  if (here < serving) {
    // Only this loop takes from its own quota; the balancer only replaces it.
    const std::size_t asked = mine.shed.load(std::memory_order_relaxed);
    if (asked == 0) return std::nullopt;
    mine.shed.store(asked - 1, std::memory_order_relaxed);
  }
  // The loop in service that holds the fewest connections now, as far as the last take and the
  // moves since tell.
  std::optional<std::size_t> best;
  std::size_t fewest = 0;
  for (std::size_t i = 0; i < serving; ++i) {
    if (i == here) continue;
    const std::size_t holds = tallies_[i].last_lively.load(std::memory_order_relaxed) +
                              tallies_[i].arrived.load(std::memory_order_relaxed);
    if (!best || holds < fewest) {
      best = i;
      fewest = holds;
    }
  }
  if (!best) return std::nullopt;
  tallies_[*best].arrived.fetch_add(1, std::memory_order_relaxed);
  // The connection is served there from now on, in this round too.
  tallies_[*best].lively.fetch_add(1, std::memory_order_relaxed);
  std::size_t had = mine.lively.load(std::memory_order_relaxed);
  while (had > 0 && !mine.lively.compare_exchange_weak(had, had - 1, std::memory_order_relaxed)) {
  }
  return best;
}

bool EventLoops::owns(const boost::asio::execution_context& context) const noexcept {
  for (const auto& loop : loops_) {
    if (static_cast<const boost::asio::execution_context*>(loop.get()) == &context) return true;
  }
  return false;
}

bool is_runtime_loop(const boost::asio::execution_context& context) noexcept {
  const EventLoops* loops = installed.load(std::memory_order_acquire);
  return loops != nullptr && loops->owns(context);
}

bool is_this_loop(const boost::asio::any_io_executor& executor) noexcept {
  if (!this_thread_runs_a_loop) return false;
  const auto* loop = executor.target<boost::asio::io_context::executor_type>();
  if (loop == nullptr) return false;
  EventLoops* loops = installed.load(std::memory_order_acquire);
  return loops != nullptr && this_thread_loop < loops->size() &&
         &loops->at(this_thread_loop) == &loop->context();
}

EventLoops* installed_event_loops() noexcept { return installed.load(std::memory_order_acquire); }

boost::asio::any_io_executor next_loop_or(const boost::asio::any_io_executor& fallback) {
  EventLoops* loops = installed_event_loops();
  return loops ? loops->next() : fallback;
}

boost::asio::any_io_executor next_serving_loop_or(const boost::asio::any_io_executor& fallback) {
  EventLoops* loops = installed_event_loops();
  return loops ? loops->next_in_service() : fallback;
}

}  // namespace halvex::base
