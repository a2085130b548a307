#include "base/asio/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace halvex::base {

namespace asio = boost::asio;

// A coroutine waiting for its turn.
struct AsyncMutex::Waiter {
  virtual ~Waiter() = default;
  // Posts the waiter's resumption to its own executor, once.
  virtual void resume() = 0;
};

namespace {

template <class Handler>
class WaiterFor final : public AsyncMutex::Waiter {
 public:
  explicit WaiterFor(Handler handler) : handler_(std::move(handler)) {}

  // Posted to the waiter's own executor, never run here: the one who hands the turn on may be on
  // another thread, and goes on with its own work first.
  void resume() override {
    const auto own = asio::get_associated_executor(handler_);
    asio::post(own, std::move(handler_));
  }

 private:
  Handler handler_;
};

}  // namespace

AsyncMutex::AsyncMutex() = default;
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Held::Held(Held&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Held& AsyncMutex::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Held::release() noexcept {
  if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->hand_on();
}

bool AsyncMutex::take_or_queue(std::unique_ptr<Waiter>& waiter) {
  const std::lock_guard guard(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  if (waiter) waiting_.push_back(std::move(waiter));
  return false;
}

asio::awaitable<AsyncMutex::Held> AsyncMutex::lock() {
  std::unique_ptr<Waiter> none;
  if (!take_or_queue(none)) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // Asked again under the lock: the holder may have let the turn go since.
          std::unique_ptr<Waiter> waiter =
              std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
          if (take_or_queue(waiter)) waiter->resume();
        },
        asio::use_awaitable);
  }
  co_return Held(*this);
}

void AsyncMutex::hand_on() noexcept {
  std::unique_ptr<Waiter> next;
  {
    const std::lock_guard guard(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    // The turn stays taken: it is the next waiter's from here on.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next->resume();
}

}  // namespace halvex::base
