#pragma once

// What joins a continuous session to whoever created it: the session's state, which only the
// session writes and anyone may read at any time, and the bounded queue of commands that any
// number of senders fill and the session alone empties, one command per pass of its loop.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace halvex::continuous {

enum class SessionState { Starting, Running, Paused, Stopping, Stopped };
enum class SessionCommand { Pause, Resume, Stop };

// "Starting", "Running", "Paused", "Stopping", "Stopped".
std::string_view debug_name(SessionState state);
// The same in lower case, as the status reports write it: "starting", "running", "paused",
// "stopping", "stopped".
std::string_view status_text(SessionState state);

// The latest state of one session. Copies share it; reading never waits.
class SessionStateCell {
 public:
  SessionStateCell()
      : value_(std::make_shared<std::atomic<SessionState>>(SessionState::Starting)) {}
  SessionState current() const { return value_->load(std::memory_order_acquire); }
  void publish(SessionState state) const { value_->store(state, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<SessionState>> value_;
};

// Both creators give a session room for this many queued commands.
inline constexpr std::size_t kCommandCapacity = 16;

namespace command_channel {
struct Queue {
  std::mutex mutex;
  std::deque<SessionCommand> commands;
  std::size_t capacity = kCommandCapacity;
  bool receiver_gone = false;
};
}  // namespace command_channel

enum class SendOutcome { Sent, Full, Closed };

// A sending side; copies are further senders of the same queue.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<command_channel::Queue> queue)
      : queue_(std::move(queue)) {}
  // Queues `command` without waiting.
  SendOutcome try_send(SessionCommand command) const;
  // Queues `command`, waiting (in steps of a millisecond) while the queue is full; false once the
  // receiver is gone.
  boost::asio::awaitable<bool> send(SessionCommand command) const;

 private:
  std::shared_ptr<command_channel::Queue> queue_;
};

// The one receiving side. Once it is gone, every send fails as Closed.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<command_channel::Queue> queue)
      : queue_(std::move(queue)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  // The oldest queued command, without waiting; none when the queue is empty.
  std::optional<SessionCommand> try_receive();

 private:
  void close() noexcept;
  std::shared_ptr<command_channel::Queue> queue_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel(
    std::size_t capacity = kCommandCapacity);

}  // namespace halvex::continuous
