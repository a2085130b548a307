#include "base/asio/deadline.hpp"

#include "base/asio/event_loops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace halvex::base::deadline_detail {

boost::asio::awaitable<bool> first_of(boost::asio::awaitable<void> op,
                                      boost::asio::awaitable<void> rival) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(op) || std::move(rival));
  co_return raced.index() == 0;
}

namespace {

namespace asio = boost::asio;
namespace intrusive = boost::intrusive;
using Clock = std::chrono::steady_clock;

// The state one deadline shares with what may cut its operation off: a timer handler may run
// after the operation has ended, so it holds the state rather than pointing into the coroutine.
// On a loop of the runtime the loop's watchdog keeps it in its list instead of giving it a timer.
struct Watch final : Watched {
  explicit Watch(Clock::time_point at) : Watched(at) {}
  std::optional<asio::steady_timer> timer;
  asio::cancellation_signal cancel;
  bool expired = false;
  bool done = false;

  void expire() override {
    expired = true;
    cancel.emit(asio::cancellation_type::terminal);
  }
};

using WatchList = intrusive::list<Watched, intrusive::constant_time_size<false>>;

// One timer for every deadline on a loop. Most operations end long before their deadline, and a
// timer of their own would cost each of them an arming and a disarming of the loop's clock; here
// a deadline only joins a list. The timer waits for the earliest deadline it knows of and is set
// earlier only when a deadline earlier than that comes; one that ended is simply dropped from the
// list, and a timer that goes off finds what is due, cuts it off and waits for the next.
// Everything here runs on the loop's own thread (the loops are stopped and joined before their
// queued work, and the deadlines in it, are destroyed).
class LoopWatchdog : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LoopWatchdog(asio::execution_context& context)
      : service(context), timer_(static_cast<asio::io_context&>(context)) {}

  void add(Watched& watch) {
    watches_.push_back(watch);
    if (!armed_ || watch.deadline < *armed_) arm(watch.deadline);
  }

 private:
  void shutdown() override {}

  void arm(Clock::time_point at) {
    armed_ = at;
    // Setting the expiry ends the wait for the old one, whose handler then sees it aborted.
    timer_.expires_at(at);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) go_off();
    });
  }

  void go_off() {
    armed_.reset();
    const auto now = Clock::now();
    WatchList due;
    std::optional<Clock::time_point> next;
    for (auto it = watches_.begin(); it != watches_.end();) {
      Watched& watch = *it++;
      if (watch.deadline <= now) {
        watch.unlink();
        due.push_back(watch);
      } else if (!next || watch.deadline < *next) {
        next = watch.deadline;
      }
    }
    // Cut off after the walk: cancelling an operation may start or end others.
    while (!due.empty()) {
      Watched& watch = due.front();
      watch.unlink();
      watch.expire();
    }
    if (next && (!armed_ || *next < *armed_)) arm(*next);
  }

  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_;
  WatchList watches_;
};

asio::execution_context::id LoopWatchdog::id;

// The watchdog of the loop this thread runs when `executor` is that loop itself; none elsewhere
// (a strand, another context, a thread off the runtime), where a deadline keeps its own timer.
LoopWatchdog* watchdog_for(const asio::any_io_executor& executor) {
  if (!is_this_loop(executor)) return nullptr;
  // A loop's thread runs that one loop for life.
  thread_local LoopWatchdog* watchdog = nullptr;
  if (watchdog == nullptr) {
    watchdog = &asio::use_service<LoopWatchdog>(
        executor.target<asio::io_context::executor_type>()->context());
  }
  return watchdog;
}

}  // namespace

bool watch_on_this_loop(const asio::any_io_executor& executor, Watched& watched) {
  LoopWatchdog* watchdog = watchdog_for(executor);
  if (watchdog == nullptr) return false;
  watchdog->add(watched);
  return true;
}

boost::asio::awaitable<bool> within(boost::asio::awaitable<void> op,
                                    std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  const auto watch = std::make_shared<Watch>(deadline);
  if (!watch_on_this_loop(executor, *watch)) {
    watch->timer.emplace(executor, deadline);
    watch->timer->async_wait([watch](const boost::system::error_code& error) {
      if (error || watch->done) return;
      watch->expire();
    });
  }
  // A cancellation of this coroutine reaches the operation too, as it would have without a
  // deadline.
  asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) {
    outer.assign([watch](asio::cancellation_type type) {
      if (!watch->done) watch->cancel.emit(type);
    });
  }
  auto [failure] = co_await asio::co_spawn(
      executor, std::move(op),
      asio::bind_cancellation_slot(watch->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  watch->done = true;
  watch->unlink();
  if (outer.is_connected()) outer.clear();
  if (watch->timer) watch->timer->cancel();
  // An operation cut off by the deadline may end by throwing the cancellation (an await without
  // its own error handling throws operation_aborted): that is the deadline's outcome, not a
  // failure of the caller's.
  if (failure && !watch->expired) std::rethrow_exception(failure);
  co_return !watch->expired;
}

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace halvex::base::deadline_detail

namespace halvex::base {

// The handler holds this rather than the deadline, which may have gone by the time it runs.
struct FrameDeadline::OwnTimer {
  explicit OwnTimer(const boost::asio::any_io_executor& executor, Clock::time_point at)
      : timer(executor, at) {}
  boost::asio::steady_timer timer;
  FrameDeadline* deadline = nullptr;
};

FrameDeadline::FrameDeadline(const boost::asio::any_io_executor& executor, Clock::time_point at)
    : Watched(at) {
  if (deadline_detail::watch_on_this_loop(executor, *this)) return;
  own_timer_ = std::make_shared<OwnTimer>(executor, at);
  own_timer_->deadline = this;
  own_timer_->timer.async_wait([timer = own_timer_](const boost::system::error_code& error) {
    if (!error && timer->deadline != nullptr) timer->deadline->expire();
  });
}

FrameDeadline::~FrameDeadline() {
  // Leaving the watchdog's list is the hook's own work.
  if (own_timer_) {
    own_timer_->deadline = nullptr;
    own_timer_->timer.cancel();
  }
}

void FrameDeadline::cut_off_by(CutOff cut, void* target) noexcept {
  cut_ = cut;
  target_ = target;
  if (passed_) cut_(target_);
}

void FrameDeadline::expire() noexcept {
  if (passed_) return;
  passed_ = true;
  unlink();
  if (own_timer_) {
    own_timer_->deadline = nullptr;
    own_timer_->timer.cancel();
  }
  if (cut_ != nullptr) cut_(target_);
}

}  // namespace halvex::base
