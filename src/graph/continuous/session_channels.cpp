/*
 * Implements the command queue between senders and the one receiver, and the two spellings of the
 * session state. Both ends share one queue object, whose mutex guards the commands and the flag
 * telling that the receiver has gone. Closing the receiver sets that flag, which turns later sends
 * away.
 */
#include "graph/continuous/session_channels.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace halvex::continuous {

std::string_view debug_name(SessionState state) {
  switch (state) {
    case SessionState::Starting:
      return "Starting";
    case SessionState::Running:
      return "Running";
    case SessionState::Paused:
      return "Paused";
    case SessionState::Stopping:
      return "Stopping";
    case SessionState::Stopped:
      return "Stopped";
  }
  // Reached just by a value outside the enumerators.
  return "Starting";
}

std::string_view status_text(SessionState state) {
  switch (state) {
    case SessionState::Starting:
      return "starting";
    case SessionState::Running:
      return "running";
    case SessionState::Paused:
      return "paused";
    case SessionState::Stopping:
      return "stopping";
    case SessionState::Stopped:
      return "stopped";
  }
  return "stopped";
}

// The closed check comes first, so a full queue without a receiver gives Closed and send() does
// not wait on it. With 16 commands queued, a further Pause gets Full, while a Stop becomes the
// 17th and is taken after those before it.
SendOutcome CommandSender::try_send(SessionCommand command) const {
  std::lock_guard lock(queue_->mutex);
  if (queue_->receiver_gone) return SendOutcome::Closed;
  // A stop is never turned away: a session whose queue is full of pauses must still end when it is
  // stopped or the server shuts down.
  if (command != SessionCommand::Stop && queue_->commands.size() >= queue_->capacity) {
    return SendOutcome::Full;
  }
  queue_->commands.push_back(command);
  return SendOutcome::Sent;
}

// try_send() releases the lock before the wait begins, so the receiver can make room meanwhile. A
// Stop never waits here.
boost::asio::awaitable<bool> CommandSender::send(SessionCommand command) const {
  for (;;) {
    const SendOutcome outcome = try_send(command);
    if (outcome != SendOutcome::Full) co_return outcome == SendOutcome::Sent;
    // The session empties one command per pass, so room comes within a pass or two.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
  if (this != &other) {
    // The queue held so far is closed before it is let go, so its senders learn that nobody reads
    // it. The self check keeps a receiver from closing its own queue.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { close(); }

// A moved-from receiver has no queue and closes nothing. Otherwise unread commands are dropped
// under the same lock that sets the flag, so no send can slip in afterwards.
void CommandReceiver::close() noexcept {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->commands.clear();
}

std::optional<SessionCommand> CommandReceiver::try_receive() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->commands.empty()) return std::nullopt;
  const SessionCommand command = queue_->commands.front();
  queue_->commands.pop_front();
  return command;
}

std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity) {
  auto queue = std::make_shared<command_channel::Queue>();
  // Set before either end exists, so no lock is needed. A capacity of 0 would admit stops alone.
  queue->capacity = capacity;
  return {CommandSender(queue), CommandReceiver(queue)};
}

}  // namespace halvex::continuous
