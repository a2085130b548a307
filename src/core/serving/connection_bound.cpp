#include "core/serving/connection_bound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tuple>

namespace halvex::core::serving {

namespace asio = boost::asio;

namespace {

// How often shutdown looks whether the connection tasks have ended.
constexpr std::chrono::milliseconds kDrainPollInterval{10};

}  // namespace

OpenConnections::Slot::~Slot() {
  if (owner_) owner_->release(id_);
}

std::shared_ptr<OpenConnections> OpenConnections::create(std::size_t limit) {
  return std::shared_ptr<OpenConnections>(new OpenConnections(limit));
}

boost::system::result<OpenConnections::Slot, OpenConnections::Refusal> OpenConnections::admit(
    int native_handle) {
  std::unique_lock lock(mutex_);
  if (closing_) return Refusal::Closing;
  if (open_.size() >= limit_) return Refusal::Full;
  const int duplicate = ::fcntl(native_handle, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return Refusal::Untracked;
  const std::uint64_t id = next_id_++;
  open_.emplace(id, duplicate);
  lock.unlock();
  return Slot(shared_from_this(), id);
}

void OpenConnections::release(std::uint64_t id) {
  int duplicate = -1;
  {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(id);
    if (found == open_.end()) return;
    duplicate = found->second;
    open_.erase(found);
  }
  ::close(duplicate);
}

void OpenConnections::close_all() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  // Shutting the socket down (rather than closing a descriptor) is safe from any thread: the
  // connection task's pending read ends with the end of the stream and its writes fail, so it
  // finishes on its own and closes its stream; the client sees the close at once.
  for (const auto& [id, duplicate] : open_) ::shutdown(duplicate, SHUT_RDWR);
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

}  // namespace halvex::core::serving
