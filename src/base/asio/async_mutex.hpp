#pragma once

// Changes of one object that await meanwhile (work handed to the blocking pool, a peer) and must
// not overlap take turns through an AsyncMutex: a lock its holder keeps across co_await, waited
// for without holding a thread. A waiter is queued and resumed on its own executor when the turn
// comes, first come first served, so none is passed over while later ones go first. Coroutines
// on any loop or strand may share one: the queue is behind a lock of its own that nothing holds
// while it waits.
//
// A wait cannot be cancelled: it ends when the turn comes. The waiter's frame is the mutex's
// until then, so a mutex that goes while coroutines wait for it destroys them unresumed. (The
// task a waiter belongs to keeps its loop from running dry meanwhile, as any spawned task does.)
//
// Compiled once (async_mutex.cpp): the queue keeps one kind of waiter, the awaitable's own.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace halvex::base {

class AsyncMutex {
 public:
  // The turn, held until it is released or goes; it must not outlive its mutex.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    // Hands the turn to the first waiter, or frees it when none waits; once only.
    void release() noexcept;
    bool holds() const noexcept { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Held(AsyncMutex& mutex) : mutex_(&mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The turn: at once when nobody holds it, else after every coroutine that asked before.
  boost::asio::awaitable<Held> lock();

  struct Waiter;

 private:
  // Takes the turn when it is free; otherwise queues `waiter`, resumed once the turn is its own.
  bool take_or_queue(std::unique_ptr<Waiter>& waiter);
  void hand_on() noexcept;

  std::mutex mutex_;  // guards held_ and waiting_
  bool held_ = false;
  std::deque<std::unique_ptr<Waiter>> waiting_;
};

}  // namespace halvex::base
