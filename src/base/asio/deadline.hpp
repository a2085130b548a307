#pragma once

// Every call to a peer has a deadline, written once here: the operation runs as a task of its
// own and a timer cancels it when the deadline passes, which closes whatever connection it had
// open; the deadline answers only once the cancelled operation has ended. The timer and the task
// run on the calling coroutine's executor, so a task on its own strand (strand.hpp) keeps all of
// it on that strand, and a task on an event loop stays on its loop.
//
// A race stops work when a stop signal or a rival operation finishes first (race_against),
// whichever ends first winning and the other cancelled. Both are compiled once (deadline.cpp),
// for operations without a result: the awaitable operators instantiate a parallel group, a
// variant and two spawned coroutines per pair of types, which cost every file that raced its own
// types seconds of compiling. An operation with a result runs inside a small coroutine that keeps
// it aside.
//
// An operation on the hot path that can be cut off from outside (its connection closed) may
// instead keep its deadline in its own frame (FrameDeadline): no task, no shared state and, on a
// loop of the runtime, no timer of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list_hook.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvex::base {

namespace deadline_detail {

// What with_deadline answers for an operation of result T: the result, none on timeout; an
// operation without a result answers whether it finished in time.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Runs `op` and `rival` together until either finishes, cancelling the other; true when `op`
// finished first.
boost::asio::awaitable<bool> first_of(boost::asio::awaitable<void> op,
                                      boost::asio::awaitable<void> rival);

// Runs `op` until `deadline`, when a timer cancels it; true when it ended before the deadline.
// The operation runs as a task of its own on the caller's executor, cancelled through its own
// signal: cheaper than racing it against a sleeping task.
boost::asio::awaitable<bool> within(boost::asio::awaitable<void> op,
                                    std::chrono::steady_clock::time_point deadline);

// Waits until `deadline`; a cancelled wait ends early, without an error.
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// What a loop's watchdog keeps: a deadline and what its passing does. It leaves the watchdog's
// list by itself when it goes.
class Watched : public boost::intrusive::list_base_hook<
                    boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit Watched(std::chrono::steady_clock::time_point at) : deadline(at) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  const std::chrono::steady_clock::time_point deadline;
  virtual void expire() = 0;

 protected:
  ~Watched() = default;
};

// Hands `watched` to the watchdog of the loop that `executor` is, when it is the loop this thread
// runs: true then. False anywhere else (a strand, another context), where nothing keeps it.
bool watch_on_this_loop(const boost::asio::any_io_executor& executor, Watched& watched);

}  // namespace deadline_detail

// The deadline, `limit` from now, that with_deadline sets for `limit`; none for a negative limit
// or one so far out that the steady clock cannot represent its deadline.
template <class Rep, class Period>
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::duration<Rep, Period> limit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto headroom = Clock::duration::max() - now.time_since_epoch() -
                        std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1));
  if (limit < std::chrono::duration<Rep, Period>::zero() ||
      limit >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(headroom)) {
    return std::nullopt;
  }
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// What is left until `deadline`, at most `most`: the limit of one step of a call bounded as a
// whole, each step taking what the steps before it left. Zero once the deadline has passed.
inline std::chrono::nanoseconds time_left(std::chrono::steady_clock::time_point deadline,
                                          std::chrono::nanoseconds most) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::nanoseconds::zero();
  // A far deadline (time_point::max) would overflow the subtraction's nanoseconds.
  if (deadline - now >= most) return most;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

// A deadline kept in the frame of the operation it bounds, for an operation that lets itself be
// cut off from outside instead of running as a task of its own. While the operation waits, it
// names what it waits on and how to cut that off (cut_off_by: its connection's close, say); when
// the deadline passes, the wait is cut off at once, and the operation, seeing passed(), ends
// without waiting for anything more. A cancellation of the caller reaches the operation's waits as
// it would with no deadline, since they are the caller's own. On a loop of the runtime the loop's
// watchdog keeps it; elsewhere (a strand, another context) it has a timer of its own. It must be
// made before the operation it bounds and outlive it, in the same frame, on the same executor.
class FrameDeadline final : private deadline_detail::Watched {
 public:
  using Clock = std::chrono::steady_clock;
  // Cuts off what `target` names; called on the executor the deadline was made for.
  using CutOff = void (*)(void* target) noexcept;

  FrameDeadline(const boost::asio::any_io_executor& executor, Clock::time_point at);
  ~FrameDeadline();

  Clock::time_point at() const noexcept { return deadline; }
  bool passed() const noexcept { return passed_; }

  // From now on, until clear_cut_off, the deadline's passing calls `cut(target)`: at once when it
  // has passed already.
  void cut_off_by(CutOff cut, void* target) noexcept;
  void clear_cut_off() noexcept {
    cut_ = nullptr;
    target_ = nullptr;
  }

  // The deadline has passed, as a wait bounded by the same deadline found first: it is marked so,
  // and what the operation waits on is cut off.
  void expire() noexcept override;

 private:
  struct OwnTimer;
  bool passed_ = false;
  CutOff cut_ = nullptr;
  void* target_ = nullptr;
  // Off a loop of the runtime: the timer, shared with its handler, which may run after this
  // deadline has gone.
  std::shared_ptr<OwnTimer> own_timer_;
};

// Runs `op` and keeps its result in `out`, which must outlive the run: a race waits for its
// cancelled operation to end before it answers, so `out` may live in the racing coroutine.
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs `op` until `rival` (a stop signal, another task) finishes first, which cancels `op`: the
// result of `op` when it finishes first, none (false for an operation without a result) when
// `rival` does.
template <class T>
boost::asio::awaitable<deadline_detail::Outcome<T>> race_against(
    boost::asio::awaitable<T> op, boost::asio::awaitable<void> rival) {
  if constexpr (std::is_void_v<T>) {
    co_return co_await deadline_detail::first_of(std::move(op), std::move(rival));
  } else {
    std::optional<T> result;
    const bool first =
        co_await deadline_detail::first_of(keep_result(std::move(op), result), std::move(rival));
    if (!first) co_return std::nullopt;
    co_return result;
  }
}

// Runs `op` until `deadline`: whether it finished first. A plain function: an operation that
// keeps its own result where its caller reads it runs under the deadline with no frame between.
inline boost::asio::awaitable<bool> with_deadline(boost::asio::awaitable<void> op,
                                                  std::chrono::steady_clock::time_point deadline) {
  return deadline_detail::within(std::move(op), deadline);
}

// Runs `op` until `deadline`: its result when it finishes first, none when the deadline passes
// first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  std::optional<T> result;
  const bool in_time =
      co_await deadline_detail::within(keep_result(std::move(op), result), deadline);
  if (!in_time) co_return std::nullopt;
  co_return result;
}

namespace deadline_detail {

// Runs `op` with no deadline, answering as with_deadline does when it finishes in time.
template <class T>
boost::asio::awaitable<Outcome<T>> without_deadline(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return true;
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace deadline_detail

// Runs `op` for at most `limit` from now, answering as above. A negative limit, or one so far
// out that the steady clock cannot represent its deadline, sets none: `op` then runs without a
// timer. A plain function: the run it chooses is the caller's next frame, with none between.
template <class T, class Rep, class Period>
boost::asio::awaitable<deadline_detail::Outcome<T>> with_deadline(
    boost::asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit) {
  const auto deadline = deadline_after(limit);
  if (!deadline) return deadline_detail::without_deadline(std::move(op));
  return with_deadline(std::move(op), *deadline);
}

}  // namespace halvex::base
