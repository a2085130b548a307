#include "core/serving/connection_bound.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

namespace halvex::core::serving {

namespace asio = boost::asio;

namespace {

// How often shutdown looks whether the connection tasks have ended.
constexpr std::chrono::milliseconds kDrainPollInterval{10};

// The most connections pushed out to make room whose tasks have not ended yet, as a share of the
// bound: past it a flood outruns the loops that close them, and newcomers are refused instead,
// so descriptors stay bounded too.
constexpr std::size_t kPushedOutShare = 16;

}  // namespace

OpenConnections::Slot::~Slot() {
  if (owner_) owner_->release(id_);
}

void OpenConnections::FirstBytes::arrived() const {
  if (const auto owner = owner_.lock()) owner->mark_spoken(id_);
}

std::shared_ptr<OpenConnections> OpenConnections::create(std::size_t limit) {
  return std::shared_ptr<OpenConnections>(new OpenConnections(limit));
}

boost::system::result<OpenConnections::Slot, OpenConnections::Refusal> OpenConnections::admit(
    int native_handle, asio::any_io_executor executor, WhenFull when_full) {
  struct stat info {};
  const std::uint64_t inode =
      ::fstat(native_handle, &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
  std::unique_lock lock(mutex_);
  if (closing_) return Refusal::Closing;
  // Connections already pushed out are on their way out and hold no place under the bound.
  if (open_.size() - pushed_out_ >= limit_) {
    const std::size_t pending_limit = std::max<std::size_t>(1, limit_ / kPushedOutShare);
    if (when_full == WhenFull::Refuse || silent_.empty() || pushed_out_ >= pending_limit) {
      return Refusal::Full;
    }
    const std::uint64_t oldest = *silent_.begin();
    silent_.erase(silent_.begin());
    Open& victim = open_.at(oldest);
    victim.pushed_out = true;
    ++pushed_out_;
    asio::post(victim.executor, [self = shared_from_this(), oldest] { self->shut_down(oldest); });
  }
  const std::uint64_t id = next_id_++;
  open_.emplace(id, Open{native_handle, inode, std::move(executor)});
  silent_.insert(silent_.end(), id);
  lock.unlock();
  return Slot(shared_from_this(), id);
}

void OpenConnections::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(id);
  if (found == open_.end()) return;
  if (found->second.pushed_out) --pushed_out_;
  open_.erase(found);
  silent_.erase(id);
}

void OpenConnections::mark_spoken(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  silent_.erase(id);
}

void OpenConnections::shut_down(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(id);
  if (found == open_.end()) return;
  const Open& open = found->second;
  struct stat info {};
  if (::fstat(open.descriptor, &info) != 0 ||
      static_cast<std::uint64_t>(info.st_ino) != open.inode) {
    return;  // the stream is closed already; the number may belong to someone else now
  }
  ::shutdown(open.descriptor, SHUT_RDWR);
}

void OpenConnections::close_all() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  // Shutting the socket down (rather than closing a descriptor) ends the connection task's
  // pending read with the end of the stream and fails its writes, so it finishes on its own and
  // closes its stream; the client sees the close at once. It runs on the connection's own
  // executor, where its stream is closed, so that the descriptor is still the connection's.
  for (const auto& [id, open] : open_) {
    asio::post(open.executor, [self = shared_from_this(), id = id] { self->shut_down(id); });
  }
}

std::size_t OpenConnections::count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

asio::awaitable<bool> OpenConnections::close_and_drain(std::chrono::steady_clock::duration limit) {
  close_all();
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count() > 0 && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(executor, kDrainPollInterval);
    auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait means the task itself is being torn down.
    if (std::get<0>(waited)) break;
  }
  co_return count() == 0;
}

namespace {

// The body of an admitted connection task: the slot leaves the count when the task ends.
boost::asio::awaitable<void> run_admitted(boost::asio::awaitable<void> task,
                                          OpenConnections::Slot slot) {
  co_await std::move(task);
  (void)slot;
}

}  // namespace

void spawn_admitted(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                    OpenConnections::Slot slot, std::shared_ptr<spdlog::logger> log) {
  auto admitted = run_admitted(std::move(task), std::move(slot));
  auto report = [log = std::move(log)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log->error("Connection task failed: {}", error.what());
    } catch (...) {
      log->error("Connection task failed with an unknown exception");
    }
  };
  boost::asio::co_spawn(executor, std::move(admitted), std::move(report));
}

}  // namespace halvex::core::serving
