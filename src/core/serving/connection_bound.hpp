#pragma once

// The bound on a server's open connections: a flood of clients cannot exhaust descriptors or
// memory, and shutdown can close every connection still open and wait for their tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace halvex::core::serving {

// The connections a server's accept loops have admitted and that are still open. Shared by all
// its loops; safe to use from any thread.
//
// Each admitted connection is tracked by its descriptor, the identity (inode) of the socket behind
// it and the executor its task runs on. Shutdown asks that executor to shut the socket down: the
// connection's stream is only ever closed there, so the descriptor cannot be closed and reused
// while the shutdown runs, and the inode is compared first in case the stream was closed before
// its task ended and the number was reused. No descriptor is duplicated: a connection costs
// the server one descriptor, not two.
class OpenConnections : public std::enable_shared_from_this<OpenConnections> {
 public:
  // The admission of one connection; the connection leaves the count when it goes.
  class Slot {
   public:
    Slot(std::shared_ptr<OpenConnections> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    std::shared_ptr<OpenConnections> owner_;
    std::uint64_t id_ = 0;
  };

  // Why a connection was not admitted.
  enum class Refusal {
    Full,     // the bound is reached
    Closing,  // shutdown has begun
  };

  static std::shared_ptr<OpenConnections> create(std::size_t limit);

  // Admits the connection whose socket is `native_handle`, served by a task on `executor`, or
  // says why not.
  boost::system::result<Slot, Refusal> admit(int native_handle,
                                             boost::asio::any_io_executor executor);

  // Shuts down every open connection and refuses all later ones. Idempotent.
  void close_all();

  std::size_t count() const;
  std::size_t limit() const { return limit_; }

  // close_all, then waits until every connection task has ended or `limit` has passed; true
  // when none is left.
  boost::asio::awaitable<bool> close_and_drain(std::chrono::steady_clock::duration limit);

 private:
  explicit OpenConnections(std::size_t limit) : limit_(limit) {}
  void release(std::uint64_t id);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  struct Open {
    int descriptor = -1;
    std::uint64_t inode = 0;
    boost::asio::any_io_executor executor;
  };
  // Shuts the connection's socket down when it is still the one admitted; run on its executor.
  void shut_down(std::uint64_t id);

  std::map<std::uint64_t, Open> open_;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
};

// Runs `task` on `executor` as a connection task of its own, holding `slot` until it ends. An
// exception the task lets out is logged on `log` as "Connection task failed: {}" and ends only
// that task: connection tasks report their own errors, so one is a fault.
void spawn_admitted(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                    OpenConnections::Slot slot, std::shared_ptr<spdlog::logger> log);

}  // namespace halvex::core::serving
