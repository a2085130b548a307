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
#include <set>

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
  // What a connection task tells once its client has sent the bytes that say what it speaks.
  // Until then the connection is silent and, on a server that admits with MakeRoom, may be shut
  // down to make room for a newer one. Copyable; one made by default, or whose connection is
  // gone, does nothing.
  class FirstBytes {
   public:
    FirstBytes() = default;
    FirstBytes(std::weak_ptr<OpenConnections> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    void arrived() const;

   private:
    std::weak_ptr<OpenConnections> owner_;
    std::uint64_t id_ = 0;
  };

  // The admission of one connection; the connection leaves the count when it goes.
  class Slot {
   public:
    Slot(std::shared_ptr<OpenConnections> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    // The handle the connection's task marks its first bytes with.
    FirstBytes first_bytes() const { return FirstBytes(owner_, id_); }

   private:
    std::shared_ptr<OpenConnections> owner_;
    std::uint64_t id_ = 0;
  };

  // Why a connection was not admitted.
  enum class Refusal {
    Full,     // the bound is reached
    Closing,  // shutdown has begun
  };

  // What admitting does when the bound is reached.
  enum class WhenFull {
    Refuse,    // the new connection is refused
    MakeRoom,  // the oldest connection still silent is shut down, and the new one admitted
  };

  static std::shared_ptr<OpenConnections> create(std::size_t limit);

  // Admits the connection whose socket is `native_handle`, served by a task on `executor`, or
  // says why not.
  //
  // With MakeRoom a full server still admits: clients that connect and say nothing cannot keep
  // a well-behaved client out until their first-bytes deadline passes, since each newcomer pushes
  // the oldest silent connection out, and a client that has spoken is never pushed out. A
  // connection pushed out keeps its descriptor until its task has seen the shutdown, so a few
  // more than the bound may be open for a moment; when too many shutdowns are still pending, or
  // no connection is silent, the new connection is refused.
  boost::system::result<Slot, Refusal> admit(int native_handle,
                                             boost::asio::any_io_executor executor,
                                             WhenFull when_full = WhenFull::Refuse);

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
  void mark_spoken(std::uint64_t id);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  struct Open {
    int descriptor = -1;
    std::uint64_t inode = 0;
    boost::asio::any_io_executor executor;
    bool pushed_out = false;  // shut down to make room; gone once its task ends
  };
  // Shuts the connection's socket down when it is still the one admitted; run on its executor.
  void shut_down(std::uint64_t id);

  std::map<std::uint64_t, Open> open_;
  // The connections that have not sent their first bytes yet, oldest first.
  std::set<std::uint64_t> silent_;
  // Connections pushed out whose tasks have not ended yet.
  std::size_t pushed_out_ = 0;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
};

// Runs `task` on `executor` as a connection task of its own, holding `slot` until it ends. An
// exception the task lets out is logged on `log` as "Connection task failed: {}" and ends only
// that task: connection tasks report their own errors, so one is a fault.
void spawn_admitted(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                    OpenConnections::Slot slot, std::shared_ptr<spdlog::logger> log);

}  // namespace halvex::core::serving
